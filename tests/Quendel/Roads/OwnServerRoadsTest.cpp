// CloudSync on a PostgreSQL server a person runs: a fresh database prepared only with the administrator's
// command (install, two accounts with their passwords given on standard input), then two computers, each the
// real program in a child process with a home of its own, pointed at the server through "Cloud Account…" as a
// user does. A contact made on the first computer shows on the second; the other account sees none of it.

#include "ComputersFixture.h"

#include "tests/platform/cloud/PostgresTestCluster.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/PostgresConnection.h"
#include "platform/cloud/PostgresKeyValueBacking.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QUrl>

using namespace roads;

namespace {

const char *const AddressVariable = "QUENDEL_ROAD_SERVER_ADDRESS";
const char *const PasswordVariable = "QUENDEL_ROAD_SERVER_PASSWORD";

// Clears a field and types the text into it, without Return (which would answer the sheet).
void typeOver(QLineEdit *field, const QString &text)
{
    click(field);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
}

// Preferences > Sync > "Cloud Account…": the server's address and the account's password typed in, the
// connection tested until the sheet says the account is signed in, then OK.
void signInToTheServer(MainWindow *window, const QString &address, const QString &password)
{
    QWidget *preferences = openSyncPane(window);
    ASSERT_NE(preferences, nullptr);
    click(widgetNamed<QPushButton>(QStringLiteral("Cloud Account…"), preferences));
    platform::ui::Sheet *sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (sheet = sheetOver(preferences)) != nullptr; }, LongWaitMs));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    auto *addressField = widgetNamed<QLineEdit>(QStringLiteral("Service address"), sheet);
    auto *passwordField = widgetNamed<QLineEdit>(QStringLiteral("Password"), sheet);
    auto *status = widgetDescribed<QLabel>(QStringLiteral("Connection status"), sheet);
    ASSERT_TRUE(addressField && passwordField && status);
    typeOver(addressField, address);
    typeOver(passwordField, password);
    click(widgetNamed<QPushButton>(QStringLiteral("Test connection"), sheet));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return status->text() == QStringLiteral("The cloud service is reachable and your account is signed in."); },
        LongWaitMs))
        << status->text().toStdString();
    click(widgetNamed<QPushButton>(QStringLiteral("OK"), sheet));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheetOver(preferences) == nullptr; }, LongWaitMs));
    preferences->close();
    settle();
}

TEST(OwnServerComputerChild, Run)
{
    const QByteArray role = childRole();
    if (role.isEmpty())
        GTEST_SKIP() << "runs only as a child of the own-server roads";
    ChildProgram program;
    ASSERT_TRUE(program.start());
    MainWindow *window = program.window();
    signInToTheServer(window, qEnvironmentVariable(AddressVariable), qEnvironmentVariable(PasswordVariable));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (role == "first") {
        addContactThroughTheSheet(window, QStringLiteral("Ada"), QStringLiteral("Lovelace"));
        turnCloudSyncOn(window, true);
        say(QStringLiteral("uploaded"));
    } else if (role == "second") {
        turnCloudSyncOn(window, false);
        // The question names the day the other computer last saved to the account, which it read from the
        // settings the account keeps.
        say(QStringLiteral("asked ") + modalAlertText(QStringLiteral("Sync with Existing Data?"), 2000).simplified());
        EXPECT_TRUE(contactsShow(QStringLiteral("Ada Lovelace"))) << contactsShown().toStdString();
        say(QStringLiteral("shows ") + contactsShown());
    }
    program.quit();
}

class OwnServerRoadsTest : public ::testing::Test, public ComputersHarness
{
protected:
    OwnServerRoadsTest()
        : ComputersHarness(QStringLiteral("OwnServerComputerChild.Run"))
    {
    }

    void SetUp() override
    {
        QUENDEL_TAKE_POSTGRES_CLUSTER(m_cluster);
        platform::core::QDError error;
        auto server = platform::cloud::PostgresConnection::open(m_cluster->adminURL(QStringLiteral("postgres")), &error);
        ASSERT_TRUE(server) << error.toString().toStdString();
        ASSERT_TRUE(server->execScript(QStringLiteral("CREATE DATABASE own_server"), &error))
            << error.toString().toStdString();
        m_adminURL = m_cluster->adminURL(QStringLiteral("own_server"));
        // The computers find the server only through what the user types in.
        environment.remove(QString::fromLatin1(platform::cloud::CloudServiceFactory::UrlEnvironmentVariable));
        environment.remove(QStringLiteral("QUENDEL_KVSTORE_FOLDER"));
    }

    // The administrator's command, run as a person runs it; its exit status and what it wrote.
    int admin(const QStringList &arguments, const QByteArray &input = {}, QString *output = nullptr)
    {
        QProcess process;
        process.start(QStringLiteral(QUENDEL_CLOUD_ADMIN_BINARY), arguments);
        EXPECT_TRUE(process.waitForStarted(10000));
        process.write(input);
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        const QString said = QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
        if (output)
            *output = said;
        EXPECT_EQ(process.exitCode(), 0) << arguments.join(QLatin1Char(' ')).toStdString() << ": " << said.toStdString();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // The address a user of `account` types in: the server and database, without a password.
    QString address(const QString &account) const
    {
        QUrl url(m_adminURL);
        url.setUserName(account);
        url.setPassword(QString());
        return url.toString();
    }

    std::shared_ptr<platform::cloud::SqlCloudService> openAs(const QString &account, const QString &password)
    {
        QUrl url(address(account));
        url.setPassword(password);
        platform::cloud::SqlCloudService::Options options;
        options.assetCacheFolder = sharedPath(QStringLiteral("raw-cache-") + account);
        platform::core::QDError error;
        auto service = platform::cloud::CloudServiceFactory::openBacking(url.toString(), options, &error);
        EXPECT_TRUE(service) << error.toString().toStdString();
        return service;
    }

    quendel::test::PostgresTestCluster *m_cluster = nullptr;
    QString m_adminURL;
};

TEST_F(OwnServerRoadsTest, AServerPreparedWithTheAdminCommandServesTwoComputersOfOneAccount)
{
    ASSERT_EQ(admin({QStringLiteral("install"), m_adminURL}), 0);
    ASSERT_EQ(admin({QStringLiteral("-d"), m_adminURL, QStringLiteral("add-account"), QStringLiteral("road_alice")},
                    "alice's long password\n"),
              0);
    ASSERT_EQ(admin({QStringLiteral("-d"), m_adminURL, QStringLiteral("add-account"), QStringLiteral("road_bob")},
                    "bob's password\n"),
              0);

    environment.insert(QString::fromLatin1(AddressVariable), address(QStringLiteral("road_alice")));
    environment.insert(QString::fromLatin1(PasswordVariable), QStringLiteral("alice's long password"));
    const QStringList laptop = run("first", QStringLiteral("laptop"));
    ASSERT_TRUE(laptop.contains(QStringLiteral("uploaded"))) << computer(QStringLiteral("laptop")).story();
    const QStringList desktop = run("second", QStringLiteral("desktop"));
    bool shown = false;
    for (const QString &line : desktop)
        shown = shown || (line.startsWith(QLatin1String("shows ")) && line.contains(QLatin1String("Ada Lovelace")));
    EXPECT_TRUE(shown) << computer(QStringLiteral("desktop")).story();
    bool toldTheDay = false;
    for (const QString &line : desktop)
        toldTheDay = toldTheDay || (line.startsWith(QLatin1String("asked ")) &&
                                    line.contains(QLatin1String("You last saved data to this CloudSync account on")));
    EXPECT_TRUE(toldTheDay) << computer(QStringLiteral("desktop")).story();

    // The journal is alice's: in her private zone, and nowhere bob can read.
    auto alice = openAs(QStringLiteral("road_alice"), QStringLiteral("alice's long password"));
    auto bob = openAs(QStringLiteral("road_bob"), QStringLiteral("bob's password"));
    ASSERT_TRUE(alice && bob);
    QString error;
    bool found = false;
    for (const platform::cloud::Record &record : privateZoneRecords(*alice, &error))
        found = found || record.value(QStringLiteral("firstName")).toString() == QStringLiteral("Ada");
    EXPECT_TRUE(found) << error.toStdString();
    EXPECT_TRUE(privateZoneRecords(*bob).isEmpty());

    // The settings the computers share moved to the account when the laptop signed in, not at its next start:
    // its upload told the account when the cloud last changed, and its own entry as a device is there.
    QUrl aliceURL(address(QStringLiteral("road_alice")));
    aliceURL.setPassword(QStringLiteral("alice's long password"));
    platform::cloud::PostgresKeyValueBacking settings(aliceURL.toString(), QStringLiteral("road_alice"));
    QVariantMap shared;
    QString why;
    ASSERT_TRUE(settings.readAll(&shared, &why)) << why.toStdString();
    EXPECT_TRUE(shared.contains(QStringLiteral("CloudKitLastSaveDateKey_KVS")))
        << QStringList(shared.keys()).join(QLatin1Char(' ')).toStdString();
    QString usage;
    admin({QStringLiteral("-d"), m_adminURL, QStringLiteral("usage")}, {}, &usage);
    for (const QString &line : usage.split(QLatin1Char('\n'))) {
        const QStringList cells = line.simplified().split(QLatin1Char(' '));
        if (cells.value(0) == QStringLiteral("road_alice")) {
            EXPECT_GT(cells.value(1).toInt(), 0) << usage.toStdString();
        } else if (cells.value(0) == QStringLiteral("road_bob")) {
            EXPECT_EQ(cells.value(1), QStringLiteral("0")) << usage.toStdString();
        }
    }
}

} // namespace
