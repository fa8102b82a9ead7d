// The passcode lock over a program in use: what stays reachable behind it (only the prompt and Quit), what
// it hides (the window's content, every other window of ours, the names a screen reader could read), and
// what comes back once the right passcode is typed.

#include "RoadsFixture.h"

#include "Classes/PasscodeLock.h"
#include "Mac/Journal/FilePreviewWindow.h"

#include "QuendelKit/Entities/Person.h"

#include "platform/core/UserDefaults.h"
#include "platform/store/StoreCoordinator.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QWindow>
#include <QListView>
#include <QMimeData>
#include <QPushButton>
#include <QRegion>
#include <QTemporaryDir>

using namespace roads;

namespace {

const QString kPasscode = QStringLiteral("Owl&7");

class LockRoadsTest : public RoadTest
{
protected:
    // A user who set a passcode earlier, asked for again as soon as they come back to the program.
    void SetUp() override
    {
        RoadTest::SetUp();
        ASSERT_TRUE(PasscodeLock::createPasscode(kPasscode, kPasscode, QString()).saved);
        platform::core::UserDefaults::standardUserDefaults()->setObject(0, PasscodeLock::IntervalKey);
    }

    // Starts the program, which stops at the lock, and types the passcode.
    void startAndUnlock()
    {
        app = std::make_unique<AppDelegate>();
        app->setExitHandler([this](int code) { exits << code; });
        app->launch();
        settle();
        ASSERT_NE(lockSheet(), nullptr);
        unlock();
        ASSERT_TRUE(QTest::qWaitFor([this] { return app->isLaunchComplete(); }, 30000));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
        settle();
    }

    // The prompt over the main window, when it is on show.
    platform::ui::Sheet *lockSheet() const
    {
        platform::ui::Sheet *sheet = sheetOver(window());
        if (!sheet || !sheet->isVisible() || widgetsNamed(QStringLiteral("Passcode"), sheet).isEmpty())
            return nullptr;
        return sheet;
    }

    void unlock()
    {
        platform::ui::Sheet *sheet = lockSheet();
        ASSERT_NE(sheet, nullptr) << windowsOnShow();
        typeInto(widgetNamed<QLineEdit>(QStringLiteral("Passcode"), sheet), kPasscode);
        ASSERT_TRUE(QTest::qWaitFor([this] { return lockSheet() == nullptr; }, 5000));
    }

    // The desktop switches to another program and back, later than the lock waits for.
    void leaveAndComeBack()
    {
        // The first activation only starts the program's watches; a relock needs one after it.
        if (!app->didBeginActiveCalledOnce())
            app->applicationDidBecomeActive();
        app->applicationWillResignActive();
        platform::core::UserDefaults::standardUserDefaults()->setObject(
            QDateTime::currentDateTimeUtc().addSecs(-3600), PasscodeLock::EnteredBackgroundKey);
        app->applicationDidBecomeActive();
        settle();
        ASSERT_NE(lockSheet(), nullptr) << windowsOnShow();
    }

    QWidget *cover() const { return window()->findChild<QWidget *>(QStringLiteral("coverView")); }

    // Every text the accessibility tree of the main window gives a screen reader, node by node.
    QStringList accessibleTexts() const
    {
        QStringList texts;
        std::function<void(QAccessibleInterface *, int)> walk = [&](QAccessibleInterface *node, int depth) {
            if (!node || !node->isValid() || depth > 64)
                return;
            for (QAccessible::Text kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description})
                if (const QString text = node->text(kind); !text.isEmpty())
                    texts << text;
            for (int i = 0; i < node->childCount(); ++i)
                walk(node->child(i), depth + 1);
        };
        walk(QAccessible::queryAccessibleInterface(window()), 0);
        return texts;
    }

    static bool anyContains(const QStringList &texts, const QString &part)
    {
        for (const QString &text : texts)
            if (text.contains(part))
                return true;
        return false;
    }
};

TEST_F(LockRoadsTest, ACancelledQuitBehindTheLockLeavesThePromptUp)
{
    startAndUnlock();
    addContactThroughTheSheet(QStringLiteral("Ada"), QStringLiteral("Quill"));

    // The disk goes read-only under an unsaved change: a quit can only ask whether to lose it.
    {
        const auto coordinator = app->persistentStoreCoordinator();
        const auto store = coordinator->persistentStores().first();
        const QString path = store->path();
        ASSERT_TRUE(coordinator->removePersistentStore(store));
        platform::store::StoreOptions options;
        options.readOnly = true;
        ASSERT_NE(coordinator->addPersistentStore(platform::store::StoreType::SQLite, path, options), nullptr);
        auto *unsaved = app->managedObjectContext()->insertNewObject<Person>(Person::EntityName);
        ASSERT_NE(unsaved, nullptr);
        unsaved->setGuid(QStringLiteral("unsaved"));
    }
    leaveAndComeBack();
    platform::ui::Sheet *lock = lockSheet();

    // Quit, the save error, then Cancel at "Quit anyway?".
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(0));
    alerts.setNextAnswer(platform::ui::AlertAnswer::button(1));
    chooseMenuItem(window(), QStringLiteral("File"), QStringLiteral("Quit Quendel"));
    ASSERT_EQ(alerts.shownAlerts().size(), 2);
    EXPECT_EQ(alerts.shownAlerts().last().spec.messageText, AppDelegate::QuitUnsavedTitle);
    EXPECT_TRUE(exits.isEmpty());

    // The program stays locked: the same prompt, the cover, nothing of the contacts, only Quit in the menus.
    EXPECT_EQ(lockSheet(), lock) << windowsOnShow();
    EXPECT_NE(cover(), nullptr);
    EXPECT_TRUE(widgetsNamed(QStringLiteral("Contacts")).isEmpty());
    EXPECT_FALSE(menuItem(window(), QStringLiteral("File"), QStringLiteral("Preferences…"))->isEnabled());
    EXPECT_TRUE(menuItem(window(), QStringLiteral("File"), QStringLiteral("Quit Quendel"))->isEnabled());

    unlock();
    EXPECT_EQ(cover(), nullptr);
    EXPECT_TRUE(rowWithText(contactsList(), QStringLiteral("Ada Quill")).isValid());
}

// Behind the lock, at launch and over a program in use, a person can always quit: Ctrl+Q typed into the prompt,
// the menu bar above the cover, and the window's close button all work, with nothing blocking the window.
TEST_F(LockRoadsTest, BehindTheLockQuitIsReachableByKeyboardMenuBarAndCloseButton)
{
    enum class Lock { AtLaunch, OverWork };
    enum class Way { Keyboard, CloseButton };
    const struct
    {
        const char *what;
        Lock lock;
        Way way;
    } cases[] = {
        {"Ctrl+Q at the launch lock", Lock::AtLaunch, Way::Keyboard},
        {"close button at the launch lock", Lock::AtLaunch, Way::CloseButton},
        {"Ctrl+Q at the lock over work", Lock::OverWork, Way::Keyboard},
        {"close button at the lock over work", Lock::OverWork, Way::CloseButton},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        exits.clear();
        if (c.lock == Lock::AtLaunch) {
            app = std::make_unique<AppDelegate>();
            app->setExitHandler([this](int code) { exits << code; });
            app->launch();
            settle();
        } else {
            startAndUnlock();
            leaveAndComeBack();
        }
        platform::ui::Sheet *sheet = lockSheet();
        ASSERT_NE(sheet, nullptr) << windowsOnShow();

        // Nothing blocks the window: its menu bar opens and its close button is heard.
        EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        QWidget *bar = window()->menuWidget();
        ASSERT_NE(bar, nullptr);
        EXPECT_TRUE(bar->isVisible());
        QWidget *atBar = window()->childAt(bar->geometry().center());
        EXPECT_TRUE(atBar == bar || bar->isAncestorOf(atBar)) << (atBar ? atBar->objectName().toStdString() : "none");
        EXPECT_TRUE(menuItem(window(), QStringLiteral("File"), QStringLiteral("Quit Quendel"))->isEnabled());
        EXPECT_FALSE(menuItem(window(), QStringLiteral("File"), QStringLiteral("Preferences…"))->isEnabled());

        if (c.way == Way::Keyboard) {
            auto *field = widgetNamed<QLineEdit>(QStringLiteral("Passcode"), sheet);
            ASSERT_NE(field, nullptr);
            sheet->activateWindow();
            QApplication::setActiveWindow(sheet);
            ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
            field->setFocus();
            QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
        } else {
            window()->windowHandle()->close();
        }
        settle();
        EXPECT_EQ(exits, QList<int>{0});
        app.reset();
        settle();
    }
}

TEST_F(LockRoadsTest, TheLockHidesTheFilePreviewAndBringsItBack)
{
    startAndUnlock();
    addContactThroughTheSheet(QStringLiteral("Nora"), QStringLiteral("Blake"));
    clickRow(contactsList(), QStringLiteral("Nora Blake"));
    click(widgetNamed<QPushButton>(QStringLiteral("Files")));
    QAbstractItemView *grid = widgetNamed<QListView>(QStringLiteral("Files"));
    ASSERT_NE(grid, nullptr);

    // A file dropped from the desktop onto the tab, then opened in the preview.
    QTemporaryDir desktop;
    const QString path = desktop.filePath(QStringLiteral("secret.txt"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the plan");
    }
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    const QPoint at = grid->viewport()->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid->viewport(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid->viewport(), &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid->viewport(), &drop);
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->model() && grid->model()->rowCount() == 1; }, 5000));
    const QModelIndex item = grid->model()->index(0, 0);
    const QPoint centre = grid->visualRect(item).center();
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, centre);
    settle();
    auto *preview = widgetNamed<FilePreviewWindow>(FilePreviewWindow::AccessibleName);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->windowTitle(), QStringLiteral("secret.txt"));

    // Behind the lock only the main window with its prompt is on show.
    leaveAndComeBack();
    EXPECT_FALSE(preview->isVisible());
    for (QWidget *top : QApplication::topLevelWidgets())
        EXPECT_TRUE(!top->isVisible() || top == window() || top == lockSheet()) << windowsOnShow();

    unlock();
    EXPECT_TRUE(preview->isVisible());
    EXPECT_EQ(preview->windowTitle(), QStringLiteral("secret.txt"));
    preview->close();
}

TEST_F(LockRoadsTest, BehindTheLockTheHelpMenuIsOffAndNoProblemReportLeaves)
{
    app = std::make_unique<AppDelegate>();
    app->setExitHandler([this](int code) { exits << code; });
    app->launch();
    settle();
    ASSERT_NE(lockSheet(), nullptr);

    const QStringList helpItems{QStringLiteral("Quendel Help"), QStringLiteral("Keyboard Shortcuts"),
                                AppDelegate::WhatsNewMenuTitle, QStringLiteral("Report a Problem…"),
                                QStringLiteral("Send Suggestions…"), QStringLiteral("Write a Review"),
                                QStringLiteral("Recommend to Friends…")};
    for (const QString &title : helpItems) {
        QAction *item = menuItem(window(), QStringLiteral("Help"), title);
        ASSERT_NE(item, nullptr);
        EXPECT_FALSE(item->isEnabled()) << title.toStdString();
    }
    // Even a report asked for some other way (a shortcut, an old menu) offers no log.
    auto &alerts = platform::ui::AlertPresenter::shared();
    alerts.clearShownAlerts();
    app->reportProblemPressed();
    settle();
    EXPECT_TRUE(alerts.shownAlerts().isEmpty());
    EXPECT_TRUE(menuItem(window(), QStringLiteral("File"), QStringLiteral("Quit Quendel"))->isEnabled());

    unlock();
    ASSERT_TRUE(QTest::qWaitFor([this] { return app->isLaunchComplete(); }, 30000));
    for (const QString &title : helpItems)
        EXPECT_TRUE(menuItem(window(), QStringLiteral("Help"), title)->isEnabled()) << title.toStdString();
}

TEST_F(LockRoadsTest, BehindTheLockNoNameReachesAScreenReaderAndTheCoverHidesTheWholeWindow)
{
    startAndUnlock();
    addContactThroughTheSheet(QStringLiteral("Zebedee"), QStringLiteral("Quartz"),
                              {{QStringLiteral("Company"), QStringLiteral("Vantablack Works"), false}});
    clickRow(contactsList(), QStringLiteral("Zebedee Quartz"));
    // The walk finds the contact while the program is open.
    ASSERT_TRUE(anyContains(accessibleTexts(), QStringLiteral("Zebedee")));

    leaveAndComeBack();
    const QStringList locked = accessibleTexts();
    EXPECT_FALSE(anyContains(locked, QStringLiteral("Zebedee"))) << locked.join(QLatin1String(" | ")).toStdString();
    EXPECT_FALSE(anyContains(locked, QStringLiteral("Vantablack")));

    // The cover and the menu bar leave nothing of the window uncovered.
    QWidget *coverView = cover();
    ASSERT_NE(coverView, nullptr);
    EXPECT_TRUE(coverView->isVisible());
    const QRegion uncovered =
        QRegion(window()->rect()) - QRegion(coverView->geometry()) - QRegion(window()->menuWidget()->geometry());
    EXPECT_TRUE(uncovered.isEmpty()) << uncovered.boundingRect().x() << "," << uncovered.boundingRect().y() << " "
                                     << uncovered.boundingRect().width() << "x" << uncovered.boundingRect().height();
    // Also after the window is made larger.
    window()->resize(window()->width() + 300, window()->height() + 100);
    settle();
    EXPECT_TRUE((QRegion(window()->rect()) - QRegion(coverView->geometry()) -
                 QRegion(window()->menuWidget()->geometry()))
                    .isEmpty());

    unlock();
    EXPECT_TRUE(anyContains(accessibleTexts(), QStringLiteral("Zebedee")));
}

} // namespace
