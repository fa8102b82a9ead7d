// A log is as durable as its save: what a crash of the program or of the machine leaves of the logs, and
// what the next start makes of it.
#include "SharedStoreFixture.h"

#include "platform/core/Clock.h"
#include "platform/store/SqliteStore.h"
#include "platform/store/TransactionLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

using namespace sharedtest;

namespace {

// A log of devA as a save of it would have written it: one edit of p1's name.
QByteArray editLog(qint64 number, const QString &name)
{
    TransactionLog log;
    log.device = QStringLiteral("devA");
    log.contentName = kContentName;
    log.number = number;
    TransactionLogEntry entry{TransactionLogEntry::Kind::Update, QStringLiteral("Person"), QStringLiteral("p1"),
                              ((platform::core::Clock::now().toMSecsSinceEpoch() + 86'400'000) << 16) + number, QStringLiteral("devA"), {}};
    entry.values.insert(QStringLiteral("name"), name);
    log.entries.push_back(entry);
    return log.encode();
}

// Runs SQL on a closed store file, as the program left it; -1 when it fails, else the first column of the
// last row (0 without rows).
qint64 onStoreFile(const QString &path, const QString &sql, const QByteArray &blob = {})
{
    sqlite3 *db = nullptr;
    qint64 result = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &s, nullptr) == SQLITE_OK) {
            if (!blob.isNull())
                sqlite3_bind_blob(s, 1, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
            int rc;
            result = 0;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW)
                result = sqlite3_column_int64(s, 0);
            if (rc != SQLITE_DONE)
                result = -1;
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return result;
}

} // namespace

// The states a crash can leave, each in the log folder and the store's outbox as the program writes them: a
// committed save whose log was still under its temporary name; one whose file the machine cut short under its
// real name or lost; and a save that never committed, whose temporary log is whole. The next open writes the
// first three whole from the store and throws the fourth away; nothing stays hidden. The outbox lets go of
// the logs once they are older than it keeps them.
TEST_F(SharedStoreTest, ACrashLosesNoLogOfACommittedSaveAndPublishesNoOther)
{
    auto manual = std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc());
    platform::core::Clock::setCurrent(manual);
    auto a = openDevice(QStringLiteral("devA"));
    ASSERT_TRUE(a);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    const QString path = a->storePath;
    a.reset();
    const QString folder = logsFolder(QStringLiteral("devA"));
    const QString outboxCount = QStringLiteral("SELECT count(*) FROM \"_QuendelUbiquityOutbox\"");
    ASSERT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("0000000001.qdlog")});
    EXPECT_EQ(onStoreFile(path, outboxCount), 1) << "the log stays in the store for a while";

    struct Case
    {
        qint64 number;
        const char *what;
        bool committed;
        QByteArray bytes;
        QString file;         // where the crash left something, empty: nowhere
        QByteArray leftThere; // and what
        bool published;
    };
    const QByteArray second = editLog(2, QStringLiteral("Ada K."));
    const QByteArray third = editLog(3, QStringLiteral("Ada King"));
    const QByteArray fourth = editLog(4, QStringLiteral("never saved"));
    const std::vector<Case> cases{
        {2, "still under its temporary name", true, second, TransactionLog::temporaryFileName(2), second, true},
        {3, "cut short under its real name", true, third, TransactionLog::fileName(3), third.left(third.size() / 2), true},
        {3, "lost", true, third, QString(), QByteArray(), true},
        {4, "of a save that did not commit", false, fourth, TransactionLog::temporaryFileName(4), fourth, false},
    };
    const qint64 now = manual->utcNow().toMSecsSinceEpoch();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(QDir(folder).filePath(TransactionLog::fileName(c.number)));
        if (c.committed)
            ASSERT_EQ(onStoreFile(path, QStringLiteral("INSERT OR REPLACE INTO \"_QuendelUbiquityOutbox\" (number, written, log) "
                                                       "VALUES (%1, %2, ?1)").arg(c.number).arg(now),
                                  c.bytes),
                      0);
        if (!c.file.isEmpty())
            ASSERT_TRUE(writeBytes(QDir(folder).filePath(c.file), c.leftThere));

        auto again = openDevice(QStringLiteral("devA"), path);
        ASSERT_TRUE(again);
        const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        for (const QString &name : names)
            EXPECT_FALSE(name.startsWith(QLatin1Char('.'))) << qPrintable(name);
        EXPECT_EQ(names.contains(TransactionLog::fileName(c.number)), c.published);
        if (c.published)
            EXPECT_EQ(readBytes(QDir(folder).filePath(TransactionLog::fileName(c.number))), c.bytes);
    }

    // Numbering goes on after the logs that went out; the one thrown away was never seen by anyone.
    auto a2 = openDevice(QStringLiteral("devA"), path);
    ASSERT_TRUE(a2);
    recordWithIdentity(a2->main, QStringLiteral("Person"), QStringLiteral("p1"))->setValue(QStringLiteral("age"), 36);
    ASSERT_TRUE(a2->save());
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("0000000001.qdlog"), QStringLiteral("0000000002.qdlog"),
                           QStringLiteral("0000000003.qdlog"), QStringLiteral("0000000004.qdlog")}));
    a2.reset();
    EXPECT_EQ(onStoreFile(path, outboxCount), 4);
    manual->advance(UbiquitousStore::OutboxKeepMs + 1000);
    ASSERT_TRUE(openDevice(QStringLiteral("devA"), path));
    EXPECT_EQ(onStoreFile(path, outboxCount), 0) << "old logs are let go";
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 4);

    // Another device takes them all, with the name of the last edit.
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(b);
    const UbiquitousImportReport report = b->importLogs();
    EXPECT_EQ(report.logsApplied, 4);
    EXPECT_EQ(report.skippedFiles(), 0);
    EXPECT_EQ(b->contents()[QStringLiteral("Person/p1/name")], QStringLiteral("Ada King"));
    EXPECT_EQ(b->contents()[QStringLiteral("Person/p1/age")], QStringLiteral("36"));
}

// A log the machine's crash cut short under its real name reaches the other device before this one starts
// again: it is refused there and said so, never applied in part, and applied once this device has written it
// whole again.
TEST_F(SharedStoreTest, ALogCutShortByACrashIsRefusedElsewhereUntilItsDeviceWritesItAgain)
{
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    insertPerson(a->main, QStringLiteral("p2"), QStringLiteral("Bob"));
    ASSERT_TRUE(a->save());
    const QString path = a->storePath;
    a.reset();
    const QString second = logsFolder(QStringLiteral("devA")) + QLatin1Char('/') + TransactionLog::fileName(2);
    const QByteArray whole = readBytes(second);
    ASSERT_FALSE(whole.isEmpty());
    for (const QByteArray &damaged : {whole.left(whole.size() - 7), QByteArray(whole.size(), '\0')}) {
        ASSERT_TRUE(writeBytes(second, damaged));
        const UbiquitousImportReport report = b->importLogs();
        EXPECT_EQ(report.foreignFiles, 1);
        EXPECT_EQ(report.problems.size(), 1);
        EXPECT_EQ(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p2")), nullptr);
    }
    EXPECT_NE(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1")), nullptr);

    ASSERT_TRUE(openDevice(QStringLiteral("devA"), path));
    EXPECT_EQ(readBytes(second), whole);
    const UbiquitousImportReport report = b->importLogs();
    EXPECT_EQ(report.logsApplied, 1);
    EXPECT_EQ(report.skippedFiles(), 0);
    EXPECT_NE(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p2")), nullptr);
}

// A log whose file cannot be named while the program runs (here a folder of the user's sits under its name)
// is kept, however long the program runs on, and goes out as soon as the name is free, before any later log.
TEST_F(SharedStoreTest, ALogThatCannotBeNamedIsKeptUntilItGoesOutAndLaterLogsWaitForIt)
{
    auto manual = std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc());
    platform::core::Clock::setCurrent(manual);
    auto a = openDevice(QStringLiteral("devA"));
    ASSERT_TRUE(a);
    const QString folder = logsFolder(QStringLiteral("devA"));
    ASSERT_TRUE(QDir().mkpath(QDir(folder).filePath(TransactionLog::fileName(1))));
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save()) << "the save itself stands";

    // Long after, many saves later (each lets go of old logs now and then), the blocked one is still kept.
    manual->advance(UbiquitousStore::OutboxKeepMs * 3);
    for (int i = 0; i < 70; ++i) {
        recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p1"))->setValue(QStringLiteral("age"), i + 1);
        ASSERT_TRUE(a->save());
    }
    EXPECT_FALSE(QFileInfo(QDir(folder).filePath(TransactionLog::fileName(2))).exists())
        << "a later log does not go out before the first";

    ASSERT_TRUE(QDir(QDir(folder).filePath(TransactionLog::fileName(1))).removeRecursively());
    recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p1"))->setValue(QStringLiteral("age"), 99);
    ASSERT_TRUE(a->save());
    EXPECT_TRUE(QFileInfo(QDir(folder).filePath(TransactionLog::fileName(1))).isFile());
    EXPECT_TRUE(QFileInfo(QDir(folder).filePath(TransactionLog::fileName(72))).isFile()) << QDir(folder).entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' ')).toStdString();

    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(b);
    b->importLogs();
    EXPECT_EQ(b->contents()[QStringLiteral("Person/p1/name")], QStringLiteral("Ada"));
    EXPECT_EQ(b->contents()[QStringLiteral("Person/p1/age")], QStringLiteral("99"));
}

// A log the start could not write again (here a folder of the user's sits under its hidden name) is written
// once the way is free, after the next save, and the logs after it are not held back by it for the whole run.
TEST_F(SharedStoreTest, ALogTheStartCouldNotWriteAgainGoesOutAfterALaterSave)
{
    auto a = openDevice(QStringLiteral("devA"));
    ASSERT_TRUE(a);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    const QString path = a->storePath;
    a.reset();
    const QDir folder(logsFolder(QStringLiteral("devA")));
    const QString first = folder.filePath(TransactionLog::fileName(1));
    const QByteArray whole = readBytes(first);
    ASSERT_FALSE(whole.isEmpty());
    ASSERT_TRUE(QFile::remove(first));
    const QString blocker = folder.filePath(TransactionLog::temporaryFileName(1));
    ASSERT_TRUE(QDir().mkpath(blocker));

    auto again = openDevice(QStringLiteral("devA"), path);
    ASSERT_TRUE(again) << "the start goes on without the log";
    EXPECT_FALSE(QFileInfo::exists(first));
    ASSERT_TRUE(QDir(blocker).removeRecursively());
    recordWithIdentity(again->main, QStringLiteral("Person"), QStringLiteral("p1"))->setValue(QStringLiteral("age"), 36);
    ASSERT_TRUE(again->save());
    EXPECT_EQ(readBytes(first), whole);
    EXPECT_EQ(folder.entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("0000000001.qdlog"), QStringLiteral("0000000002.qdlog")}));

    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->importLogs().logsApplied, 2);
    EXPECT_EQ(b->contents()[QStringLiteral("Person/p1/name")], QStringLiteral("Ada"));
    EXPECT_EQ(b->contents()[QStringLiteral("Person/p1/age")], QStringLiteral("36"));
}

// While the program runs, the outbox lets go of the logs that are out and older than it keeps them, and of no
// other.
TEST_F(SharedStoreTest, TheOutboxLetsGoOfOldLogsWhileTheProgramRuns)
{
    auto manual = std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc());
    platform::core::Clock::setCurrent(manual);
    auto a = openDevice(QStringLiteral("devA"));
    ASSERT_TRUE(a);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    insertPerson(a->main, QStringLiteral("p2"), QStringLiteral("Bob"));
    ASSERT_TRUE(a->save());
    manual->advance(UbiquitousStore::OutboxKeepMs / 2);
    insertPerson(a->main, QStringLiteral("p3"), QStringLiteral("Cy"));
    ASSERT_TRUE(a->save());
    manual->advance(UbiquitousStore::OutboxKeepMs / 2 + 1000); // the first two are old now, the third is not
    for (int i = 0; i < 100; ++i) {
        recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p1"))->setValue(QStringLiteral("age"), i + 1);
        ASSERT_TRUE(a->save());
    }
    const QString path = a->storePath;
    a.reset();
    EXPECT_EQ(onStoreFile(path, QStringLiteral("SELECT min(number) FROM \"_QuendelUbiquityOutbox\"")), 3);
    EXPECT_EQ(onStoreFile(path, QStringLiteral("SELECT count(*) FROM \"_QuendelUbiquityOutbox\"")), 101);
    EXPECT_EQ(QDir(logsFolder(QStringLiteral("devA"))).entryList(QDir::Files | QDir::Hidden).size(), 103);
}

// A rebuild throws the store file away and makes it again from the logs: the logs of the last saves, which a
// crash of the machine left only in the file's outbox, go out first and are in the rebuilt store. When one
// cannot be written out, the file is not thrown away and the rebuild says why.
TEST_F(SharedStoreTest, ARebuildRightAfterACrashOfTheMachineKeepsTheLastSaves)
{
    auto a = openDevice(QStringLiteral("devA"));
    ASSERT_TRUE(a);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    insertPerson(a->main, QStringLiteral("p2"), QStringLiteral("Bob"));
    ASSERT_TRUE(a->save());
    const auto expected = a->contents();
    const QString path = a->storePath;
    a.reset();
    const QString second = QDir(logsFolder(QStringLiteral("devA"))).filePath(TransactionLog::fileName(2));
    const QByteArray whole = readBytes(second);
    ASSERT_FALSE(whole.isEmpty());

    // The file of the last log is in the way: nothing is thrown away.
    ASSERT_TRUE(QFile::remove(second));
    ASSERT_TRUE(QDir().mkpath(second));
    QDError error;
    EXPECT_FALSE(openDevice(QStringLiteral("devA"), path, true, &error));
    EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("cannot be written"))) << error.toString().toStdString();
    EXPECT_EQ(onStoreFile(path, QStringLiteral("SELECT count(*) FROM \"_QuendelUbiquityOutbox\"")), 2);

    // The machine lost the file: the rebuild writes it out again and has both contacts.
    ASSERT_TRUE(QDir(second).removeRecursively());
    auto rebuilt = openDevice(QStringLiteral("devA"), path, true);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->contents(), expected);
    EXPECT_EQ(readBytes(second), whole);
}

// A save's log appears in the folder only under its real name, whole, and holds exactly the bytes the store
// keeps for it; a file already under that name (a stray copy, a log a crash cut short) is replaced by it. No
// file of a log stays open once its save has ended, however many saves there are.
TEST_F(SharedStoreTest, ASavedLogIsNamedWholeWithTheBytesItsStoreKeeps)
{
    auto a = openDevice(QStringLiteral("devA"));
    ASSERT_TRUE(a);
    const QDir folder(logsFolder(QStringLiteral("devA")));
    auto openFiles = [] { return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size(); };
    auto keptBytes = [&](qint64 number) {
        QByteArray bytes;
        a->coordinator->sqliteStore()->query(
            QStringLiteral("SELECT log FROM \"_QuendelUbiquityOutbox\" WHERE number = ?1"), {number},
            [&](sqlite3_stmt *s) {
                bytes = QByteArray(static_cast<const char *>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
                return false;
            },
            nullptr);
        return bytes;
    };
    const struct
    {
        const char *what;
        QByteArray there; // what lies under the log's name before the save, null: nothing
    } cases[] = {
        {"a free name", QByteArray()},
        {"a stray file under the name", QByteArray("left by someone else")},
        {"a log cut short under the name", editLog(1, QStringLiteral("x")).left(20)},
    };
    qint64 number = 0;
    const qsizetype filesBefore = openFiles();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ++number;
        const QString name = TransactionLog::fileName(number);
        if (!c.there.isNull()) {
            ASSERT_TRUE(writeBytes(folder.filePath(name), c.there));
        }
        insertPerson(a->main, QStringLiteral("p%1").arg(number), QStringLiteral("Ada"));
        ASSERT_TRUE(a->save());
        const QByteArray bytes = readBytes(folder.filePath(name));
        EXPECT_EQ(bytes, keptBytes(number));
        QString problem;
        const auto log = TransactionLog::decode(bytes, &problem);
        ASSERT_TRUE(log) << qPrintable(problem);
        EXPECT_EQ(log->number, number);
        ASSERT_EQ(log->entries.size(), 1u);
        EXPECT_EQ(log->entries[0].identity, QStringLiteral("p%1").arg(number));
        for (const QString &file : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
            EXPECT_FALSE(file.startsWith(QLatin1Char('.'))) << qPrintable(file);
    }
    for (int i = 0; i < 50; ++i) {
        recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p1"))->setValue(QStringLiteral("age"), i + 1);
        ASSERT_TRUE(a->save());
    }
    EXPECT_EQ(openFiles(), filesBefore);
    EXPECT_EQ(folder.entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 53);

    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->importLogs().logsApplied, 53);
    EXPECT_EQ(b->contents()[QStringLiteral("Person/p3/name")], QStringLiteral("Ada"));
    EXPECT_EQ(b->contents()[QStringLiteral("Person/p1/age")], QStringLiteral("50"));
}

// A shared folder on a network share may stop answering: a read of it then waits until the share is back. Here
// the content's generation file stands for such a share for a few seconds. The save must not wait for the folder
// (it runs on the window's thread, which would stand still for as long as the share), and its log goes out once
// the share answers again.
TEST_F(SharedStoreTest, ASaveDoesNotWaitForASharedFolderThatDoesNotAnswer)
{
    auto a = openDevice(QStringLiteral("devA"));
    ASSERT_TRUE(a);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    SilentShareFile share(UbiquitousStore::contentPath(a->ubiquity().options()) + QLatin1Char('/')
                              + UbiquitousGenerationFileName,
                          3000);
    ASSERT_TRUE(share.made());

    recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p1"))
        ->setValue(QStringLiteral("name"), QStringLiteral("Bea"));
    QDError error;
    EXPECT_TRUE(a->main->save(&error)) << qPrintable(error.localizedDescription());
    EXPECT_FALSE(share.answered()) << "the save waited for the shared folder";

    // The log went out through the share once it answered.
    a->ubiquity().waitForPublishing();
    EXPECT_TRUE(share.answered()) << "nothing read the shared folder once it answered";
    share.answerForGood();
    insertPerson(a->main, QStringLiteral("p2"), QStringLiteral("Cy"));
    ASSERT_TRUE(a->save());
    for (const qint64 number : {2, 3})
        EXPECT_TRUE(QFile::exists(logsFolder(QStringLiteral("devA")) + QLatin1Char('/') + TransactionLog::fileName(number)))
            << number;
}

// The log's file is written after the save returns; a store closed right after its last save (the program
// quitting) still writes it before it is gone, rather than leaving it for the next start.
TEST_F(SharedStoreTest, AStoreClosedRightAfterASaveHasItsLogOutFirst)
{
    for (int round = 1; round <= 20; ++round) {
        auto a = openDevice(QStringLiteral("devA"), m_data.filePath(QStringLiteral("a.sqlite")));
        ASSERT_TRUE(a);
        insertPerson(a->main, QStringLiteral("p%1").arg(round), QStringLiteral("Ada"));
        QDError error;
        ASSERT_TRUE(a->main->save(&error)) << qPrintable(error.localizedDescription());
        a.reset();
        EXPECT_TRUE(QFile::exists(logsFolder(QStringLiteral("devA")) + QLatin1Char('/') + TransactionLog::fileName(round)))
            << round;
    }
}
