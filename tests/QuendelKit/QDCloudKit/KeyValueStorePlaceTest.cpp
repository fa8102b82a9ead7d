// Where the settings shared by the user's computers live: with the account on a PostgreSQL server that
// CloudSync names, else in the shared folder's file.
#include "QuendelKit/QDCloudKit/QDCloudKitKeyValueStore.h"

#include "tests/platform/cloud/PostgresTestCluster.h"

#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/PostgresKeyValueBacking.h"

#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <gtest/gtest.h>

TEST(KeyValueStorePlace, AServerAddressPutsTheStoreOnTheServerAndNothingElseDoes)
{
    const char *variable = platform::cloud::CloudServiceFactory::UrlEnvironmentVariable;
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
    qunsetenv(variable);
}

// Signing in to a server moves the shared settings there at once: this computer's keys go along where the
// account has none, what the account's other computers keep there stays, and later writes reach the server.
TEST(KeyValueStorePlace, SigningInMovesTheStoreToTheServerAndKeepsWhatTheOtherComputersKeepThere)
{
    quendel::test::PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    using platform::kvstore::KeyValueStore;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const char *variable = platform::cloud::CloudServiceFactory::UrlEnvironmentVariable;
    qunsetenv(variable);
    KeyValueStore::setDefaultFolder(folder.filePath(QStringLiteral("kvs")));
    KeyValueStore::resetDefaultStore();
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

    qunsetenv(variable);
    KeyValueStore::setDefaultBackingProvider(nullptr);
    KeyValueStore::setDefaultFolder(QString());
    KeyValueStore::resetDefaultStore();
}
