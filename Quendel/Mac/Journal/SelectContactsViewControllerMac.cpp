/*
 * Lets the user choose one or several contacts from a searchable list and hands their object
 * identifiers to a delegate. Construction only builds the widgets; awakeFromNib, run once at the
 * first show, reads the properties the caller has set, applies a filter and marks an edited
 * group's members. Clicks and the Enter key both end in selectedPersonItem, which edits
 * m_selectedIdentifiers, the one record of what is chosen; the row delegate reads it back through
 * isChosen to draw the check marks. The result leaves through report, either straight after a
 * choice or when Done or Cancel is pressed.
 */
#include "Mac/Journal/SelectContactsViewControllerMac.h"

#include "Mac/Contacts/ContactDataCellView.h"
#include "Mac/Contacts/ContactsListItemModel.h"
#include "Mac/Contacts/ContactsListRowView.h"
#include "Mac/Shell/CustomNSOutlineViewWithMultipleSelection.h"
#include "Mac/Shell/PlainTextLabel.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PrivateGroups.h"

#include "platform/ui/Sheet.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

using Kind = ContactsListDisplaySource::Item::Kind;

namespace {

SelectContactsViewControllerMac::GroupFilterProvider &groupFilterProvider()
{
    // One provider is shared by all pickers and starts empty, so awakeFromNib tests it first:
    // calling an empty std::function throws.
    static SelectContactsViewControllerMac::GroupFilterProvider provider;
    return provider;
}

// A contact's row as in the contacts list: the picture, the name over the company, and a check mark when the
// contact is among the chosen ones.
class PickerRowDelegate : public ContactsListRowDelegate
{
public:
    explicit PickerRowDelegate(SelectContactsViewControllerMac *picker)
        : ContactsListRowDelegate(picker), m_picker(picker)
    {}

protected:
    void configureCell(ContactDataCellView *cell, Person *person, const QModelIndex &) const override
    {
        // The mark is looked up each time a cell is configured, so after a change of choice a
        // repaint is enough and the model stays as it is.
        cell->configureForPickedPerson(person, person && m_picker->isChosen(person));
    }

private:
    SelectContactsViewControllerMac *m_picker;
};

} // namespace

SelectContactsViewControllerMac::SelectContactsViewControllerMac(const QString &nibName, ContextPtr context,
                                                                 QWidget *parent)
    : QWidget(parent), m_context(std::move(context))
{
    setObjectName(nibName);
    buildView();
}

SelectContactsViewControllerMac::SelectContactsViewControllerMac(ContextPtr context, int selectionStyle,
                                                                 QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_selectionStyle(selectionStyle)
{
    setObjectName(NibName);
    buildView();
}

SelectContactsViewControllerMac::~SelectContactsViewControllerMac()
{
    // awakeFromNib made this picker the source's delegate; detaching it keeps the source from
    // calling into an object whose destruction has begun.
    if (m_source)
        m_source->setDelegate(nullptr);
}

void SelectContactsViewControllerMac::buildView()
{
    setAccessibleName(QStringLiteral("Choose Contact"));
    m_source = new ContactsListDisplaySource(this);
    m_source->setManagedObjectContext(m_context);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);
    m_searchField = new QLineEdit(this);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    m_searchField->setAccessibleName(QStringLiteral("Search Contacts"));
    m_searchField->setPlaceholderText(QStringLiteral("Search"));
    m_searchField->setClearButtonEnabled(true);
    m_searchField->installEventFilter(this);
    connect(m_searchField, &QLineEdit::textChanged, this, &SelectContactsViewControllerMac::searchResultsWithString);
    layout->addWidget(m_searchField);

    m_outline = new CustomNSOutlineViewWithMultipleSelection(this);
    m_outline->setObjectName(QStringLiteral("contactsOutlineView"));
    m_outline->setAccessibleName(QStringLiteral("Contacts to choose"));
    m_outline->setDelegate(this);
    m_outline->setHeaderHidden(true);
    m_outline->setRootIsDecorated(false);
    m_outline->setIndentation(0);
    // The user cannot unfold a section, so a change of the model's rows has to be followed by
    // expandAll, or the contacts would stay hidden.
    m_outline->setItemsExpandable(false);
    m_outline->setExpandsOnDoubleClick(false);
    m_outline->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_outline->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_model = new ContactsListItemModel(m_source, this);
    m_outline->setModel(m_model);
    m_outline->setItemDelegate(new PickerRowDelegate(this));
    connect(m_outline, &QAbstractItemView::clicked, this, &SelectContactsViewControllerMac::singleClickAction);
    layout->addWidget(m_outline, 1);

    m_textField = new PlainTextLabel(EmptyListText, this);
    m_textField->setObjectName(QStringLiteral("textField"));
    m_textField->setAlignment(Qt::AlignCenter);
    m_textField->setMinimumHeight(90);
    m_textField->hide();
    layout->addWidget(m_textField);

    m_toolbar = new QWidget(this);
    m_toolbar->setObjectName(QStringLiteral("toolbar"));
    m_toolbar->setFixedHeight(ToolbarHeight);
    auto *bar = new QHBoxLayout(m_toolbar);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->addStretch(1);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), m_toolbar);
    m_cancelButton->setAccessibleName(QStringLiteral("Cancel"));
    m_doneButton = new QPushButton(QStringLiteral("Done"), m_toolbar);
    m_doneButton->setAccessibleName(QStringLiteral("Done"));
    m_doneButton->setDefault(true);
    bar->addWidget(m_cancelButton);
    bar->addWidget(m_doneButton);
    connect(m_doneButton, &QPushButton::clicked, this, &SelectContactsViewControllerMac::doneToolbarButtonPressed);
    connect(m_cancelButton, &QPushButton::clicked, this, &SelectContactsViewControllerMac::cancelButtonPressed);
    layout->addWidget(m_toolbar);
    resize(300, 420);
}

// Takes effect for pickers not yet initialised, as awakeFromNib is where the provider is called.
// An empty function turns it off.
void SelectContactsViewControllerMac::setGroupFilterProvider(GroupFilterProvider provider)
{
    groupFilterProvider() = std::move(provider);
}

// Has to come before awakeFromNib, which reads both values once. The group record is copied, and
// the picker shares ownership of the book.
void SelectContactsViewControllerMac::setEditPublicGroup(std::shared_ptr<platform::contacts::AddressBook> book,
                                                         const platform::contacts::ContactRecord &group)
{
    m_book = std::move(book);
    m_editPublicGroup = group;
}

void SelectContactsViewControllerMac::showEvent(QShowEvent *event)
{
    awakeFromNib();
    QWidget::showEvent(event);
}

void SelectContactsViewControllerMac::awakeFromNib()
{
    if (m_alreadyInit)
        return;
    // Set before the work starts, so a nested call returns at once. Running the rest again at a
    // later show would choose anew the members the user has unmarked.
    m_alreadyInit = true;
    m_source->setDelegate(this);
    m_source->setSelectionStyle(ContactsListDisplaySource::SelectionStyle(m_selectionStyle));
    if (m_selectionStyle == MultipleChoice)
        m_outline->setSelectionMode(QAbstractItemView::MultiSelection);
    m_source->awakeFromNib();
    reloadAllContactsAndOutlineView();
    const bool editing = m_editPrivateGroup || m_editPublicGroup;
    // A new group's members are chosen from everyone, whatever the main window shows.
    if (!editing && !m_showDoneToolbar && !m_groupFilter && !m_publicGroupFilter && groupFilterProvider())
        groupFilterProvider()(this);
    // Tested after the provider has run, because the provider may just have set the filter. A
    // private group wins over a public one, and while a group is being edited neither is applied.
    if (!editing && m_groupFilter) {
        m_source->setContactsFilterPredicateByPrivateGroup(m_groupFilter);
        m_source->finishPendingWork();
    } else if (!editing && m_publicGroupFilter) {
        m_source->setContactsFilterPredicateByPublicGroup(*m_publicGroupFilter);
        m_source->finishPendingWork();
    }
    if (m_editPublicGroup) {
        // Only the contacts whose card is in the group's account can be its members.
        const std::shared_ptr<platform::contacts::AddressBook> book = m_book;
        const QString account = book ? book->accountPathForRecord(m_editPublicGroup->uniqueId()) : QString();
        // Gives a null string for a contact without a card identifier, without a book or without a
        // record in the book. The tests run from left to right, so the book is used only once it
        // is known to exist. The lambda holds its own shared pointer, so the book lives as long as
        // any copy of the filter.
        const auto cardAccount = [book](Person *person) {
            const QString uid = person ? person->macUniqueIdentifier() : QString();
            return uid.isEmpty() || !book || !book->recordForUniqueId(uid) ? QString() : book->accountPathForRecord(uid);
        };
        m_source->setContactsFilterPredicateByGroupSource(account.isEmpty() ? QString() : account, cardAccount);
        const QStringList members = m_editPublicGroup->memberIds();
        // Walks a copy of the list, since selectedPersonItem may call the delegate, and a change
        // of the source's list must not disturb the loop.
        for (Person *person : QList<Person *>(m_source->arrangedObjects())) {
            // In a multiple choice selectedPersonItem toggles, so contacts already chosen must be
            // left out. If the caller preset A and the group holds A and B, only B is passed on;
            // without the isChosen test A would lose its mark.
            const QString uid = person->macUniqueIdentifier();
            if (!uid.isEmpty() && members.contains(uid) && !isChosen(person))
                selectedPersonItem(person);
        }
    } else if (m_editPrivateGroup) {
        const QList<Person *> &listed = m_source->arrangedObjects();
        for (Person *member : m_editPrivateGroup->members())
            if (listed.contains(member) && !isChosen(member))
                selectedPersonItem(member);
    }
    // Comes after the filters, as it asks the source whether anything is left to list.
    refreshFiller();
    m_toolbar->setVisible(m_showDoneToolbar);
    // In the group editor's sheet the list is the group's members.
    if (editing || m_showDoneToolbar)
        m_outline->setAccessibleName(QStringLiteral("Group Members"));
}

void SelectContactsViewControllerMac::refreshFiller()
{
    const bool empty = m_source->contactsListIsEmpty();
    if (empty && (m_groupFilter || m_publicGroupFilter))
        m_textField->setText(EmptyGroupText);
    m_textField->setVisible(empty);
}

void SelectContactsViewControllerMac::reloadAllContactsAndOutlineView()
{
    // The source is reset before the model reloads from it, and the sections are expanded last,
    // once they exist.
    m_source->resetDatasource();
    m_model->reload();
    m_outline->expandAll();
}

// The flag is ignored because the choice lives in m_selectedIdentifiers, not in the view's
// selection, and so outlasts any change of the rows.
void SelectContactsViewControllerMac::updatedSourceDictionaryWithPreserveSelection(bool)
{
    m_model->synchronize();
    m_outline->expandAll();
}

void SelectContactsViewControllerMac::searchResultsWithString(const QString &text)
{
    m_source->searchResultsWithString(text);
}

// Returns null for an invalid index and for rows that are not contacts, so callers need only one
// test.
Person *SelectContactsViewControllerMac::personAt(const QModelIndex &index) const
{
    if (!index.isValid() || Kind(index.data(ContactsListItemModel::ItemKindRole).toInt()) != Kind::Contact)
        return nullptr;
    // The pointer travels as a plain void *, so the model must store one made from a Person *; the
    // cast cannot notice another type.
    return static_cast<Person *>(index.data(ContactsListItemModel::PersonRole).value<void *>());
}

bool SelectContactsViewControllerMac::isChosen(const Person *person) const
{
    // Compares object identifiers, so a contact stays chosen even while a search hides its row.
    return person && m_selectedIdentifiers.contains(person->objectID());
}

void SelectContactsViewControllerMac::singleClickAction(const QModelIndex &index)
{
    if (Person *person = personAt(index))
        selectedPersonItem(person);
}

void SelectContactsViewControllerMac::enterKeyWasPressed()
{
    // Goes by the current row, not the selected ones. The down arrow in the search field sets that
    // row, so Down and then Enter picks the first contact.
    const QModelIndex current = m_outline->selectionModel() ? m_outline->selectionModel()->currentIndex() : QModelIndex();
    if (Person *person = personAt(current))
        selectedPersonItem(person);
}

// In a multiple choice this toggles: with A and B chosen, picking A leaves B, and then picking C
// gives B, C, in the order of choice. In a single choice the new identifier replaces the list, so
// picking the same contact again keeps it chosen.
void SelectContactsViewControllerMac::selectedPersonItem(Person *person)
{
    if (!person)
        return;
    m_changesWereMade = true;
    const ObjectID id = person->objectID();
    if (m_selectionStyle == MultipleChoice) {
        if (m_selectedIdentifiers.contains(id))
            m_selectedIdentifiers.removeAll(id);
        else
            m_selectedIdentifiers.append(id);
        // A contact that is not listed at the moment has no row, and then there is nothing to
        // repaint.
        const QModelIndex row = m_model->indexForPerson(person);
        if (row.isValid())
            m_outline->update(row);
    } else {
        // Callers act on the first contact reported: a second click must not act on the first one again.
        m_selectedIdentifiers = {id};
        // The old choice loses its mark as the new one gains it, so the whole view is repainted
        // instead of one row.
        m_outline->viewport()->update();
    }
    // A single choice is reported at once, even with the toolbar shown. A multiple choice is
    // reported at each toggle, unless the toolbar is there; then it waits for Done or Cancel.
    if (m_selectionStyle == SingleChoice || !m_showDoneToolbar)
        report(m_changesWereMade);
}

void SelectContactsViewControllerMac::report(bool changes)
{
    // The delegate gets a reference to the picker's own list, so it must copy what it wants to
    // keep after the call.
    if (m_delegate)
        m_delegate->finishedSelectPopoverController(this, m_selectedIdentifiers, changes);
}

// Does nothing when the picker's window is not a Sheet. Done and Cancel both end the sheet with
// the OK response; what tells them apart is the flag given to report.
void SelectContactsViewControllerMac::endSheetIfAny()
{
    if (auto *sheet = qobject_cast<platform::ui::Sheet *>(window())) {
        if (sheet->isActive())
            sheet->endSheet(platform::ui::ModalResponseOK);
        sheet->close();
    }
}

void SelectContactsViewControllerMac::doneToolbarButtonPressed()
{
    // Closing the sheet may delete the picker with it. The QPointer then turns null, and no member
    // is touched afterwards.
    QPointer<SelectContactsViewControllerMac> self(this);
    endSheetIfAny();
    if (self)
        report(m_changesWereMade);
}

// Marks made so far are not taken back, so the list reported may differ from the one at the start;
// the receiver has to go by the false flag.
void SelectContactsViewControllerMac::cancelButtonPressed()
{
    QPointer<SelectContactsViewControllerMac> self(this);
    endSheetIfAny();
    if (self)
        report(false);
}

bool SelectContactsViewControllerMac::eventFilter(QObject *watched, QEvent *event)
{
    // The down arrow in the search field moves on to the first contact of the list.
    if (watched == m_searchField && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Down) {
        // Sections are the top rows and contacts their children, so the first contact is row 0 of
        // section 0. With an empty list the index is invalid and the key goes on to the field.
        const QModelIndex firstSection = m_model->index(0, 0);
        const QModelIndex firstContact = m_model->index(0, 0, firstSection);
        if (firstContact.isValid()) {
            m_outline->setFocus(Qt::TabFocusReason);
            // Makes the contact current without choosing it; that still takes Enter or a click.
            m_outline->selectionModel()->setCurrentIndex(firstContact,
                                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
