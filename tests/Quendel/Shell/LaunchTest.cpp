/*
 * Drives whole launches of an AppDelegate and checks the recorded step names, the services left
 * standing and the state kept for the next launch. A test first puts stored state in place where
 * it needs some (a store file, a passcode, a completed-update mark), then builds a
 * LaunchServiceFactory whose sheet makers it may replace, and calls launch() or its separate
 * stages. The replaced makers hand the sheets to the test, so it can count them or unlock them.
 * Work queued for the event loop is reached by waiting for its step name.
 */
#include "ShellFixture.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "Classes/CalendarEventsSyncController.h"
#include "Mac/Contacts/MacContactsViewController.h"

#include "QuendelKit/Infra/QDSSKeychain.h"
#include "QuendelKit/QDCloudKit/QDNSManagedObjectContextListener.h"

#include "platform/core/Clock.h"
#include "platform/core/StandardPaths.h"
#include "platform/store/StoreCoordinator.h"

#include "QuendelKit/QuendelModel.h"

#include <QDir>
#include <QFileInfo>

using namespace shell_test;

namespace {

class LaunchTest : public ShellTest
{
};

// A store file without the completed-update mark makes the gate put up the backup sheet, so
// launch() returns with no store controller. The test does not touch the sheet: it has to finish
// by itself while waitForStep runs the event loop, and the rest of the launch follows from there.
TEST_F(LaunchTest, AnEarlierVersionsStoreRunsTheStepsInOrderThroughThePreUpdateBackup)
{
    // The store of a version from before the data-model update, which never had its pre-update backup.
    const QString store =
        QDir(SharedSettingController::sharedSettings().applicationSupportPath()).filePath(QStringLiteral("Quendel.sqlite"));
    {
        // The inner scope destroys the writer before the launch, so the delegate opens the file
        // with no other coordinator on it. The file is made with the current model: what makes it
        // an earlier version's store here is that it exists while the update is not marked as
        // done.
        platform::store::StoreCoordinator writer(QuendelModel::create());
        ASSERT_NE(writer.addPersistentStore(platform::store::StoreType::SQLite, store), nullptr);
    }
    // The sheet maker refers to this vector, so it is declared before the factory and the delegate
    // and outlives both.
    std::vector<quint32> sheetTypes;
    LaunchServiceFactory services = factory();
    services.makeDatabaseUpdateSheet = [&sheetTypes](quint32 type) {
        sheetTypes.push_back(type);
        return std::make_shared<PlaceholderDatabaseUpdateSheet>(type);
    };
    AppDelegate delegate(services);
    // Set before launch(), because a launch can ask to quit before it returns, as the test with no
    // store shows with code 1.
    delegate.setExitHandler([this](int code) { exits << code; });
    delegate.launch();

    // The store waits for that sheet.
    EXPECT_EQ(delegate.coreDataController(), nullptr);
    // Only the store is held back by the sheet; the second launch stage has already run and
    // registered its observers.
    EXPECT_TRUE(delegate.launchSteps().contains(QStringLiteral("didFinishLaunching.observers")));
    // The wait ends at the last step of the expected order, so a timeout stops the test here
    // instead of failing on a half-finished list.
    ASSERT_TRUE(waitForStep(delegate, QStringLiteral("cloudStep:setupOperationsForAppLaunch")));

    // The names need not be neighbours in the log, but they must come in this order. Because the
    // sheet interrupts the first stage, didFinishLaunching comes before postLaunch; without a
    // sheet the two are the other way round.
    EXPECT_TRUE(ranInOrder(delegate.launchSteps(),
                           {"willFinishLaunching", "settings.initialize", "initHockey", "buildSidebarItems", "passcode:no",
                            "databaseUpdateGate", "databaseUpdateGate:backupSheet", "didFinishLaunching",
                            "didFinishLaunching.observers", "postLaunch", "storeController",
                            "selectItemAtIndex:0", "storeLoaded", "postLaunch.observers", "dropboxManager",
                            "loadContactGroupSelectionMenu", "updateLaunchCount", "showWhatsNewMessage",
                            "launchComplete", "runAppLaunchOperations", "PostLoginOperation", "contactsRefreshDone",
                            "calendarSyncDone", "cloudStep:setupOperationsForAppLaunch"}));
    // The order check allows further steps in between, so a second run of the store-loaded handler
    // would show up only in this count.
    EXPECT_EQ(delegate.launchSteps().count(QStringLiteral("storeLoaded")), 1);
    EXPECT_EQ(sheetTypes, std::vector<quint32>{0});
    EXPECT_TRUE(exits.isEmpty());

    // The program's own sheet makes no backup, so nothing says one was made: no report to the delegate,
    // no "Update Complete", and the backup stays due at the next launch.
    EXPECT_FALSE(delegate.launchSteps().contains(QStringLiteral("completedBackupAndUpgrade")));
    EXPECT_FALSE(dataPlistValues().boolValue(SharedAppGlobals::MigrationCompleteKey));
    EXPECT_FALSE(dataPlistValues().contains(QStringLiteral("AutoBackupLastBackupTimestamp")));
    // The only alerts are the messages a new data folder gets once: what is new, and the section's first one.
    for (const platform::ui::ShownAlert &alert : platform::ui::AlertPresenter::shared().shownAlerts()) {
        // The titles are checked for membership, so neither the order nor the number of the
        // messages matters; a title outside the list is printed.
        EXPECT_TRUE(QStringList({AppDelegate::WhatsNewMessageTitle, MacContactsViewController::WhatsNewAlertTitle,
                                 MacContactsViewController::WelcomeAlertTitle})
                        .contains(alert.spec.messageText))
            << alert.spec.messageText.toStdString();
    }
    EXPECT_TRUE(dataPlistValues().boolValue(AppDelegate::WhatsNew410Key));
    // Still true because the backup is due; a new installation, which has nothing to back up,
    // gives false.
    EXPECT_TRUE(SharedAppGlobals::sharedAppGlobals().shouldLoadUpdatingDatabasePage());

    // The window runs on an open store, with every service of the store-loaded handler in place.
    ASSERT_NE(delegate.window(), nullptr);
    EXPECT_TRUE(delegate.window()->isVisible());
    EXPECT_EQ(delegate.window()->windowTitle(), QStringLiteral("Quendel"));
    EXPECT_EQ(delegate.currentIndex(), 0);
    EXPECT_TRUE(delegate.isLaunchComplete());
    EXPECT_FALSE(delegate.launchFailed());
    EXPECT_TRUE(QFileInfo::exists(QDir(platform::core::StandardPaths::dataFolderPath()).filePath("Quendel.sqlite")));
    EXPECT_NE(delegate.cloudListener(), nullptr);
    EXPECT_NE(delegate.calendarSyncController(), nullptr);
    EXPECT_NE(delegate.contactsSyncController(), nullptr);
    EXPECT_NE(delegate.backupController(), nullptr);
    EXPECT_NE(delegate.cloudKitSyncManager(), nullptr);
    EXPECT_NE(delegate.dropBoxManager(), nullptr);
    EXPECT_NE(delegate.coreDataController()->requestQueue(), nullptr);
    // The chain has come to its end when both hold: the list is empty and the run flag is down.
    // The empty list alone says nothing, since it is empty before the first operation has run as
    // well.
    EXPECT_TRUE(delegate.appLaunchOperations().empty());
    EXPECT_FALSE(delegate.ckRunAppLaunchOperations());

    // Who is whose delegate.
    auto *listener = dynamic_cast<CloudSaveListener *>(delegate.cloudListener().get());
    ASSERT_NE(listener, nullptr);
    ASSERT_NE(listener->listener(), nullptr);
    EXPECT_EQ(listener->listener()->moc(), delegate.coreDataController()->managedObjectContext());
    // AppDelegate implements several delegate interfaces, and each base can lie at its own address
    // within the object. The cast names the base that the stored pointer refers to.
    EXPECT_EQ(listener->delegate(), static_cast<QDNSManagedObjectContextListenerDelegate *>(&delegate));
    EXPECT_EQ(listener->modificationsDelegate(), delegate.cloudKitSyncManager());
    auto *sync = dynamic_cast<QDCloudKitSyncManager *>(delegate.cloudKitSyncManager().get());
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->delegate(), static_cast<QDCloudKitSyncManagerDelegate *>(&delegate));
    // CloudSync is off: the launch sync was asked for, and with nothing to sync it neither ran nor counts as done.
    EXPECT_EQ(sync->cloudKitUserState(), 0u);
    EXPECT_EQ(sync->operationQueue().operationCount(), 0);
    EXPECT_FALSE(sync->hasLaunchOperationsBeenCalled());
    EXPECT_EQ(SharedSettingController::sharedSettings().sharedSettingsDelegate().get(),
              static_cast<SharedSettingsDelegate *>(&delegate));

    // The accessors of the rest of the application.
    EXPECT_EQ(appDelegateInstance(), &delegate);
    EXPECT_EQ(appMainManagedObjectContext(), delegate.managedObjectContext());
    EXPECT_NE(appMainManagedObjectContext(), nullptr);
    EXPECT_EQ(appCoreDataController(), delegate.coreDataController());
    EXPECT_TRUE(platform::core::UserDefaults::standardUserDefaults()->boolForKey(AppDelegate::NewFirstTimeDownloadKey));
}

// With neither a store file nor the completed-update mark, the gate asks for no sheet and the
// launch goes straight on. The launch sets the mark itself, so later launches pass the gate in the
// same way.
TEST_F(LaunchTest, ANewInstallationHasNothingToBackUpBeforeTheUpdate)
{
    std::vector<quint32> sheetTypes;
    LaunchServiceFactory services = factory();
    // Records the sheets as in the test above, here to prove that none was asked for.
    services.makeDatabaseUpdateSheet = [&sheetTypes](quint32 type) {
        sheetTypes.push_back(type);
        return std::make_shared<PlaceholderDatabaseUpdateSheet>(type);
    };
    AppDelegate delegate(services);
    delegate.setExitHandler([this](int code) { exits << code; });
    delegate.launch();

    // No sheet: the store is open when the launch returns, and the update counts as done from now on.
    EXPECT_TRUE(sheetTypes.empty());
    EXPECT_NE(delegate.coreDataController(), nullptr);
    EXPECT_TRUE(delegate.isLaunchComplete());
    // The gate still runs; what is left out is its backup branch.
    EXPECT_TRUE(delegate.launchSteps().contains(QStringLiteral("databaseUpdateGate")));
    EXPECT_FALSE(delegate.launchSteps().contains(QStringLiteral("databaseUpdateGate:backupSheet")));
    EXPECT_FALSE(delegate.launchSteps().contains(QStringLiteral("completedBackupAndUpgrade")));
    EXPECT_TRUE(dataPlistValues().boolValue(SharedAppGlobals::MigrationCompleteKey));
    EXPECT_FALSE(SharedAppGlobals::sharedAppGlobals().shouldLoadUpdatingDatabasePage());
    EXPECT_TRUE(exits.isEmpty());
}

// Calls the launch stages one by one to see how far the first gets alone. With the update marked
// as done and no passcode stored, nothing interrupts it, so it reaches launchComplete before it
// returns.
TEST_F(LaunchTest, WithoutPendingUpdateTheStoreIsOpenWhenWillFinishReturns)
{
    // The gate runs inside applicationWillFinishLaunching, so the mark has to be in place before
    // that call.
    markDataModelUpdateDone();
    AppDelegate delegate(factory());
    delegate.applicationWillFinishLaunching();

    // The whole post-launch step ran inside step 1; the chain went to the main queue, not yet run.
    const QStringList steps = delegate.launchSteps();
    EXPECT_EQ(steps.count(QStringLiteral("storeLoaded")), 1);
    EXPECT_TRUE(ranInOrder(steps, {"passcode:no", "databaseUpdateGate", "postLaunch", "storeLoaded", "launchComplete",
                                   "runAppLaunchOperations"}));
    EXPECT_FALSE(steps.contains(QStringLiteral("databaseUpdateGate:backupSheet")));
    EXPECT_FALSE(steps.contains(QStringLiteral("didFinishLaunching")));
    EXPECT_FALSE(steps.contains(QStringLiteral("PostLoginOperation")));
    // The list is already empty while the run flag is still up: the operations were handed over
    // but have not finished.
    EXPECT_TRUE(delegate.appLaunchOperations().empty());
    EXPECT_TRUE(delegate.ckRunAppLaunchOperations());
    EXPECT_EQ(delegate.databaseUpdateController(), nullptr);

    // No event loop has run so far, so the queued chain cannot have started. That is why
    // PostLoginOperation follows didFinishLaunching, although runAppLaunchOperations came before
    // it.
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(waitForStep(delegate, QStringLiteral("cloudStep:setupOperationsForAppLaunch")));
    EXPECT_TRUE(ranInOrder(delegate.launchSteps(), {"runAppLaunchOperations", "didFinishLaunching", "PostLoginOperation"}));
}

// A stored passcode ends the first stage at the lock screen and holds back the update gate with
// all that follows it. unlock() takes the launch up again at the gate. The second stage and the
// first activation happen in between and must leave the store closed.
TEST_F(LaunchTest, PasscodeHoldsTheStoreAndServicesUntilUnlocked)
{
    markDataModelUpdateDone();
    // The first stage looks the passcode up to choose between passcode:yes and passcode:no, so it
    // must be stored before the delegate starts.
    ASSERT_TRUE(QDSSKeychain::setPassword(QStringLiteral("2468"), QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount));

    // The maker puts the sheet here so that the test can unlock it. The lambda refers to this
    // variable, which therefore stands before the factory and the delegate.
    std::shared_ptr<PlaceholderPasscodeSheet> lock;
    auto dropbox = std::make_shared<RecordingDropbox>(true);
    LaunchServiceFactory services = factory();
    services.makePasscodeSheet = [&lock] {
        lock = std::make_shared<PlaceholderPasscodeSheet>();
        return lock;
    };
    // Captured by value: the lambda holds its own share, and the test can read the recorded calls
    // even while the delegate has no manager yet.
    services.makeDropboxManager = [dropbox](const platform::store::ContextPtr &) { return dropbox; };
    AppDelegate delegate(services);
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();

    // Step 1 ended at the lock screen; step 2 still registered its observers.
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(lock->isAttached());
    EXPECT_TRUE(delegate.passwordExists());
    EXPECT_TRUE(delegate.showingPasswordScreen());
    EXPECT_NE(delegate.window()->findChild<QWidget *>(QStringLiteral("coverView")), nullptr);
    EXPECT_TRUE(ranInOrder(delegate.launchSteps(),
                           {"passcode:yes", "presentPasscodeScreen", "didFinishLaunching", "didFinishLaunching.observers"}));

    // The first activation comes under the lock: it may not start anything yet.
    delegate.applicationDidBecomeActive();
    // The first activation is used up under the lock: its flag is set although nothing was
    // started. What it would have begun has to be made up for after unlock().
    EXPECT_TRUE(delegate.didBeginActiveCalledOnce());
    // Runs the event loop for a moment, so that work wrongly queued under the lock would show in
    // the checks below.
    QTest::qWait(20);
    const QStringList locked = delegate.launchSteps();
    EXPECT_FALSE(locked.contains(QStringLiteral("databaseUpdateGate")));
    EXPECT_FALSE(locked.contains(QStringLiteral("postLaunch")));
    EXPECT_FALSE(locked.contains(QStringLiteral("storeLoaded")));
    EXPECT_EQ(delegate.coreDataController(), nullptr);
    EXPECT_EQ(delegate.cloudListener(), nullptr);
    EXPECT_EQ(delegate.dropBoxManager(), nullptr);
    EXPECT_TRUE(dropbox->calls.isEmpty());

    lock->unlock();
    // The lock screen and its cover go within unlock() itself. A cover merely marked for later
    // deletion would still be found as a child of the window here, because no event loop has run
    // since.
    EXPECT_FALSE(delegate.showingPasswordScreen());
    EXPECT_EQ(delegate.window()->findChild<QWidget *>(QStringLiteral("coverView")), nullptr);
    ASSERT_TRUE(waitForStep(delegate, QStringLiteral("cloudStep:setupOperationsForAppLaunch")));
    EXPECT_TRUE(ranInOrder(delegate.launchSteps(),
                           {"didBecomeActive", "databaseUpdateGate", "postLaunch", "storeLoaded", "launchComplete",
                            "dropboxLaunchCheck", "runAppLaunchOperations", "PostLoginOperation",
                            "cloudStep:setupOperationsForAppLaunch"}));
    // The Dropbox check that the early activation could not start runs once the manager exists.
    EXPECT_EQ(dropbox->calls, (QStringList{"check:1", "timer"}));
    EXPECT_TRUE(SharedSettingController::sharedSettings().isDropboxEnabled());
}

// FirstTimeDownloadKey marks the first run. The old passcode must be removed before the lock looks
// for one; otherwise the launch would stop at a lock screen instead of completing within this one
// call.
TEST_F(LaunchTest, AFirstRunDropsAStalePasscodeBeforeTheLock)
{
    markDataModelUpdateDone();
    dataPlistValues().setValue(AppDelegate::FirstTimeDownloadKey, true);
    ASSERT_TRUE(QDSSKeychain::setPassword(QStringLiteral("old"), QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount));

    AppDelegate delegate(factory());
    delegate.applicationWillFinishLaunching();

    EXPECT_FALSE(delegate.passwordExists());
    EXPECT_TRUE(delegate.isLaunchComplete());
    // Null rather than empty: the entry is gone, not overwritten with an empty passcode.
    EXPECT_TRUE(QDSSKeychain::passwordForService(QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount).isNull());
}

TEST_F(LaunchTest, ReturningAfterThePinIntervalLocksAgain)
{
    markDataModelUpdateDone();
    ASSERT_TRUE(QDSSKeychain::setPassword(QStringLiteral("2468"), QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount));
    // This clock moves only when the test advances it, which makes the absences exactly 60 and 61
    // seconds. The scope object is declared before the delegate, so the clock stays in force until
    // the delegate is destroyed.
    auto clock = std::make_shared<platform::core::ManualClock>();
    platform::core::ScopedClock scopedClock(clock);
    platform::core::UserDefaults::standardUserDefaults()->setInteger(60, AppDelegate::RequirePinIntervalKey);

    // The size counts the lock screens made so far, and back() is the newest one.
    std::vector<std::shared_ptr<PlaceholderPasscodeSheet>> locks;
    LaunchServiceFactory services = factory();
    services.makePasscodeSheet = [&locks] {
        locks.push_back(std::make_shared<PlaceholderPasscodeSheet>());
        return locks.back();
    };
    AppDelegate delegate(services);
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();
    delegate.applicationDidBecomeActive();
    // An assertion that stops the test, because back() on an empty vector is undefined.
    ASSERT_EQ(locks.size(), 1u);
    locks.back()->unlock();
    ASSERT_TRUE(delegate.isLaunchComplete());

    // Exactly the interval away: no lock; one second more: the lock screen again.
    delegate.applicationWillResignActive();
    clock->advanceSeconds(60);
    delegate.applicationDidBecomeActive();
    EXPECT_EQ(locks.size(), 1u);
    // Resigning stamps the start of a new absence, so this one lasts 61 seconds against an
    // interval of 60.
    delegate.applicationWillResignActive();
    clock->advanceSeconds(61);
    delegate.applicationDidBecomeActive();
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_TRUE(delegate.showingPasswordScreen());
    // A second request while it is up stacks nothing.
    delegate.applicationDidBecomeActive();
    EXPECT_EQ(locks.size(), 2u);
    // The calendar watcher is not told of an activation that ends at the lock screen; unlock()
    // passes it on within the same call.
    auto *calendar = dynamic_cast<CalendarEventsSyncController *>(delegate.calendarSyncController().get());
    ASSERT_NE(calendar, nullptr);
    EXPECT_FALSE(calendar->isActive());
    locks.back()->unlock();
    EXPECT_TRUE(calendar->isActive());
}

// Junk at the store's path makes opening it fail. The launch then stops at storeUnavailable and
// shows a single alert, and the answer queued for it ends in the exit handler with code 1.
TEST_F(LaunchTest, NoStoreStopsTheLaunchWithABlockingAlertThatQuits)
{
    markDataModelUpdateDone();
    // QFile creates no folders, so the folder has to exist before the file can be opened for
    // writing.
    QDir().mkpath(platform::core::StandardPaths::dataFolderPath());
    const QString storePath = QDir(platform::core::StandardPaths::dataFolderPath()).filePath("Quendel.sqlite");
    const QByteArray junk("this is not a store, and must stay as it is");
    {
        // Leaving the block closes the file, which writes the bytes out before the launch looks at
        // them.
        QFile file(storePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(junk);
    }
    auto &presenter = platform::ui::AlertPresenter::shared();
    // The alert is shown and answered inside launch(), so its answer has to be queued beforehand.
    // Button 0 is the first title, QuitButton; 1 would be RestoreFromBackupButton.
    presenter.setNextAnswer(platform::ui::AlertAnswer::button(0));

    AppDelegate delegate(factory());
    delegate.setExitHandler([this](int code) { exits << code; });
    delegate.launch();

    EXPECT_TRUE(delegate.launchFailed());
    EXPECT_FALSE(delegate.isLaunchComplete());
    EXPECT_EQ(exits, QList<int>{1});
    ASSERT_EQ(presenter.shownAlerts().size(), 1);
    const platform::ui::ShownAlert &alert = presenter.shownAlerts().first();
    EXPECT_FALSE(alert.asSheet);
    EXPECT_EQ(alert.spec.messageText, AppDelegate::StoreUnavailableTitle);
    EXPECT_EQ(alert.spec.buttonTitles, (QStringList{AppDelegate::QuitButton, AppDelegate::RestoreFromBackupButton}));
    // The alert gives the path in the platform's own form. On Windows the unconverted path has
    // forward slashes and would not be found in the text.
    EXPECT_TRUE(alert.spec.informativeText.contains(QDir::toNativeSeparators(storePath)));
    EXPECT_TRUE(alert.answeredAhead);

    // Nothing runs on the missing store.
    EXPECT_FALSE(delegate.window()->isVisible());
    EXPECT_EQ(delegate.cloudListener(), nullptr);
    EXPECT_EQ(delegate.cloudKitSyncManager(), nullptr);
    EXPECT_EQ(delegate.dropBoxManager(), nullptr);
    EXPECT_TRUE(delegate.appLaunchOperations().empty());
    const QStringList steps = delegate.launchSteps();
    EXPECT_TRUE(ranInOrder(steps, {"postLaunch", "storeLoaded:noStore", "storeUnavailable"}));
    EXPECT_FALSE(steps.contains(QStringLiteral("storeLoaded")));
    EXPECT_FALSE(steps.contains(QStringLiteral("launchComplete")));
    // Without a store, launch() does not go on to its second stage either.
    EXPECT_FALSE(steps.contains(QStringLiteral("didFinishLaunching")));
    QTest::qWait(20);
    EXPECT_FALSE(delegate.launchSteps().contains(QStringLiteral("PostLoginOperation")));

    // Quitting does not try to save into a store that is not there.
    EXPECT_EQ(delegate.applicationShouldTerminate(), AppDelegate::TerminateReply::TerminateNow);
    // Reads the file back to show that a store which cannot be opened is left as it was, neither
    // replaced nor repaired.
    QFile file(storePath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), junk);
}

} // namespace
