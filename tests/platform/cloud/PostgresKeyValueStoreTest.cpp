// The key-value store of an account on a PostgreSQL server: every client of the account sees the others'
// keys and is told of their changes; another account on the same server never sees them, nor hears of them.
#include "PostgresTestCluster.h"

#include "platform/cloud/PostgresConnection.h"
#include "platform/cloud/PostgresKeyValueBacking.h"
#include "platform/core/NotificationCenter.h"
#include "platform/kvstore/KeyValueStore.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using namespace platform::cloud;
using platform::core::QDError;
using platform::kvstore::KeyValueStore;
using quendel::test::PostgresTestCluster;

namespace {

// The change notices one store received: the keys of each.
struct Notices
{
    explicit Notices(const KeyValueStore *store)
        : observer(platform::kvstore::DidChangeExternallyNotification, store,
                   [this](const platform::core::Notification &notification) {
                       keys << notification.userInfo.value(platform::kvstore::ChangedKeysKey).toStringList();
                   })
    {
    }
    QStringList keys;
    platform::core::ScopedObserver observer;
};

class PostgresKeyValueStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QUENDEL_TAKE_POSTGRES_CLUSTER(m_cluster);
        static int round = 0;
        ++round;
        m_alice = QStringLiteral("kv_alice_%1").arg(round);
        m_bob = QStringLiteral("kv_bob_%1").arg(round);
    }

    // A client of the account, as one process of it on one machine would open it. Made on the window's thread it
    // reads the server in the background: the tests start from what it read, its notice of that delivered.
    std::unique_ptr<KeyValueStore> openStore(const QString &account)
    {
        const QString url = m_cluster->accountURL(account, account + QStringLiteral("-pw"));
        auto store = std::make_unique<KeyValueStore>(std::make_shared<PostgresKeyValueBacking>(url, account));
        EXPECT_TRUE(QTest::qWaitFor([&] { return store->isLoaded(); }, 10000));
        QTest::qWait(20);
        return store;
    }

    PostgresTestCluster *m_cluster = nullptr;
    QString m_alice;
    QString m_bob;
};

} // namespace

TEST_F(PostgresKeyValueStore, AChangeReachesTheAccountsOtherClientsWithANotice)
{
    auto laptop = openStore(m_alice);
    auto desktop = openStore(m_alice);
    Notices told(desktop.get());

    const QDateTime saved = QDateTime::fromMSecsSinceEpoch(1765500000000, Qt::UTC);
    laptop->setBool(QStringLiteral("KVS_UploadedCloudKit"), true);
    laptop->setObject(QStringLiteral("CloudKitLastSaveDateKey_KVS"), saved);
    laptop->setObject(QStringLiteral("display_setting_sortOrder_kvs"), QVariantList{QStringLiteral("last"), 2});

    ASSERT_TRUE(QTest::qWaitFor([&] { return told.keys.contains(QStringLiteral("display_setting_sortOrder_kvs")); },
                                10000))
        << told.keys.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(told.keys.contains(QStringLiteral("KVS_UploadedCloudKit")));
    EXPECT_TRUE(desktop->boolValue(QStringLiteral("KVS_UploadedCloudKit")));
    EXPECT_EQ(desktop->date(QStringLiteral("CloudKitLastSaveDateKey_KVS")), saved);
    EXPECT_EQ(desktop->array(QStringLiteral("display_setting_sortOrder_kvs")), (QVariantList{QStringLiteral("last"), 2}));

    // A removal travels the same way; a client opened later starts from what the server holds.
    told.keys.clear();
    laptop->removeObject(QStringLiteral("KVS_UploadedCloudKit"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return told.keys.contains(QStringLiteral("KVS_UploadedCloudKit")); }, 10000));
    EXPECT_FALSE(desktop->contains(QStringLiteral("KVS_UploadedCloudKit")));
    auto later = openStore(m_alice);
    EXPECT_EQ(later->keys().size(), 2);
    EXPECT_EQ(later->date(QStringLiteral("CloudKitLastSaveDateKey_KVS")), saved);
}

TEST_F(PostgresKeyValueStore, TwoClientsWritingDifferentKeysKeepBoth)
{
    auto laptop = openStore(m_alice);
    auto desktop = openStore(m_alice);
    // Neither has heard of the other's write when it makes its own (off the window's thread, where each write
    // is in the database when the call returns).
    std::thread([&] {
        laptop->setString(QStringLiteral("from_laptop"), QStringLiteral("a"));
        desktop->setString(QStringLiteral("from_desktop"), QStringLiteral("b"));
        desktop->setString(QStringLiteral("from_laptop_too"), QStringLiteral("c"));
    }).join();
    ASSERT_TRUE(laptop->synchronize());
    ASSERT_TRUE(desktop->synchronize());
    auto opened = openStore(m_alice);
    for (KeyValueStore *store : {laptop.get(), desktop.get(), opened.get()}) {
        EXPECT_EQ(store->string(QStringLiteral("from_laptop")), QStringLiteral("a"));
        EXPECT_EQ(store->string(QStringLiteral("from_desktop")), QStringLiteral("b"));
        EXPECT_EQ(store->string(QStringLiteral("from_laptop_too")), QStringLiteral("c"));
    }
}

TEST_F(PostgresKeyValueStore, AnotherAccountNeitherSeesNorHearsOfTheKeys)
{
    auto alice = openStore(m_alice);
    auto aliceElsewhere = openStore(m_alice);
    auto bob = openStore(m_bob);
    Notices aliceTold(aliceElsewhere.get());
    Notices bobTold(bob.get());
    bob->setString(QStringLiteral("shared_name"), QStringLiteral("bob's"));

    alice->setString(QStringLiteral("shared_name"), QStringLiteral("alice's"));
    alice->setString(QStringLiteral("alice_only"), QStringLiteral("secret"));
    // Once alice's other client has heard of both keys, bob would have heard too if he could.
    ASSERT_TRUE(QTest::qWaitFor([&] { return aliceTold.keys.contains(QStringLiteral("alice_only")); }, 10000));
    ASSERT_TRUE(bob->synchronize());
    EXPECT_TRUE(bobTold.keys.isEmpty()) << bobTold.keys.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(bob->keys(), QStringList{QStringLiteral("shared_name")});
    EXPECT_EQ(bob->string(QStringLiteral("shared_name")), QStringLiteral("bob's"));
    EXPECT_EQ(openStore(m_bob)->keys(), QStringList{QStringLiteral("shared_name")});

    // Nor with statements of his own: the server's row security keeps her rows out of his reach.
    QDError error;
    auto raw = PostgresConnection::open(m_cluster->accountURL(m_bob, m_bob + QStringLiteral("-pw")), &error);
    ASSERT_TRUE(raw) << error.toString().toStdString();
    QList<SqlRow> rows;
    ASSERT_TRUE(raw->exec(QStringLiteral("SELECT COUNT(*) FROM cloud_kvstore WHERE account = ?"), {m_alice}, &rows, &error));
    EXPECT_EQ(sqlInt(rows.value(0).value(0)), 0);
    EXPECT_FALSE(raw->exec(QStringLiteral("INSERT INTO cloud_kvstore (account, kv_key, kv_value) VALUES (?, 'x', '[1]')"),
                           {m_alice}, &error));
    QList<SqlRow> changed;
    ASSERT_TRUE(raw->exec(QStringLiteral("UPDATE cloud_kvstore SET kv_value = '[0]' WHERE account = ? RETURNING 1"),
                          {m_alice}, &changed, &error));
    EXPECT_TRUE(changed.isEmpty());
    EXPECT_EQ(openStore(m_alice)->string(QStringLiteral("alice_only")), QStringLiteral("secret"));
}

TEST_F(PostgresKeyValueStore, AValueThatCannotBeReadIsLeftAsItIs)
{
    auto alice = openStore(m_alice);
    alice->setString(QStringLiteral("good"), QStringLiteral("kept"));
    QDError error;
    auto raw = PostgresConnection::open(m_cluster->accountURL(m_alice, m_alice + QStringLiteral("-pw")), &error);
    ASSERT_TRUE(raw) << error.toString().toStdString();
    ASSERT_TRUE(raw->exec(QStringLiteral("INSERT INTO cloud_kvstore (account, kv_key, kv_value) VALUES "
                                         "(current_user, 'damaged', '{not json')"),
                          {}, &error))
        << error.toString().toStdString();
    auto other = openStore(m_alice);
    EXPECT_EQ(other->keys(), QStringList{QStringLiteral("good")});
    other->setString(QStringLiteral("good"), QStringLiteral("changed"));
    QList<SqlRow> rows;
    ASSERT_TRUE(raw->exec(QStringLiteral("SELECT kv_value FROM cloud_kvstore WHERE kv_key = 'damaged'"), {}, &rows, &error));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(sqlText(rows.first().value(0)), QStringLiteral("{not json"));
}

// The link that tells a client of the others' changes goes silent for good, with no word (a network left behind, a
// server process stuck): it would never tell of a change again, and the client would show what another computer
// changed only at its next start. A link quiet for the reply time is asked whether it still answers; a silent one is
// replaced, and what changed meanwhile is read.
TEST_F(PostgresKeyValueStore, AChangeStillReachesAClientWhoseListeningLinkWentSilent)
{
    const quendel::test::ShortServerReplies shortReplies(1000);
    auto desktop = openStore(m_alice);
    Notices told(desktop.get());
    qint64 pid = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (pid = m_cluster->serverProcessOf(m_alice, QStringLiteral("LISTEN"))) != 0; }, 10000));
    quendel::test::StoppedServerProcess silent(pid, 30000);

    // Another computer of the account writes, through a link of its own.
    PostgresKeyValueBacking laptop(m_cluster->accountURL(m_alice, m_alice + QStringLiteral("-pw")), m_alice);
    QString reason;
    ASSERT_TRUE(laptop.update([](const QVariantMap &) { return QVariantMap{{QStringLiteral("display_setting_sortOrder_kvs"), 2}}; },
                              &reason))
        << reason.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return told.keys.contains(QStringLiteral("display_setting_sortOrder_kvs")); },
                                10000))
        << "the change made once the listening link went silent was never told";
    EXPECT_EQ(desktop->longLong(QStringLiteral("display_setting_sortOrder_kvs")), 2);
    silent.resumeNow();
}

// The server may end the listening link itself: a restart, an administrator ending sessions. The client learns
// it from the link at once and listens again, so what another computer writes next is told within seconds, never
// a whole reply time later.
TEST_F(PostgresKeyValueStore, AChangeAfterTheServerEndedTheListeningLinkIsToldWithinSeconds)
{
    struct Case
    {
        const char *how;
        bool restart;
    };
    for (const Case &c : {Case{"an administrator ended the session", false}, Case{"the server restarted", true}}) {
        SCOPED_TRACE(c.how);
        auto desktop = openStore(m_alice);
        Notices told(desktop.get());
        qint64 pid = 0;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (pid = m_cluster->serverProcessOf(m_alice, QStringLiteral("LISTEN"))) != 0; }, 10000));
        QString why;
        ASSERT_TRUE(m_cluster->endLink(pid, c.restart ? PostgresTestCluster::LinkEnd::Restart
                                                      : PostgresTestCluster::LinkEnd::AdministratorEndsTheSession,
                                       &why))
            << why.toStdString();
        // The desktop hears the link end.
        QTest::qWait(500);

        PostgresKeyValueBacking laptop(m_cluster->accountURL(m_alice, m_alice + QStringLiteral("-pw")), m_alice);
        const int order = c.restart ? 3 : 4;
        QString reason;
        ASSERT_TRUE(laptop.update(
                        [order](const QVariantMap &) {
                            return QVariantMap{{QStringLiteral("display_setting_sortOrder_kvs"), order}};
                        },
                        &reason))
            << reason.toStdString();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return desktop->longLong(QStringLiteral("display_setting_sortOrder_kvs")) == order; }, 15000))
            << "the change was not told within 15 s of its writing";
    }
}

// A server that takes every connection and never says a word.
class SilentServer
{
public:
    SilentServer()
    {
        m_socket = quendel::test::listenOnLoopback(16, &m_port);
        if (m_socket < 0)
            return;
        m_thread = std::thread([this] {
            for (;;) {
                const int taken = ::accept(m_socket, nullptr, nullptr);
                if (taken < 0)
                    return;
                m_held.push_back(taken);
                ++m_accepted;
            }
        });
    }
    ~SilentServer()
    {
        ::shutdown(m_socket, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_socket);
        for (int fd : m_held)
            ::close(fd);
    }
    int port() const { return m_port; }
    int accepted() const { return m_accepted; }

private:
    int m_socket = -1;
    int m_port = 0;
    std::thread m_thread;
    std::vector<int> m_held; // the accepting thread's only
    std::atomic<int> m_accepted{0};
};

// A server that takes the connection and never answers: the watch tries to listen again and again, and none
// of its tries holds up the thread that watches (the window's, in the application), as a timer on that
// thread measures.
TEST(PostgresKeyValueBackingWatch, AServerThatNeverAnswersNeverHoldsUpTheWatchingThread)
{
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    const QString url =
        QStringLiteral("postgresql://nobody:secret@127.0.0.1:%1/quendel?connect_timeout=2").arg(silent.port());
    auto backing = std::make_shared<PostgresKeyValueBacking>(url, QStringLiteral("silent"));

    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    QObject watcher;
    clock.start();
    tick.start();
    backing->watch(&watcher, [] {});
    longest = std::max(longest, clock.elapsed() - last);
    // Two tries: the first timed out and the one after its pause reached the server too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent.accepted() >= 2; }, 20000)) << silent.accepted();
    EXPECT_LT(longest, 500) << "the watching thread stood still for " << longest << " ms";
    backing.reset();
}
