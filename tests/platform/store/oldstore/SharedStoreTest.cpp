/*
 * Checks how devices that share one container folder exchange their records through numbered log
 * files. A save on one device writes a log into that device's own folder; an import on another
 * reads the folders of its peers, applies the new logs to its own store file and merges them into
 * its main context. Most checks then compare the contents() of two devices, which are read from
 * the store files rather than from live objects. Some tests go round the devices and write log
 * files by hand, or open the SQLite file directly, to set up or see what the API does not offer.
 * The container and the process-wide clock are the shared state, so the order of saves, imports
 * and clock steps in a test is part of what it checks.
 */
#include "SharedStoreFixture.h"

#include "platform/core/Clock.h"
#include "platform/store/TransactionLog.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <sqlite3.h>

#include <limits>

using namespace sharedtest;

namespace {

// Decodes a log as it lies on disk, without going through a device. A file that cannot be opened
// gives nullopt, and decode is given no place for an error, so callers assert on the result before
// they use its entries.
std::optional<TransactionLog> readLog(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return TransactionLog::decode(file.readAll(), nullptr);
}

// Hidden files are listed too, so a temporary file left behind by a save would break the
// comparison with the expected names. Sorting by name makes the list comparable as a whole.
QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

// Follows one device through insert, edit, local-only save, deletion and restart, and reads each
// log back from disk. The steps depend on each other, because the file names count the logs
// written so far.
TEST_F(SharedStoreTest, EachSaveWritesOneLogOfItsSharedRecords)
{
    auto a = openDevice(QStringLiteral("devA"));
    ASSERT_TRUE(a);
    ManagedObject *ada = insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ManagedObject *phone = a->main->insertNewObject(QStringLiteral("Phone"));
    phone->setValue(QStringLiteral("cloudKitID"), QStringLiteral("f1"));
    phone->setValue(QStringLiteral("number"), QStringLiteral("555"));
    phone->setRelatedObject(QStringLiteral("person"), ada);
    a->main->insertNewObject(QStringLiteral("Draft"))->setValue(QStringLiteral("text"), QStringLiteral("local"));
    ASSERT_TRUE(a->save());
    EXPECT_EQ(filesIn(logsFolder(QStringLiteral("devA"))), QStringList{QStringLiteral("0000000001.qdlog")});
    auto first = readLog(logsFolder(QStringLiteral("devA")) + QStringLiteral("/0000000001.qdlog"));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->entries.size(), 2u); // the draft has no cloudKitID: it stays here
    for (const TransactionLogEntry &entry : first->entries) {
        EXPECT_EQ(entry.kind, TransactionLogEntry::Kind::Insert);
        EXPECT_EQ(entry.device, QStringLiteral("devA"));
        EXPECT_GT(entry.clock, 0);
        if (entry.entity == QLatin1String("Phone")) {
            // A relationship is logged as the cloudKitID of the record at the other end, which is
            // what another device can look up in its own store.
            EXPECT_EQ(entry.values.value(QStringLiteral("person")).toString(), QStringLiteral("p1"));
        }
    }

    ada->setValue(QStringLiteral("note"), QStringLiteral("likes <i>tea</i>"));
    ASSERT_TRUE(a->save());
    auto second = readLog(logsFolder(QStringLiteral("devA")) + QStringLiteral("/0000000002.qdlog"));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->entries.size(), 1u);
    EXPECT_EQ(second->entries[0].kind, TransactionLogEntry::Kind::Update);
    EXPECT_EQ(second->entries[0].values.keys().size(), 1); // only what changed
    // Both saves may fall within the same tick of the system clock, yet the second stamp still has
    // to be the greater one, because later edits win by it.
    EXPECT_GT(second->entries[0].clock, first->entries[0].clock);

    // A save of local records only writes no log; a deletion writes a tombstone entry.
    a->main->insertNewObject(QStringLiteral("Draft"));
    ASSERT_TRUE(a->save());
    // The draft save took no number either: the deletion below goes into log 3, not 4.
    EXPECT_EQ(filesIn(logsFolder(QStringLiteral("devA"))).size(), 2);
    a->main->deleteObject(phone);
    ASSERT_TRUE(a->save());
    auto third = readLog(logsFolder(QStringLiteral("devA")) + QStringLiteral("/0000000003.qdlog"));
    ASSERT_TRUE(third);
    // At least one entry rather than exactly one: deleting the phone also touches its person, so
    // the check leaves room for other entries and only asks that the deletion comes last.
    ASSERT_GE(third->entries.size(), 1u);
    EXPECT_EQ(third->entries.back().kind, TransactionLogEntry::Kind::Delete);

    // Numbering goes on after a restart.
    a.reset();
    // The first devA is closed before its file is opened again. The path is given because
    // openDevice would otherwise start a new store file, and p1 has to be found in this one.
    auto again = openDevice(QStringLiteral("devA"), m_data.path() + QStringLiteral("/devA/iCloudDatabase.sqlite"));
    ASSERT_TRUE(again);
    recordWithIdentity(again->main, QStringLiteral("Person"), QStringLiteral("p1"))->setValue(QStringLiteral("age"), 36);
    ASSERT_TRUE(again->save());
    // Logs 1 to 3 came from the insert, the note and the deletion, so the first save after the
    // restart must write number 4. Starting again at 1 would collide with a log that peers may
    // have applied already.
    EXPECT_TRUE(QFile::exists(logsFolder(QStringLiteral("devA")) + QStringLiteral("/0000000004.qdlog")));
}

// Uses a value of each awkward kind and all three sorts of relationship end, then sends changes
// both ways. Equal contents() on both sides is the main check; the counts show that nothing was
// applied twice or echoed.
TEST_F(SharedStoreTest, AnotherDeviceImportsTheLogsAndHoldsTheSameRecords)
{
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    ManagedObject *ada = insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    // The 125 milliseconds and the explicit UTC are there so that a lost fraction or a shifted
    // time zone shows up in the comparison.
    ada->setValue(QStringLiteral("born"), QDateTime(QDate(1815, 12, 10), QTime(8, 30, 0, 125), Qt::UTC));
    // The length is given because the first byte is zero; without it the array would be built as a
    // C string and come out empty.
    ada->setValue(QStringLiteral("photo"), QByteArray("\x00\x01\xff", 3));
    ada->setValue(QStringLiteral("score"), 2.5);
    ada->setValue(QStringLiteral("favourite"), true);
    ManagedObject *bob = insertPerson(a->main, QStringLiteral("p2"), QStringLiteral("Bob"));
    ManagedObject *group = a->main->insertNewObject(QStringLiteral("Group"));
    group->setValue(QStringLiteral("cloudKitID"), QStringLiteral("g1"));
    group->setRelatedObjects(QStringLiteral("members"), {ada, bob});
    ManagedObject *phone = a->main->insertNewObject(QStringLiteral("Phone"));
    phone->setValue(QStringLiteral("cloudKitID"), QStringLiteral("f1"));
    phone->setRelatedObject(QStringLiteral("person"), ada);
    ASSERT_TRUE(a->save());

    // B shows a record before the import, to see that the notice refreshes it.
    std::vector<platform::core::Notification> notices;
    // Observes B's coordinator only, so A's activity adds nothing to the list. The vector is
    // declared before the observer and so outlives it.
    platform::core::ScopedObserver observer(StoreDidImportUbiquitousContentChangesNotification, b->coordinator.get(),
                                            [&](const platform::core::Notification &n) { notices.push_back(n); });
    UbiquitousImportReport report = b->importLogs();
    // A saved four records at once, and one save makes one log, however many records it holds.
    EXPECT_EQ(report.logsApplied, 1);
    EXPECT_EQ(report.skippedFiles(), 0);
    EXPECT_EQ(b->contents(), a->contents());
    ASSERT_EQ(notices.size(), 1u);
    // The four are Ada, Bob, the group and the phone.
    EXPECT_EQ(notices[0].userInfo.value(InsertedObjectsKey).value<QList<ManagedObjectID>>().size(), 4);
    // Nothing imported is logged back (B's folder says only how far B has applied A's logs).
    EXPECT_EQ(QDir(logsFolder(QStringLiteral("devB"))).entryList({QStringLiteral("*.qdlog")}, QDir::Files).size(), 0);

    // This object is held across the next import on purpose. The name is later read from the same
    // pointer without a new fetch, which shows that the import refreshes objects already in the
    // context.
    ManagedObject *adaOnB = recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1"));
    ASSERT_TRUE(adaOnB);
    ada->setValue(QStringLiteral("name"), QStringLiteral("Ada L."));
    // Replaces the whole member list, so Ada leaves the group. The removal has to reach B as well,
    // not just additions.
    group->setRelatedObjects(QStringLiteral("members"), {bob});
    a->main->deleteObject(phone);
    ASSERT_TRUE(a->save());
    report = b->importLogs();
    EXPECT_EQ(report.logsApplied, 1);
    EXPECT_EQ(b->contents(), a->contents());
    EXPECT_EQ(adaOnB->value(QStringLiteral("name")).toString(), QStringLiteral("Ada L.")); // merged into B's context
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].userInfo.value(DeletedObjectsKey).value<QList<ManagedObjectID>>().size(), 1);

    // B's edit goes back to A; nothing is applied twice.
    adaOnB->setValue(QStringLiteral("age"), 36);
    ASSERT_TRUE(b->save());
    EXPECT_EQ(a->importLogs().logsApplied, 1);
    // A has saved nothing since B's last import, and B's own log, written just above, is not
    // imported by B itself.
    EXPECT_EQ(b->importLogs().logsApplied, 0);
    EXPECT_EQ(a->contents(), b->contents());
    EXPECT_EQ(a->contents()[QStringLiteral("Person/p1/age")], QStringLiteral("36"));
}

// Nothing stops an identity from holding quotes, backslashes, control characters or any other letters: an
// edit of such a record reaches the same record on the other device, never a second one.
TEST_F(SharedStoreTest, AnEditFindsItsRecordWhateverItsIdentityHolds)
{
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    // The last two belong together: one is the text of a JSON array holding the other, so they
    // would be confused if an identity were ever mixed up with an encoded list of identities.
    const QStringList identities{QStringLiteral("q\"uote"), QStringLiteral("back\\slash"), QStringLiteral("tab\tnew\nline\x01"),
                                 QStringLiteral("Zoë 🙂"), QStringLiteral("[\"p1\"]"), QStringLiteral("p1")};
    for (const QString &identity : identities)
        insertPerson(a->main, identity, QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    EXPECT_EQ(b->importLogs().logsApplied, 1);
    for (const QString &identity : identities)
        recordWithIdentity(a->main, QStringLiteral("Person"), identity)->setValue(QStringLiteral("name"), identity + QStringLiteral("!"));
    ASSERT_TRUE(a->save());
    EXPECT_EQ(b->importLogs().logsApplied, 1);

    const auto contents = b->contents();
    for (const QString &identity : identities)
        EXPECT_EQ(contents.at(QStringLiteral("Person/") + identity + QStringLiteral("/name")), identity + QStringLiteral("!"))
            << qPrintable(identity);
    // Counts the records in a new context because contents() is a map keyed by identity: a second
    // record with the same identity would fall onto the same keys and go unnoticed there.
    auto fresh = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::MainQueue);
    fresh->setPersistentStoreCoordinator(b->coordinator);
    EXPECT_EQ(fresh->executeFetchRequest(FetchRequest(QStringLiteral("Person"))).size(), identities.size());
}

// Puts nine files beside one good log, each of which an import has to pass over. All the altered
// logs name the record "intruder", so applying even one of them would leave a visible trace.
TEST_F(SharedStoreTest, PartialForeignConflictedAndHiddenFilesAreCountedNeverApplied)
{
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    const QString folder = logsFolder(QStringLiteral("devA"));
    QFile whole(folder + QStringLiteral("/0000000001.qdlog"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray good = whole.readAll();

    // Copies of a log that names a record of its own, under names and in shapes the importer must leave alone.
    TransactionLog other = *TransactionLog::decode(good, nullptr);
    other.entries[0].identity = QStringLiteral("intruder");
    // An encoded log is an outer map that carries the body as bytes, with the checksum and the
    // format version beside it. This lets the cases below change one outer field and leave the
    // body as it was.
    QCborMap outer = QCborValue::fromCbor(other.encode()).toMap();
    QByteArray body = outer.value(QStringLiteral("body")).toByteArray();
    // Only the stored checksum is changed, so the body still holds a readable log and just the
    // comparison of sums can tell that something is wrong.
    QCborMap wrongSum = outer;
    wrongSum.insert(QStringLiteral("blake2b256"), QByteArray(32, '\0'));
    QCborMap newer = outer;
    newer.insert(QStringLiteral("version"), 99);
    // Sets the number and encodes again, so the result is a well-formed log with a matching
    // checksum. What keeps such a file from being applied is then its name alone.
    auto numbered = [&](qint64 number) {
        TransactionLog log = other;
        log.number = number;
        return log.encode();
    };
    const struct
    {
        QString name;
        QByteArray bytes;
    } files[] = {
        {QStringLiteral(".0000000002.qdlog.tmp"), numbered(2)},
        {QStringLiteral("0000000003 (Ada's conflicted copy 2026-12-11).qdlog"), numbered(3)},
        {QStringLiteral("0000000004 (1).qdlog"), numbered(4)},
        {QStringLiteral(".hidden"), numbered(5)},
        {QStringLiteral("0000000006.qdlog"), QByteArray("garbage")},
        {QStringLiteral("0000000007.qdlog"), wrongSum.toCborValue().toCbor()},
        {QStringLiteral("0000000008.qdlog"), newer.toCborValue().toCbor()},
        {QStringLiteral("0000000009.qdlog"), numbered(10)}, // its number is not its name's
        {QStringLiteral("readme.txt"), QByteArray("hello")},
    };
    for (const auto &file : files) {
        // The file is closed at the end of each round, when it goes out of scope, so all bytes are
        // on disk before the import below starts.
        QFile out(folder + QLatin1Char('/') + file.name);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file.bytes);
    }
    const UbiquitousImportReport report = b->importLogs();
    // Only number 1, the log A really wrote, is applied.
    EXPECT_EQ(report.logsApplied, 1);
    EXPECT_EQ(report.partialFiles, 1);
    // The two whose names carry something in brackets after the number, as sync clients name their
    // copies.
    EXPECT_EQ(report.conflictedFiles, 2);
    EXPECT_EQ(report.hiddenFiles, 1);
    // These are files 6 to 9, whose content or number does not hold up, and readme.txt, which is
    // not named like a log at all.
    EXPECT_EQ(report.foreignFiles, 5);
    // The four kinds add up: 1 partial, 2 conflicted, 1 hidden and 5 foreign make 9, and each file
    // has its own line in problems.
    EXPECT_EQ(report.skippedFiles(), 9);
    EXPECT_EQ(report.problems.size(), 9);
    EXPECT_EQ(b->ubiquity().lastImportReport().skippedFiles(), 9);
    EXPECT_TRUE(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1")));
    EXPECT_FALSE(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("intruder")));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/0000000006.qdlog"))); // left where it was
}

// Both devices edit the same record without having seen the other's edit. The conflict is settled
// for each property by itself: B wins the name, while A's note and B's age both survive.
TEST_F(SharedStoreTest, SamePropertyEditedOnTwoDevicesTheLaterEditWinsOnBoth)
{
    auto manual = std::make_shared<platform::core::ManualClock>();
    // Installed before the devices are opened, so that every stamp of this test comes from the
    // clock that is moved by hand.
    platform::core::Clock::setCurrent(manual);
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    ManagedObject *ada = insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    b->importLogs();
    ManagedObject *adaOnB = recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1"));
    ASSERT_TRUE(adaOnB);

    adaOnB->setValue(QStringLiteral("name"), QStringLiteral("from B, later"));
    adaOnB->setValue(QStringLiteral("age"), 40);
    ada->setValue(QStringLiteral("name"), QStringLiteral("from A, earlier"));
    ada->setValue(QStringLiteral("note"), QStringLiteral("only A wrote this"));
    ASSERT_TRUE(a->save());
    // Time moves between the two saves, not between the setValue calls. B set its values first but
    // saves last, and so its name counts as the later edit.
    manual->advance(1000);
    ASSERT_TRUE(b->save());
    // The imports meet the conflict from both sides: on B the older name arrives after the newer
    // one is in place, on A the newer one replaces the older. Both orders must end in the same
    // state.
    b->importLogs();
    a->importLogs();
    EXPECT_EQ(a->contents(), b->contents());
    EXPECT_EQ(a->contents()[QStringLiteral("Person/p1/name")], QStringLiteral("from B, later"));
    EXPECT_EQ(a->contents()[QStringLiteral("Person/p1/note")], QStringLiteral("only A wrote this"));
    EXPECT_EQ(a->contents()[QStringLiteral("Person/p1/age")], QStringLiteral("40"));
    platform::core::Clock::setCurrent(nullptr);
}

// A deletion is not weighed against edits by time as two edits of a property are: it holds even
// against an edit with a later stamp.
TEST_F(SharedStoreTest, ADeletedRecordStaysDeletedEvenAfterALaterEditElsewhere)
{
    auto manual = std::make_shared<platform::core::ManualClock>();
    platform::core::Clock::setCurrent(manual);
    // "devZ" inserts and deletes; "devB" edits after the deletion, not knowing of it.
    auto z = openDevice(QStringLiteral("devZ"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(z && b);
    insertPerson(z->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(z->save());
    b->importLogs();
    z->main->deleteObject(recordWithIdentity(z->main, QStringLiteral("Person"), QStringLiteral("p1")));
    ASSERT_TRUE(z->save());
    // Puts B's edit clearly after the deletion, so a plain "later stamp wins" rule would bring the
    // record back and fail the test.
    manual->advance(5000);
    recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1"))->setValue(QStringLiteral("age"), 7);
    ASSERT_TRUE(b->save());
    // Here the edit arrives where the record is already deleted and must not create it again; in
    // the next line the deletion arrives where the record was just edited and must still remove
    // it.
    z->importLogs();
    b->importLogs();
    EXPECT_FALSE(recordWithIdentity(z->main, QStringLiteral("Person"), QStringLiteral("p1")));
    EXPECT_FALSE(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1")));
    EXPECT_EQ(z->contents(), b->contents());

    // A third device reads devB's folder first: it sees the edit before the insert and the deletion.
    auto c = openDevice(QStringLiteral("devC"));
    ASSERT_TRUE(c);
    c->importLogs();
    EXPECT_EQ(c->contents(), z->contents());
    // Equal contents alone would also hold if both devices had kept the record; p1 was the only
    // one, so nothing may be left.
    EXPECT_TRUE(c->contents().empty());
    platform::core::Clock::setCurrent(nullptr);
}

TEST_F(SharedStoreTest, ARelationshipToARecordNotYetImportedIsSetWhenItArrives)
{
    // "devZ" inserts the person; "devB" adds a phone to it. A third device reads devB's folder first.
    auto z = openDevice(QStringLiteral("devZ"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(z && b);
    ManagedObject *ada = insertPerson(z->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ManagedObject *group = z->main->insertNewObject(QStringLiteral("Group"));
    group->setValue(QStringLiteral("cloudKitID"), QStringLiteral("g1"));
    ASSERT_TRUE(z->save());
    b->importLogs();
    ManagedObject *phone = b->main->insertNewObject(QStringLiteral("Phone"));
    phone->setValue(QStringLiteral("cloudKitID"), QStringLiteral("f1"));
    phone->setRelatedObject(QStringLiteral("person"),
                            recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1")));
    // Sets the many-to-many relationship from the person's side, although devZ inserted both ends.
    // On devC this edit also refers to records whose inserts lie in a folder read later.
    recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1"))
        ->setRelatedObjects(QStringLiteral("groups"), {recordWithIdentity(b->main, QStringLiteral("Group"), QStringLiteral("g1"))});
    ASSERT_TRUE(b->save());
    Q_UNUSED(ada);

    auto c = openDevice(QStringLiteral("devC"));
    ASSERT_TRUE(c);
    c->importLogs();
    // Compared with devB and not with devZ, because devZ has not imported devB's log and knows
    // nothing of the phone.
    EXPECT_EQ(c->contents(), b->contents());
    EXPECT_EQ(c->contents()[QStringLiteral("Phone/f1/person")], QStringLiteral("p1"));
    EXPECT_EQ(c->contents()[QStringLiteral("Person/p1/groups")], QStringLiteral("g1"));
}

// Builds a history with edits, a deletion and a relationship from both devices, then lets devB
// rebuild its store from the logs and expects the same contents as before.
TEST_F(SharedStoreTest, RebuildFromTheLogsGivesWhatIncrementalImportsGave)
{
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    ManagedObject *ada = insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    insertPerson(a->main, QStringLiteral("p2"), QStringLiteral("Bob"));
    ASSERT_TRUE(a->save());
    b->importLogs();
    ManagedObject *phone = b->main->insertNewObject(QStringLiteral("Phone"));
    phone->setValue(QStringLiteral("cloudKitID"), QStringLiteral("f1"));
    phone->setRelatedObject(QStringLiteral("person"), recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p2")));
    ASSERT_TRUE(b->save());
    ada->setValue(QStringLiteral("name"), QStringLiteral("Ada L."));
    // A deletes p2 without having seen the phone that B attached to it, so the deletion and the
    // relationship meet only when the logs are imported.
    a->main->deleteObject(recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p2")));
    ASSERT_TRUE(a->save());
    a->importLogs();
    b->importLogs();
    ASSERT_EQ(a->contents(), b->contents());

    const QString path = b->storePath;
    // Taken before the device is closed, as the rebuild works on this same store file and the old
    // state cannot be read afterwards.
    const auto expected = b->contents();
    b.reset();
    auto rebuilt = openDevice(QStringLiteral("devB"), path, true);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->contents(), expected);
    // It goes on numbering after its own logs and imports nothing twice.
    EXPECT_EQ(rebuilt->importLogs().logsApplied, 0);

    QDError error;
    ASSERT_TRUE(UbiquitousStore::removeUbiquitousContent(rebuilt->ubiquity().options(), &error));
    EXPECT_FALSE(QDir(rebuilt->ubiquity().contentPath()).exists());
}

TEST_F(SharedStoreTest, ContainerAndIdentityChangesPostStoreChangeNotices)
{
    // Created before the store is opened, so that an account is present from the start and the
    // first checks have something to compare with.
    ASSERT_TRUE(UbiquitousStore::createIdentityFile(container()));
    auto a = openDevice(QStringLiteral("devA"));
    ASSERT_TRUE(a);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    std::vector<std::pair<QString, int>> notices;
    // Makes an observer that notes whether a notice came before or after the change, with its
    // transition type. The name is captured by copy because the parameter is gone when the notice
    // arrives; the list is captured by reference and outlives both observers.
    auto record = [&](const QString &name) {
        return platform::core::ScopedObserver(name, a->coordinator.get(), [&notices, name](const platform::core::Notification &n) {
            notices.emplace_back(name == StoreCoordinatorStoresWillChangeNotification ? QStringLiteral("will")
                                                                                       : QStringLiteral("did"),
                                 n.userInfo.value(UbiquitousTransitionTypeKey).toInt());
        });
    };
    auto will = record(StoreCoordinatorStoresWillChangeNotification);
    auto did = record(StoreCoordinatorStoresDidChangeNotification);
    using Notices = std::vector<std::pair<QString, int>>;

    a->importLogs(); // the first complete import
    a->importLogs();
    // Two imports but one notice: type 4 is posted when the first complete import is done, without
    // a "will" before it, and is not repeated by the second.
    EXPECT_EQ(notices, (Notices{{QStringLiteral("did"), 4}}));
    notices.clear();

    a->ubiquity().checkContainer(); // nothing changed
    EXPECT_TRUE(notices.empty());
    const QString identity = container() + QLatin1Char('/') + UbiquityIdentityFileName;
    ASSERT_TRUE(QFile::remove(identity));
    // The change is noticed when checkContainer runs. A missing identity file gives type 2, and
    // one that appears gives type 1, each as a pair of "will" and "did".
    a->ubiquity().checkContainer();
    EXPECT_EQ(notices, (Notices{{QStringLiteral("will"), 2}, {QStringLiteral("did"), 2}}));
    notices.clear();

    ASSERT_TRUE(UbiquitousStore::createIdentityFile(container()));
    a->ubiquity().checkContainer();
    EXPECT_EQ(notices, (Notices{{QStringLiteral("will"), 1}, {QStringLiteral("did"), 1}}));
    notices.clear();

    ASSERT_TRUE(UbiquitousStore::createIdentityFile(container())); // another account
    a->ubiquity().checkContainer();
    // An identity replaced by another gives a single pair of type 1, with no type 2 for the
    // account that went.
    EXPECT_EQ(notices, (Notices{{QStringLiteral("will"), 1}, {QStringLiteral("did"), 1}}));
    notices.clear();

    // A sync client writing the file in place, seen before it is whole: no other account, and the whole file is
    // the same one. So too when the file was gone before (a folder coming back a few files at a time).
    const QByteArray whole = readBytes(identity);
    for (const bool goneFirst : {false, true}) {
        SCOPED_TRACE(goneFirst ? "the identity file gone first" : "the identity file there before");
        if (goneFirst) {
            ASSERT_TRUE(QFile::remove(identity));
            a->ubiquity().checkContainer();
            // Drops the notices of the removal itself, so that the comparison below sees only what
            // the half file and then the whole file cause.
            notices.clear();
        }
        ASSERT_TRUE(writeBytes(identity, whole.left(whole.size() / 2)));
        a->ubiquity().checkContainer();
        ASSERT_TRUE(writeBytes(identity, whole));
        a->ubiquity().checkContainer();
        // With the file there before, the same identity comes back and nothing may be posted. With
        // the file gone first, the whole file brings one pair of type 1, and the half file must
        // not add another.
        EXPECT_EQ(notices, goneFirst ? (Notices{{QStringLiteral("will"), 1}, {QStringLiteral("did"), 1}}) : Notices{})
            << "a half-written identity file was taken for another account";
        notices.clear();
    }

    ASSERT_TRUE(UbiquitousStore::removeUbiquitousContent(a->ubiquity().options()));
    a->ubiquity().checkContainer();
    // Type 3 stands for the removal of the content itself, while the account stays the same.
    EXPECT_EQ(notices, (Notices{{QStringLiteral("will"), 3}, {QStringLiteral("did"), 3}}));
}

// Logs are applied several to a transaction: one the store refuses (here a trigger stands for a full disk or
// a damaged table) is rolled back alone, the others of its transaction stay, and it is applied on a later
// pass once the store takes it.
TEST_F(SharedStoreTest, ALogTheStoreRefusesIsRolledBackAloneAndAppliedLater)
{
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    const QStringList names{QStringLiteral("Ada"), QStringLiteral("Bob"), QStringLiteral("refused"),
                            QStringLiteral("Dan"), QStringLiteral("Eve")};
    // Two saves per person give ten logs: person i is inserted by log 2i + 1 and edited by log 2i
    // + 2. The one the trigger refuses is thus log 5, in the middle of the others.
    for (int i = 0; i < names.size(); ++i) {
        ManagedObject *person = insertPerson(a->main, QStringLiteral("p%1").arg(i), names[i]);
        ASSERT_TRUE(a->save());
        person->setValue(QStringLiteral("age"), 20 + i); // a second log per person
        ASSERT_TRUE(a->save());
    }
    // Runs SQL on B's store file through a connection of its own, next to the one B keeps open.
    // The handle is closed even when opening failed, because SQLite may hand one out in that case
    // too.
    auto onB = [&](const char *sql) {
        sqlite3 *db = nullptr;
        bool ok = sqlite3_open_v2(QFile::encodeName(b->storePath).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
                  && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    };
    // The trigger looks at the name, so the later log of the same person, which carries only the
    // age, can still insert its row. ABORT undoes only the failing statement and leaves the
    // transaction open, so taking back the rest of that log is up to the importer.
    ASSERT_TRUE(onB("CREATE TRIGGER refuse BEFORE INSERT ON \"Person\" WHEN NEW.\"name\" = 'refused' "
                    "BEGIN SELECT RAISE(ABORT, 'refused here'); END"));

    QDError error;
    UbiquitousImportReport report = b->ubiquity().importNow(false, &error);
    EXPECT_EQ(report.failedLogs, 1);
    // Ten logs less the refused one: the logs after it are applied too and do not wait for it.
    EXPECT_EQ(report.logsApplied, 9);
    EXPECT_FALSE(error.isNull());
    // Empties the main context so that the records below are read from the store and not from
    // objects it already held.
    b->main->reset();
    for (int i = 0; i < names.size(); ++i) {
        ManagedObject *person = recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p%1").arg(i));
        if (i == 2) {
            // Only its later edit came in (an edit of a record not seen yet brings what it carries).
            ASSERT_NE(person, nullptr);
            EXPECT_TRUE(person->value(QStringLiteral("name")).toString().isEmpty()) << "the refused log left nothing behind";
            EXPECT_EQ(person->value(QStringLiteral("age")).toInt(), 22);
            continue;
        }
        ASSERT_NE(person, nullptr) << i;
        EXPECT_EQ(person->value(QStringLiteral("name")).toString(), names[i]);
        EXPECT_EQ(person->value(QStringLiteral("age")).toInt(), 20 + i);
    }
    // Once the store takes it, the refused log is applied, and both devices hold the same.
    ASSERT_TRUE(onB("DROP TRIGGER refuse"));
    report = b->importLogs();
    // Only the refused log is left to apply. It is older than the age edit already in place, and
    // must add the name without disturbing the age of 22.
    EXPECT_EQ(report.logsApplied, 1);
    EXPECT_EQ(b->contents(), a->contents());
}

// The stamps of a record's own properties are kept in the store file as a CBOR map of property name to
// [clock, device], the bytes a map built entry by entry gives; files written so stay readable both ways, and
// every later edit keeps each property's latest stamp.
TEST_F(SharedStoreTest, EditsKeepEachPropertysStampInTheStoreFile)
{
    auto a = openDevice(QStringLiteral("devA"));
    ASSERT_TRUE(a);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    ManagedObject *ada = recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p1"));
    ada->setValue(QStringLiteral("name"), QStringLiteral("Ada K."));
    ASSERT_TRUE(a->save());
    // Read right after the save, this is the stamp that save gave its entries. The same is done
    // after each of the next two saves.
    const qint64 named = a->ubiquity().clock().last();
    ada->setValue(QStringLiteral("age"), 36);
    ASSERT_TRUE(a->save());
    const qint64 aged = a->ubiquity().clock().last();
    ada->setValue(QStringLiteral("name"), QStringLiteral("Ada King"));
    ASSERT_TRUE(a->save());
    const qint64 renamed = a->ubiquity().clock().last();
    ASSERT_LT(named, aged);
    const QString path = a->storePath;
    // Closes the store before its file is read through SQLite directly.
    a.reset();

    QByteArray blob;
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT stamps FROM \"_QuendelUbiquityRecord\" WHERE identity = 'p1'", -1, &s, nullptr), SQLITE_OK);
    // The bytes are copied at once, since SQLite's pointer is valid only until the statement is
    // finalized. Without a row the blob stays empty, and the check for two stamps below fails.
    if (sqlite3_step(s) == SQLITE_ROW)
        blob = QByteArray(static_cast<const char *>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(db);

    const QCborMap stamps = QCborValue::fromCbor(blob).toMap();
    // Only name and age are expected; the record's cloudKitID gets no stamp in this map.
    ASSERT_EQ(stamps.size(), 2);
    // The name was written by the insert and by two edits, and only the last stamp may remain. The
    // age keeps its own older one, although the record was saved again after it.
    EXPECT_EQ(stamps.value(QStringLiteral("name")).toArray(), (QCborArray{renamed, QStringLiteral("devA")}));
    EXPECT_EQ(stamps.value(QStringLiteral("age")).toArray(), (QCborArray{aged, QStringLiteral("devA")}));
    // Decoding and encoding again must give the same bytes, which would not hold if, say, an
    // integer had been written in a longer form than needed. Hex text makes a failure readable.
    EXPECT_EQ(stamps.toCborValue().toCbor().toHex().toStdString(), blob.toHex().toStdString());
}

// The importer reads a log's values straight from its bytes. Whatever item of the attribute's kind a peer
// wrote (the forms this program writes, and others: a half float, an integer for a double), it holds what the
// CBOR value's own conversion gives. (Items of another kind refuse the log: see HostileLogTest.)
TEST_F(SharedStoreTest, ImportedValuesOfEveryKindOfItemAreReadAsTheirCborValues)
{
    // 365 days before the epoch, so the milliseconds are negative: a date read as an unsigned
    // number would come out wrong.
    const QDateTime before1970 = QDateTime::fromMSecsSinceEpoch(-86'400'000LL * 365, Qt::UTC);
    const struct
    {
        const char *attribute;
        QCborValue item;
        QVariant expected; // invalid: none
    } cases[] = {
        {"name", QStringLiteral("Zoë 🙂"), QStringLiteral("Zoë 🙂")},
        {"name", QString(QLatin1String("")), QString(QLatin1String(""))},
        {"note", QCborValue(QCborValue::Null), QVariant()},
        {"note", QCborValue(QCborValue::Undefined), QVariant()},
        {"age", qint64(36), qint64(36)},
        {"age", qint64(-1'600'000'000'000LL), qint64(-1'600'000'000'000LL)},
        {"age", std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::min()},
        {"age", std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max()},
        {"score", 2.5, 2.5},
        {"score", qint64(3), 3.0},
        {"score", QCborValue::fromCbor(QByteArray("\xf9\x3e\x00", 3)), 1.5}, // a half float
        {"favourite", true, true},
        {"born", before1970.toMSecsSinceEpoch(), before1970},
        {"photo", QByteArray("\x00\xff", 2), QByteArray("\x00\xff", 2)},
        {"photo", QByteArray("", 0), QByteArray("", 0)},
    };
    // The log is put together by hand because a device would write only its own forms of these
    // items. Each case becomes one inserted person, p1 for the first and so on, all in a single
    // log.
    TransactionLog log;
    log.device = QStringLiteral("devA");
    log.contentName = kContentName;
    log.number = 1;
    int index = 0;
    for (const auto &c : cases) {
        // The index is added below the shifted part, so each entry gets its own clock, one greater
        // than the entry before it.
        TransactionLogEntry entry{TransactionLogEntry::Kind::Insert, QStringLiteral("Person"),
                                  QStringLiteral("p%1").arg(++index), (qint64(1'700'000'000'000LL) << 16) + index,
                                  QStringLiteral("devA"), {}};
        entry.values.insert(QStringLiteral("cloudKitID"), entry.identity);
        entry.values.insert(QLatin1String(c.attribute), c.item);
        // A property of a newer model, left alone whatever it holds.
        entry.values.insert(QStringLiteral("unknown"),
                            QCborArray{1, QCborMap{{QStringLiteral("k"), QCborValue(QUrl(QStringLiteral("https://example.org/")))}},
                                       QCborValue(QCborKnownTags::PositiveBignum, QByteArray("\x01\x00", 2))});
        log.entries.push_back(entry);
    }
    // devA is never opened in this test, so nothing else has made its folder.
    ASSERT_TRUE(QDir().mkpath(logsFolder(QStringLiteral("devA"))));
    // The file name and log.number are both 1 and must agree, or the importer would pass the file
    // over.
    QFile file(logsFolder(QStringLiteral("devA")) + QLatin1Char('/') + TransactionLog::fileName(1));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(log.encode()), log.encode().size());
    // Closed explicitly because the file object lives on to the end of the test, and buffered
    // bytes have to be on disk before the import.
    file.close();

    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->importLogs().logsApplied, 1);
    // Starts counting again, so that each case finds the person built from it above.
    index = 0;
    for (const auto &c : cases) {
        const QString identity = QStringLiteral("p%1").arg(++index);
        SCOPED_TRACE(qPrintable(identity + QLatin1Char(' ') + QLatin1String(c.attribute)));
        ManagedObject *person = recordWithIdentity(b->main, QStringLiteral("Person"), identity);
        ASSERT_NE(person, nullptr);
        const QVariant value = person->value(QLatin1String(c.attribute));
        // Null and undefined items must both read as no value, while an empty text or empty bytes
        // still count as a value.
        EXPECT_EQ(value.isValid(), c.expected.isValid());
        if (c.expected.isValid()) {
            EXPECT_EQ(value, c.expected) << qPrintable(value.toString());
            if (c.expected.typeId() == QMetaType::QString) {
                // Checked separately because Qt treats a null string and an empty one as equal, so
                // the comparison above cannot tell them apart.
                EXPECT_FALSE(value.toString().isNull()) << "an empty text stays empty, never none";
            }
        }
    }
}
