/*
 * Checks the binary form in which KeyedArchive stores QVariant values. Values are sent through
 * archive() and unarchive() and compared by type and content, some results are pinned byte for
 * byte, and damaged input must end in an error. The two directions fail differently: archive() and
 * archiveMap() return empty bytes, unarchive() an empty optional, and each fills in a QDError when
 * given one. DateComponents, a type of the program's own carried inside QVariant, is tested at the
 * end.
 */
#include "Printers.h"

#include "platform/core/KeyedArchive.h"

#include <QDateTime>
#include <QPoint>
#include <QUrl>
#include <gtest/gtest.h>

#include <cmath>

using namespace platform::core;

namespace {

// Hour and week are set to 0 on purpose: a zero that was set must be stored, unlike a field that
// was never set.
DateComponents backupInterval()
{
    DateComponents c;
    c.setHour(0);
    c.setDay(1);
    c.setWeekOfYear(0);
    return c;
}

QVariant roundTrip(const QVariant &value)
{
    QDError error;
    const QByteArray bytes = KeyedArchive::archive(value, &error);
    // EXPECT is used throughout because ASSERT returns without a value, which this function's
    // return type does not allow.
    EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
    EXPECT_FALSE(bytes.isEmpty());
    const auto back = KeyedArchive::unarchive(bytes, &error);
    EXPECT_TRUE(back.has_value()) << error.toString().toStdString();
    // On failure the caller gets a marker text instead of reading an empty optional; its type or
    // content then fails the caller's own checks as well.
    return back.value_or(QVariant(QStringLiteral("<failed>")));
}

} // namespace

TEST(KeyedArchive, RoundTripsEveryValueKindWithItsType)
{
    struct Case {
        const char *name;
        QVariant in;
        // The type that comes back, which may differ from the one put in: int and small unsigned
        // values return as LongLong, and the largest quint64, which does not fit there, as
        // ULongLong.
        int expectedType;
    };
    // A leap day with milliseconds, so a loss of the fraction of a second would show.
    const QDateTime when = QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 123), Qt::UTC);
    const Case cases[] = {
        {"nil", QVariant(), QMetaType::UnknownType},
        {"null marker", nullMarker(), QMetaType::Nullptr},
        {"true", QVariant(true), QMetaType::Bool},
        {"false", QVariant(false), QMetaType::Bool},
        {"int", QVariant(int(-7)), QMetaType::LongLong},
        {"int64 min", QVariant(std::numeric_limits<qint64>::min()), QMetaType::LongLong},
        {"int64 max", QVariant(std::numeric_limits<qint64>::max()), QMetaType::LongLong},
        {"uint small", QVariant(uint(7)), QMetaType::LongLong},
        {"uint64 max", QVariant(std::numeric_limits<quint64>::max()), QMetaType::ULongLong},
        {"double", QVariant(0.1), QMetaType::Double},
        {"negative zero", QVariant(-0.0), QMetaType::Double},
        {"infinity", QVariant(-std::numeric_limits<double>::infinity()), QMetaType::Double},
        {"string", QVariant(QStringLiteral("K\u00e4se \U0001F600 <&>")), QMetaType::QString},
        {"empty string", QVariant(QStringLiteral("")), QMetaType::QString},
        {"null string", QVariant(QString()), QMetaType::QString},
        {"data", QVariant(QByteArray("\x00\x01\xff", 3)), QMetaType::QByteArray},
        {"empty data", QVariant(QByteArray("")), QMetaType::QByteArray},
        {"date", QVariant(when), QMetaType::QDateTime},
        {"invalid date", QVariant(QDateTime()), QMetaType::QDateTime},
        {"date components", QVariant::fromValue(backupInterval()), QMetaType::fromType<DateComponents>().id()},
        {"empty date components", QVariant::fromValue(DateComponents()), QMetaType::fromType<DateComponents>().id()},
        {"list", QVariant(QVariantList{1, QStringLiteral("two"), QVariantList{}, QVariant(), nullMarker()}),
         QMetaType::QVariantList},
        {"map", QVariant(QVariantMap{{QStringLiteral("changedKeys"), QVariantList{"a", "b"}},
                                     {QStringLiteral(""), QVariantMap{{"inner", when}}},
                                     {QStringLiteral("\u00fc"), QVariant()}}),
         QMetaType::QVariantMap},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVariant out = roundTrip(c.in);
        // Checked apart from the value because QVariant compares numbers across types: an int of
        // -7 equals a LongLong of -7.
        EXPECT_EQ(out.typeId(), c.expectedType);
        if (c.expectedType == QMetaType::Double) {
            // -0.0 == 0.0 is true, so only the sign bit shows whether negative zero survived.
            EXPECT_EQ(std::signbit(out.toDouble()), std::signbit(c.in.toDouble()));
            EXPECT_EQ(out.toDouble(), c.in.toDouble());
        } else if (c.expectedType == QMetaType::UnknownType) {
            EXPECT_FALSE(out.isValid());
        } else {
            EXPECT_EQ(out, c.in);
        }
    }
    // Null and empty stay apart, for texts and for data.
    EXPECT_TRUE(roundTrip(QVariant(QString())).toString().isNull());
    // The table cannot show this, since Qt treats a null QString and an empty one as equal, and
    // the same goes for QByteArray.
    EXPECT_FALSE(roundTrip(QVariant(QStringLiteral(""))).toString().isNull());
    EXPECT_TRUE(roundTrip(QVariant(QByteArray())).toByteArray().isNull());
    EXPECT_FALSE(roundTrip(QVariant(QByteArray(""))).toByteArray().isNull());
    // Dates come back in UTC, whatever zone they went in with.
    const QDateTime local = QDateTime(QDate(2020, 6, 1), QTime(12, 0), Qt::OffsetFromUTC, 7200);
    // 12:00 at an offset of 7200 seconds returns as 10:00 UTC. The two still compare equal because
    // QDateTime compares the moment, not the zone.
    const QDateTime back = roundTrip(local).toDateTime();
    EXPECT_EQ(back.timeSpec(), Qt::UTC);
    EXPECT_EQ(back, local);
    // NaN keeps being NaN.
    EXPECT_TRUE(std::isnan(roundTrip(std::numeric_limits<double>::quiet_NaN()).toDouble()));
}

TEST(KeyedArchive, StoredFormatIsStable)
{
    // Archives live in stores and cloud records for years: this pins the bytes of a typical value.
    const QByteArray bytes = KeyedArchive::archive(QVariant::fromValue(backupInterval()));
    // Only the three fields that were set take up room, eight bytes each. Leaving out the two
    // zeros would shorten the archive and break this comparison.
    EXPECT_EQ(bytes.toHex(), QByteArray("51444b4101000f1810"
                                        "0100000000000000"
                                        "0000000000000000"
                                        "0000000000000000"));
    const QByteArray map = KeyedArchive::archive(QVariantMap{{"k", QStringLiteral("v")}, {"n", qint64(1)}});
    EXPECT_EQ(map.toHex(), QByteArray("51444b410100" "0e02" "016b" "070176" "016e" "040100000000000000"));
    // Equal dictionaries give equal archives, also when they come as hashes.
    QVariantHash hash{{"n", qint64(1)}, {"k", QStringLiteral("v")}};
    // A hash has no fixed order of its entries, so this holds only if archive() puts the keys in
    // order itself.
    EXPECT_EQ(KeyedArchive::archive(hash), map);
}

TEST(KeyedArchive, AMapWrittenFromItsEntriesIsTheArchiveOfTheMap)
{
    struct Case
    {
        const char *name;
        // The order matters because the result is compared with the archive of a QVariantMap,
        // which sorts its keys.
        QList<std::pair<QString, QVariant>> entries; // in the order of their keys
    };
    const Case cases[] = {
        {"empty", {}},
        {"plain text and a number", {{"k", QStringLiteral("v")}, {"n", qint64(1)}}},
        {"text beyond ASCII in keys and values",
         {{QStringLiteral("caf\u00e9"), QStringLiteral("na\u00efve \U0001F600")},
          {QStringLiteral("\u00fcber"), QStringLiteral("\u0416")}}},
        {"empty and null text", {{"", QStringLiteral("")}, {"a", QString()}}},
        {"nested values",
         {{"date", QDateTime(QDate(2026, 12, 13), QTime(23, 0), Qt::UTC)},
          {"list", QVariantList{QStringLiteral("x\u00e9"), 2, QVariant()}},
          {"map", QVariantMap{{"inner", QByteArray("\x00\x01", 2)}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap map;
        for (const auto &[key, value] : c.entries)
            map.insert(key, value);
        // Starts out holding an error, to show that a successful call clears it rather than
        // leaving the caller with an old failure.
        QDError error(QStringLiteral("stale"), 1);
        const QByteArray written = KeyedArchive::archiveMap(c.entries, &error);
        EXPECT_TRUE(error.isNull());
        // Compared as hex so that a mismatch prints readable text.
        EXPECT_EQ(written.toHex(), KeyedArchive::archive(map).toHex());
        const std::optional<QVariant> back = KeyedArchive::unarchive(written);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->toMap().keys(), map.keys());
    }
    // Text beyond ASCII is stored as UTF-8, as it always was.
    EXPECT_EQ(KeyedArchive::archive(QStringLiteral("\u00e9\U0001F600")).toHex(),
              QByteArray("51444b410100" "07" "06" "c3a9" "f09f9880"));
    // A value the format cannot hold fails the whole map.
    QDError error;
    // No partial archive is returned: one QPoint makes the whole result empty.
    EXPECT_TRUE(KeyedArchive::archiveMap({{"bad", QVariant(QPoint(1, 2))}}, &error).isEmpty());
    EXPECT_EQ(error.code(), KeyedArchive::UnsupportedValueError);
}

TEST(KeyedArchive, BrokenArchivesGiveErrorsNotCrashes)
{
    // Mixes a nested list, texts, data, a date and date components, so that the cuts and damaged
    // bytes below fall into many kinds of content.
    const QByteArray good = KeyedArchive::archive(
        QVariantMap{{"list", QVariantList{1, 2.5, QStringLiteral("x"), QByteArray("yz")}},
                    {"when", QDateTime::fromSecsSinceEpoch(1000, Qt::UTC)},
                    {"step", QVariant::fromValue(backupInterval())}});
    // The first six bytes come before any value. Put in front of the broken bodies below, they get
    // the reader past its format and version checks.
    const QByteArray header = good.left(6);
    struct Case {
        const char *name;
        QByteArray data;
        qint64 code;
    };
    // Sizes are passed explicitly where the bytes contain a zero, since QByteArray would otherwise
    // stop at it. Literals such as "\x05" "ab" are split because a and b are hex digits and would
    // be taken into the escape.
    const std::vector<Case> cases = {
        {"empty", QByteArray(), KeyedArchive::NotAnArchiveError},
        {"short header", QByteArray("QDK"), KeyedArchive::NotAnArchiveError},
        {"foreign data", QByteArray("<?xml version=\"1.0\"?><plist/>"), KeyedArchive::NotAnArchiveError},
        {"version zero", QByteArray("QDKA\x00\x00\x01", 7), KeyedArchive::UnsupportedVersionError},
        {"newer version", QByteArray("QDKA\x02\x00\x01", 7), KeyedArchive::UnsupportedVersionError},
        {"header only", header, KeyedArchive::CorruptArchiveError},
        {"unknown tag", header + QByteArray("\x7f", 1), KeyedArchive::CorruptArchiveError},
        {"trailing bytes", good + QByteArray("\x00", 1), KeyedArchive::CorruptArchiveError},
        {"string longer than the rest", header + QByteArray("\x07\x05" "ab", 4), KeyedArchive::CorruptArchiveError},
        {"huge list count", header + QByteArray("\x0d\xff\xff\xff\xff\x0f\x00", 7), KeyedArchive::CorruptArchiveError},
        {"huge map count", header + QByteArray("\x0e\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10),
         KeyedArchive::CorruptArchiveError},
        {"overlong length", header + QByteArray("\x09") + QByteArray(11, '\xff'), KeyedArchive::CorruptArchiveError},
        {"bad UTF-8", header + QByteArray("\x07\x02\xc3\x28", 4), KeyedArchive::CorruptArchiveError},
        {"unknown component field", header + QByteArray("\x0f\x00\x80", 3), KeyedArchive::CorruptArchiveError},
        {"nesting too deep", header + QByteArray(100000, '\x0d'), KeyedArchive::TooDeepError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDError error;
        const auto value = KeyedArchive::unarchive(c.data, &error);
        EXPECT_FALSE(value.has_value());
        EXPECT_EQ(error.domain(), QuendelErrorDomain);
        // The code matters, not just the failure: TooDeepError for the nested input shows that the
        // depth limit stopped the reader, rather than the end of the data.
        EXPECT_EQ(error.code(), c.code) << error.toString().toStdString();
        EXPECT_FALSE(error.localizedDescription().isEmpty());
    }
    // Every truncation of a good archive is refused.
    for (qsizetype n = 0; n < good.size(); ++n) {
        QDError error;
        // Runs from 0 bytes to one short of the whole; the full length is left out because it
        // would succeed.
        EXPECT_FALSE(KeyedArchive::unarchive(good.left(n), &error).has_value()) << "length " << n;
        EXPECT_FALSE(error.isNull());
    }
    // Any single damaged byte either still decodes to something or fails cleanly.
    for (qsizetype i = 0; i < good.size(); ++i) {
        // Flips the lowest bit, the highest bit and all eight, giving three damaged copies for
        // each byte.
        for (char flip : {char(0x01), char(0x80), char(0xff)}) {
            QByteArray damaged = good;
            damaged[i] = char(damaged[i] ^ flip);
            QDError error;
            const auto value = KeyedArchive::unarchive(damaged, &error);
            // Damage inside a number or text can give another valid value, so success is allowed.
            // Value and error must agree, though: a value comes without an error, and no value
            // comes with one.
            EXPECT_EQ(value.has_value(), error.isNull());
        }
    }
}

TEST(KeyedArchive, RefusesValuesItCannotHold)
{
    // The last value hides its QPoint in a list, so the check has to reach nested values and
    // refuse the whole list.
    for (const QVariant &v : {QVariant(QUrl(QStringLiteral("https://example.com"))), QVariant(QPoint(1, 2)),
                              QVariant(QVariantList{1, QVariant(QPoint(1, 2))})}) {
        QDError error;
        EXPECT_TRUE(KeyedArchive::archive(v, &error).isEmpty());
        EXPECT_EQ(error.code(), KeyedArchive::UnsupportedValueError);
    }
    QVariant deep = QVariantList{};
    // Wraps the first list MaxDepth + 2 times, which gives MaxDepth + 3 levels and so goes past
    // the limit.
    for (int i = 0; i < KeyedArchive::MaxDepth + 2; ++i)
        deep = QVariantList{deep};
    QDError error;
    EXPECT_TRUE(KeyedArchive::archive(deep, &error).isEmpty());
    EXPECT_EQ(error.code(), KeyedArchive::TooDeepError);
}

TEST(DateComponents, UndefinedFieldsAndEquality)
{
    DateComponents a;
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(a.day(), DateComponents::Undefined);
    EXPECT_FALSE(a.isDefined(DateComponents::Day));
    a.setDay(1);
    EXPECT_FALSE(a.isEmpty());
    DateComponents b;
    b.setDay(1);
    EXPECT_EQ(a, b);
    b.setHour(0); // zero is a value, not "undefined"
    EXPECT_NE(a, b);
    // Only fields that were set are printed, and the 0 of the hour is among them.
    EXPECT_EQ(b.toString(), QStringLiteral("{day=1, hour=0}"));

    // Compared through QVariant by all fields, and never equal to the null marker or to nothing.
    EXPECT_EQ(QVariant::fromValue(b), QVariant::fromValue(b));
    EXPECT_NE(QVariant::fromValue(a), QVariant::fromValue(b));
    EXPECT_NE(QVariant::fromValue(a), nullMarker());
    // The null marker is a valid QVariant holding a null pointer, while QVariant() holds nothing
    // at all; the two must not be mixed up.
    EXPECT_TRUE(isNullMarker(nullMarker()));
    EXPECT_FALSE(isNullMarker(QVariant()));
    EXPECT_FALSE(isNullMarker(QVariant::fromValue(a)));
    EXPECT_TRUE(DateComponents::isDateComponents(a.toVariant()));
    // Looking the type up by name works only once it is registered, and only under its full name
    // with namespaces.
    EXPECT_EQ(QMetaType::fromName("platform::core::DateComponents"), QMetaType::fromType<DateComponents>());
    QString text;
    // The temporary QDebug writes out its text when it is destroyed at the end of this statement,
    // so `text` is complete on the next line. The space at its end is the one QDebug adds after
    // each item.
    QDebug(&text) << b;
    EXPECT_EQ(text, QStringLiteral("DateComponents{day=1, hour=0} "));
}
