#include "CloudSyncFixture.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDataSyncOperation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitModifyOperationsBase.h"
#include "QuendelKit/QDCloudKit/QDCloudKitOperationsBase.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "platform/cloud/CloudError.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Predicate.h"

#include <QElapsedTimer>
#include <QTest>

#include <mutex>

using platform::cloud::CloudOperationKind;
using platform::cloud::DatabaseScope;
using platform::cloud::RecordID;
using platform::core::QDError;
using platform::core::UserDefaults;
using Manager = QDCloudKitSyncManager;

namespace {

// What the engine told the application, in order; called from the engine's threads too.
class RecordingDelegate : public QDCloudKitSyncManagerDelegate
{
public:
    void dataSyncIssueWithSwitchOffCloudKitError(const QDError &error) override { add("switchOff", error.code()); }
    void dataSyncIssueWithDisplayError(const QDError &error) override { add("display", error.code()); }
    void updateUIWithStartSyncForUpload() override { add("startUpload"); }
    void updateUIWithTotalFilesUploadCount(quint64, quint64, double) override { add("uploadCount"); }
    void updateUIWithStartSyncForDownload() override { add("startDownload"); }
    void updateUIWithTotalFilesDownloadCount(quint64, quint64) override { add("downloadCount"); }
    void updateUIWithQDFailure(qint64 code) override { add("failure", code); }
    void updateUIForDataSyncStartWithFilesCount(quint64 count) override { add("dataSyncStart", qint64(count)); }
    void updateUIForDataSyncComplete() override { add("dataSyncComplete"); }
    void updateUIForDataDownloadCompleteWithFilesToDownload(quint64) override { add("downloadComplete"); }
    void updateUIForIncompleteUploadOperationWithMessage(const QString &) override { add("incomplete"); }
    bool cancellingOperations() override
    {
        add("cancelling");
        return true;
    }

    QStringList calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

private:
    void add(const char *what, std::optional<qint64> code = std::nullopt)
    {
        std::lock_guard lock(m_mutex);
        m_calls << (code ? QStringLiteral("%1:%2").arg(QLatin1String(what)).arg(*code) : QString::fromLatin1(what));
    }
    mutable std::mutex m_mutex;
    QStringList m_calls;
};

// A device with CloudSync on (state 1): its store, the save listener that feeds the outgoing queue, and
// the sync manager the listener tells, under a manual clock.
class SyncGraphsTest : public quendel::test::CloudSyncFixture
{
protected:
    void SetUp() override
    {
        CloudSyncFixture::SetUp();
        clock = std::make_shared<platform::core::ManualClock>(QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9), Qt::UTC));
        platform::core::Clock::setCurrent(clock);
        UserDefaults::standardUserDefaults()->setInteger(1, Manager::CloudKitUserStateKey);
        listener = QDNSManagedObjectContextListener::initWithContext(context);
        manager = makeManager();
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
        manager.reset();
        listener.reset();
        CloudSyncFixture::TearDown();
    }

    std::shared_ptr<Manager> makeManager()
    {
        auto made = Manager::initWithMainContext(context, 1);
        made->setDelegate(&delegate);
        listener->setModificationsDelegate(made);
        managers.push_back(made);
        drainMainQueue();
        return made;
    }

    // Waits until the manager's graphs (and the uploads they queued later) have all ended.
    void settle(const std::shared_ptr<Manager> &which = {})
    {
        const auto &m = which ? which : manager;
        for (int round = 0; round < 5; ++round) {
            m->operationQueue().waitUntilAllOperationsAreFinished();
            drainMainQueue();
        }
    }

    // A change of a saved contact whose upload reaches the cloud and whose answer is lost on the way back: its
    // request stays kept, its rows waiting.
    void saveLastNameWithItsAnswerLost(Person *person, const QString &name)
    {
        platform::cloud::FaultRule lost;
        lost.operation = CloudOperationKind::ModifyRecords;
        lost.lostAnswer = true;
        container->addRule(lost);
        saveLastName(person, name);
        settle();
        container->clearRules();
    }

    // As savePerson, for a change of a saved contact.
    void saveLastName(Person *person, const QString &name)
    {
        for (const auto &made : managers)
            made->operationQueue().setSuspended(true);
        person->setLastName(name);
        save(context);
        clock->advance(1000);
        for (const auto &made : managers)
            made->operationQueue().setSuspended(false);
    }

    // A contact saved a second before the upload that sends it is made: the upload leaves alone rows made
    // at or after its own start, and the manual clock stands still otherwise.
    Person *savePerson(const QString &name)
    {
        for (const auto &made : managers)
            made->operationQueue().setSuspended(true);
        Person *person = insert<Person>();
        person->setFirstName(name);
        save(context);
        clock->advance(1000);
        for (const auto &made : managers)
            made->operationQueue().setSuspended(false);
        return person;
    }

    // As after a restart: a new manager launches and takes up what the last one left.
    std::shared_ptr<Manager> launchAgain()
    {
        manager->managerReplaced();
        auto next = makeManager();
        next->setupOperationsForAppLaunch();
        settle(next);
        return next;
    }

    // A field of the record the cloud holds under that name; empty when there is none.
    QString inCloud(const QString &recordName, const QString &key)
    {
        const auto changes = container->inner().fetchZoneChanges(DatabaseScope::Private, privateZone(), {});
        for (const auto &record : changes.changedRecords)
            if (record.recordID().recordName() == recordName)
                return record.value(key).toString();
        return QString();
    }

    // How many records of the private zone the cloud holds with the given name.
    int inCloud(const QString &recordName)
    {
        const auto changes = container->inner().fetchZoneChanges(DatabaseScope::Private, privateZone(), {});
        int count = 0;
        for (const auto &record : changes.changedRecords)
            count += record.recordID().recordName() == recordName ? 1 : 0;
        return count;
    }

    // The statuses of the outgoing queue's rows, as a fresh context reads them.
    QList<qint64> rowStatuses()
    {
        auto reader = mainQueueContext(coordinator);
        QList<qint64> statuses;
        for (platform::store::ManagedObject *object : reader->executeFetchRequest(QDCloudProcessItem::fetchRequest()))
            statuses << static_cast<QDCloudProcessItem *>(object)->operationStatus();
        return statuses;
    }

    QStringList queuedNames(const std::shared_ptr<Manager> &which = {})
    {
        QStringList names;
        for (const auto &operation : (which ? which : manager)->operationQueue().operations())
            names << operation->name();
        return names;
    }

    void advanceSeconds(double seconds)
    {
        clock->advance(qint64(seconds * 1000));
        QTest::qWait(5);
        QCoreApplication::processEvents();
    }

    // A contact another device made and sent to the cloud.
    void sendFromOtherDevice(const QString &firstName, const QString &recordName)
    {
        Person *remote = insert<Person>(other);
        remote->setFirstName(firstName);
        remote->setCloudKitID(recordName);
        save(other);
        uploadFromOtherDevice({remote});
    }

    // How many contacts the store file holds under a record name, read through a fresh context.
    qsizetype storedContacts(const QString &recordName)
    {
        auto reader = mainQueueContext(coordinator);
        platform::store::FetchRequest request(Person::EntityName);
        request.setPredicate(platform::store::Predicate::equal(QStringLiteral("cloudKitID"), recordName));
        return qsizetype(reader->countForFetchRequest(request));
    }

    // Every fetch of changes answers only after a while, so that two fetches under way at once would both see
    // the same records as new.
    void slowFetches(int milliseconds)
    {
        platform::cloud::FaultRule slow;
        slow.operation = CloudOperationKind::FetchZoneChanges;
        slow.count = -1;
        slow.delayMilliseconds = milliseconds;
        container->addRule(slow);
    }

    RecordingDelegate delegate;
    std::shared_ptr<QDNSManagedObjectContextListener> listener;
    std::shared_ptr<Manager> manager;
    std::vector<std::shared_ptr<Manager>> managers;
};

} // namespace

TEST_F(SyncGraphsTest, TheLaunchRunsInOrderAndOpensTheOtherPaths)
{
    // A contact another device sent is what the launch's data sync brings.
    sendFromOtherDevice(QStringLiteral("Bea"), QStringLiteral("remote-bea"));

    manager->operationQueue().setSuspended(true);
    manager->setupOperationsForAppLaunch();
    const auto graph = manager->operationQueue().operations();
    ASSERT_EQ(graph.size(), 4u);
    EXPECT_EQ(graph[0]->name(), QStringLiteral("UserCheck-AppLaunch"));
    EXPECT_EQ(graph[2]->name(), QStringLiteral("uploadReadBlockOperation"));
    auto dataSync = std::dynamic_pointer_cast<QDCloudKitDataSyncOperation>(graph[3]);
    ASSERT_TRUE(dataSync);
    EXPECT_EQ(dataSync->operationLabel(), QStringLiteral("DataSyncAppLauch"));
    EXPECT_EQ(dataSync->dataSyncType(), 4u);
    // Each waits for the one before it; the data sync for the joint the upload decision queues.
    EXPECT_EQ(graph[1]->dependencies(), std::vector{graph[0]});
    EXPECT_EQ(graph[2]->dependencies(), std::vector{graph[1]});
    ASSERT_EQ(dataSync->dependencies().size(), 1u);
    const auto uploadDone = dataSync->dependencies().front();
    EXPECT_EQ(uploadDone->name(), QStringLiteral("uploadReadBlockCompletionOperation"));

    manager->operationQueue().setSuspended(false);
    settle();
    for (const auto &operation : graph)
        EXPECT_TRUE(operation->isFinished() && !operation->isCancelled()) << operation->name().toStdString();
    EXPECT_TRUE(uploadDone->isFinished() && !uploadDone->isCancelled());
    EXPECT_TRUE(manager->hasLaunchOperationsBeenCalled());
    EXPECT_FALSE(manager->setupAppLaunchHadError());
    EXPECT_TRUE(delegate.calls().contains(QStringLiteral("dataSyncComplete")));
    bool arrived = false;
    for (Person *person : all<Person>(context))
        arrived = arrived || person->cloudKitID() == QStringLiteral("remote-bea");
    EXPECT_TRUE(arrived);
}

TEST_F(SyncGraphsTest, AnUploadErrorStopsTheLaunchUnlessTheUploadFinished)
{
    struct Case
    {
        const char *what;
        bool itemError; // a refusal of one record (the upload finishes, 2012) or of the whole request
        bool dataSyncRuns;
    };
    const Case cases[] = {
        {"whole request refused", false, false},
        {"one record refused", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        manager = makeManager();
        delegate.clear();
        Person *person = savePerson(QString::fromLatin1(c.what));
        platform::cloud::FaultRule rule;
        rule.operation = CloudOperationKind::ModifyRecords;
        if (c.itemError)
            rule.itemCodes.insert(person->cloudKitID(), platform::cloud::InvalidArguments);
        else
            rule.code = platform::cloud::QuotaExceeded;
        container->clearRules();
        container->addRule(rule);

        manager->setupOperationsForAppLaunch();
        settle();
        EXPECT_EQ(manager->hasLaunchOperationsBeenCalled(), c.dataSyncRuns);
        EXPECT_EQ(delegate.calls().contains(QStringLiteral("dataSyncComplete")), c.dataSyncRuns);
        EXPECT_TRUE(delegate.calls().contains(QStringLiteral("cancelling")) != c.dataSyncRuns);
        // Either way the launch is marked as having met an error.
        EXPECT_TRUE(manager->setupAppLaunchHadError() || !c.dataSyncRuns);
        manager->managerReplaced();
    }
    container->clearRules();
}

TEST_F(SyncGraphsTest, PollingWaitsFiveMinutesOrFifteenOncePushesArrive)
{
    struct Case
    {
        double secondsLater;
        bool pushesSeen;
        bool polls;
    };
    const Case cases[] = {
        {299, false, false}, {301, false, true}, {301, true, false}, {899, true, false}, {901, true, true},
    };
    manager->setHasLaunchOperationsBeenCalled(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.secondsLater << "s, pushes " << c.pushesSeen);
        auto defaults = UserDefaults::standardUserDefaults();
        defaults->setObject(platform::core::Clock::now(), QDCloudKitDataSyncOperation::LastDataSyncDateKey);
        if (c.pushesSeen)
            defaults->setBool(true, Manager::ReceivedRemoteNotificationKey);
        else
            defaults->removeObjectForKey(Manager::ReceivedRemoteNotificationKey);
        advanceSeconds(c.secondsLater);
        manager->operationQueue().setSuspended(true);
        manager->checkCloudKitPollingOperation();
        const QStringList names = queuedNames();
        EXPECT_EQ(!names.isEmpty(), c.polls) << names.join(',').toStdString();
        manager->operationQueue().cancelAllOperations();
        manager->operationQueue().setSuspended(false);
        settle();
    }

    // Before the launch sync completed, nothing polls.
    auto fresh = makeManager();
    fresh->operationQueue().setSuspended(true);
    UserDefaults::standardUserDefaults()->removeObjectForKey(QDCloudKitDataSyncOperation::LastDataSyncDateKey);
    fresh->checkCloudKitPollingOperation();
    EXPECT_EQ(fresh->operationQueue().operationCount(), 0);
    fresh->operationQueue().setSuspended(false);
}

TEST_F(SyncGraphsTest, ABurstOfPushesLeadsToOneDataSyncAfterItsLast)
{
    const QVariantMap zonePush = Manager::payloadForNotification({});
    platform::cloud::CloudNotification query;
    query.notificationType = platform::cloud::CloudNotification::Type::Query;

    // A query push is ignored.
    manager->setHasLaunchOperationsBeenCalled(true);
    manager->operationQueue().setSuspended(true);
    manager->handleRemoteNotificationWithInfo(Manager::payloadForNotification(query));
    advanceSeconds(10);
    EXPECT_EQ(manager->operationQueue().operationCount(), 0);
    EXPECT_FALSE(UserDefaults::standardUserDefaults()->boolForKey(Manager::ReceivedRemoteNotificationKey));

    // Pushes at 0, 1 and 2.5 s: one data sync, 3 s after the last.
    manager->handleRemoteNotificationWithInfo(zonePush);
    advanceSeconds(1);
    manager->handleRemoteNotificationWithInfo(zonePush);
    advanceSeconds(1.5);
    manager->handleRemoteNotificationWithInfo(zonePush);
    EXPECT_TRUE(UserDefaults::standardUserDefaults()->boolForKey(Manager::ReceivedRemoteNotificationKey));
    advanceSeconds(2.9);
    EXPECT_EQ(manager->operationQueue().operationCount(), 0);
    advanceSeconds(0.2);
    ASSERT_EQ(manager->operationQueue().operationCount(), 1);
    auto dataSync =
        std::dynamic_pointer_cast<QDCloudKitDataSyncOperation>(manager->operationQueue().operations().front());
    ASSERT_TRUE(dataSync);
    EXPECT_EQ(dataSync->dataSyncType(), 2u);
    EXPECT_TRUE(dataSync->operationLabel().isEmpty());
    advanceSeconds(10);
    EXPECT_EQ(manager->operationQueue().operationCount(), 1);
    manager->operationQueue().setSuspended(false);
    settle();
    EXPECT_TRUE(delegate.calls().contains(QStringLiteral("dataSyncComplete")));

    // A push before the launch sync completed is taken but leads to no sync.
    auto fresh = makeManager();
    fresh->handleRemoteNotificationWithInfo(zonePush);
    advanceSeconds(4);
    EXPECT_EQ(fresh->operationQueue().operationCount(), 0);
}

TEST_F(SyncGraphsTest, EachSaveReachesTheCloudThroughTheChain)
{
    manager->setHasLaunchOperationsBeenCalled(true);
    const QString first = savePerson(QStringLiteral("Anna"))->cloudKitID();
    const QString second = savePerson(QStringLiteral("Ben"))->cloudKitID();
    // The second step waits for the end of the first.
    settle();
    EXPECT_EQ(inCloud(first), 1);
    EXPECT_EQ(inCloud(second), 1);
    for (qint64 status : rowStatuses())
        EXPECT_EQ(status, QDCloudProcessItem::Finished);

    // Before the launch sync completed, a save waits for the launch's upload.
    auto fresh = makeManager();
    const QString third = savePerson(QStringLiteral("Cleo"))->cloudKitID();
    EXPECT_EQ(fresh->operationQueue().operationCount(), 0);
    settle(fresh);
    EXPECT_EQ(inCloud(third), 0);
    fresh->setupOperationsForAppLaunch();
    settle(fresh);
    EXPECT_EQ(inCloud(third), 1);
}

// A save's upload that meets a newer copy on the server goes out merged and reports its end as 2012: the
// upload is over, not failed. It must not cancel the Refresh Data the user asked for meanwhile, nor the
// saves queued behind it.
TEST_F(SyncGraphsTest, ASavesUploadThatEndsMergedLeavesTheRefreshQueuedBehindItToRun)
{
    manager->setHasLaunchOperationsBeenCalled(true);
    Person *mara = savePerson(QStringLiteral("Mara"));
    settle();
    ASSERT_EQ(inCloud(mara->cloudKitID()), 1);

    // The other device changes Mara's record and sends a new contact.
    Person *theirs = insert<Person>(other);
    theirs->setFirstName(QStringLiteral("Mara"));
    theirs->setLastName(QStringLiteral("Their Side"));
    theirs->setCloudKitID(mara->cloudKitID());
    Person *remote = insert<Person>(other);
    remote->setFirstName(QStringLiteral("Ada"));
    remote->setCloudKitID(QStringLiteral("remote-ada"));
    save(other);
    uploadFromOtherDevice({theirs, remote});

    manager->operationQueue().setSuspended(true);
    delegate.clear();
    mara->setNotesField(QStringLiteral("Our Side"));
    save(context);
    ASSERT_FALSE(queuedNames().isEmpty()) << "the save queued no upload";
    auto told = std::make_shared<std::atomic<int>>(0);
    manager->setupOperationsForManualSyncTriggerWithCompletionHandler([told] { ++*told; });
    clock->advance(1000);
    manager->operationQueue().setSuspended(false);
    settle();

    EXPECT_EQ(told->load(), 1);
    EXPECT_FALSE(delegate.calls().contains(QStringLiteral("cancelling"))) << delegate.calls().join(',').toStdString();
    EXPECT_TRUE(delegate.calls().contains(QStringLiteral("dataSyncComplete"))) << "the refresh never synced";
    bool arrived = false;
    for (Person *person : all<Person>(context))
        arrived = arrived || person->cloudKitID() == QStringLiteral("remote-ada");
    EXPECT_TRUE(arrived) << "the refresh never fetched what the other device sent";

    // The chain of saves goes on after it.
    const QString next = savePerson(QStringLiteral("Next"))->cloudKitID();
    settle();
    EXPECT_EQ(inCloud(next), 1);
}

// A Refresh Data (or a poll, or the catch-up after the service came back) asked for while the launch's upload is
// out waits for the launch's data sync too, not only for the operation queued last: two fetches from one change
// token would each make the contact another device sent, and the contact list would show it twice.
TEST_F(SyncGraphsTest, ARefreshAskedForDuringTheLaunchsUploadFetchesAfterTheLaunchAndMakesNothingTwice)
{
    sendFromOtherDevice(QStringLiteral("Bea"), QStringLiteral("remote-bea"));
    // A change left from the last session: the launch sends it before it fetches.
    savePerson(QStringLiteral("Left from before"));

    platform::cloud::FaultRule slowUpload;
    slowUpload.operation = CloudOperationKind::ModifyRecords;
    slowUpload.delayMilliseconds = 300;
    container->addRule(slowUpload);
    slowFetches(150);

    const int uploads = container->callCount(CloudOperationKind::ModifyRecords);
    manager->setupOperationsForAppLaunch();
    QElapsedTimer waited;
    waited.start();
    while (container->callCount(CloudOperationKind::ModifyRecords) == uploads && waited.elapsed() < 10000)
        QTest::qWait(2);
    ASSERT_GT(container->callCount(CloudOperationKind::ModifyRecords), uploads) << "the launch sent nothing";
    auto told = std::make_shared<std::atomic<int>>(0);
    manager->setupOperationsForManualSyncTriggerWithCompletionHandler([told] { ++*told; });
    settle();
    container->clearRules();

    EXPECT_EQ(told->load(), 1);
    int bea = 0;
    for (Person *person : all<Person>(context))
        bea += person->cloudKitID() == QStringLiteral("remote-bea") ? 1 : 0;
    EXPECT_EQ(bea, 1) << "the contact another device sent is here " << bea << " times";
    EXPECT_EQ(storedContacts(QStringLiteral("remote-bea")), 1) << "the store holds the contact another device sent twice";
}

// A launch without the service waits for it; a Refresh Data asked for the moment it is back is queued before
// the launch's graph, which then goes after it rather than beside it.
TEST_F(SyncGraphsTest, ALaunchThatWaitedForTheServiceGoesAfterARefreshAskedForAsItCameBack)
{
    sendFromOtherDevice(QStringLiteral("Bea"), QStringLiteral("remote-bea"));

    container->setUnreachable(true);
    drainMainQueue();
    manager->setupOperationsForAppLaunch();
    drainMainQueue();
    EXPECT_FALSE(manager->hasLaunchOperationsBeenCalled());
    EXPECT_EQ(manager->operationQueue().operationCount(), 0);

    slowFetches(150);
    // The service is back; the user's Refresh Data comes before the program has heard so (its probe's answer
    // is still on its way to the window's thread).
    container->blockSignals(true);
    container->setUnreachable(false);
    container->blockSignals(false);
    manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
    ASSERT_GT(manager->operationQueue().operationCount(), 0) << "the refresh queued nothing";
    manager->reachabilityChangedNotification(true);
    drainMainQueue();
    settle();
    container->clearRules();

    EXPECT_TRUE(manager->hasLaunchOperationsBeenCalled());
    EXPECT_EQ(storedContacts(QStringLiteral("remote-bea")), 1) << "the store holds the contact another device sent twice";
}

TEST_F(SyncGraphsTest, ASaveWithoutTheServiceWaitsAndGoesWhenItReturns)
{
    manager->setHasLaunchOperationsBeenCalled(true);
    container->setUnreachable(true);
    drainMainQueue();
    EXPECT_TRUE(manager->reachabilitySwitchedOff());
    const QString name = savePerson(QStringLiteral("Dora"))->cloudKitID();
    EXPECT_EQ(manager->operationQueue().operationCount(), 0);

    container->setUnreachable(false);
    drainMainQueue();
    settle();
    EXPECT_EQ(inCloud(name), 1);
    EXPECT_FALSE(manager->reachabilityRecentlySwitchedOn());

    // When the catch-up sync is cancelled by another graph's error, pushes are still welcome afterwards.
    container->setUnreachable(true);
    drainMainQueue();
    manager->operationQueue().setSuspended(true);
    container->setUnreachable(false);
    drainMainQueue();
    EXPECT_TRUE(manager->reachabilityRecentlySwitchedOn());
    manager->handleQDOperationsError(QDCloudKitErrors::makeQDErrorWithError(QDError(), 2002));
    manager->operationQueue().setSuspended(false);
    settle();
    EXPECT_FALSE(manager->reachabilityRecentlySwitchedOn());
}

TEST_F(SyncGraphsTest, AnUploadLeftByAnEarlierRunIsSettledAtTheNextLaunch)
{
    manager->setHasLaunchOperationsBeenCalled(true);
    platform::cloud::FaultRule hold;
    hold.operation = CloudOperationKind::ModifyRecords;
    hold.holdLongLived = true;
    container->addRule(hold);
    const QString first = savePerson(QStringLiteral("Emil"))->cloudKitID();
    settle();
    container->clearRules();
    QDError error;
    ASSERT_EQ(container->longLivedOperationIDs(&error).size(), 1) << error.toString().toStdString();
    EXPECT_EQ(inCloud(first), 0);
    EXPECT_TRUE(rowStatuses().contains(QDCloudProcessItem::Uploading));

    // As after a restart: a new manager launches and re-attaches to the kept upload.
    const auto next = launchAgain();
    EXPECT_TRUE(next->hasLaunchOperationsBeenCalled());
    EXPECT_EQ(inCloud(first), 1);
    for (qint64 status : rowStatuses())
        EXPECT_EQ(status, QDCloudProcessItem::Finished);
    EXPECT_TRUE(QDCloudKitOperationsBase::longLivedOperationIDs().isEmpty());
}

// Two uploads of one contact are kept when the program stops: the first, applied but its answer lost, carried an
// older value than the second, which never answered. The first one's answer, taken up at the next launch,
// settles the rows it carried and not the newer one the second took, which goes again.
TEST_F(SyncGraphsTest, AKeptUploadTakenUpAtLaunchSettlesOnlyTheRowsItCarried)
{
    manager->setHasLaunchOperationsBeenCalled(true);
    Person *ida = savePerson(QStringLiteral("Ida"));
    settle();
    const QString id = ida->cloudKitID();
    ASSERT_EQ(inCloud(id), 1);

    saveLastNameWithItsAnswerLost(ida, QStringLiteral("First"));
    // The program does not get to ask the service what became of that upload before the next one goes (the
    // service could not be asked, or the program stopped and started in between): both stay kept.
    QDCloudKitModifyOperationsBase::forgetKeptAnswersForTesting();

    platform::cloud::FaultRule hold;
    hold.operation = CloudOperationKind::ModifyRecords;
    hold.holdLongLived = true;
    container->addRule(hold);
    clock->advance(1000); // the user's next edit comes a second after the first upload was made
    saveLastName(ida, QStringLiteral("Second"));
    settle();
    container->clearRules();
    QDError error;
    ASSERT_EQ(container->longLivedOperationIDs(&error).size(), 2) << error.toString().toStdString();

    launchAgain();
    EXPECT_EQ(inCloud(id, QStringLiteral("lastName")), QStringLiteral("Second"))
        << "the older upload's answer settled the newer change";
    for (qint64 status : rowStatuses())
        EXPECT_EQ(status, QDCloudProcessItem::Finished);
}

// An upload that met another device's change on the way is kept with its answer lost; the next upload sends the
// user's newer value and is settled. At the next launch the kept answer, a conflict, must not merge its old value
// over the newer one.
TEST_F(SyncGraphsTest, AKeptUploadWhoseRowsWereSentSinceSendsNothingAgainAtLaunch)
{
    manager->setHasLaunchOperationsBeenCalled(true);
    Person *ida = savePerson(QStringLiteral("Ida"));
    settle();
    const QString id = ida->cloudKitID();
    ASSERT_EQ(inCloud(id), 1);
    Person *theirs = insert<Person>(other);
    theirs->setFirstName(QStringLiteral("Ida"));
    theirs->setCompanyName(QStringLiteral("Their Side"));
    theirs->setCloudKitID(id);
    save(other);
    uploadFromOtherDevice({theirs});

    saveLastNameWithItsAnswerLost(ida, QStringLiteral("First"));
    QDError error;
    ASSERT_EQ(container->longLivedOperationIDs(&error).size(), 1) << error.toString().toStdString();

    clock->advance(1000);
    saveLastName(ida, QStringLiteral("Second"));
    settle();
    for (qint64 status : rowStatuses())
        ASSERT_EQ(status, QDCloudProcessItem::Finished);

    launchAgain();
    EXPECT_EQ(inCloud(id, QStringLiteral("lastName")), QStringLiteral("Second"))
        << "the kept upload's old value went over the newer one";
}

// An upload the cloud applied but whose answer was lost on the way back; another device then received that change
// and changed the field after it. This device's next sync (no restart in between) must learn that its upload
// went through, and take the other device's later change, not send its own again over it.
TEST_F(SyncGraphsTest, AnUploadWhoseAnswerWasLostIsNotSentAgainOverALaterChangeMadeAfterIt)
{
    manager->setHasLaunchOperationsBeenCalled(true);
    Person *ida = savePerson(QStringLiteral("Ida"));
    settle();
    const QString id = ida->cloudKitID();
    ASSERT_EQ(inCloud(id), 1);

    saveLastNameWithItsAnswerLost(ida, QStringLiteral("Mine"));
    ASSERT_EQ(inCloud(id, QStringLiteral("lastName")), QStringLiteral("Mine"));

    // The other device, which has "Mine", changes it: a save of the cloud's own current record.
    platform::cloud::Record theirs;
    for (const auto &record :
         container->inner().fetchZoneChanges(DatabaseScope::Private, privateZone(), {}).changedRecords)
        if (record.recordID().recordName() == id)
            theirs = record;
    ASSERT_FALSE(theirs.isNull());
    theirs.setValue(QStringLiteral("lastName"), QStringLiteral("Theirs"));
    platform::cloud::ModifyRecordsRequest request;
    request.recordsToSave = {theirs};
    ASSERT_TRUE(container->inner().modifyRecords(request).error.isNull());

    clock->advance(1000);
    manager->setupOperationsForManualSyncTriggerWithCompletionHandler([] {});
    settle();

    EXPECT_EQ(inCloud(id, QStringLiteral("lastName")), QStringLiteral("Theirs"))
        << "the upload whose answer was lost went again over the later change";
    EXPECT_EQ(ida->lastName(), QStringLiteral("Theirs"));
    for (qint64 status : rowStatuses())
        EXPECT_EQ(status, QDCloudProcessItem::Finished);
}

// A sync marks the records the cloud deleted in its save and deletes them after it; a program that ended in
// between (or a store that refused the deletion) left them marked, and an earlier version moved its change token
// past their deletion all the same. The next launch deletes them.
TEST_F(SyncGraphsTest, ARecordLeftMarkedAsDeletedInTheCloudByAnEarlierRunIsDeletedAtTheNextLaunch)
{
    Person *person = insert<Person>();
    person->setFirstName(QStringLiteral("Cleo"));
    Person *kept = insert<Person>();
    kept->setFirstName(QStringLiteral("Dora"));
    save(context);
    const QString goneID = person->cloudKitID();
    const QString keptID = kept->cloudKitID();
    manager = launchAgain();
    // The other device's deletion, fetched and saved as a mark; the deletion itself never ran.
    ASSERT_TRUE(container->inner()
                    .modifyRecords([&] {
                        platform::cloud::ModifyRecordsRequest request;
                        request.recordIDsToDelete = {platform::cloud::RecordID(goneID, privateZone())};
                        return request;
                    }())
                    .error.isNull());
    person->setCloudKitRemotelyDeleted(true);
    save(context);
    ASSERT_EQ(storedContacts(goneID), 1);
    // The token that sync stored is past the deletion: no fetch brings it again.
    const auto past = container->inner().fetchZoneChanges(DatabaseScope::Private, privateZone(),
                                                          QDCloudKitDataSyncOperation::privateZoneChangeToken());
    ASSERT_TRUE(past.error.isNull());
    ASSERT_EQ(past.deletedRecords.size(), 1);
    QDCloudKitDataSyncOperation::setPrivateZoneChangeToken(past.changeToken);

    manager = launchAgain();
    EXPECT_EQ(storedContacts(goneID), 0) << "the contact deleted in the cloud is still here";
    EXPECT_EQ(storedContacts(keptID), 1);
}

TEST_F(SyncGraphsTest, TheDataSyncCallbacksAnswerForTheManager)
{
    manager->preFetchDataSyncRecordNames({}, 3);
    EXPECT_TRUE(delegate.calls().isEmpty());
    manager->preFetchDataSyncRecordNames({QStringLiteral("a")}, 3);
    EXPECT_EQ(delegate.calls(), QStringList{QStringLiteral("dataSyncStart:3")});
    QDCloudKitDataSyncOperationDelegate &asked = *manager;
    EXPECT_TRUE(asked.isCloudKitLoggedIn());

    // A failed save of the outgoing queue is routed while sync is on, and dropped in state 0.
    delegate.clear();
    manager->notifyOfLocalQDModificationErrors(QDCloudKitErrors::makeQDErrorWithError(QDError(), 2000));
    drainMainQueue();
    EXPECT_TRUE(delegate.calls().contains(QStringLiteral("cancelling")));
    delegate.clear();
    manager->setupCloudKitManagerWithState(0);
    manager->notifyOfLocalQDModificationErrors(QDCloudKitErrors::makeQDErrorWithError(QDError(), 2000));
    drainMainQueue();
    EXPECT_TRUE(delegate.calls().isEmpty());
    EXPECT_FALSE(asked.isCloudKitLoggedIn());
}
