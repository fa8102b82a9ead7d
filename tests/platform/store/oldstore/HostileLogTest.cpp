// Anyone who can write the shared folder can put a log there. Whatever it holds, the importer neither
// crashes nor lets it damage a record: values of another type than the model's, an identity changed, a clock
// far ahead of this computer's are refused with the reason, and the store keeps what it held.

#include "SharedStoreFixture.h"

#include "platform/core/Clock.h"
#include "platform/store/TransactionLog.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <limits>

using namespace sharedtest;

namespace {

// A whole log around any body: the outer map with the body's right checksum.
QByteArray wrapBody(const QByteArray &body)
{
    QByteArray out;
    QCborStreamWriter writer(&out);
    writer.startMap(4);
    writer.append(QLatin1String("format"));
    writer.append(TransactionLog::FormatName);
    writer.append(QLatin1String("version"));
    writer.append(qint64(TransactionLog::FormatVersion));
    writer.append(QLatin1String("blake2b256"));
    writer.append(QCryptographicHash::hash(body, QCryptographicHash::Blake2b_256));
    writer.append(QLatin1String("body"));
    writer.append(body);
    writer.endMap();
    return out;
}

// A CBOR text header that claims 2^62 bytes, with none of them there.
QByteArray hugeTextHeader()
{
    return QByteArray::fromHex("7b4000000000000000");
}

bool putLog(const QString &folder, qint64 number, const QByteArray &bytes)
{
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + TransactionLog::fileName(number));
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

TransactionLog logOf(qint64 number, std::vector<TransactionLogEntry> entries)
{
    TransactionLog log;
    log.device = QStringLiteral("devZ");
    log.contentName = kContentName;
    log.number = number;
    log.entries = std::move(entries);
    return log;
}

qint64 nowClock(qint64 plusMs = 0)
{
    return (platform::core::Clock::now().toMSecsSinceEpoch() + plusMs) << 16;
}

} // namespace

// A size read from a log's bytes is never taken as what to allocate: a text or byte string that claims more
// bytes than the log has is damage, wherever it stands.
TEST(HostileLogTest, ASizeClaimedBeyondTheBytesIsDamageNotAnAllocation)
{
    const QByteArray huge = hugeTextHeader();
    const struct
    {
        const char *where;
        QByteArray body;
    } cases[] = {
        {"a key of the body", QByteArray::fromHex("a1") + huge},
        {"the device", QByteArray::fromHex("a166") + "device" + huge},
        {"an entry's entity",
         QByteArray::fromHex("a167") + "entries" + QByteArray::fromHex("81a166") + "entity" + huge},
        {"an entry's key", QByteArray::fromHex("a167") + "entries" + QByteArray::fromHex("81a1") + huge},
        {"an entry's values",
         QByteArray::fromHex("a167") + "entries" + QByteArray::fromHex("81a166") + "values" + QByteArray::fromHex("a1")
             + huge},
        {"a byte string", QByteArray::fromHex("a166") + "device" + QByteArray::fromHex("5b4000000000000000")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        for (const auto form : {TransactionLog::ValuesForm::Map, TransactionLog::ValuesForm::Encoded}) {
            QString problem;
            EXPECT_FALSE(TransactionLog::decode(wrapBody(c.body), &problem, form));
            EXPECT_FALSE(problem.isEmpty());
        }
    }
    // The outer map too: a checksum or body that claims more than there is.
    for (const char *outer : {"a16a626c616b653262323536", "a164626f6479"}) {
        QString problem;
        EXPECT_FALSE(TransactionLog::decode(QByteArray::fromHex(outer) + QByteArray::fromHex("5b4000000000000000"), &problem));
        EXPECT_FALSE(problem.isEmpty());
    }
}

// The same log in a peer's folder: the store opens and imports around it, and says which file it left alone.
TEST_F(SharedStoreTest, ALogClaimingAHugeTextLeavesEveryStartWorking)
{
    ASSERT_TRUE(putLog(logsFolder(QStringLiteral("devZ")), 1,
                       wrapBody(QByteArray::fromHex("a1") + hugeTextHeader())));
    for (int start = 0; start < 2; ++start) {
        auto b = openDevice(QStringLiteral("devB"), m_data.path() + QStringLiteral("/b.sqlite"));
        ASSERT_TRUE(b);
        const UbiquitousImportReport report = b->importLogs();
        EXPECT_EQ(report.logsApplied, 0);
        EXPECT_EQ(report.foreignFiles, 1);
        ASSERT_EQ(report.problems.size(), 1);
        EXPECT_TRUE(report.problems.first().contains(QStringLiteral("0000000001.qdlog")));
    }
}

// Values that the model cannot hold as they are, and a change of a record's identity, refuse the whole log;
// the record keeps every value it had, and the report names the log and the reason.
TEST_F(SharedStoreTest, ALogWithValuesOfAnotherTypeOrAnotherIdentityIsRefusedWhole)
{
    TransactionLogEntry insert{TransactionLogEntry::Kind::Insert, QStringLiteral("Person"), QStringLiteral("p1"),
                               nowClock(), QStringLiteral("devZ"), {}};
    insert.values.insert(QStringLiteral("cloudKitID"), QStringLiteral("p1"));
    insert.values.insert(QStringLiteral("name"), QStringLiteral("Ada"));
    insert.values.insert(QStringLiteral("note"), QStringLiteral("a note"));
    insert.values.insert(QStringLiteral("age"), qint64(36));
    insert.values.insert(QStringLiteral("favourite"), true);
    ASSERT_TRUE(putLog(logsFolder(QStringLiteral("devZ")), 1, logOf(1, {insert}).encode()));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(b);
    ASSERT_EQ(b->importLogs().logsApplied, 1);

    const struct
    {
        const char *property;
        QCborValue value;
    } cases[] = {
        {"name", qint64(7)},
        {"note", QByteArray("bytes")},
        {"favourite", QStringLiteral("yes")},
        {"favourite", qint64(1)},
        {"age", QStringLiteral("36")},
        {"age", 2.75},
        {"born", 1.0e3},
        {"name", QCborMap{{QStringLiteral("k"), 1}}},
        {"cloudKitID", QStringLiteral("Person.STOLEN")},
        {"cloudKitID", qint64(1)},
        {"groups", qint64(5)},
    };
    qint64 number = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.property);
        TransactionLogEntry update{TransactionLogEntry::Kind::Update, QStringLiteral("Person"), QStringLiteral("p1"),
                                   nowClock(++number), QStringLiteral("devZ"), {}};
        update.values.insert(QLatin1String(c.property), c.value);
        // A right value beside it is refused with the rest: a log is taken whole or not at all.
        update.values.insert(QStringLiteral("score"), 9.5);
        ASSERT_TRUE(putLog(logsFolder(QStringLiteral("devZ")), number, logOf(number, {update}).encode()));
        b->main->reset();
        QDError error;
        const UbiquitousImportReport report = b->ubiquity().importNow(false, &error);
        EXPECT_EQ(report.logsApplied, 0);
        EXPECT_EQ(report.refusedLogs, 1);
        ASSERT_FALSE(report.problems.isEmpty());
        EXPECT_TRUE(report.problems.last().contains(TransactionLog::fileName(number))) << qPrintable(report.problems.last());
        EXPECT_TRUE(report.problems.last().contains(QLatin1String(c.property))) << qPrintable(report.problems.last());
        ManagedObject *person = recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1"));
        ASSERT_NE(person, nullptr);
        EXPECT_EQ(person->value(QStringLiteral("name")).toString(), QStringLiteral("Ada"));
        EXPECT_EQ(person->value(QStringLiteral("note")).toString(), QStringLiteral("a note"));
        EXPECT_EQ(person->value(QStringLiteral("age")).toLongLong(), 36);
        EXPECT_TRUE(person->value(QStringLiteral("favourite")).toBool());
        EXPECT_FALSE(person->value(QStringLiteral("score")).isValid());
        EXPECT_EQ(recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("Person.STOLEN")), nullptr);
        QFile::remove(logsFolder(QStringLiteral("devZ")) + QLatin1Char('/') + TransactionLog::fileName(number));
    }
}

// A clock read from a log is bounded: one far ahead of this computer's (up to the largest there is) is
// refused and said, this computer's own clock does not follow it, and a later edit here still wins elsewhere.
TEST_F(SharedStoreTest, AClockFarAheadIsRefusedAndTheLocalClockStaysItsOwn)
{
    auto a = openDevice(QStringLiteral("devA"));
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(a && b);
    insertPerson(a->main, QStringLiteral("p1"), QStringLiteral("Ada"));
    ASSERT_TRUE(a->save());
    ASSERT_EQ(b->importLogs().logsApplied, 1);

    const qint64 clocks[] = {std::numeric_limits<qint64>::max(), nowClock(20LL * 365 * 86'400'000), -5};
    qint64 number = 0;
    for (const qint64 clock : clocks) {
        SCOPED_TRACE(clock);
        TransactionLogEntry update{TransactionLogEntry::Kind::Update, QStringLiteral("Person"), QStringLiteral("p1"),
                                   clock, QStringLiteral("devZ"), {}};
        update.values.insert(QStringLiteral("note"), QStringLiteral("from Z"));
        ++number;
        ASSERT_TRUE(putLog(logsFolder(QStringLiteral("devZ")), number, logOf(number, {update}).encode()));
        b->main->reset();
        QDError error;
        const UbiquitousImportReport report = b->ubiquity().importNow(false, &error);
        EXPECT_EQ(report.logsApplied, 0);
        EXPECT_EQ(report.refusedLogs, 1);
        ASSERT_FALSE(report.problems.isEmpty());
        EXPECT_TRUE(report.problems.last().contains(QStringLiteral("clock"))) << qPrintable(report.problems.last());
        EXPECT_LT(b->ubiquity().clock().last(), nowClock(86'400'000));
        QFile::remove(logsFolder(QStringLiteral("devZ")) + QLatin1Char('/') + TransactionLog::fileName(number));
    }
    // B's own edit still reaches A.
    b->main->reset();
    recordWithIdentity(b->main, QStringLiteral("Person"), QStringLiteral("p1"))->setValue(QStringLiteral("note"), QStringLiteral("B's note"));
    ASSERT_TRUE(b->save());
    a->main->reset();
    a->importLogs();
    EXPECT_EQ(recordWithIdentity(a->main, QStringLiteral("Person"), QStringLiteral("p1"))->value(QStringLiteral("note")).toString(),
              QStringLiteral("B's note"));
}

// A clock a year ahead is a computer whose clock is wrong, not an attack: its logs are taken.
TEST_F(SharedStoreTest, AClockAYearAheadIsStillTaken)
{
    auto b = openDevice(QStringLiteral("devB"));
    ASSERT_TRUE(b);
    TransactionLogEntry insert{TransactionLogEntry::Kind::Insert, QStringLiteral("Person"), QStringLiteral("p1"),
                               nowClock(366LL * 86'400'000), QStringLiteral("devZ"), {}};
    insert.values.insert(QStringLiteral("cloudKitID"), QStringLiteral("p1"));
    insert.values.insert(QStringLiteral("name"), QStringLiteral("Ada"));
    ASSERT_TRUE(putLog(logsFolder(QStringLiteral("devZ")), 1, logOf(1, {insert}).encode()));
    EXPECT_EQ(b->importLogs().logsApplied, 1);
}

TEST(HostileLogTest, TheClockNeverWrapsAround)
{
    HybridLogicalClock clock;
    clock.observe(std::numeric_limits<qint64>::max());
    const qint64 before = clock.last();
    EXPECT_GE(clock.tick(), before);
    EXPECT_GT(clock.tick(), 0);
}
