#include "RoadsFixture.h"

#include "Mac/Journal/MacAddEditCommonController.h"

#include <QPushButton>

using namespace roads;

namespace {

// The contact page's Logs and ToDos tabs, which are built alike: each case names the tab, its list and
// the title of its editor.
struct JournalTab
{
    QString tab;
    QString editorTitle;
};

const QList<JournalTab> journalTabs = {
    {QStringLiteral("Logs"), QStringLiteral("Edit Log")},
    {QStringLiteral("ToDos"), QStringLiteral("Edit ToDo")},
};

class ContactTabsRoadsTest : public RoadTest
{
protected:
    // Opens the contact's page on the tab and returns the tab's list.
    QAbstractItemView *openTab(const QString &contact, const QString &tab)
    {
        clickRow(contactsList(), contact);
        click(widgetNamed<QPushButton>(tab));
        return widgetNamed<QAbstractItemView>(tab);
    }

    // The tab's "+", the note typed into the editor's sheet, Save; waits for the row.
    void addRecord(QAbstractItemView *list, const QString &tab, const QString &note)
    {
        click(widgetNamed<QPushButton>(QStringLiteral("Add to ") + tab));
        platform::ui::Sheet *editor = sheetOver(window());
        ASSERT_NE(editor, nullptr) << windowsOnShow();
        typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), note, false);
        click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(list, note).isValid(); }, 5000))
            << rowTexts(list).join(QLatin1String(" | ")).toStdString();
    }

    // A right click on the row holding `text`: the tab's record menu on show.
    static QMenu *recordMenuOver(QAbstractItemView *list, const QString &text)
    {
        const QModelIndex index = rowWithText(list, text);
        EXPECT_TRUE(index.isValid()) << text.toStdString();
        if (!index.isValid())
            return nullptr;
        activateWindowOf(list);
        list->scrollTo(index);
        const QPoint at = list->visualRect(index).center();
        QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(list->viewport(), &rightClick);
        settle();
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *menu = qobject_cast<QMenu *>(top);
                menu && menu->isVisible() && menu->accessibleName() == QLatin1String("Record menu"))
                return menu;
        ADD_FAILURE() << "no record menu; " << windowsOnShow();
        return nullptr;
    }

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
        QMenu *menu = recordMenuOver(list, text);
        if (!menu)
            return nullptr;
        QAction *reassign = itemOf(menu, QStringLiteral("Reassign"));
        EXPECT_NE(reassign, nullptr);
        EXPECT_TRUE(reassign && reassign->isEnabled()) << "Reassign is disabled";
        if (!reassign || !reassign->isEnabled()) {
            menu->close();
            return nullptr;
        }
        reassign->trigger();
        menu->close();
        settle();
        QAbstractItemView *picker = nullptr;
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
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->isVisible())
                if (auto *found = top->findChild<MacAddEditCommonController *>(); found && found->isVisible())
                    return found;
        return nullptr;
    }
};

} // namespace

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
        ASSERT_NE(menu, nullptr);
        ASSERT_NE(itemOf(menu, QStringLiteral("Reassign")), nullptr);
        EXPECT_FALSE(itemOf(menu, QStringLiteral("Reassign"))->isEnabled());
        menu->close();
        settle();

        // The picker sent away without a choice changes nothing.
        QAbstractItemView *picker = reassignThroughTheMenu(list, moved);
        ASSERT_NE(picker, nullptr);
        QTest::keyClick(picker->window(), Qt::Key_Escape);
        settle();
        EXPECT_TRUE(QTest::qWaitFor([&] { return widgetsNamed(QStringLiteral("Contacts to choose")).isEmpty(); }, 3000));
        EXPECT_TRUE(rowWithText(list, moved).isValid());

        // Bob chosen: the record leaves Ann's list and the picker closes; the other record stays.
        picker = reassignThroughTheMenu(list, moved);
        ASSERT_NE(picker, nullptr);
        clickRow(picker, QStringLiteral("Bob Beta"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return widgetsNamed(QStringLiteral("Contacts to choose")).isEmpty(); }, 3000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !rowWithText(list, moved).isValid(); }, 5000))
            << rowTexts(list).join(QLatin1String(" | ")).toStdString();
        EXPECT_TRUE(rowWithText(list, kept).isValid());

        // Bob's page lists it.
        list = openTab(QStringLiteral("Bob Beta"), c.tab);
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return rowWithText(list, moved).isValid(); }, 5000))
            << rowTexts(list).join(QLatin1String(" | ")).toStdString();
        EXPECT_FALSE(rowWithText(list, kept).isValid());
    }

    // Kept across a quit and a start.
    quitThroughTheMenu();
    start();
    for (const JournalTab &c : journalTabs) {
        SCOPED_TRACE(c.tab.toStdString());
        QAbstractItemView *list = openTab(QStringLiteral("Bob Beta"), c.tab);
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return rowWithText(list, c.tab + QStringLiteral(" for Bob")).isValid(); },
                                    5000))
            << rowTexts(list).join(QLatin1String(" | ")).toStdString();
    }
}

TEST_F(ContactTabsRoadsTest, SpaceOpensTheSelectedRecordInItsEditorAndClosesItAgain)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Ann"), QStringLiteral("Alpha"));
    for (const JournalTab &c : journalTabs) {
        SCOPED_TRACE(c.tab.toStdString());
        const QString note = QStringLiteral("Opened by Space in ") + c.tab;
        QAbstractItemView *list = openTab(QStringLiteral("Ann Alpha"), c.tab);
        ASSERT_NE(list, nullptr);
        addRecord(list, c.tab, note);

        // Nothing selected: Space opens nothing.
        list->selectionModel()->clearSelection();
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Space);
        settle();
        EXPECT_EQ(editorOnShow(), nullptr);

        clickRow(list, note);
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Space);
        settle();
        MacAddEditCommonController *editor = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (editor = editorOnShow()) != nullptr; }, 3000)) << windowsOnShow();
        EXPECT_EQ(editor->title(), c.editorTitle);

        list->setFocus();
        QTest::keyClick(list, Qt::Key_Space);
        settle();
        EXPECT_TRUE(QTest::qWaitFor([&] { return editorOnShow() == nullptr; }, 3000)) << windowsOnShow();
    }
}
