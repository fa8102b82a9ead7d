#include "CloudBackingTest.h"

#include "platform/cloud/PostgresConnection.h"
#include "platform/cloud/RecordCodec.h"
#include "support/Gate.h"
#include "support/WindowStillness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <thread>


using namespace platform::cloud;
using platform::core::QDError;

namespace quendel::test {
namespace {

const RecordZoneID DataZone(QStringLiteral("QDCloudKitPrivateZoneName"));
const RecordZoneID DefaultZone(DefaultZoneName);

Record makeRecord(const QString &name, const RecordZoneID &zone = DataZone, const QString &type = QStringLiteral("Person"))
{
    Record record(type, RecordID(name, zone));
    record.setValue(QStringLiteral("firstName"), name);
    return record;
}

ModifyRecordsRequest saveRequest(const QList<Record> &records, SavePolicy policy = SavePolicy::IfServerRecordUnchanged)
{
    ModifyRecordsRequest request;
    request.recordsToSave = records;
    request.savePolicy = policy;
    return request;
}

ModifyRecordsRequest deleteRequest(const QList<RecordID> &ids)
{
    ModifyRecordsRequest request;
    request.recordIDsToDelete = ids;
    return request;
}

qint64 itemCode(const QDError &error, const RecordID &id)
{
    return CloudErrors::recordErrors(error).value(id).code();
}

std::string text(const QDError &error) { return error.toString().toStdString(); }

class CloudConformance : public CloudBackingTest
{
protected:
    void SetUp() override
    {
        CloudBackingTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_service = open();
        ASSERT_TRUE(m_service);
        const ZonesResult zones = m_service->saveZones(DatabaseScope::Private, {DataZone});
        ASSERT_TRUE(zones.error.isNull()) << text(zones.error);
    }

    Record saveOne(const Record &record)
    {
        const ModifyRecordsResult result = m_service->modifyRecords(saveRequest({record}));
        EXPECT_TRUE(result.error.isNull()) << text(result.error);
        return result.savedRecords.value(0);
    }

    struct PushReceiver
    {
        std::shared_ptr<SqlCloudService> service;
        std::unique_ptr<QSignalSpy> received;
    };
    // Another client of the account, watching the data zone's pushes, once the first of them (the save of Person.P1)
    // reached it.
    PushReceiver receiverOfAFirstPush()
    {
        Subscription zone{QStringLiteral("zone-sub"), Subscription::Kind::RecordZone, DataZone, QStringLiteral(""), true};
        EXPECT_TRUE(m_service->modifySubscriptions(DatabaseScope::Private, {zone}, {}).error.isNull());
        PushReceiver receiver{open(), nullptr};
        receiver.received = std::make_unique<QSignalSpy>(receiver.service.get(), &CloudService::notificationReceived);
        receiver.service->setPushesEnabled(true);
        saveOne(makeRecord(QStringLiteral("Person.P1")));
        EXPECT_TRUE(QTest::qWaitFor([&] { return receiver.received->size() >= 1; }, 5000));
        return receiver;
    }

    std::shared_ptr<SqlCloudService> m_service;
};

TEST_P(CloudConformance, SavedRecordsComeBackWithEveryKindOfValue)
{
    const QString assetPath = m_dir.filePath(QStringLiteral("picture.bin"));
    {
        QFile file(assetPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(70000, 'x') + "end");
    }
    Record record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.A1"), DataZone));
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(1765400000123, Qt::UTC);
    record.setValue(QStringLiteral("string"), QStringLiteral("Zoë <b>&amp;</b> \"quoted\" 'x'"));
    record.setValue(QStringLiteral("empty"), QStringLiteral(""));
    record.setValue(QStringLiteral("integer"), qint64(-9007199254740993LL));
    record.setValue(QStringLiteral("flag"), true);
    record.setValue(QStringLiteral("double"), 3.25);
    record.setValue(QStringLiteral("date"), date);
    record.setValue(QStringLiteral("bytes"), QByteArray("\x00\x01\xff", 3));
    record.setValue(QStringLiteral("reference"), Reference(RecordID(QStringLiteral("Company.C1"), DefaultZone)));
    record.setValue(QStringLiteral("location"), Location(47.5, -122.25));
    record.setValue(QStringLiteral("references"),
                    ReferenceList{Reference(RecordID(QStringLiteral("Group.G1"))),
                                  Reference(RecordID(QStringLiteral("Group.G2"), DataZone), Reference::Action::DeleteSelf)});
    record.setValue(QStringLiteral("strings"), QStringList{QStringLiteral("a"), QStringLiteral("")});
    record.setValue(QStringLiteral("integers"), QList<qint64>{1, 2, 3});
    record.setValue(QStringLiteral("doubles"), QList<double>{0.5, -1.0});
    record.setValue(QStringLiteral("dates"), QList<QDateTime>{date});
    record.setValue(QStringLiteral("file"), Asset(QUrl::fromLocalFile(assetPath)));
    record.setParent(Reference(RecordID(QStringLiteral("TeamRecord.T"), DataZone)));

    const Record saved = saveOne(record);
    EXPECT_FALSE(saved.recordChangeTag().isEmpty());
    EXPECT_TRUE(saved.changedKeys().isEmpty());

    // Another client, with its own asset cache, reads the same values.
    auto other = open(QStringLiteral("alice"), QStringLiteral("cache2"));
    const FetchRecordsResult fetched = other->fetchRecords(DatabaseScope::Private, {record.recordID()});
    ASSERT_TRUE(fetched.error.isNull()) << text(fetched.error);
    ASSERT_EQ(fetched.records.size(), 1);
    const Record back = fetched.records.first();
    EXPECT_EQ(back.recordChangeTag(), saved.recordChangeTag());
    for (const QString &key : record.allKeys()) {
        if (key == QStringLiteral("file"))
            continue;
        EXPECT_EQ(back.value(key), record.value(key)) << key.toStdString() << ": " << back.value(key).toDebugString().toStdString();
    }
    EXPECT_EQ(back.parent(), record.parent());
    const QString copy = back.value(QStringLiteral("file")).toAsset().localFilePath();
    ASSERT_FALSE(copy.isEmpty());
    EXPECT_NE(copy, assetPath);
    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(70000, 'x') + "end");

    // Only the desired keys.
    const FetchRecordsResult some = other->fetchRecords(DatabaseScope::Private, {record.recordID()}, {QStringLiteral("double")});
    ASSERT_EQ(some.records.size(), 1);
    EXPECT_EQ(some.records.first().allKeys(), QStringList{QStringLiteral("double")});
}

// A file of a save is read before the save takes the zone: a large file on a slow disk never holds up the other
// computers' saves of the account while it is read.
TEST_P(CloudConformance, AFileReadFromASlowDiskNeverHoldsUpAnotherComputersSave)
{
    const QString assetPath = m_dir.filePath(QStringLiteral("scan.pdf"));
    {
        QFile file(assetPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(200000, 's'));
    }
    Gate diskAnswers;
    std::atomic<int> reads{0};
    m_service->setAssetReadHookForTesting([&](const QString &) {
        ++reads;
        diskAnswers.wait(10000);
    });
    Record withFile = makeRecord(QStringLiteral("Person.F1"));
    withFile.setValue(QStringLiteral("file"), Asset(QUrl::fromLocalFile(assetPath)));
    std::atomic<bool> firstDone{false};
    ModifyRecordsResult first;
    std::thread firstComputer([&] {
        first = m_service->modifyRecords(saveRequest({withFile}));
        firstDone = true;
    });
    while (reads.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Another computer of the account saves into the same zone while the file is still being read.
    auto other = open(QStringLiteral("alice"), QStringLiteral("cache2"));
    const ModifyRecordsResult second = other->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.F2"))}));
    const bool firstStillReading = !firstDone.load();
    diskAnswers.open();
    firstComputer.join();
    EXPECT_TRUE(second.error.isNull()) << text(second.error);
    EXPECT_TRUE(firstStillReading) << "the other computer's save waited for this computer's disk";
    EXPECT_TRUE(first.error.isNull()) << text(first.error);
    EXPECT_EQ(reads.load(), 1);

    const FetchRecordsResult fetched = other->fetchRecords(
        DatabaseScope::Private, {withFile.recordID(), RecordID(QStringLiteral("Person.F2"), DataZone)});
    ASSERT_TRUE(fetched.error.isNull()) << text(fetched.error);
    ASSERT_EQ(fetched.records.size(), 2);
    for (const Record &record : fetched.records) {
        if (record.recordID() != withFile.recordID())
            continue;
        QFile copy(record.value(QStringLiteral("file")).toAsset().localFilePath());
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), QByteArray(200000, 's'));
    }
}

// Each record of a save is judged by its own files: one that cannot be read fails that record alone (outside a
// custom zone), one file carried by two records is stored for both, and the file a change leaves alone stays.
TEST_P(CloudConformance, TheFilesOfASaveAreJudgedRecordByRecord)
{
    const QString shared = m_dir.filePath(QStringLiteral("shared.bin"));
    {
        QFile file(shared);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(5000, 'h'));
    }
    const auto withFile = [](const QString &name, const QString &path) {
        Record record = makeRecord(name, DefaultZone);
        record.setValue(QStringLiteral("file"), Asset(QUrl::fromLocalFile(path)));
        return record;
    };
    const Record missing = withFile(QStringLiteral("Person.Missing"), m_dir.filePath(QStringLiteral("gone.bin")));
    const Record first = withFile(QStringLiteral("Person.First"), shared);
    const Record second = withFile(QStringLiteral("Person.Second"), shared);
    const ModifyRecordsResult result = m_service->modifyRecords(saveRequest({missing, first, second}));
    EXPECT_EQ(itemCode(result.error, missing.recordID()), AssetFileNotFound) << text(result.error);
    EXPECT_EQ(result.savedRecords.size(), 2);

    // A change of another field sends no file: the one the server holds stays, read back from this client's copy.
    Record change(QStringLiteral("Person"), first.recordID());
    change.setRecordChangeTag(result.savedRecords.value(0).recordChangeTag());
    change.setValue(QStringLiteral("phone"), QStringLiteral("123"));
    const ModifyRecordsResult changed = m_service->modifyRecords(saveRequest({change}, SavePolicy::ChangedKeys));
    ASSERT_TRUE(changed.error.isNull()) << text(changed.error);

    auto other = open(QStringLiteral("alice"), QStringLiteral("cache2"));
    const FetchRecordsResult fetched = other->fetchRecords(DatabaseScope::Private, {first.recordID(), second.recordID()});
    ASSERT_TRUE(fetched.error.isNull()) << text(fetched.error);
    ASSERT_EQ(fetched.records.size(), 2);
    for (const Record &record : fetched.records) {
        SCOPED_TRACE(record.recordID().recordName().toStdString());
        QFile copy(record.value(QStringLiteral("file")).toAsset().localFilePath());
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), QByteArray(5000, 'h'));
    }
}

TEST_P(CloudConformance, ChangeTagsDecideWhichSaveWins)
{
    const Record first = saveOne(makeRecord(QStringLiteral("Person.1")));
    Record edit = first;
    edit.setValue(QStringLiteral("lastName"), QStringLiteral("Second"));
    const Record second = saveOne(edit);
    EXPECT_NE(second.recordChangeTag(), first.recordChangeTag());

    struct Case
    {
        const char *name;
        QString tag;
        SavePolicy policy;
        qint64 expected; // 0: saved
    };
    const QList<Case> cases{
        {"stale tag", first.recordChangeTag(), SavePolicy::IfServerRecordUnchanged, ServerRecordChanged},
        {"no tag (insert replay)", QString(), SavePolicy::IfServerRecordUnchanged, ServerRecordChanged},
        {"stale tag, changed keys", first.recordChangeTag(), SavePolicy::ChangedKeys, 0},
        {"stale tag, all keys", first.recordChangeTag(), SavePolicy::AllKeys, 0},
    };
    for (const Case &c : cases) {
        Record attempt(QStringLiteral("Person"), first.recordID());
        attempt.setRecordChangeTag(c.tag);
        attempt.setValue(QStringLiteral("note"), QString::fromLatin1(c.name));
        const ModifyRecordsResult result = m_service->modifyRecords(saveRequest({attempt}, c.policy));
        if (c.expected == 0) {
            EXPECT_TRUE(result.error.isNull()) << c.name << text(result.error);
            continue;
        }
        ASSERT_TRUE(CloudErrors::isCloudError(result.error, PartialFailure)) << c.name;
        const QDError item = CloudErrors::recordErrors(result.error).value(first.recordID());
        EXPECT_EQ(item.code(), c.expected) << c.name;
        const Record server = CloudErrors::serverRecord(item);
        EXPECT_EQ(server.recordChangeTag(), second.recordChangeTag()) << c.name;
        EXPECT_EQ(server.value(QStringLiteral("lastName")).toString(), QStringLiteral("Second")) << c.name;
        EXPECT_EQ(CloudErrors::clientRecord(item).value(QStringLiteral("note")).toString(), QString::fromLatin1(c.name));
        EXPECT_TRUE(result.savedRecords.isEmpty());
    }
    // Changed keys kept the server's other fields; all keys then replaced them.
    const FetchRecordsResult now = m_service->fetchRecords(DatabaseScope::Private, {first.recordID()});
    ASSERT_EQ(now.records.size(), 1);
    EXPECT_EQ(now.records.first().allKeys(), QStringList{QStringLiteral("note")});
    EXPECT_EQ(now.records.first().value(QStringLiteral("note")).toString(), QStringLiteral("stale tag, all keys"));
}

TEST_P(CloudConformance, ChangedKeysMergeOntoTheServerRecord)
{
    // An update sends only the keys it changed: whether it must carry the server's tag or not, the fields it
    // did not send stay as the server has them.
    for (const SavePolicy policy : {SavePolicy::ChangedKeys, SavePolicy::IfServerRecordUnchanged}) {
        SCOPED_TRACE(int(policy));
        const QString name = QStringLiteral("Person.M%1").arg(int(policy));
        Record first = makeRecord(name);
        first.setValue(QStringLiteral("email"), QStringLiteral("a@example.org"));
        const Record saved = saveOne(first);
        Record change(QStringLiteral("Person"), saved.recordID());
        change.setRecordChangeTag(saved.recordChangeTag());
        change.setValue(QStringLiteral("email"), FieldValue());
        change.setValue(QStringLiteral("phone"), QStringLiteral("123"));
        const ModifyRecordsResult result = m_service->modifyRecords(saveRequest({change}, policy));
        ASSERT_TRUE(result.error.isNull()) << text(result.error);
        ASSERT_EQ(result.savedRecords.size(), 1);
        const Record merged = result.savedRecords.first();
        EXPECT_EQ(merged.allKeys(), (QStringList{QStringLiteral("firstName"), QStringLiteral("phone")}));
        EXPECT_EQ(merged.value(QStringLiteral("firstName")).toString(), name);
        const FetchRecordsResult fetched = m_service->fetchRecords(DatabaseScope::Private, {saved.recordID()});
        ASSERT_EQ(fetched.records.size(), 1);
        EXPECT_EQ(fetched.records.first().value(QStringLiteral("firstName")).toString(), name);
        EXPECT_FALSE(fetched.records.first().hasField(QStringLiteral("email")));
    }
}

TEST_P(CloudConformance, AnUpdateOfARecordGoneFromTheServerIsUnknown)
{
    const Record saved = saveOne(makeRecord(QStringLiteral("Person.G")));
    ASSERT_TRUE(m_service->modifyRecords(deleteRequest({saved.recordID()})).error.isNull());
    Record update = saved;
    update.setValue(QStringLiteral("note"), QStringLiteral("late"));
    const ModifyRecordsResult result = m_service->modifyRecords(saveRequest({update}));
    EXPECT_EQ(itemCode(result.error, saved.recordID()), UnknownItem);
    // Without a tag it is a new record again.
    Record fresh = makeRecord(QStringLiteral("Person.G"));
    EXPECT_TRUE(m_service->modifyRecords(saveRequest({fresh})).error.isNull());
}

TEST_P(CloudConformance, ACustomZoneTakesARequestAllOrNone)
{
    const Record existing = saveOne(makeRecord(QStringLiteral("Person.X")));
    Record stale = existing;
    stale.setRecordChangeTag(QStringLiteral("not-the-tag"));
    const Record a = makeRecord(QStringLiteral("Person.A")), b = makeRecord(QStringLiteral("Person.B"));
    const Record d = makeRecord(QStringLiteral("Person.D"), DefaultZone);
    ModifyRecordsRequest request = saveRequest({a, stale, b, d});
    request.recordIDsToDelete = {RecordID(QStringLiteral("Person.Gone"), DataZone)};
    const ModifyRecordsResult result = m_service->modifyRecords(request);
    ASSERT_TRUE(CloudErrors::isCloudError(result.error, PartialFailure)) << text(result.error);
    EXPECT_EQ(itemCode(result.error, stale.recordID()), ServerRecordChanged);
    EXPECT_EQ(itemCode(result.error, a.recordID()), BatchRequestFailed);
    EXPECT_EQ(itemCode(result.error, b.recordID()), BatchRequestFailed);
    EXPECT_EQ(itemCode(result.error, RecordID(QStringLiteral("Person.Gone"), DataZone)), BatchRequestFailed);
    EXPECT_TRUE(CloudErrors::serverRecord(CloudErrors::recordErrors(result.error).value(a.recordID())).isNull());
    // The default zone is not atomic: its record was saved.
    ASSERT_EQ(result.savedRecords.size(), 1);
    EXPECT_EQ(result.savedRecords.first().recordID().recordName(), QStringLiteral("Person.D"));
    const FetchRecordsResult fetched = m_service->fetchRecords(DatabaseScope::Private, {a.recordID(), b.recordID()});
    EXPECT_EQ(itemCode(fetched.error, a.recordID()), UnknownItem);
    EXPECT_EQ(itemCode(fetched.error, b.recordID()), UnknownItem);
}

TEST_P(CloudConformance, DeletingAGoneRecordSucceeds)
{
    const Record saved = saveOne(makeRecord(QStringLiteral("Person.D1")));
    const RecordID missing(QStringLiteral("Person.Never"), DataZone);
    const ModifyRecordsResult result = m_service->modifyRecords(deleteRequest({saved.recordID(), missing}));
    ASSERT_TRUE(result.error.isNull()) << text(result.error);
    EXPECT_EQ(result.deletedRecordIDs, (QList<RecordID>{saved.recordID(), missing}));
    const FetchRecordsResult fetched = m_service->fetchRecords(DatabaseScope::Private, {saved.recordID()});
    EXPECT_TRUE(CloudErrors::isCloudError(fetched.error, PartialFailure));
    EXPECT_EQ(itemCode(fetched.error, saved.recordID()), UnknownItem);
    // And again: still no error.
    EXPECT_TRUE(m_service->modifyRecords(deleteRequest({saved.recordID()})).error.isNull());
}

TEST_P(CloudConformance, InvalidRequestsAreRefusedPerItem)
{
    Record nameless(QStringLiteral("Person"), RecordID());
    const Record twice = makeRecord(QStringLiteral("Person.T"), DefaultZone);
    const ModifyRecordsResult result = m_service->modifyRecords(saveRequest({twice, twice}));
    EXPECT_EQ(itemCode(result.error, twice.recordID()), InvalidArguments);
    const Record saved = saveOne(makeRecord(QStringLiteral("Person.Type")));
    Record retyped(QStringLiteral("Log"), saved.recordID());
    retyped.setRecordChangeTag(saved.recordChangeTag());
    EXPECT_EQ(itemCode(m_service->modifyRecords(saveRequest({retyped})).error, saved.recordID()), InvalidArguments);
}

TEST_P(CloudConformance, ZoneChangesPageAndTokensContinue)
{
    m_service->setPageSize(3);
    QList<Record> records;
    for (int i = 0; i < 10; ++i)
        records.append(makeRecord(QStringLiteral("Person.%1").arg(i, 2, 10, QLatin1Char('0'))));
    ASSERT_TRUE(m_service->modifyRecords(saveRequest(records)).error.isNull());

    ChangeToken token;
    QStringList names;
    QList<int> pages;
    for (int guard = 0; guard < 10; ++guard) {
        const ZoneChangesResult page = m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, token);
        ASSERT_TRUE(page.error.isNull()) << text(page.error);
        pages.append(page.changedRecords.size());
        for (const Record &r : page.changedRecords)
            names.append(r.recordID().recordName());
        token = page.changeToken;
        if (!page.moreComing)
            break;
    }
    EXPECT_EQ(pages, (QList<int>{3, 3, 3, 1}));
    EXPECT_EQ(names.size(), 10);
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), 10);

    // Nothing new: an empty answer with a usable token.
    const ZoneChangesResult quiet = m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, token);
    EXPECT_TRUE(quiet.changedRecords.isEmpty());
    EXPECT_FALSE(quiet.moreComing);

    // A change and a deletion by another client arrive once each, the deletion with its record type.
    auto other = open();
    Record change = records[4];
    change.setRecordChangeTag(QString());
    ASSERT_TRUE(other->modifyRecords(saveRequest({change}, SavePolicy::AllKeys)).error.isNull());
    ASSERT_TRUE(other->modifyRecords(deleteRequest({records[7].recordID()})).error.isNull());
    const ZoneChangesResult next = m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, quiet.changeToken,
                                                               {RecordNameKey, RecordChangeTagKey});
    ASSERT_TRUE(next.error.isNull()) << text(next.error);
    ASSERT_EQ(next.changedRecords.size(), 1);
    EXPECT_EQ(next.changedRecords.first().recordID().recordName(), QStringLiteral("Person.04"));
    EXPECT_TRUE(next.changedRecords.first().allKeys().isEmpty());
    EXPECT_FALSE(next.changedRecords.first().recordChangeTag().isEmpty());
    ASSERT_EQ(next.deletedRecords.size(), 1);
    EXPECT_EQ(next.deletedRecords.first(), (DeletedRecord{records[7].recordID(), QStringLiteral("Person")}));

    // A token of another zone, or a damaged one, cannot be continued.
    ASSERT_TRUE(m_service->saveZones(DatabaseScope::Private, {RecordZoneID(QStringLiteral("Other"))}).error.isNull());
    EXPECT_TRUE(CloudErrors::isCloudError(
        m_service->fetchZoneChanges(DatabaseScope::Private, RecordZoneID(QStringLiteral("Other")), next.changeToken).error,
        ChangeTokenExpired));
    EXPECT_TRUE(CloudErrors::isCloudError(
        m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, ChangeToken("\xff\x00garbage")).error,
        ChangeTokenExpired));

    // Once the zone forgets its deletions, tokens from before answer 21; a fresh fetch starts over.
    QDError error;
    ASSERT_TRUE(m_service->compactZoneChanges(DatabaseScope::Private, DataZone, &error)) << text(error);
    EXPECT_TRUE(CloudErrors::isCloudError(
        m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, quiet.changeToken).error, ChangeTokenExpired));
    EXPECT_TRUE(m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, next.changeToken).error.isNull());
    m_service->setPageSize(100);
    const ZoneChangesResult all = m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, ChangeToken());
    EXPECT_EQ(all.changedRecords.size(), 9);
    EXPECT_TRUE(all.deletedRecords.isEmpty());

    // A zone deleted and made again is a new zone: old tokens expire.
    ASSERT_TRUE(m_service->deleteZones(DatabaseScope::Private, {DataZone}).error.isNull());
    ASSERT_TRUE(m_service->saveZones(DatabaseScope::Private, {DataZone}).error.isNull());
    EXPECT_TRUE(CloudErrors::isCloudError(
        m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, all.changeToken).error, ChangeTokenExpired));
    EXPECT_TRUE(m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, ChangeToken()).changedRecords.isEmpty());
}

// Requests of hundreds of records go to the database in groups (existing rows looked up a list of names at
// a time, rows written several per statement): every record must still be judged and written once.
TEST_P(CloudConformance, LargeRequestsJudgeAndWriteEveryRecordOnce)
{
    constexpr int First = 199; // not a multiple of any group size
    QList<Record> records;
    for (int i = 0; i < First; ++i)
        records.append(makeRecord(QStringLiteral("Person.%1").arg(i, 3, 10, QLatin1Char('0')), DefaultZone));
    const ModifyRecordsResult saved = m_service->modifyRecords(saveRequest(records));
    ASSERT_TRUE(saved.error.isNull()) << text(saved.error);
    ASSERT_EQ(saved.savedRecords.size(), First);
    QHash<QString, QString> tags;
    for (const Record &record : saved.savedRecords)
        tags.insert(record.recordID().recordName(), record.recordChangeTag());
    EXPECT_EQ(tags.size(), First);
    EXPECT_EQ(QSet<QString>(tags.cbegin(), tags.cend()).size(), First);

    // The second request changes every other saved record with its tag, tries one with a stale tag, and adds
    // new ones: the stale one alone fails (the default zone takes the rest).
    QList<Record> second;
    for (int i = 0; i < First; i += 2) {
        Record change = saved.savedRecords[i];
        change.setValue(QStringLiteral("lastName"), QStringLiteral("Changed %1").arg(i));
        second.append(change);
    }
    Record stale = saved.savedRecords[1];
    stale.setRecordChangeTag(QStringLiteral("stale"));
    second.append(stale);
    for (int i = First; i < 300; ++i)
        second.append(makeRecord(QStringLiteral("Person.%1").arg(i, 3, 10, QLatin1Char('0')), DefaultZone));
    const ModifyRecordsResult result = m_service->modifyRecords(saveRequest(second));
    ASSERT_TRUE(CloudErrors::isCloudError(result.error, PartialFailure)) << text(result.error);
    EXPECT_EQ(CloudErrors::recordErrors(result.error).size(), 1);
    EXPECT_EQ(itemCode(result.error, stale.recordID()), ServerRecordChanged);
    EXPECT_EQ(result.savedRecords.size(), second.size() - 1);

    // Zone changes give each of the 300 records once, with the values and tags the saves answered.
    m_service->setPageSize(128);
    QHash<QString, Record> latest;
    for (const Record &record : saved.savedRecords)
        latest.insert(record.recordID().recordName(), record);
    for (const Record &record : result.savedRecords)
        latest.insert(record.recordID().recordName(), record);
    ChangeToken token;
    QStringList names;
    for (int guard = 0; guard < 10; ++guard) {
        const ZoneChangesResult page = m_service->fetchZoneChanges(DatabaseScope::Private, DefaultZone, token);
        ASSERT_TRUE(page.error.isNull()) << text(page.error);
        for (const Record &record : page.changedRecords) {
            names.append(record.recordID().recordName());
            EXPECT_EQ(record, latest.value(record.recordID().recordName())) << record.toDebugString().toStdString();
        }
        token = page.changeToken;
        if (!page.moreComing)
            break;
    }
    EXPECT_EQ(names.size(), 300);
    EXPECT_EQ(QSet<QString>(names.cbegin(), names.cend()).size(), 300);
}

TEST_P(CloudConformance, TheRequestLimitAndTheQuotaAreKept)
{
    m_service->setRequestLimit(5);
    QList<Record> six;
    for (int i = 0; i < 6; ++i)
        six.append(makeRecord(QStringLiteral("Person.L%1").arg(i)));
    ModifyRecordsResult result = m_service->modifyRecords(saveRequest(six));
    EXPECT_TRUE(CloudErrors::isCloudError(result.error, LimitExceeded)) << text(result.error);
    EXPECT_TRUE(result.savedRecords.isEmpty());
    EXPECT_TRUE(m_service->modifyRecords(saveRequest(six.mid(0, 5))).error.isNull());
    m_service->setRequestLimit(400);

    QDError error;
    const qint64 used = m_service->usedBytes(&error);
    EXPECT_GT(used, 0);
    setQuota(*m_service, used + 10);
    Record big = makeRecord(QStringLiteral("Person.Big"));
    big.setValue(QStringLiteral("note"), QString(200, QLatin1Char('n')));
    result = m_service->modifyRecords(saveRequest({big}));
    EXPECT_TRUE(CloudErrors::isCloudError(result.error, QuotaExceeded)) << text(result.error);
    EXPECT_TRUE(CloudErrors::isCloudError(m_service->fetchRecords(DatabaseScope::Private, {big.recordID()}).error,
                                          PartialFailure));
    // Deleting makes room again.
    ASSERT_TRUE(m_service->modifyRecords(deleteRequest({six[0].recordID(), six[1].recordID()})).error.isNull());
    EXPECT_LT(m_service->usedBytes(&error), used);
    setQuota(*m_service, std::nullopt);
    EXPECT_TRUE(m_service->modifyRecords(saveRequest({big})).error.isNull());
}

TEST_P(CloudConformance, MissingAndUserDeletedZonesAreReported)
{
    const RecordZoneID missing(QStringLiteral("NoSuchZone"));
    ZonesResult zones = m_service->fetchZones(DatabaseScope::Private, {DataZone, missing});
    ASSERT_TRUE(CloudErrors::isCloudError(zones.error, PartialFailure));
    EXPECT_EQ(CloudErrors::zoneErrors(zones.error).value(missing).code(), ZoneNotFound);
    ASSERT_EQ(zones.zones.size(), 1);
    EXPECT_EQ(zones.zones.first().zoneID, DataZone);
    EXPECT_EQ(itemCode(m_service->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.Z"), missing)})).error,
                       RecordID(QStringLiteral("Person.Z"), missing)),
              ZoneNotFound);
    EXPECT_TRUE(CloudErrors::isCloudError(
        m_service->fetchZoneChanges(DatabaseScope::Private, missing, ChangeToken()).error, ZoneNotFound));

    const Record saved = saveOne(makeRecord(QStringLiteral("Person.U")));
    const ChangeToken before = m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, ChangeToken()).changeToken;
    QDError error;
    ASSERT_TRUE(m_service->deleteZoneByUser(DatabaseScope::Private, DataZone, &error)) << text(error);
    zones = m_service->fetchZones(DatabaseScope::Private, {DataZone});
    EXPECT_EQ(CloudErrors::zoneErrors(zones.error).value(DataZone).code(), UserDeletedZone);
    EXPECT_EQ(itemCode(m_service->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.V"))})).error,
                       RecordID(QStringLiteral("Person.V"), DataZone)),
              UserDeletedZone);
    EXPECT_TRUE(CloudErrors::isCloudError(m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, before).error,
                                          UserDeletedZone));
    EXPECT_FALSE(m_service->fetchZones(DatabaseScope::Private, {}).zones.contains(RecordZone{DataZone}));

    // Saving the zone again starts it empty; the old token is of the old zone.
    ASSERT_TRUE(m_service->saveZones(DatabaseScope::Private, {DataZone}).error.isNull());
    EXPECT_EQ(itemCode(m_service->fetchRecords(DatabaseScope::Private, {saved.recordID()}).error, saved.recordID()),
              UnknownItem);
    EXPECT_TRUE(CloudErrors::isCloudError(m_service->fetchZoneChanges(DatabaseScope::Private, DataZone, before).error,
                                          ChangeTokenExpired));
    EXPECT_TRUE(m_service->fetchZones(DatabaseScope::Private, {}).zones.contains(RecordZone{DataZone}));
    // The default zone is always there and cannot be deleted.
    zones = m_service->deleteZones(DatabaseScope::Private, {DefaultZone});
    EXPECT_EQ(CloudErrors::zoneErrors(zones.error).value(DefaultZone).code(), InvalidArguments);
}

TEST_P(CloudConformance, QueriesPageWithACursor)
{
    QList<Record> records;
    for (int i = 0; i < 7; ++i)
        records.append(makeRecord(QStringLiteral("Log.%1").arg(i), DataZone, QStringLiteral("Log")));
    records.append(makeRecord(QStringLiteral("Person.Q")));
    ASSERT_TRUE(m_service->modifyRecords(saveRequest(records)).error.isNull());
    QueryRequest request;
    request.zoneID = DataZone;
    request.recordType = QStringLiteral("Log");
    request.resultsLimit = 3;
    QStringList names;
    int pages = 0;
    for (; pages < 10; ++pages) {
        const QueryResult page = m_service->query(request);
        ASSERT_TRUE(page.error.isNull()) << text(page.error);
        for (const Record &r : page.records)
            names.append(r.recordID().recordName());
        if (page.cursor.isNull())
            break;
        request.cursor = page.cursor;
    }
    EXPECT_EQ(pages + 1, 3);
    EXPECT_EQ(names, (QStringList{"Log.0", "Log.1", "Log.2", "Log.3", "Log.4", "Log.5", "Log.6"}));
    request.zoneID = RecordZoneID(QStringLiteral("Missing"));
    request.cursor = QueryCursor();
    EXPECT_TRUE(CloudErrors::isCloudError(m_service->query(request).error, ZoneNotFound));
}

TEST_P(CloudConformance, SubscriptionsAreKeptPerDatabase)
{
    Subscription zone{QStringLiteral("QDCloudKitPrivateZoneSubscription"), Subscription::Kind::RecordZone, DataZone,
                      QStringLiteral(""), true};
    Subscription database{QStringLiteral("QDCloudKitSharedZoneSubscription"), Subscription::Kind::Database, {},
                          QStringLiteral(""), true};
    ASSERT_TRUE(m_service->modifySubscriptions(DatabaseScope::Private, {zone}, {}).error.isNull());
    ASSERT_TRUE(m_service->modifySubscriptions(DatabaseScope::Shared, {database}, {}).error.isNull());
    EXPECT_EQ(m_service->fetchAllSubscriptions(DatabaseScope::Private).subscriptions, QList<Subscription>{zone});
    EXPECT_EQ(m_service->fetchAllSubscriptions(DatabaseScope::Shared).subscriptions, QList<Subscription>{database});
    ASSERT_TRUE(m_service->modifySubscriptions(DatabaseScope::Private, {}, {zone.subscriptionID}).error.isNull());
    EXPECT_TRUE(m_service->fetchAllSubscriptions(DatabaseScope::Private).subscriptions.isEmpty());
    Subscription noZone = zone;
    noZone.zoneID = RecordZoneID();
    EXPECT_TRUE(CloudErrors::isCloudError(m_service->modifySubscriptions(DatabaseScope::Private, {noZone}, {}).error,
                                          InvalidArguments));
}

TEST_P(CloudConformance, PushesReachOtherClientsOfTheAccountOnly)
{
    Subscription zone{QStringLiteral("zone-sub"), Subscription::Kind::RecordZone, DataZone, QStringLiteral(""), true};
    Subscription database{QStringLiteral("db-sub"), Subscription::Kind::Database, {}, QStringLiteral(""), true};
    ASSERT_TRUE(m_service->modifySubscriptions(DatabaseScope::Private, {zone, database}, {}).error.isNull());
    auto receiver = open();
    auto stranger = open(QStringLiteral("bob"));
    m_service->setPushesEnabled(true);
    receiver->setPushesEnabled(true);
    stranger->setPushesEnabled(true);
    QSignalSpy own(m_service.get(), &CloudService::notificationReceived);
    QSignalSpy received(receiver.get(), &CloudService::notificationReceived);
    QSignalSpy foreign(stranger.get(), &CloudService::notificationReceived);

    saveOne(makeRecord(QStringLiteral("Person.P")));
    ASSERT_TRUE(received.wait(5000));
    QTest::qWait(300);
    ASSERT_EQ(received.size(), 2);
    QSet<QString> ids;
    for (const QList<QVariant> &args : std::as_const(received)) {
        const auto notification = args.first().value<CloudNotification>();
        ids.insert(notification.subscriptionID);
        EXPECT_EQ(notification.zoneID, DataZone);
        EXPECT_EQ(notification.notificationType, notification.subscriptionID == QStringLiteral("db-sub")
                                                     ? CloudNotification::Type::Database
                                                     : CloudNotification::Type::RecordZone);
    }
    EXPECT_EQ(ids, (QSet<QString>{QStringLiteral("zone-sub"), QStringLiteral("db-sub")}));
    EXPECT_TRUE(own.isEmpty());
    EXPECT_TRUE(foreign.isEmpty());
}

// A server that stops answering (a host gone to sleep, a network that drops every packet, a server stuck on its
// disk) in the middle of the reading of a push: the program's window lives on the thread the pushes are handed
// to, so that thread must never wait for the server; the push still arrives once the server answers again.
TEST_P(CloudConformance, AServerThatStopsAnsweringWhileAPushIsReadLeavesTheReceivingThreadTurning)
{
    if (GetParam() != Backing::PostgreSQL)
        GTEST_SKIP() << "the embedded file has no server to stop";
    const PushReceiver receiver = receiverOfAFirstPush();
    ASSERT_FALSE(HasFailure());
    QSignalSpy &received = *receiver.received;

    // The server's process that serves the receiver's pushes: the last it ran was the reading of them.
    const qint64 pid = m_cluster->serverProcessOf(roleFor(QStringLiteral("alice")), QStringLiteral("SELECT push_id"));
    ASSERT_NE(pid, 0);

    // The next push is on its way to the receiver when its server process stops.
    saveOne(makeRecord(QStringLiteral("Person.P2")));
    QThread::msleep(300);
    qint64 stall = 0;
    {
        const StoppedServerProcess stopped(pid, 3000);
        WindowStillness stillness;
        QTest::qWait(1500);
        stall = stillness.stop();
    }
    EXPECT_LT(stall, 500) << "the receiving thread waited for a server that did not answer";
    EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() >= 2; }, 10000))
        << "the push made while the server did not answer never arrived";
}

// The same when the server stops answering just as the pushes are asked for (at the program's start, or once
// the user turns the sync on): the asking thread goes on at once, and the watch begins once the server answers.
TEST_P(CloudConformance, AServerThatStopsAnsweringWhenPushesAreAskedForLeavesTheAskingThreadTurning)
{
    if (GetParam() != Backing::PostgreSQL)
        GTEST_SKIP() << "the embedded file has no server to stop";
    auto writer = open(QStringLiteral("carol"), QStringLiteral("cache2"));
    ASSERT_TRUE(writer->saveZones(DatabaseScope::Private, {DataZone}).error.isNull());
    Subscription zone{QStringLiteral("zone-sub"), Subscription::Kind::RecordZone, DataZone, QStringLiteral(""), true};
    ASSERT_TRUE(writer->modifySubscriptions(DatabaseScope::Private, {zone}, {}).error.isNull());
    auto receiver = open(QStringLiteral("carol"));
    QSignalSpy received(receiver.get(), &CloudService::notificationReceived);

    // The server's process behind the receiver's push connection: the newest of the account's.
    const qint64 pid = m_cluster->serverProcessOf(roleFor(QStringLiteral("carol")));
    ASSERT_NE(pid, 0);

    qint64 stall = 0;
    {
        const StoppedServerProcess stopped(pid, 3000);
        WindowStillness stillness;
        receiver->setPushesEnabled(true);
        QTest::qWait(1500);
        stall = stillness.stop();
    }
    EXPECT_LT(stall, 500) << "the asking thread waited for a server that did not answer";
    const ModifyRecordsResult saved = writer->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.C1"))}));
    ASSERT_TRUE(saved.error.isNull()) << text(saved.error);
    EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() >= 1; }, 10000))
        << "the watch never began once the server answered";
}

// A server that takes a request and never answers it: a host gone to sleep, a link that broke without a word, a
// server process stuck. Nothing would ever end the wait, and the sync would stand still until the program ends. Once
// nothing has come for the reply time the link counts as broken; a transaction that had not begun is begun again on
// a new connection, which a server process of its own answers.
TEST_P(CloudConformance, ARequestThatIsNeverAnsweredGoesThroughOnANewConnectionInTime)
{
    if (GetParam() != Backing::PostgreSQL)
        GTEST_SKIP() << "the embedded file has no server to stop";
    const ShortServerReplies shortReplies(1000);
    saveOne(makeRecord(QStringLiteral("Person.R1")));
    // The server process behind the service's requests: the last it ran ended the save.
    const qint64 pid = m_cluster->serverProcessOf(roleFor(QStringLiteral("alice")), QStringLiteral("COMMIT"));
    ASSERT_NE(pid, 0);

    const StoppedServerProcess stopped(pid, 10000);
    QElapsedTimer clock;
    clock.start();
    const ModifyRecordsResult saved = m_service->modifyRecords(saveRequest({makeRecord(QStringLiteral("Person.R2"))}));
    EXPECT_LT(clock.elapsed(), 5000) << "the request waited for a server that did not answer";
    EXPECT_TRUE(saved.error.isNull()) << text(saved.error);
    const FetchRecordsResult fetched = m_service->fetchRecords(DatabaseScope::Private, {RecordID(QStringLiteral("Person.R2"), DataZone)});
    EXPECT_TRUE(fetched.error.isNull()) << text(fetched.error);
    EXPECT_EQ(fetched.records.size(), 1);
}

// Once a statement of a transaction went unanswered the transaction is lost, and the caller is told so as the
// network's failure, in time, wherever the silence came; the next call logs in anew.
TEST_P(CloudConformance, AStatementThatIsNeverAnsweredFailsAsTheNetworksFailureInTime)
{
    if (GetParam() != Backing::PostgreSQL)
        GTEST_SKIP() << "the embedded file has no server to stop";
    const ShortServerReplies shortReplies(500);
    struct Case
    {
        const char *where;
        bool inTransaction;
        bool atCommit;
    };
    for (const Case &silence : {Case{"outside a transaction", false, false}, Case{"inside a transaction", true, false},
                                Case{"at the commit", true, true}}) {
        SCOPED_TRACE(silence.where);
        QDError error;
        const auto connection = PostgresConnection::open(urlFor(QStringLiteral("alice")), &error);
        ASSERT_TRUE(connection) << text(error);
        QList<SqlRow> rows;
        ASSERT_TRUE(connection->exec(QStringLiteral("SELECT pg_backend_pid()"), {}, &rows, &error)) << text(error);
        const qint64 pid = sqlInt(rows.value(0).value(0));
        if (silence.inTransaction) {
            ASSERT_TRUE(connection->beginWrite(&error)) << text(error);
        }

        const StoppedServerProcess stopped(pid, 4000);
        QElapsedTimer clock;
        clock.start();
        QDError failure;
        const bool answered = silence.atCommit
                                  ? connection->commit(&failure)
                                  : connection->exec(QStringLiteral("SELECT 1"), {}, &failure);
        EXPECT_LT(clock.elapsed(), 2500) << "the statement waited for a server that did not answer";
        EXPECT_FALSE(answered);
        EXPECT_TRUE(CloudErrors::isCloudError(failure, NetworkFailure)) << text(failure);
        EXPECT_FALSE(connection->isConnected());
        if (silence.inTransaction && !silence.atCommit)
            connection->rollback();

        clock.restart();
        rows.clear();
        EXPECT_TRUE(connection->exec(QStringLiteral("SELECT pg_backend_pid()"), {}, &rows, &error)) << text(error);
        EXPECT_LT(clock.elapsed(), 2500) << "the next statement waited for the server process that did not answer";
        EXPECT_NE(sqlInt(rows.value(0).value(0)), pid);
    }
}

// The link that carries the pushes goes silent for good, with no word: nothing would ever come on it again, and the
// client would no longer learn of others' changes until the program ended. A link quiet for the reply time is asked
// whether it still answers; one that does not is replaced, and the pushes made meanwhile are read on the new one.
TEST_P(CloudConformance, PushesStillArriveOnceThePushLinkWentSilent)
{
    if (GetParam() != Backing::PostgreSQL)
        GTEST_SKIP() << "the embedded file has no server to stop";
    const ShortServerReplies shortReplies(1000);
    const PushReceiver receiver = receiverOfAFirstPush();
    ASSERT_FALSE(HasFailure());
    QSignalSpy &received = *receiver.received;

    const qint64 pid = m_cluster->serverProcessOf(roleFor(QStringLiteral("alice")), QStringLiteral("SELECT push_id"));
    ASSERT_NE(pid, 0);
    StoppedServerProcess stopped(pid, 30000);
    saveOne(makeRecord(QStringLiteral("Person.P2")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() >= 2; }, 10000))
        << "the push made once the push link went silent never arrived";
    stopped.resumeNow();
}

// The server may end the push link itself: a restart, an administrator ending sessions. The receiver learns it
// from the link at once and listens again, so the next push arrives within seconds, never a reply time later.
TEST_P(CloudConformance, APushArrivesWithinSecondsOnceTheServerEndedThePushLink)
{
    if (GetParam() != Backing::PostgreSQL)
        GTEST_SKIP() << "the embedded file has no server to end a link";
    const PushReceiver receiver = receiverOfAFirstPush();
    ASSERT_FALSE(HasFailure());
    QSignalSpy &received = *receiver.received;
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "the server restarted" : "an administrator ended the session");
        const int before = received.size();
        qint64 pid = 0;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return (pid = m_cluster->serverProcessOf(roleFor(QStringLiteral("alice")), QStringLiteral("SELECT push_id"))) != 0;
            },
            10000));
        QString why;
        ASSERT_TRUE(m_cluster->endLink(pid, restart ? PostgresTestCluster::LinkEnd::Restart
                                                    : PostgresTestCluster::LinkEnd::AdministratorEndsTheSession,
                                       &why))
            << why.toStdString();
        // The receiver hears the link end.
        QTest::qWait(500);
        saveOne(makeRecord(restart ? QStringLiteral("Person.P3") : QStringLiteral("Person.P4")));
        EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() > before; }, 15000))
            << "the push was not told within 15 s of its save";
    }
}

// An administrator's work may keep the server silent far longer than an answer to a client: here the schema's table
// is held by another administrator's transaction. The administrator's call waits for the server, and does its work,
// instead of giving up after the clients' reply time.
TEST_P(CloudConformance, AnAdministratorsCallWaitsAsLongAsTheServerWorks)
{
    if (GetParam() != Backing::PostgreSQL)
        GTEST_SKIP() << "the embedded file has no administrator";
    const ShortServerReplies shortReplies(300);
    QDError error;
    const auto holder = PostgresConnection::open(m_cluster->adminURL(), &error);
    ASSERT_TRUE(holder) << text(error);
    ASSERT_TRUE(holder->beginWrite(&error)) << text(error);
    ASSERT_TRUE(holder->exec(QStringLiteral("LOCK TABLE cloud_meta IN ACCESS EXCLUSIVE MODE"), {}, &error)) << text(error);
    std::thread release([&] {
        QThread::msleep(1500);
        QDError released;
        EXPECT_TRUE(holder->commit(&released)) << text(released);
    });
    QElapsedTimer clock;
    clock.start();
    const bool installed = PostgresCloudAdmin::install(m_cluster->adminURL(), &error);
    const qint64 waited = clock.elapsed();
    release.join();
    EXPECT_TRUE(installed) << text(error);
    EXPECT_GE(waited, 1000) << "the call did not wait for the held table";
}

TEST_P(CloudConformance, ALongLivedOperationKeepsItsResultForAnotherClient)
{
    ModifyRecordsRequest request = saveRequest({makeRecord(QStringLiteral("Person.LL"))});
    request.configuration.longLived = true;
    QString persistedID;
    request.persisted = [&](const QString &id) { persistedID = id; };
    const ModifyRecordsResult result = m_service->modifyRecords(request);
    ASSERT_TRUE(result.error.isNull()) << text(result.error);
    ASSERT_FALSE(result.operationID.isEmpty());
    EXPECT_EQ(persistedID, result.operationID);

    auto later = open();
    QDError error;
    EXPECT_EQ(later->longLivedOperationIDs(&error), QStringList{result.operationID});
    const LongLivedOperation kept = later->longLivedOperation(result.operationID, &error);
    ASSERT_TRUE(error.isNull()) << text(error);
    EXPECT_EQ(kept.state, LongLivedOperation::State::Finished);
    EXPECT_EQ(kept.kind, LongLivedOperation::Kind::ModifyRecords);
    ASSERT_EQ(kept.modifyResult.savedRecords.size(), 1);
    EXPECT_EQ(kept.modifyResult.savedRecords.first().recordChangeTag(), result.savedRecords.first().recordChangeTag());
    EXPECT_EQ(kept.modifyRequest.recordsToSave.size(), 1);
    // Running it again delivers the kept result; it does not save twice.
    const ModifyRecordsResult again = later->resumeModifyRecords(result.operationID);
    EXPECT_TRUE(again.error.isNull());
    EXPECT_EQ(again.savedRecords.first().recordChangeTag(), result.savedRecords.first().recordChangeTag());
    ASSERT_TRUE(later->removeLongLivedOperation(result.operationID, &error));
    EXPECT_TRUE(later->longLivedOperationIDs(&error).isEmpty());
    later->longLivedOperation(result.operationID, &error);
    EXPECT_TRUE(CloudErrors::isCloudError(error, UnknownItem));

    // A long-lived query too.
    QueryRequest query;
    query.zoneID = DataZone;
    query.recordType = QStringLiteral("Person");
    query.configuration.longLived = true;
    const QueryResult first = m_service->query(query);
    ASSERT_TRUE(first.error.isNull());
    const QueryResult resumed = later->resumeQuery(first.operationID);
    ASSERT_TRUE(resumed.error.isNull()) << text(resumed.error);
    EXPECT_EQ(resumed.records.size(), 1);
}

// A public record tells of its maker's devices: only the account that made it reads it or changes it.
TEST_P(CloudConformance, ThePublicDatabaseIsReadAndChangedByItsMakerOnly)
{
    auto bob = open(QStringLiteral("bob"));
    Record membership(QStringLiteral("MembershipRecord"), RecordID(QStringLiteral("Membership.1")));
    membership.setValue(QStringLiteral("team"), QStringLiteral("T"));
    ModifyRecordsRequest request = saveRequest({membership}, SavePolicy::ChangedKeys);
    request.database = DatabaseScope::Public;
    const ModifyRecordsResult saved = m_service->modifyRecords(request);
    ASSERT_TRUE(saved.error.isNull()) << text(saved.error);
    const auto aliceReads = [&] {
        const FetchRecordsResult own = m_service->fetchRecords(DatabaseScope::Public, {membership.recordID()});
        return own.records.size() == 1 ? own.records.first().value(QStringLiteral("team")).toString() : QString();
    };
    EXPECT_EQ(aliceReads(), QStringLiteral("T"));

    const FetchRecordsResult seen = bob->fetchRecords(DatabaseScope::Public, {membership.recordID()});
    EXPECT_TRUE(seen.records.isEmpty());
    EXPECT_EQ(itemCode(seen.error, membership.recordID()), UnknownItem) << text(seen.error);
    QueryRequest query;
    query.database = DatabaseScope::Public;
    query.zoneID = RecordZoneID(DefaultZoneName);
    query.recordType = QStringLiteral("MembershipRecord");
    EXPECT_TRUE(bob->query(query).records.isEmpty());
    EXPECT_EQ(m_service->query(query).records.size(), 1);

    // Neither a save nor a removal of that name by bob touches her record. On a shared server the name is
    // his to use for a record of his own (a refusal would tell him hers exists); the embedded file keeps one
    // record per name and refuses his.
    Record takeover(QStringLiteral("MembershipRecord"), membership.recordID());
    takeover.setValue(QStringLiteral("team"), QStringLiteral("B"));
    request.recordsToSave = {takeover};
    const ModifyRecordsResult taken = bob->modifyRecords(request);
    EXPECT_EQ(taken.error.isNull(), GetParam() == Backing::PostgreSQL) << text(taken.error);
    ModifyRecordsRequest removal = deleteRequest({membership.recordID()});
    removal.database = DatabaseScope::Public;
    bob->modifyRecords(removal);
    EXPECT_EQ(aliceReads(), QStringLiteral("T"));
    // Private data stays private.
    saveOne(makeRecord(QStringLiteral("Person.Private")));
    EXPECT_EQ(itemCode(bob->fetchRecords(DatabaseScope::Private, {RecordID(QStringLiteral("Person.Private"), DataZone)}).error,
                       RecordID(QStringLiteral("Person.Private"), DataZone)),
              ZoneNotFound);
}

TEST_P(CloudConformance, TheUserRecordIsTheSameForEveryClientOfTheAccount)
{
    QDError error;
    const RecordID user = m_service->currentUserRecordID(&error);
    ASSERT_TRUE(error.isNull()) << text(error);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^_[0-9a-f]{32}$")).match(user.recordName()).hasMatch())
        << user.recordName().toStdString();
    EXPECT_EQ(open()->currentUserRecordID(&error), user);
    EXPECT_NE(open(QStringLiteral("bob"))->currentUserRecordID(&error), user);
    EXPECT_EQ(m_service->accountStatus(&error), AccountStatus::Available);
}

INSTANTIATE_TEST_SUITE_P(Backings, CloudConformance, ::testing::Values(Backing::SQLite, Backing::PostgreSQL),
                         backingName);

} // namespace
} // namespace quendel::test
