// Files of the older shared store: attachments and pictures live in the container's folders while the shared
// store is on, and come back into this computer's folders when it is turned off or rebuilt here.
#include "CoreDataControllerShared.h"

#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Entities/PersonImage.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/DiskSync.h"
#include "platform/zip/ZipArchive.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::core::QDError;
using platform::store::ContextPtr;
using platform::store::ManagedObject;

namespace {

// Files copied, and flushed, side by side by a turn-off or a rebuild.
constexpr size_t CopyThreads = 4;

// An empty path means there is no such folder. The listing, copy, swap and discard below test for
// that before they build other paths from it.
QString localAttachmentsFolder()
{
    return SharedSettingController::sharedSettings().localFileAttachmentsDirectoryURL().toLocalFile();
}

QString localPicturesFolder()
{
    return SharedSettingController::sharedSettings().localPersonImagesDirectoryURL().toLocalFile();
}

// Beside a local folder, hidden: the fresh copy being filled, and the old folder while it is swapped out.
QString besideFolder(const QString &folder, const char *suffix)
{
    // Staying in the same parent lets the swap work by renaming folders instead of copying again.
    // "/data/Files" with "-incoming" gives "/data/.Files-incoming". The path must not end in a
    // slash: QFileInfo would then see an empty file name, and the result would lie inside the
    // folder.
    const QFileInfo info(folder);
    return QDir(info.absolutePath()).filePath(QLatin1Char('.') + info.fileName() + QLatin1String(suffix));
}

// Filled by coordinatedCopyFromCloudToLocalWithURL(), then either renamed into place by
// swapInCopiedCloudFiles() or removed by discardCopiedCloudFiles().
QString incomingFolder(const QString &folder)
{
    return besideFolder(folder, "-incoming");
}

// Holds the old contents during swapInCopiedCloudFiles(), so that a swap that fails halfway has
// something to put back.
QString outgoingFolder(const QString &folder)
{
    return besideFolder(folder, "-outgoing");
}

QStringList plainFiles(const QString &folder)
{
    // QDir takes an empty path for the current directory, so without this test the program's
    // working directory would be listed.
    if (folder.isEmpty())
        return {};
    // Hidden files are the platform's and the sync client's own; they are neither zipped nor moved.
    return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

QDError filesError(const QString &description)
{
    return QDError::withDescription(QuendelErrorDomain, 1302, description);
}

} // namespace

// Succeeds only when as many bytes as the source had at opening are written and the target closes
// without error; otherwise no partial target stays. The target must not exist yet, because O_EXCL
// refuses to overwrite. Success does not mean the data is on the disk: a caller who needs that has
// to sync the file.
bool CoreDataControllerShared::copyWholeFile(const QString &source, const QString &target)
{
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // Only a regular file has a size that can steer the loops below. For anything else `out` stays
    // -1 and no target is created.
    struct stat info {};
    const int out = ::fstat(in, &info) == 0 && S_ISREG(info.st_mode)
                        ? ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                        : -1;
    // Nothing is removed here: when the open failed because the target exists, that file is not
    // ours to delete.
    if (out < 0) {
        ::close(in);
        return false;
    }
    // The size is fixed at this point. A source that shrinks later leaves `left` above zero, which
    // ends as a failure. An empty source skips both loops and gives a valid empty copy.
    off_t left = info.st_size;
    while (left > 0) {
        // With null offsets the call moves both descriptors' own positions, which is what lets the
        // loop below carry on from the same place. If 6 MiB of a 10 MiB file are moved and the
        // next call fails, `left` is 4 MiB and the buffer takes those.
        const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, size_t(left), 0);
        if (moved <= 0)
            break;
        left -= moved;
    }
    // Where the kernel cannot, the bytes go through a buffer from where it stopped.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (left > 0) {
        // The read is not capped at `left`. If 100 bytes are left but the file has grown and 150
        // arrive, `left` becomes -50 and the copy is rejected below.
        const ssize_t got = ::read(in, buffer.data(), size_t(buffer.size()));
        if (got <= 0)
            break;
        ssize_t written = 0;
        // A write may take fewer bytes than it was offered, so the rest is offered again until the
        // whole block is out.
        while (written < got) {
            const ssize_t n = ::write(out, buffer.constData() + written, size_t(got - written));
            if (n <= 0)
                break;
            written += n;
        }
        if (written != got)
            break;
        left -= got;
    }
    // The disk starts writing the copy now, so that a caller who syncs it later mostly finds it written.
    if (left == 0)
        ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    // Some file systems report a failed write only at close, so its result counts towards success.
    const bool closed = ::close(out) == 0;
    ::close(in);
    if (left != 0 || !closed) {
        QFile::remove(target);
        return false;
    }
    return true;
}

void CoreDataControllerShared::copyLocalFilesFolderToBackup()
{
    const QString zipPath = SharedSettingController::sharedSettings().dataFilePath(AttachmentsBackupZipFileName);
    if (zipPath.isEmpty())
        return;
    QFile::remove(zipPath);
    const QString folder = localAttachmentsFolder();
    platform::zip::ZipArchive zip;
    if (!zip.CreateZipFile2(zipPath)) {
        QDLogError(QStringLiteral("🚨🚨 CDC: copyLocalFilesFolderToBackup - %1 🚨🚨").arg(zip.lastError().toString()));
        return;
    }
    // Entries carry the bare file name, without a folder, so that moveBackupFilesFolderToLocal()
    // can unpack them straight into the attachments folder. A file that cannot be added is logged
    // and the zip goes on with the others.
    for (const QString &name : plainFiles(folder)) {
        if (!zip.addFileToZip(QDir(folder).filePath(name), name))
            QDLogError(QStringLiteral("🚨🚨 CDC: copyLocalFilesFolderToBackup - %1 left out: %2 🚨🚨")
                           .arg(name, zip.lastError().toString()));
    }
    if (!zip.CloseZipFile2())
        QDLogError(QStringLiteral("🚨🚨 CDC: copyLocalFilesFolderToBackup - %1 🚨🚨").arg(zip.lastError().toString()));
}

// Each file is moved on its own: one without a target, or whose move fails, is logged and the loop
// goes on. The caller gets no result, so a partial move shows only in the log.
void CoreDataControllerShared::moveLocalFilesToCloud()
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    const QString attachments = localAttachmentsFolder();
    for (const QString &name : plainFiles(attachments)) {
        const QString target = settings.urlForCloudAttachmentWithName(name).toLocalFile();
        if (target.isEmpty() || !platform::core::moveFileDurably(QDir(attachments).filePath(name), target))
            QDLogError(QStringLiteral("🚨🚨 CDC: moveLocalFilesToCloud - %1 stays on this computer 🚨🚨").arg(name));
    }
    const QString pictures = localPicturesFolder();
    for (const QString &name : plainFiles(pictures)) {
        const QString target = settings.urlForCloudPersonImageReferenceWithName(name).toLocalFile();
        if (target.isEmpty() || !platform::core::moveFileDurably(QDir(pictures).filePath(name), target))
            QDLogError(QStringLiteral("🚨🚨 CDC: moveLocalFilesToCloud - picture %1 stays on this computer 🚨🚨").arg(name));
    }
}

// Does nothing unless both the zip and the attachments folder exist; the folder is not created
// here. The unpacking is handed to a worker and its failures are only logged, so a caller must not
// count on the files being back on return.
void CoreDataControllerShared::moveBackupFilesFolderToLocal()
{
    const QString folder = localAttachmentsFolder();
    const QString zipPath = SharedSettingController::sharedSettings().dataFilePath(AttachmentsBackupZipFileName);
    if (folder.isEmpty() || zipPath.isEmpty() || !QFileInfo(folder).isDir() || !QFileInfo::exists(zipPath))
        return;
    // Both paths are captured by value, so the job does not depend on this call's locals or on the
    // controller.
    platform::core::detail::runOnWorker([folder, zipPath] {
        platform::zip::ZipArchive zip;
        if (!zip.UnzipOpenFile(zipPath)) {
            QDLogError(QStringLiteral("🚨🚨 CDC: moveBackupFilesFolderToLocal - the zip does not open: %1 🚨🚨")
                           .arg(zip.lastError().toString()));
            zip.UnzipCloseFile();
            return;
        }
        // Over the folder, never instead of it: a file added since the zip was taken is not in it and stays.
        if (!zip.UnzipFileTo(folder, true))
            QDLogError(QStringLiteral("🚨🚨 CDC: moveBackupFilesFolderToLocal - %1 🚨🚨").arg(zip.lastError().toString()));
        zip.UnzipCloseFile();
    });
}

CoreDataControllerShared::CloudFilesCopyResult
CoreDataControllerShared::copyCloudFilesToLocalFolderWithBaseURL(const QString &containerPath, const ContextPtr &context)
{
    // Without this test an empty path would give an empty list, an empty list would count as a
    // complete copy, and a following swap would replace the user's folders with empty ones.
    if (containerPath.isEmpty()) {
        CloudFilesCopyResult result;
        discardCopiedCloudFiles();
        result.failed << QStringLiteral("(no folder)");
        return result;
    }
    return copyCloudFilesToLocalFolder(cloudFilesNamedByRecords(containerPath, context));
}

// The records decide what is copied: a file in the container that no record names is not listed.
// Nothing is checked on the disk here, so a listed file may not have arrived yet. A null context
// or an empty path gives an empty list.
CoreDataControllerShared::CloudFilesToCopy
CoreDataControllerShared::cloudFilesNamedByRecords(const QString &containerPath, const ContextPtr &context)
{
    CloudFilesToCopy files;
    QStringList &pending = files.paths;
    QSet<QString> seen;
    if (context && !containerPath.isEmpty()) {
        context->performAndWait([&] {
            for (ManagedObject *object : context->executeFetchRequest(FileAttachments::fetchRequest())) {
                const QString name = object->value(QStringLiteral("fileName")).toString();
                // An attachment with an external URL is not looked for in the container.
                if (name.isEmpty() || !object->value(QStringLiteral("fileExternalURL")).toString().isEmpty())
                    continue;
                // The name becomes part of a path in the container and again in the local folder.
                // A skipped name is only logged: it counts as neither failed nor missing, so the
                // copy can still end as complete.
                if (!FileAttachments::isSafeFileName(name)) {
                    QDLogError(QStringLiteral("🚨🚨 CDC: copyCloudFilesToLocalFolder - unsafe file name skipped 🚨🚨"));
                    continue;
                }
                const QString cloud = QDir(containerPath).filePath(QDSettingsKeys::FileAttachmentsCloudFolder + QLatin1Char('/') + name);
                // Several records may name one file. Listed twice, it could be copied by two
                // threads into the same target at once. The key is the whole path, so an
                // attachment and a picture with the same name are both kept.
                if (!seen.contains(cloud)) {
                    seen.insert(cloud);
                    pending << cloud;
                    files.attachmentNames << name;
                }
            }
            for (ManagedObject *object : context->executeFetchRequest(PersonImage::fetchRequest())) {
                const QString name = object->value(QStringLiteral("fullImageFileName")).toString();
                if (name.isEmpty())
                    continue;
                if (!FileAttachments::isSafeFileName(name)) {
                    QDLogError(QStringLiteral("🚨🚨 CDC: copyCloudFilesToLocalFolder - unsafe picture name skipped 🚨🚨"));
                    continue;
                }
                // Picture names do not go into `attachmentNames`: that list later becomes the list
                // of new attachment files in finishedDownloadingAllCloudFiles().
                const QString cloud = QDir(containerPath).filePath(QDSettingsKeys::PersonImageReferencesCloudFolder + QLatin1Char('/') + name);
                if (!seen.contains(cloud)) {
                    seen.insert(cloud);
                    pending << cloud;
                }
            }
        });
    }
    return files;
}

// Writes only into the incoming folders; the user's own folders stay untouched until
// swapInCopiedCloudFiles(). When the result is complete the copies are left there for that call,
// otherwise they are discarded. It blocks its thread while it waits for files to arrive, so it
// belongs on a worker.
CoreDataControllerShared::CloudFilesCopyResult
CoreDataControllerShared::copyCloudFilesToLocalFolder(const CloudFilesToCopy &files)
{
    QDLogInfo(QStringLiteral("copyCloudFilesToLocalFolderWithBaseURL - start"));
    CloudFilesCopyResult result;
    // Leftovers of an earlier run would otherwise be swapped in together with the new copies.
    discardCopiedCloudFiles();
    const QString attachments = localAttachmentsFolder();
    const QString pictures = localPicturesFolder();
    if (attachments.isEmpty() || pictures.isEmpty()) {
        result.failed << QStringLiteral("(no folder)");
        return result;
    }
    // Both folders are made even when there is nothing to copy into them, because the swap renames
    // both and fails if one is absent.
    QDir().mkpath(incomingFolder(attachments));
    QDir().mkpath(incomingFolder(pictures));
    result.attachmentNames = files.attachmentNames;
    QStringList pending = files.paths;
    QDLogInfo(QStringLiteral("copyCloudFilesToLocalFolder - all files to download count = %1").arg(pending.size()));

    // A plain folder has no placeholders: a file is there or has not arrived yet. What has not arrived is
    // waited for as long as files keep coming.
    QElapsedTimer sinceProgress;
    // The limit applies to the time since the last successful copy, not to the whole wait. With a
    // limit of 5000 ms and files copied at 4 s and 8 s, the loop gives up at about 13 s if others
    // are still missing.
    sinceProgress.start();
    QStringList copies;
    while (!pending.isEmpty()) {
        QStringList waiting, present;
        for (const QString &cloud : pending)
            (QFileInfo::exists(cloud) ? present : waiting) << cloud;
        // Several files at once: one thread alone copies far slower than the disk and memory allow.
        std::vector<QString> copied(size_t(present.size()));
        // Each index writes only its own slot of a vector that is already at full size, so the
        // threads need no lock.
        platform::core::forEachSideBySide(copied.size(), CopyThreads, [&](size_t i) {
            // A copy that did not succeed leaves its slot empty.
            const QString &cloud = present[qsizetype(i)];
            if (QFileInfo(cloud).isFile())
                coordinatedCopyFromCloudToLocalWithURL(cloud, &copied[i]);
        });
        // Counting waits until the parallel part is over, so the result, the list of copies and
        // the timer are touched by this thread alone.
        for (size_t i = 0; i < copied.size(); ++i) {
            if (!copied[i].isEmpty()) {
                ++result.copiedCount;
                copies << copied[i];
                sinceProgress.restart();
            } else {
                const QString name = QFileInfo(present[qsizetype(i)]).fileName();
                QDLogError(QStringLiteral("🚨🚨 CDC: copyCloudFilesToLocalFolder - %1 could not be copied 🚨🚨").arg(name));
                result.failed << name;
            }
        }
        // Only files that were absent get another round. One that was present but could not be
        // copied is already in `failed` and is not tried again.
        pending = waiting;
        if (pending.isEmpty() || sinceProgress.elapsed() >= m_cloudFileWaitLimitMs.load())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const QString &cloud : pending)
        result.missing << QFileInfo(cloud).fileName();
    if (!result.missing.isEmpty())
        QDLogError(QStringLiteral("🚨🚨 CDC: copyCloudFilesToLocalFolder - %1 files did not arrive 🚨🚨").arg(result.missing.size()));
    // The copies take the place of the local files, which then go: they must be on the disk first, or a
    // power cut soon after leaves empty files where the user's were. A disk that filled up under delayed
    // writing says so only here. Flushes waiting on the disk together share its commits.
    if (result.missing.isEmpty() && result.failed.isEmpty()) {
        // One char for each file, not vector<bool>: that type packs its elements into shared bits,
        // and threads writing neighbouring ones would race.
        std::vector<char> synced(size_t(copies.size()), 0);
        platform::core::forEachSideBySide(synced.size(), CopyThreads, [&](size_t i) {
            const QString &copy = copies[qsizetype(i)];
            // A hook that returns false makes the file count as not synced, and the real sync is
            // then skipped.
            synced[i] = (!cloudFileSyncHook || cloudFileSyncHook(copy)) && platform::core::syncFileToDisk(copy);
        });
        for (size_t i = 0; i < synced.size(); ++i) {
            if (!synced[i]) {
                const QString name = QFileInfo(copies[qsizetype(i)]).fileName();
                QDLogError(QStringLiteral("🚨🚨 CDC: copyCloudFilesToLocalFolder - %1 could not be written to the disk 🚨🚨").arg(name));
                result.failed << name;
            }
        }
        // Syncing a file does not guarantee that its name in the folder is on the disk, so the
        // folders are synced as well. The parentheses tell a folder from a file in the list of
        // failures.
        for (const QString &folder : {incomingFolder(attachments), incomingFolder(pictures)}) {
            if (!platform::core::syncFolderToDisk(folder))
                result.failed << QStringLiteral("(%1)").arg(QFileInfo(folder).fileName());
        }
    }
    // Decided only now, because the syncs above can still add to `failed`.
    result.complete = result.missing.isEmpty() && result.failed.isEmpty();
    if (!result.complete)
        discardCopiedCloudFiles();
    return result;
}

// Runs on several threads at once, each with a different target. `*copy` is set only on success,
// and the caller takes an empty string as failure.
bool CoreDataControllerShared::coordinatedCopyFromCloudToLocalWithURL(const QString &cloudPath, QString *copy)
{
    const QFileInfo info(cloudPath);
    const bool attachment = info.absolutePath().split(QLatin1Char('/')).contains(QDSettingsKeys::FileAttachmentsCloudFolder);
    const QString folder = incomingFolder(attachment ? localAttachmentsFolder() : localPicturesFolder());
    const QString name = info.fileName();
    if (!FileAttachments::isSafeFileName(name))
        return false;
    const QString target = QDir(folder).filePath(name);
    // copyWholeFile() refuses a target that exists.
    QFile::remove(target);
    if (cloudFileCopyHook && !cloudFileCopyHook(cloudPath, target))
        return false;
    if (!copyWholeFile(cloudPath, target))
        return false;
    // A copy that came out short (the disk filled, the file changed under it) is no copy.
    if (QFileInfo(target).size() != QFileInfo(cloudPath).size()) {
        QFile::remove(target);
        return false;
    }
    if (copy)
        *copy = target;
    return true;
}

// Call it only after a copy whose result was complete, since the incoming folders are taken as
// they are. Each folder is renamed aside and its copy renamed into its place; if any step or sync
// fails, both folders are given their old contents again and the copies are dropped.
bool CoreDataControllerShared::swapInCopiedCloudFiles(QDError *error)
{
    if (localAttachmentsFolder().isEmpty() || localPicturesFolder().isEmpty())
        return platform::core::setError(error, filesError(QStringLiteral("There is no folder for the files.")));
    QStringList swapped;
    bool ok = true;
    for (const QString &folder : {localAttachmentsFolder(), localPicturesFolder()}) {
        const QString incoming = incomingFolder(folder);
        const QString outgoing = outgoingFolder(folder);
        // A leftover from an interrupted swap would make the rename below fail, as a folder cannot
        // be renamed onto one that has contents.
        QDir(outgoing).removeRecursively();
        const bool hadFolder = QFileInfo::exists(folder);
        if (hadFolder && !QDir().rename(folder, outgoing)) {
            ok = false;
            break;
        }
        // On failure this folder gets its old contents back right here. It never enters `swapped`,
        // so the general undo below leaves it alone.
        if (!QDir().rename(incoming, folder)) {
            if (hadFolder)
                QDir().rename(outgoing, folder);
            ok = false;
            break;
        }
        // Only folders whose copy is in place are listed, because the undo deletes what it finds
        // under these names.
        swapped << folder;
    }
    // The swap itself on the disk before the old contents go: a power cut then finds one or the other whole.
    QSet<QString> parents;
    // The two folders may share a parent; the set makes sure it is synced once.
    for (const QString &folder : std::as_const(swapped))
        parents.insert(QFileInfo(folder).absolutePath());
    for (const QString &parent : std::as_const(parents))
        ok = ok && platform::core::syncFolderToDisk(parent);
    if (!ok) {
        // Back as they were: the swapped folders get their old contents again.
        for (const QString &folder : swapped) {
            // What is deleted here is only the copy; the files it was made from are still in the
            // container.
            QDir(folder).removeRecursively();
            QDir().rename(outgoingFolder(folder), folder);
        }
        discardCopiedCloudFiles();
        return platform::core::setError(error, filesError(QStringLiteral("The copied files could not be put in place.")));
    }
    for (const QString &folder : swapped)
        QDir(outgoingFolder(folder)).removeRecursively();
    return true;
}

void CoreDataControllerShared::discardCopiedCloudFiles()
{
    for (const QString &folder : {localAttachmentsFolder(), localPicturesFolder()}) {
        if (!folder.isEmpty())
            QDir(incomingFolder(folder)).removeRecursively();
    }
}

// Called once the copied folders are in place. It replaces both lists instead of adding to them:
// the new files become exactly these attachments, and deletions noted earlier are dropped.
void CoreDataControllerShared::finishedDownloadingAllCloudFiles(const QStringList &attachmentNames)
{
    QVariantList files;
    for (const QString &name : attachmentNames)
        files << name;
    SharedSettingController::sharedSettings().changeDropboxList([&](QVariantMap &list) {
        list.insert(NSManagedObjectQDBase::NewFilesKey, files);
        list.insert(NSManagedObjectQDBase::DeletedFilesKey, QVariantList());
        return true;
    });
}
