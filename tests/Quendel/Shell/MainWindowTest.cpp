/*
 * Tests section switching at two levels and then the parts around it. SectionSwitcher works
 * without a window: planSelection() judges a switch against the current index, so it comes before
 * present(), which stores the new index and describes the toolbar and search field. MainWindow
 * carries a switch out, getting its controllers from a section factory and announcing the result
 * by signals that the tests record with spies. TestSection is the controller used there and counts
 * its own set-up. The remaining tests cover popovers, the delete command, minimum sizes and the
 * placing of the filler text.
 */
#include "Mac/Shell/MainWindow.h"
#include "Mac/Shell/MainWindowManagerViewController.h"
#include "Mac/Shell/SectionSwitcher.h"

#include "platform/ui/CommandRouter.h"
#include "platform/ui/Popover.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// A section's index is its place in this table, so reordering the rows changes what an index means
// everywhere else.
TEST(SectionSwitcher, SectionTable)
{
    const QList<SectionInfo> &table = SectionSwitcher::sections();
    ASSERT_EQ(table.size(), 5);
    const QStringList titles = {"Contacts", "Logs", "ToDos", "Files", "Map"};
    const QStringList controllers = {"MacContactsViewController", "MacAllLogsViewController",
                                     "MacAllTodosViewController", "MacAllFilesViewController", "MacMapViewController"};
    const QStringList controllerTitles = {"Quendel - Contacts", "Quendel - Logs", "Quendel - Todos", "Quendel - Files",
                                          "Map View"};
    const QStringList placeholders = {"Search Contacts", "Search Logs", "Search ToDos", "Search Files", "Search Map"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(table[i].index, i);
        EXPECT_EQ(table[i].sidebarTitle, titles[i]);
        EXPECT_EQ(table[i].controllerClass, controllers[i]);
        EXPECT_EQ(table[i].interfaceFile, controllers[i]);
        EXPECT_EQ(table[i].controllerTitle, controllerTitles[i]);
        EXPECT_EQ(table[i].searchPlaceholder, placeholders[i]);
        // Contacts, index 0, is the one section whose search is not normalised; Map, index 4, is
        // the one without an Add item.
        EXPECT_EQ(table[i].normalisesSearch, i != 0);
        EXPECT_EQ(table[i].showsAddItem, i != 4);
    }
    // An index outside the table gives null, so a caller has to check the result. -1 is also the
    // switcher's index before its first switch.
    EXPECT_EQ(SectionSwitcher::section(5), nullptr);
    EXPECT_EQ(SectionSwitcher::section(-1), nullptr);
}

// The plan depends on what present() stored last. An index of -1 means that no section has been
// shown, which makes the next switch the first one.
TEST(SectionSwitcher, FirstSwitchSelectsRowOneLaterAfterTheIndexAndTheSameSectionDoesNothing)
{
    SectionSwitcher switcher;
    EXPECT_EQ(switcher.currentIndex(), -1);

    // The first switch selects row 1 after 0.1 s whatever the index.
    SectionSwitcher::Selection first = switcher.planSelection(3);
    EXPECT_FALSE(first.ignored);
    EXPECT_EQ(first.sidebarRow, 1);
    EXPECT_EQ(first.sidebarDelayMs, 100);
    EXPECT_FALSE(first.leavingContacts);
    // The plan for section 3 is not carried out. present() alone decides the current section,
    // which is why planning 0 is ignored next.
    switcher.present(0);

    EXPECT_TRUE(switcher.planSelection(0).ignored);
    SectionSwitcher::Selection later = switcher.planSelection(2);
    // Sidebar rows run one ahead of the section indexes, so index 2 becomes row 3.
    EXPECT_EQ(later.sidebarRow, 3);
    EXPECT_EQ(later.sidebarDelayMs, 0);
    EXPECT_TRUE(later.leavingContacts);
    switcher.present(2);
    // Section 2 is on show by now, and leavingContacts holds just for a switch away from index 0.
    EXPECT_FALSE(switcher.planSelection(4).leavingContacts);
}

// Runs all cases through one switcher, so the remembered searches must survive the switches
// between sections.
TEST(SectionSwitcher, PresentationOfEachSection)
{
    SectionSwitcher switcher;
    switcher.setRememberedSearch(1, QStringLiteral("foo"));
    switcher.setRememberedSearch(0, QStringLiteral("Ann"));

    struct Case
    {
        int index;
        bool groupSelected;
        bool addShown;
        SectionSwitcher::AddFace face;
        QString tooltip;
        QString search;
    };
    // The second and third cases both have a group selected. That turns the Add item into Edit in
    // Contacts but leaves it as Add in Logs.
    const Case cases[] = {
        {0, false, true, SectionSwitcher::AddFace::Add, QString(), QStringLiteral("Ann")},
        {0, true, true, SectionSwitcher::AddFace::Edit, QString(), QStringLiteral("Ann")},
        {1, true, true, SectionSwitcher::AddFace::Add, QStringLiteral("Add new Logs by selecting a contact"),
         QStringLiteral("foo")},
        {2, false, true, SectionSwitcher::AddFace::Add, QStringLiteral("Add new ToDos by selecting a contact"), ""},
        {3, false, true, SectionSwitcher::AddFace::Add, QStringLiteral("Add Files to your contacts"), ""},
        {4, false, false, SectionSwitcher::AddFace::None, QString(), ""},
    };
    for (const Case &c : cases) {
        // The selected group must be set before present(), which reads it to choose the face of
        // the Add item.
        switcher.setGroupSelected(c.groupSelected);
        const SectionSwitcher::Presentation p = switcher.present(c.index);
        EXPECT_EQ(switcher.currentIndex(), c.index);
        EXPECT_TRUE(p.showsSection);
        EXPECT_EQ(p.addItemShown, c.addShown) << c.index;
        EXPECT_EQ(p.addFace, c.face) << c.index;
        EXPECT_EQ(p.addToolTip, c.tooltip) << c.index;
        EXPECT_EQ(p.searchText, c.search) << c.index;
        EXPECT_FALSE(p.searchText.isNull()) << c.index; // "" rather than nothing
        EXPECT_EQ(p.searchPlaceholder, SectionSwitcher::section(c.index)->searchPlaceholder);
    }

    // An index above 4 is stored and shows nothing.
    const SectionSwitcher::Presentation beyond = switcher.present(7);
    EXPECT_FALSE(beyond.showsSection);
    EXPECT_EQ(switcher.currentIndex(), 7);

    switcher.clearRememberedSearches();
    // A null text means that nothing is remembered, whereas present() turns the same state into an
    // empty text for the search field.
    EXPECT_TRUE(switcher.rememberedSearch(0).isNull());
}

// A section that counts its set-up and answers Delete while its list has a current row.
class TestSection : public MainWindowManagerViewController
{
public:
    explicit TestSection(const QString &name) : MainWindowManagerViewController(name, nullptr) {}

    int loads = 0;
    int awakes = 0;
    QStringList calls;
    // Null until loadView() has run.
    QListWidget *list = nullptr;
    // A QPointer becomes null when the popover is deleted, so importContactsPopover() cannot hand
    // out a pointer to a popover that is gone.
    QPointer<platform::ui::Popover> importPopover;
    // Set to false for the Map, which makes the command router pass the section over.
    bool answersDelete = true;

    void awakeFromNib() override { ++awakes; }
    // The check for null covers a call that comes before loadView(). Row -1 means that no row is
    // current.
    bool validateMenuItem(QAction *) override { return list && list->currentRow() >= 0; }
    void performDelete(QObject *) override { calls << "delete:"; }
    void popoverDidClose(platform::ui::Popover *) override { calls << "popoverDidClose:"; }
    platform::ui::Popover *importContactsPopover() const override { return importPopover; }

protected:
    void loadView() override
    {
        ++loads;
        // Installing the layout on the section makes the list its child, so the section deletes
        // the list.
        auto *layout = new QVBoxLayout(this);
        list = new QListWidget;
        list->addItems({QStringLiteral("one"), QStringLiteral("two")});
        layout->addWidget(list);
    }
    bool handlesDeleteCommand() const override { return answersDelete; }
};

// Gives each test a visible window whose factory builds Contacts and Map as TestSection and leaves
// the other sections unbuilt.
class MainWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.setSectionFactory([this](int index) -> MainWindowManagerViewController * {
            // Counts the factory calls for each section, so a test can tell a kept controller from
            // one built again. The array has five places, so an index above 4 must not reach the
            // factory.
            ++created[index];
            if (index == SectionSwitcher::Contacts) {
                contacts = new TestSection(QStringLiteral("MacContactsViewController"));
                return contacts;
            }
            if (index == SectionSwitcher::Map) {
                map = new TestSection(QStringLiteral("MacMapViewController"));
                map->answersDelete = false;
                return map;
            }
            return nullptr; // not built yet
        });
        window.resize(1300, 800);
        window.show();
    }

    MainWindow window;
    int created[5] = {0, 0, 0, 0, 0};
    // Null until the window first asks the factory for this section, so a test has to switch to it
    // before using the pointer.
    TestSection *contacts = nullptr;
    TestSection *map = nullptr;
};

// A switch within the first tenth of a second must not be undone by the launch's late sidebar mark, which
// would select Contacts in the sidebar and so take the user back there.
TEST_F(MainWindowTest, ASwitchRightAfterLaunchIsNotUndoneByTheDelayedSidebarMark)
{
    QSignalSpy rows(&window, &MainWindow::sidebarRowSelectionRequested);
    window.selectItemAtIndex(0);
    window.selectItemAtIndex(1);
    // Well past the 100 ms of the first switch's mark, so a late mark for Contacts would have
    // arrived by now. The one mark expected is row 2, for section 1.
    QTest::qWait(300);
    EXPECT_EQ(window.currentIndex(), 1);
    ASSERT_EQ(rows.count(), 1);
    EXPECT_EQ(rows.takeFirst().at(0).toInt(), 2);
}

// The launch's sidebar mark comes a tenth of a second after the window. A field the user began typing in by
// then keeps the keyboard: the sidebar taking it would end the editing and catch the next keys. Anything else,
// and every later switch's mark, gives the keyboard to the sidebar as before.
TEST_F(MainWindowTest, TheLaunchsLateSidebarMarkLeavesTheKeyboardWithAFieldBeingTyped)
{
    struct Case {
        const char *name;
        bool field;     // a text field in the section has the keyboard when the mark comes
        bool readOnly;
        bool takesKeyboard;
    };
    for (const Case &c : {Case{"nothing typed in", false, false, true}, Case{"a field being typed in", true, false, false},
                          Case{"a read-only field", true, true, true}}) {
        SCOPED_TRACE(c.name);
        // Each case needs a window of its own, because the delayed mark belongs to a window's
        // first switch.
        MainWindow fresh;
        TestSection *section = nullptr;
        fresh.setSectionFactory([&](int index) -> MainWindowManagerViewController * {
            // The assignment keeps the new section for the test and returns it to the window in
            // one expression; other sections get null.
            return index == SectionSwitcher::Contacts ? (section = new TestSection(QStringLiteral("Contacts"))) : nullptr;
        });
        fresh.resize(1300, 800);
        fresh.show();
        QSignalSpy rows(&fresh, &MainWindow::sidebarRowSelectionRequested);
        fresh.selectItemAtIndex(0);
        ASSERT_NE(section, nullptr);
        if (c.field) {
            auto *field = new QLineEdit(section);
            field->setReadOnly(c.readOnly);
            field->show();
            // The field gets the focus after the switch but before the event loop runs, so it has
            // the keyboard before the mark can come.
            field->setFocus();
        }
        ASSERT_TRUE(rows.wait(1000));
        EXPECT_EQ(rows.at(0).at(0).toInt(), 1);
        // The signal's first argument is the row, and the second says whether the sidebar takes
        // the keyboard. A read-only field cannot be typed in, so it does not hold the keyboard
        // back.
        EXPECT_EQ(rows.at(0).at(1).toBool(), c.takesKeyboard);
    }

    // A later switch follows the user's own choice of section: its mark takes the keyboard, field or not.
    QSignalSpy rows(&window, &MainWindow::sidebarRowSelectionRequested);
    // The fixture's window has not switched yet. Its first, delayed mark has to pass before the
    // next switch counts as a later one.
    window.selectItemAtIndex(0);
    ASSERT_TRUE(rows.wait(1000));
    auto *field = new QLineEdit(contacts);
    field->show();
    field->setFocus();
    window.selectItemAtIndex(1);
    ASSERT_TRUE(rows.wait(1000));
    // The first mark is still in the spy, so the later one is read with last().
    EXPECT_TRUE(rows.last().at(1).toBool());
}

// Follows Contacts through being built, hidden and shown again. A controller is made, loaded and
// awakened once and then kept, so its state lasts across switches.
TEST_F(MainWindowTest, SwitchingShowsOneSectionAtATimeAndKeepsEachController)
{
    QSignalSpy presented(&window, &MainWindow::sectionPresented);
    QSignalSpy reloads(&window, &MainWindow::sidebarReloadRequested);
    QSignalSpy rows(&window, &MainWindow::sidebarRowSelectionRequested);
    EXPECT_EQ(window.currentIndex(), -1);
    EXPECT_EQ(window.currentView()->objectName(), QStringLiteral("placeholderView"));

    window.selectItemAtIndex(0);
    ASSERT_NE(contacts, nullptr);
    EXPECT_EQ(window.currentIndex(), 0);
    EXPECT_EQ(window.currentView(), contacts);
    EXPECT_TRUE(contacts->isVisible());
    EXPECT_EQ(contacts->loads, 1);
    EXPECT_EQ(contacts->awakes, 1);
    EXPECT_GE(contacts->minimumWidth(), MainWindow::SectionMinimumWidth);
    // The first sidebar selection waits 0.1 s.
    EXPECT_EQ(rows.count(), 0);
    ASSERT_TRUE(rows.wait(1000));
    // takeFirst() also removes the mark, so the counts further down start from zero again.
    EXPECT_EQ(rows.takeFirst().at(0).toInt(), 1);

    // A section not built yet shows an empty page of its own.
    window.selectItemAtIndex(2);
    MainWindowManagerViewController *todos = window.sectionController(2);
    ASSERT_NE(todos, nullptr);
    EXPECT_EQ(todos->objectName(), QStringLiteral("MacAllTodosViewController"));
    EXPECT_EQ(todos->windowTitle(), QStringLiteral("Quendel - Todos"));
    EXPECT_EQ(window.currentView(), todos);
    EXPECT_FALSE(contacts->isVisible());
    // A later mark has no set delay, but it may still come through the event loop, so the count is
    // polled.
    QTRY_COMPARE(rows.count(), 1);
    EXPECT_EQ(rows.takeFirst().at(0).toInt(), 3);

    window.selectItemAtIndex(0);
    EXPECT_EQ(window.currentView(), contacts);
    // Coming back to Contacts must reuse the kept controller; a second factory call, load or
    // awakening would show in these counts.
    EXPECT_EQ(created[0], 1);
    EXPECT_EQ(contacts->loads, 1);
    EXPECT_EQ(contacts->awakes, 1);

    // The section on show again: no reselection, no reload, no change of the search field.
    const int presentedBefore = presented.count();
    const int reloadsBefore = reloads.count();
    window.selectItemAtIndex(0);
    // Lets queued work run, so that a mark caused by the ignored switch would be counted below.
    QCoreApplication::processEvents();
    EXPECT_EQ(presented.count(), presentedBefore);
    EXPECT_EQ(reloads.count(), reloadsBefore);
    EXPECT_EQ(rows.count(), 1); // only the switch back to Contacts
}

TEST_F(MainWindowTest, SearchTextAndToolbarStateComeWithEachSwitch)
{
    QSignalSpy presented(&window, &MainWindow::sectionPresented);
    // Set on the window's own switcher before the switch, because the remembered text is read when
    // the section is presented.
    window.switcher().setRememberedSearch(SectionSwitcher::Logs, QStringLiteral("foo"));
    window.selectItemAtIndex(1);
    window.selectItemAtIndex(4);
    ASSERT_EQ(presented.count(), 2);
    // The spy stores signal arguments as QVariant, so the presentation has to be taken out by its
    // type.
    const auto logs = presented.at(0).at(0).value<SectionSwitcher::Presentation>();
    const auto mapPresentation = presented.at(1).at(0).value<SectionSwitcher::Presentation>();
    EXPECT_EQ(logs.searchText, QStringLiteral("foo"));
    EXPECT_EQ(logs.searchPlaceholder, QStringLiteral("Search Logs"));
    EXPECT_TRUE(logs.addItemShown);
    EXPECT_FALSE(mapPresentation.addItemShown);
    EXPECT_EQ(mapPresentation.searchText, QStringLiteral(""));
}

// After an index beyond the table, the current index and the view no longer agree: 6 is stored
// while Contacts stays on show. Code that reads currentIndex() must not assume that such a section
// exists.
TEST_F(MainWindowTest, IndexAboveTheSectionsOnlyReloadsTheSidebar)
{
    window.selectItemAtIndex(0);
    QSignalSpy presented(&window, &MainWindow::sectionPresented);
    QSignalSpy reloads(&window, &MainWindow::sidebarReloadRequested);
    window.changeViewControllersWithIndex(6);
    EXPECT_EQ(window.currentIndex(), 6);
    EXPECT_EQ(window.currentView(), contacts);
    EXPECT_EQ(presented.count(), 0);
    EXPECT_EQ(reloads.count(), 1);
}

// Leaving Contacts closes a semitransient import popover, whereas an application-defined one stays
// up until it is closed explicitly.
TEST_F(MainWindowTest, LeavingContactsClosesItsImportPopoverUnlessTheAppControlsIt)
{
    window.selectItemAtIndex(0);
    auto *anchor = new QWidget(contacts);
    anchor->resize(20, 20);
    anchor->show();

    for (auto behavior : {platform::ui::Popover::Behavior::Semitransient,
                          platform::ui::Popover::Behavior::ApplicationDefined}) {
        // The second pass begins with Logs on show, so Contacts must come back first; in the first
        // pass this switch is ignored.
        window.selectItemAtIndex(0);
        auto *popover = contacts->createPopoverWithViewController(new QLabel(QStringLiteral("Import")));
        popover->setBehavior(behavior);
        // The window learns of the popover through importContactsPopover(), so it has to be stored
        // before the switch.
        contacts->importPopover = popover;
        popover->showRelativeTo(QRect(), anchor, platform::ui::Popover::Edge::Bottom);
        ASSERT_TRUE(popover->isShown());
        window.selectItemAtIndex(1);
        EXPECT_EQ(popover->isShown(), behavior == platform::ui::Popover::Behavior::ApplicationDefined);
        // The application-defined popover is still up here and would otherwise stay open beyond
        // its pass.
        popover->closePopover();
    }
}

TEST_F(MainWindowTest, SectionPopoversAreTransientAndReportTheirClosing)
{
    window.selectItemAtIndex(0);
    auto *content = new QLabel(QStringLiteral("Editor"));
    platform::ui::Popover *popover = contacts->createPopoverWithViewController(content);
    EXPECT_EQ(popover->behavior(), platform::ui::Popover::Behavior::Transient);
    EXPECT_TRUE(popover->animates());
    EXPECT_EQ(popover->contentWidget(), content);
    EXPECT_EQ(contacts->contentPopover(), nullptr); // the caller stores it
    contacts->setContentPopover(popover);
    popover->showRelativeTo(QRect(0, 0, 10, 10), contacts, platform::ui::Popover::Edge::Bottom);
    popover->closePopover();
    EXPECT_EQ(contacts->calls, QStringList{"popoverDidClose:"});
    // Closing reports to the section but does not clear the stored popover, so a non-null
    // contentPopover() does not mean that one is shown.
    EXPECT_EQ(contacts->contentPopover(), popover);
}

// Finding a target and enabling the command are separate: the router picks the section by its
// handling of delete, then asks it to validate against the current row.
TEST_F(MainWindowTest, DeleteCommandReachesTheSectionOnShowThroughTheFocusChain)
{
    auto &router = platform::ui::CommandRouter::shared();
    window.selectItemAtIndex(0);
    QWidget *list = contacts->list;
    // With no current row the section is still the target, but validation turns the command off.
    contacts->list->setCurrentRow(-1);
    EXPECT_EQ(router.targetForCommand(QStringLiteral("delete:"), list), contacts);
    EXPECT_FALSE(router.validateCommand(QStringLiteral("delete:"), nullptr, list).enabled);
    contacts->list->setCurrentRow(1);
    EXPECT_TRUE(router.validateCommand(QStringLiteral("delete:"), nullptr, list).enabled);
    // The list is passed as the starting point of the search, so the result does not depend on
    // which widget has the focus.
    EXPECT_TRUE(router.sendCommand(QStringLiteral("delete:"), nullptr, list));
    EXPECT_EQ(contacts->calls, QStringList{"delete:"});

    // The Map answers no Delete.
    window.selectItemAtIndex(4);
    // The Map has a current row and would validate, so the missing target comes from its refusal
    // alone.
    map->list->setCurrentRow(0);
    EXPECT_EQ(router.targetForCommand(QStringLiteral("delete:"), map->list), nullptr);
    EXPECT_FALSE(router.validateCommand(QStringLiteral("delete:"), nullptr, map->list).enabled);
}

TEST(MainWindowSizes, MinimumHeightsFollowTheScreenScale)
{
    EXPECT_EQ(MainWindow::minimumHeightForScaleFactor(1.0), 650);
    EXPECT_EQ(MainWindow::minimumHeightForScaleFactor(2.0), 400);
    MainWindow window;
    window.setSidebarMinimumHeight(650);
    window.setMainViewMinimumHeight(650);
    EXPECT_EQ(window.sidebarArea()->minimumHeight(), 650);
    EXPECT_EQ(window.sectionArea()->minimumHeight(), 650);
    // The window's own minimum must cover the height of its areas, or it could be made too small
    // for them.
    EXPECT_GE(window.minimumSizeHint().height(), 650);
}

// The text starts at the right edge of the leading view and ends at the left edge of the trailing
// one. With a leading view up to 250 and a trailing one from 700, the width is 700 - 250 = 450.
// The height is 120 with a trailing view and 40 without one.
TEST(FillerText, PlacedBetweenItsNeighboursAtTheTop)
{
    const QSize main(1000, 600);
    struct Case
    {
        // No value means that there is no view on that side, so the text reaches the edge of the
        // main area.
        std::optional<QRect> leading;
        std::optional<QRect> trailing;
        QRect expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, QRect(0, 0, 1000, 40)},
        {QRect(0, 0, 250, 600), std::nullopt, QRect(250, 0, 750, 40)},
        {QRect(0, 0, 250, 600), QRect(700, 0, 300, 600), QRect(250, 0, 450, 120)},
        {std::nullopt, QRect(700, 0, 300, 600), QRect(0, 0, 700, 120)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MainWindowManagerViewController::fillerTextRect(main, c.leading, c.trailing), c.expected);
}

TEST(FillerText, FollowsTheViewsAroundIt)
{
    TestSection section(QStringLiteral("MacAllLogsViewController"));
    section.resize(1000, 600);
    auto *sidebar = new QWidget(&section);
    sidebar->setGeometry(0, 0, 200, 600);
    // Made without a parent; addTextFieldForFillerText() puts it into the section.
    auto *filler = new QLabel(QStringLiteral("No Logs"));
    section.show();
    section.addTextFieldForFillerText(filler, &section, sidebar, &section);
    EXPECT_TRUE(section.showingFillerText());
    EXPECT_EQ(filler->parentWidget(), &section);
    // The sidebar ends at 200, which leaves 1000 - 200 = 800. With the section itself passed in
    // the last place, the height is 40, as in the cases above without a trailing view.
    EXPECT_EQ(filler->geometry(), QRect(200, 0, 800, 40));
    section.resize(1200, 600);
    sidebar->setGeometry(0, 0, 300, 600);
    // The text is not added again after the changes, so it must have followed both by itself: it
    // starts at 300 and is 1200 - 300 = 900 wide. No event loop runs in between, so the update has
    // to be immediate.
    EXPECT_EQ(filler->geometry(), QRect(300, 0, 900, 40));
}

} // namespace

