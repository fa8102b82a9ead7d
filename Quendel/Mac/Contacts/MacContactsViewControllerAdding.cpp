// The Contacts section's ways of adding contacts (the Add menu, the vCard import, cloning), its list's
// context menu and its answer to a group choice.

#include "Mac/Contacts/MacContactsViewController.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Contacts/ContactsCustomFieldMenu.h"
#include "Mac/Contacts/ContactsListItemModel.h"
#include "Mac/Contacts/VCardFileImport.h"
#include "Mac/Shell/CustomNSOutlineViewWithDelegates.h"

#include "QuendelKit/AddressBook/PublicContactsImport.h"
#include "QuendelKit/AddressBook/VCardAddressBookBridge.h"
#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PrivateGroups.h"
#include "QuendelKit/Infra/QDLog.h"
#include "QuendelKit/Settings/DataPlistValues.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/contacts/AddressBook.h"
#include "platform/contacts/ContactRecord.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/FilePanel.h"

#include <QCursor>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QScopeGuard>

#include <algorithm>

using platform::contacts::ContactRecord;

namespace {

// Keys of the userInfo that groupChangedNotification reads: the private one holds a group as a
// ManagedObject pointer, the public one a string list, and the identifier key a string that goes
// with that list.
const QString GroupChangePrivateKey = QStringLiteral("GroupChangePrivate");
const QString GroupChangePublicKey = QStringLiteral("GroupChangePublic");
const QString GroupChangePublicIdKey = QStringLiteral("GroupChangePublicIdentifier");

// Puts the error's numeric code at the end of the text, so code 5 ends in "vcard - 5". It serves
// both a file that could not be read and a private import that could not be saved.
QString importErrorText(qint64 code)
{
    return QStringLiteral("There was an error importing contacts from vcard - %1").arg(code);
}

} // namespace

// ---- The Add menu ----

void MacContactsViewController::addContactsButtonPressed(QWidget *anchor)
{
    // The menu is built on the first press and kept; without this test a second press would build
    // another one under the same parent.
    if (!m_addContactMenu) {
        m_addContactMenu = new QMenu(QStringLiteral("Add Contact"), this);
        m_addContactMenu->setAccessibleName(QStringLiteral("Add Contact"));
        m_addContactMenu->setToolTipsVisible(true);
        // Adds one entry and wires it up. The connected lambda lives on after this helper has
        // gone, so it holds its own copy of the kind and takes the action over by move.
        const auto item = [this](const QString &title, const QString &tip, AddMenuItem which,
                                 std::function<void()> action) {
            QAction *added = m_addContactMenu->addAction(title);
            added->setToolTip(tip);
            connect(added, &QAction::triggered, this, [this, which, action = std::move(action)] {
                // The choice is noted before the action runs, so it is noted even when the action
                // then stops, for instance at the message about missing permission.
                if (m_addActions.itemChosen)
                    m_addActions.itemChosen(which);
                action();
            });
        };
        item(QStringLiteral("Import Contacts"), QStringLiteral("Import Contacts from the Contacts app"),
             AddMenuItem::ImportContacts, [this] { importContactSelected(); });
        item(QStringLiteral("Create Contact"),
             QStringLiteral("Create new contacts; these will also be saved in the Contacts app"),
             AddMenuItem::CreateContact, [this] { createContactsButtonSelected(false); });
        item(QStringLiteral("Create Private Contact"),
             QStringLiteral("Create Private contacts; these will not be saved in the Contacts app, only inside Quendel"),
             AddMenuItem::CreatePrivateContact, [this] { createContactsButtonSelected(true); });
        item(QStringLiteral("Import vCard File"), QStringLiteral("Import contacts from a vCard or VCF file"),
             AddMenuItem::ImportCard, [this] { importvCardFileSelected(); });
    }
    // The menu drops down from the button without a nested event loop.
    const QPoint at = anchor ? anchor->mapToGlobal(QPoint(0, anchor->height())) : QCursor::pos();
    // For an anchor 24 pixels high the menu opens at the anchor's own point (0, 24), its lower
    // left corner; without an anchor it opens at the mouse pointer.
    m_addContactMenu->popup(at);
}

// Needs an installed address-book bridge and otherwise explains the missing permission. The import
// window itself comes from the action given to setAddActions; when none was given, nothing opens.
void MacContactsViewController::importContactSelected()
{
    if (!VCardAddressBookBridge::installed()) {
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Quendel needs permissions to access Contacts"),
            QStringLiteral("To import contacts from the Contacts app, you will have to change the setting from System "
                           "Preferences -> Security & Privacy -> Privacy -> Contacts -> Quendel"),
            window());
        return;
    }
    if (m_addActions.importContacts)
        m_addActions.importContacts();
}

void MacContactsViewController::createContactsButtonSelected(bool isPrivateContact)
{
    // The bridge is required for public contacts alone: with true the call goes on to the action
    // even when no bridge is installed.
    if (!isPrivateContact && !VCardAddressBookBridge::installed()) {
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Quendel needs permissions to create Contacts"),
            QStringLiteral("To create contacts and sync with the Contacts app, you will have to change the setting "
                           "from System Preferences -> Security & Privacy -> Privacy -> Contacts -> Quendel\n\nYou "
                           "can also use Private Contacts if you don't wish to grant access to your contacts data"),
            window());
        return;
    }
    if (m_addActions.createContact)
        m_addActions.createContact(isPrivateContact);
}

void MacContactsViewController::checkUpdateContactCreatedFlag()
{
    // The presence of the key decides, not its value, so a stored false would also count as
    // already set.
    if (dataPlistValues().contains(FirstContactCreatedKey))
        return;
    // The value is set in memory first and written to disk only if there is a file path; with an
    // empty path it lasts no longer than the loaded values do.
    dataPlistValues().setValue(FirstContactCreatedKey, true);
    if (!plistFilePath().isEmpty())
        dataPlistValues().writeToFile(plistFilePath());
}

// ---- vCard import ----

void MacContactsViewController::importvCardFileSelected()
{
    platform::ui::FilePanelSpec panel;
    panel.title = QStringLiteral("Import vCard File");
    panel.prompt = QStringLiteral("Import vCard");
    panel.allowedExtensions = {QStringLiteral("vCard"), QStringLiteral("vcf"), QStringLiteral("VCF"), QStringLiteral("vcard")};
    // The panel's answer comes through a callback, by which time this controller may have been
    // destroyed; the QPointer is then null and the answer is dropped.
    QPointer<MacContactsViewController> self(this);
    platform::ui::FilePanelPresenter::shared().runOpenPanel(panel, window(), [self](const platform::ui::FilePanelAnswer &answer) {
        if (self && answer.accepted && !answer.path.isEmpty())
            self->importvCardFile(answer.path);
    });
}

// Reads the cards, then asks how to add them. No contact is created before a button is chosen, so
// Cancel has nothing to undo.
void MacContactsViewController::importvCardFile(const QString &path)
{
    QList<ContactRecord> cards;
    platform::core::QDError error;
    if (!VCardFileImport::readContactsFromFile(path, &cards, &error)) {
        // The log gets the whole error, while the user sees just its code.
        QDLogError(QStringLiteral("MacContacts: vCard import failed: %1").arg(error.toString()));
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Error"), importErrorText(error.code()), window());
        return;
    }
    platform::ui::AlertSpec alert;
    alert.messageText = cards.size() == 1 ? QStringLiteral("Import 1 contact from vCard")
                                          : QStringLiteral("Import %1 contacts from vCard").arg(cards.size());
    alert.informativeText = QStringLiteral("Would you like to create them as Private Contacts, or add them to your Contacts app?");
    // The order of these titles is what the switch below relies on: a title moved or inserted here
    // needs the matching case changed as well.
    alert.buttonTitles = {QStringLiteral("Add Private Contacts"), QStringLiteral("Add Private Contacts (new group)"),
                          QStringLiteral("Add Public Contacts"), QStringLiteral("Cancel")};
    QPointer<MacContactsViewController> self(this);
    const QString fileName = QFileInfo(path).fileName();
    // The cards and the file name are captured by value because the answer may arrive after this
    // method has returned and its locals are gone.
    platform::ui::AlertPresenter::shared().beginSheet(alert, window(), [self, cards, fileName](const platform::ui::AlertResult &result) {
        if (!self)
            return;
        switch (result.buttonIndex) {
        case 0:
            // An empty group name means that no group is made.
            self->importvCardListForPrivateContacts(cards, QString());
            break;
        case 1:
            self->promptForGroupNameForImportWithList(cards, fileName);
            break;
        case 2:
            self->importvCardListForPublicContacts(cards);
            break;
        // Cancel, index 3, and any other index leave without importing.
        default:
            break;
        }
    });
}

// Asks for a group name until one is accepted or the user cancels, then hands cards and name to
// the private import. A rejected name leads back here through the message's callback, with the
// same cards.
void MacContactsViewController::promptForGroupNameForImportWithList(const QList<ContactRecord> &cards, const QString &fileName)
{
    platform::ui::AlertSpec alert;
    alert.messageText = QStringLiteral("Enter name for new group");
    alert.hasAccessoryTextField = true;
    // The suggestion is the file name with its extension: a path ending in "/friends.vcf" offers
    // "friends.vcf".
    alert.accessoryText = fileName;
    alert.buttonTitles = {QStringLiteral("Create Private Group"), QStringLiteral("Cancel")};
    QPointer<MacContactsViewController> self(this);
    platform::ui::AlertPresenter::shared().beginSheet(alert, window(), [self, cards, fileName](const platform::ui::AlertResult &result) {
        if (!self || result.returnCode() != platform::ui::AlertFirstButtonReturn)
            return;
        const QString name = result.accessoryText;
        // The new prompt starts from the file name again, not from the rejected entry, since that
        // is all it is passed.
        const auto again = [self, cards, fileName](const QString &title, const QString &message) {
            QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(title, message, [self, cards, fileName](const platform::ui::AlertResult &) {
                if (self)
                    self->promptForGroupNameForImportWithList(cards, fileName);
            });
        };
        if (name.isEmpty()) {
            again(QStringLiteral("Empty Group Name"), QStringLiteral("Please enter a valid name"));
            return;
        }
        // The groups are loaded when the answer arrives, so a group created while the sheet was
        // open is compared too.
        for (const PrivateGroups *group : PrivateGroups::loadAllPrivateGroupsWithMOC(self->managedObjectContext().get())) {
            // The comparison is exact and case-sensitive, so "Friends" and "friends" count as
            // different names.
            if (group->groupName() == name) {
                again(QStringLiteral("Group Name Exists"), QStringLiteral("Please enter a unique name"));
                return;
            }
        }
        self->importvCardListForPrivateContacts(cards, name);
    });
}

// Inserts the people, prepares them, adds the group if one is named, and saves once at the end, so
// contacts and group are kept or dropped together. A missing context ends it with an empty list; a
// missing bridge does not.
QList<Person *> MacContactsViewController::importvCardListForPrivateContacts(const QList<ContactRecord> &cards,
                                                                            const QString &groupName)
{
    const ContextPtr context = managedObjectContext();
    const auto bridge = VCardAddressBookBridge::installed();
    if (!context)
        return {};
    QList<Person *> people = VCardFileImport::insertPeople(context.get(), bridge.get(), cards, true);
    // Passing false leaves the saving to the single save below; saving person by person would keep
    // part of an import that fails later.
    for (Person *person : std::as_const(people))
        person->savingNewPersonRecordWithSaveContext(false);
    if (!groupName.isEmpty())
        PrivateGroups::actuallyCreateNewPrivateContactsGroupWithName(groupName, people, context.get());
    platform::core::QDError error;
    if (!context->save(&error)) {
        // Nothing of a failed import is kept: no half-stored contacts, no group without them.
        context->rollback();
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Error"), importErrorText(error.code()), window());
        // The rollback has discarded the inserted people, so their pointers must not reach the
        // reload below or the caller.
        people.clear();
    }
    // The reload and the groups handler run whether or not the save succeeded; after a failure the
    // reload gets an empty list. The handler is also called when no group was asked for.
    reloadContactsListWithNewPersons(people, true);
    if (m_privateGroupsChanged)
        m_privateGroupsChanged();
    return people;
}

// Unlike the private import this one cannot go on without the bridge, and it leaves the saving to
// addPeople. The returned contacts may still be waiting for their address-book cards;
// publicImportProgressed and publicImportFinished report on that part.
QList<Person *> MacContactsViewController::importvCardListForPublicContacts(const QList<ContactRecord> &cards)
{
    const ContextPtr context = managedObjectContext();
    const auto bridge = VCardAddressBookBridge::installed();
    if (!context || !bridge) {
        createContactsButtonSelected(false); // tells the user why nothing can be added
        return {};
    }
    PublicContactsImport *import = ensurePublicContactsImport();
    // The final false marks these as public contacts; the private import passes true.
    const QList<Person *> people = VCardFileImport::insertPeople(context.get(), bridge.get(), cards, false);
    // The contacts are stored, with the list of cards they are still to get, before any card is written:
    // a failed save leaves no card behind, and a run cut short is finished at the next start.
    platform::core::QDError error;
    if (!import || !import->addPeople(people, &error)) {
        context->rollback();
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Error"), QStringLiteral("There was an error in adding new contacts - %1").arg(error.code()), window());
        // The full reload comes after the rollback, so the list is not rebuilt while the discarded
        // people are still in the context.
        reloadAllContactsAndOutlineView();
        return {};
    }
    reloadContactsListWithNewPersons(people, true);
    return people;
}

void MacContactsViewController::resumeUnfinishedPublicImport()
{
    // With nothing left over, or without a store or bridge, this returns silently. The bridge test
    // also keeps a start without permission from raising an alert nobody asked for.
    if (!PublicContactsImport::hasUnfinishedImport() || !managedObjectContext() || !VCardAddressBookBridge::installed())
        return;
    PublicContactsImport *import = ensurePublicContactsImport();
    platform::core::QDError error;
    if (import && !import->resumeUnfinished(&error)) {
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(QStringLiteral("Contacts Import Not Finished"),
                                                             error.localizedDescription(), window());
    }
}

// Returns the running import or makes a new one, and null without a context or bridge. Callers
// share one object until publicImportFinished lets go of it.
PublicContactsImport *MacContactsViewController::ensurePublicContactsImport()
{
    const ContextPtr context = managedObjectContext();
    const auto bridge = VCardAddressBookBridge::installed();
    if (!context || !bridge)
        return nullptr;
    // A second file imported while the first is still being written joins the same object instead
    // of starting a rival one.
    if (m_publicImport)
        return m_publicImport;
    auto *import = new PublicContactsImport(context, bridge, this);
    // The signals are connected here, where the object is made, and not on reuse; connecting again
    // for a reused object would call both slots twice per signal.
    connect(import, &PublicContactsImport::progressChanged, this, &MacContactsViewController::publicImportProgressed);
    connect(import, &PublicContactsImport::finished, this, &MacContactsViewController::publicImportFinished);
    m_publicImport = import;
    return import;
}

void MacContactsViewController::publicImportProgressed(int done, int total)
{
    // Progress can be reported when the strip does not exist; there is then nothing to update.
    if (!m_publicImportStrip)
        return;
    m_publicImportLabel->setText(QStringLiteral("Adding contacts to the address book: %1 of %2").arg(done).arg(total));
    // A QProgressBar with the range 0 to 0 turns into a busy indicator, so the maximum is at least
    // 1. With 3 of 12 done the bar runs to 12 and stands at 3; with a total of 0 it runs to 1 and
    // the strip is hidden below.
    m_publicImportBar->setRange(0, std::max(total, 1));
    m_publicImportBar->setValue(done);
    m_publicImportStrip->setVisible(total > 0);
}

void MacContactsViewController::publicImportFinished(bool ok, const platform::core::QDError &error)
{
    if (m_publicImportStrip)
        m_publicImportStrip->hide();
    // This slot is called from the import's own signal, so the object is deleted later, from the
    // event loop, and not while it is still emitting.
    if (m_publicImport) {
        // The next import starts on a fresh count.
        m_publicImport->deleteLater();
        // The QPointer would stay set until the deferred deletion happens, and
        // ensurePublicContactsImport would hand out the finished object in the meantime; hence it
        // is cleared at once.
        m_publicImport = nullptr;
    }
    if (!ok) {
        QDAlertDisplayMac::sharedAlert()->showAlertWithTitle(
            QStringLiteral("Error"), QStringLiteral("There was an error in adding new contacts - %1").arg(error.code()), window());
    }
}

// ---- Cloning ----

void MacContactsViewController::cloneMenuItemSelected()
{
    // Logged before the checks, so a use that opens no page is counted too.
    logEvent(QStringLiteral("MacContactsPage"), {{QStringLiteral("Action"), QStringLiteral("ContactContact")}});
    // A right click selects the row it lands on, so the contact clicked is the one selected.
    const QList<Person *> selected = selectedContactsInList();
    // A negative clicked row means the menu was not opened on a contact, and with several contacts
    // selected there is no single one to clone.
    if (!m_fieldsMenu || m_fieldsMenu->clickedRow() < 0 || selected.size() != 1)
        return;
    Person *source = selected.first();
    if (m_addActions.cloneContact)
        m_addActions.cloneContact(source);
}

// ---- Group choice ----

void MacContactsViewController::groupChangedNotification(const platform::core::Notification &notification)
{
    const QVariantMap &info = notification.userInfo;
    if (info.isEmpty()) {
        // A null private group stands for no group chosen. It is not the same as the empty public
        // group set below for a group that has gone.
        m_contactsListSource->setContactsFilterPredicateByPrivateGroup(nullptr);
    } else if (info.contains(GroupChangePrivateKey)) {
        // The cast gives null both for a missing object and for one that is not a private group,
        // and both end in the empty public group.
        auto *group = dynamic_cast<PrivateGroups *>(info.value(GroupChangePrivateKey).value<platform::store::ManagedObject *>());
        if (group)
            m_contactsListSource->setContactsFilterPredicateByPrivateGroup(group);
        else
            m_contactsListSource->setContactsFilterPredicateByPublicGroup({}); // a group that is gone lists nobody
    } else if (info.contains(GroupChangePublicKey)) {
        // The identifier comes first and the string list second. An absent identifier reads as an
        // empty string.
        m_contactsListSource->setContactsFilterPredicateByPublicGroup(
            {info.value(GroupChangePublicIdKey).toString(), info.value(GroupChangePublicKey).toStringList()});
    }
    // Whatever was chosen, no contact stays selected and the page empties.
    m_contactsListSource->setSelectContactInSource({});
    if (m_contactsOutlineView && m_contactsOutlineView->selectionModel()) {
        // clearSelection() emits its change signals before it returns, so the flag must go up
        // before the call and come down after it for code reached through those signals to see it.
        m_reloading = true;
        m_contactsOutlineView->selectionModel()->clearSelection();
        m_reloading = false;
    }
    // Called directly, so the page empties even when the list had no selection to clear. This
    // holds too for a userInfo with neither group key, which leaves the filter as it was.
    disableContactDetailsPage();
}
