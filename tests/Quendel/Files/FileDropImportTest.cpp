/*
 * Checks how dropped files and mail messages become a contact's attachments. The name tests need
 * no store, while the others run on the fixture's contacts and compare the records, the stored
 * files and the user's own files. An import ends through a callback, so the helpers start it and
 * keep the event loop turning until the result arrives. Two tests hook the disk sync watcher,
 * which is called in the middle of a copy, to see which thread is at work or to change the data at
 * that moment; the hook is global and must be taken out before their local variables go.
 */
#include "FilesTestFixture.h"

#include "Classes/FileDropImport.h"

#include "platform/core/DiskSync.h"
#include "platform/core/NotificationCenter.h"
#include "platform/store/StoreNotifications.h"

#include <QMimeData>
#include <QScopeGuard>
#include <QThread>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <mutex>
#include <optional>

using files_test::FilesPaneTest;

namespace {

// Works on its own copy of the list, so that contents can be compared where the order shown does
// not matter.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// An import run to its end, as the window's thread sees it: the copies on a worker, the records on its queue.
template <typename Start>
FileDropImport::Result imported(Start start)
{
    // Stays empty until the callback has run, which tells an import that never ended from one that
    // ended with nothing added.
    std::optional<FileDropImport::Result> result;
    // The callback writes to a local variable by reference, so it has to run before this function
    // returns; the wait below sees to that.
    start([&](const FileDropImport::Result &done) { result = done; });
    // The wait processes events, which the import needs to finish its work on this thread.
    // Blocking here without them would hold it up until the 20 seconds are over.
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 20000)) << "the import never ended";
    // After a timeout the caller gets a default result, so its own checks still run and fail in
    // the ordinary way.
    return result.value_or(FileDropImport::Result());
}

// The caller keeps ownership of the data and deletes it after this returns, so the data outlives
// the whole import.
FileDropImport::Result importData(const QMimeData *data, Person *person, const FileDropImport::ContextPtr &context)
{
    return imported([&](auto done) { FileDropImport::importMimeData(data, person, context, done); });
}

FileDropImport::Result importFiles(const QStringList &paths, Person *person, const FileDropImport::ContextPtr &context)
{
    return imported([&](auto done) { FileDropImport::importPaths(paths, person, context, done); });
}

} // namespace

TEST(FileDropImportNames, HostileAndOddNamesBecomeOnePlainName)
{
    struct Case
    {
        QString given;
        QString expected;
    };
    // Separators turn into underscores and dots stay, so "../../etc/passwd" becomes
    // ".._.._etc_passwd", one name instead of a path. Control characters and U+202E, which
    // reverses the display of the text after it, are dropped, and blanks at the ends are trimmed.
    // Where nothing usable is left, or only "." or "..", the name is "File".
    const Case cases[] = {
        {QStringLiteral("Report.pdf"), QStringLiteral("Report.pdf")},
        {QStringLiteral(".."), QStringLiteral("File")},
        {QStringLiteral("."), QStringLiteral("File")},
        {QString(), QStringLiteral("File")},
        {QStringLiteral("../../etc/passwd"), QStringLiteral(".._.._etc_passwd")},
        {QStringLiteral("a\\b.txt"), QStringLiteral("a_b.txt")},
        {QStringLiteral("bad\nname\r\t\x01.txt"), QStringLiteral("badname.txt")},
        {QStringLiteral("  spaced.txt  "), QStringLiteral("spaced.txt")},
        {QStringLiteral("\x7f\x1b"), QStringLiteral("File")},
        {QStringLiteral("right\u202Etxt.exe"), QStringLiteral("righttxt.exe")},
        {QStringLiteral("nul") + QChar(0) + QStringLiteral(".txt"), QStringLiteral("nul.txt")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given.toStdString());
        const QString clean = FileDropImport::sanitizedFileName(c.given);
        EXPECT_EQ(clean, c.expected);
        // Cleaning and checking are separate functions and have to agree: a cleaned name that the
        // attachments refused could never be stored.
        EXPECT_TRUE(FileAttachments::isSafeFileName(clean));
    }
}

TEST(FileDropImportNames, VeryLongNamesAreCutKeepingTheExtensionAndWholeCharacters)
{
    const QString longAscii = QString(300, QLatin1Char('a')) + QStringLiteral(".pdf");
    const QString cut = FileDropImport::sanitizedFileName(longAscii);
    // The limit counts UTF-8 bytes, not characters, hence the conversion before measuring.
    EXPECT_LE(cut.toUtf8().size(), FileDropImport::MaxNameBytes);
    EXPECT_TRUE(cut.endsWith(QStringLiteral(".pdf")));
    EXPECT_TRUE(cut.startsWith(QStringLiteral("aaaa")));

    // Four bytes a character: the cut never splits one.
    QString emoji;
    // A hundred characters make 400 bytes in UTF-8 but 200 units in the QString, as each takes a
    // surrogate pair.
    for (int i = 0; i < 100; ++i)
        emoji += QString::fromUtf8("\xF0\x9F\x93\x84");
    const QString cutEmoji = FileDropImport::sanitizedFileName(emoji + QStringLiteral(".txt"));
    EXPECT_LE(cutEmoji.toUtf8().size(), FileDropImport::MaxNameBytes);
    EXPECT_TRUE(cutEmoji.endsWith(QStringLiteral(".txt")));
    // Half a surrogate pair cannot be written as UTF-8 and would come back as a replacement
    // character, so an unchanged round trip proves that the pairs are whole.
    EXPECT_EQ(QString::fromUtf8(cutEmoji.toUtf8()), cutEmoji) << "no broken surrogate pair";
    // Without the four units of ".txt" only pairs may remain, so the rest has to be an even
    // number.
    EXPECT_EQ((cutEmoji.size() - 4) % 2, 0);

    // A silly long "extension" is not kept as one.
    const QString dots = QStringLiteral("x.") + QString(300, QLatin1Char('b'));
    // Keeping all 300 letters as an extension would break the limit by itself, so here the end of
    // the name may be cut too.
    EXPECT_LE(FileDropImport::sanitizedFileName(dots).toUtf8().size(), FileDropImport::MaxNameBytes);
}

TEST(FileDropImportNames, MailMessagesAreNamedAfterTheirDecodedSubject)
{
    struct Case
    {
        QByteArray message;
        QString expected;
    };
    // Both encoded forms are covered: B is base64, while in Q "=E9" is one byte of the named
    // character set and "_" a space. A header line that starts with a blank continues the one
    // before, and the break shrinks to a single space. The blank line ends the headers, so a
    // "Subject:" after it is body text. Without a usable subject the name is "Message.eml".
    const Case cases[] = {
        {"From: a@example.org\r\nSubject: Lunch on Friday\r\n\r\nBody", QStringLiteral("Lunch on Friday.eml")},
        {"Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\n\nHi", QStringLiteral("Grüße aus Köln.eml")},
        {"Subject: =?iso-8859-1?Q?Caf=E9_au_lait?=\n\n", QStringLiteral("Café au lait.eml")},
        {"Subject: A long\r\n subject line\r\n\r\n", QStringLiteral("A long subject line.eml")},
        {"Subject: ../../secret/plans\n\n", QStringLiteral(".._.._secret_plans.eml")},
        {"Subject: \x01\x02\n\n", QStringLiteral("Message.eml")},
        {"From: a@example.org\n\nSubject: not a header", QStringLiteral("Message.eml")},
        {QByteArray(), QStringLiteral("Message.eml")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        EXPECT_EQ(FileDropImport::mailMessageFileName(c.message), c.expected);
    }
    const QByteArray longSubject = "Subject: " + QByteArray(400, 'z') + "\n\n";
    const QString name = FileDropImport::mailMessageFileName(longSubject);
    // The 400 letters must be cut far enough to leave room for ".eml" within the limit.
    EXPECT_LE(name.toUtf8().size(), FileDropImport::MaxNameBytes);
    EXPECT_TRUE(name.endsWith(QStringLiteral(".eml")));
}

TEST_F(FilesPaneTest, DroppedFilesAreCopiedUnderCleanNamesAndTheUsersFilesStay)
{
    const QString plain = source(QStringLiteral("Plan.txt"), "the plan");
    const QString odd = source(QStringLiteral("odd\tname\x01.txt"), "odd");
    const QString longName = source(QString(240, QLatin1Char('L')) + QStringLiteral(".txt"), "long");
    auto *data = new QMimeData;
    // The web address is passed over: it is neither added nor reported as a failure, so four URLs
    // give three files and a result that is still ok.
    data->setUrls({QUrl::fromLocalFile(plain), QUrl::fromLocalFile(odd), QUrl::fromLocalFile(longName),
                   QUrl(QStringLiteral("https://example.org/not-a-file.txt"))});
    const FileDropImport::Result result = importData(data, alice, context);
    delete data;
    EXPECT_TRUE(result.ok()) << result.failedNames.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(result.added, 3);
    EXPECT_FALSE(context->hasChanges()) << "each file is saved";
    const QStringList names = shownNames(alice);
    ASSERT_EQ(names.size(), 3);
    EXPECT_TRUE(names.contains(QStringLiteral("Plan.txt")));
    EXPECT_TRUE(names.contains(QStringLiteral("oddname.txt")));
    for (const QString &name : names)
        EXPECT_LE(name.toUtf8().size(), FileDropImport::MaxNameBytes) << name.toStdString();
    // Ties the cleaned name to the right content, which a mix-up between the three copies would
    // break.
    EXPECT_EQ(contentOf(fileNamed(alice, QStringLiteral("oddname.txt"))), QByteArray("odd"));
    EXPECT_EQ(storedFiles().size(), 3);
    for (const QString &path : {plain, odd, longName})
        EXPECT_TRUE(QFile::exists(path)) << "the user's own file is never moved or removed";
}

TEST_F(FilesPaneTest, EveryFileThatFailsIsReportedAndLeavesNothingBehind)
{
    const QString good = source(QStringLiteral("good.txt"), "good");
    const QString missing = sources.filePath(QStringLiteral("gone.pdf"));
    const QString folder = sources.filePath(QStringLiteral("a folder"));
    QDir().mkpath(folder);
    // The missing file comes first, so this also shows that a failure does not stop the files
    // after it. The failed names keep the order in which the paths were given.
    const FileDropImport::Result result = importFiles({missing, good, folder}, bob, context);
    EXPECT_EQ(result.added, 1);
    EXPECT_EQ(result.failedNames, (QStringList{QStringLiteral("gone.pdf"), QStringLiteral("a folder")}));
    EXPECT_FALSE(result.lastError.isNull());
    EXPECT_EQ(shownNames(bob), QStringList{QStringLiteral("good.txt")});
    EXPECT_TRUE(context->insertedObjects().isEmpty()) << "no half-made record waits for the next save";
    EXPECT_EQ(storedFiles().size(), 1);

    const QString message = FileDropImport::failureMessage(result);
    EXPECT_TRUE(message.contains(QStringLiteral("gone.pdf")));
    EXPECT_TRUE(message.contains(QStringLiteral("a folder")));
    FileDropImport::reportFailures(result, nullptr);
    ASSERT_FALSE(platform::ui::AlertPresenter::shared().shownAlerts().isEmpty());
    EXPECT_EQ(platform::ui::AlertPresenter::shared().shownAlerts().last().spec.informativeText, message);
}

// A dropped file may be large: it is copied and flushed to the disk off the window's thread, and before its
// record is saved, so the window keeps answering and a power cut after the save finds the whole file.
TEST_F(FilesPaneTest, ADroppedFileIsFlushedToTheDiskOffTheWindowsThreadBeforeItsRecordIsSaved)
{
    // 1 << 20 is 1,048,576 bytes, enough to make the copy real work.
    const QString film = source(QStringLiteral("Film.mov"), QByteArray(1 << 20, 'f'));
    // What was true at the moment of one flush: which thread made it, and whether the context had
    // already saved.
    struct Flush
    {
        bool onWindowsThread = false;
        bool recordStored = false;
    };
    // The watcher is called on the thread that flushes, so the list is filled away from the thread
    // that reads it.
    std::mutex mutex;
    QList<Flush> flushes;
    std::atomic<bool> saved{false};
    // Limited to this context, so that saves made by another one do not set the flag.
    const platform::core::ObserverToken saves = platform::core::NotificationCenter::defaultCenter().addObserver(
        platform::store::ManagedObjectContextDidSaveNotification, context.get(),
        [&](const platform::core::Notification &) { saved = true; });
    platform::core::setDiskSyncWatcher([&](const QString &path) {
        // Other files may be flushed during the import too; only the copy of the film counts.
        if (!QFileInfo(path).fileName().startsWith(QStringLiteral("Film")))
            return;
        std::lock_guard lock(mutex);
        flushes.append({QThread::currentThread() == qApp->thread(), saved.load()});
    });
    // Runs on an early return from a failed assertion as well. Both hooks refer to the local
    // variables above and must not outlive them, which is why the guard is declared after them.
    const auto unwatch = qScopeGuard([&] {
        platform::core::setDiskSyncWatcher(nullptr);
        platform::core::NotificationCenter::defaultCenter().removeObserver(saves);
    });
    const FileDropImport::Result result = importFiles({film}, alice, context);
    // With the watcher gone nothing more is added, and the list can be read below without the
    // lock.
    platform::core::setDiskSyncWatcher(nullptr);
    EXPECT_TRUE(result.ok()) << result.failedNames.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(contentOf(fileNamed(alice, QStringLiteral("Film.mov"))), QByteArray(1 << 20, 'f'));
    // An empty list would let the loop below pass without checking a thing.
    ASSERT_FALSE(flushes.isEmpty()) << "the file was never flushed to the disk";
    for (const Flush &flush : flushes) {
        EXPECT_FALSE(flush.onWindowsThread) << "the window's thread wrote the file";
        EXPECT_FALSE(flush.recordStored) << "the record was saved before its file was on the disk";
    }
}

// The user deletes the contact while its dropped files are still being copied: none of them is attached to
// anything, no file stays in the folder, and each is named as not added.
TEST_F(FilesPaneTest, AContactDeletedWhileItsFilesAreCopiedTakesNoneOfThem)
{
    const QString letter = source(QStringLiteral("letter.txt"), "dear Bob");
    std::atomic<bool> deleted{false};
    // The ID is taken here because the contact has to be looked up again on the window's thread
    // when it is deleted.
    const platform::store::ManagedObjectID bobID = bob->objectID();
    platform::core::setDiskSyncWatcher([&](const QString &path) {
        // One file may be flushed more than once; the flag keeps the deletion from being tried a
        // second time.
        if (!QFileInfo(path).fileName().startsWith(QStringLiteral("letter")) || deleted)
            return;
        // While the copy waits, the window's thread deletes the contact.
        QMetaObject::invokeMethod(qApp, [&] {
            context->deleteObject(context->objectWithID(bobID));
            platform::core::QDError error;
            EXPECT_TRUE(context->save(&error)) << error.toString().toStdString();
            // Set only after the save, so that the copy goes on when the contact is gone from the
            // store and not merely marked as deleted.
            deleted = true;
        });
        // Holds the copying thread for at most 5 seconds in steps of 10 ms, well within the 20
        // seconds the helper waits. The deletion can run meanwhile, since the window's thread is
        // processing events.
        for (int waited = 0; !deleted && waited < 5000; waited += 10)
            QThread::msleep(10);
    });
    const auto unwatch = qScopeGuard([] { platform::core::setDiskSyncWatcher(nullptr); });
    const FileDropImport::Result result = importFiles({letter}, bob, context);
    platform::core::setDiskSyncWatcher(nullptr);
    // If the deletion never took place, the checks below would say nothing about a contact that
    // went.
    ASSERT_TRUE(deleted);
    EXPECT_EQ(result.added, 0);
    EXPECT_EQ(result.failedNames, QStringList{QStringLiteral("letter.txt")});
    EXPECT_TRUE(storedFiles().isEmpty()) << "the file of a contact that went stays in the folder";
    EXPECT_TRUE(context->insertedObjects().isEmpty());
    EXPECT_TRUE(QFile::exists(letter));
}

TEST_F(FilesPaneTest, ABatchThatFailsHalfWayIsRolledBackWithItsFiles)
{
    const QString first = source(QStringLiteral("first.txt"), "1");
    platform::core::QDError error;
    // The first path is good and the second does not exist, so the failure comes when one copy is
    // already in place. The batch is all or nothing, unlike the drop import, which keeps the files
    // that worked.
    EXPECT_FALSE(FileAttachments::createFileAttachmentWithArray({first, sources.filePath(QStringLiteral("nope.txt"))},
                                                                alice, context.get(), true, &error));
    EXPECT_FALSE(error.isNull());
    EXPECT_TRUE(context->insertedObjects().isEmpty());
    EXPECT_TRUE(alice->attachments().isEmpty());
    EXPECT_TRUE(storedFiles().isEmpty()) << "the copy already placed goes with its record";
    // A record left waiting in the context would come back with this save.
    save();
    EXPECT_TRUE(alice->attachments().isEmpty());
}

TEST_F(FilesPaneTest, AMailMessageDroppedAsDataBecomesAnEmlFileOfTheContact)
{
    const QByteArray message = "From: zoe@example.org\r\nSubject: Meeting notes\r\n\r\nSee you at 10.\r\n";
    auto *data = new QMimeData;
    data->setData(FileDropImport::MessageMimeType, message);
    EXPECT_TRUE(FileDropImport::canImport(data));
    const FileDropImport::Result result = importData(data, alice, context);
    delete data;
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(shownNames(alice), QStringList{QStringLiteral("Meeting notes.eml")});
    // The message is stored byte for byte, with its CRLF line ends; only the file name comes from
    // the decoded subject.
    EXPECT_EQ(contentOf(fileNamed(alice, QStringLiteral("Meeting notes.eml"))), message);

    // An .eml file from the file manager is a file like any other; the documents folder is never searched.
    const QString eml = source(QStringLiteral("Invoice.eml"), "Subject: Invoice\n\nPay");
    const QString documents = quendel::test::processHome().documents();
    const QString stranger = QDir(documents).filePath(QStringLiteral("someone else.eml"));
    // Opening for writing creates the empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile(stranger).open(QIODevice::WriteOnly);
    auto *fileDrop = new QMimeData;
    fileDrop->setUrls({QUrl::fromLocalFile(eml)});
    EXPECT_TRUE(importData(fileDrop, alice, context).ok());
    delete fileDrop;
    EXPECT_EQ(sorted(shownNames(alice)), (QStringList{QStringLiteral("Invoice.eml"), QStringLiteral("Meeting notes.eml")}));
    EXPECT_TRUE(QFile::exists(eml));
    EXPECT_TRUE(QFile::exists(stranger)) << "a message file we did not receive is never touched";

    auto *nothing = new QMimeData;
    nothing->setText(QStringLiteral("just text"));
    EXPECT_FALSE(FileDropImport::canImport(nothing));
    // Data with nothing to import still has to end with a callback, or the helper would time out.
    EXPECT_EQ(importData(nothing, alice, context).added, 0);
    delete nothing;
}
