/*
 * Drives the sync manager against a SQLite cloud service in a temporary folder and checks what it
 * stores, which queued work it drops and what it tells its delegate. The fixture installs the user
 * defaults and the cloud container process-wide, so a test makes its manager only after SetUp has
 * replaced both. Tests then change the container's account or reachability, or hand the manager an
 * error, and read the result from the defaults, the manager's flags or the recorded delegate
 * calls. Work that the manager passes to the main thread shows up only once the event loop has
 * run, which is why many checks follow settle().
 */
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitMembershipPublicRecord.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/Clock.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/StoreCoordinator.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using platform::cloud::DatabaseScope;
using platform::cloud::RecordID;
using platform::core::QDError;
using platform::core::UserDefaults;
using Info = QDCloudKitDatabaseInformation;
using Manager = QDCloudKitSyncManager;

namespace {

// What the engine told the application, in order.
class RecordingDelegate : public QDCloudKitSyncManagerDelegate
{
public:
    // The two error slots go through add(), so an entry names both the slot and the error: code
    // 2004 arriving here becomes "switchOff:2004".
    void dataSyncIssueWithSwitchOffCloudKitError(const QDError &error) override { add("switchOff", error); }
    void dataSyncIssueWithDisplayError(const QDError &error) override { add("display", error); }
    void updateUIWithStartSyncForUpload() override { calls << "startUpload"; }
    // The numbers are dropped on purpose of comparison: the lists hold which slot was called and
    // when, not how much was transferred.
    void updateUIWithTotalFilesUploadCount(quint64, quint64, double) override { calls << "uploadCount"; }
    void updateUIWithStartSyncForDownload() override { calls << "startDownload"; }
    void updateUIWithTotalFilesDownloadCount(quint64, quint64) override { calls << "downloadCount"; }
    void updateUIWithQDFailure(qint64 code) override { calls << QStringLiteral("failure:%1").arg(code); }
    void updateUIForDataSyncStartWithFilesCount(quint64) override { calls << "dataSyncStart"; }
    void updateUIForDataSyncComplete() override { calls << "dataSyncComplete"; }
    void updateUIForDataDownloadCompleteWithFilesToDownload(quint64) override { calls << "downloadComplete"; }
    void updateUIForIncompleteUploadOperationWithMessage(const QString &message) override
    {
        calls << QStringLiteral("incomplete:") + message;
    }
    // QString formats the double in its shortest form, so a progress of 1.0 is recorded as
    // "progress:1", the text that the case for code 2012 expects.
    bool updateUIWithUploadProgress(double progress) override
    {
        calls << QStringLiteral("progress:%1").arg(progress);
        return true;
    }
    bool cancellingOperations() override
    {
        calls << "cancelling";
        return true;
    }

    // Appends without a lock, so the slots have to be called on the thread that later reads the
    // list.
    void add(const char *what, const QDError &error)
    {
        calls << QStringLiteral("%1:%2").arg(QLatin1String(what)).arg(error.code());
    }

    // Grows over the delegate's whole life. A test that checks a second phase on its own has to
    // clear it first.
    QStringList calls;
};

// Gives each test fresh defaults and a cloud database of its own, so that an account name or flag
// stored by one test cannot change the course of the next.
class SyncManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        UserDefaults::setStandardUserDefaults(std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults.ini"))));
        QDError error;
        container = platform::cloud::CloudServiceFactory::open(QStringLiteral("sqlite:") + dir.filePath("cloud.sqlite"),
                                                               {}, &error);
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use the container without a null check. TearDown still runs.
        ASSERT_TRUE(container) << error.toString().toStdString();
        Info::setDefaultContainer(container);
    }
    void TearDown() override
    {
        // Needed by the test that installs a manual clock. Resetting it here rather than in that
        // test also covers a run that leaves the test early.
        platform::core::Clock::setCurrent(nullptr);
        Info::setDefaultContainer(nullptr);
        UserDefaults::setStandardUserDefaults(nullptr);
    }

    // Runs the user check on the manager's queue and answers its error.
    static QDError runUserCheck(Manager &manager)
    {
        // Starts as an error with code -1, so that a check whose handler is not called does not
        // pass for a successful one.
        QDError answer(QStringLiteral("not called"), -1);
        auto check = manager.fetchCurrentUserRecordOperationWithDatabaseInfo(manager.databaseInfo(),
                                                                             [&answer](const QDError &e) { answer = e; });
        manager.operationQueue().addOperation(check);
        // The handler writes to a local variable by reference, so this method must not return
        // before the check has ended. The wait runs no event loop, so the check has to finish
        // without help from the main thread.
        check->waitUntilFinished();
        return answer;
    }

    // The model and the coordinator go into fixture members, which outlive the test's local
    // variables and so the context returned here.
    platform::store::ContextPtr openStore()
    {
        storeModel = QuendelModel::create();
        storeCoordinator = std::make_shared<platform::store::StoreCoordinator>(storeModel);
        QDError error;
        // An ASSERT cannot be used in a function that returns a value. If the store cannot be
        // added, the test is marked as failed but still gets a context.
        EXPECT_TRUE(storeCoordinator->addPersistentStore(platform::store::StoreType::SQLite, dir.filePath("Quendel.sqlite"),
                                                    {}, &error))
            << error.toString().toStdString();
        auto context = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
        context->setPersistentStoreCoordinator(storeCoordinator);
        return context;
    }

    // Reads the name kept in the defaults, which can differ from the manager's
    // currentUserRecordID(). An empty string stands for no stored name.
    static QString storedUser() { return UserDefaults::standardUserDefaults()->stringForKey(Manager::CurrentUserRecordIDKey); }

    // Lets the main thread run what the manager passed to it.
    static void settle() { QTest::qWait(20); }

    // Declared first and therefore destroyed last: the fixture lets go of the container and the
    // coordinator, whose files lie in this folder, before the folder is removed.
    QTemporaryDir dir;
    // The fault-injecting type is kept here because the tests steer it with setOtherAccount,
    // setSignedOut and setUnreachable.
    std::shared_ptr<platform::cloud::FaultInjectingCloudService> container;
    std::shared_ptr<platform::store::ManagedObjectModel> storeModel;
    std::shared_ptr<platform::store::StoreCoordinator> storeCoordinator;
};

} // namespace

// Checks the mapping from the numeric state to name, login and database, then what a repeated
// set-up does to existing information.
TEST_F(SyncManagerTest, EachStateHasItsNameAndDatabase)
{
    struct Case
    {
        quint64 state;
        const char *name;
        bool loggedIn;
        std::optional<DatabaseScope> database;
    };
    // State 7 separates two rules: it has no name or database of its own, yet it counts as logged
    // in, because being logged in does not depend on the state being one of the named ones.
    const Case cases[] = {
        {0, "None", false, std::nullopt},
        {1, "Private Sync", true, DatabaseScope::Private},
        {2, "Shared Sync - Member", true, DatabaseScope::Shared},
        {3, "Shared Sync - Admin", true, DatabaseScope::Private},
        {7, "None", true, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        auto manager = Manager::initWithMainContext(nullptr, c.state);
        EXPECT_EQ(manager->currentCloudState(), QLatin1String(c.name));
        EXPECT_EQ(manager->isCloudKitLoggedIn(), c.loggedIn);
        const auto info = manager->databaseInfo();
        EXPECT_EQ(info != nullptr, c.database.has_value());
        // An EXPECT does not stop the test, so a missing information object has to be kept from
        // being dereferenced here.
        if (info && c.database) {
            EXPECT_EQ(info->userCloudDatabase(), c.database);
        }
        EXPECT_EQ(manager->operationQueue().name(), QStringLiteral("QDCKSyncManagerQueue"));
        EXPECT_EQ(manager->publicOperationQueue().name(), QStringLiteral("QDCKPublicManagerQueue"));
        EXPECT_FALSE(manager->hasLaunchOperationsBeenCalled());
    }

    // Each set-up makes new information; a value outside the table keeps what there was.
    auto manager = Manager::initWithMainContext(nullptr, 1);
    const auto first = manager->databaseInfo();
    manager->setupCloudKitManagerWithState(1);
    const auto second = manager->databaseInfo();
    EXPECT_NE(first, second);
    manager->setupCloudKitManagerWithState(9);
    EXPECT_EQ(manager->databaseInfo(), second);
    // Zero differs from the unknown 9 above: it takes the information away instead of leaving the
    // old one in place.
    manager->setupCloudKitManagerWithState(0);
    EXPECT_EQ(manager->databaseInfo(), nullptr);
    EXPECT_FALSE(manager->isCloudKitLoggedIn());
}

// The steps build on one another with a single manager. The stored name goes from the first
// account to nothing, then to the other account, and there it stays.
TEST_F(SyncManagerTest, TheUserCheckKeepsTheAccountThatEnabledSync)
{
    auto manager = Manager::initWithMainContext(nullptr, 1);
    QDError error;
    // Asked from the service directly, so that the stored name is compared with what the service
    // reports and not with a fixed text.
    const QString user = container->currentUserRecordID(&error).recordName();
    ASSERT_FALSE(user.isEmpty()) << error.toString().toStdString();

    // First check: the account is stored.
    EXPECT_TRUE(runUserCheck(*manager).isNull());
    EXPECT_EQ(storedUser(), user);
    EXPECT_EQ(manager->currentUserRecordID().recordName(), user);
    // Again with the same account: nothing changes.
    EXPECT_TRUE(runUserCheck(*manager).isNull());
    EXPECT_EQ(storedUser(), user);

    // Another account signed in: 2001 with the switch-off flag, and the stored name is gone.
    container->setOtherAccount(true);
    // The mismatch is found by comparing with the name stored earlier. This check removes that
    // name as it fails, which is why the very next one succeeds with the same account.
    const QDError other = runUserCheck(*manager);
    EXPECT_EQ(other.domain(), QuendelCloudKitErrorDomain);
    EXPECT_EQ(other.code(), QDCloudKitErrors::NotAuthenticatedError);
    EXPECT_TRUE(QDCloudKitErrors::flag(other, QDCloudKitErrors::ShouldSwitchOffKey));
    EXPECT_TRUE(QDCloudKitErrors::flag(other, QDCloudKitErrors::ShouldShowErrorKey));
    EXPECT_TRUE(storedUser().isEmpty());
    // The next successful check stores the new account.
    EXPECT_TRUE(runUserCheck(*manager).isNull());
    EXPECT_FALSE(storedUser().isEmpty());
    EXPECT_NE(storedUser(), user);

    // Signed out: the service's own error (9) reaches the caller and the stored name stays.
    container->setOtherAccount(false);
    // This is still the other account's name, although the service is back on the first one. A
    // comparison would find a mismatch and remove it, so its survival below shows that a
    // signed-out service ends the check earlier.
    const QString kept = storedUser();
    container->setSignedOut(true);
    const QDError signedOut = runUserCheck(*manager);
    EXPECT_EQ(signedOut.code(), platform::cloud::NotAuthenticated);
    EXPECT_NE(signedOut.domain(), QuendelCloudKitErrorDomain);
    EXPECT_EQ(storedUser(), kept);
}

// The manager's own value and the stored one follow different rules: a new user replaces the first
// but not the second, while a null record ID clears the stored one.
TEST_F(SyncManagerTest, SettingTheUserKeepsAStoredNameAndNoneRemovesIt)
{
    auto manager = Manager::initWithMainContext(nullptr, 1);
    UserDefaults::standardUserDefaults()->setObject(QStringLiteral("_first"), Manager::CurrentUserRecordIDKey);
    manager->setCurrentUserRecordID(RecordID(QStringLiteral("_second")));
    EXPECT_EQ(storedUser(), QStringLiteral("_first"));
    EXPECT_EQ(manager->currentUserRecordID().recordName(), QStringLiteral("_second"));
    manager->setCurrentUserRecordID(RecordID());
    // An invalid value means that the key itself is gone, which an empty string from storedUser()
    // would not prove.
    EXPECT_FALSE(UserDefaults::standardUserDefaults()->objectForKey(Manager::CurrentUserRecordIDKey).isValid());
}

// Feeds errors straight to the handler and compares the whole list of calls, so an extra slot
// being called fails a case just as a missing one does.
TEST_F(SyncManagerTest, ErrorsReachTheDelegateSlotTheirFlagsName)
{
    // Time stands still on this clock until the test advances it, so the delayed message at the
    // end can be checked before and after its moment without a real wait.
    auto clock = std::make_shared<platform::core::ManualClock>(QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::UTC));
    platform::core::Clock::setCurrent(clock);
    // An empty optional leaves the key out of the details altogether, which is a different input
    // from a flag that is present and false.
    auto own = [](qint64 code, std::optional<bool> switchOff, std::optional<bool> show) {
        QVariantMap details;
        if (switchOff)
            details.insert(QDCloudKitErrors::ShouldSwitchOffKey, *switchOff);
        if (show)
            details.insert(QDCloudKitErrors::ShouldShowErrorKey, *show);
        return QDError(QuendelCloudKitErrorDomain, code, details);
    };
    struct Case
    {
        const char *what;
        QDError error;
        QStringList calls;
    };
    // Cancelling comes first in each case. With both flags set, switching off wins and nothing is
    // displayed: 2004 gives "switchOff:2004" alone. Codes 2012 and 2013 have slots of their own,
    // and 2012 ends as progress 1 even with both flags set. Service errors carry no flags here:
    // signed out (9) switches off, a network failure only cancels.
    const QList<Case> cases = {
        {"2002 without flags", own(2002, false, std::nullopt), {"cancelling"}},
        {"both flags", own(2004, true, true), {"cancelling", "switchOff:2004"}},
        {"switch-off NO, show YES", own(2003, false, true), {"cancelling", "display:2003"}},
        {"2013", own(2013, std::nullopt, std::nullopt), {"cancelling", "failure:2013"}},
        {"2012", own(2012, true, true), {"cancelling", "progress:1"}},
        {"account changed", QDCloudKitErrors::makeQDErrorWithError(QDError(), 2001), {"cancelling", "switchOff:2001"}},
        {"service signed out", platform::cloud::CloudErrors::make(platform::cloud::NotAuthenticated, "signed out"),
         {"cancelling", "switchOff:9"}},
        {"service other", platform::cloud::CloudErrors::make(platform::cloud::NetworkFailure, "down"), {"cancelling"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = Manager::initWithMainContext(nullptr, 1);
        RecordingDelegate delegate;
        manager->setDelegate(&delegate);
        manager->handleQDOperationsError(c.error);
        settle();
        EXPECT_EQ(delegate.calls, c.calls);
        // The delegate is declared after the manager and so destroyed before it. Detaching it
        // keeps the manager from holding a pointer to a dead object.
        manager->setDelegate(nullptr);
    }

    // 2000 is shown one second after the cancel.
    auto manager = Manager::initWithMainContext(nullptr, 1);
    RecordingDelegate delegate;
    manager->setDelegate(&delegate);
    manager->handleQDOperationsError(own(2000, std::nullopt, true));
    // The real 20 ms spent here do not move the manual clock, so the display call must still be
    // absent.
    settle();
    EXPECT_EQ(delegate.calls, QStringList{"cancelling"});
    // Advances by 1000 ms, exactly the delay, so the message is due now. It still needs the
    // settle() below to reach the delegate.
    clock->advance(1000);
    settle();
    EXPECT_EQ(delegate.calls, (QStringList{"cancelling", "display:2000"}));

    // Without a delegate the queue is still cancelled.
    auto alone = Manager::initWithMainContext(nullptr, 1);
    // Suspending the queue keeps the block waiting, so the error finds it there to cancel. Without
    // this it might run before the error is handled.
    alone->operationQueue().setSuspended(true);
    bool ran = false;
    alone->operationQueue().addOperation([&ran] { ran = true; });
    alone->handleQDOperationsError(own(2004, true, true));
    alone->operationQueue().setSuspended(false);
    // Waiting on the resumed queue makes the check below mean that the block was dropped, not
    // merely that it had not started yet.
    alone->operationQueue().waitUntilAllOperationsAreFinished();
    settle();
    EXPECT_FALSE(ran);
}

// Covers both outcomes of a returning service: a catch-up sync for a manager that had nothing
// pending, and the postponed launch for one that was asked to launch meanwhile.
TEST_F(SyncManagerTest, TheServiceGoingAwayAndComingBackSetsTheFlags)
{
    auto manager = Manager::initWithMainContext(nullptr, 1);
    settle();
    container->setUnreachable(true);
    settle();
    EXPECT_TRUE(manager->reachabilitySwitchedOff());
    EXPECT_FALSE(manager->reachabilityRecentlySwitchedOn());
    container->setUnreachable(false);
    settle();
    EXPECT_FALSE(manager->reachabilitySwitchedOff());
    // Without a store the catch-up sync has nothing to do; it is over at once and pushes are welcome again.
    EXPECT_FALSE(manager->reachabilityRecentlySwitchedOn());

    // A launch skipped for want of the service runs once it is back, instead of a catch-up sync.
    auto later = Manager::initWithMainContext(openStore(), 1);
    settle();
    container->setUnreachable(true);
    settle();
    // With the service away the launch queues nothing and only leaves a note that it was asked
    // for. The return of the service uses up that note and starts the launch.
    later->setupOperationsForAppLaunch();
    EXPECT_TRUE(later->setupAppLaunchWithNoInternet());
    EXPECT_EQ(later->operationQueue().operationCount(), 0);
    container->setUnreachable(false);
    settle();
    EXPECT_FALSE(later->setupAppLaunchWithNoInternet());
    later->operationQueue().waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(storedUser().isEmpty()); // its user check ran
    // The flag of the network going down is left for the next return, as the launch took this one.
    EXPECT_TRUE(later->reachabilitySwitchedOff());
    EXPECT_FALSE(later->reachabilityRecentlySwitchedOn());
}

// State 0 means no sync, but the launch still looks at the upload flag in the defaults, which
// outlives the process that set it.
TEST_F(SyncManagerTest, TheLaunchInStateZeroSyncsNothingAndOffersAnAbandonedUpload)
{
    auto manager = Manager::initWithMainContext(nullptr, 0);
    RecordingDelegate delegate;
    manager->setDelegate(&delegate);
    manager->setupOperationsForAppLaunch();
    EXPECT_EQ(manager->operationQueue().operationCount(), 0);
    EXPECT_TRUE(delegate.calls.isEmpty());
    EXPECT_FALSE(manager->hasLaunchOperationsBeenCalled());

    // Stands for a flag left by an earlier run. The launch reports it once and removes the key, so
    // a later launch does not repeat the message.
    UserDefaults::standardUserDefaults()->setBool(true, Manager::CloudKitStartedUploadKey);
    manager->setupOperationsForAppLaunch();
    EXPECT_EQ(delegate.calls, QStringList{QStringLiteral("incomplete:") + Manager::IncompleteUploadMessage});
    EXPECT_FALSE(UserDefaults::standardUserDefaults()->objectForKey(Manager::CloudKitStartedUploadKey).isValid());

    // An upload started by this process is not reported as abandoned.
    delegate.calls.clear();
    UserDefaults::standardUserDefaults()->setBool(true, Manager::CloudKitStartedUploadKey);
    // The stored flag alone cannot tell a running upload from an abandoned one. This setting on
    // the manager makes the difference.
    manager->setIgnoreUploadFlag(true);
    manager->setupOperationsForAppLaunch();
    EXPECT_TRUE(delegate.calls.isEmpty());
}

// Replacement is reached in two ways, by the restore notification and by a direct call to
// managerReplaced(), and both must leave the manager marked as replaced.
TEST_F(SyncManagerTest, AReplacedManagerStopsItsWorkAndItsObservers)
{
    auto manager = Manager::initWithMainContext(nullptr, 1);
    settle();
    // Holds the block back so that the replacement meets work still waiting in the queue.
    manager->operationQueue().setSuspended(true);
    bool ran = false;
    manager->operationQueue().addOperation([&ran] { ran = true; });

    platform::core::NotificationCenter::defaultCenter().post(Manager::RestoreDBPreparationNotification);
    // Checked without settle(): the manager has to mark itself as replaced before post() returns.
    EXPECT_TRUE(manager->isReplaced());
    manager->operationQueue().setSuspended(false);
    manager->operationQueue().waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(ran);

    // The service going away is no longer its business, and it starts no launch.
    settle();
    container->setUnreachable(true);
    settle();
    EXPECT_FALSE(manager->reachabilitySwitchedOff());
    // The service is brought back before the launch, so that the empty queue below is due to the
    // replacement and not to a launch postponed for want of the service.
    container->setUnreachable(false);
    manager->setupOperationsForAppLaunch();
    EXPECT_EQ(manager->operationQueue().operationCount(), 0);

    // A manager made afterwards works as usual; the application's own replacement does the same.
    auto next = Manager::initWithMainContext(nullptr, 1);
    EXPECT_FALSE(next->isReplaced());
    next->managerReplaced();
    EXPECT_TRUE(next->isReplaced());
}

// Of the four named states only 1 is left out here; 0, 2 and 3 must be refused without changing
// the manager's state or queuing work.
TEST_F(SyncManagerTest, AFirstUploadForAStateOtherThanPrivateEndsWithAnErrorAtOnce)
{
    auto manager = Manager::initWithMainContext(nullptr, 0);
    for (quint64 state : {0u, 2u, 3u}) {
        SCOPED_TRACE(state);
        QDError answer;
        bool called = false;
        // The handler captures locals of this loop pass by reference and is checked right after
        // the call, so it must have been called before this method returns.
        manager->uploadDataForCloudKitUserState(state, [&](const QDError &error) {
            called = true;
            answer = error;
        });
        EXPECT_TRUE(called);
        EXPECT_EQ(answer.code(), QDCloudKitErrors::UploadFailedError);
        EXPECT_FALSE(answer.localizedDescription().isEmpty());
        EXPECT_EQ(manager->cloudKitUserState(), 0u);
        EXPECT_EQ(manager->operationQueue().operationCount(), 0);
    }
}

// Starts from a contact with cloud fields and from defaults with sync keys, then checks that the
// switch-off clears both in memory and on disk while the contact's own data stays.
TEST_F(SyncManagerTest, TheSwitchOffForgetsTheCloudFieldsAndKeepsTheData)
{
    auto model = QuendelModel::create();
    auto coordinator = std::make_shared<platform::store::StoreCoordinator>(model);
    QDError error;
    ASSERT_TRUE(coordinator->addPersistentStore(platform::store::StoreType::SQLite, dir.filePath("Quendel.sqlite"), {},
                                                &error))
        << error.toString().toStdString();
    auto context = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    context->setPersistentStoreCoordinator(coordinator);
    auto *person = context->insertNewObject<Person>(Person::EntityName);
    ASSERT_NE(person, nullptr);
    person->setFirstName(QStringLiteral("Anna"));
    person->setCloudKitFields(QByteArrayLiteral("system fields"));
    // Saved before the switch-off so that the fields are in the store file as well, where the
    // second context at the end looks for them.
    ASSERT_TRUE(context->save(&error)) << error.toString().toStdString();

    auto defaults = UserDefaults::standardUserDefaults();
    // The three keys are filled first, since finding them absent afterwards would otherwise prove
    // nothing.
    defaults->setInteger(1, Manager::CloudKitUserStateKey);
    defaults->setObject(QStringLiteral("_someone"), Manager::CurrentUserRecordIDKey);
    defaults->setObject(QStringList{QStringLiteral("op")}, Manager::LongLivedOperationIDKey);
    auto manager = Manager::initWithMainContext(context, 1);
    std::atomic<bool> done{false};
    manager->turnOffCloudKitSyncWithForcedDisable(true, [&done] { done = true; });
    // Runs the event loop while waiting, so that steps of the switch-off that need the main thread
    // can go on. The flag is atomic because the completion may come from another thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
    settle();

    EXPECT_EQ(manager->cloudKitUserState(), 0u);
    EXPECT_EQ(manager->databaseInfo(), nullptr);
    EXPECT_FALSE(defaults->objectForKey(Manager::CloudKitUserStateKey).isValid());
    EXPECT_FALSE(defaults->objectForKey(Manager::CurrentUserRecordIDKey).isValid());
    EXPECT_FALSE(defaults->objectForKey(Manager::LongLivedOperationIDKey).isValid());
    // The main context shows the cleared fields; the contact itself is still there.
    EXPECT_TRUE(person->cloudKitFields().isEmpty());
    EXPECT_EQ(person->firstName(), QStringLiteral("Anna"));
    // A second context on the same coordinator has no objects loaded yet, so what it fetches comes
    // from the store and shows that the clearing was saved, not just made in the first context.
    auto fresh = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    fresh->setPersistentStoreCoordinator(coordinator);
    const auto people = fresh->executeFetchRequest(platform::store::FetchRequest(Person::EntityName));
    // Fatal on purpose: first() on an empty list in the next check would be undefined.
    ASSERT_EQ(people.size(), 1);
    EXPECT_TRUE(static_cast<Person *>(people.first())->cloudKitFields().isEmpty());
}

// The manager is in state 0 throughout, so the lines depend on the cached records and not on sync
// being on.
TEST_F(SyncManagerTest, TheDiagnosticsNameTheCachedPublicRecordsOnly)
{
    auto manager = Manager::initWithMainContext(nullptr, 0);
    EXPECT_TRUE(manager->getPublicRecordAndDeviceInfo().isEmpty());

    using Membership = QDCloudKitMembershipPublicRecord;
    platform::cloud::Record device(Membership::DeviceInformationRecordType, RecordID(QStringLiteral("DEVICE-1")));
    Membership::setDeviceInfoRecord(device);
    // A device record without its random identifier says nothing.
    EXPECT_TRUE(manager->getPublicRecordAndDeviceInfo().isEmpty());
    device.setValue(Membership::RandomIDKey, QStringLiteral("R-42"));
    Membership::setDeviceInfoRecord(device);
    EXPECT_EQ(manager->getPublicRecordAndDeviceInfo(), QStringList{QStringLiteral("Device: R-42")});
    // The user line comes first in the result although the member record is cached after the
    // device: the order is fixed, not that of caching.
    Membership::setPublicMemberRecord(
        platform::cloud::Record(Membership::MembershipRecordType, RecordID(QStringLiteral("MemberID-_abc"))));
    EXPECT_EQ(manager->getPublicRecordAndDeviceInfo(),
              (QStringList{QStringLiteral("User: MemberID-_abc"), QStringLiteral("Device: R-42")}));
    // A cache that cannot be read is no record.
    UserDefaults::standardUserDefaults()->setObject(QByteArrayLiteral("not an archive"), Membership::RecordDataKey);
    // Only the user line disappears, so unreadable bytes under one key do not spoil the record
    // cached for the device.
    EXPECT_EQ(manager->getPublicRecordAndDeviceInfo(), QStringList{QStringLiteral("Device: R-42")});
}
