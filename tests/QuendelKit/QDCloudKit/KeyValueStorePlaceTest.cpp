// Where the settings shared by the user's computers live: with the account on a PostgreSQL server that
// CloudSync names, else in the shared folder's file.
#include "QuendelKit/QDCloudKit/QDCloudKitKeyValueStore.h"

#include "platform/cloud/CloudServiceFactory.h"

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
