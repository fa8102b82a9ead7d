#pragma once

#include "Mac/Preferences/DisplayPreferences.h"

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

namespace platform::core {
class QDError;
}
namespace platform::cloud {
enum class AccountStatus : int;
}
namespace platform::ui {
struct AlertSpec;
}

class AppDelegate;
class CoreDataControllerMac;
class CoreDataControllerViewDelegate;
class MacPreferencesIncomingCloudKitController;
class MacPreferencesOutgoingCloudKitController;
class QBoxLayout;
class Person;
class BackupsPreferencesPane;
class EmailTemplatesPreferencesPane;
class MacCreatePasswordController;
class MacEnterPasswordController;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimeEdit;
class ReportExportPane;

// The preferences window: one window of tabbed panes. Every control writes its setting the moment it
// changes; there is no OK or Cancel. The window keeps its place and its panes when it is closed, and
// reloads them from their settings each time it is opened again.
class PreferencesControllerWindowController : public QWidget, public QDDisplayPreferencesDelegate
{
    Q_OBJECT
public:
    static inline const QString WindowTitle = QStringLiteral("Preferences");
    // The Sync button's object name; its accessible name follows the mode it shows ("Sync: None").
    static inline const QString SyncButtonName = QStringLiteral("syncButton");
    // The tabs other parts of the program open directly.
    static constexpr int ManageDataTabIndex = 2;
    static constexpr int ExportTabIndex = 4;

    static inline const QString DialingOptionsKey = QStringLiteral("settings_dialing_options");
    static inline const QString PhoneUseSkype = QStringLiteral("settings_phone_use_skype");
    static inline const QString PhoneUseFaceTime = QStringLiteral("settings_phone_use_facetime");
    static inline const QString PhoneUsePhoneURL = QStringLiteral("settings_phone_use_phone_url");
    static inline const QString ChangePasscodeTitle = QStringLiteral("Change passcode settings?");

    explicit PreferencesControllerWindowController(AppDelegate *appdelegate, QWidget *parent = nullptr);
    ~PreferencesControllerWindowController() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

public:
    // Brings the window to the front, reloading every pane.
    void showWindow();
    // Opens the window on one tab.
    void showWindowOnTab(int index);
    // Sent each time the existing window is opened again.
    void windowWillAppear();
    // Loads every pane from its stores.
    void checkSettings();

    // ---- The sync pane ----
    // The main button's title names the sync that is on ("iCloud (old)", "DropBox", "CloudSync", "None").
    void updateSyncButtonTitle();
    // The sync's dates on show follow a sync that ended, whoever started it.
    void syncEnded();
    // Shows or hides the CloudSync dates (filled from their settings when shown).
    void setupCloudKitLabelsWithVisible(bool visible);
    void setSyncButtonTitle(const QString &title);
    void cloudKitTurnOnChecked(bool opened, const platform::core::QDError &openError, bool reachable,
                               platform::cloud::AccountStatus status, const platform::core::QDError &statusError);
    void syncButtonPressed();
    void showRegularSyncButtonOptions();
    // Turning CloudSync on: the account test, the zone check, then, with an empty cloud, the first upload
    // behind startFirstCloudKitUpload; a cloud that already holds data is joined (the local data replaced by
    // the cloud's, behind a backup) through the application's handleSyncWithExistingCloudKitWithBackupType.
    void turnOnCloudKit();
    void actualCloudKitCheck();
    void askSyncWithNoDataOnCloudKit();
    void askSyncWithExistingCloudKit();
    // The "Cloud account" dialog: where CloudSync keeps the data.
    void showCloudAccountDialog();
    // Whether the choice of a sync mode is offered yet (the other choices of the sheet stay off).
    static bool isCloudKitTurnOnAvailable();
    static bool isOldICloudAvailable();
    // Turning the older shared store on: the user chooses its container folder (one a file-sync client keeps
    // in step), then the store controller looks into it and asks one of the two questions below.
    void turnOniCloudSyncSeleted();
    // Turning it off: the shared journal and its files are copied to this computer, which then works on its
    // own again; when the copy cannot be made whole nothing changes and the user is told why.
    void turnOffICloudSelected();
    void actualCloudCheck();
    void askSyncWithExistingData();
    void askSyncWithNoData();
    static inline const QString ChooseOldStoreFolderTitle = QStringLiteral("Choose the iCloud (old) folder");
    static inline const QString CloudKitNotAvailableTip =
        QStringLiteral("CloudSync cannot be turned on in this version of Quendel yet.");
    static inline const QString OldICloudNotAvailableTip =
        QStringLiteral("The old iCloud sync is not available in this version of Quendel.");
    void turnOnDropboxSyncSeleted();
    void turnOffDropboxSelected();
    // The application switched CloudSync off: the pane shows the mode and lets the user switch again.
    void cloudKitSwitchOffFinished();

    // ---- The sync pane's maintenance menu (PreferencesSyncMenus.cpp) ----
    static inline const QString CloudKitOptionsMenuTitle = QStringLiteral("CloudSync Options");
    static inline const QString SyncOptionsButtonName = QStringLiteral("Sync options");
    static inline const QString DiagnosticMailSubject = QStringLiteral("Quendel Mac - CloudSync Logs");
    // The menu of the button's title, under the sender; false when that title has no menu.
    bool showSyncOptionsMenuWithSender(QWidget *sender);
    void showCloudKitResetOptionsWithSender(QWidget *sender);
    void refreshCloudKitSelection();
    void viewIncomingDataSelected();
    void viewOutgoingDataSelected();
    void emailDiagnosticDataSelected();
    void nukeCloudKitDataSelected();
    // The files the diagnostic e-mail attaches, each only when it exists.
    QList<QUrl> diagnosticAttachments();
    MacPreferencesIncomingCloudKitController *incomingCloudKitController() const { return m_incomingCloudKitController.get(); }
    MacPreferencesOutgoingCloudKitController *outgoingCloudKitController() const { return m_outgoingCloudKitController.get(); }

    // ---- The older shared store's repair menus (PreferencesOldStoreMenus.cpp) ----
    static inline const QString CloudOptionsMenuTitle = QStringLiteral("iCloud Options");
    static inline const QString MoreOptionsMenuTitle = QStringLiteral("More Options");
    // "iCloud (old)" on: reset the shared data from this computer, or copy the container into Documents.
    void showCloudResetOptionsWithSender(QWidget *sender);
    // No sync on: the recoveries, the copy and the deletion of what the older store left behind.
    void showCloudDeleteResetCopyOptionsWithSender(QWidget *sender);
    void resetiCloudSelection();
    void copyMobileDocumentsSelected();
    void recoverPreCloudSelected();
    void recoverLocalCloudSelected();
    void nukeCloudSelected();
    // Offered by the window, reached by no menu.
    void rebuildiCloudSelection();
    void openMobileDocumentsSelected();
    // The older store's container folder: the one last in use, else the one chosen; null when none.
    static QString oldStoreContainerFolder();

    // ---- The move from the older store to CloudSync (PreferencesCloudSyncMigration.cpp) ----
    static inline const QString MigrateButtonTitle = QStringLiteral("Migrate to CloudSync…");
    static inline const QString MigrateTitle = QStringLiteral("Migrate to new CloudSync system");
    static inline const QString CloudAccountButtonTitle = QStringLiteral("Cloud Account…");
    static QString migrationDestinationText();
    void transferSyncToCloudKitButtonPressed();
    // The application tells the window when the move starts and when it has ended, whichever way.
    void updateUIForMigrationCloudKitStart();
    void updateUIForMigrationCloudKitFinished();
    bool showLinkToUpdateCloudKit() const { return m_showLinkToUpdateCloudKit; }

    // Adds a pane as a tab; its index.
    int addPane(QWidget *pane, const QString &title);

    QTabWidget *preferencesTabView() const { return m_tabs; }
    BackupsPreferencesPane *backupsPane() const { return m_backupsPane; }
    EmailTemplatesPreferencesPane *templatesPane() const { return m_templatesPane; }
    ReportExportPane *reportExportPane() const { return m_reportPane; }
    // The group of the main window that the report export offers; kept for every new export pane.
    void setReportGroupProvider(std::function<QString()> title, std::function<QList<Person *>()> contacts);
    AppDelegate *appdelegate() const;
    DisplayPreferences &displayPreferencesObject() { return m_displayPreferencesObject; }

    // QDDisplayPreferencesDelegate
    void willBeginActivity() override;
    void finishedActivity() override;

private:
    QWidget *makeGeneralPane();
    QWidget *makeToDosPane();
    QWidget *makeManageDataPane();
    QWidget *makeSyncPane();

    void sortOrderButtonChanged(int index);
    void displayOrderButtonChanged(int index);
    void phoneOptionsButtonChanged(int index);
    void passcodeButtonPressed();
    void showPasswordCreateSheet();
    void disablePasscodeSelected();
    void changePasscodeSelected();
    void selectedPasscodeTimeoutValue(int index);
    void setupPasswordButtons();
    void setupDefaultToDoValues();
    void setupDefaultCheckboxes();
    void linkTodoCalendarChanged(bool on);
    void todoDefaultDayChanged(int index);
    void todoDefaultTimeChanged();
    void defaultsCheckboxSelected(QCheckBox *sender);
    void geocoderAddressEdited();
    void loadGeocoderAddress();
    // The export pane works on the main context of the moment: a restore brings a new one.
    void makeReportPane();

    QPointer<AppDelegate> m_appdelegate;
    DisplayPreferences m_displayPreferencesObject;
    QTabWidget *m_tabs = nullptr;
    BackupsPreferencesPane *m_backupsPane = nullptr;
    EmailTemplatesPreferencesPane *m_templatesPane = nullptr;
    ReportExportPane *m_reportPane = nullptr;
    platform::store::ContextPtr m_reportContext;
    std::function<QString()> m_groupTitle;
    std::function<QList<Person *>()> m_groupContacts;
    platform::core::ScopedObserver m_restoreObserver;
    bool m_loading = false;

    QComboBox *m_sortOrderButton = nullptr;
    QComboBox *m_displayOrderButton = nullptr;
    QProgressBar *m_sortOrderProgressIndicator = nullptr;
    QComboBox *m_phoneOptionsButton = nullptr;
    QPushButton *m_passcodeButton = nullptr;
    QLabel *m_passcodeRequiredLabel = nullptr;
    QComboBox *m_passcodeRequiredPopupButton = nullptr;
    QLineEdit *m_geocoderAddressField = nullptr;
    QLabel *m_geocoderStatusLabel = nullptr;
    QComboBox *m_defaultTodoDayButton = nullptr;
    QTimeEdit *m_defaultTodoTimePicker = nullptr;
    QCheckBox *m_linkToDoCalendarButton = nullptr;
    QCheckBox *m_deleteContactsCheckbox = nullptr;
    QCheckBox *m_deleteLogsCheckbox = nullptr;
    QCheckBox *m_deleteTodosCheckbox = nullptr;
    QCheckBox *m_deleteFilesCheckbox = nullptr;
    QCheckBox *m_deleteFieldsCheckbox = nullptr;
    QCheckBox *m_todoIntoLogsChekcbox = nullptr;
    QCheckBox *m_importContactsAlertCheckbox = nullptr;
    // A switch of the sync mode runs: the main button is off and the window cannot be closed.
    void setSwitchInProgress(bool running);
    // The seam to the engine's first upload of the whole store.
    void startFirstCloudKitUpload();
    // "Yes" to joining the cloud's data (PreferencesSyncJoin.cpp).
    void startJoiningExistingCloudKit();

    QPushButton *m_syncButton = nullptr;
    QPushButton *m_syncOptionsButton = nullptr;
    // The modifiers of the last mouse press on the sync button (Alt opens the maintenance menu).
    Qt::KeyboardModifiers m_syncClickModifiers;
    // The options button is offered only for a title that has a menu.
    void updateSyncOptionsButton();
    void makeSyncOptionsButton(QWidget *pane, QBoxLayout *row);
    std::unique_ptr<MacPreferencesIncomingCloudKitController> m_incomingCloudKitController;
    std::unique_ptr<MacPreferencesOutgoingCloudKitController> m_outgoingCloudKitController;
    QProgressBar *m_syncButtonProgressWheel = nullptr;
    QPushButton *m_cloudAccountButton = nullptr;
    QLabel *m_syncMessageLabel = nullptr;
    QWidget *m_cloudKitLabels = nullptr;
    QLabel *m_lastSaveLocalLabel = nullptr;
    QLabel *m_lastSaveCloudLabel = nullptr;
    QLabel *m_lastSyncLabel = nullptr;
    QLabel *m_lastSyncUpdatedLabel = nullptr;
    bool m_switchInProgress = false;
    // The move to CloudSync: offered while the older store is on and this window has not started one.
    bool m_showLinkToUpdateCloudKit = true;
    QPushButton *m_updateSyncButton = nullptr;
    // While the move's notice takes the message line, when the last import came shows beneath it.
    QLabel *m_oldStoreLastUpdateLabel = nullptr;
    void makeMigrationControls(QWidget *pane, QBoxLayout *layout);
    // Fills the message line of "iCloud (old)": the move's notice, or when the last import came.
    void updateOldStoreMessage();
    // The wheel of a repair, and the window's buttons back when it ends.
    void startRepairWheel();
    void stopRepairWheel();
    // Asks with the sheet and, on its first button, starts a repair of the store controller with the wheel
    // turning until the repair answers; a failure is logged under `name` (the controller told the user).
    void runConfirmedRepair(
        const platform::ui::AlertSpec &spec, const QString &name,
        std::function<void(CoreDataControllerMac &, std::function<void(const platform::core::QDError &)>)> start);
    // The older store's switch-on: the store controller's view delegate, and the watch for the store
    // swap that ends it.
    std::shared_ptr<CoreDataControllerViewDelegate> m_oldStoreDelegate;
    platform::core::ScopedObserver m_oldStoreRestoreObserver;

    std::shared_ptr<MacCreatePasswordController> m_createPasswordController;
    std::shared_ptr<MacEnterPasswordController> m_confirmPasswordController;
};
