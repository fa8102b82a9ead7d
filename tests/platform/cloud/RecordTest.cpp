/*
 * Checks the value types behind cloud records: zone and record identifiers, references, field
 * values and the records that hold them. The tests build their values in memory and compare what
 * goes in with what comes out, so no cloud service is opened. The system field tests follow a
 * record through encodeSystemFields() to bytes and back through fromEncodedSystemFields(), then
 * feed the decoder cut, altered and foreign bytes. PrivateZone and sampleRecord() are the shared
 * starting points, and a test that changes a sample works on its own copy.
 */
#include "platform/cloud/Record.h"
#include "platform/core/DateComponents.h"
#include "platform/core/KeyedArchive.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

using namespace platform::cloud;
using platform::core::KeyedArchive;
using platform::core::QDError;

namespace {

// The owner is left out, so this zone belongs to CurrentUserOwnerName. The RecordID test relies on
// that when it builds an equal zone from the name alone.
const RecordZoneID PrivateZone(QStringLiteral("PrivateZone"));

// Returns a fresh record with a type, a zoned identifier and a change tag, but no fields and no
// parent. Two calls must give equal records, and setting the tag must not count as a changed key:
// the tests below start from both facts.
Record sampleRecord()
{
    Record record(QStringLiteral("Log"), RecordID(QStringLiteral("Log.1234"), PrivateZone));
    record.setRecordChangeTag(QStringLiteral("tag-7"));
    return record;
}

} // namespace

TEST(RecordZoneIDTest, NullZonesAreEqualAndNamedZonesCompareBothParts)
{
    EXPECT_TRUE(RecordZoneID().isNull());
    // An owner without a zone name does not make a distinct zone: the result equals the default
    // one.
    EXPECT_EQ(RecordZoneID(), RecordZoneID(QString(), QStringLiteral("someone")));
    // The one-argument form fills in CurrentUserOwnerName, so it equals the form that spells it
    // out, while the same name under another owner is a different zone.
    EXPECT_EQ(RecordZoneID(QStringLiteral("Z")), RecordZoneID(QStringLiteral("Z"), RecordZoneID::CurrentUserOwnerName));
    EXPECT_NE(RecordZoneID(QStringLiteral("Z")), RecordZoneID(QStringLiteral("Z"), QStringLiteral("other")));
    EXPECT_NE(RecordZoneID(QStringLiteral("Z")), RecordZoneID());
}

TEST(RecordIDTest, ANameAloneDiffersFromTheSameNameInAZone)
{
    const RecordID bare(QStringLiteral("Person.A"));
    const RecordID zoned(QStringLiteral("Person.A"), PrivateZone);
    EXPECT_FALSE(bare.hasZone());
    EXPECT_TRUE(zoned.hasZone());
    EXPECT_NE(bare, zoned);
    EXPECT_EQ(zoned, RecordID(QStringLiteral("Person.A"), RecordZoneID(QStringLiteral("PrivateZone"))));
    // Equal identifiers must hash alike, or a QHash or QSet would miss a key that is in it. The
    // second identifier is built separately, so the hash has to come from the contents.
    EXPECT_EQ(qHash(zoned), qHash(RecordID(QStringLiteral("Person.A"), PrivateZone)));
}

TEST(ReferenceTest, CarriesItsActionAndTarget)
{
    // Both references point at the same record and differ in their action alone, so the inequality
    // below shows that the action takes part in the comparison.
    const Reference none(RecordID(QStringLiteral("Person.A")));
    const Reference owned(RecordID(QStringLiteral("Person.A")), Reference::Action::DeleteSelf);
    EXPECT_EQ(none.action(), Reference::Action::None);
    EXPECT_EQ(owned.action(), Reference::Action::DeleteSelf);
    EXPECT_NE(none, owned);
    EXPECT_TRUE(Reference().isNull());
}

TEST(FieldValueTest, EveryKindReadsBackAsItWasWritten)
{
    // The 123 milliseconds are there to be lost: a value cut to whole seconds would fail the date
    // comparisons below.
    const QDateTime when = QDateTime::fromString(QStringLiteral("2024-05-06T07:08:09.123Z"), Qt::ISODateWithMs);
    const Reference ref(RecordID(QStringLiteral("Person.A")));
    const QString assetPath = QStringLiteral("/tmp/picture.jpg");

    EXPECT_EQ(FieldValue(QStringLiteral("note")).toString(), QStringLiteral("note"));
    // 1 << 40 does not fit in 32 bits. Its low 32 bits are all zero, so a path through a 32-bit
    // int would read back as 0.
    EXPECT_EQ(FieldValue(qint64(1) << 40).toInteger(), qint64(1) << 40);
    // A bool is stored as an integer, true as 1, and the table for fromVariant() expects the same
    // kind.
    EXPECT_EQ(FieldValue(true).toInteger(), 1);
    EXPECT_DOUBLE_EQ(FieldValue(2.5).toDouble(), 2.5);
    EXPECT_EQ(FieldValue(when).toDate(), when);
    // The explicit length of 3 is needed because the data starts with a zero byte. Without it
    // QByteArray would stop there, and the test would compare two empty arrays.
    EXPECT_EQ(FieldValue(QByteArray("\0\1\2", 3)).toBytes(), QByteArray("\0\1\2", 3));
    EXPECT_EQ(FieldValue(ref).toReference(), ref);
    EXPECT_EQ(FieldValue(Asset(QUrl::fromLocalFile(assetPath))).toAsset().localFilePath(), assetPath);
    EXPECT_EQ(FieldValue(Location(48.5, -2.25)).toLocation(), Location(48.5, -2.25));
    // The same reference appears twice on purpose: a list keeps duplicates, so its size stays 2.
    EXPECT_EQ(FieldValue(ReferenceList{ref, ref}).toReferenceList().size(), 2);
    // The expected list stands in extra parentheses because the preprocessor would otherwise split
    // the macro's arguments at the comma inside the braces.
    EXPECT_EQ(FieldValue(QStringList{QStringLiteral("a"), QStringLiteral("b")}).toStringList(),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(FieldValue(QList<qint64>{1, 2}).toIntegerList(), (QList<qint64>{1, 2}));
    EXPECT_EQ(FieldValue(QList<double>{0.5}).toDoubleList(), (QList<double>{0.5}));
    EXPECT_EQ(FieldValue(QList<QDateTime>{when}).toDateList(), (QList<QDateTime>{when}));

    // An integer reads as a double, and a field of another kind as the empty value.
    EXPECT_DOUBLE_EQ(FieldValue(3).toDouble(), 3.0);
    // Numbers are not turned into text: the integer 3 gives a null string, not "3".
    EXPECT_TRUE(FieldValue(3).toString().isNull());
    EXPECT_TRUE(FieldValue(QStringLiteral("x")).toReference().isNull());
}

TEST(FieldValueTest, EmptyValuesAreNullButAnEmptyStringIsAValue)
{
    // A default QString is null, whereas QStringLiteral("") further down is empty but not null.
    // The kind of the field hangs on that difference, so code that tests isEmpty() instead of
    // isNull() would lose empty strings. QByteArray follows the same rule.
    EXPECT_TRUE(FieldValue(QString()).isNull());
    EXPECT_TRUE(FieldValue(QDateTime()).isNull());
    EXPECT_TRUE(FieldValue(QByteArray()).isNull());
    EXPECT_TRUE(FieldValue(Reference()).isNull());
    EXPECT_TRUE(FieldValue(Asset()).isNull());
    EXPECT_EQ(FieldValue(QStringLiteral("")).kind(), FieldValue::Kind::String);
    EXPECT_EQ(FieldValue(QByteArray("")).kind(), FieldValue::Kind::Bytes);
    // An empty list is a value; the one who sets a field decides whether "empty" means "remove".
    EXPECT_EQ(FieldValue(ReferenceList{}).kind(), FieldValue::Kind::ReferenceList);
}

TEST(FieldValueTest, DatesAreKeptInUtcAtMillisecondPrecision)
{
    // 03:04:05.678 at an offset of 3600 seconds is 02:04:05.678 in UTC.
    const QDateTime local = QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 678), Qt::OffsetFromUTC, 3600);
    const FieldValue value(local);
    // The time spec needs its own check, because QDateTime compares instants: the next comparison
    // would also hold if the local offset had been kept.
    EXPECT_EQ(value.toDate().timeSpec(), Qt::UTC);
    EXPECT_EQ(value.toDate(), local);
}

// Two outcomes must stay apart. An empty input such as an invalid QVariant is accepted and gives a
// value of kind Null, while a type that cannot be stored gives no value at all.
TEST(FieldValueTest, FromVariantTakesStoredKindsAndRefusesOthers)
{
    struct Case
    {
        const char *name;
        QVariant input;
        std::optional<FieldValue::Kind> kind; // nullopt: refused
    };
    // The huge unsigned row is 2^63 = 9223372036854775808, one more than the largest qint64, so it
    // must be refused instead of wrapping to a negative number. The date row may use the current
    // time because the loop compares kinds, not values.
    const Case cases[] = {
        {"invalid", QVariant(), FieldValue::Kind::Null},
        {"null string", QVariant(QString()), FieldValue::Kind::Null},
        {"string", QVariant(QStringLiteral("x")), FieldValue::Kind::String},
        {"bool", QVariant(true), FieldValue::Kind::Integer},
        {"int", QVariant(7), FieldValue::Kind::Integer},
        {"long long", QVariant(qint64(7)), FieldValue::Kind::Integer},
        {"huge unsigned", QVariant(quint64(1) << 63), std::nullopt},
        {"double", QVariant(1.5), FieldValue::Kind::Double},
        {"date", QVariant(QDateTime::currentDateTimeUtc()), FieldValue::Kind::Date},
        {"invalid date", QVariant(QDateTime()), FieldValue::Kind::Null},
        {"bytes", QVariant(QByteArray("x")), FieldValue::Kind::Bytes},
        {"string list", QVariant(QStringList{QStringLiteral("a")}), FieldValue::Kind::StringList},
        {"reference", QVariant::fromValue(Reference(RecordID(QStringLiteral("A.1")))), FieldValue::Kind::Reference},
        {"location", QVariant::fromValue(Location(1, 2)), FieldValue::Kind::Location},
        {"map", QVariant(QVariantMap{{QStringLiteral("a"), 1}}), std::nullopt},
        {"date components", platform::core::DateComponents().toVariant(), std::nullopt},
        {"null marker", platform::core::nullMarker(), std::nullopt},
    };
    for (const Case &c : cases) {
        // Adds the row's name to the message of a failure inside this iteration.
        SCOPED_TRACE(c.name);
        const std::optional<FieldValue> value = FieldValue::fromVariant(c.input);
        // Past this line both optionals are set or both are empty, so a set value makes it valid
        // to dereference c.kind too. A mismatch ends the whole test, and later rows do not run.
        ASSERT_EQ(value.has_value(), c.kind.has_value());
        if (value) {
            EXPECT_EQ(value->kind(), *c.kind);
        }
    }
}

TEST(RecordTest, SettingAndRemovingFieldsTracksChangedKeys)
{
    Record record = sampleRecord();
    EXPECT_TRUE(record.changedKeys().isEmpty());
    record.setValue(QStringLiteral("logNote"), QStringLiteral("hello"));
    record.setValue(QStringLiteral("logFlags"), 3);
    // Setting a null value on a key the record does not have creates no field, yet the key is
    // noted as changed.
    record.setValue(QStringLiteral("gone"), FieldValue());
    // Keys come back sorted, not in the order of setting: logNote was set first but is listed
    // after logFlags.
    EXPECT_EQ(record.allKeys(), (QStringList{QStringLiteral("logFlags"), QStringLiteral("logNote")}));
    EXPECT_EQ(record.changedKeys(),
              (QStringList{QStringLiteral("gone"), QStringLiteral("logFlags"), QStringLiteral("logNote")}));
    EXPECT_FALSE(record.hasField(QStringLiteral("gone")));

    record.removeValue(QStringLiteral("logFlags"));
    EXPECT_FALSE(record.hasField(QStringLiteral("logFlags")));
    EXPECT_TRUE(record.value(QStringLiteral("logFlags")).isNull());
    // Removing a field leaves its key among the changed ones, so that the removal itself can be
    // noticed. A missing field then reads as a null value.
    EXPECT_TRUE(record.changedKeys().contains(QStringLiteral("logFlags")));

    // Clearing forgets which keys changed and leaves the field values alone.
    record.clearChangedKeys();
    EXPECT_TRUE(record.changedKeys().isEmpty());
    EXPECT_EQ(record.value(QStringLiteral("logNote")).toString(), QStringLiteral("hello"));
}

TEST(RecordTest, ParentIsOptional)
{
    Record record = sampleRecord();
    EXPECT_FALSE(record.parent().has_value());
    const Reference team(RecordID(QStringLiteral("Team.1"), PrivateZone));
    record.setParent(team);
    ASSERT_TRUE(record.parent().has_value());
    EXPECT_EQ(*record.parent(), team);
}

TEST(RecordSystemFieldsTest, RoundTripKeepsTypeIdentifierZoneAndTagButNoFields)
{
    struct Case
    {
        const char *name;
        Record record;
    };
    // Fields and a parent are given here so that the checks after decoding can show both were left
    // out of the encoding.
    Record withFields = sampleRecord();
    withFields.setValue(QStringLiteral("logNote"), QStringLiteral("secret"));
    withFields.setParent(Reference(RecordID(QStringLiteral("Team.1"))));
    Record noZone(QStringLiteral("Person"), RecordID(QStringLiteral("Person.X")));
    Record otherOwner(
        QStringLiteral("Images"),
        RecordID(QStringLiteral("Images.Y"), RecordZoneID(QStringLiteral("Shared"), QStringLiteral("_abc"))));
    otherOwner.setRecordChangeTag(QStringLiteral("9"));
    const Case cases[] = {{"zoned with tag", sampleRecord()},
                          {"fields and parent dropped", withFields},
                          {"no zone, no tag", noZone},
                          {"other owner", otherOwner}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray data = c.record.encodeSystemFields();
        ASSERT_FALSE(data.isEmpty());
        // The error starts out filled, so the isNull() check proves that a successful decode
        // clears what an earlier call left behind.
        QDError error(QStringLiteral("stale"), 1);
        const Record back = Record::fromEncodedSystemFields(data, &error);
        EXPECT_TRUE(error.isNull());
        ASSERT_FALSE(back.isNull());
        // The parts are compared one by one because the whole records may differ: the row with
        // fields and a parent comes back without them.
        EXPECT_EQ(back.recordType(), c.record.recordType());
        EXPECT_EQ(back.recordID(), c.record.recordID());
        EXPECT_EQ(back.recordChangeTag(), c.record.recordChangeTag());
        EXPECT_TRUE(back.allKeys().isEmpty());
        // A decoded record must not look edited: nothing in it counts as changed.
        EXPECT_TRUE(back.changedKeys().isEmpty());
        EXPECT_FALSE(back.parent().has_value());
    }
}

TEST(RecordSystemFieldsTest, TheArchiveIsTheMapStoresAlreadyHold)
{
    // Every store holds its records' system fields as the archive of this map: the bytes must not move.
    const auto archived = [](const Record &record) {
        // Builds the expected map by hand from the record's getters, apart from the encoder, so
        // that a renamed key or a changed layout in encodeSystemFields() shows up as different
        // bytes.
        QVariantMap map{{QStringLiteral("kind"), QStringLiteral("QDCloudRecordSystemFields")},
                        {QStringLiteral("version"), qint64(1)},
                        {QStringLiteral("recordType"), record.recordType()},
                        {QStringLiteral("recordName"), record.recordID().recordName()}};
        // Zone name and owner go in together or not at all. The decoder refuses a zone name
        // without an owner, as the damage table below checks.
        if (record.recordID().hasZone()) {
            map.insert(QStringLiteral("zoneName"), record.recordID().zoneID().zoneName());
            map.insert(QStringLiteral("ownerName"), record.recordID().zoneID().ownerName());
        }
        // A record without a tag has no changeTag key, rather than one with an empty string.
        if (!record.recordChangeTag().isEmpty())
            map.insert(QStringLiteral("changeTag"), record.recordChangeTag());
        return KeyedArchive::archive(map);
    };
    Record untagged(QStringLiteral("Person"), RecordID(QStringLiteral("Person.1"), PrivateZone));
    // Name, zone, owner and tag each hold characters outside ASCII, so the way text is turned into
    // bytes is compared as well.
    Record foreign(QStringLiteral("Person"),
                   RecordID(QStringLiteral("Person.\u00e9t\u00e9"), RecordZoneID(QStringLiteral("Zone \u2603"),
                                                                               QStringLiteral("_\u00fc"))));
    foreign.setRecordChangeTag(QStringLiteral("\u00df"));
    Record otherOwner(
        QStringLiteral("Images"),
        RecordID(QStringLiteral("Images.Y"), RecordZoneID(QStringLiteral("Shared"), QStringLiteral("_abc"))));
    otherOwner.setRecordChangeTag(QStringLiteral("9"));
    for (const Record &record : {sampleRecord(), untagged, foreign, otherOwner,
                                 Record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.X")))}) {
        SCOPED_TRACE(record.recordID().recordName().toStdString());
        // Compared as hex so that a failure prints readable digits instead of raw bytes.
        EXPECT_EQ(record.encodeSystemFields().toHex(), archived(record).toHex());
    }
    // One pinned, so that a change to both ways at once is seen too.
    EXPECT_EQ(Record(QStringLiteral("P"), RecordID(QStringLiteral("P.1"))).encodeSystemFields().toHex(),
              QByteArray("51444b410100" "0e04"
                         "046b696e64" "0719" "5144436c6f75645265636f726453797374656d4669656c6473"
                         "0a7265636f72644e616d65" "0703" "502e31"
                         "0a7265636f726454797065" "0701" "50"
                         "0776657273696f6e" "040100000000000000"));
}

TEST(RecordSystemFieldsTest, NullRecordEncodesToNothing)
{
    // Empty bytes do not decode again: the table below expects SystemFieldsNotAnArchiveError for
    // them, so a null record has no round trip.
    EXPECT_TRUE(Record().encodeSystemFields().isEmpty());
}

TEST(RecordSystemFieldsTest, DamagedOrForeignDataGivesAnErrorAndANullRecord)
{
    const QByteArray good = sampleRecord().encodeSystemFields();
    // The base for the maps below lacks just the record name. Each copy then gets one flaw of its
    // own: a name of the wrong type, a version of 2, or a zone name without its owner. That way a
    // refusal can be traced to that flaw.
    QVariantMap noName{{QStringLiteral("kind"), QStringLiteral("QDCloudRecordSystemFields")},
                       {QStringLiteral("version"), 1},
                       {QStringLiteral("recordType"), QStringLiteral("Log")}};
    QVariantMap wrongTypes = noName;
    wrongTypes.insert(QStringLiteral("recordName"), 42);
    QVariantMap newer = noName;
    newer.insert(QStringLiteral("recordName"), QStringLiteral("Log.1"));
    newer.insert(QStringLiteral("version"), 2);
    QVariantMap zoneWithoutOwner = noName;
    zoneWithoutOwner.insert(QStringLiteral("recordName"), QStringLiteral("Log.1"));
    zoneWithoutOwner.insert(QStringLiteral("zoneName"), QStringLiteral("Z"));

    struct Case
    {
        const char *name;
        QByteArray data;
        qint64 code;
    };
    // The two codes separate two stages. Bytes that do not parse as one whole archive, including
    // good bytes with 3 cut off or 2 added, are not an archive. Bytes that do parse but hold
    // something other than a complete system field map are malformed.
    const Case cases[] = {
        {"empty", QByteArray(), Record::SystemFieldsNotAnArchiveError},
        {"text", QByteArray("not an archive at all"), Record::SystemFieldsNotAnArchiveError},
        {"truncated", good.left(good.size() - 3), Record::SystemFieldsNotAnArchiveError},
        {"trailing bytes", good + QByteArray("xx"), Record::SystemFieldsNotAnArchiveError},
        {"archived string", KeyedArchive::archive(QStringLiteral("Log.1")), Record::SystemFieldsMalformedError},
        {"other dictionary", KeyedArchive::archive(QVariantMap{{QStringLiteral("changedKeys"), QStringList()}}),
         Record::SystemFieldsMalformedError},
        {"no record name", KeyedArchive::archive(noName), Record::SystemFieldsMalformedError},
        {"record name not a string", KeyedArchive::archive(wrongTypes), Record::SystemFieldsMalformedError},
        {"newer layout", KeyedArchive::archive(newer), Record::SystemFieldsMalformedError},
        {"zone without owner", KeyedArchive::archive(zoneWithoutOwner), Record::SystemFieldsMalformedError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new error for each row, so a code left by the previous row cannot pass for this one's.
        QDError error;
        const Record back = Record::fromEncodedSystemFields(c.data, &error);
        EXPECT_TRUE(back.isNull());
        EXPECT_EQ(error.domain(), QuendelCloudKitErrorDomain);
        EXPECT_EQ(error.code(), c.code);
    }
}

TEST(RecordSystemFieldsTest, RandomDamageNeverCrashes)
{
    const QByteArray good = sampleRecord().encodeSystemFields();
    // The fixed seed gives the same damage on each run, so a failing round can be repeated.
    QRandomGenerator random(20240506);
    for (int round = 0; round < 2000; ++round) {
        QByteArray damaged = good;
        // bounded(4) yields 0 to 3, so one to four bytes are overwritten. A new byte may happen to
        // equal the old one, and a round can therefore leave the data intact, which is why a
        // successful decode is allowed.
        const int flips = 1 + int(random.bounded(4));
        for (int i = 0; i < flips; ++i)
            damaged[int(random.bounded(damaged.size()))] = char(random.bounded(256));
        // About one round in four is also cut to between 0 and size - 1 bytes. The cut comes after
        // the overwriting, which needs a non-empty array to pick a position from.
        if (random.bounded(4) == 0)
            damaged.truncate(int(random.bounded(damaged.size())));
        const Record back = Record::fromEncodedSystemFields(damaged);
        // Whatever survives must still be a well-formed record.
        if (!back.isNull()) {
            // Decoding may succeed on altered text, but a record without a type or a name must not
            // come out of it.
            EXPECT_FALSE(back.recordType().isEmpty());
            EXPECT_FALSE(back.recordID().recordName().isEmpty());
        }
    }
}

TEST(RecordTest, EqualityComparesFieldsAndSystemFields)
{
    // Both start equal, then one thing changes at a time: a field on one side breaks equality, the
    // same field on the other restores it, and a different change tag breaks it again although the
    // fields agree.
    Record a = sampleRecord();
    Record b = sampleRecord();
    a.setValue(QStringLiteral("logNote"), QStringLiteral("x"));
    EXPECT_NE(a, b);
    b.setValue(QStringLiteral("logNote"), QStringLiteral("x"));
    EXPECT_EQ(a, b);
    b.setRecordChangeTag(QStringLiteral("other"));
    EXPECT_NE(a, b);
}
