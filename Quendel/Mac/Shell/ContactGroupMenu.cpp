/*
 * Runs the drop-down that narrows the main window to one private group, one address book group or
 * all contacts, and creates and edits those groups. Every menu item carries an entry value, and
 * the current choice is kept as such an entry, so it outlives the items, which are thrown away
 * whenever the menu is rebuilt. A chosen group passes from the item's trigger to choose(), which
 * records it, posts the change and sets the toolbar's Add or Edit button. Rebuilding leaves the
 * button on its first item, so a rebuild has to be followed by a reselection. Prompts and pickers
 * are sheets that report through callbacks, which therefore check that this object still exists.
 */
#include "Mac/Shell/ContactGroupMenu.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Contacts/AddContactWindowController.h"
#include "Mac/Journal/SelectContactsViewControllerMac.h"
#include "Mac/Shell/MainWindow.h"
#include "Mac/Shell/MainWindowToolbar.h"
#include "Mac/Shell/PrivateGroupsListEditor.h"
#include "Mac/Shell/ThemeIcons.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PrivateGroups.h"
#include "QuendelKit/Infra/QDLog.h"

#include "platform/contacts/AddressBook.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/PlainText.h"

#include <QCollator>
#include <QMap>
#include <QMenu>
#include <QTimer>

#include <algorithm>

using platform::store::ManagedObjectID;
using Kind = GroupMenuEntry::Kind;

// ---- The button ----

GroupSelectionButton::GroupSelectionButton(QWidget *parent) : QPushButton(parent)
{
    setObjectName(QStringLiteral("groupSelectionButton"));
    setAccessibleName(QStringLiteral("Group"));
    setToolTip(QStringLiteral("Show the contacts of one group"));
    setMinimumWidth(140);
    // The arrow on the right says a menu drops down.
    setIcon(ThemeIcons::icon(QStringLiteral("go-down")));
    setIconSize(QSize(10, 10));
    // Reversing the button's direction moves its icon behind the text; menus inherit a direction
    // from their parent widget, which is why setGroupMenu sets the menu's own.
    setLayoutDirection(Qt::RightToLeft);
    // There is nothing to drop down yet; loadContactGroupSelectionMenu enables the button when it
    // installs the first menu.
    setEnabled(false);
    connect(this, &QPushButton::clicked, this, &GroupSelectionButton::showGroupMenu);
}

// Takes the menu over as a child and retires the one before it. The old menu goes through
// deleteLater, so a rebuild started from one of its own actions does not destroy that action while
// its signal is still being delivered.
void GroupSelectionButton::setGroupMenu(QMenu *menu)
{
    if (m_menu && m_menu != menu)
        m_menu->deleteLater();
    m_menu = menu;
    if (m_menu) {
        // The window flags are passed along because setParent with a parent alone would clear the
        // popup type and turn the menu into an ordinary child widget inside the button.
        m_menu->setParent(this, m_menu->windowFlags());
        // Only the button puts its arrow on the right; the menu reads left to right.
        m_menu->setLayoutDirection(Qt::LeftToRight);
    }
    // Shows the first item of the new menu, or an empty text when there is no menu. This happens
    // whatever group is chosen at the moment, so the caller has to select the right item
    // afterwards.
    selectItem(itemAtIndex(0));
}

// Separators count as actions here, and an index past the end gives null.
QAction *GroupSelectionButton::itemAtIndex(int index) const
{
    return m_menu ? m_menu->actions().value(index) : nullptr;
}

// Changes only what the button shows: its text and the check mark. setChecked does not emit
// triggered, so nothing is announced and calling this from choose() cannot loop back into it.
void GroupSelectionButton::selectItem(QAction *item)
{
    // Null is accepted and clears the button, but an item of an earlier menu is refused, since the
    // current menu does not contain it.
    if (item && (!m_menu || !m_menu->actions().contains(item)))
        return;
    m_selected = item;
    setText(item ? item->text() : QString());
    if (m_menu) {
        for (QAction *action : m_menu->actions())
            action->setChecked(action == item);
    }
}

// The last argument of popup makes the menu open with the selected item at the button's lower
// edge, rather than with its first item there.
void GroupSelectionButton::showGroupMenu()
{
    if (!m_menu)
        return;
    // Drops down without a nested event loop; the chosen item's action does the rest.
    m_menu->popup(mapToGlobal(QPoint(0, height())), m_selected);
}

// ---- The menu ----

ContactGroupMenu::ContactGroupMenu(MainWindow *window, MainWindowToolbar *toolbar, ContextProvider context,
                                   BookProvider book, QObject *parent)
    : QObject(parent), m_window(window), m_toolbar(toolbar), m_context(std::move(context)), m_book(std::move(book))
{
    m_button = new GroupSelectionButton;
}

ContactGroupMenu::~ContactGroupMenu()
{
    // Once the toolbar shows the button it owns it; until then it is ours.
    if (m_button && !m_button->parent())
        delete m_button.data();
}

// Without an analytics callback the event is dropped.
void ContactGroupMenu::logEvent(const QString &name, const QVariantMap &parameters)
{
    if (m_analytics)
        m_analytics(name, parameters);
}

QWidget *ContactGroupMenu::sheetWindow() const
{
    return m_window;
}

// Stores the entry in the item, so that itemTriggered and findItem need nothing but the item to
// know what it stands for. A disabled item is not connected at all.
QAction *ContactGroupMenu::addItem(QMenu *menu, const QString &title, const GroupMenuEntry &entry, bool enabled)
{
    auto *item = menu->addAction(title);
    item->setData(QVariant::fromValue(entry));
    item->setEnabled(enabled);
    // Check marks belong to the items that are a choice; headers and commands such as the one for
    // a new group never become the current selection.
    item->setCheckable(entry.kind == Kind::AllContacts || entry.isGroup());
    if (enabled)
        connect(item, &QAction::triggered, this, [this, item] { itemTriggered(item); });
    return item;
}

// Builds a whole new menu in a fixed order: all contacts, private groups, one section of public
// groups for each account, then the commands. It does not touch m_selected, but the button falls
// back to the first item, so callers follow up with reselectMenuItemAfterUpdate or select an item
// themselves.
void ContactGroupMenu::loadContactGroupSelectionMenu()
{
    auto *menu = new QMenu(QStringLiteral("Groups"));
    menu->setAccessibleName(QStringLiteral("Groups"));
    // This item has to stay first: itemAtIndex(0) is taken for all contacts wherever a choice
    // falls back to it.
    addItem(menu, AllContactsTitle, {Kind::AllContacts, {}, {}}, true);

    const platform::store::ContextPtr context = m_context ? m_context() : nullptr;
    const QList<PrivateGroups *> privateGroups = PrivateGroups::loadAllPrivateGroupsWithMOC(context.get());
    if (!privateGroups.isEmpty()) {
        menu->addSeparator();
        addItem(menu, PrivateGroupsHeader, {Kind::Header, {}, {}}, false);
        for (PrivateGroups *group : privateGroups)
            addItem(menu, platform::ui::PlainText::menuText(group->groupName()), {Kind::PrivateGroup, group->objectID(), {}}, true);
    }

    const std::shared_ptr<platform::contacts::AddressBook> book = m_book ? m_book() : nullptr;
    const QList<platform::contacts::ContactRecord> groups = book ? book->groups() : QList<platform::contacts::ContactRecord>();
    // Follows the book now in use. The signal is connected once for each book, not once for each
    // rebuild; otherwise every rebuild would add a connection and one outside change would be
    // announced several times over.
    if (book && book != m_watchedBook.lock()) {
        disconnect(m_bookConnection);
        m_watchedBook = book;
        m_bookConnection = connect(book.get(), &platform::contacts::AddressBook::changedExternally, this,
                                   &ContactGroupMenu::addressBookChangedExternally);
    }
    // Remembers which records are groups. Once a record is deleted it can no longer be looked up,
    // and addressBookChangedExternally uses this set to tell a deleted group from a deleted
    // contact.
    m_knownGroupIds.clear();
    for (const platform::contacts::ContactRecord &group : groups)
        m_knownGroupIds.insert(group.uniqueId());
    if (!groups.isEmpty()) {
        // Sorted into the accounts that hold them; a group without an account goes under a common key.
        QMap<QString, QList<platform::contacts::ContactRecord>> sources;
        for (const platform::contacts::ContactRecord &group : groups) {
            QString key = book->accountPathForRecord(group.uniqueId());
            // A group made here may not have an account path yet. It is then listed under the
            // default account, if one is known, instead of under the common key.
            const bool isNew = group.uniqueId() == m_createPublicGroupId || m_recentPublicGroups.contains(group.uniqueId());
            if (key.isEmpty() && isNew)
                key = m_defaultAccountPath;
            sources[key.isEmpty() ? CommonSourceKey : key].append(group);
        }
        // The first load that finds groups picks the account with the most of them as the default
        // for new ones. The comparison is strict, so a tie goes to the first key in map order:
        // with 2, 5 and 5 groups the second account wins. Once set, the default is kept by later
        // loads.
        QString longest;
        qsizetype longestCount = 0;
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        for (auto it = sources.begin(); it != sources.end(); ++it) {
            if (m_defaultAccountPath.isEmpty() && it.value().size() > longestCount) {
                longest = it.key();
                longestCount = it.value().size();
            }
            QList<platform::contacts::ContactRecord> list = it.value();
            // Names that compare equal without regard to case keep the order in which the book
            // lists them.
            std::stable_sort(list.begin(), list.end(), [&](const auto &a, const auto &b) {
                return collator.compare(a.groupName(), b.groupName()) < 0;
            });
            menu->addSeparator();
            addItem(menu, PublicGroupsHeader, {Kind::Header, {}, {}}, false);
            for (const platform::contacts::ContactRecord &group : list) {
                // A group without a name gets no item, though it counts for the default account
                // and is among the known groups. If the chosen group loses its name, findItem no
                // longer finds it and the choice returns to all contacts.
                if (!group.groupName().isEmpty())
                    addItem(menu, platform::ui::PlainText::menuText(group.groupName()), {Kind::PublicGroup, {}, group.uniqueId()}, true);
            }
        }
        if (m_defaultAccountPath.isEmpty() && !longest.isEmpty())
            m_defaultAccountPath = longest;
    }

    menu->addSeparator();
    addItem(menu, ManageGroupsHeader, {Kind::Header, {}, {}}, false);
    addItem(menu, NewPrivateGroupTitle, {Kind::NewPrivateGroup, {}, {}}, true);
    // A public group is written to the address book and the editor works on the store, so each of
    // these two commands is greyed out while its own source is absent.
    addItem(menu, NewPublicGroupTitle, {Kind::NewPublicGroup, {}, {}}, book != nullptr);
    addItem(menu, EditPrivateGroupsTitle, {Kind::EditPrivateGroups, {}, {}}, context != nullptr);

    m_button->setEnabled(true);
    m_button->setGroupMenu(menu);
}

// Lists the menu without its separators, so positions differ from those of itemAtIndex: with
// private groups present, their header is entry 1 here but action 2 there, because a separator
// stands before it.
QList<ContactGroupMenu::ItemState> ContactGroupMenu::itemStates() const
{
    QList<ItemState> states;
    if (!m_button->groupMenu())
        return states;
    for (QAction *item : m_button->groupMenu()->actions()) {
        if (item->isSeparator())
            continue;
        states << ItemState{item->text(), item->data().value<GroupMenuEntry>().kind, item->isEnabled()};
    }
    return states;
}

// Looks the item up by the group it stands for, not by pointer or title, so an entry kept from
// before a rebuild finds its new item. Null means there is no menu or the group is not listed in
// it.
QAction *ContactGroupMenu::findItem(const GroupMenuEntry &entry) const
{
    if (!m_button->groupMenu())
        return nullptr;
    for (QAction *item : m_button->groupMenu()->actions()) {
        if (!item->isSeparator() && item->data().value<GroupMenuEntry>().sameGroup(entry))
            return item;
    }
    return nullptr;
}

QAction *ContactGroupMenu::selectedGroupItem() const
{
    return findItem(m_selected);
}

// Fetches the group from the context on each call instead of keeping a pointer, so a group deleted
// in the meantime gives null, as does a choice of any other kind.
PrivateGroups *ContactGroupMenu::selectedPrivateGroup() const
{
    if (m_selected.kind != Kind::PrivateGroup)
        return nullptr;
    const platform::store::ContextPtr context = m_context ? m_context() : nullptr;
    if (!context)
        return nullptr;
    auto *group = dynamic_cast<PrivateGroups *>(context->existingObjectWithID(m_selected.privateGroup));
    return group && !group->isDeleted() ? group : nullptr;
}

void ContactGroupMenu::itemTriggered(QAction *item)
{
    const GroupMenuEntry entry = item->data().value<GroupMenuEntry>();
    switch (entry.kind) {
    case Kind::AllContacts:
        allContactsSelected(item);
        break;
    case Kind::PrivateGroup:
        privateGroupSelected(item);
        break;
    case Kind::PublicGroup:
        publicGroupSelected(item);
        break;
    case Kind::NewPrivateGroup:
        newPrivateGroupSelected();
        break;
    case Kind::NewPublicGroup:
        newPublicGroupSelected();
        break;
    case Kind::EditPrivateGroups:
        editPrivateGroupsSelected();
        break;
    // Headers are added disabled and unconnected; the case is there to complete the switch.
    case Kind::Header:
        break;
    }
}

// Receivers can tell the choice from the keys present: none for all contacts, the private key for
// a private group, the member and group identifiers for a public one. The key is set even when the
// group cannot be found; its value is then a null pointer or an empty member list.
platform::core::Notification ContactGroupMenu::notificationForChoice(const GroupMenuEntry &entry) const
{
    QVariantMap info;
    if (entry.kind == Kind::PrivateGroup) {
        const platform::store::ContextPtr context = m_context ? m_context() : nullptr;
        platform::store::ManagedObject *group = context ? context->existingObjectWithID(entry.privateGroup) : nullptr;
        info.insert(GroupChangePrivateKey, QVariant::fromValue(group));
    } else if (entry.kind == Kind::PublicGroup) {
        const std::shared_ptr<platform::contacts::AddressBook> book = m_book ? m_book() : nullptr;
        const auto record = book ? book->recordForUniqueId(entry.publicGroupId) : std::nullopt;
        info.insert(GroupChangePublicKey, record ? record->memberIds() : QStringList());
        info.insert(GroupChangePublicIdKey, entry.publicGroupId);
    }
    return {GroupChangeNotification, nullptr, info};
}

// Also called without a new choice, to make the receivers filter again when the chosen group
// itself has changed.
void ContactGroupMenu::postChoice(const GroupMenuEntry &entry)
{
    platform::core::NotificationCenter::defaultCenter().post(notificationForChoice(entry));
}

// The one place where a choice takes effect. The entry and the button are set before the
// notification goes out, so a receiver that asks this object sees the new choice; choiceChanged
// comes last, when the window and toolbar have followed.
void ContactGroupMenu::choose(QAction *item, const GroupMenuEntry &entry)
{
    m_selected = entry;
    m_button->selectItem(item);
    const bool group = entry.isGroup();
    postChoice(entry);
    if (m_window)
        m_window->switcher().setGroupSelected(group);
    if (m_toolbar) {
        if (group)
            m_toolbar->changeAddButtonToEdit();
        else
            m_toolbar->changeAddButtonToAdd();
    }
    emit choiceChanged();
}

// Callers pass on whatever findItem returned, so a group without an item arrives as null and
// leaves the present choice as it is.
void ContactGroupMenu::privateGroupSelected(QAction *item)
{
    if (!item)
        return;
    QDLogInfo(QStringLiteral("AppDelegate: private group selected"));
    choose(item, item->data().value<GroupMenuEntry>());
}

void ContactGroupMenu::publicGroupSelected(QAction *item)
{
    if (!item)
        return;
    QDLogInfo(QStringLiteral("AppDelegate: public group selected"));
    choose(item, item->data().value<GroupMenuEntry>());
}

// Null stands for the menu's first item; callers pass it when the chosen group has disappeared.
void ContactGroupMenu::allContactsSelected(QAction *item)
{
    QDLogInfo(QStringLiteral("AppDelegate: all contacts selected"));
    choose(item ? item : m_button->itemAtIndex(0), {Kind::AllContacts, {}, {}});
}

// ---- New groups ----

void ContactGroupMenu::promptForGroupName(bool publicGroup, const QString &startText)
{
    // Returns as soon as the sheet is up; the rest happens in its callback. An empty or taken name
    // leads to an alert and then to this prompt again with an empty field, until a usable name is
    // given or the user cancels.
    platform::ui::AlertSpec alert;
    alert.messageText = QStringLiteral("Enter name for new group");
    alert.hasAccessoryTextField = true;
    alert.accessoryText = startText;
    alert.accessoryPlaceholder = QStringLiteral("Group name");
    alert.buttonTitles = {publicGroup ? QStringLiteral("Create Group") : QStringLiteral("Create Private Group"),
                          QStringLiteral("Cancel")};
    QPointer<ContactGroupMenu> self(this);
    platform::ui::AlertPresenter::shared().beginSheet(alert, sheetWindow(), [self, publicGroup](const platform::ui::AlertResult &result) {
        if (!self || result.returnCode() != platform::ui::AlertFirstButtonReturn)
            return;
        const QString name = result.accessoryText;
        const auto again = [self, publicGroup](const QString &title, const QString &message) {
            QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(title, message, [self, publicGroup](const platform::ui::AlertResult &) {
                if (self)
                    self->promptForGroupName(publicGroup, QString());
            });
        };
        // Trimming serves only this test: the name is kept as typed, and the comparison below is
        // exact, so "Team" and "team" count as two different names.
        if (name.trimmed().isEmpty()) {
            again(QStringLiteral("Empty Group Name"), QStringLiteral("Please enter a valid name"));
            return;
        }
        bool taken = false;
        if (publicGroup) {
            const auto book = self->m_book ? self->m_book() : nullptr;
            if (!book)
                return;
            for (const platform::contacts::ContactRecord &group : book->groups())
                taken = taken || group.groupName() == name;
        } else {
            const platform::store::ContextPtr context = self->m_context ? self->m_context() : nullptr;
            for (const PrivateGroups *group : PrivateGroups::loadAllPrivateGroupsWithMOC(context.get()))
                taken = taken || group->groupName() == name;
        }
        if (taken) {
            again(QStringLiteral("Group Name Exists"), QStringLiteral("Please enter a unique name"));
            return;
        }
        // A public group is created before its members are picked, because the picker is opened on
        // its record; a private one is created from the picker's result.
        if (publicGroup) {
            self->createPublicGroupWithName(name);
            return;
        }
        // The group is made only when the user is done choosing its members.
        self->openMemberPicker({Kind::AllContacts, {}, {}},
                               [self, name](SelectContactsViewControllerMac *, const QList<ManagedObjectID> &members, bool changed) {
                                   if (!self)
                                       return;
                                   // On cancel nothing was created and m_selected was never
                                   // changed, so only the button's display is put back.
                                   if (changed)
                                       self->createPrivateGroupWithName(name, members);
                                   else
                                       self->m_button->selectItem(self->selectedGroupItem() ? self->selectedGroupItem()
                                                                                            : self->m_button->itemAtIndex(0));
                               });
    });
}

void ContactGroupMenu::newPrivateGroupSelected()
{
    logEvent(QStringLiteral("AppDelegate-Activity"), {{QStringLiteral("Action"), QStringLiteral("NewPrivateGroupSelected")}});
    promptForGroupName(false, QString());
}

void ContactGroupMenu::newPublicGroupSelected()
{
    logEvent(QStringLiteral("AppDelegate-Activity"), {{QStringLiteral("Action"), QStringLiteral("NewPublicGroupSelected")}});
    promptForGroupName(true, QString());
}

// Makes and saves the group, then chooses it. The menu is rebuilt before findItem, since the new
// group has no item until then. Returns false when there is no context, the name is taken or the
// save fails.
bool ContactGroupMenu::createPrivateGroupWithName(const QString &name, const QList<ManagedObjectID> &members)
{
    QDLogInfo(QStringLiteral("AppDelegate: createPrivateGroupWithName"));
    const platform::store::ContextPtr context = m_context ? m_context() : nullptr;
    if (!context)
        return false;
    // The name was checked when it was typed, but the member picker has been open since, and a
    // group of that name may have appeared in the meantime.
    for (const PrivateGroups *group : PrivateGroups::loadAllPrivateGroupsWithMOC(context.get())) {
        if (group->groupName() == name) {
            QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Group Name Exists"),
                                                                 QStringLiteral("Please enter a unique name"), sheetWindow());
            return false;
        }
    }
    QList<Person *> people;
    // Identifiers that no longer lead to a living person are skipped, not treated as an error.
    for (const ManagedObjectID &id : members) {
        if (auto *person = dynamic_cast<Person *>(context->existingObjectWithID(id)); person && !person->isDeleted())
            people << person;
    }
    PrivateGroups *group = PrivateGroups::actuallyCreateNewPrivateContactsGroupWithName(name, people, context.get());
    platform::core::QDError error;
    if (!group || !context->save(&error)) {
        // The rollback comes first because the menu rebuilt below reads its groups from this same
        // context.
        context->rollback();
        QDLogError(QStringLiteral("AppDelegate: the new group could not be saved: %1").arg(error.toString()));
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Can't create new group"),
            QStringLiteral("Error prevented new group from being created\n%1").arg(error.localizedDescription()), sheetWindow());
        doneEditPrivateGroupsList();
        return false;
    }
    const GroupMenuEntry created{Kind::PrivateGroup, group->objectID(), {}};
    loadContactGroupSelectionMenu();
    privateGroupSelected(findItem(created));
    return true;
}

void ContactGroupMenu::createPublicGroupWithName(const QString &name)
{
    const auto book = m_book ? m_book() : nullptr;
    if (!book)
        return;
    platform::contacts::ContactRecord group = platform::contacts::ContactRecord::newGroup(name);
    book->setRecord(group);
    platform::core::QDError error;
    if (book->hasUnsavedChanges() && !book->save(&error)) {
        book->revert();
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Can't create new group"),
            QStringLiteral("Error prevented new group from being created\n%1").arg(error.localizedDescription()), sheetWindow());
        return;
    }
    // Both marks have to be set before the rebuild, which uses them to file the group under the
    // default account. The first is cleared right after it; the list keeps the identifier, so
    // later rebuilds treat the group the same way.
    m_createPublicGroupId = group.uniqueId();
    m_recentPublicGroups << group.uniqueId();
    const GroupMenuEntry created{Kind::PublicGroup, {}, group.uniqueId()};
    const GroupMenuEntry previous = m_selected;
    loadContactGroupSelectionMenu();
    // The earlier choice is restored for now; the new group becomes the choice when its picker
    // reports.
    reselectMenuItemAfterUpdate(previous);
    m_createPublicGroupId.clear();
    // The group exists from now on; the members come from the picker, over the contacts of its account.
    QPointer<ContactGroupMenu> self(this);
    openMemberPicker(created, [self, created](SelectContactsViewControllerMac *, const QList<ManagedObjectID> &members, bool changed) {
        if (!self)
            return;
        // The empty last argument means that no member is removed here, only added. After a cancel
        // the group stays, without members, and is still chosen.
        if (changed)
            self->updatePublicGroup(created.publicGroupId, members, {});
        self->publicGroupSelected(self->findItem(created));
    });
}

// ---- Editing ----

void ContactGroupMenu::editContactsGroupButtonPressed()
{
    QDLogInfo(QStringLiteral("AppDelegate: editContactsGroupButtonPressed"));
    logEvent(QStringLiteral("AppDelegate-Activity"), {{QStringLiteral("Action"), QStringLiteral("EditContactsGroupButtonPressed")}});
    const platform::store::ContextPtr context = m_context ? m_context() : nullptr;
    if (!context || !m_selected.isGroup() || !selectedGroupItem()) {
        // The chosen group is gone: nothing left to edit.
        allContactsSelected(nullptr);
        return;
    }
    // A copy, because the current choice may change while the sheet is open.
    const GroupMenuEntry entry = m_selected;
    // The menu shows the state of the last rebuild, so an item can outlast its group; this asks
    // the store or the address book itself.
    if (entry.kind == Kind::PrivateGroup ? !selectedPrivateGroup() : !publicGroupRecord(entry.publicGroupId)) {
        allContactsSelected(nullptr);
        return;
    }
    QPointer<ContactGroupMenu> self(this);
    openMemberPicker(entry, [self, entry](SelectContactsViewControllerMac *picker, const QList<ManagedObjectID> &members,
                                          bool changed) {
        if (!self || !changed)
            return;
        if (entry.kind == Kind::PrivateGroup) {
            if (PrivateGroups *group = self->selectedPrivateGroup())
                self->editPrivateGroup(group, members);
            return;
        }
        // Those listed and left unchosen leave the group; those the picker did not list keep their place.
        self->editPublicGroup(entry.publicGroupId, members, picker ? picker->contactsListSource()->arrangedObjects()
                                                                   : QList<Person *>());
    });
}

// Narrows another picker to the chosen group. With all contacts chosen, or a group no longer in
// the menu, the picker is left as it was. A public group whose record is missing gives a filter
// with no members.
void ContactGroupMenu::applyChoiceToPicker(SelectContactsViewControllerMac *picker) const
{
    if (!picker || !selectedGroupItem())
        return;
    if (m_selected.kind == Kind::PrivateGroup) {
        if (PrivateGroups *group = selectedPrivateGroup())
            picker->setContactsGroupFilter(group);
    } else if (m_selected.kind == Kind::PublicGroup) {
        const auto record = publicGroupRecord(m_selected.publicGroupId);
        picker->setContactsGroupFilter(AddressBookGroupRecord{m_selected.publicGroupId, record ? record->memberIds() : QStringList()});
    }
}

// An identifier may belong to a contact as well as a group; a record that is not a group counts as
// not found.
std::optional<platform::contacts::ContactRecord> ContactGroupMenu::publicGroupRecord(const QString &uniqueId) const
{
    const auto book = m_book ? m_book() : nullptr;
    std::optional<platform::contacts::ContactRecord> record = book ? book->recordForUniqueId(uniqueId) : std::nullopt;
    return record && record->isGroup() ? record : std::nullopt;
}

// Shows the contact picker as a sheet, preset with the members of an existing group, or without a
// group for the all contacts entry. Without a context it returns and the callback is not called.
void ContactGroupMenu::openMemberPicker(const GroupMenuEntry &group, MemberPickerFinished finished)
{
    const platform::store::ContextPtr context = m_context ? m_context() : nullptr;
    if (!context)
        return;
    auto *picker = new SelectContactsViewControllerMac(context, SelectContactsViewControllerMac::MultipleChoice);
    picker->setShowDoneToolbar(true);
    if (group.kind == Kind::PrivateGroup) {
        auto *record = dynamic_cast<PrivateGroups *>(context->existingObjectWithID(group.privateGroup));
        picker->setEditPrivateGroup(record && !record->isDeleted() ? record : nullptr);
    } else if (group.kind == Kind::PublicGroup) {
        if (const auto record = publicGroupRecord(group.publicGroupId))
            picker->setEditPublicGroup(m_book ? m_book() : nullptr, *record);
    }
    // Reports once: from Done or Cancel, or, when the sheet is ended otherwise (Escape), as a cancel.
    struct Reporter : QObject, SelectContactPopoverDelegate
    {
        MemberPickerFinished finished;
        bool reported = false;
        void finishedSelectPopoverController(SelectContactsViewControllerMac *picker, const QList<ManagedObjectID> &ids,
                                             bool changesMade) override
        {
            // The first report wins; without this a second one would run the callback, and with it
            // the group's creation or change, again.
            if (reported)
                return;
            reported = true;
            if (finished)
                finished(picker, ids, changesMade);
        }
    };
    auto *reporter = new Reporter;
    // As a child of the picker the reporter lives as long as the picker that reports to it.
    reporter->setParent(picker);
    reporter->finished = std::move(finished);
    picker->setDelegate(reporter);

    auto *controller = new AddContactWindowController(AddContactWindowController::WindowNibName);
    controller->setContentViewController(picker);
    QPointer<SelectContactsViewControllerMac> guard(picker);
    QPointer<Reporter> reporterGuard(reporter);
    controller->beginSheetOnWindow(sheetWindow(), [controller, guard, reporterGuard](int) {
        controller->deleteLater();
        // Done and Cancel report after the sheet has ended; anything else ended it without a word.
        QTimer::singleShot(0, controller, [guard, reporterGuard] {
            if (reporterGuard && !reporterGuard->reported)
                reporterGuard->finishedSelectPopoverController(guard, guard ? guard->selectedIdentifiers() : QList<ManagedObjectID>(), false);
        });
    });
}

// The group is chosen again whether or not the save succeeded, which posts its current members to
// the sections.
void ContactGroupMenu::editPublicGroup(const QString &groupId, const QList<ManagedObjectID> &members,
                                       const QList<Person *> &listed)
{
    updatePublicGroup(groupId, members, listed);
    publicGroupSelected(selectedGroupItem());
}

// Takes out members that were listed but not picked and adds those newly picked. Take a group of
// A, B and C where the picker listed A, B and E, and A and E were picked: B is removed, E is
// added, and C stays because it was not listed.
bool ContactGroupMenu::updatePublicGroup(const QString &groupId, const QList<ManagedObjectID> &members,
                                         const QList<Person *> &listed)
{
    const platform::store::ContextPtr context = m_context ? m_context() : nullptr;
    const auto book = m_book ? m_book() : nullptr;
    std::optional<platform::contacts::ContactRecord> group = publicGroupRecord(groupId);
    if (!group || !context || !book)
        return false;
    for (Person *person : listed) {
        // A person without an address book identifier cannot be a member of a public group and is
        // passed over.
        const QString uid = person ? person->macUniqueIdentifier() : QString();
        if (!uid.isEmpty() && !members.contains(person->objectID()) && group->memberIds().contains(uid))
            group->removeMember(uid);
    }
    for (const ManagedObjectID &id : members) {
        auto *person = dynamic_cast<Person *>(context->existingObjectWithID(id));
        const QString uid = person && !person->isDeleted() ? person->macUniqueIdentifier() : QString();
        // Only contacts that the address book holds are added, and none twice.
        if (!uid.isEmpty() && book->recordForUniqueId(uid) && !group->memberIds().contains(uid))
            group->addMember(uid);
    }
    book->setRecord(*group);
    platform::core::QDError error;
    if (book->hasUnsavedChanges() && !book->save(&error)) {
        book->revert();
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Error"), QStringLiteral("The group's members could not be saved\n%1").arg(error.localizedDescription()),
            sheetWindow());
        return false;
    }
    return true;
}

// Makes the picked people the group's whole membership by applying just the differences: members
// A, B, C with B and D picked remove A and C, add D and leave B alone. Unlike updatePublicGroup, a
// member who was not listed is removed too.
bool ContactGroupMenu::editPrivateGroup(PrivateGroups *group, const QList<ManagedObjectID> &members)
{
    QDLogInfo(QStringLiteral("AppDelegate: editPrivateGroup"));
    logEvent(QStringLiteral("AppDelegate-Activity"), {{QStringLiteral("Action"), QStringLiteral("EditPrivateGroupButtonPressed")}});
    platform::store::ManagedObjectContext *context = group ? group->managedObjectContext() : nullptr;
    if (!context)
        return false;
    QList<Person *> people;
    for (const ManagedObjectID &id : members) {
        if (auto *person = dynamic_cast<Person *>(context->existingObjectWithID(id)); person && !person->isDeleted())
            people << person;
    }
    // Both loops compare against this list taken before any change, so removing members does not
    // disturb the iteration.
    const QList<Person *> current = group->members();
    for (Person *member : current) {
        if (!people.contains(member))
            group->removeMembersObject(member);
    }
    for (Person *person : people) {
        if (!current.contains(person))
            group->addMembersObject(person);
    }
    platform::core::QDError error;
    if (!context->save(&error)) {
        context->rollback();
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Error"), QStringLiteral("The group's members could not be saved\n%1").arg(error.localizedDescription()),
            sheetWindow());
        doneEditPrivateGroupsList();
        return false;
    }
    // Choosing the same group once more announces it, so that the sections filter by the new
    // members.
    privateGroupSelected(selectedGroupItem());
    return true;
}

void ContactGroupMenu::editPrivateGroupsSelected()
{
    const platform::store::ContextPtr context = m_context ? m_context() : nullptr;
    if (!context || !m_window)
        return;
    QPointer<ContactGroupMenu> self(this);
    PrivateGroupsListEditor::open(context, sheetWindow(), [self] {
        if (self)
            self->doneEditPrivateGroupsList();
    });
}

void ContactGroupMenu::doneEditPrivateGroupsList()
{
    // A copy is passed on, because the reselection writes m_selected while still reading the entry
    // it was given.
    const GroupMenuEntry previous = m_selected;
    loadContactGroupSelectionMenu();
    reselectMenuItemAfterUpdate(previous);
}

// ---- Keeping in step ----

void ContactGroupMenu::reselectMenuItemAfterUpdate(const GroupMenuEntry &previous)
{
    // Puts an earlier choice back on a freshly built menu. A choice that still exists is restored
    // quietly, without a notification; only one that has vanished is announced, as a change to all
    // contacts.
    if (!previous.isGroup()) {
        m_button->selectItem(m_button->itemAtIndex(0));
        return;
    }
    bool exists = false;
    if (previous.kind == Kind::PrivateGroup) {
        // selectedPrivateGroup looks at m_selected, so the entry has to be in place before the
        // question is asked.
        m_selected = previous;
        exists = selectedPrivateGroup() != nullptr;
    } else {
        const auto book = m_book ? m_book() : nullptr;
        exists = book && book->recordForUniqueId(previous.publicGroupId);
    }
    // Existing is not enough: the group also needs an item in the new menu.
    QAction *item = exists ? findItem(previous) : nullptr;
    if (!item) {
        // The chosen group is gone: every section goes back to all contacts, and Edit back to Add.
        allContactsSelected(nullptr);
        return;
    }
    m_selected = previous;
    m_button->selectItem(item);
}

void ContactGroupMenu::externalPublicGroupUpdateNotification(const platform::core::Notification &notification)
{
    const GroupMenuEntry previous = m_selected;
    const QVariantMap &info = notification.userInfo;
    if (!info.isEmpty()) {
        // firstKey and first need a map that is not empty, and only the first entry is read; the
        // announcements posted by addressBookChangedExternally carry exactly one.
        const QString key = info.firstKey();
        const QString uid = info.first().toString();
        const bool current = previous.kind == Kind::PublicGroup && previous.publicGroupId == uid;
        // Only an update needs this extra announcement; if the chosen group was removed, the
        // reselection below goes to all contacts and announces that.
        if (key == ExternalGroupUpdatedKey && current)
            postChoice(previous); // the members may have changed: the sections filter again
    }
    loadContactGroupSelectionMenu();
    reselectMenuItemAfterUpdate(previous);
}

void ContactGroupMenu::privateGroupUpdateCloudNotification(const platform::core::Notification &notification)
{
    const GroupMenuEntry previous = m_selected;
    // The notification's object is cast unchecked, so whoever posts this must pass a managed
    // object or null.
    const auto *object = static_cast<const platform::store::ManagedObject *>(notification.object);
    const QString kind = notification.userInfo.value(QStringLiteral("Key")).toString();
    // Any change rebuilds the menu, but the sections are told to filter again only when the chosen
    // group itself was updated.
    if (object && previous.kind == Kind::PrivateGroup && object->objectID() == previous.privateGroup
        && kind == QLatin1String("updated"))
        postChoice(previous);
    loadContactGroupSelectionMenu();
    reselectMenuItemAfterUpdate(previous);
}

// Turns the book's raw lists of changed records into one notification for each group. Identifiers
// of plain contacts are dropped, so a changed phone number, for example, does not rebuild the
// menu.
void ContactGroupMenu::addressBookChangedExternally(const QStringList &inserted, const QStringList &updated,
                                                   const QStringList &deleted)
{
    const auto book = m_book ? m_book() : nullptr;
    if (!book)
        return;
    auto &center = platform::core::NotificationCenter::defaultCenter();
    const QString name = QStringLiteral("ExternalGroupChangeNotification");
    const auto isGroup = [&](const QString &uid) {
        const auto record = book->recordForUniqueId(uid);
        return record && record->isGroup();
    };
    // Each announcement rebuilds the menu, and with it the list of known groups.
    const QSet<QString> known = m_knownGroupIds;
    // Deleted records are matched against the remembered identifiers, since the lookup used for
    // the other two lists would no longer find them.
    for (const QString &uid : deleted) {
        if (known.contains(uid))
            center.post(name, nullptr, {{ExternalGroupRemovedKey, uid}});
    }
    for (const QString &uid : inserted) {
        if (isGroup(uid))
            center.post(name, nullptr, {{ExternalGroupAddedKey, uid}});
    }
    for (const QString &uid : updated) {
        if (isGroup(uid))
            center.post(name, nullptr, {{ExternalGroupUpdatedKey, uid}});
    }
}
