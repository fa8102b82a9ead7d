// The sync manager finds its way back by itself: a PostgreSQL connection that the server dropped, a server
// out of reach when the program starts, a manual sync that was cancelled, files that a sync could not fetch.

#include "CloudSyncFixture.h"

#include "QuendelKit/Entities/FileAttachments.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/PostgresConnection.h"
#include "platform/core/Clock.h"

#include "tests/platform/cloud/PostgresTestCluster.h"

#include <QElapsedTimer>

#include <mutex>

using platform::cloud::CloudOperationKind;
using platform::cloud::DatabaseScope;
using platform::cloud::FaultRule;
using platform::cloud::RecordID;
using platform::core::QDError;
using platform::core::UserDefaults;
using Manager = QDCloudKitSyncManager;
using Info = QDCloudKitDatabaseInformation;

namespace {

class CountingDelegate : public QDCloudKitSyncManagerDelegate
{
public:
    void dataSyncIssueWithSwitchOffCloudKitError(const QDError &error) override { add("switchOff", error); }
    void dataSyncIssueWithDisplayError(const QDError &error) override { add("display", error); }
    void updateUIWithStartSyncForUpload() override {}
    void updateUIWithTotalFilesUploadCount(quint64, quint64, double) override {}
    void updateUIWithStartSyncForDownload() override {}
    void updateUIWithTotalFilesDownloadCount(quint64, quint64) override { add("downloadCount", QDError()); }
    void updateUIWithQDFailure(qint64) override {}
    void updateUIForDataSyncStartWithFilesCount(quint64) override {}
    void updateUIForDataSyncComplete() override { add("dataSyncComplete", QDError()); }
    void updateUIForDataDownloadCompleteWithFilesToDownload(quint64) override {}
    void updateUIForIncompleteUploadOperationWithMessage(const QString &) override {}

    QStringList calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void add(const char *what, const QDError &error)
    {
        std::lock_guard lock(m_mutex);
        m_calls << (error.isNull() ? QString::fromLatin1(what)
                                   : QStringLiteral("%1:%2").arg(QLatin1String(what)).arg(error.code()));
    }
    mutable std::mutex m_mutex;
    QStringList m_calls;
};

// A device with CloudSync on, on the real clock: the probe of a lost service waits for real time.
class SyncManagerRecoveryTest : public quendel::test::CloudSyncFixture
{
protected:
    void SetUp() override
    {
        CloudSyncFixture::SetUp();
        platform::core::Clock::setCurrent(nullptr);
        UserDefaults::standardUserDefaults()->setInteger(1, Manager::CloudKitUserStateKey);
        listener = QDNSManagedObjectContextListener::initWithContext(context);
    }

    void TearDown() override
    {
        if (manager) {
            manager->managerReplaced();
            manager->operationQueue().waitUntilAllOperationsAreFinished();
            manager->setDelegate(nullptr);
        }
        drainMainQueue();
        manager.reset();
        listener.reset();
        Info::forgetOpenedContainer();
        if (!savedURL.isNull())
            qputenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable, savedURL);
        else
            qunsetenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable);
        CloudSyncFixture::TearDown();
    }

    // The private server, or a skip where it cannot run (a failure where CI asks for it).
    quendel::test::PostgresTestCluster *postgres()
    {
        QString why;
        auto *cluster = quendel::test::PostgresTestCluster::shared(&why);
        if (!cluster && quendel::test::PostgresTestCluster::required())
            ADD_FAILURE() << "PostgreSQL required but not available: " << why.toStdString();
        return cluster;
    }

    // Runs a statement as the server's administrator.
    static void asAdmin(quendel::test::PostgresTestCluster *cluster, const QString &sql, const QList<platform::cloud::SqlValue> &params = {})
    {
        QDError error;
        auto admin = platform::cloud::PostgresConnection::open(cluster->adminURL(), &error);
        ASSERT_TRUE(admin) << error.toString().toStdString();
        ASSERT_TRUE(admin->exec(sql, params, &error)) << error.toString().toStdString();
    }

    // Every connection of the account is cut, as a server restart or a broken network would do.
    static void dropConnectionsOf(quendel::test::PostgresTestCluster *cluster, const QString &account)
    {
        asAdmin(cluster, QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = ?"),
                {account});
    }

    void startManager(bool launched)
    {
        manager = Manager::initWithMainContext(context, 1);
        manager->setDelegate(&delegate);
        listener->setModificationsDelegate(manager);
        if (launched)
            manager->setHasLaunchOperationsBeenCalled(true);
        // Only the main thread's queue: an opening of the service may still wait in the background.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    Person *savePerson(const QString &name)
    {
        auto *person = insert<Person>(context);
        person->setFirstName(name);
        save(context);
        return person;
    }

    // Lets the event loop and the engine's threads run until `done` holds, at most `ms`.
    static bool waitFor(const std::function<bool()> &done, int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > ms)
                return false;
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            platform::core::waitForBackgroundWork(20);
        }
        return true;
    }

    // Whether another client of the account finds the record in the private zone.
    static bool inCloud(const std::shared_ptr<platform::cloud::CloudService> &client, const QString &cloudKitID)
    {
        const auto result = client->fetchRecords(DatabaseScope::Private, {RecordID(cloudKitID, privateZone())});
        if (!result.error.isNull())
            return false;
        for (const platform::cloud::Record &record : result.records)
            if (record.recordID().recordName() == cloudKitID)
                return true;
        return false;
    }

    std::shared_ptr<QDNSManagedObjectContextListener> listener;
    std::shared_ptr<Manager> manager;
    CountingDelegate delegate;
    QByteArray savedURL = qgetenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable);
};

} // namespace

// The server dropped the connection (a restart): the one request that found out marked the service out of
// reach, and from then on nothing asked again. Now the request that finds the connection closed logs in again,
// and a save made after another drop goes up without a restart and without a word to the user.
TEST_F(SyncManagerRecoveryTest, ADroppedServerConnectionComesBackByItselfAndTheWaitingSaveGoesUp)
{
    auto *cluster = postgres();
    if (!cluster)
        GTEST_SKIP() << "PostgreSQL not available";
    const QString account = QStringLiteral("recovery_dropped");
    const QString url = cluster->accountURL(account);
    QDError error;
    auto server = platform::cloud::CloudServiceFactory::open(url, {}, &error);
    ASSERT_TRUE(server) << error.toString().toStdString();
    ASSERT_TRUE(server->saveZones(DatabaseScope::Private, {privateZone()}).error.isNull());
    Info::setDefaultContainer(server);
    startManager(true);

    dropConnectionsOf(cluster, account);
    // The first request after the drop finds the connection closed and logs in again: it does not fail, and
    // the service is not taken for out of reach.
    EXPECT_TRUE(server->fetchZones(DatabaseScope::Private, {privateZone()}).error.isNull());
    drainMainQueue();
    EXPECT_TRUE(server->isReachable());
    dropConnectionsOf(cluster, account);

    Person *person = savePerson(QStringLiteral("Ada"));
    const QString cloudKitID = person->cloudKitID();
    auto observer = platform::cloud::CloudServiceFactory::open(url, {}, &error);
    ASSERT_TRUE(observer) << error.toString().toStdString();
    EXPECT_TRUE(waitFor([&] { return inCloud(observer, cloudKitID); }, 20000))
        << "the save never reached the server once it could be reached again";
    EXPECT_TRUE(server->isReachable());
    EXPECT_FALSE(delegate.calls().join(QLatin1Char(' ')).contains(QLatin1String("switchOff")))
        << delegate.calls().join(QLatin1Char(' ')).toStdString();
    Info::setDefaultContainer(nullptr);
}

// The server could not be reached when the program started: the container was never opened, and no return of
// the server could be noticed. Now the launch opens it off the main thread, the window does not wait for it,
// and the launch sync runs once the server answers, sending what was saved meanwhile.
TEST_F(SyncManagerRecoveryTest, AServerOutOfReachAtLaunchIsOpenedOnceItAnswersAndTheLaunchSyncRuns)
{
    auto *cluster = postgres();
    if (!cluster)
        GTEST_SKIP() << "PostgreSQL not available";
    const QString account = QStringLiteral("recovery_launch");
    const QString url = cluster->accountURL(account);
    {
        QDError error;
        auto setUp = platform::cloud::CloudServiceFactory::open(url, {}, &error);
        ASSERT_TRUE(setUp) << error.toString().toStdString();
        ASSERT_TRUE(setUp->saveZones(DatabaseScope::Private, {privateZone()}).error.isNull());
    }
    Info::setDefaultContainer(nullptr);
    Info::forgetOpenedContainer();
    qputenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable, url.toUtf8());
    // The server lets no connection of the account in.
    asAdmin(cluster, QStringLiteral("ALTER ROLE %1 CONNECTION LIMIT 0").arg(account));
    dropConnectionsOf(cluster, account);

    QElapsedTimer onMain;
    onMain.start();
    QDError openError;
    EXPECT_FALSE(Info::openDefaultContainerWithin(Info::MainThreadOpenWaitMs, &openError));
    startManager(false);
    manager->setupOperationsForAppLaunch();
    Person *person = savePerson(QStringLiteral("Grace"));
    const QString cloudKitID = person->cloudKitID();
    EXPECT_LT(onMain.elapsed(), 2000) << "the window waited for the server";
    EXPECT_TRUE(manager->setupAppLaunchWithNoInternet());

    asAdmin(cluster, QStringLiteral("ALTER ROLE %1 CONNECTION LIMIT -1").arg(account));
    EXPECT_TRUE(waitFor([&] { return manager->hasLaunchOperationsBeenCalled(); }, 20000))
        << "the launch sync never ran after the server came back";
    QDError error;
    auto observer = platform::cloud::CloudServiceFactory::open(url, {}, &error);
    ASSERT_TRUE(observer) << error.toString().toStdString();
    EXPECT_TRUE(inCloud(observer, cloudKitID));
}

// A failed upload cancels the manual sync's graph: its caller (Refresh Data's wheel) was never told.
TEST_F(SyncManagerRecoveryTest, AManualSyncCancelledByAnErrorStillEndsForItsCaller)
{
    startManager(true);
    savePerson(QStringLiteral("Hedy"));
    drainMainQueue();
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    FaultRule quota;
    quota.operation = CloudOperationKind::ModifyRecords;
    quota.code = platform::cloud::QuotaExceeded;
    quota.count = -1;
    container->addRule(quota);
    savePerson(QStringLiteral("Lise"));
    auto ended = std::make_shared<std::atomic<int>>(0);
    manager->setupOperationsForManualSyncTriggerWithCompletionHandler([ended] { ++*ended; });
    EXPECT_TRUE(waitFor([&] { return ended->load() > 0; }, 10000)) << "the caller of the manual sync was never told";
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    drainMainQueue();
    EXPECT_EQ(ended->load(), 1);
}

// A file whose record is here but which is missing on disk (a join or a sync that could not fetch it, or a
// program that ended in the middle) was never asked for again. The manual sync (Refresh Data, the poll) now
// fetches it, and its caller hears only once the file is there.
TEST_F(SyncManagerRecoveryTest, AFileMissingOnDiskIsFetchedByTheNextManualSync)
{
    startManager(true);
    const QByteArray bytes("the minutes of the meeting\n\x01\x02\x03", 30);
    const QString name = QStringLiteral("minutes.txt");
    const QString path = SharedSettingController::sharedSettings().pathForAttachmentWithName(name);
    uploadAttachmentFromOtherDevice(name, bytes);

    auto manualSync = [&] {
        auto done = std::make_shared<std::atomic<bool>>(false);
        manager->setupOperationsForManualSyncTriggerWithCompletionHandler([done] { *done = true; });
        EXPECT_TRUE(waitFor([&] { return done->load(); }, 10000));
        manager->operationQueue().waitUntilAllOperationsAreFinished();
        drainMainQueue();
        return QFile::exists(path);
    };
    ASSERT_TRUE(manualSync()) << "the first sync did not bring the file";
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_TRUE(manualSync()) << "the missing file was not fetched again";
    QFile fetched(path);
    ASSERT_TRUE(fetched.open(QIODevice::ReadOnly));
    EXPECT_EQ(fetched.readAll(), bytes);
}

// The cloud file cannot be written (a read-only file or folder): that was taken for a network problem, told to
// no one, and the handle stayed read-only after the file was mended. Now the user is told in the file's own
// words, CloudSync stays on, and the next sync after the mend writes.
TEST_F(SyncManagerRecoveryTest, ACloudFileThatCannotBeWrittenIsShownAndTheNextSyncAfterTheMendWrites)
{
    startManager(true);
    auto *service = dynamic_cast<platform::cloud::SqlCloudService *>(&container->inner());
    ASSERT_TRUE(service);
    QDError error;
    // The handle refuses every write, as one that SQLite opened read-only does.
    ASSERT_TRUE(service->connectionForTesting().execScript(QStringLiteral("PRAGMA query_only = 1"), &error))
        << error.toString().toStdString();

    Person *person = savePerson(QStringLiteral("Rosalind"));
    const QString cloudKitID = person->cloudKitID();
    EXPECT_TRUE(waitFor([&] { return !delegate.calls().isEmpty(); }, 10000));
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    drainMainQueue();
    const QStringList told = delegate.calls();
    EXPECT_TRUE(told.contains(QStringLiteral("display:%1").arg(QDCloudKitErrors::NetworkError)))
        << told.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(told.join(QLatin1Char(' ')).contains(QLatin1String("switchOff")));
    EXPECT_FALSE(inCloud(container, cloudKitID));

    // The file is mended; Refresh Data.
    auto done = std::make_shared<std::atomic<bool>>(false);
    manager->setupOperationsForManualSyncTriggerWithCompletionHandler([done] { *done = true; });
    EXPECT_TRUE(waitFor([&] { return done->load(); }, 10000));
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(inCloud(container, cloudKitID)) << "the write still fails after the file was mended";
}

// Delete CloudSync Data on a computer that syncs: the zone went, but the computer stayed on, and its next save
// told the user the data "was deleted from another device". Now its sync ends with the deletion; its data stays.
TEST_F(SyncManagerRecoveryTest, DeletingTheCloudDataFromThisComputerEndsItsSyncAndItsNextSaveSaysNothing)
{
    startManager(true);
    savePerson(QStringLiteral("Katherine"));
    waitFor([&] { return manager->operationQueue().operationCount() == 0; }, 10000);
    auto deleted = std::make_shared<std::atomic<int>>(0);
    auto failure = std::make_shared<QDError>();
    manager->deleteCloudKitContainerWithCompletionHandler([deleted, failure](const QDError &error) {
        *failure = error;
        ++*deleted;
    });
    ASSERT_TRUE(waitFor([&] { return deleted->load() > 0; }, 10000));
    ASSERT_TRUE(failure->isNull()) << failure->toString().toStdString();
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    drainMainQueue();
    EXPECT_EQ(manager->cloudKitUserState(), 0u);
    EXPECT_FALSE(SharedSettingController::sharedSettings().isCloudKitEnabled());

    savePerson(QStringLiteral("Dorothy"));
    waitFor([&] { return manager->operationQueue().operationCount() == 0; }, 5000);
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    drainMainQueue();
    EXPECT_TRUE(delegate.calls().filter(QStringLiteral("switchOff")).isEmpty()) << delegate.calls().join(' ').toStdString();
    EXPECT_EQ(all<Person>(context).size(), 2);
    EXPECT_EQ(deleted->load(), 1);
}

// A data sync calls its manager back while it runs. The manager was held only by the application: replaced
// and let go meanwhile, it was freed under the data sync. Now the data sync keeps it until it has ended.
TEST_F(SyncManagerRecoveryTest, ADataSyncKeepsItsManagerAliveUntilItHasEnded)
{
    startManager(true);
    FaultRule slow;
    slow.operation = CloudOperationKind::FetchZoneChanges;
    slow.delayMilliseconds = 1500;
    slow.count = -1;
    container->addRule(slow);
    manager->setupOperationsForManualSyncTriggerWithCompletionHandler({});
    ASSERT_TRUE(waitFor([&] { return container->callCount(CloudOperationKind::FetchZoneChanges) > 0; }, 10000));
    const std::weak_ptr<Manager> weak = manager;
    // The application replaces the manager and lets go of it while the data sync waits for the cloud.
    manager->managerReplaced();
    manager->setDelegate(nullptr);
    manager.reset();
    EXPECT_FALSE(weak.expired()) << "the manager was freed while its data sync still ran";
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }, 15000)) << "the data sync never let the manager go";
    container->clearRules();
}

// Another program holds the cloud file when this one starts: the window stood still for the busy timeouts of
// the opening and CloudSync stayed off for the session. Now the window waits only a moment, the file is opened
// in the background once it is free, and the launch sync sends what was saved meanwhile.
TEST_F(SyncManagerRecoveryTest, ACloudFileBusyAtLaunchNeitherFreezesTheWindowNorKeepsTheSyncOff)
{
    const QString path = dir.filePath(QStringLiteral("busy-cloud.sqlite"));
    {
        QDError error;
        auto setUp = platform::cloud::CloudServiceFactory::open(QStringLiteral("sqlite:") + path, {}, &error);
        ASSERT_TRUE(setUp) << error.toString().toStdString();
        ASSERT_TRUE(setUp->saveZones(DatabaseScope::Private, {privateZone()}).error.isNull());
    }
    Info::setDefaultContainer(nullptr);
    Info::forgetOpenedContainer();
    qputenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable, (QStringLiteral("sqlite:") + path).toUtf8());
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    QElapsedTimer onMain;
    onMain.start();
    QDError openError;
    const auto opened = Info::openDefaultContainerWithin(Info::MainThreadOpenWaitMs, &openError);
    EXPECT_FALSE(opened);
    startManager(false);
    manager->setupOperationsForAppLaunch();
    Person *person = savePerson(QStringLiteral("Barbara"));
    const QString cloudKitID = person->cloudKitID();
    EXPECT_LT(onMain.elapsed(), 1000) << "the window stood still while the cloud file was busy";

    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_TRUE(waitFor([&] { return manager->hasLaunchOperationsBeenCalled(); }, 40000))
        << "the launch sync never ran once the file was free";
    QDError error;
    auto observer = platform::cloud::CloudServiceFactory::open(QStringLiteral("sqlite:") + path, {}, &error);
    ASSERT_TRUE(observer) << error.toString().toStdString();
    EXPECT_TRUE(inCloud(observer, cloudKitID));
}
