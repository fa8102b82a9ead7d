// Two computers that share one synced folder: each is this test program run again as a child with its own
// home (settings, store, keychain), starting the application as main does and acting as a user through the
// Preferences, the Dropbox menu and the sheets. The parent starts the children in turn and reads what they
// say; the shared folder is a plain folder, as a file-sync client keeps it.

#include "RoadsFixture.h"

#include "ApplicationMain.h"
#include "Mac/Contacts/MacContactsViewController.h"

#include "platform/core/Clock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <iostream>

using namespace roads;

namespace {

constexpr const char *RoleVariable = "QUENDEL_DROPBOX_ROAD_ROLE";
constexpr const char *HomeVariable = "QUENDEL_DROPBOX_ROAD_HOME";
constexpr const char *FolderVariable = "QUENDEL_DROPBOX_ROAD_FOLDER";

const QByteArray PlanBytes = QByteArray("\x00\x01\x02\xff plan of the garden\n", 24).repeated(4000);

// With QUENDEL_DROPBOX_SHOT=<prefix> (and a real display) the child saves the screen at its main steps, to
// look at what the user sees.
void shot(const QString &name)
{
    const QString prefix = qEnvironmentVariable("QUENDEL_DROPBOX_SHOT");
    if (prefix.isEmpty() || !QGuiApplication::primaryScreen())
        return;
    QTest::qWait(300);
    QGuiApplication::primaryScreen()->grabWindow(0).save(prefix + name + QStringLiteral(".png"));
}

void say(const QString &line)
{
    std::cout << "child: " << line.toStdString() << std::endl;
}

void useHome(const QString &home)
{
    QDir().mkpath(home);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", (home + QStringLiteral("/Documents")).toUtf8());
}

// The alert or sheet on show whose first line is `message`, once it comes (null when it does not).
platform::ui::AlertDialog *alertOnShow(const QString &message, int timeoutMs = 30000)
{
    platform::ui::AlertDialog *found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts()) {
                if (dialog->spec().messageText == message && dialog->isVisible())
                    found = dialog;
            }
            return found != nullptr;
        },
        timeoutMs);
    return found;
}

QStringList alertsOnShow()
{
    QStringList texts;
    for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts())
        texts << dialog->spec().messageText + QStringLiteral(" / ") + dialog->spec().informativeText;
    return texts;
}

// Presses the button titled `button` of the alert `message`, as a user clicks it.
void answerAlert(const QString &message, const QString &button, int timeoutMs = 30000)
{
    platform::ui::AlertDialog *dialog = alertOnShow(message, timeoutMs);
    ASSERT_NE(dialog, nullptr) << "no alert \"" << message.toStdString() << "\"; on show: "
                               << alertsOnShow().join(QStringLiteral(" | ")).toStdString() << "; " << windowsOnShow();
    for (int i = 0; i < dialog->buttonCount(); ++i) {
        QPushButton *candidate = dialog->button(i);
        if (candidate && candidate->text() == button) {
            ASSERT_TRUE(candidate->isEnabled()) << button.toStdString() << " is disabled";
            QTest::mouseClick(candidate, Qt::LeftButton);
            settle();
            return;
        }
    }
    FAIL() << "no button " << button.toStdString() << " in \"" << message.toStdString() << "\"";
}

QAction *dropboxItem(QMainWindow *window, int index)
{
    for (QAction *top : window->menuBar()->actions()) {
        if (top->text() == QStringLiteral("Dropbox") && top->menu())
            return top->menu()->actions().value(index);
    }
    return nullptr;
}

// Preferences > Sync > the sync button > "Dropbox", then the shared folder in the folder chooser.
void linkTheSharedFolder(MainWindow *window, const QString &folder)
{
    chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Preferences…"));
    QWidget *preferences = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("Preferences"));
        preferences = found.isEmpty() ? nullptr : found.first();
        return preferences != nullptr;
    }, 5000));
    auto *tabs = widgetNamed<QTabWidget>(QStringLiteral("Preferences panes"), preferences);
    ASSERT_NE(tabs, nullptr);
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QStringLiteral("Sync")) {
            QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(i).center());
            settle();
        }
    }
    auto *sync = widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences);
    ASSERT_NE(sync, nullptr);
    ASSERT_EQ(sync->text(), QStringLiteral("None"));
    click(sync);
    ASSERT_NE(alertOnShow(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?")), nullptr);
    shot(QStringLiteral("-choose"));
    answerAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"), QStringLiteral("Dropbox"));

    // The folder chooser: the folder's path typed into its name field, then its accept button.
    QFileDialog *chooser = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<QFileDialog *>(top); dialog && dialog->isVisible())
                chooser = dialog;
        }
        return chooser != nullptr;
    }, 10000)) << windowsOnShow();
    shot(QStringLiteral("-chooser"));
    auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    chooser->setDirectory(QFileInfo(folder).absolutePath());
    name->setText(QFileInfo(folder).fileName());
    QTest::keyClick(name, Qt::Key_Return);
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("DropBox"); }, 10000))
        << "the sync button reads " << sync->text().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dropboxItem(window, 0) != nullptr; }, 5000)) << "no Dropbox menu";
    preferences->close();
    settle();
}

// Dropbox > Save to Dropbox, until the save has told its end and the documents are up.
void saveToDropbox(MainWindow *window)
{
    QAction *save = dropboxItem(window, 0);
    ASSERT_NE(save, nullptr);
    ASSERT_TRUE(save->isEnabled());
    save->trigger();
    settle();
}

void waitForTransfersToEnd(MainWindow *window)
{
    // The commands are off while documents move.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QAction *save = dropboxItem(window, 0);
        return save && save->isEnabled();
    }, 30000));
}

// The PIN sheet of an encrypted archive, once it is on show.
platform::ui::Sheet *pinSheet(MainWindow *window)
{
    platform::ui::Sheet *found = nullptr;
    (void)QTest::qWaitFor([&] {
        for (platform::ui::Sheet *sheet : platform::ui::Sheet::attachedSheets(window)) {
            if (sheet->accessibleName() == QStringLiteral("Enter the backup password") && sheet->isVisible())
                found = sheet;
        }
        return found != nullptr;
    }, 30000);
    return found;
}

void setPasscodeInPreferences(MainWindow *window, const QString &passcode)
{
    chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Preferences…"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !widgetsNamed(QStringLiteral("Preferences")).isEmpty(); }, 5000));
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

void fetchFromDropbox(MainWindow *window)
{
    QAction *fetch = dropboxItem(window, 1);
    ASSERT_NE(fetch, nullptr);
    ASSERT_TRUE(fetch->isEnabled());
    fetch->trigger();
    settle();
    answerAlert(QStringLiteral("Fetch From Dropbox"), QStringLiteral("Fetch"));
}

// The rows of the contacts list, section headers included.
QString contactsShown()
{
    auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
    return list ? rowTexts(list).join(QLatin1Char('|')) : QString();
}

bool shows(const QString &name)
{
    return contactsShown().split(QLatin1Char('|')).contains(name);
}

// What the application keeps as the contact's file, wherever in the data folder it went.
QByteArray attachmentNamed(const QString &name)
{
    QDirIterator it(qEnvironmentVariable("XDG_DATA_HOME"), {name}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            return file.readAll();
    }
    return {};
}

void quitNow(MainWindow *window)
{
    QTimer::singleShot(0, window, [window] { chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Quit Quendel")); });
}

// A clock that runs with real time, and jumps when a road says a minute has gone by.
class RunningClock
{
public:
    RunningClock()
        : m_clock(std::make_shared<platform::core::ManualClock>(QDateTime::currentDateTimeUtc()))
    {
        platform::core::Clock::setCurrent(m_clock);
        QObject::connect(&m_tick, &QTimer::timeout, [this] { m_clock->advance(20); });
        m_tick.start(20);
    }
    void jumpSeconds(int seconds) { m_clock->advanceSeconds(seconds); }

private:
    std::shared_ptr<platform::core::ManualClock> m_clock;
    QTimer m_tick;
};

TEST(DropboxComputerChild, Run)
{
    const QByteArray role = qgetenv(RoleVariable);
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the Dropbox roads";
    useHome(qEnvironmentVariable(HomeVariable));
    const QString folder = qEnvironmentVariable(FolderVariable);
    platform::ui::AlertPresenter::shared().setBlockingForbidden(true);
    std::unique_ptr<RunningClock> clock;
    if (role == "second-sees-new-data")
        clock = std::make_unique<RunningClock>();

    ApplicationMain program;
    ASSERT_TRUE(program.start()) << program.exitCode();
    AppDelegate *app = program.delegate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isLaunchComplete(); }, 30000));
    MainWindow *window = app->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    // The first starts tell what is new; the user sends each message away.
    for (const QString &message : {AppDelegate::WhatsNewMessageTitle, MacContactsViewController::WhatsNewAlertTitle}) {
        if (platform::ui::AlertDialog *dialog = alertOnShow(message, 2000)) {
            const bool later = dialog->spec().effectiveButtonTitles().contains(QStringLiteral("Not now"));
            answerAlert(message, later ? QStringLiteral("Not now") : dialog->spec().effectiveButtonTitles().value(0));
        }
    }

    if (role == "first-links-and-saves") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 5000));
        clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), QStringLiteral("Ada Lovelace"));
        click(widgetNamed<QPushButton>(QStringLiteral("Files")));
        auto *grid = widgetNamed<QListView>(QStringLiteral("Files"));
        ASSERT_NE(grid, nullptr);
        QTemporaryDir desktop;
        const QString plan = desktop.filePath(QStringLiteral("plan.bin"));
        QFile out(plan);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(PlanBytes);
        out.close();
        dropFiles(grid, {plan});
        ASSERT_TRUE(QTest::qWaitFor([&] { return grid->model() && grid->model()->rowCount() == 1; }, 5000));

        // Linking queues the files the journal already has.
        linkTheSharedFolder(window, folder);
        saveToDropbox(window);
        ASSERT_NE(alertOnShow(QStringLiteral("Upload Successful")), nullptr);
        shot(QStringLiteral("-saved"));
        answerAlert(QStringLiteral("Upload Successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        if (dropboxItem(window, 0)) {
            for (QAction *top : window->menuBar()->actions()) {
                if (top->text() == QStringLiteral("Dropbox"))
                    QTimer::singleShot(0, [top, window] { top->menu()->popup(window->mapToGlobal(QPoint(120, 0))); });
            }
            settle();
            shot(QStringLiteral("-menu"));
            if (QMenu *open = qobject_cast<QMenu *>(QApplication::activePopupWidget()))
                open->close();
        }
        say(QStringLiteral("saved"));
    } else if (role == "second-links-is-warned-and-fetches") {
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        linkTheSharedFolder(window, folder);
        // The folder holds another computer's journal that this one never fetched.
        saveToDropbox(window);
        answerAlert(QStringLiteral("Warning"), QStringLiteral("No"));
        say(QStringLiteral("warned"));

        QAction *fetch = dropboxItem(window, 1);
        ASSERT_NE(fetch, nullptr);
        fetch->trigger();
        settle();
        answerAlert(QStringLiteral("Fetch From Dropbox"), QStringLiteral("Fetch"));
        answerAlert(QStringLiteral("Fetch from Dropbox successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && !shows(QStringLiteral("Only Here")); }, 10000))
            << contactsShown().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([] { return attachmentNamed(QStringLiteral("plan*.bin")) == PlanBytes; }, 10000));
        say(QStringLiteral("fetched"));
    } else if (role == "first-saves-again") {
        addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
        // One save of the journal since the last Dropbox save, at least.
        QAction *save = dropboxItem(window, 0);
        ASSERT_NE(save, nullptr);
        EXPECT_TRUE(save->text().startsWith(QStringLiteral("Save to Dropbox  ("))) << save->text().toStdString();
        saveToDropbox(window);
        answerAlert(QStringLiteral("Upload Successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        EXPECT_EQ(dropboxItem(window, 0)->text(), QStringLiteral("Save to Dropbox"));
        say(QStringLiteral("saved again"));
    } else if (role == "second-sees-new-data") {
        // A minute later the check finds the newer journal.
        clock->jumpSeconds(61);
        answerAlert(QStringLiteral("New data available on Dropbox"), QStringLiteral("OK"));
        // The start's own check may have told it as well.
        while (alertOnShow(QStringLiteral("New data available on Dropbox"), 1000))
            answerAlert(QStringLiteral("New data available on Dropbox"), QStringLiteral("OK"));
        QAction *fetch = dropboxItem(window, 1);
        ASSERT_NE(fetch, nullptr);
        EXPECT_EQ(fetch->text(), QStringLiteral("Fetch from Dropbox (has changes)"));
        fetch->trigger();
        settle();
        answerAlert(QStringLiteral("Fetch From Dropbox"), QStringLiteral("Fetch"));
        answerAlert(QStringLiteral("Fetch from Dropbox successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        ASSERT_TRUE(QTest::qWaitFor(
            [] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Grace Hopper")); }, 10000))
            << contactsShown().toStdString();
        EXPECT_EQ(dropboxItem(window, 1)->text(), QStringLiteral("Fetch from Dropbox"));
        say(QStringLiteral("fetched again"));
    } else if (role == "pin-first-saves-with-a-passcode") {
        addContactThroughTheSheet(window, QStringLiteral("Kept"), QStringLiteral("Secret"));
        setPasscodeInPreferences(window, QStringLiteral("Owl&7"));
        linkTheSharedFolder(window, folder);
        saveToDropbox(window);
        ASSERT_NE(alertOnShow(QStringLiteral("Upload Successful")), nullptr);
        shot(QStringLiteral("-saved"));
        answerAlert(QStringLiteral("Upload Successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        if (dropboxItem(window, 0)) {
            for (QAction *top : window->menuBar()->actions()) {
                if (top->text() == QStringLiteral("Dropbox"))
                    QTimer::singleShot(0, [top, window] { top->menu()->popup(window->mapToGlobal(QPoint(120, 0))); });
            }
            settle();
            shot(QStringLiteral("-menu"));
            if (QMenu *open = qobject_cast<QMenu *>(QApplication::activePopupWidget()))
                open->close();
        }
        say(QStringLiteral("saved"));
    } else if (role == "pin-second-cancels-then-types-a-wrong-and-the-right-pin") {
        linkTheSharedFolder(window, folder);
        fetchFromDropbox(window);
        platform::ui::Sheet *pin = pinSheet(window);
        ASSERT_NE(pin, nullptr) << windowsOnShow();
        click(widgetNamed<QPushButton>(QStringLiteral("Cancel"), pin));
        // Cancelled before any PIN: the fetch is over and both commands work again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dropboxItem(window, 1)->isEnabled(); }, 5000));
        fetchFromDropbox(window);
        pin = pinSheet(window);
        ASSERT_NE(pin, nullptr) << windowsOnShow();
        typeInto(widgetNamed<QLineEdit>(QStringLiteral("Passcode"), pin), QStringLiteral("owl&7"), false);
        click(widgetNamed<QPushButton>(QStringLiteral("OK"), pin));
        answerAlert(QStringLiteral("PIN Failed"), QStringLiteral("OK"));
        // The same sheet takes the right PIN.
        ASSERT_TRUE(pin->isVisible());
        widgetNamed<QLineEdit>(QStringLiteral("Passcode"), pin)->clear();
        typeInto(widgetNamed<QLineEdit>(QStringLiteral("Passcode"), pin), QStringLiteral("Owl&7"), false);
        click(widgetNamed<QPushButton>(QStringLiteral("OK"), pin));
        answerAlert(QStringLiteral("Fetch from Dropbox successful"), QStringLiteral("OK"));
        waitForTransfersToEnd(window);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Kept Secret")); }, 10000))
            << contactsShown().toStdString();
        say(QStringLiteral("fetched"));
    }

    quitNow(window);
    const int code = QApplication::exec();
    say(QStringLiteral("ended %1").arg(code));
}

class DropboxComputersRoadsTest : public ::testing::Test
{
protected:
    // Runs one child to its end; what it said, line by line.
    QStringList run(const char *role, const QString &home)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(RoleVariable), QString::fromLatin1(role));
        environment.insert(QString::fromLatin1(HomeVariable), m_homes.filePath(home));
        environment.insert(QString::fromLatin1(FolderVariable), folder());
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=DropboxComputerChild.Run")});
        EXPECT_TRUE(child.waitForStarted(10000));
        if (!child.waitForFinished(120000))
            child.kill();
        child.waitForFinished(5000);
        const QString output = QString::fromUtf8(child.readAll());
        QStringList said;
        for (const QString &line : output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("child: ")))
                said << line.mid(7).trimmed();
        }
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("ended 0"))) << output.toStdString();
        return said;
    }

    QString folder() const { return m_shared.filePath(QStringLiteral("Dropbox")); }

    void SetUp() override { QDir().mkpath(folder()); }

    QTemporaryDir m_homes;
    QTemporaryDir m_shared;
};

TEST_F(DropboxComputersRoadsTest, TwoComputersKeepOneJournalThroughSaveAndFetch)
{
    const QStringList first = run("first-links-and-saves", QStringLiteral("first"));
    EXPECT_TRUE(first.contains(QStringLiteral("saved"))) << first.join(QLatin1Char('\n')).toStdString();
    const QString archive = QDir(folder()).filePath(QStringLiteral("Quendel/Quendel_DropBox.zip"));
    ASSERT_TRUE(QFileInfo::exists(archive));
    // The file went up under the name the journal keeps it by.
    const QDir remoteFiles(QDir(folder()).filePath(QStringLiteral("Quendel/FileAttachments")));
    const QStringList uploaded = remoteFiles.entryList(QDir::Files);
    ASSERT_EQ(uploaded.size(), 1) << uploaded.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(uploaded.first().startsWith(QStringLiteral("plan"))) << uploaded.first().toStdString();
    QFile remoteFile(remoteFiles.filePath(uploaded.first()));
    ASSERT_TRUE(remoteFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(remoteFile.readAll(), PlanBytes);
    const QByteArray firstArchive = QCryptographicHash::hash(
        [&] { QFile f(archive); f.open(QIODevice::ReadOnly); return f.readAll(); }(), QCryptographicHash::Sha256);

    // The second computer's refused save leaves the first one's archive as it was.
    const QStringList second = run("second-links-is-warned-and-fetches", QStringLiteral("second"));
    EXPECT_TRUE(second.contains(QStringLiteral("warned")));
    EXPECT_TRUE(second.contains(QStringLiteral("fetched")));
    EXPECT_EQ(QCryptographicHash::hash([&] { QFile f(archive); f.open(QIODevice::ReadOnly); return f.readAll(); }(),
                                       QCryptographicHash::Sha256),
              firstArchive);

    EXPECT_TRUE(run("first-saves-again", QStringLiteral("first")).contains(QStringLiteral("saved again")));
    EXPECT_TRUE(run("second-sees-new-data", QStringLiteral("second")).contains(QStringLiteral("fetched again")));

    // Nothing half-written or hidden is left in the shared folder.
    QDirIterator it(folder(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QStringList hidden;
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (name.startsWith(QLatin1Char('.')))
            hidden << name;
    }
    EXPECT_TRUE(hidden.isEmpty()) << hidden.join(QLatin1Char(',')).toStdString();
}

TEST_F(DropboxComputersRoadsTest, AnArchiveSavedWithAPasscodeAsksForItsPinAndTakesTheRightOneAfterAWrongOne)
{
    EXPECT_TRUE(run("pin-first-saves-with-a-passcode", QStringLiteral("first")).contains(QStringLiteral("saved")));
    EXPECT_TRUE(run("pin-second-cancels-then-types-a-wrong-and-the-right-pin", QStringLiteral("second"))
                    .contains(QStringLiteral("fetched")));
}

} // namespace
