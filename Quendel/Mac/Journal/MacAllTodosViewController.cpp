#include "Mac/Journal/MacAllTodosViewController.h"

#include "Classes/ToDo_Category.h"
#include "Mac/Journal/JournalRowActions.h"
#include "Mac/Journal/MacAddEditLogsViewController.h"
#include "Mac/Journal/MacAddEditTodosViewController.h"
#include "Mac/Journal/QDListItemModel.h"

#include "QuendelKit/Entities/ToDo.h"
#include "QuendelKit/Entities/ToDoTitle.h"

#include <QKeyEvent>

// The context is copied for both the data source and the base class, since moving it into one
// could leave the other empty. The row kind is set explicitly here to get the to-do rows.
MacAllTodosViewController::MacAllTodosViewController(ContextPtr context, QWidget *parent)
    : JournalSectionViewController(
          Setup{
              .nibName = NibName,
              .windowTitle = QStringLiteral("Quendel - Todos"),
              .titleEntity = TitlesSidebarController::ToDoTitleEntity,
              .dateKey = QStringLiteral("todoStartDate"),
              .titleKey = QStringLiteral("todotitle"),
              .listName = ListName,
              .outlineName = QStringLiteral("allTodosOutlineView"),
              .fillerText = FillerText,
              .menuName = QStringLiteral("ToDo menu"),
              .emailLastInMenu = true,
              .recordNoun = QStringLiteral("ToDo"),
              .deleteDefaultsKey = DeleteToDoDefaultsKey,
              .emailSubjectFormat = QStringLiteral("Quendel ToDo - %1"),
              .noteWidthInset = NoteWidthInset,
              .contactPageTab = ContactPageToDosTab,
              .loadPageName = QStringLiteral("AllToDos"),
              .addEventName = QStringLiteral("ShowAddTodo"),
              .addEventPage = QStringLiteral("AllTodos"),
              .rowKind = JournalRowDelegate::Kind::ToDos,
          },
          std::make_unique<ToDosListDataSource>(context, nullptr), context, parent)
{
}

MacAllTodosViewController::~MacAllTodosViewController() = default;

ToDo *MacAllTodosViewController::reassignObject() const
{
    return static_cast<ToDo *>(reassignRecord());
}

ToDo *MacAllTodosViewController::todoAt(const QModelIndex &index) const
{
    // A null record stays null through the cast, which displayAddTodoIntoLogWithItem relies on.
    return static_cast<ToDo *>(recordAt(index));
}

bool MacAllTodosViewController::isRecord(const platform::store::ManagedObject *object) const
{
    return dynamic_cast<const ToDo *>(object) != nullptr;
}

JournalSectionViewController::RecordFacts MacAllTodosViewController::factsOf(platform::store::ManagedObject *record) const
{
    auto *todo = static_cast<ToDo *>(record);
    const ToDoTitle *title = todo->todotitle();
    return {todo->todoStartDate(), todo->person(), title ? title->title() : QString(), todo->todoNote()};
}

void MacAllTodosViewController::setPersonOf(platform::store::ManagedObject *record, Person *person)
{
    static_cast<ToDo *>(record)->setPerson(person);
}

void MacAllTodosViewController::addRecordToEmailBody(platform::store::ManagedObject *record, QString &body) const
{
    ToDo_Category::addTodoToEmailBody(*static_cast<ToDo *>(record), body);
}

MacAddEditCommonController *MacAllTodosViewController::makeEditor(platform::store::ManagedObject *record, bool isClone)
{
    return new MacAddEditTodosViewController(static_cast<ToDo *>(record), isClone);
}

void MacAllTodosViewController::configureListModel(QDListItemModel *model)
{
    // The handler captures this directly, so the model must not call it after the view controller
    // is gone.
    model->setRowCheckHandler([this](const QModelIndex &index) { checkboxSelected(index); });
}

void MacAllTodosViewController::spaceBarPressedWithEvent(QKeyEvent *event)
{
    // The keypad flag is removed so that it cannot spoil the exact comparison. Alt plus keypad
    // becomes Alt and matches, while Alt plus Shift does not and goes to the base class.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::AltModifier) {
        displayAddTodoIntoLogWithItem(targetIndex());
        return;
    }
    JournalSectionViewController::spaceBarPressedWithEvent(event);
}

// ---- Completion ----

void MacAllTodosViewController::markTodoAsComplete(const QModelIndex &index)
{
    JournalRowActions::markToDoDone(this, listModel(), index, todoAt(index));
}

void MacAllTodosViewController::displayAddTodoIntoLogWithItem(const QModelIndex &index)
{
    ToDo *todo = todoAt(index);
    if (!todo)
        return;
    // The editor gets no existing log, only the to-do to start from, and its contact is set before
    // awakeFromNib so that it is there when the editor sets itself up.
    auto *editor = new MacAddEditLogsViewController(nullptr, todo);
    editor->setDetailPerson(todo->person());
    editor->awakeFromNib();
    openSheet(editor);
    // Runs without looking at any result of the sheet, so the to-do is marked done whether or not
    // a log is saved. The index is resolved to a record again, so it must still name the same row.
    markTodoAsComplete(index);
}

void MacAllTodosViewController::checkboxSelected(const QModelIndex &index)
{
    // Exactly one callback needs to run, because the log route already ends in markTodoAsComplete.
    JournalRowActions::offerLogForTickedToDo(
        this, listModel(), index, [this](const QModelIndex &row) { displayAddTodoIntoLogWithItem(row); },
        [this](const QModelIndex &row) { markTodoAsComplete(row); });
}
