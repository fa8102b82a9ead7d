/*
 * Resolves the address of the cloud service, keeps a server's password in the keychain apart from
 * the address in the user defaults, and joins the two when a connection is opened. A blank address
 * stands for the factory's default service throughout. Opening goes through the connection
 * address, which adds the password and a timeout for PostgreSQL servers only, and the connection
 * test builds on that same opening.
 */
#include "QuendelKit/QDCloudKit/QDCloudServiceAccount.h"

#include "QuendelKit/Infra/QDSSKeychain.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/UserDefaults.h"

#include <QUrl>
#include <QUrlQuery>

using platform::cloud::CloudServiceFactory;
using platform::core::QDError;
using platform::core::UserDefaults;

namespace {

bool isServerURL(const QString &url)
{
    return url.startsWith(QLatin1String("postgresql://")) || url.startsWith(QLatin1String("postgres://"));
}

// The keychain tells items apart by account: the address without any password in it.
QString keychainAccount(const QString &url)
{
    if (!isServerURL(url))
        return url;
    QUrl parsed(url);
    parsed.setPassword(QString());
    return parsed.toString();
}

// The address the user gave; the default service when none.
QString addressOrDefault(const QString &url)
{
    const QString trimmed = url.trimmed();
    return trimmed.isEmpty() ? CloudServiceFactory::serviceURL() : trimmed;
}

} // namespace

QString QDCloudServiceAccount::configuredURL()
{
    return UserDefaults::standardUserDefaults()->stringForKey(CloudServiceFactory::UrlDefaultsKey);
}

void QDCloudServiceAccount::setConfiguredURL(const QString &url)
{
    auto defaults = UserDefaults::standardUserDefaults();
    // An address of blanks only removes the setting, so no empty string is stored in its place.
    if (url.trimmed().isEmpty())
        defaults->removeObjectForKey(CloudServiceFactory::UrlDefaultsKey);
    else
        defaults->setObject(url.trimmed(), CloudServiceFactory::UrlDefaultsKey);
}

QString QDCloudServiceAccount::passwordForURL(const QString &url)
{
    return QDSSKeychain::passwordForService(PasswordService, keychainAccount(addressOrDefault(url)));
}

bool QDCloudServiceAccount::setPasswordForURL(const QString &url, const QString &password, QDError *error)
{
    const QString account = keychainAccount(addressOrDefault(url));
    if (password.isEmpty()) {
        // A failed deletion may only mean that there was no item, so the keychain is read again.
        // The error is reported only if a password is still found.
        QDError removeError;
        if (QDSSKeychain::deletePasswordForService(PasswordService, account, &removeError))
            return true;
        // Nothing kept is what was asked for.
        if (passwordForURL(url).isNull())
            return true;
        if (error)
            *error = removeError;
        return false;
    }
    return QDSSKeychain::setPassword(password, PasswordService, account, error);
}

QString QDCloudServiceAccount::connectionURL(const QString &url, const QString &password, int timeoutSeconds)
{
    const QString resolved = addressOrDefault(url);
    if (!isServerURL(resolved))
        return resolved;
    QUrl parsed(resolved);
    // The query starts from the parameters already in the address, so those the user wrote are
    // kept.
    QUrlQuery query(parsed);
    // A password written in the address, either before the host or as a parameter, wins over the
    // one passed in. The added one is percent-encoded first, since a bare "&" would end the
    // parameter: "a&b" goes in as "a%26b".
    if (!password.isEmpty() && parsed.password().isEmpty() && !query.hasQueryItem(QStringLiteral("password")))
        query.addQueryItem(QStringLiteral("password"), QString::fromLatin1(QUrl::toPercentEncoding(password)));
    // A timeout of zero or less adds nothing, and one already in the address is left as it is.
    if (timeoutSeconds > 0 && !query.hasQueryItem(QStringLiteral("connect_timeout")))
        query.addQueryItem(QStringLiteral("connect_timeout"), QString::number(timeoutSeconds));
    parsed.setQuery(query);
    // The fully encoded form keeps the escapes made above in the final string.
    return parsed.toString(QUrl::FullyEncoded);
}

std::shared_ptr<platform::cloud::CloudService> QDCloudServiceAccount::open(const QString &url, const QString &password,
                                                                            QDError *error)
{
    // No timeout is passed, so a server address gets the default of 5 seconds unless it sets its
    // own.
    return CloudServiceFactory::open(connectionURL(url, password), {}, error);
}

QString QDCloudServiceAccount::testConnection(const QString &url, const QString &password, bool *ok)
{
    // Cleared first, so that each early return below leaves it false; it is set only after the
    // last check has passed.
    if (ok)
        *ok = false;
    QDError error;
    const auto service = open(url, password, &error);
    if (!service)
        return QStringLiteral("Quendel cannot open this cloud service: %1").arg(error.localizedDescription());
    if (!service->isReachable())
        return QStringLiteral("The cloud service cannot be reached now.");
    // The error is looked at before the status, so a failed request is not reported as a missing
    // sign-in.
    const platform::cloud::AccountStatus status = service->accountStatus(&error);
    if (!error.isNull())
        return QStringLiteral("The cloud service answered with an error: %1").arg(error.localizedDescription());
    if (status != platform::cloud::AccountStatus::Available)
        return QStringLiteral("The cloud service is reachable, but no account is signed in on it.");
    if (ok)
        *ok = true;
    return QStringLiteral("The cloud service is reachable and your account is signed in.");
}
