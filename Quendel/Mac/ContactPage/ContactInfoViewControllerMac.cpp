/*
 * Shows one contact as a band of name fields above an outline of sections, and lets the user view,
 * edit, add or clone it. The constructor builds the widgets, then picks the context and contact
 * and creates the row model, then fills the outline; each step needs the one before. Edits run
 * from a cell's signal through the persist functions into the model, and rebuilds turn the model's
 * rows back into cells. Cell callbacks carry a generation number, and raising the shared counter
 * silences the cells made so far. A contact page works in the contact's own context, while add and
 * clone pages work in a child context that reaches the main one on "Add".
 */
#include "Mac/ContactPage/ContactInfoViewControllerMac.h"

#include "Mac/ContactPage/RowFocusChain.h"

#include "Classes/Sync/ContactsSyncController.h"

#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"

#include "Mac/Contacts/ContactDataCellView.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/ContactPage/ContactInfoTableCellViewMac.h"
#include "Mac/Shell/CustomNSOutlineView.h"
#include "Mac/Shell/PlainTextLabel.h"
#include "Mac/Shell/QDCustomTextField.h"
#include "SharedAppGlobals.h"

#include "QuendelKit/Entities/Emails.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PersonAddress.h"
#include "QuendelKit/Entities/PersonWebsite.h"
#include "QuendelKit/Entities/PrivateGroups.h"
#include "QuendelKit/Entities/Phones.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/core/UserDefaults.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/ui/AccessibleApplication.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/CommandRouter.h"
#include "platform/ui/FilePanel.h"
#include "platform/ui/Popover.h"
#include "platform/ui/Sheet.h"
#include "platform/ui/PlainText.h"

#include <algorithm>

#include <QAction>
#include <QMouseEvent>
#include <QApplication>

#include <QCalendarWidget>
#include <QClipboard>
#include <QCursor>
#include <QFileInfo>
#include <QFile>
#include <QImageReader>
#include <QBuffer>
#include <QToolButton>
#include <QWidgetAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>

using namespace contact_info;

namespace {

// Holds the address of an entry's row object as a number. It is compared with the addresses of the
// model's current rows and not dereferenced. Section headers do not carry it, so they read as 0.
constexpr int RowPointerRole = Qt::UserRole + 0x7300;
// Set on headers and entries alike, so a section can be found from either kind of item without
// looking at its parent.
constexpr int SectionRole = Qt::UserRole + 0x7301;

// Returns a reference to one opener shared by all pages, which lets setUrlOpener() replace it by
// assignment. The local static is created at the first call.
ContactInfoViewControllerMac::UrlOpener &urlOpener()
{
    static ContactInfoViewControllerMac::UrlOpener opener = [](const QUrl &url) {
        return QDesktopServices::openUrl(url);
    };
    return opener;
}

// A value field covers its whole row, so a mouse action on it reaches the page as one on the row: a double
// click on a read-only value (it would only select a word in it), and a click on a group row's field (only
// a view of the groups, it opens the row's membership popover).
class RowMouseForwarder : public QObject
{
public:
    // DoubleClickWhileReadOnly is tested at the moment of the event, not when the forwarder is
    // made, because the same field switches between read-only and editable during its life.
    enum class Trigger { DoubleClickWhileReadOnly, LeftClick };

    // The field is the parent and deletes the forwarder with itself, so callers create one with
    // new and keep no pointer to it.
    RowMouseForwarder(QLineEdit *field, Trigger trigger, std::function<void()> action)
        : QObject(field)
        , m_field(field)
        , m_trigger(trigger)
        , m_action(std::move(action))
    {
        field->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Returning true after the action stops the event here. If it went on to the line edit, a
        // double click would also select a word in it.
        if (watched == m_field && triggers(event)) {
            m_action();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool triggers(QEvent *event) const
    {
        if (m_trigger == Trigger::DoubleClickWhileReadOnly)
            return event->type() == QEvent::MouseButtonDblClick && m_field->isReadOnly();
        // The release counts, not the press, so the user can still drag off the field to call the
        // click off.
        if (event->type() != QEvent::MouseButtonRelease)
            return false;
        // The cast relies on the type test above it. A release goes to the widget that took the
        // press even when the pointer has left it, hence the test that the position still lies
        // inside the field.
        const auto *mouse = static_cast<QMouseEvent *>(event);
        return mouse->button() == Qt::LeftButton && m_field->rect().contains(mouse->position().toPoint());
    }

    QLineEdit *m_field;
    Trigger m_trigger;
    std::function<void()> m_action;
};

// Finds a cell's part by its "tag" property; the plain cells use 1 for the label and 2 for the
// value or date button. A widget without the property reads as 0, so 0 is no usable tag.
QWidget *viewWithTag(QWidget *cell, int tag)
{
    // A null cell is accepted, so callers can pass the result of indexWidget() or cellForRow()
    // without a test of their own.
    if (!cell)
        return nullptr;
    for (QWidget *child : cell->findChildren<QWidget *>()) {
        if (child->property("tag").toInt() == tag)
            return child;
    }
    return nullptr;
}

// The picture a stored or new contact takes, on the side that keeps it: a private contact in the store, a
// linked public one in its address-book card (and only once the card is saved), a new public one until it
// gets its card. False when nothing was stored.
bool storeContactImage(Person &person, const QByteArray &image, bool isInCreateContact)
{
    // With a bridge installed its answer is final. The cases below apply only when there is none.
    if (auto bridge = VCardAddressBookBridge::installed())
        return bridge->updateContactImage(person, image, isInCreateContact);
    if (person.isContactPrivate()) {
        person.setPrivateImage(image);
        return true;
    }
    // Without a bridge, a new public contact that has no card identifier keeps its picture on the
    // person itself. The private copy is cleared in the same step, so the picture is not held in
    // both places.
    if (isInCreateContact && person.macUniqueIdentifier().isEmpty()) {
        person.setPersonImage(image);
        person.setPrivateImage(QVariant());
        return true;
    }
    // This is reached without a bridge for a public contact on an existing page, or for a new one
    // that already has a card identifier. changeContactImage() turns the false into an alert.
    return false;
}

void showErrorAlert(const QString &message, QWidget *window)
{
    QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Error"), message, window);
}

// Records how far a page has got. Key A says which kind is being built (1 for add or clone, 2 for
// an existing contact), and key B counts from 1 to 5 through set-up and loading. The destructor
// removes both, so values still present afterwards show the last step reached.
void setBreadcrumb(const QString &key, qint64 value)
{
    if (auto defaults = platform::core::UserDefaults::standardUserDefaults())
        defaults->setInteger(value, key);
}

} // namespace

// The order here is the order in the label popup, and the first title leads the list offered for a
// new row: "work" for a phone, "home" for an address. Sections without labels give an empty list.
QStringList ContactInfoViewControllerMac::labelTitlesForSection(const QString &section)
{
    if (section == PhonesKey)
        return {QStringLiteral("work"),     QStringLiteral("home"),     QStringLiteral("iPhone"),
                QStringLiteral("mobile"),   QStringLiteral("main"),     QStringLiteral("home fax"),
                QStringLiteral("work fax"), QStringLiteral("pager")};
    if (section == EmailsKey)
        return {QStringLiteral("work"), QStringLiteral("home"), QStringLiteral("other")};
    if (section == AddressesKey)
        return {QStringLiteral("home"), QStringLiteral("work"), QStringLiteral("other")};
    if (section == URLsKey)
        return {QStringLiteral("home page"), QStringLiteral("work"), QStringLiteral("home"), QStringLiteral("other")};
    return {};
}

// The page kind starts as AddContact or Contact; awakeFromNibSetup() turns AddContact into Clone
// when a person was passed in. A null main context is replaced by the application's own.
ContactInfoViewControllerMac::ContactInfoViewControllerMac(Person *person, bool addContactPage, bool isPrivate,
                                                           ContextPtr mainContext, QWidget *parent)
    : CommonListViewMac(NibName, person, parent), m_pageKind(addContactPage ? PageKind::AddContact : PageKind::Contact),
      m_mainContext(mainContext ? std::move(mainContext) : appMainManagedObjectContext()), m_isPrivateContact(isPrivate)
{
    buildViews();
    awakeFromNibSetup();
    loadView();
    // The contact on show may change elsewhere: its private groups or details on another device, or its
    // card in the address book.
    if (m_pageKind == PageKind::Contact) {
        // The callbacks hold a QPointer instead of a bare this, so a notification delivered after
        // the page has gone does nothing.
        const QPointer<ContactInfoViewControllerMac> self(this);
        const auto observe = [&](const QString &name, void (ContactInfoViewControllerMac::*handler)(
                                                          const platform::core::Notification &)) {
            // The registrations are stored in a member, which ties them to the page. Add and clone
            // pages register none, since their contact is a new object of their own child context.
            m_changeObservers.emplace_back(name, nullptr, [self, handler](const platform::core::Notification &n) {
                if (self)
                    (self.data()->*handler)(n);
            });
        };
        observe(PrivateGroupCloudChangedNotification, &ContactInfoViewControllerMac::reloadAfterPrivateGroupsUpdate);
        observe(PersonContactInfoCloudChangeNotification, &ContactInfoViewControllerMac::reloadAfterContactInfoCloudUpdate);
        observe(SyncWithAddressBookChangeNotification, &ContactInfoViewControllerMac::syncWithAddressBookDone);
    }
}

namespace {
// Compares object IDs and not pointers, because one record can be represented by different objects
// in different contexts. A null on either side counts as not the same, even when both are null.
bool sameObject(const platform::store::ManagedObject *a, const platform::store::ManagedObject *b)
{
    return a && b && a->objectID() == b->objectID();
}
bool holdsObject(const platform::store::ManagedObject::ObjectList &objects, const platform::store::ManagedObject *target)
{
    return std::any_of(objects.cbegin(), objects.cend(),
                       [&](const platform::store::ManagedObject *object) { return sameObject(object, target); });
}
} // namespace

void ContactInfoViewControllerMac::reloadAfterContactChange()
{
    // In editing mode the edits are stored first; leaving the mode shows the contact as it now is.
    if (m_showTopView)
        editButtonSelected();
    else
        loadContactsDataDictionary();
    // In viewing mode the model has just been refilled but the outline still shows the earlier
    // rows, so this call is what makes the change visible.
    reloadOutline();
}

void ContactInfoViewControllerMac::reloadAfterPrivateGroupsUpdate(const platform::core::Notification &notification)
{
    // The static cast is unchecked, so whoever posts this must send a managed object. The dynamic
    // cast then drops a null object or one that is not a group.
    const auto *group = dynamic_cast<const PrivateGroups *>(static_cast<const platform::store::ManagedObject *>(notification.object));
    if (!group || !detailPerson())
        return;
    // Only a group that has the shown contact among its members leads to a reload. Members are
    // matched by object ID, as they may come from another context than this page's contact.
    const QList<Person *> members = group->members();
    if (!std::any_of(members.cbegin(), members.cend(), [&](const Person *member) { return sameObject(member, detailPerson()); }))
        return;
    reloadAfterContactChange();
}

void ContactInfoViewControllerMac::reloadAfterContactInfoCloudUpdate(const platform::core::Notification &notification)
{
    const auto *person = static_cast<const platform::store::ManagedObject *>(notification.object);
    if (!sameObject(person, detailPerson()))
        return;
    reloadAfterContactChange();
}

void ContactInfoViewControllerMac::syncWithAddressBookDone(const platform::core::Notification &notification)
{
    // A notification without user info names no records, so there is nothing to compare with the
    // shown contact.
    if (notification.userInfo.isEmpty() || !detailPerson())
        return;
    using List = platform::store::ManagedObject::ObjectList;
    // Deletions are looked at before the editing test below, because losing the card matters
    // during an edit too. Updates are looked at only after that test.
    const List deleted = notification.userInfo.value(DeletedRecordsKey).value<List>();
    if (holdsObject(deleted, detailPerson())) {
        // The card went: the page says the contact is no longer linked, even in the middle of an edit.
        setupMessageButton();
        // Leaving the mode stores the field in progress, saves the contact and ends in viewing
        // mode, so edits already typed are kept although the card is gone.
        if (m_showTopView)
            editButtonSelected();
        reloadOutline();
        return;
    }
    // Changes from the card are not shown over the user's own edits.
    if (m_isEditing)
        return;
    const List updated = notification.userInfo.value(UpdatedRecordsKey).value<List>();
    if (!holdsObject(updated, detailPerson()))
        return;
    reloadAfterContactChange();
    // The name fields sit in the band above the list, which the outline rebuild does not touch, so
    // they are filled separately.
    setupNameFields();
}

ContactInfoViewControllerMac *
ContactInfoViewControllerMac::createWithCloningPerson(Person *source, ContextPtr mainContext, QWidget *parent)
{
    // The flag is read on the queue of the source's own context. Without a source, or for a source
    // without a context, it stays false and the page starts as a public contact.
    bool isPrivate = false;
    if (source && source->managedObjectContext())
        source->managedObjectContext()->performAndWait([&] { isPrivate = source->isContactPrivate(); });
    // The clone's set-up needs the source before the page is built: a page of the clone kind is made with
    // the source as its shown contact, which the set-up replaces by the copy.
    auto *page = new ContactInfoViewControllerMac(source, true, isPrivate, std::move(mainContext), parent);
    return page;
}

ContactInfoViewControllerMac::~ContactInfoViewControllerMac()
{
    // The page's own widgets give up the focus as they go; that is no step of the keyboard.
    disconnect(m_focusWatch);
    if (auto defaults = platform::core::UserDefaults::standardUserDefaults()) {
        defaults->removeObjectForKey(QStringLiteral("HockeyDebug-ContactsPage-A"));
        defaults->removeObjectForKey(QStringLiteral("HockeyDebug-ContactsPage-B"));
    }
    // Cell callbacks compare the generation they captured with this counter. Raising it marks the
    // existing cells as outdated, so an edit that ends while the widgets are torn down is not
    // stored.
    ++m_cellGeneration;
}

QLineEdit *ContactInfoViewControllerMac::companyNameTextfield() const
{
    return m_companyNameTextfield;
}

void ContactInfoViewControllerMac::buildViews()
{
    // This function creates widgets and connections without reading the contact. The edit button
    // stays unconnected here, because loadView() gives it a different action on add pages and on
    // contact pages.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_topView = new QWidget(this);
    m_topView->setObjectName(QStringLiteral("topView"));
    m_topView->setAutoFillBackground(true);
    auto *topLayout = new QHBoxLayout(m_topView);
    m_contactImage = new PlainTextLabel(m_topView);
    m_contactImage->setObjectName(QStringLiteral("contactImage"));
    m_contactImage->setAccessibleName(QStringLiteral("Info page picture"));
    m_contactImage->setFixedSize(80, 80);
    auto *imageColumn = new QVBoxLayout;
    imageColumn->setSpacing(2);
    imageColumn->addWidget(m_contactImage);
    m_contactImageButton = new QPushButton(QStringLiteral("Picture\u2026"), m_topView);
    m_contactImageButton->setObjectName(QStringLiteral("contactImageButton"));
    m_contactImageButton->setAccessibleName(m_contactImageButton->text());
    m_contactImageButton->setToolTip(QStringLiteral("Choose a picture for this contact"));
    // Return in a name field of the add sheet must not open the picture panel.
    m_contactImageButton->setAutoDefault(false);
    imageColumn->addWidget(m_contactImageButton);
    topLayout->addLayout(imageColumn);
    connect(m_contactImageButton, &QPushButton::clicked, this, &ContactInfoViewControllerMac::contactImageButtonPressed);
    auto *namesColumn = new QVBoxLayout;
    m_namesStackView = new QWidget(m_topView);
    m_namesStackView->setObjectName(QStringLiteral("namesStackView"));
    auto *namesLayout = new QHBoxLayout(m_namesStackView);
    namesLayout->setContentsMargins(0, 0, 0, 0);
    m_firstNameTextfield = new QLineEdit(m_namesStackView);
    m_firstNameTextfield->setObjectName(QStringLiteral("firstNameTextfield"));
    m_firstNameTextfield->setAccessibleName(QStringLiteral("First name"));
    m_firstNameTextfield->setPlaceholderText(QStringLiteral("First"));
    m_lastNameTextfield = new QLineEdit(m_namesStackView);
    m_lastNameTextfield->setObjectName(QStringLiteral("lastNameTextfield"));
    m_lastNameTextfield->setAccessibleName(QStringLiteral("Last name"));
    m_lastNameTextfield->setPlaceholderText(QStringLiteral("Last"));
    m_companyNameTextfield = new QDCustomTextField(m_namesStackView);
    m_companyNameTextfield->setObjectName(QStringLiteral("companyNameTextfield"));
    m_companyNameTextfield->setAccessibleName(QStringLiteral("Company"));
    m_companyNameTextfield->setPlaceholderText(QStringLiteral("Company"));
    namesLayout->addWidget(m_firstNameTextfield);
    namesLayout->addWidget(m_lastNameTextfield);
    namesColumn->addWidget(m_namesStackView);
    namesColumn->addWidget(m_companyNameTextfield);
    m_isPrivateButton = new QCheckBox(QStringLiteral("Private"), m_topView);
    m_isPrivateButton->setObjectName(QStringLiteral("isPrivateButton"));
    m_isPrivateButton->setAccessibleName(QStringLiteral("Private"));
    namesColumn->addWidget(m_isPrivateButton);
    // Only a click of the user converts: setting the box from the contact's state is silent.
    connect(m_isPrivateButton, &QCheckBox::clicked, this, &ContactInfoViewControllerMac::isContactPrivateButtonPressed);
    topLayout->addLayout(namesColumn, 1);
    layout->addWidget(m_topView);

    const QList<std::pair<QLineEdit *, QString>> names = {{m_firstNameTextfield, QStringLiteral("firstName")},
                                                          {m_lastNameTextfield, QStringLiteral("lastName")},
                                                          {m_companyNameTextfield, QStringLiteral("companyName")}};
    // The bindings refer to elements of a list that dies with this function, so the lambda below
    // copies the field pointer and the key instead of referring to them.
    for (const auto &[field, key] : names) {
        // The model does not exist yet at this point. That works because the lambda uses it only
        // when a field ends its edit, which comes after awakeFromNibSetup() has created it.
        connect(field, &QLineEdit::editingFinished, this, [this, field = field, key = key] {
            m_model->storeNameField(key, field->text());
            if (contactsDelegate())
                contactsDelegate()->contactUpdateName();
        });
    }

    m_messageSpacer = new QWidget(this);
    auto *messageLayout = new QHBoxLayout(m_messageSpacer);
    m_messageLabelButton = new QPushButton(m_messageSpacer);
    m_messageLabelButton->setObjectName(QStringLiteral("messageLabelButton"));
    m_messageLabelButton->setAccessibleName(QStringLiteral("Address book link"));
    m_messageLabelButton->setFlat(true);
    // The program does not reach an address book, so it cannot make a record there: the button is disabled.
    m_messageLabelButton->setEnabled(false);
    messageLayout->addWidget(m_messageLabelButton);
    messageLayout->addStretch();
    layout->addWidget(m_messageSpacer);
    connect(m_messageLabelButton, &QPushButton::clicked, this,
            &ContactInfoViewControllerMac::unlinkedContactButtonPressed);

    m_outlineView = new CustomNSOutlineView(this);
    m_outlineView->setObjectName(QStringLiteral("outlineView"));
    // Remembers the control in the list that last gave up the focus. reloadOutline() compares its
    // place with that of the focused control to tell a Tab step from a jump. Widgets outside the
    // list are ignored, so the remembered control stays until another one in the list is left.
    m_focusWatch = connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *) {
        if (old && m_outlineView->isAncestorOf(old))
            m_controlLeft = old;
    });
    m_outlineView->setAccessibleName(QStringLiteral("Contact details"));
    platform::ui::AccessibleApplication::exposeRowWidgets(m_outlineView);
    m_outlineView->setHeaderHidden(true);
    m_outlineView->setRootIsDecorated(false);
    // The user cannot fold a section. reloadOutline() expands them all after a rebuild, and rows
    // are found by their visible number, which relies on the sections staying open.
    m_outlineView->setItemsExpandable(false);
    // Headers, standard rows and wrapped notes differ in height, so each item's own size hint has
    // to be used.
    m_outlineView->setUniformRowHeights(false);
    // Values are edited in the widgets placed on the rows, so the view must not open editors of
    // its own over them.
    m_outlineView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_outlineView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_itemModel = new QStandardItemModel(this);
    m_outlineView->setModel(m_itemModel);
    m_outlineView->setDelegate(this);
    setScrollView(m_outlineView);
    layout->addWidget(m_outlineView, 1);
    connect(m_outlineView, &QAbstractItemView::clicked, this, &ContactInfoViewControllerMac::singleClickAction);
    // Edit ▸ Copy and its key reach the list while it has the keyboard.
    platform::ui::CommandRouter::shared().addHandler(
        m_outlineView, QStringLiteral("copy:"),
        [this](QObject *) {
            // The state is checked again when the command runs, since the selection or the editing
            // mode can have changed after the menu item was last validated.
            if (validateCopy(false))
                copy(false);
        },
        [this](QAction *) {
            platform::ui::CommandState state;
            state.enabled = validateCopy(false);
            return state;
        });

    m_buttonToolbarView = new QWidget(this);
    m_buttonToolbarView->setObjectName(QStringLiteral("buttonToolbarView"));
    auto *buttons = new QHBoxLayout(m_buttonToolbarView);
    m_addFieldsButton = new QPushButton(QStringLiteral("+"), m_buttonToolbarView);
    m_addFieldsButton->setObjectName(QStringLiteral("addFieldsButton"));
    m_addFieldsButton->setAccessibleName(QStringLiteral("Add field"));
    m_removeFieldButton = new QPushButton(QStringLiteral("-"), m_buttonToolbarView);
    m_removeFieldButton->setObjectName(QStringLiteral("removeFieldButton"));
    m_removeFieldButton->setAccessibleName(QStringLiteral("Remove field"));
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), m_buttonToolbarView);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_cancelButton->setAccessibleName(QStringLiteral("Cancel"));
    m_editButton = new QPushButton(QStringLiteral("Edit"), m_buttonToolbarView);
    m_editButton->setObjectName(QStringLiteral("editButton"));
    m_editButton->setAccessibleName(QStringLiteral("Edit"));
    buttons->addWidget(m_addFieldsButton);
    buttons->addWidget(m_removeFieldButton);
    buttons->addStretch();
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_editButton);
    layout->addWidget(m_buttonToolbarView);
    connect(m_addFieldsButton, &QPushButton::clicked, this, &ContactInfoViewControllerMac::addFieldsButtonPressed);
    connect(m_removeFieldButton, &QPushButton::clicked, this, &ContactInfoViewControllerMac::removeFieldsButtonPressed);
    connect(m_cancelButton, &QPushButton::clicked, this, &ContactInfoViewControllerMac::cancelButtonPressed);
}

void ContactInfoViewControllerMac::awakeFromNibSetup()
{
    CommonListViewMac::awakeFromNib();
    setBreadcrumb(QStringLiteral("HockeyDebug-ContactsPage-B"), 1);
    // Guards against a second run, which on an add page would create another child context and
    // insert a second new person.
    if (m_loadedArrayController)
        return;
    m_loadedArrayController = true;
    // Means that no row has been right-clicked yet; validateCopy() refuses rows up to 0.
    m_rightClickRow = -1;

    if (isAddContactPage()) {
        setBreadcrumb(QStringLiteral("HockeyDebug-ContactsPage-A"), 1);
        // New contacts and clones live in a context of their own, so an unfinished one can be
        // rolled back without touching the main context. It has a private queue, so its objects
        // are reached through performAndWait().
        m_childContext = platform::store::ManagedObjectContext::create(
            platform::store::ManagedObjectContext::ConcurrencyType::PrivateQueue);
        // With the main context as parent, a save of the child hands its objects to the main
        // context. They reach the store only when the main context is saved as well, which
        // doneAddNewContact() does as a second step.
        m_childContext->setParentContext(m_mainContext);
        m_childContext->setName(PrivateContextName);
        // A plain pointer to the context that m_childContext owns. On a contact page it points to
        // the contact's own context instead, and m_childContext stays null.
        m_privateContext = m_childContext.get();
        // An add page that was given a person is a clone page. The person is kept as the original,
        // for the comparison of names later, and is replaced as the shown contact by its copy.
        Person *source = detailPerson();
        if (source)
            m_pageKind = PageKind::Clone;
        Person *created = nullptr;
        m_privateContext->performAndWait([&] {
            if (m_pageKind == PageKind::Clone) {
                m_originalCloneObject = source;
                created = source->cloneObjectWithContext(m_privateContext);
                if (created) {
                    // The copy must not point at the source's address-book card, or later changes
                    // to the clone would be taken for changes to that card. It starts without
                    // identifiers, like a new contact.
                    created->setContactIdentifier(QString());
                    created->setMacUniqueIdentifier(QString());
                }
            } else {
                created = m_privateContext->insertNewObject<Person>(Person::EntityName);
                // Only a blank contact gets its GUID at this place; for a clone that is left to
                // cloneObjectWithContext().
                if (created)
                    created->setGuid(Person::makePersonGUID());
            }
            if (created)
                created->setIsContactPrivate(m_isPrivateContact);
        });
        // Must come before the model is created further down, because the model takes the shown
        // person at its construction. The result can be null when nothing was created, which
        // doneAddNewContact() checks for.
        setDetailPerson(created);
        m_isEditing = true;
        m_showTopView = true;
        m_topViewConstraint = TopViewEditingHeight;
        m_boxWidth = width();
        // During construction the page is not in a visible window yet, so the focus is set half a
        // second later. With this as the timer's context nothing runs if the page has been deleted
        // by then.
        QTimer::singleShot(500, this, [this] {
            if (window() && window()->isVisible() && m_firstNameTextfield)
                m_firstNameTextfield->setFocus();
        });
    } else {
        setBreadcrumb(QStringLiteral("HockeyDebug-ContactsPage-A"), 2);
        // An existing contact is edited directly in the context it belongs to. The main context
        // stands in when there is no person.
        m_privateContext = detailPerson() ? detailPerson()->managedObjectContext() : m_mainContext.get();
        m_topViewConstraint = 0;
        if (detailPerson())
            m_privateContext->performAndWait([&] { m_isPrivateContact = detailPerson()->isContactPrivate(); });
    }
    // Created only after the context and the person are settled. The four calls that follow depend
    // on it or on the same two values, so they cannot move above it.
    m_model = std::make_unique<ContactInfoViewModel>(m_privateContext, detailPerson());
    m_isPrivateButton->setChecked(m_isPrivateContact);
    setupNameFields();
    setupMessageButton();
    setupContactImage();
    setBreadcrumb(QStringLiteral("HockeyDebug-ContactsPage-B"), 2);
}

// Fills the rows and gives the buttons their meaning for this kind of page. It runs after
// awakeFromNibSetup(), because it needs the model and the final page kind.
void ContactInfoViewControllerMac::loadView()
{
    setBreadcrumb(QStringLiteral("HockeyDebug-ContactsPage-B"), 3);
    loadContactsDataDictionary();
    if (isAddContactPage()) {
        // The page opens in editing mode, so the empty rows for new values are added at once. On a
        // contact page toggleEditingMode() does this when editing starts.
        m_model->addEmptyValuesToDictionary();
        m_editButton->setText(QStringLiteral("Add"));
        m_editButton->setAccessibleName(QStringLiteral("Add"));
        connect(m_editButton, &QPushButton::clicked, this, [this] { doneAddNewContact(); });
        m_keyEquivalent = QStringLiteral("s");
    } else {
        // A contact page has no Cancel button. The pointer is null from here on, so code that uses
        // it has to check. Taking away the parent removes the button from the bar at once, while
        // the deletion waits for the event loop.
        m_cancelButton->hide();
        m_cancelButton->setParent(nullptr);
        m_cancelButton->deleteLater();
        m_cancelButton = nullptr;
        m_removeFieldButton->hide();
        m_addFieldsButton->hide();
        connect(m_editButton, &QPushButton::clicked, this, &ContactInfoViewControllerMac::editButtonSelected);
        m_keyEquivalent = QStringLiteral("e");
        connect(m_outlineView, &QAbstractItemView::doubleClicked, this,
                &ContactInfoViewControllerMac::doubleClickAction);
    }
    // The letter becomes a key sequence, "e" giving Ctrl+E and "s" giving Ctrl+S. It is set after
    // the button's text, because QAbstractButton::setText() replaces the shortcut.
    m_editButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + m_keyEquivalent.toUpper()));
    setBreadcrumb(QStringLiteral("HockeyDebug-ContactsPage-B"), 4);
    applyConstraints();
    reloadOutline();
    setBreadcrumb(QStringLiteral("HockeyDebug-ContactsPage-B"), 5);
}

// Transfers the heights kept in members to the widgets. Changing m_topViewConstraint or
// m_messageButtonConstraint has no effect until this is called.
void ContactInfoViewControllerMac::applyConstraints()
{
    m_topView->setFixedHeight(m_topViewConstraint);
    m_topView->setVisible(m_topViewConstraint > 0);
    // The top margin is the distance from the viewing offset: in viewing mode the two are equal
    // and it is 0, and in editing mode it is the difference between the two offsets.
    m_messageSpacer->layout()->setContentsMargins(8, m_messageButtonConstraint - MessageButtonViewingOffset, 8, 0);
}

// ---- Names row and the band above the list

void ContactInfoViewControllerMac::setupNameFields()
{
    // An empty value leaves the field as it is, so its placeholder stays visible on a new contact.
    const auto fill = [this](QLineEdit *field, const QString &key) {
        const QString value = m_model->nameFieldValue(key);
        if (field && !value.isEmpty())
            field->setText(value);
    };
    fill(m_firstNameTextfield, QStringLiteral("firstName"));
    fill(m_lastNameTextfield, QStringLiteral("lastName"));
    fill(m_companyNameTextfield, QStringLiteral("companyName"));
    // The middle name, prefix and suffix have no field until the contact has a value for them or
    // the user picks them from the add menu.
    if (!m_model->nameFieldValue(QStringLiteral("personinfo.middleName")).isEmpty())
        addMiddleNameTextField();
    if (!m_model->nameFieldValue(QStringLiteral("prefixName")).isEmpty())
        addPrefixNameTextField();
    if (!m_model->nameFieldValue(QStringLiteral("suffixName")).isEmpty())
        addSuffixNameTextField();
}

QLineEdit *ContactInfoViewControllerMac::addNameField(QPointer<QLineEdit> &field, const QString &fieldKey,
                                                      const QString &placeholder)
{
    // A second call returns the field that is already there, so the set-up and the add menu can
    // both ask for it without creating two.
    if (field)
        return field;
    field = new QLineEdit(m_namesStackView);
    field->setPlaceholderText(placeholder);
    field->setText(m_model->nameFieldValue(fieldKey));
    auto *layout = static_cast<QHBoxLayout *>(m_namesStackView->layout());
    // Keeps the reading order of a full name: prefix, first, middle, last, suffix. The middle
    // name's place is looked up from the last name field, because a prefix at the front shifts the
    // positions by one.
    if (fieldKey == QLatin1String("prefixName"))
        layout->insertWidget(0, field);
    else if (fieldKey == QLatin1String("personinfo.middleName"))
        layout->insertWidget(layout->indexOf(m_lastNameTextfield), field);
    else
        layout->addWidget(field);
    // The lambda needs the line edit itself. The parameter is a reference to the page's member,
    // which removeNameFieldsOnClose() clears.
    QLineEdit *created = field;
    connect(created, &QLineEdit::editingFinished, this, [this, created, fieldKey] {
        m_model->storeNameField(fieldKey, created->text());
        if (contactsDelegate())
            contactsDelegate()->contactUpdateName();
    });
    return field;
}

void ContactInfoViewControllerMac::addMiddleNameTextField()
{
    addNameField(m_middleNameTextField, QStringLiteral("personinfo.middleName"), QStringLiteral("Middle"))
        ->setObjectName(QStringLiteral("middleNameTextField"));
}

void ContactInfoViewControllerMac::addPrefixNameTextField()
{
    addNameField(m_prefixNameTextField, QStringLiteral("prefixName"), QStringLiteral("Prefix"))
        ->setObjectName(QStringLiteral("prefixNameTextField"));
}

void ContactInfoViewControllerMac::addSuffixNameTextField()
{
    addNameField(m_suffixNameTextField, QStringLiteral("suffixName"), QStringLiteral("Suffix"))
        ->setObjectName(QStringLiteral("suffixNameTextField"));
}

void ContactInfoViewControllerMac::removeNameFieldsOnClose()
{
    // An optional name field left empty goes away with editing mode.
    for (QPointer<QLineEdit> *field : {&m_middleNameTextField, &m_prefixNameTextField, &m_suffixNameTextField}) {
        // The field is hidden at once but deleted later, and its member is cleared immediately, so
        // addNameField() can make a fresh one without waiting. A field that still holds text stays
        // for the next time the band is shown.
        if (*field && (*field)->text().isEmpty()) {
            (*field)->hide();
            (*field)->deleteLater();
            *field = nullptr;
        }
    }
}

void ContactInfoViewControllerMac::setupMessageButton()
{
    bool unlinked = false;
    // The notice is for existing public contacts. A private contact has no card by design and a
    // new one has none yet, so neither is called unlinked.
    if (!isAddContactPage() && detailPerson()) {
        m_privateContext->performAndWait(
            [&] { unlinked = !detailPerson()->isContactPrivate() && detailPerson()->macUniqueIdentifier().isNull(); });
    }
    if (unlinked) {
        m_messageLabelButton->setText(QStringLiteral("Contact is not linked to any record in the Address Book"));
        m_messageLabelButton->setToolTip(
            QStringLiteral("Contact might have been deleted in the Address Book. Making edits will not result in "
                           "changes getting saved in the Address Book"));
    } else {
        m_messageLabelButton->setText(QString());
    }
}

void ContactInfoViewControllerMac::setupContactImage()
{
    // The contact's own picture, or the default one while there is none.
    QImage picture;
    // The picture is read on the context's queue. Passing null asks for the default picture when
    // there is no contact or no context.
    if (detailPerson() && m_privateContext)
        m_privateContext->performAndWait([&] { picture = ContactDataCellView::pictureForPerson(detailPerson()); });
    else
        picture = ContactDataCellView::pictureForPerson(nullptr);
    // The proportions are kept inside the fixed 80 by 80 label, so a picture of 400 by 200 is
    // drawn at 80 by 40.
    m_contactImage->setPixmap(QPixmap::fromImage(picture).scaled(m_contactImage->size(), Qt::KeepAspectRatio,
                                                                 Qt::SmoothTransformation));
}

void ContactInfoViewControllerMac::unlinkedContactButtonPressed()
{
    platform::ui::AlertSpec spec;
    spec.messageText = QStringLiteral("Contact is not linked to any record in the Address Book");
    spec.informativeText = QStringLiteral("Do you want to create a new contact with this information?");
    spec.buttonTitles = {QStringLiteral("Create Contact"), QStringLiteral("Cancel")};
    QPointer<ContactInfoViewControllerMac> self(this);
    // The sheet answers later, when the page may be closed or show no contact any more. Both are
    // tested in the callback before the contact is used.
    platform::ui::AlertPresenter::shared().beginSheet(spec, window(), [self](const platform::ui::AlertResult &result) {
        if (!self || result.returnCode() != platform::ui::AlertFirstButtonReturn || !self->detailPerson())
            return;
        bool created = false;
        self->m_privateContext->performAndWait(
            [&] { created = self->detailPerson()->createABPersonRecordWithIsNewContact(true, true); });
        // The notice goes only when the record was really made; otherwise the contact still counts
        // as unlinked.
        if (created)
            self->m_messageLabelButton->setText(QString());
    });
}

// ---- Row model and outline

void ContactInfoViewControllerMac::loadContactsDataDictionary()
{
    // Refreshes the model's rows and nothing else. The outline keeps its earlier items until
    // reloadOutline() runs, so callers that want the change shown call that next.
    if (m_model)
        m_model->loadContactsDataDictionary();
}

void ContactInfoViewControllerMac::reloadOutline()
{
    // Cells of the previous build may still report the end of an edit while they go; they are not heard.
    ++m_cellGeneration;
    // A rebuild after an edit (a value stored as Tab left it) would drop the keyboard out of the list. A step
    // with Tab or Shift+Tab from the stored value goes on to the control drawn at the same place in the new
    // cells (after a phone number, the row added for the next one); otherwise the focus goes back to the
    // control of the same name.
    QWidget *focus = QApplication::focusWidget();
    // A name is kept only for a control inside a cell. With the focus on the list itself, or
    // elsewhere in the window, the name is empty and the rebuild leaves the focus alone.
    QString focusName = focus && focus != m_outlineView && m_outlineView->isAncestorOf(focus)
                                  ? focus->accessibleName()
                                  : QString();
    qsizetype focusPlace = -1;
    if (!focusName.isEmpty()) {
        // The old cells are gathered before the model is cleared, section by section from top to
        // bottom, so that the index of a control is its place in the drawn order.
        QList<QWidget *> oldCells;
        for (int s = 0; s < m_itemModel->rowCount(); ++s)
            for (int r = 0; r < m_itemModel->item(s)->rowCount(); ++r)
                if (QWidget *cell = m_outlineView->indexWidget(m_itemModel->item(s)->child(r)->index()))
                    oldCells << cell;
        QList<QWidget *> oldControls;
        for (QWidget *cell : std::as_const(oldCells))
            oldControls << RowFocusChain::controlsInDrawnOrder(cell);
        const qsizetype at = oldControls.indexOf(focus);
        const qsizetype left = m_controlLeft ? oldControls.indexOf(m_controlLeft.data()) : -1;
        // A difference of one place means a step to a neighbour: leaving control 4 for control 5
        // sets the place to 5. A jump from 4 to 9 does not count, and the focus then follows the
        // control's name.
        if (at >= 0 && left >= 0 && std::abs(at - left) == 1)
            focusPlace = at;
    }
    // The old items and their cells go with this call. The pointers collected above must not be
    // followed after it; only the name and the place are carried over.
    m_itemModel->clear();
    QList<std::pair<QStandardItem *, ContactInfoViewModel::Item>> rows;
    // The header that entries are appended to. It is used without a null test, so the model has to
    // deliver a header before the first entry of a section.
    QStandardItem *section = nullptr;
    for (const ContactInfoViewModel::Item &item : m_model->items()) {
        auto *standardItem = new QStandardItem;
        standardItem->setData(item.section, SectionRole);
        if (item.isHeader()) {
            standardItem->setText(item.section);
            standardItem->setData(true, CustomNSOutlineView::ItemIsTitleRole);
            standardItem->setFlags(Qt::ItemIsEnabled);
            standardItem->setSizeHint(QSize(0, HeaderRowHeight));
            m_itemModel->appendRow(standardItem);
            section = standardItem;
            continue;
        }
        // Links the item to its row for indexForRow() and rowForIndex(). The model owns the row,
        // so the address holds until the model's rows are replaced, and a rebuild has to follow
        // then.
        standardItem->setData(QVariant::fromValue(quintptr(item.row.get())), RowPointerRole);
        standardItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        standardItem->setSizeHint(QSize(0, calculateIdealHeightForRow(item.section, *item.row)));
        section->appendRow(standardItem);
        rows.append({standardItem, item});
    }
    // The cells are set in a second pass, when the whole tree is in place and the indexes are
    // final. setIndexWidget() makes the view the owner of a cell, which is why makeCell() returns
    // widgets without a parent.
    m_outlineView->expandAll();
    for (const auto &[standardItem, item] : rows)
        m_outlineView->setIndexWidget(standardItem->index(), makeCell(item));
    QList<QWidget *> cells;
    for (const auto &[standardItem, item] : rows)
        if (QWidget *cell = m_outlineView->indexWidget(standardItem->index()))
            cells << cell;
    qsizetype place = 0;
    QWidget *samePlace = nullptr;
    QWidget *sameName = nullptr;
    // The callback counts the controls as they are chained. The count can be compared with the
    // saved place only as long as chainAfter() reports them in the order that
    // controlsInDrawnOrder() uses.
    RowFocusChain::chainAfter(m_outlineView, cells, [&](QWidget *control) {
        if (place++ == focusPlace)
            samePlace = control;
        if (!sameName && !focusName.isEmpty() && control->accessibleName() == focusName)
            sameName = control;
    });
    // The same place wins over the same name. The name serves when there was no Tab step or when
    // the new list has fewer controls than the saved place.
    if (QWidget *target = samePlace ? samePlace : sameName)
        target->setFocus(Qt::TabFocusReason);
}

QModelIndex ContactInfoViewControllerMac::indexForRow(const ContactInfoRowPtr &row) const
{
    // An invalid index is the answer for a null row and for one that is not in the outline, such
    // as a row replaced since the cell was made. Callers test for it or pass it to functions that
    // accept it.
    if (!row)
        return QModelIndex();
    for (int s = 0; s < m_itemModel->rowCount(); ++s) {
        QStandardItem *section = m_itemModel->item(s);
        for (int r = 0; r < section->rowCount(); ++r) {
            if (section->child(r)->data(RowPointerRole).value<quintptr>() == quintptr(row.get()))
                return section->child(r)->index();
        }
    }
    return QModelIndex();
}

ContactInfoRowPtr ContactInfoViewControllerMac::rowForIndex(const QModelIndex &index) const
{
    const auto pointer = index.data(RowPointerRole).value<quintptr>();
    if (!pointer)
        return nullptr;
    // The address is looked for among the section's current rows instead of being cast back to a
    // pointer, so an item whose row has left the model gives null.
    for (const ContactInfoRowPtr &row : m_model->rows(index.data(SectionRole).toString())) {
        if (quintptr(row.get()) == pointer)
            return row;
    }
    return nullptr;
}

QString ContactInfoViewControllerMac::sectionForIndex(const QModelIndex &index) const
{
    return index.data(SectionRole).toString();
}

QWidget *ContactInfoViewControllerMac::cellForRow(const ContactInfoRowPtr &row) const
{
    const QModelIndex index = indexForRow(row);
    return index.isValid() ? m_outlineView->indexWidget(index) : nullptr;
}

QString ContactInfoViewControllerMac::cellIdentifierForIndex(const QModelIndex &index) const
{
    if (!index.isValid())
        return QString();
    // A header has no cell widget, so its identifier is a constant. An entry reports the object
    // name of its cell.
    if (index.data(CustomNSOutlineView::ItemIsTitleRole).toBool())
        return QStringLiteral("HeaderCell");
    QWidget *cell = m_outlineView->indexWidget(index);
    return cell ? cell->objectName() : QString();
}

// Applies the same rules as the size hints set during a rebuild. An item that is neither a title
// nor tied to a current row gets a height of 1.
int ContactInfoViewControllerMac::heightOfRowByItem(const QModelIndex &index) const
{
    if (index.data(CustomNSOutlineView::ItemIsTitleRole).toBool())
        return HeaderRowHeight;
    const ContactInfoRowPtr row = rowForIndex(index);
    return row ? calculateIdealHeightForRow(sectionForIndex(index), *row) : 1;
}

int ContactInfoViewControllerMac::calculateIdealHeightForRow(const QString &section, const ContactInfoRow &row) const
{
    // Gives the height of the wrapped text plus 25. An empty text is measured as a single space,
    // so the row keeps the height of one line.
    const auto measured = [this](const QString &text) {
        const QFontMetrics metrics(font());
        // The label and margins take 250 of the width, with at least 50 left for the text: a box
        // of 600 wraps at 350, and a box of 280 wraps at 50 and not at 30.
        const int width = std::max(50, int(m_boxWidth) - 250);
        const QRect bounds = metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap,
                                                  text.isEmpty() ? QStringLiteral(" ") : text);
        return bounds.height() + 25;
    };
    // Decided by the type of the record, not by the section. A placeholder row has no record, so
    // the casts give null and it falls through to the rules below.
    if (dynamic_cast<Emails *>(row.record) || dynamic_cast<Phones *>(row.record) ||
        dynamic_cast<PersonWebsite *>(row.record))
        return StandardRowHeight;
    // While editing, an address has a separate field for each part and needs a fixed height. In
    // viewing mode it is one text that is measured, with "None" in place of an empty address.
    if (section == AddressesKey) {
        if (m_showTopView)
            return AddressEditingRowHeight;
        if (dynamic_cast<PersonAddress *>(row.record)) {
            const QString text = m_model->valueText(row);
            return measured(text.isEmpty() ? QStringLiteral("None") : text);
        }
        return StandardRowHeight;
    }
    // A placeholder for a phone, for instance, has the standard height. Entries, and placeholders
    // in the notes and other-info sections, are measured, because their text can wrap.
    if (row.isEntry() || row.placeholder)
        return row.placeholder && section != NotesKey && section != OtherInfoKey ? StandardRowHeight
                                                                                 : measured(row.text);
    return 1;
}

void ContactInfoViewControllerMac::populatePopupButton(QComboBox *popup, const QString &section,
                                                       const QString &selected)
{
    popup->clear();
    popup->addItems(labelTitlesForSection(section));
    if (!selected.isEmpty()) {
        // A label that is not in the standard list, such as "cottage" on a phone, is appended
        // after the last title. Without this the popup would show a different label than the one
        // stored.
        if (popup->findText(selected) < 0)
            popup->addItem(selected);
        popup->setCurrentText(selected);
    }
}

QWidget *ContactInfoViewControllerMac::makeCell(const ContactInfoViewModel::Item &item)
{
    // The identifier depends on the row and on the mode, so the same row gets another kind of cell
    // after a switch. m_showTopView must therefore have its new value before a rebuild starts.
    const QString identifier = ContactInfoViewModel::cellIdentifier(item, m_showTopView);
    // The callbacks below capture this copy and not the item, which is a reference that may be
    // gone when they run.
    const ContactInfoRowPtr row = item.row;
    // The number of this build. A callback whose number no longer equals the counter belongs to a
    // replaced cell and does nothing, even if that cell still sends signals before it is deleted.
    const quint64 generation = m_cellGeneration;

    if (identifier == QLatin1String("DataEditingCell") || identifier == QLatin1String("AddressEditingCell")) {
        auto *cell = new ContactInfoTableCellViewMac(identifier);
        // A screen reader names the fields after their section and label ("Phones work", "Phones new").
        const QString fieldName =
            item.section + (row->placeholder ? QStringLiteral(" new") : QStringLiteral(" ") + m_model->labelText(*row));
        cell->popupTitleButton()->setAccessibleName(fieldName + QStringLiteral(" label"));
        // The names are matched to the cell's fields by position, so this list must follow the
        // order of addressFields(). The loop stops at the shorter of the two.
        const QStringList parts = {QStringLiteral("street"), QStringLiteral("city"), QStringLiteral("state"),
                                   QStringLiteral("postal code"), QStringLiteral("country")};
        const QList<QLineEdit *> addressFields = cell->addressFields();
        for (int i = 0; i < addressFields.size() && i < parts.size(); ++i)
            addressFields[i]->setAccessibleName(fieldName + QLatin1Char(' ') + parts[i]);
        if (cell->valueField())
            cell->valueField()->setAccessibleName(fieldName);
        // A row without a record passes an empty label, which leaves the popup on its standard
        // titles with none chosen here.
        populatePopupButton(cell->popupTitleButton(), item.section, row->record ? m_model->labelText(*row) : QString());
        connect(cell->popupTitleButton(), &QComboBox::activated, this, [this, row, cell, generation](int) {
            if (generation == m_cellGeneration)
                popupButtonChanged(row, cell->popupTitleButton()->currentText());
        });
        if (identifier == QLatin1String("DataEditingCell")) {
            QLineEdit *value = cell->valueField();
            // The word "Add" is a placeholder text and not a value, so leaving the field untouched
            // reports an empty text.
            if (row->placeholder) {
                value->clear();
                value->setPlaceholderText(QStringLiteral("Add"));
            } else {
                value->setText(m_model->valueText(*row));
            }
            // The label is read from the popup at the moment the value is stored. A new row thus
            // takes the label the user chose before typing.
            connect(value, &QLineEdit::editingFinished, this, [this, row, cell, value, generation] {
                if (generation == m_cellGeneration)
                    persistValueForRow(row, value->text(), cell->popupTitleButton()->currentText());
            });
            return cell;
        }
        if (row->placeholder) {
            cell->formatAddressFieldsForEmptyCell();
        } else if (auto *address = dynamic_cast<PersonAddress *>(row->record)) {
            cell->formatAddressFieldsWithAddress(address);
            // Runs after the address has been filled in, because it reads the country from the
            // field that the line above has just set.
            cell->updateTextFieldsForCountry(cell->addressCountryField()->text());
        }
        // The parts of an address are stored one by one, as each field ends its edit. The field is
        // passed along, so that persistAddressItem() can find out which part it holds.
        for (QLineEdit *field : cell->addressFields()) {
            connect(field, &QLineEdit::editingFinished, this, [this, row, cell, field, generation] {
                if (generation == m_cellGeneration)
                    persistAddressItem(row, cell, field);
            });
        }
        // This signal comes from typing only and not from setText(). Code that sets the country
        // itself has to call updateTextFieldsForCountry() too, as changedCountryWithNewCountry()
        // does.
        connect(cell->addressCountryField(), &QLineEdit::textEdited, cell,
                [cell](const QString &name) { cell->updateTextFieldsForCountry(name); });
        cell->countryFieldButton()->setAccessibleName(fieldName + QStringLiteral(" choose country"));
        connect(cell->countryFieldButton(), &QToolButton::clicked, this, [this, row, generation] {
            if (generation == m_cellGeneration)
                countryFieldButtonSelected(row);
        });
        return cell;
    }

    auto *cell = new QWidget;
    cell->setObjectName(identifier);
    auto *layout = new QHBoxLayout(cell);
    layout->setContentsMargins(4, 0, 4, 0);
    auto *label = new PlainTextLabel(cell);
    // The tags let viewWithTag() find the label as 1 and the value as 2 in these plain cells,
    // without a class of their own.
    label->setProperty("tag", 1);
    label->setObjectName(QStringLiteral("labelField"));
    label->setMinimumWidth(110);
    layout->addWidget(label);
    if (identifier == QLatin1String("DateEditingCell")) {
        label->setText(BirthdayTitle);
        auto *button = new QPushButton(row->text, cell);
        button->setProperty("tag", 2);
        button->setObjectName(QStringLiteral("dateButton"));
        button->setAccessibleName(BirthdayTitle);
        // The date can be changed in editing mode only; in viewing mode the button merely shows
        // it.
        button->setEnabled(m_showTopView);
        // Keeps Return in a field of a dialog from pressing this button and opening the calendar.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, row, button, generation] {
            if (generation == m_cellGeneration)
                birthdayButtonSelected(row, button);
        });
        layout->addWidget(button, 1);
        return cell;
    }
    auto *value = new QLineEdit(cell);
    value->setProperty("tag", 2);
    value->setObjectName(QStringLiteral("valueField"));
    value->setFrame(false);
    value->setAccessibleName(item.section + QLatin1Char(' ') + m_model->labelText(*row));
    layout->addWidget(value, 1);
    label->setText(m_model->labelText(*row));
    value->setText(m_model->valueText(*row));
    // The text in a group row is a summary of the memberships, which are changed in the popover,
    // so it stays read-only in editing mode too.
    value->setReadOnly(!m_showTopView || item.section == GroupsKey);
    // Looks up the index when the double click happens. An index taken now could point to another
    // place after changes to the model.
    new RowMouseForwarder(value, RowMouseForwarder::Trigger::DoubleClickWhileReadOnly, [this, row, generation] {
        if (generation == m_cellGeneration)
            doubleClickAction(indexForRow(row));
    });
    if (item.section == NotesKey) {
        connect(value, &QLineEdit::textEdited, this, [this, row, generation](const QString &text) {
            if (generation != m_cellGeneration)
                return;
            // The text goes into the row while the user types, so the height can be worked out
            // from it and the row grows with the note. It is stored only when the edit ends.
            row->text = text;
            const QModelIndex index = indexForRow(row);
            if (auto *standardItem = m_itemModel->itemFromIndex(index))
                standardItem->setSizeHint(QSize(0, calculateIdealHeightForRow(NotesKey, *row)));
            m_outlineView->scrollTo(index);
        });
    }
    if (item.section == GroupsKey) {
        value->setCursor(Qt::PointingHandCursor);
        value->setToolTip(
            platform::ui::PlainText::toolTip(QStringLiteral("Click to change the contact's %1").arg(row->key.toLower())));
        new RowMouseForwarder(value, RowMouseForwarder::Trigger::LeftClick, [this, row, generation] {
            if (generation == m_cellGeneration)
                showGroupMemebershipPageWithItem(row);
        });
    }
    if (item.section != GroupsKey) {
        connect(value, &QLineEdit::editingFinished, this, [this, row, value, generation] {
            if (generation != m_cellGeneration)
                return;
            // A read-only field can end an edit too, simply by losing the focus. Skipping it keeps
            // viewing from storing anything.
            if (!value->isReadOnly())
                persistValueForRow(row, value->text(), QString());
            // A note opened by a double click in viewing mode becomes read-only again here. This
            // has to come after the value is stored, because the test above skips read-only
            // fields.
            if (m_editingNotesField == value) {
                value->setReadOnly(true);
                m_editingNotesField = nullptr;
                QDLogInfo(QStringLiteral("ContactInfo: finished editing notes field"));
            }
        });
    }
    return cell;
}

// ---- Storing edits

void ContactInfoViewControllerMac::saveAfterEdit()
{
    // The add and clone pages keep every edit in their own context until "Add": nothing of a contact that
    // may yet be cancelled reaches the main context.
    if (isAddContactPage())
        return;
    m_model->save();
}

void ContactInfoViewControllerMac::persistValueForRow(const ContactInfoRowPtr &row, const QString &text,
                                                      const QString &label)
{
    // An empty section means that the model does not place this row, so a late edit has nowhere to
    // go. Addresses are left to persistAddressItem(), which stores them part by part.
    const QString section = m_model->sectionOfRow(row.get());
    if (section.isEmpty() || section == AddressesKey)
        return;
    // A non-null result tells that a new record came into being, which changes the number of rows
    // and calls for a rebuild. For a change to an existing value only the row's height is updated.
    NSManagedObjectQDBase *created = m_model->persistValue(row, text, label);
    saveAfterEdit();
    if (created) {
        QPointer<ContactInfoViewControllerMac> self(this);
        // The cell that reported the edit is still on the stack: rebuild once it has returned.
        QTimer::singleShot(0, this, [self, row] {
            if (!self)
                return;
            self->reloadOutline();
            // The row that was typed into is looked up again, because the rebuild gave it a new
            // index. If it is no longer listed, nothing is selected.
            const QModelIndex placeholder = self->indexForRow(row);
            if (placeholder.isValid())
                self->m_outlineView->selectionModel()->select(placeholder, QItemSelectionModel::ClearAndSelect);
        });
        // The old cells stay on screen until the timer fires. Raising the counter now keeps a
        // second end-of-edit signal from storing the same value again in the meantime.
        ++m_cellGeneration;
        return;
    }
    const QModelIndex index = indexForRow(row);
    if (auto *standardItem = m_itemModel->itemFromIndex(index))
        standardItem->setSizeHint(QSize(0, calculateIdealHeightForRow(section, *row)));
}

void ContactInfoViewControllerMac::persistAddressItem(const ContactInfoRowPtr &row, ContactInfoTableCellViewMac *cell,
                                                      QLineEdit *field)
{
    if (!row || !cell || !field)
        return;
    // Names the part of the address this field holds. A field that is no part of the address gives
    // a null key and is ignored.
    const QString key = cell->personAddressKeyForTextField(field);
    if (key.isNull())
        return;
    if (row->record) {
        bool changed = false;
        m_model->persistAddressField(row, key, field->text(), QString(), QString(), &changed);
        if (changed) {
            saveAfterEdit();
            // The focus moves on only when the value really changed. A user who just passes
            // through the fields is not sent somewhere else.
            if (QLineEdit *next = cell->nextTextFieldWithCurrentField(field))
                next->setFocus();
        }
        return;
    }
    if (field->text().isEmpty())
        return;
    // The empty row is preset with the user's own country: passing over it is not entering an address.
    if (field == cell->addressCountryField() && !field->isModified())
        return;
    // The rebuild will replace this cell, so the next field is remembered by its placeholder text,
    // the one thing by which its counterpart in the new cell can be found.
    QLineEdit *next = cell->nextTextFieldWithCurrentField(field);
    const QString nextPlaceholder = next ? next->placeholderText() : QString();
    // The first part typed creates the address, together with the popup's label and the country
    // shown in the cell. Typing a city alone thus stores the city and the preset country.
    PersonAddress *created = m_model->persistAddressField(
        row, key, field->text(), cell->popupTitleButton()->currentText(), cell->addressCountryField()->text());
    if (!created)
        return;
    // Outdates the old cells until the deferred rebuild, so that other fields of the empty row
    // cannot create a second address.
    ++m_cellGeneration;
    QPointer<ContactInfoViewControllerMac> self(this);
    QTimer::singleShot(0, this, [self, created, nextPlaceholder] {
        if (!self)
            return;
        self->reloadOutline();
        // The new address has a row of its own, which is found by its record. The captured pointer
        // is only compared here, not followed.
        for (const ContactInfoRowPtr &candidate : self->m_model->rows(AddressesKey)) {
            if (candidate->record != created)
                continue;
            if (auto *newCell = dynamic_cast<ContactInfoTableCellViewMac *>(self->cellForRow(candidate))) {
                if (QLineEdit *target = newCell->textFieldForPlaceholder(nextPlaceholder))
                    target->setFocus();
            }
        }
    });
}

// ---- Editing mode

void ContactInfoViewControllerMac::editButtonSelected()
{
    // m_showTopView is true exactly while the band is up, so the current mode decides the
    // direction and one button can both start and end editing.
    toggleEditingMode(m_showTopView);
}

// Changes the existing cells without a rebuild. The birthday cell also has a part with tag 2, but
// that is a button, so the cast gives null and it is passed over.
void ContactInfoViewControllerMac::setValueFieldsEditable(bool editable)
{
    for (int s = 0; s < m_itemModel->rowCount(); ++s) {
        QStandardItem *section = m_itemModel->item(s);
        const bool groups = section->data(SectionRole).toString() == GroupsKey;
        for (int r = 0; r < section->rowCount(); ++r) {
            auto *value =
                qobject_cast<QLineEdit *>(viewWithTag(m_outlineView->indexWidget(section->child(r)->index()), 2));
            if (value)
                value->setReadOnly(!editable || groups);
        }
    }
}

void ContactInfoViewControllerMac::toggleEditingMode(bool leaving)
{
    // Everything down to the shortcut reads m_showTopView in its old state; it changes further
    // down in both branches. The argument has to agree with it, or the button would show one mode
    // and the list the other.
    m_topViewConstraint = m_showTopView ? 0 : TopViewEditingHeight;
    m_messageButtonConstraint = m_showTopView ? MessageButtonViewingOffset : MessageButtonEditingOffset;
    if (m_showTopView) {
        m_editButton->setText(QStringLiteral("Edit"));
        m_addFieldsButton->hide();
        m_removeFieldButton->hide();
        m_keyEquivalent = QStringLiteral("e");
    } else {
        m_editButton->setText(QStringLiteral("Done"));
        m_keyEquivalent = QStringLiteral("s");
        m_addFieldsButton->show();
        m_removeFieldButton->show();
    }
    // Set again after the text, since QAbstractButton::setText() replaces the shortcut.
    m_editButton->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + m_keyEquivalent.toUpper()));
    m_editButton->setAccessibleName(m_editButton->text());

    if (leaving) {
        m_isEditing = false;
        // The field being edited ends its edit, and stores it, before the save.
        if (QWidget *focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
            // A shortcut ends the mode without moving the focus, so the field would not report the
            // end of its edit in time. Sending the signal by hand stores the text before the save
            // below.
            if (auto *line = qobject_cast<QLineEdit *>(focused))
                emit line->editingFinished();
        }
        m_outlineView->setFocus();
        // Comes after the signal above, because the value cells store an edit only while their
        // field is not read-only.
        setValueFieldsEditable(false);
        platform::core::QDError error;
        if (!m_model->save(&error)) {
            // The edits stay in the context and go with its next save; the user learns why they are not
            // stored yet.
            const QString reason =
                error.localizedDescription().isEmpty() ? error.toString() : error.localizedDescription();
            QDLogError(QStringLiteral("ContactInfo: the contact's changes could not be saved: %1").arg(reason));
            QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
                QStringLiteral("Could not save contact"),
                QStringLiteral("The changes could not be saved: %1. They are kept and will be saved again.")
                    .arg(reason),
                window());
        }
        // Tidying up starts after the save, when the optional name fields have stored their text.
        // The empty rows then leave the model, and the rows are loaded afresh from the contact.
        removeNameFieldsOnClose();
        m_model->removeEmptyValuesFromDictionary();
        loadContactsDataDictionary();
        // Must change before the rebuild: makeCell() and the row heights read it to choose between
        // viewing and editing cells.
        m_showTopView = false;
        applyConstraints();
        reloadOutline();
        if (contactsDelegate())
            contactsDelegate()->subviewPressedUpButton();
        return;
    }
    // The empty rows go into the model first, so that the rebuild below already shows a place for
    // a new value.
    m_model->addEmptyValuesToDictionary();
    m_showTopView = true;
    m_isEditing = true;
    applyConstraints();
    reloadOutline();
    setupContactImage();
    setValueFieldsEditable(true);
}

void ContactInfoViewControllerMac::stopEditingContact()
{
    if (!m_showTopView)
        return;
    m_topViewConstraint = 0;
    m_showTopView = false;
    applyConstraints();
    m_editButton->setText(QStringLiteral("Edit"));
}

bool ContactInfoViewControllerMac::hasTableviewFirstSelection() const
{
    const QModelIndexList selected = m_outlineView->selectionModel()->selectedIndexes();
    // Row numbers count the section headers, so row 0 is the first header and row 1 is the first
    // entry that can be selected.
    return !isAddContactPage() && !m_isEditing && !selected.isEmpty() &&
           m_outlineView->rowForIndex(selected.first()) == 1;
}

// ---- Add field, remove field

QMenu *ContactInfoViewControllerMac::buildAddFieldMenu()
{
    auto *menu = new QMenu(QStringLiteral("Add Field"), this);
    menu->setObjectName(QStringLiteral("addFieldMenu"));
    int tag = 0;
    // The titles come from the model. Each action carries its position as data, but its handler
    // works with the title it captured.
    for (const QString &title : m_model->addFieldMenuTitles()) {
        QAction *action = menu->addAction(title);
        action->setData(tag++);
        connect(action, &QAction::triggered, this, [this, title] { addPersonField(title); });
    }
    return menu;
}

void ContactInfoViewControllerMac::addFieldsButtonPressed()
{
    // Moving the focus to the list ends the edit of a field that has it, so its text is stored
    // before the menu changes the rows.
    m_outlineView->setFocus();
    QMenu *menu = buildAddFieldMenu();
    // The menu can start to hide before the chosen action has reported. deleteLater() waits for
    // the event loop, so addPersonField() still gets its call.
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    menu->popup(m_addFieldsButton->mapToGlobal(QPoint(0, m_addFieldsButton->height())));
}

void ContactInfoViewControllerMac::addPersonField(const QString &title)
{
    // The result says where the new field belongs. A null key adds nothing, the three name parts
    // get a line edit in the band, and the others appear as rows after a rebuild.
    const QString keyPath = m_model->addPersonField(title);
    if (keyPath.isNull())
        return;
    if (keyPath == QLatin1String("prefixName")) {
        addPrefixNameTextField();
        return;
    }
    if (keyPath == QLatin1String("suffixName")) {
        addSuffixNameTextField();
        return;
    }
    if (keyPath == QLatin1String("personinfo.middleName")) {
        addMiddleNameTextField();
        return;
    }
    reloadOutline();
    QPointer<ContactInfoViewControllerMac> self(this);
    // By then the menu has closed and the rebuilt cells are in place, so the new field can take
    // the focus. The title is passed and not a row, because the rows may be replaced during the
    // wait.
    QTimer::singleShot(200, this, [self, title] {
        if (self)
            self->selectRowForThisKey(title);
    });
}

void ContactInfoViewControllerMac::selectRowForThisKey(const QString &title)
{
    // Notes have a section to themselves; every other title is the key of a row among the other
    // details.
    const QString section = title == NotesKey ? NotesKey : OtherInfoKey;
    for (const ContactInfoRowPtr &row : m_model->rows(section)) {
        if (section == OtherInfoKey && row->key != title)
            continue;
        const QModelIndex index = indexForRow(row);
        if (!index.isValid())
            continue;
        if (section == NotesKey)
            m_outlineView->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        // The birthday is shown on a button, so there is no text to put the cursor in and the row
        // is only scrolled into view.
        if (title != BirthdayTitle) {
            if (auto *value = qobject_cast<QLineEdit *>(viewWithTag(m_outlineView->indexWidget(index), 2))) {
                value->setReadOnly(false);
                value->setFocus();
                value->selectAll();
            }
        }
        m_outlineView->scrollTo(index);
        return;
    }
}

void ContactInfoViewControllerMac::removeFieldsButtonPressed()
{
    if (!m_isEditing)
        return;
    const QModelIndexList selected = m_outlineView->selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        return;
    // A selected row can be gone from the model by now. If removeRow() answers false, nothing is
    // saved and the list stays as it is.
    const ContactInfoRowPtr row = rowForIndex(selected.first());
    if (!m_model->removeRow(row))
        return;
    saveAfterEdit();
    reloadOutline();
}

// ---- Clicks

void ContactInfoViewControllerMac::singleClickAction(const QModelIndex &index)
{
    if (!index.isValid()) {
        m_outlineView->clearSelection();
        return;
    }
    if (sectionForIndex(index) == GroupsKey) {
        // Groups react to a click in both modes, unlike the other sections, because the popover is
        // their only editor.
        if (const ContactInfoRowPtr row = rowForIndex(index); row && row->isEntry())
            showGroupMemebershipPageWithItem(row);
        return;
    }
    // In viewing mode a click just selects the row. While editing, a click beside the text moves
    // the cursor into the value.
    if (!m_isEditing || !rowForIndex(index))
        return;
    if (auto *value = qobject_cast<QLineEdit *>(viewWithTag(m_outlineView->indexWidget(index), 2)))
        value->setFocus();
}

void ContactInfoViewControllerMac::doubleClickAction(const QModelIndex &index)
{
    if (m_isEditing)
        return;
    // Headers and invalid indexes give null. The second case happens when a forwarded double click
    // comes from a row that is no longer listed.
    const ContactInfoRowPtr row = rowForIndex(index);
    if (!row)
        return;
    const QString section = sectionForIndex(index);
    if (section == AddressesKey) {
        // The cast gives null when the row has no address record, and the delegate is then called
        // with null.
        if (contactsDelegate())
            contactsDelegate()->switchToMapWithPersonAddress(dynamic_cast<PersonAddress *>(row->record));
    } else if (section == EmailsKey) {
        const QString address = m_model->valueText(*row);
        if (!address.isEmpty() && contactsDelegate())
            contactsDelegate()->showEmailDraftPageWithEmails({address});
    } else if (section == PhonesKey) {
        const QString number = m_model->valueText(*row);
        if (!number.isEmpty() && contactsDelegate())
            contactsDelegate()->makeCallUsingNumber(number);
    } else if (section == URLsKey) {
        openWebsiteInBrowserWithString(m_model->valueText(*row));
    } else if (section == NotesKey) {
        if (auto *value = qobject_cast<QLineEdit *>(viewWithTag(m_outlineView->indexWidget(index), 2))) {
            QDLogInfo(QStringLiteral("ContactInfo: make notes field editable"));
            // Remembers that this note was opened in viewing mode. When its edit ends, the handler
            // from makeCell() stores the text and makes the field read-only again.
            m_editingNotesField = value;
            value->setReadOnly(false);
            value->setFocus();
        }
    }
}

bool ContactInfoViewControllerMac::openWebsiteInBrowserWithString(const QString &text)
{
    // Turns what the user typed into an address the browser can open. An invalid result covers
    // texts that are not http or https addresses, and nothing is opened for them.
    const QUrl url = PersonWebsite::browsableURLFromString(text);
    if (!url.isValid()) {
        QDLogInfo(QStringLiteral("ContactInfo: website not opened, not an http or https address"));
        return false;
    }
    return urlOpener() ? urlOpener()(url) : false;
}

void ContactInfoViewControllerMac::setUrlOpener(UrlOpener opener)
{
    // An empty function restores the desktop's opener, so the shared one does not become empty
    // through this call. The change applies to all pages, including those already open.
    urlOpener() = opener ? std::move(opener) : [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

// ---- Add-contact and clone pages

bool ContactInfoViewControllerMac::doneAddNewContact()
{
    // Adds the contact in two steps: the child context is saved into the main one, then the main
    // one into the store. False leaves the page open with its entries, so the button can be
    // pressed again.
    if (!isAddContactPage() || !detailPerson())
        return false;
    if (auto defaults = platform::core::UserDefaults::standardUserDefaults())
        defaults->setInteger(defaults->integerForKey(QStringLiteral("HockeyDebug-AddContactCount")) + 1,
                             QStringLiteral("HockeyDebug-AddContactCount"));
    // The field being edited stores its text first.
    if (QWidget *focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) {
        if (auto *line = qobject_cast<QLineEdit *>(focused))
            emit line->editingFinished();
    }
    setFocus();

    Person *person = detailPerson();
    const bool makePrivate = m_isPrivateButton->isChecked();
    bool sameNameAsSource = false;
    bool childSaved = true;
    platform::core::QDError error;
    m_privateContext->performAndWait([&] {
        // A clone must differ from its source by name. The source's name is read on the queue of
        // its own context, which need not be this one.
        if (m_pageKind == PageKind::Clone && m_originalCloneObject) {
            QString sourceName;
            if (auto *sourceContext = m_originalCloneObject->managedObjectContext())
                sourceContext->performAndWait([&] { sourceName = m_originalCloneObject->displayName(); });
            person->remakeDisplayName();
            // With a source called "Ann Lee" and the copy's name untouched, both are "Ann Lee" and
            // the block ends here. Nothing has been saved at that point, so only the alert
            // follows.
            if (sourceName == person->displayName()) {
                sameNameAsSource = true;
                return;
            }
        }
        person->setIsContactPrivate(makePrivate);
        // The IDs are collected until a save of the child has succeeded. After that the list
        // already names what lies in the main context, and a second try leaves it alone.
        if (!m_pushedToMainContext) {
            // Taken before the save, while the context still lists the objects as inserted. It
            // covers the person and the records created with it, and discardPushedObjects() uses
            // it to find them in the main context.
            for (platform::store::ManagedObject *object : m_privateContext->insertedObjects())
                m_pushedObjectIDs.append(object->objectID());
        }
        childSaved = person->savingNewPersonRecordWithSaveContext(true, &error);
    });
    if (sameNameAsSource) {
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Could not clone contact"),
            QStringLiteral("Please enter a different name for the new contact"), window());
        return false;
    }
    bool mainSaved = false;
    if (childSaved) {
        // Set as soon as the child is saved, before it is known whether the store takes the
        // contact. From here on a cancel also has to remove the objects from the main context.
        m_pushedToMainContext = true;
        // The link to the new address-book card is kept by the contact under its identifier in the store,
        // which it only gets with this save: it is handed to the stored contact then.
        const auto bridge = VCardAddressBookBridge::installed();
        QString cardIdentifier;
        QByteArray cardPicture;
        platform::store::ManagedObjectID childID;
        m_privateContext->performAndWait([&] {
            childID = person->objectID();
            // A private contact has no card, so its identifier stays empty and the steps below
            // that depend on it are skipped.
            if (bridge && !person->isContactPrivate()) {
                cardIdentifier = bridge->macUniqueIdentifier(*person);
                cardPicture = person->personImage();
            }
        });
        m_mainContext->performAndWait([&] {
            // Looked up before the save, because the ID taken from the child is the one the
            // contact has before it is stored.
            auto *stored = dynamic_cast<Person *>(m_mainContext->objectRegisteredForID(childID));
            mainSaved = m_mainContext->save(&error);
            // The stored object can be missing from the main context even though the save
            // succeeded, so it is tested along with the result.
            if (mainSaved && stored && bridge && !cardIdentifier.isEmpty()) {
                bridge->setMacUniqueIdentifier(*stored, cardIdentifier);
                // The picture went into the card while the contact had no lasting identifier: the stored
                // contact shows it from now on, in the list and above its page.
                if (!cardPicture.isEmpty())
                    stored->setPersonImage(cardPicture);
            }
        });
        if (!mainSaved && bridge && !cardIdentifier.isEmpty()) {
            // The card was made for a contact that did not reach the store: it goes again, so that neither a
            // retry nor Cancel leaves a card behind that no contact points at. "Add" makes a new one.
            m_privateContext->performAndWait([&] {
                bridge->deleteRecordFromAddressBook(*person);
                bridge->setMacUniqueIdentifier(*person, QString());
            });
        }
    }
    // Both steps report through the same error variable, so one message serves whichever of them
    // failed.
    if (!childSaved || !mainSaved) {
        // Everything typed stays on the page; "Add" tries again, "Cancel" takes it all back.
        const QString reason = error.localizedDescription().isEmpty() ? error.toString() : error.localizedDescription();
        QDLogError(QStringLiteral("ContactInfo: the new contact could not be saved: %1").arg(reason));
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Could not save contact"),
            QStringLiteral("The contact could not be saved: %1. Your entries are kept; please try again.").arg(reason),
            window());
        return false;
    }
    m_isEditing = false;
    // The contact is stored now. With the list emptied, a later discardPushedObjects() finds
    // nothing to delete.
    m_pushedObjectIDs.clear();
    // The delegate hears of the new contact before finishPage() closes the sheet. The person it
    // receives belongs to the page's child context.
    if (m_addContactDelegate)
        m_addContactDelegate->addedNewContactWithPerson(person);
    finishPage(true);
    return true;
}

void ContactInfoViewControllerMac::discardPushedObjects()
{
    // There is nothing to take back unless an earlier "Add" got as far as the main context and
    // then failed at the store.
    if (!m_pushedToMainContext || !m_mainContext)
        return;
    m_mainContext->performAndWait([&] {
        for (const platform::store::ManagedObjectID &id : m_pushedObjectIDs) {
            platform::store::ManagedObject *object = m_mainContext->objectRegisteredForID(id);
            // Only objects still waiting for their first save are deleted. One that has reached
            // the store is left alone, and so is an ID the main context does not know.
            if (object && object->isInserted())
                m_mainContext->deleteObject(object);
        }
        m_mainContext->processPendingChanges();
    });
    m_pushedToMainContext = false;
    m_pushedObjectIDs.clear();
}

void ContactInfoViewControllerMac::cancelButtonPressed()
{
    // Raised first, so that a field losing the focus while the page closes cannot store its text
    // after the rollback.
    ++m_cellGeneration;
    discardPushedObjects();
    // Cleared on both levels: the objects handed to the main context went in the step before, and
    // the entries in the child context go here.
    if (m_childContext)
        m_childContext->performAndWait([&] { m_childContext->rollback(); });
    finishPage(false);
}

void ContactInfoViewControllerMac::finishPage(bool added)
{
    // The signal goes out before the window is looked up, so a receiver must not delete the page
    // directly in its slot.
    emit pageFinished(added);
    QWidget *host = window();
    // A page in a sheet ends it with a result and closes it, and a page that is its own window
    // closes itself. When embedded in another window the page only sends the signal.
    if (auto *sheet = qobject_cast<platform::ui::Sheet *>(host)) {
        sheet->endSheet(added ? platform::ui::ModalResponseOK : platform::ui::ModalResponseCancel);
        sheet->close();
    } else if (host && host == this) {
        close();
    }
}

// ---- Labels, country, picture, privacy and birthday

void ContactInfoViewControllerMac::popupButtonChanged(const ContactInfoRowPtr &row, const QString &title)
{
    // A new row not stored yet takes the chosen label when it is stored.
    if (row && row->record && !row->placeholder)
        m_model->setRowLabel(row, title);
    platform::core::QDError error;
    if (!m_model->save(&error))
        QDLogError(QStringLiteral("ContactInfo: the label change could not be saved: %1").arg(error.toString()));
}

CountrySelectionViewControllerMac *ContactInfoViewControllerMac::countrySelectionController() const
{
    // Country and group pickers share one popover slot. The cast tells them apart and gives null
    // when the other one is showing.
    platform::ui::Popover *popover = mypopover();
    return popover ? qobject_cast<CountrySelectionViewControllerMac *>(popover->contentWidget()) : nullptr;
}

void ContactInfoViewControllerMac::countryFieldButtonSelected(const ContactInfoRowPtr &row)
{
    // A click on the button while a popover is open closes it and does no more, so the same button
    // opens and closes the list.
    if (platform::ui::Popover *shown = mypopover(); shown && shown->isShown()) {
        shown->closePopover();
        return;
    }
    auto *cell = dynamic_cast<ContactInfoTableCellViewMac *>(cellForRow(row));
    if (!row || !cell)
        return;
    QString current;
    // A stored address names its own country; for a row not stored yet, the text in the field is
    // the only source.
    if (auto *address = dynamic_cast<PersonAddress *>(row->record))
        m_privateContext->performAndWait([&] { current = address->country(); });
    else
        current = cell->addressCountryField()->text();
    // The picker reports just the name of the country, so the row it was opened for is remembered
    // here for changedCountryWithNewCountry().
    m_editingPersonAddressItem = row;
    auto *picker = new CountrySelectionViewControllerMac(current);
    picker->setDelegate(this);
    platform::ui::Popover *popover = createPopoverWithViewController(picker);
    popover->setContentSize(picker->size());
    setMypopover(popover);
    popover->showRelativeTo(cell->addressCountryField()->geometry(), cell, platform::ui::Popover::Edge::Bottom);
    picker->searchField()->setFocus();
}

ContactGroupsSelectionViewControllerMac *ContactInfoViewControllerMac::groupsSelectionController() const
{
    platform::ui::Popover *popover = mypopover();
    return popover ? qobject_cast<ContactGroupsSelectionViewControllerMac *>(popover->contentWidget()) : nullptr;
}

void ContactInfoViewControllerMac::showGroupMemebershipPageWithItem(const ContactInfoRowPtr &row)
{
    // Unlike the country button, this closes an open popover and goes on, so a click on another
    // group row switches straight to its groups.
    if (platform::ui::Popover *shown = mypopover(); shown && shown->isShown())
        shown->closePopover();
    Person *person = detailPerson();
    if (!row || !person)
        return;
    const bool isPrivate = row->key == PrivateGroupsKey;
    bool unlinked = true;
    m_privateContext->performAndWait([&] { unlinked = person->macUniqueIdentifier().isEmpty(); });
    // Public groups belong to the address book, so a contact without a card cannot join one.
    // Private groups have no such condition.
    if (!isPrivate && unlinked) {
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Unlinked Contact"), QStringLiteral("Contact is not linked to any record in the Address Book"),
            window());
        return;
    }
    auto *picker = new ContactGroupsSelectionViewControllerMac(person, isPrivate);
    picker->setDelegate(this);
    // On an add or clone page the memberships wait in the child context like the other entries, so
    // that Cancel takes them back too.
    picker->setDefersSave(isAddContactPage());
    platform::ui::Popover *popover = createPopoverWithViewController(picker);
    setMypopover(popover);
    // Grows with the number of groups but stays between 100 and 450. With no groups the sum is 30,
    // and the popover is 100 high.
    const int height = std::clamp(ContactGroupsSelectionViewControllerMac::RowHeight * picker->groupCount() + 30, 100, 450);
    popover->setContentSize(QSize(350, height));
    picker->awakeFromNib();
    const QModelIndex index = indexForRow(row);
    QWidget *cell = m_outlineView->indexWidget(index);
    QRect anchor = m_outlineView->visualRect(index);
    // The rectangle starts at the value field and is 100 wide, so the popover points at the group
    // names and not at the middle of the row.
    if (QWidget *value = cell ? viewWithTag(cell, 2) : nullptr)
        anchor.setLeft(anchor.left() + value->geometry().x());
    anchor.setWidth(100);
    popover->showRelativeTo(anchor, m_outlineView->viewport(), platform::ui::Popover::Edge::Bottom);
}

void ContactInfoViewControllerMac::changedGroupSelectionWithIsPrivate(bool isPrivate)
{
    Person *person = detailPerson();
    if (!person)
        return;
    // The model's data is brought up to date first and the text is then read from it. The cell is
    // changed in place, without a rebuild under the open popover.
    person->updateContactDictionaryForGroupChanges(m_model->contactDataDictionary(), isPrivate);
    const QString key = isPrivate ? PrivateGroupsKey : PublicGroupsKey;
    for (const ContactInfoRowPtr &row : m_model->rows(GroupsKey)) {
        if (!row || row->key != key)
            continue;
        if (auto *value = qobject_cast<QLineEdit *>(viewWithTag(cellForRow(row), 2)))
            value->setText(m_model->valueText(*row));
    }
}

void ContactInfoViewControllerMac::changedCountryWithNewCountry(const QString &country)
{
    const ContactInfoRowPtr row = m_editingPersonAddressItem;
    auto *cell = dynamic_cast<ContactInfoTableCellViewMac *>(cellForRow(row));
    // For a stored address the choice is written at once. A row without a record only shows it,
    // and persistAddressItem() stores it with the first part the user types.
    if (row && row->record) {
        if (auto *address = dynamic_cast<PersonAddress *>(row->record)) {
            bool changed = false;
            m_model->persistAddressField(row, QStringLiteral("country"), country, QString(), QString(), &changed);
            Q_UNUSED(address);
            if (changed)
                saveAfterEdit();
        }
    }
    // The cell is missing when the list has been rebuilt without the row since the picker opened;
    // the stored value is right even then. setText() also clears the field's modified mark, so
    // leaving the field does not create an address from the country alone.
    if (cell) {
        if (!country.isEmpty())
            cell->addressCountryField()->setText(country);
        // Needed because setText() does not send the signal that updates the fields while typing.
        cell->updateTextFieldsForCountry(country);
    }
    // The popover goes on a later turn: the hand-over may come from a click inside it.
    if (platform::ui::Popover *shown = mypopover(); shown && shown->isShown())
        QTimer::singleShot(0, shown, &platform::ui::Popover::closePopover);
}

void ContactInfoViewControllerMac::contactImageButtonPressed()
{
    platform::ui::FilePanelSpec spec;
    spec.title = QStringLiteral("Choose a Picture");
    spec.prompt = QStringLiteral("Choose");
    spec.allowedExtensions = {QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                              QStringLiteral("gif"), QStringLiteral("bmp"), QStringLiteral("tif"),
                              QStringLiteral("tiff"), QStringLiteral("webp")};
    QPointer<ContactInfoViewControllerMac> self(this);
    platform::ui::FilePanelPresenter::shared().runOpenPanel(spec, window(),
                                                            [self](const platform::ui::FilePanelAnswer &answer) {
                                                                if (self)
                                                                    self->pictureTakerDidEnd(answer.accepted,
                                                                                             answer.path);
                                                            });
}

void ContactInfoViewControllerMac::pictureTakerDidEnd(bool accepted, const QString &path)
{
    if (!accepted || path.isEmpty())
        return;
    QImageReader reader(path);
    // Turns the picture according to the orientation stored in the file. Photos from a camera
    // could otherwise lie on their side.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    // The file panel only filters by extension, so a damaged file or one with a wrong extension is
    // noticed here.
    if (image.isNull()) {
        QDLogError(QStringLiteral("ContactInfo: picture not read: %1").arg(reader.errorString()));
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Could not read the picture"),
            QStringLiteral("\"%1\" is not a picture this program can read.").arg(QFileInfo(path).fileName()),
            window());
        return;
    }
    // Stored as PNG whatever the file was, at a size that keeps the store and the card small.
    const QImage scaled = image.width() > 512 || image.height() > 512
                              ? image.scaled(512, 512, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                              : image;
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    // Only large pictures were reduced: 2048 by 1024 is written as 512 by 256, while 300 by 200
    // keeps its size.
    scaled.save(&buffer, "PNG");
    changeContactImage(data);
}

bool ContactInfoViewControllerMac::changeContactImage(const QByteArray &imageData)
{
    Person *person = detailPerson();
    if (!person)
        return false;
    bool stored = false;
    // The picture may go to the contact, its private data or its card, depending on the contact's
    // state, which is why this runs on the context's queue.
    m_privateContext->performAndWait([&] { stored = storeContactImage(*person, imageData, isAddContactPage()); });
    if (!stored) {
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Unlinked Contact"),
                                                             QStringLiteral("Could not change the contact's image"),
                                                             window());
        return false;
    }
    // On an add or clone page the picture waits in the child context until "Add". Here a failed
    // save is logged, and the picture is still shown and announced.
    if (!isAddContactPage()) {
        platform::core::QDError error;
        if (!m_model->save(&error))
            QDLogError(QStringLiteral("ContactInfo: the picture could not be saved: %1").arg(error.toString()));
    }
    setupContactImage();
    if (!isAddContactPage()) {
        // The contact list may hold its own object for this person in the parent context, so its
        // picture is reset before the delegate refreshes the list.
        resetPictureOfListedContact();
        if (contactsDelegate())
            contactsDelegate()->contactUpdateListView();
    }
    return true;
}

void ContactInfoViewControllerMac::resetPictureOfListedContact()
{
    Person *person = detailPerson();
    // A context without a parent has no second object above it that would need a reset.
    const platform::store::ContextPtr parent = m_privateContext ? m_privateContext->parentContext() : nullptr;
    if (!person || !parent)
        return;
    platform::store::ManagedObjectID id;
    m_privateContext->performAndWait([&] { id = person->objectID(); });
    // A temporary ID belongs to a contact that has not been stored yet, so the parent cannot be
    // asked for it in a lasting way.
    if (id.isNull() || id.isTemporaryID())
        return;
    parent->performAndWait([&] {
        // The parent may not have the contact loaded, in which case there is no old picture to
        // reset.
        if (auto *listed = dynamic_cast<Person *>(parent->objectRegisteredForID(id)))
            listed->resetPersonImage();
    });
}

void ContactInfoViewControllerMac::isContactPrivateButtonPressed()
{
    Person *person = detailPerson();
    if (!person)
        return;
    // The click has already changed the box, so this is the state the user asks for and not the
    // one the contact has.
    const bool makePrivate = m_isPrivateButton->isChecked();
    if (isAddContactPage()) {
        // The new contact is not in the address book yet: only the flag and where its picture waits change.
        m_privateContext->performAndWait([&] {
            // The flag changes before the picture moves, because storeContactImage() chooses the
            // place by it.
            person->setIsContactPrivate(makePrivate);
            if (makePrivate) {
                const QByteArray picture = person->personImage();
                if (!picture.isEmpty()) {
                    storeContactImage(*person, picture, true);
                    person->setPersonImage(QByteArray());
                }
            } else {
                const QByteArray picture = person->privateImage().toByteArray();
                // The private picture is cleared only after the other side has taken it, so a
                // refusal does not lose it.
                if (!picture.isEmpty() && storeContactImage(*person, picture, true))
                    person->setPrivateImage(QVariant());
            }
        });
        m_isPrivateContact = makePrivate;
        setupContactImage();
        return;
    }

    bool isPrivate = false;
    bool linked = false;
    m_privateContext->performAndWait([&] {
        // On an existing contact the stored state decides the direction. The box only triggered
        // the call and is set back wherever the conversion does not take place.
        isPrivate = person->isContactPrivate();
        linked = !person->macUniqueIdentifier().isEmpty();
    });
    const auto bridge = VCardAddressBookBridge::installed();
    if (isPrivate) {
        bool converted = false;
        if (bridge)
            m_privateContext->performAndWait([&] { converted = bridge->convertContactToPublic(*person); });
        // Covers both a refusal by the bridge and the lack of one. The contact is still private,
        // so the tick the user removed is put back.
        if (!converted) {
            showErrorAlert(QStringLiteral("Error converting Private Contact to public"), window());
            m_isPrivateButton->setChecked(true);
            return;
        }
        finishPrivacyConversion();
        return;
    }
    // A public contact can only be converted through its card, so both a card identifier and a
    // bridge are required.
    if (!linked || !bridge) {
        showErrorAlert(QStringLiteral("Contact is not linked, so cannot be converted"), window());
        m_isPrivateButton->setChecked(false);
        return;
    }
    // The address-book card is deleted by the conversion, which cannot be undone: the user confirms first.
    m_isPrivateButton->setChecked(false);
    platform::ui::AlertSpec spec;
    spec.messageText = QStringLiteral("Make this contact private?");
    spec.informativeText = QStringLiteral("Its card will be removed from the address book. The contact keeps its "
                                          "details, log entries and picture here.");
    spec.buttonTitles = {QStringLiteral("Make Private"), QStringLiteral("Cancel")};
    QPointer<ContactInfoViewControllerMac> self(this);
    // The person is captured for comparison: if the page has moved on to another contact while the
    // sheet was open, the answer no longer applies. The bridge is fetched anew for the same
    // reason.
    platform::ui::AlertPresenter::shared().beginSheet(spec, window(), [self, person](const platform::ui::AlertResult &result) {
        if (!self || result.returnCode() != platform::ui::AlertFirstButtonReturn || self->detailPerson() != person)
            return;
        const auto bridge = VCardAddressBookBridge::installed();
        bool converted = false;
        if (bridge)
            self->m_privateContext->performAndWait([&] { converted = bridge->convertContactToPrivate(*person); });
        if (!converted) {
            showErrorAlert(QStringLiteral("Error converting contact to Private"), self->window());
            self->m_isPrivateButton->setChecked(false);
            return;
        }
        // The box was unticked while the question was open, so it gets its tick here, once the
        // conversion has succeeded.
        self->m_isPrivateButton->setChecked(true);
        self->finishPrivacyConversion();
    });
}

void ContactInfoViewControllerMac::finishPrivacyConversion()
{
    // Reads the flag back from the contact instead of assuming the result, and the box then
    // follows it.
    if (detailPerson())
        m_privateContext->performAndWait([&] { m_isPrivateContact = detailPerson()->isContactPrivate(); });
    m_isPrivateButton->setChecked(m_isPrivateContact);
    setupMessageButton();
    setupContactImage();
    resetPictureOfListedContact();
    // During an edit the list is left alone, so that text being typed is not replaced. Leaving the
    // mode loads the rows again anyway.
    if (!m_isEditing) {
        loadContactsDataDictionary();
        reloadOutline();
    }
    if (contactsDelegate())
        contactsDelegate()->contactUpdateListView();
}

void ContactInfoViewControllerMac::birthdayButtonSelected(const ContactInfoRowPtr &row, QWidget *button)
{
    if (!m_showTopView || !row)
        return;
    const QModelIndex index = indexForRow(row);
    if (index.isValid())
        m_outlineView->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    m_dateRow = row;
    // The menu and its calendar are made at the first use and kept. Later calls only change the
    // selected date.
    if (!m_dateMenu) {
        m_dateMenu = new QMenu(this);
        m_dateMenu->setObjectName(QStringLiteral("dateMenu"));
        m_datePicker = new QCalendarWidget;
        m_datePicker->setObjectName(QStringLiteral("datePicker"));
        m_datePicker->setAccessibleName(QStringLiteral("Birthday date"));
        m_datePicker->setGridVisible(true);
        m_datePicker->setMaximumDate(QDate(9999, 12, 31));
        // setDefaultWidget() makes the action the owner of the calendar, and the action belongs to
        // the menu, so all three go together with the page.
        auto *holder = new QWidgetAction(m_dateMenu);
        holder->setDefaultWidget(m_datePicker);
        m_dateMenu->addAction(holder);
        // Used for two signals, since a mouse click sends clicked() while Return sends
        // activated(). The menu closes before the date is stored, because storing rebuilds the
        // list.
        const auto choose = [this](QDate date) {
            m_dateMenu->close();
            dateSelected(date);
        };
        connect(m_datePicker, &QCalendarWidget::clicked, this, choose);
        connect(m_datePicker, &QCalendarWidget::activated, this, choose);
    }
    QDateTime stored;
    if (detailPerson())
        m_privateContext->performAndWait(
            [&] { stored = detailPerson()->valueForFieldKeyPath(QStringLiteral("personinfo.birthday")).toDateTime(); });
    // Birthdays are converted to local time before the day is taken. A contact without one starts
    // at today, which is only a suggestion until the user picks a day.
    m_datePicker->setSelectedDate(stored.isValid() ? stored.toLocalTime().date() : QDate::currentDate());
    m_dateMenu->popup(button ? button->mapToGlobal(QPoint(0, 0)) : QCursor::pos());
    m_datePicker->setFocus();
}

void ContactInfoViewControllerMac::dateSelected(const QDate &date)
{
    Person *person = detailPerson();
    if (!person || !date.isValid())
        return;
    const QString keyPath = Person::infoKeyForDescription(BirthdayTitle);
    m_privateContext->performAndWait([&] {
        // Noon keeps the day the same in every time zone the date is later shown in.
        person->updateOtherFieldsWithValue(QDateTime(date, QTime(12, 0)), keyPath);
        // Puts the new date into the model's data, from which the rebuild reads it. No save
        // happens here; it comes with "Done" or "Add".
        person->updateContactDictionaryWithOtherKey(keyPath, m_model->contactDataDictionary(), m_model->sortedKeys());
    });
    reloadOutline();
    setValueFieldsEditable(m_isEditing);
}

// ---- Keys, copy and the context menu

bool ContactInfoViewControllerMac::canHandleDownButton() const
{
    return !isAddContactPage() && !m_isEditing;
}

QString ContactInfoViewControllerMac::copyTextForRow(int rowNumber) const
{
    // The number counts visible rows including headers. A header or a number outside the list
    // leads to a null row and so to an empty text.
    const QModelIndex index = m_outlineView->indexForRow(rowNumber);
    const ContactInfoRowPtr row = rowForIndex(index);
    if (!row)
        return QString();
    const QString section = sectionForIndex(index);
    // An empty row has no record and gives no text, so its "Add" hint cannot end up on the
    // clipboard.
    if (section == PhonesKey || section == EmailsKey || section == AddressesKey || section == URLsKey)
        return row->record ? m_model->valueText(*row) : QString();
    if (section == NotesKey) {
        const QList<ContactInfoRowPtr> notes = m_model->rows(NotesKey);
        return notes.isEmpty() ? QString() : notes.first()->text;
    }
    if (section == OtherInfoKey)
        return row->text;
    // Groups are the section left over; validateCopy() does not offer copying for them either.
    return QString();
}

bool ContactInfoViewControllerMac::validateCopy(bool fromOptionsMenu) const
{
    // While editing, the text fields do their own copying, so the row command is off.
    if (m_isEditing)
        return false;
    // The options menu acts on the row that was right-clicked, while the Edit menu and its key act
    // on the selection. The two can be different rows.
    int row = m_rightClickRow;
    if (!fromOptionsMenu) {
        const QModelIndexList selected = m_outlineView->selectionModel()->selectedIndexes();
        row = selected.isEmpty() ? -1 : m_outlineView->rowForIndex(selected.first());
    }
    // Rejects -1 for no row and also row 0, which is the header of the first section.
    if (row <= 0)
        return false;
    const QString section = sectionForIndex(m_outlineView->indexForRow(row));
    static const QStringList copyable = {AddressesKey, EmailsKey, PhonesKey, NotesKey, OtherInfoKey, URLsKey};
    return copyable.contains(section) && rowForIndex(m_outlineView->indexForRow(row));
}

bool ContactInfoViewControllerMac::copy(bool fromOptionsMenu)
{
    int row = m_rightClickRow;
    if (!fromOptionsMenu) {
        const QModelIndexList selected = m_outlineView->selectionModel()->selectedIndexes();
        row = selected.isEmpty() ? -1 : m_outlineView->rowForIndex(selected.first());
    }
    const QString text = copyTextForRow(row);
    // With nothing to copy the clipboard keeps what it has.
    if (text.isEmpty())
        return false;
    QApplication::clipboard()->setText(text);
    return true;
}

QMenu *ContactInfoViewControllerMac::menuForOutlineViewRightClickOnSelectedOnRow(int row)
{
    // Editing mode has no row menu; the null tells the caller to show none.
    if (m_showTopView)
        return nullptr;
    // Stored before the menu is filled, because validateCopy(true) and later copy(true) read the
    // row from this member and not from an argument.
    m_rightClickRow = row;
    const QModelIndex index = m_outlineView->indexForRow(row);
    const ContactInfoRowPtr item = rowForIndex(index);
    const QString section = item ? sectionForIndex(index) : QString();
    auto *menu = new QMenu(QStringLiteral("Options"), this);
    menu->setObjectName(QStringLiteral("Options"));
    menu->setAccessibleName(QStringLiteral("Options"));
    // The menu may hide before the chosen action has been reported. The timer and deleteLater()
    // together put the deletion off past that moment.
    connect(menu, &QMenu::aboutToHide, menu, [menu] { QTimer::singleShot(0, menu, &QObject::deleteLater); });
    QAction *copyItem = menu->addAction(QStringLiteral("Copy"));
    copyItem->setEnabled(validateCopy(true));
    connect(copyItem, &QAction::triggered, this, [this] { copy(true); });
    // Headers, notes and other details have no record to act on, so for them the menu ends with
    // Copy.
    if (!item || !item->record)
        return menu;
    NSManagedObjectQDBase *record = item->record;
    // The text is captured when the menu is built, so the actions use the value the user saw at
    // the click, even if the row changes while the menu is open.
    const QString value = m_model->valueText(*item);
    if (section == URLsKey) {
        connect(menu->addAction(QStringLiteral("Open URL")), &QAction::triggered, this,
                [this, value] { openWebsiteInBrowserWithString(value); });
    } else if (section == EmailsKey) {
        connect(menu->addAction(QStringLiteral("Email")), &QAction::triggered, this, [this, value] {
            if (!value.isEmpty() && contactsDelegate())
                contactsDelegate()->showEmailDraftPageWithEmails({value});
        });
    } else if (section == PhonesKey) {
        connect(menu->addAction(QStringLiteral("Call")), &QAction::triggered, this, [this, value] {
            if (!value.isEmpty() && contactsDelegate())
                contactsDelegate()->makeCallUsingNumber(value);
        });
    } else if (section == AddressesKey) {
        connect(menu->addAction(QStringLiteral("Open in Map View")), &QAction::triggered, this, [this, record] {
            if (contactsDelegate())
                contactsDelegate()->switchToMapWithPersonAddress(dynamic_cast<PersonAddress *>(record));
        });
    }
    return menu;
}
