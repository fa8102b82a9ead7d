#include "RoadsFixture.h"

#include "Mac/Journal/JournalRowDelegate.h"

#include "Mac/Journal/MacAddEditCommonController.h"

#include "platform/core/Clock.h"
#include "platform/core/StandardPaths.h"
#include "platform/notify/FreedesktopNotifier.h"

#include <QDBusConnection>

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QRegularExpression>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QToolButton>

using namespace roads;

namespace {

// An ASSERT in one of these helpers leaves only the helper: the test is marked as failed but runs
// on, so its next steps may fail too. The first message is the one to read.
class ToDoRoadsTest : public RoadTest
{
protected:
    // Calls the fixture's member, not the free function of the same name, so it returns only after
    // the contacts list shows the new row or the wait has failed. Callers can therefore click that
    // row at once.
    void addContact(const QString &first, const QString &last) { addContactThroughTheSheet(first, last); }

    // Clicks the choice `text` in the picker on show under the name `pickerName`.
    void pickChoice(const QString &pickerName, const QString &text)
    {
        QWidget *picker = nullptr;
        // Polls with widgetsNamed because widgetNamed records a test failure each time it finds
        // nothing, which would fail the test while the picker is still on its way.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const QList<QWidget *> found = widgetsNamed(pickerName);
            picker = found.isEmpty() ? nullptr : found.first();
            return picker != nullptr;
        }, 3000)) << pickerName.toStdString();
        auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Choices"), picker);
        ASSERT_NE(list, nullptr);
        QModelIndex choice;
        // Compares the whole text, unlike rowWithText, which is content with a part of it. A
        // choice that merely contains the wanted words is not taken.
        for (int row = 0; row < list->model()->rowCount(); ++row)
            if (list->model()->index(row, 0).data().toString() == text)
                choice = list->model()->index(row, 0);
        ASSERT_TRUE(choice.isValid()) << text.toStdString();
        activateWindowOf(list);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(choice).center());
        settle();
    }

    // Whether a label on show under `root` reads `text`.
    static bool showsLabel(QWidget *root, const QString &text)
    {
        // Searches nested children too and wants the exact text. Hidden labels are passed over, so
        // a label that exists but is not shown does not count.
        for (QLabel *label : root->findChildren<QLabel *>())
            if (label->isVisible() && label->text() == text)
                return true;
        return false;
    }

    // Ticks the check box the row holding `text` draws in its cell.
    void tickRow(QAbstractItemView *list, const QString &text)
    {
        const QModelIndex index = rowWithText(list, text);
        ASSERT_TRUE(index.isValid()) << rowTexts(list).join(QLatin1String(" | ")).toStdString();
        // The check box is painted, not a widget, so no accessible name leads to it; only the
        // delegate that draws it can say where it is.
        auto *rows = qobject_cast<JournalRowDelegate *>(list->itemDelegate());
        ASSERT_NE(rows, nullptr) << "the list draws its rows through the to-do cell";
        // Scrolling comes before asking for the box: the rectangle is used in viewport
        // coordinates, and one taken earlier would point to where the row used to be.
        list->scrollTo(index);
        const QRect box = rows->checkBoxRect(list, index);
        // Even an empty rectangle has a centre, so without this check the click would land
        // somewhere else in the list and the failure would surface only later.
        ASSERT_TRUE(box.isValid());
        activateWindowOf(list);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box.center());
        settle();
    }

    // The dates as the contact's tab and the ToDos section show them, in the machine's language.
    static QString shown(const QDateTime &when) { return JournalRowDelegate::rowDateText(when); }
    // Both views' expectations come from the delegate's own function, so the tests check which
    // date a row shows and not how that date is written.
    static QString shownInSection(const QDateTime &when) { return JournalRowDelegate::rowDateText(when); }
};

// Follows a single daily to-do from the tab to the section list, with a restart between. It is
// ticked before the quit, so the date found after the restart must be the moved one, read back
// from disk.
TEST_F(ToDoRoadsTest, AToDoWithARepeatAndAnAlertIsAddedEditedAndMovesOnWhenDone)
{
    start();
    addContact(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    clickRow(contactsList(), QStringLiteral("Zoe Quill"));
    click(widgetNamed<QPushButton>(QStringLiteral("ToDos")));
    auto *todos = widgetNamed<QAbstractItemView>(QStringLiteral("ToDos"));
    ASSERT_NE(todos, nullptr);

    // The tab's "+" opens the to-do editor in a sheet, with no repeat and no alert yet.
    click(widgetNamed<QPushButton>(QStringLiteral("Add to ToDos")));
    platform::ui::Sheet *editor = sheetOver(window());
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(showsLabel(editor, QStringLiteral("No Repeat")));
    EXPECT_TRUE(showsLabel(editor, QStringLiteral("No Alert")));
    // Return is left out because in this multi-line field it would add a line to the note.
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Water the plants"), false);
    click(widgetNamed<QPushButton>(QStringLiteral("Repeat"), editor));
    pickChoice(QStringLiteral("Repeat choices"), QStringLiteral("Every Day"));
    EXPECT_TRUE(showsLabel(editor, QStringLiteral("Every Day")));
    click(widgetNamed<QPushButton>(QStringLiteral("Alert"), editor));
    pickChoice(QStringLiteral("Alert choices"), QStringLiteral("15 minutes before"));
    EXPECT_TRUE(showsLabel(editor, QStringLiteral("15 minutes before")));
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));

    // A new to-do starts today at 23:00.
    const QDateTime today(QDate::currentDate(), QTime(23, 0), Qt::LocalTime);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(todos, QStringLiteral("Water the plants")).isValid(); }, 5000))
        << rowTexts(todos).join(QLatin1String(" | ")).toStdString();
    // If the row were missing, the invalid index would give an empty text, so this fails with the
    // list's rows in its message and does not crash. The polls further down rely on the same
    // behaviour while a list is being refreshed.
    EXPECT_TRUE(rowWithText(todos, QStringLiteral("Water the plants")).data().toString().startsWith(shown(today)))
        << rowTexts(todos).join(QLatin1String(" | ")).toStdString();

    // A double click opens it in the editor again, with its repeat and alert.
    clickRow(todos, QStringLiteral("Water the plants"), true);
    MacAddEditCommonController *edit = nullptr;
    // Finds the editor by its class in whichever window holds it, so the check does not depend on
    // how a double click presents it.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->isVisible())
                if (auto *found = top->findChild<MacAddEditCommonController *>(); found && found->isVisible())
                    edit = found;
        return edit != nullptr;
    }, 3000));
    EXPECT_EQ(edit->title(), QStringLiteral("Edit ToDo"));
    EXPECT_TRUE(showsLabel(edit, QStringLiteral("Every Day")));
    EXPECT_TRUE(showsLabel(edit, QStringLiteral("15 minutes before")));
    click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), edit));

    // Ticked, with "No" to the offer of a log: a daily to-do moves on to tomorrow and stays open.
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(1));
    // The answer has to be given before the click, since the alert is raised and answered while
    // the tick is being handled. Here button 1 is "No"; button 2, used in the next test, is
    // "Cancel".
    tickRow(todos, QStringLiteral("Water the plants"));
    // Must stop the test when it fails: last() on an empty list is undefined.
    ASSERT_FALSE(platform::ui::AlertPresenter::shared().shownAlerts().isEmpty());
    EXPECT_EQ(platform::ui::AlertPresenter::shared().shownAlerts().last().spec.informativeText,
              QStringLiteral("Do you want to add a Log for this event?"));
    // addDays keeps the wall-clock time, so this is 23:00 tomorrow even when the clocks change
    // overnight; adding 86400 seconds would then be an hour off.
    const QDateTime tomorrow = today.addDays(1);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return rowWithText(todos, QStringLiteral("Water the plants")).data().toString().startsWith(shown(tomorrow));
    }, 5000)) << rowTexts(todos).join(QLatin1String(" | ")).toStdString();

    // Kept across a quit and a start.
    quitThroughTheMenu();
    start();
    clickRow(contactsList(), QStringLiteral("Zoe Quill"));
    click(widgetNamed<QPushButton>(QStringLiteral("ToDos")));
    // The earlier pointer belongs to the program that has just ended, so the list is looked up
    // afresh.
    todos = widgetNamed<QAbstractItemView>(QStringLiteral("ToDos"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return rowWithText(todos, QStringLiteral("Water the plants")).data().toString().startsWith(shown(tomorrow));
    }, 5000)) << rowTexts(todos).join(QLatin1String(" | ")).toStdString();

    // The ToDos section lists it with its contact, under the section of its day.
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("ToDos"));
    auto *all = widgetNamed<QAbstractItemView>(QStringLiteral("All ToDos"));
    ASSERT_NE(all, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(all, QStringLiteral("Water the plants")).isValid(); }, 5000))
        << rowTexts(all).join(QLatin1String(" | ")).toStdString();
    const QString row = rowWithText(all, QStringLiteral("Water the plants")).data().toString();
    EXPECT_TRUE(row.startsWith(shownInSection(tomorrow))) << row.toStdString();
    EXPECT_TRUE(row.contains(QStringLiteral("Zoe Quill"))) << row.toStdString();
    // rowTexts includes section titles, and this is the only to-do in the home, so the first row
    // must be the title of the section it falls in.
    EXPECT_EQ(rowTexts(all).first(), QStringLiteral("Next 7 Days"));

    // The toolbar search narrows it; emptied, the to-do is back.
    auto *search = widgetNamed<QLineEdit>(QStringLiteral("Search"));
    typeInto(search, QStringLiteral("lawn"), false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rowWithText(all, QStringLiteral("Water the plants")).isValid(); }, 5000));
    // Selecting everything first makes the new word replace the old one; otherwise the field would
    // read "lawnplants" and still match nothing.
    QTest::keyClick(search, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(search, QStringLiteral("plants"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowWithText(all, QStringLiteral("Water the plants")).isValid(); }, 5000));

    // A double click opens it in the editor there too.
    clickRow(all, QStringLiteral("Water the plants"), true);
    MacAddEditCommonController *sectionEditor = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->isVisible())
                if (auto *found = top->findChild<MacAddEditCommonController *>(); found && found->isVisible())
                    sectionEditor = found;
        return sectionEditor != nullptr;
    }, 3000));
    EXPECT_EQ(sectionEditor->title(), QStringLiteral("Edit ToDo"));
    EXPECT_TRUE(showsLabel(sectionEditor, QStringLiteral("Every Day")));
    click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), sectionEditor));
}

// The counterpart to the daily to-do: with no next date to move to, completing it takes its row
// away. Cancelling first shows that the tick alone does not complete it.
TEST_F(ToDoRoadsTest, AToDoWithoutARepeatLeavesTheListWhenDone)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Adams"));
    clickRow(contactsList(), QStringLiteral("Ann Adams"));
    click(widgetNamed<QPushButton>(QStringLiteral("ToDos")));
    auto *todos = widgetNamed<QAbstractItemView>(QStringLiteral("ToDos"));
    click(widgetNamed<QPushButton>(QStringLiteral("Add to ToDos")));
    platform::ui::Sheet *editor = sheetOver(window());
    ASSERT_NE(editor, nullptr);
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Send the offer"), false);
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(todos, QStringLiteral("Send the offer")).isValid(); }, 5000));

    // "Cancel" to the offer leaves it as it was; "No" completes it.
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(2));
    tickRow(todos, QStringLiteral("Send the offer"));
    settle();
    // This check gives the next one its meaning: a missing row would also read as 0, which is
    // Qt::Unchecked.
    EXPECT_TRUE(rowWithText(todos, QStringLiteral("Send the offer")).isValid());
    EXPECT_EQ(rowWithText(todos, QStringLiteral("Send the offer")).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(1));
    tickRow(todos, QStringLiteral("Send the offer"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rowWithText(todos, QStringLiteral("Send the offer")).isValid(); }, 5000))
        << rowTexts(todos).join(QLatin1String(" | ")).toStdString();
}

// Plays both sides: the program writes the event file, then the test rewrites its times in place,
// keeping the UID so that it remains the same event.
TEST_F(ToDoRoadsTest, ALinkedToDoFollowsItsEventWhenAnotherProgramMovesIt)
{
    start();
    addContact(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    clickRow(contactsList(), QStringLiteral("Zoe Quill"));
    click(widgetNamed<QPushButton>(QStringLiteral("ToDos")));
    auto *todos = widgetNamed<QAbstractItemView>(QStringLiteral("ToDos"));
    click(widgetNamed<QPushButton>(QStringLiteral("Add to ToDos")));
    platform::ui::Sheet *editor = sheetOver(window());
    ASSERT_NE(editor, nullptr);
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Visit the site"), false);
    EXPECT_TRUE(showsLabel(editor, QStringLiteral("No Calendar")));

    // The calendar popover: the switch links the to-do to the calendar folder's default calendar.
    click(widgetNamed<QPushButton>(QStringLiteral("Calendar"), editor));
    QCheckBox *link = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("Add to Calendar"));
        link = found.isEmpty() ? nullptr : qobject_cast<QCheckBox *>(found.first());
        return link != nullptr;
    }, 3000));
    click(link);
    EXPECT_TRUE(link->isChecked());
    EXPECT_TRUE(showsLabel(editor, QStringLiteral("Calendar Linked")));
    // The key goes to the window the check box is in, which closes the popover; the editor has to
    // stay open for Save.
    QTest::keyClick(link->window(), Qt::Key_Escape);
    settle();
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(todos, QStringLiteral("Visit the site")).isValid(); }, 5000));

    // One event file in the calendar folder, named after its UID, for Zoe, today at 23:00 for an hour.
    const QString folder = QDir(platform::core::StandardPaths::dataFolderPath()).filePath(QStringLiteral("calendars"));
    QStringList files;
    // Looks through subfolders, so the test need not know the default calendar's folder. The home
    // began empty, so exactly one file means exactly one event was written.
    for (QDirIterator it(folder, {QStringLiteral("*.ics")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files << it.next();
    ASSERT_EQ(files.size(), 1) << folder.toStdString();
    QFile file(files.first());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(file.readAll());
    file.close();
    EXPECT_TRUE(text.contains(QStringLiteral("SUMMARY:Zoe Quill"))) << text.toStdString();
    // The capture stops at a carriage return as well as a line feed, because iCalendar lines end
    // in both; a stray "\r" in the UID would spoil the file name comparison.
    const QRegularExpression uid(QStringLiteral("UID:([^\\r\\n]+)"));
    ASSERT_TRUE(uid.match(text).hasMatch());
    EXPECT_TRUE(files.first().endsWith(uid.match(text).captured(1) + QStringLiteral(".ics")));
    // From here on this name hides the fixture's start() for the rest of the test.
    const QDateTime start(QDate::currentDate(), QTime(23, 0), Qt::LocalTime);
    // Writes the instant in UTC: 23:00 in a zone two hours ahead becomes a time of T210000Z. The
    // quotes keep T and Z as plain letters in the format.
    const auto icsTime = [](const QDateTime &when) {
        return when.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    };
    // These two stop the test because the replacements below do nothing when their text is absent,
    // and the wait would then be for a move never written.
    ASSERT_TRUE(text.contains(QStringLiteral("DTSTART:") + icsTime(start))) << text.toStdString();
    ASSERT_TRUE(text.contains(QStringLiteral("DTEND:") + icsTime(start.addSecs(3600)))) << text.toStdString();

    // The user goes to another program, which moves the event two days on; back here the to-do follows.
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    settle();
    // Two days on and an hour earlier, so 22:00 to 23:00: both the date and the time differ from
    // the old ones, while the length stays an hour.
    const QDateTime moved = start.addDays(2).addSecs(-3600);
    text.replace(QStringLiteral("DTSTART:") + icsTime(start), QStringLiteral("DTSTART:") + icsTime(moved));
    text.replace(QStringLiteral("DTEND:") + icsTime(start.addSecs(3600)), QStringLiteral("DTEND:") + icsTime(moved.addSecs(3600)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
    file.close();
    // The program still counts as inactive during this wait; the active signal is sent only
    // afterwards. The row must therefore follow the file without the user's return.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return rowWithText(todos, QStringLiteral("Visit the site")).data().toString().startsWith(shown(moved));
    }, 15000)) << rowTexts(todos).join(QLatin1String(" | ")).toStdString();
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    settle();
}

TEST_F(ToDoRoadsTest, AnAlertThatFallsDueIsShownAndItsButtonOpensTheContactsToDos)
{
    // With a notification service on the session bus the desktop would show the alert, and the
    // button this test looks for would not appear in the window.
    if (platform::notify::FreedesktopNotifier::isServiceAvailable(QDBusConnection::sessionBus()))
        GTEST_SKIP() << "the desktop shows the notifications of this session";
    // A new to-do starts today at 23:00; its alert must still be ahead.
    const QDateTime due(QDate::currentDate(), QTime(23, 0), Qt::LocalTime);
    // Leaves time for the steps that run before the clock is stopped. At 22:58:30 only 90 seconds
    // remain, so the test is skipped; after 23:00 the difference is negative and it is skipped as
    // well.
    if (QDateTime::currentDateTime().secsTo(due) < 120)
        GTEST_SKIP() << "too close to the default start of a new to-do";
    start();
    // From here time moves only when the test moves it.
    auto clock = std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc());
    platform::core::Clock::setCurrent(clock);
    // Puts the clock back when the test is left by any path, including a failed ASSERT; otherwise
    // later tests in the same process would inherit a clock that stands still.
    struct Restore
    {
        ~Restore() { platform::core::Clock::setCurrent(nullptr); }
    } restore;

    addContact(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    clickRow(contactsList(), QStringLiteral("Zoe Quill"));
    click(widgetNamed<QPushButton>(QStringLiteral("ToDos")));
    click(widgetNamed<QPushButton>(QStringLiteral("Add to ToDos")));
    platform::ui::Sheet *editor = sheetOver(window());
    ASSERT_NE(editor, nullptr);
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Call the bank"), false);
    click(widgetNamed<QPushButton>(QStringLiteral("Alert"), editor));
    // "On Time" puts the alert at the to-do's own start, so the due time computed above is also
    // the moment of the alert.
    pickChoice(QStringLiteral("Alert choices"), QStringLiteral("On Time"));
    click(widgetNamed<QPushButton>(QStringLiteral("Save"), editor));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));

    // Elsewhere in the program when the time comes: the notification shows in the window.
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("ToDos"));
    EXPECT_TRUE(widgetsNamed(QStringLiteral("View Contact")).isEmpty());
    // Stops one second short: from 14:00:00 to 23:00:00 is 32,400,000 ms, so the clock advances
    // 32,399,000 to 22:59:59. Nothing may show yet; the next 1000 ms reach the due time exactly.
    clock->advance(platform::core::Clock::now().msecsTo(due.toUTC()) - 1000);
    settle();
    EXPECT_TRUE(widgetsNamed(QStringLiteral("View Contact")).isEmpty());
    clock->advance(1000);
    settle();
    QPushButton *view = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("View Contact"));
        view = found.isEmpty() ? nullptr : qobject_cast<QPushButton *>(found.first());
        return view != nullptr;
    }, 3000));
    EXPECT_TRUE(showsLabel(window(), QStringLiteral("Zoe Quill")));

    // Its button opens the contact's ToDos.
    click(view);
    auto *todos = widgetNamed<QAbstractItemView>(QStringLiteral("ToDos"));
    ASSERT_NE(todos, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowWithText(todos, QStringLiteral("Call the bank")).isValid(); }, 5000));
    EXPECT_TRUE(widgetsNamed(QStringLiteral("View Contact")).isEmpty());
}

} // namespace
