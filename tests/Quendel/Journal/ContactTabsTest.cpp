/*
 * Works a contact's log and to-do tabs in a real window as a user would: it picks rows, opens
 * sheets and popovers, types and clicks, then compares the list model, the outline view and the
 * store. Alerts are answered ahead of time through the shared alert presenter, which also keeps
 * those shown for counting. Changes reach the lists through the event loop, so settle() runs
 * between a change and the reading of a list. Two tests swap the store under the open context for
 * a read-only one, to make a save fail.
 */
#include "JournalFixture.h"

#include "Mac/ContactPage/ContactLogsViewControllerMac.h"
#include "Mac/ContactPage/ContactTodoViewControllerMac.h"
#include "Mac/Shell/CustomNSOutlineView.h"
#include "Mac/Journal/MacAddEditLogsViewController.h"

#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/core/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/Popover.h"
#include "platform/ui/Sheet.h"

#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace journal_test;

class ContactTabsTest : public JournalStoreTest
{
protected:
    void SetUp() override
    {
        JournalStoreTest::SetUp();
        SharedSettingController::sharedSettings();
        // The presenter is shared by the tests of the process. Alerts left from an earlier test
        // would spoil the counts below, and an unused answer could go to the wrong question.
        platform::ui::AlertPresenter::shared().clearShownAlerts();
        platform::ui::AlertPresenter::shared().clearAnswers();
        window.resize(900, 700);
    }

    // The list starts one turn of the event loop after the tab is made.
    static void settle()
    {
        // Several turns, because an event handled in one turn can post another for the next.
        // processEvents() handles what is pending and does not wait for more.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    // The model is a tree of two levels: sections at the top, rows as their children. An invalid
    // index reads as an empty string.
    static QString rowText(const QAbstractItemModel &model, int section, int row)
    {
        return model.index(row, 0, model.index(section, 0)).data().toString();
    }

    // setCentralWidget() hands the tab to the window, so tabs made with new are deleted with it.
    // That happens when the fixture is destroyed, after TearDown() has dropped its reference to
    // the context.
    QMainWindow window;
};

TEST_F(ContactTabsTest, ALogAddedFromTheLogsTabAppearsInItAndCanBeDeleted)
{
    // Bob's log must stay out of Alice's tab, so the list starts empty although the store is not.
    // It is also the one log left at the end.
    insertLog(bob, day(2026, 3, 1), QStringLiteral("not Alice's"));
    save();
    auto *tab = new ContactLogsViewControllerMac(alice);
    window.setCentralWidget(tab);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    settle();
    // Stays attached for the rest of the test, so an inconsistent insertion or removal stops the
    // run at the moment it is reported.
    QAbstractItemModelTester tester(tab->listModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(tab->listModel()->rowCount(), 0);
    EXPECT_EQ(tab->arrangedObjectCount(), 0);
    EXPECT_TRUE(tab->showingFillerText());

    tab->showAddLogContactSheet(nullptr);
    platform::ui::Sheet *sheet = platform::ui::Sheet::attachedSheet(&window);
    ASSERT_NE(sheet, nullptr);
    auto *editor = sheet->findChild<MacAddEditLogsViewController *>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->title(), QStringLiteral("Add Log"));
    EXPECT_EQ(editor->detailPerson(), alice);
    QTest::keyClicks(editor->notesTextView(), QStringLiteral("Called about the garden"));
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    settle();

    // The top level counts sections, so this is one month; the log itself is the single child
    // checked next.
    ASSERT_EQ(tab->listModel()->rowCount(), 1);
    EXPECT_EQ(tab->listModel()->rowCount(tab->listModel()->index(0, 0)), 1);
    EXPECT_TRUE(rowText(*tab->listModel(), 0, 0).contains(QStringLiteral("Called about the garden")));
    EXPECT_EQ(tab->arrangedObjectCount(), 1);
    EXPECT_FALSE(tab->showingFillerText());
    // The section appeared after the tab was opened. If it were left collapsed, the new log would
    // be hidden from the user.
    EXPECT_TRUE(tab->outlineView()->isExpanded(tab->listModel()->index(0, 0)));

    // Delete asks first; "Delete" with the box ticked deletes and stops the question for later.
    const QModelIndex row = tab->listModel()->index(0, 0, tab->listModel()->index(0, 0));
    tab->outlineView()->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect);
    // Queued before the deletion, because the question is asked inside that call.
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0, true));
    tab->deleteSelectedLog();
    settle();
    const auto &alerts = platform::ui::AlertPresenter::shared().shownAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts.first().spec.messageText, QStringLiteral("Delete Log"));
    EXPECT_EQ(tab->listModel()->rowCount(), 0);
    EXPECT_TRUE(platform::core::UserDefaults::standardUserDefaults()->boolForKey(
        ContactLogsViewControllerMac::DeleteLogDefaultsKey));
    // Counts the logs of both contacts: Alice's is gone and Bob's is left.
    EXPECT_EQ(context->countForFetchRequest(Log::fetchRequest()), 1);
}

TEST_F(ContactTabsTest, TheLogsTabOpensALogInAPopoverAndStepsToTheNext)
{
    insertLog(alice, day(2026, 3, 5), QStringLiteral("newer"));
    insertLog(alice, day(2026, 2, 5), QStringLiteral("older"));
    save();
    auto *tab = new ContactLogsViewControllerMac(alice);
    window.setCentralWidget(tab);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    settle();
    // The logs lie in different months, so these are two sections of one row each, with March
    // before February.
    ASSERT_EQ(tab->listModel()->rowCount(), 2);

    const QModelIndex first = tab->listModel()->index(0, 0, tab->listModel()->index(0, 0));
    tab->doubleClickAction(first);
    ASSERT_NE(tab->mypopover(), nullptr);
    EXPECT_TRUE(tab->mypopover()->isShown());
    auto *editor = qobject_cast<MacAddEditLogsViewController *>(tab->mypopover()->contentWidget());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->title(), QStringLiteral("Edit Log"));
    EXPECT_FALSE(editor->isInSheet());
    EXPECT_EQ(editor->notesTextView()->toPlainText(), QStringLiteral("newer"));

    // The next log is in another section, so stepping has to cross from the last row of March to
    // the first of February.
    tab->rightButtonCalledInPopoverController(editor);
    // The content is fetched again because the popover may hold a different editor after the step.
    auto *next = qobject_cast<MacAddEditLogsViewController *>(tab->mypopover()->contentWidget());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->notesTextView()->toPlainText(), QStringLiteral("older"));

    // Space closes the popover.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    tab->spaceBarPressedWithEvent(&space);
    EXPECT_FALSE(tab->mypopover()->isShown());
}

TEST_F(ContactTabsTest, TheToDosTabListsOpenToDosAndLogsOneFromTheKeyboard)
{
    // Read from the manual clock, which stands at 15 March 2026. Three days on is 18 March, which
    // falls under "Next 7 Days" whatever the real date is.
    const QDateTime now = platform::core::Clock::now();
    auto *todo = context->insertNewObject<ToDo>(ToDo::EntityName);
    todo->setTodoStartDate(now.addDays(3));
    todo->setTodoNote(QStringLiteral("send the seeds"));
    todo->setPerson(alice);
    // The section code is worked out from the to-do, so its start date has to be set before this
    // line.
    todo->setTodoSectionTitle(ToDo::sectionCodeFor(todo, now));
    save();
    auto *tab = new ContactTodoViewControllerMac(alice);
    window.setCentralWidget(tab);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    settle();
    ASSERT_EQ(tab->listModel()->rowCount(), 1);
    EXPECT_EQ(tab->listModel()->index(0, 0).data().toString(), QStringLiteral("Next 7 Days"));

    const QModelIndex row = tab->listModel()->index(0, 0, tab->listModel()->index(0, 0));
    tab->outlineView()->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect);
    // The Option key makes the difference: the key press goes to the same method as a plain space,
    // but this one opens the sheet for a new log.
    QKeyEvent optionSpace(QEvent::KeyPress, Qt::Key_Space, Qt::AltModifier, QStringLiteral(" "));
    tab->spaceBarPressedWithEvent(&optionSpace);
    platform::ui::Sheet *sheet = platform::ui::Sheet::attachedSheet(&window);
    ASSERT_NE(sheet, nullptr);
    auto *editor = sheet->findChild<MacAddEditLogsViewController *>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->title(), QStringLiteral("Add Log"));
    // The note of the to-do is carried over as the text of the log, so saving needs no typing.
    EXPECT_EQ(editor->notesTextView()->toPlainText(), QStringLiteral("send the seeds"));
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    EXPECT_EQ(context->countForFetchRequest(Log::fetchRequest()), 1);
}

TEST_F(ContactTabsTest, TheContactChosenInThePickerTakesTheRecordAndAFailedSaveLeavesItWithItsContact)
{
    auto *log = insertLog(alice, day(2026, 3, 5), QStringLiteral("the visit"));
    auto *gone = insertPerson(QStringLiteral("Gone"));
    save();
    // The contact is saved first and its ID copied before the deletion, which gives an ID that was
    // once in the store and now leads to nothing.
    const platform::store::ManagedObjectID goneID = gone->objectID();
    context->deleteObject(gone);
    save();
    auto *tab = new ContactLogsViewControllerMac(alice);
    window.setCentralWidget(tab);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    settle();
    ASSERT_EQ(tab->listModel()->rowCount(), 1);
    const int logRow = 1; // under its month's title
    // Ties the two ways of counting together: visible row 1 of the outline is row 0 of section 0
    // in the model, because the month's title takes visible row 0.
    ASSERT_EQ(tab->outlineView()->indexForRow(logRow), tab->listModel()->index(0, 0, tab->listModel()->index(0, 0)));
    tab->validateContextMenu();
    tab->setClickedRow(0);
    EXPECT_FALSE(tab->validateMenuItem(tab->reassignMenuAction())) << "a month's title has no record";
    tab->setClickedRow(logRow);
    EXPECT_TRUE(tab->validateMenuItem(tab->reassignMenuAction()));

    // The picker reports nothing chosen, or a contact that is gone: the log stays with Alice.
    struct Case
    {
        const char *what;
        QList<platform::store::ManagedObjectID> chosen;
    };
    for (const Case &c : {Case{"nothing", {}}, Case{"a deleted contact", {goneID}}}) {
        SCOPED_TRACE(c.what);
        tab->setClickedRow(logRow);
        tab->reassignMenuItemSelected();
        ASSERT_NE(tab->mypopover(), nullptr);
        EXPECT_TRUE(tab->mypopover()->isShown());
        EXPECT_NE(qobject_cast<SelectContactsViewControllerMac *>(tab->mypopover()->contentWidget()), nullptr);
        // The log is remembered from the opening of the picker until its answer. It must be
        // forgotten afterwards, whatever the answer was, so that a later one cannot act on it.
        EXPECT_EQ(tab->reassignObject(), log);
        // Called directly in place of the picker, with no controller and the list of IDs it would
        // have reported.
        tab->finishedSelectPopoverController(nullptr, c.chosen, false);
        EXPECT_EQ(tab->reassignObject(), nullptr);
        EXPECT_FALSE(tab->mypopover()->isShown());
        EXPECT_EQ(log->person(), alice);
        // A change left pending here would be written by the next save, whatever that save was
        // for.
        EXPECT_FALSE(context->hasChanges());
    }

    // A store that cannot be written: the error is shown and the log stays in Alice's list.
    const auto store = coordinator->persistentStores().first();
    // The same file is opened again read-only while the context and its objects live on. Loaded
    // objects stay usable and the next save fails.
    ASSERT_TRUE(coordinator->removePersistentStore(store));
    platform::store::StoreOptions readOnly;
    readOnly.readOnly = true;
    ASSERT_NE(coordinator->addPersistentStore(platform::store::StoreType::SQLite, storePath(), readOnly), nullptr);
    tab->setClickedRow(logRow);
    tab->reassignMenuItemSelected();
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
    tab->finishedSelectPopoverController(nullptr, {bob->objectID()}, false);
    // The count runs over the whole test, so it also shows that the two cases above raised no
    // alert.
    EXPECT_EQ(platform::ui::AlertPresenter::shared().shownAlerts().size(), 1);
    // The failed save has to put the old contact back in memory too; otherwise the list and the
    // store would disagree.
    EXPECT_EQ(log->person(), alice);
    settle();
    EXPECT_EQ(tab->listModel()->rowCount(), 1);

    // Written: the log is Bob's in the store and leaves Alice's list.
    ASSERT_TRUE(coordinator->removePersistentStore(coordinator->persistentStores().first()));
    ASSERT_NE(coordinator->addPersistentStore(platform::store::StoreType::SQLite, storePath(), {}), nullptr);
    tab->setClickedRow(logRow);
    tab->reassignMenuItemSelected();
    tab->finishedSelectPopoverController(nullptr, {bob->objectID()}, false);
    settle();
    // Still the one alert from the failed save: a reassignment that works shows none.
    EXPECT_EQ(platform::ui::AlertPresenter::shared().shownAlerts().size(), 1);
    EXPECT_EQ(log->person(), bob);
    EXPECT_EQ(tab->listModel()->rowCount(), 0);
    // A new context has no objects of its own yet, so what it returns comes from the store and not
    // from the log already in memory.
    platform::store::ContextPtr fresh = newContext();
    auto *stored = dynamic_cast<Log *>(fresh->existingObjectWithID(log->objectID()));
    ASSERT_NE(stored, nullptr);
    ASSERT_NE(stored->person(), nullptr);
    // IDs are compared because the two contexts hold separate objects for the same contact, so the
    // pointers would differ.
    EXPECT_EQ(stored->person()->objectID(), bob->objectID());
}

TEST_F(ContactTabsTest, ADeleteThatCannotBeSavedIsReportedAndTheRecordStaysListed)
{
    auto *log = insertLog(alice, day(2026, 3, 5), QStringLiteral("kept"));
    save();
    auto *tab = new ContactLogsViewControllerMac(alice);
    window.setCentralWidget(tab);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    settle();
    ASSERT_EQ(tab->listModel()->rowCount(), 1);

    const auto store = coordinator->persistentStores().first();
    ASSERT_TRUE(coordinator->removePersistentStore(store));
    platform::store::StoreOptions readOnly;
    readOnly.readOnly = true;
    ASSERT_NE(coordinator->addPersistentStore(platform::store::StoreType::SQLite, storePath(), readOnly), nullptr);
    // Row 0 is the month's title and row 1 the log under it. The menu command works on the clicked
    // row, so no selection is made.
    tab->setClickedRow(1);
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
    tab->deleteMenuItem();
    settle();
    EXPECT_EQ(platform::ui::AlertPresenter::shared().shownAlerts().size(), 1);
    // The failure must undo the deletion in the context as well as report it. A log left marked as
    // deleted would vanish with the next save that succeeds.
    EXPECT_FALSE(log->isDeleted());
    EXPECT_FALSE(context->hasChanges()) << "no deletion waits for the next save";
    ASSERT_EQ(tab->listModel()->rowCount(), 1);
    EXPECT_TRUE(rowText(*tab->listModel(), 0, 0).contains(QStringLiteral("kept")));
}
