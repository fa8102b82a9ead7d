/*
 * Tests the log format from both sides: logs built in memory are encoded and read back, and bytes
 * assembled by hand with Qt's CBOR classes, or kept as hex literals, are held against the writer
 * and given to the reader. The assembled logs share one layout, an outer map whose body is a byte
 * string with its BLAKE2b-256 hash beside it. A refused log is recognised by the text left in the
 * problem string as well as by the empty result. File names, writing to a folder and the hybrid
 * clock have tests of their own.
 */
#include "platform/core/Clock.h"
#include "platform/store/TransactionLog.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace platform::store;

namespace {

// An insert and a delete with successive clock values, 5 * 65536 = 327680 and 327681. The last
// test compares the encoding of this log with stored bytes, so a field changed here fails that
// test even if the encoder is untouched.
TransactionLog sampleLog()
{
    TransactionLog log;
    log.device = QStringLiteral("devA");
    log.contentName = QStringLiteral("iCloudData");
    log.number = 7;
    TransactionLogEntry insert{TransactionLogEntry::Kind::Insert, QStringLiteral("Person"), QStringLiteral("p1"),
                               qint64(5) << 16, QStringLiteral("devA"), {}};
    insert.values.insert(QStringLiteral("name"), QStringLiteral("Ada <b>"));
    // A key that was dropped would read back as undefined, for which isNull() is false, so this
    // value proves that a null is written and kept.
    insert.values.insert(QStringLiteral("note"), QCborValue(QCborValue::Null));
    log.entries.push_back(insert);
    log.entries.push_back({TransactionLogEntry::Kind::Delete, QStringLiteral("Phone"), QStringLiteral("f1"),
                           (qint64(5) << 16) + 1, QStringLiteral("devA"), {}});
    return log;
}

} // namespace

// Encodes and decodes the sample, then damages copies of the same bytes in one way each. Decoding
// must fail and also give the right reason, since a refusal for another cause would leave the
// intended check untested.
TEST(TransactionLogTest, RoundTripsAndRefusesDamagedOrUnknownFiles)
{
    const TransactionLog log = sampleLog();
    const QByteArray bytes = log.encode();
    QString problem;
    const auto back = TransactionLog::decode(bytes, &problem);
    // Stops the test on failure, because the lines below dereference the result. The assertion on
    // the size does the same before entries are taken by index.
    ASSERT_TRUE(back) << qPrintable(problem);
    EXPECT_EQ(back->device, log.device);
    EXPECT_EQ(back->number, 7);
    ASSERT_EQ(back->entries.size(), 2u);
    EXPECT_EQ(back->entries[0].kind, TransactionLogEntry::Kind::Insert);
    EXPECT_EQ(back->entries[0].values.value(QStringLiteral("name")).toString(), QStringLiteral("Ada <b>"));
    EXPECT_TRUE(back->entries[0].values.value(QStringLiteral("note")).isNull());
    EXPECT_EQ(back->entries[1].kind, TransactionLogEntry::Kind::Delete);
    EXPECT_EQ(back->entries[1].clock, (qint64(5) << 16) + 1);

    // A body changed on the way, a newer format, and bytes that are no log at all.
    QCborMap outer = QCborValue::fromCbor(bytes).toMap();
    QByteArray body = outer.value(QStringLiteral("body")).toByteArray();
    // The body ends with the device of its last entry, devA, so the byte changed is the v: 0x76 ^
    // 0x20 = 0x56, which gives deVA. That is still well-formed CBOR with readable text, and the
    // checksum is what has to give the change away.
    body[body.size() - 2] = char(body[body.size() - 2] ^ 0x20);
    QCborMap tampered = outer;
    // Inserting under a key that exists replaces its value, so the old checksum now stands beside
    // the new body.
    tampered.insert(QStringLiteral("body"), body);
    QCborMap newer = outer;
    // Body and checksum still agree here, so the refusal has to come from the version number.
    newer.insert(QStringLiteral("version"), 2);
    // Each case names a part of the expected message, which leaves the rest of the wording free to
    // change. Half of the bytes ends inside the outer map and is reported like plain text or an
    // empty file, not as a checksum error.
    const struct
    {
        const char *what;
        QByteArray bytes;
        const char *problem;
    } cases[] = {
        {"tampered", tampered.toCborValue().toCbor(), "checksum"},
        {"newer version", newer.toCborValue().toCbor(), "version 2"},
        {"text", QByteArray("hello, not a log"), "not a transaction log"},
        {"empty", QByteArray(), "not a transaction log"},
        {"truncated", bytes.left(bytes.size() / 2), "not a transaction log"},
    };
    for (const auto &c : cases) {
        QString why;
        EXPECT_FALSE(TransactionLog::decode(c.bytes, &why)) << c.what;
        EXPECT_TRUE(why.contains(QLatin1String(c.problem))) << c.what << ": " << qPrintable(why);
    }
}

// Covers both directions: the name made for a number and the kind read off a name found in a
// folder. Numbers are padded to ten digits, so names sorted as text are also in number order up to
// 9,999,999,999.
TEST(TransactionLogTest, FileNamesTellLogsFromEverythingElse)
{
    EXPECT_EQ(TransactionLog::fileName(42), QStringLiteral("0000000042.qdlog"));
    // A leading dot makes .DS_Store Hidden, yet .0000000042.qdlog.tmp is Partial, so the dot must
    // not decide before the partial form is recognised. A copy mark between number and suffix
    // makes a name Conflicted, while -3.qdlog has the suffix without a number in the expected form
    // and is Foreign.
    const struct
    {
        const char *name;
        LogFileKind kind;
    } cases[] = {
        {"0000000042.qdlog", LogFileKind::Log},
        {".0000000042.qdlog.tmp", LogFileKind::Partial},
        {"0000000042.qdlog.part", LogFileKind::Partial},
        {".DS_Store", LogFileKind::Hidden},
        {"0000000042 (Ada's conflicted copy 2026-12-11).qdlog", LogFileKind::Conflicted},
        {"0000000042 (1).qdlog", LogFileKind::Conflicted},
        {"0000000042.sync-conflict-20261211-101010-ABCDEFG.qdlog", LogFileKind::Conflicted},
        {"notes.txt", LogFileKind::Foreign},
        {"-3.qdlog", LogFileKind::Foreign},
    };
    for (const auto &c : cases)
        EXPECT_EQ(classifyLogFileName(QString::fromUtf8(c.name)), c.kind) << c.name;
}

// The folder lies two levels below the temporary directory and does not exist yet, so writeFile
// has to create the path as well as the file.
TEST(TransactionLogTest, WritesWholeFilesOnly)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/logs/devA");
    QString problem;
    ASSERT_TRUE(TransactionLog::writeFile(folder, 3, sampleLog().encode(), &problem)) << qPrintable(problem);
    // Hidden files are listed too, because a leftover working file such as .0000000003.qdlog.tmp
    // would otherwise go unseen. One entry, under the final name, is what may remain.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("0000000003.qdlog")});
}

// Time stands still here unless the test sets it, which makes ties and steps back exact. The
// checks are expectations, not assertions, so a failure does not return early and the last line
// still runs.
TEST(TransactionLogTest, ClockNeverGoesBackAndStaysAheadOfWhatItSaw)
{
    auto manual = std::make_shared<platform::core::ManualClock>();
    platform::core::Clock::setCurrent(manual);
    HybridLogicalClock clock;
    const qint64 first = clock.tick();
    // The time has not moved, so the increase has to come from the clock's own counting.
    const qint64 second = clock.tick(); // same millisecond
    EXPECT_GT(second, first);
    manual->set(manual->utcNow().addSecs(-3600)); // the user set the clock back
    // The time now lies an hour below the last value handed out, so the next one must be built on
    // that value and not on the time alone.
    EXPECT_GT(clock.tick(), second);
    // The milliseconds sit above the low 16 bits, so ten seconds add 10,000 * 65,536 =
    // 655,360,000. With the manual clock an hour back, neither the time nor a few counts would
    // reach this value; the next tick passes it because observe() took it in.
    const qint64 remote = first + (qint64(10'000) << 16); // another machine ten seconds ahead
    clock.observe(remote);
    EXPECT_GT(clock.tick(), remote);
    // The current clock is shared by the whole process, so the manual one is taken out before
    // other tests run.
    platform::core::Clock::setCurrent(nullptr);
}

// The bytes other machines read: the log as a tree of CBOR maps, in the order the fields have always had.
// The writer must give these exact bytes, every kind of value included.
TEST(TransactionLogTest, TheWrittenBytesAreThoseOfTheTreeForm)
{
    // The sample brings a text, a null and a delete. The update added below brings the other kinds
    // of value, and the last insert an empty map of values.
    TransactionLog log = sampleLog();
    // Integers take different widths in CBOR: this clock, past 2^62, needs eight bytes, the
    // sample's 327680 needs four, and the 1 of the last entry fits into the head byte.
    TransactionLogEntry update{TransactionLogEntry::Kind::Update, QStringLiteral("Person"), QStringLiteral("p2"),
                               (qint64(1) << 62) + 3, QStringLiteral("devA"), {}};
    // CBOR stores a negative integer as -1 - n under a type of its own, here with n = 41.
    update.values.insert(QStringLiteral("age"), qint64(-42));
    update.values.insert(QStringLiteral("score"), 2.5);
    update.values.insert(QStringLiteral("favourite"), true);
    // The length is passed because the first byte is zero and would end a C string.
    update.values.insert(QStringLiteral("photo"), QByteArray("\x00\xff", 2));
    update.values.insert(QStringLiteral("groups"), QCborArray{QStringLiteral("g1"), QStringLiteral("g2")});
    update.values.insert(QStringLiteral("person"), QCborValue(QCborValue::Null));
    // A CBOR text is measured in UTF-8 bytes, here 1 + 1 + 2 + 1 + 4 = 9, while the QString holds
    // 6 units. A writer that took the length from the QString would fail on this value.
    update.values.insert(QStringLiteral("name"), QStringLiteral("Zoë 🙂"));
    log.entries.push_back(update);
    log.entries.push_back({TransactionLogEntry::Kind::Insert, QStringLiteral("Group"), QStringLiteral("g3"), 1,
                           QStringLiteral("devA"), {}});

    // Builds the expected bytes without encode(): the entries first, then the body, then the outer
    // map. QCborMap keeps the order of insertion, so the order of these calls is the order of the
    // fields in the bytes, and moving one changes what is expected.
    QCborArray list;
    for (const TransactionLogEntry &entry : log.entries) {
        QCborMap map;
        map.insert(QStringLiteral("kind"), entry.kind == TransactionLogEntry::Kind::Insert ? QStringLiteral("insert")
                                           : entry.kind == TransactionLogEntry::Kind::Update ? QStringLiteral("update")
                                                                                             : QStringLiteral("delete"));
        map.insert(QStringLiteral("entity"), entry.entity);
        map.insert(QStringLiteral("id"), entry.identity);
        map.insert(QStringLiteral("clock"), entry.clock);
        map.insert(QStringLiteral("device"), entry.device);
        // A delete has no values key at all, whereas an insert without values, such as g3, has the
        // key with an empty map.
        if (entry.kind != TransactionLogEntry::Kind::Delete)
            map.insert(QStringLiteral("values"), entry.values);
        list.append(map);
    }
    QCborMap body;
    body.insert(QStringLiteral("device"), log.device);
    body.insert(QStringLiteral("content"), log.contentName);
    body.insert(QStringLiteral("number"), log.number);
    body.insert(QStringLiteral("entries"), list);
    // The body is serialised on its own and stored as a byte string, so that the hash covers exact
    // bytes and can be checked without encoding anything again.
    const QByteArray bodyBytes = body.toCborValue().toCbor();
    QCborMap outer;
    outer.insert(QStringLiteral("format"), TransactionLog::FormatName);
    outer.insert(QStringLiteral("version"), TransactionLog::FormatVersion);
    outer.insert(QStringLiteral("blake2b256"), QCryptographicHash::hash(bodyBytes, QCryptographicHash::Blake2b_256));
    outer.insert(QStringLiteral("body"), bodyBytes);

    // Compared as hex text so that a failure prints something readable. Format name and version
    // come from the class's constants on this side, so their values are not pinned here; the
    // stored bytes in the last two tests do that.
    EXPECT_EQ(log.encode().toHex().toStdString(), outer.toCborValue().toCbor().toHex().toStdString());
}

// Logs from other writers: fields in another order, fields this program does not know, and entries it must
// refuse. The reader takes what the format says and nothing else.
TEST(TransactionLogTest, ReadsFieldsInAnyOrderAndRefusesBadEntries)
{
    // Wraps entries in a complete log whose checksum is right for them, so a refusal has to come
    // from the entries. The outer map puts the body before version and format in either case;
    // reversed also turns the body around, so that the entries come before the log's number and
    // device.
    auto logWith = [](const QCborArray &entries, bool reversed) {
        QCborMap body;
        if (reversed) {
            body.insert(QStringLiteral("entries"), entries);
            // An unknown field the reader must skip, like extra in the outer map and future in
            // each entry. This one holds a map, so the nested value has to be passed over whole.
            body.insert(QStringLiteral("later"), QCborMap{{QStringLiteral("x"), 1}});
            body.insert(QStringLiteral("number"), 9);
            body.insert(QStringLiteral("content"), QStringLiteral("iCloudData"));
            body.insert(QStringLiteral("device"), QStringLiteral("devB"));
        } else {
            body.insert(QStringLiteral("device"), QStringLiteral("devB"));
            body.insert(QStringLiteral("content"), QStringLiteral("iCloudData"));
            body.insert(QStringLiteral("number"), 9);
            body.insert(QStringLiteral("entries"), entries);
        }
        const QByteArray bodyBytes = body.toCborValue().toCbor();
        QCborMap outer;
        outer.insert(QStringLiteral("body"), bodyBytes);
        outer.insert(QStringLiteral("blake2b256"), QCryptographicHash::hash(bodyBytes, QCryptographicHash::Blake2b_256));
        outer.insert(QStringLiteral("extra"), QCborArray{1, 2});
        outer.insert(QStringLiteral("version"), TransactionLog::FormatVersion);
        outer.insert(QStringLiteral("format"), TransactionLog::FormatName);
        return outer.toCborValue().toCbor();
    };
    // Puts kind last and values first, so a reader going through the fields in order meets the
    // values before it knows what sort of change they belong to.
    auto entry = [](const QString &kind, const QString &entity, const QString &identity) {
        QCborMap map;
        map.insert(QStringLiteral("values"), QCborMap{{QStringLiteral("name"), QStringLiteral("Ada")}});
        map.insert(QStringLiteral("device"), QStringLiteral("devB"));
        map.insert(QStringLiteral("clock"), 77);
        map.insert(QStringLiteral("future"), QStringLiteral("ignored"));
        map.insert(QStringLiteral("id"), identity);
        map.insert(QStringLiteral("entity"), entity);
        map.insert(QStringLiteral("kind"), kind);
        return map;
    };

    for (bool reversed : {false, true}) {
        QString problem;
        const auto log = TransactionLog::decode(
            logWith({entry(QStringLiteral("update"), QStringLiteral("Person"), QStringLiteral("p1"))}, reversed), &problem);
        ASSERT_TRUE(log) << qPrintable(problem);
        EXPECT_EQ(log->device, QStringLiteral("devB"));
        EXPECT_EQ(log->contentName, QStringLiteral("iCloudData"));
        EXPECT_EQ(log->number, 9);
        ASSERT_EQ(log->entries.size(), 1u);
        EXPECT_EQ(log->entries[0].kind, TransactionLogEntry::Kind::Update);
        EXPECT_EQ(log->entries[0].clock, 77);
        EXPECT_EQ(log->entries[0].identity, QStringLiteral("p1"));
        EXPECT_EQ(log->entries[0].values.value(QStringLiteral("name")).toString(), QStringLiteral("Ada"));
    }
    // One bad entry refuses the whole log. An entry that is no map has no kind and is reported as
    // such, and a missing identity shares the message of a missing entity. The delete shows that
    // the identity is required even where the values do not matter.
    const struct
    {
        const char *what;
        QCborArray entries;
        const char *problem;
    } refused[] = {
        {"unknown kind", {entry(QStringLiteral("merge"), QStringLiteral("Person"), QStringLiteral("p1"))}, "unknown change kind"},
        {"no entity", {entry(QStringLiteral("insert"), QString(), QStringLiteral("p1"))}, "without entity"},
        {"no identity", {entry(QStringLiteral("delete"), QStringLiteral("Person"), QString())}, "without entity"},
        {"not a map", {QCborValue(5)}, "unknown change kind"},
    };
    for (const auto &c : refused) {
        QString problem;
        EXPECT_FALSE(TransactionLog::decode(logWith(c.entries, false), &problem)) << c.what;
        EXPECT_TRUE(problem.contains(QLatin1String(c.problem))) << c.what << ": " << qPrintable(problem);
    }
}

// Read either way, a log hands over the same values (as a map, or as that map's bytes for the importer), and a
// text anywhere in it that is no UTF-8 (a value, deep in one, an entity, a device) makes it damaged both ways.
TEST(TransactionLogTest, BothFormsReadTheSameValuesAndRefuseTextsThatAreNoUtf8)
{
    // "ZZ" marks the text to spoil: its bytes become no UTF-8 before the checksum is taken.
    auto logBytes = [](const QString &spoiled) {
        auto text = [&](const char *name, const QString &plain) { return spoiled == QLatin1String(name) ? QStringLiteral("ZZ") : plain; };
        QCborMap values{{QStringLiteral("name"), text("value", QStringLiteral("Ada"))},
                        {QStringLiteral("groups"), QCborArray{QStringLiteral("g1"), QCborMap{{QStringLiteral("k"), text("deep", QStringLiteral("v"))}}}},
                        {QStringLiteral("age"), -36}};
        QCborMap entry{{QStringLiteral("kind"), QStringLiteral("insert")},
                       {QStringLiteral("entity"), text("entity", QStringLiteral("Person"))},
                       {QStringLiteral("id"), QStringLiteral("p1")},
                       {QStringLiteral("clock"), 77},
                       {QStringLiteral("device"), text("device", QStringLiteral("devB"))},
                       {QStringLiteral("values"), values}};
        QCborMap body{{QStringLiteral("device"), QStringLiteral("devB")},
                      {QStringLiteral("content"), QStringLiteral("iCloudData")},
                      {QStringLiteral("number"), 9},
                      {QStringLiteral("entries"), QCborArray{entry, entry}}};
        QByteArray bodyBytes = body.toCborValue().toCbor();
        // 0x62 is the CBOR head of a text of two bytes. Replacing ZZ by two other bytes keeps the
        // lengths in the body right, so the structure still parses and the text alone is bad: 0xff
        // and 0xfe do not occur in UTF-8. Both entries are changed.
        bodyBytes.replace(QByteArray("\x62ZZ", 3), QByteArray("\x62\xff\xfe", 3));
        QCborMap outer{{QStringLiteral("format"), TransactionLog::FormatName},
                       {QStringLiteral("version"), TransactionLog::FormatVersion},
                       {QStringLiteral("blake2b256"), QCryptographicHash::hash(bodyBytes, QCryptographicHash::Blake2b_256)},
                       {QStringLiteral("body"), bodyBytes}};
        return outer.toCborValue().toCbor();
    };

    QString problem;
    const auto asMap = TransactionLog::decode(logBytes({}), &problem);
    ASSERT_TRUE(asMap) << qPrintable(problem);
    const auto encoded = TransactionLog::decode(logBytes({}), &problem, TransactionLog::ValuesForm::Encoded);
    ASSERT_TRUE(encoded) << qPrintable(problem);
    ASSERT_EQ(encoded->entries.size(), 2u);
    // In the Encoded form the map stays empty and the values wait as bytes in encodedValues.
    // Parsing those bytes must give the map that the other form has read.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(encoded->entries[i].values.isEmpty());
        EXPECT_EQ(encoded->entries[i].entity, QStringLiteral("Person"));
        EXPECT_EQ(encoded->entries[i].device, QStringLiteral("devB"));
        EXPECT_EQ(QCborValue::fromCbor(encoded->entries[i].encodedValues).toMap(), asMap->entries[i].values);
        // Without this count, two empty maps would pass as equal above.
        EXPECT_EQ(asMap->entries[i].values.size(), 3);
    }

    // The checksum is right in these logs, so the texts themselves must be checked. In the Encoded
    // form that includes texts inside the bytes handed over, which must not be left for their
    // later reader to find. The device spoiled is the entry's; the body's own stays devB.
    for (const char *spoiled : {"value", "deep", "entity", "device"}) {
        for (const auto form : {TransactionLog::ValuesForm::Map, TransactionLog::ValuesForm::Encoded}) {
            problem.clear();
            EXPECT_FALSE(TransactionLog::decode(logBytes(QLatin1String(spoiled)), &problem, form)) << spoiled;
            EXPECT_EQ(problem, QStringLiteral("damaged body")) << spoiled;
        }
    }
}

// A log as the program has written it since the format's first version, byte for byte: it stays readable,
// and the program still writes the very same bytes for the same changes.
TEST(TransactionLogTest, ALogOfTheFirstVersionStillReadsAndIsWrittenTheSame)
{
    // A literal does not depend on encode() or its constants. Replacing it to suit a changed
    // encoder would make the test agree with a format that existing logs do not have.
    const QByteArray written = QByteArray::fromHex(
        "a466666f726d6174755175656e64656c5472616e73616374696f6e4c6f676776657273696f6e016a626c616b653262323536"
        "582073469d665683eafddfafd22fdb182ecccbfcf34ed2f8b6b038767ca326cba3dc64626f647959012da466646576696365"
        "646465764167636f6e74656e746a69436c6f756444617461666e756d6265720c67656e747269657383a6646b696e6466696e"
        "7365727466656e7469747966506572736f6e62696462703165636c6f636b1b018bcfe5680000016664657669636564646576"
        "416676616c756573a5646e616d65645a6fc3ab6361676518246570686f746f4200ff6667726f75707381626731646e6f7465"
        "f6a6646b696e646675706461746566656e7469747966506572736f6e62696462703165636c6f636b1b018bcfe56800000266"
        "64657669636564646576416676616c756573a16573636f7265fb4004000000000000a5646b696e646664656c65746566656e"
        "746974796550686f6e6562696462663165636c6f636b1b018bcfe568000003666465766963656464657641");
    QString problem;
    const auto log = TransactionLog::decode(written, &problem);
    ASSERT_TRUE(log) << qPrintable(problem);
    EXPECT_EQ(log->device, QStringLiteral("devA"));
    EXPECT_EQ(log->contentName, QStringLiteral("iCloudData"));
    EXPECT_EQ(log->number, 12);
    ASSERT_EQ(log->entries.size(), 3u);
    const TransactionLogEntry &insert = log->entries[0];
    EXPECT_EQ(insert.kind, TransactionLogEntry::Kind::Insert);
    EXPECT_EQ(insert.entity, QStringLiteral("Person"));
    EXPECT_EQ(insert.identity, QStringLiteral("p1"));
    // 1,700,000,000,000 ms shifted by 16 bits, plus a count of 1. The delete below has the same
    // milliseconds and a count of 3, so the low bits tell the two apart.
    EXPECT_EQ(insert.clock, (qint64(1700000000000) << 16) + 1);
    EXPECT_EQ(insert.device, QStringLiteral("devA"));
    EXPECT_EQ(insert.values.value(QStringLiteral("name")).toString(), QStringLiteral("Zoë"));
    EXPECT_EQ(insert.values.value(QStringLiteral("age")).toInteger(), 36);
    EXPECT_EQ(insert.values.value(QStringLiteral("photo")).toByteArray(), QByteArray("\x00\xff", 2));
    EXPECT_EQ(insert.values.value(QStringLiteral("groups")).toArray(), QCborArray{QStringLiteral("g1")});
    EXPECT_TRUE(insert.values.value(QStringLiteral("note")).isNull());
    EXPECT_EQ(log->entries[1].kind, TransactionLogEntry::Kind::Update);
    EXPECT_EQ(log->entries[1].values.value(QStringLiteral("score")).toDouble(), 2.5);
    EXPECT_EQ(log->entries[2].kind, TransactionLogEntry::Kind::Delete);
    EXPECT_EQ(log->entries[2].entity, QStringLiteral("Phone"));
    EXPECT_EQ(log->entries[2].clock, (qint64(1700000000000) << 16) + 3);

    // Encodes the log just decoded, so the bytes match only if reading lost nothing: the value
    // types, the null and the order of the keys inside values all have to survive.
    EXPECT_EQ(log->encode().toHex().toStdString(), written.toHex().toStdString());
}

// The bytes of a log are what every other computer reads, older programs included: the same log encodes to
// the same bytes as the programs before this one wrote, and those bytes read back as the log.
TEST(TransactionLogTest, ALogIsWrittenInTheBytesEarlierProgramsWroteAndRead)
{
    const QByteArray earlier = QByteArray::fromHex(
        "a466666f726d6174755175656e64656c5472616e73616374696f6e4c6f676776657273696f6e016a626c616b653262323536"
        "582002e1a3c1b245a85efb92d4b9e47fee8837d26f0fcd4ac3cdead9b6cc9a4dda3964626f647958bba46664657669636564"
        "6465764167636f6e74656e746a69436c6f756444617461666e756d6265720767656e747269657382a6646b696e6466696e73"
        "65727466656e7469747966506572736f6e62696462703165636c6f636b1a000500006664657669636564646576416676616c"
        "756573a2646e616d6567416461203c623e646e6f7465f6a5646b696e646664656c65746566656e746974796550686f6e6562"
        "696462663165636c6f636b1a00050001666465766963656464657641");
    // An expectation, so the test goes on to the reader if the writer fails. The reader then gets
    // the stored bytes, not freshly written ones, and is judged independently.
    EXPECT_EQ(sampleLog().encode().toHex(), earlier.toHex());
    QString problem;
    const auto back = TransactionLog::decode(earlier, &problem);
    ASSERT_TRUE(back) << qPrintable(problem);
    EXPECT_EQ(back->number, 7);
    ASSERT_EQ(back->entries.size(), 2u);
    EXPECT_EQ(back->entries[0].values.value(QStringLiteral("name")).toString(), QStringLiteral("Ada <b>"));
    EXPECT_EQ(back->entries[1].identity, QStringLiteral("f1"));
}
