#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace platform::store {
class ManagedObject;
class ManagedObjectContext;
class ManagedObjectID;
} // namespace platform::store

// The files of attachments and pictures whose records are deleted: a record's file goes only once its deletion
// is stored, so a program stopped between the two (killed, or the power cut) would keep the file for good with
// no record naming it. The files are noted on the disk before the deletion is stored, in a note of this run of
// the program; the note goes once they are removed, and the next run takes up the notes a stopped run left.
class PendingFileRemovals
{
public:
    // Each file as its entity and its plain file name.
    using NamedFiles = QList<QPair<QString, QString>>;

    // Adds the file of an attachment (one kept in our folders) or of a picture; anything else adds nothing.
    static void noteFileOf(platform::store::ManagedObject *object, NamedFiles &files);
    // Removes each file no record of the context names (the records of goneIDs aside), on the context's queue.
    // A removed attachment is put on the Dropbox sync's list of deletions when that sync is on, unless
    // `neverListed` (a file whose record was never saved never reached the folder).
    static void removeFilesNoLongerNamed(platform::store::ManagedObjectContext *context, const NamedFiles &files,
                                         const QList<platform::store::ManagedObjectID> &goneIDs,
                                         bool neverListed = false);

    // Writes and flushes a note of the files before the deletion is stored. The note's path; empty when there is
    // nothing to note or it could not be written (the removal then goes on as before).
    // With `newFiles` the files are new ones whose records are about to be made: a stopped run's note of them
    // removes those no record names without a word to the Dropbox folder, which never had them.
    static QString note(const NamedFiles &files, bool newFiles = false);
    static void forget(const QString &note);
    // Takes up the notes of stopped runs: removes the files they name that no record names (on the context's
    // queue), and the notes. A note of the running program is never taken up: its deletion is under way.
    static void removeFilesNotedByEarlierRuns(platform::store::ManagedObjectContext *context);
    // Where the notes are kept: beside the attachments' folder.
    static QString folder();
};
