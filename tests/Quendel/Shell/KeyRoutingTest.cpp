/*
 * Checks which delegate method or built-in view action follows from a key press, right click,
 * mouse press or file drop, and who comes next in the responder chain. The table tests call
 * KeyRouter and KeyInfo directly with hand-made input. The window tests send Qt events to real
 * views and compare the messages noted by a RecordingDelegate, along with what the view itself
 * did, such as moving its current row. Alerts and the application delegate are state shared by the
 * whole process, so the fixture clears the alerts before each of its tests, and the test that
 * installs an application delegate removes it again. The views are widgets, so a QApplication must
 * exist before these tests run.
 */
#include "Mac/Shell/CustomNSCollectionView.h"
#include "Mac/Shell/CustomNSOutlineView.h"
#include "Mac/Shell/CustomNSOutlineViewWithMultipleSelection.h"
#include "Mac/Shell/CustomNSTableView.h"
#include "Mac/Shell/KeyRouting.h"
#include "Mac/Shell/NSViewWithResponder.h"

#include "platform/ui/AlertPresenter.h"
#include "platform/ui/CommandRouter.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

using K = KeyDelegateKind;

// A delegate of any kind that writes down every message it gets.
class RecordingDelegate : public QObject, public KeyRoutingDelegate
{
public:
    // The kinds are fixed here and are what the tests vary to choose a route. One delegate may
    // carry several kinds at once, such as CommonListViewMac together with
    // ContactLogsViewControllerMac.
    explicit RecordingDelegate(KeyDelegateKinds kinds) : m_kinds(kinds) {}

    KeyDelegateKinds keyDelegateKinds() const override { return m_kinds; }
    void mainSidebarRightKeyWasPressed(QKeyEvent *) override { calls << "mainSidebarRightKeyWasPressed"; }
    void tabKeyPressedOnSidebarWithShift(bool shift) override
    {
        // The bool is formatted as a number, so Tab is noted as ":0" and Shift-Tab as ":1".
        calls << QStringLiteral("tabKeyPressedOnSidebarWithShift:%1").arg(shift);
    }
    void leftKeyTomakeSidebarFirstResponder() override { calls << "leftKeyTomakeSidebarFirstResponder"; }
    void upKeyWasPressed() override { calls << "upKeyWasPressed"; }
    void downKeyWasPressed() override { calls << "downKeyWasPressed"; }
    void leftKeyWasPressed() override { calls << "leftKeyWasPressed"; }
    void rightKeyWasPressed() override { calls << "rightKeyWasPressed"; }
    void addButtonWasKeyed() override { calls << "addButtonWasKeyed"; }
    void enterPressedOnContacts() override { calls << "enterPressedOnContacts"; }
    bool hasTableviewFirstSelection() const override { return firstSelection; }
    // Returns the second recorder, so a test can tell a message sent to the contact page from one
    // sent to the tab's own delegate.
    KeyRoutingDelegate *contactsDelegate() const override { return page; }
    void subviewPressedUpButton() override { calls << "subviewPressedUpButton"; }
    void showAddLogContactSheet(QObject *) override { calls << "showAddLogContactSheet"; }
    void showAddTodoContactSheet(QObject *) override { calls << "showAddTodoContactSheet"; }
    void showAddFieldsOptions(QObject *) override { calls << "showAddFieldsOptions"; }
    void spaceBarPressedWithEvent(QKeyEvent *event) override
    {
        // The call is noted before the modifier check, so a Space that is handed back to the view
        // still counts as a message.
        calls << "spaceBarPressedWithEvent";
        // Ignoring the event is how a delegate hands the key back. The Control-Space step relies
        // on it to see the list's own selection toggle run afterwards.
        if (event->modifiers() != Qt::NoModifier)
            event->ignore();
    }
    QMenu *menuForOutlineViewRightClickOnSelectedOnRow(int row) override
    {
        calls << QStringLiteral("menuForRow:%1").arg(row);
        return menu;
    }
    void enterKeyWasPressed() override { calls << "enterKeyWasPressed"; }
    void tabKeyWasPressed() override { calls << "tabKeyWasPressed"; }
    void keyDown(QKeyEvent *event) override
    {
        // Writes down the Qt key code, not the routing character, so expectations are built from
        // values such as Qt::Key_Up.
        calls << QStringLiteral("keyDown:%1").arg(event->key());
        if (passOn.contains(event->key()))
            event->ignore();
    }
    // Qt key codes that keyDown notes but then ignores, leaving them to the view. While the list
    // is empty, keyDown ignores nothing.
    QList<int> passOn;

    // Messages in order of arrival. The tests mostly compare the whole list, so an extra or
    // misplaced message fails as surely as a lost one.
    QStringList calls;
    // The answer given by hasTableviewFirstSelection. Tests set it by hand; it does not follow the
    // view's current row.
    bool firstSelection = false;
    RecordingDelegate *page = nullptr;
    // Not owned. It is returned for any row, -1 included, and stays null unless a test sets it.
    QMenu *menu = nullptr;

private:
    KeyDelegateKinds m_kinds;
};

// Builds routing input without a Qt event. The character goes into both the key and the
// modifier-free text, so the two agree; fields not set here, such as capsLock, keep their
// defaults.
KeyInfo key(char16_t character, bool command = false, bool shift = false)
{
    KeyInfo info;
    info.key = character;
    info.charactersIgnoringModifiers = QString(QChar(character));
    info.command = command;
    info.shift = shift;
    return info;
}

// A lowercase n with command and without shift, which is the form the add actions expect.
KeyInfo commandN()
{
    return key(u'n', true);
}

// Feeds KeyRouter::outlineView one delegate kind set and one key per row and compares the
// resulting KeyAction. No view or delegate object is involved, so a failure here points at the
// routing rules and not at event delivery.
TEST(KeyRouter, OutlineRoutingTable)
{
    // A contact's tab has two kinds together. The second one decides what Command-N does: the
    // logs, to-dos and fields tabs expect three different actions for the same key.
    const KeyDelegateKinds logsTab = K::CommonListViewMac | K::ContactLogsViewControllerMac;
    const KeyDelegateKinds todosTab = K::CommonListViewMac | K::ContactTodoViewControllerMac;
    const KeyDelegateKinds fieldsTab = K::CommonListViewMac | K::ContactFieldsViewControllerMac;
    // Still a lowercase n with command, but with Caps Lock on. The contacts list is expected to
    // leave it to the view instead of treating it as the add key.
    KeyInfo capsCommandN = commandN();
    capsCommandN.capsLock = true;
    // Uppercase because Shift is held, matching what KeyInfo::fromEvent gives for the same key
    // press.
    const KeyInfo commandShiftN = key(u'N', true, true);

    struct Case
    {
        const char *name;
        KeyDelegateKinds kinds;
        KeyInfo key;
        // What the router is told when it asks whether the first row is selected. It decides the
        // result for Up in a tab: true gives SubviewPressedUpButton, false gives Default.
        bool firstSelection;
        KeyAction expected;
    };
    // Default leaves the key to the view, while Drop swallows it. The difference shows with an
    // unknown delegate: plain Command-N is dropped, but Command-Shift-N and Return stay with the
    // view.
    const Case cases[] = {
        // The sidebar: arrows up and down move as usual, right and Tab go to the application, the rest is dropped.
        {"sidebar up", K::AppDelegate, key(KeyInfo::UpArrow), false, KeyAction::Default},
        {"sidebar down", K::AppDelegate, key(KeyInfo::DownArrow), false, KeyAction::Default},
        {"sidebar right", K::AppDelegate, key(KeyInfo::RightArrow), false, KeyAction::MainSidebarRightKey},
        {"sidebar tab", K::AppDelegate, key(KeyInfo::Tab), false, KeyAction::TabOnSidebar},
        {"sidebar shift-tab", K::AppDelegate, key(KeyInfo::BackTab, false, true), false, KeyAction::BackTabOnSidebar},
        {"sidebar return", K::AppDelegate, key(KeyInfo::Return), false, KeyAction::Drop},
        {"sidebar left", K::AppDelegate, key(KeyInfo::LeftArrow), false, KeyAction::Drop},
        {"sidebar letter", K::AppDelegate, key(u'a'), false, KeyAction::Drop},
        {"sidebar command-n", K::AppDelegate, commandN(), false, KeyAction::Drop},
        // The contacts list.
        {"contacts up", K::MacContactsViewController, key(KeyInfo::UpArrow), false, KeyAction::UpKey},
        {"contacts down", K::MacContactsViewController, key(KeyInfo::DownArrow), false, KeyAction::DownKey},
        {"contacts left", K::MacContactsViewController, key(KeyInfo::LeftArrow), false, KeyAction::LeftKey},
        {"contacts right", K::MacContactsViewController, key(KeyInfo::RightArrow), false, KeyAction::RightKey},
        {"contacts command-n", K::MacContactsViewController, commandN(), false, KeyAction::AddButtonWasKeyed},
        {"contacts return", K::MacContactsViewController, key(KeyInfo::Return), false, KeyAction::EnterPressedOnContacts},
        {"contacts enter", K::MacContactsViewController, key(KeyInfo::Enter), false, KeyAction::EnterPressedOnContacts},
        {"contacts caps command-n", K::MacContactsViewController, capsCommandN, false, KeyAction::Default},
        {"contacts command-shift-n", K::MacContactsViewController, commandShiftN, false, KeyAction::Default},
        {"contacts space", K::MacContactsViewController, key(KeyInfo::Space), false, KeyAction::Default},
        // A contact's tabs.
        {"logs tab up on first row", logsTab, key(KeyInfo::UpArrow), true, KeyAction::SubviewPressedUpButton},
        {"logs tab up elsewhere", logsTab, key(KeyInfo::UpArrow), false, KeyAction::Default},
        {"logs tab down", logsTab, key(KeyInfo::DownArrow), true, KeyAction::Default},
        {"logs tab left", logsTab, key(KeyInfo::LeftArrow), false, KeyAction::Default},
        {"logs tab command-n", logsTab, commandN(), false, KeyAction::ShowAddLogContactSheet},
        {"logs tab space", logsTab, key(KeyInfo::Space), false, KeyAction::SpaceBarPressed},
        {"todos tab command-n", todosTab, commandN(), false, KeyAction::ShowAddTodoContactSheet},
        {"todos tab space", todosTab, key(KeyInfo::Space), false, KeyAction::SpaceBarPressed},
        // Return opens a log or to-do row as Space does; with a modifier it stays the list's own.
        {"logs tab return", logsTab, key(KeyInfo::Return), false, KeyAction::SpaceBarPressed},
        {"todos tab enter", todosTab, key(KeyInfo::Enter), false, KeyAction::SpaceBarPressed},
        {"logs tab shift-return", logsTab, key(KeyInfo::Return, false, true), false, KeyAction::Default},
        {"fields tab return", fieldsTab, key(KeyInfo::Return), false, KeyAction::Default},
        {"fields tab command-n", fieldsTab, commandN(), false, KeyAction::ShowAddFieldsOptions},
        {"fields tab space", fieldsTab, key(KeyInfo::Space), false, KeyAction::Default},
        {"info page command-n", K::CommonListViewMac | K::ContactInfoViewControllerMac, commandN(), false, KeyAction::Drop},
        // The sections' own lists.
        {"all logs space", K::MacAllLogsViewController, key(KeyInfo::Space), false, KeyAction::SpaceBarPressed},
        {"all logs return", K::MacAllLogsViewController, key(KeyInfo::Return), false, KeyAction::SpaceBarPressed},
        {"all todos enter", K::MacAllTodosViewController, key(KeyInfo::Enter), false, KeyAction::SpaceBarPressed},
        {"all logs left", K::MacAllLogsViewController, key(KeyInfo::LeftArrow), false, KeyAction::LeftKeyToSidebar},
        {"all todos left", K::MacAllTodosViewController, key(KeyInfo::LeftArrow), false, KeyAction::LeftKeyToSidebar},
        {"all todos right", K::MacAllTodosViewController, key(KeyInfo::RightArrow), false, KeyAction::Default},
        {"map left", K::MacMapViewController, key(KeyInfo::LeftArrow), false, KeyAction::LeftKeyToSidebar},
        {"map space", K::MacMapViewController, key(KeyInfo::Space), false, KeyAction::Default},
        {"all logs command-n", K::MacAllLogsViewController, commandN(), false, KeyAction::Drop},
        // The import list.
        {"import return", K::ImportMultipleContactsViewController, key(KeyInfo::Return), false, KeyAction::EnterKeyWasPressed},
        {"import enter", K::ImportMultipleContactsViewController, key(KeyInfo::Enter), false, KeyAction::EnterKeyWasPressed},
        {"import tab", K::ImportMultipleContactsViewController, key(KeyInfo::Tab), false, KeyAction::TabKeyWasPressed},
        {"import up", K::ImportMultipleContactsViewController, key(KeyInfo::UpArrow), false, KeyAction::Default},
        {"import left", K::ImportMultipleContactsViewController, key(KeyInfo::LeftArrow), false, KeyAction::Default},
        // Any other delegate, or none.
        {"other command-n", KeyDelegateKinds(), commandN(), false, KeyAction::Drop},
        {"other command-shift-n", KeyDelegateKinds(), commandShiftN, false, KeyAction::Default},
        {"other return", KeyDelegateKinds(), key(KeyInfo::Return), false, KeyAction::Default},
    };
    for (const Case &c : cases) {
        // The first-row answer is passed as a callable and not as a value. The row's name is
        // printed on failure, because all rows share this one line.
        EXPECT_EQ(KeyRouter::outlineView(c.kinds, c.key, [&] { return c.firstSelection; }), c.expected) << c.name;
    }
}

// Covers the routers of the other three view types. They take different arguments, as only the
// table router gets the first-row callable, so each row holds a finished result instead of the
// input for a common call.
TEST(KeyRouter, TableMultipleSelectionAndCollectionTables)
{
    struct Case
    {
        const char *name;
        KeyAction actual;
        KeyAction expected;
    };
    // Stand for "the first row is not selected" and "it is selected". With CommonListViewMac and
    // Up, none gives Default and first gives SubviewPressedUpButton.
    const auto none = [] { return false; };
    const auto first = [] { return true; };
    // The router calls run while this array is being filled; the loop below merely compares.
    // Unlike the outline, a table with an unknown delegate leaves Command-N to the view instead of
    // dropping it.
    const Case cases[] = {
        {"titles picker return", KeyRouter::tableView(K::TitlesPickerViewControllerMac, key(KeyInfo::Return), none),
         KeyAction::EnterKeyWasPressed},
        {"item picker enter", KeyRouter::tableView(K::SelectItemPickerViewController, key(KeyInfo::Enter), none),
         KeyAction::EnterKeyWasPressed},
        {"titles picker space", KeyRouter::tableView(K::TitlesPickerViewControllerMac, key(KeyInfo::Space), none),
         KeyAction::Default},
        {"pane up first", KeyRouter::tableView(K::CommonListViewMac, key(KeyInfo::UpArrow), first),
         KeyAction::SubviewPressedUpButton},
        {"pane up other", KeyRouter::tableView(K::CommonListViewMac, key(KeyInfo::UpArrow), none), KeyAction::Default},
        {"pane return", KeyRouter::tableView(K::CommonListViewMac, key(KeyInfo::Return), first), KeyAction::Default},
        {"table other command-n", KeyRouter::tableView(KeyDelegateKinds(), commandN(), none), KeyAction::Default},
        {"contact picker return",
         KeyRouter::outlineViewWithMultipleSelection(K::SelectContactsViewControllerMac, key(KeyInfo::Return)),
         KeyAction::EnterKeyWasPressed},
        {"contact picker up",
         KeyRouter::outlineViewWithMultipleSelection(K::SelectContactsViewControllerMac, key(KeyInfo::UpArrow)),
         KeyAction::Default},
        {"other multiple return", KeyRouter::outlineViewWithMultipleSelection(K::TitlesPickerViewControllerMac, key(13)),
         KeyAction::Default},
        {"contact files", KeyRouter::collectionView(K::CommonListViewMac | K::ContactFilesViewControllerMac, key(u'a')),
         KeyAction::ForwardKeyDown},
        {"all files", KeyRouter::collectionView(K::MacAllFilesViewController, key(KeyInfo::UpArrow)),
         KeyAction::ForwardKeyDown},
        {"other collection", KeyRouter::collectionView(K::MacAllLogsViewController, key(KeyInfo::UpArrow)),
         KeyAction::Default},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Checks the step from a Qt event to the KeyInfo the routers work on, including which modifier
// sets count as Command-N.
TEST(KeyInfo, ReadsQtKeyEventsAsTheRoutingCodes)
{
    struct Case
    {
        int key;
        Qt::KeyboardModifiers modifiers;
        char16_t expected;
        bool commandN;
    };
    // Qt's ControlModifier plays the part of command. Adding Shift turns the character into N and
    // adding Alt keeps it n, but both stop the press from counting as Command-N.
    const Case cases[] = {
        {Qt::Key_Up, Qt::NoModifier, KeyInfo::UpArrow, false},
        {Qt::Key_Right, Qt::NoModifier, KeyInfo::RightArrow, false},
        {Qt::Key_Tab, Qt::NoModifier, KeyInfo::Tab, false},
        {Qt::Key_Return, Qt::NoModifier, KeyInfo::Return, false},
        {Qt::Key_Enter, Qt::KeypadModifier, KeyInfo::Enter, false},
        {Qt::Key_Space, Qt::NoModifier, KeyInfo::Space, false},
        {Qt::Key_N, Qt::ControlModifier, u'n', true},
        {Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier, u'N', false},
        {Qt::Key_N, Qt::ControlModifier | Qt::AltModifier, u'n', false},
        {Qt::Key_N, Qt::NoModifier, u'n', false},
    };
    for (const Case &c : cases) {
        // The event is built without text, so fromEvent has to get the character from the key code
        // and the modifiers.
        QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers);
        const KeyInfo info = KeyInfo::fromEvent(&event);
        EXPECT_EQ(info.key, c.expected) << c.key;
        EXPECT_EQ(info.isCommandN(), c.commandN) << c.key;
    }
}

// A two-level model as the outlines use it: section titles with rows below.
std::unique_ptr<QStandardItemModel> makeOutlineModel()
{
    // Two titles with two rows each. Fully expanded, the visible rows are Phones 0, its children 1
    // and 2, Emails 3, its children 4 and 5; the right-click test depends on this count.
    auto model = std::make_unique<QStandardItemModel>();
    for (const char *section : {"Phones", "Emails"}) {
        auto *title = new QStandardItem(QString::fromLatin1(section));
        // Marks the item as a section title for the outline. The child rows do not get this role.
        title->setData(true, CustomNSOutlineView::ItemIsTitleRole);
        for (int i = 0; i < 2; ++i)
            title->appendRow(new QStandardItem(QStringLiteral("%1 %2").arg(QString::fromLatin1(section)).arg(i)));
        // The model takes over the title and the rows below it, so the raw pointers need no
        // delete.
        model->appendRow(title);
    }
    // A view does not own the model set on it, so the caller must hold this pointer for as long as
    // it uses the view.
    return model;
}

// Gives each window test a fresh window with an empty layout and a helper that puts a focused view
// into it.
class RoutingViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The presenter is shared by the whole process, so alerts or queued answers left by an
        // earlier test would otherwise spoil the counts here.
        platform::ui::AlertPresenter::shared().clearShownAlerts();
        platform::ui::AlertPresenter::shared().clearAnswers();
        window.resize(400, 400);
        // A layout constructed with a widget installs itself there and belongs to it, so the
        // pointer need not be kept.
        new QVBoxLayout(&window);
    }
    template<typename View>
    View *addView()
    {
        // Created without a parent; adding it to the layout makes it a child of the window, which
        // deletes it. Views therefore outlive the local models and delegates of a test body.
        auto *view = new View;
        window.layout()->addWidget(view);
        window.show();
        view->setFocus();
        return view;
    }
    QWidget window;
};

// Follows one sidebar through its three outcomes: Down moves the current row, Return, L and Left
// do nothing, and Right, Tab and Shift-Tab become messages.
TEST_F(RoutingViewTest, SidebarMovesWithArrowsAndDropsReturnAndLetters)
{
    auto model = std::make_unique<QStandardItemModel>();
    for (const char *title : {"Contacts", "Logs", "ToDos", "Files", "Map"})
        model->appendRow(new QStandardItem(QString::fromLatin1(title)));
    auto *sidebar = addView<CustomNSOutlineView>();
    sidebar->setModel(model.get());
    RecordingDelegate app(K::AppDelegate);
    sidebar->setDelegate(&app);
    // Starts on "Logs" at row 1, so there is room to move and Down must end on row 2.
    sidebar->setCurrentIndex(model->index(1, 0));

    QTest::keyClick(sidebar, Qt::Key_Down);
    EXPECT_EQ(sidebar->currentIndex().row(), 2);
    QTest::keyClick(sidebar, Qt::Key_Return);
    QTest::keyClick(sidebar, Qt::Key_L); // would type-select "Logs" in a plain view
    QTest::keyClick(sidebar, Qt::Key_Left);
    EXPECT_EQ(sidebar->currentIndex().row(), 2);
    // Neither the move nor the dropped keys may show up as messages to the delegate.
    EXPECT_TRUE(app.calls.isEmpty());

    // Tab and Shift-Tab reach the sidebar's delegate even with other widgets to move the focus to.
    auto *next = new QLineEdit;
    window.layout()->addWidget(next);
    next->show();
    window.activateWindow();
    // A widget has keyboard focus only while its window is active, so the focus check below would
    // be unreliable without this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    sidebar->setFocus();
    ASSERT_TRUE(sidebar->hasFocus());
    QTest::keyClick(sidebar, Qt::Key_Right);
    QTest::keyClick(sidebar, Qt::Key_Tab);
    // Qt reports Shift-Tab as its own key, Key_Backtab, and not as Key_Tab with Shift.
    QTest::keyClick(sidebar, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(app.calls, (QStringList{"mainSidebarRightKeyWasPressed", "tabKeyPressedOnSidebarWithShift:0",
                                      "tabKeyPressedOnSidebarWithShift:1"}));
    // The recorder moves no focus itself, so focus still being here shows that Qt's own Tab
    // traversal to the line edit did not run.
    EXPECT_TRUE(sidebar->hasFocus());
}

// Shows that Up depends on the delegate's first-row answer, and that the message then goes to the
// contact page and not to the tab's delegate.
TEST_F(RoutingViewTest, UpOnAPanesFirstRowGoesToTheTabButtonsOtherwiseMovesTheSelection)
{
    auto model = makeOutlineModel();
    auto *outline = addView<CustomNSOutlineView>();
    outline->setModel(model.get());
    outline->expandAll();
    RecordingDelegate page(K::MacContactsViewController);
    RecordingDelegate logs(K::CommonListViewMac | K::ContactLogsViewControllerMac);
    // The tab's delegate leads to the page through contactsDelegate, which is where
    // subviewPressedUpButton must arrive.
    logs.page = &page;
    outline->setDelegate(&logs);

    // The second row under "Phones". Up from here has a plain row above it, so the view's own move
    // can be seen.
    const QModelIndex second = model->index(1, 0, model->index(0, 0));
    outline->setCurrentIndex(second);
    logs.firstSelection = false;
    QTest::keyClick(outline, Qt::Key_Up);
    EXPECT_EQ(outline->currentIndex(), model->index(0, 0, model->index(0, 0)));
    EXPECT_TRUE(page.calls.isEmpty());

    // The current row is now really the first one, but the router learns that from this flag and
    // not from the view.
    logs.firstSelection = true;
    QTest::keyClick(outline, Qt::Key_Up);
    EXPECT_EQ(page.calls, QStringList{"subviewPressedUpButton"});
    // The current row stays put: once the key has become a message, the list must not handle it as
    // well.
    EXPECT_EQ(outline->currentIndex(), model->index(0, 0, model->index(0, 0)));

    QTest::keyClick(outline, Qt::Key_N, Qt::ControlModifier);
    QTest::keyClick(outline, Qt::Key_Space);
    // Up is missing from this list, so it went to the page alone.
    EXPECT_EQ(logs.calls, (QStringList{"showAddLogContactSheet", "spaceBarPressedWithEvent"}));
    // Return opens the row as Space does.
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_EQ(logs.calls.value(2), QStringLiteral("spaceBarPressedWithEvent"));
    // Brings the list back to two entries, so the Control-Space below must make it three.
    logs.calls.removeLast();

    // Space with a modifier is passed back to the list: Control-Space toggles the current row's selection.
    outline->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Clears the selection but keeps the current index, so the toggle has a row to act on and the
    // result can come from nothing else.
    outline->clearSelection();
    QTest::keyClick(outline, Qt::Key_Space, Qt::ControlModifier);
    // The delegate was asked first and noted the key, then ignored it; the selection checked next
    // is the list's own work.
    EXPECT_EQ(logs.calls.size(), 3);
    EXPECT_TRUE(outline->selectionModel()->isSelected(outline->currentIndex()));
}

// Left in a section list is answered by the application delegate, so two recorders are used to see
// which of them gets the message.
TEST_F(RoutingViewTest, LeftArrowInTheSectionListsHandsTheFocusToTheSidebar)
{
    RecordingDelegate app(K::AppDelegate);
    // This registration is shared by the process and not tied to the view, so it has to be undone
    // before app goes out of scope.
    KeyRoutingDelegate::setApplicationDelegate(&app);
    auto model = makeOutlineModel();
    auto *outline = addView<CustomNSOutlineView>();
    outline->setModel(model.get());
    RecordingDelegate allLogs(K::MacAllLogsViewController);
    outline->setDelegate(&allLogs);
    QTest::keyClick(outline, Qt::Key_Left);
    EXPECT_EQ(app.calls, QStringList{"leftKeyTomakeSidebarFirstResponder"});
    EXPECT_TRUE(allLogs.calls.isEmpty());
    // The recorder lives on the stack, and the shared pointer would dangle after the test. The
    // checks above use EXPECT, which does not return early, so this line is reached even when one
    // fails.
    KeyRoutingDelegate::setApplicationDelegate(nullptr);
}

TEST_F(RoutingViewTest, InfoPageRightClickAsksForTheRowMenuAndMinusOneBelowTheRows)
{
    auto model = makeOutlineModel();
    auto *outline = addView<CustomNSOutlineView>();
    outline->setModel(model.get());
    outline->expandAll();
    QMenu rowMenu;
    rowMenu.addAction(QStringLiteral("Copy"));
    RecordingDelegate info(K::CommonListViewMac | K::ContactInfoViewControllerMac);
    info.menu = &rowMenu;
    outline->setDelegate(&info);
    // Lets pending layout work finish, so that visualRect gives the rows their final places.
    QCoreApplication::processEvents();

    // Row numbers count visible items from the top, titles included.
    const QModelIndex email1 = model->index(1, 0, model->index(1, 0));
    // Phones is 0, its rows 1 and 2, Emails 3, its rows 4 and 5. The two conversions must be
    // inverses of each other.
    EXPECT_EQ(outline->rowForIndex(email1), 5);
    EXPECT_EQ(outline->indexForRow(5), email1);

    const QPoint onRow = outline->visualRect(email1).center();
    // An item view receives mouse and menu events through its viewport, so the position is in
    // viewport coordinates and the event is sent there.
    QContextMenuEvent click(QContextMenuEvent::Mouse, onRow, outline->viewport()->mapToGlobal(onRow));
    QCoreApplication::sendEvent(outline->viewport(), &click);
    // Being able to check this right after sendEvent also requires the menu to open without
    // blocking; a modal menu would hold the test up.
    EXPECT_TRUE(rowMenu.isVisible());
    rowMenu.hide();

    // Two pixels above the viewport's bottom edge. The six rows should end well before that, and
    // the next line stops the test if they do not.
    const QPoint below(5, outline->viewport()->height() - 2);
    ASSERT_FALSE(outline->indexAt(below).isValid());
    // An empty area still asks the delegate, with -1 as the row number, and its menu is used all
    // the same.
    EXPECT_EQ(outline->menuForEvent(below), &rowMenu);
    EXPECT_EQ(info.calls, (QStringList{"menuForRow:5", "menuForRow:-1"}));

    // Any other delegate gets the view's own menu.
    RecordingDelegate other(K::MacAllLogsViewController);
    QMenu own;
    outline->setMenu(&own);
    outline->setDelegate(&other);
    // The same point as before now yields the view's own menu, so the choice depends on the
    // delegate's kind and not on the place clicked.
    EXPECT_EQ(outline->menuForEvent(onRow), &own);
}

// An editable detail row of the Info page.
class EditingCell : public QWidget, public TextFieldsMouseDownReceiver
{
public:
    // Counts forwarded clicks, so a click delivered twice would be noticed too.
    void mouseDownForTextFields(QMouseEvent *) override { ++clicks; }
    int clicks = 0;
};

// A press on a row is passed to the cell widget in that row if the delegate is the Info page's and
// the cell is the right sort. Both conditions are tested separately.
TEST_F(RoutingViewTest, ClickOnAnEditableInfoRowReachesItsTextFields)
{
    auto model = makeOutlineModel();
    auto *outline = addView<CustomNSOutlineView>();
    outline->setModel(model.get());
    outline->expandAll();
    RecordingDelegate info(K::CommonListViewMac | K::ContactInfoViewControllerMac);
    outline->setDelegate(&info);

    const QModelIndex phone0 = model->index(0, 0, model->index(0, 0));
    const QModelIndex phone1 = model->index(1, 0, model->index(0, 0));
    auto *dataCell = new EditingCell;
    // Both cells are of the same class and differ in object name alone, so the different click
    // counts below come from the name.
    dataCell->setObjectName(QStringLiteral("DataEditingCell"));
    auto *otherCell = new EditingCell;
    otherCell->setObjectName(QStringLiteral("PlainCell"));
    // The view takes ownership of an index widget, so neither cell is deleted here.
    outline->setIndexWidget(phone0, dataCell);
    outline->setIndexWidget(phone1, otherCell);
    QCoreApplication::processEvents();

    // Clicks on the view itself (a cell's own children would take the click before the view).
    auto clickRow = [&](const QModelIndex &index) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(outline->visualRect(index).center()),
                          outline->viewport()->mapToGlobal(QPointF(outline->visualRect(index).center())),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        // Sent straight to the viewport. A real click would go to the cell lying on top of it, and
        // the view's forwarding would not be exercised.
        QCoreApplication::sendEvent(outline->viewport(), &press);
    };
    clickRow(phone0);
    clickRow(phone1);
    clickRow(model->index(0, 0)); // a title row
    // Three presses, one forwarded: the second hits the cell with the other name and the third a
    // title row that has no cell.
    EXPECT_EQ(dataCell->clicks, 1);
    EXPECT_EQ(otherCell->clicks, 0);

    // Another delegate's outline forwards nothing.
    RecordingDelegate contacts(K::MacContactsViewController);
    outline->setDelegate(&contacts);
    clickRow(phone0);
    EXPECT_EQ(dataCell->clicks, 1);
}

// Return or Enter confirms in both kinds of picker, while other keys keep their usual effect in
// the view and send no message.
TEST_F(RoutingViewTest, PickersConfirmWithReturnInTablesAndTheContactPicker)
{
    QStandardItemModel model(3, 1);
    auto *table = addView<CustomNSTableView>();
    table->setModel(&model);
    RecordingDelegate titles(K::TitlesPickerViewControllerMac);
    table->setDelegate(&titles);
    table->setCurrentIndex(model.index(1, 0));
    QTest::keyClick(table, Qt::Key_Return);
    QTest::keyClick(table, Qt::Key_Down);
    EXPECT_EQ(titles.calls, QStringList{"enterKeyWasPressed"});
    // Down moved from row 1 to row 2 without a message, so the table handled it by itself.
    EXPECT_EQ(table->currentIndex().row(), 2);

    auto *picker = addView<CustomNSOutlineViewWithMultipleSelection>();
    picker->setModel(&model);
    RecordingDelegate contacts(K::SelectContactsViewControllerMac);
    picker->setDelegate(&contacts);
    picker->setAllowsMouseDownQD(true);
    // The keypad's Enter is a different Qt key from Return and carries KeypadModifier; it must
    // confirm just the same.
    QTest::keyClick(picker, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(picker, Qt::Key_Space);
    EXPECT_EQ(contacts.calls, QStringList{"enterKeyWasPressed"});
}

// For a file pane the collection sends the raw key event to the delegate first and acts itself
// only if the delegate ignores it.
TEST_F(RoutingViewTest, FilePanesTakeEveryKeyOfTheirCollection)
{
    QStandardItemModel model(3, 1);
    auto *collection = addView<CustomNSCollectionView>();
    collection->setModel(&model);
    RecordingDelegate files(K::CommonListViewMac | K::ContactFilesViewControllerMac);
    collection->setDelegate(&files);
    collection->setCurrentIndex(model.index(1, 0));
    QTest::keyClick(collection, Qt::Key_Up);
    QTest::keyClick(collection, Qt::Key_Space);
    EXPECT_EQ(files.calls, (QStringList{QStringLiteral("keyDown:%1").arg(int(Qt::Key_Up)),
                                        QStringLiteral("keyDown:%1").arg(int(Qt::Key_Space))}));
    // Up was accepted by the delegate, so the collection did not move from row 1.
    EXPECT_EQ(collection->currentIndex().row(), 1);

    // A key the pane leaves alone gets the collection's own handling.
    files.passOn = {Qt::Key_Down};
    QTest::keyClick(collection, Qt::Key_Down);
    // The passed-on key is noted as well, which makes three entries: the delegate is asked before
    // the collection acts.
    EXPECT_EQ(files.calls.size(), 3);
    // Checks merely that the current row changed, since where Down leads depends on how the
    // collection lays out its items.
    EXPECT_NE(collection->currentIndex().row(), 1);
    EXPECT_TRUE(collection->isCurrentlyVisible());
    collection->hide();
    EXPECT_FALSE(collection->isCurrentlyVisible());
}

// One folder among the dropped paths refuses the whole drop, including the files before and after
// it, and shows a single alert.
TEST_F(RoutingViewTest, ADropWithAFolderIsRefusedWholeWithOneAlert)
{
    QTemporaryDir dir;
    const QString fileA = dir.filePath(QStringLiteral("a.txt"));
    const QString fileB = dir.filePath(QStringLiteral("b.txt"));
    const QString folder = dir.filePath(QStringLiteral("folder"));
    for (const QString &path : {fileA, fileB}) {
        QFile f(path);
        // Opening for writing creates the empty file, and the QFile closes it at the end of each
        // round. Without real files the cases would not test what their names say.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir().mkpath(folder));

    struct Case
    {
        const char *name;
        QList<QUrl> urls;
        bool accepted;
    };
    // The folder sits between two files, so checking just the first or last path would miss it. A
    // path that does not exist is no folder and is accepted, as is a drop without any URLs.
    const Case cases[] = {
        {"two files and a folder",
         {QUrl::fromLocalFile(fileA), QUrl::fromLocalFile(folder), QUrl::fromLocalFile(fileB)},
         false},
        {"files only", {QUrl::fromLocalFile(fileA), QUrl::fromLocalFile(fileB)}, true},
        {"missing path", {QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone")))}, true},
        {"no file names", {}, true},
    };
    auto *collection = addView<CustomNSCollectionView>();
    auto &alerts = platform::ui::AlertPresenter::shared();
    for (const Case &c : cases) {
        alerts.clearShownAlerts();
        // Queued before the drop, so that an alert finds its answer ready and does not have to
        // wait for a user.
        alerts.setNextAnswer(platform::ui::AlertAnswer::button(0));
        QMimeData data;
        // For the last case the mime data is left without a URL entry, which is not the same as
        // setting an empty list.
        if (!c.urls.isEmpty())
            data.setUrls(c.urls);
        EXPECT_EQ(collection->prepareForDragOperation(&data), c.accepted) << c.name;
        // Since the list was cleared at the top of the round, this counts the alerts of this case
        // alone.
        EXPECT_EQ(alerts.shownAlerts().size(), c.accepted ? 0 : 1) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(alerts.shownAlerts().first().spec.messageText, QStringLiteral("Folders cannot be imported"));
            EXPECT_EQ(alerts.shownAlerts().first().spec.informativeText,
                      QStringLiteral("You cannot import folders into Quendel"));
        }
        // Accepted drops show no alert and leave the queued answer unused; it must not carry over
        // into the next case.
        alerts.clearAnswers();
        QCoreApplication::processEvents();
    }
}

// The controller is not a widget, yet it must appear in the responder chain directly after its
// view. Setting a new one replaces the old one, and null takes it out.
TEST_F(RoutingViewTest, ViewWithResponderKeepsExactlyOneControllerBehindIt)
{
    auto *view = addView<NSViewWithResponder>();
    auto *field = new QWidget(view);
    field->setFocusPolicy(Qt::StrongFocus);
    QObject first;
    QObject second;
    auto &router = platform::ui::CommandRouter::shared();

    view->setViewController(&first);
    view->setViewController(&second);
    const QList<QObject *> chain = router.responderChain(field);
    // An ASSERT, because the index accesses below need at least four entries.
    ASSERT_GE(chain.size(), 4);
    EXPECT_EQ(chain.at(0), field);
    EXPECT_EQ(chain.at(1), view);
    // The controller stands between the view and the view's parent, so it gets its turn before the
    // window.
    EXPECT_EQ(chain.at(2), &second);
    EXPECT_EQ(chain.at(3), &window);
    EXPECT_FALSE(chain.contains(&first));

    view->setViewController(nullptr);
    // With no controller the window moves up from place 3 to place 2, leaving no gap in the chain.
    EXPECT_EQ(router.responderChain(field).at(2), &window);
}

// An editor's controller that is not a widget: it takes Escape, nothing else.
class EditorController : public QObject
{
public:
    // Overrides event() because a plain QObject has no key handlers. Returning true does not mean
    // the key was used; for that the accepted flag counts, and it is set for Escape alone. For
    // other keys the flag stays as it arrived.
    bool event(QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::event(event);
        auto *key = static_cast<QKeyEvent *>(event);
        keys << key->key();
        if (key->key() == Qt::Key_Escape)
            key->accept();
        return true;
    }
    QList<int> keys;
};

// The window behind the editor's view, to see which keys travel past the controller.
class KeyCatcher : public QWidget
{
public:
    // Does not pass the event on, so a key that gets this far is noted once and ends here.
    void keyPressEvent(QKeyEvent *event) override { keys << event->key(); }
    QList<int> keys;
};

// Follows a key from a child widget through the view to its controller, and on to the parent if
// the controller did not accept it.
TEST(NSViewWithResponder, KeysTheSubviewsPassOnReachTheControllerBeforeTheParents)
{
    KeyCatcher host;
    new QVBoxLayout(&host);
    auto *view = new NSViewWithResponder;
    host.layout()->addWidget(view);
    // A plain QWidget ignores ordinary key presses, so they travel up to the view, as keys unused
    // by a real subview would.
    auto *label = new QWidget(view);
    label->setFocusPolicy(Qt::StrongFocus);
    EditorController controller;
    view->setViewController(&controller);
    host.show();
    label->setFocus();

    QTest::keyClick(label, Qt::Key_Escape);
    QTest::keyClick(label, Qt::Key_A);
    // The controller sees both keys, while the parent sees just A: Escape was accepted on the way
    // and stopped there.
    EXPECT_EQ(controller.keys, (QList<int>{Qt::Key_Escape, Qt::Key_A}));
    EXPECT_EQ(host.keys, QList<int>{Qt::Key_A});
}

} // namespace
