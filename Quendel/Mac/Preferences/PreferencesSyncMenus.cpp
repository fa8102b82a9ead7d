// The sync pane's maintenance menu for CloudSync: a manual sync, the two change viewers, the diagnostic
// e-mail to support and the deletion of the cloud data. Alt+click on the sync button opens it, as does the
// small menu button beside it (window managers often keep Alt+click for moving windows).
#include "Mac/Preferences/PreferencesControllerWindowController.h"

#include "AppDelegate.h"
#include "SharedAppGlobals.h"
#include "Classes/Backups/QDAutomaticBackupController.h"
#include "Classes/QDAlertDisplayMac.h"
#include "Mac/CloudSync/MacPreferencesIncomingCloudKitController.h"
#include "Mac/CloudSync/MacPreferencesOutgoingCloudKitController.h"

#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/Infra/QDFileLogger.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Infra/QDLogging.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>

using platform::core::QDError;
using platform::core::UserDefaults;

namespace {

void logAction(const QString &action)
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("PreferencesAction"),
                                                           {{QStringLiteral("Action"), action}});
}

// Keeps the modifiers of the last press on the sync button, which the click signal does not carry.
class ClickModifiersFilter : public QObject
{
public:
    // The filter writes through the pointer and does not own it, so the target must outlive the
    // filter. The parent passed in is the sync button, which deletes the filter along with itself.
    ClickModifiersFilter(QObject *parent, Qt::KeyboardModifiers *target) : QObject(parent), m_target(target) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Press and release both store their modifiers, so the value in place when the click
        // signal arrives is from the release. A key press clears it: after an Alt+click, pressing
        // the button with the space bar would otherwise still look like an Alt+click. The cast
        // holds because both event types tested are mouse events.
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)
            *m_target = static_cast<QMouseEvent *>(event)->modifiers();
        else if (event->type() == QEvent::KeyPress)
            *m_target = {};
        // The base class returns false, so the button still receives the event; the filter only
        // listens.
        return QObject::eventFilter(watched, event);
    }

private:
    Qt::KeyboardModifiers *m_target;
};

} // namespace

// Creates the small menu button and sets up the recording of modifiers for the sync button. The
// sync button must exist already, since the filter is installed on it and becomes its child. The
// new button starts hidden; updateSyncOptionsButton shows it once the title tells which mode is
// on.
void PreferencesControllerWindowController::makeSyncOptionsButton(QWidget *pane, QBoxLayout *row)
{
    m_syncButton->installEventFilter(new ClickModifiersFilter(m_syncButton, &m_syncClickModifiers));
    m_syncOptionsButton = new QPushButton(QStringLiteral("⋯"), pane);
    m_syncOptionsButton->setAccessibleName(SyncOptionsButtonName);
    m_syncOptionsButton->setToolTip(QStringLiteral("More options (also Alt-click on the sync button)"));
    // In a dialog an auto-default button can be pressed by Return; this one should open its menu
    // only when it is used directly.
    m_syncOptionsButton->setAutoDefault(false);
    m_syncOptionsButton->setMaximumWidth(36);
    m_syncOptionsButton->hide();
    connect(m_syncOptionsButton, &QPushButton::clicked, this,
            [this] { showSyncOptionsMenuWithSender(m_syncOptionsButton); });
    row->addWidget(m_syncOptionsButton);
}

// Shows the menu button for just those titles that showSyncOptionsMenuWithSender has a menu for.
// The two lists must be changed together, or the button would appear and do nothing, or stay
// hidden although a menu exists. The early return allows calls made before makeSyncOptionsButton.
void PreferencesControllerWindowController::updateSyncOptionsButton()
{
    if (!m_syncOptionsButton)
        return;
    const QString title = m_syncButton->text();
    m_syncOptionsButton->setVisible(title == QStringLiteral("CloudSync") || title.startsWith(QLatin1String("iCloud"))
                                    || title == QStringLiteral("None"));
}

// The sync button's text stands for the mode: "iCloud (old)" starts with "iCloud" and leads to the
// reset menu, "CloudSync" to the maintenance menu and "None" to the recovery menu. For any other
// text no menu opens and the result is false, which lets the caller tell the two cases apart.
// Renaming a title therefore means changing these comparisons too.
bool PreferencesControllerWindowController::showSyncOptionsMenuWithSender(QWidget *sender)
{
    const QString title = m_syncButton->text();
    if (title.startsWith(QLatin1String("iCloud"))) {
        showCloudResetOptionsWithSender(sender);
        return true;
    }
    if (title == QStringLiteral("CloudSync")) {
        showCloudKitResetOptionsWithSender(sender);
        return true;
    }
    if (title == QStringLiteral("None")) {
        showCloudDeleteResetCopyOptionsWithSender(sender);
        return true;
    }
    return false;
}

// Each entry calls one method of this window, with the window as context so that no action
// outlives it. The deletion stands last behind a separator, and its dots announce the question
// that nukeCloudKitDataSelected asks before doing anything.
void PreferencesControllerWindowController::showCloudKitResetOptionsWithSender(QWidget *sender)
{
    logAction(QStringLiteral("iCloudOptions-CloudKit"));
    auto *menu = new QMenu(CloudKitOptionsMenuTitle, this);
    menu->setAccessibleName(CloudKitOptionsMenuTitle);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(QStringLiteral("Refresh Data"), this, [this] { refreshCloudKitSelection(); });
    menu->addAction(QStringLiteral("View Incoming Data"), this, [this] { viewIncomingDataSelected(); });
    menu->addAction(QStringLiteral("View Outgoing Data"), this, [this] { viewOutgoingDataSelected(); });
    menu->addAction(QStringLiteral("Email Diagnostic Data"), this, [this] { emailDiagnosticDataSelected(); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Delete CloudSync Data…"), this, [this] { nukeCloudKitDataSelected(); });
    QWidget *anchor = sender ? sender : m_syncButton;
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
}

void PreferencesControllerWindowController::refreshCloudKitSelection()
{
    logAction(QStringLiteral("RefreshCloudKit"));
    AppDelegate *app = appdelegate();
    // The cast yields null both when there is no manager and when the manager is of another type.
    // In either case the method returns before the wheel is shown, so no wheel is left turning.
    const auto manager = std::dynamic_pointer_cast<QDCloudKitSyncManager>(app ? app->cloudKitSyncManager() : nullptr);
    if (!manager)
        return;
    m_syncButtonProgressWheel->setVisible(true);
    QPointer<PreferencesControllerWindowController> self(this);
    manager->setupOperationsForManualSyncTriggerWithCompletionHandler([self] {
        // The completion may arrive on another thread, and widgets may be touched only on the main
        // one. The window is tested inside the dispatched block, because it could still go away
        // between the completion and the block's turn.
        platform::core::dispatchAsyncMain([self] {
            if (self) {
                self->m_syncButtonProgressWheel->setVisible(false);
                // The dates the refresh moved are shown at once, not only when the pane is opened again.
                if (SharedSettingController::sharedSettings().isCloudKitEnabled())
                    self->setupCloudKitLabelsWithVisible(true);
            }
            SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("Preferences-ResetCloud"),
                                                                   {{QStringLiteral("State"), QStringLiteral("Finished")}});
        });
    });
}

void PreferencesControllerWindowController::viewIncomingDataSelected()
{
    // The member keeps the viewer alive after this method returns, while its sheet is open.
    // Opening the viewer again builds a new controller and destroys the previous one.
    m_incomingCloudKitController = std::make_unique<MacPreferencesIncomingCloudKitController>();
    m_incomingCloudKitController->beginSheet(this);
}

// Unlike the incoming viewer, this one is given the application's managed object context, or null
// when there is no application delegate.
void PreferencesControllerWindowController::viewOutgoingDataSelected()
{
    AppDelegate *app = appdelegate();
    m_outgoingCloudKitController =
        std::make_unique<MacPreferencesOutgoingCloudKitController>(app ? app->managedObjectContext() : nullptr);
    m_outgoingCloudKitController->beginSheet(this);
}

// Collects up to three files for the support mail: the current incoming log, the current main log
// and a fresh dump of the process items. A source that is absent is passed over, so the list may
// be shorter or empty and the mail can still be sent.
QList<QUrl> PreferencesControllerWindowController::diagnosticAttachments()
{
    QStringList paths;
    if (const auto incoming = SharedSettingController::sharedSettings().incomingLogger())
        paths << incoming->currentLogFilePath();
    if (const auto main = QDLogging::qdFileLogger())
        paths << main->currentLogFilePath();
    AppDelegate *app = appdelegate();
    if (const platform::store::ContextPtr context = app ? app->managedObjectContext() : nullptr) {
        QString dump;
        // performAndWait runs the block on the context's own terms and returns only when it is
        // done. That makes it sound to capture `dump` by reference and to read it on the next
        // line.
        context->performAndWait([&] { dump = QDCloudProcessItem::dumpProcessItemsToFilePathWithMOC(context.get()); });
        paths << dump;
    }
    QList<QUrl> attachments;
    for (const QString &path : paths) {
        // This final test covers all sources at once: a log path that has no file yet, or a dump
        // that returned an empty path, is dropped here instead of becoming a broken attachment.
        if (!path.isEmpty() && QFileInfo(path).isFile())
            attachments << QUrl::fromLocalFile(path);
    }
    return attachments;
}

// The public records are logged before diagnosticAttachments gathers the files, so the order of
// these steps lets that line go ahead of the attached log. Without a sync manager the line has no
// records, and the mail is still prepared as long as there is an application delegate.
void PreferencesControllerWindowController::emailDiagnosticDataSelected()
{
    AppDelegate *app = appdelegate();
    const auto manager = std::dynamic_pointer_cast<QDCloudKitSyncManager>(app ? app->cloudKitSyncManager() : nullptr);
    const QStringList publicRecords = manager ? manager->getPublicRecordAndDeviceInfo() : QStringList();
    if (publicRecords.isEmpty())
        QDLogInfo(QStringLiteral("CloudKitOptions: Email Diagnostic Data selected"));
    else
        QDLogInfo(QStringLiteral("CloudKitOptions: Email Diagnostic Data selected - %1")
                      .arg(publicRecords.join(QLatin1Char(','))));
    if (!app)
        return;
    app->sendEmailWithSubject(DiagnosticMailSubject, SharedSettingController::sharedSettings().signatureForSupportEmail(),
                              diagnosticAttachments(), {AppDelegate::ProblemReportAddress}, false, false);
}

// Asks first, then deletes the cloud data through the sync manager. The completion works in two
// stages: the event and the hold on backups are dealt with at once, while everything that touches
// the window is sent to the main thread. Only the wheel shows that the deletion is running; the
// buttons are not disabled as they are for the older store's repairs.
void PreferencesControllerWindowController::nukeCloudKitDataSelected()
{
    logAction(QStringLiteral("DeleteCloudData-CloudKit"));
    platform::ui::AlertSpec spec;
    spec.messageText = QStringLiteral("Delete CloudSync Data");
    spec.informativeText =
        QStringLiteral("This will delete all your Quendel data from your CloudSync account. You should make sure "
                       "CloudSync  option is turned off on all other devices running Quendel.\n\nAre you sure you want "
                       "to do this?");
    spec.buttonTitles = {QStringLiteral("Delete"), QStringLiteral("Cancel")};
    spec.defaultButtonIndex = 1;
    QPointer<PreferencesControllerWindowController> self(this);
    platform::ui::AlertPresenter::shared().beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
        if (!self || result.buttonIndex != 0)
            return;
        AppDelegate *app = self->appdelegate();
        const auto manager =
            std::dynamic_pointer_cast<QDCloudKitSyncManager>(app ? app->cloudKitSyncManager() : nullptr);
        if (!manager)
            return;
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("Preferences: Delete CloudKit"),
                                                               {{QStringLiteral("Start"), QStringLiteral("Yes")}});
        self->m_syncButtonProgressWheel->setVisible(true);
        // Backups wait while the cloud data goes: a backup taken now would be of a half-switched state.
        UserDefaults::standardUserDefaults()->setBool(true, QDAutomaticBackupController::TemporaryDisableKey);
        manager->deleteCloudKitContainerWithCompletionHandler([self](const QDError &error) {
            SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
                QStringLiteral("Preferences: Delete CloudKit"),
                {{QStringLiteral("Finished"), error.isNull() ? QStringLiteral("Yes") : QStringLiteral("NO")}});
            // Done outside the dispatched block and before any test of the window, so backups
            // resume after success or failure even if the window no longer exists.
            UserDefaults::standardUserDefaults()->removeObjectForKey(QDAutomaticBackupController::TemporaryDisableKey);
            platform::core::dispatchAsyncMain([self, error] {
                if (!self)
                    return;
                self->m_syncButtonProgressWheel->setVisible(false);
                if (!error.isNull()) {
                    // The error is captured by value, since the block runs after the completion
                    // has returned. An error without a description gets a general sentence, so the
                    // alert always has a reason in front of the advice to try later.
                    const QString reason = error.localizedDescription();
                    QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
                        QStringLiteral("Could not delete CloudSync Data"),
                        (reason.isEmpty() ? QStringLiteral("The CloudSync data could not be deleted.") : reason) +
                            QStringLiteral("\n\nYour data is still in CloudSync. Please try again later."),
                        self);
                    // Leaving here keeps the application from being told that sync is off: after a
                    // failed deletion the mode must stay as it was. cloudKitSwitchedOffByDeletion
                    // is reached only without an error.
                    return;
                }
                if (AppDelegate *app = self->appdelegate())
                    app->cloudKitSwitchedOffByDeletion();
                QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
                    QStringLiteral("CloudSync Data Deleted"),
                    QStringLiteral("Please wait a minute or more before connecting to CloudSync again"), self);
            });
        });
    });
}
