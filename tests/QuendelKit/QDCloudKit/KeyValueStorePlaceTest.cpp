// Where the settings shared by the user's computers live: with the account on a PostgreSQL server that
// CloudSync names, else in the shared folder's file.
#include "QuendelKit/QDCloudKit/QDCloudKitKeyValueStore.h"

#include "tests/platform/cloud/PostgresTestCluster.h"
#include "support/WindowStillness.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/PostgresKeyValueBacking.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

using platform::kvstore::KeyValueStore;

// Each test has a shared folder of its own, and leaves the process's default store and service address as it found
// them.
class KeyValueStorePlace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        qunsetenv(variable);
        KeyValueStore::setDefaultFolder(folder.filePath(QStringLiteral("kvs")));
        KeyValueStore::resetDefaultStore();
    }
    void TearDown() override
    {
        qunsetenv(variable);
        KeyValueStore::setDefaultBackingProvider(nullptr);
        KeyValueStore::setDefaultFolder(QString());
        KeyValueStore::resetDefaultStore();
    }

    const char *const variable = platform::cloud::CloudServiceFactory::UrlEnvironmentVariable;
    QTemporaryDir folder;
};

TEST_F(KeyValueStorePlace, AServerAddressPutsTheStoreOnTheServerAndNothingElseDoes)
{
    struct Case
    {
        const char *url;
        bool onServer;
    };
    const Case cases[] = {
        {"postgresql://alice:secret-pw@db.example/quendel?sslmode=require", true},
        {"postgres://alice@db.example/quendel", true},
        {"sqlite:/tmp/elsewhere/cloud.sqlite", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        if (*c.url)
            qputenv(variable, c.url);
        else
            qunsetenv(variable);
        const auto backing = QDCloudKitKeyValueStore::backingForConfiguredService();
        EXPECT_EQ(backing != nullptr, c.onServer);
        if (backing) {
            // The name that logs show carries no password.
            EXPECT_FALSE(backing->location().contains(QStringLiteral("secret-pw"))) << backing->location().toStdString();
            EXPECT_TRUE(backing->location().contains(QStringLiteral("db.example")));
            EXPECT_TRUE(backing->isAvailable());
        }
    }
}

// Signing in to a server moves the shared settings there at once: this computer's keys go along where the
// account has none, what the account's other computers keep there stays, and later writes reach the server.
TEST_F(KeyValueStorePlace, SigningInMovesTheStoreToTheServerAndKeepsWhatTheOtherComputersKeepThere)
{
    quendel::test::PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    qunsetenv(variable);
    QDCloudKitKeyValueStore::install();
    const auto local = KeyValueStore::defaultStore();
    ASSERT_TRUE(local && !local->backing());
    local->setObject(QStringLiteral("display_setting_displayOrder_kvs"), qint64(1));
    local->setObject(QStringLiteral("todo_setting_default_hour_kvs"), qint64(7));

    const QString url = cluster->accountURL(QStringLiteral("kv_place_alice"), QStringLiteral("kv-place-pw"));
    KeyValueStore otherComputer(std::make_shared<platform::cloud::PostgresKeyValueBacking>(url, QStringLiteral("other")));
    otherComputer.setObject(QStringLiteral("todo_setting_default_hour_kvs"), qint64(9));
    ASSERT_TRUE(otherComputer.synchronize());

    qputenv(variable, url.toUtf8());
    std::optional<bool> moved;
    QDCloudKitKeyValueStore::followConfiguredService([&](bool m) { moved = m; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return moved.has_value(); }, 30000));
    EXPECT_TRUE(*moved);
    const auto now = KeyValueStore::defaultStore();
    ASSERT_TRUE(now && now->backing());
    EXPECT_EQ(now->object(QStringLiteral("display_setting_displayOrder_kvs")).toLongLong(), 1);
    EXPECT_EQ(now->object(QStringLiteral("todo_setting_default_hour_kvs")).toLongLong(), 9);
    now->setObject(QStringLiteral("display_setting_sortOrder_kvs"), qint64(2));
    ASSERT_TRUE(now->synchronize());
    ASSERT_TRUE(otherComputer.synchronize());
    EXPECT_EQ(otherComputer.object(QStringLiteral("display_setting_displayOrder_kvs")).toLongLong(), 1);
    EXPECT_EQ(otherComputer.object(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong(), 2);

    // The same service again moves nothing.
    moved.reset();
    QDCloudKitKeyValueStore::followConfiguredService([&](bool m) { moved = m; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return moved.has_value(); }, 30000));
    EXPECT_FALSE(*moved);
    EXPECT_EQ(KeyValueStore::defaultStore(), now);
}

// Signing out of a server whose links went silent: the store left behind may still wait on a write for the reply
// time, and that wait must never be the window's. What the user changed last still reaches the account it was made in.
TEST_F(KeyValueStorePlace, LeavingAServerThatWentSilentNeverHoldsTheWindowAndLosesNothing)
{
    quendel::test::PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    const quendel::test::ShortServerReplies shortReplies(3000);
    const QString role = QStringLiteral("kv_place_leave");
    const QString url = cluster->accountURL(role, QStringLiteral("kv-leave-pw"));
    qputenv(variable, url.toUtf8());
    QDCloudKitKeyValueStore::install();
    std::weak_ptr<KeyValueStore> onServer = KeyValueStore::defaultStore();
    {
        const auto store = onServer.lock();
        ASSERT_TRUE(store && store->backing());
        ASSERT_TRUE(QTest::qWaitFor([&] { return store->isLoaded(); }, 10000));
        // The first write opens the link the next one is made on.
        store->setObject(QStringLiteral("todo_setting_default_hour_kvs"), qint64(7));
        ASSERT_TRUE(QTest::qWaitFor([&] { return cluster->serverProcessOf(role, QStringLiteral("LISTEN")) != 0; }, 10000));
    }
    const QString key = QStringLiteral("display_setting_sortOrder_kvs");
    // Another computer of the account, on links of its own, opened once this one's went silent.
    platform::cloud::PostgresKeyValueBacking laptop(url, role);
    const auto onTheAccount = [&]() -> qint64 {
        QVariantMap values;
        QString reason;
        return laptop.readAll(&values, &reason) ? values.value(key).toLongLong() : -1;
    };
    QList<qint64> pids;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (pids = cluster->restingServerProcessesOf(role)).size() >= 2; }, 10000));
    std::vector<std::unique_ptr<quendel::test::StoppedServerProcess>> silent;
    for (qint64 pid : std::as_const(pids))
        silent.push_back(std::make_unique<quendel::test::StoppedServerProcess>(pid, 30000));

    // The user picks an order, which waits on the silent link, then signs out.
    onServer.lock()->setObject(key, qint64(2));
    qunsetenv(variable);
    quendel::test::WindowStillness stillness;
    std::optional<bool> moved;
    QDCloudKitKeyValueStore::followConfiguredService([&](bool m) { moved = m; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return moved.has_value(); }, 30000));
    QTest::qWait(200);
    const qint64 longest = stillness.stop();
    EXPECT_TRUE(*moved);
    EXPECT_LT(longest, 1000) << "the window stood still while the store left behind waited for the silent server";
    const auto now = KeyValueStore::defaultStore();
    ASSERT_TRUE(now && !now->backing());
    EXPECT_EQ(now->longLong(key), 2) << "this computer's settings did not come along";

    // The order still reaches the account it was picked in, on a new link, and the store left behind ends.
    EXPECT_TRUE(QTest::qWaitFor([&] { return onTheAccount() == 2; }, 20000))
        << "the order picked before signing out never reached the account";
    EXPECT_TRUE(QTest::qWaitFor([&] { return onServer.expired(); }, 20000)) << "the store left behind never ended";
    for (auto &process : silent)
        process->resumeNow();
}

// Signing out of the server puts the shared settings back in the shared folder's file, where the other computers
// still write: what they write there is heard as before, without a restart.
TEST_F(KeyValueStorePlace, SigningOutHearsWhatTheOtherComputersWriteInTheSharedFile)
{
    quendel::test::PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    qputenv(variable, cluster->accountURL(QStringLiteral("kv_place_out"), QStringLiteral("kv-out-pw")).toUtf8());
    QDCloudKitKeyValueStore::install();
    ASSERT_TRUE(KeyValueStore::defaultStore() && KeyValueStore::defaultStore()->backing());

    qunsetenv(variable);
    std::optional<bool> moved;
    QDCloudKitKeyValueStore::followConfiguredService([&](bool m) { moved = m; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return moved.has_value(); }, 30000));
    ASSERT_TRUE(*moved);
    const auto now = KeyValueStore::defaultStore();
    ASSERT_TRUE(now && !now->backing());

    const QString key = QStringLiteral("display_setting_sortOrder_kvs");
    {
        KeyValueStore otherComputer(now->filePath());
        otherComputer.setObject(key, qint64(3));
        ASSERT_TRUE(otherComputer.synchronize());
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return now->longLong(key) == 3; }, 10000))
        << "the order another computer wrote in the shared file was never heard";
}
