/*
 * Checks UserDefaults, a store of typed values in an ini file, with registered fallback values
 * that stay in memory. Most tests set values on one instance, call synchronize to get them into
 * the file, and open a second instance on the same path to see what was really stored. The thread
 * matters throughout: a setter on the window's thread, here the thread running the test, returns
 * before the write, while setObject on another thread waits for it and returns its outcome. The
 * last tests hold the disk with a SlowDisk hook to prove that reads and writes do not wait where
 * they must not.
 */
#include "Printers.h"

#include "platform/core/DateComponents.h"
#include "platform/core/UserDefaults.h"
#include "support/SlowDisk.h"
#include "support/TempHome.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <thread>

using namespace platform::core;

namespace {

// Values and keys that an ini file could easily change: quotes, comment signs, commas that look
// like a list, outer blanks and line breaks. Some texts look like an encoded value, such as "i:12"
// or "@Variant(junk)", and must still come back as text. Keys with a slash, a backslash, a percent
// sequence or a colon have to survive as they are.
QVariantMap everyKind()
{
    DateComponents step;
    step.setMonth(3);
    return QVariantMap{
        {"text", QStringLiteral("K\u00e4se, \"quoted\" ; # = [x]")},
        {"padded", QStringLiteral("  spaces around  ")},
        {"multi line", QStringLiteral("a\nb\r\nc")},
        {"looks typed", QStringLiteral("i:12")},
        {"at sign", QStringLiteral("@Variant(junk)")},
        {"empty", QStringLiteral("")},
        {"list of text", QStringLiteral("a, b, c")},
        {"int", qint64(-12)},
        {"big int", std::numeric_limits<qint64>::max()},
        {"double", 0.1},
        {"infinite", std::numeric_limits<double>::infinity()},
        {"yes", true},
        {"no", false},
        {"date", QDateTime(QDate(2022, 12, 31), QTime(23, 59, 59, 250), Qt::UTC)},
        {"data", QByteArray("\x00\xff\x01", 3)},
        {"list", QVariantList{qint64(1), QStringLiteral("two"), QVariantMap{{"k", true}}}},
        {"map", QVariantMap{{"CloudKitUserState", qint64(2)}, {"token", QByteArray("tok")}}},
        {"components", QVariant::fromValue(step)},
        {"none", nullMarker()},
        {"HockeyDebug-LogsCount", qint64(0)},
        {"has_shown_whats_new:4.0.1_VERSION", true},
        {"a/b", QStringLiteral("slash")},
        {"back\\slash", QStringLiteral("backslash")},
        {"percent%2F", QStringLiteral("percent")},
        {"\u00fcmlaut key", QStringLiteral("unicode")},
    };
}

} // namespace

TEST(UserDefaults, KeepsEveryTypeAcrossInstances)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.ini"));
    const QVariantMap in = everyKind();
    {
        // The inner scope ends this instance before the file is opened again, so the values below
        // can come only from the file.
        UserDefaults defaults(path);
        for (auto it = in.constBegin(); it != in.constEnd(); ++it) {
            QDError error;
            ASSERT_TRUE(defaults.setObject(it.value(), it.key(), &error)) << it.key().toStdString();
        }
        // On this thread the setters return before the write, so the loop proves only that the
        // values were accepted. A failed write would show here.
        ASSERT_TRUE(defaults.synchronize());
    }
    EXPECT_TRUE(QFileInfo::exists(path));
    UserDefaults reopened(path);
    for (auto it = in.constBegin(); it != in.constEnd(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QVariant out = reopened.objectForKey(it.key());
        EXPECT_EQ(out, it.value());
        // Checked apart from the value because QVariant treats equal numbers of different types as
        // equal.
        EXPECT_EQ(out.typeId(), it.value().typeId());
    }
    // Nothing is registered on this instance, so the representation must be exactly the stored
    // values, with no extra keys of the store's own.
    EXPECT_EQ(reopened.dictionaryRepresentation(), in);
    EXPECT_EQ(reopened.dateForKey("date").timeSpec(), Qt::UTC);
}

// Several keys in one write: every kind kept across instances, an invalid value removes its key only, and a key or
// value that cannot be stored changes none of them.
TEST(UserDefaults, SeveralKeysInOneWrite)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.ini"));
    const QVariantMap in = everyKind();
    {
        UserDefaults defaults(path);
        // Not part of everyKind, so it can be removed below without changing the expected result.
        defaults.setInteger(7, "a");
        QDError error;
        ASSERT_TRUE(defaults.setObjects(in, &error)) << error.toString().toStdString();
        // One call both removes "a", through its invalid value, and changes "int".
        ASSERT_TRUE(defaults.setObjects({{"a", QVariant()}, {"int", qint64(5)}}, &error));

        // A QVariantMap is walked in key order, so "int" comes before the unstorable "point". A
        // version that stored values as it checked them would already have set 6 here.
        EXPECT_FALSE(defaults.setObjects({{"int", qint64(6)}, {"point", QPoint(1, 2)}}, &error));
        EXPECT_FALSE(error.isNull());
        EXPECT_FALSE(defaults.setObjects({{"int", qint64(6)}, {QString(), 1}}, &error));
        EXPECT_EQ(error.code(), UserDefaults::InvalidKeyError);
        EXPECT_EQ(defaults.integerForKey("int"), 5) << "a refused change changes nothing";
    }
    UserDefaults reopened(path);
    // Everything from the first call, with the later 5 in place of -12. The refused 6 must not
    // have reached the file either.
    QVariantMap expected = in;
    expected.insert("int", qint64(5));
    EXPECT_EQ(reopened.dictionaryRepresentation(), expected);
    EXPECT_FALSE(reopened.objectForKey("a").isValid());

    // A plain file stands where the path below needs a folder, so the ini file cannot be created
    // there.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    UserDefaults unwritable(dir.filePath(QStringLiteral("blocker/defaults.ini")));
    QDError error;
    bool written = true;
    // Run on another thread because only there does setObjects wait for the write and return its
    // result. The join comes before written and error are read, so they need no lock.
    std::thread([&] { written = unwritable.setObjects({{"a", 1}, {"b", 2}}, &error); }).join();
    EXPECT_FALSE(written);
    EXPECT_EQ(error.code(), UserDefaults::FileWriteError);
}

TEST(UserDefaults, RegisteredValuesAreTheFallback)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.ini"));
    UserDefaults defaults(path);
    // The second registration adds to the first and replaces only the keys it names:
    // AutoBackupEnabled stays true while display_setting_sortOrder goes from 1 to 0.
    defaults.registerDefaults({{"AutoBackupEnabled", true}, {"display_setting_sortOrder", 1}});
    defaults.registerDefaults({{"display_setting_sortOrder", 0}, {"passcode_hint", QStringLiteral("hint")}});
    EXPECT_TRUE(defaults.boolForKey("AutoBackupEnabled"));
    EXPECT_EQ(defaults.integerForKey("display_setting_sortOrder"), 0); // later registrations win
    EXPECT_EQ(defaults.stringForKey("passcode_hint"), QStringLiteral("hint"));

    // A stored value hides the registered one, even when it is false; a stored false is not the
    // same as no value.
    defaults.setBool(false, "AutoBackupEnabled");
    EXPECT_FALSE(defaults.boolForKey("AutoBackupEnabled"));
    // The representation joins both layers, with the stored value on top.
    EXPECT_EQ(defaults.dictionaryRepresentation().value("AutoBackupEnabled"), QVariant(false));
    EXPECT_EQ(defaults.dictionaryRepresentation().value("passcode_hint"), QVariant(QStringLiteral("hint")));

    // Removing takes away the stored value only, so the registered true shows through again.
    defaults.removeObjectForKey("AutoBackupEnabled");
    EXPECT_TRUE(defaults.boolForKey("AutoBackupEnabled"));
    // Stores a value over the registered text first, so that the removal on the next line has
    // something to remove.
    defaults.setInteger(5, "passcode_hint");
    EXPECT_TRUE(defaults.setObject(QVariant(), "passcode_hint")); // an empty value removes
    EXPECT_EQ(defaults.stringForKey("passcode_hint"), QStringLiteral("hint"));

    // The registration domain lives only in memory.
    defaults.setInteger(3, "stored");
    ASSERT_TRUE(defaults.synchronize());
    // Opened while the first instance still lives. It sees the stored key through the file, but
    // none of the registered ones.
    UserDefaults other(path);
    EXPECT_FALSE(other.objectForKey("passcode_hint").isValid());
    EXPECT_EQ(other.integerForKey("stored"), 3);
    EXPECT_TRUE(other.registeredDefaults().isEmpty());
}

TEST(UserDefaults, TypedGettersConvertLikeSettingsReaders)
{
    QTemporaryDir dir;
    UserDefaults d(dir.filePath(QStringLiteral("defaults.ini")));
    // The values are registered rather than stored, so the getters meet the types exactly as given
    // here, without a trip through the file.
    d.registerDefaults({{"s-yes", "YES"},   {"s-true", "true"}, {"s-no", "no"},      {"s-zero", "000"},
                        {"s-num", "0012x"}, {"s-neg", "-3.5e1 apples"}, {"i-5", 5},  {"d-0", 0.0},
                        {"d-2.7", 2.7},     {"b-true", true},   {"date", QDateTime::fromSecsSinceEpoch(5, Qt::UTC)},
                        {"list", QStringList{"a"}}, {"map", QVariantMap{{"k", 1}}}, {"data", QByteArray("d")}});
    EXPECT_TRUE(d.boolForKey("s-yes"));
    EXPECT_TRUE(d.boolForKey("s-true"));
    EXPECT_FALSE(d.boolForKey("s-no"));
    // Text that is a number counts by its value: "000" is 0 and so false, while "0012x" starts
    // with 12 and is true.
    EXPECT_FALSE(d.boolForKey("s-zero"));
    EXPECT_TRUE(d.boolForKey("s-num"));
    EXPECT_TRUE(d.boolForKey("i-5"));
    EXPECT_FALSE(d.boolForKey("d-0"));
    EXPECT_FALSE(d.boolForKey("missing"));
    // A type with no sensible truth value gives false, the same as a missing key.
    EXPECT_FALSE(d.boolForKey("list"));

    EXPECT_EQ(d.integerForKey("s-num"), 12);
    // The integer getter stops at the first character that is not a digit, so "-3.5e1 apples"
    // gives -3. The double getter reads the whole number, -3.5 times 10, and ignores only the text
    // after it.
    EXPECT_EQ(d.integerForKey("s-neg"), -3);
    // The fraction is cut off, not rounded: 2.7 gives 2.
    EXPECT_EQ(d.integerForKey("d-2.7"), 2);
    EXPECT_EQ(d.integerForKey("b-true"), 1);
    EXPECT_EQ(d.integerForKey("missing"), 0);
    EXPECT_EQ(d.integerForKey("date"), 0);
    EXPECT_DOUBLE_EQ(d.doubleForKey("s-neg"), -35.0);
    EXPECT_DOUBLE_EQ(d.doubleForKey("i-5"), 5.0);

    EXPECT_EQ(d.stringForKey("i-5"), QStringLiteral("5"));
    EXPECT_EQ(d.stringForKey("d-2.7"), QStringLiteral("2.7"));
    // A null string, not merely an empty one, lets a caller tell "no text here" from stored empty
    // text.
    EXPECT_TRUE(d.stringForKey("list").isNull());
    EXPECT_TRUE(d.stringForKey("missing").isNull());

    EXPECT_EQ(d.dateForKey("date"), QDateTime::fromSecsSinceEpoch(5, Qt::UTC));
    // Text is not parsed into dates or bytes; a value of another type gives a null result.
    EXPECT_TRUE(d.dateForKey("s-yes").isNull());
    EXPECT_EQ(d.dataForKey("data"), QByteArray("d"));
    EXPECT_TRUE(d.dataForKey("s-yes").isNull());
    // A string list is handed out as a list of variants, so callers deal with one list type.
    EXPECT_EQ(d.arrayForKey("list"), QVariantList{QStringLiteral("a")});
    EXPECT_TRUE(d.arrayForKey("map").isEmpty());
    EXPECT_EQ(d.dictionaryForKey("map"), (QVariantMap{{"k", 1}}));
    EXPECT_TRUE(d.dictionaryForKey("list").isEmpty());
}

TEST(UserDefaults, RefusesWhatItCannotStoreAndKeysStayApart)
{
    QTemporaryDir dir;
    UserDefaults d(dir.filePath(QStringLiteral("defaults.ini")));
    d.setInteger(1, "a");
    // In ini settings a slash commonly makes a group, and removing "a" could then take the whole
    // group "a" along. The two keys must stay independent.
    d.setInteger(2, "a/b");
    QDError error;
    EXPECT_FALSE(d.setObject(QPoint(1, 2), "a", &error));
    EXPECT_FALSE(error.isNull());
    // The refused value did not replace the old one.
    EXPECT_EQ(d.integerForKey("a"), 1);
    EXPECT_FALSE(d.setObject(1, QString(), &error));
    EXPECT_EQ(error.code(), UserDefaults::InvalidKeyError);

    d.removeObjectForKey("a"); // must not take "a/b" with it
    EXPECT_FALSE(d.objectForKey("a").isValid());
    EXPECT_EQ(d.integerForKey("a/b"), 2);

    // A file that cannot be written is reported, not taken for success.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    UserDefaults unwritable(dir.filePath(QStringLiteral("blocker/defaults.ini")));
    bool written = true;
    // The lambda runs off the window's thread so that setObject waits for the write and returns
    // false when it fails.
    std::thread([&] { written = unwritable.setObject(1, "a", &error); }).join();
    EXPECT_FALSE(written) << "a write off the window's thread says at once that it failed";
    EXPECT_EQ(error.code(), UserDefaults::FileWriteError);
    // Cleared so that the code left by the worker cannot pass for the result of synchronize below.
    error = QDError();
    EXPECT_TRUE(unwritable.setObject(2, "b", &error)) << "the window's thread does not wait for the write";
    // The new value is held in memory and answers reads, although the file could not be written.
    EXPECT_EQ(unwritable.integerForKey("b"), 2);
    EXPECT_FALSE(unwritable.synchronize(&error)) << "the failed write is reported when asked for";
    EXPECT_EQ(error.code(), UserDefaults::FileWriteError);
}

TEST(UserDefaults, HandEditedValuesReadAsText)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.ini"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Lines as a person might type them, without the type marks the store writes itself.
    f.write("[General]\nplain=hello\nnumber=42\nbroken=a:!!!notbase64\n");
    f.close();
    UserDefaults d(path);
    EXPECT_EQ(d.objectForKey("plain"), QVariant(QStringLiteral("hello")));
    // Stored as the text "42"; the integer getter converts it when asked.
    EXPECT_EQ(d.integerForKey("number"), 42);
    // The text begins like an encoded value but does not decode. It comes back whole, with the
    // "a:" included, and is neither dropped nor cut.
    EXPECT_EQ(d.objectForKey("broken"), QVariant(QStringLiteral("a:!!!notbase64")));
}

TEST(UserDefaults, StandardInstanceLivesInTheConfigHome)
{
    quendel::test::TempHome home;
    // Drops any shared instance set up earlier, so that the next call makes one whose path follows
    // the temporary home.
    UserDefaults::setStandardUserDefaults(nullptr);
    const auto defaults = UserDefaults::standardUserDefaults();
    // Repeated calls must give the same object; two instances on one file would each hold their
    // own values.
    EXPECT_EQ(defaults, UserDefaults::standardUserDefaults());
    EXPECT_EQ(defaults->filePath(), home.configHome() + QStringLiteral("/Quendel/Quendel.ini"));
    defaults->setObject(QStringLiteral("v"), "CloudKitLastUpdateKey");
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_TRUE(QFileInfo::exists(defaults->filePath()));

    auto replacement = std::make_shared<UserDefaults>(home.path() + QStringLiteral("/other.ini"));
    UserDefaults::setStandardUserDefaults(replacement);
    EXPECT_EQ(UserDefaults::standardUserDefaults(), replacement);
    // Puts the shared slot back to empty, so a later test does not get an instance whose file lies
    // in this removed folder.
    UserDefaults::setStandardUserDefaults(nullptr);
}

TEST(UserDefaults, ConcurrentReadersAndWriters)
{
    QTemporaryDir dir;
    UserDefaults d(dir.filePath(QStringLiteral("defaults.ini")));
    d.registerDefaults({{"shared", 0}});
    std::vector<std::thread> threads;
    // Four threads write 40 keys each of their own, 160 in all, and one key in common, while also
    // reading single values and the whole representation.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&d, t] {
            for (int i = 0; i < 40; ++i) {
                d.setInteger(i, QStringLiteral("t%1-%2").arg(t).arg(i));
                d.setInteger(i, QStringLiteral("shared"));
                (void)d.integerForKey(QStringLiteral("shared"));
                (void)d.dictionaryRepresentation();
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // Read after the joins, so a lost update would show as a wrong number for its key.
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(d.integerForKey(QStringLiteral("t%1-%2").arg(t).arg(i)), i);
    }
    // Every thread writes 0 to 39 to this key in rising order. Whichever write comes last overall
    // is also the last of its own thread, so the result is 39 in any interleaving.
    EXPECT_EQ(d.integerForKey("shared"), 39);
}

// A defaults file holding "before" = 1, whose later writes a slow disk holds.
struct DefaultsOnASlowDisk
{
    // The members are built from top to bottom: path needs dir, and d needs path. On destruction
    // disk goes before d, so the tests take the hook off d while both still exist.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.ini"));
    UserDefaults d{path};
    quendel::test::SlowDisk disk;

    DefaultsOnASlowDisk()
    {
        d.setInteger(1, "before");
        // EXPECT rather than ASSERT, which GoogleTest does not allow in a constructor. The value
        // has to be in the file before the hook is set; otherwise this first write would be held
        // as well.
        EXPECT_TRUE(d.synchronize());
        d.setBeforeWriteHookForTesting(disk.hook());
    }
};

// Values a run may lose to a crash are left to the writer on any thread: the worker that sets them goes on while
// the disk is still busy with them, reads answer the new values at once, and the file gets them all the same.
TEST(UserDefaults, AWriteLeftForLaterHoldsNoThreadAndStillReachesTheFile)
{
    DefaultsOnASlowDisk slow;
    UserDefaults &d = slow.d;
    quendel::test::SlowDisk &disk = slow.disk;
    const QString &path = slow.path;
    // Atomic because the worker sets it while this thread polls it.
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        // A single call adds one key and removes another, so both kinds of change have to pass
        // through the delayed write.
        EXPECT_TRUE(d.setObjectsLater({{QStringLiteral("kept"), QVariantList{QStringLiteral("a"), QStringLiteral("b")}},
                                       {QStringLiteral("before"), QVariant()}}));
        returned = true;
    });
    // Makes sure the write is really stuck in the disk before the worker is judged; without it the
    // worker could return before any write had begun.
    disk.waitForAWrite();
    // The disk holds its write for three seconds unless released: a caller that waited for it is still inside.
    for (int i = 0; i < 200 && !returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(returned.load()) << "the worker waited for the disk";
    // Read while the disk still holds the write, so the answers can only come from memory.
    EXPECT_EQ(d.arrayForKey("kept"), (QVariantList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_FALSE(d.objectForKey("before").isValid());
    // Released before the join, so that the test does not sit out the rest of the hold.
    disk.released = true;
    worker.join();
    // The hook comes off first, so synchronize and anything written later go straight to the file.
    d.setBeforeWriteHookForTesting({});
    ASSERT_TRUE(d.synchronize());
    UserDefaults reopened(path);
    EXPECT_EQ(reopened.arrayForKey("kept"), (QVariantList{QStringLiteral("a"), QStringLiteral("b")}));
    // The removal has to reach the file too, not just the added key.
    EXPECT_FALSE(reopened.objectForKey("before").isValid());
}

// A slow disk (a busy machine's fsync can take seconds) is the writer's to wait for, never the window's: a
// setting changed on the window's thread, or read there while a worker writes the file, answers at once.
TEST(UserDefaults, TheWindowsThreadNeverWaitsForTheDisk)
{
    struct Case {
        const char *name;
        bool workerWrites; // a worker writes while the window's thread reads; else the window's thread writes
    };
    for (const Case &c : {Case{"a write on the window's thread", false},
                          Case{"a read on the window's thread during a worker's write", true}}) {
        SCOPED_TRACE(c.name);
        DefaultsOnASlowDisk slow;
        UserDefaults &d = slow.d;
        quendel::test::SlowDisk &disk = slow.disk;
        const QString &path = slow.path;
        std::thread worker;
        if (c.workerWrites) {
            // Off the window's thread setInteger waits for its write, so the worker stays inside
            // this call until the disk is released.
            worker = std::thread([&] { d.setInteger(2, "by the worker"); });
            // The read below has to fall in the middle of the worker's write, or it would prove
            // nothing.
            disk.waitForAWrite();
        }
        QElapsedTimer timer;
        // Started after the wait for the worker's write, so only the calls on this thread are
        // measured.
        timer.start();
        if (!c.workerWrites)
            d.setBool(true, "from the window");
        // Inside the timed stretch in both cases. After a write from this thread it also shows
        // that the pending write does not block the next read.
        const qint64 before = d.integerForKey("before");
        const qint64 elapsed = timer.elapsed();
        // Comes before the join and before the checks, as the worker cannot finish while the disk
        // is held.
        disk.released = true;
        // In the first case no thread was started, and joining an empty std::thread would throw.
        if (worker.joinable())
            worker.join();
        EXPECT_EQ(before, 1);
        // One second leaves room for a busy machine and is still well below the three seconds a
        // waiting caller would need.
        EXPECT_LT(elapsed, 1000) << "the window's thread waited for the disk";
        // What the window changed still reaches the file.
        d.setBeforeWriteHookForTesting({});
        ASSERT_TRUE(d.synchronize());
        // A new instance reads the file, so these checks cover what was written and not what d
        // holds in memory.
        UserDefaults reopened(path);
        EXPECT_EQ(reopened.integerForKey("before"), 1);
        if (c.workerWrites)
            EXPECT_EQ(reopened.integerForKey("by the worker"), 2);
        else
            EXPECT_TRUE(reopened.boolForKey("from the window"));
    }
}
