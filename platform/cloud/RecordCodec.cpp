/*
 * Turns records, their fields, errors and whole stored operations into CBOR bytes and back. Record
 * fields have two routes with one format: CborWriter and CborReader work on the bytes directly,
 * while encodeValue and decodeValue go through Qt's CBOR tree. decodeFields tries the direct
 * reader first and falls back to the tree, which then decides and words the error. Operations are
 * maps with short text keys, checked again when they are read. A change of the format has to be
 * made on both routes, or bytes written by one may be refused by the other.
 */
#include "platform/cloud/RecordCodec.h"

#include "platform/cloud/CloudError.h"

#include <QCborArray>
#include <QCborMap>
#include <QUrl>

#include <QStringDecoder>

#include <cmath>
#include <cstring>
#include <limits>

namespace platform::cloud {

using platform::core::QDError;

namespace {

// Reports with the InvalidArguments code. Functions with a bool result return its value directly;
// the others ignore it and return their own empty result.
bool fail(QDError *error, const QString &what)
{
    return platform::core::setError(error, CloudErrors::make(InvalidArguments, what));
}

// Four items in a fixed order: record name, zone name, owner name, action. A reference without a
// zone keeps its places with two empty strings, so the action stays at index 3.
QCborValue encodeReference(const Reference &reference)
{
    const RecordID &id = reference.recordID();
    return QCborArray{id.recordName(), id.hasZone() ? id.zoneID().zoneName() : QString(),
                      id.hasZone() ? id.zoneID().ownerName() : QString(), qint64(reference.action())};
}

// Reverses encodeReference and refuses anything that is not exactly its form. readReference
// applies the same rules to raw bytes, so the two have to change together.
std::optional<Reference> decodeReference(const QCborValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QCborArray array = value.toArray();
    if (array.size() != 4 || !array[0].isString() || !array[1].isString() || !array[2].isString() ||
        !array[3].isInteger())
        return std::nullopt;
    const QString name = array[0].toString();
    const QString zone = array[1].toString();
    const QString owner = array[2].toString();
    const qint64 action = array[3].toInteger();
    // The action is limited to 0 and 1 before it is cast to the enum. An empty zone name means no
    // zone, but a named zone must come with an owner.
    if (name.isEmpty() || (action != 0 && action != 1) || (!zone.isEmpty() && owner.isEmpty()))
        return std::nullopt;
    return Reference(RecordID(name, zone.isEmpty() ? RecordZoneID() : RecordZoneID(zone, owner)),
                     Reference::Action(action));
}

bool isNumber(const QCborValue &value) { return value.isDouble() || value.isInteger(); }

// Decodes a list as a whole: `item` turns one entry into an optional T, and a single refused entry
// refuses the list, so no shortened list gets through. The size is checked before memory is
// reserved for it.
template <typename T, typename F> std::optional<QList<T>> decodeList(const QCborValue &value, F item)
{
    if (!value.isArray())
        return std::nullopt;
    const QCborArray array = value.toArray();
    if (array.size() > RecordCodec::MaxListItems)
        return std::nullopt;
    QList<T> list;
    list.reserve(array.size());
    for (const QCborValue &entry : array) {
        std::optional<T> decoded = item(entry);
        if (!decoded)
            return std::nullopt;
        list.append(*decoded);
    }
    return list;
}

std::optional<QDateTime> decodeDate(const QCborValue &value)
{
    if (!value.isInteger())
        return std::nullopt;
    // Dates far outside what anyone records are damage, not data.
    const qint64 ms = value.toInteger();
    // Counted in milliseconds from 1970, and applied in both directions, so the earliest date
    // allowed lies as far before 1970 as the latest lies after it. readDate holds the same number.
    constexpr qint64 Limit = 253402300799999LL; // the end of year 9999
    if (ms < -Limit || ms > Limit)
        return std::nullopt;
    // Only the instant is stored, so a date written in another time zone comes back as the same
    // moment in UTC.
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

bool validFieldName(const QString &key)
{
    // The length is counted in UTF-16 units, as QString does, not in the bytes the name takes in
    // the data.
    return !key.isEmpty() && key.size() <= RecordCodec::MaxFieldNameLength;
}

QCborValue encodeZone(const RecordZoneID &zone)
{
    return QCborArray{zone.zoneName(), zone.ownerName()};
}

std::optional<RecordZoneID> decodeZone(const QCborValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QCborArray array = value.toArray();
    if (array.size() != 2 || !array[0].isString() || !array[1].isString())
        return std::nullopt;
    // An empty zone name stands for no zone, and an owner stored beside it is ignored. This is how
    // an identifier without a zone survives the round trip.
    if (array[0].toString().isEmpty())
        return RecordZoneID();
    return RecordZoneID(array[0].toString(), array[1].toString());
}


// ---- Direct CBOR writing and reading of record fields ----
//
// Every save encodes and every fetch decodes a record's fields, so both go straight between the bytes and
// the field values, without a tree of CBOR values in between. The bytes are the ones the tree would give
// (definite lengths, shortest integer heads, doubles in eight bytes, maps in the order written). Reading
// takes the direct way only for data written that way; anything else goes through the general parser,
// which also words the errors.

class CborWriter
{
public:
    // Appends to the caller's array, which must outlive the writer. Nothing is buffered, so what
    // was written before a failure stays there and the caller has to discard it.
    explicit CborWriter(QByteArray &out) : m_out(out) {}

    // Writes the start of a CBOR item: the major type in the top three bits, and in the low five
    // either the value itself or a code for how many bytes follow. An array of 4 items gives 0x84;
    // the integer 300 gives 0x19 0x01 0x2c, where 0x19 is code 25, for two bytes.
    void head(quint8 major, quint64 value)
    {
        const char m = char(major << 5);
        if (value < 24) {
            m_out.append(char(m | char(value)));
        } else if (value <= 0xff) {
            m_out.append(char(m | 24));
            m_out.append(char(value));
        } else if (value <= 0xffff) {
            m_out.append(char(m | 25));
            appendBigEndian(value, 2);
        } else if (value <= 0xffffffffULL) {
            m_out.append(char(m | 26));
            appendBigEndian(value, 4);
        } else {
            m_out.append(char(m | 27));
            appendBigEndian(value, 8);
        }
    }
    // CBOR holds a negative number n as major type 1 with the value -1 - n. So -500 is written as
    // 499, the bytes 0x39 0x01 0xf3. The smallest qint64 becomes the largest one, so the
    // subtraction cannot overflow.
    void integer(qint64 value)
    {
        if (value >= 0)
            head(0, quint64(value));
        else
            head(1, quint64(-1 - value));
    }
    void real(double value)
    {
        quint64 bits;
        // Copies the bit pattern, since reading a double through an integer pointer is undefined
        // in C++.
        std::memcpy(&bits, &value, sizeof bits);
        // The head byte for an eight-byte double. It is used even for values such as 1.0 that a
        // shorter form could hold, because CborReader recognises no other form.
        m_out.append(char(0xfb));
        appendBigEndian(bits, 8);
    }
    void text(const QString &value)
    {
        // Names and most values are plain ASCII: written straight, one byte a character.
        const qsizetype n = value.size();
        const char16_t *chars = reinterpret_cast<const char16_t *>(value.constData());
        qsizetype i = 0;
        // Stops at the first character outside ASCII. If there is one, the whole text takes the
        // UTF-8 way, including the part already looked at.
        while (i < n && chars[i] < 0x80)
            ++i;
        if (i < n) {
            const QByteArray utf8 = value.toUtf8();
            // The head counts bytes, not characters: a single "é" has size 1 as a QString but
            // takes two bytes in UTF-8, so the length is known only after the conversion.
            head(3, quint64(utf8.size()));
            m_out.append(utf8);
            return;
        }
        head(3, quint64(n));
        const qsizetype at = m_out.size();
        // Grows the array once and fills it in place, which avoids an append for each character.
        // The pointer is taken after the resize because that may move the data.
        m_out.resize(at + n);
        char *out = m_out.data() + at;
        for (i = 0; i < n; ++i)
            out[i] = char(chars[i]);
    }
    void text(QLatin1StringView value)
    {
        head(3, quint64(value.size()));
        m_out.append(value.data(), value.size());
    }
    void bytes(const QByteArray &value)
    {
        head(2, quint64(value.size()));
        m_out.append(value);
    }
    // Writes just the head. The caller must then write exactly `count` items, or for a map `count`
    // pairs of key and value; nothing here checks that, and a wrong count makes the bytes after it
    // unreadable.
    void array(qsizetype count) { head(4, quint64(count)); }
    void map(qsizetype count) { head(5, quint64(count)); }
    // Puts a ready CBOR value in as one item, for what has no method here: asset payloads,
    // booleans and the placeholder for a missing value.
    void value(const QCborValue &value) { m_out.append(value.toCbor()); }

private:
    // Highest byte first, taken by shifting, so the result does not depend on the byte order of
    // the machine. With a width of 2 the shifts are 8 and 0.
    void appendBigEndian(quint64 value, int width)
    {
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
            m_out.append(char((value >> shift) & 0xff));
    }

    QByteArray &m_out;
};

// The same four items as encodeReference, written without building the tree.
void writeReference(CborWriter &w, const Reference &reference)
{
    const RecordID &id = reference.recordID();
    w.array(4);
    w.text(id.recordName());
    w.text(id.hasZone() ? id.zoneID().zoneName() : QString());
    w.text(id.hasZone() ? id.zoneID().ownerName() : QString());
    w.integer(qint64(reference.action()));
}

// The value as [kind, payload]; false with the error when it cannot be stored.
bool writeValue(CborWriter &w, const FieldValue &value, const RecordCodec::AssetEncoder &assets, QDError *error)
{
    // Refused before a byte is written, so the output holds nothing of this value.
    if (value.kind() == FieldValue::Kind::Null)
        return fail(error, QStringLiteral("A field without a value cannot be stored."));
    // The asset encoder is the one step below that can still fail, so it runs before the head of
    // the pair is written. writeRequestRecord relies on this: after a failure it can put a
    // placeholder exactly where the value belongs.
    QCborValue assetPayload;
    if (value.kind() == FieldValue::Kind::Asset) {
        QDError assetError;
        assetPayload = assets(value.toAsset(), &assetError);
        if (!assetError.isNull())
            return platform::core::setError(error, assetError);
    }
    w.array(2);
    // The number of the enum value is part of the stored data. Renumbering FieldValue::Kind would
    // make existing records read as other kinds.
    w.integer(qint64(value.kind()));
    switch (value.kind()) {
    case FieldValue::Kind::Null: break;
    case FieldValue::Kind::String: w.text(value.toString()); break;
    case FieldValue::Kind::Integer: w.integer(value.toInteger()); break;
    case FieldValue::Kind::Double: w.real(value.toDouble()); break;
    // Stored as milliseconds since 1970, which drops the date's time zone but keeps its instant.
    case FieldValue::Kind::Date: w.integer(value.toDate().toMSecsSinceEpoch()); break;
    case FieldValue::Kind::Bytes: w.bytes(value.toBytes()); break;
    case FieldValue::Kind::Reference: writeReference(w, value.toReference()); break;
    case FieldValue::Kind::Asset: w.value(assetPayload); break;
    // Latitude first, then longitude; both readers check their ranges by this order.
    case FieldValue::Kind::Location: {
        const Location location = value.toLocation();
        w.array(2);
        w.real(location.latitude());
        w.real(location.longitude());
        break;
    }
    // Lists are written as one array whose items have the same form as a single value of that
    // kind, without a kind number on each item.
    case FieldValue::Kind::ReferenceList: {
        const ReferenceList list = value.toReferenceList();
        w.array(list.size());
        for (const Reference &reference : list)
            writeReference(w, reference);
        break;
    }
    case FieldValue::Kind::StringList: {
        const QStringList list = value.toStringList();
        w.array(list.size());
        for (const QString &item : list)
            w.text(item);
        break;
    }
    case FieldValue::Kind::IntegerList: {
        const QList<qint64> list = value.toIntegerList();
        w.array(list.size());
        for (qint64 item : list)
            w.integer(item);
        break;
    }
    case FieldValue::Kind::DoubleList: {
        const QList<double> list = value.toDoubleList();
        w.array(list.size());
        for (double item : list)
            w.real(item);
        break;
    }
    case FieldValue::Kind::DateList: {
        const QList<QDateTime> list = value.toDateList();
        w.array(list.size());
        for (const QDateTime &item : list)
            w.integer(item.toMSecsSinceEpoch());
        break;
    }
    }
    return true;
}

// Reads definite-length items; any other form makes it give up (ok() false) and leaves the data to the
// general parser.
class CborReader
{
public:
    // Points into the caller's bytes without copying them, so the array must stay alive and
    // unchanged while the reader is used.
    explicit CborReader(const QByteArray &data)
        : m_at(reinterpret_cast<const uchar *>(data.constData())), m_end(m_at + data.size())
    {
    }

    // Failure is sticky: once false it stays false, and later reads return zeros or empty values
    // without moving on. Callers can therefore make several reads in a row and test once at the
    // end.
    bool ok() const { return m_ok; }
    bool atEnd() const { return m_at == m_end; }
    void giveUp() { m_ok = false; }

    // The next item's major type without reading it; -1 at the end.
    int peekMajor() const { return m_ok && m_at < m_end ? int(*m_at >> 5) : -1; }

    // Reads an item's head when it has the expected major type and returns its value or length.
    // For 0x19 0x01 0x2c the low bits are 25, so two bytes follow and the result is (1 << 8) |
    // 0x2c, which is 300.
    quint64 head(int major)
    {
        if (!m_ok || m_at >= m_end || int(*m_at >> 5) != major)
            return fail0();
        const uchar info = *m_at++ & 0x1f;
        if (info < 24)
            return info;
        // Codes 28 to 31, among them the one for indefinite lengths, give a width of 0 and make
        // the reader give up.
        const int width = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
        // The remaining bytes are compared before reading, so a head cut off at the end of the
        // data is not read past it.
        if (width == 0 || m_end - m_at < width)
            return fail0();
        quint64 value = 0;
        for (int i = 0; i < width; ++i)
            value = (value << 8) | *m_at++;
        return value;
    }
    // Reads the length of a text, byte string, array or map and gives 0 after a failure, so that a
    // loop over the result does not run. For a map the number counts pairs.
    qsizetype count(int major, qsizetype limit)
    {
        const quint64 n = head(major);
        // For texts and byte strings the remaining size is an exact bound. For arrays and maps it
        // works because an item takes at least one byte: a head that claims 1000 items with 10
        // bytes left must be wrong, and is refused before memory is reserved.
        if (n > quint64(limit) || n > quint64(m_end - m_at))
            giveUp();
        return m_ok ? qsizetype(n) : 0;
    }
    bool isInteger() const { const int m = peekMajor(); return m == 0 || m == 1; }
    // Tests the whole head byte, because major type 7 also covers booleans, null and the shorter
    // floating-point forms, which are left to the general parser.
    bool isDouble() const { return m_ok && m_at < m_end && *m_at == 0xfb; }
    qint64 integer()
    {
        const int major = peekMajor();
        // For something that is not an integer this asks for major type 0, which does not match,
        // so head() gives up.
        const quint64 n = head(major == 1 ? 1 : 0);
        if (n > quint64(std::numeric_limits<qint64>::max()))
            giveUp(); // held as a double by the general parser
        // Undoes the writer's mapping: a stored 499 of major type 1 reads as -500. After giving up
        // the result has no meaning and ok() has to be asked.
        return major == 1 ? -1 - qint64(n) : qint64(n);
    }
    double real()
    {
        // Nine bytes are needed: the head and the eight of the number.
        if (!isDouble() || m_end - m_at < 9)
            return fail0();
        ++m_at;
        quint64 bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | *m_at++;
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // Lets a whole number stored as an integer stand for a double. Integers beyond 2^53 may be
    // rounded by the conversion.
    double number() { return isDouble() ? real() : double(integer()); }
    // Reads one text item and moves past it. Callers that must tell a text from another type look
    // at peekMajor first; otherwise a wrong type simply ends in ok() being false.
    QString text()
    {
        const qsizetype n = count(3, MaxItemBytes);
        if (!m_ok)
            return {};
        // Names and most values are plain ASCII, which needs no decoding; looked for eight bytes at a time.
        bool ascii = true;
        qsizetype i = 0;
        for (; i + 8 <= n; i += 8) {
            quint64 word;
            std::memcpy(&word, m_at + i, sizeof word);
            // The mask holds the top bit of each of the eight bytes, and a byte is ASCII when that
            // bit is clear. The test is the same whatever the machine's byte order.
            if (word & 0x8080808080808080ULL) {
                ascii = false;
                break;
            }
        }
        // Checks the last bytes, seven at most, that did not fill a whole word: for 19 bytes the
        // loop above covers 16 and this one the other 3.
        for (; i < n && ascii; ++i)
            ascii = m_at[i] < 0x80;
        QString value;
        if (ascii) {
            value = QString::fromLatin1(reinterpret_cast<const char *>(m_at), n);
        } else {
            // Stateless, so a character cut off at the end of the text counts as an error instead
            // of being held back for a next call. Invalid UTF-8 is then left to the general parser
            // to judge.
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            value = decoder(QByteArrayView(m_at, n));
            if (decoder.hasError())
                giveUp();
        }
        m_at += n;
        // An empty text reads as an empty (not null) string, as the general parser gives it.
        return value.isNull() ? QStringLiteral("") : value;
    }
    QByteArray bytes()
    {
        const qsizetype n = count(2, MaxItemBytes);
        if (!m_ok)
            return {};
        // An empty byte string reads as an empty (not null) array, as the general parser gives it.
        QByteArray value = n == 0 ? QByteArray("") : QByteArray(reinterpret_cast<const char *>(m_at), n);
        m_at += n;
        return value;
    }
    // A field name: the same few names come in every record, so each is made once per thread and shared.
    QString key()
    {
        const uchar *start = m_at;
        // A limit in bytes for a name limited in UTF-16 units: one unit takes at most three bytes
        // in UTF-8. The exact length is checked by validFieldName once the name is decoded.
        const qsizetype n = count(3, RecordCodec::MaxFieldNameLength * 3);
        if (!m_ok)
            return {};
        // Records of one type hold the same names in the same order: the search starts after the last
        // name found.
        struct KnownNames
        {
            // The UTF-8 bytes as they stand in the data, with the string made from them; comparing
            // bytes saves decoding a known name.
            std::vector<std::pair<QByteArray, QString>> names;
            size_t next = 0;
        };
        // One table per thread, so no lock is needed, and it outlives the reader, which is how
        // later records profit from earlier ones.
        thread_local KnownNames table;
        KnownNames &names = table;
        std::vector<std::pair<QByteArray, QString>> &known = names.names;
        size_t &next = names.next;
        const QByteArrayView bytes(m_at, n);
        const size_t size = known.size();
        for (size_t k = 0; k < size; ++k) {
            // Goes once round the table from `next`: with three names and next at 2 it tries 2, 0,
            // 1. When `next` stands behind the last name it wraps to the first, so a record with
            // the same names in the same order hits at the first try each time.
            const size_t at = (next + k) % size;
            const QByteArray &raw = known[at].first;
            if (raw.size() == n && std::memcmp(raw.constData(), m_at, size_t(n)) == 0) {
                m_at += n;
                next = at + 1;
                return known[at].second;
            }
        }
        // Back to the head, because text() reads the length itself.
        m_at = start; // read it again as a text
        QString name = text();
        // The table stops growing at 256 names, which bounds its memory and the length of a failed
        // search. Names beyond that still read correctly but are decoded every time.
        if (m_ok && known.size() < 256)
            known.emplace_back(bytes.toByteArray(), name);
        return name;
    }

    // One whole item of any definite form, as the general parser reads it.
    QCborValue item()
    {
        // Remembers where the item starts; skip() finds its end, and just that slice is copied and
        // handed to Qt's parser. It serves asset payloads, whose form is up to the asset decoder.
        const uchar *start = m_at;
        skip(0);
        if (!m_ok)
            return {};
        QCborParserError parseError;
        QCborValue value =
            QCborValue::fromCbor(QByteArray(reinterpret_cast<const char *>(start), m_at - start), &parseError);
        if (parseError.error != QCborError::NoError) {
            giveUp();
            return {};
        }
        return value;
    }

private:
    // An item cannot be longer than the data it is part of, so the limit for all fields together
    // serves for one item.
    static constexpr qsizetype MaxItemBytes = RecordCodec::MaxFieldsBytes;

    // Gives up and returns 0, so that a reading method can end with one statement; real() uses it
    // too, with the 0 converted to a double.
    quint64 fail0()
    {
        m_ok = false;
        return 0;
    }
    // Moves past one item, nested ones included, without building anything. It accepts the same
    // definite forms as the other methods and gives up on the rest.
    void skip(int depth)
    {
        // The depth limit bounds the recursion, so deeply nested data cannot use up the stack.
        if (depth > 16 || !m_ok || m_at >= m_end)
            return giveUp();
        const int major = *m_at >> 5;
        switch (major) {
        case 0:
        case 1: head(major); return;
        case 2:
        // count() itself moves m_at past the head. The right side of the assignment is evaluated
        // first, so the length is added to the position behind the head.
        case 3: m_at += count(major, MaxItemBytes); return;
        case 4: {
            const qsizetype n = count(4, RecordCodec::MaxListItems);
            for (qsizetype i = 0; i < n && m_ok; ++i)
                skip(depth + 1);
            return;
        }
        case 5: {
            const qsizetype n = count(5, RecordCodec::MaxFieldCount);
            // A map of n pairs holds 2 * n items, as keys and values are separate items.
            for (qsizetype i = 0; i < 2 * n && m_ok; ++i)
                skip(depth + 1);
            return;
        }
        default:
            if (isDouble()) {
                real();
                return;
            }
            giveUp(); // tags and simple values: the general parser's part
        }
    }

    // The next byte to read, between the start of the data and m_end, which is one past the last
    // byte.
    const uchar *m_at;
    const uchar *m_end;
    bool m_ok = true;
};

std::optional<Reference> readReference(CborReader &r)
{
    // count() already refuses more than four items; this catches fewer. The reads that follow are
    // harmless after giving up, and the test below covers them together.
    if (r.count(4, 4) != 4)
        r.giveUp();
    const QString name = r.text();
    const QString zone = r.text();
    const QString owner = r.text();
    // A wrong type becomes -1, which the check of the action refuses.
    const qint64 action = r.isInteger() ? r.integer() : -1;
    if (!r.ok() || name.isEmpty() || (action != 0 && action != 1) || (!zone.isEmpty() && owner.isEmpty()))
        return std::nullopt;
    return Reference(RecordID(name, zone.isEmpty() ? RecordZoneID() : RecordZoneID(zone, owner)),
                     Reference::Action(action));
}

std::optional<QDateTime> readDate(CborReader &r)
{
    if (!r.isInteger())
        return std::nullopt;
    const qint64 ms = r.integer();
    constexpr qint64 Limit = 253402300799999LL;
    // A date out of range gives nullopt while the reader itself stays ok, so callers have to test
    // the result and not only ok().
    if (!r.ok() || ms < -Limit || ms > Limit)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// [kind, payload] as a field value; nullopt when the general parser has to look (damage included).
std::optional<FieldValue> readValue(CborReader &r, const RecordCodec::AssetDecoder &assets)
{
    // Both items of the pair are needed. A kind that is no integer is left to decodeValue, which
    // refuses it with a message.
    if (r.count(4, 2) != 2 || !r.isInteger())
        return std::nullopt;
    const qint64 kind = r.integer();
    // Gives 0 when the array's head is wrong or too large. The loops then do not run, and the
    // empty list they produce is thrown away by the final ok() test.
    const auto list = [&r]() { return r.count(4, RecordCodec::MaxListItems); };
    std::optional<FieldValue> result;
    switch (FieldValue::Kind(kind)) {
    case FieldValue::Kind::String:
        // The type is looked at before reading; on a mismatch `result` stays empty and the
        // function returns nullopt.
        if (r.peekMajor() == 3)
            result = FieldValue(r.text());
        break;
    case FieldValue::Kind::Integer:
        if (r.isInteger())
            result = FieldValue(r.integer());
        break;
    case FieldValue::Kind::Double:
        if (r.isInteger() || r.isDouble())
            result = FieldValue(r.number());
        break;
    case FieldValue::Kind::Date:
        if (const std::optional<QDateTime> date = readDate(r))
            result = FieldValue(*date);
        break;
    case FieldValue::Kind::Bytes:
        if (r.peekMajor() == 2)
            result = FieldValue(r.bytes());
        break;
    case FieldValue::Kind::Reference:
        if (const std::optional<Reference> reference = readReference(r))
            result = FieldValue(*reference);
        break;
    // An asset error found here is dropped: the empty result sends the data to the general parser,
    // where the decoder is called again and its error is reported. An asset decoder must therefore
    // bear being called twice for the same payload.
    case FieldValue::Kind::Asset: {
        const QCborValue payload = r.item();
        QDError assetError;
        const Asset asset = r.ok() ? assets(payload, &assetError) : Asset();
        if (assetError.isNull() && !asset.isNull())
            result = FieldValue(asset);
        break;
    }
    case FieldValue::Kind::Location: {
        if (list() != 2 || !(r.isInteger() || r.isDouble()))
            break;
        const double lat = r.number();
        if (!(r.isInteger() || r.isDouble()))
            break;
        const double lon = r.number();
        // Must match the check in decodeValue. The finite test is needed for longitude and
        // latitude alike, since the format can hold NaN and infinity.
        if (std::isfinite(lat) && std::isfinite(lon) && std::abs(lat) <= 90 && std::abs(lon) <= 180)
            result = FieldValue(Location(lat, lon));
        break;
    }
    case FieldValue::Kind::ReferenceList: {
        const qsizetype n = list();
        ReferenceList items;
        items.reserve(n);
        for (qsizetype i = 0; i < n && r.ok(); ++i) {
            // One bad item ends the whole value, as in decodeList, so no list is returned with
            // items missing.
            const std::optional<Reference> reference = readReference(r);
            if (!reference)
                return std::nullopt;
            items.append(*reference);
        }
        result = FieldValue(items);
        break;
    }
    case FieldValue::Kind::StringList: {
        const qsizetype n = list();
        QStringList items;
        items.reserve(n);
        for (qsizetype i = 0; i < n && r.ok(); ++i) {
            if (r.peekMajor() != 3)
                return std::nullopt;
            items.append(r.text());
        }
        result = FieldValue(items);
        break;
    }
    case FieldValue::Kind::IntegerList: {
        const qsizetype n = list();
        QList<qint64> items;
        items.reserve(n);
        for (qsizetype i = 0; i < n && r.ok(); ++i) {
            if (!r.isInteger())
                return std::nullopt;
            items.append(r.integer());
        }
        result = FieldValue(items);
        break;
    }
    case FieldValue::Kind::DoubleList: {
        const qsizetype n = list();
        QList<double> items;
        items.reserve(n);
        for (qsizetype i = 0; i < n && r.ok(); ++i) {
            if (!(r.isInteger() || r.isDouble()))
                return std::nullopt;
            items.append(r.number());
        }
        result = FieldValue(items);
        break;
    }
    case FieldValue::Kind::DateList: {
        const qsizetype n = list();
        QList<QDateTime> items;
        items.reserve(n);
        for (qsizetype i = 0; i < n && r.ok(); ++i) {
            const std::optional<QDateTime> date = readDate(r);
            if (!date)
                return std::nullopt;
            items.append(*date);
        }
        result = FieldValue(items);
        break;
    }
    case FieldValue::Kind::Null:
    default:
        break;
    }
    // Catches reads that failed inside a case after `result` was set, such as a text cut short,
    // which comes back as an empty string.
    if (!r.ok())
        return std::nullopt;
    return result;
}

// The fields of data written as encodeFields writes them; false when the general parser has to look.
bool readFields(const QByteArray &data, const QStringList &desiredKeys, const RecordCodec::AssetDecoder &assets,
                QList<std::pair<QString, FieldValue>> &decoded, std::optional<Reference> &parent)
{
    // A false return may leave `decoded` and `parent` partly filled, so the caller must throw them
    // away. No error is set on this way.
    CborReader r(data);
    // The top map holds "f" and perhaps "p". Anything else, an empty map included, goes to the
    // general parser.
    const qsizetype top = r.count(5, 2);
    if (!r.ok() || top < 1)
        return false;
    // The order counts here, although a CBOR map has none by meaning: encodeFields writes "f"
    // first. Data with "p" first is still read, but by the slower way.
    if (r.peekMajor() != 3 || r.text() != QLatin1String("f"))
        return false;
    const qsizetype n = r.count(5, RecordCodec::MaxFieldCount);
    if (!r.ok())
        return false;
    decoded.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        if (r.peekMajor() != 3)
            return false;
        QString key = r.key();
        if (!r.ok() || !validFieldName(key))
            return false;
        // Unwanted fields are read too, because the next key's position is known only after the
        // value before it. If an unwanted value is damaged, this way fails and the general parser,
        // which skips such values undecoded, may still succeed.
        std::optional<FieldValue> value = readValue(r, assets);
        if (!value)
            return false;
        // An empty list of desired keys means every field is wanted.
        if (desiredKeys.isEmpty() || desiredKeys.contains(key))
            decoded.emplaceBack(std::move(key), std::move(*value));
    }
    if (top == 2) {
        if (r.peekMajor() != 3 || r.text() != QLatin1String("p"))
            return false;
        parent = readReference(r);
        if (!parent)
            return false;
    }
    // Bytes left over after the map also count as not written by encodeFields.
    return r.ok() && r.atEnd();
}

// The common entry for the stored operations. The size is checked before parsing, so an oversized
// document costs no tree, and the top value must be a map, which lets the callers use toMap()
// without a test.
std::optional<QCborValue> parseDocument(const QByteArray &data, QDError *error)
{
    if (data.size() > RecordCodec::MaxDocumentBytes) {
        fail(error, QStringLiteral("The stored operation is too large."));
        return std::nullopt;
    }
    QCborParserError parseError;
    QCborValue value = QCborValue::fromCbor(data, &parseError);
    if (parseError.error != QCborError::NoError || !value.isMap()) {
        fail(error, QStringLiteral("The stored operation is damaged."));
        return std::nullopt;
    }
    return value;
}

// The form of encodeRecordID, a name followed by a pair for the zone. An identifier without a zone
// is not treated apart here: its zone's empty name is what decodeZone reads as no zone.
void writeRecordID(CborWriter &w, const RecordID &id)
{
    w.array(2);
    w.text(id.recordName());
    w.array(2);
    w.text(id.zoneID().zoneName());
    w.text(id.zoneID().ownerName());
}

// One record of a kept request, as RecordCodec::encodeRecord has it.
void writeRequestRecord(CborWriter &w, const Record &record)
{
    // The count must agree with the entries written below: t, i, g, f and k, and p when there is a
    // parent. A new entry needs the number raised here and its counterpart in encodeRecord.
    w.map(record.parent() ? 6 : 5);
    w.text(QLatin1StringView("t"));
    w.text(record.recordType());
    w.text(QLatin1StringView("i"));
    writeRecordID(w, record.recordID());
    w.text(QLatin1StringView("g"));
    w.text(record.recordChangeTag());
    w.text(QLatin1StringView("f"));
    const QList<Record::Field> &fields = record.fields();
    w.map(fields.size());
    for (const auto &[key, value] : fields) {
        w.text(key);
        // The key is already written, so something must take the value's place; without it the
        // next key would be read as this one's value. writeValue writes nothing before its
        // failures, so the placeholder lands exactly there.
        if (value.kind() == FieldValue::Kind::Null || !writeValue(w, value, RecordCodec::urlAssetEncoder, nullptr))
            w.value(QCborValue());
    }
    w.text(QLatin1StringView("k"));
    // Includes the names of removed fields, which are not in "f". That is how a removal is kept
    // with the request.
    const QStringList changed = record.changedKeys();
    w.array(changed.size());
    for (const QString &key : changed)
        w.text(key);
    if (record.parent()) {
        w.text(QLatin1StringView("p"));
        writeReference(w, *record.parent());
    }
}

QCborValue encodeRecordList(const QList<Record> &records)
{
    QCborArray array;
    for (const Record &record : records)
        array.append(RecordCodec::encodeRecord(record));
    return array;
}

// One unreadable record refuses the whole list. A value that is no array gives nullopt without an
// error set; the callers put their own error in place after a nullopt in either case.
std::optional<QList<Record>> decodeRecordList(const QCborValue &value, QDError *error)
{
    if (!value.isArray())
        return std::nullopt;
    QList<Record> records;
    for (const QCborValue &entry : value.toArray()) {
        std::optional<Record> record = RecordCodec::decodeRecord(entry, error);
        if (!record)
            return std::nullopt;
        records.append(*record);
    }
    return records;
}

QCborValue encodeIDList(const QList<RecordID> &ids)
{
    QCborArray array;
    for (const RecordID &id : ids)
        array.append(RecordCodec::encodeRecordID(id));
    return array;
}

// Goes through decodeList, so the limit on list items holds for identifiers as well.
std::optional<QList<RecordID>> decodeIDList(const QCborValue &value)
{
    return decodeList<RecordID>(value, [](const QCborValue &v) { return RecordCodec::decodeRecordID(v); });
}

QCborValue encodeConfiguration(const OperationConfiguration &configuration)
{
    // Told apart by position: group name, quality of service, long-lived. encodeModifyRequest
    // writes the same three by hand.
    return QCborArray{configuration.groupName, qint64(configuration.qualityOfService), configuration.longLived};
}

// Lenient, unlike the decoders of records: a missing array or one of another size gives the
// default configuration, so the operation itself can still be read.
OperationConfiguration decodeConfiguration(const QCborValue &value)
{
    OperationConfiguration configuration;
    const QCborArray array = value.toArray();
    if (array.size() == 3) {
        configuration.groupName = array[0].toString();
        configuration.qualityOfService = QualityOfService(array[1].toInteger(-1));
        configuration.longLived = array[2].toBool();
    }
    return configuration;
}

} // namespace

// Keeps the asset's address and not its content, and reports no error. It is used for records
// inside stored operations.
QCborValue RecordCodec::urlAssetEncoder(const Asset &asset, QDError *)
{
    return asset.fileURL().toString();
}

Asset RecordCodec::urlAssetDecoder(const QCborValue &stored, QDError *error)
{
    const QUrl url(stored.toString());
    // toString() gives an empty string for other types, so the type is tested as well. An empty
    // address is refused, so the asset returned has a URL.
    if (!stored.isString() || !url.isValid() || url.isEmpty()) {
        fail(error, QStringLiteral("An asset's address is damaged."));
        return Asset();
    }
    return Asset(url);
}

// The tree form of writeValue, giving the same pair of kind and payload. A new kind has to be
// added here and in writeValue, readValue and decodeValue.
QCborValue RecordCodec::encodeValue(const FieldValue &value, const AssetEncoder &assets, QDError *error)
{
    QCborValue payload;
    switch (value.kind()) {
    case FieldValue::Kind::Null:
        fail(error, QStringLiteral("A field without a value cannot be stored."));
        // An undefined CBOR value marks the failure. decodeValue refuses it, since it is not an
        // array.
        return QCborValue();
    case FieldValue::Kind::String: payload = value.toString(); break;
    case FieldValue::Kind::Integer: payload = value.toInteger(); break;
    case FieldValue::Kind::Double: payload = value.toDouble(); break;
    case FieldValue::Kind::Date: payload = value.toDate().toMSecsSinceEpoch(); break;
    case FieldValue::Kind::Bytes: payload = value.toBytes(); break;
    case FieldValue::Kind::Reference: payload = encodeReference(value.toReference()); break;
    case FieldValue::Kind::Asset: {
        QDError assetError;
        payload = assets(value.toAsset(), &assetError);
        // The error object decides, not the payload, so an encoder has to set an error to signal
        // failure.
        if (!assetError.isNull()) {
            platform::core::setError(error, assetError);
            return QCborValue();
        }
        break;
    }
    case FieldValue::Kind::Location: {
        const Location location = value.toLocation();
        payload = QCborArray{location.latitude(), location.longitude()};
        break;
    }
    case FieldValue::Kind::ReferenceList: {
        QCborArray array;
        for (const Reference &reference : value.toReferenceList())
            array.append(encodeReference(reference));
        payload = array;
        break;
    }
    case FieldValue::Kind::StringList: payload = QCborArray::fromStringList(value.toStringList()); break;
    case FieldValue::Kind::IntegerList: {
        QCborArray array;
        for (qint64 v : value.toIntegerList())
            array.append(v);
        payload = array;
        break;
    }
    case FieldValue::Kind::DoubleList: {
        QCborArray array;
        for (double v : value.toDoubleList())
            array.append(v);
        payload = array;
        break;
    }
    case FieldValue::Kind::DateList: {
        QCborArray array;
        for (const QDateTime &v : value.toDateList())
            array.append(v.toMSecsSinceEpoch());
        payload = array;
        break;
    }
    }
    return QCborArray{qint64(value.kind()), payload};
}

// The strict reader behind readValue: it sees what the direct way refused and names the part that
// is wrong in the error. It also reads the fields of records in stored operations.
std::optional<FieldValue> RecordCodec::decodeValue(const QCborValue &value, const AssetDecoder &assets,
                                                   QDError *error)
{
    // Sets the error and gives the empty result in one step, so each check below stays a single
    // return.
    const auto bad = [error](const char *what) -> std::optional<FieldValue> {
        fail(error, QStringLiteral("A stored field value is damaged (%1).").arg(QLatin1String(what)));
        return std::nullopt;
    };
    if (!value.isArray())
        return bad("not a value");
    const QCborArray array = value.toArray();
    if (array.size() != 2 || !array[0].isInteger())
        return bad("not a value");
    const QCborValue payload = array[1];
    // The number is cast without a test first; one that matches no kind ends in the default
    // branch.
    switch (FieldValue::Kind(array[0].toInteger())) {
    case FieldValue::Kind::String:
        if (!payload.isString())
            return bad("string");
        return FieldValue(payload.toString(QStringLiteral("")));
    case FieldValue::Kind::Integer:
        if (!payload.isInteger())
            return bad("integer");
        return FieldValue(payload.toInteger());
    case FieldValue::Kind::Double:
        if (!isNumber(payload))
            return bad("number");
        return FieldValue(payload.toDouble());
    case FieldValue::Kind::Date: {
        const std::optional<QDateTime> date = decodeDate(payload);
        if (!date)
            return bad("date");
        return FieldValue(*date);
    }
    case FieldValue::Kind::Bytes:
        if (!payload.isByteArray())
            return bad("bytes");
        return FieldValue(payload.toByteArray(QByteArray("")));
    case FieldValue::Kind::Reference: {
        const std::optional<Reference> reference = decodeReference(payload);
        if (!reference)
            return bad("reference");
        return FieldValue(*reference);
    }
    case FieldValue::Kind::Asset: {
        QDError assetError;
        const Asset asset = assets(payload, &assetError);
        // A decoder may also return a null asset without an error. That is refused too, with an
        // error made here, so the caller does not get a failure without a reason.
        if (!assetError.isNull() || asset.isNull()) {
            platform::core::setError(error, assetError.isNull()
                                                ? CloudErrors::make(InvalidArguments, QStringLiteral("asset"))
                                                : assetError);
            return std::nullopt;
        }
        return FieldValue(asset);
    }
    case FieldValue::Kind::Location: {
        if (!payload.isArray())
            return bad("location");
        const QCborArray pair = payload.toArray();
        if (pair.size() != 2 || !isNumber(pair[0]) || !isNumber(pair[1]))
            return bad("location");
        const double lat = pair[0].toDouble(), lon = pair[1].toDouble();
        // The finite test is not covered by the range test: comparisons with NaN are false, so NaN
        // would pass both limits.
        if (!std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90 || std::abs(lon) > 180)
            return bad("location");
        return FieldValue(Location(lat, lon));
    }
    case FieldValue::Kind::ReferenceList: {
        // decodeReference already has the shape decodeList asks for, one value in and an optional
        // out, so it is passed as it is.
        auto list = decodeList<Reference>(payload, decodeReference);
        if (!list)
            return bad("reference list");
        return FieldValue(ReferenceList(*list));
    }
    case FieldValue::Kind::StringList: {
        auto list = decodeList<QString>(payload, [](const QCborValue &v) -> std::optional<QString> {
            if (!v.isString())
                return std::nullopt;
            return v.toString(QStringLiteral(""));
        });
        if (!list)
            return bad("string list");
        return FieldValue(QStringList(*list));
    }
    case FieldValue::Kind::IntegerList: {
        auto list = decodeList<qint64>(payload, [](const QCborValue &v) -> std::optional<qint64> {
            if (!v.isInteger())
                return std::nullopt;
            return v.toInteger();
        });
        if (!list)
            return bad("integer list");
        return FieldValue(*list);
    }
    case FieldValue::Kind::DoubleList: {
        auto list = decodeList<double>(payload, [](const QCborValue &v) -> std::optional<double> {
            if (!isNumber(v))
                return std::nullopt;
            return v.toDouble();
        });
        if (!list)
            return bad("number list");
        return FieldValue(*list);
    }
    case FieldValue::Kind::DateList: {
        auto list = decodeList<QDateTime>(payload, decodeDate);
        if (!list)
            return bad("date list");
        return FieldValue(*list);
    }
    case FieldValue::Kind::Null:
    // Null is refused along with unknown numbers, since neither encoder writes a value of that
    // kind.
    default:
        return bad("unknown kind");
    }
}

// An empty array means failure. It cannot be confused with a record without fields, which still
// gives the four bytes of a map holding "f" and an empty map.
QByteArray RecordCodec::encodeFields(const Record &record, const AssetEncoder &assets, QDError *error)
{
    const QList<Record::Field> &fields = record.fields();
    if (fields.size() > MaxFieldCount) {
        fail(error, QStringLiteral("A record holds more than %1 fields.").arg(MaxFieldCount));
        return QByteArray();
    }
    QByteArray data;
    // A guess that spares most regrowing, not a limit: 10 fields reserve 496 bytes, and larger
    // data simply makes the array grow.
    data.reserve(16 + fields.size() * 48);
    CborWriter w(data);
    w.map(record.parent() ? 2 : 1);
    // "f" has to stay the first entry, since readFields looks for it there.
    w.text(QLatin1StringView("f"));
    w.map(fields.size());
    for (const auto &[key, value] : fields) {
        // Checked when writing with the same rule as when reading, so a name that could not be
        // read back is refused before it is stored.
        if (!validFieldName(key)) {
            fail(error, QStringLiteral("A field name is empty or too long."));
            return QByteArray();
        }
        w.text(key);
        if (!writeValue(w, value, assets, error))
            return QByteArray();
    }
    if (record.parent()) {
        w.text(QLatin1StringView("p"));
        writeReference(w, *record.parent());
    }
    // Tested at the end because the size is known only once the values are written. decodeFields
    // holds the same limit.
    if (data.size() > MaxFieldsBytes) {
        fail(error, QStringLiteral("A record's values are larger than %1 bytes.").arg(MaxFieldsBytes));
        return QByteArray();
    }
    return data;
}

// Puts the stored fields and parent into `record` and leaves it with no changed keys. Fields the
// record already held under other names stay. When it returns false the record is as it was before
// the call.
bool RecordCodec::decodeFields(const QByteArray &data, Record &record, const AssetDecoder &assets,
                               const QStringList &desiredKeys, QDError *error)
{
    if (data.size() > MaxFieldsBytes)
        return fail(error, QStringLiteral("A stored record is too large."));
    {
        QList<std::pair<QString, FieldValue>> decoded;
        std::optional<Reference> parent;
        // A false here is not yet an error: the locals are dropped with this block and the data is
        // read again from the start below.
        if (readFields(data, desiredKeys, assets, decoded, parent)) {
            // setStoredValues does not touch the changed keys, so edits noted earlier have to be
            // cleared here.
            record.clearChangedKeys();
            record.setStoredValues(std::move(decoded));
            record.setParent(parent);
            return true;
        }
    }
    QCborParserError parseError;
    const QCborValue top = QCborValue::fromCbor(data, &parseError);
    if (parseError.error != QCborError::NoError || !top.isMap())
        return fail(error, QStringLiteral("A stored record is damaged."));
    const QCborMap map = top.toMap();
    const QCborValue fieldsValue = map.value(QStringLiteral("f"));
    const QCborMap fields = fieldsValue.toMap();
    // toMap() gives an empty map for any other type, so without the isMap test a damaged "f" would
    // pass for a record without fields.
    if (!fieldsValue.isMap() || fields.size() > MaxFieldCount)
        return fail(error, QStringLiteral("A stored record's fields are damaged."));
    QList<std::pair<QString, FieldValue>> decoded;
    decoded.reserve(fields.size());
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        if (!it.key().isString() || !validFieldName(it.key().toString()))
            return fail(error, QStringLiteral("A stored field name is damaged."));
        const QString key = it.key().toString();
        // Skipped before decoding, so damage in a field nobody asked for does not stop the record
        // from being read.
        if (!desiredKeys.isEmpty() && !desiredKeys.contains(key))
            continue;
        std::optional<FieldValue> value = decodeValue(it.value(), assets, error);
        if (!value)
            return false;
        decoded.append({key, *value});
    }
    std::optional<Reference> parent;
    if (map.contains(QStringLiteral("p"))) {
        // The parent is decoded before the record is touched, because a failure past this point
        // would leave it half filled.
        parent = decodeReference(map.value(QStringLiteral("p")));
        if (!parent)
            return fail(error, QStringLiteral("A stored record's parent is damaged."));
    }
    for (const auto &[key, value] : decoded)
        record.setValue(key, value);
    // Data without "p" clears a parent the record had before.
    record.setParent(parent);
    // Has to come after the loop, since setValue marks each key it sets as changed.
    record.clearChangedKeys();
    return true;
}

QCborValue RecordCodec::encodeRecordID(const RecordID &id)
{
    return QCborArray{id.recordName(), encodeZone(id.zoneID())};
}

std::optional<RecordID> RecordCodec::decodeRecordID(const QCborValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QCborArray array = value.toArray();
    if (array.size() != 2 || !array[0].isString())
        return std::nullopt;
    const std::optional<RecordZoneID> zone = decodeZone(array[1]);
    // The name must not be empty, while an identifier without a zone is fine: decodeZone returns
    // an empty zone for it, not nullopt.
    if (!zone || array[0].toString().isEmpty())
        return std::nullopt;
    return RecordID(array[0].toString(), *zone);
}

// The tree form of one record. writeRequestRecord writes the same entries in the same order, and
// decodeRecord reads both, so the three belong together.
QCborValue RecordCodec::encodeRecord(const Record &record)
{
    QCborMap map;
    map.insert(QStringLiteral("t"), record.recordType());
    map.insert(QStringLiteral("i"), encodeRecordID(record.recordID()));
    map.insert(QStringLiteral("g"), record.recordChangeTag());
    QCborMap fields;
    // The fields come sorted by name, in the same order as the direct writer walks them.
    for (const QString &key : record.allKeys())
        fields.insert(key, encodeValue(record.value(key), urlAssetEncoder, nullptr));
    map.insert(QStringLiteral("f"), fields);
    map.insert(QStringLiteral("k"), QCborArray::fromStringList(record.changedKeys()));
    if (record.parent())
        map.insert(QStringLiteral("p"), encodeReference(*record.parent()));
    return map;
}

// Rebuilds a record with its changed keys. Type and identifier must be there; a missing change tag
// becomes an empty one.
std::optional<Record> RecordCodec::decodeRecord(const QCborValue &value, QDError *error)
{
    const auto bad = [error]() -> std::optional<Record> {
        fail(error, QStringLiteral("A stored record is damaged."));
        return std::nullopt;
    };
    if (!value.isMap())
        return bad();
    const QCborMap map = value.toMap();
    const std::optional<RecordID> id = decodeRecordID(map.value(QStringLiteral("i")));
    const QCborValue type = map.value(QStringLiteral("t"));
    if (!id || !type.isString() || type.toString().isEmpty())
        return bad();
    Record record(type.toString(), *id);
    record.setRecordChangeTag(map.value(QStringLiteral("g")).toString());
    const QCborValue fieldsValue = map.value(QStringLiteral("f"));
    const QCborMap fields = fieldsValue.toMap();
    if (!fieldsValue.isMap() || fields.size() > MaxFieldCount)
        return bad();
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        if (!it.key().isString() || !validFieldName(it.key().toString()))
            return bad();
        std::optional<FieldValue> decoded = decodeValue(it.value(), urlAssetDecoder, error);
        if (!decoded)
            return std::nullopt;
        record.setValue(it.key().toString(), *decoded);
    }
    if (map.contains(QStringLiteral("p"))) {
        const std::optional<Reference> parent = decodeReference(map.value(QStringLiteral("p")));
        if (!parent)
            return bad();
        record.setParent(parent);
    }
    // The setValue calls above marked every field as changed. The marks are wiped here so that the
    // loop below can restore the stored ones.
    record.clearChangedKeys();
    // Changed keys travel along: a merged record sent again must send the same keys.
    const QCborValue changed = map.value(QStringLiteral("k"));
    for (const QCborValue &key : changed.toArray()) {
        const QString name = key.toString();
        // Sets the field to the value it already has, just for the mark. A removed field reads as
        // Null, and setting Null marks it without adding a field: with a in "f" and a, b in "k", a
        // is marked as set and b as removed. Entries that are not text give an empty name and are
        // skipped.
        if (validFieldName(name))
            record.setValue(name, record.value(name));
    }
    return record;
}

// Keeps the domain, code and text, and of the further details the retry delay, the errors per
// record and the server's and client's records. Other details an error may carry are not stored.
QCborValue RecordCodec::encodeError(const QDError &error)
{
    // CBOR null stands for success; decodeError turns anything that is not a map back into a null
    // error.
    if (error.isNull())
        return QCborValue(QCborValue::Null);
    QCborMap map;
    map.insert(QStringLiteral("d"), error.domain());
    map.insert(QStringLiteral("c"), error.code());
    map.insert(QStringLiteral("s"), error.localizedDescription());
    if (const auto retry = CloudErrors::retryAfter(error))
        map.insert(QStringLiteral("r"), *retry);
    const RecordErrors items = CloudErrors::recordErrors(error);
    if (!items.isEmpty()) {
        QCborArray array;
        // A list of pairs, each an identifier and an error in this same form, so the function
        // calls itself for the errors of the records.
        for (auto it = items.constBegin(); it != items.constEnd(); ++it)
            array.append(QCborArray{encodeRecordID(it.key()), encodeError(it.value())});
        map.insert(QStringLiteral("i"), array);
    }
    const Record server = CloudErrors::serverRecord(error);
    if (!server.isNull())
        map.insert(QStringLiteral("sr"), encodeRecord(server));
    const Record client = CloudErrors::clientRecord(error);
    if (!client.isNull())
        map.insert(QStringLiteral("cr"), encodeRecord(client));
    return map;
}

// Reads leniently, since it has no way to report a failure: missing parts get empty values, and
// damaged details are left out while the error itself is kept.
QDError RecordCodec::decodeError(const QCborValue &value)
{
    if (!value.isMap())
        return QDError();
    const QCborMap map = value.toMap();
    QDError error = QDError::withDescription(map.value(QStringLiteral("d")).toString(),
                                             map.value(QStringLiteral("c")).toInteger(),
                                             map.value(QStringLiteral("s")).toString());
    if (map.contains(QStringLiteral("r")))
        error.setUserInfoValue(CloudErrorKeys::RetryAfter, map.value(QStringLiteral("r")).toDouble());
    if (map.contains(QStringLiteral("i"))) {
        RecordErrors items;
        for (const QCborValue &entry : map.value(QStringLiteral("i")).toArray()) {
            const QCborArray pair = entry.toArray();
            // at() on a pair that is too short gives an undefined value, which decodeRecordID
            // refuses, so such an entry is skipped.
            const std::optional<RecordID> id = decodeRecordID(pair.at(0));
            if (id)
                items.insert(*id, decodeError(pair.at(1)));
        }
        error.setUserInfoValue(CloudErrorKeys::PartialErrors, QVariant::fromValue(items));
    }
    // No test for the key is needed: a missing entry is an undefined value, and decodeRecord gives
    // nullopt for it. A damaged record is dropped the same way.
    if (const auto server = decodeRecord(map.value(QStringLiteral("sr")), nullptr))
        error.setUserInfoValue(CloudErrorKeys::ServerRecord, QVariant::fromValue(*server));
    if (const auto client = decodeRecord(map.value(QStringLiteral("cr")), nullptr))
        error.setUserInfoValue(CloudErrorKeys::ClientRecord, QVariant::fromValue(*client));
    return error;
}

QByteArray RecordCodec::encodeModifyRequest(const ModifyRecordsRequest &request)
{
    // Every long-lived upload keeps its whole request, so it is written straight; the bytes are those of the
    // tree the reader parses (encodeRecord's form for each record).
    QByteArray data;
    // Another estimate to save regrowing, with 256 bytes for a record to save and 48 for an
    // identifier to delete.
    data.reserve(64 + request.recordsToSave.size() * 256 + request.recordIDsToDelete.size() * 48);
    CborWriter w(data);
    // Six entries follow: db, save, delete, policy, conf and id. The number must be changed along
    // with them.
    w.map(6);
    w.text(QLatin1StringView("db"));
    w.integer(qint64(request.database));
    w.text(QLatin1StringView("save"));
    w.array(request.recordsToSave.size());
    for (const Record &record : request.recordsToSave)
        writeRequestRecord(w, record);
    w.text(QLatin1StringView("delete"));
    w.array(request.recordIDsToDelete.size());
    for (const RecordID &id : request.recordIDsToDelete)
        writeRecordID(w, id);
    w.text(QLatin1StringView("policy"));
    w.integer(qint64(request.savePolicy));
    w.text(QLatin1StringView("conf"));
    w.array(3);
    w.text(request.configuration.groupName);
    w.integer(qint64(request.configuration.qualityOfService));
    // The writer has no method for booleans, so this one goes through a CBOR value.
    w.value(QCborValue(request.configuration.longLived));
    w.text(QLatin1StringView("id"));
    w.text(request.operationID);
    return data;
}

std::optional<ModifyRecordsRequest> RecordCodec::decodeModifyRequest(const QByteArray &data, QDError *error)
{
    const std::optional<QCborValue> value = parseDocument(data, error);
    if (!value)
        return std::nullopt;
    const QCborMap map = value->toMap();
    ModifyRecordsRequest request;
    request.database = DatabaseScope(map.value(QStringLiteral("db")).toInteger());
    const auto save = decodeRecordList(map.value(QStringLiteral("save")), error);
    const auto del = decodeIDList(map.value(QStringLiteral("delete")));
    // A missing policy, or one that is no integer, becomes -1 and is refused below. The range
    // check has to come before the cast to SavePolicy.
    const qint64 policy = map.value(QStringLiteral("policy")).toInteger(-1);
    if (!save || !del || policy < 0 || policy > 2) {
        // Replaces a more exact error that decodeRecordList may have set, so the caller gets one
        // message for the whole operation.
        fail(error, QStringLiteral("The stored operation is damaged."));
        return std::nullopt;
    }
    request.recordsToSave = *save;
    request.recordIDsToDelete = *del;
    request.savePolicy = SavePolicy(policy);
    request.configuration = decodeConfiguration(map.value(QStringLiteral("conf")));
    request.operationID = map.value(QStringLiteral("id")).toString();
    return request;
}

// Results are built as a tree. The error entry is written for a success too, as CBOR null.
QByteArray RecordCodec::encodeModifyResult(const ModifyRecordsResult &result)
{
    QCborMap map;
    map.insert(QStringLiteral("saved"), encodeRecordList(result.savedRecords));
    map.insert(QStringLiteral("deleted"), encodeIDList(result.deletedRecordIDs));
    map.insert(QStringLiteral("error"), encodeError(result.error));
    map.insert(QStringLiteral("id"), result.operationID);
    return map.toCborValue().toCbor();
}

std::optional<ModifyRecordsResult> RecordCodec::decodeModifyResult(const QByteArray &data, QDError *error)
{
    const std::optional<QCborValue> value = parseDocument(data, error);
    if (!value)
        return std::nullopt;
    const QCborMap map = value->toMap();
    const auto saved = decodeRecordList(map.value(QStringLiteral("saved")), error);
    const auto deleted = decodeIDList(map.value(QStringLiteral("deleted")));
    // Both lists are required, even when empty; without them it could not be told which records
    // were saved or deleted.
    if (!saved || !deleted) {
        fail(error, QStringLiteral("The stored operation is damaged."));
        return std::nullopt;
    }
    ModifyRecordsResult result;
    result.savedRecords = *saved;
    result.deletedRecordIDs = *deleted;
    // Not checked: a missing or unreadable error entry reads as no error.
    result.error = decodeError(map.value(QStringLiteral("error")));
    result.operationID = map.value(QStringLiteral("id")).toString();
    return result;
}

QByteArray RecordCodec::encodeQueryRequest(const QueryRequest &request)
{
    QCborMap map;
    map.insert(QStringLiteral("db"), qint64(request.database));
    map.insert(QStringLiteral("zone"), encodeZone(request.zoneID));
    map.insert(QStringLiteral("type"), request.recordType);
    map.insert(QStringLiteral("keys"), QCborArray::fromStringList(request.desiredKeys));
    // The cursor's bytes are stored unchanged and not interpreted here.
    map.insert(QStringLiteral("cursor"), request.cursor.data());
    map.insert(QStringLiteral("limit"), request.resultsLimit);
    map.insert(QStringLiteral("conf"), encodeConfiguration(request.configuration));
    map.insert(QStringLiteral("id"), request.operationID);
    return map.toCborValue().toCbor();
}

std::optional<QueryRequest> RecordCodec::decodeQueryRequest(const QByteArray &data, QDError *error)
{
    const std::optional<QCborValue> value = parseDocument(data, error);
    if (!value)
        return std::nullopt;
    const QCborMap map = value->toMap();
    const std::optional<RecordZoneID> zone = decodeZone(map.value(QStringLiteral("zone")));
    // Zone and type are the parts that must be readable. The others fall back to what Qt gives for
    // a missing value: 0 for the database and the limit, and empty keys, cursor and operation
    // identifier.
    if (!zone || !map.value(QStringLiteral("type")).isString()) {
        fail(error, QStringLiteral("The stored operation is damaged."));
        return std::nullopt;
    }
    QueryRequest request;
    request.database = DatabaseScope(map.value(QStringLiteral("db")).toInteger());
    request.zoneID = *zone;
    request.recordType = map.value(QStringLiteral("type")).toString();
    for (const QCborValue &key : map.value(QStringLiteral("keys")).toArray())
        request.desiredKeys.append(key.toString());
    request.cursor = QueryCursor(map.value(QStringLiteral("cursor")).toByteArray());
    request.resultsLimit = int(map.value(QStringLiteral("limit")).toInteger());
    request.configuration = decodeConfiguration(map.value(QStringLiteral("conf")));
    request.operationID = map.value(QStringLiteral("id")).toString();
    return request;
}

QByteArray RecordCodec::encodeQueryResult(const QueryResult &result)
{
    QCborMap map;
    map.insert(QStringLiteral("records"), encodeRecordList(result.records));
    map.insert(QStringLiteral("cursor"), result.cursor.data());
    map.insert(QStringLiteral("error"), encodeError(result.error));
    map.insert(QStringLiteral("id"), result.operationID);
    return map.toCborValue().toCbor();
}

std::optional<QueryResult> RecordCodec::decodeQueryResult(const QByteArray &data, QDError *error)
{
    const std::optional<QCborValue> value = parseDocument(data, error);
    if (!value)
        return std::nullopt;
    const QCborMap map = value->toMap();
    // The records are the required part of a query result. A missing cursor gives one with empty
    // data, and a missing error gives the null error.
    const auto records = decodeRecordList(map.value(QStringLiteral("records")), error);
    if (!records) {
        fail(error, QStringLiteral("The stored operation is damaged."));
        return std::nullopt;
    }
    QueryResult result;
    result.records = *records;
    result.cursor = QueryCursor(map.value(QStringLiteral("cursor")).toByteArray());
    result.error = decodeError(map.value(QStringLiteral("error")));
    result.operationID = map.value(QStringLiteral("id")).toString();
    return result;
}

} // namespace platform::cloud
