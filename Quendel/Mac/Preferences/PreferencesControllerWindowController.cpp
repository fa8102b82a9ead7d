/*
 * Builds the preferences window from tabbed panes, loads the stored settings into their controls
 * and writes each change back as soon as it is made. Loading goes through checkSettings, run at
 * construction and before the window appears; the change handlers write to the user defaults or to
 * the data plist, partly with a mirror for other devices. Turning a sync on or off runs as a chain
 * of questions and background checks, during which a switch-in-progress state locks the sync
 * button and the close button. Each way out of that chain has to end this state.
 */
#include "Mac/Preferences/PreferencesControllerWindowController.h"

#include "AppDelegate.h"
#include "SharedAppGlobals.h"

#include "Classes/CalendarLinkBridge.h"
#include "Classes/PasscodeLock.h"
#include "Classes/QDAlertDisplayMac.h"
#include "Mac/CloudSync/MacPreferencesIncomingCloudKitController.h"
#include "Mac/CloudSync/MacPreferencesOutgoingCloudKitController.h"
#include "Mac/Email/EmailTemplatesPreferencesPane.h"
#include "Mac/Preferences/BackupsPreferencesPane.h"
#include "Mac/Preferences/CloudAccountDialog.h"
#include "Mac/Preferences/ManageDataPreferencesPane.h"
#include "Mac/Reports/ReportExportPane.h"
#include "Mac/Shell/CoreDataControllerMac.h"
#include "Mac/Shell/MacEnterPasswordController.h"
#include "Mac/Shell/PlainTextLabel.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SettingsFormat.h"
#include "QuendelKit/Settings/SharedSettingController.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudServiceAccount.h"
#include "QuendelKit/QDCloudKit/QDCloudKitErrors.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/core/Dispatch.h"
#include "platform/core/OperationQueue.h"
#include "platform/dropbox/DropboxClient.h"

#include "platform/core/UserDefaults.h"
#include "platform/maps/Geocoder.h"
#include "platform/ui/AlertPresenter.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimeEdit>
#include <QUrl>
#include <QVBoxLayout>

using platform::core::UserDefaults;
using platform::ui::AlertPresenter;
using platform::ui::AlertSpec;

namespace {

// Reports one common event with the action as its parameter, so the actions of this window are
// told apart by that value and not by the event name.
void logPreferencesAction(const QString &action)
{
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("PreferencesAction"),
                                                           {{QStringLiteral("Action"), action}});
}

// The name goes to screen readers only; a combo box shows no caption of its own, so the visible
// label comes from the form row around it.
QComboBox *popUp(const QString &name, const QStringList &items, QWidget *parent)
{
    auto *box = new QComboBox(parent);
    box->addItems(items);
    box->setAccessibleName(name);
    return box;
}

QCheckBox *checkBox(const QString &title, QWidget *parent)
{
    auto *box = new QCheckBox(title, parent);
    box->setAccessibleName(title);
    return box;
}

// A setting of the data plist written now, with its mirror for the other devices.
void storeMirrored(const QList<std::pair<QString, QVariant>> &values)
{
    // The values are written one after the other, each with its own mirror. A setting made of two
    // keys, such as the to-do time, is therefore two separate writes.
    for (const auto &[key, value] : values)
        SharedSettingController::sharedSettings().updatePlistAndKVSWithKey(key, value);
}

// The address of a geocoding web service the user typed: empty, or an http(s) address with a host.
bool isAcceptableServiceAddress(const QString &text, QString *why)
{
    // Empty is a valid choice and means that no service is used. The reason is written only on
    // failure, so the caller may read it only after a false result.
    if (text.isEmpty())
        return true;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        *why = QStringLiteral("This is not a web address. Enter an address such as https://geocoder.example.org, or "
                              "leave the field empty to find places offline.");
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        *why = QStringLiteral("The address must start with https:// or http://.");
        return false;
    }
    return true;
}

} // namespace

// The order of the steps matters: the tabs are added from left to right, and the settings are
// loaded last because checkSettings reaches into the controls of several panes. The window keeps
// the application object without owning it and copes with its absence.
PreferencesControllerWindowController::PreferencesControllerWindowController(AppDelegate *appdelegate, QWidget *parent)
    : QWidget(parent, Qt::Window), m_appdelegate(appdelegate)
{
    setWindowTitle(WindowTitle);
    setAccessibleName(WindowTitle);
    setObjectName(QStringLiteral("PreferencesController"));
    auto *layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("preferencesTabView"));
    m_tabs->setAccessibleName(QStringLiteral("Preferences panes"));
    layout->addWidget(m_tabs);
    setMinimumWidth(560);

    // From here on this window is told when a change of the display settings starts and when it
    // has been written, and locks the two pop-ups in between.
    m_displayPreferencesObject.setDelegate(this);
    addPane(makeGeneralPane(), QStringLiteral("General"));
    addPane(makeToDosPane(), QStringLiteral("To-dos"));
    addPane(makeManageDataPane(), QStringLiteral("Manage Data"));
    addPane(makeSyncPane(), QStringLiteral("Sync"));
    // Comes after the first four panes, because it inserts its tab at a fixed index instead of
    // appending it.
    makeReportPane();
    m_templatesPane = new EmailTemplatesPreferencesPane(this);
    addPane(m_templatesPane, EmailTemplatesPreferencesPane::PaneTitle);
    QPointer<PreferencesControllerWindowController> self(this);
    // A restored database may come with a new context, and the export pane holds on to the one it
    // was built with. The observer lets makeReportPane compare the two and rebuild the pane if
    // they differ.
    m_restoreObserver = platform::core::ScopedObserver(CoreDataControllerMac::RestoreDBNotification, nullptr,
                                                       [self](const platform::core::Notification &) {
                                                           if (self)
                                                               self->makeReportPane();
                                                       });
    // Needs the general, to-do, backup and template controls to exist, since it fills them without
    // null checks.
    checkSettings();
    // The sync in force is named from the first opening on, not only from the second.
    updateSyncButtonTitle();
}

// Creates the export pane, or replaces it when the application's context is no longer the one it
// was built on. With the same context the call does nothing, so it may be repeated freely.
void PreferencesControllerWindowController::makeReportPane()
{
    platform::store::ContextPtr context = m_appdelegate ? m_appdelegate->managedObjectContext() : nullptr;
    if (m_reportPane && context == m_reportContext)
        return;
    // Noted before the tab is removed, because removing the current tab makes another one current.
    // It decides whether the new pane is brought to the front again.
    const bool shown = m_reportPane && m_tabs->currentWidget() == m_reportPane;
    if (m_reportPane) {
        // removeTab takes the page out of the tab widget but does not delete it, so the old pane
        // is deleted by hand. This happens before m_reportContext lets go of the old context, of
        // which the pane was given only a raw pointer.
        m_tabs->removeTab(m_tabs->indexOf(m_reportPane));
        delete m_reportPane;
    }
    m_reportContext = context;
    m_reportPane = new ReportExportPane(context.get(), this);
    // A fresh pane knows nothing of the group, so the functions kept from setReportGroupProvider
    // are handed to it again. Before that method has been called there are none to pass on.
    if (m_groupTitle)
        m_reportPane->setGroupProvider(m_groupTitle, m_groupContacts);
    m_tabs->insertTab(ExportTabIndex, m_reportPane, QStringLiteral("Export"));
    if (shown)
        m_tabs->setCurrentWidget(m_reportPane);
}

// Keeps both functions as well as passing them on, so that a pane rebuilt after a restore gets
// them too. The pane exists from the constructor on, so it is used here without a check.
void PreferencesControllerWindowController::setReportGroupProvider(std::function<QString()> title,
                                                                   std::function<QList<Person *>()> contacts)
{
    m_groupTitle = std::move(title);
    m_groupContacts = std::move(contacts);
    m_reportPane->setGroupProvider(m_groupTitle, m_groupContacts);
}

// Writes still queued for the display settings hold the same delegate slot. Clearing it here lets
// them finish their writing without calling back into a window that is going away.
PreferencesControllerWindowController::~PreferencesControllerWindowController()
{
    m_displayPreferencesObject.setDelegate(nullptr);
}

// May return null, so the callers in this class test the result before they use it.
AppDelegate *PreferencesControllerWindowController::appdelegate() const
{
    return m_appdelegate.data();
}

int PreferencesControllerWindowController::addPane(QWidget *pane, const QString &title)
{
    return m_tabs->addTab(pane, title);
}

// ---- Panes ----

QWidget *PreferencesControllerWindowController::makeGeneralPane()
{
    // Made without a parent: the tab widget takes the pane over when addPane adds it.
    auto *pane = new QWidget;
    auto *layout = new QVBoxLayout(pane);

    auto *contacts = new QGroupBox(QStringLiteral("Contacts list"), pane);
    auto *contactsForm = new QFormLayout(contacts);
    // The position of each item is the value that gets stored, so reordering or inserting items
    // would change the meaning of settings already saved. The same holds for the name order below.
    m_sortOrderButton = popUp(QStringLiteral("Sort contacts by"),
                              {QStringLiteral("First Name"), QStringLiteral("Last Name"), QStringLiteral("Company")},
                              contacts);
    m_displayOrderButton =
        popUp(QStringLiteral("Show names as"), {QStringLiteral("First Last"), QStringLiteral("Last, First")}, contacts);
    m_sortOrderProgressIndicator = new QProgressBar(contacts);
    // A range from 0 to 0 makes the bar a busy indicator without a percentage, as the length of
    // the work is not known.
    m_sortOrderProgressIndicator->setRange(0, 0);
    m_sortOrderProgressIndicator->setMaximumWidth(80);
    m_sortOrderProgressIndicator->setAccessibleName(QStringLiteral("Applying the display settings"));
    m_sortOrderProgressIndicator->hide();
    auto *sortRow = new QHBoxLayout;
    sortRow->addWidget(m_sortOrderButton, 1);
    sortRow->addWidget(m_sortOrderProgressIndicator);
    contactsForm->addRow(QStringLiteral("Sort by:"), sortRow);
    contactsForm->addRow(QStringLiteral("Show names as:"), m_displayOrderButton);
    // activated is sent only when the user picks an item, not when code sets the index. Loading
    // the settings therefore does not write them back.
    connect(m_sortOrderButton, &QComboBox::activated, this, &PreferencesControllerWindowController::sortOrderButtonChanged);
    connect(m_displayOrderButton, &QComboBox::activated, this,
            &PreferencesControllerWindowController::displayOrderButtonChanged);
    layout->addWidget(contacts);

    auto *calls = new QGroupBox(QStringLiteral("Phone calls"), pane);
    auto *callsForm = new QFormLayout(calls);
    // The items stand in the same order as the stored words listed in checkSettings and
    // phoneOptionsButtonChanged: 0 Skype, 1 FaceTime, 2 Phone. A change of order has to be made in
    // all three places.
    m_phoneOptionsButton = popUp(QStringLiteral("Call phone numbers with"),
                                 {QStringLiteral("Skype"), QStringLiteral("FaceTime"), QStringLiteral("Phone")}, calls);
    // The third way hands the call to another device, which this system cannot do.
    m_phoneOptionsButton->removeItem(2);
    callsForm->addRow(QStringLiteral("Call with:"), m_phoneOptionsButton);
    connect(m_phoneOptionsButton, &QComboBox::activated, this,
            &PreferencesControllerWindowController::phoneOptionsButtonChanged);
    layout->addWidget(calls);

    auto *passcode = new QGroupBox(QStringLiteral("Passcode lock"), pane);
    auto *passcodeForm = new QFormLayout(passcode);
    m_passcodeButton = new QPushButton(QStringLiteral("None"), passcode);
    m_passcodeButton->setAccessibleName(QStringLiteral("Passcode"));
    m_passcodeButton->setAutoDefault(false);
    passcodeForm->addRow(QStringLiteral("Passcode:"), m_passcodeButton);
    m_passcodeRequiredLabel = new QLabel(QStringLiteral("Require passcode:"), passcode);
    // Left empty here; setupPasswordButtons fills it, and shows it only when a passcode exists.
    m_passcodeRequiredPopupButton = popUp(QStringLiteral("Require passcode"), {}, passcode);
    passcodeForm->addRow(m_passcodeRequiredLabel, m_passcodeRequiredPopupButton);
    connect(m_passcodeButton, &QPushButton::clicked, this, &PreferencesControllerWindowController::passcodeButtonPressed);
    connect(m_passcodeRequiredPopupButton, &QComboBox::activated, this,
            &PreferencesControllerWindowController::selectedPasscodeTimeoutValue);
    layout->addWidget(passcode);

    auto *map = new QGroupBox(QStringLiteral("Map"), pane);
    auto *mapForm = new QFormLayout(map);
    m_geocoderAddressField = new QLineEdit(map);
    m_geocoderAddressField->setAccessibleName(QStringLiteral("Address lookup service"));
    m_geocoderAddressField->setPlaceholderText(QStringLiteral("None: places are found offline"));
    m_geocoderAddressField->setToolTip(
        QStringLiteral("The web address of a geocoding service that finds contacts' addresses on the map.\n"
                       "Leave it empty to find them offline, by city, without sending addresses anywhere."));
    mapForm->addRow(QStringLiteral("Address lookup:"), m_geocoderAddressField);
    m_geocoderStatusLabel = new PlainTextLabel(map);
    m_geocoderStatusLabel->setWordWrap(true);
    // Read out by what it says; the description tells what it is about.
    m_geocoderStatusLabel->setAccessibleDescription(QStringLiteral("Address lookup status"));
    mapForm->addRow(QString(), m_geocoderStatusLabel);
    // editingFinished comes with Return and also when the field loses the focus, so it can arrive
    // without a change. The handler compares the text with the stored address first.
    connect(m_geocoderAddressField, &QLineEdit::editingFinished, this,
            &PreferencesControllerWindowController::geocoderAddressEdited);
    layout->addWidget(map);
    layout->addStretch();
    return pane;
}

QWidget *PreferencesControllerWindowController::makeToDosPane()
{
    auto *pane = new QWidget;
    auto *layout = new QVBoxLayout(pane);

    auto *todos = new QGroupBox(QStringLiteral("New to-dos"), pane);
    auto *form = new QFormLayout(todos);
    // The stored value is the position in this list and not a number of days: "In a week" is
    // stored as 3.
    m_defaultTodoDayButton = popUp(QStringLiteral("Default to-do day"),
                                   {QStringLiteral("Today"), QStringLiteral("Tomorrow"), QStringLiteral("In 2 days"),
                                    QStringLiteral("In a week")},
                                   todos);
    m_defaultTodoTimePicker = new QTimeEdit(todos);
    m_defaultTodoTimePicker->setAccessibleName(QStringLiteral("Default to-do time"));
    m_defaultTodoTimePicker->setDisplayFormat(QStringLiteral("HH:mm"));
    m_linkToDoCalendarButton = checkBox(QStringLiteral("Add new to-dos to the calendar"), todos);
    form->addRow(QStringLiteral("Due:"), m_defaultTodoDayButton);
    form->addRow(QStringLiteral("At:"), m_defaultTodoTimePicker);
    form->addRow(QString(), m_linkToDoCalendarButton);
    connect(m_defaultTodoDayButton, &QComboBox::activated, this, &PreferencesControllerWindowController::todoDefaultDayChanged);
    // Unlike the signals used for the pop-ups and boxes, timeChanged is also sent when code sets
    // the time. Without the m_loading test, opening the window would write the loaded time back to
    // the settings and their mirror.
    connect(m_defaultTodoTimePicker, &QTimeEdit::timeChanged, this, [this] {
        if (!m_loading)
            todoDefaultTimeChanged();
    });
    // clicked comes from the user and not from setChecked, so loading the stored state does not
    // ask for calendar access.
    connect(m_linkToDoCalendarButton, &QCheckBox::clicked, this, &PreferencesControllerWindowController::linkTodoCalendarChanged);
    layout->addWidget(todos);

    auto *confirmations = new QGroupBox(QStringLiteral("Ask before"), pane);
    auto *boxes = new QVBoxLayout(confirmations);
    m_deleteContactsCheckbox = checkBox(QStringLiteral("Deleting a contact"), confirmations);
    m_deleteLogsCheckbox = checkBox(QStringLiteral("Deleting a log"), confirmations);
    m_deleteTodosCheckbox = checkBox(QStringLiteral("Deleting a to-do"), confirmations);
    m_deleteFilesCheckbox = checkBox(QStringLiteral("Deleting a file"), confirmations);
    m_deleteFieldsCheckbox = checkBox(QStringLiteral("Deleting a field"), confirmations);
    m_todoIntoLogsChekcbox = checkBox(QStringLiteral("Adding a log when a to-do is completed"), confirmations);
    for (QCheckBox *box : {m_deleteContactsCheckbox, m_deleteLogsCheckbox, m_deleteTodosCheckbox, m_deleteFilesCheckbox,
                           m_deleteFieldsCheckbox, m_todoIntoLogsChekcbox})
        boxes->addWidget(box, 0, Qt::AlignLeft);
    layout->addWidget(confirmations);

    auto *alerts = new QGroupBox(QStringLiteral("Alerts"), pane);
    auto *alertsLayout = new QVBoxLayout(alerts);
    m_importContactsAlertCheckbox = checkBox(QStringLiteral("Tell me about new contacts to import"), alerts);
    alertsLayout->addWidget(m_importContactsAlertCheckbox, 0, Qt::AlignLeft);
    layout->addWidget(alerts);
    // The alert box shares the handler of the confirmation boxes, which tells them apart by the
    // pointer passed in. The lambda copies that pointer, as the loop variable is gone when a click
    // arrives.
    for (QCheckBox *box : {m_deleteContactsCheckbox, m_deleteLogsCheckbox, m_deleteTodosCheckbox, m_deleteFilesCheckbox,
                           m_deleteFieldsCheckbox, m_todoIntoLogsChekcbox, m_importContactsAlertCheckbox})
        connect(box, &QCheckBox::clicked, this, [this, box] { defaultsCheckboxSelected(box); });
    layout->addStretch();
    return pane;
}

QWidget *PreferencesControllerWindowController::makeManageDataPane()
{
    auto *pane = new QWidget;
    auto *layout = new QVBoxLayout(pane);
    // The pane gets a function rather than the context itself. It asks at each press, so it needs
    // no rebuilding when the context is replaced, unlike the export pane.
    layout->addWidget(new ManageDataPreferencesPane(
        [this] { return m_appdelegate ? m_appdelegate->managedObjectContext() : nullptr; }, pane));
    m_backupsPane = new BackupsPreferencesPane(this);
    layout->addWidget(m_backupsPane);
    layout->addStretch();
    return pane;
}

// Builds the controls of the sync tab without deciding what they show; that is left to
// updateSyncButtonTitle, which has to run afterwards. The migration controls are added by
// makeMigrationControls below the message line.
QWidget *PreferencesControllerWindowController::makeSyncPane()
{
    auto *pane = new QWidget;
    auto *layout = new QVBoxLayout(pane);
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Sync:"), pane));
    m_syncButton = new QPushButton(pane);
    m_syncButton->setObjectName(SyncButtonName);
    // A first title, so that the button has a text from the start. The constructor replaces it by
    // the mode in force once the panes are built.
    setSyncButtonTitle(QStringLiteral("None"));
    m_syncButton->setAutoDefault(false);
    connect(m_syncButton, &QPushButton::clicked, this, [this] { syncButtonPressed(); });
    row->addWidget(m_syncButton);
    makeSyncOptionsButton(pane, row);
    m_syncButtonProgressWheel = new QProgressBar(pane);
    m_syncButtonProgressWheel->setRange(0, 0);
    m_syncButtonProgressWheel->setTextVisible(false);
    m_syncButtonProgressWheel->setMaximumWidth(80);
    m_syncButtonProgressWheel->setAccessibleName(QStringLiteral("Switching the sync"));
    m_syncButtonProgressWheel->hide();
    row->addWidget(m_syncButtonProgressWheel);
    m_cloudAccountButton = new QPushButton(QStringLiteral("Cloud Account…"), pane);
    m_cloudAccountButton->setAccessibleName(QStringLiteral("Cloud Account…"));
    m_cloudAccountButton->setToolTip(QStringLiteral("Where CloudSync keeps your data"));
    m_cloudAccountButton->setAutoDefault(false);
    connect(m_cloudAccountButton, &QPushButton::clicked, this, [this] { showCloudAccountDialog(); });
    row->addWidget(m_cloudAccountButton);
    row->addStretch();
    layout->addLayout(row);
    m_syncMessageLabel = new PlainTextLabel(pane);
    m_syncMessageLabel->setWordWrap(true);
    // Read out by what it says; the description tells what it is about.
    m_syncMessageLabel->setAccessibleDescription(QStringLiteral("Sync status"));
    layout->addWidget(m_syncMessageLabel);
    makeMigrationControls(pane, layout);

    m_cloudKitLabels = new QWidget(pane);
    auto *dates = new QFormLayout(m_cloudKitLabels);
    dates->setContentsMargins(0, 0, 0, 0);
    // Adds one row and returns its value label. The caption has to end in a colon, because its
    // last character is cut off for the accessible name: "Last sync:" becomes "Last sync".
    auto addDate = [&](const QString &caption) {
        auto *value = new PlainTextLabel(m_cloudKitLabels);
        // A screen reader reads the caption as the value's name.
        // A screen reader reads the caption as the value's name and the date as its description; the label
        // alone is named by its caption and its text is never reached.
        value->setAccessibleName(caption.chopped(1));
        dates->addRow(caption, value);
        return value;
    };
    m_lastSaveLocalLabel = addDate(QStringLiteral("Last upload from this computer:"));
    m_lastSaveCloudLabel = addDate(QStringLiteral("Last upload from any device:"));
    m_lastSyncLabel = addDate(QStringLiteral("Last sync:"));
    m_lastSyncUpdatedLabel = addDate(QStringLiteral("Last change received:"));
    layout->addWidget(m_cloudKitLabels);
    // The dates belong to CloudSync alone; setupCloudKitLabelsWithVisible shows them when that
    // sync is on.
    m_cloudKitLabels->hide();
    layout->addStretch();
    return pane;
}

// ---- Loading ----

void PreferencesControllerWindowController::checkSettings()
{
    // Covers the whole loading and is cleared at the end. It is what keeps the time picker's
    // signal from storing the value that is just being loaded.
    m_loading = true;
    const DataPlistValues &plist = dataPlistValues();
    const qint64 sortOrder = plist.integerValue(Person::SortOrderSettingKey);
    // A stored number outside the list is ignored and the box keeps its current item. With three
    // sort orders only 0, 1 and 2 are taken.
    if (sortOrder >= 0 && sortOrder < m_sortOrderButton->count())
        m_sortOrderButton->setCurrentIndex(int(sortOrder));
    const qint64 displayOrder = plist.integerValue(Person::DisplayOrderSettingKey);
    if (displayOrder >= 0 && displayOrder < m_displayOrderButton->count())
        m_displayOrderButton->setCurrentIndex(int(displayOrder));

    const QString dialing = UserDefaults::standardUserDefaults()->stringForKey(DialingOptionsKey);
    // Turns the stored word into a position, with -1 for an unknown word. The word for the third
    // way gives 2, which is beyond the two items left in the box, so the selection then stays as
    // it is.
    const int dialingIndex = QStringList{PhoneUseSkype, PhoneUseFaceTime, PhoneUsePhoneURL}.indexOf(dialing);
    if (dialingIndex >= 0 && dialingIndex < m_phoneOptionsButton->count())
        m_phoneOptionsButton->setCurrentIndex(dialingIndex);

    // The application's copy of this answer is refreshed first, because setupPasswordButtons reads
    // that copy and not the passcode store when there is an application object.
    const bool exists = PasscodeLock::passcodeExists();
    if (m_appdelegate)
        m_appdelegate->setPasswordExists(exists);
    setupDefaultToDoValues();
    setupPasswordButtons();
    setupDefaultCheckboxes();
    loadGeocoderAddress();
    m_backupsPane->setupBackupOptions();
    m_templatesPane->reloadTemplates();
    m_loading = false;
}

// Loads the settings again before each showing, since they may have changed elsewhere while the
// window was closed.
void PreferencesControllerWindowController::windowWillAppear()
{
    checkSettings();
    updateSyncButtonTitle();
}

void PreferencesControllerWindowController::keyPressEvent(QKeyEvent *event)
{
    // Settings apply as they change, so the keys that dismiss a window simply close it. Handled here rather
    // than as shortcuts, so a popover or sheet over the window keeps its own Escape.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // The keypad flag has been masked out, so it does not get in the way of the comparison. Qt
    // reports the Command key as ControlModifier on macOS, which makes the second case Command-W
    // there.
    if ((event->key() == Qt::Key_Escape && modifiers == Qt::NoModifier)
        || (event->key() == Qt::Key_W && modifiers == Qt::ControlModifier)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// show() alone would leave a window that is already open behind others; raising and activating it
// brings it to the front with the keyboard focus.
void PreferencesControllerWindowController::showWindow()
{
    show();
    raise();
    activateWindow();
}

void PreferencesControllerWindowController::showWindowOnTab(int index)
{
    // An index outside the tabs is ignored, and the window opens on the tab that was current.
    if (index >= 0 && index < m_tabs->count())
        m_tabs->setCurrentIndex(index);
    showWindow();
}

// Brings the sync pane in line with the mode in force. The modes are tested in a fixed order,
// older iCloud, Dropbox, CloudSync and then none, and the first match returns. The controls that
// only some modes need are hidden up front, so each branch shows just its own and nothing is left
// over from the previous mode.
void PreferencesControllerWindowController::updateSyncButtonTitle()
{
    const SharedSettingController &settings = SharedSettingController::sharedSettings();
    m_cloudAccountButton->setVisible(false);
    m_updateSyncButton->setVisible(false);
    m_oldStoreLastUpdateLabel->setVisible(false);
    if (iCloudEnabledInApp()) {
        setSyncButtonTitle(QStringLiteral("iCloud (old)"));
        m_syncButton->setToolTip(QStringLiteral("Syncing Quendel with iCloud\n\nOption-click for more options"));
        // The move to CloudSync goes to the account named here, which the other computers are to share.
        m_cloudAccountButton->setVisible(true);
        // May bring back the migrate button and the second date label hidden above, so it has to
        // come after that hiding.
        updateOldStoreMessage();
        setupCloudKitLabelsWithVisible(false);
        return;
    }
    if (settings.isDropboxEnabled()) {
        setSyncButtonTitle(QStringLiteral("DropBox"));
        m_syncButton->setToolTip(QStringLiteral("Syncing Quendel data with Dropbox"));
        // Which folder is linked: a second computer can tell whether it shares the first one's.
        const auto client = platform::dropbox::DropboxClientsManager::authorizedClient();
        // Without an authorized client there is no folder to name, and the line is emptied so that
        // no text from another mode stays behind.
        m_syncMessageLabel->setText(client ? QStringLiteral("Dropbox folder: %1")
                                                 .arg(QDir::toNativeSeparators(client->rootFolder()))
                                           : QString());
        m_syncMessageLabel->setToolTip(QString());
        setupCloudKitLabelsWithVisible(false);
        return;
    }
    if (settings.isCloudKitEnabled()) {
        setSyncButtonTitle(QStringLiteral("CloudSync"));
        m_syncButton->setToolTip(QStringLiteral("Quendel is syncing with new iCloud sync"));
        // CloudSync reports through its date rows instead, so the message line and its tooltip are
        // cleared.
        m_syncMessageLabel->setText(QString());
        m_syncMessageLabel->setToolTip(QString());
        setupCloudKitLabelsWithVisible(true);
        return;
    }
    setSyncButtonTitle(QStringLiteral("None"));
    m_syncButton->setToolTip(QStringLiteral("Sync Quendel data with either iCloud or Dropbox\n\nOption-click for more options"));
    m_syncMessageLabel->setText(QStringLiteral("Sync is off: your journal is kept on this computer only. Make backups "
                                               "from the Manage Data pane to keep a copy elsewhere."));
    // Where CloudSync will keep the data is chosen while no sync runs.
    m_cloudAccountButton->setVisible(true);
    setupCloudKitLabelsWithVisible(false);
}

// A finished sync changes the dates, not the mode, so only the date rows are refreshed, and only
// while CloudSync is the one in use.
void PreferencesControllerWindowController::syncEnded()
{
    if (SharedSettingController::sharedSettings().isCloudKitEnabled())
        setupCloudKitLabelsWithVisible(true);
}

void PreferencesControllerWindowController::setSyncButtonTitle(const QString &title)
{
    // The visible title is also read by the program: showRegularSyncButtonOptions recognises the
    // older store by a title that starts with "iCloud". Rewording that title would send a click to
    // the wrong question.
    m_syncButton->setText(title);
    // The title is the mode in use; the name says both what the button is and which mode it shows.
    m_syncButton->setAccessibleName(QStringLiteral("Sync: %1").arg(title));
}

void PreferencesControllerWindowController::setupCloudKitLabelsWithVisible(bool visible)
{
    // Refreshed on every call, also when the dates are to be hidden, because callers reach this
    // method on each change of mode.
    updateSyncOptionsButton();
    m_cloudKitLabels->setVisible(visible);
    if (!visible)
        return;
    const auto defaults = UserDefaults::standardUserDefaults();
    // A date that was never stored becomes an invalid QDateTime and goes to the formatter as such.
    auto dateText = [](const QVariant &value) {
        return settingsFormatDate(value.toDateTime(), SettingsDateStyle::Medium);
    };
    auto show = [](QLabel *label, const QString &text) {
        label->setText(text);
        label->setAccessibleDescription(text);
    };
    // Three of the dates come from this computer's user defaults. The upload from any device is
    // read from the key-value store instead, which is where the shared settings live.
    show(m_lastSaveLocalLabel, dateText(defaults->objectForKey(QStringLiteral("CloudKitLastSaveDateKey"))));
    show(m_lastSaveCloudLabel, dateText(SharedSettingController::sharedSettings().keyValueStoreObject(
                                   QStringLiteral("CloudKitLastSaveDateKey_KVS"))));
    show(m_lastSyncLabel, dateText(defaults->objectForKey(QStringLiteral("CloudKitLastDataSyncDate"))));
    show(m_lastSyncUpdatedLabel, dateText(defaults->objectForKey(QStringLiteral("CloudKitLastUpdateKey"))));
}

// Decides between the maintenance menu and the ordinary question. The options menu gets the first
// chance on an Alt+click; when it reports that it has nothing to show, the click goes on as a
// plain one.
void PreferencesControllerWindowController::syncButtonPressed()
{
    QDLogInfo(QStringLiteral("Preferences: syncButtonPressed"));
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
        QStringLiteral("PreferencesAction"),
        {{QStringLiteral("Action"), QStringLiteral("SyncButtonClicked")}, {QStringLiteral("Title"), m_syncButton->text()}});
    // Alt+click opens the maintenance menu of the title; "DropBox" has none, so there an Alt+click is a plain
    // click.
    const bool alt = (m_syncClickModifiers | QGuiApplication::keyboardModifiers()).testFlag(Qt::AltModifier);
    // The remembered modifiers count for one click only. Left in place, they would turn the next
    // plain click into an Alt+click.
    m_syncClickModifiers = {};
    if (alt && showSyncOptionsMenuWithSender(m_syncButton))
        return;
    showRegularSyncButtonOptions();
}

// The callers ask this both before they grey out the button and again when the answer arrives. A
// false result would therefore turn off the CloudSync choice and put its tooltip on the button.
bool PreferencesControllerWindowController::isCloudKitTurnOnAvailable()
{
    // Turning CloudSync on with an empty cloud ends in the first upload of the whole store.
    return true;
}


// Asks the question that fits the present mode: whether to stop the sync that is running, or which
// one to start when none is. Only one question is opened per call, since each branch for a running
// sync returns. The sheet's answer arrives later, so the callbacks hold the window through a
// QPointer.
void PreferencesControllerWindowController::showRegularSyncButtonOptions()
{
    platform::ui::AlertSpec spec;
    QPointer<PreferencesControllerWindowController> self(this);
    auto &alerts = platform::ui::AlertPresenter::shared();
    // A button that would start work this version cannot do stays off, and says why.
    auto disableButtons = [&alerts](const QString &message, const QList<std::pair<int, QString>> &buttons) {
        // Works on the alert opened last and compares its message with the one expected, so that
        // buttons of another alert are left alone if the sheet did not open. It has to be called
        // after beginSheet for the same reason.
        const QList<platform::ui::AlertDialog *> open = alerts.openAlerts();
        if (open.isEmpty() || open.last()->spec().messageText != message)
            return;
        for (const auto &[index, tip] : buttons) {
            if (QPushButton *button = open.last()->button(index)) {
                button->setEnabled(false);
                button->setToolTip(tip);
            }
        }
    };
    // The older store is recognised by the button's title, the two other modes by the shared
    // settings.
    if (m_syncButton->text().startsWith(QLatin1String("iCloud"))) {
        spec.messageText = QStringLiteral("Do you want to stop syncing with iCloud?");
        spec.informativeText = QStringLiteral("Your data will stop syncing with iCloud, and will be copied to a location "
                                              "on your device");
        spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("Cancel")};
        spec.defaultButtonIndex = 1;
        // Availability is tested again in the answer, so the choice is refused here even if the
        // button could be pressed. The greyed button below only makes that visible.
        alerts.beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
            if (self && result.buttonIndex == 0 && isOldICloudAvailable())
                self->turnOffICloudSelected();
        });
        if (!isOldICloudAvailable())
            disableButtons(spec.messageText, {{0, OldICloudNotAvailableTip}});
        return;
    }
    if (SharedSettingController::sharedSettings().isDropboxEnabled()) {
        spec.messageText = QStringLiteral("Do you want to stop syncing with Dropbox?");
        spec.informativeText = QStringLiteral("Your Dropbox account will be unlinked");
        spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("Cancel")};
        alerts.beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
            if (self && result.buttonIndex == 0)
                self->turnOffDropboxSelected();
        });
        return;
    }
    if (SharedSettingController::sharedSettings().isCloudKitEnabled()) {
        spec.messageText = QStringLiteral("Do you want to stop syncing with CloudSync?");
        spec.informativeText = QStringLiteral("Your data will stop syncing with CloudSync, and will be copied to a "
                                              "location on your device");
        spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("Cancel")};
        alerts.beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
            if (!self || result.buttonIndex != 0)
                return;
            QDLogInfo(QStringLiteral("Preferences: turning off cloudkit"));
            AppDelegate *app = self->appdelegate();
            // Checked before the switch state begins, so that a missing application or sync
            // manager does not leave the window locked with nothing running.
            if (!app || !app->cloudKitSyncManager())
                return;
            // The lock is set before the work is handed to the application;
            // cloudKitSwitchOffFinished takes it off again.
            self->setSwitchInProgress(true);
            app->cloudKitSwitchOffSelectedWithError(platform::core::QDError());
        });
        return;
    }
    spec.messageText = QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?");
    spec.buttonTitles = {QStringLiteral("CloudSync (new)"), QStringLiteral("iCloud (old)"), QStringLiteral("Dropbox"),
                         QStringLiteral("Cancel")};
    spec.defaultButtonIndex = 2;
    alerts.beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
        if (!self)
            return;
        // The indices follow the order of the titles above. Index 3, Cancel, matches no branch and
        // leaves everything as it was.
        if (result.buttonIndex == 0 && isCloudKitTurnOnAvailable())
            self->turnOnCloudKit();
        else if (result.buttonIndex == 1 && isOldICloudAvailable())
            self->turnOniCloudSyncSeleted();
        else if (result.buttonIndex == 2)
            self->turnOnDropboxSyncSeleted();
    });
    // Collects the choices that are not available together with the reason shown on each. If the
    // list stays empty, no button is changed.
    QList<std::pair<int, QString>> off;
    if (!isCloudKitTurnOnAvailable())
        off.append({0, CloudKitNotAvailableTip});
    if (!isOldICloudAvailable())
        off.append({1, OldICloudNotAvailableTip});
    disableButtons(spec.messageText, off);
}

// Marks the start or the end of a change of sync. While it runs, the sync button is off, the wheel
// turns and the close button is gone, so a path that begins with true has to reach a call with
// false. The flag is kept as well, for updateOldStoreMessage to read.
void PreferencesControllerWindowController::setSwitchInProgress(bool running)
{
    m_switchInProgress = running;
    m_syncButton->setEnabled(!running);
    m_syncButtonProgressWheel->setVisible(running);
    // The close button goes while a switch runs; changing a window's buttons hides it, so it is shown again.
    const bool shown = isVisible();
    // With CustomizeWindowHint the window shows only the parts asked for by name, which is what
    // allows the close button to be switched on its own in the next step.
    setWindowFlags(windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowFlag(Qt::WindowCloseButtonHint, !running);
    if (shown)
        show();
}

// The switch state ends first, so that the title is worked out for a window that is no longer
// busy.
void PreferencesControllerWindowController::cloudKitSwitchOffFinished()
{
    setSwitchInProgress(false);
    updateSyncButtonTitle();
}

// First step in turning CloudSync on: it asks the service on a worker and hands the findings to
// cloudKitTurnOnChecked on the main thread. If those pass, actualCloudKitCheck asks whether the
// cloud already holds data, and the user is then offered to join it or to upload. The switch state
// lasts through the whole chain.
void PreferencesControllerWindowController::turnOnCloudKit()
{
    logPreferencesAction(QStringLiteral("iCloudTurnOn"));
    AppDelegate *app = appdelegate();
    if (!app || !app->cloudKitSyncManager())
        return;
    // Reachable and signed in: CloudSync's own service answers for both. Opening it may wait for a server up to
    // its connect timeout, so it is asked off the window's thread; the wheel turns meanwhile.
    setSwitchInProgress(true);
    QPointer<PreferencesControllerWindowController> self(this);
    // The container already open is asked as it is; else a probe of the configured service is opened and let go
    // on the worker, and the container itself is opened on this thread only once the service has answered.
    const auto open = QDCloudKitDatabaseInformation::containerIfOpen();
    // Read on this thread and given to the worker as copies, so the worker does not touch the
    // settings or the keychain. Both stay empty when a container is already open, since no probe
    // is needed then.
    QString url;
    QString password;
    if (!open) {
        url = platform::cloud::CloudServiceFactory::serviceURL(QDCloudServiceAccount::configuredURL());
        password = QDCloudServiceAccount::passwordForURL(url);
    }
    // A function-local static lives until the program ends, so a check still waiting for a server
    // does not depend on the window. Later checks use the same queue.
    static platform::core::OperationQueue checks(QStringLiteral("CloudSyncTurnOnCheckQueue"));
    // The worker uses only what it was given by value. The pointer to the window is merely carried
    // along here and is tested after the return to the main thread.
    checks.addOperation([self, open, url, password] {
        platform::core::QDError openError;
        const auto service = open ? open : QDCloudServiceAccount::open(url, password, &openError);
        const bool reachable = service && service->isReachable();
        platform::core::QDError statusError;
        // The account is asked about only when the service is reachable. Otherwise the status is
        // "could not determine" and its error stays null, which is why the receiver has to look at
        // reachability first.
        const platform::cloud::AccountStatus status =
            reachable ? service->accountStatus(&statusError) : platform::cloud::AccountStatus::CouldNotDetermine;
        // Only the fact that a container was opened is passed on, not the container. A probe is
        // thus released when the worker's step ends.
        platform::core::dispatchAsyncMain([self, opened = bool(service), openError, reachable, status, statusError] {
            if (self)
                self->cloudKitTurnOnChecked(opened, openError, reachable, status, statusError);
        });
    });
}

// Judges the findings of the worker from the most basic to the most specific: opened, reachable,
// answered without error, account available. The order decides the message, since a service out of
// reach also comes with an undetermined account status and would otherwise be reported as a
// sign-in problem.
void PreferencesControllerWindowController::cloudKitTurnOnChecked(bool opened, const platform::core::QDError &openError,
                                                                  bool reachable, platform::cloud::AccountStatus status,
                                                                  const platform::core::QDError &statusError)
{
    // The service's own words say what failed (refused, wrong password, no tables, no answer in time): a
    // failure that is not the network is never reported as one.
    const auto fail = [this](const QString &title, const QString &message) {
        // The lock comes off before the message is shown, so each refusal leaves the sync button
        // ready for another try.
        setSwitchInProgress(false);
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(title, message, this);
    };
    if (!opened) {
        fail(QStringLiteral("Connectivity Issue"),
             QStringLiteral("Quendel cannot open the CloudSync service: %1\n\nCheck the address and password in "
                            "Cloud Account…, or try later.")
                 .arg(openError.isNull() ? QStringLiteral("no reason was given.") : openError.localizedDescription()));
        return;
    }
    if (!reachable) {
        fail(QStringLiteral("Connectivity Issue"),
             QStringLiteral("You cannot change iCloud settings if you are not connected to the Internet. Please check "
                            "your network settings, or try later"));
        return;
    }
    if (!statusError.isNull()) {
        fail(QStringLiteral("Error"), QStringLiteral("The CloudSync service answered with an error: %1")
                                          .arg(statusError.localizedDescription()));
        return;
    }
    if (status != platform::cloud::AccountStatus::Available) {
        fail(QStringLiteral("Error"),
             QStringLiteral("iCloud is not available. Check if you have signed in to your iCloud account in the "
                            "Settings app, and have enabled Documents and Data."));
        return;
    }
    // The service answered just now, so opening the shared container does not wait long.
    platform::core::QDError containerError;
    // The worker may have used a probe of its own, so the shared container is opened here, where
    // the sync will use it. A failure at this point ends the switch like the ones above.
    if (!QDCloudKitDatabaseInformation::openDefaultContainer(&containerError)) {
        fail(QStringLiteral("Connectivity Issue"),
             QStringLiteral("Quendel cannot open the CloudSync service: %1")
                 .arg(containerError.isNull() ? QStringLiteral("no reason was given.")
                                              : containerError.localizedDescription()));
        return;
    }
    // The switch state is still on at this point; the next step takes over the duty to end it.
    actualCloudKitCheck();
}

// Finds out whether the cloud already holds data, which decides between joining it and a first
// upload. A missing application, a missing manager and a manager of another type all end up as a
// null pointer here and get the same message.
void PreferencesControllerWindowController::actualCloudKitCheck()
{
    AppDelegate *app = appdelegate();
    // Only the cloud sync engine itself can ask the cloud; a stand-in answers as a failed check.
    const auto manager = std::dynamic_pointer_cast<QDCloudKitSyncManager>(app ? app->cloudKitSyncManager() : nullptr);
    if (!manager) {
        setSwitchInProgress(false);
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Error"),
            QStringLiteral("CloudSync is not available. Check if you have signed in to your iCloud account in the "
                           "Settings app, and have enabled the Documents and Data"),
            this);
        return;
    }
    m_syncButtonProgressWheel->setVisible(true);
    QPointer<PreferencesControllerWindowController> self(this);
    // The answer is passed to the main thread before any widget is touched, whichever thread the
    // manager calls back on.
    manager->checkCloudKitUploadWithState(1, [self](bool exists, const platform::core::QDError &error) {
        platform::core::dispatchAsyncMain([self, exists, error] {
            if (!self)
                return;
            // The wheel stops because the program now waits for the user. The switch itself goes
            // on, so the sync button stays off and the close button stays away until the question
            // is answered.
            self->m_syncButtonProgressWheel->setVisible(false);
            if (!error.isNull()) {
                QDLogError(QStringLiteral("🚨🚨 error in switchCloudKitSetting: checkCloudKitUploadWithState 🚨🚨"));
                self->setSwitchInProgress(false);
                QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
                    QStringLiteral("Error"),
                    QStringLiteral("CloudSync is not available. Check if you have signed in to your iCloud account in "
                                   "the Settings app, and have enabled the Documents and Data"),
                    self);
                return;
            }
            // Both questions start with the switch state on, and each has to end it if the user
            // declines.
            if (exists)
                self->askSyncWithExistingCloudKit();
            else
                self->askSyncWithNoDataOnCloudKit();
        });
    });
}

// Offers to join the data already in the cloud. Yes passes on to startJoiningExistingCloudKit with
// the switch state still on.
void PreferencesControllerWindowController::askSyncWithExistingCloudKit()
{
    QDLogInfo(QStringLiteral("Preferences - askSyncWithExistingCloudKit started"));
    SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
        QStringLiteral("Preferences-askSyncWithExistingData-CloudKit-Prompt"), {});
    AlertSpec spec;
    spec.messageText = QStringLiteral("Sync with Existing Data?");
    spec.informativeText = SharedSettingController::sharedSettings().messageForExistingCloudKitSyncWithKVSDate();
    spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("Cancel")};
    // Yes replaces this computer's journal by the cloud's: Return does not choose it.
    spec.defaultButtonIndex = 1;
    QPointer<PreferencesControllerWindowController> self(this);
    AlertPresenter::shared().beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
        if (!self)
            return;
        // Any answer but Yes counts as a refusal. The lock is taken off before the window closes,
        // so that it opens unlocked the next time.
        if (result.buttonIndex != 0) {
            self->setSwitchInProgress(false);
            self->close();
            return;
        }
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(
            QStringLiteral("Preferences-askSyncWithExistingData-CloudKit-Start"), {});
        self->startJoiningExistingCloudKit();
    });
}

// The counterpart for an empty cloud: Yes starts the first upload, and anything else ends the
// switch and closes the window. Nothing on this computer would be replaced, so no other default
// button is set here.
void PreferencesControllerWindowController::askSyncWithNoDataOnCloudKit()
{
    QDLogInfo(QStringLiteral("Preferences - askSyncWithNoDataOnCloudKit started"));
    AlertSpec spec;
    spec.messageText = QStringLiteral("First Time CloudSync Upload");
    spec.informativeText = QStringLiteral("Your CloudSync account is empty. Do you want to upload the current database "
                                          "to CloudSync?");
    spec.buttonTitles = {QStringLiteral("Yes"), QStringLiteral("Cancel")};
    QPointer<PreferencesControllerWindowController> self(this);
    AlertPresenter::shared().beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
        if (!self)
            return;
        if (result.buttonIndex != 0) {
            self->setSwitchInProgress(false);
            self->close();
            return;
        }
        SharedAppGlobals::sharedAppGlobals().logAnalyticsEvent(QStringLiteral("Preferences-askSyncWithEmptyData-CloudKit"), {});
        self->startFirstCloudKitUpload();
    });
}

// Uploads this computer's data as the first content of the cloud. The window closes at once while
// the upload runs on, and the outcome is told in an alert when it is finished.
void PreferencesControllerWindowController::startFirstCloudKitUpload()
{
    AppDelegate *app = appdelegate();
    // The general service type is enough for an upload, so there is no cast to the CloudSync
    // engine as there is in actualCloudKitCheck.
    const std::shared_ptr<CloudSyncService> manager = app ? app->cloudKitSyncManager() : nullptr;
    if (!manager) {
        setSwitchInProgress(false);
        return;
    }
    // Set before the upload starts, so that the application is in place as delegate for whatever
    // the manager reports during it.
    manager->setDelegate(app);
    close();
    QPointer<PreferencesControllerWindowController> self(this);
    manager->uploadDataForCloudKitUserState(1, [self](const platform::core::QDError &error) {
        platform::core::dispatchAsyncMain([self, error] {
            QDLogInfo(QStringLiteral("Preferences - after uploadDataForCloudKitUserState finished"));
            if (!self)
                return;
            // Done for success and failure alike, and before any alert, so the pane already shows
            // the mode that results when the user reads the message.
            self->setSwitchInProgress(false);
            self->updateSyncButtonTitle();
            // A failed upload is told as such, and the mode stays "None".
            if (!error.isNull()) {
                const QString failure = error.userInfo().value(QDCloudKitErrors::LocalizedFailureReasonKey).toString();
                // The specific failure reason is preferred and the general description fills in
                // for it. With the reason "Upload failed" and an underlying error "Quota
                // exceeded", the text becomes "Upload failed", a blank line, and "CloudSync
                // answered: Quota exceeded".
                QString reason = failure.isEmpty() ? error.localizedDescription() : failure;
                // What the cloud answered, a full quota above all, is what the user can act on.
                const QVariant underlying = error.userInfo().value(platform::core::QDError::UnderlyingErrorKey);
                // An error without an underlying one gives an empty variant, which cannot be
                // converted, so nothing is appended.
                if (underlying.canConvert<platform::core::QDError>()) {
                    const QString cause = underlying.value<platform::core::QDError>().localizedDescription();
                    if (!cause.isEmpty())
                        reason += QStringLiteral("\n\nCloudSync answered: ") + cause;
                }
                QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Error in uploading to CloudSync"),
                                                                     reason, self);
                return;
            }
            QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Finished Uploading Data to CloudSync"),
                                                                 QString(), self);
        });
    });
}

// No callback is needed: turnOnCloudKit and the migration question read the configured address
// anew each time, so they find whatever the dialog has stored.
void PreferencesControllerWindowController::showCloudAccountDialog()
{
    logPreferencesAction(QStringLiteral("CloudAccount"));
    CloudAccountDialog::beginSheet(this);
}

void PreferencesControllerWindowController::turnOnDropboxSyncSeleted()
{
    logPreferencesAction(QStringLiteral("DropboxTurnOn"));
    AppDelegate *app = appdelegate();
    if (!app || !app->dropBoxManager())
        return;
    // The linking is left to the Dropbox manager, which gets this window to work from. The pane is
    // not refreshed here, as this method does not learn how the linking ended.
    app->dropBoxManager()->linkToDropboxFromController(this);
}

void PreferencesControllerWindowController::turnOffDropboxSelected()
{
    logPreferencesAction(QStringLiteral("DropboxTurnOff"));
    if (AppDelegate *app = appdelegate())
        app->removeDropboxMenuItems();
    // Runs even without an application object. The title is taken from the settings as they stand
    // after the call above, not from an assumption that Dropbox is now off.
    updateSyncButtonTitle();
}

// ---- Display order ----

void PreferencesControllerWindowController::sortOrderButtonChanged(int index)
{
    logPreferencesAction(QStringLiteral("SortOrderChanged"));
    QDLogInfo(QStringLiteral("Preferences: sort order chosen = %1, index = %2").arg(m_sortOrderButton->itemText(index)).arg(index));
    // The index itself is the stored value, as a 64-bit integer like the one checkSettings reads
    // back. The call notifies willBeginActivity before it returns, so both pop-ups are already
    // disabled when the handler ends; the file is written later.
    m_displayPreferencesObject.sortOrderChangedWithValue(qint64(index));
}

void PreferencesControllerWindowController::displayOrderButtonChanged(int index)
{
    logPreferencesAction(QStringLiteral("DisplayOrderChanged"));
    QDLogInfo(QStringLiteral("Preferences: display order chose = %1, index = %2").arg(m_displayOrderButton->itemText(index)).arg(index));
    // Takes the same way as the sort order, with its own key and notification.
    m_displayPreferencesObject.displayOrderChangedWithValue(qint64(index));
}

// Called by the display settings object before a change is applied. Both pop-ups are locked,
// whichever was used, so the user cannot start a second change while the first is still being
// written.
void PreferencesControllerWindowController::willBeginActivity()
{
    m_sortOrderButton->setEnabled(false);
    m_displayOrderButton->setEnabled(false);
    m_sortOrderProgressIndicator->show();
}

// Called on the main thread once the setting and its mirror have been written. It undoes exactly
// what willBeginActivity did.
void PreferencesControllerWindowController::finishedActivity()
{
    m_sortOrderProgressIndicator->hide();
    m_sortOrderButton->setEnabled(true);
    m_displayOrderButton->setEnabled(true);
}

// ---- Dialing ----

void PreferencesControllerWindowController::phoneOptionsButtonChanged(int index)
{
    logPreferencesAction(QStringLiteral("PhoneOptionsChanged"));
    // Stored as a word and not as a position, in contrast to the sort order. The list must keep
    // the order of the items in the box and of the list in checkSettings.
    const QStringList values{PhoneUseSkype, PhoneUseFaceTime, PhoneUsePhoneURL};
    // Guards the access to the list below, since activated passes on a position from the widget.
    if (index < 0 || index >= values.size())
        return;
    UserDefaults::standardUserDefaults()->setObject(values[index], DialingOptionsKey);
}

// ---- Passcode ----

void PreferencesControllerWindowController::setupPasswordButtons()
{
    // The application's copy is preferred, so whoever changes the passcode has to update that copy
    // before calling this method. Without an application object the passcode store is asked
    // directly.
    const bool exists = m_appdelegate ? m_appdelegate->passwordExists() : PasscodeLock::passcodeExists();
    m_passcodeButton->setText(exists ? QStringLiteral("Enabled") : QStringLiteral("None"));
    m_passcodeRequiredLabel->setVisible(exists);
    m_passcodeRequiredPopupButton->setVisible(exists);
    // Without a passcode the delay has no meaning: its row is hidden and its items are left as
    // they are.
    if (!exists)
        return;
    // Emptied first, because the method runs at each loading and would otherwise add the same
    // items again. Neither this nor the selection below sends activated, so the stored delay is
    // not written.
    m_passcodeRequiredPopupButton->clear();
    m_passcodeRequiredPopupButton->addItems(PasscodeLock::supportedTimeStrings());
    m_passcodeRequiredPopupButton->setCurrentIndex(
        PasscodeLock::indexOfInterval(UserDefaults::standardUserDefaults()->objectForKey(PasscodeLock::IntervalKey)));
}

// Without a passcode the button goes straight to creating one. With one it offers to disable or
// change it, and both of these ask for the present passcode first.
void PreferencesControllerWindowController::passcodeButtonPressed()
{
    const bool exists = m_appdelegate ? m_appdelegate->passwordExists() : PasscodeLock::passcodeExists();
    if (!exists) {
        showPasswordCreateSheet();
        return;
    }
    AlertSpec spec;
    spec.messageText = ChangePasscodeTitle;
    spec.buttonTitles = {QStringLiteral("Disable Passcode"), QStringLiteral("Change Passcode"), QStringLiteral("Cancel")};
    QPointer<PreferencesControllerWindowController> self(this);
    AlertPresenter::shared().beginSheet(spec, this, [self](const platform::ui::AlertResult &result) {
        if (!self)
            return;
        if (result.buttonIndex == 0)
            self->disablePasscodeSelected();
        else if (result.buttonIndex == 1)
            self->changePasscodeSelected();
    });
}

// Serves for the first passcode and also as the second half of a change. The controller is kept in
// a member, so it lives on after this method returns while its sheet is open.
void PreferencesControllerWindowController::showPasswordCreateSheet()
{
    logPreferencesAction(QStringLiteral("CreatePassword"));
    m_createPasswordController = std::make_shared<MacCreatePasswordController>();
    QPointer<PreferencesControllerWindowController> self(this);
    m_createPasswordController->beginSheet(this, [self] {
        if (!self)
            return;
        // The closing callback is not told how the sheet ended, so the passcode store is asked.
        // After a cancelled sheet the answer is simply what it was before.
        const bool exists = PasscodeLock::passcodeExists();
        if (self->m_appdelegate)
            self->m_appdelegate->setPasswordExists(exists);
        const auto defaults = UserDefaults::standardUserDefaults();
        // A delay is set only if none was stored. Someone who merely changes the passcode keeps
        // the delay chosen earlier.
        if (exists && !defaults->objectForKey(PasscodeLock::IntervalKey).isValid())
            defaults->setInteger(PasscodeLock::FirstInterval, PasscodeLock::IntervalKey);
        self->setupPasswordButtons();
    });
}

// Removes the passcode once the present one has been entered. The work sits in the success block,
// so a cancelled entry changes nothing.
void PreferencesControllerWindowController::disablePasscodeSelected()
{
    logPreferencesAction(QStringLiteral("DisablePassword"));
    m_confirmPasswordController = std::make_shared<MacEnterPasswordController>();
    m_confirmPasswordController->setShowCancelButton(true);
    QPointer<PreferencesControllerWindowController> self(this);
    m_confirmPasswordController->setSuccessBlock([self] {
        // If the removal fails, the method stops here and both the application's flag and the
        // button go on saying that a passcode exists.
        if (!self || !PasscodeLock::removePasscode())
            return;
        // Updated before the buttons are refreshed, since setupPasswordButtons reads this flag.
        if (self->m_appdelegate)
            self->m_appdelegate->setPasswordExists(false);
        self->setupPasswordButtons();
    });
    m_confirmPasswordController->beginSheet(this, {});
}

void PreferencesControllerWindowController::changePasscodeSelected()
{
    m_confirmPasswordController = std::make_shared<MacEnterPasswordController>();
    m_confirmPasswordController->setShowCancelButton(true);
    QPointer<PreferencesControllerWindowController> self(this);
    // The two callbacks run after this method has returned, so the flag they share lives on the
    // heap and is held by both. It stays false when the entry is cancelled, and no new passcode is
    // then asked for.
    auto accepted = std::make_shared<bool>(false);
    m_confirmPasswordController->setSuccessBlock([accepted] { *accepted = true; });
    // The new passcode is asked for once the entry sheet has gone.
    m_confirmPasswordController->beginSheet(this, [self, accepted] {
        if (self && *accepted)
            self->showPasswordCreateSheet();
    });
}

void PreferencesControllerWindowController::selectedPasscodeTimeoutValue(int index)
{
    // The position in the box is looked up in the list of values, so that list has to run parallel
    // to the supportedTimeStrings shown to the user. What is stored is the value and not the
    // position.
    const QList<qint64> values = PasscodeLock::supportedTimeValues();
    if (index < 0 || index >= values.size())
        return;
    UserDefaults::standardUserDefaults()->setInteger(values[index], PasscodeLock::IntervalKey);
}

// ---- To-do defaults ----

void PreferencesControllerWindowController::setupDefaultToDoValues()
{
    const DataPlistValues &plist = dataPlistValues();
    // Sets the box without sending clicked, so no calendar access is requested while loading.
    m_linkToDoCalendarButton->setChecked(plist.boolValue(QStringLiteral("settings_always_add_new_tasks_to_calendar")));
    const qint64 day = plist.integerValue(QStringLiteral("todo_setting_default_day"));
    if (day >= 0 && day < m_defaultTodoDayButton->count())
        m_defaultTodoDayButton->setCurrentIndex(int(day));
    // The key's presence is tested so that a stored 0, midnight, is kept and only a missing hour
    // becomes 23.
    const qint64 hour = plist.contains(QStringLiteral("todo_setting_default_hour"))
                            ? plist.integerValue(QStringLiteral("todo_setting_default_hour"))
                            : 23;
    const qint64 minute = plist.integerValue(QStringLiteral("todo_setting_default_minute"));
    // Clamped because QTime is invalid outside these ranges: a stored 30 and -5 would give 23:00.
    // Setting the time sends timeChanged, which the m_loading flag of checkSettings keeps from
    // being stored again.
    m_defaultTodoTimePicker->setTime(QTime(int(std::clamp<qint64>(hour, 0, 23)), int(std::clamp<qint64>(minute, 0, 59))));
}

void PreferencesControllerWindowController::linkTodoCalendarChanged(bool on)
{
    QString error;
    // Access is requested on each click, whichever way the box goes, and the setting is written
    // only after it has been granted.
    if (!CalendarLinkBridge::requestAccess(&error)) {
        // Nothing is stored; the user hears why.
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Calendar not available"),
            error.isEmpty() ? QStringLiteral("Quendel cannot reach the calendar.") : error, this);
        return;
    }
    // Written as the integer 1 or 0 and read back as a boolean by setupDefaultToDoValues.
    storeMirrored({{QStringLiteral("settings_always_add_new_tasks_to_calendar"), qint64(on ? 1 : 0)}});
}

void PreferencesControllerWindowController::todoDefaultDayChanged(int index)
{
    // Stores the position in the list, in the order given in makeToDosPane.
    storeMirrored({{QStringLiteral("todo_setting_default_day"), qint64(index)}});
}

void PreferencesControllerWindowController::todoDefaultTimeChanged()
{
    const QTime time = m_defaultTodoTimePicker->time();
    // One time makes two entries, so 09:30 is stored as hour 9 and minute 30. Both are written at
    // each change, even if only one of them differs.
    storeMirrored({{QStringLiteral("todo_setting_default_hour"), qint64(time.hour())},
                   {QStringLiteral("todo_setting_default_minute"), qint64(time.minute())}});
}

// ---- Confirmations ----

void PreferencesControllerWindowController::setupDefaultCheckboxes()
{
    // Reads the boxes from the store. Besides the loading, it also runs after each click, so what
    // the boxes show is what has been stored.
    const auto defaults = UserDefaults::standardUserDefaults();
    // The keys say "do not ask"; the boxes say "ask".
    const QList<std::pair<QCheckBox *, QString>> inverse{
        {m_deleteContactsCheckbox, QStringLiteral("defaults_delete_contact")},
        {m_deleteLogsCheckbox, QStringLiteral("defaults_delete_log")},
        {m_deleteTodosCheckbox, QStringLiteral("defaults_delete_todo")},
        {m_deleteFilesCheckbox, QStringLiteral("defaults_delete_file")},
        {m_deleteFieldsCheckbox, QStringLiteral("defaults_delete_field")},
        {m_todoIntoLogsChekcbox, QStringLiteral("defaults_copy_todo_to_diary")}};
    // A key that is true means that the question is skipped, so its box is left unticked.
    for (const auto &[box, key] : inverse)
        box->setChecked(!defaults->boolForKey(key));
    // This one is not inverted and lives in the data plist, not in the user defaults.
    m_importContactsAlertCheckbox->setChecked(dataPlistValues().boolValue(QStringLiteral("auto_import_contacts")));
}

void PreferencesControllerWindowController::defaultsCheckboxSelected(QCheckBox *sender)
{
    // The same pairs as in setupDefaultCheckboxes; a new confirmation has to be entered in both
    // lists, or its box would either not load or not store.
    const QList<std::pair<QCheckBox *, QString>> inverse{
        {m_deleteContactsCheckbox, QStringLiteral("defaults_delete_contact")},
        {m_deleteLogsCheckbox, QStringLiteral("defaults_delete_log")},
        {m_deleteTodosCheckbox, QStringLiteral("defaults_delete_todo")},
        {m_deleteFilesCheckbox, QStringLiteral("defaults_delete_file")},
        {m_deleteFieldsCheckbox, QStringLiteral("defaults_delete_field")},
        {m_todoIntoLogsChekcbox, QStringLiteral("defaults_copy_todo_to_diary")}};
    const auto defaults = UserDefaults::standardUserDefaults();
    for (const auto &[box, key] : inverse) {
        if (box == sender) {
            // Flips the stored value instead of copying the state of the box. With the key at
            // false the box is ticked; a click stores true, and the reload in the next step shows
            // it unticked.
            defaults->setBool(!defaults->boolForKey(key), key);
            setupDefaultCheckboxes();
            return;
        }
    }
    // Kept in the data plist and saved to its file directly, without the mirroring that
    // storeMirrored does for the to-do defaults.
    if (sender == m_importContactsAlertCheckbox) {
        const QString key = QStringLiteral("auto_import_contacts");
        dataPlistValues().setValue(key, !dataPlistValues().boolValue(key));
        SharedSettingController::sharedSettings().saveDataPlist();
        setupDefaultCheckboxes();
    }
}

// ---- Geocoder ----

void PreferencesControllerWindowController::loadGeocoderAddress()
{
    // Shows the address in force and says in plain words what it means for the user's addresses.
    // Setting the text from code does not send editingFinished, so the handler below is not
    // started by it.
    const QString stored = UserDefaults::standardUserDefaults()->stringForKey(platform::maps::Geocoder::ServiceURLKey);
    m_geocoderAddressField->setText(stored);
    m_geocoderStatusLabel->setText(stored.trimmed().isEmpty()
                                       ? QStringLiteral("Addresses are found offline, by city.")
                                       : QStringLiteral("Addresses are sent to this service to find them on the map."));
}

void PreferencesControllerWindowController::geocoderAddressEdited()
{
    const QString text = m_geocoderAddressField->text().trimmed();
    const auto defaults = UserDefaults::standardUserDefaults();
    // Both sides are trimmed, so added blanks do not count as a change. This also ends the
    // repeated signals that come with Return and then with the loss of focus.
    if (text == defaults->stringForKey(platform::maps::Geocoder::ServiceURLKey).trimmed())
        return;
    QString why;
    if (!isAcceptableServiceAddress(text, &why)) {
        // The last good address stays in force; the field keeps what was typed so it can be corrected.
        m_geocoderStatusLabel->setText(why);
        return;
    }
    // An empty field removes the key instead of storing an empty text, which puts the setting back
    // to "no service".
    if (text.isEmpty())
        defaults->removeObjectForKey(platform::maps::Geocoder::ServiceURLKey);
    else
        defaults->setObject(text, platform::maps::Geocoder::ServiceURLKey);
    // Reads the stored value back, so the field shows the trimmed address and the status line
    // changes to match it.
    loadGeocoderAddress();
}
