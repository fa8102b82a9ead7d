// Two computers on the older shared store ("iCloud (old)") move to CloudSync: each is this test program run
// again as a child with its own home, starting the application as main does and acting as a user through the
// Preferences, its menus and the sheets. Both share one container folder (as a file-sync client keeps it) and
// one CloudSync database file. The first computer migrates from its Sync pane; the second is asked at its
// next start and joins. The repair menus of the older store are reached through the same pane.

#include "ComputersFixture.h"

#include "Mac/Preferences/PreferencesControllerWindowController.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>

using namespace roads;

namespace {

// The copy check in "first-copies" writes this file into Documents and later looks for exactly
// this one entry, so a copy that merges into the user's folder shows up as an extra name, and one
// that overwrites it as changed bytes.
const QString UsersOwnFile = QStringLiteral("my-own-notes.txt");
const QByteArray UsersOwnBytes = QByteArrayLiteral("Notes the user keeps in a folder of the same name\n");

// The Documents folder as the child sees it, taken from the environment. The child has to be run
// with XDG_DOCUMENTS_DIR set, since "first-copies" both writes to this place and lists it.
QString documents()
{
    return qEnvironmentVariable("XDG_DOCUMENTS_DIR");
}

// The person records of the CloudSync database this program uses, as another client reads them.
QStringList cloudPersonFirstNames()
{
    // The container is asked for again at every call and nothing is kept between calls, so the
    // function can be polled from qWaitFor. Names come in record order and are not made unique;
    // callers look for one name with contains().
    QStringList names;
    const auto container = QDCloudKitDatabaseInformation::containerWithIdentifier();
    // With no container the list is empty rather than an error, so a polling caller goes on
    // waiting until its time runs out.
    if (!container)
        return names;
    for (const platform::cloud::Record &record : privateZoneRecords(*container))
        if (record.recordType() == QStringLiteral("Person"))
            names << record.value(QStringLiteral("firstName")).toString();
    return names;
}

// The cloud both computers are to use: a service file in the folder they share, which neither of them has as
// its own default.
QString sharedCloudAddress()
{
    // Built from the shared folder alone, so both computers get the same text. That lets one role
    // type the address and another compare it with what a question or the account sheet shows. The
    // parent test reaches the same file as sharedPath("named-cloud.sqlite").
    return QStringLiteral("sqlite:") + QDir(sharedFolder()).filePath(QStringLiteral("named-cloud.sqlite"));
}

// The body of every child run. One role is played per run: the application starts, the branch for
// the role acts and checks, and say() reports a word the parent test looks for. A failed ASSERT
// returns at once, before say(), so the parent misses its word; a failed EXPECT lets the role go
// on to the end. What one role leaves in its computer's home or in the shared folder is the
// starting point of the next.
TEST(OldStoreMigrationChild, Run)
{
    const QByteArray role = childRole();
    // In an ordinary run of the whole test program there is no role, and the test must skip before
    // it starts an application.
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the migration roads";
    const QString folder = childFolder();
    ChildProgram program;
    ASSERT_TRUE(program.start());
    MainWindow *window = program.window();

    if (role == "first-switches-on") {
        // Ada is added before the switch-on, so she belongs to the journal as it was without the
        // older store. "first-deletes-shared-data" relies on this when it recovers the pre-iCloud
        // data and expects Ada but not Grace.
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs));
        switchOldStoreOnFirst(window, folder);
        say(QStringLiteral("switched on"));
    } else if (role == "second-joins") {
        // Gives the second computer data of its own, so that choosing the shared folder meets the
        // case of two sets of data and not that of an empty journal.
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        joinOldStoreWithExistingData(window, folder);
        // Ada was entered on the first computer, so seeing her here shows that the container's
        // content has arrived.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        say(QStringLiteral("joined"));
    } else if (role == "first-copies") {
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        // The menu's name and items depend on the sync state, so there is no point in going on
        // unless the older store is on.
        ASSERT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        // The same menu from the "⋯" button and from Alt+click.
        QMenu *menu = optionsButtonMenu(preferences);
        ASSERT_NE(menu, nullptr) << windowsOnShow();
        EXPECT_EQ(menu->accessibleName(), PreferencesControllerWindowController::CloudOptionsMenuTitle);
        EXPECT_EQ(menuTitles(menu), (QStringList{QStringLiteral("Reset iCloud Data"), QStringLiteral("Copy iCloud Data")}));
        // The first menu has to be gone before the Alt+click, otherwise the second check could
        // find the menu the button opened.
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
        answerAlert(QStringLiteral("Reset iCloud"), QStringLiteral("Cancel"), LongWaitMs, QStringLiteral("reset-icloud-question"));
        // The title still names the older store, so the cancelled reset has not switched syncing
        // off.
        EXPECT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));

        // The user keeps a folder of the container's own name in Documents.
        const QString own = QDir(documents()).filePath(QFileInfo(folder).fileName());
        writeAsAnotherProgram(QDir(own).filePath(UsersOwnFile), UsersOwnBytes);
        // Listed after the user's folder is written, so that folder counts as already there and
        // cannot be taken for the copy.
        const QStringList before = QDir(documents()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Picking "Reset iCloud Data" used up the earlier menu, so it is opened again before the
        // next item is chosen.
        ASSERT_NE(altClickSync(preferences), nullptr);
        choosePoppedUpItem(QStringLiteral("Copy iCloud Data"));
        QString copy;
        // The copy's name is not assumed. Any folder that was not in the earlier list counts, but
        // not before it holds Configuration.plist, so a folder that has just been made does not
        // end the wait. With "Shared" in the list, a new folder of another name is taken once that
        // file is in it.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (const QString &name : QDir(documents()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                if (!before.contains(name) && QFileInfo::exists(QDir(documents()).filePath(name + QStringLiteral("/Configuration.plist"))))
                    copy = name;
            return !copy.isEmpty();
        }, LongWaitMs)) << QDir(documents()).entryList().join(QLatin1Char('|')).toStdString();
        // The copy holds the container; the user's folder is as it was.
        EXPECT_TRUE(QFileInfo(QDir(documents()).filePath(copy + QStringLiteral("/QuendelLogs"))).isDir());
        EXPECT_EQ(readFile(QDir(own).filePath(UsersOwnFile)), UsersOwnBytes);
        // Hidden entries are listed too, so even a dot file put beside the user's notes would fail
        // the check.
        EXPECT_EQ(QDir(own).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{UsersOwnFile});
        EXPECT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        preferences->close();
        settle();
        say(QStringLiteral("copied"));
    } else if (role == "first-resets") {
        // Ada comes from the earlier "first-switches-on" run. Waiting for her makes sure the
        // journal is loaded before it is changed and the shared data is made again from it.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        // The shared data is made again from this computer's journal, as it is now; the journal itself stays.
        addContactThroughTheSheet(window, QStringLiteral("Mary"), QStringLiteral("Somerville"));
        // Mary has to be in the journal before the reset starts, because the next computer to join
        // expects to find her in the remade data.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Somerville")); }, LongWaitMs));
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        ASSERT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        chooseSyncOption(preferences, QStringLiteral("Reset iCloud Data"));
        // The same question as in "first-copies", this time answered with Yes, so the reset goes
        // ahead.
        answerAlert(QStringLiteral("Reset iCloud"), QStringLiteral("Yes"));
        waitForSyncTitle(preferences, QStringLiteral("iCloud (old)"));
        EXPECT_FALSE(shownAlerts().contains(CoreDataControllerShared::ResetSyncProblemTitle)) << shownAlerts().toStdString();
        // Both names are needed: Ada stands for what was synced before, Mary for what was added
        // just before the reset. Losing either would mean the journal was not kept as it was.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Mary Somerville")); },
                                    LongWaitMs))
            << contactsShown().toStdString();
        preferences->close();
        settle();
        say(QStringLiteral("reset"));
    } else if (role == "second-joins-the-reset-data") {
        // This contact exists on the second computer alone. It is there to be replaced: the wait
        // at the end of this role holds until "Only Here" is gone.
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("Sync with Existing Data?"), QStringLiteral("Yes"));
        waitForSyncTitle(preferences, QStringLiteral("iCloud (old)"));
        preferences->close();
        settle();
        // Joining takes over the shared journal instead of merging into it, so the wait needs
        // three things at once: both contacts of the first computer present and the local one
        // absent.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Mary Somerville")) &&
                                               !shows(QStringLiteral("Only Here")); },
                                    LongWaitMs))
            << contactsShown().toStdString();
        say(QStringLiteral("joined"));
    } else if (role == "first-migrates") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        ASSERT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        // The button is looked up once and used through the whole role: for the failed attempt,
        // for the second attempt, and to see it hidden after the move.
        auto *migrate = widgetNamed<QPushButton>(PreferencesControllerWindowController::MigrateButtonTitle, preferences);
        ASSERT_NE(migrate, nullptr);
        // The button can be found in the pane while it is still hidden, so finding it is not
        // enough and its appearance is waited for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return migrate->isVisible(); }, LongWaitMs));
        EXPECT_TRUE(migrate->isEnabled());
        bool notice = false;
        // Labels that are hidden are passed over, since the text may sit in the pane without being
        // shown. Only the start of the text is compared.
        for (QLabel *label : preferences->findChildren<QLabel *>())
            notice = notice || (label->isVisible() && label->text().startsWith(QStringLiteral("NEW: Major update to iCloud syncing")));
        EXPECT_TRUE(notice);
        screenshot(preferences, QStringLiteral("migrate-notice"));
        // Without CloudSync's service in reach nothing is moved, and the move stays on offer.
        platform::cloud::FaultInjectingCloudService *injector = cloudInjector();
        ASSERT_NE(injector, nullptr);
        // Must be set before the click, so that the whole first attempt runs without the service.
        injector->setUnreachable(true);
        click(migrate);
        answerAlert(PreferencesControllerWindowController::MigrateTitle, QStringLiteral("Migrate"));
        platform::ui::AlertDialog *offline = alertOnShow(QStringLiteral("Connectivity Issue"));
        ASSERT_NE(offline, nullptr) << alertsOnShow().toStdString() << "; shown: " << shownAlerts().toStdString();
        EXPECT_EQ(offline->spec().informativeText, QStringLiteral("You cannot migrate your data without an internet connection"));
        // The alert has to be answered before the button can be used again for the second attempt.
        answerAlert(QStringLiteral("Connectivity Issue"), QStringLiteral("OK"));
        EXPECT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        EXPECT_TRUE(migrate->isVisible() && migrate->isEnabled());
        // The service is made reachable again before the second click; otherwise that attempt
        // would end in the same connectivity alert.
        injector->setUnreachable(false);
        click(migrate);
        answerAlert(PreferencesControllerWindowController::MigrateTitle, QStringLiteral("Migrate"), LongWaitMs,
                    QStringLiteral("migrate-question"));
        EXPECT_EQ(modalAlertText(QStringLiteral("Done Migrating to CloudSync")),
                  QStringLiteral("Please turn off existing CloudSync on Quendel running on your other devices as well, "
                                 "and sync them to the new CloudSync"))
            << shownAlerts().toStdString();
        EXPECT_FALSE(shownAlerts().contains(QStringLiteral("Error"))) << shownAlerts().toStdString();
        preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        waitForSyncTitle(preferences, QStringLiteral("CloudSync"));
        EXPECT_FALSE(migrate->isVisible());
        screenshot(preferences, QStringLiteral("migrated-to-cloudsync"));
        preferences->close();
        settle();
        // Ada was entered long before the move, so finding her record in the database shows that
        // existing data was carried over, not just new changes. The upload may still be running
        // when the pane already says CloudSync, hence the wait.
        ASSERT_TRUE(QTest::qWaitFor([] { return cloudPersonFirstNames().contains(QStringLiteral("Ada")); }, LongWaitMs))
            << cloudPersonFirstNames().join(QLatin1Char('|')).toStdString();
        // From now on the journal's changes go to CloudSync.
        addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
        ASSERT_TRUE(QTest::qWaitFor([] { return cloudPersonFirstNames().contains(QStringLiteral("Grace")); }, LongWaitMs))
            << cloudPersonFirstNames().join(QLatin1Char('|')).toStdString();
        say(QStringLiteral("migrated"));
    } else if (role == "second-is-asked") {
        // Nothing is opened or clicked before this: the question has to come from the start of the
        // application itself.
        answerAlert(AppDelegate::SwitchToCloudSyncTitle, QStringLiteral("Yes"), LongWaitMs,
                    QStringLiteral("switch-to-cloudsync-question"));
        EXPECT_EQ(modalAlertText(QStringLiteral("Finished downloading data from CloudSync")), QStringLiteral(""))
            << shownAlerts().toStdString();
        // The journal is CloudSync's: what the first computer had, and what it added since.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Grace Hopper")); },
                                    LongWaitMs))
            << contactsShown().toStdString();
        screenshot(window, QStringLiteral("switched-to-cloudsync"));
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        waitForSyncTitle(preferences, QStringLiteral("CloudSync"));
        preferences->close();
        settle();
        say(QStringLiteral("switched"));
    } else if (role == "first-migrates-to-the-cloud-it-names") {
        // The journal must be loaded before the move, because Ada is the contact looked for in the
        // named cloud at the end of this role.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        ASSERT_EQ(syncTitle(preferences), QStringLiteral("iCloud (old)"));
        auto *migrate = widgetNamed<QPushButton>(PreferencesControllerWindowController::MigrateButtonTitle, preferences);
        ASSERT_NE(migrate, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return migrate->isVisible(); }, LongWaitMs));
        click(migrate);
        // The question says where the data would go: this computer's own cloud file, which the other one
        // cannot reach; the account is named from the question itself.
        platform::ui::AlertDialog *question = alertOnShow(PreferencesControllerWindowController::MigrateTitle);
        ASSERT_NE(question, nullptr) << alertsOnShow().toStdString();
        // In this road the service address is taken out of the environment, so the question speaks
        // of the default cloud until an account is named.
        EXPECT_TRUE(question->spec().informativeText.contains(QStringLiteral("this computer's own cloud file, which your other computers cannot reach")))
            << question->spec().informativeText.toStdString();
        screenshot(question, QStringLiteral("migrate-question-own-file"));
        clickAlertButton(question, QStringLiteral("Cloud Account…"));
        platform::ui::Sheet *sheet = nullptr;
        // The assignment inside the condition is intended: it keeps the sheet that ended the wait
        // for the lines below.
        ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(preferences)) != nullptr; }, LongWaitMs)) << windowsOnShow();
        auto *address = widgetNamed<QLineEdit>(QStringLiteral("Service address"), sheet);
        ASSERT_NE(address, nullptr);
        click(address);
        // Select all and delete empty the field first. Typed straight in, the new address would be
        // mixed with whatever the field already holds.
        QTest::keyClick(address, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(address, Qt::Key_Delete);
        QTest::keyClicks(address, sharedCloudAddress());
        click(widgetNamed<QPushButton>(QStringLiteral("OK"), sheet));
        // The question comes back, naming the cloud just chosen.
        question = alertOnShow(PreferencesControllerWindowController::MigrateTitle);
        ASSERT_NE(question, nullptr) << alertsOnShow().toStdString() << "; shown: " << shownAlerts().toStdString();
        EXPECT_TRUE(question->spec().informativeText.contains(sharedCloudAddress())) << question->spec().informativeText.toStdString();
        screenshot(question, QStringLiteral("migrate-question-named-cloud"));
        clickAlertButton(question, QStringLiteral("Migrate"));
        EXPECT_FALSE(modalAlertText(QStringLiteral("Done Migrating to CloudSync")).isNull()) << shownAlerts().toStdString();
        preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        waitForSyncTitle(preferences, QStringLiteral("CloudSync"));
        preferences->close();
        settle();
        // Reads the cloud this program uses after the account was changed, so Ada being there
        // shows that the data went to the newly named file.
        ASSERT_TRUE(QTest::qWaitFor([] { return cloudPersonFirstNames().contains(QStringLiteral("Ada")); }, LongWaitMs))
            << cloudPersonFirstNames().join(QLatin1Char('|')).toStdString();
        say(QStringLiteral("migrated"));
    } else if (role == "second-joins-the-cloud-the-first-named") {
        // Asked at its start to join the cloud the first computer moved to, which it is told.
        platform::ui::AlertDialog *question = alertOnShow(AppDelegate::SwitchToCloudSyncTitle);
        ASSERT_NE(question, nullptr) << "; shown: " << shownAlerts().toStdString();
        EXPECT_TRUE(question->spec().informativeText.contains(sharedCloudAddress())) << question->spec().informativeText.toStdString();
        screenshot(question, QStringLiteral("switch-to-the-named-cloud"));
        clickAlertButton(question, QStringLiteral("Yes"));
        EXPECT_EQ(modalAlertText(QStringLiteral("Finished downloading data from CloudSync")), QStringLiteral(""))
            << shownAlerts().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        // What it does from now on reaches the cloud the first computer uses.
        addContactThroughTheSheet(window, QStringLiteral("Bea"), QStringLiteral("Brandt"));
        ASSERT_TRUE(QTest::qWaitFor([] { return cloudPersonFirstNames().contains(QStringLiteral("Bea")); }, LongWaitMs))
            << cloudPersonFirstNames().join(QLatin1Char('|')).toStdString();
        say(QStringLiteral("switched"));
    } else if (role == "second-names-where-the-cloud-is-here") {
        // The cloud file the first computer named is not at that place here: the account sheet comes, filled in
        // with what was noted, and the user names where it is.
        platform::ui::AlertDialog *question = alertOnShow(AppDelegate::SwitchToCloudSyncTitle);
        ASSERT_NE(question, nullptr) << "; shown: " << shownAlerts().toStdString();
        EXPECT_TRUE(question->spec().informativeText.contains(sharedCloudAddress())) << question->spec().informativeText.toStdString();
        clickAlertButton(question, QStringLiteral("Yes"));
        // The role does not open the Sync pane itself. Yes alone has to bring up the Preferences
        // with the account sheet over them.
        PreferencesControllerWindowController *preferences = program.app()->preferencesWindowController();
        ASSERT_NE(preferences, nullptr);
        platform::ui::Sheet *sheet = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(preferences)) != nullptr; }, LongWaitMs)) << windowsOnShow();
        auto *address = widgetNamed<QLineEdit>(QStringLiteral("Service address"), sheet);
        ASSERT_NE(address, nullptr);
        // Compared before the field is emptied, as this is the address noted by the first computer
        // and no longer the place where the file lies.
        EXPECT_EQ(address->text(), sharedCloudAddress());
        screenshot(sheet, QStringLiteral("account-sheet-filled-in"));
        // Nothing was switched while the sheet is open.
        EXPECT_TRUE(iCloudEnabledInApp());
        click(address);
        QTest::keyClick(address, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(address, Qt::Key_Delete);
        // The parent test moved the cloud file into "elsewhere" before this run, so this address
        // leads to the first computer's data under its new path.
        QTest::keyClicks(address, QStringLiteral("sqlite:") + QDir(sharedFolder()).filePath(QStringLiteral("elsewhere/named-cloud.sqlite")));
        click(widgetNamed<QPushButton>(QStringLiteral("OK"), sheet));
        EXPECT_EQ(modalAlertText(QStringLiteral("Finished downloading data from CloudSync")), QStringLiteral(""))
            << shownAlerts().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        say(QStringLiteral("switched"));
    } else if (role == "first-sees-the-second's-contact") {
        // Bea was entered on the second computer, so her arrival closes the circle: both computers
        // read and write the same named cloud.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Bea Brandt")); }, LongWaitMs)) << contactsShown().toStdString();
        say(QStringLiteral("seen"));
    } else if (role == "second-is-not-asked-again-on-the-named-cloud") {
        // A null result is the pass here: the question must not have come up. The contacts are
        // checked afterwards, so the role also shows that the computer is still on the joined
        // data.
        EXPECT_EQ(alertOnShow(AppDelegate::SwitchToCloudSyncTitle, 5000), nullptr);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Bea Brandt")); },
                                    LongWaitMs))
            << contactsShown().toStdString();
        say(QStringLiteral("not asked"));
    } else if (role == "second-is-not-asked-again") {
        // Once on CloudSync the question does not come back.
        EXPECT_EQ(alertOnShow(AppDelegate::SwitchToCloudSyncTitle, 5000), nullptr);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Grace Hopper")); }, LongWaitMs)) << contactsShown().toStdString();
        say(QStringLiteral("not asked"));
    } else if (role == "first-deletes-shared-data") {
        // CloudSync off: the pane's menu is the one of "None".
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        // CloudSync has to be on at this point, because the click that follows is meant to turn it
        // off and bring up the stop question.
        waitForSyncTitle(preferences, QStringLiteral("CloudSync"));
        click(syncButton(preferences));
        answerAlert(QStringLiteral("Do you want to stop syncing with CloudSync?"), QStringLiteral("Yes"));
        // Turning off takes two alerts, the question and then a notice. The notice must be
        // answered before the pane is used again.
        answerAlert(QStringLiteral("Turned Off iCloud Sync"), QStringLiteral("OK"));
        waitForSyncTitle(preferences, QStringLiteral("None"));
        QMenu *menu = altClickSync(preferences);
        ASSERT_NE(menu, nullptr) << windowsOnShow();
        // With syncing off, the same Alt+click gives another menu than with the older store on:
        // four items for recovering, copying and deleting in place of the two seen in
        // "first-copies".
        EXPECT_EQ(menu->accessibleName(), PreferencesControllerWindowController::MoreOptionsMenuTitle);
        EXPECT_EQ(menuTitles(menu), (QStringList{QStringLiteral("Recover pre-iCloud Data"), QStringLiteral("Recover iCloud Data"),
                                                 QStringLiteral("Copy iCloud Data"), QStringLiteral("Delete iCloud Data")}));
        screenshot(menu, QStringLiteral("more-options-menu"));
        // Each recovery asks first; Cancel keeps the journal.
        choosePoppedUpItem(QStringLiteral("Recover pre-iCloud Data"));
        answerAlert(QStringLiteral("Recover pre-iCloud Data"), QStringLiteral("Cancel"), LongWaitMs,
                    QStringLiteral("recover-pre-icloud-question"));
        chooseSyncOption(preferences, QStringLiteral("Recover iCloud Data"));
        answerAlert(QStringLiteral("Recover iCloud Data"), QStringLiteral("Cancel"), LongWaitMs,
                    QStringLiteral("recover-icloud-question"));
        // Grace is the contact to watch, since recovering the pre-iCloud data would remove her.
        // Her presence shows that Cancel had no effect.
        EXPECT_TRUE(shows(QStringLiteral("Grace Hopper"))) << contactsShown().toStdString();

        // Deleting comes before the recovery below, so the recovered journal cannot depend on the
        // shared content that was just removed.
        chooseSyncOption(preferences, QStringLiteral("Delete iCloud Data"));
        answerAlert(QStringLiteral("Delete iCloud Data"), QStringLiteral("Delete"), LongWaitMs,
                    QStringLiteral("delete-icloud-question"));
        answerAlert(QStringLiteral("iCloud Deleted"), QStringLiteral("OK"), LongWaitMs, QStringLiteral("icloud-deleted"));
        EXPECT_EQ(syncTitle(preferences), QStringLiteral("None"));
        // This computer's journal stays.
        EXPECT_TRUE(shows(QStringLiteral("Grace Hopper"))) << contactsShown().toStdString();

        // The journal from before the first switch-on comes back: Ada only, as it was then.
        chooseSyncOption(preferences, QStringLiteral("Recover pre-iCloud Data"));
        answerAlert(QStringLiteral("Recover pre-iCloud Data"), QStringLiteral("Recover"));
        // Ada is on show before the recovery as well, so the absence of Grace is the part that
        // tells that the older journal is back.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && !shows(QStringLiteral("Grace Hopper")); },
                                    LongWaitMs))
            << contactsShown().toStdString() << "; shown: " << shownAlerts().toStdString();
        EXPECT_EQ(syncTitle(preferences), QStringLiteral("None"));
        preferences->close();
        settle();
        say(QStringLiteral("deleted"));
    }

    // Reached by each role that gets through its ASSERTs. A role name that matches no branch also
    // ends here, without a word from say(), so a misspelt role fails in the parent.
    program.quit();
}

// Sets up what the two computers share and starts them one after the other with run(role,
// computer). A computer's name stands for its home, so later runs under "first" or "second" find
// the journal and settings of the earlier ones. The order of the runs in each test is therefore
// part of the test.
class OldStoreMigrationRoadsTest : public ::testing::Test, public ComputersHarness
{
protected:
    OldStoreMigrationRoadsTest()
        : ComputersHarness(QStringLiteral("OldStoreMigrationChild.Run"))
    {
        // The container both computers use for the older store. It is made here, before any child
        // starts, so a child can choose it as an existing folder.
        folder = sharedPath(QStringLiteral("Shared"));
        QDir().mkpath(folder);
        // Gives both computers the same CloudSync database file by default. Tests in which each
        // computer is to have its own default cloud remove the variable again before their first
        // run.
        environment.insert(QString::fromLatin1(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable),
                           QStringLiteral("sqlite:") + sharedPath(QStringLiteral("cloud.sqlite")));
        environment.remove(QStringLiteral("QUENDEL_KVSTORE_FOLDER"));
    }

    // Every file under the container, as relative paths.
    QStringList containerFiles() const
    {
        // Directories themselves are not listed, so an empty folder leaves no trace in the result.
        // A log file comes out as a path beginning with "QuendelLogs/", which is the form the
        // checks after the deletion compare with.
        QStringList files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(folder).relativeFilePath(it.next());
        return files;
    }
};

TEST_F(OldStoreMigrationRoadsTest, OneComputerMigratesAndTheOtherIsAskedAtItsNextStartAndJoins)
{
    // The parent judges a run by the word the role reports at its end, so each line here also
    // proves that the role before it ran to completion and left its data behind.
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
    // The second computer starts next after the first migrated: its daily look for CloudSync is still due.
    ASSERT_TRUE(run("first-copies", QStringLiteral("first")).contains(QStringLiteral("copied")));
    ASSERT_TRUE(run("first-migrates", QStringLiteral("first")).contains(QStringLiteral("migrated")));
    ASSERT_TRUE(run("second-is-asked", QStringLiteral("second")).contains(QStringLiteral("switched")));
    ASSERT_TRUE(run("second-is-not-asked-again", QStringLiteral("second")).contains(QStringLiteral("not asked")));

    // The container still has its content after both computers have moved to CloudSync. Checked
    // here so that its absence after the deletion really is the deletion's work.
    ASSERT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("Configuration.plist")))) << containerFiles().join('|').toStdString();
    ASSERT_TRUE(run("first-deletes-shared-data", QStringLiteral("first")).contains(QStringLiteral("deleted")));
    // The shared content is gone: no logs, no device list, no pictures folder, an empty attachments folder.
    const QStringList left = containerFiles();
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("Configuration.plist"))));
    EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("PersonImageReferencesCloud"))));
    // Files are checked by prefix and folders not at all, so an attachments folder that stays
    // behind empty is accepted, while any file inside it fails.
    for (const QString &file : left) {
        EXPECT_FALSE(file.startsWith(QStringLiteral("QuendelLogs/"))) << file.toStdString();
        EXPECT_FALSE(file.startsWith(QStringLiteral("FileAttachmentsCloud/"))) << file.toStdString();
    }
}

// Each computer has only its own default cloud: the one that migrates names the cloud both are to use, and the
// other finds it in the folder they share, joins it, and its changes reach the first.
TEST_F(OldStoreMigrationRoadsTest, TheMigrationNamesTheCloudAndTheOtherComputerJoinsThatCloud)
{
    // Without the shared address each computer falls back to a cloud of its own, so the two can
    // meet only through the address the first one names.
    environment.remove(QString::fromLatin1(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable));
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
    ASSERT_TRUE(run("first-migrates-to-the-cloud-it-names", QStringLiteral("first")).contains(QStringLiteral("migrated")));
    ASSERT_TRUE(run("second-joins-the-cloud-the-first-named", QStringLiteral("second")).contains(QStringLiteral("switched")));
    // The first computer is started again after the second has joined, and must show a contact
    // that was entered on the second.
    ASSERT_TRUE(run("first-sees-the-second's-contact", QStringLiteral("first")).contains(QStringLiteral("seen")));
    ASSERT_TRUE(run("second-is-not-asked-again-on-the-named-cloud", QStringLiteral("second")).contains(QStringLiteral("not asked")));
}

// The cloud file the first computer named is at another place on the second: the second is asked where, with
// the account sheet filled in, and no empty cloud is made at the noted place.
TEST_F(OldStoreMigrationRoadsTest, WhereTheNamedCloudIsNotFoundTheOtherComputerIsAskedWhereItIs)
{
    environment.remove(QString::fromLatin1(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable));
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
    ASSERT_TRUE(run("first-migrates-to-the-cloud-it-names", QStringLiteral("first")).contains(QStringLiteral("migrated")));
    // The move happens between two runs, when neither computer has the database open. The new
    // folder lies inside the shared one, where "second-names-where-the-cloud-is-here" will point
    // to it.
    ASSERT_TRUE(QDir().mkpath(sharedPath(QStringLiteral("elsewhere"))));
    // SQLite may keep recent changes in a "-wal" file beside the database, with "-shm" as its
    // index, and finds them by name. They have to move along with it: "named-cloud.sqlite-wal"
    // becomes "elsewhere/named-cloud.sqlite-wal". Left behind, changes not yet written into the
    // main file would be missing.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QString from = sharedPath(QStringLiteral("named-cloud.sqlite")) + QLatin1String(suffix);
        // The side files exist only at times, as SQLite usually removes them when the last
        // connection closes, so a missing one is no failure.
        if (QFileInfo::exists(from)) {
            ASSERT_TRUE(QFile::rename(from, sharedPath(QStringLiteral("elsewhere/named-cloud.sqlite")) + QLatin1String(suffix)));
        }
    }
    ASSERT_TRUE(run("second-names-where-the-cloud-is-here", QStringLiteral("second")).contains(QStringLiteral("switched")));
    // SQLite ordinarily creates a database file that is not there when it is opened for writing. A
    // file at the old place would therefore show that the second computer had opened the noted
    // address instead of waiting for the user's answer.
    EXPECT_FALSE(QFileInfo::exists(sharedPath(QStringLiteral("named-cloud.sqlite"))));
}

// The second computer first joins after the reset, so all it gets comes from the remade container
// and nothing can be left over from an earlier join.
TEST_F(OldStoreMigrationRoadsTest, ResettingTheSharedDataFromOneComputerKeepsItsJournalAndAnotherJoinsIt)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("first-resets", QStringLiteral("first")).contains(QStringLiteral("reset")));
    // The reset must leave a usable container behind and not just an emptied one, since the next
    // run joins it as existing data.
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("Configuration.plist")))) << containerFiles().join('|').toStdString();
    ASSERT_TRUE(run("second-joins-the-reset-data", QStringLiteral("second")).contains(QStringLiteral("joined")));
}

} // namespace
