#pragma once

#include "platform/cloud/CloudService.h"
#include "platform/core/QDError.h"

#include <QString>

#include <memory>

// Where CloudSync keeps the user's data: the service address of the user default "CloudServiceURL" (empty
// means the embedded file every Quendel of this user shares, which needs no set-up) and, for a server, the
// password of its account, kept in the keychain rather than in the settings.
class QDCloudServiceAccount
{
public:
    // How long opening a server may take before the launch goes on without it.
    static constexpr int ConnectTimeoutSeconds = 5;
    static inline const QString PasswordService = QStringLiteral("QuendelCloudService");

    // The address the user set; empty for the embedded default.
    static QString configuredURL();
    // Writes the address (an empty one goes back to the default).
    static void setConfiguredURL(const QString &url);

    // The password kept for the address; null when none is kept.
    static QString passwordForURL(const QString &url);
    // Keeps the password for the address; an empty password removes it.
    static bool setPasswordForURL(const QString &url, const QString &password, platform::core::QDError *error);

    // The address as the service opens it (an empty one: the default service): the password and a connect
    // timeout added for a server.
    static QString connectionURL(const QString &url, const QString &password, int timeoutSeconds = ConnectTimeoutSeconds);

    // Opens the service the address names (empty: the default), with the fault injector in front.
    static std::shared_ptr<platform::cloud::CloudService> open(const QString &url, const QString &password,
                                                               platform::core::QDError *error);

    // Opens the service and asks for its account, answering in plain words: reachable and signed in, or
    // why not. `ok` says whether the account is usable.
    static QString testConnection(const QString &url, const QString &password, bool *ok);
};
