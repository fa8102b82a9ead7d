/*
 * Tests the log editor from the user's side, opened as a sheet or shown by itself and driven
 * mostly by clicks and keys. The outcome is judged by what the editor's owner is told, what the
 * log list reports and what the context holds. EditorHost brings the window, the list and the
 * sheet together, and RecordingOwner acts as the delegate. Wherever an editor is built, it gets
 * its person and its delegate before awakeFromNib(). A successful save hands the owner a result
 * map and a Cancel hands it none; after both, no pending change may stay in the main context.
 */
#include "JournalFixture.h"

#include "Mac/Journal/MacAddEditLogsViewController.h"

#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/store/FetchRequest.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/Sheet.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>
#include <QTreeView>

using namespace journal_test;

namespace {

// Counts the calls and keeps the last result, which tells three endings apart: no value after a
// Cancel, an empty map after an edit that left the date alone, and a map with an Add entry for a
// new log or an Edit entry for a changed date.
class RecordingOwner : public AddEditViewControllerDelegate
{
public:
    void finishedViewController(MacAddEditCommonController *, const std::optional<QVariantMap> &result) override
    {
        ++finished;
        changes = result;
    }
    void rightButtonCalledInPopoverController(MacAddEditCommonController *) override { ++rights; }
    void leftButtonCalledInPopoverController(MacAddEditCommonController *) override { ++lefts; }

    int finished = 0;
    int rights = 0;
    int lefts = 0;
    // Has no value before the first call as well as after a Cancel, so a test of Cancel has to
    // look at the count of finished calls too.
    std::optional<QVariantMap> changes;
};

// A window showing one contact's logs, as the contact page's Logs tab does, with the editor as its sheet.
class EditorHost
{
public:
    // Members are built in the order of their declaration, so the window and the list both exist
    // when this body joins them. The wait makes sure that the window is on screen before a sheet
    // opens on it or a click is sent.
    EditorHost(const platform::store::ContextPtr &context, Person *person) : list(context, person)
    {
        view = new QTreeView(&window);
        view->setModel(&list.model);
        window.setCentralWidget(view);
        window.resize(800, 600);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // A null log opens the editor for a new one. The caller may use the returned editor but does
    // not delete it: it has become the sheet's content. The tests delete by hand only the editors
    // they show without a sheet.
    MacAddEditLogsViewController *openEditor(Person *person, Log *log = nullptr)
    {
        auto *editor = new MacAddEditLogsViewController(log, false);
        editor->setDetailPerson(person);
        editor->setDelegate(&owner);
        editor->awakeFromNib();
        sheet = new platform::ui::Sheet;
        sheet->setContentWidget(editor);
        // The callback writes into this host, so the host has to outlive the end of the sheet.
        sheet->beginSheet(&window, [this](int code) { sheetCode = code; });
        return editor;
    }

    QMainWindow window;
    QTreeView *view = nullptr;
    ListHarness<LogsListDataSource> list;
    RecordingOwner owner;
    // Turns null by itself when the sheet is destroyed, so a test can check it before use. A
    // second openEditor() points it at the new sheet.
    QPointer<platform::ui::Sheet> sheet;
    // Stays -1 until the sheet has ended and its callback has run.
    int sheetCode = -1;
};

} // namespace

class LogEditorTest : public JournalStoreTest
{
protected:
    void SetUp() override
    {
        JournalStoreTest::SetUp();
        SharedSettingController::sharedSettings();
        // The presenter is shared between tests: alerts and answers left over from one would be
        // counted or used in the next.
        platform::ui::AlertPresenter::shared().clearShownAlerts();
        platform::ui::AlertPresenter::shared().clearAnswers();
    }
};

TEST_F(LogEditorTest, ANewLogSavedInTheEditorAppearsInTheListAndIsKeptInTheFile)
{
    // Follows one new log through each layer in turn: the editor, its owner, the list, the context
    // and at last the file.
    EditorHost host(context, alice);
    host.list.recorder.take();
    MacAddEditLogsViewController *editor = host.openEditor(alice);
    EXPECT_EQ(editor->title(), QStringLiteral("Add Log"));
    EXPECT_TRUE(editor->isInSheet());
    EXPECT_EQ(editor->nameField()->text(), QStringLiteral("Alice"));
    EXPECT_EQ(editor->titleTextField()->text(), QStringLiteral("Set Title"));
    EXPECT_EQ(editor->locationTextField()->text(), QStringLiteral("Set Location"));
    // Read after the editor has opened. The two times can be equal only because the test clock
    // stands still until a test advances it.
    const QDateTime opened = platform::core::Clock::now();
    EXPECT_EQ(editor->logDate(), opened);

    // Nothing reaches the list before the save.
    QTest::keyClicks(editor->notesTextView(), QStringLiteral("Lunch by the river"));
    EXPECT_TRUE(host.list.recorder.take().isEmpty());
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);

    EXPECT_EQ(host.owner.finished, 1);
    ASSERT_TRUE(host.owner.changes.has_value());
    EXPECT_TRUE(host.owner.changes->contains(QStringLiteral("Add")));
    EXPECT_EQ(host.sheetCode, platform::ui::ModalResponseOK);
    // The log is dated now and not on a fixed day, so the expected section name is worked out from
    // the same moment.
    EXPECT_EQ(host.list.recorder.take(), QStringList{QStringLiteral("NS %1 @0").arg(periodOf(opened))});
    ASSERT_EQ(host.list.model.rowCount(), 1);
    // The inner index is the first section and serves as the parent; the outer one is the first
    // row below it.
    const QModelIndex row = host.list.model.index(0, 0, host.list.model.index(0, 0));
    auto *shown = dynamic_cast<Log *>(
        host.list.model.data(row, QDListItemModel::DataObjectRole).value<platform::store::ManagedObject *>());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->logNote(), QStringLiteral("Lunch by the river"));
    EXPECT_EQ(shown->person(), alice);
    // The owner is given an ID and not the log itself, and it has to be the ID that the log bears
    // after the save.
    EXPECT_EQ(host.owner.changes->value(QStringLiteral("Add")).value<platform::store::ManagedObjectID>(),
              shown->objectID());
    EXPECT_FALSE(context->hasChanges());

    // The store read afresh from its file still holds it.
    QCoreApplication::processEvents();
    // A second coordinator and context share no objects with the first, so what is fetched through
    // them has to come from the file.
    auto reopened = openCoordinator();
    ASSERT_NE(reopened, nullptr);
    auto fresh = platform::store::ManagedObjectContext::create(
        platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
    fresh->setPersistentStoreCoordinator(reopened);
    const QList<platform::store::ManagedObject *> logs = fresh->executeFetchRequest(Log::fetchRequest());
    ASSERT_EQ(logs.size(), 1);
    auto *stored = dynamic_cast<Log *>(logs.first());
    EXPECT_EQ(stored->logNote(), QStringLiteral("Lunch by the river"));
    EXPECT_EQ(stored->logDate(), opened);
    ASSERT_NE(stored->person(), nullptr);
    EXPECT_EQ(stored->person()->displayName(), QStringLiteral("Alice"));
}

TEST_F(LogEditorTest, AFailedSaveKeepsTheEditorOpenWithItsEditsAndSaysWhy)
{
    Log *log = insertLog(alice, day(2026, 3, 1), QStringLiteral("before"));
    save();
    EditorHost host(context, alice);
    MacAddEditLogsViewController *editor = host.openEditor(alice, log);
    EXPECT_EQ(editor->title(), QStringLiteral("Edit Log"));
    EXPECT_EQ(editor->notesTextView()->toPlainText(), QStringLiteral("before"));

    // Another writer changes the same log in the file meanwhile, so the main context's save is refused.
    auto other = newContext();
    // From the save below on, the main context holds an older state of this log than the file
    // does. Its own save has to notice that, or it would overwrite the other writer's note.
    static_cast<Log *>(other->objectWithID(log->objectID()))->setLogNote(QStringLiteral("elsewhere"));
    save(other);

    editor->notesTextView()->setPlainText(QStringLiteral("my edit"));
    // The answer is laid down before the click, because the alert comes up during the save and
    // nobody is there to press its button.
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);

    // The owner is not told of the refusal: for it, the edit is still under way.
    EXPECT_EQ(host.owner.finished, 0);
    // An ASSERT, as the next check goes through the pointer, which would be null if the sheet had
    // been destroyed.
    ASSERT_TRUE(host.sheet);
    EXPECT_TRUE(host.sheet->isActive());
    EXPECT_EQ(editor->notesTextView()->toPlainText(), QStringLiteral("my edit"));
    const auto &alerts = platform::ui::AlertPresenter::shared().shownAlerts();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts.first().spec.messageText, QStringLiteral("Unable to save"));
    EXPECT_FALSE(alerts.first().spec.informativeText.isEmpty());

    // Cancel then leaves the main context as it was before the editor.
    QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
    // One call in all: this is the Cancel, and the refused save made none.
    EXPECT_EQ(host.owner.finished, 1);
    EXPECT_FALSE(host.owner.changes.has_value());
    // A refused edit left in the context would go into the file with the next save of something
    // else.
    EXPECT_FALSE(context->hasChanges());
}

TEST_F(LogEditorTest, EditingWithoutTouchingTheDateGivesAnEmptyResultAndATimeChangeGivesEdit)
{
    Log *log = insertLog(alice, day(2026, 3, 1), QStringLiteral("before"));
    save();
    EditorHost host(context, alice);
    MacAddEditLogsViewController *editor = host.openEditor(alice, log);
    editor->notesTextView()->setPlainText(QStringLiteral("after"));
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(host.owner.changes.has_value());
    // The map speaks of the date only. The note was changed and saved all the same, so an owner
    // must not read an empty map as "nothing was changed".
    EXPECT_TRUE(host.owner.changes->isEmpty());
    EXPECT_EQ(log->logNote(), QStringLiteral("after"));

    MacAddEditLogsViewController *second = host.openEditor(alice, log);
    // Same day, another hour: a new time alone counts as a changed date.
    second->setLogDateFromEditor(day(2026, 3, 1, 15));
    QTest::mouseClick(second->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(host.owner.changes.has_value());
    // The owner still holds the first editor's empty map, so the check above would pass even
    // without a second call. The Edit entry is what proves that one came.
    EXPECT_TRUE(host.owner.changes->contains(QStringLiteral("Edit")));
    EXPECT_EQ(log->logDate(), day(2026, 3, 1, 15));
}

TEST_F(LogEditorTest, ATitleTypedIntoThePickerBecomesTheLogsTitle)
{
    EditorHost host(context, alice);
    MacAddEditLogsViewController *editor = host.openEditor(alice);
    QTest::mouseClick(editor->titlePickerButton(), Qt::LeftButton);
    TitlesPickerViewControllerMac *picker = editor->titleViewController();
    ASSERT_NE(picker, nullptr);
    // The picker's count is later compared with the number of stored titles as well, so the two
    // have to start out equal.
    const qsizetype before = picker->arrangedObjects().size();
    EXPECT_EQ(picker->heightForPopover() >= 30, true);
    picker->newTitleField()->setText(QStringLiteral("Coffee"));
    // Setting the text does not end the edit. These two calls stand for its end, in their natural
    // order: first whether it may end, then that it has ended.
    picker->controlTextShouldEndEditing();
    picker->controlTextDidEndEditing();
    EXPECT_EQ(picker->arrangedObjects().size(), before + 1);
    EXPECT_EQ(editor->titleTextField()->text(), QStringLiteral("Coffee"));
    EXPECT_TRUE(editor->titlesPopover()->isShown());

    // Stored with the log at Save, not before.
    platform::store::FetchRequest titles(LogTitle::EntityName);
    // The picker already lists the new title while the main context does not count it yet; the
    // click on Save brings it over.
    EXPECT_EQ(context->countForFetchRequest(titles), before);
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    EXPECT_EQ(context->countForFetchRequest(titles), before + 1);
}

TEST_F(LogEditorTest, ArrowsAndSpaceActOnlyInAPopoverAndOnlyUntilTheFirstTypedKey)
{
    RecordingOwner owner;
    // This editor is shown without a sheet, which is the case in which the keys act.
    auto *editor = new MacAddEditLogsViewController(nullptr, false);
    editor->setDetailPerson(alice);
    editor->setDelegate(&owner);
    editor->awakeFromNib();
    editor->show();
    AddEditLogsView *view = editor->rootView();
    QTest::keyClick(view, Qt::Key_Right);
    // Up counts as a step to the left: the two keys give one right call and one left call.
    QTest::keyClick(view, Qt::Key_Up);
    EXPECT_EQ(owner.rights, 1);
    EXPECT_EQ(owner.lefts, 1);
    // Read and not assumed, since the checks are only about the mode changing over and back.
    const bool textMode = editor->isDatePickerTextMode();
    // Control-Shift-D switches the date mode on its key-down, and again on its key-up.
    QTest::keyPress(view, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_NE(editor->isDatePickerTextMode(), textMode);
    QTest::keyRelease(view, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(editor->isDatePickerTextMode(), textMode);
    // A plain letter counts as typing. From here on the arrows no longer reach the owner, so the
    // count of right calls stays at 1.
    QTest::keyClick(view, Qt::Key_A);
    QTest::keyClick(view, Qt::Key_Right);
    EXPECT_EQ(owner.rights, 1);
    // No sheet has taken this editor, so the test deletes it, and does so while its delegate still
    // exists.
    delete editor;
}

TEST_F(LogEditorTest, ACloneKeepsDateNoteTitleAndLocationAndIsSavedAsANewLog)
{
    // The source belongs to bob and the editor is given alice, so that the clone's person shows
    // which of the two was used.
    Log *source = insertLog(bob, day(2026, 2, 14), QStringLiteral("original"));
    auto *title = LogTitle::createNewLogTitleWithText(QStringLiteral("Visit"), 0, context.get());
    auto *place = context->insertNewObject<Location>(Location::EntityName);
    place->setLocationName(QStringLiteral("Mill"));
    source->setTitle(title);
    source->setLogLocation(place);
    // Set so that a clone that copied it would be found out below.
    source->setCloudKitFields(QByteArray("system fields"));
    save();

    EditorHost host(context, alice);
    // With true, the log passed in is a pattern for a new one and is not itself edited. That is
    // why the title reads Add Log and the result has an Add entry.
    auto *editor = new MacAddEditLogsViewController(source, true);
    editor->setDetailPerson(alice);
    editor->setDelegate(&host.owner);
    editor->awakeFromNib();
    EXPECT_EQ(editor->title(), QStringLiteral("Add Log"));
    EXPECT_EQ(editor->titleTextField()->text(), QStringLiteral("Visit"));
    EXPECT_EQ(editor->locationTextField()->text(), QStringLiteral("Mill"));
    EXPECT_EQ(editor->notesTextView()->toPlainText(), QStringLiteral("original"));
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(host.owner.changes.has_value());
    const auto id = host.owner.changes->value(QStringLiteral("Add")).value<platform::store::ManagedObjectID>();
    auto *clone = dynamic_cast<Log *>(context->objectWithID(id));
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, source);
    EXPECT_EQ(clone->logDate(), source->logDate());
    EXPECT_EQ(clone->logNote(), QStringLiteral("original"));
    // The clone points to the very same title and place records as its source. Copies would leave
    // two equal entries of each in the store.
    EXPECT_EQ(clone->title(), title);
    EXPECT_EQ(clone->logLocation(), place);
    EXPECT_EQ(clone->person(), alice);
    // For sync the clone has to be a record of its own: with the source's ID or system fields,
    // both logs would stand for one cloud record.
    EXPECT_NE(clone->cloudKitID(), source->cloudKitID());
    EXPECT_TRUE(clone->cloudKitFields().isEmpty());
    // The host lends only its owner here and no sheet holds the editor, so it is deleted by hand.
    delete editor;
}

TEST_F(LogEditorTest, InASheetArrowsAndSpaceDoNothingAndTheDatePopoverFollowsItsMode)
{
    EditorHost host(context, alice);
    MacAddEditLogsViewController *editor = host.openEditor(alice);
    QTest::keyClick(editor->rootView(), Qt::Key_Right);
    QTest::keyClick(editor->rootView(), Qt::Key_Space);
    // The same key that gave a right call without a sheet must give none here.
    EXPECT_EQ(host.owner.rights, 0);
    EXPECT_EQ(host.owner.finished, 0);
    EXPECT_TRUE(host.sheet->isActive());

    // Graphical mode: one pick closes the popover and moves the date, keeping the time.
    const QDateTime before = editor->logDate();
    editor->dateButtonClicked(editor->datePickerButton());
    EXPECT_TRUE(editor->datePopover()->isShown());
    // The calendar works in local days, while the editor's date need not be held in local time.
    // Near midnight the two can be on different days, hence the conversion before the day is
    // taken. Setting the widget is followed by a direct call of the editor's handler.
    editor->datePicker()->setSelectedDate(before.toLocalTime().date().addDays(-3));
    editor->datePickerChanged(editor->datePicker());
    EXPECT_FALSE(editor->datePopover()->isShown());
    EXPECT_TRUE(editor->dateChanged());
    // Exactly three days earlier: the calendar gives the day, and the time of day stays as it was.
    EXPECT_EQ(editor->logDate(), before.addDays(-3));

    // Text mode: the popover stays open while the user types.
    editor->switchDatePickerMode();
    editor->dateButtonClicked(editor->datePickerButton());
    EXPECT_TRUE(editor->dateTextPopover()->isShown());
    // Counted from the first date and not from the last pick, so the result is four days back in
    // all, not seven.
    editor->datePickerTextual()->setDate(before.toLocalTime().date().addDays(-4));
    editor->datePickerChanged(editor->datePickerTextual());
    EXPECT_TRUE(editor->dateTextPopover()->isShown());
    EXPECT_EQ(editor->logDate(), before.addDays(-4));

    // A new time keeps the day and drops the seconds.
    editor->timePicker()->setTime(QTime(7, 45, 30));
    editor->timePickerChanged(editor->timePicker());
    EXPECT_EQ(editor->logDate().toLocalTime().time(), QTime(7, 45, 0));
    // Still the day picked in text mode: a new time must not bring back an earlier date.
    EXPECT_EQ(editor->logDate().toLocalTime().date(), before.toLocalTime().date().addDays(-4));

    // Choosing the remove entry of the location picker shows "Set Location".
    editor->selectedLocationItem(nullptr);
    // Null stands for the remove entry, so the handler has to accept it.
    EXPECT_EQ(editor->locationTextField()->text(), QStringLiteral("Set Location"));
}

TEST_F(LogEditorTest, CancelAfterANewLocationTakesBackTheLogAndThePlace)
{
    Log *existing = insertLog(alice, day(2026, 3, 1), QStringLiteral("before"));
    save();
    // A new log, and an existing one edited: either way nothing of the editor outlives its Cancel.
    for (Log *edited : {static_cast<Log *>(nullptr), existing}) {
        // The cast in the loop's braces gives both entries the type Log *; with a bare nullptr the
        // loop would not compile. The trace names the pass in which a check failed.
        SCOPED_TRACE(edited ? "existing log" : "new log");
        // Counted again in each pass, as the state that the Cancel has to bring back.
        const qint64 places = context->countForFetchRequest(platform::store::FetchRequest(Location::EntityName));
        const qint64 logs = context->countForFetchRequest(platform::store::FetchRequest(Log::EntityName));
        // Each pass has a host of its own, so the count of finished calls starts at 0 and the 1
        // checked below belongs to this pass's Cancel.
        EditorHost host(context, alice);
        MacAddEditLogsViewController *editor = host.openEditor(alice, edited);
        editor->notesTextView()->setPlainText(QStringLiteral("never kept"));

        QTest::mouseClick(editor->locationPickerButton(), Qt::LeftButton);
        ASSERT_NE(editor->locationsPicker(), nullptr);
        QTest::mouseClick(editor->locationsPicker()->newLocationButton(), Qt::LeftButton);
        AddLocationViewControllerMac *pane = editor->addLocationVC();
        ASSERT_NE(pane, nullptr);
        // Typed, as the user does: only an edit of the name enables Done.
        QTest::keyClicks(pane->locationNameTextField(), QStringLiteral("Office"));
        ASSERT_TRUE(pane->doneButton()->isEnabled());
        QTest::mouseClick(pane->doneButton(), Qt::LeftButton);
        // The pane has handed its place to the editor by now, so the Cancel has to undo a Location
        // as well as the log's own edits.
        EXPECT_EQ(editor->locationTextField()->text(), QStringLiteral("Office"));

        QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
        EXPECT_EQ(host.owner.finished, 1);
        EXPECT_FALSE(context->hasChanges());
        // The counts catch what hasChanges() cannot: a place or a log that had already been saved
        // would leave no pending change behind.
        EXPECT_EQ(context->countForFetchRequest(platform::store::FetchRequest(Location::EntityName)), places);
        EXPECT_EQ(context->countForFetchRequest(platform::store::FetchRequest(Log::EntityName)), logs);
        // In the first pass this log is not in the editor, and the last two checks show it
        // untouched. In the second they show that its edits were undone.
        EXPECT_EQ(existing->logNote(), QStringLiteral("before"));
        EXPECT_EQ(existing->logLocation(), nullptr);
    }
}
