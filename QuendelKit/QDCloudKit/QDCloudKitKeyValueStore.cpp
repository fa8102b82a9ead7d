#include "QuendelKit/QDCloudKit/QDCloudKitKeyValueStore.h"

#include "QuendelKit/QDCloudKit/QDCloudServiceAccount.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/PostgresKeyValueBacking.h"
#include "platform/core/Dispatch.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/StandardPaths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>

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
    // The changes the server has not taken yet stay with this computer's own data, one file for each account
    // (never in the shared folder, where the other computers would read them as theirs).
    const QString account = QString::fromLatin1(
        QCryptographicHash::hash(shown.toString().toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    const QString pending = QDir(platform::core::StandardPaths::dataFolderPath())
                                .filePath(QStringLiteral("SharedSettingsPending-%1.json").arg(account));
    return std::make_shared<platform::cloud::PostgresKeyValueBacking>(conninfo, shown.toString(), pending);
}

void QDCloudKitKeyValueStore::install()
{
    platform::kvstore::KeyValueStore::setDefaultBackingProvider([] { return backingForConfiguredService(); });
}

void QDCloudKitKeyValueStore::followConfiguredService(std::function<void(bool moved)> done)
{
    using platform::kvstore::KeyValueStore;
    const std::shared_ptr<KeyValueStore> previous = KeyValueStore::defaultStore();
    const QVariantMap carried = previous ? previous->dictionaryRepresentation() : QVariantMap();
    const QString previousPlace = previous ? previous->filePath() : QString();
    // One move at a time, in the order the account changed.
    static const std::shared_ptr<platform::core::DispatchQueue> queue =
        platform::core::DispatchQueue::serial(QStringLiteral("com.quendel.keyValueStorePlace"));
    queue->async([carried, previousPlace, done = std::move(done)] {
        std::shared_ptr<platform::kvstore::KeyValueBacking> backing = backingForConfiguredService();
        const QString place = backing ? backing->location()
                                      : QDir(KeyValueStore::defaultFolder()).filePath(KeyValueStore::FileName);
        if (place == previousPlace) {
            platform::core::dispatchAsyncMain([done] {
                if (done)
                    done(false);
            });
            return;
        }
        auto store = backing ? std::make_shared<KeyValueStore>(std::move(backing))
                             : std::make_shared<KeyValueStore>(place, KeyValueStore::pendingChangesPathFor(place));
        const QStringList there = store->keys();
        for (auto it = carried.cbegin(); it != carried.cend(); ++it) {
            if (!there.contains(it.key()))
                store->setObject(it.key(), it.value());
        }
        store->synchronize();
        // Change notices belong on the main thread, as for the store made at the start.
        if (QCoreApplication *app = QCoreApplication::instance())
            store->moveToThread(app->thread());
        // The store left behind may still wait on the old account's server, which must never be the window's wait.
        platform::core::dispatchAsyncMain([store, done] {
            KeyValueStore::replaceDefaultStore(store);
            if (done)
                done(true);
        });
    });
}
