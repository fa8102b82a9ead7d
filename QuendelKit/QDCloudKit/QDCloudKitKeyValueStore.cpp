#include "QuendelKit/QDCloudKit/QDCloudKitKeyValueStore.h"

#include "QuendelKit/QDCloudKit/QDCloudServiceAccount.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/PostgresKeyValueBacking.h"

#include <QUrl>

std::shared_ptr<platform::kvstore::KeyValueBacking> QDCloudKitKeyValueStore::backingForConfiguredService()
{
    const QString url = platform::cloud::CloudServiceFactory::serviceURL(QDCloudServiceAccount::configuredURL());
    if (!url.startsWith(QLatin1String("postgresql://")) && !url.startsWith(QLatin1String("postgres://")))
        return nullptr;
    const QString conninfo = QDCloudServiceAccount::connectionURL(url, QDCloudServiceAccount::passwordForURL(url));
    // Logs name the server and the account, never the password.
    QUrl shown(url);
    shown.setPassword(QString());
    shown.setQuery(QString());
    return std::make_shared<platform::cloud::PostgresKeyValueBacking>(conninfo, shown.toString());
}

void QDCloudKitKeyValueStore::install()
{
    platform::kvstore::KeyValueStore::setDefaultBackingProvider([] { return backingForConfiguredService(); });
}
