// A store whose values live in a backing of the account rather than in the shared folder's file: it reads
// the backing at the start, writes each change through, takes in and announces what other writers changed,
// and keeps its own changes while the backing cannot be written.
#include "platform/core/NotificationCenter.h"
#include "platform/kvstore/KeyValueStore.h"

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace platform::kvstore;

namespace {

// The account's rows, shared by every client made on them; a write tells the other clients' watchers.
struct Rows
{
    QVariantMap values;
    std::atomic<bool> failing = false;
    // How long a read takes, as a server far away or busy answers.
    std::atomic<int> readDelayMs = 0;
    QList<std::pair<QPointer<QObject>, std::function<void()>>> watchers;
};

class FakeBacking : public KeyValueBacking
{
public:
    explicit FakeBacking(std::shared_ptr<Rows> rows, QString pendingPath = {})
        : m_rows(std::move(rows)), m_pendingPath(std::move(pendingPath))
    {
    }
    bool readAll(QVariantMap *values, QString *reason) override
    {
        if (m_rows->readDelayMs > 0)
            QThread::msleep(m_rows->readDelayMs);
        if (m_rows->failing) {
            *reason = QStringLiteral("unreachable");
            return false;
        }
        *values = m_rows->values;
        return true;
    }
    bool update(const std::function<QVariantMap(const QVariantMap &)> &changes, QString *reason) override
    {
        if (m_rows->failing) {
            *reason = QStringLiteral("unreachable");
            return false;
        }
        const QVariantMap wanted = changes(m_rows->values);
        for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
            if (it.value().isValid())
                m_rows->values.insert(it.key(), it.value());
            else
                m_rows->values.remove(it.key());
        }
        if (!wanted.isEmpty()) {
            for (const auto &[context, changed] : m_rows->watchers) {
                if (context)
                    QMetaObject::invokeMethod(context.data(), changed, Qt::QueuedConnection);
            }
        }
        return true;
    }
    void watch(QObject *context, std::function<void()> changed) override
    {
        m_rows->watchers.append({QPointer<QObject>(context), changed});
        changed();
    }
    bool isAvailable() const override { return true; }
    QString location() const override { return QStringLiteral("fake://account"); }
    QString pendingChangesPath() const override { return m_pendingPath; }

private:
    std::shared_ptr<Rows> m_rows;
    QString m_pendingPath;
};

// Made on the window's thread, a store reads its backing in the background: the tests that start from what the
// backing held wait for that read and for the notice of what it brought.
void waitUntilRead(const QList<const KeyValueStore *> &stores)
{
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::all_of(stores.begin(), stores.end(), [](const KeyValueStore *s) { return s->isLoaded(); }); },
        5000));
    QTest::qWait(20);
}

struct Notices
{
    explicit Notices(const KeyValueStore *store)
        : observer(DidChangeExternallyNotification, store, [this](const platform::core::Notification &notification) {
              keys << notification.userInfo.value(ChangedKeysKey).toStringList();
          })
    {
    }
    QStringList keys;
    platform::core::ScopedObserver observer;
};

} // namespace

TEST(KeyValueBacking, ChangesReachTheOtherClientsAndAreAnnouncedThere)
{
    auto rows = std::make_shared<Rows>();
    rows->values.insert(QStringLiteral("kept"), QStringLiteral("from before"));
    KeyValueStore laptop(std::make_shared<FakeBacking>(rows));
    KeyValueStore desktop(std::make_shared<FakeBacking>(rows));
    waitUntilRead({&laptop, &desktop});
    EXPECT_EQ(laptop.filePath(), QStringLiteral("fake://account"));
    EXPECT_EQ(desktop.string(QStringLiteral("kept")), QStringLiteral("from before"));
    Notices desktopTold(&desktop);
    Notices laptopTold(&laptop);

    // Off the window's thread a change is in the backing when the call returns.
    std::thread([&] {
        laptop.setLongLong(QStringLiteral("count"), 3);
        laptop.removeObject(QStringLiteral("kept"));
    }).join();
    EXPECT_EQ(rows->values, (QVariantMap{{QStringLiteral("count"), 3}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return desktopTold.keys.contains(QStringLiteral("kept")); }, 5000));
    EXPECT_TRUE(desktopTold.keys.contains(QStringLiteral("count")));
    EXPECT_EQ(desktop.longLong(QStringLiteral("count")), 3);
    EXPECT_FALSE(desktop.contains(QStringLiteral("kept")));
    // Its own writes are no news to the writer.
    QTest::qWait(20);
    EXPECT_TRUE(laptopTold.keys.isEmpty()) << laptopTold.keys.join(QLatin1Char(',')).toStdString();
}

TEST(KeyValueBacking, AChangeThatCannotBeWrittenIsKeptAndWrittenLater)
{
    auto rows = std::make_shared<Rows>();
    KeyValueStore store(std::make_shared<FakeBacking>(rows));
    waitUntilRead({&store});
    rows->failing = true;
    store.setBool(QStringLiteral("KVS_UploadedCloudKit"), true);
    EXPECT_TRUE(store.boolValue(QStringLiteral("KVS_UploadedCloudKit")));
    EXPECT_FALSE(store.synchronize());
    EXPECT_TRUE(rows->values.isEmpty());

    // Meanwhile another client wrote a key of its own; both end up on the backing once it answers again.
    rows->failing = false;
    rows->values.insert(QStringLiteral("other"), QStringLiteral("device"));
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(rows->values, (QVariantMap{{QStringLiteral("KVS_UploadedCloudKit"), true},
                                         {QStringLiteral("other"), QStringLiteral("device")}}));
    EXPECT_EQ(store.string(QStringLiteral("other")), QStringLiteral("device"));
}

TEST(KeyValueBacking, TheDefaultStoreTakesTheProvidersBackingAndTheFolderWithoutOne)
{
    auto rows = std::make_shared<Rows>();
    KeyValueStore::setDefaultBackingProvider([rows] { return std::make_shared<FakeBacking>(rows); });
    KeyValueStore::resetDefaultStore();
    EXPECT_EQ(KeyValueStore::defaultStore()->filePath(), QStringLiteral("fake://account"));

    KeyValueStore::setDefaultBackingProvider([]() -> std::shared_ptr<KeyValueBacking> { return nullptr; });
    KeyValueStore::resetDefaultStore();
    EXPECT_TRUE(KeyValueStore::defaultStore()->filePath().endsWith(KeyValueStore::FileName));
    KeyValueStore::setDefaultBackingProvider({});
    KeyValueStore::resetDefaultStore();
}

// The account's server answers slowly (far away, busy, or holding the table for another client): a store made on
// the window's thread is there at once, and what the server holds arrives and is announced once it answers.
TEST(KeyValueBacking, AStoreMadeOnTheWindowsThreadDoesNotWaitForItsBacking)
{
    auto rows = std::make_shared<Rows>();
    rows->values.insert(QStringLiteral("display_setting_sortOrder_kvs"), qint64(2));
    rows->readDelayMs = 1500;
    QElapsedTimer made;
    made.start();
    KeyValueStore store(std::make_shared<FakeBacking>(rows));
    EXPECT_LT(made.elapsed(), 500) << "the window's thread waited for the backing";
    Notices told(&store);
    // What decides from the values waits for them; it runs once, after the notice of what the read brought.
    QStringList order;
    store.whenLoaded([&] { order << QStringLiteral("loaded %1").arg(told.keys.join(QLatin1Char(','))); });
    EXPECT_FALSE(store.isLoaded());
    EXPECT_TRUE(order.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !order.isEmpty(); }, 10000));
    EXPECT_EQ(order, QStringList{QStringLiteral("loaded display_setting_sortOrder_kvs")});
    EXPECT_EQ(store.longLong(QStringLiteral("display_setting_sortOrder_kvs")), 2);
    // Once loaded, it runs at once.
    store.whenLoaded([&] { order << QStringLiteral("again"); });
    EXPECT_EQ(order.size(), 2);
}

// A backing that does not answer the first read (the server down as the program starts) is asked again until it
// does; nothing waiting for the values runs on an empty store meanwhile.
TEST(KeyValueBacking, AFirstReadThatFailsIsTriedAgainUntilTheBackingAnswers)
{
    auto rows = std::make_shared<Rows>();
    rows->values.insert(QStringLiteral("deviceUUID_other"), QVariantMap{{QStringLiteral("Name"), QStringLiteral("Desk")}});
    rows->failing = true;
    KeyValueStore store(std::make_shared<FakeBacking>(rows));
    bool ran = false;
    store.whenLoaded([&] { ran = store.contains(QStringLiteral("deviceUUID_other")); });
    QTest::qWait(300);
    EXPECT_FALSE(store.isLoaded());
    EXPECT_FALSE(ran);
    rows->failing = false;
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran; }, 10000));
}

// The account's server cannot be reached when a setting is changed, nor when the program ends: the change waits in a
// file of this computer and reaches the server once the next start can write it, beside what the others wrote.
TEST(KeyValueBacking, AChangeTheBackingCouldNotTakeOutlivesTheProgramAndIsWrittenByTheNextStart)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString pending = folder.filePath(QStringLiteral("pending.json"));
    auto rows = std::make_shared<Rows>();
    rows->values.insert(QStringLiteral("display_setting_sortOrder_kvs"), qint64(2));
    rows->failing = true;
    // Off the window's thread each write is tried in the call, and once more as the store goes.
    std::thread([&] {
        KeyValueStore store(std::make_shared<FakeBacking>(rows, pending));
        store.setLongLong(QStringLiteral("display_setting_sortOrder_kvs"), 1);
        store.removeObject(QStringLiteral("todo_setting_default_hour_kvs"));
    }).join();
    EXPECT_EQ(rows->values.value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong(), 2);

    rows->failing = false;
    rows->values.insert(QStringLiteral("todo_setting_default_hour_kvs"), qint64(9));
    rows->values.insert(QStringLiteral("from_the_desk"), QStringLiteral("kept"));
    KeyValueStore next(std::make_shared<FakeBacking>(rows, pending));
    // This computer's change is what it sees from the start, and what the account holds once written.
    EXPECT_EQ(next.longLong(QStringLiteral("display_setting_sortOrder_kvs")), 1);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return rows->values.value(QStringLiteral("display_setting_sortOrder_kvs")).toLongLong() == 1; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rows->values.contains(QStringLiteral("todo_setting_default_hour_kvs")); }, 5000));
    EXPECT_EQ(rows->values.value(QStringLiteral("from_the_desk")).toString(), QStringLiteral("kept"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(pending); }, 5000)) << "written changes stay pending";
}

// A pending file that cannot be read is kept aside for inspection and told; the store goes on from the backing.
TEST(KeyValueBacking, ADamagedPendingFileIsKeptAsideAndTold)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString pending = folder.filePath(QStringLiteral("pending.json"));
    for (const QByteArray &bytes : {QByteArray("{\"format\": 1, \"pending\": {\"a\""), QByteArray("{\"format\": 7, \"pending\": {}}")}) {
        SCOPED_TRACE(bytes.toStdString());
        {
            QFile file(pending);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        }
        auto rows = std::make_shared<Rows>();
        rows->values.insert(QStringLiteral("kept"), QStringLiteral("on the server"));
        QStringList told;
        platform::core::ScopedObserver observer(FileKeptAsideNotification, nullptr, [&](const platform::core::Notification &n) {
            told << n.userInfo.value(KeptAsidePathKey).toString();
        });
        KeyValueStore store(std::make_shared<FakeBacking>(rows, pending));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !told.isEmpty(); }, 5000));
        EXPECT_FALSE(QFile::exists(pending));
        QFile aside(told.first());
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_EQ(aside.readAll(), bytes);
        aside.remove();
        EXPECT_TRUE(QTest::qWaitFor([&] { return store.string(QStringLiteral("kept")) == QStringLiteral("on the server"); }, 5000));
    }
}
