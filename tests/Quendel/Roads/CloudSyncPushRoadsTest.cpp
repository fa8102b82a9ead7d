// CloudSync keeps a window in step without a click: once the Sync tab has turned CloudSync on, a log that
// another device writes into the cloud shows in the Logs section by itself, carried by the service's push;
// turning CloudSync off stops the pushes. A server that stops answering as a push arrives leaves the window
// answering, and links that stop answering for good leave the sync going on new ones.
#include "ComputersFixture.h"
#include "support/WindowStillness.h"
#include "tests/platform/cloud/PostgresTestCluster.h"

#include "QuendelKit/QDCloudKit/QDCloudKitDatabaseInformation.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/ui/Sheet.h"

#include <QAbstractItemView>
#include <QPushButton>
#include <QThread>
#include <QTemporaryDir>
#include <QUuid>

using namespace roads;

namespace {

class CloudSyncPushRoadTest : public RoadTest
{
protected:
    void TearDown() override
    {
        for (platform::ui::AlertDialog *dialog : platform::ui::AlertPresenter::shared().openAlerts())
            dialog->reject();
        settle();
        RoadTest::TearDown();
        QDCloudKitDatabaseInformation::setDefaultContainer(nullptr);
        QDCloudKitDatabaseInformation::forgetOpenedContainer();
        qunsetenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable);
    }

    QString useCloudFile()
    {
        const QString url = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("cloud.sqlite"));
        qputenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable, url.toUtf8());
        return url;
    }

    // The other device: a client of its own on the same service, writing straight into the private zone.
    static platform::cloud::ModifyRecordsResult writeLogFromAnotherDevice(
        platform::cloud::CloudService &other, const QString &note)
    {
        using namespace platform::cloud;
        const RecordZoneID zone(QDCloudKitDatabaseInformation::PrivateZoneName);
        QString person;
        const ZoneChangesResult changes = other.fetchZoneChanges(DatabaseScope::Private, zone, ChangeToken());
        for (const Record &record : changes.changedRecords)
            if (record.recordType() == QStringLiteral("Person"))
                person = record.recordID().recordName();
        Record log(QStringLiteral("Log"),
                   RecordID(QStringLiteral("Log.") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), zone));
        log.setValue(QStringLiteral("logNote"), note);
        log.setValue(QStringLiteral("logDate"), QDateTime::currentDateTimeUtc());
        if (!person.isEmpty())
            log.setValue(QStringLiteral("person"), Reference(RecordID(person), Reference::Action::None));
        ModifyRecordsRequest request;
        request.recordsToSave = {log};
        return other.modifyRecords(request);
    }

    // The program started with a contact, CloudSync turned on from the Sync tab and the Logs section on show;
    // `other` is another device's client of the service at `url`.
    void startWithTheLogsShown(const QString &url, std::shared_ptr<platform::cloud::CloudService> &other)
    {
        start();
        addContactThroughTheSheet(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        turnCloudSyncOn(window(), true);
        ASSERT_FALSE(HasFatalFailure());
        chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));
        settle();
        platform::core::QDError error;
        other = platform::cloud::CloudServiceFactory::open(url, {}, &error);
        ASSERT_TRUE(other) << error.toString().toStdString();
    }

    // The Logs section's list appears with its first log: until then there is none to look in.
    static bool logsShow(const QString &text)
    {
        for (QWidget *widget : widgetsNamed(QStringLiteral("All Logs"))) {
            auto *logs = qobject_cast<QAbstractItemView *>(widget);
            if (logs && rowWithText(logs, text).isValid())
                return true;
        }
        return false;
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(CloudSyncPushRoadTest, ALogWrittenOnAnotherDeviceShowsInTheLogsSectionWithoutAClick)
{
    ASSERT_TRUE(dir.isValid());
    std::shared_ptr<platform::cloud::CloudService> other;
    startWithTheLogsShown(useCloudFile(), other);
    ASSERT_FALSE(HasFatalFailure());
    const auto written = writeLogFromAnotherDevice(*other, QStringLiteral("Called from the other laptop"));
    ASSERT_TRUE(written.error.isNull()) << written.error.toString().toStdString();

    // No click, no activation: the push alone brings it (a generous limit, not a measure of speed).
    EXPECT_TRUE(QTest::qWaitFor([&] { return logsShow(QStringLiteral("Called from the other laptop")); }, LongWaitMs))
        << namesStartingWith(QString()).join(QLatin1Char('|')).toStdString();

    // Switched off from the Sync tab, the window no longer listens for pushes.
    QWidget *preferences = openPreferencesPane(QStringLiteral("Sync"));
    ASSERT_NE(preferences, nullptr);
    auto *sync = syncModeButton(preferences);
    ASSERT_NE(sync, nullptr);
    click(sync);
    platform::ui::AlertDialog *question = alertOnShow(QStringLiteral("Do you want to stop syncing with CloudSync?"));
    ASSERT_NE(question, nullptr) << windowsOnShow();
    click(alertButton(question, QStringLiteral("Yes")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync->text() == QStringLiteral("None"); }, LongWaitMs)) << sync->text().toStdString();
    // Told or not, the user sends the message away.
    platform::ui::AlertDialog *off = alertOnShow(QStringLiteral("Turned Off iCloud Sync"), 5000);
    if (off)
        click(off->button(0));
    preferences->close();
    settle();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app->services().userNotifications->isRegisteredForRemoteNotifications(); },
                                LongWaitMs));
}

// A server that stops answering (a host gone to sleep, a network that drops every packet) just as a push reaches
// the window: the window goes on answering the user meanwhile, and the log shows once the server answers again.
TEST_F(CloudSyncPushRoadTest, AServerThatStopsAnsweringAsAPushArrivesLeavesTheWindowAnswering)
{
    QString unavailable;
    const QString url = cloudURL(Backing::PostgreSQL, QStringLiteral("pushroad"), {}, &unavailable);
    if (url.isEmpty())
        GTEST_SKIP() << unavailable.toStdString();
    qputenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable, url.toUtf8());
    std::shared_ptr<platform::cloud::CloudService> other;
    startWithTheLogsShown(url, other);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(writeLogFromAnotherDevice(*other, QStringLiteral("Before the server stopped")).error.isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return logsShow(QStringLiteral("Before the server stopped")); }, LongWaitMs));

    // The server's process that reads the window's pushes stops once the next push is on its way.
    QString why;
    auto *cluster = quendel::test::PostgresTestCluster::shared(&why);
    ASSERT_NE(cluster, nullptr) << why.toStdString();
    const qint64 pid = cluster->serverProcessOf(QStringLiteral("pushroad"), QStringLiteral("SELECT push_id"));
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(writeLogFromAnotherDevice(*other, QStringLiteral("While the server stood still")).error.isNull());
    QThread::msleep(300);
    qint64 stall = 0;
    {
        const quendel::test::StoppedServerProcess stopped(pid, 3000);
        quendel::test::WindowStillness stillness;
        QTest::qWait(1500);
        stall = stillness.stop();
    }
    EXPECT_LT(stall, 500) << "the window stood still while the server did not answer";
    EXPECT_TRUE(QTest::qWaitFor([&] { return logsShow(QStringLiteral("While the server stood still")); }, LongWaitMs));
}

// A computer whose links to the server stop answering for good, with no word: a laptop taken to another network, a
// link dropped on the way. A change the user makes afterwards waited for an answer on the old link that never came,
// and reached the account only when the program ended; another computer's change never came. Both go on new links
// once the old ones said nothing for the reply time, while the window goes on answering.
TEST_F(CloudSyncPushRoadTest, LogsCrossOnNewLinksOnceTheOldOnesWentSilent)
{
    QString unavailable;
    const QString url = cloudURL(Backing::PostgreSQL, QStringLiteral("silentroad"), {}, &unavailable);
    if (url.isEmpty())
        GTEST_SKIP() << unavailable.toStdString();
    const quendel::test::ShortServerReplies shortReplies(2000);
    qputenv(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable, url.toUtf8());
    start();
    addContactThroughTheSheet(QStringLiteral("Ada"), QStringLiteral("Lovelace"));
    turnCloudSyncOn(window(), true);
    ASSERT_FALSE(HasFatalFailure());
    settle();

    // Every server process of the account stops answering, the program's links with them. A new link is served by a
    // process of its own.
    QString why;
    auto *cluster = quendel::test::PostgresTestCluster::shared(&why);
    ASSERT_NE(cluster, nullptr) << why.toStdString();
    const QList<qint64> pids = cluster->restingServerProcessesOf(QStringLiteral("silentroad"));
    ASSERT_FALSE(pids.isEmpty());
    std::vector<std::unique_ptr<quendel::test::StoppedServerProcess>> silent;
    for (const qint64 pid : pids)
        silent.push_back(std::make_unique<quendel::test::StoppedServerProcess>(pid, 60000));

    const QString note = QStringLiteral("Written once the links said nothing");
    quendel::test::WindowStillness stillness;
    addLog(window(), openLogsOf(QStringLiteral("Ada Lovelace")), note);
    ASSERT_FALSE(HasFatalFailure());
    const auto onTheAccount = [&] {
        platform::core::QDError error;
        const auto reader = platform::cloud::CloudServiceFactory::open(url, {}, &error);
        if (!reader)
            return false;
        QString failure;
        for (const platform::cloud::Record &record : privateZoneRecords(*reader, &failure))
            if (record.recordType() == QStringLiteral("Log") && record.value(QStringLiteral("logNote")).toString() == note)
                return true;
        return false;
    };
    EXPECT_TRUE(QTest::qWaitFor(onTheAccount, 20000)) << "the log waited for a link that did not answer";

    // Another computer's log reaches the window by itself, though the link that brought the pushes went silent too.
    chooseMenuItem(window(), QStringLiteral("View"), QStringLiteral("Logs"));
    settle();
    platform::core::QDError error;
    const auto other = platform::cloud::CloudServiceFactory::open(url, {}, &error);
    ASSERT_TRUE(other) << error.toString().toStdString();
    ASSERT_TRUE(writeLogFromAnotherDevice(*other, QStringLiteral("Written on the other computer")).error.isNull());
    EXPECT_TRUE(QTest::qWaitFor([&] { return logsShow(QStringLiteral("Written on the other computer")); }, 20000))
        << "the other computer's log never came while the push link was silent";
    EXPECT_LT(stillness.stop(), 1000) << "the window stood still while the links did not answer";
    for (const auto &process : silent)
        process->resumeNow();
}
