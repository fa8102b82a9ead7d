/*
 * Supplies the to-do-specific parts of a contact's journal tab and the path from a finished to-do
 * to a log. The base class drives the list and works with plain store objects, which the overrides
 * here turn back into to-dos. A ticked box and Alt+Space can both lead to
 * displayAddTodoIntoLogWithItem, which opens a log editor filled from the to-do and then marks the
 * to-do done.
 */
#include "Mac/ContactPage/ContactTodoViewControllerMac.h"

#include "Mac/Journal/JournalRowActions.h"
#include "Mac/Journal/MacAddEditLogsViewController.h"
#include "Mac/Journal/MacAddEditTodosViewController.h"
#include "Mac/Shell/CustomNSOutlineView.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/ToDo.h"
#include "QuendelKit/Entities/ToDoTitle.h"

#include "platform/store/StoreNotifications.h"
#include "platform/ui/Popover.h"

#include <QKeyEvent>

ContactTodoViewControllerMac::ContactTodoViewControllerMac(Person *person, QWidget *parent)
    : ContactJournalTabController(NibName, person, parent)
{
    setObjectName(NibName);
    // The list must be set up first, because the check handler below is installed on its model.
    // The row text is empty for a row without a to-do, and a to-do without a title still shows its
    // date and note.
    showRecords(
        std::make_unique<ToDosListDataSource>(contextOf(person), person), JournalRowDelegate::Kind::ToDos,
        [](const CommonListData &row) {
            auto *todo = dynamic_cast<ToDo *>(row.dataObject());
            if (!todo)
                return QString();
            return datedRowText(todo->todoStartDate(), todo->todotitle() ? todo->todotitle()->title() : QString(),
                                todo->todoNote());
        },
        QStringLiteral("No ToDos"), QStringLiteral("ToDos"));
    listModel()->setRowCheckHandler([this](const QModelIndex &index) { checkboxSelected(index); });
    // A row whose to-do changed in place (a new date in the same section) shows its new texts.
    if (const auto context = contextOf(person))
        m_didSaveObserver = platform::core::ScopedObserver(
            platform::store::ManagedObjectContextDidSaveNotification, context.get(),
            [this](const platform::core::Notification &) { outlineView()->viewport()->update(); });
    setupContextMenu();
    awakeFromNib();
}

ContactTodoViewControllerMac::~ContactTodoViewControllerMac() = default;

bool ContactTodoViewControllerMac::isRecord(const platform::store::ManagedObject *object) const
{
    return dynamic_cast<const ToDo *>(object) != nullptr;
}

Person *ContactTodoViewControllerMac::personOf(platform::store::ManagedObject *record) const
{
    // The cast is unchecked, so the record must be one that isRecord accepts.
    return static_cast<ToDo *>(record)->person();
}

void ContactTodoViewControllerMac::setPersonOf(platform::store::ManagedObject *record, Person *person)
{
    static_cast<ToDo *>(record)->setPerson(person);
}

MacAddEditCommonController *ContactTodoViewControllerMac::makeEditor(platform::store::ManagedObject *record,
                                                                     bool isClone)
{
    return new MacAddEditTodosViewController(static_cast<ToDo *>(record), isClone);
}

ToDo *ContactTodoViewControllerMac::todoAt(const QModelIndex &index) const
{
    return static_cast<ToDo *>(recordAt(index));
}

int ContactTodoViewControllerMac::heightOfRowByItem(const QModelIndex &index) const
{
    CommonListData *item = listModel()->itemForIndex(index);
    if (!item || item->isGroup())
        return HeaderRowHeight;
    ToDo *todo = todoAt(index);
    const QString note = todo ? todo->todoNote() : QString();
    // Only two heights are used for to-dos: a short note gets the same height as an empty one. The
    // note is measured with this widget's font at the viewport width less the inset, without a
    // prototype cell.
    return QDListItemModel::noteNeedsLongRow(note, font(), outlineView()->viewport()->width() - NoteWidthInset)
               ? LongNoteRowHeight
               : EmptyNoteRowHeight;
}

void ContactTodoViewControllerMac::spaceBarPressedWithEvent(QKeyEvent *event)
{
    // The number pad flag is removed first, so that Alt with a key from the pad still equals
    // AltModifier exactly. Alt together with another modifier fails that test and is ignored
    // below, which lets the parent handle it.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::AltModifier) {
        addTodoIntoLogFromKeyboard();
        return;
    }
    if (modifiers != Qt::NoModifier) {
        event->ignore();
        return;
    }
    // A second press closes the popover that the first one opened.
    if (mypopover() && mypopover()->isShown()) {
        mypopover()->closePopover();
        return;
    }
    const QModelIndex current =
        outlineView()->selectionModel() ? outlineView()->selectionModel()->currentIndex() : QModelIndex();
    // The current index can outlive the selection, so the row must also be selected.
    if (current.isValid() && outlineView()->selectionModel()->isSelected(current))
        doubleClickAction(current);
}

void ContactTodoViewControllerMac::displayAddTodoIntoLogWithItem(const QModelIndex &index)
{
    ToDo *todo = todoAt(index);
    if (!todo)
        return;
    // The editor gets a null first argument and the to-do to start from. Person and delegate are
    // set before awakeFromNib, so they are in place when the editor sets itself up, and the sheet
    // opens last.
    auto *editor = new MacAddEditLogsViewController(nullptr, todo);
    editor->setDetailPerson(todo->person());
    editor->setDelegate(this);
    editor->awakeFromNib();
    openSheet(editor, {});
    // The log editor holds its own copy of the to-do's texts, so the to-do is done as the sheet opens.
    markTodoAsComplete(index);
}

// ---- Editor ----

void ContactTodoViewControllerMac::doubleClickAction(const QModelIndex &index)
{
    if (todoAt(index))
        displayPopoverWithItem(index, true);
}

void ContactTodoViewControllerMac::showAddTodoContactSheet(QObject *)
{
    openEditorSheet(nullptr, false, detailPerson());
}

// ---- Completion ----

void ContactTodoViewControllerMac::markTodoAsComplete(const QModelIndex &index)
{
    JournalRowActions::markToDoDone(this, listModel(), index, todoAt(index));
}

void ContactTodoViewControllerMac::checkboxSelected(const QModelIndex &index)
{
    // The first callback opens the log editor and marks the to-do done by itself; the second only
    // marks it done. Both take the row as an argument instead of capturing the index from here.
    JournalRowActions::offerLogForTickedToDo(
        this, listModel(), index, [this](const QModelIndex &row) { displayAddTodoIntoLogWithItem(row); },
        [this](const QModelIndex &row) { markTodoAsComplete(row); });
}

void ContactTodoViewControllerMac::addTodoIntoLogFromKeyboard()
{
    const QModelIndex current =
        outlineView()->selectionModel() ? outlineView()->selectionModel()->currentIndex() : QModelIndex();
    // Without a selection model the index is invalid. The called method returns early when it
    // finds no to-do at the index, so no check is made here.
    displayAddTodoIntoLogWithItem(current);
}

void ContactTodoViewControllerMac::deleteSelectedTodo()
{
    confirmDeleteSelectedRow(QStringLiteral("ToDo"), DeleteToDoDefaultsKey);
}
