// The files of attachments: their unique stored names, where they lie, attaching, renaming, deleting with
// the record, the Dropbox change list, the size text and the list of files missing on this machine.

#include "QuendelKit/Entities/DeferredFileRemoval.h"
#include "QuendelKit/Entities/ExportText.h"
#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonImage.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/core/DiskSync.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/Predicate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPixmap>
#include <QLocale>
#include <QTemporaryDir>
#include <QUuid>

#include <functional>
#include <mutex>

using platform::core::QDError;
using platform::store::ManagedObjectContext;
using platform::store::Predicate;

namespace {

QDError fileError(qint64 code, const QString &text)
{
    return QDError::withDescription(QuendelErrorDomain, code, text);
}

// A failed save as the attach operations report it: our domain, the save's code and details.
QDError saveFailure(const QDError &saveError)
{
    return QDError(QuendelErrorDomain, saveError.code(), saveError.userInfo());
}

// Saves and logs a failure in one place. `saveError` is written only when the save fails, and may
// be null when the caller reports a message of its own.
bool saveContext(ManagedObjectContext *context, QDError *saveError)
{
    QDError error;
    if (context->save(&error))
        return true;
    QDLogError(QStringLiteral("Unresolved error %1, %2").arg(error.toString(), error.localizedDescription()));
    if (saveError)
        *saveError = error;
    return false;
}

// Gives an empty string for a name isSafeFileName() rejects, so a stored name cannot lead to a
// path outside the attachments folder. An empty result means there is no path to use.
QString localPath(const QString &name)
{
    return FileAttachments::isSafeFileName(name) ? SharedSettingController::sharedSettings().pathForAttachmentWithName(name)
                                                 : QString();
}

// The same rule for the shared container: empty when the name is rejected, and also when the
// settings give a URL that is not a local file.
QString cloudPath(const QString &name)
{
    return FileAttachments::isSafeFileName(name)
               ? SharedSettingController::sharedSettings().urlForCloudAttachmentWithName(name).toLocalFile()
               : QString();
}

// mkpath() also succeeds when the folder is already there, so this can be called before each
// placement. False means the settings name no local folder or it could not be made.
bool ensureAttachmentsFolder()
{
    const QString folder = SharedSettingController::sharedSettings().localFileAttachmentsDirectoryURL().toLocalFile();
    return !folder.isEmpty() && QDir().mkpath(folder);
}

// Moves a file; across file systems (a shared folder on another disk) the source goes only once its copy is on
// the disk. The source stays when the move fails. A name already taken is a failure and is left alone.
bool moveFile(const QString &from, const QString &to)
{
    // exists() follows a symbolic link and is false when the link's target is gone, so isSymLink()
    // is asked as well: a dangling link counts as a taken name too.
    if (QFileInfo::exists(to) || QFileInfo(to).isSymLink())
        return false;
    if (platform::core::moveFileDurably(from, to))
        return true;
    // A whole copy is there and only the original could not be removed: the copy serves.
    return QFileInfo::exists(to);
}

} // namespace

// Accepts a single path component only: "Plan.pdf" passes, while "..", "a/b", "a\b" and a name
// holding a null character do not. The path helpers above join names to a folder, so they ask here
// first.
bool FileAttachments::isSafeFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

QString FileAttachments::setupUniqueFilenameWithName(const QString &displayName) const
{
    return uniqueStoredName(displayName);
}

// Puts a fresh UUID between the base name and the last suffix, so files with the same display name
// get different stored names and the type can still be read from the suffix: "Plan.pdf" becomes
// "Plan-UUID.pdf" and "a.tar.gz" becomes "a.tar-UUID.gz".
QString FileAttachments::uniqueStoredName(const QString &displayName)
{
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QFileInfo info(displayName);
    const QString extension = info.suffix();
    // The multi-argument arg() fills its places in one pass, here and below, so a "%2" inside the
    // user's file name stays as typed.
    if (extension.isEmpty())
        return QStringLiteral("%1-%2").arg(displayName, uuid);
    return QStringLiteral("%1-%2.%3").arg(info.completeBaseName(), uuid, extension);
}

// Picks the shared container or the local folder by the iCloud setting at the time of the call.
// The URL says where the file belongs, not that it is there; it is empty when the stored name
// gives no path.
QUrl FileAttachments::fullFileURL() const
{
    const QString name = fileName();
    if (!isSafeFileName(name))
        return QUrl();
    const QString path = iCloudEnabledInApp() ? cloudPath(name) : localPath(name);
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}

// Prefers the display name, which carries no UUID; the stored name serves records that have no
// display name.
QString FileAttachments::fileCheckName() const
{
    const QString renamed = fileRenamedName();
    return renamed.isEmpty() ? fileName() : renamed;
}

// Inserts a record with two names: a unique fileName for the disk and the display name in
// fileRenamedName. It neither saves nor touches a file, so the caller has to place the file under
// fileName() and save, or delete the record again.
FileAttachments *FileAttachments::setupFileAttachmentObjectWithName(const QString &displayName, Person *person,
                                                                    ManagedObjectContext *context)
{
    if (!context)
        return nullptr;
    auto *attachment = context->insertNewObject<FileAttachments>(EntityName);
    if (!attachment)
        return nullptr;
    attachment->setFileName(attachment->setupUniqueFilenameWithName(displayName));
    attachment->setPerson(person);
    attachment->setCreatedAt(platform::core::Clock::now());
    attachment->setFileRenamedName(displayName);
    return attachment;
}

// The destination built here only carries the display name. A source whose name is rejected gives
// an empty path, and the overload below then fails with its error.
bool FileAttachments::createFileAttachmentWithURL(const QUrl &source, Person *person, ManagedObjectContext *context,
                                                  QDError *error)
{
    return createFileAttachmentWithURL(source, QUrl::fromLocalFile(localPath(source.fileName())), person, context,
                                       error);
}

// Only the last part of `destination` counts, as the display name; the file goes into the local
// attachments folder under the record's unique name. The copy comes first, the save next and
// saveNewFileToPlist() last, so the cloud or Dropbox step sees only a file whose record is stored.
bool FileAttachments::createFileAttachmentWithURL(const QUrl &source, const QUrl &destination, Person *person,
                                                  ManagedObjectContext *context, QDError *error)
{
    const QString displayName = destination.fileName();
    if (!context || !isSafeFileName(displayName))
        return platform::core::setError(
            error, fileError(SaveError, QStringLiteral("There was a problem saving this file %1. Please try later").arg(displayName)));
    FileAttachments *attachment = setupFileAttachmentObjectWithName(displayName, person, context);
    const QString target = localPath(attachment->fileName());
    bool copied = true;
    bool placed = false;
    if (!QFileInfo::exists(target)) {
        copied = ensureAttachmentsFolder() && QFile::copy(source.toLocalFile(), target);
        placed = copied;
    }
    if (copied && saveContext(context, nullptr)) {
        attachment->saveNewFileToPlist();
        return true;
    }
    // Nothing of a failed attach stays: left in the context, the record would go in with the next save of
    // anything else, without its file or with one the user was told is not saved.
    context->deleteObject(attachment);
    // Removed only when this call made the copy; a file that already lay at the target is left
    // alone.
    if (placed)
        QFile::remove(target);
    return platform::core::setError(
        error, fileError(SaveError, QStringLiteral("There was a problem saving this file %1. Please try later").arg(displayName)));
}

// All or nothing: the first failure ends the loop, nothing is saved, and what was done is undone.
// With `copy` each file goes through a staging folder. Without it, a path containing "/" is still
// copied, straight to its target, while a bare name means a file already in the attachments
// folder, which is moved to its stored name.
bool FileAttachments::createFileAttachmentWithArray(const QStringList &paths, Person *person,
                                                    ManagedObjectContext *context, bool copy, QDError *error)
{
    const QDError batchError =
        fileError(SaveError, QStringLiteral("There was a problem saving some of the files. Please try again later"));
    if (!context)
        return platform::core::setError(error, batchError);
    // A private folder of our own: a file the user named "data.plist" can never land on ours.
    std::unique_ptr<QTemporaryDir> staging;
    if (copy) {
        // QTemporaryDir replaces the X's with random characters and deletes the folder with its
        // contents when `staging` is destroyed, so staged copies left by a failure need no cleanup
        // of their own.
        staging = std::make_unique<QTemporaryDir>(
            QDir(SharedSettingController::sharedSettings().applicationSupportPath()).filePath(QStringLiteral(".attach-XXXXXX")));
        if (!staging->isValid() || !ensureAttachmentsFolder())
            return platform::core::setError(error, batchError);
    }
    bool failed = false;
    QList<FileAttachments *> created;
    // Files put into the attachments folder, with where each came from when it was moved rather than copied.
    QList<QPair<QString, QString>> placed;
    for (const QString &path : paths) {
        if (failed)
            break;
        const QString displayName = QFileInfo(path).fileName();
        if (!isSafeFileName(displayName)) {
            failed = true;
            continue;
        }
        QString staged;
        if (copy) {
            staged = staging->filePath(displayName);
            // QFile::copy() does not overwrite, and two paths of one batch may end in the same
            // file name, so a staged file left under that name is removed first.
            QFile::remove(staged);
            if (!QFile::copy(path, staged)) {
                failed = true;
                continue;
            }
        }
        FileAttachments *attachment = setupFileAttachmentObjectWithName(displayName, person, context);
        // Listed before its file is placed, so that the undo below also deletes the record whose
        // own file failed.
        created.append(attachment);
        const QString target = localPath(attachment->fileName());
        if (copy) {
            if (moveFile(staged, target))
                placed.append({target, QString()});
            else
                failed = true;
        } else if (path.contains(QLatin1Char('/'))) {
            // The original stays where it was, so the entry in `placed` has no origin and the undo
            // may simply delete the target.
            if (QFile::copy(path, target))
                placed.append({target, QString()});
            else
                failed = true;
        } else {
            // A file that already lies in the attachments folder under its own name takes its stored name.
            const QString present = localPath(displayName);
            // The old path is kept with the target, because this may be the only copy of the file:
            // the undo moves it back instead of deleting it.
            if (moveFile(present, target))
                placed.append({target, present});
            else
                failed = true;
        }
    }
    QDError saveError;
    // After a file failure the save is not tried and saveError stays empty. The end of the method
    // relies on that to choose between the save's own error and the general batch message.
    if (!failed && saveContext(context, &saveError)) {
        for (FileAttachments *attachment : created)
            attachment->saveNewFileToPlist();
        return true;
    }
    // Nothing of a failed batch stays: its records leave the context and its files the folder (a file that
    // was moved in goes back where it lay), so no record is ever kept without its file.
    for (FileAttachments *attachment : created)
        context->deleteObject(attachment);
    for (const auto &[target, origin] : placed) {
        if (origin.isEmpty())
            QFile::remove(target);
        else
            moveFile(target, origin);
    }
    if (saveError)
        return platform::core::setError(error, saveFailure(saveError));
    return platform::core::setError(error, batchError);
}

// The files are moved in either case; `copy` decides who finishes. When it is false, the method
// returns true with the records unsaved and failed moves unreported, and the save is left to the
// caller. When it is true, the method saves, reports failures, and undoes the whole batch if a
// single file failed.
bool FileAttachments::createFileAttachmentWithFilesArray(const QStringList &paths, Person *person,
                                                         ManagedObjectContext *context, bool copy,
                                                         const QDateTime &timestamp, QDError *error)
{
    if (!context)
        return platform::core::setError(error, fileError(NamesTakenError, QString()));
    ensureAttachmentsFolder();
    QList<FileAttachments *> created;
    // Each file moved in, with where it lay.
    QList<QPair<QString, QString>> moved;
    QList<FileAttachments *> withoutFile;
    qint64 failedMoves = 0;
    for (const QString &path : paths) {
        const QString displayName = QFileInfo(path).fileName();
        // A rejected name gets no record but counts as a failed move, and the loop goes on so that
        // the message can give the full number: one rejected name and two failed moves among five
        // paths are reported as 3.
        if (!isSafeFileName(displayName)) {
            ++failedMoves;
            continue;
        }
        FileAttachments *attachment = setupFileAttachmentObjectWithName(displayName, person, context);
        // Without a valid timestamp the record keeps the creation time it got when it was
        // inserted.
        if (timestamp.isValid())
            attachment->setCreatedAt(timestamp);
        const QString target = localPath(attachment->fileName());
        if (moveFile(path, target)) {
            created.append(attachment);
            moved.append({target, path});
        } else {
            withoutFile.append(attachment);
            ++failedMoves;
        }
    }
    // A record whose file could not be moved would be stored by the next save, naming a file that is not there.
    for (FileAttachments *attachment : std::as_const(withoutFile))
        context->deleteObject(attachment);
    if (!copy)
        return true;
    // A failed attach keeps nothing: its records leave the context, and each file goes back where the user had
    // it rather than staying in the attachments folder under a name no record holds.
    const auto takeBack = [&] {
        for (FileAttachments *attachment : std::as_const(created))
            context->deleteObject(attachment);
        for (const auto &[target, origin] : std::as_const(moved))
            moveFile(target, origin);
    };
    if (failedMoves > 0) {
        takeBack();
        return platform::core::setError(
            error, fileError(NamesTakenError,
                             QStringLiteral("%1 files could not be added since the filenames already exist").arg(failedMoves)));
    }
    QDError saveError;
    if (!saveContext(context, &saveError)) {
        takeBack();
        return platform::core::setError(error, saveFailure(saveError));
    }
    // Only after the save: with iCloud on, this moves the files out of the local folder, where
    // takeBack() would no longer find them.
    for (FileAttachments *attachment : created)
        attachment->saveNewFileToPlist();
    return true;
}

// Puts the file in place before any record names it; attachPlacedFile() then makes the record for
// the same stored name. The content comes from `source` when one is given and from `bytes`
// otherwise. The stored name must still be free, and a dangling link counts as taken.
bool FileAttachments::placeFileForAttachment(const QString &source, const QByteArray &bytes, const QString &storedName)
{
    const QString target = localPath(storedName);
    if (target.isEmpty() || !ensureAttachmentsFolder() || QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return false;
    // On the disk before its record is: a power cut after the save must not leave the record an empty file.
    bool whole = false;
    if (!source.isEmpty()) {
        whole = QFileInfo(source).isFile() && platform::core::copyToDisk(source, target);
    } else {
        QFile file(target);
        // The steps run in order and stop at the first failure: comparing the written size catches
        // a short write, and flush() hands Qt's buffer to the system before the file is synced.
        whole = file.open(QIODevice::NewOnly) && file.write(bytes) == bytes.size() && file.flush() &&
                platform::core::syncFileToDisk(target);
    }
    // The folder is synced as well, because the entry that names the new file is stored apart from
    // its contents and could be lost even though they were written.
    if (whole && platform::core::syncFolderToDisk(QFileInfo(target).absolutePath()))
        return true;
    // A partial file must not stay: the check at the top would refuse a second try under the same
    // stored name.
    QFile::remove(target);
    return false;
}

// The second step after placeFileForAttachment(): makes and saves the record for a file that
// already lies under `storedName`. If the save fails, both the record and the placed file are
// removed.
bool FileAttachments::attachPlacedFile(const QString &storedName, const QString &displayName, Person *person,
                                       ManagedObjectContext *context, QDError *error)
{
    const QDError failure =
        fileError(SaveError, QStringLiteral("There was a problem saving this file %1. Please try later").arg(displayName));
    if (!context || !isSafeFileName(displayName) || localPath(storedName).isEmpty())
        return platform::core::setError(error, failure);
    FileAttachments *attachment = setupFileAttachmentObjectWithName(displayName, person, context);
    if (!attachment)
        return platform::core::setError(error, failure);
    // Replaces the unique name made at insertion, which no file has, with the one the file was
    // placed under.
    attachment->setFileName(storedName);
    QDError saveError;
    if (saveContext(context, &saveError)) {
        attachment->saveNewFileToPlist();
        return true;
    }
    // Left in the context, the record would go in with the next save of anything else.
    context->deleteObject(attachment);
    QFile::remove(localPath(storedName));
    // A save that failed without giving details is reported with the general message.
    return platform::core::setError(error, saveError ? saveFailure(saveError) : failure);
}

// Makes a record for a link, with no file on the disk. The display name goes into both name fields
// without a UUID, and a non-empty fileExternalURL is what tells renaming, deletion and the list of
// missing files to leave the disk alone.
bool FileAttachments::createFileAttachmentWithExternalFileURL(const QUrl &link, const QString &displayName,
                                                              Person *person, ManagedObjectContext *context,
                                                              QDError *error)
{
    if (!context)
        return platform::core::setError(error, fileError(SaveError, QString()));
    auto *attachment = context->insertNewObject<FileAttachments>(EntityName);
    attachment->setFileName(displayName);
    attachment->setFileRenamedName(displayName);
    attachment->setPerson(person);
    attachment->setCreatedAt(platform::core::Clock::now());
    attachment->setFileExternalURL(link.toString(QUrl::FullyEncoded));
    QDError saveError;
    if (!saveContext(context, &saveError))
        return platform::core::setError(error, saveFailure(saveError));
    return true;
}

// For a link only the names change; for a stored file the disk is renamed first and the record
// after it. The old suffix is kept and `newName` is taken to have none: "Plan" for
// "Draft-UUID.pdf" gives the display name "Plan.pdf" and a stored name with a new UUID, while
// "Plan.pdf" would give "Plan.pdf.pdf".
bool FileAttachments::renameFileToNewName(const QString &newName, QDError *error)
{
    if (!isSafeFileName(newName))
        return platform::core::setError(
            error, fileError(UnsafeNameError, QStringLiteral("There was a problem renaming this file. Please try later")));
    const QString oldName = fileName();
    const QString extension = QFileInfo(oldName).suffix();
    const QString fullName = extension.isEmpty() ? newName : QStringLiteral("%1.%2").arg(newName, extension);
    // A stored file has a UUID in its old name, so this shortcut mainly serves links, whose
    // fileName is the plain name.
    if (fullName == oldName)
        return true;
    ManagedObjectContext *context = managedObjectContext();
    if (!fileExternalURL().isEmpty()) {
        const QString oldRenamedName = fileRenamedName();
        setFileName(fullName);
        setFileRenamedName(fullName);
        if (!context || !context->save(nullptr)) {
            // Told it failed, the user must not find the new name stored by the next save of something else.
            setFileName(oldName);
            setFileRenamedName(oldRenamedName);
            return platform::core::setError(
                error, fileError(SaveError, QStringLiteral("There was a problem changing the name of this External URL. Please try later")));
        }
        return true;
    }
    const QString uniqueName = setupUniqueFilenameWithName(fullName);
    const bool shared = iCloudEnabledInApp();
    // An old name that gives no path leaves `from` empty; the move is then skipped and the method
    // ends with RenameError.
    const QString from = !isSafeFileName(oldName) ? QString() : shared ? cloudPath(oldName) : localPath(oldName);
    const QString to = shared ? cloudPath(uniqueName) : localPath(uniqueName);
    bool moved = false;
    if (!from.isEmpty() && !to.isEmpty()) {
        // QFile::rename() refuses a target that exists, so a local file under the new name is
        // cleared away first.
        if (!shared)
            QFile::remove(to);
        // The disk goes first, so the record takes the new name only when a file already has it.
        moved = QFile::rename(from, to);
    }
    if (!moved)
        return platform::core::setError(
            error, fileError(RenameError, QStringLiteral("There was a problem renaming this file. Please try later")));
    const QString oldRenamedName = fileRenamedName();
    setFileName(uniqueName);
    setFileRenamedName(fullName);
    QDError saveError;
    if (!context || !context->save(&saveError)) {
        QDLogError(QStringLiteral("Unresolved error in context save: %1, %2")
                       .arg(saveError.toString(), saveError.localizedDescription()));
        // The store still names the old file: the file goes back under that name and the record takes its
        // names back, or a program ended before another save would keep a record whose file is gone.
        if (QFile::rename(to, from)) {
            setFileName(oldName);
            setFileRenamedName(oldRenamedName);
        } else {
            QDLogError(QStringLiteral("FileAttachments: the renamed file could not take its old name back; the record "
                                      "keeps the new name for the next save"));
        }
        return platform::core::setError(error,
                                        fileError(SaveError, QStringLiteral("There was a problem saving this file. Please try later")));
    }
    // Noted only once the store holds the new name: a Dropbox save must never rename what the store still
    // calls by the old one.
    if (!shared && SharedSettingController::sharedSettings().isDropboxEnabled())
        saveRenamedFileToDropboxPlist(oldName, uniqueName);
    return true;
}

// Saves at once when the record has a context. The caller gets no result: a failed save is only
// logged.
void FileAttachments::reassignToPerson(Person *person)
{
    if (this->person())
        setPerson(nullptr);
    setPerson(person);
    if (ManagedObjectContext *context = managedObjectContext()) {
        QDError error;
        if (!context->save(&error))
            QDLogError(QStringLiteral("error with save: %1").arg(error.toString()));
    }
}

// Hands a newly stored file to whichever sync is on. With iCloud the file moves from the local
// folder into the container and Dropbox is not considered; otherwise its path goes on the Dropbox
// change list if Dropbox is enabled. With both off the file just stays local.
void FileAttachments::saveNewFileToPlist()
{
    const QString name = fileName();
    if (!isSafeFileName(name))
        return;
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    if (iCloudEnabledInApp()) {
        ensureAttachmentsFolder();
        const QString cloud = cloudPath(name);
        if (cloud.isEmpty())
            return;
        QDir().mkpath(QFileInfo(cloud).absolutePath());
        // moveFile() refuses a taken name, so a file already at the cloud path has to go first.
        QFile::remove(cloud);
        if (!moveFile(localPath(name), cloud)) {
            QDLogError(QStringLiteral("error in setUbiquitous: %1").arg(cloudKitID()));
            return;
        }
        QDLogInfo(QStringLiteral("done setUbiquitous for %1").arg(cloudKitID()));
        // Tells the file lists that the file is in place.
        downloadFileFromCloud();
        return;
    }
    if (settings.isDropboxEnabled())
        saveNewFileURLPathToDropboxPlist(localPath(name));
}

// Leaves the disk alone for links and for names that give no path. For the rest the removal is
// handed over to run after the deletion is saved, because until then the save can still fail and
// the record would need its file.
void FileAttachments::prepareForDeletion()
{
    NSManagedObjectQDBase::prepareForDeletion();
    const QString name = fileName();
    if (name.isEmpty() || !fileExternalURL().isEmpty() || !isSafeFileName(name))
        return;
    const bool cloud = iCloudEnabledInApp();
    if (cloud)
        stopFileDownloadWatch();
    const QString record = cloudKitID();
    // The lambda holds copies and reads nothing from this record, which may be gone when it runs.
    // Whether the file is looked for in the container or in the local folder is likewise settled
    // now, not when the removal happens.
    DeferredFileRemoval::removeAfterDeletionIsSaved(*this, EntityName, name, [name, cloud, record] {
        if (cloud) {
            const QString path = cloudPath(name);
            if (!path.isEmpty() && QFileInfo::exists(path) && !QFile::remove(path))
                QDLogError(QStringLiteral("saveDeletedFile: setUbiquitous ERROR: %1").arg(record));
            return;
        }
        const QString path = localPath(name);
        // A local file that is already gone is not put on the Dropbox deletion list either.
        if (path.isEmpty() || !QFileInfo::exists(path))
            return;
        QFile::remove(path);
        if (SharedSettingController::sharedSettings().isDropboxEnabled())
            saveFileToDeleteInDropboxPlist(path);
    });
}

// Makes a copy under the display name, without the UUID of the stored one. A display name that
// cannot be a file name, such as "May/June.pdf", is replaced by the stored name.
QUrl FileAttachments::copyFileToTempFolderWithRealName() const
{
    QString name = fileCheckName();
    if (!isSafeFileName(name))
        name = fileName();
    const QString target = SharedSettingController::sharedSettings().temporaryFilePath(isSafeFileName(name) ? name : QString());
    if (target.isEmpty())
        return QUrl();
    // QFile::copy() does not overwrite, so an earlier copy under the same name would otherwise
    // block the new one.
    QFile::remove(target);
    QFile::copy(fullFileURL().toLocalFile(), target);
    return QUrl::fromLocalFile(target);
}

// Goes by the suffix alone, in upper or lower case, without opening the file; a name with no
// suffix gives false.
bool FileAttachments::showFileThumbnailForFileURL(const QUrl &url)
{
    static const QStringList shown = {QStringLiteral("PDF"), QStringLiteral("PNG"), QStringLiteral("JPG"),
                                      QStringLiteral("TXT"), QStringLiteral("RTF")};
    const QString extension = QFileInfo(url.path()).suffix();
    return !extension.isEmpty() && shown.contains(extension, Qt::CaseInsensitive);
}

// performAndWait() finishes its block before it returns, which is why `url` can be captured by
// reference. Without a context the result is an empty URL.
QUrl FileAttachments::previewItemURL() const
{
    QUrl url;
    if (ManagedObjectContext *context = managedObjectContext())
        context->performAndWait([&] { url = fullFileURL(); });
    return url;
}

// Tries the file's own picture first and falls back to a themed icon. The suffix check is only a
// first filter: plain text in a TXT file passes it, but QImageReader cannot read it as an image,
// so it ends up with an icon.
QImage FileAttachments::filePreviewImage() const
{
    const QUrl url = fullFileURL();
    if (!url.isEmpty() && showFileThumbnailForFileURL(url)) {
        QImageReader reader(url.toLocalFile());
        if (reader.canRead()) {
            QSize size = reader.size();
            // Set before read(), so that a large picture comes out already reduced: 4096 x 2048
            // becomes 1024 x 512. When the reader cannot tell the size beforehand, the picture is
            // read unscaled.
            if (size.isValid() && (size.width() > 1024 || size.height() > 1024))
                reader.setScaledSize(size.scaled(1024, 1024, Qt::KeepAspectRatio));
            const QImage thumbnail = reader.read();
            if (!thumbnail.isNull())
                return thumbnail;
        }
    }
    // Icons and pixmaps need a QGuiApplication; a process without one, such as a command-line
    // tool, gets a null image instead.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QImage();
    QString iconName;
    const QString link = fileExternalURL();
    if (!link.isEmpty()) {
        iconName = link.startsWith(QLatin1String("mail")) || link.startsWith(QLatin1String("message"))
                       ? QStringLiteral("internet-mail")
                       : QStringLiteral("text-html");
    } else {
        iconName = QMimeDatabase().mimeTypeForFile(url.toLocalFile()).iconName();
    }
    QIcon icon = QIcon::fromTheme(iconName);
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("text-x-generic"));
    return icon.isNull() ? QImage() : icon.pixmap(QSize(64, 64)).toImage();
}

// The URL and name are read together inside the context's block, and the download starts after it,
// so the context is not kept waiting while downloadFileWithURL() runs.
void FileAttachments::downloadFileFromCloud()
{
    QUrl url;
    QString name;
    if (ManagedObjectContext *context = managedObjectContext()) {
        context->performAndWait([&] {
            url = fullFileURL();
            name = fileName();
        });
    }
    if (!url.isEmpty() && !name.isEmpty())
        downloadFileWithURL(url, name);
}

// Removes nothing: it logs a note and returns false whatever the state of the file.
bool FileAttachments::evictFileFromCloud()
{
    QDLogInfo(QStringLiteral("FileAttachments: Eviction error: %1")
                  .arg(QStringLiteral("the container keeps every file on this machine")));
    return false;
}

// Moves to the next unit at 1023 rather than 1024, so a KB or MB text never shows "1024.0": 1022
// gives "1022 bytes", 1023 gives "1.0 KB", and 1500000 is about 1464.8 KB and therefore "1.4 MB".
// QString::number() writes a decimal point in every locale.
QString FileAttachments::stringFromFileSize(quint64 bytes)
{
    if (bytes <= 1022)
        return QStringLiteral("%1 bytes").arg(bytes);
    float value = float(bytes) / 1024.0f;
    const auto text = [](float v, const char *unit) {
        return QStringLiteral("%1 %2").arg(QString::number(double(v), 'f', 1), QLatin1String(unit));
    };
    if (value < 1023.0f)
        return text(value, "KB");
    value /= 1024.0f;
    if (value < 1023.0f)
        return text(value, "MB");
    return text(value / 1024.0f, "GB");
}

// The only filter is that fileName is set, so the names of links are in the list too. Without a
// context the list is empty.
QStringList FileAttachments::loadAllFileNamesWithContext(ManagedObjectContext *context)
{
    QStringList names;
    if (!context)
        return names;
    context->performAndWait([&] {
        platform::store::FetchRequest request = fetchRequest();
        request.setPredicate(Predicate::isNotNil(QStringLiteral("fileName")));
        request.setPropertiesToFetch({QStringLiteral("fileName")});
        for (const QVariantMap &row : context->executeFetchRequestForDictionaries(request))
            names.append(row.value(QStringLiteral("fileName")).toString());
    });
    return names;
}

// Lists the records whose file has to be fetched: none lies at its path, its name gives no path,
// or the record is marked as due although a file is there. Links are left out, and so are records
// without a cloudKitID, which would give no record ID to ask for.
QList<platform::cloud::RecordID>
FileAttachments::fileAttachmentsToDownloadForCloudKitWithContext(ManagedObjectContext *context,
                                                                 const platform::cloud::RecordZoneID &zoneID)
{
    QList<platform::cloud::RecordID> missing;
    if (!context)
        return missing;
    // Read before the context's block starts, so the mutex of that list is not taken inside it.
    const QStringList due = receivedFilesDue();
    context->performAndWait([&] {
        QDError error;
        const auto attachments = context->executeFetchRequest(fetchRequest(), &error);
        if (!error) {
            for (platform::store::ManagedObject *object : attachments) {
                auto *attachment = dynamic_cast<FileAttachments *>(object);
                if (!attachment || !attachment->fileExternalURL().isEmpty() || attachment->cloudKitID().isEmpty())
                    continue;
                const QUrl url = attachment->fullFileURL();
                if (url.isEmpty() || !QFileInfo::exists(url.toLocalFile()) || due.contains(attachment->cloudKitID()))
                    missing.append(platform::cloud::RecordID(attachment->cloudKitID(), zoneID));
            }
        }
        QDError imageError;
        const auto images = context->executeFetchRequest(PersonImage::fetchRequest(), &imageError);
        // Leaves only the lambda: the attachments found so far are still returned. In the same
        // way, a failed fetch of attachments does not keep the images from being checked.
        if (imageError)
            return;
        // Person images are looked for in the local folder whatever the iCloud setting, unlike
        // attachments, whose place fullFileURL() chooses.
        const QString folder = SharedSettingController::sharedSettings().localPersonImagesDirectoryURL().toLocalFile();
        for (platform::store::ManagedObject *object : images) {
            auto *image = dynamic_cast<PersonImage *>(object);
            if (!image || image->fullImageFileName().isEmpty() || image->cloudKitID().isEmpty())
                continue;
            const QString name = image->fullImageFileName();
            if (!isSafeFileName(name) || !QFileInfo::exists(QDir(folder).filePath(name)) ||
                due.contains(image->cloudKitID()))
                missing.append(platform::cloud::RecordID(image->cloudKitID(), zoneID));
        }
    });
    return missing;
}

namespace {

// The list is kept in the user defaults, so a file still due is remembered after the program
// restarts.
const QString ReceivedFilesDueKey = QStringLiteral("QDCloudKitReceivedFilesDue");
// Makes reading, changing and writing the stored list one step. Without it two threads could each
// write back a list that lacks the other's entry.
std::mutex receivedFilesDueMutex;

// Takes no lock itself; both of its callers already hold receivedFilesDueMutex.
QStringList storedReceivedFilesDue()
{
    QStringList names;
    for (const QVariant &name : platform::core::UserDefaults::standardUserDefaults()->arrayForKey(ReceivedFilesDueKey))
        names.append(name.toString());
    return names;
}

// `change` runs while the mutex is held, and std::mutex is not recursive, so it must not call
// receivedFilesDue() or the methods that change the list.
void changeReceivedFilesDue(const std::function<void(QStringList &)> &change)
{
    std::lock_guard lock(receivedFilesDueMutex);
    QStringList names = storedReceivedFilesDue();
    const QStringList before = names;
    change(names);
    // Noting a name twice or clearing one that is not there leaves the list equal, and then the
    // defaults are not written.
    if (names == before)
        return;
    QDError error;
    if (!platform::core::UserDefaults::standardUserDefaults()->setObject(QVariantList(names.cbegin(), names.cend()),
                                                                        ReceivedFilesDueKey, &error))
        QDLogError(QStringLiteral("FileAttachments: the list of files due could not be kept: %1").arg(error.toString()));
}

} // namespace

// Marks a record so that the list of files to download names it even when a file already lies at
// its path. Empty and repeated names are ignored, and the mark stays until clearReceivedFileDue()
// is called with the same name.
void FileAttachments::noteReceivedFileDue(const QString &recordName)
{
    changeReceivedFilesDue([&](QStringList &names) {
        if (!recordName.isEmpty() && !names.contains(recordName))
            names.append(recordName);
    });
}

void FileAttachments::clearReceivedFileDue(const QString &recordName)
{
    changeReceivedFilesDue([&](QStringList &names) { names.removeAll(recordName); });
}

// Returns a copy taken under the lock; another thread may change the stored list right afterwards.
QStringList FileAttachments::receivedFilesDue()
{
    std::lock_guard lock(receivedFilesDueMutex);
    return storedReceivedFilesDue();
}

QString FileAttachments::referenceURLString() const
{
    return objectID().URIRepresentation().toString();
}

// Without a person the title is "[File] " with nothing after it.
QString FileAttachments::titleForIndex() const
{
    const Person *contact = person();
    return QStringLiteral("[File] %1").arg(contact ? contact->displayName() : QString());
}

QString FileAttachments::contentDescriptionForIndex() const
{
    const QString renamed = fileRenamedName();
    const QString shown = renamed.isEmpty() ? fileName() : renamed;
    const QDateTime created = createdAt();
    // Converted to local time before the day is taken, since near midnight the day in UTC can
    // differ from the user's. Without a valid creation time the date stays empty.
    const QString date = created.isValid() ? QLocale().toString(created.toLocalTime().date(), QLocale::ShortFormat) : QString();
    const QString path = fullFileURL().toLocalFile();
    // QFileInfo::size() is 0 for a file that does not exist, so a record whose file is not on this
    // machine is described with "0 bytes".
    const quint64 size = path.isEmpty() ? 0 : quint64(QFileInfo(path).size());
    return QStringLiteral("File Name: %1\nCreated Date: %2\nSize: %3").arg(shown, date, stringFromFileSize(size));
}
