/*
 * Checks that records, and the requests and results that hold them, survive being written as CBOR
 * bytes and read back, and that damaged or oversized input is refused. Good values come from one
 * sample record, while bad ones are built by hand with Qt's CBOR classes and wrapped in the outer
 * layout the field decoder reads. Field data is decoded into a record the caller has already made
 * with its type and id; the whole-record form brings those along itself. Two tests also compare
 * the written bytes with those of Qt's encoder, so a change of key order or length heads fails
 * there even when a round trip still works. The tests share no state.
 */
#include "platform/cloud/CloudError.h"
#include "platform/cloud/RecordCodec.h"

#include <QCborArray>
#include <QCborMap>
#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace platform::cloud;
using platform::core::QDError;

namespace {

// An asset decoder that refuses whatever it is given. It reports through `error`, and the empty
// Asset it returns is only a filler, so decodeFields has to look at the error to notice the
// refusal.
Asset noAsset(const QCborValue &, QDError *error)
{
    platform::core::setError(error, CloudErrors::make(InvalidArguments));
    return Asset();
}

// Holds single values and lists of several kinds, so one round trip passes through many branches
// of the codec. It has no parent and no change tag; tests that need those set them on their copy.
// Fields set here count as changed keys until something clears them.
Record sampleRecord()
{
    Record record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.1"), RecordZoneID(QStringLiteral("Z"))));
    record.setValue(QStringLiteral("s"), QStringLiteral("text"));
    record.setValue(QStringLiteral("i"), qint64(42));
    record.setValue(QStringLiteral("d"), 2.5);
    record.setValue(QStringLiteral("t"), QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
    record.setValue(QStringLiteral("b"), QByteArray("xyz"));
    record.setValue(QStringLiteral("r"), Reference(RecordID(QStringLiteral("Company.1"))));
    record.setValue(QStringLiteral("l"), Location(1.0, 2.0));
    record.setValue(QStringLiteral("rl"), ReferenceList{Reference(RecordID(QStringLiteral("G.1")))});
    record.setValue(QStringLiteral("sl"), QStringList{QStringLiteral("a")});
    record.setValue(QStringLiteral("il"), QList<qint64>{1, 2});
    record.setValue(QStringLiteral("dl"), QList<double>{0.25});
    record.setValue(QStringLiteral("tl"), QList<QDateTime>{QDateTime::fromMSecsSinceEpoch(5, Qt::UTC)});
    record.setValue(QStringLiteral("a"), Asset(QUrl::fromLocalFile(QStringLiteral("/tmp/file.bin"))));
    return record;
}

// Wraps one encoded value as {"f": {"x": value}}, the layout decodeFields expects. A good value is
// itself an array of kind and content, so [1, "abc"] is a string; the damaged cases vary that
// inner part alone.
QByteArray field(const QCborValue &value)
{
    QCborMap fields;
    fields.insert(QStringLiteral("x"), value);
    QCborMap top;
    top.insert(QStringLiteral("f"), fields);
    return top.toCborValue().toCbor();
}

// Stored fields are read by every client through a general CBOR parser: what is written must be the very bytes
// that parser writes back for the same values, and what it wrote before must read the same.
TEST(RecordCodec, WrittenBytesAreTheGeneralEncodersAndBothReadAlike)
{
    Record record = sampleRecord();
    // Too large for a four-byte CBOR integer: a negative number n is stored as -1 - n, here
    // 4999999999, which is above 4294967295 and so takes the eight-byte form.
    record.setValue(QStringLiteral("big"), qint64(-5000000000LL));
    record.setValue(QStringLiteral("empty"), QString(QStringLiteral("")));
    // CBOR counts text in UTF-8 bytes while QString counts UTF-16 units. The name is 6 units but 7
    // bytes and the value 6 units but 9 bytes, so a length head taken from QString::size() would
    // be wrong here.
    record.setValue(QStringLiteral("ü-name"), QStringLiteral("Zoë 😀"));
    record.setValue(QStringLiteral("nothing"), QByteArray(""));
    record.setParent(Reference(RecordID(QStringLiteral("Share.1"))));
    QDError error;
    const QByteArray data = RecordCodec::encodeFields(record, RecordCodec::urlAssetEncoder, &error);
    ASSERT_TRUE(error.isNull()) << error.toString().toStdString();
    const QCborValue general = QCborValue::fromCbor(data);
    EXPECT_EQ(general.toCbor(), data);

    // Another writer may spend more bytes on a length than needed: such a key reads alike.
    QByteArray longer = data;
    // The key "s" and the head of its value ["text"]: one byte of length, then the same in two.
    const QByteArray shortKey("as\x82\x01\x64" "text");
    // The search includes the head of the value because the two bytes of the key alone could also
    // turn up inside some other text.
    const qsizetype at = longer.indexOf(shortKey);
    ASSERT_GE(at, 0);
    // 0x61 holds the length 1 in the head itself; 0x78 says that the length follows in the next
    // byte. The data grows by one byte, yet nothing around it needs adjusting, since CBOR maps and
    // arrays count their entries and not their bytes.
    longer.replace(at, 2, QByteArray("\x78\x01s", 3));
    for (const QByteArray &bytes : {data, longer}) {
        Record back(record.recordType(), record.recordID());
        ASSERT_TRUE(RecordCodec::decodeFields(bytes, back, RecordCodec::urlAssetDecoder, {}, &error))
            << error.toString().toStdString();
        EXPECT_EQ(back, record);
        // Values read from storage are not local edits, so decoding must leave no key marked as
        // changed, although the record that was encoded had its keys marked.
        EXPECT_TRUE(back.changedKeys().isEmpty());
    }
}

// Covers both forms: the fields alone, read into a record prepared with type and id, and the whole
// record, which is rebuilt from its encoding.
TEST(RecordCodec, EveryKindOfValueRoundTrips)
{
    const Record record = sampleRecord();
    QDError error;
    const QByteArray data = RecordCodec::encodeFields(record, RecordCodec::urlAssetEncoder, &error);
    ASSERT_TRUE(error.isNull()) << error.toString().toStdString();
    Record back(record.recordType(), record.recordID());
    ASSERT_TRUE(RecordCodec::decodeFields(data, back, RecordCodec::urlAssetDecoder, {}, &error));
    EXPECT_EQ(back, record);
    EXPECT_TRUE(back.changedKeys().isEmpty());

    // Unlike the fields alone, the whole-record form keeps the marks of changed keys, so the
    // decoded record must report the same ones as the original instead of none.
    Record whole = record;
    whole.setRecordChangeTag(QStringLiteral("tag"));
    const std::optional<Record> decoded = RecordCodec::decodeRecord(RecordCodec::encodeRecord(whole), &error);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, whole);
    EXPECT_EQ(decoded->changedKeys(), whole.changedKeys());
}

TEST(RecordCodec, DamagedOrIllTypedValuesAreRefused)
{
    // A reference as it is stored: the name first and the action number last. In the list case it
    // stands before a bare 3, so the decoder has already met an entry in reference form when it
    // comes to the bad one.
    const QCborValue refArray = QCborArray{QStringLiteral("n"), QStringLiteral(""), QStringLiteral(""), 0};
    // Each case pairs a label, printed when a check fails, with the bytes to refuse. The truncated
    // one keeps 6 bytes, a1 61 66 a1 61 78: the outer map, the key "f", the inner map and the key
    // "x", so the input ends just where the value should begin.
    const QList<std::pair<const char *, QByteArray>> cases{
        {"empty", QByteArray()},
        {"not cbor", QByteArray("\xff\xfe\xfd", 3)},
        {"truncated", sampleRecord().isNull() ? QByteArray() : field(QCborArray{1, QStringLiteral("abc")}).left(6)},
        {"top is an array", QCborArray{1, 2}.toCborValue().toCbor()},
        {"fields not a map", QCborMap{{QStringLiteral("f"), 3}}.toCborValue().toCbor()},
        {"value not an array", field(QStringLiteral("bare"))},
        {"unknown kind", field(QCborArray{99, 1})},
        {"null kind", field(QCborArray{0, QCborValue()})},
        {"string holding an integer", field(QCborArray{1, 5})},
        {"integer holding a string", field(QCborArray{2, QStringLiteral("5")})},
        {"double holding bytes", field(QCborArray{3, QByteArray("x")})},
        {"date out of range", field(QCborArray{4, std::numeric_limits<qint64>::max()})},
        {"reference with three parts", field(QCborArray{6, QCborArray{QStringLiteral("n"), QStringLiteral(""), 0}})},
        {"reference with a bad action", field(QCborArray{6, QCborArray{QStringLiteral("n"), QStringLiteral(""), QStringLiteral(""), 7}})},
        {"reference without a name", field(QCborArray{6, QCborArray{QStringLiteral(""), QStringLiteral(""), QStringLiteral(""), 0}})},
        {"latitude past the pole", field(QCborArray{8, QCborArray{91.0, 0.0}})},
        {"location not finite", field(QCborArray{8, QCborArray{qQNaN(), 0.0}})},
        {"list with a stranger", field(QCborArray{10, QCborArray{QStringLiteral("a"), 1}})},
        {"reference list with a bad entry", field(QCborArray{9, QCborArray{refArray, 3}})},
        {"too many list items", field(QCborArray{11, [] {
                                                     QCborArray many;
                                                     // The bound is inclusive on purpose: counting from 0
                                                     // up to and including MaxListItems makes one item
                                                     // more than allowed.
                                                     for (int i = 0; i <= RecordCodec::MaxListItems; ++i)
                                                         many.append(i);
                                                     return many;
                                                 }()})},
        {"an asset the service cannot resolve", field(QCborArray{7, QStringLiteral("file:///x")})},
        {"empty field name", [] {
             // Built by hand because field() uses the name "x". The value is a well-formed string,
             // which leaves the name as the only thing to refuse.
             QCborMap fields;
             fields.insert(QStringLiteral(""), QCborArray{1, QStringLiteral("v")});
             return QCborMap{{QStringLiteral("f"), fields}}.toCborValue().toCbor();
         }()},
        {"parent damaged", QCborMap{{QStringLiteral("f"), QCborMap()}, {QStringLiteral("p"), 5}}.toCborValue().toCbor()},
        {"too large", QByteArray(RecordCodec::MaxFieldsBytes + 1, '\0')},
    };
    for (const auto &[name, data] : cases) {
        Record record(QStringLiteral("Person"), RecordID(QStringLiteral("P")));
        // A field set before decoding shows both ways a refusal could go wrong: the decoder
        // clearing the record before it fails, or adding fields it read before it met the damage.
        record.setValue(QStringLiteral("kept"), QStringLiteral("before"));
        QDError error;
        EXPECT_FALSE(RecordCodec::decodeFields(data, record, noAsset, {}, &error)) << name;
        EXPECT_FALSE(error.isNull()) << name;
        // Nothing half decoded lands in the record.
        EXPECT_EQ(record.allKeys(), QStringList{QStringLiteral("kept")}) << name;
    }
}

// Tries the limits on total bytes, number of fields and length of a name, one record for each. The
// encoder refuses by returning an empty array, so a caller must not store that result as if it
// were a record without fields.
TEST(RecordCodec, OversizedRecordsAreRefusedOnTheWayIn)
{
    Record record(QStringLiteral("Person"), RecordID(QStringLiteral("P")));
    // The content alone already fills MaxFieldsBytes; the field's name and the CBOR heads around
    // it push the encoding over the limit.
    record.setValue(QStringLiteral("big"), QByteArray(RecordCodec::MaxFieldsBytes, 'b'));
    QDError error;
    EXPECT_TRUE(RecordCodec::encodeFields(record, RecordCodec::urlAssetEncoder, &error).isEmpty());
    EXPECT_EQ(error.code(), InvalidArguments);
    Record many(QStringLiteral("Person"), RecordID(QStringLiteral("P")));
    // Runs up to and including MaxFieldCount, so the record has one field too many while each
    // value stays tiny.
    for (int i = 0; i <= RecordCodec::MaxFieldCount; ++i)
        many.setValue(QStringLiteral("f%1").arg(i), qint64(i));
    EXPECT_TRUE(RecordCodec::encodeFields(many, RecordCodec::urlAssetEncoder, &error).isEmpty());
    Record longName(QStringLiteral("Person"), RecordID(QStringLiteral("P")));
    longName.setValue(QString(RecordCodec::MaxFieldNameLength + 1, QLatin1Char('k')), qint64(1));
    EXPECT_TRUE(RecordCodec::encodeFields(longName, RecordCodec::urlAssetEncoder, &error).isEmpty());
}

// Random damage to good encodings and plain noise: the decoder answers true or false with an error, and
// never crashes, hangs or leaves a half-filled record.
TEST(RecordCodec, FuzzedInputNeverCrashesTheDecoder)
{
    // A fixed seed repeats the same generator sequence in each run, so a failing round can be
    // reproduced. Adding or removing a draw shifts the input of the rounds after it.
    QRandomGenerator random(20261210);
    QDError error;
    const QByteArray good = RecordCodec::encodeFields(sampleRecord(), RecordCodec::urlAssetEncoder, &error);
    ASSERT_FALSE(good.isEmpty());
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray data;
        // The remainder picks the kind of damage in turn, which gives 5000 of the 20000 rounds to
        // each kind.
        switch (round % 4) {
        case 0: // flip bytes
            data = good;
            // Overwrites 1 to 8 bytes. A new byte may equal the old one, so a round can leave the
            // data intact and be accepted rightly.
            for (int k = 0, n = 1 + int(random.bounded(8)); k < n; ++k)
                data[int(random.bounded(data.size()))] = char(random.bounded(256));
            break;
        case 1: // cut short
            // The length drawn is below the full size, so at least the last byte is missing, and a
            // draw of 0 gives empty input.
            data = good.left(int(random.bounded(good.size())));
            break;
        case 2: // splice a foreign chunk in
            data = good;
            // Inserts 0 to 15 copies of one random byte somewhere before the last byte; with 0
            // copies the good encoding stays as it was.
            data.insert(int(random.bounded(data.size())), QByteArray(int(random.bounded(16)), char(random.bounded(256))));
            break;
        default: // noise
            // Noise of 0 to 63 bytes. The loop below must fill it all, since resize() does not
            // initialize the bytes it adds.
            data.resize(int(random.bounded(64)));
            for (char &c : data)
                c = char(random.bounded(256));
            break;
        }
        // A new record for each round, so fields accepted in one round cannot be mistaken for
        // leftovers of a refused one.
        Record record(QStringLiteral("Person"), RecordID(QStringLiteral("P")));
        QDError decodeError;
        const bool ok = RecordCodec::decodeFields(data, record, RecordCodec::urlAssetDecoder, {}, &decodeError);
        if (ok) {
            // Counted for the check after the loop, which demands that at least one round was
            // refused.
            ++accepted;
            EXPECT_TRUE(decodeError.isNull());
        } else {
            EXPECT_FALSE(decodeError.isNull());
            EXPECT_TRUE(record.allKeys().isEmpty());
        }
        // These decoders get the same bytes but their answers are not checked, because here it
        // only matters that they return.
        QDError requestError;
        RecordCodec::decodeModifyRequest(data, &requestError);
        RecordCodec::decodeModifyResult(data, &requestError);
        RecordCodec::decodeQueryResult(data, &requestError);
    }
    // Some damage lands inside text and still decodes: that is fine, it is well-formed.
    EXPECT_LT(accepted, 20000);
}

TEST(RecordCodec, DeeplyNestedInputIsRefused)
{
    // Builds 100000 arrays, each inside the one before, with the integer 1 at the centre. The
    // bytes are complete, well-formed CBOR, but a parser that calls itself for each level without
    // a bound could use up its stack.
    QByteArray nested;
    for (int i = 0; i < 100000; ++i)
        nested.append(char(0x81)); // an array of one, again and again
    nested.append(char(0x01));
    Record record(QStringLiteral("Person"), RecordID(QStringLiteral("P")));
    QDError error;
    EXPECT_FALSE(RecordCodec::decodeFields(nested, record, noAsset, {}, &error));
}

// Compares requests and results by their meaning after a round trip, including errors nested
// inside a result.
TEST(RecordCodec, KeptRequestsAndResultsRoundTrip)
{
    ModifyRecordsRequest request;
    request.database = DatabaseScope::Private;
    request.recordsToSave = {sampleRecord()};
    request.recordIDsToDelete = {RecordID(QStringLiteral("X"), RecordZoneID(QStringLiteral("Z")))};
    request.savePolicy = SavePolicy::ChangedKeys;
    // In order: the group name, the quality of service and whether the operation is long-lived.
    request.configuration = {QStringLiteral("Modify Records Operation"), QualityOfService::UserInitiated, true};
    request.operationID = QStringLiteral("op-1");
    QDError error;
    const auto back = RecordCodec::decodeModifyRequest(RecordCodec::encodeModifyRequest(request), &error);
    ASSERT_TRUE(back) << error.toString().toStdString();
    EXPECT_EQ(back->recordsToSave, request.recordsToSave);
    EXPECT_EQ(back->recordIDsToDelete, request.recordIDsToDelete);
    EXPECT_EQ(back->savePolicy, SavePolicy::ChangedKeys);
    EXPECT_EQ(back->configuration.groupName, QStringLiteral("Modify Records Operation"));
    EXPECT_EQ(back->configuration.qualityOfService, QualityOfService::UserInitiated);

    ModifyRecordsResult result;
    result.savedRecords = {sampleRecord()};
    RecordErrors items;
    // The deepest nesting here: the result holds a partial failure, which holds an error for
    // record "Y", which in turn holds whole records. The checks below unwrap it in that order,
    // down to the server's record.
    items.insert(RecordID(QStringLiteral("Y")), CloudErrors::serverRecordChanged(sampleRecord(), sampleRecord()));
    result.error = CloudErrors::partial(items);
    const auto kept = RecordCodec::decodeModifyResult(RecordCodec::encodeModifyResult(result), &error);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->error.code(), PartialFailure);
    const QDError item = CloudErrors::recordErrors(kept->error).value(RecordID(QStringLiteral("Y")));
    EXPECT_EQ(item.code(), ServerRecordChanged);
    EXPECT_EQ(CloudErrors::serverRecord(item), sampleRecord());
}

// A kept request is written straight from the records; it must be the very bytes of the general encoder's tree,
// so that requests kept before and after read alike, whatever the records hold.
TEST(RecordCodec, KeptRequestsAreTheGeneralEncodersBytes)
{
    Record parented = sampleRecord();
    parented.setParent(Reference(RecordID(QStringLiteral("Share.1"), RecordZoneID(QStringLiteral("Z"), QStringLiteral("o")))));
    parented.setRecordChangeTag(QStringLiteral("tag-7"));
    parented.setValue(QStringLiteral("ü-name"), QStringLiteral("Zoë 😀"));
    parented.setValue(QStringLiteral("big"), qint64(-5000000000LL));
    // With its marks cleared, this record shows that a kept request does not turn unchanged fields
    // into changed ones.
    Record unchanged(QStringLiteral("Logs"), RecordID(QStringLiteral("Logs.2"), RecordZoneID(QStringLiteral("Z"))));
    unchanged.setValue(QStringLiteral("s"), QStringLiteral(""));
    unchanged.clearChangedKeys();
    const Record empty(QStringLiteral("Empty"), RecordID(QStringLiteral("Empty.3")));

    // The first pass writes a request with no records to save; the second fills that list with a
    // parented, an unchanged and a fieldless record. Database, save policy and configuration
    // differ between the passes too.
    for (const bool longLived : {false, true}) {
        ModifyRecordsRequest request;
        request.database = longLived ? DatabaseScope::Shared : DatabaseScope::Private;
        request.recordsToSave = longLived ? QList<Record>{parented, unchanged, empty} : QList<Record>{};
        request.recordIDsToDelete = {RecordID(QStringLiteral("X"), RecordZoneID(QStringLiteral("Z"), QStringLiteral("me"))),
                                     RecordID(QStringLiteral("Ünï"))};
        request.savePolicy = longLived ? SavePolicy::ChangedKeys : SavePolicy::AllKeys;
        // In the first pass the group name is a null string, as is the operation id below, and
        // both must be written just as Qt's encoder writes a null QString.
        request.configuration = {longLived ? QStringLiteral("Modify Records Operation") : QString(),
                                 QualityOfService::UserInitiated, longLived};
        request.operationID = longLived ? QStringLiteral("op-ü") : QString();

        QCborArray saves;
        for (const Record &record : std::as_const(request.recordsToSave))
            saves.append(RecordCodec::encodeRecord(record));
        QCborArray deletes;
        for (const RecordID &id : std::as_const(request.recordIDsToDelete))
            deletes.append(RecordCodec::encodeRecordID(id));
        // QCborMap keeps the order of insertion when it is encoded, so the order of these inserts
        // is part of the expected bytes. Reordering them, or the writer's keys, fails the
        // comparison even though the values are the same.
        QCborMap tree;
        tree.insert(QStringLiteral("db"), qint64(request.database));
        tree.insert(QStringLiteral("save"), saves);
        tree.insert(QStringLiteral("delete"), deletes);
        tree.insert(QStringLiteral("policy"), qint64(request.savePolicy));
        tree.insert(QStringLiteral("conf"), QCborArray{request.configuration.groupName,
                                                       qint64(request.configuration.qualityOfService), longLived});
        tree.insert(QStringLiteral("id"), request.operationID);

        const QByteArray written = RecordCodec::encodeModifyRequest(request);
        // Compared as hex text so that a failure prints readable bytes.
        EXPECT_EQ(written.toHex().toStdString(), tree.toCborValue().toCbor().toHex().toStdString());
        QDError error;
        const auto back = RecordCodec::decodeModifyRequest(written, &error);
        ASSERT_TRUE(back) << error.toString().toStdString();
        EXPECT_EQ(back->recordsToSave, request.recordsToSave);
        // Changed keys and parents are compared on their own, record by record, so a loss of
        // either shows up directly. In the first pass there are no records and the loop does
        // nothing.
        for (qsizetype i = 0; i < request.recordsToSave.size(); ++i) {
            EXPECT_EQ(back->recordsToSave[i].changedKeys(), request.recordsToSave[i].changedKeys());
            EXPECT_EQ(back->recordsToSave[i].parent(), request.recordsToSave[i].parent());
        }
        EXPECT_EQ(back->recordIDsToDelete, request.recordIDsToDelete);
        EXPECT_EQ(back->operationID, request.operationID);
        EXPECT_EQ(back->configuration.longLived, longLived);
    }
}

} // namespace
