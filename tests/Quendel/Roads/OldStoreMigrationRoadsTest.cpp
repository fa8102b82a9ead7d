// Two computers on the older shared store ("iCloud (old)") move to CloudSync: each is this test program run
// again as a child with its own home, starting the application as main does and acting as a user through the
// Preferences, its menus and the sheets. Both share one container folder (as a file-sync client keeps it) and
// one CloudSync database file. The first computer migrates from its Sync pane; the second is asked at its
// next start and joins. The repair menus of the older store are reached through the same pane.

#include "RoadsFixture.h"

#include "ApplicationMain.h"
#include "Mac/Contacts/MacContactsViewController.h"
#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"

#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <iostream>

using namespace roads;

namespace {

constexpr const char *RoleVariable = "QUENDEL_MIGRATION_ROAD_ROLE";
constexpr const char *HomeVariable = "QUENDEL_MIGRATION_ROAD_HOME";
constexpr const char *FolderVariable = "QUENDEL_MIGRATION_ROAD_FOLDER";

const QString UsersOwnFile = QStringLiteral("my-own-notes.txt");
const QByteArray UsersOwnBytes = QByteArrayLiteral("Notes the user keeps in a folder of the same name\n");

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

QString documents()
{
    return qEnvironmentVariable("XDG_DOCUMENTS_DIR");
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

QString alertsOnShow()
{
    QStringList texts;
    for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts())
        texts << dialog->spec().messageText + QStringLiteral(" / ") + dialog->spec().informativeText;
    return texts.join(QStringLiteral(" | "));
}

QString shownAlertTitles()
{
    QStringList titles;
    for (const platform::ui::ShownAlert &shown : platform::ui::AlertPresenter::shared().shownAlerts())
        titles << shown.spec.messageText + QStringLiteral(" / ") + shown.spec.informativeText;
    return titles.join(QLatin1Char('|'));
}

QPushButton *alertButton(platform::ui::AlertDialog *dialog, const QString &title)
{
    for (int i = 0; dialog && i < dialog->buttonCount(); ++i) {
        if (dialog->button(i) && dialog->button(i)->text() == title)
            return dialog->button(i);
    }
    return nullptr;
}

void answerAlert(const QString &message, const QString &button, int timeoutMs = 30000,
                 const QString &screenshotName = {})
{
    platform::ui::AlertDialog *dialog = alertOnShow(message, timeoutMs);
    ASSERT_NE(dialog, nullptr) << "no alert \"" << message.toStdString() << "\"; on show: "
                               << alertsOnShow().toStdString() << "; shown: " << shownAlertTitles().toStdString()
                               << "; " << windowsOnShow();
    if (!screenshotName.isEmpty())
        screenshot(dialog, screenshotName);
    QPushButton *candidate = alertButton(dialog, button);
    ASSERT_NE(candidate, nullptr) << "no button " << button.toStdString() << " in \"" << message.toStdString() << "\"";
    ASSERT_TRUE(candidate->isEnabled()) << button.toStdString() << " is disabled";
    QTest::mouseClick(candidate, Qt::LeftButton);
    settle();
}

// An alert the program showed as a modal alert (answered at once in a child, and kept in the list of shown
// alerts): its text, once it comes; null when it does not.
QString modalAlertText(const QString &title, int timeoutMs = 60000)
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
        return preferences != nullptr && preferences->isVisible();
    }, 5000);
    if (!preferences)
        return nullptr;
    auto *tabs = widgetNamed<QTabWidget>(QStringLiteral("Preferences panes"), preferences);
    for (int i = 0; tabs && i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QStringLiteral("Sync")) {
            activateWindowOf(tabs->tabBar());
            QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(i).center());
            settle();
        }
    }
    return preferences;
}

QString syncTitle(QWidget *preferences)
{
    auto *sync = preferences ? widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences) : nullptr;
    return sync ? sync->text() : QString();
}

// Preferences > Sync > the sync button > "iCloud (old)", then the shared folder in the folder chooser.
QWidget *chooseOldStoreWithFolder(MainWindow *window, const QString &folder)
{
    QWidget *preferences = openSyncPane(window);
    EXPECT_NE(preferences, nullptr);
    if (!preferences)
        return nullptr;
    auto *sync = widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences);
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

void waitForTitle(QWidget *preferences, const QString &title)
{
    ASSERT_TRUE(QTest::qWaitFor([&] { return syncTitle(preferences) == title; }, 30000))
        << "the sync button reads " << syncTitle(preferences).toStdString();
}

QStringList menuTitles(QMenu *menu)
{
    QStringList titles;
    for (QAction *action : menu ? menu->actions() : QList<QAction *>())
        if (!action->isSeparator())
            titles << action->text();
    return titles;
}

// Alt+click on the sync button: the menu of its title.
QMenu *altClickSync(QWidget *preferences)
{
    auto *sync = widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences);
    if (!sync)
        return nullptr;
    activateWindowOf(sync);
    QTest::mouseClick(sync, Qt::LeftButton, Qt::AltModifier);
    return poppedUpMenu(5000);
}

// The "⋯" button beside the sync button: the same menu.
QMenu *optionsButtonMenu(QWidget *preferences)
{
    auto *options = widgetNamed<QPushButton>(PreferencesControllerWindowController::SyncOptionsButtonName, preferences);
    if (!options || !options->isVisible())
        return nullptr;
    click(options);
    return poppedUpMenu(5000);
}

// The person records of the CloudSync database this program uses, as another client reads them.
QStringList cloudPersonFirstNames()
{
    QStringList names;
    const auto container = QDCloudKitDatabaseInformation::containerWithIdentifier();
    if (!container)
        return names;
    platform::cloud::ChangeToken token;
    for (int pages = 0; pages < 100; ++pages) {
        const auto changes = container->fetchZoneChanges(
            platform::cloud::DatabaseScope::Private, platform::cloud::RecordZoneID(QDCloudKitDatabaseInformation::PrivateZoneName),
            token);
        if (!changes.error.isNull())
            break;
        for (const platform::cloud::Record &record : changes.changedRecords)
            if (record.recordType() == QStringLiteral("Person"))
                names << record.value(QStringLiteral("firstName")).toString();
        token = changes.changeToken;
        if (!changes.moreComing)
            break;
    }
    return names;
}

void quitNow(MainWindow *window)
{
    QTimer::singleShot(0, window, [window] { chooseMenuItem(window, QStringLiteral("File"), QStringLiteral("Quit Quendel")); });
}

TEST(OldStoreMigrationChild, Run)
{
    const QByteArray role = qgetenv(RoleVariable);
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the migration roads";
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
    for (const QString &message : {AppDelegate::WhatsNewMessageTitle, MacContactsViewController::WhatsNewAlertTitle}) {
        if (platform::ui::AlertDialog *dialog = alertOnShow(message, 2000)) {
            const bool later = dialog->spec().effectiveButtonTitles().contains(QStringLiteral("Not now"));
            answerAlert(message, later ? QStringLiteral("Not now") : dialog->spec().effectiveButtonTitles().value(0));
        }
    }

    if (role == "first-switches-on") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 5000));
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("First Time iCloud Sync"), QStringLiteral("Yes"));
        waitForTitle(preferences, QStringLiteral("iCloud (old)"));
        preferences->close();
        settle();
        say(QStringLiteral("switched on"));
    } else if (role == "second-joins") {
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("Sync with Existing Data?"), QStringLiteral("Yes"));
        waitForTitle(preferences, QStringLiteral("iCloud (old)"));
        preferences->close();
        settle();
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 20000)) << contactsShown().toStdString();
        say(QStringLiteral("joined"));
    } else if (role == "first-copies") {
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        ASSERT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        // The same menu from the "⋯" button and from Alt+click.
        QMenu *menu = optionsButtonMenu(preferences);
        ASSERT_NE(menu, nullptr) << windowsOnShow();
        EXPECT_EQ(menu->accessibleName(), PreferencesControllerWindowController::CloudOptionsMenuTitle);
        EXPECT_EQ(menuTitles(menu), (QStringList{QStringLiteral("Reset iCloud Data"), QStringLiteral("Copy iCloud Data")}));
        menu->close();
        settle();
        menu = altClickSync(preferences);
        ASSERT_NE(menu, nullptr) << windowsOnShow();
        EXPECT_EQ(menu->accessibleName(), PreferencesControllerWindowController::CloudOptionsMenuTitle);
        // Not the turn-off question on top of the menu.
        EXPECT_TRUE(platform::ui::AlertPresenter::shared().openAlerts().isEmpty()) << alertsOnShow().toStdString();
        screenshot(menu, QStringLiteral("icloud-options-menu"));

        // "Reset iCloud Data" asks first; Cancel changes nothing.
        choosePoppedUpItem(QStringLiteral("Reset iCloud Data"));
        answerAlert(QStringLiteral("Reset iCloud"), QStringLiteral("Cancel"), 10000, QStringLiteral("reset-icloud-question"));
        EXPECT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));

        // The user keeps a folder of the container's own name in Documents.
        const QString own = QDir(documents()).filePath(QFileInfo(folder).fileName());
        writeAsAnotherProgram(QDir(own).filePath(UsersOwnFile), UsersOwnBytes);
        const QStringList before = QDir(documents()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        ASSERT_NE(altClickSync(preferences), nullptr);
        choosePoppedUpItem(QStringLiteral("Copy iCloud Data"));
        QString copy;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (const QString &name : QDir(documents()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                if (!before.contains(name) && QFileInfo::exists(QDir(documents()).filePath(name + QStringLiteral("/Configuration.plist"))))
                    copy = name;
            return !copy.isEmpty();
        }, 30000)) << QDir(documents()).entryList().join(QLatin1Char('|')).toStdString();
        // The copy holds the container; the user's folder is as it was.
        EXPECT_TRUE(QFileInfo(QDir(documents()).filePath(copy + QStringLiteral("/QuendelLogs"))).isDir());
        EXPECT_EQ(readFile(QDir(own).filePath(UsersOwnFile)), UsersOwnBytes);
        EXPECT_EQ(QDir(own).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{UsersOwnFile});
        EXPECT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        preferences->close();
        settle();
        say(QStringLiteral("copied"));
    } else if (role == "first-resets") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 10000)) << contactsShown().toStdString();
        // The shared data is made again from this computer's journal, as it is now; the journal itself stays.
        addContactThroughTheSheet(window, QStringLiteral("Mary"), QStringLiteral("Somerville"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Somerville")); }, 5000));
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        ASSERT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        ASSERT_NE(optionsButtonMenu(preferences), nullptr);
        choosePoppedUpItem(QStringLiteral("Reset iCloud Data"));
        answerAlert(QStringLiteral("Reset iCloud"), QStringLiteral("Yes"));
        auto *sync = widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences);
        ASSERT_TRUE(QTest::qWaitFor([&] { return sync->isEnabled() && syncTitle(preferences) == QStringLiteral("iCloud (old)"); },
                                    60000))
            << syncTitle(preferences).toStdString() << "; shown: " << shownAlertTitles().toStdString();
        EXPECT_FALSE(shownAlertTitles().contains(CoreDataControllerShared::ResetSyncProblemTitle)) << shownAlertTitles().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Mary Somerville")); },
                                    30000))
            << contactsShown().toStdString();
        preferences->close();
        settle();
        say(QStringLiteral("reset"));
    } else if (role == "second-joins-the-reset-data") {
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("Sync with Existing Data?"), QStringLiteral("Yes"));
        waitForTitle(preferences, QStringLiteral("iCloud (old)"));
        preferences->close();
        settle();
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Mary Somerville")) &&
                                               !shows(QStringLiteral("Only Here")); },
                                    30000))
            << contactsShown().toStdString();
        say(QStringLiteral("joined"));
    } else if (role == "first-migrates") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, 10000)) << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        ASSERT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        auto *migrate = widgetNamed<QPushButton>(PreferencesControllerWindowController::MigrateButtonTitle, preferences);
        ASSERT_NE(migrate, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return migrate->isVisible(); }, 5000));
        EXPECT_TRUE(migrate->isEnabled());
        bool notice = false;
        for (QLabel *label : preferences->findChildren<QLabel *>())
            notice = notice || (label->isVisible() && label->text().startsWith(QStringLiteral("NEW: Major update to iCloud syncing")));
        EXPECT_TRUE(notice);
        screenshot(preferences, QStringLiteral("migrate-notice"));
        // Without CloudSync's service in reach nothing is moved, and the move stays on offer.
        auto *injector = dynamic_cast<platform::cloud::FaultInjectingCloudService *>(
            QDCloudKitDatabaseInformation::containerWithIdentifier().get());
        ASSERT_NE(injector, nullptr);
        injector->setUnreachable(true);
        click(migrate);
        answerAlert(PreferencesControllerWindowController::MigrateTitle, QStringLiteral("Migrate"));
        platform::ui::AlertDialog *offline = alertOnShow(QStringLiteral("Connectivity Issue"), 10000);
        ASSERT_NE(offline, nullptr) << alertsOnShow().toStdString() << "; shown: " << shownAlertTitles().toStdString();
        EXPECT_EQ(offline->spec().informativeText, QStringLiteral("You cannot migrate your data without an internet connection"));
        answerAlert(QStringLiteral("Connectivity Issue"), QStringLiteral("OK"));
        EXPECT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        EXPECT_TRUE(migrate->isVisible() && migrate->isEnabled());
        injector->setUnreachable(false);
        click(migrate);
        answerAlert(PreferencesControllerWindowController::MigrateTitle, QStringLiteral("Migrate"), 10000,
                    QStringLiteral("migrate-question"));
        EXPECT_EQ(modalAlertText(QStringLiteral("Done Migrating to CloudSync"), 120000),
                  QStringLiteral("Please turn off existing CloudSync on Quendel running on your other devices as well, "
                                 "and sync them to the new CloudSync"))
            << shownAlertTitles().toStdString();
        EXPECT_FALSE(shownAlertTitles().contains(QStringLiteral("Error"))) << shownAlertTitles().toStdString();
        preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        waitForTitle(preferences, QStringLiteral("CloudSync"));
        EXPECT_FALSE(migrate->isVisible());
        screenshot(preferences, QStringLiteral("migrated-to-cloudsync"));
        preferences->close();
        settle();
        ASSERT_TRUE(QTest::qWaitFor([] { return cloudPersonFirstNames().contains(QStringLiteral("Ada")); }, 30000))
            << cloudPersonFirstNames().join(QLatin1Char('|')).toStdString();
        // From now on the journal's changes go to CloudSync.
        addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
        ASSERT_TRUE(QTest::qWaitFor([] { return cloudPersonFirstNames().contains(QStringLiteral("Grace")); }, 60000))
            << cloudPersonFirstNames().join(QLatin1Char('|')).toStdString();
        say(QStringLiteral("migrated"));
    } else if (role == "second-is-asked") {
        answerAlert(AppDelegate::SwitchToCloudSyncTitle, QStringLiteral("Yes"), 60000,
                    QStringLiteral("switch-to-cloudsync-question"));
        EXPECT_EQ(modalAlertText(QStringLiteral("Finished downloading data from CloudSync"), 120000), QStringLiteral(""))
            << shownAlertTitles().toStdString();
        // The journal is CloudSync's: what the first computer had, and what it added since.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Grace Hopper")); },
                                    20000))
            << contactsShown().toStdString();
        screenshot(window, QStringLiteral("switched-to-cloudsync"));
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        waitForTitle(preferences, QStringLiteral("CloudSync"));
        preferences->close();
        settle();
        say(QStringLiteral("switched"));
    } else if (role == "second-is-not-asked-again") {
        // Once on CloudSync the question does not come back.
        EXPECT_EQ(alertOnShow(AppDelegate::SwitchToCloudSyncTitle, 5000), nullptr);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Grace Hopper")); }, 10000)) << contactsShown().toStdString();
        say(QStringLiteral("not asked"));
    } else if (role == "first-deletes-shared-data") {
        // CloudSync off: the pane's menu is the one of "None".
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        waitForTitle(preferences, QStringLiteral("CloudSync"));
        click(widgetNamed<QPushButton>(QStringLiteral("Sync"), preferences));
        answerAlert(QStringLiteral("Do you want to stop syncing with CloudSync?"), QStringLiteral("Yes"));
        answerAlert(QStringLiteral("Turned Off iCloud Sync"), QStringLiteral("OK"));
        waitForTitle(preferences, QStringLiteral("None"));
        QMenu *menu = altClickSync(preferences);
        ASSERT_NE(menu, nullptr) << windowsOnShow();
        EXPECT_EQ(menu->accessibleName(), PreferencesControllerWindowController::MoreOptionsMenuTitle);
        EXPECT_EQ(menuTitles(menu), (QStringList{QStringLiteral("Recover pre-iCloud Data"), QStringLiteral("Recover iCloud Data"),
                                                 QStringLiteral("Copy iCloud Data"), QStringLiteral("Delete iCloud Data")}));
        screenshot(menu, QStringLiteral("more-options-menu"));
        // Each recovery asks first; Cancel keeps the journal.
        choosePoppedUpItem(QStringLiteral("Recover pre-iCloud Data"));
        answerAlert(QStringLiteral("Recover pre-iCloud Data"), QStringLiteral("Cancel"), 10000,
                    QStringLiteral("recover-pre-icloud-question"));
        ASSERT_NE(optionsButtonMenu(preferences), nullptr);
        choosePoppedUpItem(QStringLiteral("Recover iCloud Data"));
        answerAlert(QStringLiteral("Recover iCloud Data"), QStringLiteral("Cancel"), 10000,
                    QStringLiteral("recover-icloud-question"));
        EXPECT_TRUE(shows(QStringLiteral("Grace Hopper"))) << contactsShown().toStdString();

        ASSERT_NE(optionsButtonMenu(preferences), nullptr);
        choosePoppedUpItem(QStringLiteral("Delete iCloud Data"));
        answerAlert(QStringLiteral("Delete iCloud Data"), QStringLiteral("Delete"), 10000,
                    QStringLiteral("delete-icloud-question"));
        answerAlert(QStringLiteral("iCloud Deleted"), QStringLiteral("OK"), 60000, QStringLiteral("icloud-deleted"));
        EXPECT_EQ(syncTitle(preferences), QStringLiteral("None"));
        // This computer's journal stays.
        EXPECT_TRUE(shows(QStringLiteral("Grace Hopper"))) << contactsShown().toStdString();

        // The journal from before the first switch-on comes back: Ada only, as it was then.
        ASSERT_NE(optionsButtonMenu(preferences), nullptr);
        choosePoppedUpItem(QStringLiteral("Recover pre-iCloud Data"));
        answerAlert(QStringLiteral("Recover pre-iCloud Data"), QStringLiteral("Recover"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && !shows(QStringLiteral("Grace Hopper")); },
                                    30000))
            << contactsShown().toStdString() << "; shown: " << shownAlertTitles().toStdString();
        EXPECT_EQ(syncTitle(preferences), QStringLiteral("None"));
        preferences->close();
        settle();
        say(QStringLiteral("deleted"));
    }

    quitNow(window);
    const int code = QApplication::exec();
    say(QStringLiteral("ended %1").arg(code));
}

class OldStoreMigrationRoadsTest : public ::testing::Test
{
protected:
    QStringList run(const char *role, const QString &home)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(RoleVariable), QString::fromLatin1(role));
        environment.insert(QString::fromLatin1(HomeVariable), m_homes.filePath(home));
        environment.insert(QString::fromLatin1(FolderVariable), folder());
        environment.insert(QString::fromLatin1(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable),
                           QStringLiteral("sqlite:") + m_shared.filePath(QStringLiteral("cloud.sqlite")));
        environment.remove(QStringLiteral("QUENDEL_KVSTORE_FOLDER"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=OldStoreMigrationChild.Run")});
        EXPECT_TRUE(child.waitForStarted(10000));
        if (!child.waitForFinished(300000))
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

    QString folder() const { return m_shared.filePath(QStringLiteral("Shared")); }

    // Every file under the container, as relative paths.
    QStringList containerFiles() const
    {
        QStringList files;
        QDirIterator it(folder(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(folder()).relativeFilePath(it.next());
        return files;
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_homes.isValid() && m_shared.isValid());
        QDir().mkpath(folder());
    }

    QTemporaryDir m_homes;
    QTemporaryDir m_shared;
};

TEST_F(OldStoreMigrationRoadsTest, OneComputerMigratesAndTheOtherIsAskedAtItsNextStartAndJoins)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
    // The second computer starts next after the first migrated: its daily look for CloudSync is still due.
    ASSERT_TRUE(run("first-copies", QStringLiteral("first")).contains(QStringLiteral("copied")));
    ASSERT_TRUE(run("first-migrates", QStringLiteral("first")).contains(QStringLiteral("migrated")));
    ASSERT_TRUE(run("second-is-asked", QStringLiteral("second")).contains(QStringLiteral("switched")));
    ASSERT_TRUE(run("second-is-not-asked-again", QStringLiteral("second")).contains(QStringLiteral("not asked")));

    ASSERT_TRUE(QFileInfo::exists(QDir(folder()).filePath(QStringLiteral("Configuration.plist")))) << containerFiles().join('|').toStdString();
    ASSERT_TRUE(run("first-deletes-shared-data", QStringLiteral("first")).contains(QStringLiteral("deleted")));
    // The shared content is gone: no logs, no device list, no pictures folder, an empty attachments folder.
    const QStringList left = containerFiles();
    EXPECT_FALSE(QFileInfo::exists(QDir(folder()).filePath(QStringLiteral("Configuration.plist"))));
    EXPECT_FALSE(QFileInfo::exists(QDir(folder()).filePath(QStringLiteral("PersonImageReferencesCloud"))));
    for (const QString &file : left) {
        EXPECT_FALSE(file.startsWith(QStringLiteral("QuendelLogs/"))) << file.toStdString();
        EXPECT_FALSE(file.startsWith(QStringLiteral("FileAttachmentsCloud/"))) << file.toStdString();
    }
}

TEST_F(OldStoreMigrationRoadsTest, ResettingTheSharedDataFromOneComputerKeepsItsJournalAndAnotherJoinsIt)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("first-resets", QStringLiteral("first")).contains(QStringLiteral("reset")));
    EXPECT_TRUE(QFileInfo::exists(QDir(folder()).filePath(QStringLiteral("Configuration.plist")))) << containerFiles().join('|').toStdString();
    ASSERT_TRUE(run("second-joins-the-reset-data", QStringLiteral("second")).contains(QStringLiteral("joined")));
}

} // namespace
