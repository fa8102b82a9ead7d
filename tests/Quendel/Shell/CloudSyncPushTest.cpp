// The application and the cloud's pushes: registered (the container's pushes on) at a launch with CloudSync
// on and after a first upload, given up at the switch-off, and every push handed to the sync manager.
#include "ShellFixture.h"

#include "Classes/UserNotificationCenterService.h"

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/UserDefaults.h"

#include <QTemporaryDir>

using namespace shell_test;
using platform::core::QDError;
using platform::core::UserDefaults;
namespace cloud = platform::cloud;

namespace {

// Gives each test a cloud database of its own, an SQLite file in a temporary folder that the
// application and a simulated second device both reach. The application gets it as the default
// container, the second device by opening the same URL again.
class CloudSyncPushTest : public ShellTest
{
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        m_url = QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("cloud.sqlite"));
        QDError error;
        m_container = cloud::CloudServiceFactory::open(m_url, {}, &error);
        ASSERT_TRUE(m_container) << error.toString().toStdString();
        // The zone has to be there before a subscription or a record names it, as
        // writeFromAnotherDevice does.
        ASSERT_TRUE(m_container->saveZones(cloud::DatabaseScope::Private, {zone()}).error.isNull());
        QDCloudKitDatabaseInformation::setDefaultContainer(m_container);
    }
    void TearDown() override
    {
        // The fixture is taken down first and the container after it. The default container is
        // static state, so left in place it would outlive the folder that holds its file.
        ShellTest::TearDown();
        QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
        QDCloudKitDatabaseInformation::forgetOpenedContainer();
    }

    static cloud::RecordZoneID zone() { return cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName); }

    // The application with the real push registration of this platform.
    LaunchServiceFactory pushFactory()
    {
        // Only the notification service is exchanged; its file lies in the temporary folder, so no
        // registration is carried over from one test to the next.
        LaunchServiceFactory services = factory();
        services.userNotifications =
            std::make_shared<UserNotificationCenterService>(m_dir.filePath(QStringLiteral("Notifications.json")));
        return services;
    }

    void launch(AppDelegate &delegate)
    {
        markDataModelUpdateDone();
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        ASSERT_TRUE(waitForStep(delegate, QStringLiteral("cloudStep:setupOperationsForAppLaunch")));
    }

    // Another device of the account: it watches the zone and saves a log into it.
    void writeFromAnotherDevice(const QString &name)
    {
        QDError error;
        // A second service object on the same file. The save does not go through the container the
        // application holds, so the application can learn of it only by way of the database.
        auto other = cloud::CloudServiceFactory::open(m_url, {}, &error);
        ASSERT_TRUE(other) << error.toString().toStdString();
        cloud::Subscription subscription;
        subscription.subscriptionID = QStringLiteral("QDCloudKitPrivateZoneSubscription");
        subscription.zoneID = zone();
        ASSERT_TRUE(other->modifySubscriptions(cloud::DatabaseScope::Private, {subscription}, {}).error.isNull());
        cloud::Record log(QStringLiteral("Log"), cloud::RecordID(name, zone()));
        log.setValue(QStringLiteral("logNote"), name);
        cloud::ModifyRecordsRequest request;
        request.recordsToSave = {log};
        ASSERT_TRUE(other->modifyRecords(request).error.isNull());
    }

    // Reads the flag that a received push leaves in the user defaults. It tells that a push came,
    // not which one, so the test checks that it is still unset before the other device writes.
    static bool pushSeen()
    {
        return UserDefaults::standardUserDefaults()->boolForKey(QDCloudKitSyncManager::ReceivedRemoteNotificationKey);
    }

    // Declared before m_container and so destroyed after it: the fixture lets go of the database
    // before the folder is removed.
    QTemporaryDir m_dir;
    QString m_url;
    std::shared_ptr<cloud::CloudService> m_container;
};

} // namespace

TEST_F(CloudSyncPushTest, PushesAreOnWhileCloudSyncIsOnAndOffAfterTheSwitchOff)
{
    // Stored before the delegate is made, so that the launch already finds CloudSync on.
    UserDefaults::standardUserDefaults()->setInteger(1, QDCloudKitSyncManager::CloudKitUserStateKey);
    AppDelegate delegate(pushFactory());
    launch(delegate);
    const auto &registration = delegate.services().userNotifications;
    auto *manager = dynamic_cast<QDCloudKitSyncManager *>(delegate.cloudKitSyncManager().get());
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return registration->isRegisteredForRemoteNotifications(); }, 5000));
    EXPECT_TRUE(manager->notificationEnabled());

    // Another device's save reaches the manager as a push.
    EXPECT_FALSE(pushSeen());
    writeFromAnotherDevice(QStringLiteral("Log.FromTheOtherDevice"));
    EXPECT_TRUE(QTest::qWaitFor([] { return pushSeen(); }, 10000));

    // The null error means that there is no failure to report with the switch-off. The
    // registration is given up through the event loop, so the flags are read only after the wait.
    delegate.cloudKitSwitchOffSelectedWithError(QDError());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !registration->isRegisteredForRemoteNotifications(); }, 10000));
    EXPECT_FALSE(manager->notificationEnabled());
    EXPECT_FALSE(SharedSettingController::sharedSettings().isCloudKitEnabled());
}

TEST_F(CloudSyncPushTest, AFirstUploadRegistersOnlyWhenItTurnedCloudSyncOn)
{
    // No user state is stored beforehand, so this launch runs with CloudSync off and must not
    // register.
    AppDelegate delegate(pushFactory());
    launch(delegate);
    const auto &registration = delegate.services().userNotifications;
    auto *manager = dynamic_cast<QDCloudKitSyncManager *>(delegate.cloudKitSyncManager().get());
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(registration->isRegisteredForRemoteNotifications());

    // An upload that failed leaves CloudSync off: no pushes.
    platform::core::NotificationCenter::defaultCenter().post(QDCloudKitSyncManager::UploadCompleteNotification);
    QTest::qWait(50);
    EXPECT_FALSE(registration->isRegisteredForRemoteNotifications());

    // The notification posted next is the same as the one above. Only the setting and the
    // manager's state differ, and they alone must decide that the application now registers.
    SharedSettingController::sharedSettings().changeCloudKitSyncSettingWithState(1);
    manager->setupCloudKitManagerWithState(1);
    platform::core::NotificationCenter::defaultCenter().post(QDCloudKitSyncManager::UploadCompleteNotification);
    ASSERT_TRUE(QTest::qWaitFor([&] { return registration->isRegisteredForRemoteNotifications(); }, 5000));
    EXPECT_TRUE(manager->notificationEnabled());
}

TEST_F(CloudSyncPushTest, AContainerThatCannotBeOpenedFailsTheRegistration)
{
    // Forgets the container made in SetUp, so that one has to be opened from the environment
    // variable, whose URL names a kind of service that does not exist.
    QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
    QDCloudKitDatabaseInformation::forgetOpenedContainer();
    qputenv(cloud::CloudServiceFactory::UrlEnvironmentVariable, "nowhere:cloud");
    UserDefaults::standardUserDefaults()->setInteger(1, QDCloudKitSyncManager::CloudKitUserStateKey);
    AppDelegate delegate(pushFactory());
    launch(delegate);
    auto *manager = dynamic_cast<QDCloudKitSyncManager *>(delegate.cloudKitSyncManager().get());
    ASSERT_NE(manager, nullptr);
    // Turned on by hand, so that the false expected below shows the failed registration turning it
    // off.
    manager->setNotificationEnabled(true);
    delegate.services().userNotifications->registerForRemoteNotifications();
    EXPECT_FALSE(delegate.services().userNotifications->isRegisteredForRemoteNotifications());
    EXPECT_FALSE(manager->notificationEnabled());
    // The environment belongs to the whole process, so the unusable URL is taken out again for the
    // tests that follow.
    qunsetenv(cloud::CloudServiceFactory::UrlEnvironmentVariable);
}
