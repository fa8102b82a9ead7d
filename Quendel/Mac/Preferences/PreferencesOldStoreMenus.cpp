// The sync pane's repair menus for the older shared store ("iCloud (old)"): with that store on, "iCloud
// Options" resets the shared data from this computer or copies the container into Documents; with no sync on,
// "More Options" recovers the journal from before the switch-on or from this computer's copy of the shared
// store, copies the container, or deletes the shared content. The store controller does the work and tells the
// user of its failures; the pane asks first, turns its wheel meanwhile and names the mode afterwards.
#include "Mac/Preferences/PreferencesControllerWindowController.h"

#include "AppDelegate.h"
#include "SharedAppGlobals.h"
#include "Classes/Backups/QDAutomaticBackupController.h"
#include "Classes/FileViewer.h"
#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"

#include <QFileInfo>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>

using platform::core::QDError;
using platform::core::UserDefaults;
using platform::ui::AlertPresenter;
using platform::ui::AlertSpec;

namespace {

// A question whose safe answer, Cancel, is the default: every repair overwrites or deletes something.
AlertSpec confirmation(const QString &title, const QString &text, const QString &action)
{
    AlertSpec spec;
    spec.messageText = title;
    spec.informativeText = text;
    // The order is part of the contract: the action is button 0 and Cancel is button 1. The sheet
    // callbacks in this file go ahead only on index 0, so swapping the two titles would run a
    // repair on Cancel, and the default index below would then point at the destructive button.
    spec.buttonTitles = {action, QStringLiteral("Cancel")};
    spec.defaultButtonIndex = 1;
    return spec;
}

void logAction(const QString &action)
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("PreferencesAction"),
                                                           {{QStringLiteral("Action"), action}});
}

void logEvent(const QString &name, const QString &key, const QString &value)
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(name, {{key, value}});
}

// The menu as the window's other pop-up menus: under its sender, deleted once closed.
QMenu *makeMenu(QWidget *parent, const QString &title)
{
    auto *menu = new QMenu(title, parent);
    menu->setTitle(title);
    menu->setAccessibleName(title);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    return menu;
}

void popUp(QMenu *menu, QWidget *anchor)
{
    // The point is the anchor's lower left corner in screen coordinates, so the menu hangs below
    // the button. QMenu::popup returns at once instead of waiting for a choice, which is why the
    // menu lives on the heap and deletes itself on closing.
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
}

} // namespace

// Finds the older store's folder in two steps: first the path recorded in the data plist as in
// use, then the path the user chose. Either counts only if it is a directory at this moment, so a
// recorded path whose folder has gone falls through to the chosen one. With neither, the result is
// an empty string, which callers must test for.
QString PreferencesControllerWindowController::oldStoreContainerFolder()
{
    const QString inUse = dataPlistValues().stringValue(CoreDataControllerShared::CloudStorageURLKey);
    if (!inUse.isEmpty() && QFileInfo(inUse).isDir())
        return inUse;
    const QString chosen = CoreDataControllerShared::chosenContainerPath();
    return !chosen.isEmpty() && QFileInfo(chosen).isDir() ? chosen : QString();
}

void PreferencesControllerWindowController::startRepairWheel()
{
    // One repair at a time: the buttons that start another wait for its end.
    m_syncButton->setEnabled(false);
    // There is no null test here, so makeSyncOptionsButton must have run before a repair can
    // start. Each call needs a matching stopRepairWheel on every way out, or both buttons stay
    // disabled.
    m_syncOptionsButton->setEnabled(false);
    m_syncButtonProgressWheel->setVisible(true);
}

void PreferencesControllerWindowController::stopRepairWheel()
{
    m_syncButtonProgressWheel->setVisible(false);
    m_syncButton->setEnabled(true);
    m_syncOptionsButton->setEnabled(true);
    // A repair may have replaced the store or switched the older store off.
    updateSyncButtonTitle();
}

// Shared path of the repairs that need only a question and a completion: show the sheet, and on
// button 0 turn the wheel and hand `start` the store controller with a completion callback.
// `start` must see to it that the callback is called on success and on failure alike, since
// nothing else here stops the wheel. `name` serves only the log line.
void PreferencesControllerWindowController::runConfirmedRepair(
    const AlertSpec &spec, const QString &name,
    std::function<void(CoreDataControllerMac &, std::function<void(const QDError &)>)> start)
{
    // The sheet and the repair both end later than this call, and the window may be gone by then.
    // The guarded pointer turns null in that case, so each callback tests it before touching the
    // pane.
    QPointer<PreferencesControllerWindowController> self(this);
    AlertPresenter::shared().beginSheet(spec, this, [self, name, start](const platform::ui::AlertResult &result) {
        if (!self || result.buttonIndex != 0)
            return;
        AppDelegate *app = self->appdelegate();
        // The controller is looked up after the answer, not when the sheet opens, so the repair
        // runs on the one the application holds at that time. With none, the method leaves before
        // the wheel starts and there is nothing to undo.
        const std::shared_ptr<CoreDataControllerMac> controller = app ? app->coreDataController() : nullptr;
        if (!controller)
            return;
        self->startRepairWheel();
        start(*controller, [self, name](const QDError &error) {
            // The error is logged before the window is tested, so a failure leaves its trace even
            // when the preferences window was destroyed during the repair.
            if (!error.isNull())
                QDLogError(QStringLiteral("🚨🚨 Preferences: %1 - %2 🚨🚨").arg(name, error.toString()));
            if (self)
                self->stopRepairWheel();
        });
    });
}

// Builds the menu shown while the button title begins with "iCloud"; showSyncOptionsMenuWithSender
// makes that choice. The sender only decides where the menu opens, and a null sender falls back to
// the sync button. Passing `this` as context ties each action's lambda to the window's lifetime.
void PreferencesControllerWindowController::showCloudResetOptionsWithSender(QWidget *sender)
{
    logAction(QStringLiteral("iCloudOptions"));
    QMenu *menu = makeMenu(this, CloudOptionsMenuTitle);
    menu->addAction(QStringLiteral("Reset iCloud Data"), this, [this] { resetiCloudSelection(); });
    menu->addAction(QStringLiteral("Copy iCloud Data"), this, [this] { copyMobileDocumentsSelected(); });
    popUp(menu, sender ? sender : m_syncButton);
}

// The counterpart for the title "None". It offers recovery and deletion instead of a reset, and
// shares the copy action with the other menu, so a change to copyMobileDocumentsSelected affects
// both modes.
void PreferencesControllerWindowController::showCloudDeleteResetCopyOptionsWithSender(QWidget *sender)
{
    logAction(QStringLiteral("iCloudOptionsOff"));
    QMenu *menu = makeMenu(this, MoreOptionsMenuTitle);
    menu->addAction(QStringLiteral("Recover pre-iCloud Data"), this, [this] { recoverPreCloudSelected(); });
    menu->addAction(QStringLiteral("Recover iCloud Data"), this, [this] { recoverLocalCloudSelected(); });
    menu->addAction(QStringLiteral("Copy iCloud Data"), this, [this] { copyMobileDocumentsSelected(); });
    menu->addAction(QStringLiteral("Delete iCloud Data"), this, [this] { nukeCloudSelected(); });
    popUp(menu, sender ? sender : m_syncButton);
}

void PreferencesControllerWindowController::resetiCloudSelection()
{
    logAction(QStringLiteral("ResetICloud"));
    const AlertSpec spec = confirmation(
        QStringLiteral("Reset iCloud"),
        QStringLiteral("Do you want to reset your Quendel iCloud database, for all devices, with data from this device?"
                       "\n\nPlease note: you should turn off iCloud from within Quendel on any other device, including "
                       "iPhones and iPads"),
        QStringLiteral("Yes"));
    runConfirmedRepair(spec, QStringLiteral("resetiCloudSelection"),
                       [](CoreDataControllerMac &controller, std::function<void(const QDError &)> done) {
                           // Logged inside the start function rather than beside logAction above,
                           // so "Start" is recorded only for a reset that was confirmed and has a
                           // controller, while "ResetICloud" also counts the sheets that were
                           // cancelled.
                           logEvent(QStringLiteral("Preferences-ResetCloud"), QStringLiteral("State"),
                                    QStringLiteral("Start"));
                           // `done` is copied into the inner callback because it is called from
                           // there before the second event is logged. The "Finished" event marks
                           // the end of the attempt whatever the error was; the error itself is
                           // logged by `done`.
                           controller.resetCloudDatabaseFromCloudOptionsWithBlock([done](const QDError &error) {
                               done(error);
                               logEvent(QStringLiteral("Preferences-ResetCloud"), QStringLiteral("State"),
                                        QStringLiteral("Finished"));
                           });
                       });
}

void PreferencesControllerWindowController::rebuildiCloudSelection()
{
    logAction(QStringLiteral("RebuildICloud"));
    const AlertSpec spec = confirmation(QStringLiteral("Reset iCloud"),
                                      QStringLiteral("Do you want to rebuild your Quendel data from iCloud?"),
                                      QStringLiteral("Yes"));
    runConfirmedRepair(spec, QStringLiteral("rebuildiCloudSelection"),
                       [](CoreDataControllerMac &controller, std::function<void(const QDError &)> done) {
                           // No event follows the rebuild, so the completion goes straight to the
                           // controller and is moved rather than wrapped. The same holds for the
                           // two recoveries further down.
                           controller.rebuildDatabaseFromCloudWithBlock(std::move(done));
                       });
}

// The copy has no confirmation sheet, so it does not go through runConfirmedRepair and repeats
// that method's controller lookup and wheel handling itself. Its completion also differs, carrying
// the folder that was made besides the error.
void PreferencesControllerWindowController::copyMobileDocumentsSelected()
{
    logAction(QStringLiteral("CopyCloudData"));
    AppDelegate *app = appdelegate();
    const std::shared_ptr<CoreDataControllerMac> controller = app ? app->coreDataController() : nullptr;
    if (!controller)
        return;
    QDLogInfo(QStringLiteral("Preferences: copyMobileDocumentsSelected"));
    // The copy goes to a folder whose name only the store controller makes: nothing the user keeps in
    // Documents under the container's own name is removed or written over.
    QPointer<PreferencesControllerWindowController> self(this);
    // The wheel starts before the request is handed over. If the completion came back immediately
    // and the wheel were started afterwards, it would turn on with both buttons disabled and
    // nothing left to stop it.
    startRepairWheel();
    controller->copyContainerToSandboxWithBlock([self](const QString &copyFolder, const QDError &error) {
        if (self)
            self->stopRepairWheel();
        if (!error.isNull()) {
            QDLogError(QStringLiteral("🚨🚨 Preferences: copyMobileDocumentsSelected - %1 🚨🚨").arg(error.toString()));
            // Nothing was copied: the user hears why rather than seeing the wheel stop.
            QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Error"),
                                                                 error.localizedDescription(), self);
            return;
        }
        QDLogInfo(QStringLiteral("Preferences: copyMobileDocumentsSelected - copied to %1").arg(copyFolder));
        // An empty folder name without an error opens nothing; the wheel has already stopped by
        // then.
        if (!copyFolder.isEmpty())
            FileViewer::openFolder(copyFolder);
    });
}

// Opens the container itself, not a copy of it. When oldStoreContainerFolder finds no existing
// directory, only the log line with an empty path remains.
void PreferencesControllerWindowController::openMobileDocumentsSelected()
{
    const QString folder = oldStoreContainerFolder();
    QDLogInfo(QStringLiteral("Preferences: openMobileDocumentsSelected - %1").arg(folder));
    if (!folder.isEmpty())
        FileViewer::openFolder(folder);
}

// The question is put first because the recovery replaces the current data. Everything after the
// answer, from the wheel to the error log, is runConfirmedRepair's; this method supplies only the
// texts and the controller call.
void PreferencesControllerWindowController::recoverPreCloudSelected()
{
    logAction(QStringLiteral("RecoverPreCloudData"));
    const AlertSpec spec = confirmation(QStringLiteral("Recover pre-iCloud Data"),
                                      QStringLiteral("This will replace your current data on this device with the backup that was "
                                          "made before you synced this device to iCloud. Are you sure you want to do "
                                          "this?"),
                                      QStringLiteral("Recover"));
    runConfirmedRepair(spec, QStringLiteral("recoverPreCloudSelected"),
                       [](CoreDataControllerMac &controller, std::function<void(const QDError &)> done) {
                           controller.recoverCloudDataWithBlock(std::move(done));
                       });
}

void PreferencesControllerWindowController::recoverLocalCloudSelected()
{
    logAction(QStringLiteral("RecoverLocalCloudData"));
    const AlertSpec spec = confirmation(QStringLiteral("Recover iCloud Data"),
                                      QStringLiteral("This will replace your current data on this device with an attempted "
                                          "recovery of data from iCloud. Use this only if you have lost data "
                                          "recently\n\n Are you sure you want to do this?"),
                                      QStringLiteral("Recover"));
    runConfirmedRepair(spec, QStringLiteral("recoverLocalCloudSelected"),
                       [](CoreDataControllerMac &controller, std::function<void(const QDError &)> done) {
                           controller.attemptDeepRecoveryWithOption(0, std::move(done));
                       });
}

// Runs its own sheet instead of runConfirmedRepair, because the deletion needs steps around it
// that the shared path lacks: automatic backups are held off before it starts, and success ends
// with a message of its own. The checks are the same: button 0, a living window and a store
// controller.
void PreferencesControllerWindowController::nukeCloudSelected()
{
    logAction(QStringLiteral("DeleteCloudData"));
    const AlertSpec spec = confirmation(QStringLiteral("Delete iCloud Data"),
                                      QStringLiteral("This will delete all your Quendel data from your iCloud account. You should "
                                          "make sure iCloud sync option is turned off on all other devices running "
                                          "Quendel.\n\nAre you sure you want to do this?"),
                                      QStringLiteral("Delete"));
    QPointer<PreferencesControllerWindowController> self(this);
    AlertPresenter::shared().beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
        if (!self || result.buttonIndex != 0)
            return;
        AppDelegate *app = self->appdelegate();
        const std::shared_ptr<CoreDataControllerMac> controller = app ? app->coreDataController() : nullptr;
        if (!controller)
            return;
        logEvent(QStringLiteral("Preferences: Delete iCloud"), QStringLiteral("Start"), QStringLiteral("Yes"));
        self->startRepairWheel();
        // Backups wait while the shared data goes: a backup taken now would be of a half-deleted state.
        UserDefaults::standardUserDefaults()->setBool(true, QDAutomaticBackupController::TemporaryDisableKey);
        controller->nukeCloudContainerWithBlock([self](const QDError &error) {
            // Cleared before anything depends on the window or the result, so the hold on backups
            // ends after a failure and after the window has been closed as well. The key is
            // removed rather than set to false, which leaves no entry behind in the defaults.
            UserDefaults::standardUserDefaults()->removeObjectForKey(QDAutomaticBackupController::TemporaryDisableKey);
            if (self)
                self->stopRepairWheel();
            if (error.isNull()) {
                const QString title = QStringLiteral("iCloud Deleted");
                const QString message = QStringLiteral("Please wait 2 minutes or more before connecting to iCloud again");
                // The advice to wait matters even if the preferences window is gone, so the alert
                // then appears without a parent instead of being dropped.
                if (self)
                    QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(title, message, self.data());
                else
                    QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(title, message);
            } else {
                QDLogError(QStringLiteral("🚨🚨 Preferences: nukeCloudSelected - %1 🚨🚨").arg(error.toString()));
            }
            logEvent(QStringLiteral("Preferences: Delete iCloud"), QStringLiteral("Finished"),
                     error.isNull() ? QStringLiteral("Yes") : QStringLiteral("NO"));
        });
    });
}
