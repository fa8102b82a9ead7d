// The Sync tab's "iCloud (old)" road: choosing the container folder, the store controller's questions and
// the end of the switch-on.
#include "Mac/Preferences/PreferencesControllerWindowController.h"

#include "AppDelegate.h"
#include "SharedAppGlobals.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/SettingsServices.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/StandardPaths.h"
#include "platform/store/UbiquitousStore.h"
#include "platform/ui/AlertPresenter.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressBar>
#include <QPushButton>

using platform::ui::AlertPresenter;
using platform::ui::AlertSpec;

namespace {

// Hands the store controller's requests to the window while it exists.
class OldStoreViewDelegate : public CoreDataControllerViewDelegate
{
public:
    explicit OldStoreViewDelegate(PreferencesControllerWindowController *window) : m_window(window) {}

    // Both questions come through here because the store controller decides which one fits. A
    // request that arrives after the window is gone is dropped: nothing is asked and the
    // controller gets no answer.
    void askSyncWithExistingData() override
    {
        if (m_window)
            m_window->askSyncWithExistingData();
    }
    void askSyncWithNoData() override
    {
        if (m_window)
            m_window->askSyncWithNoData();
    }

private:
    // Does not own the window. The window holds this delegate through a shared pointer, so the way
    // back has to be a pointer that becomes null when the window is destroyed.
    QPointer<PreferencesControllerWindowController> m_window;
};

// Shown when a folder has been chosen but the store controller still reports the store as
// unavailable.
const QString NotAvailableOnDeviceMessage = QStringLiteral(
    "iCloud is not available. Check if you have signed in to your iCloud account in the Settings app, and have "
    "enabled Documents and Data.");

} // namespace

bool PreferencesControllerWindowController::isOldICloudAvailable()
{
    // The store controller keeps the journal in a chosen shared folder; only the test environment has none.
    return !platform::core::StandardPaths::isUITest();
}

// Returns as soon as the folder dialog is open. The rest happens in the dialog's finished handler,
// which stores the folder, makes sure it has an identity, tests availability and only then raises
// the switch flag and calls actualCloudCheck().
void PreferencesControllerWindowController::turnOniCloudSyncSeleted()
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("PreferencesAction"),
                                                           {{QStringLiteral("Action"), QStringLiteral("iCloudTurnOn")}});
    AppDelegate *app = appdelegate();
    // Without a store controller nothing could carry out the switch, so the user is not asked for
    // a folder at all.
    if (!app || !app->coreDataController())
        return;
    // Signing in is choosing the folder: the folder chosen before is offered first.
    QString start = SharedSettingController::environment()->ubiquityContainerPath(QDSettingsKeys::UbiquityContainerIdentifier);
    // A remembered folder may since have been removed or be on a volume that is not mounted. The
    // dialog then starts in the home folder.
    if (start.isEmpty() || !QFileInfo(start).isDir())
        start = QDir::homePath();
    auto *dialog = new QFileDialog(this, ChooseOldStoreFolderTitle, start);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Blocks this window only. open() does not wait, so code after it would run before the user
    // has chosen.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The handler runs at an unknown later time, so it tests this guarded pointer before touching
    // the window.
    QPointer<PreferencesControllerWindowController> self(this);
    connect(dialog, &QDialog::finished, this, [self, dialog](int result) {
        if (!self)
            return;
        const QStringList chosen = dialog->selectedFiles();
        // In directory mode selectedFiles() can name the current directory even when the user
        // picked nothing, so the result code is tested too. Rejected with "/home/a" listed gives
        // an empty string; accepted with the same list gives "/home/a".
        const QString folder = result == QDialog::Accepted && !chosen.isEmpty() ? chosen.first() : QString();
        // Cancel leaves everything as it was and says nothing.
        if (folder.isEmpty())
            return;
        {
            SettingsEnvironment::setUbiquityContainerFolder(folder);
            // A folder without an account identity gets one: this is the account the user's machines share.
            if (CoreDataControllerShared::ubiquityIdentityToken(folder).isEmpty()) {
                platform::core::QDError error;
                // A failure here is only logged and the handler goes on; the availability test
                // below decides whether the switch-on proceeds.
                if (!platform::store::UbiquitousStore::createIdentityFile(folder, &error))
                    QDLogError(QStringLiteral("🚨🚨 Preferences: the shared folder cannot be used: %1 🚨🚨")
                                   .arg(error.toString()));
            }
        }
        // Looked up again instead of captured, because the application object or its controller
        // may have changed while the dialog was open.
        AppDelegate *app = self->appdelegate();
        if (!app || !app->coreDataController())
            return;
        if (!app->coreDataController()->iCloudAvailableOnDevice()) {
            QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Error"), NotAvailableOnDeviceMessage,
                                                                 self);
            return;
        }
        // Raised only once every early return is behind, so none of them has to lower it again.
        // From here each way out must do so.
        self->setSwitchInProgress(true);
        self->actualCloudCheck();
    });
    dialog->open();
}

// Starts the switch-on but does not wait for it. It ends in one of three ways: the restore
// notification arrives, the user declines the controller's question, or the store proves
// unavailable right after the start.
void PreferencesControllerWindowController::actualCloudCheck()
{
    AppDelegate *app = appdelegate();
    const std::shared_ptr<CoreDataControllerMac> controller = app ? app->coreDataController() : nullptr;
    if (!controller) {
        // The caller has already raised the flag, so it must be lowered even though nothing was
        // started.
        setSwitchInProgress(false);
        return;
    }
    QPointer<PreferencesControllerWindowController> self(this);
    // The switch-on ends with the new main context: the pane then names the mode and is usable again.
    m_oldStoreRestoreObserver = platform::core::ScopedObserver(
        CoreDataControllerShared::RestoreDBNotification, nullptr, [self](const platform::core::Notification &) {
            if (!self)
                return;
            QDLogInfo(QStringLiteral("Preferences: databaseRestoredNotification called"));
            self->m_oldStoreRestoreObserver.reset();
            self->setSwitchInProgress(false);
            self->updateSyncButtonTitle();
        });
    // Observer and delegate are both in place before the controller is started, so that a question
    // or a notification sent during that call is not missed. The member keeps the delegate alive
    // after this method returns.
    m_oldStoreDelegate = std::make_shared<OldStoreViewDelegate>(this);
    controller->setViewDelegate(m_oldStoreDelegate);
    m_syncButtonProgressWheel->setVisible(true);
    controller->turnOnCloudInAppForEventChange(false);
    // When the store is unavailable the switch-on is given up here: the observer is dropped and
    // the pane is released.
    if (!controller->iCloudAvailableOnDevice()) {
        m_oldStoreRestoreObserver.reset();
        setSwitchInProgress(false);
    }
}

// Reached through the view delegate while the switch flag is up. The sheet answers later: index 0
// is Yes, and index 1 or any other value counts as Cancel.
void PreferencesControllerWindowController::askSyncWithExistingData()
{
    AlertSpec spec;
    spec.messageText = QStringLiteral("Sync with Existing Data?");
    spec.informativeText = SharedSettingController::sharedSettings().messageForExistingCloudSyncWithKVSDate();
    spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("Cancel")};
    // Yes replaces this computer's journal by the shared one: Return does not choose it.
    spec.defaultButtonIndex = 1;
    QPointer<PreferencesControllerWindowController> self(this);
    AlertPresenter::shared().beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
        if (!self)
            return;
        AppDelegate *app = self->appdelegate();
        const std::shared_ptr<CoreDataControllerMac> controller = app ? app->coreDataController() : nullptr;
        // A controller that vanished while the sheet was open is treated like Cancel, even if the
        // answer was Yes.
        if (result.buttonIndex != 0 || !controller) {
            // With the switch abandoned, a later database restore must not run the ending meant
            // for this one. The flag is lowered before close(), because a running switch keeps the
            // window from closing.
            self->m_oldStoreRestoreObserver.reset();
            self->setSwitchInProgress(false);
            self->close();
            return;
        }
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("Preferences-askSyncWithExistingData"), {});
        // The flag stays up after Yes; the restore observer set in actualCloudCheck() lowers it
        // once the new store is in place.
        controller->fetchExistingDataFromiCloud();
    });
}

// The counterpart for a shared folder without data: Yes sends the local data up instead of
// fetching. Cancel and a missing controller are handled as in askSyncWithExistingData().
void PreferencesControllerWindowController::askSyncWithNoData()
{
    AlertSpec spec;
    spec.messageText = QStringLiteral("First Time iCloud Sync");
    spec.informativeText = QStringLiteral(
        "Please note: this is the old iCloud syncing system. We recommend that you switch to using the more reliable "
        "CloudSync system instead.\n\nSyncing with iCloud (old) will migrate your local data from this device to iCloud "
        "storage. This might take a few minutes\n\nIf you synced your data to iCloud (old) from another device running "
        "Quendel in the past few minutes, you should cancel and try later\n\nDo you wish to continue?");
    spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("Cancel")};
    QPointer<PreferencesControllerWindowController> self(this);
    AlertPresenter::shared().beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
        if (!self)
            return;
        AppDelegate *app = self->appdelegate();
        const std::shared_ptr<CoreDataControllerMac> controller = app ? app->coreDataController() : nullptr;
        if (result.buttonIndex != 0 || !controller) {
            self->m_oldStoreRestoreObserver.reset();
            self->setSwitchInProgress(false);
            self->close();
            return;
        }
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("Preferences-askSyncWithEmptyData"), {});
        // As with the fetch, the pane is released by the restore observer and not here.
        controller->syncToiCloudFirstTime();
    });
}

void PreferencesControllerWindowController::turnOffICloudSelected()
{
    QDLogInfo(QStringLiteral("Preferences: turnOffICloudSelected"));
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("PreferencesAction"),
                                                           {{QStringLiteral("Action"), QStringLiteral("iCloudTurnOff")}});
    AppDelegate *app = appdelegate();
    const std::shared_ptr<CoreDataControllerMac> controller = app ? app->coreDataController() : nullptr;
    // Leaves before the activity indicator and the switch flag are set, so there is nothing to
    // undo.
    if (!controller)
        return;
    SharedAppGlobals::sharedAppGlobals().showNetworkActivityIndicator();
    setSwitchInProgress(true);
    QPointer<PreferencesControllerWindowController> self(this);
    // The controller tells the user how it ended ("iCloud Turned Off", or why nothing changed); the pane
    // then shows the mode as it is.
    controller->turnOffCloudSyncAndMoveDataToLocalForCloudKitTransfer(false, [self](const platform::core::QDError &) {
        QDLogInfo(QStringLiteral("Preferences: Preferences: finish turnOffCloudSyncAndMoveDataToLocalWithBlock"));
        // Comes before the window test because the indicator belongs to the application: it has to
        // be switched off even when the window was destroyed in the meantime.
        SharedAppGlobals::sharedAppGlobals().hideNetworkActivityIndicator();
        if (!self)
            return;
        // Runs for success and failure alike; the error argument is ignored, and the title is
        // refreshed afterwards in both cases.
        self->setSwitchInProgress(false);
        self->updateSyncButtonTitle();
    });
}
