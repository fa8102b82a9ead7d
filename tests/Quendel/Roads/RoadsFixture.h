#pragma once

// The roads a user takes through the running program. A road test starts the application as main does
// (the application delegate's launch: the main window with its sections, sidebar, toolbar and menus) in
// the test's own empty home, and acts only as a user can: it finds widgets by the names a screen reader
// reads, clicks, types, picks menu items, answers sheets with their buttons and alerts through the alert
// presenter's answers given ahead. It never calls a controller. Later roads add their tests beside these.

#include "Quendel/FreshHome.h"

#include "AppDelegate.h"
#include "Mac/Shell/MainWindow.h"

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "platform/cloud/CloudServiceFactory.h"

#include "platform/contacts/AddressBook.h"
#include "platform/core/Dispatch.h"
#include "platform/core/StandardPaths.h"
#include "platform/maps/UserLocation.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/Sheet.h"

#include <QLocale>
#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>

namespace roads {

// How long a road waits for what should come: generous, since the suite runs beside other builds; the road
// goes on as soon as it has come.
constexpr int LongWaitMs = 120000;

// Every widget on show under `root` (every window when null) whose accessible name is `name`.
inline QList<QWidget *> widgetsNamed(const QString &name, QWidget *root = nullptr)
{
    QList<QWidget *> tops = root ? QList<QWidget *>{root} : QApplication::topLevelWidgets();
    QList<QWidget *> found;
    for (QWidget *top : tops) {
        if (!top->isVisible())
            continue;
        QList<QWidget *> all = top->findChildren<QWidget *>();
        all.prepend(top);
        for (QWidget *widget : all) {
            if (widget->isVisible() && widget->accessibleName() == name && !found.contains(widget))
                found << widget;
        }
    }
    return found;
}

// Pictures of what the user sees, for a person to look at: saved only when the environment asks for them.
inline void screenshot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("QUENDEL_SCREENSHOT_DIR");
    if (folder.isEmpty() || !widget)
        return;
    QDir().mkpath(folder);
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// The windows on show and the active one, for a failure message that says what the user would see.
inline std::string windowsOnShow()
{
    QStringList lines;
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (!top->isVisible())
            continue;
        lines << QStringLiteral("%1 \"%2\" \"%3\"%4%5")
                     .arg(QString::fromLatin1(top->metaObject()->className()), top->objectName(), top->windowTitle(),
                          top == QApplication::activeWindow() ? QStringLiteral(" (active)") : QString(),
                          top == QApplication::activeModalWidget() ? QStringLiteral(" (modal)") : QString());
    }
    return ("windows on show: " + lines.join(QStringLiteral("; "))).toStdString();
}

// The one widget of kind T on show named `name` under `root` (a button and a list may share a name, as
// a screen reader tells them apart by their role); null and a test failure when there is none or more.
template <typename T = QWidget> T *widgetNamed(const QString &name, QWidget *root = nullptr)
{
    QList<T *> found;
    for (QWidget *widget : widgetsNamed(name, root)) {
        if (T *typed = qobject_cast<T *>(widget))
            found << typed;
    }
    EXPECT_EQ(found.size(), 1) << "widgets named \"" << name.toStdString() << "\"; " << windowsOnShow();
    return found.size() == 1 ? found.first() : nullptr;
}

// The toolbar's Add button as a screen reader tells it: its name is the label it shows under its picture,
// which follows the section ("Contacts", "Log", "ToDo", "File"), and its description says what it adds.
// Null and a test failure when there is none or more.
inline QToolButton *toolbarAddButton(QWidget *root = nullptr)
{
    QList<QWidget *> tops = root ? QList<QWidget *>{root} : QApplication::topLevelWidgets();
    QList<QToolButton *> found;
    for (QWidget *top : tops) {
        if (!top->isVisible())
            continue;
        for (QToolButton *button : top->findChildren<QToolButton *>()) {
            if (button->isVisible() && button->accessibleDescription().startsWith(QLatin1String("Adds "))
                && !found.contains(button))
                found << button;
        }
    }
    EXPECT_EQ(found.size(), 1) << "toolbar Add buttons; " << windowsOnShow();
    return found.size() == 1 ? found.first() : nullptr;
}

// The one widget of kind T on show under `root` whose accessible description is `description`: a status
// line is read out by what it says, so a screen reader tells it by its description. Null and a test failure
// when there is none or more.
template <typename T = QWidget> T *widgetDescribed(const QString &description, QWidget *root = nullptr)
{
    QList<QWidget *> tops = root ? QList<QWidget *>{root} : QApplication::topLevelWidgets();
    QList<T *> found;
    for (QWidget *top : tops) {
        if (!top->isVisible())
            continue;
        QList<QWidget *> all = top->findChildren<QWidget *>();
        all.prepend(top);
        for (QWidget *widget : all) {
            T *typed = qobject_cast<T *>(widget);
            if (typed && widget->isVisible() && widget->accessibleDescription() == description &&
                !found.contains(typed))
                found << typed;
        }
    }
    EXPECT_EQ(found.size(), 1) << "widgets described as \"" << description.toStdString() << "\"; " << windowsOnShow();
    return found.size() == 1 ? found.first() : nullptr;
}

// The names of the widgets on show under `root` whose accessible name starts with `prefix`.
inline QStringList namesStartingWith(const QString &prefix, QWidget *root = nullptr)
{
    QStringList names;
    QList<QWidget *> tops = root ? QList<QWidget *>{root} : QApplication::topLevelWidgets();
    for (QWidget *top : tops) {
        if (!top->isVisible())
            continue;
        for (QWidget *widget : top->findChildren<QWidget *>()) {
            if (widget->isVisible() && widget->accessibleName().startsWith(prefix))
                names << widget->accessibleName();
        }
    }
    return names;
}

inline void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A click into a window makes it the active one, as the window manager does.
inline void activateWindowOf(QWidget *widget)
{
    QWidget *window = widget->window();
    if (QApplication::activeWindow() == window)
        return;
    window->activateWindow();
    // Some window managers never activate: the caller goes on either way.
    (void)QTest::qWaitForWindowActive(window, 1000);
}

// A left click in the middle of an enabled widget.
inline void click(QWidget *widget)
{
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isEnabled()) << widget->accessibleName().toStdString() << " is disabled";
    activateWindowOf(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    settle();
}

// Clicks into a text field, types `text` after what it holds and presses Return.
inline void typeInto(QWidget *field, const QString &text, bool pressReturn = true)
{
    ASSERT_NE(field, nullptr);
    activateWindowOf(field);
    QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
    field->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(field, text);
    if (pressReturn)
        QTest::keyClick(field, Qt::Key_Return);
    settle();
}

// Selects what a field holds (Ctrl+A) and types `text` over it, then Return.
inline void replaceText(QWidget *field, const QString &text)
{
    ASSERT_NE(field, nullptr);
    activateWindowOf(field);
    QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
    field->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
}

// The texts of a list's rows as it shows them, top to bottom (section titles included).
inline QStringList rowTexts(QAbstractItemView *list)
{
    QStringList texts;
    auto *tree = qobject_cast<QTreeView *>(list);
    if (!tree || !tree->model())
        return texts;
    for (QModelIndex index = tree->model()->index(0, 0); index.isValid(); index = tree->indexBelow(index))
        texts << index.data().toString();
    return texts;
}

inline QModelIndex rowWithText(QAbstractItemView *list, const QString &text)
{
    auto *tree = qobject_cast<QTreeView *>(list);
    if (!tree || !tree->model())
        return {};
    for (QModelIndex index = tree->model()->index(0, 0); index.isValid(); index = tree->indexBelow(index)) {
        if (index.data().toString().contains(text))
            return index;
    }
    return {};
}

// Clicks the row of a list whose text holds `text` (once or twice).
inline void clickRow(QAbstractItemView *list, const QString &text, bool twice = false)
{
    ASSERT_NE(list, nullptr);
    const QModelIndex index = rowWithText(list, text);
    ASSERT_TRUE(index.isValid()) << "no row \"" << text.toStdString() << "\" in: "
                                 << rowTexts(list).join(QLatin1String(" | ")).toStdString();
    activateWindowOf(list);
    list->scrollTo(index);
    const QPoint centre = list->visualRect(index).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
    if (twice)
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
    settle();
}

// The sheet on show over `window` (the last one begun); null when none is.
inline platform::ui::Sheet *sheetOver(QWidget *window)
{
    const QList<platform::ui::Sheet *> sheets = platform::ui::Sheet::attachedSheets(window);
    return sheets.isEmpty() ? nullptr : sheets.last();
}

// The Preferences Sync pane's mode button; its accessible name says the mode it shows ("Sync: CloudSync").
inline QPushButton *syncModeButton(QWidget *root)
{
    QList<QPushButton *> found;
    for (QPushButton *button : root->findChildren<QPushButton *>(QStringLiteral("syncButton"))) {
        if (button->isVisible())
            found << button;
    }
    EXPECT_EQ(found.size(), 1) << "Sync buttons on show; " << windowsOnShow();
    if (found.size() != 1)
        return nullptr;
    EXPECT_EQ(found.first()->accessibleName(), QStringLiteral("Sync: ") + found.first()->text());
    return found.first();
}

// The item `itemTitle` of the menu-bar menu `menuTitle`, as the user picks it.
inline QAction *menuItem(QMainWindow *window, const QString &menuTitle, const QString &itemTitle)
{
    for (QAction *top : window->menuBar()->actions()) {
        // A title's Alt+letter marker is not part of what the bar shows.
        if (QString(top->text()).remove(QLatin1Char('&')) != menuTitle || !top->menu())
            continue;
        // The menu refreshes its items' states as it opens.
        emit top->menu()->aboutToShow();
        for (QAction *item : top->menu()->actions()) {
            if (item->text() == itemTitle)
                return item;
        }
    }
    ADD_FAILURE() << "no menu item " << menuTitle.toStdString() << " > " << itemTitle.toStdString();
    return nullptr;
}

// Where the keyboard is, for a failure's message: the focused widget's class and accessible name, and for a list
// the rows selected in it.
inline QString focusDescription()
{
    QWidget *focus = QApplication::focusWidget();
    if (!focus)
        return QStringLiteral("nothing (active window: %1)")
            .arg(QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle() : QStringLiteral("none"));
    QString text = QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(focus->metaObject()->className()), focus->accessibleName());
    for (QWidget *widget = focus; widget; widget = widget->parentWidget()) {
        if (auto *view = qobject_cast<QAbstractItemView *>(widget)) {
            const QModelIndexList rows = view->selectionModel() ? view->selectionModel()->selectedRows() : QModelIndexList();
            QStringList names;
            for (const QModelIndex &row : rows)
                names << row.data().toString();
            text += QStringLiteral(" in the list \"%1\", selected: [%2]").arg(view->accessibleName(), names.join(QStringLiteral(", ")));
            break;
        }
    }
    return text;
}

inline void chooseMenuItem(QMainWindow *window, const QString &menuTitle, const QString &itemTitle)
{
    QAction *item = menuItem(window, menuTitle, itemTitle);
    ASSERT_NE(item, nullptr);
    // A click just before may still be on its way to what decides the item's state (a selection, a list
    // being refreshed): the menu is looked at again, as a person opening it a moment later would.
    (void)QTest::qWaitFor([&] {
        item = menuItem(window, menuTitle, itemTitle);
        return item && item->isEnabled();
    }, 5000);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isEnabled()) << itemTitle.toStdString() << " is disabled; the keyboard is on "
                                   << focusDescription().toStdString();
    item->trigger();
    settle();
}

// A passcode set in the preferences as the user does it (it also locks what the program saves to archives); the
// preferences are closed again.
inline void setPasscodeInPreferences(QMainWindow *window, const QString &passcode)
{
    chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Preferences…"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !widgetsNamed(QStringLiteral("Preferences")).isEmpty(); }, 10000));
    QWidget *preferences = widgetsNamed(QStringLiteral("Preferences")).first();
    click(widgetNamed<QPushButton>(QStringLiteral("Passcode"), preferences));
    platform::ui::Sheet *create = sheetOver(preferences);
    ASSERT_NE(create, nullptr);
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("New passcode"), create), passcode, false);
    typeInto(widgetNamed<QLineEdit>(QStringLiteral("Repeat passcode"), create), passcode, false);
    click(widgetNamed<QPushButton>(QStringLiteral("Save passcode"), create));
    ASSERT_EQ(sheetOver(preferences), nullptr);
    preferences->close();
    settle();
}

// Whether the window's thread runs a task handed to it from another thread within three seconds; asked from a
// worker, it tells whether the window was left free meanwhile.
inline bool theWindowTurns()
{
    auto turned = std::make_shared<std::atomic<bool>>(false);
    platform::core::dispatchAsyncMain([turned] { *turned = true; });
    QDeadlineTimer deadline(3000);
    while (!*turned && !deadline.hasExpired())
        QThread::msleep(5);
    return turned->load();
}

// The menu dropped down by a button or a right click, once it is on show; null when none came.
inline QMenu *poppedUpMenu(int timeoutMs = 2000)
{
    QMenu *menu = nullptr;
    (void)QTest::qWaitFor([&] {
        menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        return menu && menu->isVisible();
    }, timeoutMs);
    return menu;
}

// Clicks the item `title` of the menu on show.
inline void choosePoppedUpItem(const QString &title)
{
    QMenu *menu = poppedUpMenu();
    ASSERT_NE(menu, nullptr) << "no menu on show to choose " << title.toStdString() << " from";
    QAction *item = nullptr;
    QStringList titles;
    for (QAction *action : menu->actions()) {
        titles << action->text();
        if (action->text() == title && !item)
            item = action;
    }
    ASSERT_NE(item, nullptr) << "no item " << title.toStdString() << " in: " << titles.join('|').toStdString();
    ASSERT_TRUE(item->isEnabled()) << title.toStdString() << " is disabled";
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
    settle();
}

// The file manager drags the files over a list and lets them go in its middle.
inline void dropFiles(QAbstractItemView *grid, const QStringList &paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    const QPoint at = grid->viewport()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid->viewport(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid->viewport(), &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid->viewport(), &drop);
    settle();
}

// A right click on the row of a list whose text holds `text`.
inline void rightClickRow(QAbstractItemView *list, const QString &text)
{
    ASSERT_NE(list, nullptr);
    const QModelIndex index = rowWithText(list, text);
    ASSERT_TRUE(index.isValid()) << "no row \"" << text.toStdString() << "\"";
    activateWindowOf(list);
    list->scrollTo(index);
    const QPoint centre = list->visualRect(index).center();
    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, centre);
    QContextMenuEvent event(QContextMenuEvent::Mouse, centre, list->viewport()->mapToGlobal(centre));
    QApplication::sendEvent(list->viewport(), &event);
    settle();
}

// A field of the add-contact sheet to type into, by its accessible name.
struct SheetField
{
    QString name;
    QString text;
    bool pressReturn = true;
};

// The toolbar's Add, "Create Contact" (or "Create Private Contact") in its menu, the names and any more
// fields typed into the sheet, and the sheet's Add button; returns once the sheet has closed.
inline void addContactThroughTheSheet(QMainWindow *window, const QString &first, const QString &last,
                                      const QList<SheetField> &more = {}, bool privateContact = false)
{
    QToolButton *addButton = toolbarAddButton(window);
    ASSERT_NE(addButton, nullptr);
    click(addButton);
    choosePoppedUpItem(privateContact ? QStringLiteral("Create Private Contact") : QStringLiteral("Create Contact"));
    platform::ui::Sheet *sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(window)) != nullptr; }, 5000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    if (!first.isEmpty())
        typeInto(widgetNamed<QLineEdit>(QStringLiteral("First name"), sheet), first);
    if (!last.isEmpty())
        typeInto(widgetNamed<QLineEdit>(QStringLiteral("Last name"), sheet), last);
    for (const SheetField &field : more)
        typeInto(widgetNamed<QLineEdit>(field.name, sheet), field.text, field.pressReturn);
    QPushButton *add = nullptr;
    for (QWidget *widget : widgetsNamed(QStringLiteral("Add"), sheet)) {
        if (auto *button = qobject_cast<QPushButton *>(widget))
            add = button;
    }
    ASSERT_NE(add, nullptr);
    click(add);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheetOver(window); }, 5000));
}

// Writes a file the way synchronising tools do: a temporary file renamed into place in one step, over the old
// one. A removal first would leave a moment without the file, and a scan of the folder in that moment rightly
// takes the card as deleted.
inline void writeAsAnotherProgram(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile temp(path + QStringLiteral(".part"));
    ASSERT_TRUE(temp.open(QIODevice::WriteOnly));
    temp.write(data);
    temp.close();
    ASSERT_EQ(::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(path).constData()), 0);
}

// A file's bytes as they are on disk; empty when it cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One of the cards other programs wrote, kept with the tests' data.
inline QByteArray contactsFixture(const QString &name)
{
    return readFile(qEnvironmentVariable("QUENDEL_TEST_DATA") + QStringLiteral("/contacts/") + name);
}

// Each road starts in an empty home, with every alert answered ahead or by its default button.
class RoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        quendel::test::startWithEmptyHome();
        platform::ui::AlertPresenter::shared().setBlockingForbidden(true);
        // A user who has seen the messages of the first start and of the last update; the roads of those
        // messages start as on a new installation (MessagesRoadsTest).
        markMessagesOfEarlierStartsSeen();
    }

    static void markMessagesOfEarlierStartsSeen()
    {
        dataPlistValues().setValue(QStringLiteral("has_shown_whats_new:4.1.0_VERSION"), 1);
        dataPlistValues().setValue(QStringLiteral("has_shown_whats_new:3.9.4_VERSION"), 1);
        // Started once before, so the welcome of a new installation is not waiting either.
        dataPlistValues().setValue(QDSettingsKeys::FirstTimeDownloadKey, false);
        SharedSettingController::sharedSettings().saveDataPlist();
    }

    void TearDown() override
    {
        app.reset();
        settle();
        // What the road's program left running on the workers ends before the next road's home is made.
        platform::core::waitForBackgroundWork(10000);
        settle();
        if (m_cloudFolder) {
            QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
            m_cloudFolder.reset();
        }
    }

    // A cloud service (an embedded file in a folder of the test's own) with the private zone a first upload
    // made, as a device with CloudSync on has; the program takes it as its cloud.
    void useCloudServiceWithZone()
    {
        m_cloudFolder = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(m_cloudFolder->isValid());
        platform::core::QDError error;
        auto container = platform::cloud::CloudServiceFactory::open(
            QStringLiteral("sqlite:") + m_cloudFolder->filePath(QStringLiteral("cloud.sqlite")), {}, &error);
        ASSERT_TRUE(container) << error.toString().toStdString();
        ASSERT_TRUE(container
                        ->saveZones(platform::cloud::DatabaseScope::Private,
                                    {platform::cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName)})
                        .error.isNull());
        QDCloudKitDatabaseInformation::setDefaultContainer(container);
    }

    // Starts the program as main does and waits until its first section is on show.
    AppDelegate &start()
    {
        app = std::make_unique<AppDelegate>();
        app->setExitHandler([this](int code) { exits << code; });
        app->launch();
        // The launch may first back up the store before its update (a sheet of a few seconds).
        EXPECT_TRUE(QTest::qWaitFor([this] { return app->isLaunchComplete(); }, 30000));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app->window()));
        // The launch marks its section in the sidebar a tenth of a second after the window comes, and gives the
        // sidebar the keyboard unless a field is being typed in. Nobody clicks that fast: the road, which
        // would, waits for the mark, so that it does not take the keyboard from a list the road just clicked.
        EXPECT_TRUE(QTest::qWaitFor([this] { return window() && !window()->isSidebarMarkPending(); }, 5000))
            << "the launch never marked its section in the sidebar";
        settle();
        return *app;
    }

    // Quit in the File menu: the program saves and ends, as it would under main's event loop; the next
    // start() reads only what was written to disk.
    void quitThroughTheMenu()
    {
        chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Quit Quendel"));
        EXPECT_EQ(exits, QList<int>{0});
        app.reset();
        exits.clear();
        settle();
        quendel::test::forgetSettingsInMemory();
        // A new process reads the cards' folder afresh: what changed in it meanwhile is not learnt late from a
        // watcher of the old one.
        platform::contacts::AddressBook::setShared(nullptr);
    }

    MainWindow *window() const { return app ? app->window() : nullptr; }
    QAbstractItemView *contactsList() const { return widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")); }

    // Preferences… in the File menu: its window, once on show (null and a test failure when it does not come).
    QWidget *openPreferencesWindow()
    {
        chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Preferences…"));
        QWidget *preferences = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const QList<QWidget *> found = widgetsNamed(QStringLiteral("Preferences"));
                preferences = found.isEmpty() ? nullptr : found.first();
                return preferences != nullptr;
            },
            5000));
        if (preferences) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(preferences));
        }
        return preferences;
    }

    // Clicks the tab of the Preferences pane with that title (a test failure when there is none).
    static void choosePreferencesPane(QWidget *preferences, const QString &title)
    {
        auto *tabs = widgetNamed<QTabWidget>(QStringLiteral("Preferences panes"), preferences);
        ASSERT_NE(tabs, nullptr);
        QTabBar *bar = tabs->tabBar();
        for (int i = 0; i < bar->count(); ++i) {
            if (bar->tabText(i) == title) {
                activateWindowOf(bar);
                QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(i).center());
                settle();
            }
        }
        EXPECT_EQ(tabs->tabText(tabs->currentIndex()), title);
    }

    // Preferences… in the File menu, on the pane with that title; null (and a test failure) when the window
    // does not come.
    QWidget *openPreferencesPane(const QString &title)
    {
        QWidget *preferences = openPreferencesWindow();
        if (preferences)
            choosePreferencesPane(preferences, title);
        return preferences;
    }


    // A contact added through the Add menu's sheet, waited for in the contacts list.
    void addContactThroughTheSheet(const QString &first, const QString &last, const QList<SheetField> &more = {},
                                   bool privateContact = false)
    {
        roads::addContactThroughTheSheet(window(), first, last, more, privateContact);
        const QString shown = QStringList{first, last}.join(QLatin1Char(' ')).trimmed();
        auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return rowWithText(list, shown).isValid(); }, 5000))
            << shown.toStdString() << " not in: " << rowTexts(list).join(QLatin1String(" | ")).toStdString();
    }

    std::unique_ptr<AppDelegate> app;
    QList<int> exits;
    std::unique_ptr<QTemporaryDir> m_cloudFolder; // the cloud of useCloudServiceWithZone
};

// A road through the address book: each test reads the folder of its own home, never an earlier test's.
class AddressBookRoadTest : public RoadTest
{
protected:
    void SetUp() override
    {
        RoadTest::SetUp();
        platform::contacts::AddressBook::setShared(nullptr);
    }
    void TearDown() override
    {
        RoadTest::TearDown();
        platform::contacts::AddressBook::setShared(nullptr);
    }

    // The folder of cards the address book keeps in this home.
    QString collection() const
    {
        return platform::core::StandardPaths::dataFolderPath() + QStringLiteral("/contacts/local/default");
    }
    bool listShows(const QString &text, int timeoutMs = LongWaitMs)
    {
        return QTest::qWaitFor([&] { return rowWithText(contactsList(), text).isValid(); }, timeoutMs);
    }
};

// A road whose user stands in the middle of Zurich.
class ZurichRoadTest : public RoadTest
{
protected:
    // A user in Switzerland: a new address is in Switzerland unless they say otherwise, whatever the language
    // of the machine that runs the test.
    void SetUp() override
    {
        m_previousLocale = QLocale();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::Switzerland));
        RoadTest::SetUp();
        platform::maps::UserLocationProvider::setFactory([](QObject *parent) {
            auto provider = std::make_unique<platform::maps::FixedLocationProvider>(parent);
            provider->setLocation({47.3769, 8.5417});
            return provider;
        });
    }
    void TearDown() override
    {
        RoadTest::TearDown();
        platform::maps::UserLocationProvider::setFactory(nullptr);
        QLocale::setDefault(m_previousLocale);
    }

private:
    QLocale m_previousLocale;
};

} // namespace roads
