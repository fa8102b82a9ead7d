/*
 * Checks what attaching, renaming, reassigning and deleting a contact's files does to three things
 * that must agree: the records, the files in the attachments folder and the list kept for the
 * Dropbox sync. Source files are attached to the fixture's person through its context, and the
 * results are read back from that context, from the disk and from dropboxList(). What the store
 * itself holds is read through reread() with a fresh context, because the live one may also carry
 * unsaved state. Failures are made with a source that does not exist or with FullDisk, which makes
 * the store refuse a save until it is freed. Paths and names needed after a rename or deletion
 * have to be taken beforehand, since the record then gives the new name or is gone.
 */
#include "FilesFixture.h"

#include "tests/support/FullDisk.h"

#include "QuendelKit/Entities/DeferredFileRemoval.h"
#include "QuendelKit/Entities/PendingFileRemovals.h"

#include <QScopeGuard>

#include <QRegularExpression>

using platform::core::QDError;
using quendel::test::FilesTest;

namespace {

// Installed before any store of this program opens, so every store stands on it.
const bool g_fullDiskInstalled = (quendel::test::FullDisk::instance(), true);

// The disk has room again when the test ends, whatever it checked.
struct DiskFreedAtEnd
{
    // Runs at the end of the enclosing block, also when an ASSERT returns early. The tests below
    // put it in an inner block, so a later save in the same test has room again and the one shared
    // FullDisk is not left full for the next test.
    ~DiskFreedAtEnd() { quendel::test::FullDisk::instance().free(); }
};

// Has no anchors, so it can be put into a longer pattern through %1. It accepts upper-case hex
// digits alone: matching is case-sensitive by default, so a lower-case UUID would fail.
const QString Uuid = QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// Expects one attachment but cannot stop the test, as ASSERT works only in functions returning
// void. value(0) gives a null pointer for an empty list instead of reading past its end; with
// several attachments the test fails and the first is returned.
FileAttachments *only(Person *person)
{
    const QList<FileAttachments *> all = person->attachments();
    EXPECT_EQ(all.size(), 1);
    return all.value(0);
}

// Builds the path from the stored name, which carries the UUID, not from the display name in
// fileRenamedName(). It is worked out at each call, so after a rename it gives the new path; keep
// the result beforehand if the old one is needed.
QString localFile(const FileAttachments *attachment)
{
    return SharedSettingController::sharedSettings().pathForAttachmentWithName(attachment->fileName());
}

} // namespace

// The UUID goes in before the last dot, and only what follows that dot counts as the extension:
// archive.tar.gz becomes archive.tar-UUID.gz. A name without a dot gets the UUID at its end. Upper
// case, spaces and letters such as Ü are kept.
TEST_F(FilesTest, StoredNamesCarryANewUuidAndKeepTheExtension)
{
    struct Case
    {
        // What the user calls the file; pattern is the stored name expected for it, with %1 where
        // Uuid is filled in and its dots escaped so that they match only a dot.
        QString displayName;
        QString pattern;
    };
    const Case cases[] = {
        {QStringLiteral("Report.pdf"), QStringLiteral("^Report-%1\\.pdf$")},
        {QStringLiteral("notes"), QStringLiteral("^notes-%1$")},
        {QStringLiteral("archive.tar.gz"), QStringLiteral("^archive\\.tar-%1\\.gz$")},
        {QStringLiteral("Übersicht 2024.Docx"), QStringLiteral("^Übersicht 2024-%1\\.Docx$")},
    };
    // One record serves all the names, because only the returned strings are checked. Nothing is
    // attached and no file is made.
    auto *probe = insert<FileAttachments>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.displayName.toStdString());
        const QString first = probe->setupUniqueFilenameWithName(c.displayName);
        EXPECT_TRUE(QRegularExpression(c.pattern.arg(Uuid)).match(first).hasMatch()) << first.toStdString();
        EXPECT_NE(probe->setupUniqueFilenameWithName(c.displayName), first) << "every name gets a new UUID";
    }
}

// Follows one file through a working attach, then tries a source that is missing. The attach must
// save by itself, so there is no save(context) here before the checks.
TEST_F(FilesTest, AttachingOneFileCopiesItUnderItsStoredNameAndSaves)
{
    const QString picked = source(QStringLiteral("Report.pdf"), "%PDF report");
    QDError error;
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithURL(QUrl::fromLocalFile(picked), person, context.get(), &error))
        << error.toString().toStdString();
    FileAttachments *attachment = only(person);
    ASSERT_NE(attachment, nullptr);
    EXPECT_FALSE(context->hasChanges()) << "the attach saves";
    EXPECT_EQ(attachment->fileRenamedName(), QStringLiteral("Report.pdf"));
    EXPECT_EQ(attachment->fileCheckName(), QStringLiteral("Report.pdf"));
    // Only this form has its case folded, Report.pdf to report.pdf; the display name keeps the
    // user's capitals.
    EXPECT_EQ(attachment->fileNameNormalized(), QStringLiteral("report.pdf"));
    // Compared for equality with the fixture's clock, so a time taken from anywhere else would
    // fail here.
    EXPECT_EQ(attachment->createdAt(), clock->now());
    EXPECT_EQ(readFile(localFile(attachment)), QByteArray("%PDF report"));
    EXPECT_EQ(readFile(picked), QByteArray("%PDF report")) << "the user's file is copied, never moved";
    EXPECT_EQ(attachment->fullFileURL(), QUrl::fromLocalFile(localFile(attachment)));
    EXPECT_TRUE(dropboxList().isEmpty()) << "nothing is listed while the Dropbox sync is off";

    // Only the path is made, no file is written there. The message must then name the file without
    // its folder: gone.txt, not the whole path.
    const QString missing = sources.filePath(QStringLiteral("gone.txt"));
    EXPECT_FALSE(FileAttachments::createFileAttachmentWithURL(QUrl::fromLocalFile(missing), person, context.get(), &error));
    EXPECT_EQ(error.domain(), QuendelErrorDomain);
    EXPECT_EQ(error.code(), 1001);
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("There was a problem saving this file gone.txt. Please try later"));
}

// The data folder gets two files of its own, and files of the same names but other contents are
// attached. Comparing contents, not just existence, shows a replaced file as well as a removed
// one.
TEST_F(FilesTest, AttachingSeveralFilesStagesPrivatelySoProgramFilesSurvive)
{
    // Files the user happens to name like ours: none of ours may be replaced or removed.
    writeFile(QDir(dataFolder()).filePath(QStringLiteral("data.plist")), "our settings");
    writeFile(QDir(dataFolder()).filePath(QStringLiteral("Quendel.sqlite")), "our store");
    const QStringList picked = {source(QStringLiteral("data.plist"), "user plist"),
                                source(QStringLiteral("Quendel.sqlite"), "user database"),
                                source(QStringLiteral("photo.png"), "png bytes")};
    QDError error;
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithArray(picked, person, context.get(), true, &error))
        << error.toString().toStdString();
    EXPECT_EQ(readFile(QDir(dataFolder()).filePath(QStringLiteral("data.plist"))), QByteArray("our settings"));
    EXPECT_EQ(readFile(QDir(dataFolder()).filePath(QStringLiteral("Quendel.sqlite"))), QByteArray("our store"));
    // The folder name begins with a dot, so QDir::Hidden is needed: without it the listing would
    // skip a staging folder left behind and the check would pass regardless.
    EXPECT_TRUE(QDir(dataFolder()).entryList({QStringLiteral(".attach-*")}, QDir::Dirs | QDir::Hidden).isEmpty())
        << "the staging folder goes when the attach ends";
    EXPECT_EQ(person->attachments().size(), 3);
    QStringList contents;
    for (FileAttachments *attachment : person->attachments())
        contents << QString::fromUtf8(readFile(localFile(attachment)));
    // The order in which the contact returns its attachments is not relied on; sorting makes the
    // comparison independent of it.
    contents.sort();
    EXPECT_EQ(contents, (QStringList{QStringLiteral("png bytes"), QStringLiteral("user database"),
                                     QStringLiteral("user plist")}));
    for (const QString &path : picked)
        EXPECT_TRUE(QFile::exists(path)) << "copied, not moved: " << path.toStdString();
    // These two files were put into the data folder by this test, so it takes them away again.
    QFile::remove(QDir(dataFolder()).filePath(QStringLiteral("data.plist")));
    QFile::remove(QDir(dataFolder()).filePath(QStringLiteral("Quendel.sqlite")));
}

// The readable file stands first on purpose: a batch that saved file by file would have stored
// a.txt before it came to missing.txt. One bad file has to fail them all, with one message for the
// batch that names no single file.
TEST_F(FilesTest, ABatchWithAnUnreadableFileSavesNothing)
{
    const QStringList picked = {source(QStringLiteral("a.txt"), "a"), sources.filePath(QStringLiteral("missing.txt"))};
    QDError error;
    EXPECT_FALSE(FileAttachments::createFileAttachmentWithArray(picked, person, context.get(), true, &error));
    EXPECT_EQ(error.code(), 1001);
    EXPECT_EQ(error.localizedDescription(),
              QStringLiteral("There was a problem saving some of the files. Please try again later"));
    // Drops whatever the failed batch left unsaved in the live context. The check after it then
    // asks the store through a new context, which is where a partly saved batch would show.
    context->rollback();
    platform::store::ContextPtr fresh;
    EXPECT_TRUE(reread<Person>(person, fresh)->attachments().isEmpty()) << "nothing of the batch reached the store";
}

// Covers the places where a name could turn into a path: the check itself, the destination of an
// attach, a rename, and a stored name that is already in the record.
TEST_F(FilesTest, HostileNamesAreRefused)
{
    // Both kinds of slash are refused, also where the system does not treat a backslash as a
    // separator. The NUL is joined on as a QChar so that it sits inside the string, followed by x,
    // instead of ending a literal.
    const QStringList hostile = {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../data.plist"),
                                 QStringLiteral("/etc/passwd"), QStringLiteral("a/b"), QStringLiteral("a\\b"),
                                 QStringLiteral("nul") + QChar(0) + QStringLiteral("x")};
    for (const QString &name : hostile)
        EXPECT_FALSE(FileAttachments::isSafeFileName(name)) << name.toStdString();
    // Dots are refused only as a whole name. A leading dot, two dots between letters and the
    // single ellipsis character are plain names. So is data.plist: it can be a user's file name,
    // since the stored name gets a UUID and cannot collide with the program's own.
    for (const QString &name : {QStringLiteral("Report.pdf"), QStringLiteral(".hidden"), QStringLiteral("a..b"),
                                QStringLiteral("…"), QStringLiteral("data.plist")})
        EXPECT_TRUE(FileAttachments::isSafeFileName(name)) << name.toStdString();

    // A destination that names no plain file is refused before anything is made.
    const QString picked = source(QStringLiteral("x.txt"), "x");
    // The source is readable, so it is the destination, whose last part is "..", that must make
    // this attach fail.
    QDError error;
    EXPECT_FALSE(FileAttachments::createFileAttachmentWithURL(QUrl::fromLocalFile(picked),
                                                              QUrl::fromLocalFile(QStringLiteral("/tmp/..")), person,
                                                              context.get(), &error));
    EXPECT_EQ(error.code(), 1001);
    EXPECT_TRUE(person->attachments().isEmpty());

    // A rename to a path stays inside the folder or does not happen.
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithURL(QUrl::fromLocalFile(picked), person, context.get(), &error));
    FileAttachments *attachment = only(person);
    // Kept so that each refused rename can be compared with the name from before the loop. A
    // refusal must change neither the stored name nor the display name.
    const QString stored = attachment->fileName();
    for (const QString &name : {QStringLiteral("../escaped"), QStringLiteral("sub/dir"), QStringLiteral("..")}) {
        SCOPED_TRACE(name.toStdString());
        QDError renameError;
        EXPECT_FALSE(attachment->renameFileToNewName(name, &renameError));
        EXPECT_EQ(renameError.code(), FileAttachments::UnsafeNameError);
        EXPECT_EQ(attachment->fileName(), stored);
        EXPECT_EQ(attachment->fileRenamedName(), QStringLiteral("x.txt"));
    }
    // Exactly one file, under its old name: no refused rename moved it or left a second copy.
    EXPECT_EQ(attachmentFiles(), QStringList{stored});
    // The name looked for ends in .txt because a rename keeps the extension of the file, so
    // ../escaped would have arrived as escaped.txt.
    EXPECT_FALSE(QFile::exists(QDir(dataFolder()).filePath(QStringLiteral("escaped.txt"))));

    // A stored name that came from elsewhere and names a path locates nothing.
    attachment->setFileName(QStringLiteral("../data.plist"));
    // The setter takes the path without complaint; the refusal comes when the location is asked
    // for, as an empty URL. Callers of fullFileURL() therefore have to expect an empty one. The
    // change is never saved here.
    EXPECT_TRUE(attachment->fullFileURL().isEmpty());
}

// Two attachments may show the same name because the files lie under stored names with a UUID
// each. The second half renames to the name already shown, and then renames a file that has
// vanished.
TEST_F(FilesTest, RenamingOntoATakenNameKeepsBothFiles)
{
    QDError error;
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithArray(
        {source(QStringLiteral("Plan.txt"), "first plan"), source(QStringLiteral("Draft.txt"), "second draft")}, person,
        context.get(), true, &error));
    FileAttachments *plan = nullptr;
    FileAttachments *draft = nullptr;
    // Sorts the two records by display name, not by position in the list. The conditional picks
    // the pointer that is assigned to, so anything not called Plan.txt ends up in draft.
    for (FileAttachments *attachment : person->attachments())
        (attachment->fileRenamedName() == QStringLiteral("Plan.txt") ? plan : draft) = attachment;
    ASSERT_TRUE(plan && draft);
    const QString draftStored = draft->fileName();

    // The new name is given without an extension; the rename adds .txt from the file, which gives
    // Plan.txt as display name and Plan-UUID.txt as stored name.
    ASSERT_TRUE(draft->renameFileToNewName(QStringLiteral("Plan"), &error)) << error.toString().toStdString();
    EXPECT_EQ(draft->fileRenamedName(), QStringLiteral("Plan.txt"));
    EXPECT_NE(draft->fileName(), plan->fileName()) << "the display names match, the stored files never do";
    EXPECT_NE(draft->fileName(), draftStored);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Plan-%1\\.txt$").arg(Uuid)).match(draft->fileName()).hasMatch());
    EXPECT_EQ(readFile(localFile(plan)), QByteArray("first plan"));
    EXPECT_EQ(readFile(localFile(draft)), QByteArray("second draft"));
    // Uses the name saved before the rename, as localFile(draft) would already point at the new
    // file. Together with the count of two below, this shows a move and not a copy.
    EXPECT_FALSE(QFile::exists(SharedSettingController::sharedSettings().pathForAttachmentWithName(draftStored)));
    EXPECT_EQ(attachmentFiles().size(), 2);
    EXPECT_FALSE(context->hasChanges()) << "the rename saves";

    // The same display name again still moves the file to a new stored name.
    const QString before = draft->fileName();
    ASSERT_TRUE(draft->renameFileToNewName(QStringLiteral("Plan"), &error));
    EXPECT_NE(draft->fileName(), before);
    EXPECT_EQ(readFile(localFile(draft)), QByteArray("second draft"));

    // A file that is gone cannot be renamed; the record stays as it was.
    QFile::remove(localFile(draft));
    const QString lost = draft->fileName();
    EXPECT_FALSE(draft->renameFileToNewName(QStringLiteral("Other"), &error));
    // A file that cannot be moved gives the renaming error. When the file moves but the store
    // refuses the save, the message speaks of saving instead, as a later test checks.
    EXPECT_EQ(error.code(), 1002);
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("There was a problem renaming this file. Please try later"));
    EXPECT_EQ(draft->fileName(), lost);
    EXPECT_EQ(draft->fileRenamedName(), QStringLiteral("Plan.txt"));
}

// A link has no file in the attachments folder, so its stored name is the plain given name without
// a UUID. A rename sets stored and display name alike and adds no extension.
TEST_F(FilesTest, ExternalLinksAreNamesOnly)
{
    QDError error;
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithExternalFileURL(
        QUrl(QStringLiteral("https://example.org/a b")), QStringLiteral("Site"), person, context.get(), &error));
    FileAttachments *link = only(person);
    EXPECT_EQ(link->fileName(), QStringLiteral("Site"));
    // The address is stored in its encoded form: the space in "a b" becomes %20.
    EXPECT_EQ(link->fileExternalURL(), QStringLiteral("https://example.org/a%20b"));
    ASSERT_TRUE(link->renameFileToNewName(QStringLiteral("Homepage"), &error));
    EXPECT_EQ(link->fileName(), QStringLiteral("Homepage"));
    EXPECT_EQ(link->fileRenamedName(), QStringLiteral("Homepage"));
    context->deleteObject(link);
    save(context);
    EXPECT_TRUE(attachmentFiles().isEmpty());
    EXPECT_TRUE(dropboxList().isEmpty());
}

// Tries the deletion three ways with the same file. Only a save that reaches the store may remove
// it; a child context's save and a rollback must both leave it on the disk.
TEST_F(FilesTest, AFileGoesOnlyOnceItsDeletionIsSaved)
{
    QDError error;
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithURL(QUrl::fromLocalFile(source(QStringLiteral("keep.txt"), "k")),
                                                             person, context.get(), &error));
    FileAttachments *attachment = only(person);
    const QString path = localFile(attachment);
    ASSERT_TRUE(QFile::exists(path));

    // Deleted in an editor that is then discarded: the file stays.
    {
        // A child context stands for an editor with changes of its own. The record belongs to the
        // main context, so the editor has to look up its own object by ID before deleting it.
        auto editor = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
        editor->setParentContext(context);
        editor->deleteObject(editor->objectWithID(attachment->objectID()));
        EXPECT_TRUE(QFile::exists(path));
        ASSERT_TRUE(editor->save(&error)) << "a child's save reaches only its parent";
        EXPECT_TRUE(QFile::exists(path));
        // The child's save has put the deletion into the main context, where it is still unsaved.
        // The rollback drops it there, before it can reach the store.
        context->rollback();
    }
    EXPECT_TRUE(QFile::exists(path)) << "the deletion was never saved to the store";

    // Deleted and rolled back in the main context: the file stays.
    attachment = only(person);
    context->deleteObject(attachment);
    EXPECT_TRUE(QFile::exists(path)) << "nothing is removed before the save";
    context->rollback();
    EXPECT_TRUE(QFile::exists(path));

    // Deleted and saved, with the Dropbox sync on: the file goes and the deletion is listed.
    SharedSettingController::sharedSettings().setIsDropboxEnabled(true);
    attachment = only(person);
    // Read before the deletion, because the record can no longer be asked once the save is done.
    const QString name = attachment->fileName();
    context->deleteObject(attachment);
    save(context);
    EXPECT_FALSE(QFile::exists(path));
    // The sync was off when the file was attached, so the file was never listed as waiting for
    // upload. That is why its deletion is listed here; a file still waiting is just taken off the
    // upload list, as TheDropboxListFollowsNewAndRenamedFiles shows.
    EXPECT_EQ(dropboxList().value(NSManagedObjectQDBase::DeletedFilesKey).toStringList(), QStringList{name});
}

// A file goes after the save that stored its record's deletion. A program stopped between the two (killed, or
// the power cut) must not keep the file for good with no record naming it: it is noted on the disk before the
// save, and the next start removes it, with the same word to the Dropbox folder the removal would have sent.
TEST_F(FilesTest, AFileWhoseDeletionWasSavedGoesAtTheNextStartIfTheProgramStoppedBeforeRemovingIt)
{
    // The stop is imitated in two steps: a normal deletion runs with a hook that copies the note
    // at the critical moment, then file, note and empty Dropbox list are put back by hand and the
    // start-up removal is called.
    SharedSettingController::sharedSettings().setIsDropboxEnabled(true);
    QDError error;
    for (const char *name : {"gone.txt", "kept.txt"})
        ASSERT_TRUE(FileAttachments::createFileAttachmentWithURL(
            QUrl::fromLocalFile(source(QString::fromLatin1(name), name)), person, context.get(), &error));
    FileAttachments *gone = nullptr;
    FileAttachments *kept = nullptr;
    for (FileAttachments *attachment : person->attachments())
        (attachment->fileName().startsWith(QStringLiteral("gone")) ? gone : kept) = attachment;
    ASSERT_TRUE(gone && kept);
    // Paths and name are taken while the record still exists; the hook and all later checks work
    // from these copies.
    const QString gonePath = localFile(gone);
    const QString keptPath = localFile(kept);
    const QString goneName = gone->fileName();

    // What the disk holds at the moment the deletion is stored and its file not yet removed.
    QByteArray noteAtTheStop;
    bool fileThere = false;
    // The hook gets the path of the note file. Its contents have to be read at once, since a
    // finished removal deletes the note, and fileThere proves that the hook ran before the file
    // was removed.
    DeferredFileRemoval::setAfterSaveHookForTesting([&](const QString &note) {
        QFile read(note);
        if (read.open(QIODevice::ReadOnly))
            noteAtTheStop = read.readAll();
        fileThere = QFileInfo::exists(gonePath);
    });
    // The hook holds references to local variables of this test. Clearing it on every way out,
    // early ASSERT returns included, keeps a later save in another test from writing to variables
    // that no longer exist.
    const auto hook = qScopeGuard([] { DeferredFileRemoval::setAfterSaveHookForTesting({}); });
    context->deleteObject(gone);
    save(context);
    ASSERT_TRUE(fileThere);
    EXPECT_FALSE(QFileInfo::exists(gonePath));
    const QDir notes(PendingFileRemovals::folder());
    EXPECT_TRUE(notes.entryList(QDir::Files).isEmpty()) << "a finished removal leaves no note";

    // The run that stopped there: its note and the file are on the disk, the deletion is stored, and the Dropbox
    // folder was never told.
    ASSERT_TRUE(noteAtTheStop.contains(goneName.toUtf8())) << "nothing on the disk says the file is to go";
    EXPECT_FALSE(noteAtTheStop.contains("kept")) << "a file whose record stays is noted";
    // Makes the notes folder itself if it is not there, so that the note can be written into it.
    ASSERT_TRUE(notes.mkpath(QStringLiteral(".")));
    writeFile(gonePath, "gone.txt");
    writeFile(notes.filePath(QStringLiteral("an-earlier-run-1.removals")), noteAtTheStop);
    // The normal deletion above has already listed the file. Emptying the list makes sure that the
    // entry found below comes from the start-up removal.
    platform::core::PropertyList::writeFile(QVariantMap(), SharedSettingController::sharedSettings().dropboxFile());

    PendingFileRemovals::removeFilesNotedByEarlierRuns(context.get());
    EXPECT_FALSE(QFileInfo::exists(gonePath)) << "the stopped run's file stays with no record naming it";
    EXPECT_TRUE(QFileInfo::exists(keptPath));
    EXPECT_EQ(dropboxList().value(NSManagedObjectQDBase::DeletedFilesKey).toStringList(), QStringList{goneName});
    EXPECT_TRUE(notes.entryList(QDir::Files).isEmpty()) << "the stopped run's note is done with";

    // A stopped run's new file, copied in for a record it never saved: it goes too, and the Dropbox folder, which
    // never had it, is not asked to delete it.
    const QString unsaved = localFile(kept).replace(kept->fileName(), QStringLiteral("new-unsaved.txt"));
    // The path is the kept file's with the last part exchanged, so the new file lies in the same
    // folder as real attachments, though no record names it.
    writeFile(unsaved, "new");
    // An additions note has one line per file: the record type, a tab, then the stored name. The
    // removals note above needs no format here, as it is written back just as the hook caught it.
    writeFile(notes.filePath(QStringLiteral("an-earlier-run-2.additions")), "FileAttachments\tnew-unsaved.txt\n");
    PendingFileRemovals::removeFilesNotedByEarlierRuns(context.get());
    EXPECT_FALSE(QFileInfo::exists(unsaved)) << "a stopped run's new file stays with no record naming it";
    // Still the one name from the removals note: files from an additions note are deleted without
    // a word to the Dropbox list.
    EXPECT_EQ(dropboxList().value(NSManagedObjectQDBase::DeletedFilesKey).toStringList(), QStringList{goneName});
    EXPECT_TRUE(notes.entryList(QDir::Files).isEmpty());
}

// Follows one file that is attached, renamed and deleted before any upload. The list must end up
// as if the file had never been there, since the Dropbox folder knows nothing of it.
TEST_F(FilesTest, TheDropboxListFollowsNewAndRenamedFiles)
{
    SharedSettingController::sharedSettings().setIsDropboxEnabled(true);
    QDError error;
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithURL(QUrl::fromLocalFile(source(QStringLiteral("a.txt"), "a")),
                                                             person, context.get(), &error));
    FileAttachments *attachment = only(person);
    // A newly attached file is listed by its full path, but after a rename by its stored name
    // alone, so code that reads this list meets both forms.
    EXPECT_EQ(dropboxList().value(NSManagedObjectQDBase::NewFilesKey).toStringList(), QStringList{localFile(attachment)});
    ASSERT_TRUE(attachment->renameFileToNewName(QStringLiteral("b"), &error));
    EXPECT_EQ(dropboxList().value(NSManagedObjectQDBase::NewFilesKey).toStringList(), QStringList{attachment->fileName()})
        << "a file waiting for upload is listed under its new name";
    // A rename entry would ask for a change to a file that was never uploaded; the changed upload
    // entry is enough.
    EXPECT_FALSE(dropboxList().contains(NSManagedObjectQDBase::RenamedFilesKey));
    context->deleteObject(attachment);
    save(context);
    EXPECT_TRUE(dropboxList().value(NSManagedObjectQDBase::NewFilesKey).toList().isEmpty());
    EXPECT_FALSE(dropboxList().contains(NSManagedObjectQDBase::DeletedFilesKey))
        << "a file never uploaded leaves neither an upload nor a deletion";
}

TEST_F(FilesTest, ReassigningMovesTheAttachmentToTheOtherContact)
{
    QDError error;
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithURL(QUrl::fromLocalFile(source(QStringLiteral("a.txt"), "a")),
                                                             person, context.get(), &error));
    FileAttachments *attachment = only(person);
    // The second contact is inserted but not saved here, so the check for no changes also shows
    // that reassigning stores the new contact along with the move.
    auto *other = insert<Person>();
    attachment->reassignToPerson(other);
    EXPECT_FALSE(context->hasChanges());
    EXPECT_TRUE(person->attachments().isEmpty());
    EXPECT_EQ(other->attachments(), QList<FileAttachments *>{attachment});
}

// An attach that fails leaves nothing behind: neither a record that a later save would store without its
// file, nor a file that no record names.
namespace {

// The two ways an attach fails: a picked file is gone, or the store cannot take the save.
struct FailedAttach
{
    // Names the case in failure output and doubles as the last name set before the later save. In
    // each row just one of the two flags is true, so a failure has one cause.
    const char *name;
    bool fileGone;
    bool diskFull;
};
const FailedAttach failedAttaches[] = {
    {"a picked file is gone", true, false},
    {"the store cannot take the save", false, true},
};

} // namespace

TEST_F(FilesTest, AnAttachThatFailsLeavesNeitherRecordNorFile)
{
    for (const FailedAttach &c : failedAttaches) {
        SCOPED_TRACE(c.name);
        const QString picked = c.fileGone ? sources.filePath(QStringLiteral("gone.txt"))
                                               : source(QStringLiteral("Report.txt"), "report");
        QDError error;
        {
            // Declared before the disk is filled, in a block that ends right after the attach: the
            // save further down must succeed, or it would prove nothing about leftover records.
            DiskFreedAtEnd freed;
            if (c.diskFull)
                quendel::test::FullDisk::instance().fill(storePath(), 0);
            EXPECT_FALSE(FileAttachments::createFileAttachmentWithURL(QUrl::fromLocalFile(picked), person,
                                                                      context.get(), &error));
        }
        EXPECT_EQ(error.code(), 1001);
        // The test does no rollback first, so the failed attach itself has to take its record out
        // of the live context.
        EXPECT_TRUE(person->attachments().isEmpty()) << "the failed attach's record left the contact";
        EXPECT_TRUE(attachmentFiles().isEmpty()) << attachmentFiles().join(QLatin1Char(' ')).toStdString();

        // The next save, of something else, stores no attachment either.
        person->setLastName(QString::fromLatin1(c.name));
        // The changed last name gives this save something to write. A record left over from the
        // failed attach would be stored with it and show up in the fresh context below.
        save(context);
        platform::store::ContextPtr fresh;
        EXPECT_TRUE(reread<Person>(person, fresh)->attachments().isEmpty());
    }
}

// Several files attached with a given date, moved rather than copied: when one cannot be moved, or the store
// refuses the save, the attach fails as a whole. No record stays to be stored by a later save without its file,
// and every file moved in goes back where the user had it.
TEST_F(FilesTest, AFailedAttachOfSeveralFilesWithADatePutsEveryFileBack)
{
    const QDateTime when(QDate(2024, 3, 1), QTime(9, 30), Qt::UTC);
    for (const FailedAttach &c : failedAttaches) {
        SCOPED_TRACE(c.name);
        // The first file can be moved in both cases, so in the round with the missing file there
        // may already be one move to undo when the second file fails.
        const QString first = source(QStringLiteral("Minutes.txt"), "the minutes");
        const QString second =
            c.fileGone ? sources.filePath(QStringLiteral("gone.txt")) : source(QStringLiteral("Budget.txt"), "the budget");
        QDError error;
        {
            DiskFreedAtEnd freed;
            if (c.diskFull)
                quendel::test::FullDisk::instance().fill(storePath(), 0);
            EXPECT_FALSE(FileAttachments::createFileAttachmentWithFilesArray({first, second}, person, context.get(),
                                                                             true, when, &error));
        }
        EXPECT_FALSE(error.isNull());
        EXPECT_TRUE(person->attachments().isEmpty()) << "a record of the failed attach stayed with the contact";
        EXPECT_TRUE(attachmentFiles().isEmpty()) << attachmentFiles().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(QFileInfo::exists(first)) << "the moved file did not go back where it lay";
        // In the other case the second file never existed, so there is nothing that could come
        // back.
        if (!c.fileGone) {
            EXPECT_TRUE(QFileInfo::exists(second));
        }

        person->setLastName(QString::fromLatin1(c.name));
        save(context);
        platform::store::ContextPtr fresh;
        EXPECT_TRUE(reread<Person>(person, fresh)->attachments().isEmpty());
        // Clears the sources so that the next round starts with its own files. Removing gone.txt,
        // which is not there, merely returns false.
        QFile::remove(first);
        QFile::remove(second);
    }
}

// A rename the store refuses leaves the record and its file as they were, so what the store holds always names
// the file that is there, whether or not the program ends before another save.
TEST_F(FilesTest, ARenameTheStoreRefusesLeavesTheNameAndTheFileAsTheyWere)
{
    // Runs the same refusal without and with the Dropbox sync, because a rename has one more thing
    // to leave untouched when the sync is on.
    for (const bool dropbox : {false, true}) {
        SCOPED_TRACE(dropbox ? "with the Dropbox sync on" : "with the Dropbox sync off");
        // Off during the attach, so the file is not listed as a new upload. The wanted setting
        // comes afterwards, and the list is emptied, so any entry found after the rename must come
        // from the rename.
        SharedSettingController::sharedSettings().setIsDropboxEnabled(false);
        QDError error;
        ASSERT_TRUE(FileAttachments::createFileAttachmentWithArray({source(QStringLiteral("Plan.txt"), "the plan")},
                                                                   person, context.get(), true, &error));
        FileAttachments *plan = only(person);
        ASSERT_NE(plan, nullptr);
        const QString stored = plan->fileName();
        SharedSettingController::sharedSettings().setIsDropboxEnabled(dropbox);
        platform::core::PropertyList::writeFile(QVariantMap(), SharedSettingController::sharedSettings().dropboxFile());
        {
            DiskFreedAtEnd freed;
            quendel::test::FullDisk::instance().fill(storePath(), 0);
            EXPECT_FALSE(plan->renameFileToNewName(QStringLiteral("Budget"), &error));
        }
        // The file itself could be renamed, so the message speaks of saving and not of renaming.
        EXPECT_EQ(error.localizedDescription(), QStringLiteral("There was a problem saving this file. Please try later"));
        EXPECT_EQ(plan->fileName(), stored);
        EXPECT_EQ(plan->fileRenamedName(), QStringLiteral("Plan.txt"));
        EXPECT_EQ(attachmentFiles(), QStringList{stored}) << "the file is back under the name the store holds";
        EXPECT_EQ(readFile(localFile(plan)), QByteArray("the plan"));
        EXPECT_TRUE(dropboxList().isEmpty()) << "no rename is noted for a Dropbox save";

        // The program ends here: what the store holds names the file that is there.
        platform::store::ContextPtr fresh;
        // Reads the record anew from the store and looks for the file under that name, just as a
        // restarted program would.
        auto *kept = reread<FileAttachments>(plan, fresh);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->fileName(), stored);
        EXPECT_TRUE(QFileInfo::exists(localFile(kept)));

        // Or it goes on: the next save does not take the refused name either.
        person->setLastName(QStringLiteral("Later"));
        save(context);
        platform::store::ContextPtr later;
        EXPECT_EQ(reread<FileAttachments>(plan, later)->fileName(), stored);

        // The next round calls only() and compares the whole folder, so neither this record nor
        // its file may remain. The loop below also sweeps up files that a failed round left under
        // another name.
        context->deleteObject(plan);
        save(context);
        for (const QString &file : attachmentFiles())
            QFile::remove(QDir(attachmentsFolder()).filePath(file));
    }

    // A link has no file; its name stays as it was all the same.
    QDError error;
    // The sync is still on from the last round. With no file to move back, only the names in the
    // record can go wrong here.
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithExternalFileURL(QUrl(QStringLiteral("https://example.org/plan")),
                                                                        QStringLiteral("Plan"), person, context.get(),
                                                                        &error));
    FileAttachments *link = only(person);
    ASSERT_NE(link, nullptr);
    {
        DiskFreedAtEnd freed;
        quendel::test::FullDisk::instance().fill(storePath(), 0);
        EXPECT_FALSE(link->renameFileToNewName(QStringLiteral("Budget"), &error));
    }
    EXPECT_EQ(link->fileRenamedName(), QStringLiteral("Plan"));
    person->setLastName(QStringLiteral("After the link"));
    save(context);
    platform::store::ContextPtr fresh;
    EXPECT_EQ(reread<FileAttachments>(link, fresh)->fileRenamedName(), QStringLiteral("Plan"));
}

// The next unit starts at 1023, not 1024. So 1022 stays "1022 bytes", while 1023 / 1024 = 0.999 is
// rounded to "1.0 KB". Plain bytes have no decimal and no singular form.
TEST(FileSizeText, BytesThenOneDecimalInTheNextUnit)
{
    // 1046528 is 1022 * 1024 and stays in KB. 5 * 1048576 + 524288 is five and a half MB. GB is
    // the last unit, so 2199023255552 bytes are shown as 2048.0 GB.
    const std::pair<quint64, const char *> cases[] = {
        {0, "0 bytes"},          {1, "1 bytes"},
        {1022, "1022 bytes"},    {1023, "1.0 KB"},
        {1024, "1.0 KB"},        {1536, "1.5 KB"},
        {1046528, "1022.0 KB"},  {1047552, "1.0 MB"}, // 1023 KB is no longer below 1023: the next unit
        {1048576, "1.0 MB"},     {5 * 1048576ull + 524288, "5.5 MB"},
        {1073741824, "1.0 GB"},  {2199023255552ull, "2048.0 GB"},
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(FileAttachments::stringFromFileSize(bytes), QString::fromLatin1(text)) << bytes;
}

// The answer depends on the extension alone, in any case, and no file has to exist under /x/.
// Neither jpeg, unlike jpg, nor a name that is just "pdf" without a dot counts.
TEST(FileThumbnails, OnlyTheFiveKindsShowTheirThumbnail)
{
    const std::pair<const char *, bool> cases[] = {
        {"a.pdf", true},  {"a.Png", true},   {"a.JPG", true}, {"a.txt", true}, {"a.rtf", true},
        {"a.jpeg", false}, {"a.docx", false}, {"pdf", false},  {"a.", false},
    };
    for (const auto &[name, shown] : cases)
        EXPECT_EQ(FileAttachments::showFileThumbnailForFileURL(QUrl::fromLocalFile(QStringLiteral("/x/") + name)), shown)
            << name;
}

// Sets up one attachment with its file, one without, a link and a picture whose file was never
// written. Only the second and the last are to be downloaded: a link has no file to miss.
TEST_F(FilesTest, MissingFilesAreListedForDownloadAttachmentsFirst)
{
    QDError error;
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithArray(
        {source(QStringLiteral("here.txt"), "h"), source(QStringLiteral("gone.txt"), "g")}, person, context.get(), true,
        &error));
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithExternalFileURL(QUrl(QStringLiteral("https://example.org")),
                                                                         QStringLiteral("Link"), person, context.get(),
                                                                         &error));
    FileAttachments *gone = nullptr;
    for (FileAttachments *attachment : person->attachments()) {
        if (attachment->fileRenamedName() == QStringLiteral("gone.txt"))
            gone = attachment;
    }
    ASSERT_NE(gone, nullptr);
    // Takes the file away behind the record's back, which leaves the state of a record that has
    // arrived without its file.
    QFile::remove(localFile(gone));
    auto *picture = insert<PersonImage>();
    picture->setFullImageFileName(QStringLiteral("P.jpg"));
    save(context);

    const platform::cloud::RecordZoneID zone(QStringLiteral("QDCloudKitPrivateZoneName"));
    const QList<platform::cloud::RecordID> missing =
        FileAttachments::fileAttachmentsToDownloadForCloudKitWithContext(context.get(), zone);
    // Without this, two empty IDs could be equal and the comparison below would pass without
    // showing which record was meant.
    ASSERT_FALSE(gone->cloudKitID().isEmpty());
    EXPECT_EQ(missing, (QList<platform::cloud::RecordID>{platform::cloud::RecordID(gone->cloudKitID(), zone),
                                                          platform::cloud::RecordID(picture->cloudKitID(), zone)}));
    EXPECT_EQ(FileAttachments::loadAllFileNamesWithContext(context.get()).size(), 3);
}

// Both sides are limited to 1024, not just the width, and the proportions are kept. 2048 x 1024 is
// halved; 600 x 3000 is bound by its height, and 600 * 1024 / 3000 = 204.8 is cut to 204. A
// smaller picture such as 40 x 30 is not enlarged.
TEST_F(FilesTest, PreviewsShowThePictureAtMost1024Wide)
{
    const std::pair<QSize, QSize> cases[] = {
        {QSize(40, 30), QSize(40, 30)},
        {QSize(2048, 1024), QSize(1024, 512)},
        {QSize(600, 3000), QSize(204, 1024)},
    };
    for (const auto &[size, shown] : cases) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        // The same path is written again in each round, which works because the attachment has its
        // own copy of the picture.
        const QString path = sources.filePath(QStringLiteral("p.png"));
        ASSERT_TRUE(image.save(path));
        QDError error;
        ASSERT_TRUE(FileAttachments::createFileAttachmentWithURL(QUrl::fromLocalFile(path), person, context.get(), &error));
        FileAttachments *attachment = person->attachments().last();
        EXPECT_EQ(attachment->filePreviewImage().size(), shown);
        EXPECT_EQ(attachment->previewItemURL(), attachment->fullFileURL());
        EXPECT_EQ(attachment->previewItemTitle(), QStringLiteral("p.png"));
        // Deleted and saved so that the next round's last() can only be the attachment it has just
        // made.
        context->deleteObject(attachment);
        save(context);
    }
    // A file whose kind shows no thumbnail, or that is no picture, gets an icon (when the theme has one).
    QDError error;
    // The name has one of the extensions that show a thumbnail, so it is the content, which is no
    // picture, that must lead to the icon.
    ASSERT_TRUE(FileAttachments::createFileAttachmentWithURL(QUrl::fromLocalFile(source(QStringLiteral("fake.png"), "text")),
                                                             person, context.get(), &error));
    const QImage icon = person->attachments().last()->filePreviewImage();
    EXPECT_TRUE(icon.isNull() || icon.width() <= 128) << "never the 1024 thumbnail of a file that holds no picture";
}
