/*
 * Shows the browsers of logs and to-dos offscreen and checks what their rows display, how a click
 * on a check box acts and where the selection goes after a removal. Records go into the store
 * first, then a browser is built on the same context and its list is found among its child
 * widgets. The list's delegate fills a cell widget for a given row, and the tests read the texts
 * and icon sizes from that cell. The model has two levels, sections with records below them, so a
 * record is looked up by its note and not by a row number.
 */
#include "JournalFixture.h"

#include "Classes/ToDo_Category.h"
#include "Mac/Journal/CommonListCellView.h"
#include "Mac/Journal/JournalRowDelegate.h"
#include "Mac/Journal/MacAllLogsViewController.h"
#include "Mac/Journal/MacAllTodosViewController.h"
#include "Mac/Journal/QDListItemModel.h"
#include "Mac/Journal/TodoListCellView.h"
#include "Mac/Shell/CustomNSOutlineViewWithDelegates.h"

#include "QuendelKit/Entities/FieldFormatters.h"
#include "QuendelKit/Entities/Location.h"
#include "QuendelKit/Entities/ToDoCalendarLink.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QLabel>
#include <QTest>
#include <QToolButton>

using namespace journal_test;

namespace {

// Several rounds, since a saved change or a layout can queue further work while it is handled.
// Timers that are not yet due are not waited for.
void settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Adds to the journal store what these tests share: making to-dos and places, showing a browser
// and finding rows in it. New records stay unsaved until the test calls save().
class BrowserRowsTest : public JournalStoreTest
{
protected:
    // The section code depends on the start date and is worked out after it is set. It is written
    // only if it differs, so a code that is already right causes no further change on the record.
    ToDo *insertTodo(Person *person, const QDateTime &start, const QString &note)
    {
        auto *todo = context->insertNewObject<ToDo>(ToDo::EntityName);
        todo->setTodoStartDate(start);
        todo->setPerson(person);
        todo->setTodoNote(note);
        const QString code = ToDo::sectionCodeFor(todo, platform::core::Clock::now());
        if (todo->todoSectionTitle() != code)
            todo->setTodoSectionTitle(code);
        return todo;
    }

    Location *insertLocation(const QString &name)
    {
        auto *place = context->insertNewObject<Location>(Location::EntityName);
        place->setLocationName(name);
        return place;
    }

    // The browser on show (offscreen), its rows laid out.
    template <typename Browser> static void showBrowser(Browser &browser)
    {
        browser.loadViewIfNeeded();
        // A fixed size keeps the row rectangles independent of the default window size.
        browser.resize(900, 600);
        browser.show();
        settle();
    }

    // Needs a browser that is on show, as hidden views are passed over. The model type tells the
    // list from other item views the browser may hold; null means there is none.
    static QAbstractItemView *listOf(QWidget &browser)
    {
        for (auto *view : browser.findChildren<QAbstractItemView *>())
            if (view->isVisible() && qobject_cast<QDListItemModel *>(view->model()))
                return view;
        return nullptr;
    }

    // The row of the record whose note is `note`.
    static QModelIndex rowOf(QAbstractItemView *list, const QString &note)
    {
        // Top-level rows are sections, their children the records. The note is searched for in the
        // whole row text, which holds more than the note, and the first hit wins, so a test needs
        // notes that occur in no other row. Without a hit the index is invalid.
        const QAbstractItemModel *model = list->model();
        for (int s = 0; s < model->rowCount(); ++s) {
            const QModelIndex section = model->index(s, 0);
            for (int r = 0; r < model->rowCount(section); ++r) {
                const QModelIndex row = model->index(r, 0, section);
                if (row.data().toString().contains(note))
                    return row;
            }
        }
        return {};
    }

    // The rectangle of a row inside a section can start after an indentation. Moving its left edge
    // to 0 while the right edge stays gives the full width.
    static QRect fullRow(QAbstractItemView *list, const QModelIndex &index)
    {
        QRect rect = list->visualRect(index);
        rect.setLeft(0);
        return rect;
    }
};

TEST_F(BrowserRowsTest, ALogRowShowsTheContactsPictureNameButtonMediumDateTitleLocationAndNote)
{
    alice->setCompanyName(QStringLiteral("Alpha & Co"));
    // The tags in the note are there on purpose: they must appear as typed and not turn into bold
    // text.
    Log *log = insertLog(alice, day(2026, 3, 12, 14), QStringLiteral("Talked about <b>prices</b>"));
    log->setTitle(LogTitle::createNewLogTitleWithText(QStringLiteral("Call"), 0, context.get()));
    log->setLogLocation(insertLocation(QStringLiteral("Office")));
    // A month earlier than the other log and without title or place, so it serves as the row with
    // empty fields in a section of its own.
    insertLog(bob, day(2026, 2, 3), QStringLiteral("bare"));
    save();

    MacAllLogsViewController browser(context);
    showBrowser(browser);
    QAbstractItemView *list = listOf(browser);
    ASSERT_NE(list, nullptr);
    auto *rows = qobject_cast<JournalRowDelegate *>(list->itemDelegate());
    ASSERT_NE(rows, nullptr) << "the list draws its rows through the data cell";

    const QModelIndex talked = rowOf(list, QStringLiteral("prices"));
    ASSERT_TRUE(talked.isValid());
    CommonListCellView *cell = rows->cellForIndex(talked, fullRow(list, talked));
    // The company set above does not show here; the button carries the person's name.
    EXPECT_EQ(cell->nameButton()->text(), QStringLiteral("Alice"));
    EXPECT_FALSE(cell->imageView()->pixmap().isNull()) << "the contact's picture, else the default one";
    const QString date = cell->dateTextField()->text();
    EXPECT_EQ(date, JournalRowDelegate::rowDateText(log->logDate()));
    // The comparison above uses the delegate's own text, so this one ties it to the medium date in
    // local time. A prefix is enough, as more may follow the date.
    EXPECT_TRUE(date.startsWith(DateFormatter::mediumDate(log->logDate().toLocalTime()))) << date.toStdString();
    EXPECT_EQ(cell->textField()->text(), QStringLiteral("Call"));
    EXPECT_EQ(cell->locationTextField()->text(), QStringLiteral("Office"));
    // 8 is the width with a place; the table of the to-do test below has 0 for rows without one.
    EXPECT_EQ(cell->locationIconView()->width(), 8);
    EXPECT_EQ(cell->noteTextField()->text(), QStringLiteral("Talked about <b>prices</b>"));
    EXPECT_EQ(cell->noteTextField()->textFormat(), Qt::PlainText);
    // The row's text (what a screen reader reads) carries the same date.
    EXPECT_TRUE(talked.data().toString().startsWith(date));

    // A log without title or location leaves no room for them.
    const QModelIndex bare = rowOf(list, QStringLiteral("bare"));
    cell = rows->cellForIndex(bare, fullRow(list, bare));
    EXPECT_EQ(cell->nameButton()->text(), QStringLiteral("Bob"));
    // With no title, the gap between title and pin closes as well.
    EXPECT_EQ(cell->titleToLocationIconConstraint()->constant(), 0);
    EXPECT_TRUE(cell->locationIconView()->pixmap().isNull()) << "no pin without a place";

    // The month headers are drawn on the purple header picture; the rows on white.
    const QImage shot = list->viewport()->grab().toImage();
    const QRect header = list->visualRect(talked.parent());
    const QImage purple = JournalRowDelegate::headerImage(JournalRowDelegate::headerImageName(JournalRowDelegate::Kind::Logs));
    // Taken three pixels from the right end, away from the header's text on the left, and at half
    // height to match the sample from the picture.
    const QColor drawn = shot.pixelColor(header.width() - 3, header.center().y());
    const QColor expected = purple.pixelColor(0, purple.height() / 2);
    // Adds the differences in red and blue and allows 12 in total, as scaling can shift a colour a
    // little. Being off by 5 and 6 passes with 11, by 7 and 6 fails with 13. Green is not
    // compared.
    EXPECT_LE(std::abs(drawn.red() - expected.red()) + std::abs(drawn.blue() - expected.blue()), 12)
        << drawn.name().toStdString() << " vs " << expected.name().toStdString();
    EXPECT_EQ(JournalRowDelegate::headerImageName(JournalRowDelegate::Kind::Logs), QStringLiteral("purpleHeader"));
    EXPECT_EQ(JournalRowDelegate::headerImageName(JournalRowDelegate::Kind::ToDos), QStringLiteral("greenHeader"));
}

TEST_F(BrowserRowsTest, AToDoRowShowsTheIconsOfWhatItHas)
{
    // The to-dos start one to six days from now, so none of them is overdue when its row is drawn.
    const QDateTime now = platform::core::Clock::now();
    insertTodo(alice, now.addDays(1), QStringLiteral("plain"));
    ToDo *repeating = insertTodo(alice, now.addDays(2), QStringLiteral("repeating"));
    ToDo_Category::updateRepeatIntervalWithIndex(*repeating, 1);
    ToDo *alerted = insertTodo(bob, now.addDays(3), QStringLiteral("alerted"));
    ToDo_Category::updateAlertIntervalWithIndex(*alerted, 2);
    ToDo *linked = insertTodo(bob, now.addDays(4), QStringLiteral("linked"));
    auto *link = context->insertNewObject<ToDoCalendarLink>(ToDoCalendarLink::EntityName);
    linked->setCalendarLink(link);
    ToDo *placed = insertTodo(bob, now.addDays(5), QStringLiteral("placed"));
    placed->setTodoLocation(insertLocation(QStringLiteral("Depot")));
    ToDo *everything = insertTodo(alice, now.addDays(6), QStringLiteral("everything"));
    ToDo_Category::updateRepeatIntervalWithIndex(*everything, 2);
    ToDo_Category::updateAlertIntervalWithIndex(*everything, 1);
    everything->setCalendarLink(context->insertNewObject<ToDoCalendarLink>(ToDoCalendarLink::EntityName));
    everything->setTodoLocation(insertLocation(QStringLiteral("Yard")));
    save();
    // Makes sure the records really have a repeat and an alert, so that a missing icon later
    // points to the row and not to the test data.
    ASSERT_TRUE(ToDo_Category::repeats(*repeating));
    ASSERT_FALSE(alerted->alert().isEmpty());

    MacAllTodosViewController browser(context);
    showBrowser(browser);
    QAbstractItemView *list = listOf(browser);
    ASSERT_NE(list, nullptr);
    auto *rows = qobject_cast<JournalRowDelegate *>(list->itemDelegate());
    ASSERT_NE(rows, nullptr);

    // Expected icon widths for one row. 0 means that the icon takes no room; a visible pin is 8
    // wide, the other three icons are 12.
    struct Case
    {
        const char *note;
        int location, repeat, alarm, calendar;
    };
    const Case cases[] = {
        {"plain", 0, 0, 0, 0},  {"repeating", 0, 12, 0, 0}, {"alerted", 0, 0, 12, 0},
        {"linked", 0, 0, 0, 12}, {"placed", 8, 0, 0, 0},     {"everything", 8, 12, 12, 12},
    };
    for (const Case &c : cases) {
        const QModelIndex index = rowOf(list, QString::fromLatin1(c.note));
        ASSERT_TRUE(index.isValid()) << c.note;
        // The delegate hands out the common cell type. The cast gives null if a to-do row were
        // filled into another kind of cell, which lacks these icons.
        auto *cell = dynamic_cast<TodoListCellView *>(rows->cellForIndex(index, fullRow(list, index)));
        ASSERT_NE(cell, nullptr) << c.note;
        EXPECT_EQ(cell->locationIconView()->width(), c.location) << c.note;
        EXPECT_EQ(cell->repeatImageView()->width(), c.repeat) << c.note;
        EXPECT_EQ(cell->alarmImageView()->width(), c.alarm) << c.note;
        EXPECT_EQ(cell->calendarImageView()->width(), c.calendar) << c.note;
        EXPECT_FALSE(cell->todoCompleteButton()->isChecked()) << c.note;
    }

    // A click on a row's check box ticks it (and starts the offer of a log).
    const QModelIndex index = rowOf(list, QStringLiteral("plain"));
    // In coordinates of the viewport, which is also where the click is sent.
    const QRect box = rows->checkBoxRect(list, index);
    ASSERT_TRUE(box.isValid());
    EXPECT_FALSE(box.contains(list->visualRect(index).center())) << "a click in the middle of a row only selects it";
    EXPECT_FALSE(rows->nameButtonRect(list, index).contains(list->visualRect(index).center()));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, box.center());
    // Asks the model and not the cell, so the click must have gone through to the data. It is read
    // before any events are processed, because a plain index is good only until the model changes
    // its rows.
    EXPECT_EQ(index.data(Qt::CheckStateRole).toInt(), Qt::Checked);
}

TEST_F(BrowserRowsTest, AfterARemovalTheSelectionMovesToTheRowThatTookItsPlaceOrTheOneAbove)
{
    // March holds three logs (newest first), February one.
    Log *m1 = insertLog(alice, day(2026, 3, 12), QStringLiteral("m1"));
    Log *m2 = insertLog(alice, day(2026, 3, 10), QStringLiteral("m2"));
    Log *m3 = insertLog(bob, day(2026, 3, 5), QStringLiteral("m3"));
    Log *f1 = insertLog(bob, day(2026, 2, 5), QStringLiteral("f1"));
    save();

    MacAllLogsViewController browser(context);
    showBrowser(browser);
    QAbstractItemView *list = listOf(browser);
    ASSERT_NE(list, nullptr);
    // Sets the current row and the selection together, replacing whatever was selected before.
    const auto select = [&](const QString &note) {
        list->selectionModel()->setCurrentIndex(rowOf(list, note),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    };
    // Takes the text after the last line break, so a row text ending in a new line with "m1" gives
    // "m1". With no row or several rows selected the result is empty and matches none of the
    // notes.
    const auto selected = [&] {
        const QModelIndexList rows = list->selectionModel()->selectedRows();
        return rows.size() == 1 ? rows.first().data().toString().section(QLatin1Char('\n'), -1) : QString();
    };
    // Deletes in the store and not in the list, so the selection has to follow from the list's own
    // reaction to the change. The record must not be used afterwards.
    const auto remove = [&](Log *log) {
        context->deleteObject(log);
        save();
        settle();
    };

    // A removed middle row hands the selection to the row above, even when another row held it.
    select(QStringLiteral("f1"));
    remove(m2);
    // m2 was row 1 of March. m3 slides up into row 1, yet the choice falls on row 0, which is m1.
    EXPECT_EQ(selected(), QStringLiteral("m1"));
    // A removed first row of a section hands it to the row that moved up into its place.
    remove(m1);
    // m1 was row 0 with nothing above it in March, so m3, now in row 0, is taken.
    EXPECT_EQ(selected(), QStringLiteral("m3"));
    // The only row of the last section: its section goes, and the last row of the section before is selected.
    remove(f1);
    // February is gone with f1, and March has m3 as its single and therefore last row.
    EXPECT_EQ(selected(), QStringLiteral("m3"));
    // The only row of the only section: nothing is left to select.
    remove(m3);
    EXPECT_TRUE(list->selectionModel()->selectedRows().isEmpty());
}

} // namespace
