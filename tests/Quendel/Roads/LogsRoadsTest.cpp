/*
 * Drives logs, to-dos, saved places, the report export and the log menu through the real windows,
 * from a fresh start to the rows, mail or file that come out. The fixture's helpers wrap the
 * toolbar's Add, the contact picker, the editor sheet and the row delegates; the tests chain them
 * by adding contacts, choosing a section, picking a contact, typing and saving. Results arrive in
 * later turns of the event loop, so the tests poll with a time limit before they check. The
 * location factory, mail opener and place-table hook are global settings, and what is installed
 * has to be taken out again.
 */
#include "ComputersFixture.h"

#include "Mac/Contacts/ContactDataCellView.h"
#include "Mac/Contacts/ContactsListRowView.h"
#include "Mac/Journal/CommonListCellView.h"
#include "Mac/Journal/JournalRowDelegate.h"
#include "Mac/Journal/TitlesSidebarController.h"

#include "QuendelKit/Entities/FieldFormatters.h"

#include "platform/mail/MailHandoff.h"
#include "platform/maps/Gazetteer.h"
#include "platform/maps/MapView.h"
#include "platform/maps/UserLocation.h"
#include "support/SlowDisk.h"
#include "support/WindowStillness.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTreeWidget>
#include <QUrlQuery>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>

using namespace roads;

namespace {

// The first address of a run waits for the table of places to be read: a second of work, many more on a busy
// machine running every test at once.
constexpr int PinWaitMs = 30000;

// Helpers that return a pointer report a failure with EXPECT and hand back null, because gtest's
// ASSERT macros need a void function. Their callers therefore check the pointer before using it.
class LogsRoadsTest : public RoadTest
{
protected:
    void SetUp() override
    {
        RoadTest::SetUp();
        // No location service: new places start without the user's position.
        platform::maps::UserLocationProvider::setFactory([](QObject *parent) {
            return std::make_unique<platform::maps::FixedLocationProvider>(parent);
        });
    }
    void TearDown() override
    {
        // The base class tears down first, while the fixed provider is still installed, and the
        // factory is reset after that; anything the teardown still does with locations cannot
        // reach another provider.
        RoadTest::TearDown();
        platform::maps::UserLocationProvider::setFactory(nullptr);
    }


    void addContact(const QString &first, const QString &last) { addContactThroughTheSheet(first, last); }

    // What newLocationForANewLog() got hold of. A null editor means the picker or the sheet did
    // not come; a null pane means the Location button's steps failed after that. The widgets
    // belong to the program, so nothing here deletes them.
    struct NewLocation
    {
        platform::ui::Sheet *editor = nullptr;
        QWidget *pane = nullptr;
    };
    NewLocation newLocationForANewLog();

    // The toolbar's Add in the section on show, then the contact in the picker: the editor's sheet.
    platform::ui::Sheet *addThroughThePicker(const QString &contact)
    {
        click(toolbarAddButton());
        QAbstractItemView *picker = nullptr;
        // Looks the picker up afresh on each poll, as it may not exist at the first one. A widget
        // of that name that is not an item view casts to null and keeps the wait going.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            const QList<QWidget *> found = widgetsNamed(QStringLiteral("Contacts to choose"));
            picker = found.isEmpty() ? nullptr : qobject_cast<QAbstractItemView *>(found.first());
            return picker != nullptr;
        }, 3000)) << windowsOnShow();
        if (!picker)
            return nullptr;
        clickRow(picker, contact);
        platform::ui::Sheet *sheet = nullptr;
        // The assignment inside the condition leaves the sheet in the variable when the wait ends,
        // or null after the three seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(window())) != nullptr; }, 3000));
        EXPECT_TRUE(widgetsNamed(QStringLiteral("Contacts to choose")).isEmpty()) << "the picker closes";
        return sheet;
    }

    // The editor's date set to the 15th of the month two months back, through its calendar.
    void pickOldDate(QWidget *editor)
    {
        click(widgetNamed<QPushButton>(QStringLiteral("Date"), editor));
        QCalendarWidget *calendar = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            // The button just clicked and the calendar it opens both answer to "Date", so the type
            // decides which of them is meant.
            const QList<QWidget *> found = widgetsNamed(QStringLiteral("Date"));
            for (QWidget *widget : found)
                if (auto *typed = qobject_cast<QCalendarWidget *>(widget))
                    calendar = typed;
            return calendar != nullptr;
        }, 3000));
        // The calendar widget keeps its days in an inner table view, which has no name to ask for
        // and is found by its type; the keys and the click have to go there.
        auto *days = calendar->findChild<QTableView *>();
        ASSERT_NE(days, nullptr);
        activateWindowOf(days);
        days->setFocus();
        // Each Page Up goes one month back, so from any day in March the calendar shows January.
        // The 15th of that month is at least 45 days old even when today is 1 March, well outside
        // the "Last Week" filter.
        QTest::keyClick(days, Qt::Key_PageUp);
        QTest::keyClick(days, Qt::Key_PageUp);
        settle();
        QModelIndex fifteenth;
        for (int r = 0; r < days->model()->rowCount() && !fifteenth.isValid(); ++r)
            for (int c = 0; c < days->model()->columnCount(); ++c)
                if (days->model()->index(r, c).data().toString() == QLatin1String("15"))
                    fifteenth = days->model()->index(r, c);
        ASSERT_TRUE(fifteenth.isValid());
        // Item views take mouse events on their viewport, and visualRect() gives the cell in the
        // viewport's coordinates.
        QTest::mouseClick(days->viewport(), Qt::LeftButton, {}, days->visualRect(fifteenth).center());
        settle();
    }

    void saveEditor(platform::ui::Sheet *sheet)
    {
        click(widgetNamed<QPushButton>(QStringLiteral("Save"), sheet));
        // A failed ASSERT here leaves this helper but not the test that called it, which then goes
        // on with the sheet still open.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
    }

    void clickFilter(QAbstractItemView *filters, const QString &text)
    {
        clickRow(filters, text);
    }

    // The contact picker of the toolbar's Add, on show.
    QAbstractItemView *openContactPicker()
    {
        // Does the first half of addThroughThePicker() and stops there, so that a test can look at
        // the picker's rows before it chooses one. Returns null when the picker does not come in
        // time.
        click(toolbarAddButton());
        QAbstractItemView *picker = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            const QList<QWidget *> found = widgetsNamed(QStringLiteral("Contacts to choose"));
            picker = found.isEmpty() ? nullptr : qobject_cast<QAbstractItemView *>(found.first());
            return picker != nullptr;
        }, 3000)) << windowsOnShow();
        return picker;
    }

    // The data cell a browser list draws the row holding `text` with.
    static CommonListCellView *cellOfRow(QAbstractItemView *list, const QString &text)
    {
        // The rows are painted by the delegate and are no widgets of their own, so the labels of a
        // row can be read only from the cell the delegate fills for it. Null when the list has
        // another delegate or no such row.
        auto *rows = qobject_cast<JournalRowDelegate *>(list->itemDelegate());
        const QModelIndex index = rowWithText(list, text);
        if (!rows || !index.isValid())
            return nullptr;
        QRect rect = list->visualRect(index);
        // Moves the left edge and leaves the right one in place: an item from x = 20 with a width
        // of 180 becomes a rectangle from 0 with a width of 200, so the cell is laid out across
        // the whole row.
        rect.setLeft(0);
        return rows->cellForIndex(index, rect);
    }

    // Clicks the contact-name button of the row holding `text`.
    static void clickNameButton(QAbstractItemView *list, const QString &text)
    {
        auto *rows = qobject_cast<JournalRowDelegate *>(list->itemDelegate());
        ASSERT_NE(rows, nullptr);
        const QModelIndex index = rowWithText(list, text);
        ASSERT_TRUE(index.isValid()) << rowTexts(list).join(QLatin1String(" | ")).toStdString();
        // Has to come before the button's rectangle is asked for, because scrolling moves the row,
        // and a click on a row outside the visible part would not hit it.
        list->scrollTo(index);
        // The button is part of the painted row, so its place comes from the delegate and the
        // click goes to the viewport at that point.
        const QRect button = rows->nameButtonRect(list, index);
        ASSERT_TRUE(button.isValid());
        activateWindowOf(list);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, button.center());
        settle();
    }
};

} // namespace

// Two logs that differ in title and age go in, and each filter is then judged by which of the two
// it leaves in the list.
TEST_F(LogsRoadsTest, LogsAreAddedForAChosenContactAndFilteredByTitleAndDate)
{
    start();
    addContact(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));
    // No log yet: the list gives way to its filler.
    EXPECT_TRUE(widgetsNamed(QStringLiteral("All Logs")).isEmpty());
    auto *filters = widgetNamed<QAbstractItemView>(QStringLiteral("Log filters"));
    ASSERT_NE(filters, nullptr) << namesStartingWith(QString()).join(QLatin1Char('|')).toStdString();
    // The date filters and the titles are offered before there is any log to filter.
    EXPECT_TRUE(rowWithText(filters, QStringLiteral("Last Week")).isValid());
    EXPECT_TRUE(rowWithText(filters, QStringLiteral("Phone")).isValid());

    // A log of today with the title "Phone", and an old one without a title.
    platform::ui::Sheet *editor = addThroughThePicker(QStringLiteral("Zoe Quill"));
    ASSERT_NE(editor, nullptr);
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Recent phone call"), false);
    pickFromPopover(editor, QStringLiteral("Title"), QStringLiteral("Titles"), QStringLiteral("Phone"));
    saveEditor(editor);
    editor = addThroughThePicker(QStringLiteral("Zoe Quill"));
    ASSERT_NE(editor, nullptr);
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Old meeting"), false);
    pickOldDate(editor);
    saveEditor(editor);

    // Looked up after the first save, since the list was not to be found while there was no log.
    auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("All Logs"));
    ASSERT_NE(logs, nullptr) << namesStartingWith(QString()).join(QLatin1Char('|')).toStdString();
    const auto listed = [&](const QString &text) { return rowWithText(logs, text).isValid(); };
    // Both rows have to be there before a filter is clicked; otherwise a row that is merely late
    // would look like one the filter removed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed(QStringLiteral("Recent phone call")) && listed(QStringLiteral("Old meeting")); }, 5000))
        << rowTexts(logs).join(QLatin1String(" | ")).toStdString();
    // The title's row counts its log.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return rowWithText(filters, QStringLiteral("Phone")).data(TitlesSidebarController::CountRole).toInt() == 1; },
        3000));

    // A picture for a person to look at, taken when the variable is set. Its value is the start of
    // the file name: "/tmp/a" gives "/tmp/a-logs.png".
    if (qEnvironmentVariableIsSet("QUENDEL_LOGS_SHOT"))
        window()->grab().save(qEnvironmentVariable("QUENDEL_LOGS_SHOT") + QStringLiteral("-logs.png"));

    clickFilter(filters, QStringLiteral("Last Week"));
    // Waits for the row that has to go, and looks at the one that has to stay after that. The
    // other way round, the check could pass on the list as it was before the click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listed(QStringLiteral("Old meeting")); }, 3000));
    EXPECT_TRUE(listed(QStringLiteral("Recent phone call")));

    clickFilter(filters, QStringLiteral("All"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed(QStringLiteral("Old meeting")); }, 3000));
    EXPECT_TRUE(listed(QStringLiteral("Recent phone call")));

    // "Old meeting" has the word in its notes but no title, so it must not show up here: these
    // filters go by the log's title, not by its text.
    clickFilter(filters, QStringLiteral("Meeting"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listed(QStringLiteral("Recent phone call")); }, 3000));
    EXPECT_FALSE(listed(QStringLiteral("Old meeting")));
    clickFilter(filters, QStringLiteral("Phone"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listed(QStringLiteral("Recent phone call")); }, 3000));
    EXPECT_FALSE(listed(QStringLiteral("Old meeting")));
}

TEST_F(LogsRoadsTest, AToDoIsAddedFromTheToDosSectionForAContactChosenInThePicker)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Alpha"));
    // With two contacts, the check for "Bob Beta" at the end fails if the picker's choice is
    // ignored and the first contact is taken.
    addContact(QStringLiteral("Bob"), QStringLiteral("Beta"));
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("ToDos"));
    // Add has to work while there is no to-do yet and nothing is selected.
    ASSERT_TRUE(toolbarAddButton()->isEnabled());
    platform::ui::Sheet *editor = addThroughThePicker(QStringLiteral("Bob Beta"));
    ASSERT_NE(editor, nullptr);
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Send the offer"), false);
    saveEditor(editor);
    auto *todos = widgetNamed<QAbstractItemView>(QStringLiteral("All ToDos"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(todos, QStringLiteral("Send the offer")).isValid(); }, 5000))
        << rowTexts(todos).join(QLatin1String(" | ")).toStdString();
    EXPECT_TRUE(rowWithText(todos, QStringLiteral("Send the offer")).data().toString().contains(QStringLiteral("Bob Beta")));
}

// A new log of a new contact, through the Logs section, with its Location button's "New Location" pane open.
LogsRoadsTest::NewLocation LogsRoadsTest::newLocationForANewLog()
{
    // Each step that fails returns what was reached so far, with the remaining pointers null; a
    // test that uses this needs to check the pane, not just the editor.
    start();
    addContact(QStringLiteral("Zoe"), QStringLiteral("Quill"));
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));
    NewLocation opened;
    opened.editor = addThroughThePicker(QStringLiteral("Zoe Quill"));
    if (!opened.editor)
        return opened;
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), opened.editor), QStringLiteral("Met at the office"), false);

    click(widgetNamed<QPushButton>(QStringLiteral("Location"), opened.editor));
    QPushButton *newLocation = nullptr;
    // The popover behind the Location button may take a moment, so its "New Location" button is
    // polled for like the picker.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("New Location"));
        newLocation = found.isEmpty() ? nullptr : qobject_cast<QPushButton *>(found.first());
        return newLocation != nullptr;
    }, 3000));
    if (!newLocation)
        return opened;
    click(newLocation);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("Location editor"));
        opened.pane = found.isEmpty() ? nullptr : found.first();
        return opened.pane != nullptr;
    }, 3000));
    return opened;
}

// Follows one place from the address typed in a log's editor to the log itself, the Map list and
// back to the Logs section by way of the pin's menu.
TEST_F(LogsRoadsTest, ANewSavedLocationIsMadeFromTheLogEditorAndShownInTheMapSection)
{
    const NewLocation opened = newLocationForANewLog();
    platform::ui::Sheet *editor = opened.editor;
    QWidget *pane = opened.pane;
    ASSERT_NE(editor, nullptr);
    ASSERT_NE(pane, nullptr);
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Location name"), pane), QStringLiteral("Office"), false);
    // The typed address is looked up and the pin goes there.
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Location address"), pane), QStringLiteral("Zurich"));
    auto *map = widgetNamed<platform::maps::MapView>(QStringLiteral("Location map"), pane);
    ASSERT_NE(map, nullptr);
    // The one annotation is the pin, and it appears once the address has been looked up. The long
    // limit covers the first reading of the table of places.
    ASSERT_TRUE(QTest::qWaitFor([&] { return map->annotations().size() == 1; }, PinWaitMs));
    // Accepts latitudes from 47.27 to 47.47, so a small change of the table's point for the town
    // does not break the test.
    EXPECT_NEAR(map->annotations().first().coordinate.latitude, 47.37, 0.1);
    if (qEnvironmentVariableIsSet("QUENDEL_LOGS_SHOT"))
        pane->window()->grab().save(qEnvironmentVariable("QUENDEL_LOGS_SHOT") + QStringLiteral("-location.png"));
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), pane));
    ASSERT_TRUE(QTest::qWaitFor([&] { return widgetsNamed(QStringLiteral("Location editor")).isEmpty(); }, 3000));

    // The log takes the new place as its location.
    bool shown = false;
    // A label has to be visible as well as carry the name, so one left hidden in the editor does
    // not count.
    for (QLabel *label : editor->findChildren<QLabel *>())
        shown = shown || (label->isVisible() && label->text() == QLatin1String("Office"));
    EXPECT_TRUE(shown);
    saveEditor(editor);

    // Asks anew each time, because the Map list may not exist until its section is shown. The
    // emptiness test comes first since first() must not be called on an empty list.
    const auto mapListed = [&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("Map List"));
        return !found.isEmpty() && rowWithText(qobject_cast<QAbstractItemView *>(found.first()), QStringLiteral("Office")).isValid();
    };
    // Chooses the section up to three times and waits up to three seconds after each. The result
    // of the wait is dropped on purpose; the ASSERT after the loop decides.
    for (int attempt = 0; attempt < 3 && !mapListed(); ++attempt) {
        chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Map"));
        (void)QTest::qWaitFor(mapListed, 3000);
    }
    ASSERT_TRUE(mapListed());

    // The place's pin offers its logs: "View Logs" opens the Logs section searched for the place's name.
    auto *mapList = qobject_cast<QAbstractItemView *>(widgetsNamed(QStringLiteral("Map List")).first());
    clickRow(mapList, QStringLiteral("Office"), true);
    auto *pinOptions = widgetNamed<QToolButton>(QStringLiteral("Pin Options"));
    ASSERT_NE(pinOptions, nullptr);
    // Having found the button is not enough: it has to be on show before it can be clicked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinOptions->isVisible(); }, 3000));
    click(pinOptions);
    choosePoppedUpItem(QStringLiteral("View Logs"));
    // Sections count from 0, so index 1 is Logs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->currentIndex() == 1; }, 3000));
    EXPECT_EQ(widgetNamed<QLineEdit>(QStringLiteral("Search"))->text(), QStringLiteral("Office"));
    auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("All Logs"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, QStringLiteral("Met at the office")).isValid(); }, 5000))
        << rowTexts(logs).join(QLatin1String(" | ")).toStdString();
}

// The system's table of places is read on the run's first address, which takes seconds on a slow disk: the
// window goes on answering while it is read, and the pin comes once it is.
TEST_F(LogsRoadsTest, TheRunsFirstAddressIsLookedUpWhileTheWindowGoesOnAnswering)
{
    // Holds back the reading of the table until released is set, which makes a slow disk out of
    // any machine. The hook has to be in place before the address is typed.
    quendel::test::SlowDisk slowDisk;
    platform::maps::Gazetteer::setSharedReadHookForTesting(slowDisk.hook());
    const NewLocation opened = newLocationForANewLog();
    ASSERT_NE(opened.pane, nullptr);
    // Started once the pane is open, so that the time taken by the start, the new contact and the
    // editor does not count.
    quendel::test::WindowStillness stillness;
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Location address"), opened.pane), QStringLiteral("Zurich"));
    // Keeps the event loop running for 1500 ms while the read is held back. A window that waited
    // for the read would stand still about that long, above the 1000 ms allowed below.
    QTest::qWait(1500);
    slowDisk.released = true;
    // The measurement ends right after the release, so the wait for the pin does not go into it.
    const qint64 longestStill = stillness.stop();
    auto *map = widgetNamed<platform::maps::MapView>(QStringLiteral("Location map"), opened.pane);
    ASSERT_NE(map, nullptr);
    // The result is kept in a variable so that the hook can be removed before the ASSERT on it can
    // leave the test; the hook must not outlive the local slowDisk.
    const bool pinned = QTest::qWaitFor([&] { return map->annotations().size() == 1; }, PinWaitMs);
    platform::maps::Gazetteer::setSharedReadHookForTesting({});
    EXPECT_LT(longestStill, 1000) << "the window stood still while the table of places was read";
    ASSERT_TRUE(pinned);
    EXPECT_NEAR(map->annotations().first().coordinate.latitude, 47.37, 0.1);
}

// Gives each of two contacts a log whose note names its owner, so the exported text itself shows
// whose logs were taken.
TEST_F(LogsRoadsTest, AReportOfSelectedContactsTakesThemFromThePicker)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Alpha"));
    addContact(QStringLiteral("Bob"), QStringLiteral("Beta"));
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));
    for (const QString &name : {QStringLiteral("Ann Alpha"), QStringLiteral("Bob Beta")}) {
        platform::ui::Sheet *editor = addThroughThePicker(name);
        ASSERT_NE(editor, nullptr);
        typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Log of ") + name, false);
        saveEditor(editor);
    }

    chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Export Report…"));
    QWidget *pane = widgetNamed(QStringLiteral("Export Report"));
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pane));
    auto *contacts = widgetNamed<QComboBox>(QStringLiteral("Export contacts"), pane);
    ASSERT_NE(contacts, nullptr);
    activateWindowOf(contacts);
    contacts->setFocus(Qt::TabFocusReason);
    // Goes down the entries with the keyboard as a user would. The count bounds the loop, so a
    // missing entry ends in the ASSERT below and not in an endless loop.
    for (int i = 0; i < contacts->count() && contacts->currentText() != QLatin1String("Selected Contacts"); ++i)
        QTest::keyClick(contacts, Qt::Key_Down);
    ASSERT_EQ(contacts->currentText(), QStringLiteral("Selected Contacts"));
    settle();

    auto *choose = widgetNamed<QPushButton>(QStringLiteral("Choose contacts"), pane);
    ASSERT_NE(choose, nullptr);
    // The button tells the state of the choice: "None" before, and "Selected 1 Contact" after one
    // row is clicked.
    EXPECT_EQ(choose->text(), QStringLiteral("None"));
    click(choose);
    QAbstractItemView *picker = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("Contacts to choose"));
        picker = found.isEmpty() ? nullptr : qobject_cast<QAbstractItemView *>(found.first());
        return picker != nullptr;
    }, 3000));
    clickRow(picker, QStringLiteral("Bob Beta"));
    if (qEnvironmentVariableIsSet("QUENDEL_LOGS_SHOT"))
        picker->window()->grab().save(qEnvironmentVariable("QUENDEL_LOGS_SHOT") + QStringLiteral("-picker.png"));
    // Read while the picker is still open, so the choice has to take effect at the click and not
    // when the picker closes.
    EXPECT_EQ(choose->text(), QStringLiteral("Selected 1 Contact"));
    // This picker stays open after a click, unlike the one behind Add, so it is closed with
    // Escape.
    QTest::keyClick(picker->window(), Qt::Key_Escape);
    settle();

    auto *exportButton = widgetNamed<QPushButton>(QStringLiteral("Export"), pane);
    click(exportButton);
    const QDir documents(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    // The name is matched by its beginning because the rest is not known here. Exactly one match
    // is expected, so the documents folder must hold no earlier export.
    ASSERT_TRUE(QTest::qWaitFor([&] { return documents.entryList({QStringLiteral("QuendelData_*")}, QDir::Files).size() == 1; }, 10000));
    // The file can be there before its content is complete, so the test also waits for the Export
    // button to be enabled before it reads.
    ASSERT_TRUE(QTest::qWaitFor([&] { return exportButton->isEnabled(); }, 5000));
    QFile csv(documents.filePath(documents.entryList({QStringLiteral("QuendelData_*")}, QDir::Files).first()));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(csv.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("Log of Bob Beta"))) << text.toStdString();
    // The absence of the other contact's log is what tells this report from one of all contacts.
    EXPECT_FALSE(text.contains(QStringLiteral("Log of Ann Alpha"))) << text.toStdString();
}

// Adds a place in the preferences, renames it there, and then looks for the new name in the Map
// section, so the edit has to reach the store and not just the sheet.
TEST_F(LogsRoadsTest, SavedPlacesAreAddedAndEditedInTheManageDataList)
{
    start();
    QWidget *preferences = openPreferencesPane(QStringLiteral("Manage Data"));
    ASSERT_NE(preferences, nullptr);
    click(widgetNamed<QPushButton>(QStringLiteral("Locations…"), preferences));
    // This sheet lies over the Preferences window, so it is asked for there and not over the main
    // window.
    platform::ui::Sheet *sheet = sheetOver(preferences);
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));

    // "Add" shows the location editor in the sheet; the typed address puts the pin; Done lists the place.
    click(widgetNamed<QPushButton>(QStringLiteral("Add"), sheet));
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Location name"), sheet), QStringLiteral("Warehouse"), false);
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Location address"), sheet), QStringLiteral("Bern"));
    auto *map = widgetNamed<platform::maps::MapView>(QStringLiteral("Location map"), sheet);
    ASSERT_NE(map, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return map->annotations().size() == 1; }, PinWaitMs));
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), sheet));
    auto *list = widgetNamed<QTreeWidget>(QStringLiteral("Location"), sheet);
    ASSERT_NE(list, nullptr);
    // The editor's Done goes back to the list in the same sheet, which now has one row: the name
    // in column 0 and the address as typed in column 1.
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("Warehouse"));
    EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("Bern"));

    // Its disclosure button edits it: the editor shows what is stored.
    click(widgetNamed<QToolButton>(QStringLiteral("Edit Warehouse"), sheet));
    auto *name = widgetNamed<QLineEdit>(QStringLiteral("Location name"), sheet);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), QStringLiteral("Warehouse"));
    // No wait here, unlike after typing an address: the pin has to be there as soon as the editor
    // opens on a stored place.
    EXPECT_EQ(widgetNamed<platform::maps::MapView>(QStringLiteral("Location map"), sheet)->annotations().size(), 1);
    // Selects the old name so that typing replaces it; without this the new text would be added to
    // "Warehouse".
    QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(name, QStringLiteral("Depot"));
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), sheet));
    // The list is looked up again after the editor has closed, so the test does not count on the
    // widget from before still being the one shown.
    list = widgetNamed<QTreeWidget>(QStringLiteral("Location"), sheet);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("Depot"));
    // The first Done closed the editor; this one belongs to the list and closes the sheet.
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), sheet));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(preferences); }, 5000));
    preferences->close();

    // Looks for "Depot", the name after the edit, so a Map list still showing "Warehouse" does not
    // pass.
    const auto mapListed = [&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("Map List"));
        return !found.isEmpty() && rowWithText(qobject_cast<QAbstractItemView *>(found.first()), QStringLiteral("Depot")).isValid();
    };
    for (int attempt = 0; attempt < 3 && !mapListed(); ++attempt) {
        chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Map"));
        (void)QTest::qWaitFor(mapListed, 3000);
    }
    EXPECT_TRUE(mapListed());
}

TEST_F(LogsRoadsTest, ARightClickedLogIsGivenToAnotherContactThroughThePicker)
{
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Alpha"));
    addContact(QStringLiteral("Bob"), QStringLiteral("Beta"));
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));
    // Both logs start with the same contact, so afterwards it can be seen that one of them moved
    // and the other stayed.
    for (const QString &note : {QStringLiteral("First visit"), QStringLiteral("Second visit")}) {
        platform::ui::Sheet *editor = addThroughThePicker(QStringLiteral("Ann Alpha"));
        ASSERT_NE(editor, nullptr);
        typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), note, false);
        saveEditor(editor);
    }
    auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("All Logs"));
    ASSERT_NE(logs, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, QStringLiteral("Second visit")).isValid(); }, 5000));

    // The first log is selected; the right-click on the second acts on the second and selects it.
    clickRow(logs, QStringLiteral("First visit"));
    // An index is good only until the model changes, so this one serves up to the check of the
    // current row; after the reassignment the rows are found again by their text.
    const QModelIndex second = rowWithText(logs, QStringLiteral("Second visit"));
    const QPoint at = logs->visualRect(second).center();
    // The context-menu event is sent straight to the viewport. It carries the point twice, in the
    // viewport's coordinates to find the row and in screen coordinates for the menu.
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, logs->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(logs->viewport(), &rightClick);
    settle();
    EXPECT_EQ(logs->selectionModel()->currentIndex(), second);
    QMenu *menu = nullptr;
    // An open menu is a window of its own, so it is searched for among the top-level widgets, by
    // type, visibility and accessible name.
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *shown = qobject_cast<QMenu *>(top); shown && shown->isVisible() && shown->accessibleName() == QLatin1String("Log menu"))
            menu = shown;
    ASSERT_NE(menu, nullptr);
    QAction *reassign = nullptr;
    for (QAction *action : menu->actions())
        if (action->text() == QLatin1String("Reassign"))
            reassign = action;
    ASSERT_NE(reassign, nullptr);
    ASSERT_TRUE(reassign->isEnabled());
    // Triggering the action runs its command but does not close the menu, so that follows by hand;
    // a menu left open would be in the way of the picker.
    reassign->trigger();
    menu->close();
    settle();

    QAbstractItemView *picker = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("Contacts to choose"));
        picker = found.isEmpty() ? nullptr : qobject_cast<QAbstractItemView *>(found.first());
        return picker != nullptr;
    }, 3000));
    clickRow(picker, QStringLiteral("Bob Beta"));
    EXPECT_TRUE(widgetsNamed(QStringLiteral("Contacts to choose")).isEmpty());
    // Waits for the new owner's name in the row, as the list follows the change a little later.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return rowWithText(logs, QStringLiteral("Second visit")).data().toString().contains(QStringLiteral("Bob Beta"));
    }, 5000)) << rowTexts(logs).join(QLatin1String(" | ")).toStdString();
    EXPECT_TRUE(rowWithText(logs, QStringLiteral("First visit")).data().toString().contains(QStringLiteral("Ann Alpha")));

    // The add button afterwards makes a new log, and leaves the reassigned one alone.
    platform::ui::Sheet *editor = addThroughThePicker(QStringLiteral("Ann Alpha"));
    ASSERT_NE(editor, nullptr);
    click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), editor));
    // Picking a contact for a new log uses the same kind of picker as "Reassign". Had the
    // reassignment stayed pending, this choice would have given the second log back to Ann.
    EXPECT_TRUE(rowWithText(logs, QStringLiteral("Second visit")).data().toString().contains(QStringLiteral("Bob Beta")));
}

// Takes the mail the program hands to the desktop and reads the subject and body back out of its
// address.
TEST_F(LogsRoadsTest, TheLogMenuEmailsTheRightClickedLog)
{
    QList<QUrl> opened;
    platform::mail::MailHandoff::shared().setCommandName(QString());
    platform::mail::setUrlOpener([&](const QUrl &url) {
        opened << url;
        return true;
    });
    // Undoes the mail settings in its destructor, so they are also restored when a failed ASSERT
    // leaves the test early. It is declared after opened and so destroyed before it, which keeps
    // the opener from outliving the list it writes to.
    struct Restore
    {
        ~Restore()
        {
            platform::mail::setUrlOpener({});
            platform::mail::MailHandoff::shared().setCommandName(platform::mail::MailHandoff::defaultCommandName());
        }
    } restore;
    start();
    addContact(QStringLiteral("Ann"), QStringLiteral("Alpha"));
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));
    platform::ui::Sheet *editor = addThroughThePicker(QStringLiteral("Ann Alpha"));
    ASSERT_NE(editor, nullptr);
    // The characters are chosen to be awkward: an "&" left unescaped in the address would end the
    // body after "Tea ", and "<cake>" would vanish if it were read as a tag.
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Tea & <cake>"), false);
    saveEditor(editor);
    auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("All Logs"));
    ASSERT_NE(logs, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, QStringLiteral("Tea & <cake>")).isValid(); }, 5000));

    const QPoint at = logs->visualRect(rowWithText(logs, QStringLiteral("Tea & <cake>"))).center();
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, logs->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(logs->viewport(), &rightClick);
    settle();
    QMenu *menu = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *shown = qobject_cast<QMenu *>(top); shown && shown->isVisible() && shown->accessibleName() == QLatin1String("Log menu"))
            menu = shown;
    ASSERT_NE(menu, nullptr);
    QAction *email = nullptr;
    for (QAction *action : menu->actions())
        if (action->text() == QLatin1String("Email"))
            email = action;
    ASSERT_NE(email, nullptr);
    ASSERT_TRUE(email->isEnabled());
    email->trigger();
    menu->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.isEmpty(); }, 5000));
    const QUrlQuery query(opened.first());
    // The contact's name is part of the subject, so this also shows that the mail was made for the
    // log under the pointer.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("Quendel Log - Ann Alpha"));
    // The note goes out as the user's text, not as markup (a tag-like word survives the trip through HTML).
    EXPECT_TRUE(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded).contains(QStringLiteral("Note: Tea & <cake>")))
        << query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded).toStdString();
}

// Looks inside the painted rows, first the picker's and then the log list's, and ends by clicking
// the name in a log's row.
TEST_F(LogsRoadsTest, LogRowsShowTheContactAndItsNameButtonOpensTheContactsLogs)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Anna"), QStringLiteral("Keller"),
                              {{QStringLiteral("Company"), QStringLiteral("Keller GmbH"), false}});
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));

    // The picker shows the name over the company, not run together.
    QAbstractItemView *picker = openContactPicker();
    ASSERT_NE(picker, nullptr);
    // Grabbing the viewport makes the delegate paint its rows now, which fills the cell read
    // below. There is just one contact, so the cell holds her row whichever was painted last.
    picker->viewport()->grab();
    auto *pickerRows = dynamic_cast<ContactsListRowDelegate *>(picker->itemDelegate());
    ASSERT_NE(pickerRows, nullptr);
    ContactDataCellView *contactCell = pickerRows->cell();
    EXPECT_EQ(contactCell->contactName()->text(), QStringLiteral("Anna Keller"));
    EXPECT_EQ(contactCell->companyName()->text(), QStringLiteral("Keller GmbH"));
    // The lower edge of the name must not pass the upper edge of the company, so the two lines
    // cannot overlap.
    EXPECT_LE(contactCell->contactName()->geometry().bottom(), contactCell->companyName()->geometry().top());
    // Asks whether the label would show if the cell did, so the answer does not depend on the cell
    // being on screen itself. The centred name must stay off when there is a company line.
    EXPECT_FALSE(contactCell->centeredContactName()->isVisibleTo(contactCell));
    clickRow(picker, QStringLiteral("Anna Keller"));
    // The second half of addThroughThePicker(), written out because the picker is already open
    // here.
    platform::ui::Sheet *editor = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (editor = sheetOver(window())) != nullptr; }, 3000));
    typeInto(widgetNamed<QPlainTextEdit>(QStringLiteral("Notes"), editor), QStringLiteral("Met at the fair"), false);
    pickFromPopover(editor, QStringLiteral("Title"), QStringLiteral("Titles"), QStringLiteral("Phone"));
    saveEditor(editor);

    auto *logs = widgetNamed<QAbstractItemView>(QStringLiteral("All Logs"));
    ASSERT_NE(logs, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(logs, QStringLiteral("Met at the fair")).isValid(); }, 5000));
    if (qEnvironmentVariableIsSet("QUENDEL_LOGS_SHOT"))
        window()->grab().save(qEnvironmentVariable("QUENDEL_LOGS_SHOT") + QStringLiteral("-log-rows.png"));
    CommonListCellView *cell = cellOfRow(logs, QStringLiteral("Met at the fair"));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->nameButton()->text(), QStringLiteral("Anna Keller"));
    EXPECT_EQ(cell->textField()->text(), QStringLiteral("Phone"));
    // Only the beginning is compared, so the text may go on after the date.
    EXPECT_TRUE(cell->dateTextField()->text().startsWith(DateFormatter::mediumDate(QDateTime::currentDateTime())))
        << cell->dateTextField()->text().toStdString();
    EXPECT_FALSE(cell->imageView()->pixmap().isNull());

    // The name button opens the contact's page on its Logs.
    clickNameButton(logs, QStringLiteral("Met at the fair"));
    QAbstractItemView *contactLogs = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // More than one widget can be called "Logs", so the search takes a visible one that is an
        // item view, and the wait goes on until the log is listed in it.
        for (QWidget *found : widgetsNamed(QStringLiteral("Logs")))
            if (found->isVisible() && qobject_cast<QAbstractItemView *>(found))
                contactLogs = qobject_cast<QAbstractItemView *>(found);
        return contactLogs && rowWithText(contactLogs, QStringLiteral("Met at the fair")).isValid();
    }, 5000)) << windowsOnShow();
    // The section's own list has to be off the screen, which shows that the click led to the
    // contact's page and did not just select the row.
    EXPECT_FALSE(logs->isVisible());
}
