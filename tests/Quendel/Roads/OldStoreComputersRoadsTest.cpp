// Two computers that share one container folder for the older shared store ("iCloud (old)"): each is this
// test program run again as a child with its own home, starting the application as main does and acting as a
// user through the Preferences and the sheets. The parent starts the children in turn and reads what they
// say; the container is a plain folder, as a file-sync client keeps it.

#include "RoadsFixture.h"

#include "ApplicationMain.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "platform/store/UbiquityOptions.h"

#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <iostream>

using namespace roads;

namespace {

constexpr const char *RoleVariable = "QUENDEL_OLDSTORE_ROAD_ROLE";
constexpr const char *HomeVariable = "QUENDEL_OLDSTORE_ROAD_HOME";
constexpr const char *FolderVariable = "QUENDEL_OLDSTORE_ROAD_FOLDER";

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

// An alert the program showed as a modal alert (answered at once in a child, and kept in the list of shown
// alerts): its text, once it comes; null when it does not.
QString modalAlertText(const QString &title, int timeoutMs = 30000)
{
    QString text;
    (void)QTest::qWaitFor(
        [&] {
            for (const platform::ui::ShownAlert &shown : platform::ui::AlertPresenter::shared().shownAlerts()) {
                if (shown.spec.messageText == title)
                    text = shown.spec.informativeText.isNull() ? QStringLiteral("") : shown.spec.informativeText;
            }
            return !text.isNull();
        },
        timeoutMs);
    return text;
}

QString shownAlertTitles()
{
    QStringList titles;
    for (const platform::ui::ShownAlert &shown : platform::ui::AlertPresenter::shared().shownAlerts())
        titles << shown.spec.messageText;
    return titles.join(QLatin1Char('|'));
}

QString contactsShown()
{
    auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
    return list ? rowTexts(list).join(QLatin1Char('|')) : QString();
}

bool shows(const QString &name)
{
    return contactsShown().split(QLatin1Char('|')).contains(name);
}

QWidget *openSyncPane(MainWindow *window)
{
    chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Preferences…"));
    QWidget *preferences = nullptr;
    (void)QTest::qWaitFor([&] {
        const QList<QWidget *> found = widgetsNamed(QStringLiteral("Preferences"));
        preferences = found.isEmpty() ? nullptr : found.first();
        return preferences != nullptr;
    }, 5000);
    if (!preferences)
        return nullptr;
    auto *tabs = widgetNamed<QTabWidget>(QStringLiteral("Preferences panes"), preferences);
    for (int i = 0; tabs && i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QStringLiteral("Sync")) {
            QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(i).center());
            settle();
        }
    }
    return preferences;
}

// Preferences > Sync > the sync button > "iCloud (old)", then the shared folder in the folder chooser.
QWidget *chooseOldStoreWithFolder(MainWindow *window, const QString &folder)
{
    QWidget *preferences = openSyncPane(window);
    EXPECT_NE(preferences, nullptr);
    if (!preferences)
        return nullptr;
    auto *sync = widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences);
    EXPECT_NE(sync, nullptr);
    if (!sync)
        return nullptr;
    EXPECT_EQ(sync->text(), QStringLiteral("None"));
    click(sync);
    answerAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"), QStringLiteral("iCloud (old)"));
    QFileDialog *chooser = nullptr;
    (void)QTest::qWaitFor([&] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<QFileDialog *>(top); dialog && dialog->isVisible())
                chooser = dialog;
        }
        return chooser != nullptr;
    }, 10000);
    EXPECT_NE(chooser, nullptr) << windowsOnShow();
    if (!chooser)
        return nullptr;
    EXPECT_EQ(chooser->windowTitle(), PreferencesControllerWindowController::ChooseOldStoreFolderTitle);
    auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    EXPECT_NE(name, nullptr);
    if (!name)
        return nullptr;
    chooser->setDirectory(QFileInfo(folder).absolutePath());
    name->setText(QFileInfo(folder).fileName());
    QTest::keyClick(name, Qt::Key_Return);
    settle();
    return preferences;
}

void waitForOldStoreTitle(QWidget *preferences)
{
    auto *sync = widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences);
    ASSERT_NE(sync, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("iCloud (old)"); }, 20000))
        << "the sync button reads " << sync->text().toStdString();
}


// The contact's page, Info tab: the names and the company as the page shows them, "First|Last|Company".
QString infoOf(const QString &row)
{
    auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
    if (!list || !rowWithText(list, row).isValid())
        return {};
    clickRow(list, row);
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    // The names stand in their fields while the page is edited; Done with nothing changed changes nothing.
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    QStringList values;
    for (const char *name : {"First name", "Last name", "Company"}) {
        QString text;
        for (QWidget *widget : widgetsNamed(QString::fromLatin1(name))) {
            if (auto *field = qobject_cast<QLineEdit *>(widget))
                text = field->text();
        }
        values << text;
    }
    click(widgetNamed<QPushButton>(QStringLiteral("Done")));
    return values.join(QLatin1Char('|'));
}

// Info tab of the contact on that row: Edit, each named field typed over, Done.
void editInfo(const QString &row, const QList<QPair<QString, QString>> &fields)
{
    auto *list = widgetNamed<QAbstractItemView>(QStringLiteral("Contacts"));
    ASSERT_NE(list, nullptr);
    clickRow(list, row);
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    for (const auto &[name, text] : fields)
        replaceText(widgetNamed<QLineEdit>(name), text);
    click(widgetNamed<QPushButton>(QStringLiteral("Done")));
}

// Waits until the contact's page shows what both computers should end with, and says what it shows.
void sayConvergedInfo(const QString &row, const QString &expected)
{
    QString shown;
    (void)QTest::qWaitFor(
        [&] {
            shown = infoOf(row);
            return shown == expected;
        },
        30000);
    say(QStringLiteral("values ") + shown);
}

void quitNow(MainWindow *window)
{
    QTimer::singleShot(0, window, [window] { chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Quit Quendel")); });
}

TEST(OldStoreComputerChild, Run)
{
    const QByteArray role = qgetenv(RoleVariable);
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the older shared store roads";
    useHome(qEnvironmentVariable(HomeVariable));
    const QString folder = qEnvironmentVariable(FolderVariable);
    platform::ui::AlertPresenter::shared().setBlockingForbidden(true);

    ApplicationMain program;
    ASSERT_TRUE(program.start()) << program.exitCode();
    AppDelegate *app = program.delegate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->isLaunchComplete(); }, 30000));
    MainWindow *window = app->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    if (role == "first-after-kill") {
        // The switch that was cut short is told before anything else.
        EXPECT_EQ(modalAlertText(CoreDataControllerShared::CloudSyncProblemTitle, 10000),
                  CoreDataControllerShared::CloudSyncProblemMessage)
            << shownAlertTitles().toStdString();
        say(QStringLiteral("told of the problem"));
    }
    for (const QString &message : {AppDelegate::WhatsNewMessageTitle, MacContactsViewController::WhatsNewAlertTitle}) {
        if (platform::ui::AlertDialog *dialog = alertOnShow(message, 2000)) {
            const bool later = dialog->spec().effectiveButtonTitles().contains(QStringLiteral("Not now"));
            answerAlert(message, later ? QStringLiteral("Not now") : dialog->spec().effectiveButtonTitles().value(0));
        }
    }

    if (role == "first-switches-on") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 5000));
        // A private contact: kept in the journal only, with no card in this computer's address book.
        addContactThroughTheSheet(window, QStringLiteral("Mary"), QStringLiteral("Somerville"), {}, true);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Somerville")); }, 5000)) << contactsShown().toStdString();
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("First Time iCloud Sync"), QStringLiteral("Yes"));
        EXPECT_TRUE(modalAlertText(CoreDataControllerShared::CloudSyncTitle)
                        .startsWith(QStringLiteral("Done moving existing data to iCloud")))
            << shownAlertTitles().toStdString();
        waitForOldStoreTitle(preferences);
        screenshot(preferences, QStringLiteral("oldstore-switched-on"));
        preferences->close();
        settle();
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 10000)) << contactsShown().toStdString();
        screenshot(window, QStringLiteral("oldstore-main-window"));
        say(QStringLiteral("switched on"));
    } else if (role == "second-joins") {
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("Sync with Existing Data?"), QStringLiteral("Yes"));
        EXPECT_TRUE(modalAlertText(CoreDataControllerShared::CloudSyncTitle).startsWith(QStringLiteral("Done syncing with iCloud")))
            << shownAlertTitles().toStdString();
        waitForOldStoreTitle(preferences);
        preferences->close();
        settle();
        // Joining takes the shared journal in place of this computer's own.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && !shows(QStringLiteral("Only Here")); }, 20000))
            << contactsShown().toStdString();
        say(QStringLiteral("joined"));
    } else if (role == "first-adds") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 10000)) << contactsShown().toStdString();
        addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Grace Hopper")); }, 5000));
        say(QStringLiteral("added"));
    } else if (role == "second-imports") {
        // Imported while the program runs: the list refreshes and the pane tells when.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Grace Hopper")); }, 30000)) << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        QLabel *message = nullptr;
        for (QLabel *label : preferences->findChildren<QLabel *>()) {
            if (label->text().startsWith(QStringLiteral("Last Update:  ")))
                message = label;
        }
        ASSERT_NE(message, nullptr);
        EXPECT_TRUE(message->text().startsWith(QStringLiteral("Last Update:  "))) << message->text().toStdString();
        EXPECT_GT(message->text().size(), QStringLiteral("Last Update:  ").size());
        preferences->close();
        say(QStringLiteral("imported"));
    } else if (role == "first-edits") {
        // Another company, and another last name on the same record the second computer edits meanwhile.
        editInfo(QStringLiteral("Mary Somerville"), {{QStringLiteral("Company"), QStringLiteral("Analytical Engines")},
                                                     {QStringLiteral("Last name"), QStringLiteral("Fairfax")}});
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Fairfax")); }, 5000)) << contactsShown().toStdString();
        say(QStringLiteral("edited"));
    } else if (role == "second-edits") {
        // The first computer's edit has not reached this one: another first name, and the same last name
        // changed too, later.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Somerville")); }, 10000)) << contactsShown().toStdString();
        editInfo(QStringLiteral("Mary Somerville"), {{QStringLiteral("First name"), QStringLiteral("Maria")},
                                                     {QStringLiteral("Last name"), QStringLiteral("Greig")}});
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Maria Greig")); }, 5000)) << contactsShown().toStdString();
        say(QStringLiteral("edited"));
    } else if (role == "first-reads" || role == "second-reads") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Maria Greig")); }, 30000)) << contactsShown().toStdString();
        sayConvergedInfo(QStringLiteral("Maria Greig"), QStringLiteral("Maria|Greig|Analytical Engines"));
        screenshot(window, QStringLiteral("oldstore-converged-") + QString::fromLatin1(role));
    } else if (role == "first-switch-is-killed") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 5000));
        // The process dies right after the switch-on's local store was taken out, the marker long written.
        app->coreDataController()->switchStepHook = [](CoreDataControllerShared::SwitchStep step) {
            if (step == CoreDataControllerShared::SwitchStep::LocalStoreRemoved) {
                std::cout << "child: killed" << std::endl;
                std::_Exit(9);
            }
            return CoreDataControllerShared::SwitchStepAction::Continue;
        };
        say(QStringLiteral("before the switch"));
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("First Time iCloud Sync"), QStringLiteral("Yes"));
        QTest::qWait(20000);
        FAIL() << "the switch-on was not cut short";
    } else if (role == "first-after-kill") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 10000)) << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        EXPECT_EQ(widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences)->text(), QStringLiteral("None"));
        preferences->close();
        say(QStringLiteral("local journal kept"));
    } else if (role == "second-loses-the-account") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 10000)) << contactsShown().toStdString();
        // The user takes the folder's account away (another program removes the identity file).
        QFile::remove(QDir(folder).filePath(platform::store::UbiquityIdentityFileName));
        EXPECT_EQ(modalAlertText(CoreDataControllerShared::CloudDisabledTitle, 90000),
                  CoreDataControllerShared::CloudDisabledMessage)
            << shownAlertTitles().toStdString();
        // Back on this computer's journal from before the switch-on.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Only Here")); }, 10000)) << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        EXPECT_EQ(widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences)->text(), QStringLiteral("None"));
        preferences->close();
        say(QStringLiteral("turned off"));
    }

    quitNow(window);
    const int code = QApplication::exec();
    say(QStringLiteral("ended %1").arg(code));
}

class OldStoreComputersRoadsTest : public ::testing::Test
{
protected:
    QStringList run(const char *role, const QString &home, bool expectKilled = false)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(RoleVariable), QString::fromLatin1(role));
        environment.insert(QString::fromLatin1(HomeVariable), m_homes.filePath(home));
        environment.insert(QString::fromLatin1(FolderVariable), folder());
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=OldStoreComputerChild.Run")});
        EXPECT_TRUE(child.waitForStarted(10000));
        if (!child.waitForFinished(180000))
            child.kill();
        child.waitForFinished(5000);
        const QString output = QString::fromUtf8(child.readAll());
        QStringList said;
        for (const QString &line : output.split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("child: ")))
                said << line.mid(7).trimmed();
        }
        if (expectKilled) {
            EXPECT_TRUE(said.contains(QStringLiteral("killed"))) << output.toStdString();
        } else {
            EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
            EXPECT_TRUE(said.contains(QStringLiteral("ended 0"))) << output.toStdString();
        }
        return said;
    }

    QString folder() const { return m_shared.filePath(QStringLiteral("Shared")); }

    // Every file under a folder, by path.
    static QStringList filesUnder(const QString &root)
    {
        QStringList paths;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            paths << it.next();
        return paths;
    }

    void SetUp() override { QDir().mkpath(folder()); }

    QTemporaryDir m_homes;
    QTemporaryDir m_shared;
};

TEST_F(OldStoreComputersRoadsTest, TwoComputersShareOneJournalThroughTheContainerFolder)
{
    EXPECT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(QFileInfo::exists(QDir(folder()).filePath(QStringLiteral("Configuration.plist"))));
    ASSERT_TRUE(QFileInfo(QDir(folder()).filePath(QStringLiteral("QuendelLogs/iCloudData"))).isDir());

    EXPECT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
    EXPECT_TRUE(run("first-adds", QStringLiteral("first")).contains(QStringLiteral("added")));
    EXPECT_TRUE(run("second-imports", QStringLiteral("second")).contains(QStringLiteral("imported")));
    EXPECT_TRUE(run("second-loses-the-account", QStringLiteral("second")).contains(QStringLiteral("turned off")));
}

// A file-sync client that has not yet delivered one computer's new logs when the other computer edits: both
// edit the same contact, on different properties and on the same one. Once the logs meet, both computers
// show the same values: each property the one computer changed, and for the one both changed, the later edit.
TEST_F(OldStoreComputersRoadsTest, EditsOfOneContactOnBothComputersEndTheSameOnBoth)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));

    const QString logs = QDir(folder()).filePath(QStringLiteral("QuendelLogs/iCloudData"));
    const QStringList before = filesUnder(logs);
    ASSERT_TRUE(run("first-edits", QStringLiteral("first")).contains(QStringLiteral("edited")));
    // The first computer's new logs wait in the file-sync client.
    QTemporaryDir undelivered;
    QStringList held;
    for (const QString &path : filesUnder(logs)) {
        if (before.contains(path))
            continue;
        const QString aside = undelivered.filePath(QString::number(held.size()));
        ASSERT_TRUE(QFile::rename(path, aside)) << path.toStdString();
        held << path;
    }
    ASSERT_FALSE(held.isEmpty());
    ASSERT_TRUE(run("second-edits", QStringLiteral("second")).contains(QStringLiteral("edited")));
    for (int i = 0; i < held.size(); ++i)
        ASSERT_TRUE(QFile::rename(undelivered.filePath(QString::number(i)), held[i]));

    const QStringList first = run("first-reads", QStringLiteral("first"));
    const QStringList second = run("second-reads", QStringLiteral("second"));
    const QString expected = QStringLiteral("values Maria|Greig|Analytical Engines");
    EXPECT_TRUE(first.contains(expected)) << first.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(second.contains(expected)) << second.join(QLatin1Char('\n')).toStdString();
}

TEST_F(OldStoreComputersRoadsTest, AKilledSwitchOnIsToldAtTheNextLaunchAndTheLocalJournalStays)
{
    const QStringList killed = run("first-switch-is-killed", QStringLiteral("first"), true);
    EXPECT_TRUE(killed.contains(QStringLiteral("before the switch")));
    EXPECT_TRUE(run("first-after-kill", QStringLiteral("first")).contains(QStringLiteral("local journal kept")));
}

} // namespace
