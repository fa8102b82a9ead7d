// Two computers that share one container folder for the older shared store ("iCloud (old)"): each is this
// test program run again as a child with its own home, starting the application as main does and acting as a
// user through the Preferences and the sheets. The parent starts the children in turn and reads what they
// say; the container is a plain folder, as a file-sync client keeps it.

#include "ComputersFixture.h"

#include "support/SilentShareFile.h"
#include "support/StoreBeforeLaunch.h"
#include "support/WindowStillness.h"
#include "Mac/Shell/CoreDataControllerMac.h"

#include "QuendelKit/QuendelModel.h"

#include "platform/core/KeyedArchive.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/store/UbiquitousStore.h"
#include "platform/store/UbiquityOptions.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>

#include <cstdlib>

#include <sqlite3.h>

#include <QElapsedTimer>

#include <algorithm>
#include <functional>

using namespace roads;

namespace {

// While the share holding the folder does not answer (the parent makes it so and says when), the user gives Ada
// Lovelace a company: the edit is shown, and the window goes on turning for the whole of `watchMs` at least.
void editWhileTheShareIsSilent(const QString &company, int watchMs)
{
    ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
    say(QStringLiteral("running"));
    ASSERT_TRUE(parentSays(QStringLiteral("share-silent")));
    quendel::test::WindowStillness stillness;
    QElapsedTimer watched;
    watched.start();
    editInfo(QStringLiteral("Ada Lovelace"), {{QStringLiteral("Company"), company}});
    EXPECT_EQ(infoOf(QStringLiteral("Ada Lovelace")), QStringLiteral("Ada|Lovelace|") + company);
    QTest::qWait(std::max(0, watchMs - int(watched.elapsed())));
    const qint64 longest = stillness.stop();
    // The share stays silent for far longer than this (see the roads).
    EXPECT_LT(longest, 3000) << "the window stood still " << longest << " ms for the silent share";
    say(QStringLiteral("edited while silent"));
    ASSERT_TRUE(parentSays(QStringLiteral("share-back")));
}

// The user types a company into Ada Lovelace's page while the parent changes the folder's account identity
// (and says when it is done); the shared journal stays on. When `samePage`, the page and what was typed stay and
// the user finishes the edit; otherwise what was typed reaches the journal as the window takes it up again.
void typeWhileTheAccountChanges(MainWindow *window, bool samePage)
{
    ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
    clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), QStringLiteral("Ada Lovelace"));
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
    click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
    const QPointer<QLineEdit> company = widgetNamed<QLineEdit>(QStringLiteral("Company"));
    ASSERT_FALSE(company.isNull());
    click(company);
    company->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(company, QStringLiteral("Half"));
    say(QStringLiteral("typing"));
    ASSERT_TRUE(parentSays(QStringLiteral("identity-whole")));
    QTest::qWait(int(CoreDataControllerShared::AccountRemovalSecondLookMs) + 1000);
    if (samePage) {
        ASSERT_FALSE(company.isNull()) << "the contact's page went while the user typed";
        ASSERT_TRUE(company->isVisible()) << "the contact's page went while the user typed";
        QTest::keyClicks(company, QStringLiteral(" Written"));
        EXPECT_EQ(company->text(), QStringLiteral("Half Written"));
        screenshot(window, QStringLiteral("oldstore-typing-while-the-identity-came-back-half-written"));
        QTest::keyClick(company, Qt::Key_Return);
        settle();
        click(widgetNamed<QPushButton>(QStringLiteral("Done")));
        EXPECT_EQ(infoOf(QStringLiteral("Ada Lovelace")), QStringLiteral("Ada|Lovelace|Half Written"));
    } else {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        EXPECT_EQ(infoOf(QStringLiteral("Ada Lovelace")), QStringLiteral("Ada|Lovelace|Half"));
    }
    EXPECT_TRUE(modalAlertText(CoreDataControllerShared::CloudDisabledTitle, 1000).isNull()) << shownAlerts().toStdString();
    QWidget *preferences = openSyncPane(window);
    ASSERT_NE(preferences, nullptr);
    EXPECT_NE(syncModeButton(preferences)->text(), QStringLiteral("None"));
    preferences->close();
    say(QStringLiteral("typed while the account changed"));
}

TEST(OldStoreComputerChild, Run)
{
    const QByteArray role = childRole();
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the older shared store roads";
    const QString folder = childFolder();
    ChildProgram program;
    ASSERT_TRUE(program.launch());
    AppDelegate *app = program.app();
    MainWindow *window = program.window();
    if (role == "second-while-away" || role == "first-deletes-while-away") {
        // The shared folder away at the start is told before anything else.
        EXPECT_EQ(modalAlertText(CoreDataControllerShared::CloudSyncProblemTitle),
                  CoreDataControllerShared::CloudFolderMissingMessage.arg(QDir::toNativeSeparators(folder)))
            << shownAlerts().toStdString();
    }
    if (role == "first-after-kill") {
        // The switch that was cut short is told before anything else.
        EXPECT_EQ(modalAlertText(CoreDataControllerShared::CloudSyncProblemTitle),
                  CoreDataControllerShared::CloudSyncProblemMessage)
            << shownAlerts().toStdString();
        say(QStringLiteral("told of the problem"));
    }
    program.sendAwayFirstStartMessages();

    if (role == "first-switches-on") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs));
        // A private contact: kept in the journal only, with no card in this computer's address book.
        addContactThroughTheSheet(window, QStringLiteral("Mary"), QStringLiteral("Somerville"), {}, true);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Somerville")); }, LongWaitMs)) << contactsShown().toStdString();
        switchOldStoreOnFirst(window, folder);
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        screenshot(window, QStringLiteral("oldstore-main-window"));
        say(QStringLiteral("switched on"));
    } else if (role == "second-joins") {
        addContactThroughTheSheet(window, QStringLiteral("Only"), QStringLiteral("Here"));
        joinOldStoreWithExistingData(window, folder);
        // Joining takes the shared journal in place of this computer's own.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && !shows(QStringLiteral("Only Here")); }, LongWaitMs))
            << contactsShown().toStdString();
        say(QStringLiteral("joined"));
    } else if (role == "first-adds") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Grace Hopper")); }, LongWaitMs));
        say(QStringLiteral("added"));
    } else if (role == "first-starts-after-a-model-change") {
        // The window came up without waiting for the logs to be replayed, said the rebuild was under way, and
        // takes up the whole journal once it is done.
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->launchSteps().contains(QStringLiteral("rebuiltAtLaunch")); }, LongWaitMs))
            << app->launchSteps().join(QLatin1Char('|')).toStdString();
        const QStringList steps = app->launchSteps();
        EXPECT_TRUE(steps.contains(QStringLiteral("rebuildingAtLaunch"))) << steps.join(QLatin1Char('|')).toStdString();
        EXPECT_LT(steps.indexOf(QStringLiteral("launchComplete")), steps.indexOf(QStringLiteral("rebuiltAtLaunch")))
            << steps.join(QLatin1Char('|')).toStdString();
        EXPECT_FALSE(steps.contains(QStringLiteral("storeUnavailable"))) << steps.join(QLatin1Char('|')).toStdString();
        // The services start on the rebuilt journal.
        EXPECT_GT(steps.lastIndexOf(QStringLiteral("storeLoaded")), steps.indexOf(QStringLiteral("rebuildingAtLaunch")))
            << steps.join(QLatin1Char('|')).toStdString();
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")) && shows(QStringLiteral("Mary Somerville")); },
                                    LongWaitMs))
            << contactsShown().toStdString();
        EXPECT_TRUE(window->isVisible());
        addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Grace Hopper")); }, LongWaitMs));
        say(QStringLiteral("rebuilt"));
    } else if (role == "second-watches") {
        // Running while the other computer adds: what it adds appears here with no click and no restart.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        ASSERT_FALSE(shows(QStringLiteral("Grace Hopper")));
        say(QStringLiteral("watching"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Grace Hopper")); }, LongWaitMs)) << contactsShown().toStdString();
        screenshot(window, QStringLiteral("oldstore-imported-while-running"));
        say(QStringLiteral("seen"));
    } else if (role == "second-imports") {
        // Imported while the program runs: the list refreshes and the pane tells when.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Grace Hopper")); }, LongWaitMs)) << contactsShown().toStdString();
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
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Fairfax")); }, LongWaitMs)) << contactsShown().toStdString();
        say(QStringLiteral("edited"));
    } else if (role == "second-edits") {
        // The first computer's edit has not reached this one: another first name, and the same last name
        // changed too, later.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Somerville")); }, LongWaitMs)) << contactsShown().toStdString();
        editInfo(QStringLiteral("Mary Somerville"), {{QStringLiteral("First name"), QStringLiteral("Maria")},
                                                     {QStringLiteral("Last name"), QStringLiteral("Greig")}});
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Maria Greig")); }, LongWaitMs)) << contactsShown().toStdString();
        say(QStringLiteral("edited"));
    } else if (role == "first-reads" || role == "second-reads") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Maria Greig")); }, LongWaitMs)) << contactsShown().toStdString();
        sayConvergedInfo(QStringLiteral("Maria Greig"), QStringLiteral("Maria|Greig|Analytical Engines"));
        screenshot(window, QStringLiteral("oldstore-converged-") + QString::fromLatin1(role));
    } else if (role == "first-switch-is-killed") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs));
        // The process dies right after the switch-on's local store was taken out, the marker long written.
        app->coreDataController()->switchStepHook = [](CoreDataControllerShared::SwitchStep step) {
            if (step == CoreDataControllerShared::SwitchStep::LocalStoreRemoved) {
                say(QStringLiteral("killed"));
                std::_Exit(9);
            }
            return CoreDataControllerShared::SwitchStepAction::Continue;
        };
        say(QStringLiteral("before the switch"));
        QWidget *preferences = chooseOldStoreWithFolder(window, folder);
        ASSERT_NE(preferences, nullptr);
        answerAlert(QStringLiteral("First Time iCloud Sync"), QStringLiteral("Yes"));
        // The hook ends this process: reached only when it does not.
        QTest::qWait(LongWaitMs);
        FAIL() << "the switch-on was not cut short";
    } else if (role == "first-after-kill") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        EXPECT_EQ(syncModeButton(preferences)->text(), QStringLiteral("None"));
        preferences->close();
        say(QStringLiteral("local journal kept"));
    } else if (role == "first-prepares") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        editInfo(QStringLiteral("Ada Lovelace"), {{QStringLiteral("Company"), QStringLiteral("Analytical Engines")}});
        addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Grace Hopper")); }, LongWaitMs));
        say(QStringLiteral("prepared"));
    } else if (role == "second-while-away") {
        // Started while the shared folder is away: told so, and still on the shared journal (never the one from
        // before its switch-on), where a change and a clear are saved.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Grace Hopper")); }, LongWaitMs)) << contactsShown().toStdString();
        EXPECT_FALSE(shows(QStringLiteral("Only Here")));
        EXPECT_EQ(infoOf(QStringLiteral("Ada Lovelace")), QStringLiteral("Ada|Lovelace|Analytical Engines"));
        editInfo(QStringLiteral("Mary Somerville"), {{QStringLiteral("Last name"), QStringLiteral("Fairfax")}});
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Fairfax")); }, LongWaitMs)) << contactsShown().toStdString();
        // The clear: the company's text selected and erased.
        clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), QStringLiteral("Ada Lovelace"));
        click(widgetNamed<QPushButton>(QStringLiteral("Info")));
        click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
        auto *company = widgetNamed<QLineEdit>(QStringLiteral("Company"));
        ASSERT_NE(company, nullptr);
        click(company);
        company->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(company, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(company, Qt::Key_Backspace);
        QTest::keyClick(company, Qt::Key_Return);
        settle();
        click(widgetNamed<QPushButton>(QStringLiteral("Done")));
        EXPECT_EQ(infoOf(QStringLiteral("Ada Lovelace")), QStringLiteral("Ada|Lovelace|"));
        EXPECT_FALSE(QFileInfo::exists(folder)) << "a save made the shared folder anew";
        say(QStringLiteral("changed while away"));
    } else if (role == "first-deletes-while-away") {
        // Started while the folder is away too: a delete, then the folder comes back while this one runs.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Grace Hopper")); }, LongWaitMs)) << contactsShown().toStdString();
        clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), QStringLiteral("Grace Hopper"));
        platform::ui::AlertPresenter::shared().setNextAnswer(platform::ui::AlertAnswer::button(0));
        chooseMenuItem(window, QStringLiteral("Edit"), QStringLiteral("Delete"));
        ASSERT_TRUE(QTest::qWaitFor([] { return !shows(QStringLiteral("Grace Hopper")); }, LongWaitMs)) << contactsShown().toStdString();
        EXPECT_FALSE(QFileInfo::exists(folder)) << "a save made the shared folder anew";
        say(QStringLiteral("deleted while away"));
        ASSERT_TRUE(parentSays(QStringLiteral("folder-back")));
        // The other computer's change and clear arrive while this one runs.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Mary Fairfax")); }, LongWaitMs)) << contactsShown().toStdString();
        sayConvergedInfo(QStringLiteral("Ada Lovelace"), QStringLiteral("Ada|Lovelace|"));
        say(shows(QStringLiteral("Grace Hopper")) ? QStringLiteral("deleted one back") : QStringLiteral("deleted one gone"));
        screenshot(window, QStringLiteral("oldstore-after-the-folder-came-back-first"));
    } else if (role == "second-after-the-folder-came-back") {
        ASSERT_TRUE(QTest::qWaitFor([] { return !shows(QStringLiteral("Grace Hopper")); }, LongWaitMs)) << contactsShown().toStdString();
        sayConvergedInfo(QStringLiteral("Ada Lovelace"), QStringLiteral("Ada|Lovelace|"));
        sayConvergedInfo(QStringLiteral("Mary Fairfax"), QStringLiteral("Mary|Fairfax|"));
        screenshot(window, QStringLiteral("oldstore-after-the-folder-came-back-second"));
    } else if (role == "first-edits-while-the-share-is-silent") {
        // A save while the share does not answer.
        editWhileTheShareIsSilent(QStringLiteral("Silent Share"), 0);
    } else if (role == "first-sees-its-account-come-back-while-the-share-is-silent") {
        // The folder's account identity goes for a moment and comes back (a sync client bringing the folder back
        // in pieces), and the share stops answering as it comes back: the program looks at the account again
        // while the share is silent, past the second look at an account that seemed gone.
        editWhileTheShareIsSilent(QStringLiteral("Account Back"), int(CoreDataControllerShared::AccountRemovalSecondLookMs) + 2000);
        // The same account came back: the shared journal stays on.
        EXPECT_TRUE(modalAlertText(CoreDataControllerShared::CloudDisabledTitle, 1000).isNull()) << shownAlerts().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        EXPECT_NE(syncModeButton(preferences)->text(), QStringLiteral("None"));
        screenshot(preferences, QStringLiteral("oldstore-account-back-while-the-share-was-silent-first"));
        preferences->close();
    } else if (role == "first-types-while-its-account-comes-back-half-written") {
        // The same account is back: the page and what the user is typing stay, and the edit is saved.
        typeWhileTheAccountChanges(window, true);
    } else if (role == "first-types-while-another-account-comes") {
        // Another account: the window lets go of the journal and takes it up again, and what the user had typed
        // is in it.
        typeWhileTheAccountChanges(window, false);
    } else if (role == "second-reads-the-edit" || role == "second-reads-the-account-back-edit"
               || role == "second-reads-the-half-written-account-edit" || role == "second-reads-the-other-account-edit") {
        const QHash<QByteArray, std::pair<QString, QString>> edits{
            {"second-reads-the-edit",
             {QStringLiteral("Silent Share"), QStringLiteral("oldstore-edit-made-while-the-share-was-silent")}},
            {"second-reads-the-account-back-edit",
             {QStringLiteral("Account Back"), QStringLiteral("oldstore-account-back-while-the-share-was-silent-second")}},
            {"second-reads-the-half-written-account-edit", {QStringLiteral("Half Written"), QString()}},
            {"second-reads-the-other-account-edit", {QStringLiteral("Half"), QString()}},
        };
        const auto &[company, shot] = edits.value(role);
        const QString expected = QStringLiteral("Ada|Lovelace|") + company;
        ASSERT_TRUE(QTest::qWaitFor([&] { return infoOf(QStringLiteral("Ada Lovelace")) == expected; }, LongWaitMs))
            << infoOf(QStringLiteral("Ada Lovelace")).toStdString();
        if (!shot.isEmpty())
            screenshot(window, shot);
        say(QStringLiteral("edit arrived"));
    } else if (role == "second-loses-the-account") {
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Ada Lovelace")); }, LongWaitMs)) << contactsShown().toStdString();
        // The user takes the folder's account away (another program removes the identity file).
        QFile::remove(QDir(folder).filePath(platform::store::UbiquityIdentityFileName));
        EXPECT_EQ(modalAlertText(CoreDataControllerShared::CloudDisabledTitle),
                  CoreDataControllerShared::CloudDisabledMessage)
            << shownAlerts().toStdString();
        // Back on this computer's journal from before the switch-on.
        ASSERT_TRUE(QTest::qWaitFor([] { return shows(QStringLiteral("Only Here")); }, LongWaitMs)) << contactsShown().toStdString();
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        EXPECT_EQ(syncModeButton(preferences)->text(), QStringLiteral("None"));
        preferences->close();
        say(QStringLiteral("turned off"));
    }

    program.quit();
}

class OldStoreComputersRoadsTest : public ::testing::Test, public ComputersHarness
{
protected:
    OldStoreComputersRoadsTest()
        : ComputersHarness(QStringLiteral("OldStoreComputerChild.Run"))
    {
        folder = sharedPath(QStringLiteral("Shared"));
        QDir().mkpath(folder);
    }

    // Every file under a folder, by path.
    static QStringList filesUnder(const QString &root)
    {
        QStringList paths;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            paths << it.next();
        return paths;
    }

    // Both computers on the shared journal; the first runs as `role` and types into a contact's page while
    // `change` changes the folder's identity file, then finishes.
    void changeTheAccountWhileTheFirstTypes(const char *role, const std::function<void(const QString &identity)> &change)
    {
        ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
        ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
        Computer &first = computer(QStringLiteral("first"));
        start(first, role);
        expectLine(first, QStringLiteral("typing"));
        change(QDir(folder).filePath(platform::store::UbiquityIdentityFileName));
        signal(QStringLiteral("identity-whole"));
        expectLine(first, QStringLiteral("typed while the account changed"));
        expectCleanEnd(first);
    }

    // Both computers on the shared journal; the first runs as `role`, and after `beforeSilence` the share stops
    // answering for `path` until the first says it edited, then answers again and the first ends.
    void editOnTheFirstWhileTheShareIsSilent(const char *role, const QString &path,
                                             const std::function<void()> &beforeSilence = {})
    {
        ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
        ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
        Computer &first = computer(QStringLiteral("first"));
        start(first, role);
        expectLine(first, QStringLiteral("running"));
        if (beforeSilence)
            beforeSilence();
        {
            quendel::test::SilentShareFile share(path, 8000);
            ASSERT_TRUE(share.made()) << path.toStdString();
            signal(QStringLiteral("share-silent"));
            expectLine(first, QStringLiteral("edited while silent"));
            share.answerForGood();
        }
        signal(QStringLiteral("share-back"));
        expectCleanEnd(first);
    }
};

TEST_F(OldStoreComputersRoadsTest, TwoComputersShareOneJournalThroughTheContainerFolder)
{
    EXPECT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("Configuration.plist"))));
    ASSERT_TRUE(QFileInfo(QDir(folder).filePath(QStringLiteral("QuendelLogs/iCloudData"))).isDir());

    EXPECT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
    EXPECT_TRUE(run("first-adds", QStringLiteral("first")).contains(QStringLiteral("added")));
    EXPECT_TRUE(run("second-imports", QStringLiteral("second")).contains(QStringLiteral("imported")));
    EXPECT_TRUE(run("second-loses-the-account", QStringLiteral("second")).contains(QStringLiteral("turned off")));
}

// The second computer is open when the first adds a contact: the contact reaches its list while it runs.
TEST_F(OldStoreComputersRoadsTest, AContactAddedOnOneComputerAppearsOnTheOtherWhileItRuns)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
    Computer &second = computer(QStringLiteral("second"));
    start(second, "second-watches");
    expectLine(second, QStringLiteral("watching"));
    EXPECT_TRUE(run("first-adds", QStringLiteral("first")).contains(QStringLiteral("added")));
    expectLine(second, QStringLiteral("seen"));
    expectCleanEnd(second);
}

// A file-sync client that has not yet delivered one computer's new logs when the other computer edits: both
// edit the same contact, on different properties and on the same one. Once the logs meet, both computers
// show the same values: each property the one computer changed, and for the one both changed, the later edit.
TEST_F(OldStoreComputersRoadsTest, EditsOfOneContactOnBothComputersEndTheSameOnBoth)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));

    const QString logs = QDir(folder).filePath(QStringLiteral("QuendelLogs/iCloudData"));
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

// The shared folder goes away (a disk not mounted, a sync client making it anew) while both computers are
// closed. Each starts without it, is told, and stays on the shared journal: the second changes one contact and
// clears a value of another, the first deletes a third. The folder comes back while the first runs: the
// changes cross, and both end with the change, the clear and the delete.
TEST_F(OldStoreComputersRoadsTest, AChangeAClearAndADeleteCrossAfterTheFolderWentAndCameBack)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
    ASSERT_TRUE(run("first-prepares", QStringLiteral("first")).contains(QStringLiteral("prepared")));
    ASSERT_TRUE(run("second-imports", QStringLiteral("second")).contains(QStringLiteral("imported")));

    const QString away = folder + QStringLiteral("-away");
    ASSERT_TRUE(QDir().rename(folder, away));
    EXPECT_TRUE(run("second-while-away", QStringLiteral("second")).contains(QStringLiteral("changed while away")));
    Computer &first = computer(QStringLiteral("first"));
    start(first, "first-deletes-while-away");
    expectLine(first, QStringLiteral("deleted while away"));
    EXPECT_FALSE(QFileInfo::exists(folder));
    ASSERT_TRUE(QDir().rename(away, folder));
    signal(QStringLiteral("folder-back"));

    const QStringList second = run("second-after-the-folder-came-back", QStringLiteral("second"));
    EXPECT_TRUE(second.contains(QStringLiteral("values Ada|Lovelace|"))) << second.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(second.contains(QStringLiteral("values Mary|Fairfax|"))) << second.join(QLatin1Char('\n')).toStdString();
    expectLine(first, QStringLiteral("values Ada|Lovelace|"));
    expectLine(first, QStringLiteral("deleted one gone"));
    expectCleanEnd(first);
}

// The network share holding the shared folder stops answering while the first computer runs (a server gone, a
// hard mount): every read of the folder waits until it answers. The user edits a contact meanwhile; the edit is
// saved and shown without the window standing still, and once the share answers again the edit reaches the
// second computer.
TEST_F(OldStoreComputersRoadsTest, AnEditMadeWhileTheShareDoesNotAnswerLeavesTheWindowTurningAndReachesTheOtherComputer)
{
    editOnTheFirstWhileTheShareIsSilent("first-edits-while-the-share-is-silent",
                                        QDir(folder).filePath(platform::store::UbiquitousContentFolderName
                                                              + QStringLiteral("/iCloudData/")
                                                              + platform::store::UbiquitousGenerationFileName));
    EXPECT_TRUE(run("second-reads-the-edit", QStringLiteral("second")).contains(QStringLiteral("edit arrived")));
}

TEST_F(OldStoreComputersRoadsTest, TheAccountComingBackWhileTheShareDoesNotAnswerLeavesTheWindowTurning)
{
    const QString identity = QDir(folder).filePath(platform::store::UbiquityIdentityFileName);
    editOnTheFirstWhileTheShareIsSilent("first-sees-its-account-come-back-while-the-share-is-silent", identity, [&] {
        ASSERT_TRUE(QFile::rename(identity, identity + QStringLiteral("-away")));
        // Long enough for the program to notice the account gone and plan its second look.
        QTest::qWait(1500);
        ASSERT_TRUE(QFile::rename(identity + QStringLiteral("-away"), identity));
    });
    EXPECT_TRUE(run("second-reads-the-account-back-edit", QStringLiteral("second")).contains(QStringLiteral("edit arrived")));
}

// A sync client brings the shared folder back a few files at a time while the first computer runs: the
// account's identity file goes, then comes back written in place, caught half-written before it is whole. The
// user is typing a company into a contact meanwhile: the window keeps the page and what was typed, the journal
// stays shared, and the edit reaches the second computer.
TEST_F(OldStoreComputersRoadsTest, AnIdentityFileComingBackHalfWrittenLeavesWhatTheUserTypes)
{
    changeTheAccountWhileTheFirstTypes("first-types-while-its-account-comes-back-half-written", [&](const QString &identity) {
        QFile file(identity);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray whole = file.readAll();
        file.close();
        ASSERT_TRUE(QFile::remove(identity));
        // Long enough for the program to notice the account gone and plan its second look, and then to see
        // the half-written file.
        QTest::qWait(1500);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(whole.left(whole.size() / 2)), whole.size() / 2);
        file.flush();
        QTest::qWait(1500);
        ASSERT_EQ(file.write(whole.mid(whole.size() / 2)), whole.size() - whole.size() / 2);
    });
    EXPECT_TRUE(run("second-reads-the-half-written-account-edit", QStringLiteral("second")).contains(QStringLiteral("edit arrived")));
}

// The folder's account changes while the first computer runs and the user is typing a company into a contact:
// the window lets go of the journal and takes it up again, and what the user had typed is saved first.
TEST_F(OldStoreComputersRoadsTest, AnotherAccountWhileTheUserTypesKeepsWhatWasTyped)
{
    changeTheAccountWhileTheFirstTypes("first-types-while-another-account-comes", [&](const QString &identity) {
        ASSERT_TRUE(platform::store::UbiquitousStore::createIdentityFile(QFileInfo(identity).path()));
        QTest::qWait(1500);
    });
    EXPECT_TRUE(run("second-reads-the-other-account-edit", QStringLiteral("second")).contains(QStringLiteral("edit arrived")));
}

// A new version of the program whose data model changed starts on a shared store file of the older one: the
// file is made again from the logs, and the journal goes on being shared.
TEST_F(OldStoreComputersRoadsTest, AStartAfterAModelChangeRebuildsTheJournalWhileTheWindowSaysSo)
{
    ASSERT_TRUE(run("first-switches-on", QStringLiteral("first")).contains(QStringLiteral("switched on")));
    ASSERT_TRUE(run("second-joins", QStringLiteral("second")).contains(QStringLiteral("joined")));
    QString shared;
    QDirIterator files(homePath(QStringLiteral("first")), {QStringLiteral("iCloudDatabase.sqlite")}, QDir::Files,
                       QDirIterator::Subdirectories);
    if (files.hasNext())
        shared = files.next();
    ASSERT_FALSE(shared.isEmpty());
    ASSERT_TRUE(quendel::test::markStoreAsOfThePreviousModel(shared));
    ASSERT_TRUE(run("first-starts-after-a-model-change", QStringLiteral("first")).contains(QStringLiteral("rebuilt")));
    EXPECT_TRUE(run("second-imports", QStringLiteral("second")).contains(QStringLiteral("imported")));
}

TEST_F(OldStoreComputersRoadsTest, AKilledSwitchOnIsToldAtTheNextLaunchAndTheLocalJournalStays)
{
    const QStringList killed = run("first-switch-is-killed", QStringLiteral("first"), true);
    EXPECT_TRUE(killed.contains(QStringLiteral("before the switch")));
    EXPECT_TRUE(run("first-after-kill", QStringLiteral("first")).contains(QStringLiteral("local journal kept")));
}

} // namespace
