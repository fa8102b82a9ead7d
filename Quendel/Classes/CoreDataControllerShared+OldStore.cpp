// The older shared store ("iCloud (old)"): loading it at launch, switching it on from the Sync tab, falling
// back to the local store, and following its store changes and imports.
#include "CloudConfigurationFileManager.h"
#include "CloudSyncMoveNote.h"
#include "CoreDataControllerShared.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/QDAlertDisplay.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/StandardPaths.h"
#include "platform/core/Timer.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/Model.h"
#include "platform/store/StoreNotifications.h"
#include "platform/store/UbiquitousContentWatcher.h"
#include "platform/store/UbiquitousStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUuid>

using platform::core::dispatchAsyncMain;
using platform::core::isMainThread;
using platform::core::Notification;
using platform::core::QDError;
using platform::core::ScopedObserver;
using platform::store::ContextPtr;
using platform::store::PersistentStore;
using platform::store::StoreCoordinator;
using platform::store::StoreOptions;
using platform::store::StoreType;

namespace {

QString companion(const QString &path, const char *suffix)
{
    return path + QLatin1String(suffix);
}

void removeStoreFiles(const QString &path)
{
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(companion(path, suffix));
}

// The first element of an "added" or "removed" list: the store's path. Anything else counts as none.
QString firstStorePath(const QVariant &value)
{
    if (value.typeId() == QMetaType::QVariantList)
        return value.toList().value(0).toString();
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return QString();
}

// A value as the copy of unsaved changes keeps it: text as it is, dates in ISO form, bytes in base 64, related
// records by their cloudKitID (or their object identifier when they have none yet).
QJsonValue copyOfValue(platform::store::ManagedObject &object, const QString &key)
{
    using platform::store::AttributeType;
    using platform::store::ManagedObject;
    const platform::store::EntityDescription &entity = *object.entity();
    auto identity = [](ManagedObject *other) -> QJsonValue {
        if (!other)
            return QJsonValue::Null;
        const QString cloudKitID = other->entity()->attribute(QStringLiteral("cloudKitID"))
            ? other->value(QStringLiteral("cloudKitID")).toString()
            : QString();
        return cloudKitID.isEmpty() ? other->objectID().toString() : cloudKitID;
    };
    if (const platform::store::RelationshipDescription *relationship = entity.relationship(key)) {
        if (!relationship->toMany)
            return identity(object.relatedObject(key));
        QJsonArray list;
        for (ManagedObject *other : object.relatedObjects(key))
            list.append(identity(other));
        return list;
    }
    const platform::store::AttributeDescription *attribute = entity.attribute(key);
    const QVariant value = object.value(key);
    if (!attribute || !value.isValid() || value.isNull())
        return QJsonValue::Null;
    switch (attribute->type) {
    case AttributeType::Date:
        return value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    case AttributeType::Binary:
    case AttributeType::Transformable:
        if (value.typeId() == QMetaType::QByteArray)
            return QString::fromLatin1(value.toByteArray().toBase64());
        return QJsonValue::fromVariant(value);
    case AttributeType::Boolean:
        return value.toBool();
    case AttributeType::Double:
        return value.toDouble();
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
        return value.toLongLong();
    default:
        return value.toString();
    }
}

} // namespace

// Every insert, update and deletion a context holds, with every changed value, as one line of JSON: enough
// to put the user's work back by hand when a save failed and the context had to let go of it.
QByteArray CoreDataControllerShared::unsavedChangesCopy(platform::store::ManagedObjectContext &context)
{
    QJsonArray records;
    auto add = [&records](const char *change, platform::store::ManagedObject *object, bool withValues) {
        QJsonObject record;
        record.insert(QStringLiteral("change"), QLatin1String(change));
        record.insert(QStringLiteral("entity"), object->entity()->name());
        if (object->entity()->attribute(QStringLiteral("cloudKitID")))
            record.insert(QStringLiteral("cloudKitID"), object->value(QStringLiteral("cloudKitID")).toString());
        record.insert(QStringLiteral("object"), object->objectID().toString());
        if (withValues) {
            QJsonObject values;
            for (const QString &key : object->changedKeys())
                values.insert(key, copyOfValue(*object, key));
            record.insert(QStringLiteral("values"), values);
        }
        records.append(record);
    };
    for (platform::store::ManagedObject *object : context.insertedObjects())
        add("inserted", object, true);
    for (platform::store::ManagedObject *object : context.updatedObjects())
        add("updated", object, true);
    for (platform::store::ManagedObject *object : context.deletedObjects())
        add("deleted", object, false);
    return QJsonDocument(records).toJson(QJsonDocument::Compact);
}

namespace {

QString fileNameOf(const QString &path)
{
    return QFileInfo(path).fileName();
}

} // namespace

QString CoreDataControllerShared::dataFolderFile(const QString &name)
{
    return QDir(platform::core::StandardPaths::dataFolderPath()).filePath(name);
}

QString CoreDataControllerShared::chosenContainerPath()
{
    return SharedSettingController::environment()->ubiquityContainerPath(QDSettingsKeys::UbiquityContainerIdentifier);
}

QString CoreDataControllerShared::ubiquityIdentityToken(const QString &containerPath)
{
    return platform::store::UbiquitousStore::readAccountIdentity(containerPath).token;
}

bool CoreDataControllerShared::iCloudAvailableOnDevice() const
{
    return !ubiquityIdentityToken(chosenContainerPath()).isEmpty();
}

QString CoreDataControllerShared::currentUbiquityToken() const
{
    std::lock_guard lock(m_cloudMutex);
    return m_currentUbiquityToken;
}

QString CoreDataControllerShared::baseiCloudURL() const
{
    std::lock_guard lock(m_cloudMutex);
    return m_baseiCloudURL;
}

CoreDataControllerShared::SwitchStepAction CoreDataControllerShared::stepAction(SwitchStep step)
{
    return switchStepHook ? switchStepHook(step) : SwitchStepAction::Continue;
}

// ---- Launch ----

void CoreDataControllerShared::initUbiquityToken()
{
    if (iCloudEnabledInApp()) {
        const QString container = chosenContainerPath();
        std::lock_guard lock(m_cloudMutex);
        m_currentUbiquityToken = ubiquityIdentityToken(container);
        m_baseiCloudURL = container;
    }
    if (dataPlistValues().contains(StartedUbiquityKey)) {
        QDLogInfo(QStringLiteral("- DETECTED kCloudStartedUbiquity - move data back into iCloud"));
        const bool startedTheData = dataPlistValues().value(StartedUbiquityFirstTimeKey).toBool();
        QString deadContainer = dataPlistValues().stringValue(CloudStorageURLKey);
        if (deadContainer.isEmpty())
            deadContainer = chosenContainerPath();
        moveBackupCloudFileIntoMainCoreData();
        if (startedTheData)
            removeDeadSwitchOnContent(deadContainer);
        dataPlistValues().remove(StartedUbiquityFirstTimeKey);
        SharedSettingController::sharedSettings().changeCloudSyncSettingTo(false);
        {
            std::lock_guard lock(m_cloudMutex);
            m_currentUbiquityToken.clear();
            m_baseiCloudURL.clear();
        }
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(CloudSyncProblemTitle, CloudSyncProblemMessage);
    }
}

void CoreDataControllerShared::removeDeadSwitchOnContent(const QString &container)
{
    if (container.isEmpty() || !QFileInfo(container).isDir())
        return;
    const QString content = QDir(container).filePath(platform::store::UbiquitousContentFolderName + QLatin1Char('/')
                                                     + CloudConfigurationFileManager::NewContentName);
    QString device = SharedSettingController::sharedSettings().thisDeviceIdentifier();
    if (device.isEmpty())
        device = dataPlistValues().stringValue(UbiquityDeviceIdentifierKey);
    // Another computer's logs there mean it joined meanwhile: nothing of it is taken away, and the user, told of
    // the switch-on that did not end, decides.
    for (const QString &folder : QDir(content).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (device.isEmpty() || (folder != device && !folder.startsWith(device + QLatin1Char('-')))) {
            QDLogError(QStringLiteral("🚨🚨 CDC: the switch-on that did not end left logs beside another computer's (%1): "
                                      "they stay 🚨🚨")
                           .arg(folder));
            return;
        }
    }
    if (QFileInfo::exists(content) && !QDir(content).removeRecursively()) {
        QDLogError(QStringLiteral("🚨🚨 CDC: the logs of the switch-on that did not end cannot be removed from %1 🚨🚨").arg(content));
        return;
    }
    CloudConfigurationFileManager(container).clearFirstTimeFlags();
    removeStoreFiles(dataFolderFile(UbiquitousStoreFileName));
    QDLogInfo(QStringLiteral("CDC: what the switch-on that did not end left in the shared folder is gone"));
}

StoreOptions CoreDataControllerShared::ubiquitousStoreOptions(bool ubiquityExists, bool rebuild)
{
    StoreOptions options;
    options.migrateAutomatically = true;
    QString name = dataPlistValues().stringValue(CloudContentNameKeyToUseKey);
    if (!ubiquityExists) {
        name = CloudConfigurationFileManager::NewContentName;
        dataPlistValues().setValue(CloudContentNameKeyToUseKey, name);
    } else if (name.isEmpty()) {
        name = CloudConfigurationFileManager::OldContentName;
    }
    options.ubiquity.contentName = name;
    options.ubiquity.containerPath = baseiCloudURL();
    options.ubiquity.deviceID = SharedSettingController::sharedSettings().thisDeviceIdentifier();
    if (options.ubiquity.deviceID.isEmpty()) {
        // No keychain to keep the computer's identifier: one of this data folder's own names the logs.
        options.ubiquity.deviceID = dataPlistValues().stringValue(UbiquityDeviceIdentifierKey);
        if (options.ubiquity.deviceID.isEmpty()) {
            options.ubiquity.deviceID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
            dataPlistValues().setValue(UbiquityDeviceIdentifierKey, options.ubiquity.deviceID);
        }
    }
    options.ubiquity.rebuildFromContent = rebuild;
    return options;
}

void CoreDataControllerShared::loadiCloudStore()
{
    observeStoreChanges();
    loadiCloudStoreSyncWithMigration(false);
}

void CoreDataControllerShared::loadiCloudStoreWithoutFolder()
{
    const QString container = chosenContainerPath();
    QDLogError(QStringLiteral("🚨🚨 CDC: the shared store is on, and its folder %1 or its account is not there: the "
                              "shared journal stays in use 🚨🚨")
                   .arg(container));
    {
        // The account it had: the same one coming back is no change of account.
        std::lock_guard lock(m_cloudMutex);
        m_currentUbiquityToken = dataPlistValues().stringValue(CloudIdentityTokenKey);
    }
    QDAlertDisplay::sharedAlert()->showAlertWithTitle(CloudSyncProblemTitle,
                                                      CloudFolderMissingMessage.arg(QDir::toNativeSeparators(container)));
    loadiCloudStore();
}

bool CoreDataControllerShared::checkCoreDataVersionUpdateNeeded()
{
    const QString path = dataPlistValues().stringValue(CloudStoreFilepathKey);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return false;
    QDError error;
    const QVariantMap metadata = StoreCoordinator::metadataForPersistentStoreOfType(StoreType::SQLite, path, &error);
    if (metadata.isEmpty())
        return false;
    return !managedObjectModel()->isConfigurationCompatibleWithStoreMetadata(metadata);
}

bool CoreDataControllerShared::loadiCloudStoreSyncWithMigration(bool rebuild)
{
    const std::shared_ptr<StoreCoordinator> coordinator = CoreDataControllerBase::persistentStoreCoordinator();
    const QString container = chosenContainerPath();
    {
        std::lock_guard lock(m_cloudMutex);
        m_baseiCloudURL = container;
    }
    // Resolved on this (the main) thread, so the data plist is only ever changed here.
    dataPlistValues().setValue(CloudStorageURLKey, container);
    // Never rebuilt from a folder that is not there: that would make it an empty journal.
    const bool folderThere = QFileInfo(container).isDir();
    if (folderThere && !rebuild && checkCoreDataVersionUpdateNeeded()) {
        loadiCloudStoreRebuiltAtLaunch();
        return true;
    }
    const StoreOptions options = ubiquitousStoreOptions(true, folderThere && rebuild);
    checkForAppUpdateForBackup();
    QDError error;
    const std::shared_ptr<PersistentStore> store =
        coordinator->addPersistentStore(StoreType::SQLite, dataFolderFile(UbiquitousStoreFileName), options, &error);
    return finishLoadingiCloudStore(store, error);
}

// Rebuilding replays every log of every computer: the store is added on a worker, and the rest is done back on
// the window's thread.
void CoreDataControllerShared::loadiCloudStoreRebuiltInBackground(std::function<void(bool)> done,
                                                                  std::function<void()> beforeFinishing)
{
    const std::shared_ptr<StoreCoordinator> coordinator = CoreDataControllerBase::persistentStoreCoordinator();
    const QString container = chosenContainerPath();
    {
        std::lock_guard lock(m_cloudMutex);
        m_baseiCloudURL = container;
    }
    dataPlistValues().setValue(CloudStorageURLKey, container);
    // Never rebuilt from a folder that is not there: that would make it an empty journal.
    const StoreOptions options = ubiquitousStoreOptions(true, QFileInfo(container).isDir());
    checkForAppUpdateForBackup();
    const QString path = dataFolderFile(UbiquitousStoreFileName);
    std::weak_ptr<int> alive = m_alive;
    // On the switch's own queue, so it never runs beside a switch-on's steps.
    auto work = [this, alive, coordinator, options, path, done, beforeFinishing] {
        QDError error;
        const std::shared_ptr<PersistentStore> store = coordinator->addPersistentStore(StoreType::SQLite, path, options, &error);
        dispatchAsyncMain([this, alive, store, error, done, beforeFinishing] {
            if (!alive.lock())
                return;
            if (beforeFinishing)
                beforeFinishing();
            done(finishLoadingiCloudStore(store, error));
        });
    };
    if (m_filterMainQueue)
        m_filterMainQueue->async(std::move(work));
    else
        platform::core::detail::runOnWorker(std::move(work));
}

// The shared store file was left by a version with another data model: it is made again from every computer's
// logs. That replays every log, so it runs off the window's thread; the launch goes on with no store in the
// coordinator (the window shows the rebuild under way), and the views take the journal up once it is there.
void CoreDataControllerShared::loadiCloudStoreRebuiltAtLaunch()
{
    QDLogInfo(QStringLiteral("CDC: the shared store does not fit this version's data model: it is made again from the "
                             "logs in the folder"));
    m_oldStoreOperationRunning = true;
    m_isTurningOffCloud = true;
    m_launchRebuildRunning = true;
    std::weak_ptr<int> alive = m_alive;
    loadiCloudStoreRebuiltInBackground(
        [this, alive](bool rebuilt) {
            if (!alive.lock())
                return;
            m_isTurningOffCloud = false;
            m_oldStoreOperationRunning = false;
            m_launchRebuildRunning = false;
            // Without it, the fallback to the local store has told the user and given the views that journal.
            if (rebuilt)
                reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
            platform::core::NotificationCenter::defaultCenter().post(SharedStoreRebuildAtLaunchEndedNotification, this);
        },
        [this] {
            // The main context made at launch over no store is let go, so the views and the services start on
            // the journal the coordinator holds next: the rebuilt one, or the local one after a fallback.
            cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("launchRebuildFromLogs"));
        });
}

bool CoreDataControllerShared::finishLoadingiCloudStore(const std::shared_ptr<PersistentStore> &store, const QDError &error)
{
    if (!store) {
        QDLogError(QStringLiteral("🚨🚨 CDC: the shared store cannot be opened: %1 🚨🚨").arg(error.toString()));
        fallbackToLocalStoreAndDispatchToMain(false, false, QString(), error);
        return false;
    }
    QDLogInfo(QStringLiteral("loadiCloudStoreSync: after addPersistentStore: store = %1").arg(store->path()));
    if (!dataPlistValues().contains(CloudStoreFilepathKey))
        dataPlistValues().setValue(CloudStoreFilepathKey, store->path());
    startWatching();
    storeLoaded(store);
    return true;
}

// A copy of the shared store file as it was before the first load of this version, for deep recovery; made
// once, while the store is not open, and never written over.
void CoreDataControllerShared::checkForAppUpdateForBackup()
{
    if (dataPlistValues().value(QStringLiteral("has_shown_whats_new:3.9_VERSION")).toBool())
        return;
    const QString path = dataPlistValues().stringValue(CloudStoreFilepathKey);
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return;
    const QString copy = QDir(QFileInfo(path).path()).filePath(OneTimeCloudBackupFileName);
    for (const char *suffix : {"", "-shm", "-wal"}) {
        const QString from = companion(path, suffix);
        const QString to = companion(copy, suffix);
        if (QFileInfo::exists(from) && !QFileInfo::exists(to) && !QFile::copy(from, to))
            QDLogInfo(QStringLiteral("CDC: checkForAppUpdateForBackup - %1 was not copied").arg(from));
    }
}

void CoreDataControllerShared::observeStoreChanges()
{
    const std::shared_ptr<StoreCoordinator> coordinator = CoreDataControllerBase::persistentStoreCoordinator();
    m_willChangeObserver = ScopedObserver(platform::store::StoreCoordinatorStoresWillChangeNotification,
                                          coordinator.get(), [this](const Notification &n) { cloudStoreWillChange(n); });
    m_didChangeObserver = ScopedObserver(platform::store::StoreCoordinatorStoresDidChangeNotification,
                                         coordinator.get(), [this](const Notification &n) { cloudStoreDidChange(n); });
    m_importObserver = ScopedObserver(platform::store::StoreDidImportUbiquitousContentChangesNotification,
                                      coordinator.get(), [this](const Notification &n) { mergeChangesFrom_iCloud(n); });
    std::weak_ptr<int> alive = m_alive;
    m_attentionObserver = ScopedObserver(
        platform::store::StoreUbiquitousContentNeedsAttentionNotification, coordinator.get(), [alive](const Notification &n) {
            const QStringList problems = n.userInfo.value(platform::store::UbiquitousProblemsKey).toStringList();
            QDLogError(QStringLiteral("🚨🚨 CDC: changes in the shared folder cannot be read: %1 🚨🚨").arg(problems.join(QStringLiteral("; "))));
            QStringList lines;
            for (const QString &problem : problems.mid(0, 5))
                lines << QDir::toNativeSeparators(problem);
            if (problems.size() > 5)
                lines << QStringLiteral("… and %1 more").arg(problems.size() - 5);
            dispatchAsyncMain([alive, lines] {
                if (alive.lock())
                    QDAlertDisplay::sharedAlert()->showAlertWithTitle(CloudSyncProblemTitle,
                                                                      CloudChangesNotReadMessage.arg(lines.join(QLatin1Char('\n'))));
            });
        });
    // The folder going for a while is said once, and changes no store: saves wait for it.
    m_containerObserver = ScopedObserver(
        platform::store::StoreUbiquitousContainerAvailabilityNotification, coordinator.get(), [alive](const Notification &n) {
            if (!n.userInfo.value(platform::store::UbiquitousContainerMissingKey).toBool())
                return;
            const QString container = n.userInfo.value(platform::store::UbiquitousContainerPathKey).toString();
            dispatchAsyncMain([alive, container] {
                if (alive.lock())
                    QDAlertDisplay::sharedAlert()->showAlertWithTitle(
                        CloudSyncProblemTitle, CloudFolderMissingMessage.arg(QDir::toNativeSeparators(container)));
            });
        });
}

void CoreDataControllerShared::stopObservingStoreChanges()
{
    m_containerObserver.reset();
    m_willChangeObserver.reset();
    m_didChangeObserver.reset();
    m_importObserver.reset();
    m_attentionObserver.reset();
}

void CoreDataControllerShared::startWatching()
{
    if (!isMainThread()) {
        std::weak_ptr<int> alive = m_alive;
        dispatchAsyncMain([this, alive] {
            if (alive.lock())
                startWatching();
        });
        return;
    }
    const std::shared_ptr<StoreCoordinator> coordinator = loadedPersistentStoreCoordinator();
    if (!coordinator || !coordinator->ubiquitousStore())
        return;
    m_watcher = std::make_unique<platform::store::UbiquitousContentWatcher>(coordinator);
    m_watcher->checkNow();
}

// ---- Switching on ----

void CoreDataControllerShared::turnOnCloudInAppForEventChange(bool)
{
    const QString container = chosenContainerPath();
    if (container.isEmpty() || ubiquityIdentityToken(container).isEmpty()) {
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(QStringLiteral("Error"), CloudNotAvailableMessage);
        if (const auto delegate = viewDelegate().lock())
            delegate->hidePromptMessage();
        return;
    }
    {
        std::lock_guard lock(m_cloudMutex);
        m_baseiCloudURL = container;
    }
    m_configManager = std::make_shared<CloudConfigurationFileManager>(container);
    // The folder may hold many thousands of logs: they are counted off the window's thread.
    const std::shared_ptr<CloudConfigurationFileManager> manager = m_configManager;
    std::weak_ptr<int> alive = m_alive;
    platform::core::detail::runOnWorker([this, alive, manager] {
        const int count = manager->checkConfigFileMetaDataQuery();
        dispatchAsyncMain([this, alive, count] {
            if (alive.lock())
                handleMetadataQueryResults(count, false);
        });
    });
}

void CoreDataControllerShared::handleMetadataQueryResults(int count, bool)
{
    const QString container = baseiCloudURL();
    if (count == 0 && !container.isEmpty()) {
        QDir device(QDir(container).filePath(QStringLiteral(".nosync/QuendelDeviceData")));
        if (device.exists())
            device.removeRecursively();
    }
    {
        std::lock_guard lock(m_cloudMutex);
        m_currentUbiquityToken = ubiquityIdentityToken(container);
    }
    const auto delegate = viewDelegate().lock();
    if (!delegate)
        return;
    delegate->hidePromptMessage();
    if (count != 0)
        delegate->askSyncWithExistingData();
    else
        delegate->askSyncWithNoData();
}

void CoreDataControllerShared::syncToiCloudFirstTime()
{
    QDLogInfo(QStringLiteral("CoreDataController: syncToiCloudFirstTime start"));
    cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("syncToiCloudFirstTime"));
    addUbiquityOptionsToStore(false, false);
}

void CoreDataControllerShared::fetchExistingDataFromiCloud()
{
    QDLogInfo(QStringLiteral("CoreDataController: fetchExistingDataFromiCloud start"));
    const QString container = baseiCloudURL().isEmpty() ? chosenContainerPath() : baseiCloudURL();
    {
        std::lock_guard lock(m_cloudMutex);
        m_currentUbiquityToken = ubiquityIdentityToken(container);
        m_baseiCloudURL = container;
    }
    if (const auto delegate = viewDelegate().lock())
        delegate->showHUD();
    cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("fetchExistingDataFromiCloud"));
    if (!m_configManager)
        m_configManager = std::make_shared<CloudConfigurationFileManager>(container);
    // Which content name the other computers write under is found by walking the folder's logs, on the
    // switch's own queue.
    addUbiquityOptionsToStore(true, false);
}

bool CoreDataControllerShared::checkConfigPlistCurrentSync(const QString &containerPath)
{
    const int state = m_configManager ? m_configManager->checkIfConfigFileShowsCurrentSync() : 0;
    if (state == 1 || state == 3) {
        fallbackToLocalStoreAndDispatchToMain(true, false, QString(), QDError());
        return true;
    }
    if (state == 2 && m_configManager)
        m_configManager->clearFirstTimeFlags();
    if (containerPath.isEmpty()) {
        fallbackToLocalStoreAndDispatchToMain(false, true, QString(), QDError());
        return true;
    }
    return false;
}

void CoreDataControllerShared::addUbiquityOptionsToStore(bool ubiquityExists, bool forcedChange)
{
    if (currentUbiquityToken().isEmpty()) {
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(QStringLiteral("Error"),
                                                          CloudNotAvailableMessage + QLatin1Char('.'));
        SharedSettingController::sharedSettings().changeCloudSyncSettingTo(false);
        // The views were cleared for the switch: they get the local store back.
        reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
        return;
    }
    // Until this switch-on has its own complete copy, no copy is to be put back: a copy an earlier switch-on
    // left behind holds an older journal than the local store.
    dataPlistValues().remove(BackupBeforeCloudSwitchIDKey);
    SharedSettingController::sharedSettings().saveDataPlist();
    std::weak_ptr<int> alive = m_alive;
    m_filterMainQueue->async([this, alive, ubiquityExists, forcedChange] {
        if (!alive.lock())
            return;
        QString container = baseiCloudURL();
        if (container.isEmpty())
            container = chosenContainerPath();
        if (!m_configManager)
            m_configManager = std::make_shared<CloudConfigurationFileManager>(container);
        if (ubiquityExists)
            dataPlistValues().setValue(CloudContentNameKeyToUseKey, m_configManager->checkContentNameKeyOldOrNew()
                                                                        ? CloudConfigurationFileManager::OldContentName
                                                                        : CloudConfigurationFileManager::NewContentName);
        if (container.isEmpty() || ubiquityExists || QFileInfo::exists(m_configManager->configFileItemURL())) {
            if (checkConfigPlistCurrentSync(container))
                return;
        } else {
            m_configManager->createNewConfigFileAndSetFlag();
        }
        switch (stepAction(SwitchStep::ConfigurationChecked)) {
        case SwitchStepAction::Stop:
            return;
        case SwitchStepAction::Fail:
            fallbackToLocalStoreAndDispatchToMain(false, true, QString(), QDError());
            return;
        case SwitchStepAction::Continue:
            break;
        }
        dispatchAsyncMain([this, alive, ubiquityExists, forcedChange, container] {
            if (alive.lock())
                prepareUbiquitousStore(ubiquityExists, forcedChange, container);
        });
    });
}

void CoreDataControllerShared::prepareUbiquitousStore(bool ubiquityExists, bool forcedChange, const QString &container)
{
    // The marker first: from here a stop of the program is undone at the next launch. The switch-on's own
    // identifier goes with it, so that only the backup this switch-on takes can ever be put back.
    const QString switchID = QUuid::createUuid().toString(QUuid::WithoutBraces);
    dataPlistValues().update([&](QVariantMap &plist) {
        plist.insert(StartedUbiquityKey, true);
        plist.insert(StartedUbiquityFirstTimeKey, !ubiquityExists);
        plist.insert(BackupBeforeCloudSwitchIDKey, switchID);
        plist.insert(CloudStorageURLKey, container);
    });
    SharedSettingController::sharedSettings().saveDataPlist();
    {
        std::lock_guard lock(m_cloudMutex);
        m_baseiCloudURL = container;
    }
    auto stopOrFail = [this](SwitchStep step, const QString &what) {
        switch (stepAction(step)) {
        case SwitchStepAction::Stop:
            return true;
        case SwitchStepAction::Fail:
            fallbackToLocalStoreAndDispatchToMain(false, false, what, QDError());
            return true;
        case SwitchStepAction::Continue:
            break;
        }
        return false;
    };
    if (stopOrFail(SwitchStep::MarkerWritten, QStringLiteral("The switch could not be recorded")))
        return;

    updateVisualsWithAddUbiquityStart(ubiquityExists, forcedChange);
    observeStoreChanges();

    // The current store, or an empty local one when the coordinator holds none.
    std::shared_ptr<PersistentStore> current;
    const std::shared_ptr<StoreCoordinator> coordinator = CoreDataControllerBase::persistentStoreCoordinator();
    if (!coordinator->persistentStores().isEmpty()) {
        current = coordinator->persistentStores().first();
    } else {
        QDError error;
        current = tryLoadLocalStoreIntoPSCWithDelete(false, &error);
        if (!current) {
            fallbackToLocalStoreAndDispatchToMain(false, false, QStringLiteral("The local data could not be opened"), error);
            return;
        }
    }
    const StoreOptions options = ubiquitousStoreOptions(ubiquityExists, false);
    const QString target = dataFolderFile(UbiquitousStoreFileName);
    QDir().mkpath(QDir(container).filePath(QDSettingsKeys::FileAttachmentsCloudFolder));
    QDir().mkpath(QDir(container).filePath(QDSettingsKeys::PersonImageReferencesCloudFolder));

    if (!forcedChange) {
        const QString backup = dataFolderFile(BackupBeforeCloudFileName);
        const QString mark = dataFolderFile(BackupBeforeCloudSwitchFileName);
        // An earlier switch-on's copy is never taken for this one's.
        QFile::remove(mark);
        removeStoreFiles(backup);
        QDError error;
        bool taken = CoreDataControllerShared::backupDatabaseAtURL(current->path(), backup, &error);
        if (taken) {
            QSaveFile file(mark);
            taken = file.open(QIODevice::WriteOnly) && file.write(switchID.toUtf8()) > 0 && file.commit();
        }
        if (!taken) {
            // Without a copy nothing could be put back: the switch-on stops while the local store is still
            // untouched.
            fallbackToLocalStoreAndDispatchToMain(false, false, QStringLiteral("The local data could not be copied"),
                                                  error);
            return;
        }
    }
    if (stopOrFail(SwitchStep::BackupTaken, QStringLiteral("The local data could not be copied")))
        return;

    QDError removeError;
    coordinator->removePersistentStore(current, &removeError);
    if (m_localStore == current)
        m_localStore.reset();
    if (stopOrFail(SwitchStep::LocalStoreRemoved, QStringLiteral("The local data could not be closed")))
        return;

    std::weak_ptr<int> alive = m_alive;
    m_filterMainQueue->async([this, alive, ubiquityExists, forcedChange, options, target] {
        if (alive.lock())
            addUbiquitousStore(ubiquityExists, forcedChange, options, target);
    });
}

void CoreDataControllerShared::addUbiquitousStore(bool ubiquityExists, bool forcedChange, StoreOptions options,
                                                  const QString &target)
{
    const std::shared_ptr<StoreCoordinator> coordinator = loadedPersistentStoreCoordinator();
    if (!coordinator) {
        fallbackAddPSCWithError(QDError(), !ubiquityExists);
        return;
    }
    // The attachments as they are now, for whatever puts the pre-switch journal back.
    if (!forcedChange)
        copyLocalFilesFolderToBackup();
    std::shared_ptr<PersistentStore> store;
    QDError error;
    if (ubiquityExists) {
        // Made from every device's logs.
        options.ubiquity.rebuildFromContent = true;
        store = coordinator->addPersistentStore(StoreType::SQLite, target, options, &error);
        if (!store && !coordinator->persistentStores().isEmpty())
            store = coordinator->persistentStores().first();
        if (!store) {
            fallbackAddPSCWithError(error, false);
            return;
        }
    } else {
        // A fresh file: whatever a stopped switch-on left there is not this journal.
        removeStoreFiles(target);
        bool seeded = false;
        {
            // The copy writes through a coordinator of its own; every copied record is logged into the
            // container, so the other devices get the whole journal.
            const auto work = std::make_shared<StoreCoordinator>(coordinator->managedObjectModel());
            const std::shared_ptr<PersistentStore> blank = work->addPersistentStore(StoreType::SQLite, target, options, &error);
            if (!blank) {
                fallbackAddPSCWithError(error, true);
                return;
            }
            const auto seedCoordinator = std::make_shared<StoreCoordinator>(coordinator->managedObjectModel());
            StoreOptions seedOptions;
            seedOptions.migrateAutomatically = true;
            const std::shared_ptr<PersistentStore> seed = seedCoordinator->addPersistentStore(
                StoreType::SQLite, dataFolderFile(BackupBeforeCloudFileName), seedOptions, &error);
            seeded = seed && seedStoreWithMCPersistenStore(work, blank, seed, &error);
            if (seed)
                seedCoordinator->removePersistentStore(seed);
            work->removePersistentStore(blank);
        }
        if (seeded)
            store = coordinator->addPersistentStore(StoreType::SQLite, target, options, &error);
        if (!store) {
            fallbackAddPSCWithError(error, true);
            return;
        }
        // The journal is shared now, and so are its files.
        if (!forcedChange)
            moveLocalFilesToCloud();
        m_didChangeNotificationWithExistingCoreDataUbiquitySupport = true;
    }

    switch (stepAction(SwitchStep::SharedStoreAdded)) {
    case SwitchStepAction::Stop:
        return;
    case SwitchStepAction::Fail:
        fallbackAddPSCWithError(QDError(), !ubiquityExists);
        return;
    case SwitchStepAction::Continue:
        break;
    }

    if (m_didChangeNotificationWithExistingCoreDataUbiquitySupport.exchange(false)) {
        postAddUbiquityActivityOnMainThread(ubiquityExists, store);
        return;
    }
    // Joining completes when the first import of every device's logs has been applied.
    std::weak_ptr<int> alive = m_alive;
    {
        std::lock_guard lock(m_cloudMutex);
        m_postAddUbiquityActivity = [this, alive, ubiquityExists, store] {
            if (alive.lock())
                postAddUbiquityActivityOnMainThread(ubiquityExists, store);
        };
    }
    m_didChangeNotificationShouldPostAddUbiquity = true;
    if (platform::store::UbiquitousStore *ubiquity = coordinator->ubiquitousStore()) {
        if (ubiquity->initialImportAnnounced()) {
            // The join's import ran while the store was added, and its notice completed the join already:
            // nothing more will announce it, and an armed completion would take the next store change for it.
            if (m_didChangeNotificationShouldPostAddUbiquity.exchange(false)) {
                std::lock_guard lock(m_cloudMutex);
                m_postAddUbiquityActivity = nullptr;
            }
            return;
        }
        ubiquity->importAsync();
    }
}

void CoreDataControllerShared::postAddUbiquityActivityOnMainThread(bool ubiquityExists,
                                                                    const std::shared_ptr<PersistentStore> &store)
{
    std::weak_ptr<int> alive = m_alive;
    dispatchAsyncMain([this, alive, ubiquityExists, store] {
        if (!alive.lock())
            return;
        doPostAddUbiquityActivityWithNewStore(store, ubiquityExists);
        if (ubiquityExists && iCloudEnabledInApp())
            customPostProcessingForStore(store);
    });
}

void CoreDataControllerShared::doPostAddUbiquityActivityWithNewStore(const std::shared_ptr<PersistentStore> &store,
                                                                     bool ubiquityExists)
{
    switch (stepAction(SwitchStep::Completing)) {
    case SwitchStepAction::Stop:
        return;
    case SwitchStepAction::Fail:
        fallbackAddPSCWithError(QDError(), !ubiquityExists);
        return;
    case SwitchStepAction::Continue:
        break;
    }
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    settings.changeCloudSyncSettingTo(true);
    dataPlistValues().update([&](QVariantMap &plist) {
        plist.insert(CloudIdentityTokenKey, currentUbiquityToken());
        if (store)
            plist.insert(CloudStoreFilepathKey, store->path());
        plist.insert(CloudStorageURLKey, baseiCloudURL());
    });
    settings.saveDataPlist();
    m_localStore = store;
    updateVisualsWithAddUbiquityFinish(ubiquityExists);
    if (m_configManager)
        m_configManager->updateConfigFileWithThisDevice();
    // A new shared journal starts in the folder: the move to CloudSync noted for the one before is over, and
    // no computer of this one is to be asked to follow it.
    if (!ubiquityExists && !baseiCloudURL().isEmpty())
        QFile::remove(QDir(baseiCloudURL()).filePath(CloudSyncMoveNote::FileName));
    startWatching();
    reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
    QDAlertDisplay::sharedAlert()->showAlertWithTitle(
        CloudSyncTitle,
        ubiquityExists
            ? QStringLiteral("Done syncing with iCloud \n\n If you run into any issues, please read the iCloud section "
                             "in our FAQ, or email us at ") + QDSettingsKeys::SupportEmailAddress
            : QStringLiteral("Done moving existing data to iCloud \n\n- Please wait a few minutes before attempting to "
                             "connect a 2nd device to iCloud\n\n- Make sure the 2nd device is running the latest "
                             "version of Quendel"));
}

// ---- Falling back ----

void CoreDataControllerShared::fallbackAddPSCWithError(const QDError &error, bool isNewSync)
{
    if (error.isNull()) {
        fallbackToLocalStoreAndDispatchToMain(false, false, QString(), QDError());
        return;
    }
    const QString text = (isNewSync ? QStringLiteral("New Sync - %1") : QStringLiteral("Existing Data Sync - %1"))
                             .arg(error.localizedDescription());
    fallbackToLocalStoreAndDispatchToMain(false, false, text, error);
}

void CoreDataControllerShared::fallbackToLocalStoreAndDispatchToMain(bool anotherDeviceSyncing, bool generalMessage,
                                                                     const QString &text, const QDError &error)
{
    if (!isMainThread()) {
        std::weak_ptr<int> alive = m_alive;
        dispatchAsyncMain([this, alive, anotherDeviceSyncing, generalMessage, text, error] {
            if (alive.lock())
                fallbackToLocalStoreAndDispatchToMain(anotherDeviceSyncing, generalMessage, text, error);
        });
        return;
    }
    m_didChangeNotificationShouldPostAddUbiquity = false;
    m_didChangeNotificationWithExistingCoreDataUbiquitySupport = false;
    {
        std::lock_guard lock(m_cloudMutex);
        m_postAddUbiquityActivity = nullptr;
    }
    m_watcher.reset();
    // A running main context still holds the shared store's records: it goes before the store does.
    if (hasManagedObjectContext())
        cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("fallbackToLocalStoreAndDispatchToMain"));
    // The store is closed before its file may be replaced by the copy.
    dropCloudStores();
    moveBackupCloudFileIntoMainCoreData();
    m_localStore.reset();
    loadLocalStore();
    SharedSettingController::sharedSettings().changeCloudSyncSettingTo(false);
    reInitializePSCAfterCloudSettingChangeAndShowAlert(true);
    updateVisualsFallbackStore();

    QString message;
    if (!text.isEmpty())
        message = QStringLiteral("%1\n\nPlease try later, or contact ").arg(text) + QDSettingsKeys::SupportEmailAddress;
    else if (anotherDeviceSyncing)
        message = QStringLiteral("Cannot sync while another device is syncing at the same time. Please wait and try "
                                 "again in a few minutes. If the problem persists, you should use the iCloud Reset "
                                 "instructions");
    else if (generalMessage)
        message = QStringLiteral("Problem connecting to iCloud. Please try again");
    else
        message = QStringLiteral("Cannot sync with this iCloud account. You will need to use the iCloud Reset "
                                 "instructions to be able to sync this device");
    if (!error.isNull())
        QDAlertDisplay::sharedAlert()->showCoreDataError(QStringLiteral("Problem with iCloud Sync - %1").arg(message), error);
    else
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(CloudSyncProblemFallbackTitle, message);
}

bool CoreDataControllerShared::moveBackupCloudFileIntoMainCoreData()
{
    const QString backup = dataFolderFile(BackupBeforeCloudFileName);
    const QString mark = dataFolderFile(BackupBeforeCloudSwitchFileName);
    // The attachment files come back from their zip in every case; the unpacking adds and never deletes.
    moveBackupFilesFolderToLocal();
    if (!QFileInfo::exists(backup))
        return false;
    QFile markFile(mark);
    const QString tookIt = markFile.open(QIODevice::ReadOnly) ? QString::fromUtf8(markFile.read(256).trimmed()) : QString();
    const QString expected = dataPlistValues().stringValue(BackupBeforeCloudSwitchIDKey);
    if (expected.isEmpty() || tookIt != expected) {
        // Left by an earlier switch-on (or this one stopped before its copy was complete): the local store
        // is newer than it and stays.
        QDLogInfo(QStringLiteral("CDC: moveBackupCloudFileIntoMainCoreData - the copy is not this switch-on's; "
                                 "the local store stays as it is"));
        return false;
    }
    const QString local = dataFolderFile(LocalStoreFileName);
    removeStoreFiles(local);
    QFile::rename(backup, local);
    for (const char *suffix : {"-wal", "-shm"}) {
        if (QFileInfo::exists(companion(backup, suffix)))
            QFile::rename(companion(backup, suffix), companion(local, suffix));
    }
    QFile::remove(mark);
    QDLogInfo(QStringLiteral("CDC: moveBackupCloudFileIntoMainCoreData - the copy taken before the switch-on is the "
                             "local store again"));
    return true;
}

void CoreDataControllerShared::turnOffCloudSyncAfterAccountRemoval()
{
    m_isTurningOffCloud = true;
    m_didChangeNotificationShouldPostAddUbiquity = false;
    if (hasManagedObjectContext()) {
        // The account may go before any store-change notice came to save the journal.
        saveBeforeTheStoreChanges(QStringLiteral("turnOffCloudSyncAfterAccountRemoval"));
        cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("turnOffCloudSyncWithLaunch"));
    }
    stopObservingStoreChanges();
    dropCloudStores();
    // The folder is still there (only its account went): this computer leaves its list.
    if (const QString container = baseiCloudURL(); !container.isEmpty())
        CloudConfigurationFileManager(container).removeConfigFileWithThisDevice();
    moveBackupCloudFileIntoMainCoreData();
    m_localStore.reset();
    loadLocalStore();
    SharedSettingController::sharedSettings().changeCloudSyncSettingTo(false);
    {
        std::lock_guard lock(m_cloudMutex);
        m_baseiCloudURL.clear();
    }
    reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
    m_isTurningOffCloud = false;
}

void CoreDataControllerShared::resetPSCAfterCloudSettingChange()
{
    cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("resetPSCAfterCloudSettingChange"));
    dropCloudStores();
}

void CoreDataControllerShared::dropCloudStores()
{
    m_watcher.reset();
    const std::shared_ptr<StoreCoordinator> coordinator = loadedPersistentStoreCoordinator();
    if (!coordinator)
        return;
    const auto stores = coordinator->persistentStores();
    if (stores.isEmpty())
        return;
    if (platform::store::UbiquitousStore *ubiquity = coordinator->ubiquitousStore())
        ubiquity->waitForImports();
    coordinator->removePersistentStore(stores.first());
    if (m_localStore == stores.first())
        m_localStore.reset();
}

// ---- Store changes and imports ----

// Saves the main context before the store goes from under it. What cannot be saved must not vanish unseen: a
// whole copy goes to the log, and the user is told, before the caller lets the context go.
void CoreDataControllerShared::saveBeforeTheStoreChanges(const QString &caller)
{
    const ContextPtr context = hasManagedObjectContext() ? managedObjectContext() : nullptr;
    if (!context)
        return;
    context->performAndWait([&] {
        if (!context->hasChanges())
            return;
        QDError error;
        if (context->save(&error))
            return;
        QDLogError(QStringLiteral("🚨🚨 CDC: %1 - unsaved changes could not be saved (%2): %3 🚨🚨")
                       .arg(caller, error.toString(), QString::fromUtf8(unsavedChangesCopy(*context))));
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(
            ChangesNotSavedTitle,
            QStringLiteral("Your latest changes could not be saved before the iCloud data changed: %1\n\nThey "
                           "were written to the log file.")
                .arg(error.localizedDescription()));
    });
}

void CoreDataControllerShared::cloudStoreWillChange(const Notification &notification)
{
    if (!isMainThread()) {
        std::weak_ptr<int> alive = m_alive;
        dispatchAsyncMain([this, alive, notification] {
            if (alive.lock())
                cloudStoreWillChange(notification);
        });
        return;
    }
    // Nothing changes yet when the account seems gone (a second look decides, and a turn-off saves and clears
    // the views itself), when the content is away or was reset (waited for, or rebuilt, which clears the views
    // itself), nor when the same account is back with its folder.
    const int transition = notification.userInfo.value(platform::store::UbiquitousTransitionTypeKey).toInt();
    if (transition == platform::store::UbiquitousTransitionAccountRemoved
        || transition == platform::store::UbiquitousTransitionContentRemoved)
        return;
    if (transition == platform::store::UbiquitousTransitionAccountAdded && !currentUbiquityToken().isEmpty()) {
        lookAtAccountThen([this](const AccountLook &look) {
            if (look.token != currentUbiquityToken())
                letGoOfTheViewsBeforeTheStoreChanges();
        });
        return;
    }
    letGoOfTheViewsBeforeTheStoreChanges();
}

void CoreDataControllerShared::letGoOfTheViewsBeforeTheStoreChanges()
{
    const bool views = !m_didChangeNotificationShouldPostAddUbiquity;
    // The views let go of the journal's objects before the context drops them: a page closing ends the edit in
    // progress into its record (saved with the others just below), and never writes into an object the reset
    // took away.
    if (views)
        platform::core::NotificationCenter::defaultCenter().post(RestoreDBPreparationNotification);
    if (const ContextPtr context = hasManagedObjectContext() ? managedObjectContext() : nullptr) {
        saveBeforeTheStoreChanges(QStringLiteral("cloudStoreWillChange"));
        context->performAndWait([&] { context->reset(); });
    }
    if (views) {
        cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("cloudStoreWillChange:"));
        updateVisualsWithAddUbiquityStart(true, true);
    }
}

void CoreDataControllerShared::cloudStoreDidChange(const Notification &notification)
{
    const QString added = firstStorePath(notification.userInfo.value(platform::store::AddedPersistentStoresKey));
    const QString removed = firstStorePath(notification.userInfo.value(platform::store::RemovedPersistentStoresKey));
    const int transition = notification.userInfo.value(platform::store::UbiquitousTransitionTypeKey).toInt();
    std::weak_ptr<int> alive = m_alive;
    if (!added.isEmpty() && !removed.isEmpty()) {
        if (fileNameOf(added) != UbiquitousStoreFileName || m_didChangeNotificationWithExistingCoreDataUbiquitySupport)
            return;
        if (m_didChangeNotificationShouldPostAddUbiquity.exchange(false)) {
            std::function<void()> completion;
            {
                std::lock_guard lock(m_cloudMutex);
                completion = std::move(m_postAddUbiquityActivity);
                m_postAddUbiquityActivity = nullptr;
            }
            if (completion)
                completion();
            return;
        }
        dispatchAsyncMain([this, alive, added, transition] {
            if (alive.lock())
                accountCheck(added, transition);
        });
        return;
    }
    if (!removed.isEmpty() && !m_isTurningOffCloud && fileNameOf(removed) == UbiquitousStoreFileName) {
        fallbackToLocalStoreAndDispatchToMain(
            false, false,
            QStringLiteral("Could not sync with existing data on iCloud. You might need to reset your iCloud database"),
            QDError());
        return;
    }
    if (!added.isEmpty() && fileNameOf(added) == UbiquitousStoreFileName) {
        dispatchAsyncMain([this, alive] {
            if (!alive.lock())
                return;
            if (const auto coordinator = loadedPersistentStoreCoordinator(); coordinator && !coordinator->persistentStores().isEmpty())
                customPostProcessingForMigratingPrivateImages(coordinator->persistentStores().first());
        });
    }
}

void CoreDataControllerShared::lookAtAccountThen(std::function<void(const AccountLook &)> next)
{
    if (!m_accountLooks)
        m_accountLooks = platform::core::DispatchQueue::serial(QStringLiteral("cdc.account.look"));
    // The block holds the queue: a look the share never answers keeps it, and the controller never waits for it.
    std::weak_ptr<int> alive = m_alive;
    m_accountLooks->async([this, alive, queue = m_accountLooks, container = baseiCloudURL(), next = std::move(next)] {
        AccountLook look;
        look.containerThere = !container.isEmpty() && QFileInfo(container).isDir();
        if (look.containerThere) {
            const auto identity = platform::store::UbiquitousStore::readAccountIdentity(container);
            look.token = identity.token;
            look.identityThere = identity.fileThere;
        }
        dispatchAsyncMain([this, alive, look, next] {
            if (alive.lock())
                next(look);
        });
    });
}

void CoreDataControllerShared::accountCheck(const QString &, int transitionType)
{
    lookAtAccountThen([this, transitionType](const AccountLook &look) { accountCheckWith(look, transitionType); });
}

void CoreDataControllerShared::accountCheckWith(const AccountLook &look, int transitionType)
{
    const std::shared_ptr<StoreCoordinator> coordinator = loadedPersistentStoreCoordinator();
    const std::shared_ptr<PersistentStore> store =
        coordinator && !coordinator->persistentStores().isEmpty() ? coordinator->persistentStores().first() : nullptr;
    const QString token = look.token;
    if (token.isEmpty()) {
        // The folder away is no removed account (saves wait for it), and a folder coming back in pieces may not
        // have its identity file yet: the account counts as removed only when a second look finds no identity.
        if (m_accountSecondLook && m_accountSecondLook->isValid())
            return;
        std::weak_ptr<int> alive = m_alive;
        m_accountSecondLook = platform::core::Timer::scheduledTimer(
            AccountRemovalSecondLookMs, false, alive, [this](platform::core::Timer &) { confirmAccountRemoval(); });
        return;
    }
    const QString current = currentUbiquityToken();
    if (current == token) {
        if (transitionType == platform::store::UbiquitousTransitionInitialImportCompleted && store) {
            customPostProcessingForStore(store);
            // Every launch imports once more; only a switch-on still waiting for it completes here.
            if (!iCloudEnabledInApp())
                doPostAddUbiquityActivityWithNewStore(store, true);
        } else if (transitionType == platform::store::UbiquitousTransitionContentRemoved) {
            if (coordinator && coordinator->ubiquitousStore() && coordinator->ubiquitousStore()->contentWasReset()) {
                followContentReset();
                return;
            }
            // Content away (a sync client bringing it back in pieces) is waited for: saves keep their logs until
            // it is back.
            QDLogError(QStringLiteral("🚨🚨 CDC: the shared content is not in the container; changes wait for it 🚨🚨"));
        }
        if (!hasManagedObjectContext())
            reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
        return;
    }
    // Another account: only the store-change observations are replaced; the geocoding forwarding stays.
    {
        std::lock_guard lock(m_cloudMutex);
        m_currentUbiquityToken = token;
    }
    stopObservingStoreChanges();
    postAddUbiquityActivityOnMainThread(true, store);
    observeStoreChanges();
}

// Another computer reset the shared data (also while this one was closed): this store is made again from the
// new content, and the switch-on's completion says so.
void CoreDataControllerShared::followContentReset()
{
    QDLogError(QStringLiteral("🚨🚨 CDC: the shared content was reset on another computer: rebuilding from it 🚨🚨"));
    stopObservingStoreChanges();
    std::weak_ptr<int> alive = m_alive;
    rebuildDatabaseFromCloudWithBlock([this, alive](const QDError &error) {
        if (!alive.lock())
            return;
        observeStoreChanges();
        const std::shared_ptr<StoreCoordinator> coordinator = loadedPersistentStoreCoordinator();
        if (!error.isNull() || !coordinator || coordinator->persistentStores().isEmpty()) {
            QDLogError(QStringLiteral("🚨🚨 CDC: the rebuild after a reset failed: %1 🚨🚨").arg(error.toString()));
            return;
        }
        const std::shared_ptr<PersistentStore> store = coordinator->persistentStores().first();
        m_configManager = std::make_shared<CloudConfigurationFileManager>(baseiCloudURL());
        postAddUbiquityActivityOnMainThread(true, store);
    });
}

void CoreDataControllerShared::confirmAccountRemoval()
{
    m_accountSecondLook.reset();
    if (baseiCloudURL().isEmpty())
        return;
    lookAtAccountThen([this](const AccountLook &look) {
        // Only an identity file that is gone says the account went: one read empty or not whole is being written
        // (a sync client writes in place), and turning the shared journal off replaces this computer's data.
        if (!look.containerThere || look.identityThere) {
            QDLogInfo(QStringLiteral("CDC: the shared folder's account was missing for a moment; the store stays on"));
            if (!hasManagedObjectContext())
                reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
            return;
        }
        if (!iCloudEnabledInApp())
            return; // turned off while the look waited for the folder
        {
            std::lock_guard lock(m_cloudMutex);
            m_currentUbiquityToken.clear();
        }
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(CloudDisabledTitle, CloudDisabledMessage);
        turnOffCloudSyncAfterAccountRemoval();
    });
}

bool CoreDataControllerShared::mergeChangesFrom_iCloud(const Notification &notification)
{
    const bool merged = CoreDataControllerBase::mergeChangesFrom_iCloud(notification);
    if (merged) {
        std::weak_ptr<int> alive = m_alive;
        dispatchAsyncMain([this, alive] {
            if (!alive.lock() || m_updatePlistTimer)
                return;
            dataPlistValues().setValue(CloudLastUpdateKey, platform::core::Clock::now());
            m_updatePlistTimer = platform::core::Timer::scheduledTimer(
                PlistWriteDelayMs, false, alive, [this](platform::core::Timer &) { writeToPlistFile(); });
        });
    }
    return merged;
}

void CoreDataControllerShared::writeToPlistFile()
{
    SharedSettingController::sharedSettings().saveDataPlist();
    m_updatePlistTimer.reset();
}

