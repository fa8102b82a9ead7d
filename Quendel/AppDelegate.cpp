/*
 * Runs the program from launch to quit: it builds the main window, opens the store, starts the
 * services that work on it, and handles the passcode lock, restores and quitting. launch()
 * prepares settings and window, then may pause for the passcode prompt and the pre-update backup
 * before the post-launch step creates the store controller. When the store has loaded,
 * storeLoadedHandler() makes the services and prepares a chain of contacts refresh, calendar sync
 * and cloud step, which runAppLaunchOperations() sets going. Later events arrive as notifications,
 * window events and menu commands. Flags such as m_launchComplete, m_launchFailed, m_terminating
 * and m_showingPasswordScreen decide whether an event is handled now, kept for later or dropped.
 */
#include "AppDelegate.h"
#include "platform/ui/AccessibleApplication.h"
#include "Mac/Shell/QDProgressWindowController.h"
#include "Mac/Journal/MacAllFilesViewController.h"
#include "Mac/Journal/MacAllLogsViewController.h"
#include "Mac/Journal/MacAllTodosViewController.h"

#include "Classes/Sync/ContactsSyncController.h"
#include "Mac/Contacts/ImportMultipleContactsViewController.h"
#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"

#include "Classes/Backups/BackupFile.h"
#include "Classes/Backups/DBFileRestore.h"
#include "Mac/Preferences/BackupsPreferencesPane.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Preferences/DisplayPreferences.h"
#include "platform/ui/FilePanel.h"

#include "SharedAppGlobals.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Classes/Map/MapSaveNotices.h"
#include "Mac/Map/MacMapViewController.h"
#include "Mac/Contacts/AddContactWindowController.h"
#include "Mac/ContactPage/ContactPageTabsMac.h"
#include "Mac/Shell/ActivityToolbarView.h"
#include "Mac/Shell/ContactGroupMenu.h"
#include "Mac/Journal/SelectContactsViewControllerMac.h"
#include "Mac/Shell/CoreDataControllerMac.h"
#include "Mac/Shell/CustomNSOutlineViewWithDelegates.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Shell/MainMenuCommands.h"
#include "Classes/EmailHandoff.h"
#include "platform/mail/MailHandoff.h"
#include "Mac/Shell/MainWindow.h"
#include "Mac/Reports/ReportExportPane.h"
#include "Mac/Shell/MainWindowManagerViewController.h"
#include "Mac/Shell/MainWindowSidebar.h"
#include "Mac/Shell/MainWindowToolbar.h"
#include "Mac/Shell/ThemeIcons.h"

#include "QuendelKit/Entities/Location.h"
#include "QuendelKit/Entities/PendingFileRemovals.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonAddress.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/Infra/QDReachability.h"
#include "QuendelKit/Infra/QDSSKeychain.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/PasscodeLaunchCheck.h"
#include "Classes/PasscodeLock.h"
#include "Classes/CrashReporting.h"
#include "QuendelKit/Settings/QuendelVersion.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Predicate.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/CommandRouter.h"
#include "platform/ui/Sheet.h"

#include <QToolButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QSignalBlocker>
#include <QMetaObject>
#include <QPalette>
#include <QScreen>
#include <QSysInfo>
#include <QToolBar>

#include <atomic>
#include <mutex>

using platform::core::BlockOperation;
using platform::core::Notification;
using platform::core::NotificationCenter;
using platform::core::OperationQueue;
using platform::core::QDError;
using platform::core::ScopedObserver;
using platform::core::UserDefaults;
using platform::ui::AlertPresenter;
using platform::ui::AlertResult;
using platform::ui::AlertSpec;

namespace {
// Does not own the delegate. The constructor sets it, and the destructor clears it only while it
// still points to the object being destroyed, so a delegate made later is not unregistered by an
// earlier one going away.
AppDelegate *g_instance = nullptr;

// A free function, so the sections, the toolbar and the menus can keep it as a plain callback that
// holds no pointer to the delegate. An empty parameter map takes the overload with the name alone.
void logAnalytics(const QString &name, const QVariantMap &parameters)
{
    if (parameters.isEmpty())
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(name);
    else
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(name, parameters);
}
} // namespace

// What the launch chains share with the application delegate. The chains run on the services' queues and
// may outlive the delegate, so they hold this record rather than the delegate.
struct AppDelegate::LaunchRecord
{
    // Guards steps, which the chains append to from the services' queues while launchSteps()
    // copies the list on another thread. The flag below is atomic and is read and changed without
    // this lock.
    mutable std::mutex mutex;
    QStringList steps;
    // True from launch until the first chain reached its cloud step.
    std::atomic<bool> ckRunAppLaunchOperations{true};

    void add(const QString &step)
    {
        std::lock_guard lock(mutex);
        steps.append(step);
    }
};

// The desktop store controller, reporting an unopenable store to the application delegate, which alone
// decides what the user sees and when the program ends.
class AppDelegate::StoreController : public CoreDataControllerMac
{
public:
    // The block is handed on to the base class as its load completion. The owner is held by a
    // QPointer, so a store failure reported after the delegate has gone is logged and goes no
    // further.
    StoreController(AppDelegate *owner, LoadCompletionBlock block)
        : CoreDataControllerMac(std::move(block))
        , m_owner(owner)
    {
    }

protected:
    void reportUnopenableStore(const QString &path, const QDError &error) override
    {
        QDLogError(QStringLiteral("🚨🚨 CDC: the store \"%1\" cannot be opened: %2 🚨🚨").arg(path, error.toString()));
        if (m_owner)
            m_owner->storeCouldNotBeOpened(path, error);
    }
    // Does nothing, so a failed store does not end the program from here. handleUnopenableStore()
    // first offers a backup, and calls exitProgram(1) itself when the user gives up.
    void quitAfterUnopenableStore() override {}

private:
    QPointer<AppDelegate> m_owner;
};

// Builds the window without showing it and wires the commands. No service and no store controller
// is made yet: until the post-launch step has run, m_coreDataController is null and
// managedObjectContext() returns null.
AppDelegate::AppDelegate(LaunchServiceFactory services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_record(std::make_shared<LaunchRecord>())
{
    // Before any window exists, so a screen reader's first look at the program already finds its menus.
    platform::ui::AccessibleApplication::install();
    // Entries a caller left empty fall back to the stand-ins.
    const LaunchServiceFactory fallback = LaunchServiceFactory::placeholders();
    // Each entry is tested by itself, so a caller may supply just one, say makeSyncManager, and
    // get the other nine from the fallback. The rest of the class relies on this: it calls the
    // factories and userNotifications without testing them for null.
    if (!m_services.makeSaveListener)
        m_services.makeSaveListener = fallback.makeSaveListener;
    if (!m_services.makeCalendarWatcher)
        m_services.makeCalendarWatcher = fallback.makeCalendarWatcher;
    if (!m_services.makeContactsRefresh)
        m_services.makeContactsRefresh = fallback.makeContactsRefresh;
    if (!m_services.makeGeocoderQueue)
        m_services.makeGeocoderQueue = fallback.makeGeocoderQueue;
    if (!m_services.makeBackupController)
        m_services.makeBackupController = fallback.makeBackupController;
    if (!m_services.makeSyncManager)
        m_services.makeSyncManager = fallback.makeSyncManager;
    if (!m_services.makeDropboxManager)
        m_services.makeDropboxManager = fallback.makeDropboxManager;
    if (!m_services.makePasscodeSheet)
        m_services.makePasscodeSheet = fallback.makePasscodeSheet;
    if (!m_services.makeDatabaseUpdateSheet)
        m_services.makeDatabaseUpdateSheet = fallback.makeDatabaseUpdateSheet;
    if (!m_services.userNotifications)
        m_services.userNotifications = fallback.userNotifications;

    g_instance = this;
    // The exit is queued rather than called directly because QCoreApplication::exit() has no
    // effect while no event loop runs, as during a launch step that comes before the main loop. A
    // queued call waits for a loop to deliver it. Without an application object nothing happens.
    m_exitHandler = [](int code) {
        if (QCoreApplication *application = QCoreApplication::instance())
            QMetaObject::invokeMethod(application, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    };

    ThemeIcons::installFallbackTheme();
    m_window = new MainWindow;
    m_window->setWindowTitle(QStringLiteral("Quendel"));
    m_window->resize(1100, 720);
    // Lets eventFilter() see the window's events first: a close can be refused there, and the
    // lock's cover is fitted to the new size on a resize.
    m_window->installEventFilter(this);
    m_window->setSectionFactory([this](int index) -> MainWindowManagerViewController * {
        // Every section reads the main context; the first request opens the store.
        managedObjectContext();
        MainWindowManagerViewController *section = makeSectionController(index);
        // A section made after a group was chosen starts narrowed to it, as the others are.
        if (section && index != SectionSwitcher::Contacts && m_groupMenu && m_groupMenu->selectedEntry().isGroup())
            section->groupChangedNotification(m_groupMenu->choiceNotification());
        return section;
    });

    auto &router = platform::ui::CommandRouter::shared();
    router.setApplicationResponder(this);
    router.addHandler(this, QStringLiteral("saveAction:"), [this](QObject *) { saveAction(); });
    router.addHandler(this, QStringLiteral("quitPressed:"), [this](QObject *) { quitPressed(); });
    // The one handler of the three that uses its sender: syncEventsWithCalendar() takes it as an
    // untyped pointer and hands it on to the calendar service unchanged.
    router.addHandler(this, QStringLiteral("syncEventsWithCalendar:"),
                      [this](QObject *sender) { syncEventsWithCalendar(sender); });
}

AppDelegate::~AppDelegate()
{
    // The sync engine calls this delegate back from its threads, and starts more work as answers come: it
    // stops, and lets go of this delegate, before the wait below. A call to the cloud still on its way may
    // outlast the wait; its answer then finds nothing to report to and nothing to start.
    if (m_cloudKitSyncManager)
        m_cloudKitSyncManager->programEnding();
    // Background work (refreshes, syncs, imports) reaches into this delegate's controllers and store: it
    // ends before they go. A task that runs on regardless is not waited for past a few seconds.
    if (!platform::core::waitForBackgroundWork(5000))
        QDLogInfo(QStringLiteral("AppDelegate: background work still running at the end"));
    // Reaching here is a normal end; a crash never unwinds this far.
    CrashReporting::markCleanExit();
    // applicationWillFinishLaunching() registered this object through a shared pointer that does
    // not own it, so the settings would go on holding a dead address. The comparison leaves a
    // delegate registered by someone else in place.
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    if (settings.sharedSettingsDelegate().get() == static_cast<SharedSettingsDelegate *>(this))
        settings.setSharedSettingsDelegate(nullptr);
    if (g_instance == this)
        g_instance = nullptr;
    // buildSidebarItems() registered the sidebar as a raw pointer. The registration has to go
    // before m_sidebar is reset, or a key pressed in a list would be routed to a destroyed object.
    if (m_sidebar && KeyRoutingDelegate::applicationDelegate() == m_sidebar.get())
        KeyRoutingDelegate::setApplicationDelegate(nullptr);
    // The preferences window works for this delegate and goes with it.
    delete m_preferencesWindowController.data();
    // The window's parts reach into the window as they go, so they go first. An add-contact sheet still
    // open goes too: its page reports to this delegate.
    if (m_addContactController) {
        if (m_addContactController->isWindowLoaded())
            delete m_addContactController->window();
        delete m_addContactController.data();
    }
    // The group menu and the menu commands were both built with a pointer to the toolbar, so they
    // are destroyed before it. The sidebar, which was given the toolbar's widgets as Tab targets,
    // follows, and the window goes last.
    m_groupMenu.reset();
    m_menuCommands.reset();
    m_toolbar.reset();
    m_sidebar.reset();
    // Content the lock took out of the window goes with the window.
    if (m_contentHiddenByLock && m_window)
        m_window->setCentralWidget(m_contentHiddenByLock);
    delete m_window;
}

AppDelegate *AppDelegate::instance()
{
    return g_instance;
}

void AppDelegate::recordStep(const QString &step) const
{
    // Writes to the shared record rather than to a member, so const methods can use it, and steps
    // recorded by the chains and by the delegate end up in one list in the order they happened.
    m_record->add(step);
}

QStringList AppDelegate::launchSteps() const
{
    // Returns a copy taken under the lock, so the caller can go through it while a chain is still
    // adding steps.
    std::lock_guard lock(m_record->mutex);
    return m_record->steps;
}

bool AppDelegate::ckRunAppLaunchOperations() const
{
    return m_record->ckRunAppLaunchOperations.load();
}

// ---- Launch ----

void AppDelegate::launch()
{
    // The launch does not have to be finished when this returns. With a passcode set or a
    // pre-update sheet up, applicationWillFinishLaunching() returns early and the rest waits in a
    // callback, so applicationDidFinishLaunching() can run before the store controller exists.
    QuendelVersion::applyToApplication();
    // The window is on screen before the launch steps, so the sheets they may begin have a window to sit on.
    m_window->show();
    applicationWillFinishLaunching();
    // Set when no store could be opened and the user chose to quit. The exit has been asked for by
    // then, so no observers are installed and no activation is handled.
    if (m_launchFailed)
        return;
    applicationDidFinishLaunching();

    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        // Qt reports several states that are not active, such as inactive and hidden. m_wasActive
        // folds them together: active, inactive, hidden gives one call of
        // applicationWillResignActive(), not two. A second call would move the stored time of
        // leaving forward and so delay the moment the passcode is due.
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            const bool active = state == Qt::ApplicationActive;
            if (active && !m_wasActive) {
                m_wasActive = true;
                applicationDidBecomeActive();
            } else if (!active && m_wasActive) {
                m_wasActive = false;
                applicationWillResignActive();
            }
        });
        // Ways of quitting that did ask, and the signal handler, set m_terminating before the
        // exit, so their work is not saved a second time here.
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            // The program is ending by a way that did not ask first (the session is closing): keep the work.
            if (!m_terminating)
                quitWithoutAsking();
        });
        // The window was shown before the connection was made, so the change to active may have
        // passed unseen; it is made up for here. It then counts as the first activation, which
        // does no more than try the Dropbox check.
        if (application->applicationState() == Qt::ApplicationActive) {
            m_wasActive = true;
            applicationDidBecomeActive();
        }
    }
}

void AppDelegate::applicationWillFinishLaunching()
{
    // Prepares everything the launch needs before the store: settings, crash reporting, the
    // window's parts and the lock decision. The settings are initialised first because the steps
    // after them read paths, versions and stored values from them.
    recordStep(QStringLiteral("willFinishLaunching"));
    m_appLaunchOperations.clear();
    m_services.userNotifications->setDelegateInstalled(true);

    // Alerts of the kit go to the application's alerts from here on, also those of the settings start-up.
    QDAlertDisplayMac::install();
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    // The settings take a shared pointer, but the delegate's lifetime is managed elsewhere. The
    // deleter that does nothing keeps the pointer from destroying it when the last copy goes; the
    // destructor withdraws the registration instead.
    settings.setSharedSettingsDelegate(
        std::shared_ptr<SharedSettingsDelegate>(static_cast<SharedSettingsDelegate *>(this), [](SharedSettingsDelegate *) {}));
    settings.initialize();
    recordStep(QStringLiteral("settings.initialize"));

    QDLogInfo(QStringLiteral("\n\n➡️➡️ AppDelegate: willFinishLaunching: App Version %1, Mac %2 ⬅️⬅️")
                  .arg(SharedSettingController::environment()->bundleVersion(),
                       SharedSettingController::sharedSettings().operatingSystemVersionString()));
    initHockey();
    // The order of the three matters: buildToolbar() gives the sidebar its Tab targets, and
    // buildMainMenu() passes the toolbar to the menu commands. Built the other way round, these
    // links would be missing.
    buildSidebarItems();
    buildToolbar();
    buildMainMenu();

    m_record->ckRunAppLaunchOperations = true;

    // The sidebar sits on a dark grey (white level 65 of 255); the window keeps its title "Quendel".
    if (QWidget *sidebar = m_window->sidebarArea()) {
        QPalette palette = sidebar->palette();
        palette.setColor(QPalette::Window, QColor::fromRgbF(65.0 / 255.0, 65.0 / 255.0, 65.0 / 255.0, 1.0));
        sidebar->setPalette(palette);
        sidebar->setAutoFillBackground(true);
    }

    // A first run removes any passcode left behind by an earlier installation; it must be gone before the
    // lock is decided, or a fresh installation would lock its user out with a code nobody knows.
    const bool firstLaunch = dataPlistValues().boolValue(FirstTimeDownloadKey);
    m_firstRunLaunch = firstLaunch;
    if (firstLaunch) {
        // Alerts of to-dos of an earlier installation are not this one's.
        m_services.userNotifications->removeAllDeliveredNotifications();
        m_services.userNotifications->removeAllScheduledNotifications();
        QDSSKeychain::deletePasswordForService(QDSSKeychain::PasscodeService, QDSSKeychain::ItemAccount);
        // Done once per installation: a passcode set from here on is the user's own.
        dataPlistValues().setValue(FirstTimeDownloadKey, false);
        SharedSettingController::sharedSettings().saveDataPlist();
        recordStep(QStringLiteral("firstRun"));
    }
    // A keychain that cannot be read while the lock is on keeps the program locked; the user is told why.
    const PasscodeLaunchCheck passcodeCheck = PasscodeLaunchCheck::run(firstLaunch);
    // Not just for the launch: applicationDidBecomeActive() reads this flag at later activations
    // to decide whether the passcode has to be considered at all.
    m_passwordExists = passcodeCheck.locked();
    recordStep(passcodeCheck.stepName());
    if (!passcodeCheck.alertTitle.isEmpty())
        showAlertWithTitle(passcodeCheck.alertTitle, passcodeCheck.alertMessage);

    // With a passcode the launch stops here, and the remaining steps travel in the block that runs
    // once the prompt has been passed. The store controller is created in those steps, so at
    // launch the data file is not opened before the user has unlocked the program.
    if (m_passwordExists) {
        QPointer<AppDelegate> self(this);
        presentPasscodeScreenWithBlock([self] {
            if (self)
                self->postApplicationDidFinishLaunchingWithNotification();
        });
        return;
    }
    postApplicationDidFinishLaunchingWithNotification();
}

void AppDelegate::applicationDidFinishLaunching(const QVariantMap &launchNotification)
{
    QDLogInfo(QStringLiteral("AppDelegate: applicationDIDFinishLaunching  - %1")
                  .arg(launchNotification.isEmpty() ? QStringLiteral("(no notification)")
                                                    : QStringList(launchNotification.keys()).join(QLatin1String(", "))));
    recordStep(QStringLiteral("didFinishLaunching"));
    // The launch may still be waiting on a sheet at this point. The notification is then kept in
    // m_pendingNotification and opened when the launch is complete.
    if (!launchNotification.isEmpty())
        userNotificationCenterDidActivateNotification(launchNotification);

    const auto defaults = UserDefaults::standardUserDefaults();
    if (!defaults->boolForKey(NewFirstTimeDownloadKey))
        defaults->setBool(true, NewFirstTimeDownloadKey);

    QPointer<AppDelegate> self(this);
    // The callbacks registered here test self before using it, so a notification that arrives
    // after the delegate has gone does nothing.
    m_uploadCompleteObserver = ScopedObserver(CloudKitUploadCompleteNotification, nullptr, [self](const Notification &n) {
        if (self)
            self->qdCloudKitUploadCompleteNotification(n);
    });
    // This notification may be posted on a thread other than the main one, while its handler
    // changes the activity text shown in the toolbar. On the main thread it is handled at once;
    // otherwise a copy of the notification is sent there, and self is tested on arrival.
    m_reachabilityObserver = ScopedObserver(kReachabilityChangedNotification, nullptr, [self](const Notification &n) {
        if (platform::core::isMainThread()) {
            if (self)
                self->reachabilityChanged(n);
            return;
        }
        platform::core::dispatchAsyncMain([self, n] {
            if (self)
                self->reachabilityChanged(n);
        });
    });
    m_internalErrorObserver = ScopedObserver(CloudKitInternalDatabaseErrorNotification, nullptr,
                                             [self](const Notification &n) {
                                                 if (self)
                                                     self->cloudKitInternalErrorNotification(n);
                                             });
    // A container the launch could not open at once: the pushes are registered for once it is open.
    m_containerOpenedObserver = ScopedObserver(QDCloudKitDatabaseInformation::ContainerOpenedNotification, nullptr,
                                               [self](const Notification &) {
                                                   // Registers only if a sync manager exists, no
                                                   // registration has yet been made with an open
                                                   // container, and cloud sync is on. Setting the flag
                                                   // afterwards makes further notifications of this
                                                   // kind do nothing until storeLoadedHandler() works
                                                   // it out anew.
                                                   if (self && self->m_cloudKitSyncManager && !self->m_pushesRegisteredWithContainer &&
                                                       SharedSettingController::sharedSettings().isCloudKitEnabled()) {
                                                       self->m_services.userNotifications->registerForRemoteNotifications();
                                                       self->m_pushesRegisteredWithContainer = true;
                                                   }
                                               });
    recordStep(QStringLiteral("didFinishLaunching.observers"));

    // Copies handed to the mail program by a run that ended before their clean-up are removed now.
    platform::core::detail::runOnWorker([] {
        // Going through the temporary folder touches the disk, so it is done on a worker and does
        // not hold up the launch. The task captures nothing of the delegate.
        const int removed = platform::mail::MailHandoff::removeLeftoverCopies(QDir::tempPath());
        if (removed > 0)
            QDLogInfo(QStringLiteral("AppDelegate: removed %1 copies an earlier run handed to the mail program").arg(removed));
    });
}

void AppDelegate::finishPostLaunchAndRun()
{
    // The order must stay: opening the store lets storeLoadedHandler() put its login operation
    // into m_appLaunchOperations, and the second call sends what is in that list to the main
    // queue. Reversed, the list would still be empty when it is run.
    postUpdateAndApplicationDidFinishLaunchingWithNotification();
    runAppLaunchOperations();
}

void AppDelegate::postApplicationDidFinishLaunchingWithNotification()
{
    // Decides whether the data needs its pre-update backup before the store is opened. There are
    // three ways on: no update is due and the launch continues, iCloud is on without a network and
    // the user is asked, or the backup sheet is shown.
    recordStep(QStringLiteral("databaseUpdateGate"));
    if (!SharedAppGlobals::sharedAppGlobals().shouldLoadUpdatingDatabasePage()) {
        finishPostLaunchAndRun();
        return;
    }

    const std::shared_ptr<QDReachability> reachability = SharedSettingController::sharedSettings().reachabilityStatus();
    // With no reachability object the network counts as not reachable. That matters only when
    // iCloud is enabled; a program without it goes on to the backup sheet offline.
    const int status = reachability ? reachability->currentReachabilityStatus() : NotReachable;
    QPointer<AppDelegate> self(this);
    if (iCloudEnabledInApp() && status == NotReachable) {
        recordStep(QStringLiteral("databaseUpdateGate:internetRequired"));
        AlertSpec spec;
        spec.messageText = InternetRequiredTitle;
        spec.informativeText = InternetRequiredMessage;
        spec.buttonTitles = {TryAgainButton, ContinueWithoutBackupButton};
        AlertPresenter::shared().beginSheet(spec, m_window, [self](const AlertResult &result) {
            if (!self)
                return;
            // Indexes follow the order of buttonTitles. Try Again (0) runs the whole gate again
            // with a fresh network status, so the alert returns for as long as the computer is
            // offline; the other button goes on without a backup.
            if (result.buttonIndex == 0)
                self->postApplicationDidFinishLaunchingWithNotification();
            else
                self->finishPostLaunchAndRun();
        });
        return;
    }

    recordStep(QStringLiteral("databaseUpdateGate:backupSheet"));
    presentDatabaseUpdateScreenForType(0, [self] {
        if (self)
            self->finishPostLaunchAndRun();
    });
}

void AppDelegate::presentDatabaseUpdateScreenForType(quint32 type, std::function<void()> block)
{
    // The controller is kept in a member while its sheet is up. Two callbacks go along: the first
    // receives the completed type and may show the closing alert, the second is the caller's
    // block, which carries the launch on.
    m_databaseUpdateController = m_services.makeDatabaseUpdateSheet(type);
    QPointer<AppDelegate> self(this);
    m_databaseUpdateController->beginSheet(
        m_window,
        [self](quint32 completedType) {
            if (self)
                self->completedBackupAndUpgradeWithType(completedType);
        },
        std::move(block));
}

void AppDelegate::completedBackupAndUpgradeWithType(quint32 type)
{
    recordStep(QStringLiteral("completedBackupAndUpgrade"));
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("AppDelegate-completedBackupAndUpgrade"));
    // The alert is left out without iCloud, for type 2, or when m_ignoreAlertAfterDBBackup is set.
    // That flag silences one completion: the condition fails because of it, the code below the
    // block clears it, and the next backup reports again.
    if (iCloudEnabledInApp() && type != 2 && !m_ignoreAlertAfterDBBackup) {
        AlertSpec spec;
        spec.messageText = UpdateCompleteTitle;
        spec.informativeText = UpdateCompleteMessage;
        spec.buttonTitles = {QStringLiteral("OK")};
        AlertPresenter::shared().beginSheet(spec, m_window);
        return;
    }
    m_ignoreAlertAfterDBBackup = false;
}

void AppDelegate::postUpdateAndApplicationDidFinishLaunchingWithNotification()
{
    // Opens the store and then brings up what depends on it: restore observers, Dropbox, the group
    // menu and the first-run messages. It returns early only when there is neither a store nor a
    // restored backup; the exit has then been asked for and m_launchComplete stays false.
    recordStep(QStringLiteral("postLaunch"));
    const DataPlistValues &plist = dataPlistValues();
    // An installation without a stored date gets the present time. The value is used for the log
    // line only and is not written back.
    const QDateTime installDate = plist.contains(FirstTimeDownloadDateKey) ? plist.dateValue(FirstTimeDownloadDateKey)
                                                                           : platform::core::Clock::now();
    QDLogInfo(QStringLiteral("AppDelegate: postUpdateAndApplicationDidFinishLaunching - installDate = %1, %2")
                  .arg(installDate.toString(Qt::ISODate))
                  .arg(UserDefaults::standardUserDefaults()->integerForKey(CountAppLaunchKey)));
    m_services.userNotifications->setDelegateInstalled(true);

    QPointer<AppDelegate> self(this);
    // The block runs when the store has loaded, and it can run again for a later store.
    // storeLoadedHandler() therefore replaces the services of an earlier run instead of assuming
    // it is the first.
    m_coreDataController = std::make_shared<StoreController>(this, [self] {
        if (self)
            self->storeLoadedHandler();
    });
    recordStep(QStringLiteral("storeController"));

    // Selecting Contacts makes the section through the factory set in the constructor. That
    // factory asks for the main context, and this first request opens the store.
    selectItemAtIndex(0);
    // The Contacts section asks for the main context as it is made; when it was made before, ask here.
    managedObjectContext();
    // Tested before storeIsOpen(), because a store that is still being rebuilt is not open yet and
    // would be taken for one that failed. The launch goes on under the progress window.
    if (m_coreDataController->isRebuildingSharedStoreAtLaunch()) {
        showRebuildAtLaunchUntilItEnds();
    } else if (!storeIsOpen()) {
        // Blocks in an alert until the user quits or a backup has been restored. While
        // m_launchComplete is false, storeCouldNotBeOpened() only notes the failure, so it is
        // shown to the user from here.
        if (!handleUnopenableStore())
            return;
        // The first section was made on the context without a store; it takes up the restored one.
        const Notification restored{CoreDataControllerMac::RestoreDBNotification, managedObjectContext().get(), {}};
        // The delegate's own observer for this notification is installed further down, so the
        // restore made a moment ago did not reach the sections through it. They are told by hand,
        // and sections not made yet are passed over.
        for (int index = 0; m_window && index < SectionSwitcher::SectionCount; ++index) {
            if (MainWindowManagerViewController *section = m_window->sectionController(index))
                section->databaseRestoredNotification(restored);
        }
    }

    m_restorePreparationObserver = ScopedObserver(CoreDataControllerMac::RestoreDBPreparationNotification, nullptr,
                                                  [self](const Notification &n) {
                                                      if (self)
                                                          self->prepareForDBRestore(n);
                                                  });
    m_restoreObserver = ScopedObserver(CoreDataControllerMac::RestoreDBNotification, nullptr, [self](const Notification &n) {
        if (self)
            self->databaseRestoredNotification(n);
    });
    m_externalGroupObserver = ScopedObserver(ExternalGroupChangeNotification, nullptr, [self](const Notification &n) {
        if (self)
            self->externalPublicGroupUpdateNotification(n);
    });
    m_privateGroupObserver = ScopedObserver(PrivateGroupCloudChangedNotification, nullptr, [self](const Notification &n) {
        if (self)
            self->privateGroupUpdateiCloudNotification(n);
    });
    recordStep(QStringLiteral("postLaunch.observers"));

    const ContextPtr context = managedObjectContext();
    m_dropBoxManager = m_services.makeDropboxManager(context);
    m_dropBoxManager->setDelegate(this);
    // The manager decides: if its sync is on, the shared setting is switched on to match and the
    // menu gets its items. If it is off, the setting is left as it was.
    if (m_dropBoxManager->isDropBoxSyncEnabled()) {
        SharedSettingController::sharedSettings().setIsDropboxEnabled(true);
        addDropboxMenuItems();
    }
    recordStep(QStringLiteral("dropboxManager"));

    // Without a screen a scale factor of 1.0 is used. The same minimum height goes to the main
    // view and the sidebar.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const int minimumHeight = MainWindow::minimumHeightForScaleFactor(screen ? screen->devicePixelRatio() : 1.0);
    m_window->setMainViewMinimumHeight(minimumHeight);
    m_window->setSidebarMinimumHeight(minimumHeight);

    loadContactGroupSelectionMenuForButton();
    m_shareAttachmentsArray.clear();
    updateLaunchCount();

    // One or the other: a launch that shows the news does not also look for a sync move made on
    // another computer, so the user is not met by both at once.
    if (!dataPlistValues().boolValue(WhatsNew410Key)) {
        showWhatsNewMessage();
    } else if (iCloudEnabledInApp()) {
        lookForCloudSyncMoveOfAnotherComputer();
    }

    // From here on a clicked notification is opened directly unless the lock is up, and a store
    // that fails is reported at once. Set any earlier, a notification could open a contact before
    // the observers and the group menu are in place.
    m_launchComplete = true;
    recordStep(QStringLiteral("launchComplete"));
    resumeUnfinishedPublicImport();

    // An activation that came while the launch waited (lock screen, pre-update backup) could not start the
    // Dropbox check, because the Dropbox manager did not exist yet; it starts now.
    if (m_didBeginActiveCalledOnce)
        startDropboxLaunchCheck();

    emit launchCompleted();
    offerCrashReport();

    if (!m_pendingNotification.isEmpty()) {
        const QVariantMap pending = m_pendingNotification;
        // Cleared before the notification is opened, so one that is stored while
        // openNotification() runs is not wiped afterwards. It opens after offerCrashReport(),
        // which has noted its sheet by then, so that sheet is spared when others are closed.
        m_pendingNotification.clear();
        openNotification(pending);
    }
}

void AppDelegate::showRebuildAtLaunchUntilItEnds()
{
    // Does not wait for the rebuild. It puts up the progress window, the activity text and the
    // network indicator, and the observer takes all three down when the end is announced. If there
    // is still no store then, the user gets the same alert as for one that cannot be opened.
    recordStep(QStringLiteral("rebuildingAtLaunch"));
    showProgressWindowWithText(RebuildingAtLaunchText);
    setActivityText(RebuildingAtLaunchText);
    showNetworkActivityIndicator();
    QPointer<AppDelegate> self(this);
    m_launchRebuildObserver = ScopedObserver(
        CoreDataControllerShared::SharedStoreRebuildAtLaunchEndedNotification, nullptr, [self](const Notification &) {
            if (!self)
                return;
            self->recordStep(QStringLiteral("rebuiltAtLaunch"));
            if (self->m_progressWindowController)
                self->m_progressWindowController->closeProgressWindow();
            self->setActivityText(QString());
            self->stopActivityIndicator();
            // Neither the rebuilt store nor the local one after the fallback: nothing to run on.
            if (!self->storeIsOpen())
                self->handleUnopenableStore();
            // The observer owns the callback that is running at this moment. Resetting it here
            // directly would destroy the lambda and its captured self during its own call, so the
            // reset is put off to a later turn of the main thread.
            platform::core::dispatchAsyncMain([self] {
                if (self)
                    self->m_launchRebuildObserver.reset();
            });
        });
}

bool AppDelegate::storeIsOpen() const
{
    // Uses the coordinator that is already loaded, so asking the question does not open the store.
    // A coordinator with no store attached counts as closed, which is the state after a failed
    // opening.
    if (!m_coreDataController)
        return false;
    const auto coordinator = m_coreDataController->loadedPersistentStoreCoordinator();
    return coordinator && !coordinator->persistentStores().isEmpty();
}

void AppDelegate::removeFilesOfStoppedRuns(const ContextPtr &mainContext)
{
    // A run stopped (killed, or the power cut) between the save of a deletion and the removal of its files left
    // a note of them; those no record names are removed now, off the window's thread, on a context of its own.
    const auto coordinator = mainContext->persistentStoreCoordinator();
    if (!coordinator)
        return;
    using platform::store::ManagedObjectContext;
    // A separate context on the same coordinator, with its own queue, so the main context is not
    // used off its thread. The block holds the context by shared pointer; nothing else does, and
    // without that it would be gone before the work had run.
    const ContextPtr sweep = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    sweep->setPersistentStoreCoordinator(coordinator);
    sweep->perform([sweep] { PendingFileRemovals::removeFilesNotedByEarlierRuns(sweep.get()); });
}

void AppDelegate::storeLoadedHandler()
{
    // Runs when a store has loaded. It makes the services on the new context and links them into a
    // chain: login operation, contacts refresh, calendar sync, cloud step. The chain waits until
    // runAppLaunchOperations() queues the login operation, on which the refresh depends.
    QDLogInfo(QStringLiteral("AppDelegate: postUpdateAndApplicationDidFinishLaunchingWithNotification - inside completion block"));
    const ContextPtr context = m_coreDataController ? m_coreDataController->managedObjectContext() : nullptr;
    if (!context || !storeIsOpen()) {
        // A context over no store: no service may start on it.
        recordStep(QStringLiteral("storeLoaded:noStore"));
        return;
    }
    recordStep(QStringLiteral("storeLoaded"));

    removeFilesOfStoppedRuns(context);

    auto listener = m_services.makeSaveListener(context);
    listener->setDelegate(this);
    auto calendar = m_services.makeCalendarWatcher(context);
    auto contacts = m_services.makeContactsRefresh(context);
    m_coreDataController->setRequestQueue(m_services.makeGeocoderQueue(context));
    m_mapSaveNotices = std::make_unique<MapSaveNotices>(context);
    auto backups = m_services.makeBackupController(context);
    if (SharedSettingController::sharedSettings().isCloudKitEnabled()) {
        // The cloud container is opened here, never by the first operation that needs it, and off the main
        // thread: the window waits for it only a moment. A busy file or a server out of reach goes on opening
        // in the background, and the sync manager takes it up once it is open.
        platform::core::QDError containerError;
        // Failing to open the container in time does not stop the launch: the error is logged and
        // the sync manager is made all the same.
        if (!QDCloudKitDatabaseInformation::openDefaultContainerWithin(QDCloudKitDatabaseInformation::MainThreadOpenWaitMs,
                                                                       &containerError))
            QDLogError(QStringLiteral("AppDelegate: the cloud service cannot be opened: %1").arg(containerError.toString()));
    }
    // The manager of the replaced context stops its graphs before the new one starts.
    if (m_cloudKitSyncManager)
        m_cloudKitSyncManager->managerReplaced();
    auto syncManager =
        m_services.makeSyncManager(context, UserDefaults::standardUserDefaults()->integerForKey(CloudKitUserStateKey));
    // Only the first manager of the process runs the launch sync; a later one takes over a finished launch.
    if (!m_record->ckRunAppLaunchOperations.load())
        syncManager->setHasLaunchOperationsBeenCalled(true);
    listener->setModificationsDelegate(syncManager);

    // The members are assigned once the new services are complete. This lets go of the services of
    // an earlier run, and unless something else still holds them, the weak pointers in their chain
    // find nothing and that chain ends quietly.
    m_cloudListener = listener;
    m_calendarSyncController = calendar;
    m_contactsSyncController = contacts;
    m_backupController = backups;
    m_cloudKitSyncManager = syncManager;

    if (!m_record->ckRunAppLaunchOperations.load() && SharedSettingController::sharedSettings().isCloudKitEnabled()) {
        m_services.userNotifications->registerForRemoteNotifications();
        // Registered without an open container, it is asked again once the container has opened.
        m_pushesRegisteredWithContainer = QDCloudKitDatabaseInformation::containerIfOpen() != nullptr;
        recordStep(QStringLiteral("registerForRemoteNotifications"));
    }

    // Captured by value in the operation and the callbacks below, so they can record their steps
    // even when the delegate has been destroyed in the meantime.
    const std::shared_ptr<LaunchRecord> record = m_record;
    auto postLogin = BlockOperation::create([record] { record->add(PostLoginOperationName); });
    postLogin->setName(PostLoginOperationName);
    // Ties a new login operation to the one last put in the list. If the store loads twice before
    // the list is run, the second login waits for the first, so the two start in that order.
    if (!m_appLaunchOperations.empty())
        postLogin->addDependency(m_appLaunchOperations.back());
    m_appLaunchOperations.push_back(postLogin);

    // The chain holds its services weakly: objects that a later run replaced are gone, and their part of
    // the chain with them.
    const std::weak_ptr<CalendarWatcherService> weakCalendar = calendar;
    const std::weak_ptr<CloudSyncService> weakSync = syncManager;
    QDCloudKitSyncManagerDelegate *syncDelegate = this;
    QPointer<AppDelegate> self(this);
    auto cloudStep = [record, weakSync, syncDelegate, self] {
        record->add(QStringLiteral("calendarSyncDone"));
        const std::shared_ptr<CloudSyncService> sync = weakSync.lock();
        if (!sync)
            return;
        sync->setDelegate(syncDelegate);
        // exchange() returns the old value and clears the flag in one step. Of several chains,
        // even ones arriving on different threads together, exactly one reads true and sets up the
        // launch operations; the others read false and only mark their manager as past its launch.
        if (record->ckRunAppLaunchOperations.exchange(false)) {
            QDLogInfo(QStringLiteral("\n\nAppDelegate: appLaunchOperations - running setupOperationsForAppLaunch"));
            sync->setupOperationsForAppLaunch();
            record->add(QStringLiteral("cloudStep:setupOperationsForAppLaunch"));
            // The first run asks for pushes here, when CloudSync is on at its launch; later runs asked when
            // their store was loaded, and a first upload asks once it has turned CloudSync on.
            if (SharedSettingController::sharedSettings().isCloudKitEnabled()) {
                // This step runs on a service's queue, while the delegate belongs to the main
                // thread. The call is sent there, and self is tested on arrival.
                platform::core::dispatchAsyncMain([self] {
                    if (self)
                        self->registerForRemoteNotificationsWhenCloudSyncIsOn();
                });
            }
        } else {
            sync->setHasLaunchOperationsBeenCalled(true);
            record->add(QStringLiteral("cloudStep:setHasLaunchOperationsBeenCalled"));
        }
    };
    // The refresh depends on postLogin, so it does not start before that operation has run. The
    // bool it passes back is ignored: the calendar sync follows whatever the refresh reports. The
    // cloud step is reached only through the calendar watcher, so if that is gone the chain ends
    // here.
    contacts->operationsForLoadingContactImagesAndLinksWithInitialDependentOperation(
        postLogin, [record, weakCalendar, cloudStep](bool) {
            record->add(QStringLiteral("contactsRefreshDone"));
            if (const std::shared_ptr<CalendarWatcherService> calendarWatcher = weakCalendar.lock())
                calendarWatcher->startOperationsToSyncAllEventsWithCalendarWithCompletionHandler(cloudStep);
        });
    resumeUnfinishedPublicImport();
}

void AppDelegate::resumeUnfinishedPublicImport()
{
    // The store and the address book are both needed, and either may come last.
    if (!storeIsOpen() || !VCardAddressBookBridge::installed())
        return;
    // Until the Contacts section has been made there is nobody to resume the import, and the call
    // does nothing. The launch calls this method both after the store has loaded and once it is
    // complete.
    if (MacContactsViewController *contacts = contactsViewController())
        contacts->resumeUnfinishedPublicImport();
}

void AppDelegate::runAppLaunchOperations()
{
    recordStep(QStringLiteral("runAppLaunchOperations"));
    // The list is moved out before anything is queued, so a store that loads while the operations
    // run adds to a fresh list and not to the one being walked. The clear() is needed because a
    // moved-from container is not guaranteed to be empty.
    const auto operations = std::move(m_appLaunchOperations);
    m_appLaunchOperations.clear();
    for (const auto &operation : operations)
        OperationQueue::mainQueue()->addOperation(operation);
}

void AppDelegate::presentPasscodeScreenWithBlock(std::function<void()> block)
{
    // While a prompt is up, a second request is dropped together with its block; the block given
    // with the first prompt stays in force. Without this, two prompts and two covers could lie on
    // one window.
    if (m_passwordController && m_passwordController->isAttached())
        return;
    QDLogInfo(QStringLiteral("AppDelegate: presentPasscodeScreenWithBlock"));
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("AppDelegate-Activity"),
                                                           {{QStringLiteral("Action"), QStringLiteral("PasswordPresented")}});
    recordStep(QStringLiteral("presentPasscodeScreen"));

    // The cover hides the whole window under the prompt, menu bar aside (Quit stays at hand). What it
    // hides is also taken out of the window, so nothing of the data is left for a screen reader or a
    // window of ours beside the lock to show.
    removeCoverView();
    if (m_preferencesWindowController && m_preferencesWindowController->isVisible())
        m_preferencesWindowController->close();
    // A plain child laid over the window and not part of its layout. Its size is therefore set by
    // hand here, and again by eventFilter() when the window is resized.
    auto *cover = new QWidget(m_window);
    cover->setObjectName(QStringLiteral("coverView"));
    QPalette palette = cover->palette();
    palette.setColor(QPalette::Window, Qt::white);
    cover->setPalette(palette);
    cover->setAutoFillBackground(true);
    cover->setGeometry(coverGeometry());
    cover->raise();
    cover->show();
    // The menu bar stays above the cover even before it is laid out (at the launch lock): Quit is in it.
    if (QWidget *bar = m_window->menuWidget())
        bar->raise();
    m_coverView = cover;

    // Made before hideContentForLock(), which asks this controller for its prompt window so as not
    // to hide it. The flag is set before the notification is posted, so observers that ask find
    // the program already locked.
    m_passwordController = m_services.makePasscodeSheet();
    setShowingPasswordScreen(true);
    NotificationCenter::defaultCenter().post(PasswordScreenWillShowNotification, nullptr);
    hideContentForLock();

    QPointer<AppDelegate> self(this);
    m_passwordController->beginSheet(m_window, [self, block = std::move(block)] {
        if (!self)
            return;
        // The content comes back before the block runs, because at launch the block selects a
        // section and may put sheets on the window. The flag falls only after the block, so a
        // notification clicked meanwhile is still put off.
        self->removeCoverView();
        if (block)
            block();
        self->setShowingPasswordScreen(false);
        // A notification clicked while the lock was up opens now (at launch, once the launch is complete).
        if (self->m_launchComplete && !self->m_pendingNotification.isEmpty()) {
            const QVariantMap pending = std::exchange(self->m_pendingNotification, {});
            self->openNotification(pending);
        }
    });
    // The prompt takes Quit's key while it has the keyboard: the window's own shortcuts do not reach it.
    if (QWidget *prompt = m_passwordController->sheetWindow(); prompt && m_menuCommands)
        prompt->addAction(m_menuCommands->quitCommand());
}

void AppDelegate::removeCoverView()
{
    // Also called before a new cover is made, so what an earlier lock took away is put back first
    // and nothing is hidden twice. Deleting through the tracked pointer leaves it null, so a
    // repeated call does no harm.
    if (m_coverView)
        delete m_coverView.data();
    restoreContentAfterLock();
}

QRect AppDelegate::coverGeometry() const
{
    if (!m_window)
        return {};
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. In a window of 1100 by
    // 720 with a menu bar 24 high at the top, the bar ends at row 23, the area starts at row 24
    // and the cover is 1100 by 696.
    QRect area = m_window->rect();
    if (QWidget *bar = m_window->menuWidget(); bar && bar->isVisible())
        area.setTop(bar->geometry().bottom() + 1);
    return area;
}

void AppDelegate::hideContentForLock()
{
    if (!m_window)
        return;
    // Every other window of ours on show may hold the user's data (a preview, an import list, an editor):
    // it goes for the time of the lock. Popups close; a blocking alert stays, it holds no data and its
    // own event loop waits for it.
    if (QWidget *popup = QApplication::activePopupWidget())
        popup->close();
    const QWidget *prompt = m_passwordController ? m_passwordController->sheetWindow() : nullptr;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top == m_window || top == prompt || !top->isVisible() || top->windowType() == Qt::Popup ||
            top->windowType() == Qt::ToolTip || top->windowModality() == Qt::ApplicationModal)
            continue;
        // Only windows on show at this moment are noted, so those hidden for other reasons do not
        // appear at unlock. A window deleted during the lock leaves a null pointer, which
        // restoreContentAfterLock() passes over.
        m_windowsHiddenByLock << QPointer<QWidget>(top);
        top->hide();
    }
    // The window's content leaves the window: hidden widgets still answer a screen reader, widgets that are
    // no part of the window do not.
    for (QToolBar *bar : m_window->findChildren<QToolBar *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (bar->isVisible()) {
            m_toolBarsHiddenByLock << QPointer<QToolBar>(bar);
            bar->hide();
        }
    }
    // takeCentralWidget() hands ownership to the caller, so from here on the member keeps the
    // content alive. The test against an earlier value keeps a second call from overwriting it and
    // losing the widget; the destructor gives it back if the program ends while locked.
    if (!m_contentHiddenByLock && m_window->centralWidget())
        m_contentHiddenByLock = m_window->takeCentralWidget();
}

void AppDelegate::restoreContentAfterLock()
{
    // setCentralWidget() makes the window the owner again. The member is cleared first so that the
    // destructor does not set the same widget once more, and show() is needed because the content
    // was hidden when it was taken out.
    if (m_contentHiddenByLock && m_window) {
        QWidget *content = m_contentHiddenByLock;
        m_contentHiddenByLock = nullptr;
        m_window->setCentralWidget(content);
        content->show();
    }
    // The list is emptied as it is taken, so the next lock starts from nothing and does not bring
    // back bars noted for this one.
    for (const QPointer<QToolBar> &bar : std::exchange(m_toolBarsHiddenByLock, {})) {
        if (bar)
            bar->show();
    }
    for (const QPointer<QWidget> &top : std::exchange(m_windowsHiddenByLock, {})) {
        if (top)
            top->show();
    }
}

// ---- Unopenable store ----

void AppDelegate::storeCouldNotBeOpened(const QString &path, const QDError &error)
{
    // Kept for handleUnopenableStore(), which builds the alert's text from both. A later report
    // overwrites an earlier one, so the user reads about the latest failure.
    m_unopenableStorePath = path;
    m_unopenableStoreError = error;
    // During the launch the post-launch step reports it once the section has asked for the store; a store
    // lost later (a restore or a change of sync mode) is reported at once.
    if (m_launchComplete)
        handleUnopenableStore();
}

bool AppDelegate::handleUnopenableStore()
{
    // Returns true once a backup has been restored and a store is open, false when the user quits.
    // After the user has given up the answer is final: a further call returns at once without
    // another alert.
    if (m_launchFailed)
        return false;
    const bool wasComplete = m_launchComplete;
    // Held false while the alert is up. A restore attempt that fails reports through
    // storeCouldNotBeOpened(), which would otherwise call this method again from inside itself; a
    // notification clicked meanwhile is put off. The earlier value comes back after a successful
    // restore.
    m_launchComplete = false;
    recordStep(QStringLiteral("storeUnavailable"));

    const QString path = m_unopenableStorePath.isEmpty()
                             ? QDir(SharedSettingController::sharedSettings().applicationSupportPath())
                                   .filePath(CoreDataControllerMac::LocalStoreFileName)
                             : m_unopenableStorePath;
    const QString reason = m_unopenableStoreError.isNull() ? QStringLiteral("The reason is not known.")
                                                           : m_unopenableStoreError.localizedDescription();
    QDLogError(QStringLiteral("🚨🚨 AppDelegate: no store to run on (%1): %2 🚨🚨").arg(path, reason));

    // No window may go on working without its data.
    const bool windowWasVisible = m_window && m_window->isVisible();
    if (m_window)
        m_window->hide();
    AlertSpec spec;
    spec.style = platform::ui::AlertStyle::Critical;
    spec.messageText = StoreUnavailableTitle;
    spec.informativeText =
        QStringLiteral("Quendel could not open its data file \"%1\".\n\n%2\n\nThe file has not been changed, so it "
                       "can still be recovered, or replaced by a backup you restore now. Quendel cannot run without it.")
            .arg(QDir::toNativeSeparators(path), reason);
    spec.buttonTitles = {QuitButton, RestoreFromBackupButton};
    // Index 1 is the restore button. A cancelled or failed attempt comes back to the same alert,
    // so the loop ends only with a restored store or with another answer, which quits.
    while (AlertPresenter::shared().runModalBlocking(spec).buttonIndex == 1) {
        if (restoreUnopenableStoreFromBackup()) {
            recordStep(QStringLiteral("storeRestored"));
            m_unopenableStorePath.clear();
            m_unopenableStoreError = QDError();
            m_launchComplete = wasComplete;
            // During the launch the window is shown whatever its state was, since the launch needs
            // it. Later it comes back only if it was visible before the alert.
            if (m_window && (windowWasVisible || !wasComplete))
                m_window->show();
            return true;
        }
    }

    // m_terminating is set along with the failure, so neither a closing window nor aboutToQuit
    // asks or saves while the program ends. The exit code 1 tells the caller that the run failed.
    m_launchFailed = true;
    m_terminating = true;
    exitProgram(1);
    return false;
}

bool AppDelegate::restoreUnopenableStoreFromBackup()
{
    platform::ui::FilePanelSpec panel;
    panel.title = QStringLiteral("Restore from Backup");
    panel.prompt = QStringLiteral("Restore");
    panel.directory = BackupFile::backupFolder();
    panel.allowedExtensions = {QStringLiteral("zip")};
    const platform::ui::FilePanelAnswer chosen = platform::ui::FilePanelPresenter::shared().runOpenPanelBlocking(panel);
    // Cancelling the file panel returns false without a message; the loop in
    // handleUnopenableStore() then shows its alert again.
    if (!chosen.accepted)
        return false;
    DBFileRestore restore;
    // The restore works on the delegate's own store controller, so storeIsOpen() can tell
    // afterwards whether the new store is really in use.
    restore.setStoreController(m_coreDataController);
    if (DBFileRestore::doesFileHavePassword(chosen.path)) {
        AlertSpec ask;
        ask.messageText = BackupsPreferencesPane::PasscodeTitle;
        ask.informativeText = BackupsPreferencesPane::PasscodeMessage;
        ask.buttonTitles = {QStringLiteral("Restore"), CancelButton};
        ask.hasAccessoryTextField = true;
        ask.accessoryIsSecure = true;
        const AlertResult answer = AlertPresenter::shared().runModalBlocking(ask);
        if (answer.buttonIndex != 0)
            return false;
        restore.setPword(answer.accessoryText);
    }
    const int result = restore.restore_db_file(chosen.path, RestoreTypeFile);
    // The result code alone is not enough: the restored store must also be open, or the program
    // would go on without data. A restore reported as a cloud store counts as a success like a
    // plain one.
    if ((result == RestoreResultSuccess || result == RestoreResultCloudStore) && storeIsOpen()) {
        // The launch alert promised the file could still be recovered: the user learns where it went.
        QStringList said;
        if (!restore.keptAsidePath().isEmpty())
            said << QStringLiteral("The data file that could not be opened has been kept as \"%1\".")
                        .arg(QDir::toNativeSeparators(restore.keptAsidePath()));
        if (restore.turnedCloudSyncOff())
            said << DBFileRestore::CloudSyncTurnedOffText;
        if (!said.isEmpty()) {
            AlertSpec kept;
            kept.messageText = QStringLiteral("Restore Successful");
            kept.informativeText = said.join(QStringLiteral("\n\n"));
            AlertPresenter::shared().runModalBlocking(kept);
        }
        return true;
    }
    AlertSpec failed;
    failed.messageText = QStringLiteral("Restore Failed");
    failed.informativeText = result == RestoreResultWrongPassword
                                 ? QStringLiteral("The passcode does not open this backup.")
                                 : result == RestoreResultNoDatabase
                                       ? QStringLiteral("The zip file does not contain the data of a Quendel backup.")
                                       : QStringLiteral("The backup could not be restored.");
    AlertPresenter::shared().runModalBlocking(failed);
    return false;
}

void AppDelegate::exitProgram(int code)
{
    // Remembered so that quitOnSignal() can repeat the request with the same code. After a failed
    // launch that code is 1, and a signal that follows asks for 1 again, not 0.
    m_requestedExitCode = code;
    if (m_exitHandler)
        m_exitHandler(code);
}

// ---- Lifecycle ----

AppDelegate::ContextPtr AppDelegate::managedObjectContext()
{
    // The first request opens the store, so code that only wants to know whether there is one asks
    // storeIsOpen() beforehand. Null until the store controller has been created.
    return m_coreDataController ? m_coreDataController->managedObjectContext() : nullptr;
}

std::shared_ptr<const platform::store::ManagedObjectModel> AppDelegate::managedObjectModel()
{
    return m_coreDataController ? m_coreDataController->managedObjectModel() : nullptr;
}

std::shared_ptr<platform::store::StoreCoordinator> AppDelegate::persistentStoreCoordinator()
{
    return m_coreDataController ? m_coreDataController->persistentStoreCoordinator() : nullptr;
}

namespace {
// Ends the edit in progress, so a half-typed value reaches its record before anything is saved.
bool commitEditing()
{
    if (QWidget *focus = QApplication::focusWidget())
        focus->clearFocus();
    return true;
}
} // namespace

void AppDelegate::saveAction()
{
    if (!storeIsOpen())
        return;
    const ContextPtr context = managedObjectContext();
    if (!context || !commitEditing())
        return;
    // Asked only after commitEditing(): the edit that ended there may be the only change, and
    // testing earlier would miss it.
    if (!context->hasChanges())
        return;
    QDError error;
    if (!context->save(&error))
        presentError(error);
}

bool AppDelegate::presentError(const QDError &error)
{
    AlertSpec spec;
    spec.style = platform::ui::AlertStyle::Critical;
    const QString description = error.localizedDescription();
    spec.messageText = description.isEmpty() ? QStringLiteral("The operation could not be completed.") : description;
    spec.buttonTitles = {QStringLiteral("OK")};
    AlertPresenter::shared().runModalBlocking(spec);
    // False says that the error has been shown but not cured. applicationShouldTerminate() depends
    // on this: it then goes on to ask whether to quit with unsaved changes.
    return false;
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate()
{
    recordStep(QStringLiteral("shouldTerminate"));
    // Written before the early returns below, so the reference file is brought up to date even
    // when no store is open or the user cancels the quit.
    SharedSettingController::sharedSettings().writeToContactsReferenceFile();

    // A store that was never opened has nothing to save; asking for the context now would open it.
    if (!storeIsOpen())
        return TerminateReply::TerminateNow;
    const ContextPtr context = managedObjectContext();
    if (!context)
        return TerminateReply::TerminateNow;
    if (!commitEditing())
        return TerminateReply::TerminateCancel;
    if (!context->hasChanges())
        return TerminateReply::TerminateNow;

    // A failed save leads to two alerts: first the error, then the question whether to quit
    // anyway. Only button 0 of the second lets the program end; the other keeps it running with
    // the changes still in the context.
    QDError error;
    if (context->save(&error))
        return TerminateReply::TerminateNow;
    QDLogError(QStringLiteral("🚨🚨 AppDelegate: applicationShouldTerminate - save failed: %1 🚨🚨").arg(error.toString()));
    if (presentError(error))
        return TerminateReply::TerminateCancel;

    AlertSpec spec;
    spec.messageText = tr(QuitUnsavedTitle.toUtf8().constData());
    spec.informativeText = tr(QuitUnsavedMessage.toUtf8().constData());
    spec.buttonTitles = {tr(QuitAnywayButton.toUtf8().constData()), tr(CancelButton.toUtf8().constData())};
    const AlertResult answer = AlertPresenter::shared().runModalBlocking(spec);
    return answer.buttonIndex == 0 ? TerminateReply::TerminateNow : TerminateReply::TerminateCancel;
}

void AppDelegate::terminate()
{
    if (m_terminating)
        return;
    // m_terminating is set only after this answer. A quit the user cancelled therefore leaves no
    // trace, and the next attempt asks again.
    if (applicationShouldTerminate() != TerminateReply::TerminateNow)
        return;
    m_terminating = true;
    checkpointStore();
    recordStep(QStringLiteral("terminate"));
    exitProgram(0);
}

void AppDelegate::quitPressed()
{
    terminate();
    // The prompt goes only once the program really ends: a quit the user cancelled leaves the lock as it was.
    if (m_terminating && m_passwordController && m_passwordController->isWindowLoaded())
        m_passwordController->close();
}

void AppDelegate::quitWithoutAsking()
{
    // Set first, because the exit that follows raises aboutToQuit, which would otherwise call this
    // method a second time.
    m_terminating = true;
    SharedSettingController::sharedSettings().writeToContactsReferenceFile();
    if (!storeIsOpen())
        return;
    const ContextPtr context = managedObjectContext();
    if (!context)
        return;
    commitEditing();
    if (context->hasChanges()) {
        // A failed save is logged and not shown: the program is already ending, and an alert would
        // wait for an answer that may not come.
        QDError error;
        if (!context->save(&error))
            QDLogError(QStringLiteral("🚨🚨 AppDelegate: changes lost at quit: %1 🚨🚨").arg(error.toString()));
    }
    checkpointStore();
}

void AppDelegate::quitOnSignal(int signalNumber)
{
    // Takes the way that asks nothing, since nobody may be at the screen to answer. The passcode
    // prompt is closed first, then the work is saved and the exit asked for.
    QDLogInfo(QStringLiteral("AppDelegate: quitting on signal %1").arg(signalNumber));
    recordStep(QStringLiteral("quitOnSignal:%1").arg(signalNumber));
    // No exit code is stored when the end came through aboutToQuit and not through exitProgram();
    // 0 is used in that case.
    if (m_terminating) {
        // The end was asked for already, maybe from an event loop that has ended since (an alert of the
        // launch): the signal asks again, so the program never stays up after one.
        exitProgram(m_requestedExitCode.value_or(0));
        return;
    }
    if (m_passwordController && m_passwordController->isWindowLoaded())
        m_passwordController->close();
    quitWithoutAsking();
    recordStep(QStringLiteral("terminate"));
    exitProgram(0);
}

void AppDelegate::checkpointStore()
{
    // Looks at the loaded coordinator only, so quitting does not open a store that was never used.
    // Callers save first, so the changes just written are folded in as well.
    const auto coordinator = m_coreDataController ? m_coreDataController->loadedPersistentStoreCoordinator() : nullptr;
    if (!coordinator || coordinator->persistentStores().isEmpty())
        return;
    QDError error;
    if (!coordinator->checkpoint(&error))
        QDLogError(QStringLiteral("AppDelegate: the store's log could not be folded in at quit: %1").arg(error.toString()));
}

void AppDelegate::bringWindowForward()
{
    recordStep(QStringLiteral("bringWindowForward"));
    // After a failed launch the window stays hidden, because it would show sections with no data
    // behind them.
    if (!m_window || m_launchFailed)
        return;
    // Clears just the minimized bit and keeps the others, so a maximized window returns maximized.
    // In Qt's values, minimized and maximized together are 3; without the minimized bit that
    // leaves 2, and with the active bit 8 the new state is 10.
    if (m_window->isMinimized())
        m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void AppDelegate::reachabilityChanged(const Notification &)
{
    SharedSettingController &settings = SharedSettingController::sharedSettings();
    if (!settings.isCloudKitEnabled())
        return;
    const std::shared_ptr<QDReachability> reachability = settings.reachabilityStatus();
    const int status = reachability ? reachability->currentReachabilityStatus() : NotReachable;
    if (status == NotReachable)
        setActivityText(NoInternetText);
    else if (!m_activityText.isEmpty())
        setActivityText(QStringLiteral(""));
}

void AppDelegate::applicationWillResignActive()
{
    recordStep(QStringLiteral("willResignActive"));
    if (m_calendarSyncController)
        m_calendarSyncController->didResignActive();
    // Kept in the user defaults, where applicationDidBecomeActive() reads it back to work out
    // whether the passcode is due.
    UserDefaults::standardUserDefaults()->setObject(platform::core::Clock::now(), AppEnteredBackgroundTimeKey);
}

void AppDelegate::applicationDidBecomeActive()
{
    QDLogInfo(QStringLiteral("AppDelegate: applicationDidBecomeActive"));
    recordStep(QStringLiteral("didBecomeActive"));
    // The first activation belongs to the launch, which has made its own lock decision. Going on
    // to the check below could ask for the passcode a second time right after the first.
    if (!m_didBeginActiveCalledOnce) {
        m_didBeginActiveCalledOnce = true;
        startDropboxLaunchCheck();
        return;
    }
    if (m_passwordExists) {
        const auto defaults = UserDefaults::standardUserDefaults();
        // The decision rests on the chosen interval, the time stamped by
        // applicationWillResignActive() and the present time, so a short switch to another program
        // need not lock this one.
        if (PasscodeLock::requiresPasscode(m_passwordExists, defaults->integerForKey(RequirePinIntervalKey),
                                           defaults->dateForKey(AppEnteredBackgroundTimeKey),
                                           platform::core::Clock::now())) {
            QDLogInfo(QStringLiteral("AppDelegate: applicationDidBecomeActive - requires password"));
            QPointer<AppDelegate> self(this);
            presentPasscodeScreenWithBlock([self] {
                if (self)
                    self->becameActiveAfterPasscode();
            });
            return;
        }
    }
    becameActiveAfterPasscode();
}

void AppDelegate::becameActiveAfterPasscode()
{
    // Both ways through an activation end here, so calendar and cloud wake up only after a
    // passcode that was due has been entered. Cloud polling is checked only while cloud sync is
    // on.
    if (m_calendarSyncController)
        m_calendarSyncController->didBecomeActive();
    if (m_cloudKitSyncManager && SharedSettingController::sharedSettings().isCloudKitEnabled())
        m_cloudKitSyncManager->checkCloudKitPollingOperation();
}

void AppDelegate::startDropboxLaunchCheck()
{
    // Called at the first activation and again at the end of the launch, because the manager may
    // not exist at the earlier moment. Whichever call finds an enabled manager starts the check,
    // and the flag keeps it to one start per run; a call that finds none leaves the flag unset.
    if (m_dropboxLaunchCheckStarted || !m_dropBoxManager || !m_dropBoxManager->isDropBoxSyncEnabled())
        return;
    m_dropboxLaunchCheckStarted = true;
    m_dropBoxManager->checkDropBoxFileRevisionAtLaunch(true);
    m_dropBoxManager->setupRepeatTimer();
    recordStep(QStringLiteral("dropboxLaunchCheck"));
}

void AppDelegate::syncEventsWithCalendar(const void *flag)
{
    if (m_calendarSyncController)
        m_calendarSyncController->syncEventsWithCalendar(flag);
}

void AppDelegate::userNotificationCenterDidActivateNotification(const QVariantMap &userInfo)
{
    // Notifications with either key are about data to fetch and name no contact to open, so they
    // are dropped before the window is touched. One with no content at all still brings a
    // minimized window back.
    if (userInfo.contains(NewRevKey) || userInfo.contains(CloudFetchKey))
        return;
    if (m_window && m_window->isMinimized())
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    if (userInfo.isEmpty())
        return;
    // There is room for one waiting notification: a second click before the first was opened
    // replaces it.
    if (!m_launchComplete || m_showingPasswordScreen) {
        // The lock screen, the pre-update backup and the launch alerts must run to their end; the contact
        // opens once the store is there and the passcode was entered.
        m_pendingNotification = userInfo;
        recordStep(QStringLiteral("notificationDeferred"));
        return;
    }
    openNotification(userInfo);
}

void AppDelegate::openNotification(const QVariantMap &userInfo)
{
    QWidget *passcodeWindow = m_passwordController ? m_passwordController->sheetWindow() : nullptr;
    // The list is a copy, because endSheet() changes what is attached while the loop runs. Open
    // sheets are cancelled so that the contact does not appear behind one; the passcode prompt and
    // the crash offer are left alone.
    const auto sheets = platform::ui::Sheet::attachedSheets(m_window);
    for (platform::ui::Sheet *sheet : sheets) {
        if (sheet != passcodeWindow && sheet != m_crashOfferSheet)
            sheet->endSheet(platform::ui::ModalResponseCancel);
    }
    // While the prompt is still attached, nothing of the contact may be shown, so the method ends
    // without opening it.
    if (m_passwordController && m_passwordController->isAttached())
        return;

    if (Person *person = getPersonWithNotificationInfo(userInfo)) {
        switchToContactsPageWithPerson(person, ToDosTabIndex);
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("UserNotificationReceived"));
    }
}

Person *AppDelegate::getPersonWithNotificationInfo(const QVariantMap &userInfo)
{
    if (!userInfo.contains(ToDoAlertPersonGUIDKey))
        return nullptr;
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
        QStringLiteral("AppDelegate-Activity"),
        {{QStringLiteral("Action"), QStringLiteral("LocalNotificationReceived-withGUIDKey")}});
    if (!storeIsOpen())
        return nullptr;
    const ContextPtr context = managedObjectContext();
    if (!context)
        return nullptr;
    // A contact deleted since its alert was scheduled gives an empty result, and so does a failed
    // fetch; the caller then opens nothing. One match is enough, hence the limit of 1.
    platform::store::FetchRequest request(Person::EntityName);
    request.setPredicate(platform::store::Predicate::equal(QStringLiteral("guid"), userInfo.value(ToDoAlertPersonGUIDKey)));
    request.setFetchLimit(1);
    QDError error;
    const QList<platform::store::ManagedObject *> found = context->executeFetchRequest(request, &error);
    return found.isEmpty() ? nullptr : dynamic_cast<Person *>(found.first());
}

void AppDelegate::prepareForDBRestore(const Notification &notification)
{
    // Runs before the store is replaced and has databaseRestoredNotification() as its counterpart
    // afterwards. Searches are cleared here so that none typed for the old data narrows the lists
    // of the new.
    if (m_window)
        m_window->switcher().clearRememberedSearches();
    emit searchFieldResetRequested();
    // Each section lets go of the old context's objects before the store is replaced.
    for (int index = 0; m_window && index < SectionSwitcher::SectionCount; ++index) {
        if (MainWindowManagerViewController *section = m_window->sectionController(index))
            section->prepareForDBRestore(notification);
    }
}

void AppDelegate::databaseRestoredNotification(const Notification &notification)
{
    if (!storeIsOpen())
        return;
    const ContextPtr context = managedObjectContext();
    recordStep(QStringLiteral("databaseRestored"));
    for (int index = 0; m_window && index < SectionSwitcher::SectionCount; ++index) {
        if (MainWindowManagerViewController *section = m_window->sectionController(index))
            section->databaseRestoredNotification(notification);
    }
    // Starts the chain that storeLoadedHandler() prepared for the new store, once the sections
    // have taken up the new context. The to-do alerts are then removed and scheduled anew, since
    // those still pending were made from the replaced data.
    runAppLaunchOperations();
    m_services.userNotifications->removeAllDeliveredNotifications();
    m_services.userNotifications->removeAllScheduledNotifications();
    m_services.userNotifications->scheduleAllToDoAlertsWithContext(context);
    loadContactGroupSelectionMenuForButton();
}

// ---- Sections ----

MainWindow *AppDelegate::window() const
{
    return m_window;
}

int AppDelegate::currentIndex() const
{
    return m_window ? m_window->currentIndex() : -1;
}

void AppDelegate::selectItemAtIndex(int index)
{
    recordStep(QStringLiteral("selectItemAtIndex:%1").arg(index));
    if (m_window)
        m_window->selectItemAtIndex(index);
}

void AppDelegate::switchToContactsPageWithPerson(Person *person, int tabIndex)
{
    // The section is selected first, because contactsViewController() returns null for a section
    // that has not been made yet, and the person would then not be shown in it.
    selectItemAtIndex(0);
    if (MacContactsViewController *contacts = contactsViewController())
        contacts->showContactFromElsewhere(person, tabIndex);
    emit contactPageRequested(person, tabIndex);
}

void AppDelegate::showSectionSearchedForLocation(int index, Location *location)
{
    if (!location || !m_window)
        return;
    selectItemAtIndex(index);
    const QString name = location->locationName();
    if (m_toolbar) {
        // The field shows the name, but the section's remembered search is left as the user typed it.
        const QSignalBlocker quiet(m_toolbar->searchField());
        m_toolbar->searchField()->setText(name);
    }
    // The field's signals were blocked above, so its new text starts no search; the section is
    // told directly. This also works when there is no toolbar.
    if (MainWindowManagerViewController *section = m_window->sectionController(index))
        section->searchResultsWithString(name);
}

void AppDelegate::switchLogsTabWithLocation(Location *location)
{
    showSectionSearchedForLocation(SectionSwitcher::Logs, location);
}

void AppDelegate::switchToDosTabWithLocation(Location *location)
{
    showSectionSearchedForLocation(SectionSwitcher::ToDos, location);
}

void AppDelegate::switchToMapWithPersonAddress(PersonAddress *address)
{
    if (!address || !m_window)
        return;
    // ensureSectionController() makes the map when it does not exist yet, where
    // sectionController() would return null. The search is then emptied before the selection, or
    // an earlier one could keep the address out of the list it is to be selected in.
    auto *map = qobject_cast<MacMapViewController *>(m_window->ensureSectionController(SectionSwitcher::Map));
    if (!map)
        return;
    map->searchResultsWithString(QString());
    selectItemAtIndex(SectionSwitcher::Map);
    map->selectPersonAddressInList(address);
}

MacContactsViewController *AppDelegate::contactsViewController() const
{
    // Null until the Contacts section has been made. The callers treat that as nothing to do, so
    // this lookup does not create the section.
    return m_window ? qobject_cast<MacContactsViewController *>(m_window->sectionController(SectionSwitcher::Contacts))
                    : nullptr;
}

MainWindowManagerViewController *AppDelegate::makeSectionController(int index)
{
    // Called through the window's section factory, which has asked for the main context
    // beforehand. An index that belongs to no section gives null.
    if (index == SectionSwitcher::Map)
        return makeMapSection();
    if (index == SectionSwitcher::ToDos)
        return new MacAllTodosViewController(managedObjectContext());
    if (index == SectionSwitcher::Files)
        return new MacAllFilesViewController(managedObjectContext());
    if (index == SectionSwitcher::Logs)
        return new MacAllLogsViewController(managedObjectContext());
    if (index != SectionSwitcher::Contacts)
        return nullptr;
    auto *contacts = new MacContactsViewController(managedObjectContext());
    if (m_coreDataController)
        contacts->setFilterQueue(m_coreDataController->filterMainQueue());
    // The list follows the address book: other programs' changes and the people we add ourselves.
    contacts->contactsListSource()->setAddressBook(platform::contacts::AddressBook::shared());
    // A restore gives the section a new context; the pages it makes from then on read that one.
    QPointer<MacContactsViewController> section(contacts);
    contacts->setTabFactory([section](int tab, Person *person) -> ContactPageTab * {
        return ContactPagePane::tabFactory(section ? section->managedObjectContext() : nullptr)(tab, person);
    });
    contacts->setAnalyticsLogger(logAnalytics);
    contacts->setSearchFieldClearer([this] {
        if (m_toolbar)
            m_toolbar->searchField()->clear();
    });
    MacContactsViewController::AddActions adding;
    // Only logs which item was picked; the work is done by the handlers set below. The card import
    // has no analytics action, so it leaves a log line and no event.
    adding.itemChosen = [](MacContactsViewController::AddMenuItem item) {
        using Item = MacContactsViewController::AddMenuItem;
        QString line, action;
        switch (item) {
        case Item::ImportContacts:
            line = QStringLiteral("AppDelegate: ImportContactsSelected!");
            action = QStringLiteral("ImportContact");
            break;
        case Item::CreateContact:
            line = QStringLiteral("AppDelegate: CreateContactSelected!");
            action = QStringLiteral("CreateContact");
            break;
        case Item::CreatePrivateContact:
            line = QStringLiteral("AppDelegate: createPrivateContactSelected");
            action = QStringLiteral("CreatePrivateContact");
            break;
        case Item::ImportCard:
            line = QStringLiteral("AppDelegate: importCardSelected");
            break;
        }
        QDLogInfo(line);
        if (!action.isEmpty())
            logAnalytics(QStringLiteral("AddContactsSelected"), {{QStringLiteral("Action"), action}});
    };
    // Called without a list, so the import window receives nullopt and can tell this case from a
    // list of offered contacts, even an empty one.
    adding.importContacts = [this] { showImportContactsWindow(); };
    adding.importOfferedContacts = [this](const QList<platform::contacts::ContactRecord> &offered) {
        showImportContactsWindow(offered);
    };
    adding.createContact = [this](bool isPrivate) { showAddContactSheet(isPrivate); };
    // The false has no effect here: with a source given, showAddContactSheet() takes page and
    // title from the clone branch and does not look at isPrivate.
    adding.cloneContact = [this](Person *source) { showAddContactSheet(false, source); };
    contacts->setAddActions(std::move(adding));
    contacts->setPrivateGroupsChangedHandler([this] {
        if (m_groupMenu)
            m_groupMenu->doneEditPrivateGroupsList();
    });
    // Handed over once: the exchange leaves nullopt behind, so a Contacts section made later in
    // the same run is not told again that this is a first run.
    contacts->setFirstRunLaunch(std::exchange(m_firstRunLaunch, std::nullopt));
    contacts->setReviewHandler([this] { reviewInAppStorePressed(false); });
    contacts->setMapJump([this](PersonAddress *address) { switchToMapWithPersonAddress(address); });
    return contacts;
}

MacAllFilesViewController *AppDelegate::filesViewController() const
{
    return m_window ? qobject_cast<MacAllFilesViewController *>(m_window->sectionController(SectionSwitcher::Files))
                    : nullptr;
}

MainWindowManagerViewController *AppDelegate::makeMapSection()
{
    auto *map = new MacMapViewController(managedObjectContext());
    // Given as a function and not as a pointer, because storeLoadedHandler() sets a new queue when
    // another store is loaded. Asking each time gives the map the present one, or null while there
    // is no store controller.
    map->setRequestQueueProvider([this]() -> std::shared_ptr<GeocoderRequestQueue> {
        return m_coreDataController ? m_coreDataController->requestQueue() : nullptr;
    });
    map->setShowContactPage([this](Person *person) { switchToContactsPageWithPerson(person, 5); });
    map->setShowLogsAtLocation([this](Location *place) { switchLogsTabWithLocation(place); });
    map->setShowTodosAtLocation([this](Location *place) { switchToDosTabWithLocation(place); });
    return map;
}

QTreeView *AppDelegate::sectionList(int index) const
{
    // Returns the list of a section that has been made, otherwise null. Files has no entry here
    // and gives null too; the sidebar and the toolbar reach it through their own handlers for the
    // right arrow key.
    if (index == SectionSwitcher::Map && m_window) {
        if (auto *map = qobject_cast<MacMapViewController *>(m_window->sectionController(index)))
            return map->locationsListOutlineView();
    }
    if (index == SectionSwitcher::Logs && m_window) {
        if (auto *logs = qobject_cast<MacAllLogsViewController *>(m_window->sectionController(index)))
            return logs->allLogsOutlineView();
    }
    if (index == SectionSwitcher::ToDos && m_window) {
        if (auto *todos = qobject_cast<MacAllTodosViewController *>(m_window->sectionController(index)))
            return todos->allTodosOutlineView();
    }
    if (index == SectionSwitcher::Contacts) {
        if (MacContactsViewController *contacts = contactsViewController())
            return contacts->contactsOutlineView();
    }
    return nullptr;
}

AddContactWindowController *AppDelegate::addContactWindowController() const
{
    return m_addContactController;
}

void AppDelegate::showAddContactSheet(bool isPrivate, Person *cloneSource)
{
    // The tracked pointer to the controller also says that a sheet is open, so a second one is
    // refused. It turns null when the controller is deleted at the end of the sheet, which allows
    // the next.
    if (!m_window || !storeIsOpen() || m_addContactController)
        return;
    ContactInfoViewControllerMac *page = cloneSource
                                             ? ContactPageTabsMac::makeClonePage(cloneSource, managedObjectContext())
                                             : ContactPageTabsMac::makeAddContactPage(isPrivate, managedObjectContext());
    page->setAddContactDelegate(this);
    page->setWindowTitle(cloneSource ? QStringLiteral("Duplicate Contact")
                                     : (isPrivate ? QStringLiteral("New Private Contact") : QStringLiteral("New Contact")));
    auto *controller = new AddContactWindowController(AddContactWindowController::WindowNibName, this);
    controller->setContentViewController(page);
    // Noted before the sheet begins. The end handler uses deleteLater() because it is called from
    // the controller's own code, which must be able to return before the object goes.
    m_addContactController = controller;
    // The page ends its sheet itself; the sheet then deletes itself and the page with it.
    controller->beginSheetOnWindow(m_window, [controller](int) { controller->deleteLater(); });
}

void AppDelegate::addedNewContactWithPerson(Person *person)
{
    if (!person)
        return;
    // The person may belong to the add page's own context, and objects must not pass from one
    // context to another. Its ID can, so that is read on the queue of its context and the contact
    // is looked up again in the main one.
    platform::store::ManagedObjectID id;
    if (platform::store::ManagedObjectContext *childContext = person->managedObjectContext())
        childContext->performAndWait([&] { id = person->objectID(); });
    const ContextPtr context = managedObjectContext();
    if (!context)
        return;
    auto *stored = dynamic_cast<Person *>(context->objectWithID(id));
    if (!stored)
        return;
    selectItemAtIndex(SectionSwitcher::Contacts);
    if (MacContactsViewController *contacts = contactsViewController()) {
        contacts->reloadContactsListWithNewPersons({stored}, true);
        contacts->checkUpdateContactCreatedFlag();
    }
}

// ---- For the kit ----

void AppDelegate::showAlertWithTitle(const QString &title, const QString &message)
{
    QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(title, message);
}

void AppDelegate::logEventWithString(const QString &name, const QVariantMap &parameters)
{
    if (parameters.isEmpty())
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(name);
    else
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(name, parameters);
}

void AppDelegate::showNetworkActivityIndicator()
{
    SharedAppGlobals::sharedAppGlobals().showNetworkActivityIndicator();
}

void AppDelegate::stopActivityIndicator()
{
    SharedAppGlobals::sharedAppGlobals().hideNetworkActivityIndicator();
}

void AppDelegate::setActivityText(const QString &text)
{
    // Qt treats a null string and an empty one as equal, so the second test tells them apart.
    // Going from null to "" passes the first test as unchanged but differs in isNull(), and the
    // signal is still sent.
    if (m_activityText == text && m_activityText.isNull() == text.isNull())
        return;
    m_activityText = text;
    emit activityTextChanged(text);
}

void AppDelegate::setActivityIndicatorAnimating(bool animating)
{
    if (m_activityAnimating == animating)
        return;
    m_activityAnimating = animating;
    emit activityIndicatorChanged(animating);
}

// ---- Neighbours' parts ----

void AppDelegate::initHockey()
{
    recordStep(QStringLiteral("initHockey"));
    // Needs the path of the support folder, so it must come after settings.initialize().
    CrashReporting::start(SharedSettingController::sharedSettings().applicationSupportPath());
}

void AppDelegate::offerCrashReport()
{
    const QString report = CrashReporting::pendingReport();
    if (report.isEmpty() || !m_window)
        return;
    recordStep(QStringLiteral("offerCrashReport"));
    AlertSpec spec;
    spec.messageText = CrashReporting::OfferTitle;
    spec.informativeText = QStringLiteral(
        "The last time Quendel ran, it quit unexpectedly. A report of what it was doing was kept on this "
        "computer.\n\nWould you like to send it by e-mail? You can read the e-mail before you send it; "
        "nothing is sent otherwise.");
    // Nothing leaves the machine unless the user asks: the default answer keeps the report here.
    spec.buttonTitles = {CrashReporting::DontSendButton, CrashReporting::SendButton};
    QPointer<AppDelegate> self(this);
    AlertPresenter::shared().beginSheet(spec, m_window, [self, report](const platform::ui::AlertResult &result) {
        // Button 1 is Send. Any other answer discards the report for good. If the delegate has
        // gone by the time Send is chosen, the report stays and can be offered at the next start.
        if (result.buttonIndex != 1) {
            CrashReporting::discardPendingReport();
            return;
        }
        if (!self)
            return;
        self->sendEmailWithSubject(CrashReporting::ReportSubject, report, {}, {ProblemReportAddress}, false, false,
                                   [](bool handedOff) {
                                       // The report is deleted only when the mail program has
                                       // taken it; a failed hand-off keeps it. The callback
                                       // captures nothing, so it can run after the delegate has
                                       // been destroyed.
                                       if (handedOff) {
                                           CrashReporting::discardPendingReport();
                                           return;
                                       }
                                       QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
                                           QStringLiteral("Report not sent"),
                                           QStringLiteral("No e-mail program took the report. It stays on this "
                                                          "computer and is offered again at the next start."),
                                           [](const platform::ui::AlertResult &) {});
                                   });
    });
    // The offer is a launch alert: a notification clicked meanwhile does not take it away.
    m_crashOfferSheet = platform::ui::Sheet::attachedSheet(m_window);
}

void AppDelegate::showReviewNagMac()
{
    // 0 means that no prompt is due, 2 chooses the text that asks for an updated review first, and
    // other values the text that asks for a new one.
    const int type = SharedSettingController::sharedSettings().showReviewPromptType();
    // A prompt that points at no store would send the user nowhere.
    if (type == 0 || CrashReporting::reviewStoreURL().isEmpty())
        return;
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
        QStringLiteral("AppDelegate-Activity"),
        {{QStringLiteral("Action"), QStringLiteral("ShowReviewNag")}, {QStringLiteral("Type:"), QStringLiteral("iTunes")}});
    AlertSpec spec;
    spec.messageText = QStringLiteral("Support Quendel");
    spec.informativeText =
        type == 2 ? QStringLiteral("If you enjoy using Quendel, please support us by updating your review or rating "
                                   "in the App Store, or leave a new one if you haven't already.\n\n")
                  : QStringLiteral("If you enjoy using Quendel, please support us by leaving a review / rating in "
                                   "the App Store, or updating your existing review for the current version.\n\n");
    spec.buttonTitles = {QStringLiteral("Review on App Store"), QStringLiteral("Not now")};
    QPointer<AppDelegate> self(this);
    AlertPresenter::shared().beginSheet(spec, m_window, [self](const platform::ui::AlertResult &result) {
        if (self && result.buttonIndex == 0)
            self->reviewInAppStorePressed(false);
    });
}

void AppDelegate::buildSidebarItems()
{
    recordStep(QStringLiteral("buildSidebarItems"));
    // Builds once: a second call would connect the window's signals again and replace a sidebar
    // the key routing still points to.
    if (m_sidebar || !m_window)
        return;
    m_sidebar = std::make_unique<MainWindowSidebar>(m_window);
    m_window->setSidebarView(m_sidebar->outlineView());
    // The window may already be on show; a child added to it now is not shown with it.
    m_sidebar->outlineView()->show();
    m_sidebar->buildSidebarItems();
    // Passed as a function, so the sidebar reads the flag as it is when it asks and not as it was
    // when the sidebar was built.
    m_sidebar->setShowingPasswordScreenProvider([this] { return m_showingPasswordScreen; });
    m_sidebar->setFilesDropHandler([this](const QMimeData *data) {
        auto *files = filesViewController();
        return files && files->acceptFileDrop(data);
    });
    m_sidebar->setSectionListProvider([this](int index) { return sectionList(index); });
    m_sidebar->setFilesRightKeyHandler([this] {
        if (MacAllFilesViewController *files = filesViewController())
            files->handleRightKeyFromSidebar();
    });
    // The sidebar is also the context object of the connection, so the connection ends with it and
    // the raw pointer captured here is not used afterwards.
    connect(m_window, &MainWindow::sidebarRowSelectionRequested, m_sidebar.get(),
            [sidebar = m_sidebar.get()](int row, bool takeKeyboard) {
                sidebar->selectFirstRowInSidebarWithIndex(row, takeKeyboard);
            });
    // The sidebar receives the keys that move the focus back to it from the sections' lists.
    KeyRoutingDelegate::setApplicationDelegate(m_sidebar.get());
}

void AppDelegate::buildToolbar()
{
    if (m_toolbar || !m_window)
        return;
    m_toolbar = std::make_unique<MainWindowToolbar>(m_window);
    m_window->addToolBar(m_toolbar->toolBar());
    m_toolbar->toolBar()->show();
    if (ActivityToolbarView *activity = m_toolbar->activityToolbarView()) {
        // The signals connected below report changes only. State that was set before the toolbar
        // existed is therefore passed on by hand first.
        activity->setAnimating(m_activityAnimating);
        activity->setStatusText(m_activityText);
        connect(this, &AppDelegate::activityIndicatorChanged, activity, &ActivityToolbarView::setAnimating);
        connect(this, &AppDelegate::activityTextChanged, activity, &ActivityToolbarView::setStatusText);
    }
    // The handlers look up their section when a button is pressed, not now, as the sections are
    // made on demand. If the section does not exist, the press does nothing.
    MainWindowToolbar::AddHandlers handlers;
    handlers.addContacts = [this](QWidget *anchor) {
        if (MacContactsViewController *contacts = contactsViewController())
            contacts->addContactsButtonPressed(anchor);
    };
    handlers.newLogs = [this](QWidget *anchor) {
        if (auto *logs = m_window ? qobject_cast<MacAllLogsViewController *>(
                                        m_window->sectionController(SectionSwitcher::Logs))
                                  : nullptr)
            logs->newLogsButtonPressed(anchor);
    };
    handlers.newTodos = [this](QWidget *anchor) {
        if (auto *todos = m_window ? qobject_cast<MacAllTodosViewController *>(
                                         m_window->sectionController(SectionSwitcher::ToDos))
                                   : nullptr)
            todos->newTodosButtonPressed(anchor);
    };
    handlers.newFiles = [this](QWidget *anchor) {
        if (auto *files = filesViewController())
            files->newFilesButtonPressed(anchor);
    };
    handlers.printMap = [this] {
        if (auto *map = m_window ? qobject_cast<MacMapViewController *>(m_window->sectionController(SectionSwitcher::Map))
                                 : nullptr)
            map->printMapView();
    };
    handlers.editContactsGroup = [this] {
        if (m_groupMenu)
            m_groupMenu->editContactsGroupButtonPressed();
    };
    m_toolbar->setAddHandlers(std::move(handlers));
    m_toolbar->setAnalyticsLogger(logAnalytics);
    // The context provider returns null while no store is open, so filling the group menu does not
    // open one. Context and address book are asked for anew, since a restore or a late address
    // book can change both.
    m_groupMenu = std::make_unique<ContactGroupMenu>(
        m_window, m_toolbar.get(), [this] { return storeIsOpen() ? managedObjectContext() : ContextPtr(); },
        [] {
            const auto bridge = VCardAddressBookBridge::installed();
            return bridge ? bridge->addressBook() : nullptr;
        });
    m_groupMenu->setAnalyticsLogger(logAnalytics);
    // Every contact picker lists only the members of the group chosen in the toolbar.
    SelectContactsViewControllerMac::setGroupFilterProvider(
        [menu = QPointer<ContactGroupMenu>(m_groupMenu.get())](SelectContactsViewControllerMac *picker) {
            // The provider is static and can outlive the menu. The tracked pointer is null then,
            // and a picker is left unfiltered.
            if (menu)
                menu->applyChoiceToPicker(picker);
        });
    m_toolbar->setGroupSelectionButton(m_groupMenu->groupSelectionButton());
    // The group button joins the toolbar last; Tab still goes through the toolbar from left to right.
    QWidget::setTabOrder(m_toolbar->groupSelectionButton(), m_toolbar->addContactsButton());
    QWidget::setTabOrder(m_toolbar->addContactsButton(), m_toolbar->searchField());
    m_toolbar->setSectionListProvider([this](int index) { return sectionList(index); });
    m_toolbar->setFilesRightKeyHandler([this] {
        if (MacAllFilesViewController *files = filesViewController())
            files->handleRightKeyFromSidebar();
    });
    m_toolbar->setSidebarWidthProvider([] { return MainWindow::SidebarWidth; });
    if (m_sidebar)
        m_sidebar->setTabTargets(m_toolbar->groupSelectionButton(), m_toolbar->searchField());
    connect(this, &AppDelegate::searchFieldResetRequested, m_toolbar.get(), [toolbar = m_toolbar.get()] {
        toolbar->searchField()->clear();
    });
}

void AppDelegate::buildMainMenu()
{
    if (m_menuCommands || !m_window)
        return;
    m_menuCommands = std::make_unique<MainMenuCommands>(m_window, m_toolbar.get());
    m_menuCommands->buildMenus(m_window->menuBar());
    m_menuCommands->setAnalyticsLogger(logAnalytics);
    m_menuCommands->setQuitHandler([this] { quitPressed(); });
    m_menuCommands->setPreferencesHandler([this] { showPreferencesWindow(); });
    // In the Files section Paste is on when the clipboard holds addresses of files.
    m_menuCommands->setFilesPasteHandler([this] {
        if (auto *files = filesViewController())
            files->paste();
    });
    // Paste is the one command judged here; true for the others leaves them as they are. Without a
    // Files section there is nothing to paste into, and the item is off.
    m_menuCommands->setFilesValidator([this, commands = m_menuCommands.get()](QAction *item) {
        if (item != commands->pasteCommand())
            return true;
        auto *files = filesViewController();
        return files && files->canPaste();
    });
    m_menuCommands->setShowingPasswordScreen(m_showingPasswordScreen);
    // The Add menu's vCard file import, also at hand in the File menu from any section.
    auto *importCard = new QAction(QStringLiteral("Import vCard File…"), m_menuCommands.get());
    importCard->setToolTip(QStringLiteral("Import contacts from a vCard or VCF file"));
    connect(importCard, &QAction::triggered, this, [this] { showImportvCardFile(); });
    // An empty name matches the first menu that is a direct child of the menu bar, and this one is
    // used as the File menu. value(0) gives null for an empty menu, in which case insertAction()
    // appends the item.
    if (QMenu *file = m_window->menuBar()->findChild<QMenu *>(QString(), Qt::FindDirectChildrenOnly))
        file->insertAction(file->actions().value(0), importCard);
    // Off behind the passcode screen, as the other commands are.
    m_menuCommands->addCommand(importCard);

    // The Add menu's Create Contact, reachable from the keyboard in any section.
    auto *newContact = new QAction(QStringLiteral("New Contact…"), m_menuCommands.get());
    newContact->setObjectName(QStringLiteral("newContactPressed"));
    newContact->setShortcut(QKeySequence::New);
    newContact->setShortcutContext(Qt::WindowShortcut);
    // Selects Contacts before asking for its controller, since the section may not have been made
    // yet. It then takes the section's own road for creating a contact, with the private flag
    // false.
    connect(newContact, &QAction::triggered, this, [this] {
        selectItemAtIndex(SectionSwitcher::Contacts);
        if (MacContactsViewController *contacts = contactsViewController())
            contacts->createContactsButtonSelected(false);
    });
    // Inserted at the top after the vCard import was, so New Contact ends up above Import vCard
    // File.
    if (QMenu *file = m_window->menuBar()->findChild<QMenu *>(QString(), Qt::FindDirectChildrenOnly))
        file->insertAction(file->actions().value(0), newContact);
    m_menuCommands->addCommand(newContact);

    // The report export and the data management are panes of the preferences; the File menu opens them there.
    auto *exportReport = new QAction(QStringLiteral("Export Report…"), m_menuCommands.get());
    exportReport->setObjectName(QStringLiteral("exportDataPressed"));
    connect(exportReport, &QAction::triggered, this, [this] { exportDataPressed(); });
    auto *manageData = new QAction(QStringLiteral("Manage Data…"), m_menuCommands.get());
    manageData->setObjectName(QStringLiteral("managedDataPressed"));
    manageData->setToolTip(QStringLiteral("Backups, restore and the lists of titles, labels and fields"));
    connect(manageData, &QAction::triggered, this, [this] { managedDataPressed(); });
    const QList<QAction *> menus = m_window->menuBar()->actions();
    // Both items go before Preferences in the first menu, one after the other, so the order reads
    // Export Report, Manage Data, Preferences.
    if (!menus.isEmpty() && menus.first()->menu()) {
        menus.first()->menu()->insertAction(m_menuCommands->preferencesCommand(), exportReport);
        menus.first()->menu()->insertAction(m_menuCommands->preferencesCommand(), manageData);
    }
    m_menuCommands->addCommand(exportReport);
    m_menuCommands->addCommand(manageData);
    buildHelpMenu();
}

void AppDelegate::showPreferencesWindowOnTab(int index)
{
    // The same road as Preferences… in the menu, then the pane.
    logAnalytics(QStringLiteral("ShowPreferencesWindow"), {});
    showPreferencesWindow();
    if (m_preferencesWindowController)
        m_preferencesWindowController->showWindowOnTab(index);
}

void AppDelegate::showImportContactsWindow(const std::optional<QList<platform::contacts::ContactRecord>> &offered)
{
    // Window, open store and installed address book are all required; when one is missing the
    // command does nothing.
    const auto bridge = VCardAddressBookBridge::installed();
    if (!m_window || !storeIsOpen() || !bridge)
        return;
    selectItemAtIndex(SectionSwitcher::Contacts);
    auto *window = new ImportMultipleContactsViewController(managedObjectContext(), bridge, m_window, offered);
    // The import hands back IDs, and the contacts are looked up in the main context here. An ID
    // that does not lead to a Person there is skipped, and an import that added nothing leaves the
    // list as it is.
    window->setFinishedHandler([this](const QList<platform::store::ManagedObjectID> &ids) {
        const ContextPtr context = managedObjectContext();
        if (ids.isEmpty() || !context)
            return;
        QList<Person *> people;
        for (const platform::store::ManagedObjectID &id : ids)
            if (auto *person = dynamic_cast<Person *>(context->objectWithID(id)))
                people << person;
        if (MacContactsViewController *contacts = contactsViewController())
            contacts->reloadContactsListWithNewPersons(people, true);
        // Only the real contacts controller can load pictures, so with another service behind this
        // interface the step is left out. The list is rebuilt a second time when the pictures
        // arrive, with the selection kept; the section is looked up again because time has passed.
        if (auto refresh = std::dynamic_pointer_cast<ContactsSyncController>(m_contactsSyncController)) {
            QPointer<AppDelegate> self(this);
            refresh->loadImageReferenceWithObjectIDs(ids, [self](bool) {
                if (self && self->contactsViewController())
                    self->contactsViewController()->updatedSourceDictionaryWithPreserveSelection(true);
            });
        }
    });
    window->open();
}

void AppDelegate::showImportvCardFile()
{
    if (!m_window || !storeIsOpen())
        return;
    // The same import as the Add menu's, from the section whose list shows the new contacts.
    selectItemAtIndex(SectionSwitcher::Contacts);
    if (MacContactsViewController *contacts = contactsViewController())
        contacts->importvCardFileSelected();
}

void AppDelegate::showPreferencesWindow()
{
    // The window is made once and kept: with delete-on-close off, closing only hides it. At the
    // next opening windowWillAppear() is called to let the panes take up what has changed since.
    if (!m_preferencesWindowController) {
        m_preferencesWindowController = new PreferencesControllerWindowController(this);
        m_preferencesWindowController->setAttribute(Qt::WA_DeleteOnClose, false);
        // Both functions are asked at the time of a report, so it uses the group named on the
        // toolbar button and the contacts as listed then. Without the button or the section they
        // return an empty name and an empty list.
        m_preferencesWindowController->setReportGroupProvider(
            [this] {
                QWidget *button = m_toolbar ? m_toolbar->groupSelectionButton() : nullptr;
                return button ? button->property("text").toString() : QString();
            },
            [this] {
                MacContactsViewController *contacts = contactsViewController();
                return contacts && contacts->contactsListSource() ? contacts->contactsListSource()->arrangedObjects()
                                                                  : QList<Person *>();
            });
    } else {
        m_preferencesWindowController->windowWillAppear();
    }
    m_preferencesWindowController->showWindow();
}

PreferencesControllerWindowController *AppDelegate::preferencesWindowController() const
{
    return m_preferencesWindowController;
}

void AppDelegate::setShowingPasswordScreen(bool showing)
{
    // Stored as well as passed on: buildMainMenu() hands the value to commands made later, and the
    // sidebar reads it through its provider.
    m_showingPasswordScreen = showing;
    if (m_menuCommands)
        m_menuCommands->setShowingPasswordScreen(showing);
}

void AppDelegate::loadContactGroupSelectionMenuForButton()
{
    recordStep(QStringLiteral("loadContactGroupSelectionMenu"));
    if (m_groupMenu) {
        m_groupMenu->loadContactGroupSelectionMenu();
        // Selects the entry chosen before once the menu has been loaded again, so a reload at
        // launch or after a restore does not drop the user's group.
        m_groupMenu->reselectMenuItemAfterUpdate(m_groupMenu->selectedEntry());
    }
}

void AppDelegate::updateLaunchCount()
{
    recordStep(QStringLiteral("updateLaunchCount"));
    CrashReporting::updateLaunchCount();
}

void AppDelegate::sendEmailWithSubject(const QString &subject, const QString &body, const QList<QUrl> &fileAttachments,
                                       const QStringList &recipients, bool isHTML, bool shoudCleanupFiles,
                                       std::function<void(bool handedOff)> done)
{
    EmailHandoff::sendEmail(subject, body, fileAttachments, recipients, isHTML, shoudCleanupFiles, std::move(done));
}

void AppDelegate::addItemToTempLocationForCleanup(const QUrl &file)
{
    // A URL that is not a local file names nothing on this computer to remove, so it is ignored.
    if (file.isLocalFile())
        platform::mail::MailHandoff::shared().scheduleCleanup({file.toLocalFile()});
}


void AppDelegate::externalPublicGroupUpdateNotification(const Notification &notification)
{
    if (m_groupMenu)
        m_groupMenu->externalPublicGroupUpdateNotification(notification);
}

void AppDelegate::privateGroupUpdateiCloudNotification(const Notification &notification)
{
    if (m_groupMenu)
        m_groupMenu->privateGroupUpdateCloudNotification(notification);
}

// ---- Window events ----

bool AppDelegate::eventFilter(QObject *watched, QEvent *event)
{
    // When the end has already been decided, the close goes through without another question. When
    // the user cancels, ignore() tells Qt that the close was refused, and returning true keeps the
    // event from the window, so it stays open.
    if (watched == m_window && event->type() == QEvent::Close) {
        if (m_terminating)
            return false;
        // Closing the main window quits, once the store was saved or the user let it go.
        if (applicationShouldTerminate() == TerminateReply::TerminateNow) {
            m_terminating = true;
            checkpointStore();
            recordStep(QStringLiteral("terminate"));
            exitProgram(0);
            return false;
        }
        event->ignore();
        return true;
    }
    // Keeps the lock's cover over the whole area below the menu bar while the window is resized;
    // otherwise a larger window would show uncovered edges. The event still goes on to the window.
    if (m_coverView && watched == m_window && event->type() == QEvent::Resize)
        m_coverView->setGeometry(coverGeometry());
    return QObject::eventFilter(watched, event);
}
