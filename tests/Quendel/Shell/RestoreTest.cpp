/*
 * Takes an app delegate through a whole launch and then through what follows when the data under
 * it is replaced: a new store and context, the notification that prepares a restore, and two
 * reloads whose operations wait to be run. Each test begins with launch(), because its
 * expectations describe what comes on top of a finished first chain. The recorded launch steps are
 * the main evidence; they pile up over the delegate's life, so the tests compare counts and order
 * instead of expecting a fresh list.
 */
#include "ShellFixture.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

using namespace shell_test;

namespace {

class RestoreTest : public ShellTest
{
protected:
    // A launch without passcode or pending update, its first chain run to its end.
    void launch(AppDelegate &delegate)
    {
        // Has to come before the delegate starts, so that the launch finds the update, the
        // first-run clean-up and the start messages already recorded as done.
        markDataModelUpdateDone();
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        // The wait keeps the event loop turning, which queued launch work needs, and gives up
        // after 10000 ms.
        ASSERT_TRUE(waitForStep(delegate, QStringLiteral("cloudStep:setupOperationsForAppLaunch")));
    }
};

TEST_F(RestoreTest, ANewMainContextRunsTheHandlerAgainAndOnlyMarksTheCloudLaunchDone)
{
    AppDelegate delegate(factory());
    launch(delegate);
    const auto firstListener = delegate.cloudListener();
    // Holding the old manager here keeps it alive after the delegate lets go of it, so the test
    // can still ask it whether it was replaced.
    const auto firstSync = delegate.cloudKitSyncManager();
    const auto firstContext = delegate.managedObjectContext();
    // The cloud sync is on from here, so the new chain asks for pushes.
    platform::core::UserDefaults::standardUserDefaults()->setInteger(1, AppDelegate::CloudKitUserStateKey);
    // The list is compared as a whole at the end, so whatever the first launch recorded must not
    // be in it.
    notifications->calls.clear();

    delegate.coreDataController()->cleanUpViewsBeforeRestoreWithDebugKey(QStringLiteral("RestoreTest"));
    delegate.coreDataController()->reInitializePSCAfterCloudSettingChangeAndShowAlert(false);

    ASSERT_TRUE(waitForStep(delegate, QStringLiteral("cloudStep:setHasLaunchOperationsBeenCalled")));
    const QStringList steps = delegate.launchSteps();
    // One storeLoaded comes from the launch and one from the new store, while the first launch's
    // cloud step stays at one: the second chain ends in a different cloud step.
    EXPECT_EQ(steps.count(QStringLiteral("storeLoaded")), 2);
    EXPECT_EQ(steps.count(QStringLiteral("cloudStep:setupOperationsForAppLaunch")), 1);
    // The search for each step starts after the previous match, so naming the first chain's last
    // step first forces every later match into the second chain.
    EXPECT_TRUE(ranInOrder(steps, {"cloudStep:setupOperationsForAppLaunch", "storeLoaded", "registerForRemoteNotifications",
                                   "databaseRestored", "runAppLaunchOperations", "PostLoginOperation",
                                   "contactsRefreshDone", "calendarSyncDone",
                                   "cloudStep:setHasLaunchOperationsBeenCalled"}));

    // Every service of the handler was made anew for the new context.
    EXPECT_NE(delegate.managedObjectContext(), firstContext);
    EXPECT_NE(delegate.cloudListener(), firstListener);
    EXPECT_NE(delegate.cloudKitSyncManager(), firstSync);
    auto *sync = dynamic_cast<QDCloudKitSyncManager *>(delegate.cloudKitSyncManager().get());
    ASSERT_NE(sync, nullptr);
    EXPECT_TRUE(sync->hasLaunchOperationsBeenCalled());
    EXPECT_FALSE(sync->isReplaced());
    EXPECT_EQ(sync->cloudKitUserState(), 1u);
    // The manager of the old context stopped for good.
    auto *oldSync = dynamic_cast<QDCloudKitSyncManager *>(firstSync.get());
    ASSERT_NE(oldSync, nullptr);
    EXPECT_TRUE(oldSync->isReplaced());
    // Compared as the delegate interface, because a base part can have another address than the
    // whole object.
    EXPECT_EQ(sync->delegate(), static_cast<QDCloudKitSyncManagerDelegate *>(&delegate));
    EXPECT_TRUE(delegate.appLaunchOperations().empty());
    // The exact list also shows that the notification delegate is not installed again, and
    // "schedule" without ":null" shows that a context was passed.
    EXPECT_EQ(notifications->calls,
              (QStringList{"registerRemote", "removeDelivered", "removeScheduled", "schedule"}));
    EXPECT_TRUE(ranInOrder(steps, {"databaseRestored", "loadContactGroupSelectionMenu"}));
}

TEST_F(RestoreTest, PreparationForgetsTheSearches)
{
    AppDelegate delegate(factory());
    launch(delegate);
    delegate.window()->switcher().setRememberedSearch(0, QStringLiteral("anna"));
    delegate.window()->switcher().setRememberedSearch(1, QStringLiteral("call"));
    int resets = 0;
    QObject::connect(&delegate, &AppDelegate::searchFieldResetRequested, [&resets] { ++resets; });

    // No wait follows the post, so the searches have to be forgotten before post returns.
    platform::core::NotificationCenter::defaultCenter().post(CoreDataControllerMac::RestoreDBPreparationNotification);

    EXPECT_TRUE(delegate.window()->switcher().rememberedSearch(0).isNull());
    EXPECT_TRUE(delegate.window()->switcher().rememberedSearch(1).isNull());
    EXPECT_EQ(resets, 1);
}

TEST_F(RestoreTest, ReloadsBeforeTheHandOverChainTheirPostLoginOperations)
{
    AppDelegate delegate(factory());
    launch(delegate);

    // A whole download replaced the data twice before anyone ran the waiting chain.
    delegate.coreDataController()->reloadCompletionBlock();
    delegate.coreDataController()->reloadCompletionBlock();
    const auto waiting = delegate.appLaunchOperations();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0]->name(), AppDelegate::PostLoginOperationName);
    EXPECT_EQ(waiting[1]->name(), AppDelegate::PostLoginOperationName);
    EXPECT_TRUE(waiting[0]->dependencies().empty());
    ASSERT_EQ(waiting[1]->dependencies().size(), 1u);
    EXPECT_EQ(waiting[1]->dependencies().front(), waiting[0]);
    // Gives the event loop time to start something; the count stays at the launch's one, so
    // waiting operations do not start by themselves.
    QTest::qWait(20);
    EXPECT_EQ(delegate.launchSteps().count(AppDelegate::PostLoginOperationName), 1);

    delegate.runAppLaunchOperations();
    EXPECT_TRUE(delegate.appLaunchOperations().empty());
    // The second operation depends on the first, so once it has finished the first must have too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return waiting[1]->isFinished(); }, 10000));
    EXPECT_TRUE(waiting[0]->isFinished());
    // One from the launch plus the two that waited.
    EXPECT_EQ(delegate.launchSteps().count(AppDelegate::PostLoginOperationName), 3);
}

} // namespace
