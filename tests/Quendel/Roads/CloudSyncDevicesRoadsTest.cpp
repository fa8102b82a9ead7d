// Two devices of one user, each the real program in a child process with its own home, on one cloud service:
// the embedded SQLite file, and a private PostgreSQL server. The parent only starts the children, tells them
// when to go on and reads the cloud and the files they leave; the children act as a user through the
// Preferences, the contact page, the sheets and the alerts.
//
// What the user of this device sees of the other device: "View Incoming Data" lists the other device's
// changes newest first, and a deletion of the cloud data made over there switches CloudSync off here with
// the journal kept, after which CloudSync can be turned on again.

#include "ComputersFixture.h"

#include "Mac/CloudSync/MacPreferencesIncomingCloudKitController.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/FaultInjector.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

using namespace roads;
using platform::cloud::Record;

namespace {

const QString DeletedElsewhere = QStringLiteral("CloudSync Data was deleted from another device. Enable CloudSync to sync again");

// This device follows the other one's changes: its own journal goes up first, then each of the other
// device's two rounds of changes comes down with "Refresh Data", and "View Incoming Data" is read at the end.
void followingDevice(MainWindow *window)
{
    addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    turnCloudSyncOn(window, true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Each round comes down by the user's refresh, not by a push that might arrive half-way through a round.
    platform::cloud::FaultInjectingCloudService *injector = cloudInjector();
    ASSERT_NE(injector, nullptr);
    injector->setDropPushes(true);
    say(QStringLiteral("on"));

    for (const QString &round : {QStringLiteral("one"), QStringLiteral("two")}) {
        ASSERT_TRUE(parentSays(QStringLiteral("sync-") + round));
        QWidget *preferences = openSyncPane(window);
        chooseSyncOption(preferences, QStringLiteral("Refresh Data"));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        preferences->close();
        settle();
        if (round == QStringLiteral("one")) {
            ASSERT_TRUE(contactsShow(QStringLiteral("Grace Hopper"))) << windowsOnShow();
        } else {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    QAbstractItemView *logs = openLogsOf(QStringLiteral("Grace Hopper"));
                    return logs && rowWithText(logs, QStringLiteral("Second call from the other desk")).isValid();
                },
                LongWaitMs))
                << windowsOnShow();
        }
        say(QStringLiteral("synced ") + round);
    }

    QWidget *preferences = openSyncPane(window);
    chooseSyncOption(preferences, QStringLiteral("View Incoming Data"));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    platform::ui::Sheet *viewer = sheetOver(preferences);
    ASSERT_NE(viewer, nullptr) << windowsOnShow();
    EXPECT_EQ(viewer->accessibleName(), MacPreferencesIncomingCloudKitController::AccessibleName);
    auto *text = widgetNamed<QPlainTextEdit>(MacPreferencesIncomingCloudKitController::TextAccessibleName, viewer);
    ASSERT_NE(text, nullptr);
    screenshot(viewer, QStringLiteral("incoming-viewer"));
    QFile shown(QDir(sharedFolder()).filePath(QStringLiteral("incoming-viewer.txt")));
    ASSERT_TRUE(shown.open(QIODevice::WriteOnly));
    shown.write(text->toPlainText().toUtf8());
    shown.close();
    click(widgetNamed<QPushButton>(QStringLiteral("Done"), viewer));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheetOver(preferences) == nullptr; }, LongWaitMs));
    preferences->close();
    settle();
    say(QStringLiteral("viewer read"));
}

// The other device joins the cloud, then makes two rounds of changes when the parent says so.
void changingDevice(AppDelegate *app, MainWindow *window)
{
    turnCloudSyncOn(window, false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(contactsShow(QStringLiteral("Ada Lovelace")));
    say(QStringLiteral("joined"));

    ASSERT_TRUE(parentSays(QStringLiteral("change-one")));
    addContactThroughTheSheet(window, QStringLiteral("Grace"), QStringLiteral("Hopper"));
    QAbstractItemView *logs = openLogsOf(QStringLiteral("Grace Hopper"));
    ASSERT_NE(logs, nullptr);
    addLog(window, logs, QStringLiteral("First call from the other desk"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) == 0; }, LongWaitMs)) << pendingRows(app) << " rows left";
    say(QStringLiteral("sent one"));

    ASSERT_TRUE(parentSays(QStringLiteral("change-two")));
    logs = openLogsOf(QStringLiteral("Grace Hopper"));
    ASSERT_NE(logs, nullptr);
    giveLogATitle(logs, QStringLiteral("First call from the other desk"), QStringLiteral("Phone"));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    logs = openLogsOf(QStringLiteral("Grace Hopper"));
    addLog(window, logs, QStringLiteral("Second call from the other desk"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pendingRows(app) == 0; }, LongWaitMs)) << pendingRows(app) << " rows left";
    say(QStringLiteral("sent two"));
}

// The other device joins, then deletes the cloud data through its options menu when the parent says so.
void deletingDevice(MainWindow *window)
{
    turnCloudSyncOn(window, false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    say(QStringLiteral("joined"));
    ASSERT_TRUE(parentSays(QStringLiteral("delete")));
    QWidget *preferences = openSyncPane(window);
    chooseSyncOption(preferences, QStringLiteral("Delete CloudSync Data…"));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    answerAlert(QStringLiteral("Delete CloudSync Data"), QStringLiteral("Delete"));
    answerAlert(QStringLiteral("CloudSync Data Deleted"), QStringLiteral("OK"));
    preferences->close();
    settle();
    say(QStringLiteral("deleted"));
}

// This device's journal goes up as the first upload.
void journalInTheCloud(MainWindow *window)
{
    addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    QAbstractItemView *logs = openLogsOf(QStringLiteral("Ada Lovelace"));
    ASSERT_NE(logs, nullptr);
    addLog(window, logs, QStringLiteral("Met at the conference"));
    turnCloudSyncOn(window, true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    say(QStringLiteral("on"));
}

// This device learns of the deletion when it next meets the cloud: by the user's "Refresh Data", by the
// upload of a log saved meanwhile, or by the sync of its next start. It is switched off and told why; its
// journal stays, and CloudSync can be turned on again as the message says.
void deletedUnderDevice(MainWindow *window, const QByteArray &way)
{
    QAbstractItemView *logs = nullptr;
    if (way != "restart") {
        journalInTheCloud(window);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    // The user's own step is to meet the deletion, not a push that another change of the cloud might send.
    if (way == "refresh" || way == "save") {
        platform::cloud::FaultInjectingCloudService *injector = cloudInjector();
        ASSERT_NE(injector, nullptr);
        injector->setDropPushes(true);
    }
    say(QStringLiteral("ready"));
    ASSERT_TRUE(parentSays(QStringLiteral("deleted")));
    if (way == "refresh") {
        QWidget *preferences = openSyncPane(window);
        chooseSyncOption(preferences, QStringLiteral("Refresh Data"));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        preferences->close();
        settle();
    } else if (way == "save") {
        logs = openLogsOf(QStringLiteral("Ada Lovelace"));
        ASSERT_NE(logs, nullptr);
        addLog(window, logs, QStringLiteral("Written after the deletion"));
    }

    platform::ui::AlertDialog *told = alertOnShow(QStringLiteral("Turned Off iCloud Sync"));
    ASSERT_NE(told, nullptr) << "on show: " << alertsOnShow().toStdString() << "; "
                             << windowsOnShow();
    say(QStringLiteral("told ") + told->spec().informativeText);
    screenshot(told, QStringLiteral("deleted-from-another-device-") + QString::fromLatin1(way));
    EXPECT_EQ(told->spec().effectiveButtonTitles(), QStringList{QStringLiteral("OK")});
    clickAlertButton(told, QStringLiteral("OK"));
    settle();
    // Told once, and nothing else on top of it.
    EXPECT_TRUE(alertsOnShow().isEmpty()) << alertsOnShow().toStdString();
    say(QStringLiteral("sync button ") + syncTitleInPreferences(window));

    // The journal is all here, the log saved after the deletion too.
    EXPECT_TRUE(contactsShow(QStringLiteral("Ada Lovelace")));
    logs = openLogsOf(QStringLiteral("Ada Lovelace"));
    ASSERT_NE(logs, nullptr);
    QStringList notes = {QStringLiteral("Met at the conference")};
    if (way == "save")
        notes << QStringLiteral("Written after the deletion");
    for (const QString &note : notes)
        EXPECT_TRUE(rowWithText(logs, note).isValid()) << note.toStdString() << " not in: "
                                                        << rowTexts(logs).join(QLatin1String(" | ")).toStdString();
    screenshot(window, QStringLiteral("journal-after-cloud-deletion-") + QString::fromLatin1(way));
    say(QStringLiteral("journal kept"));

    // "Enable CloudSync to sync again": the cloud is empty, so this device's journal is its first upload.
    turnCloudSyncOn(window, true);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    say(QStringLiteral("on again"));
}

TEST(CloudSyncDeviceChild, Run)
{
    const QByteArray role = childRole();
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the CloudSync devices roads";
    ChildProgram program;
    ASSERT_TRUE(program.start());
    AppDelegate *app = program.app();
    MainWindow *window = program.window();
    say(QStringLiteral("started"));

    if (role == "following")
        followingDevice(window);
    else if (role == "changing")
        changingDevice(app, window);
    else if (role == "deleting")
        deletingDevice(window);
    else if (role == "away")
        journalInTheCloud(window);
    else if (role.startsWith("deleted-under-"))
        deletedUnderDevice(window, role.mid(int(qstrlen("deleted-under-"))));

    program.quit();
}

class DevicesRoadTest : public ::testing::Test, public ComputersHarness
{
protected:
    DevicesRoadTest()
        : ComputersHarness(QStringLiteral("CloudSyncDeviceChild.Run"))
    {
    }

    virtual Backing backing() const = 0;

    void SetUp() override
    {
        static int tests = 0;
        ++tests;
        QString unavailable;
        m_url = cloudURL(backing(), QStringLiteral("devices_road%1").arg(tests), sharedPath(QStringLiteral("cloud.sqlite")),
                         &unavailable);
        if (m_url.isEmpty())
            GTEST_SKIP() << unavailable.toStdString();
        platform::core::QDError error;
        m_cloud = platform::cloud::CloudServiceFactory::openBacking(m_url, {}, &error);
        ASSERT_TRUE(m_cloud) << error.toString().toStdString();
        environment.insert(QString::fromLatin1(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable), m_url);
        // The settings the user's devices share live beside the cloud: in the service on a server, in one
        // folder both devices see on the embedded file.
        if (backing() == Backing::PostgreSQL)
            environment.remove(QStringLiteral("QUENDEL_KVSTORE_FOLDER"));
        else
            environment.insert(QStringLiteral("QUENDEL_KVSTORE_FOLDER"), sharedPath(QStringLiteral("kvstore")));
    }

    QList<Record> cloudRecords() { return privateZoneRecords(*m_cloud); }

    QString recordName(const QString &type, const QString &key, const QString &text)
    {
        QStringList names;
        for (const Record &record : cloudRecords())
            if (record.recordType() == type && record.value(key).toString() == text)
                names << record.recordID().recordName();
        EXPECT_EQ(names.size(), 1) << type.toStdString() << " " << text.toStdString();
        return names.value(0);
    }

    QString readShared(const QString &name) { return QString::fromUtf8(readFile(sharedPath(name))); }

    QString m_url;
    std::shared_ptr<platform::cloud::SqlCloudService> m_cloud;
    Computer &m_here = computer(QStringLiteral("here"));
    Computer &m_other = computer(QStringLiteral("other"));
};

// The lines of the incoming viewer, top to bottom, each as (line number, text after the time stamp).
struct ViewerLine
{
    qsizetype at;
    QString text;
};

class CloudSyncIncomingRoadsTest : public DevicesRoadTest, public ::testing::WithParamInterface<Backing>
{
protected:
    Backing backing() const override { return GetParam(); }
};

TEST_P(CloudSyncIncomingRoadsTest, TheViewerListsTheOtherDevicesChangesNewestFirst)
{
    start(m_here, "following");
    expectLine(m_here, QStringLiteral("on"));
    start(m_other, "changing");
    expectLine(m_other, QStringLiteral("joined"));

    signal(QStringLiteral("change-one"));
    expectLine(m_other, QStringLiteral("sent one"));
    signal(QStringLiteral("sync-one"));
    expectLine(m_here, QStringLiteral("synced one"));
    signal(QStringLiteral("change-two"));
    expectLine(m_other, QStringLiteral("sent two"));
    expectCleanEnd(m_other);
    signal(QStringLiteral("sync-two"));
    expectLine(m_here, QStringLiteral("viewer read"));
    expectCleanEnd(m_here);

    const QString grace = recordName(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Grace"));
    const QString firstLog = recordName(QStringLiteral("Log"), QStringLiteral("logNote"), QStringLiteral("First call from the other desk"));
    const QString secondLog = recordName(QStringLiteral("Log"), QStringLiteral("logNote"), QStringLiteral("Second call from the other desk"));
    ASSERT_FALSE(grace.isEmpty() || firstLog.isEmpty() || secondLog.isEmpty());

    // Each line is the time it came and what came, "<date>| <text>"; the blank first line is the log
    // file's closing line break.
    const QStringList lines = readShared(QStringLiteral("incoming-viewer.txt")).split(QLatin1Char('\n'));
    const std::string shown = lines.join(QLatin1Char('\n')).toStdString();
    static const QRegularExpression column(QStringLiteral("^(\\S.*\\d)\\| (.+)$"));
    QList<ViewerLine> entries;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines.at(i).isEmpty()) {
            EXPECT_EQ(i, 0) << shown;
            continue;
        }
        const QRegularExpressionMatch match = column.match(lines.at(i));
        ASSERT_TRUE(match.hasMatch()) << "line " << i << ": " << lines.at(i).toStdString();
        entries.append({i, match.captured(2)});
    }
    const auto lineOf = [&](const QString &text) -> qsizetype {
        for (const ViewerLine &entry : entries)
            if (entry.text == text)
                return entry.at;
        return -1;
    };
    const qsizetype graceCreated = lineOf(QStringLiteral("%% Created ") + grace + QStringLiteral(" %%"));
    const qsizetype firstCreated = lineOf(QStringLiteral("%% Created ") + firstLog + QStringLiteral(" %%"));
    const qsizetype firstUpdated = lineOf(QStringLiteral("%% CKFetchRecordZoneChangesOperation: updated object: ") + firstLog);
    const qsizetype secondCreated = lineOf(QStringLiteral("%% Created ") + secondLog + QStringLiteral(" %%"));
    for (qsizetype at : {graceCreated, firstCreated, firstUpdated, secondCreated})
        ASSERT_GE(at, 0) << shown;
    // Newest first: the second round's changes above the first round's.
    EXPECT_LT(std::max(firstUpdated, secondCreated), std::min(graceCreated, firstCreated)) << shown;

    // The newest line is the end of the last sync, the user's second refresh; every change lies inside a
    // sync, under the line of its end and above the line of its start.
    ASSERT_FALSE(entries.isEmpty());
    EXPECT_TRUE(entries.first().text.startsWith(QStringLiteral("DataSync completed - "))) << shown;
    for (qsizetype change : {graceCreated, firstCreated, firstUpdated, secondCreated}) {
        qsizetype end = -1, begin = -1;
        for (const ViewerLine &entry : entries) {
            if (entry.at < change && entry.text.startsWith(QStringLiteral("DataSync completed - ")))
                end = entry.at;
            if (entry.at > change && begin < 0 && entry.text == QStringLiteral("QDCloudDataSyncOperation - started sync"))
                begin = entry.at;
        }
        EXPECT_GE(end, 0) << "no sync end above line " << change << "\n" << shown;
        EXPECT_GE(begin, 0) << "no sync start below line " << change << "\n" << shown;
    }
}

// How this device meets the deleted cloud: the user's "Refresh Data", the upload of a log saved meanwhile, or
// the sync of its next start. No push comes: the deletion removes the account's subscriptions first.
class CloudSyncDeletedElsewhereRoadsTest : public DevicesRoadTest,
                                           public ::testing::WithParamInterface<std::tuple<Backing, const char *>>
{
protected:
    Backing backing() const override { return std::get<0>(GetParam()); }
    QByteArray way() const { return QByteArray(std::get<1>(GetParam())); }
};

TEST_P(CloudSyncDeletedElsewhereRoadsTest, SwitchesThisDeviceOffAndKeepsItsJournal)
{
    // Away: this device is not running while the other one deletes, and meets the deletion when it starts.
    const bool away = way() == "restart";
    start(m_here, away ? QByteArray("away") : "deleted-under-" + way());
    expectLine(m_here, QStringLiteral("on"));
    if (away)
        expectCleanEnd(m_here);
    if (!away)
        expectLine(m_here, QStringLiteral("ready"));
    start(m_other, "deleting");
    expectLine(m_other, QStringLiteral("joined"));
    signal(QStringLiteral("delete"));
    expectLine(m_other, QStringLiteral("deleted"));
    expectCleanEnd(m_other);
    EXPECT_TRUE(cloudRecords().isEmpty());
    signal(QStringLiteral("deleted"));
    if (away) {
        m_here.seen.clear();
        start(m_here, "deleted-under-" + way());
    }

    EXPECT_EQ(waitForLine(m_here, QStringLiteral("told")), QStringLiteral("told ") + DeletedElsewhere) << m_here.story();
    EXPECT_EQ(waitForLine(m_here, QStringLiteral("sync button")), QStringLiteral("sync button None")) << m_here.story();
    expectLine(m_here, QStringLiteral("journal kept"));
    expectLine(m_here, QStringLiteral("on again"));
    expectCleanEnd(m_here);

    // The cloud holds this device's journal again.
    EXPECT_FALSE(recordName(QStringLiteral("Person"), QStringLiteral("firstName"), QStringLiteral("Ada")).isEmpty());
    EXPECT_FALSE(recordName(QStringLiteral("Log"), QStringLiteral("logNote"), QStringLiteral("Met at the conference")).isEmpty());
    if (way() == "save") {
        EXPECT_FALSE(
            recordName(QStringLiteral("Log"), QStringLiteral("logNote"), QStringLiteral("Written after the deletion")).isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Backings, CloudSyncIncomingRoadsTest, ::testing::Values(Backing::SQLite, Backing::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backing> &info) { return backingName(info.param); });

INSTANTIATE_TEST_SUITE_P(BackingsAndWays, CloudSyncDeletedElsewhereRoadsTest,
                         ::testing::Combine(::testing::Values(Backing::SQLite, Backing::PostgreSQL),
                                            ::testing::Values("refresh", "save", "restart")),
                         [](const ::testing::TestParamInfo<std::tuple<Backing, const char *>> &info) {
                             return backingName(std::get<0>(info.param)) + '_' + std::get<1>(info.param);
                         });

} // namespace
