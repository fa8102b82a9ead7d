// The sync pane's part in the move from the older shared store to CloudSync: the notice and its button while
// the older store is on, the question before the move, and the pane's state while the application carries
// the move out.
#include "Mac/Preferences/PreferencesControllerWindowController.h"

#include "AppDelegate.h"
#include "Classes/CloudSyncMoveNote.h"
#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Preferences/CloudAccountDialog.h"
#include "Mac/Shell/PlainTextLabel.h"

#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QDCloudKit/QDCloudServiceAccount.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SettingsFormat.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"

#include <QBoxLayout>
#include <QProgressBar>
#include <QPushButton>

namespace {

const QString LastUpdateTip = QStringLiteral("Last time an iCloud update was received on this device. If sync is taking "
                                             "long, try restarting your iPhone/iPad");

// Reads the stored date on each call, so a label filled with this text shows the date as it was
// then and must be filled again to follow a later import.
QString lastUpdateText()
{
    const QDateTime lastUpdate = dataPlistValues().dateValue(QStringLiteral("iCloudLastUpdateKey"));
    return QStringLiteral("Last Update:  %1").arg(settingsFormatDate(lastUpdate, SettingsDateStyle::Medium));
}

} // namespace

// Called while the sync pane is being built. It must run before updateSyncButtonTitle or
// updateOldStoreMessage, which use these widgets without a null check. Both controls start hidden,
// and those two methods decide when they appear.
void PreferencesControllerWindowController::makeMigrationControls(QWidget *pane, QBoxLayout *layout)
{
    auto *row = new QHBoxLayout;
    m_updateSyncButton = new QPushButton(MigrateButtonTitle, pane);
    m_updateSyncButton->setAccessibleName(MigrateButtonTitle);
    m_updateSyncButton->setAutoDefault(false);
    m_updateSyncButton->hide();
    connect(m_updateSyncButton, &QPushButton::clicked, this, [this] { transferSyncToCloudKitButtonPressed(); });
    row->addWidget(m_updateSyncButton);
    row->addStretch();
    layout->addLayout(row);
    m_oldStoreLastUpdateLabel = new PlainTextLabel(pane);
    m_oldStoreLastUpdateLabel->setWordWrap(true);
    m_oldStoreLastUpdateLabel->setAccessibleDescription(QStringLiteral("Last iCloud update"));
    m_oldStoreLastUpdateLabel->hide();
    layout->addWidget(m_oldStoreLastUpdateLabel);
}

// Fills the message line while the older store is on; updateSyncButtonTitle calls it in that case.
// Without the move notice the line shows the date of the last import. With it, the notice takes
// the line and the date moves to the label beneath.
void PreferencesControllerWindowController::updateOldStoreMessage()
{
    if (!m_showLinkToUpdateCloudKit) {
        m_syncMessageLabel->setText(lastUpdateText());
        m_syncMessageLabel->setToolTip(LastUpdateTip);
        m_updateSyncButton->setVisible(false);
        m_oldStoreLastUpdateLabel->setVisible(false);
        return;
    }
    // Tells which of the two notices applies: once another device has moved, this one is asked to
    // switch over by hand, so the migrate button is hidden rather than offered a second time.
    const bool otherDeviceMoved =
        platform::core::UserDefaults::standardUserDefaults()->boolForKey(QDCloudKitSyncManager::CheckContainerConfirmExistsKey);
    if (otherDeviceMoved) {
        m_syncMessageLabel->setText(
            QStringLiteral("You have switced to the CloudSync system on another device. Please turn off old iCloud "
                           "syncing and switch on CloudSync on this device as well"));
        m_updateSyncButton->setVisible(false);
    } else {
        m_syncMessageLabel->setText(
            QStringLiteral("NEW: Major update to iCloud syncing now available. Migrate to the new CloudSync system on "
                           "all devices, and enjoy faster and more reliable syncing"));
        m_updateSyncButton->setVisible(true);
        // The button can be pressed only while no sync switch is running at the time of this
        // refresh.
        m_updateSyncButton->setEnabled(!m_switchInProgress);
    }
    m_syncMessageLabel->setToolTip(QStringLiteral("Please update your iCloud syncing"));
    // The notice takes the message line; when the last import came stays in sight beneath it.
    m_oldStoreLastUpdateLabel->setText(lastUpdateText());
    m_oldStoreLastUpdateLabel->setToolTip(LastUpdateTip);
    m_oldStoreLastUpdateLabel->setVisible(true);
}

// Where the move puts the data, in the words of the question: the account every computer of the older store is
// to use, or this computer's own cloud file, which no other computer reaches.
QString PreferencesControllerWindowController::migrationDestinationText()
{
    // The address is resolved through the factory, so the text names the service that would really
    // be used. Only when neither a configured address nor the environment variable is present does
    // the text speak of this computer's own file.
    const QString configured = QDCloudServiceAccount::configuredURL();
    const QString url = platform::cloud::CloudServiceFactory::serviceURL(configured);
    if (configured.isEmpty() && qEnvironmentVariableIsEmpty(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable))
        return QStringLiteral("Your data will go to this computer's own cloud file, which your other computers cannot "
                              "reach. Choose Cloud Account… to name the cloud they all use.");
    return QStringLiteral("Your data will go to CloudSync at %1. Your other computers syncing this iCloud folder will be "
                          "asked to switch to it. Choose Cloud Account… to name another.")
        .arg(CloudSyncMoveNote::shareableURL(url).isEmpty() ? url.section(QLatin1Char('?'), 0, 0)
                                                             : CloudSyncMoveNote::shareableURL(url));
}

// Asks before the move and starts it only on Migrate. The question is built anew on each call, so
// the destination it names is the one configured at that moment.
void PreferencesControllerWindowController::transferSyncToCloudKitButtonPressed()
{
    QDLogInfo(QStringLiteral("Preferences: transferSyncToCloudKit - button pressed"));
    platform::ui::AlertSpec spec;
    spec.messageText = MigrateTitle;
    spec.informativeText = QStringLiteral(
        "This will first make a backup of your current data, then turn off iCloud sync and migrate it to the new "
        "CloudSync system.\n\n%1\n\nPlease make sure you do this from the device with the latest data!\n\nDo you want to "
        "continue?").arg(migrationDestinationText());
    spec.buttonTitles = {QStringLiteral("Migrate"), QStringLiteral("Cancel"), CloudAccountButtonTitle};
    // Index 1 is Cancel, so Return does not start the move.
    spec.defaultButtonIndex = 1;
    QPointer<PreferencesControllerWindowController> self(this);
    platform::ui::AlertPresenter::shared().beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
        if (!self)
            return;
        // Index 2 opens the account dialog. Its callback ignores whether the address was taken, so
        // the question returns after Cancel as well as after OK.
        if (result.buttonIndex == 2) {
            // The account is named first; the question comes back with it.
            CloudAccountDialog::beginSheet(self, [self](bool) {
                if (self)
                    self->transferSyncToCloudKitButtonPressed();
            });
            return;
        }
        if (result.buttonIndex != 0)
            return;
        QDLogInfo(QStringLiteral("Preferences: transferSyncToCloudKit - selected Migrate"));
        AppDelegate *app = self->appdelegate();
        if (!app)
            return;
        // CloudSync's own service is what must be reachable: the data goes there.
        platform::core::QDError error;
        // The container is opened and asked before anything changes, so a service out of reach
        // leaves the notice and its button as they were.
        const auto container = QDCloudKitDatabaseInformation::openDefaultContainer(&error);
        if (!container || !container->isReachable()) {
            QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
                QStringLiteral("Connectivity Issue"),
                QStringLiteral("You cannot migrate your data without an internet connection"), self.data());
            return;
        }
        // The notice is withdrawn only after the checks have passed. If the move ends with the
        // older store still on, updateUIForMigrationCloudKitFinished brings it back.
        self->m_showLinkToUpdateCloudKit = false;
        app->startCloudKitMigration();
    });
}

// Locks both sync buttons and closes the window for the time of the move. The buttons stay
// disabled until updateUIForMigrationCloudKitFinished enables them, even if the window is opened
// again meanwhile.
void PreferencesControllerWindowController::updateUIForMigrationCloudKitStart()
{
    m_syncButtonProgressWheel->setVisible(true);
    m_updateSyncButton->setEnabled(false);
    m_syncButton->setEnabled(false);
    close();
}

void PreferencesControllerWindowController::updateUIForMigrationCloudKitFinished()
{
    // A move that ended with the older store still on (nothing was changed) can be tried again.
    if (iCloudEnabledInApp())
        m_showLinkToUpdateCloudKit = true;
    m_syncButtonProgressWheel->setVisible(false);
    // The button is hidden before updateSyncButtonTitle runs, since that call may show it again
    // for a new try. The flag set above must also come before it, because it decides which message
    // is shown.
    m_updateSyncButton->setVisible(false);
    m_updateSyncButton->setEnabled(true);
    updateSyncButtonTitle();
    m_syncButton->setEnabled(true);
}
