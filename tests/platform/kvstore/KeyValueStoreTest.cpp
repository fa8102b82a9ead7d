#include "platform/kvstore/KeyValueStore.h"
#include "platform/core/FileWatch.h"
#include "platform/core/NotificationCenter.h"
#include "support/SlowDisk.h"
#include "support/WindowStillness.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform::kvstore;
using platform::core::Notification;
using platform::core::NotificationCenter;
using platform::core::ScopedObserver;

namespace {

// Collects the store's change notices.
struct NoticeLog
{
    explicit NoticeLog(const KeyValueStore *store)
        : observer(DidChangeExternallyNotification, store, [this](const Notification &n) {
              reasons << n.userInfo.value(ChangeReasonKey).toInt();
              keys << n.userInfo.value(ChangedKeysKey).toStringList();
          })
    {}
    bool waitFor(int count, int ms = 5000)
    {
        QElapsedTimer t;
        t.start();
        while (reasons.size() < count && t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return reasons.size() >= count;
    }
    QList<int> reasons;
    QList<QStringList> keys;
    ScopedObserver observer;
};

// Runs `work` on a thread other than the window's: there a change is written through before the call returns
// (the window's thread leaves the writing to the pool).
template <typename Work>
void offTheWindowsThread(Work work)
{
    std::thread thread(work);
    thread.join();
}

// A store's values as text, to read in a failure.
std::string describe(const QVariantMap &values)
{
    QStringList parts;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        parts << it.key() + QLatin1Char('=') + it.value().toString();
    return parts.join(QStringLiteral(", ")).toStdString();
}

// Two computers' copies of the shared folder, "here" and "there", in `dir`.
struct TwoFolders
{
    explicit TwoFolders(const QTemporaryDir &dir)
        : here(QDir(dir.path()).filePath("here"))
        , there(QDir(dir.path()).filePath("there"))
        , hereFile(QDir(here).filePath(KeyValueStore::FileName))
        , thereFile(QDir(there).filePath(KeyValueStore::FileName))
    {}
    QString here, there, hereFile, thereFile;
};

QString storePath(const QTemporaryDir &dir)
{
    return QDir(dir.path()).filePath(KeyValueStore::FileName);
}

} // namespace

TEST(KeyValueStore, TypedValuesSurviveAReopen)
{
    QTemporaryDir dir;
    const QDateTime when = QDateTime(QDate(2024, 2, 29), QTime(13, 45, 10, 250), Qt::UTC);
    const QVariantMap nested{{"n", 3}, {"$odd", "looks tagged"}};
    const QVariantMap tagLike{{"$date", "not a date"}};
    {
        KeyValueStore store(storePath(dir));
        store.setString("s", "text");
        store.setLongLong("i", 42);
        store.setDouble("r", 2.0);
        store.setBool("b", true);
        store.setObject("d", when);
        store.setObject("bytes", QByteArray("\x00\x01\xff", 3));
        store.setObject("list", QVariantList{1, "two", 3.5});
        store.setObject("dict", nested);
        store.setObject("tagLike", tagLike);
        store.setObject("deep", QVariantMap{{"x", QVariantList{QVariantMap{{"deep", 1.25}}}}});
    }
    KeyValueStore again(storePath(dir));
    EXPECT_EQ(again.string("s"), "text");
    EXPECT_EQ(again.object("i").typeId(), QMetaType::LongLong);
    EXPECT_EQ(again.longLong("i"), 42);
    EXPECT_EQ(again.object("r").typeId(), QMetaType::Double);
    EXPECT_EQ(again.doubleValue("r"), 2.0);
    EXPECT_EQ(again.object("b").typeId(), QMetaType::Bool);
    EXPECT_TRUE(again.boolValue("b"));
    EXPECT_EQ(again.date("d"), when);
    EXPECT_EQ(again.data("bytes"), QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(again.array("list"), (QVariantList{1, "two", 3.5}));
    EXPECT_EQ(again.dictionary("dict"), nested);
    EXPECT_EQ(again.dictionary("tagLike"), tagLike);
    EXPECT_EQ(again.dictionary("deep").value("x").toList().first().toMap().value("deep").toDouble(), 1.25);
    // A typed read of another type gives the type's empty value rather than a conversion.
    EXPECT_TRUE(again.string("i").isNull());
    EXPECT_FALSE(again.date("s").isValid());
}

TEST(KeyValueStore, EnumeratesAndRemovesKeys)
{
    QTemporaryDir dir;
    KeyValueStore store(storePath(dir));
    store.setLongLong("deviceUUID_A", 1);
    store.setLongLong("deviceUUID_B", 2);
    store.setLongLong("other", 3);
    EXPECT_EQ(store.keys(), (QStringList{"deviceUUID_A", "deviceUUID_B", "other"}));
    store.removeObject("deviceUUID_A");
    store.setObject("deviceUUID_B", QVariant());
    EXPECT_EQ(store.keys(), QStringList{"other"});
    EXPECT_FALSE(store.contains("deviceUUID_A"));
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(KeyValueStore(storePath(dir)).keys(), QStringList{"other"});
}

TEST(KeyValueStore, TwoWritersKeepEachOthersKeysAndSynchronizeAnnouncesTheirs)
{
    QTemporaryDir dir;
    KeyValueStore first(storePath(dir));
    KeyValueStore second(storePath(dir));
    NoticeLog firstNotices(&first);
    offTheWindowsThread([&] {
        first.setLongLong("a", 1);
        second.setLongLong("b", 2);
        second.removeObject("never-there");
    });
    EXPECT_TRUE(second.contains("a")) << "a write takes in what others wrote";
    EXPECT_TRUE(first.synchronize());
    EXPECT_EQ(first.longLong("b"), 2);
    ASSERT_TRUE(firstNotices.waitFor(1));
    EXPECT_EQ(firstNotices.reasons.first(), int(ServerChange));
    EXPECT_TRUE(firstNotices.keys.first().contains("b"));
    EXPECT_EQ(KeyValueStore(storePath(dir)).keys(), (QStringList{"a", "b"}));
}

TEST(KeyValueStore, AChangeOfTheFileByAnotherWriterIsNoticedWithoutAsking)
{
    QTemporaryDir dir;
    KeyValueStore watcher(storePath(dir));
    watcher.setLongLong("mine", 1);
    NoticeLog notices(&watcher);
    {
        KeyValueStore other(storePath(dir));
        other.setString("display_setting_sortOrder_kvs", "from elsewhere");
    }
    ASSERT_TRUE(notices.waitFor(1));
    EXPECT_EQ(notices.reasons.first(), int(ServerChange));
    EXPECT_EQ(notices.keys.first(), QStringList{"display_setting_sortOrder_kvs"});
    EXPECT_EQ(watcher.string("display_setting_sortOrder_kvs"), "from elsewhere");
    EXPECT_EQ(watcher.longLong("mine"), 1);
}

// A sync client that finds two computers' writes of the shared file keeps one as the file and the other as a
// conflicted copy beside it: every change of both is kept, the later one where both changed a key, and the copy
// goes once it is taken in. A copy that cannot be read is kept aside and told, never taken or removed.
TEST(KeyValueStore, ChangesASyncClientLeftInAConflictedCopyAreKept)
{
    QTemporaryDir dir;
    const auto [here, there, hereFile, thereFile] = TwoFolders(dir);
    const auto write = [](const QString &file, const QVariantMap &changes) {
        offTheWindowsThread([&] {
            KeyValueStore store(file);
            for (auto it = changes.cbegin(); it != changes.cend(); ++it)
                store.setObject(it.key(), it.value());
        });
        // The two computers' changes are told apart by their time.
        QThread::msleep(5);
    };
    write(hereFile, {{"sort", 2}, {"day", 0}, {"gone", 1}, {"both", 0}});
    ASSERT_TRUE(QDir().mkpath(there));
    ASSERT_TRUE(QFile::copy(hereFile, thereFile));

    KeyValueStore store(hereFile);
    NoticeLog notices(&store);
    write(hereFile, {{"both", 1}});
    write(thereFile, {{"day", 7}, {"both", 2}, {"gone", QVariant()}});
    write(hereFile, {{"sort", 1}});
    const QString copy = QDir(here).filePath("KeyValueStore (other computer's conflicted copy 2026-12-17).json");
    ASSERT_TRUE(QFile::copy(thereFile, copy));

    EXPECT_TRUE(QTest::qWaitFor([&] { return store.longLong("day") == 7; }, 5000))
        << "the other computer's change in the conflicted copy was lost";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(copy); }, 5000)) << "the copy taken in stayed";
    const QVariantMap expected{{"sort", 1}, {"day", 7}, {"both", 2}};
    EXPECT_EQ(store.dictionaryRepresentation(), expected);
    QVariantMap inTheFile;
    offTheWindowsThread([&] { inTheFile = KeyValueStore(hereFile).dictionaryRepresentation(); });
    EXPECT_EQ(inTheFile, expected);

    // A copy the sync client left half-written.
    std::atomic<int> keptAside{0};
    ScopedObserver aside(FileKeptAsideNotification, &store, [&](const Notification &) { ++keptAside; });
    const QString broken = QDir(here).filePath("KeyValueStore.sync-conflict-20261217-101010-ABCDEFG.json");
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"format": 1, "values": {"day": )");
    }
    store.setLongLong("sort", 3);
    EXPECT_TRUE(QTest::qWaitFor([&] { return keptAside.load() == 1; }, 5000)) << "the broken copy was not told";
    EXPECT_FALSE(QFileInfo::exists(broken));
    EXPECT_EQ(QDir(here).entryList({"KeyValueStore.sync-conflict-*.damaged-*"}, QDir::Files).size(), 1)
        << QDir(here).entryList(QDir::Files).join(", ").toStdString();
    EXPECT_EQ(store.longLong("day"), 7);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        QVariantMap now;
        offTheWindowsThread([&] { now = KeyValueStore(hereFile).dictionaryRepresentation(); });
        return now.value("sort").toLongLong() == 3 && now.value("day").toLongLong() == 7;
    }, 5000));
}

// A conflicted copy written by a writer that keeps no times, or with times that are no times, cannot say which change
// is the later: only the keys the file lacks altogether are taken from it.
TEST(KeyValueStore, AConflictedCopyWithoutSaneTimesGivesOnlyWhatTheFileLacks)
{
    QTemporaryDir dir;
    offTheWindowsThread([&] { KeyValueStore(storePath(dir)).setLongLong("sort", 1); });
    KeyValueStore store(storePath(dir));
    const QString copy = QDir(dir.path()).filePath("KeyValueStore (conflicted copy).json");
    {
        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"format": 1, "values": {"sort": 9, "fresh": 4, "odd": 5},
                       "changed": {"sort": 1e300, "fresh": "soon", "odd": -1e308}})");
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(copy); }, 5000)) << "the copy was not taken in";
    EXPECT_EQ(store.longLong("sort"), 1) << "a change of no sane time won over the file's";
    EXPECT_EQ(store.longLong("fresh"), 4);
    EXPECT_EQ(store.longLong("odd"), 5);
}

// A sync client may take the file away for a moment (it removes it before it writes the new one, or the folder is
// away): that is no removal of every setting. The store keeps its values and tells nothing; a change made
// meanwhile keeps the others' values in the file it writes; the file brought back is heard.
TEST(KeyValueStore, AFileAwayForAMomentRemovesNoSetting)
{
    QTemporaryDir dir;
    offTheWindowsThread([&] {
        KeyValueStore first(storePath(dir));
        first.setLongLong("display_setting_sortOrder_kvs", 2);
        first.setLongLong("todo_setting_default_day_kvs", 3);
    });
    KeyValueStore store(storePath(dir));
    NoticeLog notices(&store);
    QTest::qWait(100);
    ASSERT_TRUE(QFile::remove(storePath(dir)));
    EXPECT_FALSE(notices.waitFor(1, 1000)) << "a file away for a moment was told as every setting removed";
    EXPECT_EQ(store.longLong("display_setting_sortOrder_kvs"), 2);
    EXPECT_EQ(store.longLong("todo_setting_default_day_kvs"), 3);

    // A change meanwhile waits for the file: written now, it would be taken for the newer file.
    store.setLongLong("display_setting_displayOrder_kvs", 1);
    QTest::qWait(500);
    EXPECT_FALSE(QFileInfo::exists(storePath(dir))) << "a change was written into the moment the file was away";
    EXPECT_EQ(store.longLong("display_setting_displayOrder_kvs"), 1);

    // The client brings the file, another computer's change in it: the change goes, and nothing is lost.
    {
        KeyValueStore other(QDir(dir.path()).filePath("incoming/" + KeyValueStore::FileName));
        other.setLongLong("display_setting_sortOrder_kvs", 2);
        other.setLongLong("todo_setting_default_day_kvs", 4);
        ASSERT_TRUE(other.synchronize());
    }
    ASSERT_TRUE(QFile::rename(QDir(dir.path()).filePath("incoming/" + KeyValueStore::FileName), storePath(dir)));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        QVariantMap written;
        offTheWindowsThread([&] { written = KeyValueStore(storePath(dir)).dictionaryRepresentation(); });
        return written.value("display_setting_displayOrder_kvs").toLongLong() == 1;
    }, 5000)) << "the change made while the file was away never went";
    QVariantMap written;
    offTheWindowsThread([&] { written = KeyValueStore(storePath(dir)).dictionaryRepresentation(); });
    EXPECT_EQ(written.value("todo_setting_default_day_kvs").toLongLong(), 4) << "the write lost the others' settings";
    EXPECT_EQ(written.value("display_setting_sortOrder_kvs").toLongLong(), 2);
    EXPECT_EQ(store.longLong("todo_setting_default_day_kvs"), 4);
}

// Computers' clocks disagree. A change made on a computer whose clock is behind, after it saw another computer's
// change of the same key, is the later one all the same: when a sync client then keeps the two computers' files
// apart as a conflicted copy, it wins, and the other computer's change of another key is kept too.
TEST(KeyValueStore, AChangeMadeAfterSeeingAnotherWinsThoughItsComputersClockIsBehind)
{
    QTemporaryDir dir;
    const auto [here, there, hereFile, thereFile] = TwoFolders(dir);
    const auto changeThere = [&](const char *key, qint64 value) {
        offTheWindowsThread([&] {
            KeyValueStore store(thereFile);
            store.setClockSkewForTesting(3'600'000); // an hour ahead
            store.setLongLong(key, value);
        });
    };
    changeThere("display_setting_sortOrder_kvs", 1);
    // The sync client brings it here, and this computer's user changes the same setting.
    ASSERT_TRUE(QDir().mkpath(here));
    ASSERT_TRUE(QFile::copy(thereFile, hereFile));
    offTheWindowsThread([&] { KeyValueStore(hereFile).setLongLong("display_setting_sortOrder_kvs", 2); });
    // Meanwhile the other computer changed another setting: the client keeps its file and brings this one's
    // own back as a conflicted copy.
    changeThere("todo_setting_default_day_kvs", 3);
    const QString copy = QDir(here).filePath("KeyValueStore (here's conflicted copy).json");
    ASSERT_TRUE(QFile::rename(hereFile, copy));
    ASSERT_TRUE(QFile::copy(thereFile, hereFile));

    KeyValueStore store(hereFile);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(copy); }, 5000)) << "the copy was not taken in";
    const QVariantMap expected{{"display_setting_sortOrder_kvs", 2}, {"todo_setting_default_day_kvs", 3}};
    EXPECT_EQ(describe(store.dictionaryRepresentation()), describe(expected))
        << "the change made after the other's was lost to a clock ahead";
    QVariantMap inTheFile;
    offTheWindowsThread([&] { inTheFile = KeyValueStore(hereFile).dictionaryRepresentation(); });
    EXPECT_EQ(describe(inTheFile), describe(expected));
}

// Some sync clients meeting two computers' changes put this computer's file down as a conflicted copy first, and
// the other computer's file in its place a moment later. The store may look in between, when the copy brings
// nothing new. The file then come back older gives none of this computer's later change back: not to the store
// that runs on, nor to one that starts again before it read the file.
TEST(KeyValueStore, AChangeMadeHereOutlivesAClientThatPutsItsConflictedCopyDownBeforeTheOtherFile)
{
    for (const bool startsAgain : {false, true}) {
        SCOPED_TRACE(startsAgain ? "the store starts again" : "the store runs on");
        QTemporaryDir dir;
        const QString here = storePath(dir);
        const QString other = QDir(dir.path()).filePath("other/" + KeyValueStore::FileName);
        offTheWindowsThread([&] { KeyValueStore(here).setLongLong("display_setting_sortOrder_kvs", 3); });
        ASSERT_TRUE(QDir().mkpath(QFileInfo(other).absolutePath()));
        ASSERT_TRUE(QFile::copy(here, other));
        QThread::msleep(5);
        offTheWindowsThread([&] {
            KeyValueStore store(other);
            store.setLongLong("display_setting_sortOrder_kvs", 1);
            store.setLongLong("todo_setting_default_day_kvs", 4);
        });
        QThread::msleep(5);
        auto store = std::make_unique<KeyValueStore>(here);
        offTheWindowsThread([&] { store->setLongLong("display_setting_sortOrder_kvs", 2); });

        const QString copy = QDir(dir.path()).filePath("KeyValueStore (this computer's conflicted copy).json");
        ASSERT_TRUE(QFile::copy(here, copy));
        QTest::qWait(500); // the store looks, and finds nothing new in the copy
        const QString incoming = QDir(dir.path()).filePath("incoming.json");
        ASSERT_TRUE(QFile::copy(other, incoming));
        ASSERT_EQ(::rename(QFile::encodeName(incoming).constData(), QFile::encodeName(here).constData()), 0);
        if (startsAgain)
            store = std::make_unique<KeyValueStore>(here);

        const QVariantMap expected{{"display_setting_sortOrder_kvs", 2}, {"todo_setting_default_day_kvs", 4}};
        EXPECT_TRUE(QTest::qWaitFor([&] { return store->dictionaryRepresentation() == expected; }, 5000))
            << "the change made here was lost: " << describe(store->dictionaryRepresentation());
        EXPECT_TRUE(QTest::qWaitFor([&] {
            QVariantMap written;
            offTheWindowsThread([&] { written = KeyValueStore(here).dictionaryRepresentation(); });
            return written == expected && !QFileInfo::exists(copy);
        }, 7000)) << "the file never held both changes, or the copy stayed";
    }
}

// A conflicted copy that brings nothing new stays beside the file for a while. Meanwhile the store looks at the folder
// when something there changes, not over and over because its own looks (a lock taken and let go) changed the folder.
// After the while the copy goes.
TEST(KeyValueStore, AConflictedCopyKeptForAWhileSetsOffNoLooksOfTheStoresOwn)
{
    QTemporaryDir dir;
    const QString file = storePath(dir);
    offTheWindowsThread([&] { KeyValueStore(file).setLongLong("display_setting_sortOrder_kvs", 1); });
    KeyValueStore store(file);
    QTest::qWait(300);
    const int before = store.looksForTesting();
    const QString copy = QDir(dir.path()).filePath("KeyValueStore (this computer's conflicted copy).json");
    ASSERT_TRUE(QFile::copy(file, copy));
    QTest::qWait(1500);
    EXPECT_LE(store.looksForTesting() - before, 5) << "the store kept looking at a folder nothing changed in";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(copy); }, KeyValueStore::CopySettleMs + 3000))
        << "the copy kept for a while never went";
    EXPECT_EQ(store.longLong("display_setting_sortOrder_kvs"), 1);
}

// A sync client may bring another computer's file in the moment between the store's read of the file and its
// write: that file is never written over unseen. It is kept beside as a conflicted copy and taken in key by key at
// once, so both computers' changes stay and no copy is left.
TEST(KeyValueStore, AFileASyncClientBringsWhileTheStoreWritesIsNotWrittenOver)
{
    QTemporaryDir dir;
    const QString incoming = QDir(dir.path()).filePath("incoming/" + KeyValueStore::FileName);
    offTheWindowsThread([&] {
        KeyValueStore first(storePath(dir));
        first.setLongLong("display_setting_sortOrder_kvs", 2);
        first.setLongLong("todo_setting_default_hour_kvs", 9);
    });
    ASSERT_TRUE(QDir().mkpath(QFileInfo(incoming).absolutePath()));
    ASSERT_TRUE(QFile::copy(storePath(dir), incoming));
    KeyValueStore store(storePath(dir));
    NoticeLog notices(&store);
    // The other computer changes one key and removes another, before this one's change.
    offTheWindowsThread([&] {
        KeyValueStore other(incoming);
        other.setLongLong("todo_setting_default_day_kvs", 4);
        other.removeObject("todo_setting_default_hour_kvs");
    });
    QThread::msleep(5);
    std::atomic<bool> brought{false};
    store.setBeforeWriteHookForTesting([&] {
        if (!brought.exchange(true)) {
            ASSERT_EQ(::rename(QFile::encodeName(incoming).constData(), QFile::encodeName(storePath(dir)).constData()), 0);
        }
    });
    offTheWindowsThread([&] { store.setLongLong("display_setting_displayOrder_kvs", 1); });
    store.setBeforeWriteHookForTesting({});
    ASSERT_TRUE(brought.load());

    QVariantMap written;
    offTheWindowsThread([&] { written = KeyValueStore(storePath(dir)).dictionaryRepresentation(); });
    const QVariantMap expected{{"display_setting_sortOrder_kvs", 2},
                               {"todo_setting_default_day_kvs", 4},
                               {"display_setting_displayOrder_kvs", 1}};
    EXPECT_EQ(describe(written), describe(expected)) << "the file the sync client brought during the write was written over";
    EXPECT_EQ(QDir(dir.path()).entryList({"*conflict*"}, QDir::Files), QStringList()) << "a copy was left";
    EXPECT_TRUE(notices.waitFor(1)) << "the other computer's changes were not told";
    EXPECT_EQ(describe(store.dictionaryRepresentation()), describe(expected));
}

// A network share gives no notice of another computer's write, and the user's file watches can run out (a sync
// client takes many): the store still hears the other computers' changes, by reading the file again now and then.
TEST(KeyValueStore, AChangeTheFileSystemNeverTellsOfIsStillHeard)
{
    struct Refused
    {
        Refused()
        {
            platform::core::setFileWatchesRefusedForTesting(true);
            KeyValueStore::setFilePollIntervalForTesting(300);
        }
        ~Refused()
        {
            platform::core::setFileWatchesRefusedForTesting(false);
            KeyValueStore::setFilePollIntervalForTesting(0);
        }
    } refused;
    QTemporaryDir dir;
    KeyValueStore store(storePath(dir));
    store.setLongLong("mine", 1);
    ASSERT_TRUE(store.synchronize());
    NoticeLog notices(&store);
    QTest::qWait(100);
    {
        KeyValueStore other(storePath(dir));
        other.setString("display_setting_sortOrder_kvs", "from elsewhere");
        ASSERT_TRUE(other.synchronize());
    }
    ASSERT_TRUE(notices.waitFor(1, 5000)) << "a change the file system never told of was not heard";
    EXPECT_EQ(notices.keys.first(), QStringList{"display_setting_sortOrder_kvs"});
    EXPECT_EQ(store.string("display_setting_sortOrder_kvs"), "from elsewhere");

    // The folder taken away and brought back whole, again with no notice.
    ASSERT_TRUE(QDir(dir.path()).removeRecursively());
    {
        KeyValueStore other(storePath(dir));
        other.setString("display_setting_sortOrder_kvs", "brought back");
        ASSERT_TRUE(other.synchronize());
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return store.string("display_setting_sortOrder_kvs") == "brought back"; }, 5000))
        << "the folder brought back was not heard";
}

// The store of another account's place is made on a worker and then handed to the window's thread: its watch
// starts there, without a complaint in the log, and what another writer changed meanwhile is heard too.
TEST(KeyValueStore, AStoreMadeOnAWorkerWatchesTheFileFromTheThreadItIsHandedTo)
{
    static QStringList complaints;
    complaints.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            complaints << text;
    });
    QTemporaryDir dir;
    std::unique_ptr<KeyValueStore> store;
    offTheWindowsThread([&] {
        store = std::make_unique<KeyValueStore>(storePath(dir));
        store->moveToThread(QCoreApplication::instance()->thread());
    });
    NoticeLog notices(store.get());
    {
        KeyValueStore other(storePath(dir));
        other.setString("display_setting_sortOrder_kvs", "before the watch");
    }
    const bool heardFirst = notices.waitFor(1);
    {
        KeyValueStore other(storePath(dir));
        other.setString("display_setting_sortOrder_kvs", "after the watch");
    }
    const bool heardSecond = notices.waitFor(2);
    qInstallMessageHandler(previous);
    EXPECT_TRUE(heardFirst);
    EXPECT_TRUE(heardSecond);
    EXPECT_EQ(store->string("display_setting_sortOrder_kvs"), "after the watch");
    EXPECT_EQ(complaints.join(QLatin1Char('\n')).toStdString(), "");
}

// A sync client may take the shared folder away and bring it back as a folder of its own, moved into place: the
// store hears what that folder holds, and what is written there afterwards.
TEST(KeyValueStore, AFolderTakenAwayAndBroughtBackWholeIsHeardAgain)
{
    QTemporaryDir dir;
    const QString shared = QDir(dir.path()).filePath(QStringLiteral("Shared"));
    const QString file = QDir(shared).filePath(KeyValueStore::FileName);
    KeyValueStore store(file);
    store.setLongLong("mine", 1);
    ASSERT_TRUE(store.synchronize());
    NoticeLog notices(&store);
    QTest::qWait(100);

    ASSERT_TRUE(QDir(shared).removeRecursively());
    QTest::qWait(500);
    const QString incoming = QDir(dir.path()).filePath(QStringLiteral("Incoming"));
    {
        KeyValueStore other(QDir(incoming).filePath(KeyValueStore::FileName));
        other.setLongLong("display_setting_sortOrder_kvs", 7);
        ASSERT_TRUE(other.synchronize());
    }
    if (QFileInfo::exists(shared)) {
        ASSERT_TRUE(QDir(shared).removeRecursively());
    }
    ASSERT_TRUE(QDir().rename(incoming, shared));
    EXPECT_TRUE(QTest::qWaitFor([&] { return store.longLong("display_setting_sortOrder_kvs") == 7; }, 5000))
        << "the folder brought back was not heard";

    {
        KeyValueStore other(file);
        other.setLongLong("display_setting_sortOrder_kvs", 8);
        ASSERT_TRUE(other.synchronize());
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return store.longLong("display_setting_sortOrder_kvs") == 8; }, 5000))
        << "a change written into the folder brought back was not heard";
}

TEST(KeyValueStore, OwnWritesRaiseNoNotice)
{
    QTemporaryDir dir;
    KeyValueStore store(storePath(dir));
    NoticeLog notices(&store);
    store.setLongLong("k", 1);
    store.setLongLong("k", 2);
    store.synchronize();
    EXPECT_FALSE(notices.waitFor(1, 300));
}

TEST(KeyValueStore, InjectedChangesCarryEachReasonAndTheirKeys)
{
    QTemporaryDir dir;
    KeyValueStore store(storePath(dir));
    store.setLongLong("deviceUUID_X", 1);
    NoticeLog notices(&store);
    const std::pair<ChangeReason, QVariantMap> cases[] = {
        {ServerChange, {{"display_setting_sortOrder_kvs", 2}}},
        {InitialSyncChange, {{"todo_setting_default_day_kvs", 3}}},
        {QuotaViolationChange, {}},
        {AccountChange, {}},
    };
    for (const auto &[reason, values] : cases)
        store.injectExternalChange(reason, values);
    ASSERT_EQ(notices.reasons, (QList<int>{0, 1, 2, 3}));
    EXPECT_EQ(notices.keys[0], QStringList{"display_setting_sortOrder_kvs"});
    EXPECT_EQ(notices.keys[1], QStringList{"todo_setting_default_day_kvs"});
    EXPECT_TRUE(notices.keys[2].isEmpty());
    EXPECT_EQ(store.longLong("display_setting_sortOrder_kvs"), 2);
    // Injected values are on disk, as another device would have left them.
    EXPECT_EQ(KeyValueStore(storePath(dir)).longLong("todo_setting_default_day_kvs"), 3);

    store.injectExternalChange(ServerChange, {{"deviceUUID_X", QVariant()}});
    EXPECT_FALSE(store.contains("deviceUUID_X"));
    store.postExternalChange(QuotaViolationChange, {"k"});
    EXPECT_EQ(notices.reasons.last(), int(QuotaViolationChange));
    EXPECT_EQ(notices.keys.last(), QStringList{"k"});
}

// Files that are not JSON, and JSON of a layout or format number this version does not write, are kept
// aside byte for byte; the store starts again from its own view and never writes over them.
TEST(KeyValueStore, ADamagedOrForeignFileIsKeptAsideNotWrittenOver)
{
    const struct {
        const char *name;
        QByteArray contents;
    } rows[] = {
        {"not JSON", "{ this is not json"},
        {"a JSON array", R"([1, 2, 3])"},
        {"a newer format number", R"({"format": 2, "values": {"k": {"t": "i", "v": 1}}})"},
        {"a format number as text", R"({"format": "1", "values": {}})"},
        {"no format number", R"({"values": {}})"},
        {"values of another layout", R"({"format": 1, "values": [["k", 1]]})"},
        {"another layout altogether", R"({"entries": {"k": 1}})"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        {
            // Found as it was left a minute ago: no sync client is writing it.
            QFile f(storePath(dir));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(row.contents);
            ASSERT_TRUE(f.flush());
            ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        }
        KeyValueStore store(storePath(dir));
        EXPECT_TRUE(store.keys().isEmpty());
        offTheWindowsThread([&] { store.setLongLong("k", 7); });
        const QStringList aside = QDir(dir.path()).entryList({KeyValueStore::FileName + ".damaged-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        QFile kept(QDir(dir.path()).filePath(aside.first()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), row.contents);
        EXPECT_EQ(KeyValueStore(storePath(dir)).longLong("k"), 7);
    }
}

// A sync client that writes the file in place leaves half of it there for a moment. A change made meanwhile waits
// for the rest, and neither the file nor the change is lost; a file that stays half-written is damaged after all,
// and is kept aside and told once it has stayed so for a while.
TEST(KeyValueStore, AFileTheClientIsStillWritingInPlaceIsWaitedForNotKeptAside)
{
    const QByteArray whole = R"({"format": 1, "values": {"theirs": 5}, "changed": {"theirs": 1000}})";
    const qsizetype half = whole.size() / 2;
    for (const bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "the client finishes the file" : "the file stays half-written");
        QTemporaryDir dir;
        {
            QFile f(storePath(dir));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(R"({"format": 1, "values": {}})");
        }
        KeyValueStore store(storePath(dir));
        std::atomic<int> keptAside{0};
        ScopedObserver aside(FileKeptAsideNotification, &store, [&](const Notification &) { ++keptAside; });
        // The client cuts the file short and has written half of what it brings.
        QFile client(storePath(dir));
        ASSERT_TRUE(client.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered));
        ASSERT_EQ(client.write(whole.left(half)), half);
        offTheWindowsThread([&] {
            store.setLongLong("mine", 7);
            EXPECT_FALSE(store.synchronize()) << "the change went into half a file";
        });
        EXPECT_TRUE(QDir(dir.path()).entryList({KeyValueStore::FileName + ".damaged-*"}, QDir::Files).isEmpty())
            << "a file being written was kept aside as damaged";
        if (finished) {
            ASSERT_EQ(client.write(whole.mid(half)), whole.size() - half);
            client.close();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] {
            QVariantMap now;
            offTheWindowsThread([&] { now = KeyValueStore(storePath(dir)).dictionaryRepresentation(); });
            return now.value("mine").toLongLong() == 7;
        }, 8000)) << "the change never went";
        EXPECT_TRUE(QTest::qWaitFor([&] { return store.longLong("theirs") == (finished ? 5 : 0); }, 3000));
        const QStringList kept = QDir(dir.path()).entryList({KeyValueStore::FileName + ".damaged-*"}, QDir::Files);
        if (finished) {
            EXPECT_TRUE(kept.isEmpty()) << "a whole file was kept aside as damaged";
            EXPECT_EQ(keptAside.load(), 0);
        } else {
            ASSERT_EQ(kept.size(), 1) << "the file that stayed half-written was not kept aside";
            QFile keptFile(QDir(dir.path()).filePath(kept.first()));
            ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
            EXPECT_EQ(keptFile.readAll(), whole.left(half));
            EXPECT_TRUE(QTest::qWaitFor([&] { return keptAside.load() == 1; }, 3000)) << "the user was not told";
        }
    }
}

TEST(KeyValueStore, AnUnreachableFolderFailsSynchronizeAndKeepsTheChangeForLater)
{
    QTemporaryDir dir;
    // A plain file where the shared folder should be: nothing can be written below it, even as root.
    const QString folder = QDir(dir.path()).filePath("shared");
    {
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    const QString file = QDir(folder).filePath(KeyValueStore::FileName);
    KeyValueStore store(file);
    EXPECT_FALSE(store.isAccountAvailable());
    store.setLongLong("k", 1);
    EXPECT_EQ(store.longLong("k"), 1);
    EXPECT_FALSE(store.synchronize());
    ASSERT_TRUE(QFile::remove(folder));
    EXPECT_TRUE(store.synchronize());
    EXPECT_EQ(KeyValueStore(file).longLong("k"), 1);
}

// The shared folder may be away when the user changes a setting (a share out of reach, a drive not mounted, a full
// disk): the change is kept on this computer's own disk, outlives the store, and reaches the folder once it is back.
TEST(KeyValueStore, AChangeTheFolderCouldNotTakeOutlivesTheStoreAndGoesOnceTheFolderIsBack)
{
    QTemporaryDir dir;
    const QString folder = QDir(dir.path()).filePath("shared");
    const QString file = QDir(folder).filePath(KeyValueStore::FileName);
    const QString pending = QDir(dir.path()).filePath("mine/pending.json");
    offTheWindowsThread([&] { KeyValueStore(file, pending).setLongLong("kept", 1); });
    const QString away = QDir(dir.path()).filePath("away");
    ASSERT_TRUE(QDir().rename(folder, away));
    {
        // A plain file where the folder was: nothing can be made below it, even as root.
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    offTheWindowsThread([&] {
        KeyValueStore store(file, pending);
        store.setLongLong("display_setting_sortOrder_kvs", 1);
        store.removeObject("kept");
        EXPECT_FALSE(store.synchronize());
    });
    EXPECT_TRUE(QFileInfo::exists(pending)) << "the change was not kept on this computer's disk";

    // The next run, with the folder still away, shows the change as made; once the folder is back it goes there.
    offTheWindowsThread([&] {
        KeyValueStore store(file, pending);
        EXPECT_EQ(store.longLong("display_setting_sortOrder_kvs"), 1);
        EXPECT_FALSE(store.contains("kept"));
    });
    // Meanwhile another computer added a setting of its own.
    {
        KeyValueStore other(QDir(away).filePath(KeyValueStore::FileName));
        other.setLongLong("theirs", 5);
        ASSERT_TRUE(other.synchronize());
    }
    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().rename(away, folder));
    KeyValueStore store(file, pending);
    EXPECT_EQ(store.longLong("display_setting_sortOrder_kvs"), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(pending); }, 5000)) << "the kept change never went";
    offTheWindowsThread([&] {
        KeyValueStore there(file);
        EXPECT_EQ(there.longLong("display_setting_sortOrder_kvs"), 1);
        EXPECT_FALSE(there.contains("kept")) << "the removal made while the folder was away was lost";
        EXPECT_EQ(there.longLong("theirs"), 5);
    });
}

// A share not mounted leaves its mount point in its place: a store that wrote its change there would lose it, hidden
// under the share once it is back. The change waits on this computer's disk, through a new start, and goes to the
// share once it is back, beside what another computer wrote there meanwhile.
TEST(KeyValueStore, AChangeMadeWhileTheShareIsNotMountedWaitsForTheShare)
{
    // The share lies on a file system of its own, as a mounted one does; its mount point on this computer's.
    QTemporaryDir share(QStringLiteral("/dev/shm/quendel-share-XXXXXX"));
    QTemporaryDir dir;
    ASSERT_TRUE(share.isValid());
    struct stat shareStat {}, homeStat {};
    ASSERT_EQ(::stat(QFile::encodeName(share.path()).constData(), &shareStat), 0);
    ASSERT_EQ(::stat(QFile::encodeName(dir.path()).constData(), &homeStat), 0);
    if (shareStat.st_dev == homeStat.st_dev)
        GTEST_SKIP() << "no second file system to mount";
    const QString mountPoint = QDir(dir.path()).filePath("share");
    const auto mount = [&] {
        if (QFileInfo(mountPoint).isDir() && !QFileInfo(mountPoint).isSymLink()) {
            ASSERT_TRUE(QDir(mountPoint).removeRecursively());
        }
        ASSERT_TRUE(QFile::link(share.path(), mountPoint));
    };
    const auto unmount = [&] {
        ASSERT_TRUE(QFile::remove(mountPoint));
        ASSERT_TRUE(QDir().mkdir(mountPoint));
    };
    struct Case
    {
        const char *name;
        QString below;    // the settings folder, below the mount point
        bool firstStart;  // the store only started once, on a folder holding the user's other files but no settings
    };
    for (const Case &c : {Case{"the settings folder is the share", QString(), false},
                          Case{"the settings folder lies inside the share", QStringLiteral("Quendel"), false},
                          Case{"a first start on a share holding other files", QString(), true}}) {
        SCOPED_TRACE(c.name);
        mount();
        const QString folder = c.below.isEmpty() ? mountPoint : QDir(mountPoint).filePath(c.below);
        const QString file = QDir(folder).filePath(KeyValueStore::FileName);
        const QString pending = QDir(dir.path()).filePath("mine/pending.json");
        ASSERT_TRUE(QDir().mkpath(folder));
        if (c.firstStart) {
            // A folder that holds something is no empty mount point: it is where the settings will lie.
            QFile other(QDir(folder).filePath("Notes.txt"));
            ASSERT_TRUE(other.open(QIODevice::WriteOnly));
            offTheWindowsThread([&] { KeyValueStore(file, pending); });
        } else {
            offTheWindowsThread([&] { KeyValueStore(file, pending).setLongLong("kept", 1); });
        }

        unmount();
        offTheWindowsThread([&] {
            KeyValueStore store(file, pending);
            store.setLongLong("display_setting_sortOrder_kvs", 1);
            store.removeObject("kept");
            EXPECT_FALSE(store.synchronize()) << "the change was written in the mount point's stead";
        });
        EXPECT_TRUE(QFileInfo::exists(pending)) << "the change was not kept on this computer's disk";
        EXPECT_FALSE(QFileInfo::exists(file)) << "a file was made in the mount point";
        offTheWindowsThread([&] {
            KeyValueStore store(file, pending);
            EXPECT_EQ(store.longLong("display_setting_sortOrder_kvs"), 1);
            EXPECT_FALSE(store.synchronize());
        });
        // Meanwhile another computer added a setting of its own.
        offTheWindowsThread([&] {
            KeyValueStore other(QDir(c.below.isEmpty() ? share.path() : QDir(share.path()).filePath(c.below))
                                    .filePath(KeyValueStore::FileName));
            other.setLongLong("theirs", 5);
        });

        mount();
        KeyValueStore store(file, pending);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(pending); }, 5000)) << "the kept change never went";
        offTheWindowsThread([&] {
            KeyValueStore there(file);
            EXPECT_EQ(there.longLong("display_setting_sortOrder_kvs"), 1) << "the change made meanwhile was lost";
            EXPECT_FALSE(there.contains("kept")) << "the removal made meanwhile was lost";
            EXPECT_EQ(there.longLong("theirs"), 5);
        });
        ASSERT_TRUE(QDir(QDir(dir.path()).filePath("mine")).removeRecursively());
        ASSERT_TRUE(QDir(share.path()).removeRecursively() && QDir().mkpath(share.path()));
        ASSERT_TRUE(QFile::remove(mountPoint));
    }
}

// A change kept on this computer's disk while the folder was away is dated when the user made it, not when the folder
// takes it: another computer's change of the same setting made meanwhile is the later, and stays; one made before it
// gives way. Whether the store runs on or starts again while the folder is away.
TEST(KeyValueStore, AChangeMadeWhileTheFolderWasAwayIsJudgedByWhenItWasMade)
{
    struct Case
    {
        const char *name;
        bool elsewhereLater; // the other computer's change was made after this one's
        bool startsAgain;
    };
    for (const Case &c : {Case{"the other computer's change is the later", true, false},
                          Case{"the other computer's change is the later; the store starts again", true, true},
                          Case{"this computer's change is the later", false, false},
                          Case{"this computer's change is the later; the store starts again", false, true}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const auto [here, there, hereFile, thereFile] = TwoFolders(dir);
        const QString pending = QDir(dir.path()).filePath("mine/pending.json");
        const auto changeThere = [&](qint64 value) {
            offTheWindowsThread([&] { KeyValueStore(thereFile).setLongLong("display_setting_sortOrder_kvs", value); });
        };
        changeThere(0);
        ASSERT_TRUE(QDir().mkpath(here));
        ASSERT_TRUE(QFile::copy(thereFile, hereFile));
        auto store = std::make_unique<KeyValueStore>(hereFile, pending);
        ASSERT_EQ(store->longLong("display_setting_sortOrder_kvs"), 0);

        // The folder goes away (a share out of reach): a plain file stands in its place, so nothing can be made.
        const QString away = QDir(dir.path()).filePath("away");
        ASSERT_TRUE(QDir().rename(here, away));
        {
            QFile blocker(here);
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        const auto changeHere = [&] {
            offTheWindowsThread([&] {
                store->setLongLong("display_setting_sortOrder_kvs", 1);
                EXPECT_FALSE(store->synchronize());
            });
        };
        if (c.elsewhereLater) {
            changeHere();
            QThread::msleep(20);
            changeThere(2);
        } else {
            changeThere(2);
            QThread::msleep(20);
            changeHere();
        }
        if (c.startsAgain)
            store = std::make_unique<KeyValueStore>(hereFile, pending);

        // The folder is back, in one step (the store may look at any moment), and its sync client brings the other
        // computer's file over this one's, unchanged here.
        ASSERT_EQ(::renameat2(AT_FDCWD, QFile::encodeName(away).constData(), AT_FDCWD,
                              QFile::encodeName(here).constData(), RENAME_EXCHANGE),
                  0);
        ASSERT_TRUE(QFile::remove(away));
        const QString incoming = QDir(dir.path()).filePath("incoming.json");
        ASSERT_TRUE(QFile::copy(thereFile, incoming));
        ASSERT_EQ(::rename(QFile::encodeName(incoming).constData(), QFile::encodeName(hereFile).constData()), 0);

        const qint64 later = c.elsewhereLater ? 2 : 1;
        offTheWindowsThread([&] { EXPECT_TRUE(store->synchronize()); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return store->longLong("display_setting_sortOrder_kvs") == later; }, 5000))
            << "the store shows " << describe(store->dictionaryRepresentation()) << ", not the later change";
        QVariantMap written;
        offTheWindowsThread([&] { written = KeyValueStore(hereFile).dictionaryRepresentation(); });
        EXPECT_EQ(describe(written), describe({{"display_setting_sortOrder_kvs", later}}))
            << "the folder does not hold the later change";
        EXPECT_FALSE(QFileInfo::exists(pending)) << "a change was left waiting";
    }
}

// A file store with no change waiting leaves nothing on this computer's disk.
TEST(KeyValueStore, AChangeTheFolderTookLeavesNothingWaiting)
{
    QTemporaryDir dir;
    const QString pending = QDir(dir.path()).filePath("mine/pending.json");
    offTheWindowsThread([&] {
        KeyValueStore store(storePath(dir), pending);
        store.setLongLong("display_setting_sortOrder_kvs", 1);
        EXPECT_TRUE(store.synchronize());
    });
    EXPECT_FALSE(QFileInfo::exists(pending));
    EXPECT_EQ(KeyValueStore(storePath(dir)).longLong("display_setting_sortOrder_kvs"), 1);
}

TEST(KeyValueStore, DefaultStoreLivesInTheDefaultFolderAndCanBeReplaced)
{
    KeyValueStore::resetDefaultStore();
    const QString expected = quendel::test::processHome().dataHome() + "/QuendelSharedStore";
    EXPECT_EQ(KeyValueStore::defaultFolder(), expected);
    auto store = KeyValueStore::defaultStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->filePath(), expected + "/" + KeyValueStore::FileName);
    EXPECT_EQ(KeyValueStore::defaultStore(), store);
    EXPECT_TRUE(store->isAccountAvailable());
    store->setAccountAvailableOverride(false);
    EXPECT_FALSE(store->isAccountAvailable());

    QTemporaryDir synced;
    KeyValueStore::setDefaultFolder(synced.path());
    KeyValueStore::resetDefaultStore();
    EXPECT_EQ(KeyValueStore::defaultStore()->filePath(), storePath(synced));
    KeyValueStore::setDefaultStore(nullptr);
    EXPECT_FALSE(KeyValueStore::defaultStore());
    KeyValueStore::setDefaultFolder(QString());
    KeyValueStore::resetDefaultStore();
}

// The writer half of the two-process test: run by the test below in child processes.
TEST(KeyValueStoreChild, DISABLED_WriteKeys)
{
    const QString file = qEnvironmentVariable("QUENDEL_KVS_CHILD_FILE");
    const QString prefix = qEnvironmentVariable("QUENDEL_KVS_CHILD_PREFIX");
    ASSERT_FALSE(file.isEmpty());
    KeyValueStore store(file);
    for (int i = 0; i < 60; ++i)
        store.setLongLong(QStringLiteral("%1_%2").arg(prefix).arg(i), i);
    EXPECT_TRUE(store.synchronize());
}

// A computer whose sync client brings the file while its store writes, and which dies at the step of the write
// named by QUENDEL_KVS_CHILD_STEP.
TEST(KeyValueStoreChild, DISABLED_DiesInTheMiddleOfAWrite)
{
    const QString file = qEnvironmentVariable("QUENDEL_KVS_CHILD_FILE");
    const QString incoming = qEnvironmentVariable("QUENDEL_KVS_CHILD_INCOMING");
    const QByteArray dieAt = qgetenv("QUENDEL_KVS_CHILD_STEP");
    ASSERT_FALSE(file.isEmpty());
    KeyValueStore store(file, qEnvironmentVariable("QUENDEL_KVS_CHILD_PENDING"));
    std::atomic<bool> brought{false};
    store.setBeforeWriteHookForTesting([&] {
        if (!brought.exchange(true))
            (void)::rename(QFile::encodeName(incoming).constData(), QFile::encodeName(file).constData());
    });
    store.setWriteStepHookForTesting([&](const char *step) {
        if (dieAt == step)
            ::kill(::getpid(), SIGKILL);
    });
    offTheWindowsThread([&] { store.setLongLong("display_setting_displayOrder_kvs", 1); });
}

// Killed at any step of a write while the sync client brings another computer's file: after the next start both
// computers' changes are there, and no copy is left.
TEST(KeyValueStore, AWriteKilledAtAnyStepLosesNeitherItsChangeNorTheFileBroughtMeanwhile)
{
    for (const char *step : {"written", "exchanged"}) {
        SCOPED_TRACE(step);
        QTemporaryDir dir;
        const QString incoming = QDir(dir.path()).filePath("incoming/" + KeyValueStore::FileName);
        const QString pending = QDir(dir.path()).filePath("pending.json");
        offTheWindowsThread([&] { KeyValueStore(storePath(dir)).setLongLong("display_setting_sortOrder_kvs", 2); });
        ASSERT_TRUE(QDir().mkpath(QFileInfo(incoming).absolutePath()));
        ASSERT_TRUE(QFile::copy(storePath(dir), incoming));
        QThread::msleep(5);
        offTheWindowsThread([&] { KeyValueStore(incoming).setLongLong("todo_setting_default_day_kvs", 4); });

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUENDEL_KVS_CHILD_FILE", storePath(dir));
        env.insert("QUENDEL_KVS_CHILD_INCOMING", incoming);
        env.insert("QUENDEL_KVS_CHILD_PENDING", pending);
        env.insert("QUENDEL_KVS_CHILD_STEP", step);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_also_run_disabled_tests", "--gtest_filter=KeyValueStoreChild.DISABLED_DiesInTheMiddleOfAWrite"});
        ASSERT_TRUE(child.waitForFinished(60000));
        ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << "the write never came to the step";
        // Ended before its hidden file took a name, the write left it behind: found later, it goes with the next
        // write. One written a moment ago may be a live writer's, and stays.
        const QStringList left =
            QDir(dir.path()).entryList({"." + KeyValueStore::FileName + ".*"}, QDir::Files | QDir::Hidden);
        ASSERT_EQ(left.size(), std::strcmp(step, "written") == 0 ? 1 : 0) << left.join(", ").toStdString();
        for (const QString &name : left) {
            QFile leftover(QDir(dir.path()).filePath(name));
            ASSERT_TRUE(leftover.open(QIODevice::ReadWrite));
            ASSERT_TRUE(
                leftover.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        const QString live = QDir(dir.path()).filePath("." + KeyValueStore::FileName + ".live");
        {
            QFile file(live);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }

        KeyValueStore store(storePath(dir), pending);
        const QVariantMap expected{{"display_setting_sortOrder_kvs", 2},
                                   {"todo_setting_default_day_kvs", 4},
                                   {"display_setting_displayOrder_kvs", 1}};
        EXPECT_TRUE(QTest::qWaitFor([&] { return store.dictionaryRepresentation() == expected; }, 5000))
            << describe(store.dictionaryRepresentation());
        EXPECT_TRUE(QTest::qWaitFor([&] {
            QVariantMap written;
            offTheWindowsThread([&] { written = KeyValueStore(storePath(dir)).dictionaryRepresentation(); });
            return written == expected && QDir(dir.path()).entryList({"*conflict*"}, QDir::Files).isEmpty();
        }, 5000)) << "the file or its folder is not as both computers left it: "
                  << QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).join(", ").toStdString();
        // The leftovers go just after the write that puts the file in place, on the writer's thread: the file
        // may read as expected a moment before they are gone.
        const auto hidden = [&] {
            return QDir(dir.path()).entryList({"." + KeyValueStore::FileName + ".*"}, QDir::Files | QDir::Hidden);
        };
        EXPECT_TRUE(QTest::qWaitFor([&] { return hidden() == QStringList{QFileInfo(live).fileName()}; }, 5000))
            << "what the ended write left is still there, or a live writer's file went: "
            << hidden().join(", ").toStdString();
    }
}

TEST(KeyValueStore, TwoProcessesWritingAtOnceLoseNoKey)
{
    QTemporaryDir dir;
    const QString file = storePath(dir);
    KeyValueStore watcher(file);
    NoticeLog notices(&watcher);
    std::vector<std::unique_ptr<QProcess>> children;
    for (const char *prefix : {"first", "second"}) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUENDEL_KVS_CHILD_FILE", file);
        env.insert("QUENDEL_KVS_CHILD_PREFIX", prefix);
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(QCoreApplication::applicationFilePath(),
                 {"--gtest_also_run_disabled_tests", "--gtest_filter=KeyValueStoreChild.DISABLED_WriteKeys"});
        children.push_back(std::move(p));
    }
    for (auto &p : children) {
        ASSERT_TRUE(p->waitForFinished(120000));
        EXPECT_EQ(p->exitCode(), 0) << p->readAll().toStdString();
    }
    const QStringList keys = KeyValueStore(file).keys();
    EXPECT_EQ(keys.size(), 120);
    // A third process sees the other two's keys arrive without asking.
    QSet<QString> announced;
    QElapsedTimer t;
    t.start();
    while (announced.size() < 120 && t.elapsed() < 10000) {
        notices.waitFor(notices.reasons.size() + 1, 100);
        for (const QStringList &k : std::as_const(notices.keys))
            announced.unite(QSet<QString>(k.begin(), k.end()));
    }
    EXPECT_EQ(announced.size(), 120);
    EXPECT_EQ(watcher.keys().size(), 120);
    for (int reason : std::as_const(notices.reasons))
        EXPECT_EQ(reason, int(ServerChange));
    for (int i = 0; i < 60; ++i) {
        EXPECT_TRUE(keys.contains(QStringLiteral("first_%1").arg(i)));
        EXPECT_TRUE(keys.contains(QStringLiteral("second_%1").arg(i)));
    }
}

// A slow disk, or another process holding the file's lock, is the writer's to wait for, never the window's:
// a value changed on the window's thread, and another writer's change noticed there while this process's
// worker writes, leave the window's event loop turning.
TEST(KeyValueStore, TheWindowsThreadNeverWaitsForTheDisk)
{
    struct Case {
        const char *name;
        bool workerWrites; // a worker's write is held up by the disk meanwhile
        bool windowWrites; // else another writer's change is noticed on the window's thread
    };
    for (const Case &c : {Case{"a write on the window's thread", false, true},
                          Case{"another writer's change noticed during a worker's write", true, false},
                          Case{"a write on the window's thread during a worker's write", true, true}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        KeyValueStore store(storePath(dir));
        store.setLongLong(QStringLiteral("before"), 1);
        ASSERT_TRUE(store.synchronize());
        NoticeLog notices(&store);
        quendel::test::SlowDisk disk;
        store.setBeforeWriteHookForTesting(disk.hook());
        std::thread worker;
        if (c.workerWrites) {
            worker = std::thread([&] { store.setLongLong(QStringLiteral("by the worker"), 2); });
            disk.waitForAWrite();
        }
        quendel::test::WindowStillness stillness;
        if (c.windowWrites) {
            store.setBool(QStringLiteral("from the window"), true);
            EXPECT_TRUE(store.boolValue(QStringLiteral("from the window")));
        } else {
            // Another process's write: the folder's watch wakes the store on the window's thread.
            QFile other(QDir(dir.path()).filePath(QStringLiteral("another writer.tmp")));
            ASSERT_TRUE(other.open(QIODevice::WriteOnly));
            other.close();
        }
        QElapsedTimer spin;
        spin.start();
        while (spin.elapsed() < 500) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const qint64 longestStill = stillness.stop();
        disk.released = true;
        if (worker.joinable())
            worker.join();
        EXPECT_LT(longestStill, 1000) << "the window's thread waited for the disk";
        EXPECT_EQ(store.longLong(QStringLiteral("before")), 1);
        // What was changed still reaches the file, the window's change made during the worker's write too.
        store.setBeforeWriteHookForTesting({});
        ASSERT_TRUE(store.synchronize());
        KeyValueStore reopened(storePath(dir));
        EXPECT_EQ(reopened.longLong(QStringLiteral("before")), 1);
        if (c.workerWrites) {
            EXPECT_EQ(reopened.longLong(QStringLiteral("by the worker")), 2);
        }
        if (c.windowWrites) {
            EXPECT_TRUE(reopened.boolValue(QStringLiteral("from the window")));
        }
    }
}
