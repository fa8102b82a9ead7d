#include "CloudSyncFixture.h"
#include "support/QuietSyncDelegate.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/QDCloudKit/QDCloudItemsUploader.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitModifyRecordsOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDCloudKitUploadDatabaseOperation.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "platform/cloud/CloudError.h"
#include "platform/core/Clock.h"
#include "platform/kvstore/KeyValueStore.h"
#include "platform/store/SortDescriptor.h"
#include "platform/store/StoreNotifications.h"

#include <QElapsedTimer>
#include <QTest>

// How the rows of the outgoing queue are settled when an upload's answer comes late, is lost, or meets a
// save, a deletion or a restart: every change a user saved reaches the cloud, once, and no row waits for ever.

using platform::cloud::CloudOperationKind;
using platform::cloud::DatabaseScope;
using platform::cloud::Record;
using platform::core::QDError;
using platform::core::UserDefaults;
using Manager = QDCloudKitSyncManager;

namespace {

class QuietDelegate : public quendel::test::QuietSyncDelegate
{
public:
    bool cancellingOperations() override { return true; }
};

// One device with CloudSync on: its store, the save listener that feeds the outgoing queue and, when a test
// makes one, the sync manager the listener tells; under a manual clock.
class UploadSettlementTest : public quendel::test::CloudSyncFixture
{
protected:
    void SetUp() override
    {
        CloudSyncFixture::SetUp();
        clock = std::make_shared<platform::core::ManualClock>(QDateTime(QDate(2026, 7, 8), QTime(9, 10, 11), Qt::UTC));
        platform::core::Clock::setCurrent(clock);
        platform::kvstore::KeyValueStore::setDefaultFolder(dir.filePath(QStringLiteral("kvs")));
        platform::kvstore::KeyValueStore::resetDefaultStore();
        switchOn();
        listener = QDNSManagedObjectContextListener::initWithContext(context);
    }

    void TearDown() override
    {
        for (const auto &made : managers) {
            made->managerReplaced();
            made->operationQueue().waitUntilAllOperationsAreFinished();
            made->setDelegate(nullptr);
        }
        drainMainQueue();
        managers.clear();
        listener.reset();
        platform::kvstore::KeyValueStore::resetDefaultStore();
        CloudSyncFixture::TearDown();
    }

    static void switchOn() { UserDefaults::standardUserDefaults()->setInteger(1, Manager::CloudKitUserStateKey); }

    // A running program's manager, its launch sync already done unless said otherwise; the one before it is
    // gone, as after a restart.
    std::shared_ptr<Manager> newManager(bool launched = true)
    {
        if (!managers.empty()) {
            managers.back()->managerReplaced();
            settle(managers.back());
        }
        switchOn();
        auto made = Manager::initWithMainContext(context, 1);
        made->setDelegate(&delegate);
        made->setHasLaunchOperationsBeenCalled(launched);
        listener->setModificationsDelegate(made);
        managers.push_back(made);
        drainMainQueue();
        return made;
    }

    void settle(const std::shared_ptr<Manager> &manager)
    {
        for (int round = 0; round < 5; ++round) {
            manager->operationQueue().waitUntilAllOperationsAreFinished();
            drainMainQueue();
        }
    }

    // Saves the main context a second later than anything before, so rows and uploads never share a moment
    // by chance.
    void saveLater()
    {
        clock->advance(1000);
        save(context);
        clock->advance(1000);
    }

    // Runs an upload of the queue as the graphs do, without a manager, and waits for all of its answers.
    void runUpload(const std::shared_ptr<QDCloudKitModifyRecordsOperation> &upload)
    {
        ASSERT_TRUE(upload);
        platform::core::OperationQueue queue;
        queue.addOperation(upload);
        upload->waitUntilAllWorkIsFinished();
        drainMainQueue();
    }

    std::shared_ptr<QDCloudKitModifyRecordsOperation> makeUpload()
    {
        return QDCloudItemsUploader::initWithMainContext(context, databaseInfo)
            ->uploadItemsToCloudKitOperationWithModifyCompletion([](const QDError &) {});
    }

    Record inCloud(const QString &recordName)
    {
        const auto fetched =
            container->inner().fetchRecords(DatabaseScope::Private, {platform::cloud::RecordID(recordName, privateZone())});
        return fetched.records.isEmpty() ? Record() : fetched.records.first();
    }

    // "<type> <status>" of every row of the queue, oldest first, as a fresh context reads them.
    QStringList rows()
    {
        auto reader = mainQueueContext(coordinator);
        platform::store::FetchRequest request = QDCloudProcessItem::fetchRequest();
        request.setSortDescriptors({platform::store::SortDescriptor(QStringLiteral("dateCreated"))});
        QStringList texts;
        for (platform::store::ManagedObject *object : reader->executeFetchRequest(request)) {
            auto *row = static_cast<QDCloudProcessItem *>(object);
            texts << row->itemTypeString() + QLatin1Char(' ') + row->itemStatusString();
        }
        return texts;
    }

    bool nothingPending()
    {
        for (const QString &row : rows())
            if (row.endsWith(QStringLiteral("Initial")) || row.endsWith(QStringLiteral("Uploading")))
                return false;
        return true;
    }

    static void loseTheNextUploadsAnswer(platform::cloud::FaultInjectingCloudService &service)
    {
        platform::cloud::FaultRule rule;
        rule.operation = CloudOperationKind::ModifyRecords;
        rule.lostAnswer = true;
        service.addRule(rule);
    }

    QuietDelegate delegate;
    std::shared_ptr<QDNSManagedObjectContextListener> listener;
    std::vector<std::shared_ptr<Manager>> managers;
};

} // namespace

TEST_F(UploadSettlementTest, AnEditMadeOfflineAfterAnUploadWhoseAnswerWasLostReachesTheCloudAtTheNextLaunch)
{
    auto manager = newManager();
    auto *ada = insert<Person>();
    ada->setFirstName(QStringLiteral("Ada"));
    saveLater();
    settle(manager);
    ASSERT_FALSE(inCloud(ada->cloudKitID()).isNull());

    // The answer of this edit's upload is lost: the service applied it and keeps the request.
    loseTheNextUploadsAnswer(*container);
    ada->setLastName(QStringLiteral("Lovelace"));
    saveLater();
    settle(manager);
    container->clearRules();
    ASSERT_EQ(inCloud(ada->cloudKitID()).value(QStringLiteral("lastName")).toString(), QStringLiteral("Lovelace"));
    ASSERT_FALSE(QDCloudKitOperationsBase::longLivedOperationIDs().isEmpty());

    // Another upload goes well meanwhile, with its own request kept and forgotten.
    manager = newManager();
    auto *bob = insert<Person>();
    bob->setFirstName(QStringLiteral("Bob"));
    saveLater();
    settle(manager);
    ASSERT_FALSE(inCloud(bob->cloudKitID()).isNull());

    // Offline, Ada is renamed; the program ends before the service is back.
    container->setUnreachable(true);
    drainMainQueue();
    ada->setFirstName(QStringLiteral("Adeline"));
    saveLater();
    settle(manager);
    manager->managerReplaced();
    settle(manager);
    container->setUnreachable(false);
    drainMainQueue();
    ASSERT_TRUE(rows().contains(QStringLiteral("Update Initial")));

    // At the next launch the kept request's answer is in before the launch upload reads the queue.
    const QStringList kept = QDCloudKitOperationsBase::longLivedOperationIDs();
    auto next = newManager(false);
    next->operationQueue().setSuspended(true);
    next->setupOperationsForAppLaunch();
    auto gate = std::make_shared<platform::core::BlockOperation>();
    for (const auto &operation : next->operationQueue().operations())
        if (operation->name() == QStringLiteral("uploadReadBlockOperation"))
            operation->addDependency(gate);
    next->operationQueue().setSuspended(false);
    QElapsedTimer waited;
    waited.start();
    const auto answered = [&] {
        for (const QString &id : kept)
            if (QDCloudKitOperationsBase::longLivedOperationIDs().contains(id))
                return false;
        return true;
    };
    while (!answered() && waited.elapsed() < 10000)
        QTest::qWait(5);
    ASSERT_TRUE(answered());
    platform::core::OperationQueue opener;
    opener.addOperation(gate);
    settle(next);
    EXPECT_TRUE(next->hasLaunchOperationsBeenCalled());
    EXPECT_EQ(inCloud(ada->cloudKitID()).value(QStringLiteral("firstName")).toString(), QStringLiteral("Adeline"));
    EXPECT_EQ(inCloud(ada->cloudKitID()).value(QStringLiteral("lastName")).toString(), QStringLiteral("Lovelace"));
    EXPECT_TRUE(nothingPending()) << rows().join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(QDCloudKitOperationsBase::longLivedOperationIDs().isEmpty());
}

TEST_F(UploadSettlementTest, TheLaunchUploadReadsTheQueueOnlyOnceTheKeptAnswersAreSettled)
{
    auto manager = newManager();
    auto *ada = insert<Person>();
    ada->setFirstName(QStringLiteral("Ada"));
    saveLater();
    settle(manager);
    loseTheNextUploadsAnswer(*container);
    ada->setLastName(QStringLiteral("Lovelace"));
    saveLater();
    settle(manager);
    container->clearRules();
    ASSERT_FALSE(QDCloudKitOperationsBase::longLivedOperationIDs().isEmpty());

    // The kept answer takes a while to come back at the next launch.
    platform::cloud::FaultRule slow;
    slow.operation = CloudOperationKind::LongLivedOperations;
    slow.count = -1;
    slow.delayMilliseconds = 300;
    container->addRule(slow);
    // Sending Ada again would fail the launch: the kept request already carries her edit.
    platform::cloud::FaultRule again;
    again.operation = CloudOperationKind::ModifyRecords;
    again.recordName = ada->cloudKitID();
    again.count = -1;
    again.code = platform::cloud::QuotaExceeded;
    container->addRule(again);
    auto next = newManager(false);
    next->setupOperationsForAppLaunch();
    settle(next);
    container->clearRules();

    // The kept request settled the edit's rows before the launch upload read the queue: nothing was sent again.
    EXPECT_TRUE(next->hasLaunchOperationsBeenCalled());
    EXPECT_FALSE(next->setupAppLaunchHadError());
    EXPECT_TRUE(nothingPending()) << rows().join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(inCloud(ada->cloudKitID()).value(QStringLiteral("lastName")).toString(), QStringLiteral("Lovelace"));
}

TEST_F(UploadSettlementTest, ANewContactDeletedAfterItsUploadsAnswerWasLostIsDeletedInTheCloud)
{
    auto manager = newManager();
    loseTheNextUploadsAnswer(*container);
    auto *gone = insert<Person>();
    gone->setFirstName(QStringLiteral("Gone Soon"));
    saveLater();
    const QString name = gone->cloudKitID();
    settle(manager);
    container->clearRules();
    ASSERT_FALSE(inCloud(name).isNull());

    context->deleteObject(gone);
    saveLater();
    manager = newManager();
    manager->setupOperationsForManualSyncTriggerWithCompletionHandler({});
    settle(manager);
    EXPECT_TRUE(inCloud(name).isNull());
    EXPECT_TRUE(nothingPending()) << rows().join(QStringLiteral(", ")).toStdString();
}

TEST_F(UploadSettlementTest, ARowWrittenDuringASaveIsLeftForTheNextUploadThatReadsIt)
{
    auto *anna = insert<Person>();
    anna->setFirstName(QStringLiteral("Ann"));
    saveLater();
    runUpload(makeUpload());
    ASSERT_FALSE(inCloud(anna->cloudKitID()).isNull());

    anna->setFirstName(QStringLiteral("Anna"));
    saveLater();

    // An upload reads the queue while the next save is under way: it sees the first edit, not the second,
    // and is made a moment after the second edit's row was written.
    std::shared_ptr<QDCloudKitModifyRecordsOperation> upload;
    bool armed = true;
    platform::core::ScopedObserver during(platform::store::ManagedObjectContextWillSaveNotification, context.get(),
                                          [&](const platform::core::Notification &) {
                                              if (!armed)
                                                  return;
                                              armed = false;
                                              clock->advance(1000);
                                              upload = makeUpload();
                                          });
    anna->setLastName(QStringLiteral("Lee"));
    saveLater();
    runUpload(upload);
    EXPECT_EQ(inCloud(anna->cloudKitID()).value(QStringLiteral("firstName")).toString(), QStringLiteral("Anna"));
    // The second edit was not part of that upload, so it waits for the next one.
    EXPECT_FALSE(nothingPending()) << rows().join(QStringLiteral(", ")).toStdString();

    if (auto next = makeUpload())
        runUpload(next);
    EXPECT_EQ(inCloud(anna->cloudKitID()).value(QStringLiteral("lastName")).toString(), QStringLiteral("Lee"));
    EXPECT_TRUE(nothingPending()) << rows().join(QStringLiteral(", ")).toStdString();
}

TEST_F(UploadSettlementTest, EveryUploadOfLocalChangesTellsTheOtherDevicesWhenTheCloudLastChanged)
{
    auto kvs = platform::kvstore::KeyValueStore::defaultStore();
    ASSERT_TRUE(kvs);
    auto *ada = insert<Person>();
    ada->setFirstName(QStringLiteral("Ada"));
    saveLater();
    runUpload(makeUpload());
    const QDateTime first = platform::core::Clock::now();
    EXPECT_EQ(kvs->object(QDCloudKitUploadDatabaseOperation::LastSaveDateKVSKey).toDateTime(), first);
    EXPECT_EQ(UserDefaults::standardUserDefaults()->objectForKey(QDCloudKitModifyRecordsOperation::LastSaveDateKey)
                  .toDateTime(),
              first);

    // A later upload moves both dates on; an upload the cloud refuses moves neither.
    ada->setLastName(QStringLiteral("Lovelace"));
    saveLater();
    runUpload(makeUpload());
    const QDateTime second = platform::core::Clock::now();
    ASSERT_GT(second, first);
    EXPECT_EQ(kvs->object(QDCloudKitUploadDatabaseOperation::LastSaveDateKVSKey).toDateTime(), second);

    platform::cloud::FaultRule refuse;
    refuse.operation = CloudOperationKind::ModifyRecords;
    refuse.code = platform::cloud::QuotaExceeded;
    container->addRule(refuse);
    ada->setLastName(QStringLiteral("Byron"));
    saveLater();
    runUpload(makeUpload());
    container->clearRules();
    EXPECT_EQ(kvs->object(QDCloudKitUploadDatabaseOperation::LastSaveDateKVSKey).toDateTime(), second);
}

TEST_F(UploadSettlementTest, AnEditSavedWhileTheLaunchSyncRunsIsSentOnceItEnds)
{
    auto manager = newManager(false);
    manager->operationQueue().setSuspended(true);
    manager->setupOperationsForAppLaunch();
    std::shared_ptr<QDCloudKitDataSyncOperation> dataSync;
    for (const auto &operation : manager->operationQueue().operations())
        if (auto found = std::dynamic_pointer_cast<QDCloudKitDataSyncOperation>(operation))
            dataSync = found;
    ASSERT_TRUE(dataSync);
    // The launch's data sync is held until the edit below is saved; its upload has run by then.
    auto gate = std::make_shared<platform::core::BlockOperation>();
    dataSync->addDependency(gate);
    manager->operationQueue().setSuspended(false);
    QElapsedTimer waited;
    waited.start();
    while (manager->operationQueue().operationCount() > 1 && waited.elapsed() < 10000)
        QTest::qWait(5);
    ASSERT_EQ(manager->operationQueue().operationCount(), 1);

    auto *late = insert<Person>();
    late->setFirstName(QStringLiteral("Late"));
    saveLater();
    platform::core::OperationQueue opener;
    opener.addOperation(gate);
    settle(manager);
    ASSERT_TRUE(manager->hasLaunchOperationsBeenCalled());
    EXPECT_FALSE(inCloud(late->cloudKitID()).isNull());
    EXPECT_TRUE(nothingPending()) << rows().join(QStringLiteral(", ")).toStdString();
}

TEST_F(UploadSettlementTest, RowsOfAnUploadThatDiedWithItsProgramAreSentByTheNextLaunchAmongMany)
{
    auto manager = newManager();
    auto *ada = insert<Person>();
    ada->setFirstName(QStringLiteral("Ada"));
    saveLater();
    settle(manager);

    // Two edits go up in one request, and the program dies while the service runs it: the request stays
    // under the dead program's lease, the row it sent stays Uploading and the one merged into it Initial.
    auto dying = newManager(false);
    ada->setFirstName(QStringLiteral("Augusta"));
    saveLater();
    ada->setLastName(QStringLiteral("Lovelace"));
    saveLater();
    platform::cloud::FaultRule dies;
    dies.operation = CloudOperationKind::ModifyRecords;
    dies.holdLongLived = true;
    container->addRule(dies);
    dying->setupOperationsForManualSyncTriggerWithCompletionHandler({});
    settle(dying);
    container->clearRules();
    ASSERT_TRUE(rows().contains(QStringLiteral("Update Uploading"))) << rows().join(',').toStdString();

    // At the restart a burst of saves comes before the launch: more rows than one request takes.
    auto next = newManager(false);
    QList<Person *> burst;
    for (int i = 0; i < int(QDCloudKitModifyRecordsOperation::MaximumBatchSize); ++i) {
        burst << insert<Person>();
        burst.last()->setFirstName(QStringLiteral("Person %1").arg(i));
    }
    saveLater();
    QStringList names;
    for (Person *person : std::as_const(burst))
        names << person->cloudKitID();
    next->setupOperationsForAppLaunch();
    settle(next);
    EXPECT_TRUE(next->hasLaunchOperationsBeenCalled());
    const Record cloudAda = inCloud(ada->cloudKitID());
    EXPECT_EQ(cloudAda.value(QStringLiteral("firstName")).toString(), QStringLiteral("Augusta"));
    EXPECT_EQ(cloudAda.value(QStringLiteral("lastName")).toString(), QStringLiteral("Lovelace"));
    QList<platform::cloud::RecordID> asked;
    for (const QString &name : std::as_const(names))
        asked << platform::cloud::RecordID(name, privateZone());
    EXPECT_EQ(container->inner().fetchRecords(DatabaseScope::Private, asked).records.size(), names.size());
    EXPECT_TRUE(nothingPending()) << rows().filter(QStringLiteral("Upload")).join(QStringLiteral(", ")).toStdString();
}
