// Keyboard roads: the shortcuts and keys a keyboard user relies on do what they say.

#include "RoadsFixture.h"

using namespace roads;

namespace {

class KeyboardRoadsTest : public RoadTest
{
protected:
    void showSection(int number)
    {
        activateWindowOf(window());
        QTest::keyClick(window(), Qt::Key(Qt::Key_0 + number), Qt::ControlModifier);
        QTest::qWait(150); // the sidebar follows a section switch on a short timer
        settle();
    }

    static QString focusName()
    {
        QWidget *focus = QApplication::focusWidget();
        return focus ? focus->accessibleName() : QStringLiteral("<none>");
    }
};

// The keys of the main window and its windows, each checked from the state a user reaches it in.
TEST_F(KeyboardRoadsTest, ShortcutsOpenAndCloseWhatTheyName)
{
    start();
    addContactThroughTheSheet(QStringLiteral("Anna"), QStringLiteral("Keller"));

    // Ctrl+N from any section opens the new contact's sheet over the Contacts section (the sidebar has no
    // Ctrl+N of its own; a contact's lists keep theirs).
    QWidget *sidebar = widgetNamed<QAbstractItemView>(QStringLiteral("Sections"), window());
    ASSERT_NE(sidebar, nullptr);
    for (int section : {1, 2, 4}) {
        showSection(section);
        activateWindowOf(sidebar);
        sidebar->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(sidebar, Qt::Key_N, Qt::ControlModifier);
        settle();
        platform::ui::Sheet *sheet = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(window())) != nullptr; }, 3000))
            << "Ctrl+N from section " << section;
        EXPECT_EQ(sheet->accessibleName(), QStringLiteral("New Contact"));
        EXPECT_EQ(window()->currentIndex(), 0);
        click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), sheet));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window()); }, 5000));
    }

    // Ctrl+, opens Preferences; Esc and Ctrl+W close it.
    struct CloseKey
    {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const CloseKey closeKeys[] = {
        {"Escape", Qt::Key_Escape, Qt::NoModifier},
        {"Ctrl+W", Qt::Key_W, Qt::ControlModifier},
    };
    for (const CloseKey &close : closeKeys) {
        activateWindowOf(sidebar);
        sidebar->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(sidebar, Qt::Key_Comma, Qt::ControlModifier);
        settle();
        QList<QWidget *> found;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !(found = widgetsNamed(QStringLiteral("Preferences"))).isEmpty(); },
                                    3000))
            << "Ctrl+, before " << close.name;
        QWidget *preferences = found.first();
        activateWindowOf(preferences);
        QWidget *target = QApplication::focusWidget() && QApplication::focusWidget()->window() == preferences
                              ? QApplication::focusWidget()
                              : preferences;
        QTest::keyClick(target, close.key, close.modifiers);
        settle();
        EXPECT_FALSE(preferences->isVisible()) << close.name << " leaves Preferences open";
    }
}

// Right in the sidebar and Down in the search field move into the Files and Map lists.
TEST_F(KeyboardRoadsTest, RightInTheSidebarAndDownInSearchMoveIntoTheSectionsList)
{
    start();
    struct Case
    {
        int section;
        QString list;
    };
    const Case cases[] = {
        {4, QStringLiteral("All Files")},
        {5, QStringLiteral("Map List")},
    };
    QWidget *sidebar = widgetNamed<QAbstractItemView>(QStringLiteral("Sections"), window());
    QWidget *search = widgetNamed<QLineEdit>(QStringLiteral("Search"), window());
    ASSERT_NE(sidebar, nullptr);
    ASSERT_NE(search, nullptr);
    for (const Case &c : cases) {
        showSection(c.section);
        activateWindowOf(sidebar);
        sidebar->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(sidebar, Qt::Key_Right);
        settle();
        EXPECT_EQ(focusName(), c.list) << "Right in the sidebar, section " << c.section;
        if (c.section == 5)
            continue; // the Map section has no search field
        search->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(search, Qt::Key_Down);
        settle();
        EXPECT_EQ(focusName(), c.list) << "Down in Search, section " << c.section;
    }
    // Left on the Map list goes back to the sidebar.
    showSection(5);
    QWidget *map = widgetNamed<QAbstractItemView>(QStringLiteral("Map List"), window());
    ASSERT_NE(map, nullptr);
    map->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(map, Qt::Key_Left);
    settle();
    EXPECT_EQ(focusName(), QStringLiteral("Sections"));
}

// The menu bar without a mouse: F10 drops down the first menu, Alt+letter the menu of that letter, the arrows
// go along the items and across the menus, Return chooses and Escape closes.
TEST_F(KeyboardRoadsTest, TheMenusAreWalkedWithTheKeyboardAlone)
{
    start();
    QWidget *sidebar = widgetNamed<QAbstractItemView>(QStringLiteral("Sections"), window());
    ASSERT_NE(sidebar, nullptr);
    const auto focusTheWindow = [&] {
        activateWindowOf(sidebar);
        sidebar->setFocus(Qt::OtherFocusReason);
        settle();
    };
    const auto menuOnShow = [] {
        QMenu *menu = nullptr;
        (void)QTest::qWaitFor([&] {
            menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            return menu && menu->isVisible();
        }, 3000);
        return menu;
    };
    const auto titleOf = [](QMenu *menu) { return menu ? QString(menu->title()).remove(QLatin1Char('&')) : QString(); };
    const auto closeMenus = [&] {
        for (int i = 0; i < 3 && QApplication::activePopupWidget(); ++i) {
            QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
            settle();
        }
        ASSERT_EQ(QApplication::activePopupWidget(), nullptr);
    };

    // Alt+letter opens the menu whose title has that letter marked.
    struct Mnemonic
    {
        Qt::Key key;
        const char *menu;
    };
    const Mnemonic mnemonics[] = {
        {Qt::Key_F, "File"}, {Qt::Key_E, "Edit"}, {Qt::Key_V, "View"}, {Qt::Key_H, "Help"}};
    for (const Mnemonic &m : mnemonics) {
        focusTheWindow();
        QTest::keyClick(QApplication::focusWidget(), m.key, Qt::AltModifier);
        EXPECT_EQ(titleOf(menuOnShow()), QLatin1String(m.menu)) << "Alt+" << m.menu;
        closeMenus();
    }

    // F10 opens the first menu; Right goes on to the next.
    focusTheWindow();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F10);
    QMenu *menu = menuOnShow();
    ASSERT_EQ(titleOf(menu), QStringLiteral("File"));
    QTest::keyClick(menu, Qt::Key_Right);
    settle();
    EXPECT_EQ(titleOf(menuOnShow()), QStringLiteral("Edit"));
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Left);
    settle();
    menu = menuOnShow();
    ASSERT_EQ(titleOf(menu), QStringLiteral("File"));

    // Down through the File menu to Preferences…, and Return opens it.
    for (int i = 0; i < 12 && !(menu->activeAction() && menu->activeAction()->text() == QStringLiteral("Preferences…"));
         ++i) {
        QTest::keyClick(menu, Qt::Key_Down);
        settle();
    }
    ASSERT_NE(menu->activeAction(), nullptr);
    ASSERT_EQ(menu->activeAction()->text(), QStringLiteral("Preferences…"));
    QTest::keyClick(menu, Qt::Key_Return);
    settle();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([] { return !widgetsNamed(QStringLiteral("Preferences")).isEmpty(); }, 3000))
        << windowsOnShow();
}

} // namespace
