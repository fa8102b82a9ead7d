#include "Classes/Backups/BackupFile.h"

#include "Classes/Backups/BackupInfo.h"
#include "Classes/CoreDataControllerShared.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Infra/QDSSKeychain.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SettingsFormat.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/DiskSync.h"
#include "platform/core/StandardPaths.h"
#include "platform/keychain/Keychain.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/Predicate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

using platform::core::QDError;
using platform::store::ContextPtr;
using platform::store::FetchRequest;
using platform::store::ManagedObjectContext;
using platform::store::Predicate;
using platform::store::StoreCoordinator;

namespace {

std::mutex g_hookMutex;
std::function<void(const QString &)> g_stepHook;
// Archives this process is writing now: their names are taken, and their partial files are not leftovers.
std::mutex g_pathsMutex;
QSet<QString> g_pathsInUse;

bool reservePath(const QString &path)
{
    std::lock_guard lock(g_pathsMutex);
    if (g_pathsInUse.contains(path) || QFileInfo::exists(path) || QFileInfo::exists(BackupFile::partialPath(path)))
        return false;
    g_pathsInUse.insert(path);
    return true;
}

bool pathInUse(const QString &path)
{
    std::lock_guard lock(g_pathsMutex);
    return g_pathsInUse.contains(path);
}

// The first bytes of an archive this program writes: a zip's first local header, whose member is the store.
bool startsLikeOurArchive(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(64);
    const QByteArray magic("PK\x03\x04", 4);
    // A process stopped at once may leave less than the first header.
    if (head.size() < 30)
        return magic.startsWith(head.left(4));
    if (!head.startsWith(magic))
        return false;
    const int nameLength = quint8(head.at(26)) | (quint8(head.at(27)) << 8);
    const QByteArray name = head.mid(30, nameLength);
    return nameLength == BackupFile::StoreMemberName.size() && BackupFile::StoreMemberName.toUtf8().startsWith(name);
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

QString withoutPunctuation(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!c.isPunct())
            out += c;
    }
    return out;
}

// Attachment names, then picture names, as the store lists them.
struct FileList
{
    QStringList attachments;
    QStringList pictures;
};

FileList fileListOf(const std::shared_ptr<StoreCoordinator> &coordinator)
{
    FileList list;
    ContextPtr context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    context->setName(QStringLiteral("CreateCloudBackupPrivateContext"));
    context->setPersistentStoreCoordinator(coordinator);
    context->performAndWait([&] {
        FetchRequest attachments(QStringLiteral("FileAttachments"));
        attachments.setPropertiesToFetch({QStringLiteral("fileName")});
        for (const QVariantMap &row : context->executeFetchRequestForDictionaries(attachments))
            list.attachments << row.value(QStringLiteral("fileName")).toString();
        FetchRequest pictures(QStringLiteral("Images"));
        pictures.setPredicate(Predicate::isNotNil(QStringLiteral("person")));
        pictures.setPropertiesToFetch({QStringLiteral("fullImageFileName")});
        for (const QVariantMap &row : context->executeFetchRequestForDictionaries(pictures))
            list.pictures << row.value(QStringLiteral("fullImageFileName")).toString();
        context->reset();
    });
    return list;
}

} // namespace

BackupFile::BackupFile() = default;

BackupFile::~BackupFile()
{
    abandonArchive();
    releasePath();
}

void BackupFile::setStepHook(std::function<void(const QString &)> hook)
{
    std::lock_guard lock(g_hookMutex);
    g_stepHook = std::move(hook);
}

QString BackupFile::backupFolder(QDError *error)
{
    return platform::core::StandardPaths::documentsFolder(error);
}

QString BackupFile::generateBackupFileNameWithIsDropbox(bool isDropbox, const QDateTime &now)
{
    if (isDropbox)
        return DropboxArchiveName;
    const QString version = withoutPunctuation(BackupInfo::bundleVersion());
    // Digits only, never the words of a language: the name must be known again as ours in every locale.
    const QDateTime local = now.toLocalTime();
    const QString stamp = QString::asprintf("%04d%02d%02d_%02d%02d%02d", local.date().year(), local.date().month(),
                                            local.date().day(), local.time().hour(), local.time().minute(),
                                            local.time().second());
    return QStringLiteral("Quendel_%1_v%2_%3.zip").arg(QStringLiteral("Mac"), version, stamp);
}

bool BackupFile::isFullArchiveName(const QString &fileName)
{
    // The dated name, with the number that keeps two backups of one second apart, and the mark of failed
    // downloads ("_XX<n>") that may follow it.
    static const QRegularExpression dated(
        QStringLiteral("^Quendel_Mac_v[0-9]*_[0-9]{8}_[0-9]{6}(_[0-9]+)?(_XX[0-9]+)?\\.zip$"));
    // Earlier versions wrote the date in the words of the user's language, punctuation removed and ASCII blanks
    // made "_": letters, digits, combining marks, the no-break spaces some languages put in times, and the
    // direction marks of right-to-left languages stayed.
    static const QRegularExpression worded(
        QStringLiteral("^Quendel_Mac_v[0-9]*_[\\p{L}\\p{N}\\p{M}_\\x{00A0}\\x{202F}\\x{200E}\\x{200F}]+\\.zip$"),
        QRegularExpression::UseUnicodePropertiesOption);
    if (fileName == DropboxArchiveName)
        return false;
    return dated.match(fileName).hasMatch() || worded.match(fileName).hasMatch();
}

QStringList BackupFile::removeUnfinishedArchives(const QString &where)
{
    const QString folder = where.isNull() ? backupFolder() : where;
    QStringList removed;
    if (folder.isEmpty())
        return removed;
    // Our partial archive, and the library's own temporary file beside it or (from earlier versions) beside
    // the archive's name.
    static const QRegularExpression unfinished(QStringLiteral("^(Quendel_Mac_.+\\.zip)(\\.part)?(\\.[A-Za-z0-9]{6})?$"));
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QRegularExpressionMatch match = unfinished.match(entry.fileName());
        if (!match.hasMatch() || entry.isSymLink() || (match.captured(2).isEmpty() && match.captured(3).isEmpty()))
            continue;
        const QString archive = QDir(folder).filePath(match.captured(1));
        if (archive != QDir(folder).filePath(DropboxArchiveName) && !isFullArchiveName(match.captured(1)))
            continue;
        // Only what is being written by this process is still wanted; anything else of ours that never got
        // its name is a stopped backup. Its first bytes must say so, so that no file of the user's goes.
        if (pathInUse(archive) || !startsLikeOurArchive(entry.absoluteFilePath()))
            continue;
        if (QFile::remove(entry.absoluteFilePath())) {
            QDLogInfo(QStringLiteral("BackupFile: removed the unfinished archive \"%1\"").arg(entry.fileName()));
            removed << entry.fileName();
        }
    }
    return removed;
}

QStringList BackupFile::removeUnfinishedStoreCopies()
{
    QStringList removed;
    const QString folder = platform::core::StandardPaths::dataFolder();
    if (folder.isEmpty())
        return removed;
    // Held while removing, so that no backup starts its copy meanwhile; a backup already running owns them.
    std::lock_guard lock(g_pathsMutex);
    if (!g_pathsInUse.isEmpty())
        return removed;
    for (const QString &store : {CoreDataControllerShared::BackupWorkStoreFileName,
                                 CoreDataControllerShared::BackupStoreCopyFileName}) {
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")}) {
            const QString path = QDir(folder).filePath(store + suffix);
            const QFileInfo info(path);
            if (!info.exists() && !info.isSymLink())
                continue;
            if (QFile::remove(path)) {
                QDLogInfo(QStringLiteral("BackupFile: removed the store copy \"%1\" a stopped backup left").arg(info.fileName()));
                removed << info.fileName();
            } else {
                QDLogError(QStringLiteral("🚨🚨 BackupFile: the store copy \"%1\" a stopped backup left cannot be removed 🚨🚨")
                               .arg(info.fileName()));
            }
        }
    }
    return removed;
}

QString BackupFile::archivePassword(QDError *error)
{
    QDError keychainError;
    const QString passcode =
        QDSSKeychain::passwordForService(QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount, &keychainError);
    if (passcode.isEmpty()) {
        // A keychain that cannot be read may hold a passcode: while the lock is (or may be) on, an archive
        // written without it would carry the data out unprotected.
        const bool unreadable = !keychainError.isNull() && keychainError.code() != platform::keychain::ItemNotFound;
        const DataPlistValues &plist = dataPlistValues();
        const bool lockOn = !plist.contains(PinEnabledDefaultKey) || plist.boolValue(PinEnabledDefaultKey);
        if (unreadable && lockOn) {
            platform::core::setError(
                error, QDError::withDescription(
                           QuendelErrorDomain, 0,
                           QStringLiteral("The passcode lock is on, but the keychain that holds the passcode cannot be "
                                          "read (%1). No backup was made, since it could not be protected with the "
                                          "passcode.")
                               .arg(keychainError.localizedDescription().isEmpty()
                                        ? platform::keychain::statusMessage(keychainError.code())
                                        : keychainError.localizedDescription())));
        }
        return QString();
    }
    // A passcode protects the data on this computer; an archive that leaves it stays protected too, unless
    // the user turned that off. The registered fallback is the settings file's flag as it was at launch: it
    // knows nothing of a passcode set since, so only a value of the user's own turns encryption off.
    const auto defaults = platform::core::UserDefaults::standardUserDefaults();
    const QVariant value = defaults->objectForKey(PinEnabledDefaultKey);
    const QVariantMap registered = defaults->registeredDefaults();
    const bool fromLaunch = registered.contains(PinEnabledDefaultKey) && registered.value(PinEnabledDefaultKey) == value;
    if (value.isValid() && !fromLaunch && !defaults->boolForKey(PinEnabledDefaultKey))
        return QString();
    return passcode;
}

bool BackupFile::failWith(const QDError &error)
{
    m_error = error;
    QDLogError(QStringLiteral("🚨🚨 BackupFile: %1 🚨🚨").arg(error.toString()));
    return false;
}

void BackupFile::abandonArchive()
{
    for (const QString &file : std::as_const(m_filesToRemoveAfterClose))
        CoreDataControllerShared::cleanUpDatabaseFileAtPath(file);
    m_filesToRemoveAfterClose.clear();
}

void BackupFile::releasePath()
{
    if (m_reservedPath.isEmpty())
        return;
    std::lock_guard lock(g_pathsMutex);
    g_pathsInUse.remove(m_reservedPath);
    m_reservedPath.clear();
}

bool BackupFile::createZipFileAtPath(const QString &path)
{
    m_memberFailed = false;
    QDError error;
    const QString password = m_prepared ? m_preparedPassword : archivePassword(&error);
    if (!error.isNull())
        return failWith(error);
    m_archivePath = path;
    QFile::remove(partialPath(path));
    const bool ok = password.isEmpty() ? m_zipd.CreateZipFile2(partialPath(path))
                                       : m_zipd.CreateZipFile2(partialPath(path), password);
    if (!ok)
        return failWith(m_zipd.lastError());
    return true;
}

bool BackupFile::prepareBackup()
{
    m_prepared = false;
    QDError error;
    m_preparedPassword = archivePassword(&error);
    if (!error.isNull())
        return failWith(error);
    dataPlistValues().setValue(LastBackupDateKey, platform::core::Clock::now());
    m_preparedInfoPath = BackupInfo::initFromClient().write_to_xml_file();
    m_prepared = true;
    return true;
}

bool BackupFile::addBackupInfoFileAndClose()
{
    QString infoPath = m_preparedInfoPath;
    if (!m_prepared) {
        dataPlistValues().setValue(LastBackupDateKey, platform::core::Clock::now());
        infoPath = BackupInfo::initFromClient().write_to_xml_file();
    }
    bool ok = !m_memberFailed;
    if (infoPath.isNull()) {
        ok = failWith(QDError::withDescription(QuendelErrorDomain, 0,
                                               QStringLiteral("The backup description could not be written")));
    } else if (!m_zipd.addFileToZip(infoPath, BackupInfo::FileName)) {
        ok = failWith(m_zipd.lastError());
    }
    if (!ok) {
        // Nothing half-made may look like a backup: the archive is never written.
        m_zipd.discardZipFile();
        abandonArchive();
        return false;
    }
    step(QStringLiteral("membersAdded"));
    if (m_delegate)
        m_zipd.setWriteProgressHandler([delegate = m_delegate](double fraction) { delegate->backupFileWritingProgress(fraction); });
    const bool closed = m_zipd.CloseZipFile2();
    m_zipd.setWriteProgressHandler({});
    abandonArchive();
    if (!closed)
        return failWith(m_zipd.lastError());
    // Whole now, and on the disk before it takes its name (replacing an archive of that name, as the Dropbox
    // archive does): a backup is for the day the computer fails, and a power cut must not leave an empty
    // archive where the oldest one was just let go.
    const QString partial = partialPath(m_archivePath);
    if (!platform::core::syncFileToDisk(partial)) {
        QFile::remove(partial);
        return failWith(QDError::withDescription(QuendelErrorDomain, 0,
                                                 QStringLiteral("The archive cannot be written to the disk")));
    }
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(m_archivePath).constData()) != 0) {
        const int code = errno;
        QFile::remove(partial);
        return failWith(QDError::withDescription(QuendelErrorDomain, 0,
                                                 QStringLiteral("The archive cannot be given its name: %1")
                                                     .arg(QString::fromLocal8Bit(std::strerror(code)))));
    }
    if (!platform::core::syncFolderToDisk(QFileInfo(m_archivePath).absolutePath()))
        return failWith(QDError::withDescription(QuendelErrorDomain, 0,
                                                 QStringLiteral("The archive's name cannot be written to the disk")));
    step(QStringLiteral("archiveWritten"));
    return true;
}

QString BackupFile::commonBackupCreationCodeWithType(int)
{
    if (iCloudEnabledInApp())
        return QString();
    QDError error;
    const QString folder = backupFolder(&error);
    const QString storePath = CoreDataControllerShared::localStorePath(&error);
    if (folder.isNull() || storePath.isNull()) {
        failWith(error);
        return QString();
    }
    const QString copy = QDir(folder).filePath(DropboxStoreCopyName);
    // The copy lives only until it is packed, and is removed then: flushing it to the disk made the Dropbox
    // archive wait on the disk for nothing. The archive is flushed when it is put into the Dropbox folder.
    if (!CoreDataControllerShared::backupDatabaseAtURL(storePath, copy, &error, false)) {
        failWith(error);
        return QString();
    }
    return copy;
}

QString BackupFile::createBackup(int type)
{
    // The archive and the store copy have fixed names: a save that starts while an ended one is still making them
    // (its account unlinked and linked again) waits for it.
    static std::mutex making;
    std::lock_guard lock(making);
    QDError error;
    const QString folder = backupFolder(&error);
    if (folder.isNull()) {
        failWith(error);
        return QString();
    }
    const QString path = QDir(folder).filePath(DropboxArchiveName);
    releasePath();
    {
        // Its fixed name is replaced when the new one is whole; meanwhile its partial file is not a leftover.
        std::lock_guard lock(g_pathsMutex);
        g_pathsInUse.insert(path);
    }
    m_reservedPath = path;
    struct Release
    {
        BackupFile *backup;
        ~Release() { backup->releasePath(); }
    } release{this};
    const QString copy = commonBackupCreationCodeWithType(type);
    if (copy.isNull())
        return QString();
    m_filesToRemoveAfterClose << copy;
    if (!createZipFileAtPath(path)) {
        abandonArchive();
        return QString();
    }
    if (!m_zipd.addFileToZip(copy, StoreMemberName)) {
        m_memberFailed = true;
        failWith(m_zipd.lastError());
    }
    m_backupFilePath = path;
    if (!addBackupInfoFileAndClose())
        return QString();
    return path;
}

void BackupFile::createBackupForBackupType(int type, const std::shared_ptr<StoreCoordinator> &coordinator, Block block)
{
    QDLogInfo(QStringLiteral("BackupFile - createBackupForBackupType started"));
    m_error = QDError();
    // A full archive reads what it needs itself, on its own thread.
    m_prepared = false;
    auto finish = [&](const QString &path) {
        releasePath();
        if (block)
            block(path, 0, 0);
    };

    QDError error;
    const QString folder = backupFolder(&error);
    if (folder.isNull() || !coordinator || coordinator->persistentStores().isEmpty()) {
        failWith(folder.isNull() ? error
                                 : QDError::withDescription(QuendelErrorDomain, 0,
                                                            QStringLiteral("There is no store to back up")));
        finish(QString());
        return;
    }
    // Every backup has a file of its own: a second backup within the same second gets a number, never the
    // other's file.
    releasePath();
    const QString name = generateBackupFileNameWithIsDropbox(type == BackupTypeDropbox);
    QString path = QDir(folder).filePath(name);
    for (int n = 2; !reservePath(path); ++n)
        path = QDir(folder).filePath(QFileInfo(name).completeBaseName() + QStringLiteral("_%1.zip").arg(n));
    m_reservedPath = path;
    removeUnfinishedArchives(folder);
    m_backupFilePath = path;
    m_zippedFilesCount = 0;

    const FileList files = fileListOf(coordinator);
    m_totalBackupFilesCount = files.attachments.size() + files.pictures.size();
    if (m_delegate)
        m_delegate->backupFileStartWithTotalFiles(quint64(m_totalBackupFilesCount));

    // The copy is made through a store controller of this backup's own, never the application's.
    CoreDataControllerShared copier;
    const QString copy = copier.makeiCloudBackupWithObjectCopyWithPSC(coordinator, &error);
    if (copy.isNull()) {
        failWith(error);
        finish(QString());
        return;
    }
    step(QStringLiteral("storeCopied"));
    m_filesToRemoveAfterClose << copy;
    if (!createZipFileAtPath(path)) {
        abandonArchive();
        finish(QString());
        return;
    }
    if (!m_zipd.addFileToZip(copy, StoreMemberName)) {
        m_memberFailed = true;
        failWith(m_zipd.lastError());
    }
    if (m_delegate)
        m_delegate->backupFileAddedMainDB();
    QDLogInfo(QStringLiteral("BackupFile: makeiCloudBackup finished - files to backup = %1").arg(m_totalBackupFilesCount));

    SharedSettingController &settings = SharedSettingController::sharedSettings();
    QSet<QString> added{StoreMemberName, BackupInfo::FileName};
    auto addOne = [&](const QString &name, bool picture) {
        if (name.isEmpty())
            return;
        // Stored names are bare file names; anything else never came from this program and is left out.
        if (!platform::zip::ZipArchive::isSafeMemberName(name) || name.contains(QLatin1Char('/'))
            || added.contains(name)) {
            QDLogInfo(QStringLiteral("BackupFile: left out a file name that is not one of ours (%1 characters)").arg(name.size()));
        } else {
            const QString local =
                picture ? settings.pathForPersonReferenceWithName(name) : settings.pathForAttachmentWithName(name);
            if (!local.isEmpty() && QFileInfo(local).isFile()) {
                if (m_zipd.addFileToZip(local, name)) {
                    added.insert(name);
                } else if (!m_memberFailed) {
                    m_memberFailed = true;
                    failWith(m_zipd.lastError());
                }
            }
        }
        ++m_zippedFilesCount;
        if (m_delegate)
            m_delegate->backupFileUpdateStatusWithLocalFiles(quint64(m_zippedFilesCount));
    };
    for (const QString &name : files.attachments)
        addOne(name, false);
    for (const QString &name : files.pictures)
        addOne(name, true);

    const bool written = addBackupInfoFileAndClose();
    m_zippedFilesCount = 0;
    m_totalBackupFilesCount = 0;
    finish(written ? path : QString());
}
