/*
 * Checks how records behave on a contact's own page: giving one to another contact from the
 * right-click menu, the cells its rows are drawn with, and opening and closing one with Space. The
 * cases that hold for logs and to-dos alike run once for each entry of a small table. The helpers
 * build on each other: a tab is opened, a record added to its list, and the menu or the editor
 * then looked for among the program's top-level windows. Menus, pickers and sheets have to be
 * closed before the next step, since the lookups go by name and visibility.
 */
#include "ComputersFixture.h"

#include "Mac/Journal/CommonListCellView.h"
#include "Mac/Journal/JournalRowDelegate.h"
#include "Mac/Journal/MacAddEditCommonController.h"
#include "Mac/Journal/TodoListCellView.h"

#include "QuendelKit/Entities/FieldFormatters.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

using namespace roads;

namespace {

// The contact page's Logs and ToDos tabs, which are built alike: each case names the tab, its list and
// the title of its editor.
struct JournalTab
{
    // Used for three lookups: the tab's button, the list of the same name, and the "Add to "
    // button that ends with it.
    QString tab;
    // Compared with the title of the editor that Space opens.
    QString editorTitle;
};

// The reassign and Space tests loop over this table, so an entry added here is run through both
// and needs a list, an add button, a record menu and an editor like these.
const QList<JournalTab> journalTabs = {
    {QStringLiteral("Logs"), QStringLiteral("Edit Log")},
    {QStringLiteral("ToDos"), QStringLiteral("Edit ToDo")},
};

// Helpers that need just a list or the program's top-level windows are static; those that click in
// the main window are not.
class ContactTabsRoadsTest : public RoadTest
{
protected:
    // Opens the contact's page on the tab and returns the tab's list.
    QAbstractItemView *openTab(const QString &contact, const QString &tab)
    {
        // The contact is chosen first, as the tab belongs to that contact's page. The button and
        // the list share the tab's name and are told apart by the type asked for.
        clickRow(contactsList(), contact);
        click(widgetNamed<QPushButton>(tab));
        return widgetNamed<QAbstractItemView>(tab);
    }

    // The tab's "+", the note typed into the editor's sheet, Save; waits for the row.
    void addRecord(QAbstractItemView *list, const QString &tab, const QString &note)
    {
        // The tab must already be open, with `list` being its list, because the record is waited
        // for there. A failed ASSERT leaves this helper but not the test that called it.
        click(widgetNamed<QPushButton>(QStringLiteral("Add to ") + tab));
        platform::ui::Sheet *editor = sheetOver(window());
        ASSERT_NE(editor, nullptr) << windowsOnShow();
        typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), note, false);
        click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(list, note).isValid(); }, 5000))
            << rowTexts(list).join(QLatin1String(" | ")).toStdString();
    }

    // The cell the tab's list draws the row holding `text` with.
    static CommonListCellView *cellOfRow(QAbstractItemView *list, const QString &text)
    {
        // Null when the list has another delegate or no such row, so a test can tell "not drawn
        // with a cell" by a null check.
        auto *rows = qobject_cast<JournalRowDelegate *>(list->itemDelegate());
        const QModelIndex index = rowWithText(list, text);
        if (!rows || !index.isValid())
            return nullptr;
        // Stretches the row to the left edge of the viewport while its right edge stays: a row
        // from x = 20 that is 300 wide ends at 319 and becomes 0 to 319, 320 wide.
        QRect rect = list->visualRect(index);
        rect.setLeft(0);
        return rows->cellForIndex(index, rect);
    }

    // A right click on the row holding `text`: the tab's record menu on show.
    static QMenu *recordMenuOver(QAbstractItemView *list, const QString &text)
    {
        const QModelIndex index = rowWithText(list, text);
        EXPECT_TRUE(index.isValid()) << text.toStdString();
        if (!index.isValid())
            return nullptr;
        // The window is made active and the row scrolled into view before its rectangle is taken,
        // since scrolling moves the rectangle.
        activateWindowOf(list);
        list->scrollTo(index);
        const QPoint at = list->visualRect(index).center();
        // Item views get their mouse and menu events through the viewport, so `at` is in its
        // coordinates and the global point is worked out from it. sendEvent() returns once the
        // event is handled, so a menu run with a blocking exec() would hold the test here.
        QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(list->viewport(), &rightClick);
        settle();
        // An open menu is a window of its own, not a child of the list. Visibility rules out menus
        // closed earlier that still exist, and the name rules out other menus.
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *menu = qobject_cast<QMenu *>(top);
                menu && menu->isVisible() && menu->accessibleName() == QLatin1String("Record menu"))
                return menu;
        ADD_FAILURE() << "no record menu; " << windowsOnShow();
        return nullptr;
    }

    // Compares the whole text, so an action written with a mnemonic, such as "&Reassign", would
    // not be found. Null when there is none.
    static QAction *itemOf(QMenu *menu, const QString &title)
    {
        for (QAction *action : menu->actions())
            if (action->text() == title)
                return action;
        return nullptr;
    }

    // Right click, "Reassign": the contact picker on show.
    static QAbstractItemView *reassignThroughTheMenu(QAbstractItemView *list, const QString &text)
    {
        // Each way out with null has already recorded a failure, so callers just stop on null.
        QMenu *menu = recordMenuOver(list, text);
        if (!menu)
            return nullptr;
        QAction *reassign = itemOf(menu, QStringLiteral("Reassign"));
        EXPECT_NE(reassign, nullptr);
        EXPECT_TRUE(reassign && reassign->isEnabled()) << "Reassign is disabled";
        // trigger() does nothing on a disabled action, and the wait for the picker would run out
        // for no visible reason. The menu is closed first so that it isn't left open over the
        // window.
        if (!reassign || !reassign->isEnabled()) {
            menu->close();
            return nullptr;
        }
        // trigger() runs the action without a click in the menu, so the menu doesn't close by
        // itself and is closed by hand.
        reassign->trigger();
        menu->close();
        settle();
        QAbstractItemView *picker = nullptr;
        // The lambda sets `picker` on each poll; if the three seconds run out it is still null,
        // and that is what the caller gets.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            const QList<QWidget *> found = widgetsNamed(QStringLiteral("Contacts to choose"));
            picker = found.isEmpty() ? nullptr : qobject_cast<QAbstractItemView *>(found.first());
            return picker != nullptr;
        }, 3000)) << windowsOnShow();
        return picker;
    }

    // The record editor on show in a popover (null when none is).
    static MacAddEditCommonController *editorOnShow()
    {
        // Both the window and the editor inside it must be visible, so an editor that is closed
        // but not yet destroyed doesn't count. Null is a normal answer here: the Space test uses
        // it to see that nothing is open.
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->isVisible())
                if (auto *found = top->findChild<MacAddEditCommonController *>(); found && found->isVisible())
                    return found;
        return nullptr;
    }
};

} // namespace

// For each tab Ann gets two records and one goes to Bob, so the test can see both that the chosen
// one moves and that the other doesn't.
TEST_F(ContactTabsRoadsTest, ReassignGivesTheRightClickedRecordToTheContactChosenInThePicker)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Ann"), QStringLiteral("Alpha"));
    addContactThroughTheSheet(QStringLiteral("Bob"), QStringLiteral("Beta"));
    for (const JournalTab &c : journalTabs) {
        SCOPED_TRACE(c.tab.toStdString());
        const QString kept = c.tab + QStringLiteral(" kept by Ann");
        const QString moved = c.tab + QStringLiteral(" for Bob");
        QAbstractItemView *list = openTab(QStringLiteral("Ann Alpha"), c.tab);
        ASSERT_NE(list, nullptr);
        addRecord(list, c.tab, kept);
        addRecord(list, c.tab, moved);

        // Over a section title there is no record to give away.
        QMenu *menu = recordMenuOver(list, rowTexts(list).first());
        // The first row is a section title. The menu opens there as well and has the item, but
        // disabled.
        ASSERT_NE(menu, nullptr);
        ASSERT_NE(itemOf(menu, QStringLiteral("Reassign")), nullptr);
        EXPECT_FALSE(itemOf(menu, QStringLiteral("Reassign"))->isEnabled());
        // Closed before the next right click, because recordMenuOver() takes a visible menu of
        // this name and could pick up this one.
        menu->close();
        settle();

        // The picker sent away without a choice changes nothing.
        QAbstractItemView *picker = reassignThroughTheMenu(list, moved);
        ASSERT_NE(picker, nullptr);
        QTest::keyClick(picker->window(), Qt::Key_Escape);
        settle();
        // The picker has to be gone before it is asked for again, or the next lookup by name could
        // return the old one.
        EXPECT_TRUE(QTest::qWaitFor([&] { return widgetsNamed(QStringLiteral("Contacts to choose")).isEmpty(); }, 3000));
        EXPECT_TRUE(rowWithText(list, moved).isValid());

        // Bob chosen: the record leaves Ann's list and the picker closes; the other record stays.
        picker = reassignThroughTheMenu(list, moved);
        ASSERT_NE(picker, nullptr);
        // A click on the row is the whole choice; no button confirms it.
        clickRow(picker, QStringLiteral("Bob Beta"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return widgetsNamed(QStringLiteral("Contacts to choose")).isEmpty(); }, 3000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !rowWithText(list, moved).isValid(); }, 5000))
            << rowTexts(list).join(QLatin1String(" | ")).toStdString();
        // Shows that the record clicked moved, not everything Ann had on the tab.
        EXPECT_TRUE(rowWithText(list, kept).isValid());

        // Bob's page lists it.
        list = openTab(QStringLiteral("Bob Beta"), c.tab);
        // From here `list` is the list on Bob's page; the next round opens Ann's page again.
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return rowWithText(list, moved).isValid(); }, 5000))
            << rowTexts(list).join(QLatin1String(" | ")).toStdString();
        EXPECT_FALSE(rowWithText(list, kept).isValid());
    }

    // Kept across a quit and a start.
    quitThroughTheMenu();
    start();
    // The lists are opened anew, as those from before the quit are gone with their window. Finding
    // the records under Bob shows that the new owner was saved and not just shown.
    for (const JournalTab &c : journalTabs) {
        SCOPED_TRACE(c.tab.toStdString());
        QAbstractItemView *list = openTab(QStringLiteral("Bob Beta"), c.tab);
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return rowWithText(list, c.tab + QStringLiteral(" for Bob")).isValid(); },
                                    5000))
            << rowTexts(list).join(QLatin1String(" | ")).toStdString();
    }
}

// Follows one log and one to-do from the editor to the cell that draws each, comparing the cell's
// parts with what was entered.
TEST_F(ContactTabsRoadsTest, TheTabsDrawTheirRowsWithTheCellsOfTheLogsAndToDosSections)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Ann"), QStringLiteral("Alpha"));

    // A log with a title, added on the Logs tab.
    QAbstractItemView *logs = openTab(QStringLiteral("Ann Alpha"), QStringLiteral("Logs"));
    ASSERT_NE(logs, nullptr);
    // The steps are written out instead of calling addRecord(), because a title has to be picked
    // between typing the note and Save.
    click(widgetNamed<QPushButton>(QStringLiteral("Add to Logs")));
    platform::ui::Sheet *editor = sheetOver(window());
    ASSERT_NE(editor, nullptr) << windowsOnShow();
    // The tags are there on purpose: the cell must show them as typed, which the text and the
    // plain-text format checked below make sure of.
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Talked <b>roof</b>"), false);
    pickFromPopover(editor, QStringLiteral("Title"), QStringLiteral("Titles"), QStringLiteral("Phone"));
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, QStringLiteral("roof")).isValid(); }, 5000))
        << rowTexts(logs).join(QLatin1String(" | ")).toStdString();

    // Rows are drawn by the delegate, so the cell is asked for through it and its parts are read
    // directly.
    CommonListCellView *cell = cellOfRow(logs, QStringLiteral("roof"));
    ASSERT_NE(cell, nullptr) << "the Logs tab draws its rows as plain text";
    EXPECT_EQ(cell->nameButton()->text(), QStringLiteral("Ann Alpha"));
    EXPECT_FALSE(cell->imageView()->pixmap().isNull()) << "the contact's picture, else the default one";
    EXPECT_EQ(cell->textField()->text(), QStringLiteral("Phone"));
    EXPECT_EQ(cell->noteTextField()->text(), QStringLiteral("Talked <b>roof</b>"));
    EXPECT_EQ(cell->noteTextField()->textFormat(), Qt::PlainText);
    // Only the start is compared with today's date, so the test needn't know the rest of the text.
    const QString logDate = cell->dateTextField()->text();
    EXPECT_TRUE(logDate.startsWith(DateFormatter::mediumDate(QDateTime::currentDateTime()))) << logDate.toStdString();
    // What a screen reader reads of the row carries the date the cell shows.
    EXPECT_TRUE(rowWithText(logs, QStringLiteral("roof")).data().toString().startsWith(logDate))
        << rowTexts(logs).join(QLatin1String(" | ")).toStdString();
    // The name button opens nothing on the contact's own page: a click there selects the row.
    auto *logRows = qobject_cast<JournalRowDelegate *>(logs->itemDelegate());
    // The name button is part of the drawing, so there is no widget in the list to click. The
    // delegate gives its rectangle, and the click goes to the viewport at its centre.
    const QModelIndex logRow = rowWithText(logs, QStringLiteral("roof"));
    const QRect nameButton = logRows->nameButtonRect(logs, logRow);
    ASSERT_TRUE(nameButton.isValid());
    activateWindowOf(logs);
    QTest::mouseClick(logs->viewport(), Qt::LeftButton, {}, nameButton.center());
    settle();
    EXPECT_TRUE(logs->selectionModel()->isSelected(rowWithText(logs, QStringLiteral("roof"))));
    // The page's list is still there, so the click didn't lead away from the contact.
    EXPECT_NE(widgetNamed<QAbstractItemView>(QStringLiteral("Logs")), nullptr);

    // A daily to-do with an alert, added on the ToDos tab: its row shows the repeat and alert icons only.
    QAbstractItemView *todos = openTab(QStringLiteral("Ann Alpha"), QStringLiteral("ToDos"));
    ASSERT_NE(todos, nullptr);
    click(widgetNamed<QPushButton>(QStringLiteral("Add to ToDos")));
    editor = sheetOver(window());
    ASSERT_NE(editor, nullptr) << windowsOnShow();
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Water the plants"), false);
    // Repeat and alert are set and a location is not, so the icon checks below cover both shown
    // and absent icons.
    pickFromPopover(editor, QStringLiteral("Repeat"), QStringLiteral("Repeat choices"), QStringLiteral("Every Day"));
    pickFromPopover(editor, QStringLiteral("Alert"), QStringLiteral("Alert choices"), QStringLiteral("15 minutes before"));
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(todos, QStringLiteral("Water the plants")).isValid(); }, 5000))
        << rowTexts(todos).join(QLatin1String(" | ")).toStdString();

    // The cast gives null both for a row without a cell and for one drawn with the common cell, so
    // the check covers either.
    auto *todoCell = dynamic_cast<TodoListCellView *>(cellOfRow(todos, QStringLiteral("Water the plants")));
    ASSERT_NE(todoCell, nullptr) << "the ToDos tab draws its rows through the to-do cell";
    EXPECT_EQ(todoCell->nameButton()->text(), QStringLiteral("Ann Alpha"));
    // A new to-do starts today at 23:00.
    const QDateTime today(QDate::currentDate(), QTime(23, 0), Qt::LocalTime);
    // The expected text comes from the delegate's own rowDateText(), so the check is about the
    // date and hour and doesn't fix the wording.
    EXPECT_EQ(todoCell->dateTextField()->text(), JournalRowDelegate::rowDateText(today));
    EXPECT_EQ(todoCell->noteTextField()->text(), QStringLiteral("Water the plants"));
    // An icon in use is 12 wide and one not in use has width 0, so the widths tell which icons the
    // row shows.
    EXPECT_EQ(todoCell->repeatImageView()->width(), 12);
    EXPECT_EQ(todoCell->alarmImageView()->width(), 12);
    EXPECT_EQ(todoCell->calendarImageView()->width(), 0);
    EXPECT_EQ(todoCell->locationIconView()->width(), 0);
    EXPECT_FALSE(todoCell->todoCompleteButton()->isChecked());
    // The row's own text, apart from the drawn cell, must begin with the same date.
    EXPECT_TRUE(rowWithText(todos, QStringLiteral("Water the plants"))
                    .data()
                    .toString()
                    .startsWith(JournalRowDelegate::rowDateText(today)));
}

// Space works as a switch: with the selected record's editor closed it opens it, and with it open
// it closes it.
TEST_F(ContactTabsRoadsTest, SpaceOpensTheSelectedRecordInItsEditorAndClosesItAgain)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Ann"), QStringLiteral("Alpha"));
    for (const JournalTab &c : journalTabs) {
        SCOPED_TRACE(c.tab.toStdString());
        // The tab is named in the note so that the two rounds leave records that can be told
        // apart.
        const QString note = QStringLiteral("Opened by Space in ") + c.tab;
        QAbstractItemView *list = openTab(QStringLiteral("Ann Alpha"), c.tab);
        ASSERT_NE(list, nullptr);
        addRecord(list, c.tab, note);

        // Nothing selected: Space opens nothing.
        list->selectionModel()->clearSelection();
        // clearSelection() leaves the current item as it was, so this also shows that Space goes
        // by the selection and not by the current row. The focus is set so that the key is pressed
        // where a user would press it.
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Space);
        settle();
        EXPECT_EQ(editorOnShow(), nullptr);

        clickRow(list, note);
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Space);
        settle();
        MacAddEditCommonController *editor = nullptr;
        // The editor is fetched while polling and kept for the title check, which tells the log's
        // editor from the to-do's.
        ASSERT_TRUE(QTest::qWaitFor([&] { return (editor = editorOnShow()) != nullptr; }, 3000)) << windowsOnShow();
        EXPECT_EQ(editor->title(), c.editorTitle);

        // The editor may have taken the focus when it opened, so the list gets it back before the
        // second Space.
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Space);
        settle();
        // Waiting for null ends the round with no editor open, so the next tab's first check
        // starts from a clear screen.
        EXPECT_TRUE(QTest::qWaitFor([&] { return editorOnShow() == nullptr; }, 3000)) << windowsOnShow();
    }
}
