#include "Classes/Backups/DBFileRestore.h"

#include "Classes/Backups/BackupInfo.h"
#include "Classes/CoreDataControllerShared.h"
#include "Classes/StoreFileCompanions.h"
#include "Classes/Sync/ContactsSyncController.h"
#include "Mac/Contacts/ContactsListDisplaySource.h"
#include "Mac/Shell/CoreDataControllerMac.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QuendelModel.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Dispatch.h"
#include "platform/core/DiskSync.h"
#include "platform/core/PropertyList.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/zip/ZipArchive.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QRegularExpression>
#include <QSet>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

using platform::core::QDError;
using platform::store::StoreCoordinator;
using platform::store::StoreOptions;
using platform::store::StoreType;

namespace {

// While a restore runs it decides itself what becomes of the replaced store (removed, or kept aside when it
// could not be opened); the reload it does on the way must not remove it first.
std::atomic<int> g_restoresRunning{0};

std::mutex g_hookMutex;
std::function<void(const QString &)> g_stepHook;
// A restore of this process is between its swap and its clean-up: the folders kept aside are still its way back.
std::atomic<bool> g_restoreRunning{false};
std::optional<platform::zip::UnpackLimits> g_unpackLimits;

const QString Unchanged = QStringLiteral(" Your current data is unchanged.");

// What the user reads when an archive cannot be opened or unpacked.
QString unpackMessage(const QDError &error, const QString &archive)
{
    const QString name = QFileInfo(archive).fileName();
    const QString member = error.userInfo().value(platform::zip::ZipMemberKey).toString();
    QString detail = error.localizedDescription();
    if (!detail.isEmpty())
        detail[0] = detail[0].toLower();
    switch (error.code()) {
    case platform::zip::ZipErrorOpen:
        return QStringLiteral("\u201c%1\u201d cannot be read as a backup: it is not a zip archive, or it is "
                              "incomplete or damaged.")
                   .arg(name)
               + Unchanged;
    case platform::zip::ZipErrorUnsafeName:
        return QStringLiteral("The backup holds files that would be placed outside Quendel\u2019s data folder "
                              "(\u201c%1\u201d), so it was not restored.")
                   .arg(member)
               + Unchanged;
    case platform::zip::ZipErrorLink:
        return QStringLiteral("The backup holds a link (\u201c%1\u201d). Quendel backups never hold links, so it "
                              "was not restored.")
                   .arg(member)
               + Unchanged;
    case platform::zip::ZipErrorTooLarge:
        return QStringLiteral("The backup was not restored: %1.").arg(detail) + Unchanged;
    case platform::zip::ZipErrorNoSpace:
        return QStringLiteral("There is not enough free disk space to restore this backup: %1. Make room on the "
                              "disk and try again.")
                   .arg(detail)
               + Unchanged;
    case platform::zip::ZipErrorWriteOut:
        return QStringLiteral("The backup cannot be unpacked into Quendel\u2019s data folder: %1.")
                   .arg(detail)
               + Unchanged;
    default:
        return QStringLiteral("The backup is damaged: %1.")
                   .arg(member.isEmpty() ? error.localizedDescription()
                                         : QStringLiteral("\u201c%1\u201d cannot be unpacked").arg(member))
               + Unchanged;
    }
}

// What the user reads when the archive's store does not open.
QString storeMessage(const QString &tmp, const QDError &error)
{
    const QVariantMap metadata =
        StoreCoordinator::metadataForPersistentStoreOfType(StoreType::SQLite, tmp);
    const int version = metadata.value(platform::store::StoreModelVersionKey).toInt();
    const int ours = QuendelModel::ModelVersion;
    if (version > ours)
        return QStringLiteral("This backup was made by a newer version of Quendel (its data is of version %1, this "
                              "version reads up to %2). Update Quendel to restore it.")
                   .arg(version)
                   .arg(ours)
               + Unchanged;
    return QStringLiteral("The data in this backup cannot be opened: %1. It may be damaged or not come from "
                          "Quendel.")
               .arg(error.localizedDescription())
           + Unchanged;
}

void step(const QString &name)
{
    std::function<void(const QString &)> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_stepHook;
    }
    if (hook)
        hook(name);
}

const QStringList CloudStoreMetadataKeys = {QStringLiteral("com.apple.coredata.ubiquity.baseline.timestamp"),
                                            QStringLiteral("com.apple.coredata.ubiquity.token"),
                                            QStringLiteral("com.apple.coredata.ubiquity.ubiquitized")};

const QStringList StoreSuffixes = {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")};

bool removeAny(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

void removeStoreFiles(const QString &path)
{
    for (const QString &suffix : StoreSuffixes)
        removeAny(path + suffix);
}

// Moves a store file and whatever companions it has to a new name; an older file there goes first.
bool moveStoreFiles(const QString &from, const QString &to)
{
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm"), QString()}) {
        if (!QFileInfo::exists(from + suffix))
            continue;
        if (!removeAny(to + suffix) || !QFile::rename(from + suffix, to + suffix))
            return false;
    }
    return true;
}

// Puts a staged folder in the place of the live one, keeping the live one aside; safe to run again after a
// stop at any point.
bool swapFolder(const QString &live)
{
    const QString staged = live + DBFileRestore::StagedSuffix;
    const QString replaced = live + DBFileRestore::ReplacedSuffix;
    if (!QFileInfo::exists(staged))
        return true;
    if (QFileInfo::exists(live)) {
        if (QFileInfo::exists(replaced) && !QDir(replaced).removeRecursively())
            return false;
        if (!QDir().rename(live, replaced))
            return false;
    }
    return QDir().rename(staged, live);
}

bool rollBackFolder(const QString &live)
{
    const QString replaced = live + DBFileRestore::ReplacedSuffix;
    if (!QFileInfo::exists(replaced))
        return true;
    if (QFileInfo::exists(live) && !QDir(live).removeRecursively())
        return false;
    return QDir().rename(replaced, live);
}

QString storePath(const DBFileRestore::Folders &folders)
{
    return QDir(folders.data).filePath(CoreDataControllerShared::LocalStoreFileName);
}

// The renames that make the restored data the live data, in an order a stop can resume.
bool completeSwap(const DBFileRestore::Folders &folders, bool withFiles)
{
    const QDir data(folders.data);
    if (withFiles) {
        if (!swapFolder(folders.attachments))
            return false;
        step(QStringLiteral("attachmentsSwapped"));
        if (!swapFolder(folders.pictures))
            return false;
        step(QStringLiteral("picturesSwapped"));
    }
    const QString tmp = data.filePath(DBFileRestore::TemporaryStoreName);
    if (QFileInfo::exists(tmp)) {
        // The old store's log and index go with it: a log left behind would be applied to the new file.
        if (!moveStoreFiles(storePath(folders), data.filePath(DBFileRestore::PreviousStoreName)))
            return false;
        if (!QFile::rename(tmp, storePath(folders)))
            return false;
    }
    step(QStringLiteral("storeSwapped"));
    platform::core::syncFolderToDisk(folders.data);
    return true;
}

bool rollBackSwap(const DBFileRestore::Folders &folders)
{
    const QDir data(folders.data);
    bool ok = true;
    const QString previous = data.filePath(DBFileRestore::PreviousStoreName);
    if (QFileInfo::exists(previous)) {
        removeStoreFiles(storePath(folders));
        ok = moveStoreFiles(previous, storePath(folders));
    }
    ok = rollBackFolder(folders.attachments) && ok;
    ok = rollBackFolder(folders.pictures) && ok;
    if (ok)
        QFile::remove(data.filePath(DBFileRestore::JournalName));
    return ok;
}

// Moves a store file and its companions under one "SetAside-<time>-" name in the same folder, where nothing
// takes them for live data; answers the store file's new path, or empty when it could not be moved.
QString setStoreAside(const QString &path, const QString &storeName)
{
    const QDir folder = QFileInfo(path).dir();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = folder.filePath(StoreFileCompanions::SetAsidePrefix + stamp + QLatin1Char('-') + storeName);
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = folder.filePath(StoreFileCompanions::SetAsidePrefix + stamp + QLatin1Char('-') + QString::number(n) +
                                 QLatin1Char('-') + storeName);
    return moveStoreFiles(path, target) ? target : QString();
}

void clearLeftovers(const DBFileRestore::Folders &folders)
{
    for (const QString &live : {folders.attachments, folders.pictures}) {
        removeAny(live + DBFileRestore::StagedSuffix);
        removeAny(live + DBFileRestore::ReplacedSuffix);
    }
}

} // namespace

DBFileRestore::DBFileRestore() = default;

// The archive's store is flushed to the disk on a thread of its own as soon as it is unpacked, while the rest
// of the archive is unpacked and the store checked: the flush due before the file takes the live name then
// finds the work done, and it waits on no file unpacked after it.
class DBFileRestore::StoreFlush
{
public:
    StoreFlush() = default;
    ~StoreFlush() { wait(); }
    StoreFlush(const StoreFlush &) = delete;
    StoreFlush &operator=(const StoreFlush &) = delete;

    void start(const QString &path)
    {
        if (m_thread.joinable())
            return;
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        try {
            m_thread = std::thread([fd] {
                ::fdatasync(fd);
                ::close(fd);
            });
        } catch (const std::system_error &) {
            ::close(fd);
        }
    }

    void wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
};

DBFileRestore::~DBFileRestore()
{
    // Unpacked and checked, never swapped in: what was unpacked goes.
    if (m_prepared) {
        const QDir data(m_prepared->folders.data);
        m_prepared->flush.reset();
        removeAny(data.filePath(ExtractFolderName));
        removeStoreFiles(data.filePath(TemporaryStoreName));
        letGoOfPrepared();
    }
}

void DBFileRestore::setStepHook(std::function<void(const QString &)> hook)
{
    std::lock_guard lock(g_hookMutex);
    g_stepHook = std::move(hook);
}

DBFileRestore::Folders DBFileRestore::Folders::current()
{
    const SharedSettingController &settings = SharedSettingController::sharedSettings();
    return {settings.applicationSupportPath(), settings.localFileAttachmentsDirectoryURL().toLocalFile(),
            settings.localPersonImagesDirectoryURL().toLocalFile()};
}

bool DBFileRestore::doesFileHavePassword(const QString &path)
{
    platform::zip::ZipArchive zip;
    if (!zip.UnzipOpenFile(path))
        return false;
    const bool encrypted = zip.UnzipIsEncrypted();
    zip.UnzipCloseFile();
    return encrypted;
}

bool DBFileRestore::recoverInterruptedRestore(const Folders &folders)
{
    if (folders.data.isEmpty())
        return true;
    const QString journal = QDir(folders.data).filePath(JournalName);
    if (QFileInfo::exists(journal)) {
        const QVariantMap entry = platform::core::PropertyList::readDictionaryFile(journal).value_or(QVariantMap());
        const bool withFiles = entry.value(QStringLiteral("type"), int(RestoreTypeFile)).toInt() != RestoreTypeDropbox;
        QDLogInfo(QStringLiteral("DBFileRestore: finishing a restore that was stopped before its end"));
        if (!completeSwap(folders, withFiles)) {
            QDLogError(QStringLiteral("🚨🚨 DBFileRestore: the stopped restore cannot be finished yet 🚨🚨"));
            return false;
        }
        QFile::remove(journal);
        platform::core::syncFolderToDisk(folders.data);
    }
    if (!g_restoreRunning.load() && g_restoresRunning.load() == 0) {
        // What a restore stopped before its journal left: the unpacked archive, its store on the way in, and
        // the temporary files of settings written as it ended. The replaced store stays until the store opens.
        clearLeftovers(folders);
        const QDir data(folders.data);
        removeAny(data.filePath(ExtractFolderName));
        removeStoreFiles(data.filePath(TemporaryStoreName));
        static const QRegularExpression saveTemporary(QStringLiteral("^.+\\.plist\\.[A-Za-z0-9]{6}$"));
        for (const QFileInfo &entry : data.entryInfoList({QStringLiteral("*.plist.??????")}, QDir::Files | QDir::Hidden)) {
            if (saveTemporary.match(entry.fileName()).hasMatch() && !entry.isSymLink()) {
                QDLogInfo(QStringLiteral("DBFileRestore: removed the unfinished settings file \"%1\"").arg(entry.fileName()));
                QFile::remove(entry.absoluteFilePath());
            }
        }
    }
    return true;
}

void DBFileRestore::restoredStoreOpened(const Folders &folders)
{
    if (g_restoresRunning.load() > 0 || folders.data.isEmpty() || QFileInfo::exists(QDir(folders.data).filePath(JournalName)))
        return;
    removeStoreFiles(QDir(folders.data).filePath(PreviousStoreName));
}

void DBFileRestore::setUnpackLimitsForTesting(std::optional<platform::zip::UnpackLimits> limits)
{
    g_unpackLimits = std::move(limits);
}

namespace {
std::mutex g_lastFailureMutex;
QString g_lastFailure;

void setLastFailure(const QString &message)
{
    std::lock_guard lock(g_lastFailureMutex);
    g_lastFailure = message;
}
} // namespace

QString DBFileRestore::lastFailureMessage()
{
    std::lock_guard lock(g_lastFailureMutex);
    return g_lastFailure;
}

int DBFileRestore::failed(const QString &why, const QDError &error, const QString &message)
{
    m_error = error;
    m_failureMessage = message.isEmpty()
                           ? QStringLiteral("The restore could not be finished: %1.").arg(why) + Unchanged
                           : message;
    setLastFailure(m_failureMessage);
    QDLogError(QStringLiteral("🚨🚨 DBFileRestore: %1 %2 🚨🚨").arg(why, error.isNull() ? QString() : error.toString()));
    platform::core::setError(m_errorOut,
                             QDError::withDescription(QuendelErrorDomain, RestoreResultFailed, m_failureMessage,
                                                      {{QDError::UnderlyingErrorKey, QVariant::fromValue(error)}}));
    return RestoreResultFailed;
}

namespace {

// CloudSync's switch and change tokens, as they were before a restore turned CloudSync off: a restore that ends
// with the previous data in place puts them back.
class CloudSyncSwitch
{
public:
    // Turns CloudSync off, on the disk before it returns, when it is on.
    void turnOff()
    {
        if (!SharedSettingController::sharedSettings().isCloudKitEnabled())
            return;
        const auto defaults = platform::core::UserDefaults::standardUserDefaults();
        for (const QString &key : keys())
            m_kept.insert(key, defaults->objectForKey(key));
        QDCloudKitDataSyncOperation::keepTokenWhenLeavingCloud();
        SharedSettingController::sharedSettings().changeCloudKitSyncSettingWithState(0);
        defaults->synchronize();
        m_off = true;
    }

    bool isOff() const { return m_off; }

    void putBack()
    {
        if (!std::exchange(m_off, false))
            return;
        const auto defaults = platform::core::UserDefaults::standardUserDefaults();
        // Through the switch, for what it updates beside the state; then every key exactly as it was.
        SharedSettingController::sharedSettings().changeCloudKitSyncSettingWithState(
            m_kept.value(QDCloudKitSyncManager::CloudKitUserStateKey).toLongLong());
        defaults->setObjects(m_kept);
        defaults->synchronize();
    }

private:
    static QStringList keys()
    {
        return {QDCloudKitSyncManager::CloudKitUserStateKey, QDCloudKitDataSyncOperation::PrivateZoneChangeTokenKey,
                QDCloudKitDataSyncOperation::SharedZoneChangeTokenKey, QDCloudKitDataSyncOperation::LeftCloudChangeTokenKey};
    }

    QVariantMap m_kept; // an invalid value: the key was absent
    bool m_off = false;
};

} // namespace

int DBFileRestore::restore_db_file(const QString &path, int type, QDError *error)
{
    const int prepared = prepareRestore(path, type, error);
    return prepared == RestoreResultSuccess ? finishRestore(error) : prepared;
}

void DBFileRestore::prepareInBackground(std::shared_ptr<DBFileRestore> restore, const QString &path, int type,
                                        std::function<void(int result, QDError error)> prepared)
{
    // The application's objects are read here, on the caller's thread, never on the worker.
    if (restore && !restore->m_controller)
        restore->m_controller = appCoreDataController();
    // The worker holds the restore, so its owner may let go of it meanwhile; what was unpacked then goes with it.
    platform::core::detail::runOnWorker([restore = std::move(restore), path, type, prepared = std::move(prepared)]() mutable {
        QDError error;
        const int result = restore->prepareRestore(path, type, &error);
        platform::core::dispatchAsyncMain([restore = std::move(restore), result, error, prepared = std::move(prepared)] {
            prepared(result, error);
        });
    });
}

void DBFileRestore::letGoOfPrepared()
{
    if (!m_prepared)
        return;
    m_prepared.reset();
    --g_restoresRunning;
}

int DBFileRestore::prepareRestore(const QString &path, int type, QDError *error)
{
    m_turnedCloudSyncOff = false;
    letGoOfPrepared();
    m_errorOut = error;
    // Until the swap is made or given up, this restore owns the unpacked archive and its store on the way in.
    if (g_restoresRunning.fetch_add(1) > 0) {
        --g_restoresRunning;
        return failed(QStringLiteral("another restore is running"), {},
                      QStringLiteral("Another restore is running. Please try again once it has finished.") + Unchanged);
    }
    struct Running
    {
        bool kept = false;
        ~Running()
        {
            if (!kept)
                --g_restoresRunning;
        }
    } running;
    struct ForgetOut
    {
        QDError *&out;
        ~ForgetOut() { out = nullptr; }
    } forget{m_errorOut};
    m_failureMessage.clear();
    setLastFailure(QString());
    m_error = QDError();
    m_restoreType = type;
    const Folders folders = Folders::current();
    if (!m_controller)
        m_controller = appCoreDataController();
    if (folders.data.isEmpty() || !m_controller)
        return failed(QStringLiteral("no data folder or store controller"));
    const QDir data(folders.data);
    const QString extract = data.filePath(ExtractFolderName);

    // Whatever an earlier restore left in the folder must never join this one.
    if (!removeAny(extract) || !QDir().mkpath(extract))
        return failed(QStringLiteral("the extract folder cannot be emptied"));
    clearLeftovers(folders);

    auto flush = std::make_unique<StoreFlush>();
    platform::zip::ZipArchive zip;
    if (g_unpackLimits)
        zip.setUnpackLimits(*g_unpackLimits);
    zip.setMemberWrittenHandler([flush = flush.get()](const QString &member, const QString &written) {
        if (member == QLatin1String("data.db"))
            flush->start(written);
    });
    if (!m_pword.isNull()) {
        if (!zip.UnzipOpenFile(path, m_pword)) {
            QDLogError(QStringLiteral("🚨🚨 DBFileRestore: %1 🚨🚨").arg(zip.lastError().toString()));
            removeAny(extract);
            return RestoreResultWrongPassword;
        }
    } else if (!zip.UnzipOpenFile(path)) {
        removeAny(extract);
        return failed(QStringLiteral("the file is no archive"), zip.lastError(), unpackMessage(zip.lastError(), path));
    }
    if (!zip.UnzipFileTo(extract, true)) {
        const QDError unpackError = zip.lastError();
        zip.UnzipCloseFile();
        removeAny(extract);
        // Only a password can be wrong: an archive without one that fails to unpack is damaged, too large,
        // unsafe or has no room, and the user is told which.
        if (unpackError.code() == platform::zip::ZipErrorWrongPassword) {
            QDLogError(QStringLiteral("🚨🚨 DBFileRestore: %1 🚨🚨").arg(unpackError.toString()));
            return RestoreResultWrongPassword;
        }
        return failed(QStringLiteral("the archive cannot be unpacked"), unpackError, unpackMessage(unpackError, path));
    }
    zip.UnzipCloseFile();
    step(QStringLiteral("extracted"));

    const QString infoPath = data.filePath(ExtractFolderName + QLatin1Char('/') + BackupInfo::FileName);
    if (QFileInfo::exists(infoPath)) {
        const BackupInfo info = BackupInfo::initFromXMLFile(infoPath);
        QDLogInfo(QStringLiteral("DBFileRestore: archive written by version %1 on %2").arg(info.clientVersion(), info.OSVersion()));
    }

    const QString tmp = data.filePath(TemporaryStoreName);
    removeStoreFiles(data.filePath(PreviousStoreName));
    removeStoreFiles(tmp);

    const QString extracted = data.filePath(ExtractFolderName + QStringLiteral("/data.db"));
    if (!QFileInfo(extracted).isFile()) {
        removeAny(extract);
        return RestoreResultNoDatabase;
    }
    if (!QFile::rename(extracted, tmp)) {
        removeAny(extract);
        return failed(QStringLiteral("the archive's store cannot be moved into place"));
    }

    // The archive's store must open, pass its check and be brought to this program's model before anything
    // of the current data is given up.
    bool cloudStore = false;
    QStringList pictureNames;
    {
        StoreCoordinator check(QuendelModel::create());
        StoreOptions options;
        options.migrateAutomatically = true;
        options.checkOnOpen = true;
        QDError error;
        const auto store = check.addPersistentStore(StoreType::SQLite, tmp, options, &error);
        if (!store) {
            const QString message = storeMessage(tmp, error);
            removeStoreFiles(tmp);
            removeAny(extract);
            return failed(QStringLiteral("the archive's store does not open"), error, message);
        }
        const QVariantMap metadata = check.metadataForPersistentStore(store);
        for (const QString &key : CloudStoreMetadataKeys)
            cloudStore = cloudStore || metadata.contains(key);
        auto context = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
        context->setPersistentStoreCoordinator(std::shared_ptr<StoreCoordinator>(&check, [](StoreCoordinator *) {}));
        context->performAndWait([&] {
            platform::store::FetchRequest pictures(QStringLiteral("Images"));
            pictures.setPropertiesToFetch({QStringLiteral("fullImageFileName")});
            for (const QVariantMap &row : context->executeFetchRequestForDictionaries(pictures))
                pictureNames << row.value(QStringLiteral("fullImageFileName")).toString();
            context->reset();
        });
        context.reset();
        const bool folded = check.checkpoint(&error);
        check.removePersistentStore(store);
        if (!folded) {
            removeStoreFiles(tmp);
            return failed(QStringLiteral("the archive's store cannot be written whole"), error);
        }
    }
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (!removeAny(tmp + suffix)) {
            removeStoreFiles(tmp);
            return failed(QStringLiteral("the archive's store keeps a log"));
        }
    }
    step(QStringLiteral("storeChecked"));
    m_prepared = std::make_unique<Prepared>(Prepared{folders, cloudStore, pictureNames, std::move(flush)});
    running.kept = true;
    return RestoreResultSuccess;
}

int DBFileRestore::finishRestore(QDError *error)
{
    m_errorOut = error;
    struct ForgetOut
    {
        QDError *&out;
        ~ForgetOut() { out = nullptr; }
    } forget{m_errorOut};
    if (!m_prepared)
        return failed(QStringLiteral("no archive was unpacked"));
    const std::unique_ptr<Prepared> prepared = std::move(m_prepared);
    struct Running
    {
        ~Running() { --g_restoresRunning; }
    } running;
    return doRestore(prepared->folders, prepared->cloudStore, prepared->pictureNames, *prepared->flush);
}

int DBFileRestore::doRestore(const Folders &folders, bool cloudStore, const QStringList &pictureNames,
                             StoreFlush &flush)
{
    g_restoreRunning = true;
    struct Running
    {
        ~Running() { g_restoreRunning = false; }
    } running;
    const QDir data(folders.data);
    const QString extract = data.filePath(ExtractFolderName);
    const QString tmp = data.filePath(TemporaryStoreName);
    const bool withFiles = m_restoreType != RestoreTypeDropbox;

    // The archive's files go into staged folders beside the live ones: pictures (by the names the restored
    // store gives them) beside the pictures, everything else beside the attachments.
    if (withFiles) {
        const QString stagedAttachments = folders.attachments + StagedSuffix;
        const QString stagedPictures = folders.pictures + StagedSuffix;
        if (!QDir().mkpath(stagedAttachments) || !QDir().mkpath(stagedPictures)) {
            clearLeftovers(folders);
            removeStoreFiles(tmp);
            return failed(QStringLiteral("the files of the archive cannot be staged"));
        }
        const QSet<QString> pictures(pictureNames.begin(), pictureNames.end());
        const QFileInfoList entries =
            QDir(extract).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
        for (const QFileInfo &entry : entries) {
            if (entry.fileName() == BackupInfo::FileName)
                continue;
            const QString target = QDir(pictures.contains(entry.fileName()) ? stagedPictures : stagedAttachments)
                                       .filePath(entry.fileName());
            if (!QDir().rename(entry.absoluteFilePath(), target)) {
                clearLeftovers(folders);
                removeStoreFiles(tmp);
                return failed(QStringLiteral("the file \"%1\" of the archive cannot be staged").arg(entry.fileName()));
            }
        }
        platform::core::syncFolderToDisk(stagedAttachments);
        platform::core::syncFolderToDisk(stagedPictures);
    }
    step(QStringLiteral("staged"));

    // The contacts' links to their cards belong to the store they were made in and are emptied with it. The
    // restored contacts find their cards again through these, by the guid a contact keeps in every copy.
    QVariantMap cardLinks;
    if (const auto current = m_controller->loadedPersistentStoreCoordinator();
        current && !current->persistentStores().isEmpty()) {
        if (const platform::store::ContextPtr context = m_controller->managedObjectContext())
            context->performAndWait([&] { cardLinks = ContactsSyncController::cardLinksByGuid(context); });
    }
    step(QStringLiteral("cardLinksRead"));

    // From here the current store is let go: every holder drops the main context. The store goes aside with its
    // log and index when the swap is made, and is removed once the restored store has opened: its log is put on
    // the disk where it is, rather than copied into the file first.
    m_controller->cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("restore_db_file"));
    step(QStringLiteral("viewsLetGo"));
    // A store file the program could not open is not working data the user chose to give up: it is kept.
    bool replacesUnopenedStore = true;
    if (const auto coordinator = m_controller->loadedPersistentStoreCoordinator()) {
        const auto stores = coordinator->persistentStores();
        if (!stores.isEmpty()) {
            replacesUnopenedStore = false;
            QDError error;
            if (!coordinator->keepLogAtClose(&error)) {
                QDLogError(QStringLiteral("🚨🚨 DBFileRestore: %1 🚨🚨").arg(error.toString()));
                coordinator->checkpoint(&error);
            }
            step(QStringLiteral("storeLogSynced"));
            if (!coordinator->removePersistentStore(stores.first(), &error)) {
                // The store is still in use: nothing may replace it. The application goes on with it.
                m_controller->reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
                clearLeftovers(folders);
                removeStoreFiles(tmp);
                return failed(QStringLiteral("the current store cannot be closed"), error);
            }
        }
    }
    m_controller->setPersistentStoreCoordinator(nullptr);
    step(QStringLiteral("storeClosed"));

    // The restored store is on the disk before anything can make it the live store (what its check wrote
    // since the early flush included).
    flush.wait();
    if (!platform::core::syncFileToDisk(tmp)) {
        m_controller->reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
        clearLeftovers(folders);
        removeStoreFiles(tmp);
        return failed(QStringLiteral("the archive's store cannot be written to the disk"));
    }

    // The restored data is not the data in CloudSync. Left on, CloudSync would go on from the change token of the
    // data it replaces: what changed in the cloud since the backup would never come here, what the backup holds
    // that the cloud no longer does would stay here alone, and what the backup still had waiting to send would go
    // over what others did since. It is turned off before the swap can happen at all: a process stopped after
    // this finds it off, whether the next start finishes the swap or the swap never began.
    CloudSyncSwitch cloudSync;
    cloudSync.turnOff();

    // The point of no return is the journal: once it exists, the swap is finished, now or at the next start.
    {
        QSaveFile journal(data.filePath(JournalName));
        const QByteArray bytes =
            platform::core::PropertyList::toData(QVariantMap{{QStringLiteral("type"), m_restoreType}}).value_or(QByteArray());
        if (!journal.open(QIODevice::WriteOnly) || journal.write(bytes) != bytes.size() || !journal.commit()) {
            cloudSync.putBack();
            m_controller->reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
            clearLeftovers(folders);
            removeStoreFiles(tmp);
            return failed(QStringLiteral("the restore cannot be recorded"));
        }
        platform::core::syncFolderToDisk(folders.data);
    }
    step(QStringLiteral("journalWritten"));

    if (!completeSwap(folders, withFiles)) {
        const bool rolledBack = rollBackSwap(folders);
        if (rolledBack)
            cloudSync.putBack();
        m_controller->reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
        if (rolledBack)
            return failed(QStringLiteral("the restored files cannot be put in place; the data stays as it was"));
        return failed(QStringLiteral("the restored files cannot be put in place; the next start finishes"), {},
                      QStringLiteral("The restored files could not all be put in place. Quit Quendel and start it "
                                     "again: the restore is finished when it starts."));
    }
    QFile::remove(data.filePath(JournalName));
    platform::core::syncFolderToDisk(folders.data);
    step(QStringLiteral("journalRemoved"));

    DataPlistValues &plist = dataPlistValues();
    QVariantMap settingsBefore;
    for (auto it = m_settingsOnSuccess.cbegin(); it != m_settingsOnSuccess.cend(); ++it) {
        settingsBefore.insert(it.key(), plist.value(it.key()));
        plist.setValue(it.key(), it.value());
    }
    plist.remove(PinColorChangesKey);
    plist.setValue(RestoredKey, true);
    // The address book was not part of the backup: its cards are brought back to the restored contacts, and
    // cards it already held (those of contacts the backup does not know among them) are no new contacts.
    plist.setValue(ContactsSyncController::CardsRewriteAfterRestoreKey, true);
    plist.setValue(ContactsSyncController::CardLinksBeforeRestoreKey, cardLinks);
    plist.setValue(ContactsListDisplaySource::LastCheckedForNewContactsTimeKey, QDateTime::currentDateTimeUtc());
    SharedSettingController::sharedSettings().saveDataPlist();

    // The store just checked whole is the one that loads now: it is not read through a second time.
    m_controller->storeFileChecked(storePath(folders));
    m_controller->reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
    const auto coordinator = m_controller->loadedPersistentStoreCoordinator();
    if (!coordinator || coordinator->persistentStores().isEmpty()) {
        // The checked store would not load after all: the previous data goes back in its place.
        m_controller->cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("restore_db_file"));
        if (coordinator) {
            for (const auto &store : coordinator->persistentStores())
                coordinator->removePersistentStore(store);
        }
        m_controller->setPersistentStoreCoordinator(nullptr);
        rollBackSwap(folders);
        // The previous data is back: its cards stay as they are.
        plist.remove(ContactsSyncController::CardsRewriteAfterRestoreKey);
        plist.remove(ContactsSyncController::CardLinksBeforeRestoreKey);
        for (auto it = settingsBefore.cbegin(); it != settingsBefore.cend(); ++it) {
            if (it.value().isValid())
                plist.setValue(it.key(), it.value());
            else
                plist.remove(it.key());
        }
        SharedSettingController::sharedSettings().saveDataPlist();
        cloudSync.putBack();
        m_controller->reInitializePSCAfterCloudSettingChangeAndShowAlert(false);
        return failed(QStringLiteral("the restored store does not load"));
    }
    step(QStringLiteral("reloaded"));

    if (withFiles)
        movePersonImagesIntoDirectory();

    const QString previous = data.filePath(PreviousStoreName);
    m_keptAsidePath.clear();
    if (replacesUnopenedStore && QFileInfo::exists(previous)) {
        m_keptAsidePath = setStoreAside(previous, CoreDataControllerShared::LocalStoreFileName);
        if (m_keptAsidePath.isEmpty())
            QDLogError(QStringLiteral("🚨🚨 DBFileRestore: the store that could not be opened stays as \"%1\" 🚨🚨")
                           .arg(PreviousStoreName));
        else
            QDLogInfo(QStringLiteral("DBFileRestore: the store that could not be opened is kept as \"%1\"")
                          .arg(QFileInfo(m_keptAsidePath).fileName()));
    } else {
        removeStoreFiles(previous);
    }
    clearLeftovers(folders);
    removeAny(extract);
    m_turnedCloudSyncOff = cloudSync.isOff();
    return cloudStore ? RestoreResultCloudStore : RestoreResultSuccess;
}

void DBFileRestore::movePersonImagesIntoDirectory()
{
    const Folders folders = Folders::current();
    const auto context = m_controller ? m_controller->managedObjectContext() : appMainManagedObjectContext();
    if (!context || folders.attachments.isEmpty() || folders.pictures.isEmpty())
        return;
    QStringList names;
    context->performAndWait([&] {
        platform::store::FetchRequest pictures(QStringLiteral("Images"));
        pictures.setPropertiesToFetch({QStringLiteral("fullImageFileName")});
        for (const QVariantMap &row : context->executeFetchRequestForDictionaries(pictures))
            names << row.value(QStringLiteral("fullImageFileName")).toString();
    });
    for (const QString &name : std::as_const(names)) {
        if (name.isEmpty() || !platform::zip::ZipArchive::isSafeMemberName(name) || name.contains(QLatin1Char('/')))
            continue;
        const QString source = QDir(folders.attachments).filePath(name);
        const QString destination = QDir(folders.pictures).filePath(name);
        if (!QFileInfo(source).isFile())
            continue;
        removeAny(destination);
        QFile::rename(source, destination);
    }
}
