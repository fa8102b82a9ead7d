/*
 * Runs the sidebar, toolbar and menu commands together around one real main window, with the real
 * contacts section at index 0 and recording sections at the other indices. A test changes section
 * by a sidebar click, a shortcut or selectItemAtIndex, then checks how the selection, Add button,
 * search text, focus and command states follow. The fixture builds the parts in order of
 * dependence, since the sidebar needs the toolbar's widgets and the menus need both window and
 * toolbar, and takes them down in reverse. The last test stands apart and checks the sizing of the
 * contact sheet.
 */
#include "ContactsFixture.h"

#include "Mac/Contacts/AddContactWindowController.h"
#include "Mac/Shell/CustomNSOutlineViewWithDelegates.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Shell/MainMenuCommands.h"
#include "Mac/Shell/MainWindow.h"
#include "Mac/Shell/MainWindowSidebar.h"
#include "Mac/Shell/MainWindowToolbar.h"
#include "Mac/Shell/SidebarTableCellView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>

namespace {

using namespace contacts_test;

// A section that remembers the searches it was given.
class RecordingSection : public MainWindowManagerViewController
{
public:
    RecordingSection(int index, ContextPtr context)
        : MainWindowManagerViewController(QStringLiteral("Section%1").arg(index), std::move(context))
    {
    }
    // Keeps the texts in the order they arrive, so the last entry is the newest search.
    void searchResultsWithString(const QString &text) override { searches << text; }
    QStringList searches;
};

class MainWindowPartsTest : public ContactsStoreTest
{
protected:
    void SetUp() override
    {
        ContactsStoreTest::SetUp();
        ann = addPerson(QStringLiteral("Ann"), QStringLiteral("Adams"));
        addPerson(QStringLiteral("Bob"), QStringLiteral("Brown"));
        // The people are saved before the contacts section exists, so its list can start from
        // stored data.
        save(context);
        window = std::make_unique<MainWindow>();
        // The factory has to be in place before the first selectItemAtIndex, which needs a section
        // to show. It also fills the contacts and sections pointers, so a pointer stays null until
        // its section has been made.
        window->setSectionFactory([this](int index) -> MainWindowManagerViewController * {
            if (index == 0) {
                contacts = new MacContactsViewController(context);
                return contacts;
            }
            auto *section = new RecordingSection(index, context);
            sections[index] = section;
            return section;
        });
        sidebar = std::make_unique<MainWindowSidebar>(window.get());
        window->setSidebarView(sidebar->outlineView());
        sidebar->buildSidebarItems();
        toolbar = std::make_unique<MainWindowToolbar>(window.get());
        window->addToolBar(toolbar->toolBar());
        // Has to wait for the toolbar, because the Tab targets are the toolbar's own button and
        // search field.
        sidebar->setTabTargets(toolbar->groupSelectionButton(), toolbar->searchField());
        // Strong focus accepts both Tab and a click, so the Tab test does not depend on the
        // button's default policy.
        toolbar->groupSelectionButton()->setFocusPolicy(Qt::StrongFocus);
        // Each event is kept as its name, a space and its "Action" parameter, for example
        // "AddToolbarButton AddLog".
        toolbar->setAnalyticsLogger([this](const QString &name, const QVariantMap &parameters) {
            events << name + QLatin1Char(' ') + parameters.value(QStringLiteral("Action")).toString();
        });
        todoList = new QTreeView(window.get());
        todoModel.appendRow(new QStandardItem(QStringLiteral("Today")));
        todoModel.item(0)->appendRow(new QStandardItem(QStringLiteral("Call Ann")));
        todoModel.item(0)->appendRow(new QStandardItem(QStringLiteral("Write Bob")));
        todoList->setModel(&todoModel);
        // With "Today" open, "Call Ann" is visible row 1 and "Write Bob" row 2. The arrow key
        // tests rely on this, as a collapsed tree would have row 0 only.
        todoList->expandAll();
        const auto lists = [this](int index) -> QTreeView * { return index == 2 ? todoList : nullptr; };
        sidebar->setSectionListProvider(lists);
        toolbar->setSectionListProvider(lists);
        menus = std::make_unique<MainMenuCommands>(window.get(), toolbar.get());
        window->resize(1200, 800);
        window->show();
        window->selectItemAtIndex(0);
        // Lets the pending show and layout events run, so that row rectangles and focus are
        // settled before a test clicks or types.
        QCoreApplication::processEvents();
    }
    // The parts hold plain pointers to the window and the toolbar, so they go before what they
    // point to. The window, with the contacts section that works on the context, has to be gone
    // before the base fixture closes the store.
    void TearDown() override
    {
        menus.reset();
        toolbar.reset();
        sidebar.reset();
        window.reset();
        ContactsStoreTest::TearDown();
    }

    // Rows are counted as they appear, with the "Menu" header as row 0, so row n opens section n -
    // 1: row 2 is Logs, at index 1.
    void clickSidebarRow(int row)
    {
        const QModelIndex index = sidebar->outlineView()->indexForRow(row);
        ASSERT_TRUE(index.isValid());
        QRect rect = sidebar->outlineView()->visualRect(index);
        // The click goes to the viewport, because that widget receives an item view's mouse events
        // and visualRect is given in its coordinates.
        QTest::mouseClick(sidebar->outlineView()->viewport(), Qt::LeftButton, {},
                          QPoint(rect.center().x(), rect.top() + rect.height() / 2));
    }

    // Builds what a drag from a file manager carries, a list of local file URLs. Folders and files
    // look alike in it, so the code that takes the drop has to tell them apart.
    static std::unique_ptr<QMimeData> filesData(const QStringList &paths)
    {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const QString &path : paths)
            urls << QUrl::fromLocalFile(path);
        data->setUrls(urls);
        return data;
    }

    Person *ann = nullptr;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowSidebar> sidebar;
    std::unique_ptr<MainWindowToolbar> toolbar;
    std::unique_ptr<MainMenuCommands> menus;
    MacContactsViewController *contacts = nullptr;
    // Indexed by section. Entry 0 stays null, because that section is the real one held in
    // contacts.
    RecordingSection *sections[5] = {};
    QTreeView *todoList = nullptr;
    // The view does not own its model. The window, and the list view with it, is destroyed in
    // TearDown, while this member lives on until the fixture itself goes.
    QStandardItemModel todoModel;
    QStringList events;
};

TEST_F(MainWindowPartsTest, SidebarRowsSwitchSectionsButNotTheHeaderOrUnderThePasscode)
{
    EXPECT_EQ(sidebar->sidebarKeys(), QStringList{QStringLiteral("Menu")});
    EXPECT_EQ(sidebar->sidebarItems().value(QStringLiteral("Menu")),
              (QStringList{QStringLiteral("Contacts"), QStringLiteral("Logs"), QStringLiteral("ToDos"),
                           QStringLiteral("Files"), QStringLiteral("Map")}));
    ASSERT_NE(sidebar->cellForRow(4), nullptr);
    EXPECT_EQ(sidebar->cellForRow(4)->sidebarText()->text(), QStringLiteral("Files"));
    EXPECT_EQ(sidebar->cellForRow(4)->toolTip(), QStringLiteral("All Files"));

    // Row 0 is the "Menu" header, which groups the sections and opens none.
    EXPECT_FALSE(sidebar->shouldSelectItem(sidebar->outlineView()->indexForRow(0)));
    clickSidebarRow(2);
    EXPECT_EQ(window->currentIndex(), 1);
    EXPECT_TRUE(sidebar->outlineView()->selectionModel()->isSelected(sidebar->outlineView()->indexForRow(2)));
    EXPECT_EQ(sidebar->cellForRow(2)->sidebarText()->palette().color(QPalette::WindowText), QColor(Qt::white));

    // The provider reads this variable by reference and is asked at the time of the click. Row 3
    // would open index 2, but under the passcode both the section and the selection stay where
    // they were.
    bool passcode = true;
    sidebar->setShowingPasswordScreenProvider([&] { return passcode; });
    clickSidebarRow(3);
    EXPECT_EQ(window->currentIndex(), 1);
    EXPECT_FALSE(sidebar->outlineView()->selectionModel()->isSelected(sidebar->outlineView()->indexForRow(3)));
}

TEST_F(MainWindowPartsTest, FilesDropOnlyOnTheFilesRowOfTheFilesSectionAndNeverFolders)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.txt"));
    // The temporary QFile creates an empty file and closes it at the end of the statement, so the
    // drag names a file that exists.
    QFile(file).open(QIODevice::WriteOnly);
    int dropped = 0;
    sidebar->setFilesDropHandler([&](const QMimeData *) {
        ++dropped;
        return true;
    });
    const QModelIndex filesRow = sidebar->outlineView()->indexForRow(4);
    const QModelIndex logsRow = sidebar->outlineView()->indexForRow(2);
    auto files = filesData({file});
    // A single folder is enough to have the whole drop refused, even with a proper file beside it.
    auto withFolder = filesData({file, dir.path()});

    // The same file over the same row is refused while Logs is on show, so the current section
    // counts as well as the row.
    window->selectItemAtIndex(1);
    EXPECT_FALSE(sidebar->validateDrop(files.get(), filesRow));
    EXPECT_FALSE(sidebar->acceptDrop(files.get()));
    window->selectItemAtIndex(3);
    EXPECT_TRUE(sidebar->validateDrop(files.get(), filesRow));
    EXPECT_FALSE(sidebar->validateDrop(files.get(), logsRow));
    EXPECT_FALSE(sidebar->validateDrop(withFolder.get(), filesRow));
    EXPECT_TRUE(MainWindowSidebar::checkForDirectoryInDragPasteboard(withFolder.get()));
    EXPECT_FALSE(sidebar->acceptDrop(withFolder.get()));
    EXPECT_TRUE(sidebar->acceptDrop(files.get()));
    // acceptDrop was called three times, but the handler ran once: a refused drop does not reach
    // it.
    EXPECT_EQ(dropped, 1);
}

TEST_F(MainWindowPartsTest, SidebarKeysMoveTheFocus)
{
    CustomNSOutlineView *outline = sidebar->outlineView();
    outline->setFocus();
    QTest::keyClick(outline, Qt::Key_Tab);
    EXPECT_TRUE(toolbar->groupSelectionButton()->hasFocus());
    // Each key press may move the focus away, so the outline takes it back before the next one.
    outline->setFocus();
    // Shift+Tab leaves the sidebar too, backwards: it never traps the keyboard.
    QTest::keyClick(outline, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_FALSE(outline->hasFocus());
    outline->setFocus();

    // Right arrow in Contacts with no contact selected opens the first contact on the Logs tab.
    QTest::keyClick(outline, Qt::Key_Right);
    ASSERT_NE(contacts, nullptr);
    // Ann Adams comes before Bob Brown in the list, which makes her the first contact.
    EXPECT_EQ(contacts->contactsListSource()->selectedContactInSource(), ann);
    EXPECT_EQ(contacts->currentSegmentState(), MacContactsViewController::LogsTab);

    // In ToDos it goes into the to-do list and selects its row 1.
    window->selectItemAtIndex(2);
    outline->setFocus();
    QTest::keyClick(outline, Qt::Key_Right);
    EXPECT_TRUE(todoList->hasFocus());
    // Row 1 is the first entry below the "Today" heading. With nothing selected, value(0) gives an
    // invalid index and so an empty text, which fails the comparison without a crash.
    EXPECT_EQ(todoList->selectionModel()->selectedRows().value(0).data().toString(), QStringLiteral("Call Ann"));
    sidebar->leftKeyTomakeSidebarFirstResponder();
    EXPECT_TRUE(outline->hasFocus());
}

TEST_F(MainWindowPartsTest, ToolbarItemsAndTheAddButtonFollowTheSection)
{
    EXPECT_EQ(toolbar->itemIdentifiers(), MainWindowToolbar::toolbarDefaultItemIdentifiers());
    EXPECT_EQ(toolbar->addItemButton()->text(), QStringLiteral("Contacts"));
    QAction *custom = toolbar->itemForItemIdentifier(MainWindowToolbar::ContactsGroupIdentifier);
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(toolbar->itemForItemIdentifier(QStringLiteral("Other")), nullptr);

    int edits = 0, adds = 0, logs = 0, prints = 0;
    toolbar->setAddHandlers({[&] { ++edits; }, [&](QWidget *) { ++adds; }, [&](QWidget *) { ++logs; }, {}, {},
                             [&] { ++prints; }});
    toolbar->addContactsButton()->click();
    EXPECT_EQ(adds, 1);
    // With a group selected in Contacts the same button changes its role, and its next click
    // reaches the edit handler in place of the add handler.
    window->switcher().setGroupSelected(true);
    toolbar->changeAddButtonToEdit();
    EXPECT_TRUE(toolbar->showsEditFace());
    EXPECT_EQ(toolbar->addContactsButton()->toolTip(), MainWindowToolbar::EditToolTip);
    toolbar->addContactsButton()->click();
    EXPECT_EQ(edits, 1);

    // Elsewhere the face is the add face, and the Edit face never shows there.
    window->selectItemAtIndex(1);
    EXPECT_FALSE(toolbar->showsEditFace());
    toolbar->changeAddButtonToEdit();
    EXPECT_FALSE(toolbar->showsEditFace());
    EXPECT_EQ(toolbar->addItemButton()->text(), QStringLiteral("Log"));
    toolbar->addContactsButton()->click();
    EXPECT_EQ(logs, 1);
    EXPECT_TRUE(toolbar->addContactsButton()->isEnabled());
    // ToDos has no add handler here: its Add is disabled.
    window->selectItemAtIndex(2);
    EXPECT_FALSE(toolbar->addContactsButton()->isEnabled());

    // The Map has no Add item; its command prints the map; coming back puts it before the search field.
    window->selectItemAtIndex(4);
    EXPECT_FALSE(toolbar->itemIdentifiers().contains(MainWindowToolbar::AddIdentifier));
    // Called directly, because the Map section has no Add button to click.
    toolbar->addItemButtonPressed(nullptr);
    EXPECT_EQ(prints, 1);
    window->selectItemAtIndex(0);
    EXPECT_EQ(toolbar->itemIdentifiers(), MainWindowToolbar::toolbarDefaultItemIdentifiers());
    // Three entries for four handler calls: printing the map is not logged as a use of the Add
    // button.
    EXPECT_EQ(events, (QStringList{QStringLiteral("AddToolbarButton AddContact"),
                                   QStringLiteral("AddToolbarButton EditGroup"),
                                   QStringLiteral("AddToolbarButton AddLog")}));
}

TEST_F(MainWindowPartsTest, SearchTextFormsAndTheDownArrow)
{
    QLineEdit *field = toolbar->searchField();
    QTest::keyClicks(field, QStringLiteral("Ann"));
    // The list may still be filtering after the last key, so the pending work is finished before
    // the rows are counted.
    contacts->contactsListSource()->finishPendingWork();
    EXPECT_EQ(contacts->contactsListSource()->arrangedObjects().size(), 1);

    // Logs gets, and remembers, the normalised text; the field shows it after coming back.
    window->selectItemAtIndex(1);
    // Each section has its own search text, so Logs starts empty although "Ann" was typed in
    // Contacts.
    EXPECT_TRUE(field->text().isEmpty());
    QTest::keyClicks(field, QStringLiteral("Émile"));
    ASSERT_NE(sections[1], nullptr);
    // The expected text comes from the same normalizer the search uses, so the test does not fix
    // its exact output. Only the last search matters, since typing can send one for each key.
    EXPECT_EQ(sections[1]->searches.last(), NormalizedStringTransformer::normalizeString(QStringLiteral("Émile")));
    window->selectItemAtIndex(0);
    // Contacts gets its text back just as it was typed.
    EXPECT_EQ(field->text(), QStringLiteral("Ann"));
    window->selectItemAtIndex(1);
    EXPECT_EQ(field->text(), NormalizedStringTransformer::normalizeString(QStringLiteral("Émile")));

    window->selectItemAtIndex(2);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Down);
    EXPECT_TRUE(todoList->hasFocus());
    EXPECT_EQ(todoList->selectionModel()->selectedRows().value(0).data().toString(), QStringLiteral("Call Ann"));
    // False means the toolbar did not take the command: it handles Down from the search field, but
    // not Up.
    EXPECT_FALSE(toolbar->doCommandBySelector(QStringLiteral("moveUp:")));
    menus->findCommand()->trigger();
    EXPECT_TRUE(field->hasFocus());
}

TEST_F(MainWindowPartsTest, MenuStatesArePushedAsTheirStateChanges)
{
    // Made with the title constant of the menu class and handed over through addCommand, so the
    // Dropbox switches below can act on it.
    auto *saveToDropbox = new QAction(MainMenuCommands::SaveToDropboxTitle, menus.get());
    menus->addCommand(saveToDropbox);
    bool filesAllow = false;
    menus->setFilesValidator([&](QAction *) { return filesAllow; });

    // In Contacts, Delete needs a selection where the keyboard is; nothing is selected yet.
    EXPECT_FALSE(menus->deleteCommand()->isEnabled());
    // Paste and Preferences wait for their handlers.
    EXPECT_FALSE(menus->pasteCommand()->isEnabled());
    EXPECT_FALSE(menus->preferencesCommand()->isEnabled());
    menus->setPreferencesHandler([] {});
    EXPECT_TRUE(menus->preferencesCommand()->isEnabled());
    // The passcode screen turns off the section commands and Find but leaves Quit, so the user can
    // still leave the program.
    menus->setShowingPasswordScreen(true);
    EXPECT_FALSE(menus->sectionCommand(1)->isEnabled());
    EXPECT_FALSE(menus->findCommand()->isEnabled());
    EXPECT_TRUE(menus->quitCommand()->isEnabled());
    // A shortcut does nothing while the passcode screen is up.
    QTest::keyClick(window.get(), Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(window->currentIndex(), 0);
    menus->setShowingPasswordScreen(false);

    QTest::keyClick(window.get(), Qt::Key_5, Qt::ControlModifier);
    EXPECT_EQ(window->currentIndex(), 4);
    EXPECT_FALSE(menus->deleteCommand()->isEnabled());
    window->selectItemAtIndex(3);
    EXPECT_FALSE(menus->pasteCommand()->isEnabled());
    // Changing the variable alone has no effect on the menu. The validator is asked again only
    // when the states are worked out, so updateMenuStates has to follow.
    filesAllow = true;
    menus->updateMenuStates();
    EXPECT_TRUE(menus->pasteCommand()->isEnabled());

    window->selectItemAtIndex(1);
    menus->setDropboxSyncEnabled(true);
    // Turns off the Dropbox command alone; Delete in Logs stays available.
    menus->setDropboxMenuEnable(false);
    EXPECT_FALSE(saveToDropbox->isEnabled());
    EXPECT_TRUE(menus->deleteCommand()->isEnabled());
    menus->setDropboxMenuEnable(true);
    EXPECT_TRUE(saveToDropbox->isEnabled());
}

TEST_F(MainWindowPartsTest, PasteGoesToTheTextFieldUnderTheKeyboardBeforeTheFilesSection)
{
    int filesPastes = 0;
    menus->setFilesPasteHandler([&] { ++filesPastes; });
    // Files would accept any paste here, so if the text field did not come first, the count of
    // section pastes would show it.
    menus->setFilesValidator([](QAction *) { return true; });
    QApplication::clipboard()->setText(QStringLiteral("Ann"));
    window->activateWindow();
    // Qt gives keyboard focus to a widget only in the active window, so the focus checks below
    // mean nothing before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    // In Contacts with the list under the keyboard and no contact page on show, nothing takes Paste.
    contacts->contactsOutlineView()->setFocus();
    QCoreApplication::processEvents();
    EXPECT_FALSE(menus->pasteCommand()->isEnabled());

    // The search field takes it, in Contacts and in Files alike; the state follows the focus at once.
    QLineEdit *search = toolbar->searchField();
    search->setFocus();
    QCoreApplication::processEvents();
    // Triggering a disabled action does nothing, so the state is asserted first to give a clear
    // failure here.
    ASSERT_TRUE(menus->pasteCommand()->isEnabled());
    menus->pasteCommand()->trigger();
    EXPECT_EQ(search->text(), QStringLiteral("Ann"));
    window->selectItemAtIndex(3);
    search->setFocus();
    QCoreApplication::processEvents();
    // Emptied so that "Ann" in the next check can only come from the second paste.
    search->clear();
    menus->pasteCommand()->trigger();
    EXPECT_EQ(search->text(), QStringLiteral("Ann"));
    EXPECT_EQ(filesPastes, 0);

    // Anywhere else in Files the section takes it.
    sidebar->outlineView()->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(menus->pasteCommand()->isEnabled());
    menus->pasteCommand()->trigger();
    EXPECT_EQ(filesPastes, 1);
    // The clipboard belongs to the whole system, so the test text is removed for whatever runs
    // next.
    QApplication::clipboard()->clear();
}

TEST(AddContactWindowControllerTest, SheetStartsAroundTheEditorAndGrowsToOneAndThreeQuarters)
{
    AddContactWindowController host;
    auto *editor = new QWidget;
    editor->resize(400, 300);
    host.setContentViewController(editor);
    platform::ui::Sheet *sheet = host.window();
    EXPECT_EQ(sheet->objectName(), QStringLiteral("AddContactWindow"));
    EXPECT_EQ(sheet->contentWidget(), editor);
    // The sheet is 100 wider than the editor and just as high: 400 by 300 gives 500 by 300. That
    // size is also the minimum, and the maximum is 1.75 times it, 875 by 525.
    EXPECT_EQ(sheet->size(), QSize(500, 300));
    EXPECT_EQ(sheet->minimumSize(), QSize(500, 300));
    EXPECT_EQ(sheet->maximumSize(), QSize(875, 525));

    const int top = sheet->geometry().top();
    // The same rule turns 200 by 100 into 300 by 100. Qt does not size a window below its minimum,
    // so the earlier limit of 500 by 300 has to give way. The top edge stays put, so the sheet
    // shrinks from below.
    host.resizeWindowForContentSize(QSize(200, 100));
    EXPECT_EQ(sheet->geometry().top(), top);
    EXPECT_EQ(sheet->size(), QSize(300, 100));

    AddContactWindowController empty;
    // Without an editor the content counts as zero wide, which leaves just the extra 100.
    EXPECT_EQ(empty.window()->width(), 100);
}

} // namespace
