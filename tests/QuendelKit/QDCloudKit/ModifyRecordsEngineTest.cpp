#include "CloudSyncFixture.h"
#include "OutgoingQueueFixture.h"

#include "QuendelKit/CloudRecord/ManagedObjectCloudKit.h"
#include "QuendelKit/QDCloudKit/QDCloudItemsUploader.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/core/OperationQueue.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>

using platform::cloud::CloudOperationKind;
using platform::cloud::DatabaseScope;
using platform::cloud::FaultRule;
using platform::cloud::Record;
using platform::cloud::RecordID;
using platform::cloud::RecordZoneID;
using platform::core::QDError;

namespace {

// Goes offline once its first request is kept by the service, so that request is answered and the next batch
// meets no network.
class GoingOfflineOperation : public QDCloudKitModifyRecordsOperation
{
public:
    using QDCloudKitModifyRecordsOperation::QDCloudKitModifyRecordsOperation;
    std::shared_ptr<platform::cloud::FaultInjectingCloudService> cloud;

protected:
    void saveLongLivedOperationID(const QString &operationID) override
    {
        QDCloudKitModifyRecordsOperation::saveLongLivedOperationID(operationID);
        cloud->setUnreachable(true);
    }
};

// The queue of one device against a cloud database of its own, with faults injected in front of it.
class ModifyRecordsEngineTest : public quendel::test::OutgoingQueueTest
{
protected:
    void SetUp() override
    {
        OutgoingQueueTest::SetUp();
        QDError error;
        auto inner = platform::cloud::CloudServiceFactory::open(
            QStringLiteral("sqlite:") + dir.filePath("cloud.sqlite"), {}, &error);
        ASSERT_TRUE(inner) << error.toString().toStdString();
        cloud = std::make_shared<platform::cloud::FaultInjectingCloudService>(inner);
        ASSERT_TRUE(cloud->saveZones(DatabaseScope::Private, {zone}).error.isNull());
        QDCloudKitDatabaseInformation::setDefaultContainer(cloud);
        info = QDCloudKitDatabaseInformation::initWithPrivateCloudDatabase();
        platform::core::UserDefaults::standardUserDefaults()->removeObjectForKey(
            QDCloudKitModifyOperationsBase::LongLivedOperationIDKey);
    }

    void TearDown() override
    {
        QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
        info.reset();
        cloud.reset();
        OutgoingQueueTest::TearDown();
    }

    struct Upload
    {
        int completions = 0;
        QDError error;
        bool made = false;
    };

    // One upload as the sync manager runs it: a new uploader, its operation on a queue, waited for to the end.
    Upload upload(bool clockMoves = true)
    {
        // The operation answers for the rows queued before it began.
        if (clockMoves)
            advance();
        auto result = std::make_shared<Upload>();
        auto uploader = QDCloudItemsUploader::initWithMainContext(context, info);
        auto operation = uploader->uploadItemsToCloudKitOperationWithModifyCompletion([result](const QDError &error) {
            ++result->completions;
            result->error = error;
        });
        if (operation) {
            result->made = true;
            platform::core::OperationQueue queue;
            queue.addOperation(operation);
            queue.waitUntilAllOperationsAreFinished();
            operation->waitUntilAllWorkIsFinished();
        }
        QCoreApplication::processEvents();
        return *result;
    }

    Person *person(const QString &first, const QString &last = QString())
    {
        Person *p = insert<Person>();
        p->setFirstName(first);
        if (!last.isNull())
            p->setLastName(last);
        save(context);
        return p;
    }

    void queueInsert(Person *p)
    {
        processor->insertObjectWithEntityName(Person::EntityName, p->objectID(), p->cloudKitID());
        saveQueue();
    }
    void queueUpdate(Person *p, const QStringList &keys)
    {
        processor->updateObjectWithEntityName(Person::EntityName, p->objectID(), p->cloudKitID(), keys);
        saveQueue();
    }
    void saveQueue()
    {
        QDError error;
        processor->saveOperationContextWithError(&error);
        ASSERT_TRUE(error.isNull()) << error.toString().toStdString();
    }

    // A person that the cloud already has, its queue rows finished.
    Person *uploadedPerson(const QString &first, const QString &last = QString())
    {
        Person *p = person(first, last);
        queueInsert(p);
        const Upload done = upload();
        EXPECT_TRUE(done.error.isNull()) << done.error.toString().toStdString();
        context->refreshObject(p, false);
        return p;
    }

    Record serverRecord(const QString &name)
    {
        const auto fetched = cloud->inner().fetchRecords(DatabaseScope::Private, {RecordID(name, zone)});
        return fetched.records.isEmpty() ? Record() : fetched.records.first();
    }

    // Another device changes the record on the server.
    void changeOnServer(const QString &name, const QString &field, const QString &value, const QDateTime &modifiedAt)
    {
        Record record = serverRecord(name);
        ASSERT_FALSE(record.isNull());
        record.setValue(field, value);
        record.setValue(QStringLiteral("modifiedAt"), modifiedAt);
        platform::cloud::ModifyRecordsRequest request;
        request.recordsToSave = {record};
        ASSERT_TRUE(cloud->inner().modifyRecords(request).error.isNull());
    }

    QString serverValue(const QString &name, const QString &field)
    {
        return serverRecord(name).value(field).toVariant().toString();
    }

    // The cloud and this device hold the same names for the contact.
    void expectBothSidesHold(Person *p, const QString &first, const QString &last)
    {
        EXPECT_EQ(serverValue(p->cloudKitID(), "firstName"), first);
        EXPECT_EQ(serverValue(p->cloudKitID(), "lastName"), last);
        context->refreshObject(p, false);
        EXPECT_EQ(p->firstName(), first);
        EXPECT_EQ(p->lastName(), last);
    }

    // Whether the windows were told that the object changed elsewhere, as a fetch tells them, once the main
    // thread ran what the upload queued on it.
    static bool viewsToldOf(const quendel::test::NotificationRecorder &recorder,
                            const platform::store::ManagedObjectID &id)
    {
        const auto told = [&] {
            for (const auto &notice :
                 recorder.named(QDCloudKitOperationsBase::RefreshAllViewsAfterCloudChangesNotification))
                for (const QVariant &updated : notice.userInfo.value(QDCloudKitOperationsBase::UpdatedKey).toList())
                    if (updated.value<platform::store::ManagedObjectID>() == id)
                        return true;
            return false;
        };
        for (int round = 0; round < 50 && !told(); ++round) {
            platform::core::waitForBackgroundWork(200);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        return told();
    }

    QString statusOf(const QString &cloudID)
    {
        QStringList statuses;
        for (QDCloudProcessItem *row : savedRows())
            if (row->objectCloudID() == cloudID)
                statuses << row->itemStatusString();
        return statuses.join(QLatin1Char(','));
    }

    FaultRule itemRule(const QHash<QString, qint64> &codes, bool withServerRecord = true)
    {
        FaultRule rule;
        rule.operation = CloudOperationKind::ModifyRecords;
        rule.itemCodes = codes;
        rule.withServerRecord = withServerRecord;
        return rule;
    }

    RecordZoneID zone{QStringLiteral("QDCloudKitPrivateZoneName")};
    std::shared_ptr<platform::cloud::FaultInjectingCloudService> cloud;
    std::shared_ptr<QDCloudKitDatabaseInformation> info;
};

} // namespace

TEST_F(ModifyRecordsEngineTest, QueuedChangesReachTheCloudAndTheirRowsFinish)
{
    Person *ada = uploadedPerson(QStringLiteral("Ada"));
    EXPECT_EQ(serverValue(ada->cloudKitID(), "firstName"), "Ada");
    EXPECT_EQ(statusOf(ada->cloudKitID()), "Finished");
    EXPECT_FALSE(ada->value(QStringLiteral("cloudKitFields")).toByteArray().isEmpty())
        << "the object keeps the saved record's system fields";

    ada->setFirstName(QStringLiteral("Ava"));
    save(context);
    queueUpdate(ada, {"firstName"});
    Person *bob = person(QStringLiteral("Bob"));
    queueInsert(bob);
    const QString bobID = bob->cloudKitID();
    processor->deleteObjectWithEntityName(Person::EntityName, bob->objectID(), bobID);
    Person *cy = person(QStringLiteral("Cy"));
    queueInsert(cy);
    const Upload done = upload();
    EXPECT_EQ(done.completions, 1);
    EXPECT_TRUE(done.error.isNull()) << done.error.toString().toStdString();
    EXPECT_EQ(serverValue(ada->cloudKitID(), "firstName"), "Ava");
    EXPECT_TRUE(serverRecord(bobID).isNull());
    EXPECT_EQ(serverValue(cy->cloudKitID(), "firstName"), "Cy");
    EXPECT_EQ(statusOf(ada->cloudKitID()), "Finished,Finished");
    EXPECT_EQ(platform::core::UserDefaults::standardUserDefaults()
                  ->arrayForKey(QDCloudKitModifyOperationsBase::LongLivedOperationIDKey)
                  .size(),
              0)
        << "answered long-lived requests are forgotten";
    EXPECT_FALSE(upload().made) << "nothing left to send";
}

TEST_F(ModifyRecordsEngineTest, RowsQueuedInTheSameMillisecondAsTheUploadBeganAreFinishedWhenSent)
{
    // A save queues its rows and starts the upload at once: the clock may not have moved in between. The rows
    // the upload took are still its own, and a later change must not send the record again as an insert.
    Person *p = person(QStringLiteral("Ada"));
    queueInsert(p);
    const Upload done = upload(false);
    EXPECT_TRUE(done.error.isNull()) << done.error.toString().toStdString();
    EXPECT_EQ(statusOf(p->cloudKitID()), "Finished");
    EXPECT_EQ(serverValue(p->cloudKitID(), "firstName"), "Ada");
}

TEST_F(ModifyRecordsEngineTest, MoreThan400RowsGoInBatchesOf400)
{
    for (int i = 0; i < 401; ++i)
        insert<Person>()->setFirstName(QStringLiteral("P%1").arg(i));
    save(context);
    for (platform::store::ManagedObject *object : context->registeredObjects())
        if (auto *p = dynamic_cast<Person *>(object))
            processor->insertObjectWithEntityName(Person::EntityName, p->objectID(), p->cloudKitID());
    saveQueue();

    const Upload done = upload();
    EXPECT_TRUE(done.error.isNull()) << done.error.toString().toStdString();
    EXPECT_EQ(done.completions, 1);
    EXPECT_EQ(cloud->callCount(CloudOperationKind::ModifyRecords), 2);
    int finished = 0;
    for (QDCloudProcessItem *row : savedRows())
        finished += row->operationStatus() == QDCloudProcessItem::Finished;
    EXPECT_EQ(finished, 401);
}

// A batch that went well sends the next one before its own rows are settled. Every row still ends as its own
// answer says, the caller hears the end once, after the last rows are settled, and the kept identifiers of the
// requests answered and sent side by side are all forgotten; so is the one whose answer was lost, once the result
// the service kept of it has settled its rows.
TEST_F(ModifyRecordsEngineTest, BatchesSentAheadSettleEveryRowAndForgetEveryAnsweredRequest)
{
    for (const int failingCall : {0, 3}) {
        SCOPED_TRACE(failingCall ? "the third request is lost" : "every request answered");
        QList<Person *> people;
        for (int i = 0; i < 1201; ++i) {
            people << insert<Person>();
            people.last()->setFirstName(QStringLiteral("P%1-%2").arg(failingCall).arg(i));
        }
        save(context);
        for (Person *p : std::as_const(people))
            processor->insertObjectWithEntityName(Person::EntityName, p->objectID(), p->cloudKitID());
        saveQueue();
        const int callsBefore = cloud->callCount(CloudOperationKind::ModifyRecords);
        if (failingCall) {
            FaultRule rule;
            rule.operation = CloudOperationKind::ModifyRecords;
            rule.nth = failingCall;
            rule.lostAnswer = true;
            cloud->addRule(rule);
        }

        const Upload done = upload();
        EXPECT_EQ(done.completions, 1);
        int finished = 0;
        int waiting = 0;
        for (QDCloudProcessItem *row : savedRows()) {
            finished += row->operationStatus() == QDCloudProcessItem::Finished;
            waiting += row->operationStatus() == QDCloudProcessItem::Initial ||
                       row->operationStatus() == QDCloudProcessItem::Uploading;
        }
        const QVariantList kept = platform::core::UserDefaults::standardUserDefaults()->arrayForKey(
            QDCloudKitModifyOperationsBase::LongLivedOperationIDKey);
        if (!failingCall) {
            EXPECT_TRUE(done.error.isNull()) << done.error.toString().toStdString();
            EXPECT_EQ(cloud->callCount(CloudOperationKind::ModifyRecords) - callsBefore, 4);
            EXPECT_EQ(finished, 1201);
            EXPECT_EQ(waiting, 0);
            EXPECT_TRUE(kept.isEmpty()) << "answered long-lived requests are forgotten";
            QDError error;
            EXPECT_TRUE(cloud->inner().longLivedOperationIDs(&error).isEmpty());
        } else {
            EXPECT_EQ(done.error.domain(), QuendelCloudKitErrorDomain);
            EXPECT_EQ(cloud->callCount(CloudOperationKind::ModifyRecords) - callsBefore, 4);
            // The service carried the lost request out; the upload asks it for the result it kept before it sends
            // those rows again, and settles them by it: nothing goes twice, nothing waits for a restart.
            EXPECT_EQ(finished, 2 * 1201) << "the batches around the lost answer, and its own, are settled";
            EXPECT_EQ(waiting, 0) << "the rows of the lost answer are settled by the result the service kept";
            EXPECT_TRUE(kept.isEmpty()) << "the request whose answer was lost is forgotten once settled";
            QDError error;
            EXPECT_TRUE(cloud->inner().longLivedOperationIDs(&error).isEmpty());
        }
        cloud->clearRules();
    }
}

// The next batch is made ready while the service works on the one before. When that answer fails, or changes the
// size of the batches, the batch made ready is not sent as it is: its rows are Initial again and go out in the
// batches that follow, of the new size. The date of the last save is written once, when the upload is over.
TEST_F(ModifyRecordsEngineTest, ABatchMadeReadyButNotSentGivesItsRowsBack)
{
    struct Case
    {
        const char *name;
        qint64 code;
        qint64 result;
        int requests, uploading, initial;
    };
    const Case cases[] = {
        // Its rows wait for its answer; the upload tells the error and goes on with the rest.
        {"the second request fails as a whole", 6, 2002, 4, 400, 0},
        // Halved to 200: the 401 rows made ready go with the 400 sent again, in five requests.
        {"the second request is too large", 27, 0, 2 + 5, 0, 0},
    };
    auto defaults = platform::core::UserDefaults::standardUserDefaults();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // What an earlier case left pending is out of the way.
        for (QDCloudProcessItem *row : savedRows())
            if (row->operationStatus() != QDCloudProcessItem::Finished)
                row->markItemComplete();
        save(reader);
        QList<Person *> people;
        for (int i = 0; i < 1201; ++i) {
            people << insert<Person>();
            people.last()->setFirstName(QStringLiteral("P%1-%2").arg(c.code).arg(i));
        }
        save(context);
        for (Person *p : std::as_const(people))
            processor->insertObjectWithEntityName(Person::EntityName, p->objectID(), p->cloudKitID());
        saveQueue();
        defaults->removeObjectForKey(QDCloudKitModifyRecordsOperation::LastSaveDateKey);
        const int callsBefore = cloud->callCount(CloudOperationKind::ModifyRecords);
        FaultRule rule;
        rule.operation = CloudOperationKind::ModifyRecords;
        rule.nth = 2;
        rule.code = c.code;
        cloud->addRule(rule);

        const Upload done = upload();
        EXPECT_EQ(done.completions, 1);
        EXPECT_EQ(done.error.code(), c.result) << done.error.toString().toStdString();
        EXPECT_EQ(cloud->callCount(CloudOperationKind::ModifyRecords) - callsBefore, c.requests)
            << "every row made ready goes in one request";
        int uploading = 0, initial = 0;
        for (QDCloudProcessItem *row : savedRows()) {
            uploading += row->operationStatus() == QDCloudProcessItem::Uploading;
            initial += row->operationStatus() == QDCloudProcessItem::Initial;
        }
        EXPECT_EQ(uploading, c.uploading) << "only the rows of the request that failed wait for an answer";
        EXPECT_EQ(initial, c.initial);
        EXPECT_TRUE(defaults->dateForKey(QDCloudKitModifyRecordsOperation::LastSaveDateKey).isValid())
            << "the first answer saved records";
        if (c.result == 0) {
            EXPECT_EQ(serverValue(people.last()->cloudKitID(), "firstName"), people.last()->firstName());
        }
        cloud->clearRules();
    }
}

TEST_F(ModifyRecordsEngineTest, ConflictsWithAnotherDeviceEndWithOneVersionOnBothSides)
{
    const QDateTime base = platform::core::Clock::now();
    const struct
    {
        const char *name;
        int serverOffsetSeconds; // the other device's save, against this device's
        const char *kept;
    } cases[] = {
        // No clock decides: the change that reaches the cloud last is the one both sides keep.
        {"local change newer", -30, "Local"}, {"server change newer", 30, "Local"}, {"same time", 0, "Local"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Person *p = uploadedPerson(QStringLiteral("Before"), QStringLiteral("Keep"));
        const QString id = p->cloudKitID();
        advance(100);
        p->setFirstName(QStringLiteral("Local"));
        save(context);
        const QDateTime localTime = p->modifiedAt();
        changeOnServer(id, QStringLiteral("firstName"), QStringLiteral("Server"),
                       localTime.addSecs(c.serverOffsetSeconds));
        queueUpdate(p, {"firstName", "modifiedAt"});

        const Upload done = upload();
        EXPECT_EQ(done.completions, 1);
        EXPECT_EQ(done.error.code(), 2012);
        EXPECT_EQ(statusOf(id), "Finished,Finished");
        EXPECT_EQ(serverValue(id, "firstName"), c.kept);
        context->refreshObject(p, false);
        EXPECT_EQ(p->firstName(), c.kept) << "both sides hold the same version";
        EXPECT_EQ(p->lastName(), "Keep");
        // The next change goes up on the tag the conflict left, without another conflict.
        p->setLastName(QStringLiteral("Next"));
        save(context);
        queueUpdate(p, {"lastName"});
        const Upload next = upload();
        EXPECT_TRUE(next.error.isNull()) << next.error.toString().toStdString();
        EXPECT_EQ(serverValue(id, "lastName"), "Next");
        advance(100);
    }
    (void)base;
}

TEST_F(ModifyRecordsEngineTest, AMergedUploadGivesThisDeviceTheValuesTheOtherDeviceChanged)
{
    Person *p = uploadedPerson(QStringLiteral("Before"), QStringLiteral("Keep"));
    const QString id = p->cloudKitID();
    advance(100);
    p->setFirstName(QStringLiteral("Local"));
    save(context);
    // The other device changed another field, earlier than this device's change.
    changeOnServer(id, QStringLiteral("lastName"), QStringLiteral("Elsewhere"), p->modifiedAt().addSecs(-30));
    queueUpdate(p, {"firstName", "modifiedAt"});
    const quendel::test::NotificationRecorder recorder(
        {QDCloudKitOperationsBase::RefreshAllViewsAfterCloudChangesNotification,
         QDCloudKitOperationsBase::PersonCloudChangeNotification});

    const Upload done = upload();
    EXPECT_EQ(done.error.code(), 2012);
    EXPECT_EQ(statusOf(id), "Finished,Finished");
    // This device's own upload is not fetched back later, so it holds the merged version from now on.
    expectBothSidesHold(p, QStringLiteral("Local"), QStringLiteral("Elsewhere"));
    // The windows show the other device's value as they would after a fetch: the contact's page and its place
    // in the list follow the name.
    EXPECT_TRUE(viewsToldOf(recorder, p->objectID()));
    QList<platform::store::ManagedObjectID> contactsTold;
    for (const auto &notice : recorder.named(QDCloudKitOperationsBase::PersonCloudChangeNotification))
        for (auto *contact : notice.userInfo.value(QDCloudKitOperationsBase::UpdatedContactsKey)
                                 .value<platform::store::ManagedObject::ObjectList>())
            contactsTold << contact->objectID();
    EXPECT_EQ(contactsTold, QList<platform::store::ManagedObjectID>{p->objectID()});
}

// The service reads a fetch of changes while this device's edit of the same contact is still unsent; the edit's
// upload then meets the other device's version, merges onto it and is settled here, all before the fetch's answer
// arrives. The answer holds the version the upload merged onto: taken as it is, it would put the other device's
// older values under the tag of this device's upload, and that upload coming back later would be skipped as this
// device's own, leaving the edit lost here alone.
TEST_F(ModifyRecordsEngineTest, AnUploadSettledWhileAFetchsAnswerIsOnItsWayKeepsTheMergedVersionHere)
{
    Person *p = uploadedPerson(QStringLiteral("Before"), QStringLiteral("Keep"));
    const QString id = p->cloudKitID();
    advance(100);
    changeOnServer(id, QStringLiteral("lastName"), QStringLiteral("Elsewhere"), p->modifiedAt().addSecs(-30));
    p->setFirstName(QStringLiteral("Local"));
    save(context);
    queueUpdate(p, {"firstName", "modifiedAt"});

    Upload crossing;
    FaultRule late;
    late.operation = CloudOperationKind::FetchZoneChanges;
    late.nth = 2; // the fetch of the changes themselves, after the one that lists their names
    late.whileAnswerIsOnItsWay = [&] { crossing = upload(false); };
    cloud->addRule(late);
    const auto fetchOnce = [&] {
        auto sync = QDCloudKitDataSyncOperation::initWithMainContext(context, info,
                                                                     QDCloudKitDataSyncOperation::DataSyncIncremental);
        auto ended = std::make_shared<QDError>();
        sync->setSyncCompletionHandler([ended](const QDError &error) { *ended = error; });
        platform::core::OperationQueue queue;
        queue.addOperation(sync);
        sync->waitUntilFinished();
        sync->dataSyncOperationQueue()->waitUntilAllOperationsAreFinished();
        QCoreApplication::processEvents();
        return *ended;
    };
    const QDError first = fetchOnce();
    EXPECT_TRUE(first.isNull()) << first.toString().toStdString();
    ASSERT_TRUE(crossing.made);
    EXPECT_EQ(crossing.error.code(), 2012) << "the upload met the other device's version and merged";
    EXPECT_EQ(statusOf(id), "Finished,Finished");
    expectBothSidesHold(p, QStringLiteral("Local"), QStringLiteral("Elsewhere"));
    EXPECT_EQ(ManagedObjectCloudKit::ckRecordFromEncodedFields(p).recordChangeTag(), serverRecord(id).recordChangeTag());

    // And a later sync leaves it so.
    const QDError next = fetchOnce();
    EXPECT_TRUE(next.isNull()) << next.toString().toStdString();
    expectBothSidesHold(p, QStringLiteral("Local"), QStringLiteral("Elsewhere"));
}

TEST_F(ModifyRecordsEngineTest, AReplayedInsertIsTakenAsUploaded)
{
    Person *p = uploadedPerson(QStringLiteral("Ada"));
    // As after a run that ended before the answer arrived: the insert is queued once more.
    queueInsert(p);
    const Upload done = upload();
    EXPECT_EQ(done.error.code(), 2012);
    EXPECT_EQ(statusOf(p->cloudKitID()), "Finished,Finished");
    EXPECT_EQ(serverValue(p->cloudKitID(), "firstName"), "Ada");
}

TEST_F(ModifyRecordsEngineTest, AnInsertWhoseAnswerWasLostAndThatChangedSinceGoesUpWithTheChange)
{
    Person *ann = uploadedPerson(QStringLiteral("Ann"));
    Person *bob = uploadedPerson(QStringLiteral("Bob"));
    auto *log = insert<Log>();
    log->setLogNote(QStringLiteral("First words"));
    log->setPerson(ann);
    save(context);
    processor->insertObjectWithEntityName(Log::EntityName, log->objectID(), log->cloudKitID());
    saveQueue();
    // The log reaches the cloud, its answer does not.
    FaultRule lost;
    lost.operation = CloudOperationKind::ModifyRecords;
    lost.lostAnswer = true;
    cloud->addRule(lost);
    EXPECT_FALSE(upload().error.isNull());
    ASSERT_FALSE(serverRecord(log->cloudKitID()).isNull());

    // Before it goes again, the user moves it to another contact and rewrites it.
    advance();
    log->setPerson(bob);
    log->setLogNote(QStringLiteral("Second words"));
    save(context);
    processor->updateObjectWithEntityName(Log::EntityName, log->objectID(), log->cloudKitID(),
                                          {QStringLiteral("person"), QStringLiteral("logNote")});
    saveQueue();
    upload();

    const Record server = serverRecord(log->cloudKitID());
    EXPECT_EQ(server.value(QStringLiteral("logNote")).toString(), QStringLiteral("Second words"));
    EXPECT_EQ(server.value(QStringLiteral("person")).toReference().recordID().recordName(), bob->cloudKitID());
    context->refreshObject(log, false);
    ASSERT_TRUE(log->person());
    EXPECT_EQ(log->person()->cloudKitID(), bob->cloudKitID());
}

// A new contact's upload reached the cloud but its answer was lost; the user then changed one field here,
// and another device (which fetched the contact) changed another field. The insert sent again meets the other
// device's version: each device's change stays, whichever device's clock runs ahead.
TEST_F(ModifyRecordsEngineTest, AnInsertWhoseAnswerWasLostKeepsItsChangeAndTheOtherDevicesWhateverTheClocks)
{
    for (const qint64 otherClockDays : {qint64(0), qint64(365), qint64(-365)}) {
        SCOPED_TRACE(std::to_string(otherClockDays) + " days");
        Person *p = person(QStringLiteral("Ada %1").arg(otherClockDays), QStringLiteral("Byron"));
        queueInsert(p);
        FaultRule lost;
        lost.operation = CloudOperationKind::ModifyRecords;
        lost.lostAnswer = true;
        cloud->addRule(lost);
        EXPECT_FALSE(upload().error.isNull());
        cloud->clearRules();
        ASSERT_FALSE(serverRecord(p->cloudKitID()).isNull());

        advance();
        p->setLastName(QStringLiteral("Lovelace"));
        save(context);
        queueUpdate(p, {QStringLiteral("lastName")});
        advance();
        changeOnServer(p->cloudKitID(), QStringLiteral("companyName"), QStringLiteral("Analytical"),
                       platform::core::Clock::now().addDays(otherClockDays));
        upload();
        upload();

        EXPECT_EQ(serverValue(p->cloudKitID(), QStringLiteral("lastName")).toStdString(), "Lovelace");
        EXPECT_EQ(serverValue(p->cloudKitID(), QStringLiteral("companyName")).toStdString(), "Analytical");
        EXPECT_EQ(statusOf(p->cloudKitID()).count(QStringLiteral("Finished")),
                  statusOf(p->cloudKitID()).split(QLatin1Char(',')).size())
            << statusOf(p->cloudKitID()).toStdString();
    }
}

TEST_F(ModifyRecordsEngineTest, WhenTheCloudsCopyWinsThisDeviceTakesItsContactToo)
{
    Person *ann = uploadedPerson(QStringLiteral("Ann"));
    Person *bob = uploadedPerson(QStringLiteral("Bob"));
    auto *log = insert<Log>();
    log->setPerson(ann);
    save(context);
    processor->insertObjectWithEntityName(Log::EntityName, log->objectID(), log->cloudKitID());
    saveQueue();
    ASSERT_TRUE(upload().error.isNull());

    // This device rewrites the note; another device moved the log to Bob later.
    log->setLogNote(QStringLiteral("Here"));
    save(context);
    processor->updateObjectWithEntityName(Log::EntityName, log->objectID(), log->cloudKitID(), {QStringLiteral("logNote")});
    saveQueue();
    Record moved = serverRecord(log->cloudKitID());
    moved.setValue(QStringLiteral("person"), platform::cloud::Reference(RecordID(bob->cloudKitID(), zone)));
    moved.setValue(QStringLiteral("modifiedAt"), log->modifiedAt().addSecs(60));
    platform::cloud::ModifyRecordsRequest request;
    request.recordsToSave = {moved};
    ASSERT_TRUE(cloud->inner().modifyRecords(request).error.isNull());
    const quendel::test::NotificationRecorder recorder({QDCloudKitOperationsBase::RefreshAllViewsAfterCloudChangesNotification});

    upload();
    // The log's lists learn that it moved, as after a fetch.
    EXPECT_TRUE(viewsToldOf(recorder, log->objectID()));
    // This device's upload does not come back in a later fetch: it must hold the cloud's version now.
    context->refreshObject(log, false);
    ASSERT_TRUE(log->person());
    EXPECT_EQ(log->person()->cloudKitID(), bob->cloudKitID());
    EXPECT_EQ(serverRecord(log->cloudKitID()).value(QStringLiteral("person")).toReference().recordID().recordName(),
              bob->cloudKitID());
}

TEST_F(ModifyRecordsEngineTest, AnUpdateWithoutTheServersRecordIsFetchedFilledAndSentKeepingTheLocalEdit)
{
    for (bool conflictWithoutServerRecord : {false, true}) {
        SCOPED_TRACE(conflictWithoutServerRecord ? "conflict answered without the server's record"
                                                 : "object without stored system fields");
        Person *p = uploadedPerson(QStringLiteral("Before"), QStringLiteral("Old"));
        const QString id = p->cloudKitID();
        changeOnServer(id, QStringLiteral("lastName"), QStringLiteral("FromOtherDevice"), platform::core::Clock::now());
        advance(10);
        p->setFirstName(QStringLiteral("LocalEdit"));
        if (!conflictWithoutServerRecord)
            p->setValue(QStringLiteral("cloudKitFields"), QByteArray());
        save(context);
        queueUpdate(p, {"firstName"});
        if (conflictWithoutServerRecord)
            cloud->addRule(itemRule({{id, 14}}, false));

        const Upload done = upload();
        EXPECT_EQ(done.completions, 1);
        EXPECT_EQ(serverValue(id, "firstName"), "LocalEdit") << "the local edit is never lost";
        EXPECT_EQ(serverValue(id, "lastName"), "FromOtherDevice");
        context->refreshObject(p, false);
        EXPECT_EQ(p->firstName(), "LocalEdit");
        EXPECT_EQ(p->lastName(), "FromOtherDevice");
        EXPECT_EQ(statusOf(id), "Finished,Finished");
        cloud->clearRules();
    }
}

TEST_F(ModifyRecordsEngineTest, PerRecordFailuresAreSettledByTheirCode)
{
    Person *bad = person(QStringLiteral("Bad"));
    Person *good = person(QStringLiteral("Good"));
    queueInsert(bad);
    queueInsert(good);
    // Refused for good: the item is given up; its neighbour failed only with it and is sent again.
    cloud->addRule(itemRule({{bad->cloudKitID(), 12}}));
    Upload done = upload();
    EXPECT_EQ(done.completions, 1);
    EXPECT_EQ(done.error.code(), 2012);
    EXPECT_EQ(statusOf(bad->cloudKitID()), "PersistentError");
    EXPECT_EQ(statusOf(good->cloudKitID()), "Finished");
    EXPECT_EQ(serverValue(good->cloudKitID(), "firstName"), "Good");
    EXPECT_TRUE(serverRecord(bad->cloudKitID()).isNull());
    cloud->clearRules();

    // Unknown on the server: also given up.
    Person *gone = uploadedPerson(QStringLiteral("Gone"));
    gone->setFirstName(QStringLiteral("Edited"));
    save(context);
    queueUpdate(gone, {"firstName"});
    cloud->addRule(itemRule({{gone->cloudKitID(), 11}}));
    done = upload();
    EXPECT_EQ(statusOf(gone->cloudKitID()), "Finished,PersistentError");
    cloud->clearRules();

    // A network failure of one record: the result says so and the rows wait for the next upload.
    Person *late = person(QStringLiteral("Late"));
    Person *mate = person(QStringLiteral("Mate"));
    queueInsert(late);
    queueInsert(mate);
    cloud->addRule(itemRule({{late->cloudKitID(), 4}}));
    done = upload();
    EXPECT_EQ(done.error.code(), 2013);
    EXPECT_EQ(statusOf(late->cloudKitID()), "Uploading");
    EXPECT_EQ(statusOf(mate->cloudKitID()), "Uploading");
    cloud->clearRules();
    done = upload();
    EXPECT_TRUE(done.error.isNull()) << done.error.toString().toStdString();
    EXPECT_EQ(statusOf(late->cloudKitID()), "Finished");
    EXPECT_EQ(statusOf(mate->cloudKitID()), "Finished");
}

TEST_F(ModifyRecordsEngineTest, AZoneFailureDecidesTheResultAfterEveryRecordIsSettled)
{
    for (qint64 zoneCode : {26, 28, 31}) {
        for (bool zoneOnFirst : {true, false}) {
            SCOPED_TRACE(zoneCode);
            SCOPED_TRACE(zoneOnFirst ? "zone failure on the first record" : "zone failure on the second record");
            Person *a = person(QStringLiteral("A"));
            Person *b = person(QStringLiteral("B"));
            queueInsert(a);
            queueInsert(b);
            Person *zoneHit = zoneOnFirst ? a : b;
            Person *refused = zoneOnFirst ? b : a;
            cloud->addRule(itemRule({{zoneHit->cloudKitID(), zoneCode}, {refused->cloudKitID(), 12}}));
            const Upload done = upload();
            EXPECT_EQ(done.completions, 1);
            EXPECT_EQ(done.error.code(), 2005);
            EXPECT_TRUE(QDCloudKitErrors::flag(done.error, QDCloudKitErrors::ShouldSwitchOffKey));
            EXPECT_EQ(done.error.userInfo().value(QDCloudKitErrors::RealErrorCodeKey).toLongLong(), 2);
            // The user is told the cloud data is gone when it is; a missing referenced record says nothing of
            // the kind.
            const QString told = done.error.localizedDescription();
            if (zoneCode == 31)
                EXPECT_NE(told, QDCloudKitErrors::CloudDataDeletedText);
            else
                EXPECT_EQ(told, QDCloudKitErrors::CloudDataDeletedText);
            EXPECT_EQ(statusOf(refused->cloudKitID()), "PersistentError");
            EXPECT_EQ(statusOf(zoneHit->cloudKitID()), "Uploading") << "stays pending";
            cloud->clearRules();
            // Settle the rows so the next round starts from an empty queue.
            auto uploader = QDCloudItemsUploader::initWithMainContext(context, info);
            uploader->cleanPendingItemsQueue();
        }
    }
}

TEST_F(ModifyRecordsEngineTest, ALimitFailureHalvesTheBatchDownToOneRecordThenGivesThatRecordUp)
{
    for (int i = 0; i < 300; ++i)
        insert<Person>()->setFirstName(QStringLiteral("P%1").arg(i));
    save(context);
    for (platform::store::ManagedObject *object : context->registeredObjects())
        if (auto *p = dynamic_cast<Person *>(object))
            processor->insertObjectWithEntityName(Person::EntityName, p->objectID(), p->cloudKitID());
    saveQueue();
    FaultRule limit;
    limit.operation = CloudOperationKind::ModifyRecords;
    limit.code = 27;
    cloud->addRule(limit);

    Upload done = upload();
    EXPECT_EQ(done.completions, 1);
    EXPECT_TRUE(done.error.isNull()) << done.error.toString().toStdString();
    EXPECT_EQ(cloud->callCount(CloudOperationKind::ModifyRecords), 3) << "300 refused, then 150 and 150";
    int finished = 0;
    for (QDCloudProcessItem *row : savedRows())
        finished += row->operationStatus() == QDCloudProcessItem::Finished;
    EXPECT_EQ(finished, 300);

    // A single record that is still too much cannot be halved: it is refused for good, and the upload ends.
    Person *single = person(QStringLiteral("Single"));
    queueInsert(single);
    limit.count = -1;
    cloud->clearRules();
    cloud->addRule(limit);
    done = upload();
    EXPECT_EQ(done.completions, 1);
    EXPECT_TRUE(done.error.isNull());
    EXPECT_EQ(statusOf(single->cloudKitID()), "PersistentError");
    EXPECT_EQ(cloud->callCount(CloudOperationKind::ModifyRecords), 4);
}

TEST_F(ModifyRecordsEngineTest, ALimitFailureHalvesARequestOfDeletionsAndASaveAndSendsThemAll)
{
    // A contact's deletion goes with its logs' deletions: a request that holds a save and several deletions
    // is too large for a service that takes two items at a time.
    QList<Person *> gone;
    for (int i = 0; i < 3; ++i)
        gone << uploadedPerson(QStringLiteral("Gone%1").arg(i));
    Person *kept = uploadedPerson(QStringLiteral("Kept"));
    cloud->setRequestLimit(2);
    kept->setFirstName(QStringLiteral("Renamed"));
    save(context);
    queueUpdate(kept, {QStringLiteral("firstName")});
    QStringList goneIDs;
    for (Person *p : gone) {
        goneIDs << p->cloudKitID();
        processor->deleteObjectWithEntityName(Person::EntityName, p->objectID(), p->cloudKitID());
    }
    saveQueue();

    for (int attempt = 0; attempt < 3 && !goneIDs.isEmpty(); ++attempt) {
        const Upload done = upload();
        EXPECT_EQ(done.completions, 1);
        EXPECT_TRUE(done.error.isNull()) << done.error.toString().toStdString();
        QStringList left;
        for (const QString &id : std::as_const(goneIDs))
            if (!serverRecord(id).isNull())
                left << id;
        goneIDs = left;
    }
    EXPECT_TRUE(goneIDs.isEmpty()) << "deletions never sent: " << goneIDs.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(serverRecord(kept->cloudKitID()).value(QStringLiteral("firstName")).toString(), QStringLiteral("Renamed"))
        << "the save was given up with the deletions in its request";
    for (QDCloudProcessItem *row : savedRows())
        EXPECT_EQ(row->operationStatus(), QDCloudProcessItem::Finished) << row->objectCloudID().toStdString();
}

TEST_F(ModifyRecordsEngineTest, AFailedRequestMarksNothingUploaded)
{
    Person *p = person(QStringLiteral("Ada"));
    queueInsert(p);
    FaultRule unavailable;
    unavailable.operation = CloudOperationKind::ModifyRecords;
    unavailable.code = 6;
    cloud->addRule(unavailable);
    const Upload done = upload();
    EXPECT_EQ(done.error.code(), 2002);
    EXPECT_EQ(statusOf(p->cloudKitID()), "Uploading");
    context->refreshObject(p, false);
    EXPECT_TRUE(p->value(QStringLiteral("cloudKitFields")).toByteArray().isEmpty()) << "no server tag was taken";
    EXPECT_TRUE(serverRecord(p->cloudKitID()).isNull());
}

TEST_F(ModifyRecordsEngineTest, GoingOfflineBetweenBatchesEndsTheUploadWith2013AndKeepsTheRestPending)
{
    for (int i = 0; i < 401; ++i)
        insert<Person>()->setFirstName(QStringLiteral("P%1").arg(i));
    save(context);
    for (platform::store::ManagedObject *object : context->registeredObjects())
        if (auto *p = dynamic_cast<Person *>(object))
            processor->insertObjectWithEntityName(Person::EntityName, p->objectID(), p->cloudKitID());
    saveQueue();
    advance();

    auto uploader = QDCloudItemsUploader::initWithMainContext(context, info);
    QList<platform::store::ManagedObjectID> ids;
    uploader->privateContext()->performAndWait([&] {
        for (QDCloudProcessItem *row : uploader->fetchConsolidatedPendingItemsFromQueue())
            ids << row->objectID();
    });
    auto operation = std::make_shared<GoingOfflineOperation>(context, uploader->privateContext(), info, ids);
    operation->cloud = cloud;
    QList<QDError> results;
    operation->setOperationCompletionSaveContextBlock([&](const QDError &error) { results << error; });
    platform::core::OperationQueue queue;
    queue.addOperation(operation);
    queue.waitUntilAllOperationsAreFinished();
    operation->waitUntilAllWorkIsFinished();
    QCoreApplication::processEvents();

    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().domain(), QuendelCloudKitErrorDomain);
    EXPECT_EQ(results.first().code(), 2013);
    EXPECT_EQ(cloud->callCount(CloudOperationKind::ModifyRecords), 1);
    int finished = 0;
    int initial = 0;
    for (QDCloudProcessItem *row : savedRows()) {
        finished += row->operationStatus() == QDCloudProcessItem::Finished;
        initial += row->operationStatus() == QDCloudProcessItem::Initial;
    }
    EXPECT_EQ(finished, 400);
    EXPECT_EQ(initial, 1) << "the row of the second batch waits for the next upload";
}
