/*
 * Connects a contact's list of journal records to the editors and the contact picker that act on
 * them. A subclass calls showRecords first, since row lookup and stepping go through the list
 * model it creates, and supplies the hooks that recognise a record, read or set its person and
 * build its editor. Editor and picker share the single mypopover() slot, so opening one may first
 * have to close the other. Reassigning takes two steps: the menu action keeps the record in
 * m_reassignObject, and the picker's callback takes it out and saves the new owner.
 */
#include "Mac/ContactPage/ContactJournalTabController.h"

#include "Mac/Journal/MacAddEditLogsViewController.h"

#include "AppDelegate.h"

#include "Classes/QDAlertDisplayMac.h"
#include "Mac/Contacts/AddContactWindowController.h"
#include "Mac/Journal/JournalRowActions.h"
#include "Mac/Shell/CustomNSOutlineView.h"

#include "QuendelKit/Entities/Person.h"

#include "platform/store/ManagedObjectContext.h"
#include "platform/ui/Popover.h"

#include <utility>

ContactJournalTabController::ContactJournalTabController(const QString &nibName, Person *person, QWidget *parent)
    : CommonOutlineViewController(nibName, person, parent)
{
}

ContactJournalTabController::~ContactJournalTabController()
{
    // Must happen in this body: m_source is destroyed right after it and the base class later
    // still, so the list has to let go of the source while it exists.
    detachListDataSource();
}

void ContactJournalTabController::showRecords(std::unique_ptr<QDListDataSource> source,
                                              JournalRowDelegate::Kind rowKind,
                                              std::function<QString(const CommonListData &)> rowText,
                                              const QString &fillerText, const QString &listName)
{
    // The member takes ownership before the raw pointer is handed to the list, which uses the
    // source without owning it.
    m_source = std::move(source);
    m_listModel = showListDataSource(m_source.get(), this, std::move(rowText), fillerText);
    outlineView()->setAccessibleName(listName);
    // Rows are drawn across the whole width, so the tree leaves no indentation. The name button has nothing
    // to open here: the page already shows its contact.
    outlineView()->setIndentation(0);
    // setItemDelegate does not take ownership, so the view is made the parent and deletes the
    // delegate with itself.
    m_rowDelegate = new JournalRowDelegate(rowKind, outlineView());
    outlineView()->setItemDelegate(m_rowDelegate);
}

platform::store::ManagedObject *ContactJournalTabController::recordAt(const QModelIndex &index) const
{
    CommonListData *item = m_listModel->itemForIndex(index);
    // Three cases give null: no item at the index, a section header, and an object the subclass
    // does not recognise as its own.
    return item && !item->isGroup() && isRecord(item->dataObject()) ? item->dataObject() : nullptr;
}

// ---- Editor ----

void ContactJournalTabController::displayPopoverWithItem(const QModelIndex &index, bool replaceExistingPopover)
{
    platform::store::ManagedObject *record = recordAt(index);
    if (!record)
        return;
    // Person and delegate are set before awakeFromNib, so they are in place when the editor sets
    // itself up.
    MacAddEditCommonController *editor = makeEditor(record, false);
    editor->setDetailPerson(personOf(record));
    editor->setDelegate(this);
    editor->awakeFromNib();
    // Stepping with the arrow buttons passes false, so the popover already shown is not closed
    // here.
    if (replaceExistingPopover && mypopover() && mypopover()->isShown())
        mypopover()->closePopover();
    // The callback captures `editor` by reference and therefore has to run before this method
    // returns. It also records the popover, which is how finishedViewController can close it
    // later.
    JournalRowActions::showBesideRow(outlineView(), index, [&] {
        platform::ui::Popover *popover = createPopoverWithViewController(editor);
        setMypopover(popover);
        return popover;
    });
}

void ContactJournalTabController::openSheet(QWidget *editor, platform::ui::Sheet::Completion completion)
{
    JournalRowActions::openEditorSheet(this, editor, m_addWindowController, std::move(completion));
}

void ContactJournalTabController::openEditorSheet(platform::store::ManagedObject *record, bool isClone, Person *person)
{
    // The person is passed in and not read from the record, because the record is null when a new
    // one is being added.
    MacAddEditCommonController *editor = makeEditor(record, isClone);
    editor->setDetailPerson(person);
    editor->setDelegate(this);
    editor->awakeFromNib();
    openSheet(editor, [](int) {});
}

void ContactJournalTabController::cloneObject(QObject *)
{
    // A negative row means there is no target. The clone opens with the same contact as the
    // original record.
    const int row = targetRow();
    platform::store::ManagedObject *record = row >= 0 ? recordAt(outlineView()->indexForRow(row)) : nullptr;
    if (record)
        openEditorSheet(record, true, personOf(record));
}

void ContactJournalTabController::finishedViewController(MacAddEditCommonController *,
                                                         const std::optional<QVariantMap> &changes)
{
    // Editors opened in a sheet report here too, so there may be no popover to close.
    if (mypopover() && mypopover()->isShown())
        mypopover()->closePopover();
    // A log saved often enough asks once for a review.
    if (changes && changes->contains(MacAddEditLogsViewController::ReviewNagKey)) {
        if (AppDelegate *delegate = AppDelegate::instance())
            delegate->showReviewNagMac();
    }
}

QModelIndex ContactJournalTabController::adjacentDataRow(int direction) const
{
    // Stepping starts from the view's current index, not from the record held by the editor that
    // sent the call.
    const QItemSelectionModel *selection = outlineView()->selectionModel();
    return m_listModel->adjacentDataRow(selection ? selection->currentIndex() : QModelIndex(), direction);
}

void ContactJournalTabController::rightButtonCalledInPopoverController(MacAddEditCommonController *)
{
    const QModelIndex next = adjacentDataRow(+1);
    // At either end of the list there is no valid neighbour, and the open editor simply stays.
    if (next.isValid())
        displayPopoverWithItem(next, false);
}

void ContactJournalTabController::leftButtonCalledInPopoverController(MacAddEditCommonController *)
{
    const QModelIndex previous = adjacentDataRow(-1);
    if (previous.isValid())
        displayPopoverWithItem(previous, false);
}

// ---- Reassign ----

void ContactJournalTabController::reassignMenuItemSelected()
{
    const int row = targetRow();
    const QModelIndex index = row >= 0 ? outlineView()->indexForRow(row) : QModelIndex();
    platform::store::ManagedObject *record = recordAt(index);
    const auto context = contextOf(detailPerson());
    if (!record || !context)
        return;
    // An earlier picker has to close before m_reassignObject is set below, because its didClose
    // handler clears that member.
    if (mypopover() && mypopover()->isShown())
        mypopover()->closePopover();
    auto *picker = new SelectContactsViewControllerMac(SelectContactsViewControllerMac::NibName, context);
    picker->setDelegate(this);
    platform::ui::Popover *popover = createPopoverWithViewController(picker);
    setMypopover(popover);
    // Closing the picker without a choice lets the record go; a choice reports before the picker closes.
    QPointer<ContactJournalTabController> self(this);
    // The comparison keeps a late close of an older popover from clearing the record that a newer
    // picker is waiting on.
    connect(popover, &platform::ui::Popover::didClose, this, [self, popover] {
        if (self && self->mypopover() == popover)
            self->m_reassignObject = nullptr;
    });
    m_reassignObject = record;
    // Scrolling comes before visualRect, which gives the row's position in the viewport at that
    // moment; the other way round the picker would point at the old position.
    outlineView()->scrollTo(index);
    popover->showRelativeTo(outlineView()->visualRect(index), outlineView()->viewport(),
                            platform::ui::Popover::Edge::Right);
}

void ContactJournalTabController::finishedSelectPopoverController(
    SelectContactsViewControllerMac *, const QList<platform::store::ManagedObjectID> &selectedContactIDs, bool)
{
    // The record is moved to a local first, since closing the popover runs the didClose handler,
    // which nulls the member.
    platform::store::ManagedObject *record = std::exchange(m_reassignObject, nullptr);
    if (mypopover() && mypopover()->isShown())
        mypopover()->closePopover();
    // The record may have been deleted while the picker was open, and the picker may report an
    // empty choice.
    if (!record || record->isDeleted() || selectedContactIDs.isEmpty())
        return;
    const auto context = contextOf(detailPerson());
    // The choice arrives as IDs; the first one is resolved to an object in the context of the
    // page's contact.
    auto *person = context ? dynamic_cast<Person *>(context->existingObjectWithID(selectedContactIDs.first())) : nullptr;
    // A contact that cannot be found (deleted meanwhile) takes nothing: the record keeps its own contact.
    Person *previous = personOf(record);
    // Choosing the contact that already has the record ends here, without a save.
    if (!person || person == previous || !person->managedObjectContext())
        return;
    platform::store::ManagedObjectContext *saving = person->managedObjectContext();
    setPersonOf(record, person);
    platform::core::QDError error;
    if (!saving->save(&error)) {
        // Undone and reported: the record stays with its contact, and the list, which let it go as the save
        // began, shows it again.
        saving->rollback();
        // The refetch follows the rollback so that the list reads the restored contact, not the
        // failed assignment.
        refetchList();
        QDAlertDisplayMac::sharedAlert()->showAlertWithError(error);
    }
}

// ---- Delete ----

void ContactJournalTabController::confirmDeleteSelectedRow(const QString &noun, const QString &defaultsKey)
{
    // The answer may come after the tab has been destroyed; the guarded pointer is then null and
    // nothing is deleted.
    QPointer<ContactJournalTabController> self(this);
    JournalRowActions::confirmDelete(this, noun, defaultsKey, [self] {
        if (self)
            self->deleteSelectedRow();
    });
}

// ---- The list model's changes ----

void ContactJournalTabController::updatedSourceObjects()
{
    // Passes the data source's notice on, so the outline base class still does its own handling of
    // a changed list.
    CommonOutlineViewController::updatedSourceObjects();
}

void ContactJournalTabController::insertedNewSectionToSource(CommonListData *header, qint64)
{
    // Tree sections start collapsed, so without this the records of a new section would be hidden.
    // The header can be looked up because the item model has already applied the insertion.
    outlineView()->expand(m_listModel->indexForItem(header));
}

void ContactJournalTabController::moveObjectFromSection(CommonListData *, CommonListData *toHeader, qint64, qint64,
                                                        qint64, qint64)
{
    // Opens the receiving section, so a record moved into a collapsed one does not vanish from
    // view.
    outlineView()->expand(m_listModel->indexForItem(toHeader));
}
