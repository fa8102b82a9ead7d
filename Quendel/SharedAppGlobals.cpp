/*
 * Decides at launch whether a backup must come before the data-model update, opens the store file
 * read-only for that backup, and passes on spinner requests and analytics events. The launch test
 * and the backup coordinator both ask whether iCloud is on, since that decides where the store
 * lies. The spinner's state is touched on the main thread only, while the event sink is shared
 * between threads under a mutex. The free functions at the end reach the application delegate's
 * objects and give null while there is no delegate.
 */
#include "SharedAppGlobals.h"

#include "AppDelegate.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Dispatch.h"

#include <QDir>
#include <QFileInfo>

using platform::core::QDError;
using platform::store::ManagedObjectModel;
using platform::store::StoreCoordinator;
using platform::store::StoreOptions;
using platform::store::StoreType;

SharedAppGlobals &SharedAppGlobals::sharedAppGlobals()
{
    // C++ runs this initialisation once, even when several threads make the first call together.
    static SharedAppGlobals *globals = new SharedAppGlobals; // never released: callers on other threads may outlive main
    return *globals;
}

// ---- Pending data-model update ----

namespace {

// The store file (or what is left of it: its write-ahead log) of the data folder.
bool localStoreFileExists(const SharedSettingController &settings)
{
    const QString folder = settings.applicationSupportPath();
    if (folder.isEmpty())
        return false;
    const QString store = QDir(folder).filePath(QStringLiteral("Quendel.sqlite"));
    // SQLite names the log after the store, here Quendel.sqlite-wal. A log left alone still counts
    // as data, so such a folder is not taken for a new installation.
    return QFileInfo::exists(store) || QFileInfo::exists(store + QStringLiteral("-wal"));
}

} // namespace

// Asking can change the plist: two of the ways to false record the update as complete. An answer
// of true records nothing here, so the next call asks again unless the key has been set elsewhere.
bool SharedAppGlobals::shouldLoadUpdatingDatabasePage()
{
    DataPlistValues &plist = dataPlistValues();
    if (plist.boolValue(MigrationCompleteKey))
        return false;
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    // The file test counts only with iCloud off. With iCloud on, the store's path comes from the
    // plist, so a data folder without a store proves nothing.
    if (!iCloudEnabledInApp() && !localStoreFileExists(settings)) {
        // A new installation: there is no data to protect, and the store about to be made is already of
        // the current model. Recorded at once, or the next start would find a store and back it up.
        QDLogInfo(QStringLiteral("SharedAppGlobals: shouldLoadUpdatingDatabasePage - no store yet, no backup before the update"));
        plist.setValue(MigrationCompleteKey, true);
        // A failed write is logged and does not hold up the launch.
        if (!settings.saveDataPlist())
            QDLogError(QStringLiteral("🚨🚨 SharedAppGlobals: the data plist could not be written 🚨🚨"));
        return false;
    }
    // Reached when there is data to protect and the update is not yet recorded.
    if (!settings.isDropboxEnabled())
        return true;
    // The Dropbox copy stands in for the backup; the flag is written with the next write of the plist.
    plist.setValue(MigrationCompleteKey, true);
    return false;
}

// ---- Read-only coordinator for backups ----

std::shared_ptr<const ManagedObjectModel> SharedAppGlobals::managedObjectModelForURL(const QString &path,
                                                                                      const StoreOptions &)
{
    QDError error;
    // Only the metadata is read here; no store is added to a coordinator. An empty map counts as
    // failure.
    const QVariantMap metadata = StoreCoordinator::metadataForPersistentStoreOfType(StoreType::SQLite, path, &error);
    if (metadata.isEmpty()) {
        QDLogError(QStringLiteral("🚨🚨 ManagedObjectModelForURL error = %1 🚨🚨").arg(error.toString()));
        return nullptr;
    }
    QDLogInfo(QStringLiteral("ManagedObjectModelForURL - metadataForPersistentStoreOfType worked"));
    std::shared_ptr<const ManagedObjectModel> model = QuendelModel::create();
    // The metadata does not choose among models: it decides whether the one from
    // QuendelModel::create() is handed out, either because it fits the store as it is or because
    // the store can be migrated to it.
    if (model->isConfigurationCompatibleWithStoreMetadata(metadata) || model->canMigrateStoreWithMetadata(metadata))
        return model;
    return nullptr;
}

std::shared_ptr<StoreCoordinator> SharedAppGlobals::persistentCoordinatorForDatabaseUpdate()
{
    StoreOptions options;
    // The backup must leave the file as it found it, so it is neither written to nor migrated on
    // opening.
    options.readOnly = true;
    options.migrateAutomatically = false;

    SharedSettingController &settings = SharedSettingController::sharedSettings();
    QString storePath;
    if (iCloudEnabledInApp()) {
        storePath = dataPlistValues().stringValue(CloudStoreFilepathKey);
        QDLogInfo(QStringLiteral("persistentCoordinatorForDatabaseUpdate - storeURL from plist = %1").arg(storePath));
        // The container serves only as a test that iCloud can be reached; the store's path has
        // already come from the plist. A null string, not merely an empty one, means there is no
        // container.
        const QString container =
            SharedSettingController::environment()->ubiquityContainerPath(QDSettingsKeys::UbiquityContainerIdentifier);
        if (container.isNull()) {
            QDLogInfo(QStringLiteral("DatabaseUpgradeBackupViewController - baseURL is nil"));
            return nullptr;
        }
    } else {
        const QString folder = settings.applicationSupportPath();
        if (folder.isEmpty())
            return nullptr;
        storePath = QDir(folder).filePath(QStringLiteral("Quendel.sqlite"));
        QDLogInfo(QStringLiteral("persistentCoordinatorForDatabaseUpdate - storeURL from URLs = %1").arg(storePath));
    }
    // Only the iCloud branch can arrive with an empty path, when the plist holds none; the local
    // branch has just appended a file name.
    if (storePath.isEmpty())
        return nullptr;

    std::shared_ptr<const ManagedObjectModel> model = managedObjectModelForURL(storePath, options);
    if (!model) {
        QDLogInfo(QStringLiteral("DatabaseUpdatePSC - backupPSC is nil, get model directly"));
        // A null model does not end the attempt. The program's own model is tried instead, and
        // adding the store below then decides whether the file can be read.
        model = QuendelModel::create();
        if (!model) {
            QDLogInfo(QStringLiteral("DatabaseUpdatePSC - backupPSC model still empty"));
            QDLogInfo(QStringLiteral("DatabaseUpdatePSC - backupPSC is nil, probably because model didn't match"));
            return nullptr;
        }
        QDLogInfo(QStringLiteral("DatabaseUpdatePSC - backupPSC model now works"));
    }

    // Each call makes a coordinator of its own, shared with nothing else here; the caller's
    // pointer keeps it alive.
    auto coordinator = std::make_shared<StoreCoordinator>(model);
    coordinator->setName(BackupCoordinatorName);
    QDError error;
    const auto store = coordinator->addPersistentStore(StoreType::SQLite, storePath, options, &error);
    QDLogInfo(QStringLiteral("DatabaseUpdatePSC - store added = %1").arg(store ? store->path() : QStringLiteral("(null)")));
    if (!store) {
        QDLogError(QStringLiteral("🚨🚨 DatabaseUpdatePSC error adding store = %1 🚨🚨").arg(error.toString()));
        // A coordinator without its store would let a backup "succeed" with nothing in it.
        return nullptr;
    }
    return coordinator;
}

// ---- Activity spinner ----

void SharedAppGlobals::showNetworkActivityIndicator()
{
    // The flag is read and written only inside these main-thread blocks and so needs no lock. The
    // caller cannot count on the change having happened when the call returns. Capturing this is
    // sound because the one object is never destroyed.
    platform::core::dispatchAsyncMain([this] {
        if (m_isActivityAnimating)
            return;
        m_isActivityAnimating = true;
        // The flag changes even without a delegate, so it tells what was asked for, not what is on
        // the screen.
        if (AppDelegate *delegate = appDelegateInstance())
            delegate->setActivityIndicatorAnimating(true);
    });
}

void SharedAppGlobals::hideNetworkActivityIndicator()
{
    platform::core::dispatchAsyncMain([this] {
        // Requests are not counted: after show, show, hide the flag goes true, stays true, then
        // false, and a further hide ends here.
        if (!m_isActivityAnimating)
            return;
        m_isActivityAnimating = false;
        if (AppDelegate *delegate = appDelegateInstance())
            delegate->setActivityIndicatorAnimating(false);
    });
}

// ---- Analytics ----

QString SharedAppGlobals::analyticsEventText(const QString &name, const QVariantMap &parameters)
{
    QString text = name;
    // Only the name loses its blanks; keys and values keep theirs. The map is sorted by key, so
    // "Log Added" with Count 3 and All true becomes "Log-Added[All-1][Count-3]".
    text.replace(QLatin1Char(' '), QLatin1Char('-'));
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        // A yes/no parameter is a number like any other: "1" or "0".
        const QVariant &value = it.value();
        // QVariant would turn a bool into "true" or "false", hence the way through int.
        const QString shown = value.typeId() == QMetaType::Bool ? QString::number(int(value.toBool())) : value.toString();
        // Both values go into one arg() call, which fills the places in a single pass, so a "%2"
        // inside a key stays as it is.
        text += QStringLiteral("[%1-%2]").arg(it.key(), shown);
    }
    return text;
}

void SharedAppGlobals::logAnalyticsEvent(const QString &name)
{
    logAnalyticsEvent(name, {});
}

void SharedAppGlobals::logAnalyticsEvent(const QString &name, const QVariantMap &parameters)
{
    const QString text = analyticsEventText(name, parameters);
    // The sink is copied under the lock and called outside it. A slow sink then holds up no other
    // thread, and a sink that logs an event or sets a new sink does not deadlock on the mutex.
    EventSink sink;
    {
        std::lock_guard lock(m_sinkMutex);
        sink = m_sink;
    }
    if (sink)
        sink(text);
    else
        QDLogDebug(QStringLiteral("Analytics event: %1").arg(text));
}

// A thread that copied the old sink just before the change may still call it after this returns,
// so what that sink captured must live on for a while.
void SharedAppGlobals::setEventSink(EventSink sink)
{
    std::lock_guard lock(m_sinkMutex);
    m_sink = std::move(sink);
}

// ---- Accessors ----

AppDelegate *appDelegateInstance()
{
    return AppDelegate::instance();
}

platform::store::ContextPtr appMainManagedObjectContext()
{
    // Fetched on each call and not kept, since the delegate can be missing early and late in the
    // run.
    AppDelegate *delegate = appDelegateInstance();
    return delegate ? delegate->managedObjectContext() : nullptr;
}

std::shared_ptr<CoreDataControllerMac> appCoreDataController()
{
    AppDelegate *delegate = appDelegateInstance();
    return delegate ? delegate->coreDataController() : nullptr;
}
