/*
 * Runs the contacts page: a list on the left and, beside it, a header box with tabs for the
 * contact on show. Opening a contact goes through selectContactPageWithPerson(), which records it
 * in the list source, drops the old tabs, builds one for the new contact and highlights its row.
 * The source holds the selection, and the page reads it back from there. Flags sort out the list's
 * signals: m_reloading mutes changes made by code, m_selectionIsChanging swallows the click that
 * ends a mouse selection, and m_usingTypeSelect holds the page still during typing. A store
 * restore swaps the context, so delayed work looks contacts up again by identifier.
 */
#include "Mac/Contacts/MacContactsViewController.h"

#include "Mac/Contacts/ContactDataCellView.h"
#include "Mac/Contacts/ContactsCustomFieldMenu.h"
#include "Mac/Contacts/ContactsListItemModel.h"
#include "Mac/Contacts/ContactsListRowView.h"
#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Shell/CustomNSOutlineViewWithDelegates.h"
#include "Mac/Shell/PlainTextLabel.h"
#include "Mac/Shell/ThemeIcons.h"

#include "Classes/Sync/ContactsSyncController.h"

#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/CommandRouter.h"

#include "platform/core/Dispatch.h"
#include "platform/core/NotificationCenter.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QResizeEvent>
#include <QProgressBar>
#include <QVBoxLayout>

using Kind = ContactsListDisplaySource::Item::Kind;

namespace {

// The page a tab shows until its own controller is supplied.
class PlaceholderTab : public ContactPageTab
{
public:
    explicit PlaceholderTab(const QString &className) : m_view(new QWidget)
    {
        m_view->setObjectName(className);
    }
    // The page may have destroyed the view already as its child widget. The QPointer is null by
    // then, and deleting null does nothing, so the view is not freed twice.
    ~PlaceholderTab() override { delete m_view.data(); }
    QWidget *view() override { return m_view; }

private:
    QPointer<QWidget> m_view;
};

// The fixed texts of one tab. They are plain Latin-1 literals, which lets the table be constexpr;
// loadView() turns them into QStrings.
struct TabDescription
{
    const char *title;
    const char *stripImage;
    const char *controllerClass;
};

// The order is part of the meaning: entry i describes the tab numbered i + 1, and loadView() ties
// the add buttons to their handlers by position. Moving a row here without moving those
// connections would make a button open another tab's sheet.
constexpr TabDescription kTabs[MacContactsViewController::TabCount] = {
    {"Logs", "Logs-tab-all", "ContactLogsViewControllerMac"},
    {"ToDos", "Todo-tab-all", "ContactTodoViewControllerMac"},
    {"Files", "Files-tab-all", "ContactFilesViewControllerMac"},
    {"Fields", "Fields-tab-all", "ContactFieldsViewControllerMac"},
    {"Info", "Info-tab-all", "ContactInfoViewControllerMac"},
};

} // namespace

// Makes the list source but no widgets; those come in loadView(), so methods that may run earlier
// check m_model or m_contactsOutlineView, or call loadViewIfNeeded(). The source is a child of
// this object and Qt deletes it. It gets its delegate later, in awakeFromNib().
MacContactsViewController::MacContactsViewController(ContextPtr context, QWidget *parent)
    : MainWindowManagerViewController(QStringLiteral("MacContactsViewController"), std::move(context), parent)
{
    setWindowTitle(QStringLiteral("Quendel - Contacts"));
    m_contactsListSource = new ContactsListDisplaySource(this);
    m_contactsListSource->setManagedObjectContext(managedObjectContext());
}

// The source is a child object and outlives this body, as Qt deletes children in the base
// destructor. Its delegate is cleared first so that it cannot call back into a half-destroyed
// controller. The tab controllers are deleted here, while the page's widgets still exist.
MacContactsViewController::~MacContactsViewController()
{
    m_contactsListSource->setDelegate(nullptr);
    for (TabParts &tab : m_tabs) {
        delete tab.controller;
        tab.controller = nullptr;
    }
}

void MacContactsViewController::setFilterQueue(std::shared_ptr<platform::core::DispatchQueue> queue)
{
    m_contactsListSource->setFilterQueue(std::move(queue));
}

// Analytics are optional: without a handler in m_analytics the event is dropped, so callers need
// no check of their own.
void MacContactsViewController::logEvent(const QString &name, const QVariantMap &parameters)
{
    if (m_analytics)
        m_analytics(name, parameters);
}

// ---- Views ----

void MacContactsViewController::loadView()
{
    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    m_contactsOutlineView = new CustomNSOutlineViewWithDelegates(this);
    m_contactsOutlineView->setObjectName(QStringLiteral("contactsOutlineView"));
    m_contactsOutlineView->setAccessibleName(QStringLiteral("Contacts"));
    m_contactsOutlineView->setDelegate(this);
    m_contactsOutlineView->setHeaderHidden(true);
    m_contactsOutlineView->setRootIsDecorated(false);
    m_contactsOutlineView->setIndentation(0);
    // The user cannot open or close sections. Every section therefore has to be opened by code,
    // which is why the reload methods call expandToDepth(0) after the model has changed.
    m_contactsOutlineView->setItemsExpandable(false);
    m_contactsOutlineView->setExpandsOnDoubleClick(false);
    m_contactsOutlineView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_contactsOutlineView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_contactsOutlineView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_model = new ContactsListItemModel(m_contactsListSource, this);
    // The footer's text and height are given as functions, not values, so they are worked out from
    // the contact count and list width at the time the model asks.
    m_model->setFooterTextProvider([this] { return getFooterTextMessage(); });
    m_model->setFooterHeightProvider([this] { return footerRowHeight(); });
    m_rowDelegate = new ContactsListRowDelegate(this);
    m_contactsOutlineView->setItemDelegate(m_rowDelegate);
    m_contactsOutlineView->setModel(m_model);
    // The list's column: the list, and under it the progress of a public import while one runs.
    auto *listColumn = new QVBoxLayout;
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    listColumn->addWidget(m_contactsOutlineView, 1);
    m_publicImportStrip = new QWidget(this);
    m_publicImportStrip->setObjectName(QStringLiteral("publicImportStrip"));
    auto *progressLayout = new QVBoxLayout(m_publicImportStrip);
    progressLayout->setContentsMargins(6, 4, 6, 4);
    progressLayout->setSpacing(2);
    m_publicImportLabel = new PlainTextLabel(m_publicImportStrip);
    m_publicImportBar = new QProgressBar(m_publicImportStrip);
    m_publicImportBar->setAccessibleName(QStringLiteral("Adding Public Contacts"));
    m_publicImportBar->setTextVisible(false);
    progressLayout->addWidget(m_publicImportLabel);
    progressLayout->addWidget(m_publicImportBar);
    m_publicImportStrip->hide();
    listColumn->addWidget(m_publicImportStrip);
    root->addLayout(listColumn);
    // The menu gets functions for the context and the selection. A restore replaces the context,
    // and a pointer stored here once would go on naming the old one.
    m_fieldsMenu = new ContactsCustomFieldMenu(
        m_contactsOutlineView, [this] { return managedObjectContext().get(); },
        [this] { return selectedContactsInList(); }, this, this);
    m_contactsOutlineView->setMenu(m_fieldsMenu->contactsContextMenu());
    connect(m_fieldsMenu, &ContactsCustomFieldMenu::duplicateRequested, this, [this] { cloneMenuItemSelected(); });
    // The same split as in performDelete(): one selected row goes to the single delete, which
    // needs the row number to choose what is shown next, and several rows go to the batch delete.
    // An empty selection does nothing.
    connect(m_fieldsMenu, &ContactsCustomFieldMenu::deleteRequested, this, [this] {
        const QModelIndexList selected = m_contactsOutlineView->selectionModel()->selectedRows();
        if (selected.size() == 1)
            deleteSingleContactSelectionWithRow(m_contactsOutlineView->rowForIndex(selected.first()));
        else if (selected.size() > 1)
            deleteMultipleSelectedContacts();
    });

    m_mainContentView = new QWidget(this);
    m_mainContentView->setObjectName(QStringLiteral("mainContentView"));
    auto *content = new QVBoxLayout(m_mainContentView);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    root->addWidget(m_mainContentView, 1);

    m_boxView = new QWidget(m_mainContentView);
    m_boxView->setObjectName(QStringLiteral("boxView"));
    // A plain QWidget child does not paint its own background by default. Without this the white
    // palette colour set below would not show.
    m_boxView->setAutoFillBackground(true);
    QPalette white = m_boxView->palette();
    white.setColor(QPalette::Window, Qt::white);
    m_boxView->setPalette(white);
    auto *box = new QVBoxLayout(m_boxView);

    auto *header = new QHBoxLayout;
    m_contactLargeImage = new PlainTextLabel(m_boxView);
    m_contactLargeImage->setObjectName(QStringLiteral("contactLargeImage"));
    m_contactLargeImage->setAccessibleName(QStringLiteral("Contact picture"));
    m_contactLargeImage->setFixedSize(64, 64);
    // A picture of any size is stretched to the fixed 64 by 64 square, so
    // updateLargeContactImage() can set it without scaling it first.
    m_contactLargeImage->setScaledContents(true);
    header->addWidget(m_contactLargeImage);
    auto *names = new QVBoxLayout;
    m_nameField = new PlainTextLabel(m_boxView);
    m_nameField->setObjectName(QStringLiteral("nameField"));
    m_displayNameLabel = new PlainTextLabel(m_boxView);
    m_displayNameLabel->setObjectName(QStringLiteral("displayNameLabel"));
    QFont big = m_displayNameLabel->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    m_displayNameLabel->setFont(big);
    m_companyNameLabel = new PlainTextLabel(m_boxView);
    m_companyNameLabel->setObjectName(QStringLiteral("companyNameLabel"));
    names->addWidget(m_nameField);
    names->addWidget(m_displayNameLabel);
    names->addWidget(m_companyNameLabel);
    header->addLayout(names, 1);
    m_contactOptionsView = new QWidget(m_boxView);
    auto *options = new QHBoxLayout(m_contactOptionsView);
    // Enabled while a contact is on show.
    const auto optionButton = [this](const QString &title, const QString &name, const QString &icon) {
        auto *button = new QToolButton(m_contactOptionsView);
        button->setText(title);
        button->setObjectName(name);
        button->setAccessibleName(title);
        button->setEnabled(false);
        ThemeIcons::setPicture(button, icon);
        return button;
    };
    m_callButton = optionButton(QStringLiteral("Call"), QStringLiteral("callButton"), QStringLiteral("call-start"));
    m_emailButton = optionButton(QStringLiteral("Email"), QStringLiteral("emailButton"), QStringLiteral("mail-message-new"));
    m_messageButton = optionButton(QStringLiteral("Message"), QStringLiteral("messageButton"), QStringLiteral("mail-send"));
    connect(m_callButton, &QToolButton::clicked, this, &MacContactsViewController::callButtonPressed);
    connect(m_emailButton, &QToolButton::clicked, this, &MacContactsViewController::emailButtonPressed);
    connect(m_messageButton, &QToolButton::clicked, this, &MacContactsViewController::messageButtonPressed);
    options->addWidget(m_callButton);
    options->addWidget(m_emailButton);
    options->addWidget(m_messageButton);
    header->addWidget(m_contactOptionsView);
    box->addLayout(header);

    m_dividerImage = new QFrame(m_boxView);
    m_dividerImage->setObjectName(QStringLiteral("dividerImage"));
    m_dividerImage->setFrameShape(QFrame::HLine);
    box->addWidget(m_dividerImage);

    m_coloredTabSwitches = new QWidget(m_boxView);
    m_coloredTabSwitches->setObjectName(QStringLiteral("coloredTabSwitches"));
    auto *strip = new QHBoxLayout(m_coloredTabSwitches);
    strip->setContentsMargins(0, 0, 0, 0);
    // Builds one column per tab: picture button, name, add button. The array is indexed from 0
    // while tab numbers start at 1, so the last tab, Info, is found with i == InfoTab - 1; it gets
    // "Edit" in place of "+".
    for (int i = 0; i < TabCount; ++i) {
        TabParts &tab = m_tabs[size_t(i)];
        const TabDescription &description = kTabs[i];
        const QString title = QString::fromLatin1(description.title);
        tab.stripImage = QString::fromLatin1(description.stripImage);
        tab.controllerClass = QString::fromLatin1(description.controllerClass);
        auto *cell = new QVBoxLayout;
        // The button shows the tab's picture; its name is the label under it.
        tab.button = new ContactTabButton(QString(), m_coloredTabSwitches);
        tab.button->setObjectName(title.toLower() + QStringLiteral("Button"));
        tab.button->setAccessibleName(title);
        tab.button->setToolTip(title);
        tab.button->setIcon(ThemeIcons::iconForImage(tab.stripImage));
        tab.button->setIconSize(QSize(28, 28));
        tab.button->setMinimumSize(56, 40);
        tab.button->setContactsDelegate(this);
        tab.label = new PlainTextLabel(title, m_coloredTabSwitches);
        tab.label->setObjectName(title.toLower() + QStringLiteral("Label"));
        tab.label->setAlignment(Qt::AlignCenter);
        tab.label->setBuddy(tab.button);
        tab.addButton = new QPushButton(i == InfoTab - 1 ? QStringLiteral("Edit") : QStringLiteral("+"),
                                        m_coloredTabSwitches);
        tab.addButton->setObjectName(QStringLiteral("add") + title + QStringLiteral("Button"));
        tab.addButton->setAccessibleName(i == InfoTab - 1 ? QStringLiteral("Edit Info") : QStringLiteral("Add to ") + title);
        tab.addButton->setEnabled(false);
        // Only the current tab shows its add button; the others keep its room, so the labels stay in line.
        QSizePolicy keepRoom = tab.addButton->sizePolicy();
        keepRoom.setRetainSizeWhenHidden(true);
        tab.addButton->setSizePolicy(keepRoom);
        cell->addWidget(tab.button, 0, Qt::AlignHCenter);
        cell->addWidget(tab.label);
        cell->addWidget(tab.addButton, 0, Qt::AlignHCenter);
        strip->addLayout(cell);
        // The tab number for the click handler, captured by value. It starts at 1 because 0 in
        // m_currentSegmentState means that no tab has been opened yet.
        const int index = i + 1;
        // A click on the tab already open is ignored. Going through tabButtonSelected() again
        // would stop an edit in progress on the Info tab.
        connect(tab.button, &QPushButton::clicked, this, [this, index] {
            if (m_currentSegmentState != index)
                tabButtonSelected(index);
        });
    }
    connect(m_tabs[0].addButton, &QPushButton::clicked, this, [this] { logsAddButtonPressed(m_tabs[0].addButton); });
    connect(m_tabs[1].addButton, &QPushButton::clicked, this, [this] { todosAddButtonPressed(m_tabs[1].addButton); });
    connect(m_tabs[2].addButton, &QPushButton::clicked, this, [this] { filesAddButtonPressed(m_tabs[2].addButton); });
    connect(m_tabs[3].addButton, &QPushButton::clicked, this, [this] { fieldsAddButtonPressed(m_tabs[3].addButton); });
    connect(m_tabs[4].addButton, &QPushButton::clicked, this, [this] { infoEditButtonPressed(m_tabs[4].addButton); });
    box->addWidget(m_coloredTabSwitches);
    content->addWidget(m_boxView);
    content->addStretch(1);
    // Has to follow the loop, since it links each tab button to its neighbours and needs them all
    // to exist.
    recalculateResponders();

    // Selection changes from the keyboard or mouse arrive here. Those made by code run with
    // m_reloading set and are dropped; otherwise highlighting a row would open the contact's page
    // again from inside the method that is opening it.
    connect(m_contactsOutlineView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (m_reloading)
            return;
        // A held mouse button means the change came from a press, and a clicked signal will follow
        // on release. The flag tells selectItemAtSelectedRow() that this click has been dealt
        // with.
        if (QApplication::mouseButtons() != Qt::NoButton)
            m_selectionIsChanging = true;
        outlineSelectionChanged(true);
    });
    // Needed beside selectionChanged because a click on a row that is already selected changes no
    // selection. That is how a contact reached by typing its name gets opened.
    connect(m_contactsOutlineView, &QAbstractItemView::clicked, this, [this] { selectItemAtSelectedRow(); });
    // Typing a name moves the selection without changing the page, until a click or Return.
    connect(m_contactsOutlineView, &CustomNSOutlineViewWithDelegates::typeSelectStarted, this,
            [this] { m_usingTypeSelect = true; });
    // Paste reaches the section from wherever the keyboard is in it; a text field on the way takes it first.
    platform::ui::CommandRouter::shared().addHandler(
        this, QStringLiteral("paste:"), [this](QObject *sender) { paste(sender); },
        [this](QAction *) {
            // The router asks for this state to decide whether the command is enabled. It uses the
            // same canPaste() that paste() checks, so the two cannot disagree.
            platform::ui::CommandState state;
            state.enabled = canPaste();
            return state;
        });
}

// Keeps the list's width in proportion to the window. Resize events can come before loadView() has
// made the list, and then there is nothing to size.
void MacContactsViewController::resizeEvent(QResizeEvent *event)
{
    MainWindowManagerViewController::resizeEvent(event);
    if (!m_contactsOutlineView)
        return;
    // The list is 250 points plus a tenth of the page beside it.
    const int total = event->size().width();
    // The list's own width is part of the total, so L = 250 + 0.1 * (total - L) is solved for L.
    // For a total of 1100 this gives (110 + 250) / 1.1 = 327, which leaves 773 for the page, and
    // 250 plus a tenth of 773 is again 327.
    m_contactsOutlineView->setFixedWidth(int((0.1 * total + 250.0) / 1.1));
}

// Connects the section to its source and to the notifications, then leaves the first load to a
// later turn of the main queue. A second call returns at once, because it would register every
// observer twice and each change would be handled two times.
void MacContactsViewController::awakeFromNib()
{
    if (m_awoken)
        return;
    m_awoken = true;
    // The delegate is set before the source wakes, so that whatever the source reports while
    // waking reaches this controller.
    m_contactsListSource->setDelegate(this);
    m_contactsListSource->awakeFromNib();
    // Notifications and queued blocks can outlive this object. They hold a QPointer, which turns
    // null when the controller is destroyed, and check it before each use.
    QPointer<MacContactsViewController> guard(this);
    m_groupChangeObserver = platform::core::ScopedObserver(
        QStringLiteral("GroupChangeNotification"), nullptr, [guard](const platform::core::Notification &notification) {
            if (guard)
                guard->groupChangedNotification(notification);
        });
    // Registers a member function as a handler. The observer is kept in m_observers, and the call
    // goes through the guarded pointer, so the handlers themselves need no check that the
    // controller still exists.
    const auto observe = [this, guard](const QString &name,
                                       void (MacContactsViewController::*handler)(const platform::core::Notification &)) {
        m_observers.emplace_back(name, nullptr, [guard, handler](const platform::core::Notification &notification) {
            if (guard)
                (guard.data()->*handler)(notification);
        });
    };
    observe(PersonCloudChangeNotification, &MacContactsViewController::personCloudUpdateNotification);
    observe(QDSettingsKeys::SortOrderNotification, &MacContactsViewController::sortOrderChanged);
    observe(QDSettingsKeys::DisplayOrderNotification, &MacContactsViewController::displayOrderChanged);
    observe(ContactsListDisplaySource::SyncWithAddressBookChangeNotification,
            &MacContactsViewController::syncWithAddressBookChangeNotification);
    observe(NotificationContactsLinkAndImageLoadFinished,
            &MacContactsViewController::contactsInitialLinkAndImageLoadNotification);
    observe(NotificationContactsInformationSyncFinished,
            &MacContactsViewController::contactsInformationSyncedNotification);
    connect(m_contactsListSource, &ContactsListDisplaySource::deleteFailed, this,
            [this](const platform::core::QDError &error) {
                QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
                    QStringLiteral("Error"), QStringLiteral("There was an error deleting contacts - %1").arg(error.code()),
                    window());
            });
    QPointer<MacContactsViewController> self(this);
    // Deferred to the main queue so that the caller can finish setting up first. Inside, the order
    // counts: the list is filled before a row is looked up in it, and a source without a selection
    // leaves the page in its disabled state.
    platform::core::dispatchAsyncMain([self] {
        if (!self)
            return;
        self->logEvent(QStringLiteral("MainWindowLoad"), {{QStringLiteral("Page"), QStringLiteral("MacContacts")}});
        self->reloadAllContactsAndOutlineView();
        if (Person *selected = self->m_contactsListSource->selectedContactInSource())
            self->selectPersonInOutlineView(selected);
        else
            self->disableContactDetailsPage();
        // After the list is on show, so the messages stand over it.
        self->checkAndShowFirstTimeAlert();
    });
}

// ---- List ----

QString MacContactsViewController::getFooterTextMessage() const
{
    // Picks the footer text from the count of contacts. Zero has two meanings, told apart by the
    // stored mark: a user who once had contacts reads "No saved contacts", and a new user reads
    // the welcome text. One contact is handled apart for its singular.
    const qsizetype count = m_contactsListSource->arrangedObjects().size();
    if (count == 1)
        return QStringLiteral("1 contact");
    if (count > 0)
        return QStringLiteral("%1 contacts").arg(count);
    if (dataPlistValues().boolValue(FirstContactCreatedKey))
        return QStringLiteral("No saved contacts");
    return WelcomeText;
}

// Measures the footer text, wrapped to the list's width less 16, and adds 8 for space. With a
// viewport of 327 the text wraps at 311, and a text 30 high gives a row of 38. The width does not
// go below 40, and 250 stands in until the list exists. The 100000 is just room enough for the
// text to grow downwards.
int MacContactsViewController::footerRowHeight() const
{
    const int width = m_contactsOutlineView ? m_contactsOutlineView->viewport()->width() : 250;
    const QFontMetrics metrics(m_contactsOutlineView ? m_contactsOutlineView->font() : font());
    const QRect bounds = metrics.boundingRect(QRect(0, 0, qMax(40, width - 16), 100000),
                                              Qt::AlignCenter | Qt::TextWordWrap, getFooterTextMessage());
    return bounds.height() + 8;
}

// The full refresh: the source rebuilds its sections first, then the model reads them. The other
// way round would show the old sections. Use reloadOutlineView() alone when the source is already
// up to date.
void MacContactsViewController::reloadAllContactsAndOutlineView()
{
    if (!m_model)
        return;
    m_contactsListSource->resetDatasource();
    reloadOutlineView();
}

// Rebuilds the rows from what the source holds now. m_reloading is a plain flag, not a counter:
// the first method to finish lowers it, so code placed between the two assignments must not call
// another method that sets it.
void MacContactsViewController::reloadOutlineView()
{
    if (!m_model)
        return;
    m_reloading = true;
    m_model->reload();
    // Fresh section rows start closed and the user has no way to open them, so they are opened
    // here.
    m_contactsOutlineView->expandToDepth(0);
    m_reloading = false;
}

// Used after contacts were added. The source fetches from the store again before the rows are
// rebuilt, because selecting the first new contact needs a row to highlight. The new contact opens
// on the Logs tab; an empty list or selectFirst false leaves the page as it is.
void MacContactsViewController::reloadContactsListWithNewPersons(const QList<Person *> &persons, bool selectFirst)
{
    m_contactsListSource->refetchArrayController();
    reloadAllContactsAndOutlineView();
    SharedSettingController::sharedSettings().writeToContactsReferenceFileInBackground();
    if (selectFirst && !persons.isEmpty())
        selectContactPageWithPerson(persons.first(), LogsTab);
}

// Highlights a contact's row and scrolls to it, without opening its page. If the contact is not in
// the list, for instance because a search leaves it out, the present selection stays.
void MacContactsViewController::selectPersonInOutlineView(Person *person)
{
    if (!m_model)
        return;
    const QModelIndex index = m_model->indexForPerson(person);
    if (!index.isValid())
        return;
    m_reloading = true;
    // The selection and the current index are set apart: the first marks the row, the second moves
    // the starting point for the keyboard. NoUpdate keeps the second call from changing the
    // selection again.
    m_contactsOutlineView->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect |
                                                               QItemSelectionModel::Rows);
    m_contactsOutlineView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    m_reloading = false;
    m_contactsOutlineView->scrollTo(index);
}

void MacContactsViewController::searchResultsWithString(const QString &text)
{
    m_contactsListSource->searchResultsWithString(text);
}

// Brings the rows in line with the source through synchronize() rather than a full model reload.
// With keep true the selected contact is highlighted again afterwards; with keep false the
// highlight is cleared, but the page and the source's selection are not touched.
void MacContactsViewController::updatedSourceDictionaryWithPreserveSelection(bool keep)
{
    if (!m_model)
        return;
    // Taken before the rows change and put back after m_reloading is lowered, since
    // selectPersonInOutlineView() sets and lowers that flag itself.
    Person *selected = keep ? m_contactsListSource->selectedContactInSource() : nullptr;
    m_reloading = true;
    m_model->synchronize();
    m_contactsOutlineView->expandToDepth(0);
    if (!keep)
        m_contactsOutlineView->selectionModel()->clearSelection();
    m_reloading = false;
    if (selected)
        selectPersonInOutlineView(selected);
    // Pictures may have arrived with the reload (after the address book was read): rows and header redraw.
    m_contactsOutlineView->viewport()->update();
    updateLargeContactImage();
}

// Takes one row out of the list, then decides whether the page still shows something real. The
// view may have moved its highlight to a neighbour during the removal while m_reloading muted the
// signal, so the page has to be brought into line by hand.
void MacContactsViewController::removeRowWithIndex(qsizetype row, const QString &parentKey, qsizetype sectionIndex)
{
    if (!m_model)
        return;
    // What the source says is selected before the row goes. If this is already null although the
    // page is in use, the contact on the page is one the source has let go.
    Person *shownBefore = m_currentSegmentState != 0 ? m_contactsListSource->selectedContactInSource() : nullptr;
    // The tab buttons are enabled exactly when a contact's page has been set up, so the first one
    // serves as the sign that the page is in use.
    const bool wasShowing = m_tabs[0].button && m_tabs[0].button->isEnabled();
    m_reloading = true;
    m_model->removeRow(row, parentKey, sectionIndex);
    m_reloading = false;
    SharedSettingController::sharedSettings().writeToContactsReferenceFileInBackground();
    // The page must not go on showing a contact that left the store.
    if (wasShowing && !shownBefore && !m_contactsListSource->selectedContactInSource()) {
        const QList<Person *> selected = selectedContactsInList();
        if (selected.size() == 1)
            selectContactPageWithPerson(selected.first(), m_currentSegmentState == 0 ? LogsTab : m_currentSegmentState);
        else
            disableContactDetailsPage();
    }
}

// Opens the contact at a row, or the nearest one: the row itself, the one above, the one below,
// then two above. Take title A, Ann, title B, Bob in rows 0 to 3 and the footer in row 4. If Bob
// goes and his title with him, the call for row 3 finds nobody at 3, 2 or 4 and opens Ann at row
// 1. Row 0 and negative rows do nothing.
void MacContactsViewController::selectPersonRow(qsizetype row)
{
    if (row <= 0 || !m_contactsOutlineView)
        return;
    const int tab = m_currentSegmentState == 0 ? LogsTab : m_currentSegmentState;
    const auto personAtRow = [this](qsizetype r) { return m_model->personAt(m_contactsOutlineView->indexForRow(int(r))); };
    const QModelIndex atRow = m_contactsOutlineView->indexForRow(int(row));
    const bool atRowIsFooter = atRow.isValid() && Kind(atRow.data(ContactsListItemModel::ItemKindRole).toInt()) == Kind::Footer;
    QList<qsizetype> candidates{row, row - 1};
    if (!atRowIsFooter)
        candidates.append(row + 1);
    for (qsizetype candidate : candidates) {
        if (Person *person = personAtRow(candidate)) {
            selectContactPageWithPerson(person, tab);
            return;
        }
    }
    // Two rows up is the last try, for a section title standing between the row and the previous
    // contact. If that fails too there is nobody near, and the page is emptied.
    if (Person *person = personAtRow(row - 2))
        selectContactPageWithPerson(person, tab);
    else
        disableContactDetailsPage();
}

// Returns the selected contacts from top to bottom. Titles and the footer have no contact and drop
// out, so the result can be shorter than the number of selected rows.
QList<Person *> MacContactsViewController::selectedContactsInList() const
{
    QList<Person *> people;
    if (!m_contactsOutlineView)
        return people;
    QModelIndexList rows = m_contactsOutlineView->selectionModel()->selectedRows();
    // Qt does not promise selectedRows() in list order. Rows sit in different sections, so their
    // row numbers cannot be compared directly; the position on screen can.
    std::sort(rows.begin(), rows.end(), [this](const QModelIndex &a, const QModelIndex &b) {
        return m_contactsOutlineView->visualRect(a).top() < m_contactsOutlineView->visualRect(b).top();
    });
    for (const QModelIndex &index : rows) {
        if (Person *person = m_model->personAt(index))
            people.append(person);
    }
    return people;
}

// Turns the list's selection into what the page shows: one contact opens it, several empty the
// page, and none changes nothing. fromList is true for a selection signal and false for a click or
// Return.
void MacContactsViewController::outlineSelectionChanged(bool fromList)
{
    // Typing a name moves the selection, and that one change is swallowed here. The flag is
    // lowered at once, so the next change opens a contact as usual. A click or Return passes false
    // and is not held back.
    if (m_usingTypeSelect && fromList) {
        m_usingTypeSelect = false;
        return;
    }
    const QList<Person *> people = selectedContactsInList();
    const int selectedRows = m_contactsOutlineView->selectionModel()->selectedRows().size();
    // Rows and contacts are counted apart because a single selected row may be a title. A contact
    // already on show is skipped, as opening it again would delete its tabs and build them anew.
    if (selectedRows == 1) {
        if (people.size() == 1 && people.first() != m_contactsListSource->selectedContactInSource())
            selectDetailPersonWithItem(people.first());
    } else if (selectedRows >= 2) {
        selectDetailPersonWithMultipleItems(people);
    }
    m_usingTypeSelect = false;
}

// Handles a click or Return. When the mouse press already changed the selection, the page has been
// updated by that signal, so the flag is used up and the click ignored.
void MacContactsViewController::selectItemAtSelectedRow()
{
    if (m_selectionIsChanging) {
        m_selectionIsChanging = false;
        return;
    }
    outlineSelectionChanged(false);
}

// Keeps the tab the user was on when moving between contacts. State 0 means no tab has been opened
// yet and falls back to Logs.
void MacContactsViewController::selectDetailPersonWithItem(Person *person)
{
    selectContactPageWithPerson(person, m_currentSegmentState == 0 ? LogsTab : m_currentSegmentState);
}

// The order matters: disableContactDetailsPage() clears the source's selection, so the group of
// contacts has to be recorded after it.
void MacContactsViewController::selectDetailPersonWithMultipleItems(const QList<Person *> &people)
{
    disableContactDetailsPage();
    m_contactsListSource->setSelectContactInSource(people);
}

void MacContactsViewController::showContactFromElsewhere(Person *person, int tabIndex)
{
    // A search that leaves the contact out would hide it: the list shows every contact again first.
    if (m_clearSearchField)
        m_clearSearchField();
    m_contactsListSource->searchResultsWithString(QString());
    // Filtering may still be under way. It is finished here so that the contact has a row by the
    // time selectContactPageWithPerson() looks for one to highlight.
    m_contactsListSource->finishPendingWork();
    selectContactPageWithPerson(person, tabIndex);
}

// The common way to put a contact on the page. The steps depend on each other: the source's
// selection comes first because the header, the picture and the new tab all read it, then the old
// tabs are dropped, then the wanted tab is built. A null contact empties the page instead.
void MacContactsViewController::selectContactPageWithPerson(Person *person, int tabIndex)
{
    if (!person) {
        QDLogInfo(QStringLiteral("MacContacts - disableContactPage"));
        disableContactDetailsPage();
        return;
    }
    loadViewIfNeeded();
    // Going to the Info tab while it is being edited presses its edit button first, before the
    // selection moves on to the new contact and the old controller is deleted.
    if (tabIndex == InfoTab) {
        if (ContactPageTab *info = m_tabs[InfoTab - 1].controller; info && info->isEditing())
            info->editButtonSelected(nullptr);
    }
    QDLogInfo(QStringLiteral("MacContacts - selectedContact"));
    m_contactsListSource->setSelectContactInSource({person});
    enableContactDetailsPage();
    tabButtonSelected(tabIndex);
    // A contact outside the present list can still be shown on the page; it just has no row to
    // highlight.
    if (m_model->indexForPerson(person).isValid())
        selectPersonInOutlineView(person);
    // tabButtonSelected() has given the keyboard to the tab's button. It goes back to the list
    // here, so the arrow keys keep moving from contact to contact.
    if (!m_contactsOutlineView->hasFocus())
        m_contactsOutlineView->setFocus();
}

// ---- Page ----

ContactPageTab *MacContactsViewController::makeTab(int tab, Person *person)
{
    // The factory is optional and may also return null for a tab it does not know. The placeholder
    // covers both cases, so callers get a controller every time. It belongs to this class, which
    // deletes it in removeCurrentOutlineViews() or the destructor.
    if (m_tabFactory) {
        if (ContactPageTab *made = m_tabFactory(tab, person))
            return made;
    }
    return new PlaceholderTab(m_tabs[size_t(tab - 1)].controllerClass);
}

// Puts a tab's view under the header box. The stretch at the end of the layout is removed, or it
// would share the height with the view; removeCurrentOutlineViews() puts it back. Changing a
// widget's parent hides it, so the caller has to show it afterwards.
void MacContactsViewController::setupContactScrollview(QWidget *view)
{
    auto *layout = static_cast<QVBoxLayout *>(m_mainContentView->layout());
    // The tab's view fills the page below the header box.
    if (QLayoutItem *stretch = layout->itemAt(layout->count() - 1); stretch && stretch->spacerItem())
        delete layout->takeAt(layout->count() - 1);
    view->setParent(m_mainContentView);
    layout->addWidget(view, 1);
}

// Switches the page to a tab: the old view and add button are hidden, an edit on the Info tab is
// ended, and the new tab is built if needed and shown. It takes the contact from the source, so
// that selection must be set first.
void MacContactsViewController::tabButtonSelected(int index)
{
    loadViewIfNeeded();
    if (m_currentView)
        m_currentView->hide();
    if (m_currentAddButton)
        m_currentAddButton->hide();
    if (ContactPageTab *info = m_tabs[InfoTab - 1].controller; info && info->isEditing())
        info->stopEditingContact();
    if (index >= 1 && index <= TabCount) {
        TabParts &tab = m_tabs[size_t(index - 1)];
        Person *person = m_contactsListSource->selectedContactInSource();
        // A tab is built the first time it is opened for a contact and kept for later switches
        // until the contact changes. Without a selected contact nothing is built, and the add
        // button below stays disabled.
        if (!tab.controller && person) {
            tab.controller = makeTab(index, person);
            tab.controller->setContactsDelegate(this);
            if (index == InfoTab)
                tab.controller->setBoxWidth(m_boxView->width());
            setupContactScrollview(tab.controller->view());
        }
        m_tabStripImage = tab.stripImage;
        tab.addButton->setEnabled(tab.controller && tab.controller->canAddRecords());
        // Without a controller the view is null, which the checks here and on the next switch
        // allow for.
        m_currentView = tab.controller ? tab.controller->view() : nullptr;
        m_currentTabLabel = tab.label;
        m_currentAddButton = tab.addButton;
        tab.button->setFocus();
    }
    // The Info tab's button is left out: this method does not show it when that tab is opened.
    if (m_currentAddButton && m_currentAddButton != m_tabs[InfoTab - 1].addButton)
        m_currentAddButton->show();
    if (m_currentView)
        m_currentView->show();
    m_currentSegmentState = index;
}

// Drops the tab controllers, since each was made for one contact. Each view is taken out of the
// layout and the page before its controller goes, and the emptied slots make tabButtonSelected()
// build new ones.
void MacContactsViewController::removeCurrentOutlineViews()
{
    for (TabParts &tab : m_tabs) {
        if (!tab.controller)
            continue;
        if (QWidget *view = tab.controller->view()) {
            view->hide();
            if (m_mainContentView->layout())
                m_mainContentView->layout()->removeWidget(view);
            view->setParent(nullptr);
        }
        delete tab.controller;
        tab.controller = nullptr;
    }
    // The view it pointed to belonged to a controller that is now deleted. Left in place, the next
    // tabButtonSelected() would try to hide a widget that may be gone.
    m_currentView = nullptr;
    // Without a tab's view the header box keeps its height at the top of the page.
    if (auto *layout = static_cast<QVBoxLayout *>(m_mainContentView->layout())) {
        // A stretch is added only when none is there. This method runs on both enabling and
        // disabling the page, often in a row, and a second stretch would be left behind when
        // setupContactScrollview() removes one.
        QLayoutItem *last = layout->count() > 0 ? layout->itemAt(layout->count() - 1) : nullptr;
        if (!last || !last->spacerItem())
            layout->addStretch(1);
    }
}

// Puts the page in its "no contact" state. The source's selection is cleared first so that
// refreshHeaderTexts() at the end writes empty texts. m_currentSegmentState is kept on purpose of
// use: the next contact opens on the same tab as the last.
void MacContactsViewController::disableContactDetailsPage()
{
    loadViewIfNeeded();
    m_contactsListSource->setSelectContactInSource({});
    m_dividerImage->hide();
    for (TabParts &tab : m_tabs) {
        tab.addButton->hide();
        tab.button->setEnabled(false);
    }
    m_callButton->setEnabled(false);
    m_emailButton->setEnabled(false);
    m_messageButton->setEnabled(false);
    m_contactLargeImage->hide();
    m_contactLargeImage->setContextMenuPolicy(Qt::NoContextMenu);
    removeCurrentOutlineViews();
    m_nameField->setToolTip(QString());
    m_contactLargeImage->setToolTip(QString());
    m_callButton->setToolTip(NoContactSelectedToolTip);
    m_emailButton->setToolTip(NoContactSelectedToolTip);
    m_messageButton->setToolTip(NoContactSelectedToolTip);
    m_coloredTabSwitches->setToolTip(NoContactSelectedToolTip);
    refreshHeaderTexts();
}

// Prepares the page for the contact selected in the source, which must be set before the call. The
// previous contact's tabs are gone afterwards and no tab is open, so the caller has to follow with
// tabButtonSelected(), as selectContactPageWithPerson() does.
void MacContactsViewController::enableContactDetailsPage()
{
    loadViewIfNeeded();
    for (TabParts &tab : m_tabs)
        tab.button->setEnabled(true);
    m_dividerImage->show();
    removeCurrentOutlineViews();
    m_contactLargeImage->show();
    // Opening the contact in an address book has no place to go, so the tips offer only the Info tab.
    m_nameField->setToolTip(QStringLiteral("Edit name from Info tab"));
    m_contactLargeImage->setToolTip(QStringLiteral("Edit image from Info tab"));
    m_callButton->setEnabled(true);
    m_emailButton->setEnabled(true);
    m_messageButton->setEnabled(true);
    setupTooltipForPhoneButton();
    m_emailButton->setToolTip(QStringLiteral("Email contact"));
    m_messageButton->setToolTip(QStringLiteral("Message contact"));
    m_coloredTabSwitches->setToolTip(QString());
    updateLargeContactImage();
    refreshHeaderTexts();
}

QString MacContactsViewController::tabStripToolTip() const
{
    return m_coloredTabSwitches ? m_coloredTabSwitches->toolTip() : QString();
}

void MacContactsViewController::refreshHeaderTexts()
{
    Person *person = m_contactsListSource->selectedContactInSource();
    m_displayNameLabel->setText(person ? person->displayName() : QString());
    m_companyNameLabel->setText(person ? person->companyName() : QString());
}

// Also runs when no contact is selected, for instance after a list refresh, so pictureForPerson()
// is handed null at times and has to cope with it.
void MacContactsViewController::updateLargeContactImage()
{
    if (!m_contactLargeImage)
        return;
    Person *person = m_contactsListSource->selectedContactInSource();
    m_contactLargeImage->setPixmap(QPixmap::fromImage(ContactDataCellView::pictureForPerson(person)));
}

// Redraws the selected contact's row and the header picture in place. This suits changes that
// leave the contact where it stands in the list; a changed name goes through contactUpdateName().
void MacContactsViewController::contactUpdateListView()
{
    if (!m_model)
        return;
    const QModelIndex index = m_model->indexForPerson(m_contactsListSource->selectedContactInSource());
    if (index.isValid())
        emit m_model->dataChanged(index, index);
    updateLargeContactImage();
}

// A new name can move the contact to another place or section, so the source sorts again before
// the rows follow. The selection is kept, and the header texts are read anew.
void MacContactsViewController::contactUpdateName()
{
    m_contactsListSource->resetDatasource();
    updatedSourceDictionaryWithPreserveSelection(true);
    refreshHeaderTexts();
}

// Places a tab's filler text at a fixed height of 160, across the full width of the given view. It
// is at least 40 high: a size hint of 25 gives 40, one of 60 gives 60. The position is set
// directly and not by a layout, so it does not follow a later change of width.
void MacContactsViewController::addTextFieldForFillerText(QWidget *field, QWidget *mainView)
{
    if (!field || !mainView)
        return;
    field->setParent(mainView);
    field->setMinimumHeight(40);
    field->setGeometry(0, 160, mainView->width(), qMax(40, field->sizeHint().height()));
    field->show();
    setShowingFillerText(true);
}

// Takes a tab number from 1 to TabCount and gives null outside that range, and also for a tab not
// yet built. Callers can therefore pass m_currentSegmentState as it is, even when it is 0.
ContactPageTab *MacContactsViewController::tabController(int tab) const
{
    return tab >= 1 && tab <= TabCount ? m_tabs[size_t(tab - 1)].controller : nullptr;
}

ContactTabButton *MacContactsViewController::tabButton(int tab) const
{
    return tab >= 1 && tab <= TabCount ? m_tabs[size_t(tab - 1)].button : nullptr;
}

QPushButton *MacContactsViewController::addButton(int tab) const
{
    return tab >= 1 && tab <= TabCount ? m_tabs[size_t(tab - 1)].addButton : nullptr;
}

QLabel *MacContactsViewController::tabLabel(int tab) const
{
    return tab >= 1 && tab <= TabCount ? m_tabs[size_t(tab - 1)].label : nullptr;
}

// The event is logged first, whether or not the tab's controller exists. This handler serves both
// the button and the key, and the key can arrive before a contact has been opened.
void MacContactsViewController::logsAddButtonPressed(QObject *sender)
{
    logEvent(QStringLiteral("ShowAddLog"), {{QStringLiteral("Page"), QStringLiteral("ContactPage")}});
    if (ContactPageTab *tab = tabController(LogsTab))
        tab->showAddLogContactSheet(sender);
}

void MacContactsViewController::todosAddButtonPressed(QObject *sender)
{
    logEvent(QStringLiteral("ShowAddTodo"), {{QStringLiteral("Page"), QStringLiteral("ContactPage")}});
    if (ContactPageTab *tab = tabController(ToDosTab))
        tab->showAddTodoContactSheet(sender);
}

void MacContactsViewController::filesAddButtonPressed(QObject *sender)
{
    logEvent(QStringLiteral("ShowAddFile"), {{QStringLiteral("Page"), QStringLiteral("ContactPage")}});
    if (ContactPageTab *tab = tabController(FilesTab))
        tab->showAddFilesOptions(sender);
}

void MacContactsViewController::fieldsAddButtonPressed(QObject *sender)
{
    logEvent(QStringLiteral("ShowAddField"), {{QStringLiteral("Page"), QStringLiteral("ContactPage")}});
    if (ContactPageTab *tab = tabController(FieldsTab))
        tab->showAddFieldsOptions(sender);
}

// Passes null as the sender, as selectContactPageWithPerson() does, so the tab's edit method
// cannot count on getting the button.
void MacContactsViewController::infoEditButtonPressed(QObject *)
{
    logEvent(QStringLiteral("EditInfoButton"), {{QStringLiteral("Page"), QStringLiteral("ContactPage")}});
    if (ContactPageTab *tab = tabController(InfoTab))
        tab->editButtonSelected(nullptr);
}

// ---- Keys ----

void MacContactsViewController::leftKeyWasPressed()
{
    if (KeyRoutingDelegate *app = KeyRoutingDelegate::applicationDelegate())
        app->leftKeyTomakeSidebarFirstResponder();
}

// The flag is cleared first, since a leftover from a mouse selection would make
// selectItemAtSelectedRow() take Return for a finished click and do nothing.
void MacContactsViewController::enterPressedOnContacts()
{
    m_selectionIsChanging = false;
    selectItemAtSelectedRow();
}

// Sends the add key to the current tab's handler. State 0, before any tab has been opened, is
// treated as Logs, the same fallback that the selection methods use.
void MacContactsViewController::addButtonWasKeyed()
{
    switch (m_currentSegmentState) {
    case 0:
    case LogsTab:
        logsAddButtonPressed(addButton(LogsTab));
        break;
    case ToDosTab:
        todosAddButtonPressed(addButton(ToDosTab));
        break;
    case FilesTab:
        filesAddButtonPressed(addButton(FilesTab));
        break;
    case FieldsTab:
        fieldsAddButtonPressed(addButton(FieldsTab));
        break;
    case InfoTab:
        infoEditButtonPressed(addButton(InfoTab));
        break;
    default:
        break;
    }
}

// Chains the tab buttons for the keyboard in strip order. The first has no previous button and the
// last no next one; null marks these ends, so the chain does not wrap round.
void MacContactsViewController::recalculateResponders()
{
    for (int i = 0; i < TabCount; ++i) {
        ContactTabButton *button = m_tabs[size_t(i)].button;
        button->setPreviousKeyView(i > 0 ? m_tabs[size_t(i - 1)].button : nullptr);
        button->setNextKeyView(i + 1 < TabCount ? m_tabs[size_t(i + 1)].button : nullptr);
        if (i > 0)
            QWidget::setTabOrder(m_tabs[size_t(i - 1)].button, button);
    }
}

// Gives null for a negative row and for rows without a contact. upKeyWasPressed() and
// downKeyWasPressed() rely on this when they step past either end of the list.
Person *MacContactsViewController::personAtRow(int row) const
{
    if (!m_model || row < 0)
        return nullptr;
    return m_model->personAt(m_contactsOutlineView->indexForRow(row));
}

// Opens the contact above the selection. With title A, Ann, title B, Bob in rows 0 to 3, Up from
// Bob finds a title in row 2 and goes on to Ann in row 1. From Ann it meets the title in row 0 and
// then row -1, so nothing happens. Without a selection both tries are negative rows and nothing
// changes.
void MacContactsViewController::upKeyWasPressed()
{
    if (!m_model)
        return;
    const QModelIndexList selected = m_contactsOutlineView->selectionModel()->selectedRows();
    const int row = selected.isEmpty() ? -1 : m_contactsOutlineView->rowForIndex(selected.first());
    const int tab = m_currentSegmentState == 0 ? LogsTab : m_currentSegmentState;
    // A section title above the selection is passed over.
    if (Person *above = personAtRow(row - 1))
        selectContactPageWithPerson(above, tab);
    else if (Person *beyond = personAtRow(row - 2))
        selectContactPageWithPerson(beyond, tab);
}

void MacContactsViewController::downKeyWasPressed()
{
    if (!m_model)
        return;
    const QModelIndexList selected = m_contactsOutlineView->selectionModel()->selectedRows();
    // No selection counts as row -1. The next row is then 0, a section title, and the step beyond
    // it reaches row 1, so Down opens the first contact.
    const int row = selected.isEmpty() ? -1 : m_contactsOutlineView->rowForIndex(selected.first());
    const int tab = m_currentSegmentState == 0 ? LogsTab : m_currentSegmentState;
    if (Person *below = personAtRow(row + 1)) {
        selectContactPageWithPerson(below, tab);
        return;
    }
    // A section title is passed over; the footer is never selected.
    const QModelIndex next = m_contactsOutlineView->indexForRow(row + 1);
    const bool nextIsFooter =
        next.isValid() && Kind(next.data(ContactsListItemModel::ItemKindRole).toInt()) == Kind::Footer;
    if (next.isValid() && !nextIsFooter) {
        if (Person *beyond = personAtRow(row + 2))
            selectContactPageWithPerson(beyond, tab);
    }
}

// Moves the keyboard from the list to the tab strip, opening the Logs tab first if none has been
// opened yet. In other states the tab is already open and just its button takes the focus.
void MacContactsViewController::rightKeyWasPressed()
{
    const int tab = m_currentSegmentState == 0 ? LogsTab : m_currentSegmentState;
    ContactTabButton *button = tabButton(tab);
    // Without a contact on the page the tab buttons are off and the list keeps the keyboard.
    if (!button || !button->isEnabled())
        return;
    if (m_currentSegmentState != tab)
        tabButtonSelected(tab);
    button->setFocus(Qt::TabFocusReason);
}

// Moves the keyboard from the tab button into the tab's list and selects its first record. Lists
// that are not a CustomNSOutlineView, and lists without a row 1, leave the focus where it is.
void MacContactsViewController::subviewPressedDownButton()
{
    ContactPageTab *tab = tabController(m_currentSegmentState);
    auto *list = tab ? qobject_cast<CustomNSOutlineView *>(tab->listView()) : nullptr;
    if (!list)
        return;
    // Row 1 is the first record under the first section title.
    const QModelIndex first = list->indexForRow(1);
    if (!first.isValid())
        return;
    list->selectionModel()->select(first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    list->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
    list->setFocus(Qt::TabFocusReason);
}

// Leaves the tab's list for its tab button. The list's selection is cleared as well, so no record
// stays highlighted while the keyboard is elsewhere.
void MacContactsViewController::subviewPressedUpButton()
{
    ContactTabButton *button = tabButton(m_currentSegmentState);
    if (!button)
        return;
    button->setFocus(Qt::TabFocusReason);
    if (ContactPageTab *tab = tabController(m_currentSegmentState); tab && tab->listView())
        tab->listView()->clearSelection();
}

// Only the first tab, or no tab at all, has the contacts list to its left. On the other tabs this
// does nothing.
void MacContactsViewController::subviewPressedLeftButton()
{
    if (m_currentSegmentState <= LogsTab && m_contactsOutlineView)
        m_contactsOutlineView->setFocus();
}

// ---- Delete ----

namespace {
// True when the view or a widget inside it has the keyboard, such as an editor open in a cell. A
// null view gives false, so callers may pass a tab's list without checking it.
bool holdsFocus(QWidget *view)
{
    QWidget *focus = QApplication::focusWidget();
    return view && focus && (focus == view || view->isAncestorOf(focus));
}
} // namespace

bool MacContactsViewController::validateMenuItem(QAction *)
{
    // Delete acts on the contacts selected in the list, or on the record selected in the tab's list.
    if (holdsFocus(m_contactsOutlineView))
        return !selectedContactsInList().isEmpty();
    ContactPageTab *tab = tabController(m_currentSegmentState);
    QAbstractItemView *list = tab ? tab->listView() : nullptr;
    // Passing this check also means that the list and its tab are not null, which the lines below
    // depend on.
    if (!holdsFocus(list))
        return false;
    // On the Info tab a selected record can be deleted only while the contact is being edited.
    if (m_currentSegmentState == InfoTab)
        return tab->isEditing() && list->selectionModel() && list->selectionModel()->hasSelection();
    return list->selectionModel() && list->selectionModel()->hasSelection();
}

// Chooses its target by keyboard focus, by the same rule as validateMenuItem(): the contacts list
// first, then the list of the open tab. With the focus elsewhere nothing is deleted.
void MacContactsViewController::performDelete(QObject *)
{
    if (holdsFocus(m_contactsOutlineView)) {
        const QModelIndexList selected = m_contactsOutlineView->selectionModel()->selectedRows();
        if (selected.size() == 1)
            deleteSingleContactSelectionWithRow(m_contactsOutlineView->rowForIndex(selected.first()));
        else
            deleteMultipleSelectedContacts();
        return;
    }
    ContactPageTab *tab = tabController(m_currentSegmentState);
    if (tab && holdsFocus(tab->listView()))
        tab->deleteSelectedRecord();
}

// Paste belongs to the Files tab alone, and that tab then decides for itself. A result of true
// also means that its controller exists.
bool MacContactsViewController::canPaste() const
{
    if (m_currentSegmentState != FilesTab)
        return false;
    ContactPageTab *tab = tabController(FilesTab);
    return tab && tab->canPaste();
}

// Asks again rather than trusting the command's state, which may be out of date by now. The check
// is also what makes the pointer on the last line valid.
void MacContactsViewController::paste(QObject *sender)
{
    if (!canPaste())
        return;
    tabController(FilesTab)->paste(sender);
}

// Deletes the contact at a row, after a question unless the user has turned it off. Rows without a
// contact, such as titles, are ignored.
void MacContactsViewController::deleteSingleContactSelectionWithRow(int row)
{
    Person *person = personAtRow(row);
    if (!person)
        return;
    auto defaults = platform::core::UserDefaults::standardUserDefaults();
    const auto deleteOne = [this, row](Person *chosen) {
        QString key;
        // The section key is read before the delete, while the source can still find the contact.
        m_contactsListSource->locateContact(chosen, &key, nullptr);
        // The row left behind goes to the contact that moved up into it.
        m_contactsListSource->deletePersonFromOutlineView(chosen, true, row, key);
        SharedSettingController::sharedSettings().writeToContactsReferenceFileInBackground();
    };
    // The setting must exist and be true to skip the question; a missing value still asks.
    if (defaults->objectForKey(DeleteContactDefaultsKey).isValid() && defaults->boolForKey(DeleteContactDefaultsKey)) {
        deleteOne(person);
        return;
    }
    platform::ui::AlertSpec alert;
    alert.messageText = QStringLiteral("Delete Contact");
    alert.informativeText = QStringLiteral(
        "This will delete ALL data linked to this contact, including any Logs, ToDos and Files. The contact will not "
        "be deleted from the Mac Contacts app. Do you still want to delete the contact?");
    alert.buttonTitles = {QStringLiteral("Delete"), QStringLiteral("No")};
    alert.showsSuppressionButton = true;
    QPointer<MacContactsViewController> self(this);
    // The sheet stays open for as long as the user likes, and the contact may be removed
    // meanwhile, for instance by a sync. Its identifier is kept instead of the pointer, and the
    // answer looks the contact up again.
    const platform::store::ManagedObjectID target = person->objectID();
    platform::ui::AlertPresenter::shared().beginSheet(alert, window(), [self, target, deleteOne](const platform::ui::AlertResult &result) {
        if (!self)
            return;
        const ContextPtr context = self->managedObjectContext();
        // Null when a restore has taken the context away, when the contact no longer exists, or
        // when the object is not a Person. In each case the answer deletes nothing.
        auto *chosen = context ? dynamic_cast<Person *>(context->existingObjectWithID(target)) : nullptr;
        if (result.returnCode() == platform::ui::AlertFirstButtonReturn && chosen && !chosen->isDeleted())
            deleteOne(chosen);
        if (result.suppressed)
            platform::core::UserDefaults::standardUserDefaults()->setBool(true, DeleteContactDefaultsKey);
    });
}

void MacContactsViewController::deleteMultipleSelectedContacts()
{
    deleteContacts(selectedContactsInList());
}

// Deletes the given contacts together in one save, so they go or stay as a group. During a restore
// there is no context and nothing happens.
void MacContactsViewController::deleteContacts(const QList<Person *> &people)
{
    const ContextPtr context = managedObjectContext();
    if (!context)
        return;
    for (Person *person : people) {
        // Contacts of another context are passed over, since a context can delete only its own
        // objects.
        if (person && person->managedObjectContext() == context.get())
            context->deleteObject(person);
    }
    // The list follows the context: each deleted contact leaves its section at once.
    context->processPendingChanges();
    platform::core::QDError error;
    if (!context->save(&error)) {
        QDLogError(QStringLiteral("MacContacts - delete failed: %1").arg(error.toString()));
        // Nothing is left half-deleted: the contacts come back as they were stored.
        context->rollback();
        reloadAllContactsAndOutlineView();
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Error"), QStringLiteral("There was an error deleting contacts - %1").arg(error.code()), window());
    }
    SharedSettingController::sharedSettings().writeToContactsReferenceFileInBackground();
}

// ---- Store restore ----

void MacContactsViewController::prepareForDBRestore(const platform::core::Notification &)
{
    // A running public import stops with the store it writes to; its journal stays, and the restored store
    // is asked whether it holds those contacts.
    if (m_publicImport)
        delete m_publicImport.data();
    // The strip's progress belonged to the import just deleted, which can no longer hide it.
    if (m_publicImportStrip)
        m_publicImportStrip->hide();
    // The source is told first, so it knows a restore is running while it is emptied. The page
    // then drops its tabs, which were made for contacts of the old store, and only after that is
    // the context released in the source and here.
    m_contactsListSource->setIsRestoringData(true);
    m_contactsListSource->removeAllContactsFromList();
    disableContactDetailsPage();
    m_contactsListSource->setManagedObjectContext(nullptr);
    setManagedObjectContext(nullptr);
    if (m_model) {
        // The list is emptied on screen as well, so no row goes on pointing at a contact of the
        // old store. The flag keeps the lost selection from being taken for a user's choice.
        m_reloading = true;
        m_model->reload();
        m_reloading = false;
    }
}

void MacContactsViewController::databaseRestoredNotification(const platform::core::Notification &notification)
{
    // The notification carries the new context as an untyped pointer. shared_from_this() joins the
    // ownership that already exists; making a fresh shared pointer from the raw one would free the
    // context twice. A notification without a context leaves the section without one.
    auto *context = static_cast<platform::store::ManagedObjectContext *>(const_cast<void *>(notification.object));
    ContextPtr shared = context ? context->shared_from_this() : nullptr;
    setManagedObjectContext(shared);
    m_contactsListSource->setManagedObjectContext(shared);
    // Restoring ends only once the source has its new context, and before the reload that is to
    // fill the list again.
    m_contactsListSource->setIsRestoringData(false);
    // A whole journal may have come in: it is read and sorted off the window's thread, and shown once in.
    QPointer<MacContactsViewController> self(this);
    m_contactsListSource->reloadContentInBackground([self] {
        if (self)
            self->reloadOutlineView();
    });
    resumeUnfinishedPublicImport();
}

// ---- Changes announced elsewhere ----

namespace {
// Picks the contacts out of a notification's object list. A missing key gives an empty list, and
// objects of other types are dropped by the cast.
QList<Person *> peopleUnder(const platform::core::Notification &notification, const QString &key)
{
    QList<Person *> people;
    for (platform::store::ManagedObject *object :
         notification.userInfo.value(key).value<platform::store::ManagedObject::ObjectList>()) {
        if (auto *person = dynamic_cast<Person *>(object))
            people.append(person);
    }
    return people;
}
} // namespace

void MacContactsViewController::personCloudUpdateNotification(const platform::core::Notification &notification)
{
    // Only the changes merged into the context this section shows (it follows a restore's new context).
    if (notification.object && notification.object != managedObjectContext().get())
        return;
    // A change from elsewhere never takes the page from someone editing a contact: the edit stays on show,
    // with its contact selected, until Done saves it or Cancel drops it.
    const auto editing = [this] {
        ContactPageTab *info = tabController(InfoTab);
        return info && info->isEditing();
    };
    const QList<Person *> added = peopleUnder(notification, AddedContactsKey);
    if (!added.isEmpty()) {
        // Arrivals may be a whole journal: the list is read and sorted off the window's thread, and the first
        // arrival shown once it is listed, unless a contact is being edited by then.
        const std::optional<platform::store::ManagedObjectID> first = contactIdentifier(added.first());
        // Identifiers are kept for the arrival and for the contact on show, because the block runs
        // later, when either object may be gone.
        const std::optional<platform::store::ManagedObjectID> shown =
            contactIdentifier(m_contactsListSource->selectedContactInSource());
        QPointer<MacContactsViewController> self(this);
        m_contactsListSource->reloadContentInBackground([self, first, shown] {
            if (!self)
                return;
            self->reloadOutlineView();
            SharedSettingController::sharedSettings().writeToContactsReferenceFileInBackground();
            const ContextPtr context = self->managedObjectContext();
            // Turns an identifier back into a contact of the context in use at that time. It gives
            // null when there is no context, no identifier, or no such contact registered there.
            const auto registered = [&context](const std::optional<platform::store::ManagedObjectID> &id) {
                return context && id ? dynamic_cast<Person *>(context->objectRegisteredForID(*id)) : nullptr;
            };
            ContactPageTab *info = self->tabController(InfoTab);
            // The state is asked again when the list is in, as an edit may have begun or ended
            // while it loaded. During an edit just the highlight is put back, which leaves the tab
            // and the user's text alone.
            if (!info || !info->isEditing()) {
                if (Person *person = registered(first))
                    self->selectContactPageWithPerson(person, LogsTab);
            } else if (Person *person = registered(shown)) {
                self->selectPersonInOutlineView(person);
            }
        });
    }
    const QList<Person *> deleted = peopleUnder(notification, DeletedContactsKey);
    if (!deleted.isEmpty()) {
        Person *shown = m_contactsListSource->selectedContactInSource();
        // Read once before the loop, because disableContactDetailsPage() clears the source's
        // selection on the way through.
        const std::optional<platform::store::ManagedObjectID> shownID = contactIdentifier(shown);
        bool shownGone = false;
        for (Person *person : deleted) {
            // Compared by identifier, so a different object for the same contact still matches.
            // The first test keeps two missing identifiers from counting as equal.
            if (shownID && contactIdentifier(person) == shownID) {
                disableContactDetailsPage();
                shownGone = true;
            }
            QString parent;
            m_contactsListSource->locateContact(person, &parent, nullptr);
            // Unlike a delete by the user, no row is passed on: false and -1 instead of true and
            // the row. A removal from elsewhere should not move the user to a neighbour.
            m_contactsListSource->deletePersonFromOutlineView(person, false, -1, parent);
        }
        // The page is empty, so no row stands highlighted for it (the view moves to a neighbour on removal).
        if (shownGone && !m_contactsListSource->selectedContactInSource()) {
            m_reloading = true;
            m_contactsOutlineView->selectionModel()->clearSelection();
            m_reloading = false;
        }
        SharedSettingController::sharedSettings().writeToContactsReferenceFileInBackground();
    }
    const QList<Person *> updated = peopleUnder(notification, UpdatedContactsKey);
    if (!updated.isEmpty()) {
        // Remembered before the reload so that its row can be highlighted again in the rebuilt
        // list.
        Person *shown = m_contactsListSource->selectedContactInSource();
        reloadAllContactsAndOutlineView();
        if (shown && !shown->isDeleted()) {
            selectPersonInOutlineView(shown);
            // The header shows what the store now holds (the Info tab follows on its own); an edit in progress
            // is left as the user has it.
            if (updated.contains(shown) && !editing()) {
                updateLargeContactImage();
                refreshHeaderTexts();
            }
        }
    }
}

// Hands the work to the source, telling it that the sorting names must be made anew.
// displayOrderChanged() does the same for the display names; neither reloads the rows itself.
void MacContactsViewController::sortOrderChanged(const platform::core::Notification &)
{
    QDLogInfo(QStringLiteral("MacContacts: start SORT OrderChanged = %1")
                  .arg(dataPlistValues().integerValue(Person::SortOrderSettingKey)));
    logEvent(QStringLiteral("MacContactsPage"), {{QStringLiteral("Action"), QStringLiteral("SortOrderChange")}});
    m_contactsListSource->syncWithPersonsListWithTypeOfChange(ContactsListDisplaySource::RemakeSortingNames);
    QDLogInfo(QStringLiteral("-- end SORT OrderChanged"));
}

void MacContactsViewController::displayOrderChanged(const platform::core::Notification &)
{
    QDLogInfo(QStringLiteral("MacContacts: start DISPLAY OrderChanged = %1")
                  .arg(dataPlistValues().integerValue(Person::DisplayOrderSettingKey)));
    logEvent(QStringLiteral("MacContactsPage"), {{QStringLiteral("Action"), QStringLiteral("DisplayOrderChange")}});
    m_contactsListSource->syncWithPersonsListWithTypeOfChange(ContactsListDisplaySource::RemakeDisplayNames);
    QDLogInfo(QStringLiteral("-- end DISPLAY OrderChanged"));
}

// Follows contacts that were changed from the address book. The list is rebuilt for any change,
// but the header is refreshed only if the contact on show is among those changed.
void MacContactsViewController::syncWithAddressBookChangeNotification(const platform::core::Notification &notification)
{
    const QList<Person *> updated = peopleUnder(notification, ContactsListDisplaySource::UpdatedRecordsKey);
    if (updated.isEmpty())
        return;
    // Pictures are loaded before the list is rebuilt, so the new rows can draw them. Without an
    // installed bridge this step is left out.
    if (const auto bridge = VCardAddressBookBridge::installed()) {
        for (Person *person : updated) {
            if (!person->isDeleted())
                bridge->loadImageRecord(*person);
        }
    }
    Person *shown = m_contactsListSource->selectedContactInSource();
    reloadAllContactsAndOutlineView();
    if (!shown || !updated.contains(shown))
        return;
    // During an edit the header and highlight are left as they are, so the update does not disturb
    // what the user is changing.
    ContactPageTab *info = tabController(InfoTab);
    if (info && info->isEditing())
        return;
    selectPersonInOutlineView(shown);
    updateLargeContactImage();
    refreshHeaderTexts();
}

// The links and pictures have arrived, so the rows are brought up to date with the selection kept.
// The two stored numbers stand around that step: a run that ends in the middle leaves 5, and a
// completed one leaves 6.
void MacContactsViewController::contactsInitialLinkAndImageLoadNotification(const platform::core::Notification &)
{
    auto defaults = platform::core::UserDefaults::standardUserDefaults();
    defaults->setInteger(5, QStringLiteral("HockeyDebug-5"));
    updatedSourceDictionaryWithPreserveSelection(true);
    defaults->setInteger(6, QStringLiteral("HockeyDebug-5"));
    SharedSettingController::sharedSettings().writeToContactsReferenceFileInBackground();
}

void MacContactsViewController::contactsInformationSyncedNotification(const platform::core::Notification &)
{
    m_contactsListSource->postBackgroundContextDidSave();
}

// Offers to import people newly found in the address book. With the setting off the method returns
// before noting any identifier, so the same people can still be offered once it is turned on.
void MacContactsViewController::newContactsAvailable(const QList<platform::contacts::ContactRecord> &records)
{
    if (records.isEmpty() || !dataPlistValues().boolValue(ContactsListDisplaySource::AutoImportContactsKey))
        return;
    // A change seen both as it happens and by the look that follows the refresh names the same people
    // twice: each is offered once.
    QList<platform::contacts::ContactRecord> fresh;
    // Leaves out what was offered before. If A and B were offered and a later call brings B and C,
    // the question is about C alone and uses the singular text.
    for (const platform::contacts::ContactRecord &record : records) {
        if (!m_offeredRecordIds.contains(record.uniqueId()))
            fresh.append(record);
    }
    if (fresh.isEmpty())
        return;
    // Noted before the sheet opens, not when it is answered. A second call while the question is
    // still on screen therefore does not ask again, and neither does one after "No".
    for (const platform::contacts::ContactRecord &record : std::as_const(fresh))
        m_offeredRecordIds.insert(record.uniqueId());
    platform::ui::AlertSpec alert;
    alert.informativeText =
        fresh.size() == 1
            ? QStringLiteral("1 new Contact detected. Would you like to import it into Quendel?")
            : QStringLiteral("%1 new Contacts detected. Would you like to import them into Quendel?").arg(fresh.size());
    alert.buttonTitles = {QStringLiteral("Import"), QStringLiteral("No")};
    QPointer<MacContactsViewController> self(this);
    // The records are copied into the closure, as the local list is gone by the time the user
    // answers.
    platform::ui::AlertPresenter::shared().beginSheet(alert, window(), [self, fresh](const platform::ui::AlertResult &result) {
        if (!self || result.returnCode() != platform::ui::AlertFirstButtonReturn)
            return;
        // The import action is supplied from outside and may be unset; calling an empty function
        // would throw.
        if (self->m_addActions.importOfferedContacts)
            self->m_addActions.importOfferedContacts(fresh);
    });
}
