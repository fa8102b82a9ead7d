// CloudSync as a real program keeps it: the application runs in a child process (this test program run again
// with a role and its own home), finds its cloud service through QUENDEL_CLOUD_URL and acts as a user through
// the Preferences, the contact page and the sheets. The parent is a second, raw client of the same service, the
// user's other device: it reads and changes the cloud records, starts and kills the children, and reads the
// files they leave. Every case runs on the embedded SQLite file and on a private PostgreSQL server.

#include "ComputersFixture.h"
#include "support/WindowStillness.h"
#include "tests/platform/cloud/PostgresTestCluster.h"

#include "Classes/CoreDataControllerShared.h"
#include "Classes/CrashReporting.h"

#include "QuendelKit/Entities/QDCloudProcessItem.h"
#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"
#include "QuendelKit/QDCloudKit/QDCloudKitSyncManager.h"
#include "QuendelKit/QuendelModel.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"
#include "platform/cloud/PostgresConnection.h"
#include "platform/cloud/PostgresKeyValueBacking.h"
#include "platform/core/Clock.h"
#include "platform/core/FileWatch.h"
#include "platform/core/StandardPaths.h"
#include "platform/kvstore/KeyValueStore.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/Model.h"
#include "platform/store/StoreCoordinator.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

using namespace roads;
using platform::cloud::DatabaseScope;
using platform::cloud::FieldValue;
using platform::cloud::Record;

namespace {

const QString ParentsNote = QStringLiteral("Agreed on the new date (from the laptop)");
// Typed twice on Ada's page: two equal e-mail details.
const QString TwinAddress = QStringLiteral("ada@analytical-engine.example");
// Given on the other computer to Grace once she has no names left.
const QString GracesAddress = QStringLiteral("grace@navy.example");

// How many of the e-mail details the contact page on show lists read `address`.
int emailsShowing(const QString &address)
{
    auto *details = widgetNamed<QAbstractItemView>(QStringLiteral("Contact details"));
    if (!details)
        return -1;
    int shown = 0;
    for (QLineEdit *field : details->findChildren<QLineEdit *>())
        if (field->isVisible() && field->accessibleName().startsWith(QLatin1String("Emails ")) && field->text() == address)
            ++shown;
    return shown;
}

// Grace as the other computer renamed her and the user here changed her last name.
const QString RenamedAndEdited = QStringLiteral("Amazing Kelly");
// How late the answer of an upload comes when a road needs something to happen while it is on its way.
constexpr int LateAnswerMs = 4000;

// Says how the Contacts list shows Grace once the rename and the edits have met, within half the parent's patience
// so that a list that never follows is told, not waited out.
void sayWhetherRenamedAndEditedIsShown()
{
    say(QStringLiteral("shown as %1").arg(contactsShow(RenamedAndEdited, LongWaitMs / 2) ? RenamedAndEdited : contactsShown()));
    say(QStringLiteral("list %1").arg(contactsShown()));
}

// Says what the open contact's page shows as its name: the page's labels that hold one of the names Grace had.
void sayWhatThePageShows(QWidget *window)
{
    const QStringList names{QStringLiteral("Grace Hopper"), QStringLiteral("Grace Lovelace"), QStringLiteral("Grace Kelly"),
                            QStringLiteral("Amazing Hopper"), QStringLiteral("Amazing Lovelace"), RenamedAndEdited};
    QStringList shown;
    for (QLabel *label : window->findChildren<QLabel *>())
        if (label->isVisible() && names.contains(label->text()))
            shown << label->text();
    say(QStringLiteral("page %1").arg(shown.join(QLatin1Char('|'))));
}

// The contact's page, Info tab.
void openInfoOf(const QString &contact)
{
    clickRow(widgetNamed<QAbstractItemView>(QStringLiteral("Contacts")), contact);
    click(widgetNamed<QPushButton>(QStringLiteral("Info")));
}

// How long the service takes to answer the call that is on its way when the user quits: longer than the program
// waits for its background work at the end.
constexpr int SlowAnswerMs = 9000;

// The next call of a kind is answered that late.
void addSlowAnswer(platform::cloud::CloudOperationKind kind)
{
    platform::cloud::FaultRule slow;
    slow.operation = kind;
    slow.delayMilliseconds = SlowAnswerMs;
    cloudInjector()->addRule(slow);
}

// The system's clock, to the millisecond as the program reads it, moved ahead when a road says time has passed.
class AheadClock final : public platform::core::Clock
{
public:
    QDateTime utcNow() const override { return m_system.utcNow().addMSecs(m_aheadMs.load()); }
    qint64 monotonicNowMs() const override { return m_system.monotonicNowMs() + m_aheadMs.load(); }
    void moveAheadSeconds(qint64 seconds) { m_aheadMs += seconds * 1000; }

private:
    platform::core::SystemClock m_system;
    std::atomic<qint64> m_aheadMs{0};
};

// Back an hour later, the user asks for a refresh: the pane's last sync moves once it has fetched what the other
// computer did.
void refreshAnHourLater(MainWindow *window, AheadClock &clock)
{
    clock.moveAheadSeconds(60 * 60);
    QWidget *preferences = openSyncPane(window);
    ASSERT_NE(preferences, nullptr);
    auto *lastSync = widgetNamed<QLabel>(QStringLiteral("Last sync"), preferences);
    ASSERT_NE(lastSync, nullptr);
    const QString before = lastSync->text();
    // A sync that ended within this second (one an upload set going) would show the same time as the refresh's.
    clock.moveAheadSeconds(60);
    chooseSyncOption(preferences, QStringLiteral("Refresh Data"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lastSync->text() != before; }, LongWaitMs))
        << "last sync still " << before.toStdString();
    preferences->close();
    settle();
}

// What Preferences > General shows as the contacts' order, once it shows `expected` or half the parent's patience
// has gone.
// What the pop-up `name` of Preferences > General shows once it shows `expected`, or when the wait ran out.
QString generalChoiceShownOnceItIs(MainWindow *window, const QString &name, const QString &expected)
{
    QString shown;
    // What it shows in the end is the answer, whether or not it came to show `expected`.
    (void)QTest::qWaitFor(
        [&] {
            QWidget *preferences = openPreferencesOn(window, QStringLiteral("General"));
            if (!preferences)
                return false;
            auto *choice = widgetNamed<QComboBox>(name, preferences);
            shown = choice ? choice->currentText() : QString();
            screenshot(preferences, QStringLiteral("general-") + name);
            preferences->close();
            settle();
            return shown == expected;
        },
        LongWaitMs / 2);
    return shown;
}

QString sortOrderShownOnceItIs(MainWindow *window, const QString &expected)
{
    return generalChoiceShownOnceItIs(window, QStringLiteral("Sort contacts by"), expected);
}

// Picks the entry of the pop-up `name` of Preferences > General next to the one shown (above it with `up`), with
// the keyboard, as a user does; what it shows then.
QString pickGeneralChoice(MainWindow *window, const QString &name, bool up)
{
    QWidget *preferences = openPreferencesOn(window, QStringLiteral("General"));
    EXPECT_NE(preferences, nullptr);
    if (!preferences)
        return {};
    auto *choice = widgetNamed<QComboBox>(name, preferences);
    EXPECT_NE(choice, nullptr);
    if (!choice)
        return {};
    activateWindowOf(choice);
    choice->setFocus(Qt::TabFocusReason);
    QTest::keyClick(choice, up ? Qt::Key_Up : Qt::Key_Down);
    const QString shown = choice->currentText();
    preferences->close();
    settle();
    return shown;
}

TEST(CloudSyncComputerChild, Run)
{
    const QByteArray role = childRole();
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the CloudSync computer roads";
    ChildProgram program;
    // The activation's poll asks the cloud again only some minutes after the last sync: the user is away
    // that long when this clock is moved ahead.
    auto clock = std::make_shared<AheadClock>();
    platform::core::Clock::setCurrent(clock);
    if (role == "quit-during-launch-sync") {
        ASSERT_NE(cloudInjector(), nullptr);
        addSlowAnswer(platform::cloud::CloudOperationKind::FetchZoneChanges);
    }
    // The links this run opens give up on a silent server soon, for a road that has it go silent.
    std::optional<quendel::test::ShortServerReplies> shortReplies;
    if (role == "follow-sort-after-links-silent")
        shortReplies.emplace(2000);
    // This computer's file system tells nothing of the shared folder (a network share, or file watches run out);
    // its slow look at the folder comes every second here, for the road to end soon.
    if (role == "follow-sort-without-notices") {
        platform::core::setFileWatchesRefusedForTesting(true);
        platform::kvstore::KeyValueStore::setFilePollIntervalForTesting(1000);
    }
    QElapsedTimer launching;
    launching.start();
    ASSERT_TRUE(program.launch());
    const qint64 launchMs = launching.elapsed();
    AppDelegate *app = program.app();
    MainWindow *window = program.window();
    if (role == "after-cut-join") {
        // The join the program did not live to finish is told before anything else.
        EXPECT_EQ(modalAlertText(CoreDataControllerShared::DownloadCutShortTitle),
                  QDCloudKitSyncManager::DownloadCutShortText + QLatin1Char(' ') + QDCloudKitSyncManager::DownloadRestoredText)
            << shownAlerts().toStdString();
        // The program was killed: the report of that run is offered too.
        answerAlert(CrashReporting::OfferTitle, CrashReporting::DontSendButton);
    }
    program.sendAwayFirstStartMessages();
    say(QStringLiteral("started"));

    if (role == "turn-on") {
        // A journal with references: a contact, and a log of hers with a title.
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
        QAbstractItemView *logs = openLogsOf(QStringLiteral("Ada Lovelace"));
        ASSERT_NE(logs, nullptr);
        addLog(window, logs, QStringLiteral("First call about the engine"), QStringLiteral("Phone"));
        turnCloudSyncOn(window, true);
        say(QStringLiteral("uploaded"));
    } else if (role == "log-note-and-title") {
        QAbstractItemView *logs = openLogsOf(QStringLiteral("Grace Hopper"));
        ASSERT_NE(logs, nullptr);
        addLog(window, logs, QStringLiteral("Talked about compilers"));
        say(QStringLiteral("log added"));
        // The other device has saved a newer note of this log meanwhile; here the user gives it a title.
        ASSERT_TRUE(parentSays(QStringLiteral("note-saved")));
        giveLogATitle(logs, QStringLiteral("Talked about compilers"), QStringLiteral("Phone"));
        say(QStringLiteral("title edited"));
        // Away for a while, then back: the activation's sync brings the other device's note.
        ASSERT_TRUE(parentSays(QStringLiteral("merged")));
        emit qApp->applicationStateChanged(Qt::ApplicationInactive);
        settle();
        clock->moveAheadSeconds(20 * 60);
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
        settle();
        logs = openLogsOf(QStringLiteral("Grace Hopper"));
        ASSERT_NE(logs, nullptr);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                logs = widgetNamed<QAbstractItemView>(QStringLiteral("Logs"));
                return logs && rowWithText(logs, ParentsNote).isValid();
            },
            LongWaitMs))
            << (logs ? rowTexts(logs).join(QLatin1String(" | ")).toStdString() : std::string("no Logs list"));
        say(QStringLiteral("shows the note"));
    } else if (role == "held-upload") {
        // The service keeps the next upload as running and never answers it, as when the network drops
        // after the request went out.
        ASSERT_NE(cloudInjector(), nullptr);
        platform::cloud::FaultRule hold;
        hold.operation = platform::cloud::CloudOperationKind::ModifyRecords;
        hold.holdLongLived = true;
        hold.count = -1;
        cloudInjector()->addRule(hold);
        addContactThroughTheSheet(window, QStringLiteral("Held"), QStringLiteral("Upload"));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !cloudInjector()->longLivedOperationIDs(nullptr).isEmpty(); }, LongWaitMs));
        say(QStringLiteral("held"));
        // The parent kills this program here.
        QTest::qWait(LongWaitMs);
    } else if (role == "join-cut-short") {
        addContactThroughTheSheet(window, QStringLiteral("Kept"), QStringLiteral("Locally"));
        ASSERT_TRUE(contactsShow(QStringLiteral("Kept Locally")));
        // The page of log entries never comes: the program ends in the middle of the join.
        ASSERT_NE(cloudInjector(), nullptr);
        platform::cloud::FaultRule stall;
        stall.operation = platform::cloud::CloudOperationKind::Query;
        stall.recordType = QStringLiteral("Log");
        stall.delayMilliseconds = 10 * 60 * 1000;
        stall.count = -1;
        cloudInjector()->addRule(stall);
        const int queriesBefore = cloudInjector()->callCount(platform::cloud::CloudOperationKind::Query);
        QWidget *preferences = openSyncPane(window);
        ASSERT_NE(preferences, nullptr);
        click(syncButton(preferences));
        answerAlert(QStringLiteral("Do you want to sync with CloudSync, iCloud or Dropbox?"), QStringLiteral("CloudSync (new)"));
        answerAlert(QStringLiteral("Sync with Existing Data?"), QStringLiteral("Yes"));
        const QString copy = QDir(platform::core::StandardPaths::dataFolderPath()).filePath(QStringLiteral("Quendel.sqlite"))
                             + QDCloudKitSyncManager::SafetyCopySuffix;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return QFileInfo::exists(copy)
                       && cloudInjector()->callCount(platform::cloud::CloudOperationKind::Query) > queriesBefore;
            },
            LongWaitMs));
        say(QStringLiteral("joining"));
        // The parent kills this program here.
        QTest::qWait(LongWaitMs);
    } else if (role == "after-cut-join") {
        // This computer's journal is back, CloudSync is off, and the join can be made again.
        EXPECT_TRUE(contactsShow(QStringLiteral("Kept Locally"))) << contactsShown().toStdString();
        EXPECT_FALSE(shows(QStringLiteral("Ada Lovelace"))) << contactsShown().toStdString();
        EXPECT_EQ(syncTitleInPreferences(window), QStringLiteral("None"));
        say(QStringLiteral("restored"));
        turnCloudSyncOn(window, false);
        EXPECT_TRUE(contactsShow(QStringLiteral("Ada Lovelace"))) << contactsShown().toStdString();
        EXPECT_TRUE(contactsShow(QStringLiteral("Grace Hopper"))) << contactsShown().toStdString();
        say(QStringLiteral("joined"));
    } else if (role == "wait-for-queue") {
        ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) == 0; }, LongWaitMs)) << pendingRows(app) << " rows left";
        say(QStringLiteral("queue empty"));
    } else if (role == "unreachable") {
        ASSERT_NE(cloudInjector(), nullptr);
        cloudInjector()->setUnreachable(true);
        settle();
        addContactThroughTheSheet(window, QStringLiteral("Offline"), QStringLiteral("Olga"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) > 0; }, LongWaitMs));
        // Some seconds of waiting: the rows stay while the service cannot be reached.
        QTest::qWait(3000);
        say(QStringLiteral("waiting %1").arg(pendingRows(app)));
        ASSERT_TRUE(parentSays(QStringLiteral("reachable")));
        cloudInjector()->setUnreachable(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) == 0; }, LongWaitMs)) << pendingRows(app) << " rows left";
        say(QStringLiteral("sent"));
    } else if (role == "crossing-deletion") {
        // The same address typed twice on Ada's page: two equal details, both sent to the cloud.
        openInfoOf(QStringLiteral("Ada Lovelace"));
        click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
        for (int copy = 0; copy < 2; ++copy)
            typeInto(widgetNamed<QLineEdit>(QStringLiteral("Emails new")), TwinAddress);
        click(widgetNamed<QPushButton>(QStringLiteral("Done")));
        ASSERT_EQ(emailsShowing(TwinAddress), 2);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) == 0; }, LongWaitMs)) << pendingRows(app) << " rows left";
        // Offline: the other computer's removal of one copy does not reach this one before its user removes the
        // other.
        ASSERT_NE(cloudInjector(), nullptr);
        cloudInjector()->setUnreachable(true);
        settle();
        say(QStringLiteral("typed"));
        ASSERT_TRUE(parentSays(QStringLiteral("twin-deleted")));

        // The user removes the older copy: the first row under the section's title.
        openInfoOf(QStringLiteral("Ada Lovelace"));
        click(widgetNamed<QPushButton>(QStringLiteral("Edit")));
        auto *details = widgetNamed<QAbstractItemView>(QStringLiteral("Contact details"));
        ASSERT_NE(details, nullptr);
        clickRow(details, QStringLiteral("Emails"));
        details->setFocus();
        QTest::keyClick(details, Qt::Key_Down);
        settle();
        click(widgetNamed<QPushButton>(QStringLiteral("Remove field")));
        click(widgetNamed<QPushButton>(QStringLiteral("Done")));
        ASSERT_EQ(emailsShowing(TwinAddress), 1);

        cloudInjector()->setUnreachable(false);
        ASSERT_NO_FATAL_FAILURE(refreshAnHourLater(window, *clock));
        ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) == 0; }, LongWaitMs)) << pendingRows(app) << " rows left";
        openInfoOf(QStringLiteral("Ada Lovelace"));
        say(QStringLiteral("copies %1").arg(emailsShowing(TwinAddress)));
    } else if (role == "nameless-then-email") {
        // The other computer cleared both of Grace's names.
        ASSERT_TRUE(parentSays(QStringLiteral("names-cleared")));
        ASSERT_NO_FATAL_FAILURE(refreshAnHourLater(window, *clock));
        ASSERT_TRUE(contactsShow(QStringLiteral("No Name"))) << contactsShown().toStdString();
        say(QStringLiteral("no name"));
        // Then it gave her an e-mail: only that record comes, not hers.
        ASSERT_TRUE(parentSays(QStringLiteral("email-added")));
        ASSERT_NO_FATAL_FAILURE(refreshAnHourLater(window, *clock));
        // Within half the parent's patience, so that a list that never follows is told, not waited out.
        if (contactsShow(GracesAddress, LongWaitMs / 2))
            say(QStringLiteral("shown by the address"));
        else
            say(QStringLiteral("shown as %1").arg(contactsShown()));
    } else if (role == "rename-meets-two-edits") {
        // The user changes Grace's last name; its upload is answered late, and meanwhile the other computer
        // renames her and the user changes the last name once more.
        ASSERT_NE(cloudInjector(), nullptr);
        platform::cloud::FaultRule late;
        late.operation = platform::cloud::CloudOperationKind::ModifyRecords;
        late.delayMilliseconds = LateAnswerMs;
        cloudInjector()->addRule(late);
        const int before = cloudInjector()->callCount(platform::cloud::CloudOperationKind::ModifyRecords);
        editInfo(QStringLiteral("Grace Hopper"), {{QStringLiteral("Last name"), QStringLiteral("Lovelace")}});
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return cloudInjector()->callCount(platform::cloud::CloudOperationKind::ModifyRecords) > before; },
            LongWaitMs));
        say(QStringLiteral("upload out"));
        ASSERT_TRUE(parentSays(QStringLiteral("renamed")));
        editInfo(QStringLiteral("Grace Lovelace"), {{QStringLiteral("Last name"), QStringLiteral("Kelly")}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) == 0; }, LongWaitMs)) << pendingRows(app) << " rows left";
        ASSERT_NO_FATAL_FAILURE(refreshAnHourLater(window, *clock));
        sayWhetherRenamedAndEditedIsShown();
        sayWhatThePageShows(window);
        screenshot(window, QStringLiteral("rename-meets-two-edits"));
    } else if (role == "start-while-settings-held") {
        // The server holds the account's shared settings while the program starts: the window comes and answers.
        say(QStringLiteral("launched %1").arg(launchMs));
        {
            quendel::test::WindowStillness stillness;
            QTest::qWait(1500);
            say(QStringLiteral("still %1").arg(stillness.stop()));
        }
        ASSERT_TRUE(parentSays(QStringLiteral("released")));
        // Once the server answers, the order the other computer chose is the one the Preferences show here.
        say(QStringLiteral("sorted %1").arg(sortOrderShownOnceItIs(window, QStringLiteral("Company"))));
    } else if (role == "change-sort-while-server-away" || role == "change-sort" || role == "change-sort-while-folder-away") {
        // The account's choice is on show once read; the user changes it (while the server or the shared folder is
        // away, for those roads), and quits.
        say(QStringLiteral("sorted %1").arg(sortOrderShownOnceItIs(window, QStringLiteral("Company"))));
        ASSERT_TRUE(parentSays(role == "change-sort"                     ? QStringLiteral("pick")
                               : role == "change-sort-while-folder-away" ? QStringLiteral("folder away")
                                                                         : QStringLiteral("server stopped")));
        say(QStringLiteral("chose %1").arg(pickGeneralChoice(window, QStringLiteral("Sort contacts by"), true)));
        QTest::qWait(1000);
    } else if (role == "change-names") {
        say(QStringLiteral("names %1").arg(generalChoiceShownOnceItIs(window, QStringLiteral("Show names as"),
                                                                      QStringLiteral("First Last"))));
        say(QStringLiteral("chose %1").arg(pickGeneralChoice(window, QStringLiteral("Show names as"), false)));
        QTest::qWait(1000);
    } else if (role == "change-sort-then-follow-names" || role == "follow-sort-then-change-it-back") {
        // The user picks an order here while another computer, apart, picks how names show; a sync client then keeps
        // this computer's shared file and brings the other's as a conflicted copy. Or: the other computer's order
        // shows here, and the user here picks the one before it again; the client then keeps the other computer's
        // later file and brings this one's own back as a conflicted copy.
        const bool back = role == "follow-sort-then-change-it-back";
        say(QStringLiteral("sorted %1")
                .arg(sortOrderShownOnceItIs(window, back ? QStringLiteral("Last Name") : QStringLiteral("Company"))));
        ASSERT_TRUE(parentSays(QStringLiteral("pick")));
        say(QStringLiteral("chose %1").arg(pickGeneralChoice(window, QStringLiteral("Sort contacts by"), !back)));
        ASSERT_TRUE(parentSays(QStringLiteral("conflict")));
        const QString names =
            generalChoiceShownOnceItIs(window, QStringLiteral("Show names as"), QStringLiteral("Last, First"));
        const QString sorted =
            sortOrderShownOnceItIs(window, back ? QStringLiteral("Company") : QStringLiteral("Last Name"));
        say(QStringLiteral("now %1 / %2").arg(names, sorted));
    } else if (role == "ahead-change-sort-then-names") {
        // This computer's clock is an hour ahead. The user picks an order, and later how names show.
        say(QStringLiteral("sorted %1").arg(sortOrderShownOnceItIs(window, QStringLiteral("Company"))));
        platform::kvstore::KeyValueStore::defaultStore()->setClockSkewForTesting(3'600'000);
        ASSERT_TRUE(parentSays(QStringLiteral("ahead pick")));
        say(QStringLiteral("chose %1").arg(pickGeneralChoice(window, QStringLiteral("Sort contacts by"), true)));
        ASSERT_TRUE(parentSays(QStringLiteral("ahead names")));
        say(QStringLiteral("named %1").arg(pickGeneralChoice(window, QStringLiteral("Show names as"), false)));
        QTest::qWait(1000);
    } else if (role == "follow-sort-after-links-silent") {
        // The account's choice is on show; every link of this computer to the server then goes silent, and the other
        // computer picks another order, which comes to show here.
        say(QStringLiteral("sorted %1").arg(sortOrderShownOnceItIs(window, QStringLiteral("Company"))));
        ASSERT_TRUE(parentSays(QStringLiteral("links silent")));
        say(QStringLiteral("now %1").arg(sortOrderShownOnceItIs(window, QStringLiteral("Last Name"))));
    } else if (role == "follow-sort-after-restart") {
        // The account's choice is on show; the server restarts, the other computer picks another order in its window,
        // and it comes to show here: how long after it reached the server is told.
        say(QStringLiteral("sorted %1").arg(sortOrderShownOnceItIs(window, QStringLiteral("Company"))));
        ASSERT_TRUE(parentSays(QStringLiteral("picked")));
        QElapsedTimer sincePicked;
        sincePicked.start();
        const QString shown = sortOrderShownOnceItIs(window, QStringLiteral("Last Name"));
        say(QStringLiteral("now %1 after %2 ms").arg(shown).arg(sincePicked.elapsed()));
    } else if (role == "follow-sort-without-notices") {
        say(QStringLiteral("sorted %1").arg(sortOrderShownOnceItIs(window, QStringLiteral("Company"))));
        ASSERT_TRUE(parentSays(QStringLiteral("picked")));
        say(QStringLiteral("now %1").arg(sortOrderShownOnceItIs(window, QStringLiteral("Last Name"))));
    } else if (role == "show-sort") {
        say(QStringLiteral("sorted %1").arg(sortOrderShownOnceItIs(window, QStringLiteral("Last Name"))));
    } else if (role == "show-first-name-sort") {
        say(QStringLiteral("sorted %1").arg(sortOrderShownOnceItIs(window, QStringLiteral("First Name"))));
    } else if (role == "change-sort-to-first-name") {
        // The account's choice is on show; the user moves it up twice, to the first order there is, and quits.
        say(QStringLiteral("sorted %1").arg(sortOrderShownOnceItIs(window, QStringLiteral("Company"))));
        pickGeneralChoice(window, QStringLiteral("Sort contacts by"), true);
        say(QStringLiteral("chose %1").arg(pickGeneralChoice(window, QStringLiteral("Sort contacts by"), true)));
        QTest::qWait(1000);
    } else if (role == "join-and-list") {
        // Another computer, with a home of its own, joins the journal and lists its contacts.
        turnCloudSyncOn(window, false);
        sayWhetherRenamedAndEditedIsShown();
    } else if (role == "join-and-count-copies") {
        // Another computer, with a home of its own, joins the journal and shows what the cloud kept.
        turnCloudSyncOn(window, false);
        ASSERT_TRUE(contactsShow(QStringLiteral("Ada Lovelace"))) << contactsShown().toStdString();
        openInfoOf(QStringLiteral("Ada Lovelace"));
        say(QStringLiteral("copies %1").arg(emailsShowing(TwinAddress)));
    } else if (role == "quit-during-upload" || role == "quit-during-launch-sync") {
        ASSERT_NE(cloudInjector(), nullptr);
        const auto kind = role == "quit-during-upload" ? platform::cloud::CloudOperationKind::ModifyRecords
                                                       : platform::cloud::CloudOperationKind::FetchZoneChanges;
        if (role == "quit-during-upload") {
            // The user adds a contact, and quits while its upload is on its way.
            addSlowAnswer(kind);
            const int before = cloudInjector()->callCount(kind);
            addContactThroughTheSheet(window, QStringLiteral("Late"), QStringLiteral("Upload"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return cloudInjector()->callCount(kind) > before; }, LongWaitMs));
        } else {
            // The user quits while the launch's sync waits for the cloud's changes (the rule was set before
            // the launch).
            ASSERT_TRUE(QTest::qWaitFor([&] { return cloudInjector()->callCount(kind) > 0; }, LongWaitMs));
        }
        QElapsedTimer sinceAsked;
        sinceAsked.start();
        say(QStringLiteral("waiting for the answer"));
        // The service outlives the program's objects, as the process's statics do under main.
        const auto service = QDCloudKitDatabaseInformation::containerWithIdentifier();
        auto *injector = dynamic_cast<platform::cloud::FaultInjectingCloudService *>(service.get());
        program.quit();
        const int callsAtTheEnd = injector->callCount(platform::cloud::CloudOperationKind::Any);
        program.end();
        // Well past the answer: what the engine does with it happens now, with the window gone.
        QTest::qWait(int(std::max<qint64>(0, SlowAnswerMs + 6000 - sinceAsked.elapsed())));
        say(QStringLiteral("calls after the end %1")
                .arg(injector->callCount(platform::cloud::CloudOperationKind::Any) - callsAtTheEnd));
        return;
    }

    program.quit();
}

// One object of the store that goes to the cloud.
struct StoredRecord
{
    QString entity;
    QString cloudID;
};

class CloudSyncComputersRoadsTest : public ::testing::TestWithParam<Backing>, public ComputersHarness
{
protected:
    CloudSyncComputersRoadsTest()
        : ComputersHarness(QStringLiteral("CloudSyncComputerChild.Run"))
    {
    }

    void SetUp() override
    {
        static int tests = 0;
        ++tests;
        QString unavailable;
        m_url = cloudURL(GetParam(), QStringLiteral("device_road%1").arg(tests), sharedPath(QStringLiteral("cloud.sqlite")),
                         &unavailable);
        if (m_url.isEmpty())
            GTEST_SKIP() << unavailable.toStdString();
        platform::core::QDError error;
        m_cloud = platform::cloud::CloudServiceFactory::openBacking(m_url, {}, &error);
        ASSERT_TRUE(m_cloud) << error.toString().toStdString();
        environment.insert(QString::fromLatin1(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable), m_url);
        environment.remove(QStringLiteral("QUENDEL_KVSTORE_FOLDER"));
    }

    QString home() const { return homePath(m_child.home); }

    // The account's shared settings as another computer of it reads and writes them, off the window's thread, where
    // a store reads and writes in the call.
    QVariantMap accountSettings() const
    {
        QVariantMap values;
        std::thread([&] { values = platform::kvstore::KeyValueStore(otherComputersSettings()).dictionaryRepresentation(); })
            .join();
        return values;
    }
    void setAccountSetting(const QString &key, const QVariant &value) const
    {
        std::thread([&] { platform::kvstore::KeyValueStore(otherComputersSettings()).setObject(key, value); }).join();
    }
    // The shared settings in the file `file` of a synced folder, as another computer reads and writes them, off the
    // window's thread.
    static QVariantMap folderSettings(const QString &file)
    {
        QVariantMap values;
        std::thread([&] { values = platform::kvstore::KeyValueStore(file).dictionaryRepresentation(); }).join();
        return values;
    }
    // This computer's copy of a synced folder, "here", and another computer's, "there", with the settings file in each.
    struct TwoFolders
    {
        QString here, there, hereFile, thereFile;
    };
    TwoFolders twoFolders() const
    {
        const QString here = sharedPath(QStringLiteral("here"));
        const QString there = sharedPath(QStringLiteral("there"));
        return {here, there, QDir(here).filePath(platform::kvstore::KeyValueStore::FileName),
                QDir(there).filePath(platform::kvstore::KeyValueStore::FileName)};
    }
    // Both computers start from one file in their folders. This computer's program picks "Last Name" under Sort by,
    // and waits for the parent's "conflict"; the other computer's, apart, picks "Last, First" under Show names as.
    void chooseApart()
    {
        const auto [here, there, hereFile, thereFile] = twoFolders();
        setFolderSetting(hereFile, QStringLiteral("display_setting_sortOrder_kvs"), 2);
        ASSERT_TRUE(QDir().mkpath(there));
        ASSERT_TRUE(QFile::copy(hereFile, thereFile));

        environment.insert(QStringLiteral("QUENDEL_KVSTORE_FOLDER"), here);
        startChild("change-sort-then-follow-names");
        ASSERT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted Company")) << m_child.story();
        environment.insert(QStringLiteral("QUENDEL_KVSTORE_FOLDER"), there);
        Computer &other = computer(QStringLiteral("other"));
        start(other, "change-names");
        ASSERT_EQ(ComputersHarness::waitForLine(other, QStringLiteral("names")), QStringLiteral("names First Last"))
            << other.story();
        EXPECT_EQ(ComputersHarness::waitForLine(other, QStringLiteral("chose")), QStringLiteral("chose Last, First"))
            << other.story();
        expectCleanEnd(other);
        signal(QStringLiteral("pick"));
        EXPECT_EQ(waitForLine(QStringLiteral("chose")), QStringLiteral("chose Last Name")) << m_child.story();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return folderSettings(hereFile).value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong() == 1;
            },
            LongWaitMs / 4));
    }
    // A sync client puts a file in place as it does: whole, under its name in one step.
    static bool bringFile(const QString &from, const QString &to)
    {
        const QString incoming = to + QStringLiteral(".incoming");
        QFile::remove(incoming);
        return QFile::copy(from, incoming)
               && ::rename(QFile::encodeName(incoming).constData(), QFile::encodeName(to).constData()) == 0;
    }
    // This computer's shared folder, on a share that goes away, and `swap` trades its place and what stands there
    // while it is away in one step, so the program never finds the place empty. Away, either the place holds a plain
    // file (no folder can be made below it, even by root), or the share is not mounted: the share lies on a file
    // system of its own (a folder under /dev/shm, reached through a link at its place), and an empty mount point on
    // this computer's stands there while it is away.
    enum class Away { PlainFile, NotMounted };
    struct Share
    {
        QString share, folder, aside, file;
        std::shared_ptr<QTemporaryDir> mounted; // the share's own file system, when it is one that is not mounted
        bool swap() const
        {
            return ::renameat2(AT_FDCWD, QFile::encodeName(share).constData(), AT_FDCWD,
                               QFile::encodeName(aside).constData(), RENAME_EXCHANGE) == 0;
        }
    };
    // Empty when the share cannot lie on a file system of its own here.
    std::optional<Share> shareThatGoesAway(Away away = Away::PlainFile) const
    {
        Share share;
        const QString name = away == Away::PlainFile ? QStringLiteral("share") : QStringLiteral("share-not-mounted");
        share.share = sharedPath(name);
        share.folder = QDir(share.share).filePath(QStringLiteral("kvstore"));
        share.aside = sharedPath(name + QStringLiteral("-aside"));
        share.file = QDir(share.folder).filePath(platform::kvstore::KeyValueStore::FileName);
        if (away == Away::NotMounted) {
            share.mounted = std::make_shared<QTemporaryDir>(QStringLiteral("/dev/shm/quendel-share-XXXXXX"));
            struct stat mounted {}, here {};
            if (!share.mounted->isValid() ||
                ::stat(QFile::encodeName(share.mounted->path()).constData(), &mounted) != 0 ||
                ::stat(QFile::encodeName(sharedPath()).constData(), &here) != 0 || mounted.st_dev == here.st_dev)
                return std::nullopt;
            EXPECT_TRUE(QFile::link(share.mounted->path(), share.share));
            EXPECT_TRUE(QDir().mkdir(share.aside));
        } else {
            QFile plain(share.aside);
            EXPECT_TRUE(plain.open(QIODevice::WriteOnly));
        }
        EXPECT_TRUE(QDir().mkpath(share.folder));
        return share;
    }
    // The folder holds "Company" as the order: this computer's program shows it, the share goes away, and the user picks
    // "Last Name" and quits.
    void chooseWhileTheShareIsAway(const Share &share)
    {
        environment.insert(QStringLiteral("QUENDEL_KVSTORE_FOLDER"), share.folder);
        startChild("change-sort-while-folder-away");
        ASSERT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted Company")) << m_child.story();
        ASSERT_TRUE(share.swap()) << strerror(errno);
        ASSERT_FALSE(QFileInfo(share.folder).isDir());
        signal(QStringLiteral("folder away"));
        EXPECT_EQ(waitForLine(QStringLiteral("chose")), QStringLiteral("chose Last Name")) << m_child.story();
        expectCleanEnd(m_child);
    }
    static void setFolderSetting(const QString &file, const QString &key, const QVariant &value)
    {
        std::thread([&] { platform::kvstore::KeyValueStore(file).setObject(key, value); }).join();
    }
    std::shared_ptr<platform::cloud::PostgresKeyValueBacking> otherComputersSettings() const
    {
        return std::make_shared<platform::cloud::PostgresKeyValueBacking>(m_url, QStringLiteral("other computer"));
    }
    void startChild(const char *role) { start(m_child, role); }
    QString waitForLine(const QString &prefix, int timeoutMs = LongWaitMs)
    {
        return ComputersHarness::waitForLine(m_child, prefix, timeoutMs);
    }

    // Runs a child whose role needs nothing from the parent, to its end; false when it did not say `last`.
    bool runChild(const char *role, const QString &last)
    {
        startChild(role);
        const bool said = !waitForLine(last).isEmpty();
        EXPECT_TRUE(said) << role << ": " << m_child.story();
        expectCleanEnd(m_child);
        return said && !::testing::Test::HasFailure();
    }

    // Every record of the private zone, by record name, as the other device reads them.
    QHash<QString, Record> cloudRecords()
    {
        QHash<QString, Record> records;
        QString error;
        for (const Record &record : privateZoneRecords(*m_cloud, &error))
            records.insert(record.recordID().recordName(), record);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        return records;
    }

    // The store file the child left, read as a fresh program would.
    struct StoreFile
    {
        std::shared_ptr<platform::store::ManagedObjectModel> model;
        std::shared_ptr<platform::store::StoreCoordinator> coordinator;
        platform::store::ContextPtr context;
    };
    StoreFile openStore()
    {
        StoreFile store;
        const QString path = QDir(home()).filePath(QStringLiteral("data/") + platform::core::StandardPaths::DataFolderName +
                                                   QStringLiteral("/Quendel.sqlite"));
        store.model = QuendelModel::create();
        store.coordinator = std::make_shared<platform::store::StoreCoordinator>(store.model);
        platform::core::QDError error;
        EXPECT_TRUE(store.coordinator->addPersistentStore(platform::store::StoreType::SQLite, path, {}, &error))
            << error.toString().toStdString();
        store.context =
            platform::store::ManagedObjectContext::create(platform::store::ManagedObjectContext::ConcurrencyType::MainQueue);
        store.context->setPersistentStoreCoordinator(store.coordinator);
        return store;
    }

    // Every object of the child's store that syncs.
    QList<StoredRecord> storedRecords()
    {
        StoreFile store = openStore();
        QList<StoredRecord> records;
        for (const auto &entity : store.model->entities()) {
            if (!entity->attribute(QStringLiteral("cloudKitID")))
                continue;
            platform::core::QDError error;
            for (platform::store::ManagedObject *object :
                 store.context->executeFetchRequest(platform::store::FetchRequest(entity->name()), &error))
                records.append({entity->name(), object->value(QStringLiteral("cloudKitID")).toString()});
        }
        return records;
    }

    // The outgoing queue of the child's store, as "<status>" per row.
    QStringList queueStatuses()
    {
        StoreFile store = openStore();
        QStringList statuses;
        for (platform::store::ManagedObject *object : store.context->executeFetchRequest(QDCloudProcessItem::fetchRequest()))
            if (auto *row = dynamic_cast<QDCloudProcessItem *>(object))
                statuses << row->itemStatusString() + QLatin1Char(' ') + row->objectCloudID();
        return statuses;
    }

    // The zone holds every record of the store under its cloud identifier, and each reference of a record
    // names a record of the zone.
    void expectCloudHoldsTheStore()
    {
        const QHash<QString, Record> cloud = cloudRecords();
        QStringList missing;
        const QList<StoredRecord> stored = storedRecords();
        for (const StoredRecord &record : stored) {
            if (record.cloudID.isEmpty())
                missing << record.entity + QStringLiteral(" without a cloud identifier");
            else if (!cloud.contains(record.cloudID))
                missing << record.cloudID;
            else
                EXPECT_EQ(cloud.value(record.cloudID).recordType(), record.entity) << record.cloudID.toStdString();
        }
        EXPECT_TRUE(missing.isEmpty()) << "not in the cloud: " << missing.join(QStringLiteral(", ")).toStdString();
        EXPECT_EQ(cloud.size(), stored.size());
        QStringList dangling;
        for (const Record &record : cloud) {
            for (const QString &key : record.allKeys()) {
                const FieldValue value = record.value(key);
                QList<platform::cloud::Reference> references;
                if (value.kind() == FieldValue::Kind::Reference)
                    references << value.toReference();
                else if (value.kind() == FieldValue::Kind::ReferenceList)
                    references = value.toReferenceList();
                for (const platform::cloud::Reference &reference : references)
                    if (!cloud.contains(reference.recordID().recordName()))
                        dangling << record.recordID().recordName() + QLatin1Char('.') + key + QStringLiteral(" → ") +
                                        reference.recordID().recordName();
            }
        }
        EXPECT_TRUE(dangling.isEmpty()) << dangling.join(QStringLiteral(", ")).toStdString();
    }

    QList<Record> cloudRecordsWhere(const QString &type, const QString &key, const QString &text)
    {
        QList<Record> found;
        for (const Record &record : cloudRecords())
            if (record.recordType() == type && record.value(key).toString() == text)
                found << record;
        return found;
    }

    void turnOn() { ASSERT_TRUE(runChild("turn-on", QStringLiteral("uploaded"))); }

    QString m_url;
    std::shared_ptr<platform::cloud::SqlCloudService> m_cloud;
    Computer &m_child = computer(QStringLiteral("device"));
};

TEST_P(CloudSyncComputersRoadsTest, TurningCloudSyncOnPutsEveryRecordOfTheJournalInTheCloud)
{
    turnOn();
    expectCloudHoldsTheStore();
    // The log's title and contact are references to records the zone holds.
    const QList<Record> logs = cloudRecordsWhere(QStringLiteral("Log"), QStringLiteral("logNote"),
                                                 QStringLiteral("First call about the engine"));
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs.first().value(QStringLiteral("person")).kind(), FieldValue::Kind::Reference);
    EXPECT_EQ(logs.first().value(QStringLiteral("title")).kind(), FieldValue::Kind::Reference);
}

TEST_P(CloudSyncComputersRoadsTest, ANoteSavedOnTheOtherDeviceAndATitleGivenHereBothEndInTheCloudAndOnScreen)
{
    turnOn();
    startChild("log-note-and-title");
    ASSERT_FALSE(waitForLine(QStringLiteral("log added")).isEmpty()) << m_child.story();

    // The new log goes up on its own.
    QList<Record> found;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            found = cloudRecordsWhere(QStringLiteral("Log"), QStringLiteral("logNote"), QStringLiteral("Talked about compilers"));
            return found.size() == 1;
        },
        LongWaitMs));
    const platform::cloud::RecordID logID = found.first().recordID();

    // The other device saves a newer note of it.
    Record edited = found.first();
    edited.setValue(QStringLiteral("logNote"), ParentsNote);
    edited.setValue(QStringLiteral("modifiedAt"), QDateTime::currentDateTimeUtc());
    platform::cloud::ModifyRecordsRequest request;
    request.recordsToSave = {edited};
    const auto saved = m_cloud->modifyRecords(request);
    ASSERT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
    signal(QStringLiteral("note-saved"));
    ASSERT_FALSE(waitForLine(QStringLiteral("title edited")).isEmpty()) << m_child.story();

    // The cloud ends with both: the other device's note and the title given here.
    Record merged;
    const bool both = QTest::qWaitFor(
        [&] {
            const auto fetched = m_cloud->fetchRecords(DatabaseScope::Private, {logID});
            if (!fetched.error.isNull() || fetched.records.isEmpty())
                return false;
            merged = fetched.records.first();
            return merged.value(QStringLiteral("title")).kind() == FieldValue::Kind::Reference &&
                   merged.value(QStringLiteral("logNote")).toString() == ParentsNote;
        },
        LongWaitMs);
    EXPECT_TRUE(both) << "note: " << merged.value(QStringLiteral("logNote")).toString().toStdString()
                      << ", title kind: " << int(merged.value(QStringLiteral("title")).kind());
    signal(QStringLiteral("merged"));
    EXPECT_FALSE(waitForLine(QStringLiteral("shows the note")).isEmpty()) << m_child.story();
    expectCleanEnd(m_child);
    expectCloudHoldsTheStore();
}

TEST_P(CloudSyncComputersRoadsTest, AProgramKilledDuringAnUploadSendsEachRecordOnceWhenStartedAgain)
{
    turnOn();
    startChild("held-upload");
    ASSERT_FALSE(waitForLine(QStringLiteral("held")).isEmpty()) << m_child.story();
    ::kill(pid_t(m_child.process.processId()), SIGKILL);
    ASSERT_TRUE(m_child.process.waitForFinished(LongWaitMs));
    EXPECT_EQ(m_child.process.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Held")).isEmpty());

    ASSERT_TRUE(runChild("wait-for-queue", QStringLiteral("queue empty")));
    for (const QString &row : queueStatuses())
        EXPECT_TRUE(row.startsWith(QStringLiteral("Finished"))) << row.toStdString();
    EXPECT_EQ(cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Held")).size(), 1);
    expectCloudHoldsTheStore();
}

// The user quits while a call to the cloud is on its way: the upload of a contact just added, or the launch's
// fetch of what changed. The program ends without waiting for the answer; the answer, coming once its window
// and objects are gone, starts nothing more, and the next start sends the contact once.
TEST_P(CloudSyncComputersRoadsTest, AnAnswerThatComesAfterTheProgramEndedStartsNothingAndTheNextStartSendsTheRest)
{
    turnOn();
    for (const char *role : {"quit-during-upload", "quit-during-launch-sync"}) {
        SCOPED_TRACE(role);
        m_child.seen.clear();
        startChild(role);
        ASSERT_FALSE(waitForLine(QStringLiteral("waiting for the answer")).isEmpty()) << m_child.story();
        EXPECT_EQ(waitForLine(QStringLiteral("ended")), QStringLiteral("ended 0")) << m_child.story();
        EXPECT_EQ(waitForLine(QStringLiteral("calls after the end")), QStringLiteral("calls after the end 0"))
            << m_child.story();
        if (m_child.process.state() != QProcess::NotRunning) {
            ASSERT_TRUE(m_child.process.waitForFinished(LongWaitMs));
        }
        EXPECT_EQ(m_child.process.exitStatus(), QProcess::NormalExit) << m_child.story();
        EXPECT_EQ(m_child.process.exitCode(), 0) << m_child.story();
    }

    ASSERT_TRUE(runChild("wait-for-queue", QStringLiteral("queue empty")));
    for (const QString &row : queueStatuses())
        EXPECT_TRUE(row.startsWith(QStringLiteral("Finished"))) << row.toStdString();
    EXPECT_EQ(cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Late")).size(), 1);
    expectCloudHoldsTheStore();
}

TEST_P(CloudSyncComputersRoadsTest, AJoinCutShortByTheProgramsEndPutsThePreviousJournalBackAtTheNextStart)
{
    turnOn();
    Computer &joiner = computer(QStringLiteral("joiner"));
    start(joiner, "join-cut-short");
    ASSERT_FALSE(ComputersHarness::waitForLine(joiner, QStringLiteral("joining")).isEmpty()) << joiner.story();
    ::kill(pid_t(joiner.process.processId()), SIGKILL);
    ASSERT_TRUE(joiner.process.waitForFinished(LongWaitMs));
    const QString copy = QDir(homePath(joiner.home))
                             .filePath(QStringLiteral("data/") + platform::core::StandardPaths::DataFolderName +
                                       QStringLiteral("/Quendel.sqlite") + QDCloudKitSyncManager::SafetyCopySuffix);
    EXPECT_TRUE(QFileInfo::exists(copy));

    start(joiner, "after-cut-join");
    EXPECT_FALSE(ComputersHarness::waitForLine(joiner, QStringLiteral("restored")).isEmpty()) << joiner.story();
    EXPECT_FALSE(ComputersHarness::waitForLine(joiner, QStringLiteral("joined")).isEmpty()) << joiner.story();
    expectCleanEnd(joiner);
    EXPECT_FALSE(QFileInfo::exists(copy));
}

TEST_P(CloudSyncComputersRoadsTest, SavesWaitWhileTheServiceCannotBeReachedAndGoOnceItCan)
{
    turnOn();
    startChild("unreachable");
    const QString waiting = waitForLine(QStringLiteral("waiting"));
    ASSERT_FALSE(waiting.isEmpty()) << m_child.story();
    EXPECT_NE(waiting, QStringLiteral("waiting 0"));
    EXPECT_TRUE(cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Offline")).isEmpty());
    signal(QStringLiteral("reachable"));
    EXPECT_FALSE(waitForLine(QStringLiteral("sent")).isEmpty()) << m_child.story();
    expectCleanEnd(m_child);
    EXPECT_EQ(cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Offline")).size(), 1);
    for (const QString &row : queueStatuses())
        EXPECT_TRUE(row.startsWith(QStringLiteral("Finished"))) << row.toStdString();
    expectCloudHoldsTheStore();
}

// One of two equal e-mail details is deleted on this computer while the other computer, which has not heard of
// it, removes the other copy as its duplicate check does: neither meant to lose the address, and one copy stays.
TEST_P(CloudSyncComputersRoadsTest, CrossingDeletionsOfTwoEqualAddressesLeaveOneCopyEverywhere)
{
    turnOn();
    startChild("crossing-deletion");
    ASSERT_FALSE(waitForLine(QStringLiteral("typed")).isEmpty()) << m_child.story();
    QList<Record> copies = cloudRecordsWhere(QStringLiteral("Emails"), QStringLiteral("emailAddress"), TwinAddress);
    ASSERT_EQ(copies.size(), 2);
    // The other computer's duplicate check removes the copy made last.
    std::sort(copies.begin(), copies.end(), [](const Record &a, const Record &b) {
        return a.value(QStringLiteral("createdAt")).toDate() < b.value(QStringLiteral("createdAt")).toDate();
    });
    const QDateTime older = copies.first().value(QStringLiteral("createdAt")).toDate();
    const QDateTime newer = copies.last().value(QStringLiteral("createdAt")).toDate();
    ASSERT_TRUE(older.isValid() && newer.isValid() && older < newer)
        << older.toString(Qt::ISODateWithMs).toStdString() << " / " << newer.toString(Qt::ISODateWithMs).toStdString();
    const QString kept = copies.last().recordID().recordName();
    platform::cloud::ModifyRecordsRequest removal;
    removal.recordIDsToDelete = {copies.last().recordID()};
    const auto removed = m_cloud->modifyRecords(removal);
    ASSERT_TRUE(removed.error.isNull()) << removed.error.toString().toStdString();
    signal(QStringLiteral("twin-deleted"));

    // The copy the user kept here comes back under its own name; the one the user removed stays gone.
    EXPECT_EQ(waitForLine(QStringLiteral("copies")).toStdString(), "copies 1") << m_child.story();
    expectCleanEnd(m_child);
    const QList<Record> left = cloudRecordsWhere(QStringLiteral("Emails"), QStringLiteral("emailAddress"), TwinAddress);
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.first().recordID().recordName(), kept);
    EXPECT_EQ(left.first().value(QStringLiteral("person")).kind(), FieldValue::Kind::Reference);
    expectCloudHoldsTheStore();

    Computer &second = computer(QStringLiteral("second"));
    start(second, "join-and-count-copies");
    EXPECT_EQ(ComputersHarness::waitForLine(second, QStringLiteral("copies")).toStdString(), "copies 1") << second.story();
    expectCleanEnd(second);
}

// A contact without names or company is shown by its e-mail. The other computer clears Grace's names and then
// gives her an e-mail: the e-mail's record comes without hers, and the list here must still follow it.
TEST_P(CloudSyncComputersRoadsTest, AContactWithoutNamesIsShownByTheAddressAnotherComputerGaveIt)
{
    turnOn();
    startChild("nameless-then-email");
    ASSERT_FALSE(waitForLine(QStringLiteral("started")).isEmpty()) << m_child.story();
    const QList<Record> graces = cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Grace"));
    ASSERT_EQ(graces.size(), 1);
    Record grace = graces.first();
    grace.removeValue(QStringLiteral("firstName"));
    grace.removeValue(QStringLiteral("lastName"));
    grace.setValue(QStringLiteral("modifiedAt"), QDateTime::currentDateTimeUtc());
    platform::cloud::ModifyRecordsRequest clearing;
    clearing.recordsToSave = {grace};
    const auto cleared = m_cloud->modifyRecords(clearing);
    ASSERT_TRUE(cleared.error.isNull()) << cleared.error.toString().toStdString();
    signal(QStringLiteral("names-cleared"));
    ASSERT_FALSE(waitForLine(QStringLiteral("no name")).isEmpty()) << m_child.story();

    Record email(QStringLiteral("Emails"),
                 platform::cloud::RecordID(QStringLiteral("Emails.") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                           grace.recordID().zoneID()));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    email.setValue(QStringLiteral("emailAddress"), GracesAddress);
    email.setValue(QStringLiteral("label"), QStringLiteral("work"));
    email.setValue(QStringLiteral("person"), platform::cloud::Reference(grace.recordID()));
    email.setValue(QStringLiteral("createdAt"), now);
    email.setValue(QStringLiteral("modifiedAt"), now);
    platform::cloud::ModifyRecordsRequest adding;
    adding.recordsToSave = {email};
    const auto added = m_cloud->modifyRecords(adding);
    ASSERT_TRUE(added.error.isNull()) << added.error.toString().toStdString();
    signal(QStringLiteral("email-added"));
    EXPECT_EQ(waitForLine(QStringLiteral("shown")).toStdString(), "shown by the address") << m_child.story();
    expectCleanEnd(m_child);
}

// The other computer renames Grace while this one's change of her last name is on its way, and the user here
// changes the last name again. Both changes stay, and every computer shows her by the name both make.
TEST_P(CloudSyncComputersRoadsTest, ARenameElsewhereAndTwoEditsHereEndInOneNameShownEverywhere)
{
    turnOn();
    startChild("rename-meets-two-edits");
    ASSERT_FALSE(waitForLine(QStringLiteral("upload out")).isEmpty()) << m_child.story();
    const QList<Record> graces = cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Grace"));
    ASSERT_EQ(graces.size(), 1);
    // As the other computer's program sends a rename: the name's part and the name it then shows.
    Record renamed = graces.first();
    renamed.setValue(QStringLiteral("firstName"), QStringLiteral("Amazing"));
    renamed.setValue(QStringLiteral("displayName"), QStringLiteral("Amazing Hopper"));
    renamed.setValue(QStringLiteral("modifiedAt"), QDateTime::currentDateTimeUtc());
    platform::cloud::ModifyRecordsRequest request;
    request.recordsToSave = {renamed};
    const auto saved = m_cloud->modifyRecords(request);
    ASSERT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
    signal(QStringLiteral("renamed"));

    EXPECT_EQ(waitForLine(QStringLiteral("shown as")).toStdString(), "shown as " + RenamedAndEdited.toStdString())
        << m_child.story();
    // Under her new initial, and the page open on her says her new name.
    EXPECT_EQ(waitForLine(QStringLiteral("list")).toStdString(), "list A|Ada Lovelace|" + RenamedAndEdited.toStdString() + "|2 contacts")
        << m_child.story();
    EXPECT_EQ(waitForLine(QStringLiteral("page")).toStdString(), "page " + RenamedAndEdited.toStdString())
        << m_child.story();
    expectCleanEnd(m_child);
    const QList<Record> amazing =
        cloudRecordsWhere(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Amazing"));
    ASSERT_EQ(amazing.size(), 1);
    EXPECT_EQ(amazing.first().value(QStringLiteral("lastName")).toString().toStdString(), "Kelly");
    EXPECT_EQ(amazing.first().value(QStringLiteral("displayName")).toString().toStdString(),
              RenamedAndEdited.toStdString());

    Computer &second = computer(QStringLiteral("second"));
    start(second, "join-and-list");
    EXPECT_EQ(ComputersHarness::waitForLine(second, QStringLiteral("shown as")).toStdString(),
              "shown as " + RenamedAndEdited.toStdString())
        << second.story();
    expectCleanEnd(second);
}

// The account's shared settings live with it on the server. The server holds their table for another client (a
// long transaction, a maintenance task) while this computer starts: the window comes at once and answers, and
// the settings another computer chose arrive once the server answers, never written over by this computer's.
TEST_P(CloudSyncComputersRoadsTest, AServerHoldingTheSharedSettingsLeavesTheStartAnsweringAndTheirValuesArriveAfter)
{
    if (GetParam() != Backing::PostgreSQL)
        GTEST_SKIP() << "the shared settings of an account on the embedded file live in the shared folder";
    quendel::test::PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    // The other computer sorts its list by company.
    setAccountSetting(QStringLiteral("display_setting_sortOrder_kvs"), qint64(2));
    platform::core::QDError error;
    std::unique_ptr<platform::cloud::PostgresConnection> holder =
        platform::cloud::PostgresConnection::open(cluster->adminURL(), &error);
    ASSERT_TRUE(holder) << error.toString().toStdString();
    ASSERT_TRUE(holder->beginWrite(&error)) << error.toString().toStdString();
    ASSERT_TRUE(holder->exec(QStringLiteral("LOCK TABLE cloud_kvstore IN ACCESS EXCLUSIVE MODE"), {}, nullptr, &error))
        << error.toString().toStdString();

    constexpr int HoldMs = 10000;
    startChild("start-while-settings-held");
    const QString launched = waitForLine(QStringLiteral("launched"), HoldMs);
    const QString still = launched.isEmpty() ? QString() : waitForLine(QStringLiteral("still"), HoldMs);
    ASSERT_TRUE(holder->commit(&error)) << error.toString().toStdString();
    signal(QStringLiteral("released"));
    ASSERT_FALSE(launched.isEmpty()) << "the start waited for the server: " << m_child.story();
    EXPECT_LT(launched.section(QLatin1Char(' '), 1).toInt(), 3000) << m_child.story();
    EXPECT_LT(still.section(QLatin1Char(' '), 1).toInt(), 500) << m_child.story();
    EXPECT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted Company")) << m_child.story();
    expectCleanEnd(m_child);

    // The account still sorts by company, and this computer joined its list of devices once it could read it.
    const QVariantMap shared = accountSettings();
    EXPECT_EQ(shared.value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong(), 2);
    QStringList devices;
    for (const QString &key : shared.keys())
        if (key.startsWith(QDSettingsKeys::DeviceKeyPrefix))
            devices << key;
    EXPECT_EQ(devices.size(), 1) << devices.join(QLatin1Char(',')).toStdString();
}

// The user changes a shared setting while the account's server is away and quits before it comes back: the next
// start keeps the user's choice and takes it to the server, instead of taking the server's older value back.
TEST_P(CloudSyncComputersRoadsTest, ASharedSettingChangedWhileTheServerIsAwayOutlivesTheProgram)
{
    if (GetParam() != Backing::PostgreSQL)
        GTEST_SKIP() << "the shared settings of an account on the embedded file live in the shared folder";
    quendel::test::PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    setAccountSetting(QStringLiteral("display_setting_sortOrder_kvs"), qint64(2));

    startChild("change-sort-while-server-away");
    ASSERT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted Company")) << m_child.story();
    ASSERT_TRUE(cluster->stopServer());
    signal(QStringLiteral("server stopped"));
    EXPECT_EQ(waitForLine(QStringLiteral("chose")), QStringLiteral("chose Last Name")) << m_child.story();
    expectCleanEnd(m_child);
    ASSERT_TRUE(cluster->startServerAgain());

    startChild("show-sort");
    EXPECT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted Last Name")) << m_child.story();
    expectCleanEnd(m_child);
    EXPECT_EQ(accountSettings().value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong(), 1);
}

// This computer's links to the account's server go silent for good, with no word (a laptop taken to another network):
// a shared setting another computer changes afterwards still comes to show here, on new links.
TEST_P(CloudSyncComputersRoadsTest, ASharedSettingChangedElsewhereArrivesOnceThisComputersLinksWentSilent)
{
    if (GetParam() != Backing::PostgreSQL)
        GTEST_SKIP() << "the shared settings of an account on the embedded file live in the shared folder";
    quendel::test::PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    setAccountSetting(QStringLiteral("display_setting_sortOrder_kvs"), qint64(2));

    startChild("follow-sort-after-links-silent");
    ASSERT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted Company")) << m_child.story();
    const QList<qint64> pids = cluster->restingServerProcessesOf(QUrl(m_url).userName());
    ASSERT_FALSE(pids.isEmpty());
    std::vector<std::unique_ptr<quendel::test::StoppedServerProcess>> silent;
    for (const qint64 pid : pids)
        silent.push_back(std::make_unique<quendel::test::StoppedServerProcess>(pid, 90000));
    setAccountSetting(QStringLiteral("display_setting_sortOrder_kvs"), qint64(1));
    signal(QStringLiteral("links silent"));
    EXPECT_EQ(waitForLine(QStringLiteral("now")), QStringLiteral("now Last Name"))
        << "the other computer's choice never came: " << m_child.story();
    for (const auto &process : silent)
        process->resumeNow();
    expectCleanEnd(m_child);
}

// The server restarts (an upgrade, a crash): the order another computer then picks in its Preferences comes to
// show in this computer's window within seconds, without this computer doing anything.
TEST_P(CloudSyncComputersRoadsTest, AChoiceMadeInAnotherWindowShowsHereSoonAfterTheServerRestarted)
{
    if (GetParam() != Backing::PostgreSQL)
        GTEST_SKIP() << "the shared settings of an account on the embedded file live in the shared folder";
    quendel::test::PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    setAccountSetting(QStringLiteral("display_setting_sortOrder_kvs"), qint64(2));

    startChild("follow-sort-after-restart");
    ASSERT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted Company")) << m_child.story();
    ASSERT_TRUE(cluster->stopServer());
    QTest::qWait(300);
    ASSERT_TRUE(cluster->startServerAgain());

    Computer &other = computer(QStringLiteral("other"));
    start(other, "change-sort");
    ASSERT_EQ(ComputersHarness::waitForLine(other, QStringLiteral("sorted")), QStringLiteral("sorted Company")) << other.story();
    signal(QStringLiteral("pick"));
    EXPECT_EQ(ComputersHarness::waitForLine(other, QStringLiteral("chose")), QStringLiteral("chose Last Name")) << other.story();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return accountSettings().value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong() == 1; },
        LongWaitMs / 4))
        << "the other computer's choice never reached the server: " << other.story();
    signal(QStringLiteral("picked"));
    const QString now = waitForLine(QStringLiteral("now"));
    ASSERT_TRUE(now.startsWith(QStringLiteral("now Last Name after "))) << now.toStdString() << m_child.story();
    const qint64 ms = now.section(QLatin1Char(' '), -2, -2).toLongLong();
    EXPECT_LT(ms, 15000) << "the choice came only with the check of a quiet link, a reply time later";
    expectCleanEnd(other);
    expectCleanEnd(m_child);
}

// On the embedded file the shared settings are a file in a folder that a sync client keeps in step, and this
// computer's file system may tell nothing of what the client writes there (a network share, file watches run out):
// the order another computer picks in its window still comes to show here.
TEST_P(CloudSyncComputersRoadsTest, AChoiceMadeInAnotherWindowShowsHereThoughTheSharedFolderTellsNothing)
{
    if (GetParam() != Backing::SQLite)
        GTEST_SKIP() << "the shared settings of an account on a server live on the server";
    const QString folder = sharedPath(QStringLiteral("kvstore"));
    environment.insert(QStringLiteral("QUENDEL_KVSTORE_FOLDER"), folder);
    const QString file = QDir(folder).filePath(platform::kvstore::KeyValueStore::FileName);
    // The order the user's computers chose before; written off the window's thread, where a store writes in the call.
    setFolderSetting(file, QStringLiteral("display_setting_sortOrder_kvs"), 2);

    startChild("follow-sort-without-notices");
    ASSERT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted Company")) << m_child.story();
    Computer &other = computer(QStringLiteral("other"));
    start(other, "change-sort");
    ASSERT_EQ(ComputersHarness::waitForLine(other, QStringLiteral("sorted")), QStringLiteral("sorted Company")) << other.story();
    signal(QStringLiteral("pick"));
    EXPECT_EQ(ComputersHarness::waitForLine(other, QStringLiteral("chose")), QStringLiteral("chose Last Name")) << other.story();
    expectCleanEnd(other);
    signal(QStringLiteral("picked"));
    EXPECT_EQ(waitForLine(QStringLiteral("now")), QStringLiteral("now Last Name"))
        << "the other computer's choice never came: " << m_child.story();
    expectCleanEnd(m_child);
}

// On the embedded file the shared settings are a file in a folder the user keeps in step, which may be away (a
// network share out of reach, a share not mounted, whose empty mount point stands in its place): the order the user
// picks meanwhile outlives the program, and reaches the folder once it is back.
TEST_P(CloudSyncComputersRoadsTest, ASharedSettingChangedWhileTheSharedFolderIsAwayOutlivesTheProgram)
{
    if (GetParam() != Backing::SQLite)
        GTEST_SKIP() << "the shared settings of an account on a server live on the server";
    for (const Away away : {Away::PlainFile, Away::NotMounted}) {
        SCOPED_TRACE(away == Away::PlainFile ? "a plain file in the folder's place" : "the share not mounted");
        const std::optional<Share> share = shareThatGoesAway(away);
        if (!share)
            continue; // no second file system to mount here
        const auto sortOrderInTheFolder = [&] {
            return folderSettings(share->file).value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong();
        };
        setFolderSetting(share->file, QStringLiteral("display_setting_sortOrder_kvs"), 2);
        ASSERT_NO_FATAL_FAILURE(chooseWhileTheShareIsAway(*share));
        // The program starts again while the folder is still away: the choice shows, and still waits for the folder.
        startChild("show-sort");
        EXPECT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted Last Name")) << m_child.story();
        expectCleanEnd(m_child);
        ASSERT_TRUE(share->swap()) << strerror(errno);
        ASSERT_TRUE(QFileInfo(share->folder).isDir());
        EXPECT_EQ(sortOrderInTheFolder(), 2) << "the folder was away: nothing could have reached it";

        startChild("show-sort");
        EXPECT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted Last Name"))
            << "the choice made while the folder was away was lost: " << m_child.story();
        expectCleanEnd(m_child);
        EXPECT_EQ(sortOrderInTheFolder(), 1) << "the choice never reached the folder once it was back";
    }
}

// The folder of this computer is away (a share out of reach) when its user picks an order; later, another computer's
// user picks another. Once the folder is back and its sync client brought the other computer's file, the later choice
// is the one on show here, and in the folder: the one made while the folder was away counts from when it was made.
TEST_P(CloudSyncComputersRoadsTest, AChoiceMadeWhileTheSharedFolderIsAwayGivesWayToALaterOneMadeElsewhere)
{
    if (GetParam() != Backing::SQLite)
        GTEST_SKIP() << "the shared settings of an account on a server live on the server";
    const Share share = *shareThatGoesAway();
    const QString there = sharedPath(QStringLiteral("there"));
    const QString thereFile = QDir(there).filePath(platform::kvstore::KeyValueStore::FileName);
    const auto sortOrderIn = [&](const QString &settings) {
        return folderSettings(settings).value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong();
    };
    setFolderSetting(share.file, QStringLiteral("display_setting_sortOrder_kvs"), 2);
    ASSERT_TRUE(QDir().mkpath(there));
    ASSERT_TRUE(QFile::copy(share.file, thereFile));
    ASSERT_NO_FATAL_FAILURE(chooseWhileTheShareIsAway(share));

    environment.insert(QStringLiteral("QUENDEL_KVSTORE_FOLDER"), there);
    Computer &other = computer(QStringLiteral("other"));
    start(other, "change-sort-to-first-name");
    ASSERT_EQ(ComputersHarness::waitForLine(other, QStringLiteral("sorted")), QStringLiteral("sorted Company"))
        << other.story();
    EXPECT_EQ(ComputersHarness::waitForLine(other, QStringLiteral("chose")), QStringLiteral("chose First Name"))
        << other.story();
    expectCleanEnd(other);
    ASSERT_EQ(sortOrderIn(thereFile), 0);

    // The folder is back, unchanged here since it went away: its client brings the other computer's file.
    ASSERT_TRUE(share.swap()) << strerror(errno);
    ASSERT_TRUE(bringFile(thereFile, share.file));
    environment.insert(QStringLiteral("QUENDEL_KVSTORE_FOLDER"), share.folder);
    startChild("show-first-name-sort");
    EXPECT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted First Name"))
        << "the choice made while the folder was away won over the later one made elsewhere: " << m_child.story();
    expectCleanEnd(m_child);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sortOrderIn(share.file) == 0; }, LongWaitMs / 4))
        << "the folder holds " << sortOrderIn(share.file) << ", not the later choice";
}

// On the embedded file the shared settings are a file in a folder a sync client keeps in step. Two computers pick a
// choice each while apart; the client keeps this computer's file and brings the other's as a conflicted copy beside
// it: both choices show here, and the folder holds both.
TEST_P(CloudSyncComputersRoadsTest, TwoChoicesASyncClientKeptApartAsAConflictedCopyBothShow)
{
    if (GetParam() != Backing::SQLite)
        GTEST_SKIP() << "the shared settings of an account on a server live on the server";
    const auto [here, there, hereFile, thereFile] = twoFolders();
    ASSERT_NO_FATAL_FAILURE(chooseApart());

    const QString copy = QDir(here).filePath(QStringLiteral("KeyValueStore (other's conflicted copy 2026-12-17).json"));
    ASSERT_TRUE(QFile::copy(thereFile, copy));
    signal(QStringLiteral("conflict"));
    EXPECT_EQ(waitForLine(QStringLiteral("now")), QStringLiteral("now Last, First / Last Name"))
        << "the other computer's choice in the conflicted copy never showed: " << m_child.story();
    expectCleanEnd(m_child);
    const QVariantMap inTheFolder = folderSettings(hereFile);
    EXPECT_EQ(inTheFolder.value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong(), 1);
    const qint64 theirs = folderSettings(thereFile).value(QStringLiteral("display_setting_displayOrder_kvs")).toLongLong();
    EXPECT_NE(theirs, 0) << "the other computer's choice never reached its own folder";
    EXPECT_EQ(inTheFolder.value(QStringLiteral("display_setting_displayOrder_kvs")).toLongLong(), theirs);
    EXPECT_FALSE(QFileInfo::exists(copy)) << "the copy taken in stayed";
}

// Two computers pick a choice each while apart. The sync client keeps the other computer's file, and puts this
// computer's own down as a conflicted copy first, the other file a moment later; the program looks in between and
// finds nothing new in the copy. The file come back older takes nothing back: both choices show, the folder holds both.
TEST_P(CloudSyncComputersRoadsTest, AChoiceMadeHereStaysThoughTheSyncClientPutsItsCopyDownBeforeTheOtherFile)
{
    if (GetParam() != Backing::SQLite)
        GTEST_SKIP() << "the shared settings of an account on a server live on the server";
    const auto [here, there, hereFile, thereFile] = twoFolders();
    ASSERT_NO_FATAL_FAILURE(chooseApart());

    const QString copy = QDir(here).filePath(QStringLiteral("KeyValueStore (this computer's conflicted copy).json"));
    ASSERT_TRUE(QFile::copy(hereFile, copy));
    QTest::qWait(1500);
    ASSERT_TRUE(bringFile(thereFile, hereFile));
    signal(QStringLiteral("conflict"));
    EXPECT_EQ(waitForLine(QStringLiteral("now")), QStringLiteral("now Last, First / Last Name"))
        << "the choice made here was lost to the older file the client brought after the copy: " << m_child.story();
    expectCleanEnd(m_child);
    const QVariantMap inTheFolder = folderSettings(hereFile);
    EXPECT_EQ(inTheFolder.value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong(), 1);
    EXPECT_NE(inTheFolder.value(QStringLiteral("display_setting_displayOrder_kvs")).toLongLong(), 0);
    EXPECT_FALSE(QFileInfo::exists(copy)) << "the copy taken in stayed";
}

// Two computers' clocks an hour apart. The user here changes back a choice made on the computer whose clock is
// ahead, after it came here; that computer meanwhile changes another choice, and a sync client keeps its file and
// brings this one's as a conflicted copy: the change made here, the later one, stays, and so does the other's.
TEST_P(CloudSyncComputersRoadsTest, AChoiceChangedBackHereStaysThoughTheOtherComputersClockIsAhead)
{
    if (GetParam() != Backing::SQLite)
        GTEST_SKIP() << "the shared settings of an account on a server live on the server";
    const auto [here, there, hereFile, thereFile] = twoFolders();
    setFolderSetting(thereFile, QStringLiteral("display_setting_sortOrder_kvs"), 2);

    environment.insert(QStringLiteral("QUENDEL_KVSTORE_FOLDER"), there);
    Computer &other = computer(QStringLiteral("other"));
    start(other, "ahead-change-sort-then-names");
    ASSERT_EQ(ComputersHarness::waitForLine(other, QStringLiteral("sorted")), QStringLiteral("sorted Company"))
        << other.story();
    signal(QStringLiteral("ahead pick"));
    ASSERT_EQ(ComputersHarness::waitForLine(other, QStringLiteral("chose")), QStringLiteral("chose Last Name"))
        << other.story();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return folderSettings(thereFile).value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong() == 1; },
        LongWaitMs / 4));

    ASSERT_TRUE(QDir().mkpath(here));
    ASSERT_TRUE(bringFile(thereFile, hereFile));
    environment.insert(QStringLiteral("QUENDEL_KVSTORE_FOLDER"), here);
    startChild("follow-sort-then-change-it-back");
    ASSERT_EQ(waitForLine(QStringLiteral("sorted")), QStringLiteral("sorted Last Name")) << m_child.story();
    signal(QStringLiteral("pick"));
    ASSERT_EQ(waitForLine(QStringLiteral("chose")), QStringLiteral("chose Company")) << m_child.story();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return folderSettings(hereFile).value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong() == 2; },
        LongWaitMs / 4));

    signal(QStringLiteral("ahead names"));
    EXPECT_EQ(ComputersHarness::waitForLine(other, QStringLiteral("named")), QStringLiteral("named Last, First"))
        << other.story();
    expectCleanEnd(other);
    // The client keeps the other computer's file and brings this one's own beside it, as the usual clients do:
    // this one's renamed to a conflicted copy, then the other's put in its place.
    const QString copy = QDir(here).filePath(QStringLiteral("KeyValueStore (this computer's conflicted copy).json"));
    ASSERT_TRUE(QFile::rename(hereFile, copy));
    ASSERT_TRUE(bringFile(thereFile, hereFile));
    signal(QStringLiteral("conflict"));
    EXPECT_EQ(waitForLine(QStringLiteral("now")), QStringLiteral("now Last, First / Company"))
        << "the choice made here after the other's was lost to the other computer's clock: " << m_child.story();
    expectCleanEnd(m_child);
    const QVariantMap inTheFolder = folderSettings(hereFile);
    EXPECT_EQ(inTheFolder.value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong(), 2);
    EXPECT_NE(inTheFolder.value(QStringLiteral("display_setting_displayOrder_kvs")).toLongLong(), 0);
    EXPECT_FALSE(QFileInfo::exists(copy)) << "the copy taken in stayed";
}

INSTANTIATE_TEST_SUITE_P(Backings, CloudSyncComputersRoadsTest, ::testing::Values(Backing::SQLite, Backing::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backing> &info) { return backingName(info.param); });

} // namespace
