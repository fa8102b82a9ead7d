// Leaving the older shared store ("iCloud (old)") and repairing it: the turn-off with the data and files moved
// back to this computer, the reset, the rebuild, the recoveries, the copy of the container and the deletion of
// its content. Every one of them ends by calling its completion, with a store loaded and nothing left marked
// as under way; whatever replaces a file of the user's is made complete under another name first.
#include "CloudConfigurationFileManager.h"
#include "CoreDataControllerShared.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/QDAlertDisplay.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Dispatch.h"
#include "platform/core/StandardPaths.h"
#include "platform/kvstore/KeyValueStore.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/UbiquitousContentWatcher.h"
#include "platform/store/UbiquitousStore.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

#include <future>
#include <mutex>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::core::dispatchAsyncMain;
using platform::core::Notification;
using platform::core::NotificationCenter;
using platform::core::QDError;
using platform::store::ContextPtr;
using platform::store::ManagedObjectContext;
using platform::store::PersistentStore;
using platform::store::StoreCoordinator;
using platform::store::StoreOptions;
using platform::store::StoreType;

namespace {

enum OldStoreErrorCode : qint64 {
    NotOnError = 1310,
    BusyError = 1311,
    CopyError = 1312,
    FilesError = 1313,
    NoContainerError = 1314,
    ResetError = 1315,
    RecoveryError = 1316,
    DeleteError = 1317,
    NoBackupError = 1318,
};

QDError oldStoreError(qint64 code, const QString &description)
{
    return QDError::withDescription(QuendelErrorDomain, code, description);
}

// A store file's companions: its write-ahead log and index, and the rollback journal of a copy (copies are
// rollback-journal files of their own). A journal left by a copy that was cut short belongs to that file
// only: beside a new copy of the same name it would be taken for the new one's and rolled back into it.
const char *const StoreSuffixes[] = {"", "-wal", "-shm", "-journal"};

void removeStoreFiles(const QString &path)
{
    for (const char *suffix : StoreSuffixes)
        QFile::remove(path + QLatin1String(suffix));
}

// Moves a store file and its companions to another name; a companion that is missing is no failure.
bool moveStoreFiles(const QString &from, const QString &to)
{
    removeStoreFiles(to);
    for (const char *suffix : StoreSuffixes) {
        const QString source = from + QLatin1String(suffix);
        if (QFileInfo::exists(source) && !QFile::rename(source, to + QLatin1String(suffix)))
            return false;
    }
    return true;
}

// The store file at `replacement` becomes `target`; the file it replaces is kept aside until the new one is
// in place, and comes back when that fails.
bool swapStoreFile(const QString &replacement, const QString &target, QDError *error)
{
    const QString aside = target + QStringLiteral(".replaced");
    const bool hadTarget = QFileInfo::exists(target);
    if (hadTarget && !moveStoreFiles(target, aside)) {
        moveStoreFiles(aside, target);
        return platform::core::setError(error, oldStoreError(CopyError, QStringLiteral("The local data could not be replaced.")));
    }
    if (!moveStoreFiles(replacement, target)) {
        removeStoreFiles(target);
        if (hadTarget)
            moveStoreFiles(aside, target);
        return platform::core::setError(error, oldStoreError(CopyError, QStringLiteral("The local data could not be replaced.")));
    }
    removeStoreFiles(aside);
    return true;
}

// Copies the store file at `source` byte for byte into a new file `target` while `from` holds a read
// transaction on it. In WAL mode the main file only changes when a checkpoint copies frames of the log into
// it, and no checkpoint goes past the snapshot of an open reader: with a log that is empty at that snapshot,
// the main file is the snapshot, whatever the running store commits meanwhile. False (and no target) when the
// log is not empty or the copy is not whole; the caller then copies page by page.
bool copyQuiescentStoreFile(sqlite3 *from, const QString &source, const QString &target)
{
    if (sqlite3_wal_checkpoint_v2(from, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
        return false;
    if (sqlite3_exec(from, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(from, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    bool ok = false;
    // The reader's snapshot is taken: a log that is empty now was empty then, and frames written later are
    // not this snapshot's.
    const QFileInfo wal(source + QStringLiteral("-wal"));
    if (!wal.exists() || wal.size() == 0)
        ok = CoreDataControllerShared::copyWholeFile(source, target);
    sqlite3_exec(from, "COMMIT", nullptr, nullptr, nullptr);
    if (!ok)
        removeStoreFiles(target);
    return ok;
}

// A copy of a store in WAL mode says so in its header (the format's read and write versions, bytes 18 and
// 19, are 2); set to 1, the copy opens as a file of its own, with a rollback journal, without reading or
// making a log beside it. True when the header is as wanted.
bool setRollbackJournalHeader(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || !file.seek(18))
        return false;
    const QByteArray versions = file.read(2);
    if (versions == QByteArray("\x01\x01", 2))
        return true;
    return versions == QByteArray("\x02\x02", 2) && file.seek(18) && file.write("\x01\x01", 2) == 2;
}

// The shared store copied whole into `target`: by the kernel when the store is at rest, page by page through
// SQLite's backup when not. False with the error; no file stays then.
bool copySharedStore(const QString &source, const QString &target, QDError *error)
{
    removeStoreFiles(target);
    sqlite3 *from = nullptr;
    QString failure;
    if (sqlite3_open_v2(source.toUtf8().constData(), &from, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        failure = QString::fromUtf8(sqlite3_errmsg(from));
    } else {
        sqlite3_busy_timeout(from, 10000);
        if (!copyQuiescentStoreFile(from, source, target)) {
            sqlite3 *to = nullptr;
            if (sqlite3_open_v2(target.toUtf8().constData(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
                failure = QString::fromUtf8(sqlite3_errmsg(to));
            } else {
                sqlite3_backup *backup = sqlite3_backup_init(to, "main", from, "main");
                if (!backup) {
                    failure = QString::fromUtf8(sqlite3_errmsg(to));
                } else {
                    const int step = sqlite3_backup_step(backup, -1);
                    if (sqlite3_backup_finish(backup) != SQLITE_OK || step != SQLITE_DONE)
                        failure = QString::fromUtf8(sqlite3_errmsg(to));
                }
            }
            sqlite3_close(to);
        }
    }
    sqlite3_close(from);
    if (failure.isEmpty() && !setRollbackJournalHeader(target))
        failure = QStringLiteral("The copy is not a store file.");
    if (!failure.isEmpty()) {
        removeStoreFiles(target);
        return platform::core::setError(error, oldStoreError(CopyError, failure));
    }
    return true;
}

// Strips a copy of the shared store of what belongs to the shared mode (the importer's bookkeeping and the
// outbox of logs) and to this device's sync state (the outgoing cloud queue), which leaves the same records a
// copy record by record gives, and puts it on the disk before it can take the place of the local store. The
// reason when that failed, else empty.
QString stripAndSyncStoreCopy(const QString &path)
{
    sqlite3 *db = nullptr;
    QString failure;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        failure = QString::fromUtf8(sqlite3_errmsg(db));
    } else {
        char *message = nullptr;
        if (sqlite3_exec(db,
                         // A scratch file until it is synced below: no journal of its own.
                         "PRAGMA journal_mode=OFF;"
                         "PRAGMA synchronous=OFF;"
                         "BEGIN;"
                         "DROP TABLE IF EXISTS \"_QuendelUbiquityRecord\";"
                         "DROP TABLE IF EXISTS \"_QuendelUbiquityApplied\";"
                         "DROP TABLE IF EXISTS \"_QuendelUbiquityPending\";"
                         "DROP TABLE IF EXISTS \"_QuendelUbiquityOutbox\";"
                         "DROP TABLE IF EXISTS \"_QuendelUbiquityState\";"
                         "COMMIT;",
                         nullptr, nullptr, &message) != SQLITE_OK)
            failure = QString::fromUtf8(message ? message : "");
        sqlite3_free(message);
        if (failure.isEmpty()) {
            // The outgoing queue of the cloud database sync is this device's, never part of the journal.
            const QByteArray sql = QStringLiteral("DELETE FROM \"%1\"")
                                       .arg(CoreDataControllerShared::CloudProcessItemEntityName)
                                       .toUtf8();
            sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
        }
    }
    if (sqlite3_close(db) != SQLITE_OK && failure.isEmpty())
        failure = QStringLiteral("The copy could not be closed.");
    if (failure.isEmpty()) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
            failure = QStringLiteral("The copy could not be written to the disk.");
        if (fd >= 0)
            ::close(fd);
    }
    return failure;
}

// Opens a store file of the model on a coordinator of its own; null with the error when it does not open.
// Without check, a file this program just copied is not read through once more before it is used.
std::shared_ptr<StoreCoordinator> openStore(const std::shared_ptr<const platform::store::ManagedObjectModel> &model,
                                            const QString &path, bool readOnly, const QString &name, QDError *error,
                                            bool check = true)
{
    auto coordinator = std::make_shared<StoreCoordinator>(model);
    coordinator->setName(name);
    StoreOptions options;
    options.readOnly = readOnly;
    options.migrateAutomatically = !readOnly;
    options.checkOnOpen = check;
    if (!coordinator->addPersistentStore(StoreType::SQLite, path, options, error))
        return nullptr;
    return coordinator;
}

void closeStore(const std::shared_ptr<StoreCoordinator> &coordinator)
{
    if (!coordinator)
        return;
    for (const auto &store : coordinator->persistentStores())
        coordinator->removePersistentStore(store);
}

// A short list of file names for a message.
QString namesForMessage(const QStringList &names)
{
    constexpr int Shown = 5;
    QString text = names.mid(0, Shown).join(QStringLiteral(", "));
    if (names.size() > Shown)
        text += QStringLiteral(" and %1 more").arg(names.size() - Shown);
    return text;
}

// The removal of this computer from "Configuration.plist" after a turn-off runs in the background and reads
// the file before it writes it back; a deletion of the shared content meanwhile would be undone by it. The two
// take turns.
std::mutex &configurationFileMutex()
{
    static std::mutex mutex;
    return mutex;
}

void callOnMain(const CoreDataControllerShared::OldStoreCompletion &completion, const QDError &error)
{
    dispatchAsyncMain([completion, error] {
        if (completion)
            completion(error);
    });
}

} // namespace

// ---- Turning off ----

void CoreDataControllerShared::turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(bool forCloudKitTransfer,
                                                                                      OldStoreCompletion completion)
{
    QDLogInfo(QStringLiteral("turnOffCloudSyncAndMoveDataToLocal start"));
    const std::shared_ptr<StoreCoordinator> running = loadedPersistentStoreCoordinator();
    const std::shared_ptr<PersistentStore> shared =
        running && running->ubiquitousStore() && !running->persistentStores().isEmpty() ? running->persistentStores().first()
                                                                                          : nullptr;
    if (!iCloudEnabledInApp() || !shared) {
        const QDError error = oldStoreError(NotOnError, QStringLiteral("This computer does not work on the iCloud (old) data now."));
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(TurnOffProblemTitle, error.localizedDescription());
        callOnMain(completion, error);
        return;
    }
    if (m_oldStoreOperationRunning.exchange(true)) {
        callOnMain(completion, oldStoreError(BusyError, QStringLiteral("Another iCloud operation is under way.")));
        return;
    }
    const QString container = baseiCloudURL().isEmpty() ? chosenContainerPath() : baseiCloudURL();
    const QString sharedPath = shared->path();
    const auto model = running->managedObjectModel();
    std::weak_ptr<int> alive = m_alive;

    // Nothing of the user's is replaced until both the records and the files are copied whole; a failure
    // on the way leaves "Quendel.sqlite", the local folders and the shared store as they were.
    auto fail = [this, alive, completion](const QDError &error) {
        dispatchAsyncMain([this, alive, completion, error] {
            if (!alive.lock())
                return;
            QDLogError(QStringLiteral("🚨🚨 turnOffCloudSync - stopped: %1 🚨🚨").arg(error.toString()));
            m_oldStoreOperationRunning = false;
            QDAlertDisplay::sharedAlert()->showAlertWithTitle(
                TurnOffProblemTitle,
                QStringLiteral("%1\n\nYour data stays in iCloud (old), and nothing on this computer was changed.")
                    .arg(error.localizedDescription()));
            if (completion)
                completion(error);
        });
    };

    platform::core::detail::runOnWorker([this, alive, forCloudKitTransfer, completion, container, sharedPath, model, fail] {
        if (!alive.lock())
            return;
        QDError error;
        // The shared store as it is at one moment, in a store file of its own.
        const QString staged = dataFolderFile(QStringLiteral("QuendelTurnOff.sqlite"));
        if (!copySharedStore(sharedPath, staged, &error)) {
            fail(oldStoreError(CopyError, QStringLiteral("The iCloud data could not be copied to this computer: %1")
                                              .arg(error.localizedDescription())));
            return;
        }
        QDLogInfo(QStringLiteral("turnOffCloudSync: seedStore exists"));

        // The files its records name.
        CloudFilesToCopy toCopy;
        {
            const std::shared_ptr<StoreCoordinator> copied =
                openStore(model, staged, true, QStringLiteral("CloudTurnOffPSC"), &error, false);
            if (!copied) {
                removeStoreFiles(staged);
                fail(oldStoreError(CopyError, QStringLiteral("The copy of the iCloud data does not open: %1")
                                                  .arg(error.localizedDescription())));
                return;
            }
            const ContextPtr context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
            context->setName(QStringLiteral("CoreDataControllerTurnOffCloudMOC"));
            context->setPersistentStoreCoordinator(copied);
            toCopy = cloudFilesNamedByRecords(container, context);
            context->performAndWait([&] { context->reset(); });
            closeStore(copied);
        }
        // The copy loses the shared mode's state and goes to the disk while the files are copied into fresh
        // folders: both only have to be whole before anything of the user's is replaced.
        std::future<QString> stripped = std::async(std::launch::async, [staged] { return stripAndSyncStoreCopy(staged); });
        CloudFilesCopyResult files;
        if (container.isEmpty())
            files.failed << QStringLiteral("(no folder)");
        else
            files = copyCloudFilesToLocalFolder(toCopy);
        const QString strippedFailure = stripped.get();
        if (!strippedFailure.isEmpty()) {
            removeStoreFiles(staged);
            discardCopiedCloudFiles();
            fail(oldStoreError(CopyError, QStringLiteral("The iCloud data could not be copied to this computer: %1")
                                              .arg(strippedFailure)));
            return;
        }
        if (!files.complete) {
            removeStoreFiles(staged);
            QStringList parts;
            if (!files.failed.isEmpty())
                parts << QStringLiteral("These files could not be copied: %1.").arg(namesForMessage(files.failed));
            if (!files.missing.isEmpty())
                parts << QStringLiteral("These files have not arrived on this computer yet: %1.")
                             .arg(namesForMessage(files.missing));
            fail(oldStoreError(FilesError, parts.join(QLatin1Char(' '))));
            return;
        }

        // Both copies are whole: now they take the place of the local ones.
        if (!swapInCopiedCloudFiles(&error)) {
            removeStoreFiles(staged);
            fail(error);
            return;
        }
        if (!swapStoreFile(staged, dataFolderFile(LocalStoreFileName), &error)) {
            QDLogError(QStringLiteral("🚨🚨 turnOffCloudSync - error in replacePersistentStore = %1 🚨🚨").arg(error.toString()));
            removeStoreFiles(staged);
            fail(error);
            return;
        }
        QDLogInfo(QStringLiteral("turnOffCloudSync: replacePersistentStoreAtURL success"));
        const QStringList attachmentNames = files.attachmentNames;
        dispatchAsyncMain([this, alive, forCloudKitTransfer, completion, attachmentNames] {
            if (!alive.lock())
                return;
            finishedDownloadingAllCloudFiles(attachmentNames);
            turnOffCloudSyncWithLaunch(false, false, forCloudKitTransfer);
            m_oldStoreOperationRunning = false;
            if (completion)
                completion(QDError());
        });
    });
}

void CoreDataControllerShared::turnOffCloudSyncWithLaunch(bool launch, bool shouldUseBackupFile, bool forCKTransfer)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    settings.changeCloudSyncSettingTo(false);
    const QString container = baseiCloudURL().isEmpty() ? chosenContainerPath() : baseiCloudURL();
    {
        std::lock_guard lock(m_cloudMutex);
        m_baseiCloudURL.clear();
    }
    m_isTurningOffCloud = true;
    settings.cleanUpCaches();
    stopObservingStoreChanges();
    if (launch) {
        // Nothing is loaded yet: the next load opens the local store.
        moveBackupCloudFileIntoMainCoreData();
    } else {
        m_didChangeNotificationShouldPostAddUbiquity = false;
        resetPSCAfterCloudSettingChange();
        if (shouldUseBackupFile)
            moveBackupCloudFileIntoMainCoreData();
        m_localStore.reset();
        loadLocalStore();
        if (forCKTransfer) {
            // The move to CloudSync goes on at once: nobody is told here.
            reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
            static const bool forCloudKit = true;
            NotificationCenter::defaultCenter().post(TurnedOffCloudNotification, &forCloudKit);
        } else {
            reInitializePSCAfterCloudSettingChangeAndShowAlert(true);
            NotificationCenter::defaultCenter().post(TurnedOffCloudNotification);
        }
    }
    const std::shared_ptr<CloudConfigurationFileManager> config =
        m_configManager ? m_configManager : (container.isEmpty() ? nullptr : std::make_shared<CloudConfigurationFileManager>(container));
    m_isTurningOffCloud = false;
    if (config) {
        platform::core::detail::runOnWorker([config] {
            std::lock_guard lock(configurationFileMutex());
            if (!config->removeConfigFileWithThisDevice())
                QDLogError(QStringLiteral("🚨🚨 turnOffCloudSync - this computer is still listed in the configuration 🚨🚨"));
        });
    }
}

// ---- Reset, rebuild, recoveries ----

void CoreDataControllerShared::resetCloudDatabaseFromCloudOptionsWithBlock(OldStoreCompletion completion)
{
    const std::shared_ptr<StoreCoordinator> coordinator = loadedPersistentStoreCoordinator();
    const std::shared_ptr<PersistentStore> shared =
        coordinator && coordinator->ubiquitousStore() && !coordinator->persistentStores().isEmpty()
            ? coordinator->persistentStores().first()
            : nullptr;
    if (!shared) {
        callOnMain(completion, oldStoreError(NotOnError, QStringLiteral("iCloud (old) is not on.")));
        return;
    }
    if (m_oldStoreOperationRunning.exchange(true)) {
        callOnMain(completion, oldStoreError(BusyError, QStringLiteral("Another iCloud operation is under way.")));
        return;
    }
    m_isTurningOffCloud = true;
    // From here an interruption is undone at the next launch with the copy taken below.
    const QString switchID = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QVariant previousSwitchID = dataPlistValues().value(BackupBeforeCloudSwitchIDKey);
    dataPlistValues().update([&](QVariantMap &plist) {
        plist.insert(StartedUbiquityKey, true);
        plist.insert(BackupBeforeCloudSwitchIDKey, switchID);
    });
    SharedSettingController::sharedSettings().saveDataPlist();
    const QString mark = dataFolderFile(BackupBeforeCloudSwitchFileName);

    auto stopHere = [this, completion, switchID, previousSwitchID, mark](const QDError &error) {
        // Until this reset's copy has its mark, the copy from before the switch-on is still the way back to the
        // journal of that time: the data plist names its switch again.
        QFile markFile(mark);
        const QString marked = markFile.open(QIODevice::ReadOnly) ? QString::fromUtf8(markFile.read(256).trimmed()) : QString();
        dataPlistValues().update([&](QVariantMap &plist) {
            plist.remove(StartedUbiquityKey);
            if (marked == switchID)
                return;
            if (previousSwitchID.isValid())
                plist.insert(BackupBeforeCloudSwitchIDKey, previousSwitchID);
            else
                plist.remove(BackupBeforeCloudSwitchIDKey);
        });
        SharedSettingController::sharedSettings().saveDataPlist();
        m_isTurningOffCloud = false;
        m_oldStoreOperationRunning = false;
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(ResetSyncProblemTitle, ResetSyncProblemMessage);
        callOnMain(completion, error);
    };

    // This computer's shared data becomes the local store and the copy that is put back if the reset fails.
    const QString local = dataFolderFile(LocalStoreFileName);
    const QString backup = dataFolderFile(BackupBeforeCloudFileName);
    const QString staged = dataFolderFile(QStringLiteral("QuendelReset.sqlite"));
    QDError error;
    removeStoreFiles(staged);
    // Through the coordinator that holds the store, so what still sits in its log is copied too.
    bool copied = coordinator->copyPersistentStore(staged, &error);
    if (copied) {
        QFile::remove(mark);
        removeStoreFiles(backup);
        copied = QFile::copy(staged, backup);
        QSaveFile file(mark);
        copied = copied && file.open(QIODevice::WriteOnly) && file.write(switchID.toUtf8()) > 0 && file.commit();
    }
    if (!copied || !swapStoreFile(staged, local, &error)) {
        removeStoreFiles(staged);
        stopHere(oldStoreError(ResetError, QStringLiteral("The iCloud data could not be copied: %1").arg(error.localizedDescription())));
        return;
    }

    NotificationCenter::defaultCenter().post(RestoreDBPreparationNotification);
    const StoreOptions options = shared->options();
    cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("resetCloudDatabaseFromCloudOptionsWithBlock:"));
    m_watcher.reset();
    stopObservingStoreChanges();
    QDError removeError;
    if (platform::store::UbiquitousStore *ubiquity = coordinator->ubiquitousStore())
        ubiquity->waitForImports();
    const bool removed = coordinator->removePersistentStore(shared, &removeError);
    m_localStore.reset();
    QDError contentError;
    const bool contentRemoved = removed && platform::store::UbiquitousStore::removeUbiquitousContent(options.ubiquity, &contentError);
    if (!contentRemoved) {
        QDLogError(QStringLiteral("🚨🚨 resetCloudDatabase - the shared content could not be removed: %1 %2 🚨🚨")
                       .arg(removeError.toString(), contentError.toString()));
        moveBackupCloudFileIntoMainCoreData();
        dataPlistValues().remove(StartedUbiquityKey);
        SharedSettingController::sharedSettings().saveDataPlist();
        // The shared store comes back as it was, with the views.
        setPersistentStoreCoordinator(nullptr);
        reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
        stopHere(oldStoreError(ResetError, ResetSyncProblemMessage));
        return;
    }
    removeStoreFiles(shared->path());
    const QString container = options.ubiquity.containerPath;
    QFile::remove(QDir(container).filePath(CloudConfigurationFileManager::ConfigurationFileName));
    m_configManager = std::make_shared<CloudConfigurationFileManager>(container);
    {
        std::lock_guard lock(m_cloudMutex);
        m_baseiCloudURL = container;
        m_currentUbiquityToken = ubiquityIdentityToken(container);
    }
    // A new shared store seeded from the copy just taken; it ends with its own alert.
    setPersistentStoreCoordinator(nullptr);
    setPersistentStoreCoordinator(std::make_shared<StoreCoordinator>(managedObjectModel()));
    tryLoadLocalStoreIntoPSCWithDelete(false, nullptr);
    addUbiquityOptionsToStore(false, true);
    m_isTurningOffCloud = false;
    m_oldStoreOperationRunning = false;
    callOnMain(completion, QDError());
}

void CoreDataControllerShared::rebuildDatabaseFromCloudWithBlock(OldStoreCompletion completion)
{
    if (!iCloudEnabledInApp()) {
        callOnMain(completion, oldStoreError(NotOnError, QStringLiteral("iCloud (old) is not on.")));
        return;
    }
    if (m_oldStoreOperationRunning.exchange(true)) {
        callOnMain(completion, oldStoreError(BusyError, QStringLiteral("Another iCloud operation is under way.")));
        return;
    }
    m_isTurningOffCloud = true;
    cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("rebuildDatabaseFromCloudWithBlock:"));
    dropCloudStores();
    m_localStore.reset();
    // The store made again from every computer's logs, off the window's thread; when that fails the local
    // store is loaded instead and the user is told.
    std::weak_ptr<int> alive = m_alive;
    loadiCloudStoreRebuiltInBackground([this, alive, completion](bool rebuilt) {
        if (rebuilt)
            reInitializePSCAfterCloudSettingChangeAndShowAlert(true);
        m_isTurningOffCloud = false;
        m_oldStoreOperationRunning = false;
        callOnMain(completion, rebuilt ? QDError()
                                       : oldStoreError(RecoveryError, QStringLiteral("The iCloud data could not be rebuilt.")));
    });
}

void CoreDataControllerShared::recoverCloudDataWithBlock(OldStoreCompletion completion)
{
    if (m_oldStoreOperationRunning.exchange(true)) {
        callOnMain(completion, oldStoreError(BusyError, QStringLiteral("Another iCloud operation is under way.")));
        return;
    }
    cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("recoverCloudDataWithBlock:"));
    dropLocalStore();
    m_localStore.reset();
    const bool putBack = moveBackupCloudFileIntoMainCoreData();
    setPersistentStoreCoordinator(nullptr);
    // The store is opened again either way; "moved to local storage" is said only when something was moved.
    reInitializePSCAfterCloudSettingChangeAndShowAlert(putBack);
    m_oldStoreOperationRunning = false;
    QDError error;
    if (!putBack) {
        error = oldStoreError(NoBackupError, QStringLiteral("No copy of your data from before iCloud was found on this "
                                                            "computer. Your data is unchanged."));
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(RecoveryProblemTitle, error.localizedDescription());
    }
    callOnMain(completion, error);
}

void CoreDataControllerShared::copyContainerToSandboxWithBlock(ContainerCopyCompletion completion)
{
    const QString container = chosenContainerPath();
    platform::core::detail::runOnWorker([container, completion] {
        QString target;
        QDError error;
        if (container.isEmpty() || !QFileInfo(container).isDir()) {
            error = oldStoreError(NoContainerError, CloudNotAvailableMessage);
        } else {
            // A name only this makes: the container's identifier and the time. A folder of the user's with
            // any other name, or an earlier copy, is never touched.
            const QString documents = platform::core::StandardPaths::documentsFolder(&error);
            if (!documents.isEmpty()) {
                const QString base = QStringLiteral("%1 %2").arg(
                    QDSettingsKeys::UbiquityContainerIdentifier,
                    QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss")));
                target = QDir(documents).filePath(base);
                for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
                    target = QDir(documents).filePath(QStringLiteral("%1 (%2)").arg(base).arg(n));
                QStringList failed;
                if (!QDir().mkpath(target)) {
                    error = oldStoreError(CopyError, QStringLiteral("The folder for the copy could not be made."));
                    target.clear();
                } else {
                    QDirIterator it(container, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                    QDirIterator::Subdirectories);
                    const QDir root(container);
                    while (it.hasNext()) {
                        const QString path = it.next();
                        const QFileInfo info = it.fileInfo();
                        if (info.isSymLink())
                            continue;
                        const QString to = QDir(target).filePath(root.relativeFilePath(path));
                        if (info.isDir())
                            QDir().mkpath(to);
                        else if (!QFile::copy(path, to))
                            failed << info.fileName();
                    }
                    if (!failed.isEmpty())
                        error = oldStoreError(CopyError, QStringLiteral("These files could not be copied: %1.")
                                                             .arg(namesForMessage(failed)));
                }
            }
        }
        dispatchAsyncMain([completion, target, error] {
            if (completion)
                completion(target, error);
        });
    });
}

void CoreDataControllerShared::attemptDeepRecoveryWithOption(int option, OldStoreCompletion completion)
{
    const QString container = chosenContainerPath();
    if (container.isEmpty() || !QFileInfo(container).isDir()) {
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(QStringLiteral("Error"), CloudNotAvailableMessage);
        callOnMain(completion, oldStoreError(NoContainerError, CloudNotAvailableMessage));
        return;
    }
    if (m_oldStoreOperationRunning.exchange(true)) {
        callOnMain(completion, oldStoreError(BusyError, QStringLiteral("Another iCloud operation is under way.")));
        return;
    }
    const QString searched = option == 1 ? OneTimeCloudBackupFileName : UbiquitousStoreFileName;
    cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("attemptDeepRecoveryWithOption:withBlock:"));
    dropCloudStores();
    m_localStore.reset();
    const auto model = managedObjectModel();
    std::weak_ptr<int> alive = m_alive;
    platform::core::detail::runOnWorker([this, alive, completion, container, searched, model] {
        if (!alive.lock())
            return;
        QString title;
        QString message;
        QDError error;
        const QString support = dataFolderFile(UbiquitySupportFolderName);
        // The largest of the copies kept on this computer; of equal ones the first found.
        QString chosen;
        qint64 chosenSize = -1;
        auto consider = [&](const QString &path) {
            const qint64 size = QFileInfo(path).size();
            if (size > chosenSize) {
                chosen = path;
                chosenSize = size;
            }
        };
        if (QFileInfo(support).isDir()) {
            QDirIterator it(support, {searched}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext())
                consider(it.next());
        }
        // The shared store itself lives in the data folder.
        if (QFileInfo(dataFolderFile(searched)).isFile())
            consider(dataFolderFile(searched));
        if (!QFileInfo(support).isDir() && chosen.isEmpty()) {
            title = RecoveryNoContainerTitle;
        } else if (chosen.isEmpty()) {
            title = RecoveryNoBackupTitle;
        } else {
            // Copied under another name and proven to open before it replaces "Quendel.sqlite".
            const QString staged = dataFolderFile(QStringLiteral("QuendelRecovery.sqlite"));
            removeStoreFiles(staged);
            bool ok = backupDatabaseAtURL(chosen, staged, &error);
            if (ok) {
                const auto check = openStore(model, staged, false, QStringLiteral("CoreDataControllerAttemptRecoveryPSC"), &error);
                ok = check != nullptr;
                if (check) {
                    check->checkpoint();
                    closeStore(check);
                }
            }
            ok = ok && swapStoreFile(staged, dataFolderFile(LocalStoreFileName), &error);
            if (!ok) {
                removeStoreFiles(staged);
                title = RecoveryProblemTitle;
                message = QStringLiteral("The copy of the iCloud data could not be used: %1\n\nYour data is unchanged.")
                              .arg(error.localizedDescription());
                error = oldStoreError(RecoveryError, message);
            } else {
                title = RecoveryDoneTitle;
                const auto recovered = openStore(model, dataFolderFile(LocalStoreFileName), true,
                                                 QStringLiteral("CoreDataControllerAttemptRecoveryPSC"), &error);
                CloudFilesCopyResult files;
                if (recovered) {
                    const ContextPtr context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
                    context->setName(QStringLiteral("CoreDataControllerAttemptRecoveryCloudMOC"));
                    context->setPersistentStoreCoordinator(recovered);
                    files = copyCloudFilesToLocalFolderWithBaseURL(container, context);
                    context->performAndWait([&] { context->reset(); });
                    closeStore(recovered);
                }
                if (files.complete && swapInCopiedCloudFiles(&error)) {
                    dispatchAsyncMain([this, alive, names = files.attachmentNames] {
                        if (alive.lock())
                            finishedDownloadingAllCloudFiles(names);
                    });
                } else {
                    QStringList lost = files.failed + files.missing;
                    message = QStringLiteral("The attachment and picture folders were left as they were: %1")
                                  .arg(lost.isEmpty() ? error.localizedDescription()
                                                      : QStringLiteral("these files could not be copied: %1.")
                                                            .arg(namesForMessage(lost)));
                    error = oldStoreError(FilesError, message);
                }
            }
        }
        if (title == RecoveryNoContainerTitle || title == RecoveryNoBackupTitle)
            error = oldStoreError(RecoveryError, title);
        dispatchAsyncMain([this, alive, completion, title, message, error] {
            if (!alive.lock())
                return;
            setManagedObjectContext(nullptr);
            setPersistentStoreCoordinator(nullptr);
            reInitializePSCAfterCloudSettingChangeAndShowAlert(true);
            QDAlertDisplay::sharedAlert()->showAlertWithTitle(title, message);
            m_oldStoreOperationRunning = false;
            if (completion)
                completion(error);
        });
    });
}

// ---- Deleting the shared content ----

void CoreDataControllerShared::nukeCloudContainerWithBlock(OldStoreCompletion completion)
{
    QDLogInfo(QStringLiteral("CDC: nukeCloudContainer - start"));
    const QString container = baseiCloudURL().isEmpty() ? chosenContainerPath() : baseiCloudURL();
    if (container.isEmpty() || !QFileInfo(container).isDir()) {
        QDLogInfo(QStringLiteral("nukeCloudContainer - baseCloudURL is nil"));
        const QString text = QStringLiteral("Could not delete iCloud content. Make sure you are signed in to iCloud");
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(DeleteContainerProblemTitle, text);
        callOnMain(completion, oldStoreError(NoContainerError, text));
        return;
    }
    const std::shared_ptr<StoreCoordinator> coordinator = loadedPersistentStoreCoordinator();
    if (coordinator && coordinator->ubiquitousStore()) {
        // Deleting the content under the store that writes into it would only have it written again.
        const QString text = QStringLiteral("Could not delete iCloud content while this computer syncs with it. Turn "
                                            "iCloud (old) off first");
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(DeleteContainerProblemTitle, text);
        callOnMain(completion, oldStoreError(DeleteError, text));
        return;
    }
    if (m_oldStoreOperationRunning.exchange(true)) {
        callOnMain(completion, oldStoreError(BusyError, QStringLiteral("Another iCloud operation is under way.")));
        return;
    }
    if (!dataPlistValues().contains(CloudContentNameKeyToUseKey))
        dataPlistValues().setValue(CloudContentNameKeyToUseKey, CloudConfigurationFileManager::OldContentName);

    QStringList failed;
    // Every computer's logs, of every content name.
    const QString logs = QDir(container).filePath(platform::store::UbiquitousContentFolderName);
    if (QFileInfo::exists(logs) && !QDir(logs).removeRecursively())
        failed << platform::store::UbiquitousContentFolderName;
    removeStoreFiles(dataFolderFile(UbiquitousStoreFileName));
    const QString config = QDir(container).filePath(CloudConfigurationFileManager::ConfigurationFileName);
    {
        std::lock_guard lock(configurationFileMutex());
        if (QFileInfo::exists(config) && !QFile::remove(config))
            failed << CloudConfigurationFileManager::ConfigurationFileName;
    }
    for (const QString &folderName : {QDSettingsKeys::FileAttachmentsCloudFolder, QDSettingsKeys::PersonImageReferencesCloudFolder}) {
        const QDir folder(QDir(container).filePath(folderName));
        for (const QFileInfo &item : folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            const bool gone = item.isDir() && !item.isSymLink() ? QDir(item.filePath()).removeRecursively()
                                                                : QFile::remove(item.filePath());
            if (!gone)
                failed << item.fileName();
        }
    }
    // The attachments folder stays, emptied; the pictures folder goes.
    const QString pictures = QDir(container).filePath(QDSettingsKeys::PersonImageReferencesCloudFolder);
    if (QFileInfo::exists(pictures) && !QDir().rmdir(pictures))
        failed << QDSettingsKeys::PersonImageReferencesCloudFolder;
    QDir(dataFolderFile(UbiquitySupportFolderName)).removeRecursively();
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    if (const auto kvs = platform::kvstore::KeyValueStore::defaultStore())
        kvs->removeObject(QStringLiteral("iCloudLastSaveDateKey_KVS"));
    settings.updatePlistAndKVSWithKey(QStringLiteral("kCoreDataUpdatePinColorChanges_3.9"), QVariant());
    settings.saveDataPlist();
    m_oldStoreOperationRunning = false;
    if (!failed.isEmpty()) {
        QDLogError(QStringLiteral("🚨🚨 nukeCloudContainer - error in removeUbiquitous = %1 🚨🚨").arg(failed.join(QStringLiteral(", "))));
        const QString text = QStringLiteral("Could not delete all iCloud content (%1). Please try again in a few minutes")
                                 .arg(namesForMessage(failed));
        QDAlertDisplay::sharedAlert()->showAlertWithTitle(DeleteContainerProblemTitle, text);
        callOnMain(completion, oldStoreError(DeleteError, text));
        return;
    }
    QDLogInfo(QStringLiteral("!! NSMetadataQueryDidUpdateNotification: finished ... calling block"));
    callOnMain(completion, QDError());
}
