/*
 * Takes files off the disk once no record names them, in steps that survive a stop in between. A
 * caller collects entity and name pairs with noteFileOf, writes them with note before storing its
 * change, calls removeFilesNoLongerNamed afterwards and ends with forget. If the program stops
 * before the end, the note stays in the folder, and removeFilesNotedByEarlierRuns puts its pairs
 * through the same check in a later run. The database decides each time: a file that a live record
 * still names is kept, whatever the note says.
 */
#include "QuendelKit/Entities/PendingFileRemovals.h"
#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/NSManagedObjectQDBase.h"
#include "QuendelKit/Entities/PersonImage.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/SharedSettingController.h"
#include "platform/core/DiskSync.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/Predicate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QUuid>

#include <atomic>

using platform::store::ManagedObject;
using platform::store::ManagedObjectID;

namespace {
// This run of the program: its notes are its own deletions' while they are under way, never a stopped run's.
const QString &runName()
{
    // Made once per process and used as the start of each note's file name, which is how
    // removeFilesNotedByEarlierRuns tells this run's notes from older ones.
    static const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return name;
}

// The suffix is the only place where the kind of a note is kept; the later run reads it back to
// decide whether the Dropbox list may be told.
const QString NoteSuffix = QStringLiteral(".removals");
// A note of new files, whose records were not yet saved.
const QString NewFilesNoteSuffix = QStringLiteral(".additions");
} // namespace

void PendingFileRemovals::noteFileOf(ManagedObject *object, NamedFiles &files)
{
    // An attachment with an external URL is passed over, as its file is not in our folders. Names
    // that fail isSafeFileName are left out too, so no path for removal is built from them.
    if (auto *attachment = dynamic_cast<FileAttachments *>(object)) {
        if (attachment->fileExternalURL().isEmpty() && FileAttachments::isSafeFileName(attachment->fileName()))
            files.append({FileAttachments::EntityName, attachment->fileName()});
    } else if (auto *picture = dynamic_cast<PersonImage *>(object)) {
        if (FileAttachments::isSafeFileName(picture->fullImageFileName()))
            files.append({PersonImage::EntityName, picture->fullImageFileName()});
    }
}

void PendingFileRemovals::removeFilesNoLongerNamed(platform::store::ManagedObjectContext *context,
                                                   const NamedFiles &files, const QList<ManagedObjectID> &goneIDs,
                                                   bool neverListed)
{
    if (files.isEmpty() || !context)
        return;
    // Records in this set do not count as naming a file even if the fetch still returns them, and
    // neither do those marked deleted. If two attachments name a.pdf and one is gone, the other
    // keeps the file.
    const QSet<ManagedObjectID> gone(goneIDs.cbegin(), goneIDs.cend());
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    for (const auto &[entity, name] : files) {
        const bool attachment = entity == FileAttachments::EntityName;
        platform::store::FetchRequest request(entity);
        request.setPredicate(platform::store::Predicate::equal(
            attachment ? QStringLiteral("fileName") : QStringLiteral("fullImageFileName"), name));
        bool named = false;
        for (ManagedObject *object : context->executeFetchRequest(request))
            named = named || (!gone.contains(object->objectID()) && !object->isDeleted());
        if (named)
            continue;
        // Where the record's own deletion would have taken it from, and with the same notice to the Dropbox folder.
        const bool container = iCloudEnabledInApp();
        const QString path = attachment
                                 ? (container ? settings.urlForCloudAttachmentWithName(name).toLocalFile()
                                              : settings.pathForAttachmentWithName(name))
                                 : (container ? settings.urlForCloudPersonImageReferenceWithName(name).toLocalFile()
                                              : settings.pathForPersonReferenceWithName(name));
        // A file that is already gone is no error, so a note whose files were partly removed
        // before a stop can be worked through again.
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        if (!QFile::remove(path)) {
            QDLogError(
                QStringLiteral("PendingFileRemovals: the file of a deleted %1 could not be removed").arg(entity));
            continue;
        }
        if (attachment && !container && !neverListed && settings.isDropboxEnabled())
            NSManagedObjectQDBase::saveFileToDeleteInDropboxPlist(path);
    }
}

QString PendingFileRemovals::folder()
{
    // The name x is only a probe to learn the attachments' folder. If its path is /data/files/x,
    // the file's folder is /data/files, cdUp gives /data, and the notes go to
    // /data/PendingFileRemovals.
    const QString anyAttachment =
        SharedSettingController::sharedSettings().pathForAttachmentWithName(QStringLiteral("x"));
    if (anyAttachment.isEmpty())
        return QString();
    QDir folder = QFileInfo(anyAttachment).dir();
    return folder.cdUp() ? folder.filePath(QStringLiteral("PendingFileRemovals")) : QString();
}

QString PendingFileRemovals::note(const NamedFiles &files, bool newFiles)
{
    if (files.isEmpty())
        return QString();
    const QString notes = folder();
    if (notes.isEmpty() || !QDir().mkpath(notes))
        return QString();
    // Atomic, so notes written at the same time on different threads get different numbers and so
    // different files.
    static std::atomic<quint64> counter{0};
    const QString path = QDir(notes).filePath(QStringLiteral("%1-%2%3").arg(runName()).arg(++counter).arg(newFiles ? NewFilesNoteSuffix : NoteSuffix));
    QByteArray text;
    // One line per file: entity, tab, name, line feed. removeFilesNotedByEarlierRuns splits on the
    // same two characters.
    for (const auto &[entity, name] : files)
        text += entity.toUtf8() + '\t' + name.toUtf8() + '\n';
    // On the disk before the deletion is: a power cut after it must still find the note.
    QSaveFile written(path);
    // commit puts the finished file in place under its name, so no half-written note appears
    // there. The file is synced for its content and the folder for its entry; if a step fails, the
    // note is deleted and the caller gets an empty path, which forget accepts.
    if (!written.open(QIODevice::WriteOnly) || written.write(text) != text.size() || !written.commit() ||
        !platform::core::syncFileToDisk(path) || !platform::core::syncFolderToDisk(notes)) {
        QDLogError(QStringLiteral("PendingFileRemovals: the files of a deletion could not be noted in %1").arg(path));
        QFile::remove(path);
        return QString();
    }
    return path;
}

void PendingFileRemovals::forget(const QString &note)
{
    if (!note.isEmpty())
        QFile::remove(note);
}

void PendingFileRemovals::removeFilesNotedByEarlierRuns(platform::store::ManagedObjectContext *context)
{
    const QString notes = folder();
    if (!context || notes.isEmpty() || !QFileInfo(notes).isDir())
        return;
    const QStringList kinds{QStringLiteral("*") + NoteSuffix, QStringLiteral("*") + NewFilesNoteSuffix};
    for (const QString &name : QDir(notes).entryList(kinds, QDir::Files, QDir::Name)) {
        if (name.startsWith(runName()))
            continue;
        const QString path = QDir(notes).filePath(name);
        QFile read(path);
        if (!read.open(QIODevice::ReadOnly))
            continue;
        // Written by this program, but read as any file: only an attachment's or a picture's plain file name is
        // taken, and only when no record names it.
        NamedFiles files;
        int skipped = 0;
        for (const QByteArray &line : read.readAll().split('\n')) {
            // The line feed after the last entry leaves an empty piece at the end of the split,
            // which is not counted as damage.
            if (line.isEmpty())
                continue;
            const QList<QByteArray> parts = line.split('\t');
            const QString entity = parts.size() == 2 ? QString::fromUtf8(parts[0]) : QString();
            const QString file = parts.size() == 2 ? QString::fromUtf8(parts[1]) : QString();
            if ((entity == FileAttachments::EntityName || entity == PersonImage::EntityName) &&
                FileAttachments::isSafeFileName(file))
                files.append({entity, file});
            else
                ++skipped;
        }
        read.close();
        const bool newFiles = name.endsWith(NewFilesNoteSuffix);
        // No gone IDs are passed, because the store now shows how the stopped run ended: if its
        // deletion was stored, no record names the file and it goes; if not, the record is still
        // there and keeps it.
        context->performAndWait([&] { removeFilesNoLongerNamed(context, files, {}, newFiles); });
        QDLogInfo(QStringLiteral("PendingFileRemovals: the files of a deletion an earlier run stored are checked (%1)")
                      .arg(files.size()));
        // A note with lines that name no file of ours is damaged, or not ours: it is kept aside for a person to
        // look at, and never read again.
        if (skipped > 0) {
            // Never in place of a note kept aside before.
            QString aside = path + QStringLiteral(".damaged");
            // If x.removals.damaged is taken, the next names tried are x.removals.damaged-2, then
            // -3. These endings match neither pattern in `kinds`, so the scan passes them by.
            for (int n = 2; QFileInfo::exists(aside); ++n)
                aside = path + QStringLiteral(".damaged-%1").arg(n);
            const bool kept = QFile::rename(path, aside);
            QDLogError(QStringLiteral("PendingFileRemovals: %1 lines of %2 name no file of ours and were left alone; "
                                      "the note is %3")
                           .arg(skipped)
                           .arg(path, kept ? QStringLiteral("kept aside as ") + aside : QStringLiteral("removed")));
            // When the rename failed, the code falls through and the note is removed like a sound
            // one.
            if (kept)
                continue;
        }
        QFile::remove(path);
    }
}
