/*
 * Checks how CloudServiceFactory picks an address and opens a cloud service stored in an SQLite
 * file. The tests cover the permissions of the default file, the refusal of a damaged file or an
 * unknown address, the separation of accounts within one file, and several clients creating a file
 * at the same moment. Those that need a file of their own put it in a temporary folder. The first
 * one works on the default path and on an environment variable, which is state shared by the whole
 * process, so it clears that variable before and after.
 */
#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudServiceFactory.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::cloud;
using platform::core::QDError;

namespace {

TEST(SqliteBacking, TheSharedFileIsPrivateToTheUser)
{
    // A value inherited from the shell would win over the default path and make the next checks
    // fail.
    qunsetenv(CloudServiceFactory::UrlEnvironmentVariable);
    const QString url = CloudServiceFactory::serviceURL();
    EXPECT_EQ(url, QStringLiteral("sqlite:") + CloudServiceFactory::defaultSqlitePath());
    EXPECT_TRUE(CloudServiceFactory::defaultSqlitePath().endsWith(QStringLiteral("/QuendelCloud/cloud.sqlite")));
    QDError error;
    // The file's permissions can be read once this call has created or opened it, so the order
    // matters.
    auto service = CloudServiceFactory::open(url, {}, &error);
    ASSERT_TRUE(service) << error.toString().toStdString();
    const QFileInfo file(CloudServiceFactory::defaultSqlitePath());
    // Masks out the group and other bits and expects none of them to be set. The owner's own bits
    // are not looked at.
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                    QFileDevice::WriteOther),
              QFileDevice::Permissions());
    const QFileInfo folder(file.absolutePath());
    // Without the execute bit on the folder, other users cannot reach the files inside it,
    // whatever modes those files have.
    EXPECT_EQ(folder.permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup),
              QFileDevice::Permissions());

    // The environment wins over the setting, which wins over the default.
    EXPECT_EQ(CloudServiceFactory::serviceURL(QStringLiteral("sqlite:/x.sqlite")), QStringLiteral("sqlite:/x.sqlite"));
    qputenv(CloudServiceFactory::UrlEnvironmentVariable, "sqlite:/y.sqlite");
    EXPECT_EQ(CloudServiceFactory::serviceURL(QStringLiteral("sqlite:/x.sqlite")), QStringLiteral("sqlite:/y.sqlite"));
    qunsetenv(CloudServiceFactory::UrlEnvironmentVariable);
}

TEST(SqliteBacking, ADamagedFileIsReportedAndLeftAsItWas)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cloud.sqlite"));
    // The first 16 bytes are the signature of an SQLite file, its closing zero included, so the
    // damage is not visible from the signature. The 8192 bytes after it are filler.
    const QByteArray junk = QByteArray("SQLite format 3\0", 16) + QByteArray(8192, '\x5a');
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(junk);
    }
    QDError error;
    EXPECT_FALSE(CloudServiceFactory::open(QStringLiteral("sqlite:") + path, {}, &error));
    EXPECT_TRUE(CloudErrors::isCloudError(error, BadDatabase)) << error.toString().toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The comparison covers the whole file, so an open that repaired, replaced or extended it
    // would fail here.
    EXPECT_EQ(file.readAll(), junk);
}

TEST(SqliteBacking, AnUnknownAddressIsRefused)
{
    QDError error;
    EXPECT_FALSE(CloudServiceFactory::open(QStringLiteral("ftp://example.org/cloud"), {}, &error));
    // The code differs from the BadDatabase of a damaged file, so a caller can tell a wrong
    // address from a broken store.
    EXPECT_TRUE(CloudErrors::isCloudError(error, BadContainer));
}

TEST(SqliteBacking, AccountsShareTheFileWithoutSharingRows)
{
    QTemporaryDir dir;
    const QString base = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("cloud.sqlite"));
    QDError error;
    // Both addresses name the same file and differ in the account alone.
    auto alice = CloudServiceFactory::openBacking(base + QStringLiteral("?account=alice"), {}, &error);
    auto bob = CloudServiceFactory::openBacking(base + QStringLiteral("?account=bob"), {}, &error);
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(alice->accountName(), QStringLiteral("alice"));
    const RecordZoneID zone(QStringLiteral("Z"));
    ASSERT_TRUE(alice->saveZones(DatabaseScope::Private, {zone}).error.isNull());
    // The answer carries one error per zone, which zoneErrors() takes apart. For bob the zone
    // alice has just saved must not exist.
    EXPECT_EQ(CloudErrors::zoneErrors(bob->fetchZones(DatabaseScope::Private, {zone}).error).value(zone).code(),
              ZoneNotFound);
}

// Every Quendel instance of the user opens the same file; when several start at once on a file nobody made
// yet, each waits for the others (within the busy timeout) instead of answering "database is locked".
TEST(SqliteBacking, ClientsOpeningANewFileAtOnceAllGetIn)
{
    QTemporaryDir dir;
    constexpr int Clients = 6;
    for (int round = 0; round < 40; ++round) {
        // A new file name for each round, because the race to set up an empty file can happen once
        // per file.
        const QString base =
            QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("cloud-%1.sqlite").arg(round));
        // A starting gate: each thread counts itself down and then spins until the count reaches
        // 0, so that the six open the file at nearly the same time.
        std::atomic<int> waiting{Clients};
        // Sized before the threads start, and each thread writes its own element, so no lock is
        // needed. The elements are read after the joins.
        std::vector<QString> failures(Clients);
        std::vector<std::thread> clients;
        for (int c = 0; c < Clients; ++c) {
            // The index is captured by value because the loop changes it while threads run. The
            // rest is captured by reference and outlives them, as they are joined within the same
            // round.
            clients.emplace_back([&, c] {
                // Each client opens its own connections, as separate processes would.
                --waiting;
                while (waiting.load() > 0)
                    std::this_thread::yield();
                QDError error;
                SqlCloudService::Options options;
                options.assetCacheFolder = dir.filePath(QStringLiteral("cache"));
                // c % 2 spreads six clients over two accounts, three on each, so clients of the
                // same account race as well as clients of different ones.
                auto service = CloudServiceFactory::openBacking(
                    base + QStringLiteral("?account=client%1").arg(c % 2), options, &error);
                if (!service)
                    failures[c] = error.toString();
            });
        }
        for (std::thread &client : clients)
            client.join();
        for (int c = 0; c < Clients; ++c)
            EXPECT_TRUE(failures[c].isEmpty()) << "round " << round << ", client " << c << ": "
                                               << failures[c].toStdString();
    }
}

} // namespace
