#include "platform/store/UbiquitousStore.h"

#include "platform/core/Clock.h"
#include "platform/core/DiskSync.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/Schema.h"
#include "platform/store/SqliteStore.h"
#include "platform/store/StoreCoordinator.h"
#include "platform/store/StoreNotifications.h"
#include "platform/store/Model.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamReader>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>
#include <QVarLengthArray>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace platform::store {

using platform::core::QDError;
using platform::core::setError;

namespace {

const char *const kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS \"_QuendelUbiquityRecord\" (entity TEXT NOT NULL, identity TEXT NOT NULL, "
    "clock INTEGER NOT NULL, device TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, stamps BLOB, "
    "PRIMARY KEY (entity, identity)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS \"_QuendelUbiquityApplied\" (device TEXT NOT NULL, number INTEGER NOT NULL, "
    "PRIMARY KEY (device, number)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS \"_QuendelUbiquityPending\" (entity TEXT NOT NULL, identity TEXT NOT NULL, "
    "property TEXT NOT NULL, targets BLOB NOT NULL, PRIMARY KEY (entity, identity, property)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS \"_QuendelUbiquityOutbox\" (number INTEGER PRIMARY KEY, written INTEGER NOT NULL, "
    "log BLOB NOT NULL)",
    // What this store is in the shared content: the name its logs go under and the last number it gave one.
    "CREATE TABLE IF NOT EXISTS \"_QuendelUbiquityState\" (key TEXT PRIMARY KEY, value) WITHOUT ROWID",
};
const QString kWriteState = QStringLiteral("INSERT OR REPLACE INTO \"_QuendelUbiquityState\" (key, value) VALUES (?1, ?2)");
const QString kSelectState = QStringLiteral("SELECT value FROM \"_QuendelUbiquityState\" WHERE key = ?1");
const QString kMaxApplied = QStringLiteral("SELECT max(number) FROM \"_QuendelUbiquityApplied\" WHERE device = ?1");
const QString kInsertOutbox =
    QStringLiteral("INSERT OR REPLACE INTO \"_QuendelUbiquityOutbox\" (number, written, log) VALUES (?1, ?2, ?3)");
// Only logs that are out are let go: ?2 is the oldest number still waiting for its file.
const QString kTrimOutbox = QStringLiteral("DELETE FROM \"_QuendelUbiquityOutbox\" WHERE written < ?1 AND number < ?2");
const QString kDeleteOutbox = QStringLiteral("DELETE FROM \"_QuendelUbiquityOutbox\" WHERE number = ?1");
const QString kSelectOutbox = QStringLiteral("SELECT number, written, log FROM \"_QuendelUbiquityOutbox\" ORDER BY number");
const QString kTrimOutboxUpTo = QStringLiteral("DELETE FROM \"_QuendelUbiquityOutbox\" WHERE number <= ?1");
// The outbox lets go of its old logs once every this many saves.
constexpr int kTrimEvery = 64;
// Logs are imported in transactions of about this many entries: a commit per log would cost more than most
// logs, and one for a whole backlog would keep the store's saves waiting for all of it.
constexpr int kImportEntriesPerTransaction = 2000;
const QString kSelectRecord = QStringLiteral(
    "SELECT clock, device, deleted, stamps FROM \"_QuendelUbiquityRecord\" WHERE entity = ?1 AND identity = ?2");
// The lists of identities are joined rather than tested with IN, which would first copy each list into a
// temporary index of its own.
const QString kSelectRecords = QStringLiteral(
    "SELECT r.identity, r.clock, r.device, r.deleted, r.stamps FROM json_each(?2) AS j "
    "CROSS JOIN \"_QuendelUbiquityRecord\" AS r ON r.entity = ?1 AND r.identity = j.value");
const QString kWriteRecord = QStringLiteral("INSERT OR REPLACE INTO \"_QuendelUbiquityRecord\" "
                                            "(entity, identity, clock, device, deleted, stamps) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
const QString kInsertApplied =
    QStringLiteral("INSERT OR IGNORE INTO \"_QuendelUbiquityApplied\" (device, number) VALUES (?1, ?2)");
// How far a computer's logs are applied by a baseline of them: only ever raised.
const QString kRaiseThrough = QStringLiteral(
    "INSERT OR REPLACE INTO \"_QuendelUbiquityState\" (key, value) VALUES "
    "(?1, max(?2, coalesce((SELECT value FROM \"_QuendelUbiquityState\" WHERE key = ?1), 0)))");
const QString kForgetAppliedUpTo =
    QStringLiteral("DELETE FROM \"_QuendelUbiquityApplied\" WHERE device = ?1 AND number <= ?2");
const QString kSelectApplied = QStringLiteral("SELECT number FROM \"_QuendelUbiquityApplied\" WHERE device = ?1");
const QString kWritePending = QStringLiteral("INSERT OR REPLACE INTO \"_QuendelUbiquityPending\" "
                                             "(entity, identity, property, targets) VALUES (?1, ?2, ?3, ?4)");
const QString kDeletePending = QStringLiteral(
    "DELETE FROM \"_QuendelUbiquityPending\" WHERE entity = ?1 AND identity = ?2 AND property = ?3");
const QString kDeletePendingOfRecord =
    QStringLiteral("DELETE FROM \"_QuendelUbiquityPending\" WHERE entity = ?1 AND identity = ?2");
const QString kSelectPending =
    QStringLiteral("SELECT entity, identity, property, targets FROM \"_QuendelUbiquityPending\"");
const QString kCountPending = QStringLiteral("SELECT count(*) FROM \"_QuendelUbiquityPending\"");
const QString kMaxClock = QStringLiteral("SELECT max(clock) FROM \"_QuendelUbiquityRecord\"");

// The stamp (and pending row) of one identity in a to-many relationship: the relationship's name, a unit
// separator, the identity. No property's name holds the separator.
QString memberKey(const QString &relationship, const QString &identity)
{
    return relationship + QChar(0x1f) + identity;
}

// A file's bytes, or none when it cannot be read or is larger than limit.
QByteArray readSmallFile(const QString &path, qint64 limit);

// ["a","b"] for json_each: the texts as UTF-8, with what JSON wants escaped.
QByteArray jsonArrayOf(const QStringList &texts)
{
    QByteArray out;
    out.reserve(texts.size() * 24 + 2);
    out += '[';
    for (qsizetype i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ',';
        out += '"';
        for (const char ch : texts[i].toUtf8()) {
            const auto byte = static_cast<unsigned char>(ch);
            if (ch == '"' || ch == '\\') {
                out += '\\';
                out += ch;
            } else if (byte < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                out += escaped;
            } else {
                out += ch;
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

QDError ubiquityError(qint64 code, const QString &text)
{
    return QDError::withDescription(StoreErrorDomain, code, text);
}

void bindText(sqlite3_stmt *s, int index, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(s, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

void bindBlob(sqlite3_stmt *s, int index, const QByteArray &bytes)
{
    if (bytes.isNull())
        sqlite3_bind_null(s, index);
    else
        sqlite3_bind_blob(s, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
}

QString columnText(sqlite3_stmt *s, int column)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, column)),
                             sqlite3_column_bytes(s, column));
}

QByteArray columnBlob(sqlite3_stmt *s, int column)
{
    if (sqlite3_column_type(s, column) == SQLITE_NULL)
        return {};
    return QByteArray(static_cast<const char *>(sqlite3_column_blob(s, column)), sqlite3_column_bytes(s, column));
}

// Runs a cached statement that returns no rows.
bool run(Connection &c, sqlite3_stmt *s, QDError *error)
{
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot write the shared store's bookkeeping")));
    return true;
}

// Which relationships a log carries. A to-many whose inverse is a to-one travels as that to-one; of a pair
// of to-manys (or of to-ones) only one side travels, so two devices never apply the two halves of one link
// in different orders.
bool isLogged(const EntityDescription &entity, const RelationshipDescription &relationship)
{
    const RelationshipDescription *inverse = entity.inverseRelationship(relationship);
    if (!inverse)
        return true;
    if (relationship.toMany != inverse->toMany)
        return !relationship.toMany;
    const QString self = entity.name() + QLatin1Char('.') + relationship.name;
    const QString other = relationship.destinationEntityName + QLatin1Char('.') + inverse->name;
    return self <= other;
}

QCborValue encodeAttribute(const AttributeDescription &attribute, const QVariant &value)
{
    if (!value.isValid())
        return QCborValue(QCborValue::Null);
    switch (attribute.type) {
    case AttributeType::String:
    case AttributeType::Decimal: {
        const QString text = value.toString();
        return text.isNull() ? QCborValue(QCborValue::Null) : QCborValue(text);
    }
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
        return QCborValue(value.toLongLong());
    case AttributeType::Boolean:
        return QCborValue(value.toBool());
    case AttributeType::Double:
        return QCborValue(value.toDouble());
    case AttributeType::Date: {
        const QDateTime date = value.toDateTime();
        return date.isValid() ? QCborValue(date.toMSecsSinceEpoch()) : QCborValue(QCborValue::Null);
    }
    case AttributeType::Binary: {
        const QByteArray bytes = value.toByteArray();
        return bytes.isNull() ? QCborValue(QCborValue::Null) : QCborValue(bytes);
    }
    case AttributeType::Transformable:
        if (auto transformer = ValueTransformer::valueTransformer(attribute.valueTransformerName))
            return QCborValue(transformer->transformedValue(value));
        return QCborValue::fromVariant(value);
    }
    return QCborValue(QCborValue::Null);
}

QVariant decodeAttribute(const AttributeDescription &attribute, const QCborValue &value)
{
    if (value.isNull() || value.isUndefined())
        return {};
    // An empty text or byte string stays empty, never null: the store keeps the two apart, and so must every
    // device that imports the value.
    switch (attribute.type) {
    case AttributeType::String:
    case AttributeType::Decimal: {
        const QString text = value.toString();
        return text.isNull() && value.isString() ? QString(QLatin1String("")) : text;
    }
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
        return QVariant(qint64(value.toInteger()));
    case AttributeType::Boolean:
        return QVariant(value.toBool());
    case AttributeType::Double:
        return QVariant(value.toDouble());
    case AttributeType::Date:
        return QDateTime::fromMSecsSinceEpoch(value.toInteger(), Qt::UTC);
    case AttributeType::Binary: {
        const QByteArray bytes = value.toByteArray();
        return bytes.isNull() && value.isByteArray() ? QByteArray("", 0) : bytes;
    }
    case AttributeType::Transformable:
        if (auto transformer = ValueTransformer::valueTransformer(attribute.valueTransformerName))
            return transformer->reverseTransformedValue(value.toByteArray());
        return value.toVariant();
    }
    return {};
}

// The bytes of the text or byte string at the reader, appended to out.
template <qsizetype N> bool readChunks(QCborStreamReader &reader, QVarLengthArray<char, N> &out)
{
    QCborStreamReader::StringResult<qsizetype> chunk;
    do {
        const qsizetype at = out.size();
        const qsizetype size = std::max<qsizetype>(reader.currentStringChunkSize(), 0);
        out.resize(at + size);
        chunk = reader.readStringChunk(out.data() + at, size);
        out.resize(chunk.status == QCborStreamReader::Ok ? at + chunk.data : at);
    } while (chunk.status == QCborStreamReader::Ok);
    return chunk.status == QCborStreamReader::EndOfString;
}

// A text key of a map, as its UTF-8 bytes.
bool readKey(QCborStreamReader &reader, QVarLengthArray<char, 64> &key)
{
    key.clear();
    return readChunks(reader, key);
}

// An integer item that a CBOR value would hold as an integer, read and passed.
bool readInteger(QCborStreamReader &reader, qint64 *out)
{
    if (reader.isUnsignedInteger()) {
        const quint64 value = reader.toUnsignedInteger();
        if (value > quint64(std::numeric_limits<qint64>::max()))
            return false;
        *out = qint64(value);
    } else if (reader.isNegativeInteger()) {
        const auto magnitude = quint64(reader.toNegativeInteger()); // -1 is 1
        if (magnitude == 0 || magnitude > quint64(std::numeric_limits<qint64>::max()))
            return false;
        *out = -qint64(magnitude);
    } else {
        return false;
    }
    reader.next();
    return true;
}

// A value of a log straight from the stream, as decodeAttribute makes it of the same item. The kinds of item
// the program writes are converted here without building a CBOR value; any other (a tag, a half float, a
// value of another type than the attribute's) goes through one, so both give the same.
QVariant readAttribute(QCborStreamReader &reader, const AttributeDescription &attribute)
{
    if (reader.isNull() || reader.isUndefined()) {
        reader.next();
        return {};
    }
    switch (attribute.type) {
    case AttributeType::String:
    case AttributeType::Decimal:
        if (reader.isString()) {
            // Raw bytes made into one string: the log's texts were found UTF-8 when it was read through.
            QVarLengthArray<char, 128> utf8;
            if (!readChunks(reader, utf8))
                return {};
            const QString text = QString::fromUtf8(utf8.constData(), utf8.size());
            return text.isNull() ? QString(QLatin1String("")) : text;
        }
        break;
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64: {
        qint64 value = 0;
        if (readInteger(reader, &value))
            return QVariant(value);
        break;
    }
    case AttributeType::Boolean:
        if (reader.isBool()) {
            const bool value = reader.toBool();
            reader.next();
            return QVariant(value);
        }
        break;
    case AttributeType::Double:
        if (reader.isDouble()) {
            const double value = reader.toDouble();
            reader.next();
            return QVariant(value);
        }
        break;
    case AttributeType::Date: {
        qint64 value = 0;
        if (readInteger(reader, &value))
            return QDateTime::fromMSecsSinceEpoch(value, Qt::UTC);
        break;
    }
    case AttributeType::Binary:
        if (reader.isByteArray()) {
            QByteArray bytes;
            auto chunk = reader.readByteArray();
            while (chunk.status == QCborStreamReader::Ok) {
                bytes += chunk.data;
                chunk = reader.readByteArray();
            }
            return bytes.isNull() ? QByteArray("", 0) : bytes;
        }
        break;
    case AttributeType::Transformable:
        break;
    }
    return decodeAttribute(attribute, QCborValue::fromCbor(reader));
}

// Whether the item at the reader is a value the attribute can hold as this program writes it (none, or an
// item of the attribute's kind); passes over it either way.
bool itemFits(QCborStreamReader &reader, const AttributeDescription &attribute)
{
    bool fits = reader.isNull() || reader.isUndefined();
    if (!fits) {
        switch (attribute.type) {
        case AttributeType::String:
        case AttributeType::Decimal:
            fits = reader.isString();
            break;
        case AttributeType::Integer16:
        case AttributeType::Integer32:
        case AttributeType::Integer64:
        case AttributeType::Date:
            fits = (reader.isUnsignedInteger() && reader.toUnsignedInteger() <= quint64(std::numeric_limits<qint64>::max()))
                || (reader.isNegativeInteger() && quint64(reader.toNegativeInteger()) != 0
                    && quint64(reader.toNegativeInteger()) <= quint64(std::numeric_limits<qint64>::max()) + 1);
            break;
        case AttributeType::Boolean:
            fits = reader.isBool();
            break;
        case AttributeType::Double:
            fits = reader.isDouble() || reader.isFloat() || reader.isFloat16() || reader.isInteger();
            break;
        case AttributeType::Binary:
            fits = reader.isByteArray();
            break;
        case AttributeType::Transformable:
            fits = true; // the transformer reads what it wrote
            break;
        }
    }
    reader.next();
    return fits;
}

// A list of identities (texts); passes over it.
bool identitiesFit(QCborStreamReader &reader)
{
    if (!reader.isArray() || !reader.enterContainer()) {
        reader.next();
        return false;
    }
    bool fits = true;
    while (reader.lastError() == QCborError::NoError && reader.hasNext()) {
        fits = fits && reader.isString();
        reader.next();
    }
    return reader.leaveContainer() && fits;
}

bool relationshipFits(QCborStreamReader &reader, const RelationshipDescription &relationship)
{
    if (!relationship.toMany) {
        const bool fits = reader.isNull() || reader.isString();
        reader.next();
        return fits;
    }
    if (reader.isArray())
        return identitiesFit(reader);
    if (!reader.isMap() || !reader.enterContainer()) {
        reader.next();
        return false;
    }
    bool fits = true;
    while (fits && reader.lastError() == QCborError::NoError && reader.hasNext()) {
        QVarLengthArray<char, 64> key;
        fits = reader.isString() && readKey(reader, key) && reader.hasNext();
        const QByteArrayView name(key.constData(), key.size());
        fits = fits && (name == "added" || name == "removed") && identitiesFit(reader);
    }
    if (!fits)
        return false;
    return reader.leaveContainer();
}

QString clockText(qint64 clock)
{
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(clock >> 16, Qt::UTC);
    return date.isValid() ? date.toString(Qt::ISODate) : QString::number(clock);
}

} // namespace

// Why no store may take a log as it is, or empty. Anyone who can write the shared folder can put a log there:
// a value the model cannot hold would empty the field it names, a changed cloudKitID would give a record
// another identity on one computer only, and a clock far ahead would win every later edit (and, at the
// largest there is, stop the clock). Such a log is taken whole or not at all.
QString UbiquitousStore::whyRefused(const TransactionLog &log, const ManagedObjectModel &model, qint64 nowMs)
{
    const qint64 ceiling = (nowMs + MaximumClockLeadMs) << 16;
    for (const TransactionLogEntry &entry : log.entries) {
        if (entry.clock <= 0 || entry.clock > ceiling)
            return QStringLiteral("a change of %1 %2 has a clock of %3, far from this computer's clock (%4)")
                .arg(entry.entity, entry.identity, clockText(entry.clock), clockText(nowMs << 16));
        const EntityDescription *entity = model.entity(entry.entity);
        if (!entity || !entity->attribute(UbiquitousIdentityAttribute) || entry.kind == TransactionLogEntry::Kind::Delete
            || entry.encodedValues.isEmpty())
            continue;
        QCborStreamReader reader(entry.encodedValues);
        if (!reader.isMap() || !reader.enterContainer())
            return QStringLiteral("the values of %1 %2 are no map").arg(entry.entity, entry.identity);
        const QByteArray identityUtf8 = entry.identity.toUtf8();
        QVarLengthArray<char, 64> key;
        while (reader.lastError() == QCborError::NoError && reader.hasNext()) {
            if (!reader.isString() || !readKey(reader, key) || !reader.hasNext())
                return QStringLiteral("the values of %1 %2 have a key that is no name").arg(entry.entity, entry.identity);
            const QString name = QString::fromUtf8(key.constData(), key.size());
            if (name == UbiquitousIdentityAttribute) {
                QVarLengthArray<char, 64> identity;
                const bool same = reader.isString() && readChunks(reader, identity)
                    && QByteArrayView(identity.constData(), identity.size()) == identityUtf8;
                if (!same)
                    return QStringLiteral("a change would give %1 %2 another %3; an identity never changes")
                        .arg(entry.entity, entry.identity, name);
                continue;
            }
            if (const AttributeDescription *attribute = entity->attribute(name); attribute && !attribute->transient) {
                if (!itemFits(reader, *attribute))
                    return QStringLiteral("%1.%2 of %3 holds a value of another type than the model's")
                        .arg(entry.entity, name, entry.identity);
            } else if (const RelationshipDescription *relationship = entity->relationship(name)) {
                if (!relationshipFits(reader, *relationship))
                    return QStringLiteral("%1.%2 of %3 names its records in a way this program does not read")
                        .arg(entry.entity, name, entry.identity);
            } else {
                reader.next(); // a property of a newer model
            }
        }
        if (reader.lastError() != QCborError::NoError)
            return QStringLiteral("the values of %1 %2 cannot be read").arg(entry.entity, entry.identity);
    }
    return {};
}

struct UbiquitousStore::Stamp
{
    qint64 clock = 0;
    QString device;
    bool operator<(const Stamp &other) const
    {
        return clock != other.clock ? clock < other.clock : device < other.device;
    }
};

// A record's stamps: the base stamp every property has unless one of its own is kept (an insert stamps the
// whole record at once), and, for a tombstone, the deletion's.
struct UbiquitousStore::RecordStamps
{
    bool exists = false;
    bool deleted = false;
    bool dirty = false; // changed by an import and not written yet
    Stamp base;
    QHash<QString, Stamp> properties;

    Stamp of(const QString &property) const
    {
        if (!exists)
            return {};
        auto it = properties.constFind(property);
        return it != properties.constEnd() ? *it : base;
    }

    // Fills the stamps from a row of clock, device, deleted, stamps starting at column.
    static RecordStamps fromRow(sqlite3_stmt *s, int column)
    {
        RecordStamps out;
        out.exists = true;
        out.base.clock = sqlite3_column_int64(s, column);
        out.base.device = columnText(s, column + 1);
        out.deleted = sqlite3_column_int(s, column + 2) != 0;
        if (sqlite3_column_type(s, column + 3) != SQLITE_NULL)
            out.readProperties(QByteArray::fromRawData(static_cast<const char *>(sqlite3_column_blob(s, column + 3)),
                                                       sqlite3_column_bytes(s, column + 3)));
        return out;
    }

    // The properties' own stamps: a CBOR map of property name -> [clock, device], read as a stream (an update
    // of a record reads them once per save).
    void readProperties(const QByteArray &blob)
    {
        QCborStreamReader reader(blob);
        if (!reader.isMap() || !reader.enterContainer())
            return;
        auto text = [&reader] {
            QString out;
            auto chunk = reader.readString();
            while (chunk.status == QCborStreamReader::Ok) {
                out += chunk.data;
                chunk = reader.readString();
            }
            return out;
        };
        while (reader.lastError() == QCborError::NoError && reader.hasNext()) {
            if (!reader.isString()) {
                reader.next(); // no property's: nor is its value
                reader.next();
                continue;
            }
            const QString property = text();
            if (!reader.hasNext())
                break;
            Stamp stamp;
            if (reader.isArray() && reader.enterContainer()) {
                if (reader.hasNext() && reader.isInteger()) {
                    stamp.clock = reader.toInteger();
                    reader.next();
                }
                if (reader.hasNext() && reader.isString())
                    stamp.device = text();
                while (reader.lastError() == QCborError::NoError && reader.hasNext())
                    reader.next();
                reader.leaveContainer();
            } else {
                reader.next();
            }
            properties.insert(property, stamp);
        }
    }

    static bool read(Connection &c, const QString &entity, const QString &identity, RecordStamps &out, QDError *error)
    {
        sqlite3_stmt *s = c.statement(kSelectRecord);
        if (!s)
            return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot read the shared store's stamps")));
        bindText(s, 1, entity);
        bindText(s, 2, identity);
        out = {};
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            out = fromRow(s, 0);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot read the shared store's stamps")));
        return true;
    }

    bool write(Connection &c, const QString &entity, const QString &identity, QDError *error) const
    {
        sqlite3_stmt *s = c.statement(kWriteRecord);
        if (!s)
            return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot write the shared store's stamps")));
        bindText(s, 1, entity);
        bindText(s, 2, identity);
        sqlite3_bind_int64(s, 3, base.clock);
        bindText(s, 4, base.device);
        sqlite3_bind_int(s, 5, deleted ? 1 : 0);
        if (properties.isEmpty()) {
            sqlite3_bind_null(s, 6);
        } else {
            // The bytes a QCborMap of the same entries would give.
            QByteArray blob;
            QCborStreamWriter writer(&blob);
            writer.startMap(quint64(properties.size()));
            for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
                writer.append(it.key());
                writer.startArray(2);
                writer.append(it->clock);
                writer.append(it->device);
                writer.endArray();
            }
            writer.endMap();
            bindBlob(s, 6, blob);
        }
        return run(c, s, error);
    }
};

UbiquitousStore::UbiquitousStore(StoreCoordinator &coordinator, SqliteStore &store, UbiquityOptions options)
    : m_coordinator(coordinator)
    , m_store(store)
    , m_options(std::move(options))
    , m_queue(platform::core::DispatchQueue::serial(QStringLiteral("store.ubiquity.import")))
    , m_publishQueue(platform::core::DispatchQueue::serial(QStringLiteral("store.ubiquity.publish")))
{
    m_generationPath = QFile::encodeName(contentPath() + QLatin1Char('/') + UbiquitousGenerationFileName);
}

UbiquitousStore::~UbiquitousStore()
{
    // Queued imports hold only a weak reference to the coordinator; let them finish before the store goes.
    m_queue.reset();
    // The logs of the last saves go out before the store closes; one the folder does not take now stays in the
    // outbox for the next start.
    m_publishQueue.reset();
}

QString UbiquitousStore::contentPath(const UbiquityOptions &options)
{
    return options.containerPath + QLatin1Char('/') + UbiquitousContentFolderName + QLatin1Char('/')
        + options.contentName;
}

QString UbiquitousStore::deviceLogsPath() const
{
    return contentPath() + QLatin1Char('/') + m_options.deviceID;
}

bool UbiquitousStore::open(QDError *error)
{
    if (m_options.deviceID.isEmpty() || m_options.containerPath.isEmpty()
        || m_options.contentName.contains(QLatin1Char('/')) || m_options.deviceID.contains(QLatin1Char('/')))
        return setError(error, ubiquityError(StoreErrorOpen,
                                             QStringLiteral("The shared store needs a container, a content name and a device")));
    const bool ok = m_store.writeTransaction(
        [&](Connection &c) {
            for (const char *sql : kCreateTables)
                if (sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                    return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot prepare the shared store")));
            return true;
        },
        error);
    if (!ok)
        return false;
    m_store.query(
        kMaxClock, {},
        [&](sqlite3_stmt *s) {
            m_clock.observe(sqlite3_column_int64(s, 0));
            return false;
        },
        nullptr);
    m_clock.observe(stateNumber(QStringLiteral("lastClock")));
    observeKeptClocks();
    recountPending();
    if (!chooseDeviceName(error))
        return false;
    QString generation;
    m_store.query(
        kSelectState, {QStringLiteral("generation")},
        [&](sqlite3_stmt *s) {
            generation = columnText(s, 0);
            return false;
        },
        nullptr);
    if (generation.isEmpty()) {
        // A store new to the content (a join, a rebuild) belongs to the generation there; one that starts the
        // content (a first switch-on, a reset) names a new generation at once, so that the others see the old
        // content end even before anything of the new one arrives.
        generation = readGeneration(contentPath());
        if (generation.isEmpty() && !m_options.rebuildFromContent && QFileInfo(m_options.containerPath).isDir()
            && QDir(contentPath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
            generation = makeGeneration(contentPath());
        if (!generation.isEmpty()
            && !m_store.writeTransaction(
                [&](Connection &c) {
                    sqlite3_stmt *s = c.statement(kWriteState);
                    if (!s)
                        return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot prepare the shared store")));
                    bindText(s, 1, QStringLiteral("generation"));
                    bindText(s, 2, generation);
                    return run(c, s, error);
                },
                error))
            return false;
    }
    {
        std::lock_guard lock(m_mutex);
        m_generation = generation;
    }
    m_logsFolder = QFile::encodeName(deviceLogsPath());
    const QDir own(deviceLogsPath());
    for (const QString &name : own.entryList(QDir::Files | QDir::Hidden))
        m_nextNumber = std::max({m_nextNumber, TransactionLog::numberOfFileName(name) + 1, numberOfBaselineFileName(name) + 1});
    m_nextNumber = std::max(m_nextNumber, stateNumber(QStringLiteral("lastNumber")) + 1);
    m_nextNumber = std::max(m_nextNumber, maxAppliedNumber(m_options.deviceID) + 1);
    if (!recoverOutbox(error))
        return false;
    std::lock_guard lock(m_mutex);
    m_containerState = readContainerState();
    return true;
}

// The clock as far as this store has seen or stamped, kept in the transaction of each save and import: after
// a restart in the same millisecond, or with the computer's clock set back, a new change must still come
// after every change this store already holds, its own included.
bool UbiquitousStore::keepClock(Connection &c, QDError *error)
{
    sqlite3_stmt *s = c.statement(kWriteState);
    if (!s)
        return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot write the shared store's bookkeeping")));
    bindText(s, 1, QStringLiteral("lastClock"));
    sqlite3_bind_int64(s, 2, m_clock.last());
    return run(c, s, error);
}

// Before outbox rows go: the greatest number given and the clock, which the rows held until then.
bool UbiquitousStore::keepNumberAndClock(Connection &c, qint64 number, QDError *error)
{
    sqlite3_stmt *s = c.statement(kRaiseThrough);
    if (!s)
        return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot write the shared store's bookkeeping")));
    bindText(s, 1, QStringLiteral("lastNumber"));
    sqlite3_bind_int64(s, 2, number);
    return run(c, s, error) && keepClock(c, error);
}

// The clocks of the saves whose logs the outbox keeps: the bookkeeping took them only when a row went.
void UbiquitousStore::observeKeptClocks()
{
    m_store.query(
        kSelectOutbox, {},
        [&](sqlite3_stmt *s) {
            QString problem;
            if (const auto log = TransactionLog::decode(columnBlob(s, 2), &problem, TransactionLog::ValuesForm::Encoded))
                for (const TransactionLogEntry &entry : log->entries)
                    m_clock.observe(entry.clock);
            return true;
        },
        nullptr);
}

qint64 UbiquitousStore::stateNumber(const QString &key)
{
    qint64 value = 0;
    m_store.query(
        kSelectState, {key},
        [&](sqlite3_stmt *s) {
            value = sqlite3_column_int64(s, 0);
            return false;
        },
        nullptr);
    return value;
}

qint64 UbiquitousStore::maxAppliedNumber(const QString &device)
{
    qint64 value = appliedThrough(device);
    m_store.query(
        kMaxApplied, {device},
        [&](sqlite3_stmt *s) {
            value = std::max(value, sqlite3_column_int64(s, 0));
            return false;
        },
        nullptr);
    return value;
}

namespace {
// The store file as the system knows it: a copy of it (a copied home, a second data folder made from this
// one) is another file, whatever its name.
QString storeFileSignature(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QFileInfo(path).absoluteFilePath();
    return QFileInfo(path).absoluteFilePath() + QLatin1Char(':') + QString::number(qulonglong(info.st_dev))
        + QLatin1Char(':') + QString::number(qulonglong(info.st_ino));
}
} // namespace

// The name this store's logs go under. The device identifier the program gives is the user's, not the store's:
// a second data folder, or a home copied to another computer, has the same one. Two stores writing under one
// name would write over each other's logs and never import each other's. So the name is kept with the store,
// with the file it was given to: a new store whose name's folder already holds logs (another store's, or those
// of the file a rebuild replaces, which it then imports as any other computer's), and a copy of a store file,
// write under a name of their own from then on.
bool UbiquitousStore::chooseDeviceName(QDError *error)
{
    QString device;
    QString recordedFile;
    m_store.query(
        QStringLiteral("SELECT key, value FROM \"_QuendelUbiquityState\" WHERE key IN ('device', 'storeFile')"), {},
        [&](sqlite3_stmt *s) {
            (columnText(s, 0) == QLatin1String("device") ? device : recordedFile) = columnText(s, 1);
            return true;
        },
        nullptr);
    const QString signature = storeFileSignature(m_store.path());
    const QString given = m_options.deviceID;
    bool ownName = false;
    if (device.isEmpty()) {
        device = given;
        const QString folder = contentPath() + QLatin1Char('/') + given;
        bool logsThere = false;
        for (const QString &name : QDir(folder).entryList(QDir::Files))
            logsThere = logsThere || TransactionLog::numberOfFileName(name) > 0 || numberOfBaselineFileName(name) > 0;
        // A store that shared before this name was kept with it (its records carry stamps) owns the name; a
        // new one (a second data folder, a store made again from the logs) writes under a name of its own.
        qint64 stampedRecords = 0;
        m_store.query(
            QStringLiteral("SELECT count(*) FROM (SELECT 1 FROM \"_QuendelUbiquityRecord\" LIMIT 1)"), {},
            [&](sqlite3_stmt *s) {
                stampedRecords = sqlite3_column_int64(s, 0);
                return false;
            },
            nullptr);
        ownName = logsThere && stampedRecords == 0;
        if (ownName)
            qWarning("store: the logs folder %s holds logs this store did not write: it writes under a name of its own",
                     qPrintable(folder));
    } else if (!recordedFile.isEmpty() && recordedFile != signature) {
        ownName = true;
        qWarning("store: this store file is a copy of another (%s): it writes under a name of its own",
                 qPrintable(recordedFile));
    }
    if (ownName)
        device = given + QLatin1Char('-') + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper();
    const bool ok = m_store.writeTransaction(
        [&](Connection &c) {
            const std::pair<QString, QString> rows[] = {{QStringLiteral("device"), device},
                                                        {QStringLiteral("storeFile"), signature}};
            for (const auto &[key, value] : rows) {
                sqlite3_stmt *s = c.statement(kWriteState);
                if (!s)
                    return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot prepare the shared store")));
                bindText(s, 1, key);
                bindText(s, 2, value);
                if (!run(c, s, error))
                    return false;
            }
            if (!ownName)
                return true;
            // The logs the copy kept are the other store's, under the other name: not this one's to write again
            // (their clocks stay this store's).
            if (!keepClock(c, error))
                return false;
            for (const char *sql : {"DELETE FROM \"_QuendelUbiquityOutbox\"",
                                    "DELETE FROM \"_QuendelUbiquityState\" WHERE key IN ('lastNumber', 'baseline')"})
                if (sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                    return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot prepare the shared store")));
            return true;
        },
        error);
    if (ok)
        m_options.deviceID = device;
    return ok;
}

// Why no log waits for the disk: the store commits its saves with SQLite's WAL journal and synchronous=NORMAL,
// so a save is safe from a crash of the program at once, but from a crash of the machine only once SQLite
// syncs the WAL at a checkpoint, not at every commit. A log synced before its save commits is more durable
// than the save and costs a flush of the disk per save. So the log keeps the save's durability instead: its
// bytes go into the outbox in the save's own transaction, whatever survives of the save survives of its log,
// and the file a peer reads is only ever renamed into place whole. A crash of the machine may still cut short
// a file the system had not written out yet; the importer refuses such a file by its checksum (and tries it
// again later), and the next open here writes it again from the outbox.
//
// What an earlier run left behind. A hidden temporary log is never trusted: it may be that of a save that did
// not commit, or cut short by a crash. The outbox holds the bytes of the logs of the saves that committed in
// the last OutboxKeepMs: each whose file is missing or differs is written again, before this device saves or
// imports anything; those older than that are let go.
void UbiquitousStore::recountPending()
{
    m_store.query(
        kCountPending, {},
        [&](sqlite3_stmt *s) {
            m_pendingCount = sqlite3_column_int64(s, 0);
            return false;
        },
        nullptr);
}

bool UbiquitousStore::recoverOutbox(QDError *error)
{
    const QString folder = deviceLogsPath();
    const QDir own(folder);
    for (const QString &name : own.entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (TransactionLog::numberOfTemporaryFileName(name) > 0)
            QFile::remove(own.filePath(name));
        else if (name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".tmp"))
                 && (name == QLatin1Char('.') + AppliedMarksFileName + QLatin1String(".tmp")
                     || numberOfBaselineFileName(name.mid(1).chopped(4)) > 0))
            QFile::remove(own.filePath(name)); // marks or a baseline a crash cut short: never renamed into place

    struct Row
    {
        qint64 number, written;
        QByteArray bytes;
    };
    std::vector<Row> rows;
    m_store.query(
        kSelectOutbox, {},
        [&](sqlite3_stmt *s) {
            rows.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), columnBlob(s, 2)});
            return true;
        },
        nullptr);
    // Without the shared folder or its content nothing can be told yet: every kept log waits for them. Content of
    // this store's generation takes them, also when this computer's folder is not there yet (its first logs were
    // made while the folder was away); only content from before generations were kept tells a removal by this
    // computer's folder missing.
    const bool containerThere = QFileInfo(m_options.containerPath).isDir() && generationNow() == Generation::Same;
    const bool folderThere = QFileInfo(folder).isDir() || !generation().isEmpty();
    std::vector<qint64> dropped;
    int rewritten = 0;
    for (const auto &[number, written, bytes] : rows) {
        m_nextNumber = std::max(m_nextNumber, number + 1);
        if (!containerThere) {
            m_unpublished.emplace(number, WrittenLog{false, bytes});
            continue;
        }
        if (!folderThere) {
            dropped.push_back(number);
            continue;
        }
        QString problem;
        switch (writeOutKeptLog(folder, m_options, number, bytes, &problem)) {
        case KeptLog::AlreadyOut:
            break;
        case KeptLog::Written:
            ++rewritten;
            break;
        case KeptLog::NotThisDevices:
            qWarning("store: the kept transaction log %lld is not this device's: dropped", number);
            dropped.push_back(number);
            break;
        case KeptLog::NotWritten:
            qWarning("store: cannot write the transaction log %lld again: %s", number, qPrintable(problem));
            m_unpublished.emplace(number, WrittenLog{false, bytes}); // kept, and tried again after each save
            break;
        }
    }
    if (rewritten > 0)
        qInfo("store: wrote %d transaction logs again that an earlier run had not left whole", rewritten);
    const qint64 cutoff = platform::core::Clock::now().toMSecsSinceEpoch() - OutboxKeepMs;
    m_outboxRows.clear();
    for (const Row &row : rows)
        if (std::find(dropped.begin(), dropped.end(), row.number) == dropped.end()
            && !(row.written < cutoff && row.number < oldestUnpublished()))
            m_outboxRows.emplace_back(row.number, row.written);
    return m_store.writeTransaction(
        [&](Connection &c) {
            if (!keepNumberAndClock(c, m_nextNumber - 1, error))
                return false;
            sqlite3_stmt *s = c.statement(kTrimOutbox);
            if (!s)
                return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot prepare the shared store")));
            sqlite3_bind_int64(s, 1, cutoff);
            sqlite3_bind_int64(s, 2, oldestUnpublished());
            if (!run(c, s, error))
                return false;
            for (const qint64 number : dropped) {
                s = c.statement(kDeleteOutbox);
                if (!s)
                    return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot prepare the shared store")));
                sqlite3_bind_int64(s, 1, number);
                if (!run(c, s, error))
                    return false;
            }
            return true;
        },
        error);
}

UbiquitousStore::KeptLog UbiquitousStore::writeOutKeptLog(const QString &folder, const UbiquityOptions &options,
                                                          qint64 number, const QByteArray &bytes, QString *problem)
{
    QFile published(folder + QLatin1Char('/') + TransactionLog::fileName(number));
    if (published.open(QIODevice::ReadOnly) && published.size() == bytes.size() && published.readAll() == bytes)
        return KeptLog::AlreadyOut;
    published.close();
    const std::optional<TransactionLog> log = TransactionLog::decode(bytes, problem);
    if (!log || log->number != number || log->device != options.deviceID || log->contentName != options.contentName)
        return KeptLog::NotThisDevices;
    if (!TransactionLog::writeTemporaryFile(folder, number, bytes, problem)
        || !TransactionLog::publishTemporaryFile(folder, number, problem))
        return KeptLog::NotWritten;
    return KeptLog::Written;
}

bool UbiquitousStore::writeOutKeptLogs(const QString &storePath, const UbiquityOptions &givenOptions, QDError *error)
{
    // Under the name the store gave its logs, which is not always the one the program gives.
    UbiquityOptions options = givenOptions;
    QString generation;
    {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(QFile::encodeName(storePath).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT key, value FROM \"_QuendelUbiquityState\" WHERE key IN ('device', 'generation')",
                                   -1, &s, nullptr)
                == SQLITE_OK)
                while (sqlite3_step(s) == SQLITE_ROW)
                    (columnText(s, 0) == QLatin1String("device") ? options.deviceID : generation) = columnText(s, 1);
            sqlite3_finalize(s);
        }
        sqlite3_close_v2(db);
    }
    const QString folder = contentPath(options) + QLatin1Char('/') + options.deviceID;
    // Not in content another computer reset; and in content from before generations were kept, without this
    // device's folder the content was removed or made anew: the kept logs are not wanted there.
    if (!QFileInfo::exists(storePath))
        return true;
    if (const QString there = readGeneration(contentPath(options)); !generation.isEmpty() && there != generation) {
        qWarning("store: the shared content is not there or was reset: this store's last logs are not written there");
        return there.isEmpty() ? setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorFile,
                                                                          QStringLiteral("The shared data is not in the folder"),
                                                                          {{QDError::FilePathKey, storePath}}))
                               : true;
    }
    if (generation.isEmpty() && !QFileInfo(folder).isDir())
        return true;
    sqlite3 *db = nullptr;
    const auto fail = [&](const QString &text) {
        sqlite3_close_v2(db);
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorFile, text,
                                                        {{QDError::FilePathKey, storePath}}));
    };
    // Read-write, so that whatever the write-ahead log holds of the last saves is read too.
    if (sqlite3_open_v2(QFile::encodeName(storePath).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return fail(QStringLiteral("The shared store's last changes cannot be read"));
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, kSelectOutbox.toUtf8().constData(), -1, &s, nullptr) != SQLITE_OK) {
        // A store that never kept a log has nothing to write out.
        sqlite3_close_v2(db);
        return true;
    }
    int written = 0;
    QString failure;
    while (failure.isEmpty() && sqlite3_step(s) == SQLITE_ROW) {
        const qint64 number = sqlite3_column_int64(s, 0);
        const QByteArray bytes(static_cast<const char *>(sqlite3_column_blob(s, 2)), sqlite3_column_bytes(s, 2));
        QString problem;
        switch (writeOutKeptLog(folder, options, number, bytes, &problem)) {
        case KeptLog::AlreadyOut:
        case KeptLog::NotThisDevices:
            break;
        case KeptLog::Written:
            ++written;
            break;
        case KeptLog::NotWritten:
            failure = QStringLiteral("The shared store's change %1 cannot be written to the shared folder: %2")
                          .arg(number)
                          .arg(problem);
            break;
        }
    }
    sqlite3_finalize(s);
    if (!failure.isEmpty())
        return fail(failure);
    sqlite3_close_v2(db);
    if (written > 0)
        qInfo("store: wrote %d transaction logs out before the rebuild", written);
    return true;
}

void UbiquitousStore::saveEnded(qint64 loggedNumber, bool committed)
{
    if (loggedNumber <= 0)
        return;
    std::lock_guard lock(m_store.writeConnection().mutex);
    auto written = m_written.extract(loggedNumber);
    if (written.empty())
        return;
    if (committed) {
        m_unpublished.insert(std::move(written));
        publishLater();
        return;
    }
    // The save did not commit, and its outbox row went with it: so does its log, which never reached the folder.
    if (!m_outboxRows.empty() && m_outboxRows.back().first == loggedNumber)
        m_outboxRows.pop_back();
    if (loggedNumber == m_nextNumber - 1)
        --m_nextNumber;
}

void UbiquitousStore::WrittenLog::closeUnnamed()
{
    if (unnamed >= 0)
        ::close(unnamed);
    unnamed = -1;
}

// Writes a committed save's log into place from the bytes it keeps, on the publisher's queue.
bool UbiquitousStore::publish(qint64 number, WrittenLog &log, QString *problem)
{
    // Content of this store's generation in place means its folder is there too.
    const bool contentThere = !generation().isEmpty() && generationNow() == Generation::Same;
    if (!contentThere && !QFileInfo(m_options.containerPath).isDir()) {
        // Never made anew by a log: it waits for the folder.
        if (problem)
            *problem = QStringLiteral("the shared folder %1 is not there").arg(m_options.containerPath);
        log.closeUnnamed(); // written again from its bytes once the folder is back
        return false;
    }
    if (!contentThere && generationNow() != Generation::Same) {
        // Content away is never made anew by a log, and reset content is another journal's.
        if (problem)
            *problem = QStringLiteral("the shared content %1 is not there or was reset").arg(contentPath());
        log.closeUnnamed();
        return false;
    }
    if (!log.hidden && log.unnamed < 0 && m_unnamedFiles) {
        bool unsupported = true;
        log.unnamed = TransactionLog::writeUnnamedFile(m_logsFolder, log.bytes, &unsupported, problem);
        if (unsupported)
            m_unnamedFiles = false; // the folder's file system has no files without a name: hidden names from now on
        else if (log.unnamed < 0)
            return false;
    }
    if (log.unnamed >= 0) {
        // Never over another file: one already under the name (a log the last run wrote again from its outbox)
        // is replaced by the usual way below.
        const int fd = std::exchange(log.unnamed, -1);
        if (TransactionLog::linkUnnamedFile(fd, m_logsFolder, number, problem))
            return true;
    }
    if (!log.hidden) {
        if (!TransactionLog::writeTemporaryFile(m_logsFolder, number, log.bytes, problem))
            return false;
        log.hidden = true;
    }
    return TransactionLog::publishTemporaryFile(m_logsFolder, number, problem);
}

void UbiquitousStore::publishLater()
{
    if (m_publishQueued.exchange(true))
        return; // a pass is queued and has not begun: it takes this log too
    // The store goes only once this queue has drained (see the destructor), also while its coordinator goes:
    // the logs of the last saves before a close go out with it.
    m_publishQueue->async([this] {
        m_publishQueued = false;
        publishWaitingLogs();
    });
}

void UbiquitousStore::waitForPublishing()
{
    m_publishQueue->sync([] {});
}

void UbiquitousStore::publishWaitingLogs()
{
    // Oldest first, so that peers never see a gap close out of order for long. The folder is written with no
    // lock held: a save meanwhile only adds a later log, and the logs being written stay listed as not out, so
    // the outbox keeps their bytes until their files are there. The logs waiting are taken a pass at a time: the
    // write connection's lock is held by every save for its whole transaction, and taking it twice for each log
    // made the publisher wait on the saves it follows.
    constexpr size_t kLogsPerPass = 256;
    for (;;) {
        std::vector<std::pair<qint64, WrittenLog>> pass;
        {
            std::lock_guard lock(m_store.writeConnection().mutex);
            if (m_unpublished.empty())
                return;
            pass.reserve(std::min(m_unpublished.size(), kLogsPerPass));
            for (auto it = m_unpublished.begin(); it != m_unpublished.end() && pass.size() < kLogsPerPass; ++it)
                pass.emplace_back(it->first, WrittenLog(it->second.hidden, it->second.bytes));
        }
        QString problem;
        size_t out = 0;
        while (out < pass.size() && publish(pass[out].first, pass[out].second, &problem))
            ++out;
        {
            std::lock_guard lock(m_store.writeConnection().mutex);
            for (size_t i = 0; i < out; ++i)
                m_unpublished.erase(pass[i].first);
            if (out < pass.size())
                if (const auto it = m_unpublished.find(pass[out].first); it != m_unpublished.end())
                    it->second.hidden = pass[out].second.hidden;
        }
        if (out < pass.size()) {
            qWarning("store: %s; tried again after the next save or import and at the next start", qPrintable(problem));
            return;
        }
    }
}

// ------------------------------------------------------------------------------------------------------ saving

bool UbiquitousStore::recordSave(Connection &c, ManagedObjectContext *context,
                                 const std::vector<ManagedObject *> &inserted, const std::vector<ManagedObject *> &updated,
                                 const std::vector<ManagedObject *> &deleted, qint64 *loggedNumber, QDError *error)
{
    if (context == m_importContext.load())
        return true; // the importer keeps its own stamps and logs nothing back

    // The identity of a related record, read from the saving context or from the store.
    auto identityOf = [&](const ManagedObjectID &id) -> QString {
        if (id.isNull())
            return {};
        if (ManagedObject *object = context->objectRegisteredForID(id))
            return object->value(UbiquitousIdentityAttribute).toString();
        const EntityDescription *entity = id.entity();
        const AttributeDescription *attribute = entity ? entity->attribute(UbiquitousIdentityAttribute) : nullptr;
        if (!attribute || id.isTemporaryID())
            return {};
        RowData row;
        if (!m_store.readRow(m_store.layout(*entity), id.primaryKey(), row, nullptr))
            return {};
        return row.values[size_t(attribute->index)].toString();
    };
    auto identityOfObject = [&](ManagedObject *object, bool *skip) -> QString {
        const EntityDescription *entity = object->entity();
        const QString identity = entity->attribute(UbiquitousIdentityAttribute)
            ? object->value(UbiquitousIdentityAttribute).toString()
            : QString();
        *skip = identity.isEmpty();
        if (*skip) {
            std::lock_guard lock(m_mutex);
            if (!m_entitiesWithoutIdentity.contains(entity->name())) {
                m_entitiesWithoutIdentity.insert(entity->name());
                qInfo("store: %s records without a cloudKitID stay on this device (not logged)",
                      qPrintable(entity->name()));
            }
        }
        return identity;
    };
    auto encodeRelationship = [&](ManagedObject *object, const RelationshipDescription &relationship) -> QCborValue {
        const QList<ManagedObjectID> ids = object->objectIDsForRelationship(relationship.name);
        if (!relationship.toMany)
            return ids.isEmpty() ? QCborValue(QCborValue::Null) : QCborValue(identityOf(ids.first()));
        QStringList identities;
        for (const ManagedObjectID &id : ids) {
            const QString identity = identityOf(id);
            if (!identity.isEmpty())
                identities << identity;
        }
        identities.sort();
        QCborArray list;
        for (const QString &identity : identities)
            list.append(identity);
        return list;
    };
    // A changed to-many of a record that was saved before travels as the identities it gained and lost since,
    // so that two computers changing one list before they meet both keep their changes. What it held is read
    // from the store, which this save has not written yet. Null when nothing changed.
    auto encodeSetChanges = [&](ManagedObject *object, const RelationshipDescription &relationship) -> QCborValue {
        const EntityDescription &entity = *object->entity();
        const EntityDescription *destination = entity.destinationEntity(relationship);
        QSet<QString> now, before;
        for (const ManagedObjectID &id : object->objectIDsForRelationship(relationship.name))
            if (const QString identity = identityOf(id); !identity.isEmpty())
                now.insert(identity);
        std::vector<qint64> keys;
        if (destination && !object->objectID().isTemporaryID())
            m_store.toManyKeys(m_store.layout(entity), entity.relationshipIndex(relationship.name),
                               object->objectID().primaryKey(), keys, nullptr);
        for (const qint64 key : keys)
            if (const QString identity = identityOf(ManagedObjectID::makePermanent(destination, key, m_store.uuid()));
                !identity.isEmpty())
                before.insert(identity);
        QStringList added, removed;
        for (const QString &identity : std::as_const(now))
            if (!before.contains(identity))
                added << identity;
        for (const QString &identity : std::as_const(before))
            if (!now.contains(identity))
                removed << identity;
        if (added.isEmpty() && removed.isEmpty())
            return QCborValue(QCborValue::Undefined);
        added.sort();
        removed.sort();
        return QCborMap{{QLatin1String("added"), QCborArray::fromStringList(added)},
                        {QLatin1String("removed"), QCborArray::fromStringList(removed)}};
    };

    TransactionLog log;
    const qint64 clock = m_clock.tick();
    const Stamp stamp{clock, m_options.deviceID};
    const bool anyPending = m_pendingCount.load() > 0;
    bool skip = false;

    for (ManagedObject *object : inserted) {
        const QString identity = identityOfObject(object, &skip);
        if (skip)
            continue;
        const EntityDescription &entity = *object->entity();
        TransactionLogEntry entry{TransactionLogEntry::Kind::Insert, entity.name(), identity, clock,
                                  m_options.deviceID, {}};
        for (const AttributeDescription &attribute : entity.attributes())
            if (!attribute.transient)
                entry.values.insert(attribute.name, encodeAttribute(attribute, object->attributeValue(attribute.index)));
        for (const RelationshipDescription &relationship : entity.relationships())
            if (isLogged(entity, relationship))
                entry.values.insert(relationship.name, encodeRelationship(object, relationship));
        RecordStamps stamps;
        stamps.exists = true;
        stamps.base = stamp;
        if (!stamps.write(c, entity.name(), identity, error))
            return false;
        log.entries.push_back(std::move(entry));
    }
    for (ManagedObject *object : updated) {
        const QString identity = identityOfObject(object, &skip);
        if (skip)
            continue;
        const EntityDescription &entity = *object->entity();
        TransactionLogEntry entry{TransactionLogEntry::Kind::Update, entity.name(), identity, clock,
                                  m_options.deviceID, {}};
        for (const QString &key : object->changedKeys()) {
            if (const AttributeDescription *attribute = entity.attribute(key)) {
                if (!attribute->transient)
                    entry.values.insert(key, encodeAttribute(*attribute, object->attributeValue(attribute->index)));
            } else if (const RelationshipDescription *relationship = entity.relationship(key)) {
                if (!isLogged(entity, *relationship))
                    continue;
                if (!relationship->toMany) {
                    entry.values.insert(key, encodeRelationship(object, *relationship));
                } else if (const QCborValue changes = encodeSetChanges(object, *relationship); changes.isMap()) {
                    entry.values.insert(key, changes);
                }
            }
        }
        if (entry.values.isEmpty())
            continue;
        RecordStamps stamps;
        if (!RecordStamps::read(c, entity.name(), identity, stamps, error))
            return false;
        if (!stamps.exists) {
            stamps.exists = true; // a record from before sharing: its other values carry no stamp
        }
        QStringList stamped;
        for (auto it = entry.values.constBegin(); it != entry.values.constEnd(); ++it) {
            const QString key = it.key().toString();
            if (it.value().isMap()) {
                // Each identity gained or lost is stamped on its own, as the importers stamp it.
                for (const char *side : {"added", "removed"})
                    for (const QCborValue &member : it.value().toMap().value(QLatin1String(side)).toArray())
                        stamped << memberKey(key, member.toString());
            } else {
                stamped << key;
            }
        }
        for (const QString &key : std::as_const(stamped)) {
            stamps.properties.insert(key, stamp);
            if (anyPending) {
                sqlite3_stmt *s = c.statement(kDeletePending);
                bindText(s, 1, entity.name());
                bindText(s, 2, identity);
                bindText(s, 3, key);
                if (!run(c, s, error))
                    return false;
            }
        }
        if (!stamps.write(c, entity.name(), identity, error))
            return false;
        log.entries.push_back(std::move(entry));
    }
    for (ManagedObject *object : deleted) {
        const QString identity = identityOfObject(object, &skip);
        if (skip)
            continue;
        const QString entityName = object->entity()->name();
        log.entries.push_back({TransactionLogEntry::Kind::Delete, entityName, identity, clock, m_options.deviceID, {}});
        RecordStamps stamps;
        stamps.exists = true;
        stamps.deleted = true;
        stamps.base = stamp;
        if (!stamps.write(c, entityName, identity, error))
            return false;
    }
    if (log.entries.empty())
        return true;

    log.device = m_options.deviceID;
    log.contentName = m_options.contentName;
    log.number = m_nextNumber;
    const QByteArray bytes = log.encode();
    // The log travels with the save (see recoverOutbox).
    const qint64 now = platform::core::Clock::now().toMSecsSinceEpoch();
    sqlite3_stmt *s = c.statement(kInsertOutbox);
    if (!s)
        return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot keep a transaction log")));
    sqlite3_bind_int64(s, 1, log.number);
    sqlite3_bind_int64(s, 2, now);
    bindBlob(s, 3, bytes);
    if (!run(c, s, error))
        return false;
    // The number and the clock are this store's from now on, whatever the folder shows later (a folder that went
    // and came back in part): the outbox row holds both, and the next open goes on after them. Only a row
    // let go takes them into the bookkeeping, so a save writes no page of it.
    if (++m_savesSinceTrim >= kTrimEvery) {
        // Rows leave in number order, up to the first that is young or not out yet.
        qint64 upTo = 0;
        while (!m_outboxRows.empty() && m_outboxRows.front().second < now - OutboxKeepMs
               && m_outboxRows.front().first < oldestUnpublished()) {
            upTo = m_outboxRows.front().first;
            m_outboxRows.pop_front();
        }
        if (upTo > 0) {
            if (!keepNumberAndClock(c, log.number, error))
                return false;
            s = c.statement(kTrimOutboxUpTo);
            if (!s)
                return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot keep a transaction log")));
            sqlite3_bind_int64(s, 1, upTo);
            if (!run(c, s, error))
                return false;
        }
        m_savesSinceTrim = 0;
    }
    // The log's file is written by the publisher once the save has committed (see publishWaitingLogs): the folder
    // may be a share that answers slowly or not at all, and the save (often on the window's thread) never waits
    // for it. The outbox row written above keeps the log until its file is out, across a crash too. Without the
    // shared folder itself (an unmounted disk, a sync client re-creating it) the publisher writes nothing, since a
    // log would make the folder anew where no other computer reads it: the log waits, however old, until the
    // folder is back.
    Generation generation = Generation::Same;
    if (this->generation().isEmpty()) {
        // A store from before generations were kept joins the content's at its first save, once.
        if (QFileInfo(m_options.containerPath).isDir() && !belongToContent(c, error))
            return false;
    } else {
        // As the last look found it (every publish, import and watcher's look reads the file again).
        generation = generationLastSeen();
    }
    if (generation == Generation::Reset) {
        // Its logs would mix this journal into the one another computer started anew; this store is made again
        // from the new content instead.
        qWarning("store: the shared content was reset on another computer: a save is refused");
        return setError(error, ubiquityError(StoreErrorFile, QStringLiteral("The shared data was reset on another computer, "
                                                                            "so this change cannot be shared. This computer "
                                                                            "takes the new shared data.")));
    }
    if (generation == Generation::Away)
        qWarning("store: the shared folder %s or its content is not there: log %lld waits for it",
                 qPrintable(m_options.containerPath), log.number);
    m_written.insert_or_assign(log.number, WrittenLog{false, bytes});
    m_outboxRows.emplace_back(log.number, now);
    if (loggedNumber)
        *loggedNumber = log.number;
    ++m_nextNumber;
    return true;
}

// ----------------------------------------------------------------------------------------------------- importing

// One pass of the importer over one log, inside the log's transaction, on the import context's queue.
class UbiquitousStore::Import
{
public:
    Import(UbiquitousStore &owner, Connection &c, ManagedObjectContext &context)
        : m_owner(owner)
        , m_c(c)
        , m_context(context)
        , m_model(*context.persistentStoreCoordinator()->managedObjectModel())
    {
    }

    // A baseline (a computer's logs up to its number, folded) counts as every log up to its number applied.
    bool apply(const TransactionLog &log, int *entriesApplied, QDError *error, bool baseline = false)
    {
        prefetch(log);
        for (const TransactionLogEntry &entry : log.entries) {
            m_owner.m_clock.observe(entry.clock);
            bool changed = false;
            if (!applyEntry(entry, &changed, error))
                return false;
            if (changed)
                ++*entriesApplied;
        }
        if (!resolvePending(error))
            return false;
        for (const auto &[key, stamps] : m_stamps)
            if (stamps.dirty && !stamps.write(m_c, key.first, key.second, error))
                return false;
        if (!m_owner.keepClock(m_c, error))
            return false;
        if (baseline) {
            sqlite3_stmt *s = m_c.statement(kRaiseThrough);
            if (!s)
                return setError(error, SqliteStore::sqlError(m_c.db, QStringLiteral("Cannot apply a transaction log")));
            bindText(s, 1, QStringLiteral("through:") + log.device);
            sqlite3_bind_int64(s, 2, log.number);
            if (!run(m_c, s, error))
                return false;
            s = m_c.statement(kForgetAppliedUpTo);
            if (!s)
                return setError(error, SqliteStore::sqlError(m_c.db, QStringLiteral("Cannot apply a transaction log")));
            bindText(s, 1, log.device);
            sqlite3_bind_int64(s, 2, log.number);
            return run(m_c, s, error);
        }
        sqlite3_stmt *s = m_c.statement(kInsertApplied);
        bindText(s, 1, log.device);
        sqlite3_bind_int64(s, 2, log.number);
        return run(m_c, s, error);
    }

    // Sets pending relationships whose records have all arrived (or are gone for good).
    bool resolvePending(QDError *error)
    {
        if (m_owner.m_pendingCount.load() <= 0)
            return true;
        struct Row
        {
            QString entity, identity, property;
            QByteArray targets;
        };
        std::vector<Row> rows;
        sqlite3_stmt *s = m_c.statement(kSelectPending);
        while (sqlite3_step(s) == SQLITE_ROW)
            rows.push_back({columnText(s, 0), columnText(s, 1), columnText(s, 2), columnBlob(s, 3)});
        sqlite3_reset(s);
        for (const Row &row : rows) {
            const EntityDescription *entity = m_model.entity(row.entity);
            if (const qsizetype separator = row.property.indexOf(QChar(0x1f)); separator > 0) {
                // One identity gained by a to-many, waiting for its record.
                const RelationshipDescription *relationship =
                    entity ? entity->relationship(row.property.left(separator)) : nullptr;
                const EntityDescription *destination = relationship ? m_model.entity(relationship->destinationEntityName) : nullptr;
                ManagedObject *owner = destination ? find(*entity, row.identity) : nullptr;
                const QString identity = row.property.mid(separator + 1);
                bool done = owner == nullptr;
                if (owner) {
                    ManagedObject *target = find(*destination, identity);
                    done = target || isTombstone(destination->name(), identity);
                    if (target && !owner->relatedObjects(relationship->name).contains(target))
                        owner->addRelatedObject(relationship->name, target);
                }
                if (done && !forgetPending(row.entity, row.identity, row.property, error))
                    return false;
                continue;
            }
            const RelationshipDescription *relationship = entity ? entity->relationship(row.property) : nullptr;
            ManagedObject *owner = relationship ? find(*entity, row.identity) : nullptr;
            bool done = owner == nullptr;
            if (owner)
                done = setRelationship(owner, *relationship, QCborValue::fromCbor(row.targets), nullptr);
            if (done && !forgetPending(row.entity, row.identity, row.property, error))
                return false;
        }
        return true;
    }

private:
    using Key = QPair<QString, QString>;

    // A property of an entity by the UTF-8 of its name, as the keys of a log's values spell it.
    struct Property
    {
        QByteArray utf8;
        const AttributeDescription *attribute = nullptr;
        const RelationshipDescription *relationship = nullptr;
    };
    const std::vector<Property> &propertiesOf(const EntityDescription &entity)
    {
        auto it = m_properties.find(&entity);
        if (it != m_properties.end())
            return it->second;
        std::vector<Property> properties;
        // Attributes first: a name is an attribute's before a relationship's, as the entity looks it up.
        for (const AttributeDescription &attribute : entity.attributes())
            properties.push_back({attribute.name.toUtf8(), &attribute, nullptr});
        for (const RelationshipDescription &relationship : entity.relationships())
            properties.push_back({relationship.name.toUtf8(), nullptr, &relationship});
        return m_properties.emplace(&entity, std::move(properties)).first->second;
    }

    // The records and stamps a log names, in two queries per entity (with the list of identities bound as one
    // JSON array, so the statements are prepared once) rather than two per record.
    void prefetch(const TransactionLog &log)
    {
        QHash<QString, QStringList> identities;
        for (const TransactionLogEntry &entry : log.entries)
            identities[entry.entity].append(entry.identity);
        for (auto it = identities.constBegin(); it != identities.constEnd(); ++it) {
            const EntityDescription *entity = m_model.entity(it.key());
            const AttributeDescription *attribute = entity ? entity->attribute(UbiquitousIdentityAttribute) : nullptr;
            if (!attribute)
                continue;
            const QByteArray json = jsonArrayOf(*it);
            const QString column = schema::quoteIdentifier(schema::columnName(*attribute));
            sqlite3_stmt *s = m_c.statement(QStringLiteral("SELECT t.pk, t.%1 FROM json_each(?1) AS j CROSS JOIN %2 AS t ON t.%1 = j.value")
                                                .arg(column, schema::quoteIdentifier(schema::tableName(*entity))));
            if (s) {
                sqlite3_bind_text(s, 1, json.constData(), int(json.size()), SQLITE_TRANSIENT);
                std::vector<std::pair<qint64, QString>> rows;
                int rc;
                while ((rc = sqlite3_step(s)) == SQLITE_ROW)
                    rows.emplace_back(sqlite3_column_int64(s, 0), columnText(s, 1));
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
                if (rc == SQLITE_DONE) // else each record is looked for on its own
                    for (const QString &identity : *it)
                        m_objects.insert({it.key(), identity}, nullptr); // looked for: none unless found below
                for (const auto &[pk, identity] : rows)
                    if (ManagedObject *object = m_context.objectWithID(
                            ManagedObjectID::makePermanent(entity, pk, m_owner.m_store.uuid())))
                        m_objects.insert({it.key(), identity}, object);
            }
            s = m_c.statement(kSelectRecords);
            if (!s)
                continue;
            bindText(s, 1, it.key());
            sqlite3_bind_text(s, 2, json.constData(), int(json.size()), SQLITE_TRANSIENT);
            QHash<QString, RecordStamps> found;
            int rc;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW)
                found.insert(columnText(s, 0), RecordStamps::fromRow(s, 1));
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
            if (rc != SQLITE_DONE)
                continue; // each record's stamps are then read on their own
            for (const QString &identity : *it)
                m_stamps.insert_or_assign(Key{it.key(), identity}, found.value(identity));
        }
    }

    ManagedObject *find(const EntityDescription &entity, const QString &identity)
    {
        const Key key{entity.name(), identity};
        if (auto it = m_objects.constFind(key); it != m_objects.constEnd())
            return *it && !(*it)->isDeleted() ? *it : nullptr;
        m_objects.insert(key, nullptr);
        FetchRequest request(entity.name());
        request.setPredicate(Predicate::equal(UbiquitousIdentityAttribute, identity));
        request.setFetchLimit(1);
        const auto found = m_context.executeFetchRequest(request);
        if (found.isEmpty())
            return nullptr;
        m_objects.insert(key, found.first());
        return found.first();
    }

    RecordStamps &stampsOf(const QString &entity, const QString &identity, QDError *error, bool *ok)
    {
        const Key key{entity, identity};
        auto it = m_stamps.find(key);
        if (it == m_stamps.end()) {
            RecordStamps stamps;
            *ok = RecordStamps::read(m_c, entity, identity, stamps, error);
            it = m_stamps.emplace(key, std::move(stamps)).first;
        } else {
            *ok = true;
        }
        return it->second;
    }

    bool isTombstone(const QString &entity, const QString &identity)
    {
        bool ok = false;
        const RecordStamps &stamps = stampsOf(entity, identity, nullptr, &ok);
        return ok && stamps.deleted;
    }

    // Sets a relationship to the records a log names. False while some named record has not arrived yet.
    bool setRelationship(ManagedObject *object, const RelationshipDescription &relationship, const QCborValue &value,
                         bool *changed)
    {
        const EntityDescription *destination = object->entity()->destinationEntity(relationship);
        if (!destination)
            return true;
        bool complete = true;
        auto resolve = [&](const QString &identity) -> ManagedObject * {
            ManagedObject *target = find(*destination, identity);
            if (!target && !isTombstone(destination->name(), identity))
                complete = false;
            return target;
        };
        if (!relationship.toMany) {
            ManagedObject *target = value.isString() ? resolve(value.toString()) : nullptr;
            if (object->relatedObject(relationship.name) != target) {
                object->setRelatedObject(relationship.name, target);
                if (changed)
                    *changed = true;
            }
            return complete;
        }
        ManagedObject::ObjectList targets;
        for (const QCborValue &item : value.toArray())
            if (ManagedObject *target = resolve(item.toString()))
                targets.append(target);
        ManagedObject::ObjectList current = object->relatedObjects(relationship.name);
        auto byAddress = [](ManagedObject *a, ManagedObject *b) { return a < b; };
        ManagedObject::ObjectList sortedTargets = targets;
        std::sort(current.begin(), current.end(), byAddress);
        std::sort(sortedTargets.begin(), sortedTargets.end(), byAddress);
        if (current != sortedTargets) {
            object->setRelatedObjects(relationship.name, targets);
            if (changed)
                *changed = true;
        }
        return complete;
    }

    bool forgetPending(const QString &entity, const QString &identity, const QString &property, QDError *error)
    {
        if (m_owner.m_pendingCount.load() <= 0)
            return true;
        sqlite3_stmt *s = m_c.statement(kDeletePending);
        bindText(s, 1, entity);
        bindText(s, 2, identity);
        bindText(s, 3, property);
        if (!run(m_c, s, error))
            return false;
        if (sqlite3_changes(m_c.db) > 0)
            --m_owner.m_pendingCount;
        return true;
    }

    bool keepPending(const QString &entity, const QString &identity, const QString &property, const QCborValue &value,
                     QDError *error)
    {
        if (!forgetPending(entity, identity, property, error))
            return false;
        sqlite3_stmt *s = m_c.statement(kWritePending);
        bindText(s, 1, entity);
        bindText(s, 2, identity);
        bindText(s, 3, property);
        bindBlob(s, 4, value.toCbor());
        if (!run(m_c, s, error))
            return false;
        ++m_owner.m_pendingCount;
        return true;
    }

    // Cuts every relationship of a record the importer deletes, so no delete rule reaches further than the
    // deleting device did.
    static void detach(ManagedObject *object)
    {
        for (const RelationshipDescription &relationship : object->entity()->relationships()) {
            if (relationship.toMany) {
                if (!object->relatedObjects(relationship.name).isEmpty())
                    object->setRelatedObjects(relationship.name, {});
            } else if (object->relatedObject(relationship.name)) {
                object->setRelatedObject(relationship.name, nullptr);
            }
        }
    }

    // A to-many as a log holds it: the identities gained and lost ({"added": [...], "removed": [...]}), each
    // stamped on its own, or (from an insert, or a log of an earlier version) the whole list, which stands for
    // every member that no later change of its own names. A gain or loss wins over the whole list and over the
    // member's own stamp when it is later than both.
    template <typename Ensure>
    bool applyMembers(const TransactionLogEntry &entry, const RelationshipDescription &relationship,
                      const QCborValue &value, const Stamp &stamp, RecordStamps &stamps, ManagedObject *&object,
                      Ensure ensureObject, bool *changed, QDError *error)
    {
        const QString &name = relationship.name;
        const EntityDescription *destination = m_model.entity(relationship.destinationEntityName);
        if (!destination)
            return true;
        auto setMember = [&](const QString &identity, bool member) -> bool {
            const QString memberStamp = memberKey(name, identity);
            ensureObject();
            ManagedObject *target = find(*destination, identity);
            const bool there = target && object->relatedObjects(name).contains(target);
            if (member && !target && !isTombstone(destination->name(), identity))
                return keepPending(entry.entity, entry.identity, memberStamp, QCborValue(identity), error);
            if (member && target && !there) {
                object->addRelatedObject(name, target);
                *changed = true;
            } else if (!member && there) {
                object->removeRelatedObject(name, target);
                *changed = true;
            }
            return forgetPending(entry.entity, entry.identity, memberStamp, error);
        };
        if (value.isMap()) {
            for (const bool member : {true, false}) {
                const QCborArray list = value.toMap().value(QLatin1String(member ? "added" : "removed")).toArray();
                for (const QCborValue &item : list) {
                    const QString identity = item.toString();
                    const QString memberStamp = memberKey(name, identity);
                    if (!(std::max(stamps.of(name), stamps.of(memberStamp)) < stamp))
                        continue;
                    stamps.properties.insert(memberStamp, stamp);
                    if (!setMember(identity, member))
                        return false;
                }
            }
            return true;
        }
        if (!(stamps.of(name) < stamp))
            return true;
        QSet<QString> listed;
        for (const QCborValue &item : value.toArray())
            listed.insert(item.toString());
        for (const QString &identity : std::as_const(listed))
            if (stamps.of(memberKey(name, identity)) < stamp && !setMember(identity, true))
                return false;
        if (object)
            for (ManagedObject *member : object->relatedObjects(name)) {
                const QString identity = member->value(UbiquitousIdentityAttribute).toString();
                if (!listed.contains(identity) && stamps.of(memberKey(name, identity)) < stamp && !setMember(identity, false))
                    return false;
            }
        // Older stamps of single members say nothing any more: the list stands for them.
        const QString prefix = name + QChar(0x1f);
        for (auto it = stamps.properties.begin(); it != stamps.properties.end();) {
            if (!it.key().startsWith(prefix) || !(*it < stamp)) {
                ++it;
                continue;
            }
            // A gain still waiting for its record that the list leaves out waits no more.
            if (!listed.contains(it.key().mid(prefix.size())) && !forgetPending(entry.entity, entry.identity, it.key(), error))
                return false;
            it = stamps.properties.erase(it);
        }
        stamps.properties.insert(name, stamp);
        return true;
    }

    bool applyEntry(const TransactionLogEntry &entry, bool *changed, QDError *error)
    {
        const EntityDescription *entity = m_model.entity(entry.entity);
        if (!entity || !entity->attribute(UbiquitousIdentityAttribute))
            return true; // a record of a newer model or one that is not shared: nothing here can hold it
        bool ok = false;
        RecordStamps &stamps = stampsOf(entry.entity, entry.identity, error, &ok);
        if (!ok)
            return false;
        const Key key{entry.entity, entry.identity};
        const Stamp stamp{entry.clock, entry.device};
        if (stamps.deleted) {
            if (entry.kind == TransactionLogEntry::Kind::Delete && stamps.base < stamp) {
                stamps.base = stamp;
                stamps.dirty = true;
            }
            return true;
        }
        ManagedObject *object = find(*entity, entry.identity);
        if (entry.kind == TransactionLogEntry::Kind::Delete) {
            if (object) {
                detach(object);
                m_context.deleteObject(object);
                *changed = true;
            }
            stamps = {};
            stamps.exists = true;
            stamps.deleted = true;
            stamps.base = stamp;
            stamps.dirty = true;
            if (m_owner.m_pendingCount.load() > 0) {
                sqlite3_stmt *s = m_c.statement(kDeletePendingOfRecord);
                bindText(s, 1, entry.entity);
                bindText(s, 2, entry.identity);
                if (!run(m_c, s, error))
                    return false;
                m_owner.m_pendingCount -= sqlite3_changes(m_c.db);
            }
            return true;
        }

        const bool insert = entry.kind == TransactionLogEntry::Kind::Insert;
        bool created = false;
        std::vector<QString> won;
        const std::vector<Property> &properties = propertiesOf(*entity);
        // The values as the log holds them (the log was read through once, so the stream is whole), in their
        // order, each converted only when it wins.
        QCborStreamReader reader(entry.encodedValues);
        const bool anyValues = reader.isMap() && reader.enterContainer();
        QVarLengthArray<char, 64> keyBytes;
        while (anyValues && reader.lastError() == QCborError::NoError && reader.hasNext()) {
            const Property *property = nullptr;
            if (!reader.isString()) {
                reader.next(); // no property's name: nor is its value
            } else if (readKey(reader, keyBytes)) {
                const QByteArrayView keyView(keyBytes.constData(), keyBytes.size());
                for (const Property &candidate : properties)
                    if (candidate.utf8 == keyView) {
                        property = &candidate;
                        break;
                    }
            }
            if (reader.lastError() != QCborError::NoError || !reader.hasNext())
                break;
            const AttributeDescription *attribute = property ? property->attribute : nullptr;
            const RelationshipDescription *relationship = property ? property->relationship : nullptr;
            if ((!attribute || attribute->transient) && !relationship) {
                reader.next();
                continue;
            }
            const QString &name = attribute ? attribute->name : relationship->name;
            auto ensureObject = [&] {
                if (object)
                    return;
                object = m_context.insertNewObject(entity->name());
                object->setValue(UbiquitousIdentityAttribute, entry.identity);
                m_objects.insert(key, object);
                *changed = true;
                created = true;
            };
            if (relationship && relationship->toMany) {
                if (!applyMembers(entry, *relationship, QCborValue::fromCbor(reader), stamp, stamps, object,
                                  ensureObject, changed, error))
                    return false;
                continue;
            }
            if (!(stamps.of(name) < stamp)) {
                reader.next();
                continue;
            }
            won.push_back(name);
            ensureObject();
            if (attribute) {
                const QVariant value = readAttribute(reader, *attribute);
                if (created) {
                    object->setAttributeValue(attribute->index, value);
                } else if (object->attributeValue(attribute->index) != value) {
                    object->setValue(name, value);
                    *changed = true;
                }
            } else {
                const QCborValue value = QCborValue::fromCbor(reader);
                const bool complete = setRelationship(object, *relationship, value, changed);
                if (!(complete ? forgetPending(entry.entity, entry.identity, name, error)
                               : keepPending(entry.entity, entry.identity, name, value, error)))
                    return false;
            }
        }
        if (reader.lastError() != QCborError::NoError)
            return setError(error, ubiquityError(StoreErrorFile, QStringLiteral("A transaction log's values cannot be read")));
        if (insert && stamps.base < stamp) {
            // The insert carries every value: one base stamp stands for all that it won.
            if (!stamps.properties.isEmpty()) // (walking an empty hash would make it and walk its buckets)
                for (auto it = stamps.properties.begin(); it != stamps.properties.end();)
                    it = *it < stamp ? stamps.properties.erase(it) : std::next(it);
            stamps.base = stamp;
        } else {
            for (const QString &name : won)
                stamps.properties.insert(name, stamp);
        }
        stamps.exists = true;
        stamps.dirty = true;
        return true;
    }

    UbiquitousStore &m_owner;
    Connection &m_c;
    ManagedObjectContext &m_context;
    const ManagedObjectModel &m_model;
    QHash<Key, ManagedObject *> m_objects; // null: looked for and not there

    // A record's stamps are held by reference while its entry is applied, and looking at another record (is
    // the member a tombstone?) may add that one's: the map must never move what it holds as it grows.
    struct KeyHash
    {
        size_t operator()(const Key &key) const noexcept { return qHash(key); }
    };
    std::unordered_map<Key, RecordStamps, KeyHash> m_stamps;
    std::map<const EntityDescription *, std::vector<Property>> m_properties;
};

UbiquitousImportReport UbiquitousStore::importNow(bool includeOwnDevice, QDError *error)
{
    std::lock_guard importLock(m_importMutex);
    UbiquitousImportReport report;
    {
        // Logs that waited for the shared folder go out as soon as it is back, not only after the next save.
        std::lock_guard writeLock(m_store.writeConnection().mutex);
        if (!m_unpublished.empty())
            publishLater();
    }
    if (const Generation generation = generationNow(); generation != Generation::Same) {
        // Content away may come back in pieces, and reset content is another journal: neither is taken in.
        report.problems << contentPath() + (generation == Generation::Away ? QStringLiteral(": not there (waited for)")
                                                                           : QStringLiteral(": reset on another computer"));
        std::lock_guard lock(m_mutex);
        m_lastReport = report;
        return report;
    }
    auto coordinator = m_coordinator.weak_from_this().lock();
    if (!coordinator) {
        setError(error, ubiquityError(StoreErrorNoStore, QStringLiteral("The shared store's coordinator is gone")));
        return report;
    }

    // Which logs wait, per device in number order; the files to leave alone are counted and named.
    struct Pending
    {
        QString device;
        std::map<qint64, QString> logs;
        QString baselinePath; // a baseline of logs not all applied yet, or empty
    };
    std::vector<Pending> devices;
    QSet<QString> gapsSeen;
    const QDir content(contentPath());
    for (const QFileInfo &folder : content.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        const QString device = folder.fileName();
        if (device.startsWith(QLatin1Char('.')))
            continue;
        if (device == m_options.deviceID && !includeOwnDevice) {
            checkOwnFolder(folder.filePath(), report);
            continue;
        }
        QSet<qint64> applied;
        m_store.query(
            kSelectApplied, {device},
            [&](sqlite3_stmt *s) {
                applied.insert(sqlite3_column_int64(s, 0));
                return true;
            },
            nullptr);
        const qint64 through = appliedThrough(device);
        Pending pending{device, {}, {}};
        std::set<qint64> present(applied.begin(), applied.end());
        std::map<qint64, QString> baselines;
        qint64 greatestLog = 0;
        QByteArray marks;
        const QDir logs(folder.filePath());
        for (const QFileInfo &file : logs.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
            const QString name = file.fileName();
            const QString path = file.filePath();
            if (name == AppliedMarksFileName) {
                marks = readSmallFile(path, 1 << 20);
                continue;
            }
            if (const qint64 upTo = numberOfBaselineFileName(name); upTo > 0) {
                baselines.emplace(upTo, path);
                continue;
            }
            switch (classifyLogFileName(name)) {
            case LogFileKind::Log: {
                const qint64 number = TransactionLog::numberOfFileName(name);
                present.insert(number);
                greatestLog = std::max(greatestLog, number);
                if (!applied.contains(number) && number > through)
                    pending.logs.emplace(number, path);
                break;
            }
            case LogFileKind::Partial:
                ++report.partialFiles;
                report.problems << path + QLatin1String(": not yet complete");
                break;
            case LogFileKind::Hidden:
                ++report.hiddenFiles;
                report.problems << path + QLatin1String(": hidden file");
                break;
            case LogFileKind::Conflicted:
                ++report.conflictedFiles;
                report.problems << path + QLatin1String(": conflicted copy");
                // In a folder where each computer writes only its own logs, a conflicted copy means two writers
                // under one name or a number used twice: changes in it are never applied.
                report.attention << path + QLatin1String(": a conflicted copy; changes in it are not read");
                break;
            case LogFileKind::Foreign:
                ++report.foreignFiles;
                report.problems << path + QLatin1String(": not a transaction log");
                break;
            }
        }
        // The latest whole baseline of logs not all applied here stands for them; one still arriving does not.
        qint64 floor = through;
        for (auto it = baselines.rbegin(); it != baselines.rend() && it->first > through; ++it) {
            QString problem;
            const auto baseline = TransactionLog::decode(readSmallFile(it->second, std::numeric_limits<qint64>::max()),
                                                         &problem, TransactionLog::ValuesForm::Encoded);
            if (baseline && baseline->number == it->first && baseline->device == device
                && baseline->contentName == m_options.contentName) {
                pending.baselinePath = it->second;
                floor = it->first;
                break;
            }
            ++report.partialFiles;
            report.problems << it->second + QLatin1String(": not yet complete");
        }
        for (auto it = pending.logs.begin(); it != pending.logs.end() && it->first <= floor;)
            it = pending.logs.erase(it);
        if (device != m_options.deviceID) {
            checkForGaps(folder.filePath(), present, report, gapsSeen, floor);
            notePeer(device, QCryptographicHash::hash(marks + '/' + QByteArray::number(greatestLog) + '/'
                                                          + QByteArray::number(baselines.empty() ? 0 : baselines.rbegin()->first),
                                                      QCryptographicHash::Sha256)
                                 .toHex()
                                 .left(32));
        }
        devices.push_back(std::move(pending));
    }
    m_gapsSince.removeIf([&](const auto &it) { return !gapsSeen.contains(it.key()); });

    auto context = ManagedObjectContext::create(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    context->setName(QStringLiteral("store.ubiquity.import"));
    context->setPersistentStoreCoordinator(coordinator);
    context->setMergePolicy(MergePolicy::ObjectTrump);
    m_importContext = context.get();
    std::vector<std::shared_ptr<const SaveChanges>> saves;
    platform::core::ScopedObserver saved(ManagedObjectContextDidSaveNotification, context.get(),
                                         [&](const platform::core::Notification &notification) {
                                             if (auto changes = SaveChanges::fromNotification(notification))
                                                 saves.push_back(std::move(changes));
                                         });

    QDError firstError;
    auto refuse = [&](const QString &path, const QDError &logError) {
        ++report.failedLogs;
        report.problems << path + QLatin1String(": ") + logError.localizedDescription();
        qWarning("store: transaction log %s not applied: %s", qPrintable(path), qPrintable(logError.localizedDescription()));
        if (firstError.code() == 0)
            firstError = logError;
    };
    // Several logs share a transaction, each inside a savepoint of its own: a log the store cannot take is
    // rolled back alone and tried again on the next pass, as before.
    struct Decoded
    {
        QString path;
        TransactionLog log;
        bool baseline = false;
    };
    std::vector<Decoded> batch;
    int batchEntries = 0;
    auto applyBatch = [&] {
        if (batch.empty())
            return;
        const size_t savesBeforeBatch = saves.size();
        std::vector<std::pair<const Decoded *, int>> applied; // with the entries that changed something
        std::vector<std::pair<const Decoded *, QDError>> refused;
        QDError batchError;
        bool committed = false;
        context->performAndWait([&] {
            committed = m_store.writeTransaction(
                [&](Connection &c) {
                    for (const Decoded &decoded : batch) {
                        const size_t savesBefore = saves.size();
                        QDError logError;
                        int entries = 0;
                        bool ok = sqlite3_exec(c.db, "SAVEPOINT import_log", nullptr, nullptr, nullptr) == SQLITE_OK;
                        if (!ok) {
                            logError = SqliteStore::sqlError(c.db, QStringLiteral("Cannot apply a transaction log"));
                        } else {
                            Import import(*this, c, *context);
                            ok = import.apply(decoded.log, &entries, &logError, decoded.baseline) && context->save(&logError);
                            if (ok && sqlite3_exec(c.db, "RELEASE import_log", nullptr, nullptr, nullptr) != SQLITE_OK) {
                                logError = SqliteStore::sqlError(c.db, QStringLiteral("Cannot apply a transaction log"));
                                ok = false;
                            }
                            if (!ok) {
                                sqlite3_exec(c.db, "ROLLBACK TO import_log", nullptr, nullptr, nullptr);
                                sqlite3_exec(c.db, "RELEASE import_log", nullptr, nullptr, nullptr);
                            }
                        }
                        context->reset();
                        if (ok) {
                            applied.emplace_back(&decoded, entries);
                        } else {
                            saves.resize(savesBefore); // rolled back
                            refused.emplace_back(&decoded, logError);
                            recountPending();
                        }
                    }
                    return true;
                },
                &batchError);
            if (!committed)
                context->reset();
        });
        if (!committed) {
            // Nothing of the batch is in the store.
            saves.resize(savesBeforeBatch);
            for (const Decoded &decoded : batch)
                refuse(decoded.path, batchError);
            recountPending();
        } else {
            for (const auto &[decoded, entries] : applied) {
                ++report.logsApplied;
                report.entriesApplied += entries;
            }
            for (const auto &[decoded, logError] : refused)
                refuse(decoded->path, logError);
        }
        batch.clear();
        batchEntries = 0;
    };
    for (const Pending &device : devices) {
        std::vector<std::pair<qint64, QString>> files(device.logs.begin(), device.logs.end());
        if (!device.baselinePath.isEmpty())
            files.insert(files.begin(), {0, device.baselinePath});
        for (const auto &[logNumber, path] : files) {
            const bool isBaseline = logNumber == 0;
            const qint64 number = isBaseline ? numberOfBaselineFileName(QFileInfo(path).fileName()) : logNumber;
            QFile file(path);
            QString problem;
            std::optional<TransactionLog> log;
            if (!file.open(QIODevice::ReadOnly))
                problem = file.errorString();
            else
                log = TransactionLog::decode(file.readAll(), &problem, TransactionLog::ValuesForm::Encoded);
            if (log && (log->device != device.device || log->number != number
                        || log->contentName != m_options.contentName))
                problem = QStringLiteral("names another device, number or content"), log.reset();
            if (!log) {
                ++report.foreignFiles;
                report.problems << path + QLatin1String(": ") + problem;
                qWarning("store: transaction log %s left alone: %s", qPrintable(path), qPrintable(problem));
                continue;
            }
            if (const QString refusal = whyRefused(*log, *coordinator->managedObjectModel(),
                                                   platform::core::Clock::now().toMSecsSinceEpoch());
                !refusal.isEmpty()) {
                // Looked at again on every pass (a clock that was ahead may be no more), said once.
                ++report.refusedLogs;
                report.problems << path + QLatin1String(": ") + refusal;
                report.attention << path + QLatin1String(": ") + refusal;
                if (!m_refusalsSaid.contains(path + refusal)) {
                    m_refusalsSaid.insert(path + refusal);
                    qWarning("store: transaction log %s refused: %s", qPrintable(path), qPrintable(refusal));
                }
                continue;
            }
            batchEntries += int(log->entries.size());
            batch.push_back({path, std::move(*log), isBaseline});
            if (batchEntries >= kImportEntriesPerTransaction)
                applyBatch();
        }
    }
    applyBatch();
    m_importContext = nullptr;
    // What this computer has applied, for the others' compaction; then its own.
    if (report.failedLogs == 0 && generationNow() == Generation::Same) {
        QStringList peers;
        for (const Pending &device : devices)
            if (device.device != m_options.deviceID)
                peers << device.device;
        publishAppliedMarks(peers);
        QDError compactionError;
        if (!compactLocked(CompactAtLogs, nullptr, &compactionError))
            qWarning("store: %s", qPrintable(compactionError.localizedDescription()));
    }
    if (includeOwnDevice) {
        // A store made again from the logs goes on numbering after its own.
        const qint64 own = maxAppliedNumber(m_options.deviceID);
        std::lock_guard lock(m_store.writeConnection().mutex);
        m_nextNumber = std::max(m_nextNumber, own + 1);
    }
    if (report.failedLogs > 0)
        setError(error, firstError);
    if (report.skippedFiles() > 0)
        qInfo("store: import left %d files alone (%d partial, %d hidden, %d conflicted copies, %d not logs)",
              report.skippedFiles(), report.partialFiles, report.hiddenFiles, report.conflictedFiles,
              report.foreignFiles);

    // One notice for the whole pass, with identifiers only: the import context's objects are gone.
    auto all = std::make_shared<SaveChanges>();
    size_t inserted = 0, updated = 0, deleted = 0;
    for (const auto &changes : saves) {
        inserted += changes->inserted.size();
        updated += changes->updated.size();
        deleted += changes->deleted.size();
    }
    all->inserted.reserve(inserted);
    all->updated.reserve(updated);
    all->deleted.reserve(deleted);
    for (const auto &changes : saves) {
        for (const ObjectChange &change : changes->inserted)
            all->inserted.push_back({nullptr, change.objectID, {}, {}});
        for (const ObjectChange &change : changes->updated)
            all->updated.push_back({nullptr, change.objectID, {}, change.changedKeys});
        for (const ObjectChange &change : changes->deleted)
            all->deleted.push_back({nullptr, change.objectID, {}, {}});
    }
    bool announceInitial = false;
    {
        std::lock_guard lock(m_mutex);
        m_lastReport = report;
        if (!m_initialImportAnnounced && report.failedLogs == 0)
            announceInitial = m_initialImportAnnounced = true;
    }
    if (!all->isEmpty()) {
        QVariantMap info;
        info.insert(InsertedObjectsKey, QVariant::fromValue(all->insertedIDs()));
        info.insert(UpdatedObjectsKey, QVariant::fromValue(all->updatedIDs()));
        info.insert(DeletedObjectsKey, QVariant::fromValue(all->deletedIDs()));
        info.insert(ChangesKey, QVariant::fromValue(std::shared_ptr<const SaveChanges>(all)));
        platform::core::NotificationCenter::defaultCenter().post(StoreDidImportUbiquitousContentChangesNotification,
                                                                 &m_coordinator, info);
    }
    if (announceInitial)
        postStoreChange(UbiquitousTransitionInitialImportCompleted, false);
    // What the user must hear of, once each.
    QStringList news;
    for (const QString &problem : std::as_const(report.attention))
        if (!m_attentionSaid.contains(problem)) {
            m_attentionSaid.insert(problem);
            news << problem;
        }
    if (!news.isEmpty())
        platform::core::NotificationCenter::defaultCenter().post(StoreUbiquitousContentNeedsAttentionNotification,
                                                                 &m_coordinator,
                                                                 {{UbiquitousProblemsKey, QVariant(news)}});
    return report;
}

// A computer's numbers start at 1 and have no holes: a number missing below one that is there is a log on its
// way (a file-sync client copies files in any order) or one that will never come (the folder was tidied, the
// computer lost it). It is waited for, and said once it has been missing for MissingLogPatienceMs; its later
// logs are applied meanwhile, since each change carries its own clock. Held as ranges, so that a hostile
// number far out costs nothing.
void UbiquitousStore::checkForGaps(const QString &folder, const std::set<qint64> &present,
                                   UbiquitousImportReport &report, QSet<QString> &seen, qint64 floor)
{
    const qint64 now = platform::core::Clock::now().toMSecsSinceEpoch();
    qint64 expected = floor + 1; // a baseline stands for the logs up to its number
    for (const qint64 number : present) {
        if (number > expected) {
            const QString key = folder + QLatin1Char('/') + QString::number(expected) + QLatin1Char('-') + QString::number(number - 1);
            seen.insert(key);
            auto it = m_gapsSince.find(key);
            if (it == m_gapsSince.end())
                it = m_gapsSince.insert(key, now);
            const qint64 since = *it;
            const int count = int(std::min<qint64>(number - expected, std::numeric_limits<int>::max() / 4));
            if (now - since >= MissingLogPatienceMs) {
                report.missingLogs += count;
                const QString first = folder + QLatin1Char('/') + TransactionLog::fileName(expected);
                report.problems << (number - 1 == expected
                                        ? first + QStringLiteral(": missing; later logs of that computer are here")
                                        : first + QStringLiteral(" to %1: missing; later logs of that computer are here")
                                                      .arg(TransactionLog::fileName(number - 1)));
                report.attention << report.problems.last();
            } else {
                report.awaitedLogs += count;
            }
        }
        expected = std::max(expected, number + 1);
    }
}

// This store's own folder holds only what it wrote: a log numbered past the last it gave is another store's
// that writes under the same name (a copy of this store file that kept its name), and each would miss the
// other's changes.
void UbiquitousStore::checkOwnFolder(const QString &folder, UbiquitousImportReport &report)
{
    qint64 last = 0;
    {
        std::lock_guard lock(m_store.writeConnection().mutex);
        last = m_nextNumber - 1;
    }
    for (const QString &name : QDir(folder).entryList(QDir::Files)) {
        const qint64 number = TransactionLog::numberOfFileName(name);
        if (number > last && classifyLogFileName(name) == LogFileKind::Log) {
            ++report.foreignFiles;
            report.problems << folder + QLatin1Char('/') + name
                    + QStringLiteral(": another store writes under this computer's name; its changes are not imported here");
            report.attention << report.problems.last();
        }
    }
}

void UbiquitousStore::importAsync()
{
    std::weak_ptr<StoreCoordinator> weak = m_coordinator.weak_from_this();
    m_queue->async([weak] {
        if (auto coordinator = weak.lock())
            if (UbiquitousStore *ubiquity = coordinator->ubiquitousStore())
                ubiquity->importNow();
    });
}

void UbiquitousStore::waitForImports()
{
    m_queue->sync([] {});
}

bool UbiquitousStore::initialImportAnnounced() const
{
    std::lock_guard lock(m_mutex);
    return m_initialImportAnnounced;
}

UbiquitousImportReport UbiquitousStore::lastImportReport() const
{
    std::lock_guard lock(m_mutex);
    return m_lastReport;
}

// ----------------------------------------------------------------------------------------------- the container

UbiquitousStore::ContainerState UbiquitousStore::readContainerState() const
{
    ContainerState state;
    state.containerExists = QFileInfo(m_options.containerPath).isDir();
    const AccountIdentity identity = readAccountIdentity(m_options.containerPath);
    state.identity = identity.token.toUtf8();
    state.identityBeingWritten = identity.fileThere && identity.token.isEmpty();
    state.contentExists = QFileInfo(contentPath()).isDir();
    return state;
}

QString UbiquitousStore::readGeneration(const QString &contentFolder)
{
    QFile file(contentFolder + QLatin1Char('/') + UbiquitousGenerationFileName);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Only a whole identifier counts: a file still arriving is no generation yet.
    const QString text = QString::fromLatin1(file.read(64).trimmed());
    return QUuid::fromString(text).isNull() ? QString() : text;
}

// Writes a new generation unless one is there already (another computer's, come meanwhile); the one there now.
QString UbiquitousStore::makeGeneration(const QString &contentFolder)
{
    QFile file(contentFolder + QLatin1Char('/') + UbiquitousGenerationFileName);
    if (QDir().mkpath(contentFolder) && file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        file.write(QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '\n');
        file.close();
    }
    return readGeneration(contentFolder);
}

QString UbiquitousStore::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

namespace {
// Whether the file system holding path is a local one that stamps every change of a file with a fine time.
bool statusTellsChanges(const QByteArray &path)
{
    struct statfs info = {};
    if (::statfs(path.constData(), &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:     // ext2, ext3, ext4
    case 0x58465342UL: // XFS
    case 0x9123683EUL: // Btrfs
    case 0x01021994UL: // tmpfs
    case 0xF2F52010UL: // F2FS
    case 0x2FC12FC1UL: // ZFS
        return true;
    default:
        return false;
    }
}
} // namespace

QString UbiquitousStore::contentGeneration() const
{
    struct stat info = {};
    if (::stat(m_generationPath.constData(), &info) != 0) {
        std::lock_guard lock(m_mutex);
        m_generationFile.known = false;
        return QString();
    }
    auto same = [](const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    {
        std::lock_guard lock(m_mutex);
        const GenerationFile &known = m_generationFile;
        if (known.known && known.device == info.st_dev && known.inode == info.st_ino && known.size == info.st_size
            && same(known.modified, info.st_mtim) && same(known.changed, info.st_ctim))
            return known.text;
    }
    // Read after the status was taken: a change in between shows in the next status, which then differs.
    const QString text = readGeneration(contentPath());
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const qint64 changedMs = qint64(info.st_ctim.tv_sec) * 1000 + info.st_ctim.tv_nsec / 1000000;
    const qint64 nowMs = qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    std::lock_guard lock(m_mutex);
    // A file changed within the last tick of the file system's clock may change again without its status
    // showing it: it is read again until it has settled. Only a local file system's status tells every change
    // (a network one may answer from a cache, a FAT disk keeps times to two seconds).
    m_generationFile = {!text.isEmpty() && nowMs - changedMs > GenerationSettleMs && statusTellsChanges(m_generationPath),
                        info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim, text};
    return text;
}

UbiquitousStore::Generation UbiquitousStore::generationNow() const
{
    const QString mine = generation();
    if (mine.isEmpty())
        return Generation::Same;
    const QString there = contentGeneration();
    const Generation seen = there.isEmpty() ? Generation::Away : there == mine ? Generation::Same : Generation::Reset;
    m_generationSeen = int(seen);
    return seen;
}

bool UbiquitousStore::contentWasReset() const
{
    return QFileInfo(m_options.containerPath).isDir() && generationNow() == Generation::Reset;
}

// A store's first log belongs to the content there, or makes the content's generation when there is none yet
// (a first switch-on, a reset, content from before generations were kept).
bool UbiquitousStore::belongToContent(Connection &c, QDError *error)
{
    const QString folder = contentPath();
    QString generation = readGeneration(folder);
    if (generation.isEmpty()) {
        generation = makeGeneration(folder);
        if (generation.isEmpty())
            return setError(error, ubiquityError(StoreErrorFile, QStringLiteral("Cannot write %1/%2").arg(folder, UbiquitousGenerationFileName)));
    }
    sqlite3_stmt *s = c.statement(kWriteState);
    if (!s)
        return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot keep a transaction log")));
    bindText(s, 1, QStringLiteral("generation"));
    bindText(s, 2, generation);
    if (!run(c, s, error))
        return false;
    std::lock_guard lock(m_mutex);
    m_generation = generation;
    return true;
}

void UbiquitousStore::checkContainer()
{
    ContainerState now = readContainerState();
    int transition = 0;
    int availability = 0; // 1: the shared folder went, 2: it came back
    {
        std::lock_guard lock(m_mutex);
        const ContainerState before = m_containerState;
        if (!now.containerExists) {
            // The folder away (an unmounted disk, a sync client making it anew) is no change of account or content:
            // what was last seen there stands until it is back, and saves wait for it.
            m_containerState.containerExists = false;
            if (before.containerExists)
                availability = 1;
        } else {
            // An identity file still being written names no account yet: the one seen before stands.
            if (now.identityBeingWritten)
                now.identity = before.identity;
            m_containerState = now;
            if (!before.containerExists)
                availability = 2;
        }
        if (!now.containerExists)
            transition = 0;
        else if (!before.identity.isEmpty() && now.identity.isEmpty())
            transition = UbiquitousTransitionAccountRemoved;
        else if (now.identity != before.identity)
            transition = UbiquitousTransitionAccountAdded; // a first or another account
        else if (before.contentExists && !now.contentExists)
            transition = UbiquitousTransitionContentRemoved;
    }
    // Content another computer reset, seen while running or at the first look after a start: said once.
    if (!transition && now.containerExists && generationNow() == Generation::Reset) {
        std::lock_guard lock(m_mutex);
        if (!m_resetSaid) {
            m_resetSaid = true;
            transition = UbiquitousTransitionContentRemoved;
        }
    }
    if (availability) {
        qWarning("store: the shared folder %s %s", qPrintable(m_options.containerPath),
                 availability == 1 ? "is not there: changes wait for it" : "is back");
        platform::core::NotificationCenter::defaultCenter().post(
            StoreUbiquitousContainerAvailabilityNotification, &m_coordinator,
            {{UbiquitousContainerMissingKey, availability == 1}, {UbiquitousContainerPathKey, m_options.containerPath}});
    }
    if (transition)
        postStoreChange(transition, true);
}

void UbiquitousStore::postStoreChange(int transitionType, bool willChangeToo)
{
    QVariantMap info;
    const QVariantList stores{m_store.path()};
    info.insert(AddedPersistentStoresKey, stores);
    info.insert(RemovedPersistentStoresKey, stores);
    info.insert(UbiquitousTransitionTypeKey, transitionType);
    auto &center = platform::core::NotificationCenter::defaultCenter();
    if (willChangeToo)
        center.post(StoreCoordinatorStoresWillChangeNotification, &m_coordinator, info);
    center.post(StoreCoordinatorStoresDidChangeNotification, &m_coordinator, info);
}

bool UbiquitousStore::removeUbiquitousContent(const UbiquityOptions &options, QDError *error)
{
    if (options.contentName.isEmpty() || options.containerPath.isEmpty())
        return setError(error, ubiquityError(StoreErrorFile, QStringLiteral("No shared content is named")));
    QDir content(contentPath(options));
    if (!content.exists())
        return true;
    if (!content.removeRecursively())
        return setError(error, ubiquityError(StoreErrorFile,
                                             QStringLiteral("Cannot remove the shared content at %1").arg(content.path())));
    return true;
}

namespace {
bool writeFileDurably(const QString &folder, const QString &name, const QByteArray &bytes, QString *problem);
}

bool UbiquitousStore::createIdentityFile(const QString &containerPath, QDError *error)
{
    if (!QDir().mkpath(containerPath))
        return setError(error, ubiquityError(StoreErrorFile, QStringLiteral("Cannot make the container %1").arg(containerPath)));
    // Whole or not at all: another computer's program, or a sync client, never sees it half-written from here.
    QString problem;
    if (!writeFileDurably(containerPath, UbiquityIdentityFileName,
                          QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '\n', &problem))
        return setError(error, ubiquityError(StoreErrorFile, problem));
    return true;
}

UbiquitousStore::AccountIdentity UbiquitousStore::readAccountIdentity(const QString &containerPath)
{
    AccountIdentity identity;
    if (containerPath.isEmpty())
        return identity;
    QFile file(QDir(containerPath).filePath(UbiquityIdentityFileName));
    if (!file.open(QIODevice::ReadOnly)) {
        identity.fileThere = file.exists();
        return identity;
    }
    identity.fileThere = true;
    const QByteArray bytes = file.read(4096);
    // A sync client writes the file in place, so a look may catch its first bytes only: they would name another
    // account, and a change of account lets go of the journal. Only a line ended by its newline (as every
    // identity file is written), or a whole identifier, names one.
    const qsizetype end = bytes.indexOf('\n');
    const QByteArray line = (end >= 0 ? bytes.left(end) : bytes).trimmed();
    if (end >= 0 || !QUuid::fromString(QLatin1StringView(line)).isNull())
        identity.token = QString::fromUtf8(line);
    return identity;
}

// ---------------------------------------------------------------------------------------------------- compaction

namespace {

const QString kMarksFormat = QStringLiteral("QuendelAppliedMarks");

// Writes a file whole or not at all: under a hidden temporary name that file-sync clients leave alone, on the
// disk, renamed into place, and the rename on the disk too.
bool writeFileDurably(const QString &folder, const QString &name, const QByteArray &bytes, QString *problem)
{
    const QByteArray folderPath = QFile::encodeName(folder);
    const QByteArray temporary = folderPath + '/' + QFile::encodeName(QLatin1Char('.') + name + QLatin1String(".tmp"));
    const QByteArray target = folderPath + '/' + QFile::encodeName(name);
    auto failed = [&](const char *what) {
        if (problem)
            *problem = QStringLiteral("cannot %1 %2: %3")
                           .arg(QLatin1String(what), QFile::decodeName(target), QString::fromLocal8Bit(std::strerror(errno)));
        ::unlink(temporary.constData());
        return false;
    };
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return failed("write");
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return failed("write");
        }
        done += n;
    }
    if (::fsync(fd) != 0) {
        ::close(fd);
        return failed("write");
    }
    if (::close(fd) != 0)
        return failed("write");
    if (::rename(temporary.constData(), target.constData()) != 0)
        return failed("rename into place");
    platform::core::syncFolderToDisk(folder);
    return true;
}

// The marks of the file in a computer's folder: the other computers' names -> the last number applied without
// a hole. Null when the file is not there or not whole (a file still arriving says nothing yet).
std::optional<QHash<QString, qint64>> readMarks(const QByteArray &bytes, const QString &device, const QString &contentName)
{
    if (bytes.isEmpty())
        return std::nullopt;
    QCborParserError parseError;
    const QCborValue value = QCborValue::fromCbor(bytes, &parseError);
    if (parseError.error != QCborError::NoError || !value.isMap())
        return std::nullopt;
    const QCborMap map = value.toMap();
    if (map.value(QLatin1String("format")).toString() != kMarksFormat || map.value(QLatin1String("version")).toInteger() != 1
        || map.value(QLatin1String("device")).toString() != device
        || map.value(QLatin1String("content")).toString() != contentName || !map.value(QLatin1String("applied")).isMap())
        return std::nullopt;
    QHash<QString, qint64> out;
    const QCborMap applied = map.value(QLatin1String("applied")).toMap();
    for (auto it = applied.constBegin(); it != applied.constEnd(); ++it) {
        if (!it.key().isString() || !it.value().isInteger() || it.value().toInteger() < 0)
            return std::nullopt;
        out.insert(it.key().toString(), it.value().toInteger());
    }
    return out;
}

QByteArray readSmallFile(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit)
        return {};
    return file.readAll();
}

// A computer's logs folded into one list: a record it deleted is only its deletion (a deleted record stays
// deleted whatever came before), and a value it set again later is only there with its later stamp. Lists of
// a to-many's members are kept as they are: each stands for its own members. What is left gives, applied in
// any order beside any other computer's logs, what the logs gave.
std::vector<TransactionLogEntry> foldEntries(std::vector<TransactionLogEntry> entries)
{
    using Key = std::pair<QString, QString>;
    std::map<Key, qint64> deletedAt;
    for (const TransactionLogEntry &entry : entries)
        if (entry.kind == TransactionLogEntry::Kind::Delete) {
            qint64 &clock = deletedAt[{entry.entity, entry.identity}];
            clock = std::max(clock, entry.clock);
        }
    std::set<Key> deletionKept;
    QSet<QString> setLater; // entity, identity and property of a value set by a later entry
    std::vector<TransactionLogEntry> out;
    out.reserve(entries.size());
    const QChar separator(0x1f);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        TransactionLogEntry &entry = *it;
        const Key key{entry.entity, entry.identity};
        if (auto deleted = deletedAt.find(key); deleted != deletedAt.end()) {
            if (entry.kind == TransactionLogEntry::Kind::Delete && entry.clock == deleted->second
                && deletionKept.insert(key).second)
                out.push_back(std::move(entry));
            continue;
        }
        const QString prefix = entry.entity + separator + entry.identity + separator;
        QStringList set;
        for (auto value = entry.values.begin(); value != entry.values.end();) {
            const bool single = !value.value().isMap() && !value.value().isArray();
            const QString property = prefix + value.key().toString();
            if (single && entry.kind == TransactionLogEntry::Kind::Update && setLater.contains(property)) {
                value = entry.values.erase(value);
                continue;
            }
            if (single)
                set << property;
            ++value;
        }
        for (const QString &property : std::as_const(set))
            setLater.insert(property);
        if (entry.kind == TransactionLogEntry::Kind::Update && entry.values.isEmpty())
            continue;
        out.push_back(std::move(entry));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

} // namespace

QString UbiquitousStore::baselineFileName(qint64 upTo)
{
    return QStringLiteral("Baseline-") + QStringLiteral("%1").arg(upTo, 10, 10, QLatin1Char('0')) + BaselineFileSuffix;
}

qint64 UbiquitousStore::numberOfBaselineFileName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^Baseline-([0-9]{1,18})\\.qdbase$"));
    const auto match = pattern.match(name);
    return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

qint64 UbiquitousStore::appliedThrough(const QString &device)
{
    return stateNumber(QStringLiteral("through:") + device);
}

qint64 UbiquitousStore::appliedMark(const QString &device)
{
    qint64 mark = appliedThrough(device);
    m_store.query(
        QStringLiteral("SELECT number FROM \"_QuendelUbiquityApplied\" WHERE device = ?1 AND number > ?2 ORDER BY number"),
        {device, mark},
        [&](sqlite3_stmt *s) {
            if (sqlite3_column_int64(s, 0) != mark + 1)
                return false;
            ++mark;
            return true;
        },
        nullptr);
    return mark;
}

// A computer's folder changing (a new log, new marks) is a sign of life; kept with the time this computer first
// saw it as it is, so that a computer away for long stops holding compaction back.
void UbiquitousStore::notePeer(const QString &device, const QByteArray &fingerprint)
{
    if (!m_peersSeenLoaded) {
        m_peersSeenLoaded = true;
        m_store.query(
            QStringLiteral("SELECT key, value FROM \"_QuendelUbiquityState\" WHERE key LIKE 'seen:%'"), {},
            [&](sqlite3_stmt *s) {
                const QString text = columnText(s, 1);
                const qsizetype space = text.indexOf(QLatin1Char(' '));
                if (space > 0)
                    m_peersSeen.insert(columnText(s, 0).mid(5), {text.left(space).toLatin1(), text.mid(space + 1).toLongLong()});
                return true;
            },
            nullptr);
    }
    auto it = m_peersSeen.find(device);
    if (it != m_peersSeen.end() && it->first == fingerprint)
        return;
    const qint64 now = platform::core::Clock::now().toMSecsSinceEpoch();
    m_peersSeen.insert(device, {fingerprint, now});
    QDError error;
    m_store.writeTransaction(
        [&](Connection &c) {
            sqlite3_stmt *s = c.statement(kWriteState);
            if (!s)
                return setError(&error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot write the shared store's bookkeeping")));
            bindText(s, 1, QStringLiteral("seen:") + device);
            bindText(s, 2, QString::fromLatin1(fingerprint) + QLatin1Char(' ') + QString::number(now));
            return run(c, s, &error);
        },
        &error);
}

// Says in this computer's folder how far it has applied each other computer's logs; written only when that
// changed.
void UbiquitousStore::publishAppliedMarks(const QStringList &peers)
{
    if (peers.isEmpty() || generation().isEmpty() || !QFileInfo(m_options.containerPath).isDir()
        || generationNow() != Generation::Same)
        return;
    QCborMap applied;
    std::vector<std::pair<QString, qint64>> raised;
    for (const QString &peer : peers) {
        const qint64 mark = appliedMark(peer);
        applied.insert(peer, mark);
        if (mark > appliedThrough(peer))
            raised.emplace_back(peer, mark);
    }
    // The numbers applied without a hole are kept as one, so that a pass does not read them all again.
    if (!raised.empty()) {
        QDError error;
        m_store.writeTransaction(
            [&](Connection &c) {
                for (const auto &[peer, mark] : raised) {
                    sqlite3_stmt *s = c.statement(kRaiseThrough);
                    if (!s)
                        return setError(&error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot write the shared store's bookkeeping")));
                    bindText(s, 1, QStringLiteral("through:") + peer);
                    sqlite3_bind_int64(s, 2, mark);
                    if (!run(c, s, &error))
                        return false;
                    s = c.statement(kForgetAppliedUpTo);
                    if (!s)
                        return setError(&error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot write the shared store's bookkeeping")));
                    bindText(s, 1, peer);
                    sqlite3_bind_int64(s, 2, mark);
                    if (!run(c, s, &error))
                        return false;
                }
                return true;
            },
            &error);
    }
    const QCborMap marks{{QLatin1String("format"), kMarksFormat},
                         {QLatin1String("version"), 1},
                         {QLatin1String("device"), m_options.deviceID},
                         {QLatin1String("content"), m_options.contentName},
                         {QLatin1String("applied"), applied}};
    const QByteArray bytes = marks.toCborValue().toCbor();
    const QString folder = deviceLogsPath();
    if (readSmallFile(folder + QLatin1Char('/') + AppliedMarksFileName, 1 << 20) == bytes)
        return;
    QString problem;
    if (!QDir().mkpath(folder) || !writeFileDurably(folder, AppliedMarksFileName, bytes, &problem))
        qWarning("store: cannot say how far this computer has applied the others' logs: %s", qPrintable(problem));
}

bool UbiquitousStore::compactNow(int minimumLogs, Compaction *result, QDError *error)
{
    std::lock_guard importLock(m_importMutex);
    return compactLocked(minimumLogs, result, error);
}

bool UbiquitousStore::compactLocked(int minimumLogs, Compaction *result, QDError *error)
{
    Compaction local;
    Compaction &out = result ? *result : local;
    out = {};
    // Only into content of this store's generation that is there: never a folder made anew.
    if (generation().isEmpty() || !QFileInfo(m_options.containerPath).isDir() || generationNow() != Generation::Same)
        return true;
    const QString folder = deviceLogsPath();
    const QDir own(folder);
    if (!own.exists())
        return true;
    std::set<qint64> logs, baselines;
    for (const QString &name : own.entryList(QDir::Files)) {
        if (const qint64 number = TransactionLog::numberOfFileName(name); number > 0)
            logs.insert(number);
        else if (const qint64 upTo = numberOfBaselineFileName(name); upTo > 0)
            baselines.insert(upTo);
    }
    // The baseline this store last wrote (or was made from) must be there whole: a folder that went and comes
    // back in pieces is not compacted until it is whole again.
    const qint64 recorded = std::max(stateNumber(QStringLiteral("baseline")), appliedThrough(m_options.deviceID));
    std::vector<TransactionLogEntry> entries;
    if (recorded > 0) {
        QString problem;
        std::optional<TransactionLog> baseline;
        if (baselines.count(recorded))
            baseline = TransactionLog::decode(readSmallFile(own.filePath(baselineFileName(recorded)),
                                                            std::numeric_limits<qint64>::max()),
                                              &problem);
        if (!baseline || baseline->number != recorded || baseline->device != m_options.deviceID
            || baseline->contentName != m_options.contentName) {
            out.holding << own.filePath(baselineFileName(recorded)) + QStringLiteral(": not there whole yet");
            return true;
        }
        entries = std::move(baseline->entries);
    }
    // What a compaction cut short left: logs the baseline holds, earlier baselines.
    bool removedAny = false;
    for (auto it = logs.begin(); it != logs.end() && *it <= recorded; it = logs.erase(it))
        removedAny = QFile::remove(own.filePath(TransactionLog::fileName(*it))) || removedAny;
    for (const qint64 upTo : baselines)
        if (upTo < recorded)
            removedAny = QFile::remove(own.filePath(baselineFileName(upTo))) || removedAny;
    if (removedAny)
        platform::core::syncFolderToDisk(folder);

    // How far every computer that holds logs back has applied this one's.
    qint64 limit = std::numeric_limits<qint64>::max();
    const qint64 now = platform::core::Clock::now().toMSecsSinceEpoch();
    const QDir content(contentPath());
    for (const QFileInfo &peer : content.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString device = peer.fileName();
        if (device == m_options.deviceID || device.startsWith(QLatin1Char('.')))
            continue;
        const auto marks = readMarks(readSmallFile(peer.filePath() + QLatin1Char('/') + AppliedMarksFileName, 1 << 20),
                                     device, m_options.contentName);
        if (!marks) {
            out.holding << device + QStringLiteral(": says nothing of what it applied (a program that reads no baseline)");
            limit = 0;
            continue;
        }
        const qint64 mark = marks->value(m_options.deviceID, 0);
        if (mark >= limit)
            continue;
        if (auto seen = m_peersSeen.constFind(device);
            seen != m_peersSeen.constEnd() && now - seen->second >= PeerPatienceMs) {
            out.holding << device + QStringLiteral(": away for long; takes the baseline when it is back");
            continue;
        }
        limit = mark;
        out.holding << device + QStringLiteral(": has applied up to %1").arg(mark);
    }
    {
        // Never past a log that is not out yet.
        std::lock_guard lock(m_store.writeConnection().mutex);
        limit = std::min(limit, oldestUnpublished() - 1);
        if (!m_written.empty())
            limit = std::min(limit, m_written.begin()->first - 1);
    }
    qint64 upTo = recorded;
    for (const qint64 number : logs) {
        if (number != upTo + 1 || number > limit)
            break;
        upTo = number;
    }
    if (upTo - recorded < std::max(minimumLogs, 1)) {
        out.baseline = recorded;
        return true;
    }
    for (qint64 number = recorded + 1; number <= upTo; ++number) {
        QString problem;
        const QString path = own.filePath(TransactionLog::fileName(number));
        std::optional<TransactionLog> log = TransactionLog::decode(readSmallFile(path, std::numeric_limits<qint64>::max()), &problem);
        if (!log || log->number != number || log->device != m_options.deviceID || log->contentName != m_options.contentName) {
            // Its own log damaged in its own folder: compacted no further than the log before it.
            qWarning("store: %s cannot be compacted: %s", qPrintable(path), qPrintable(problem));
            upTo = number - 1;
            break;
        }
        for (TransactionLogEntry &entry : log->entries)
            entries.push_back(std::move(entry));
    }
    if (upTo - recorded < std::max(minimumLogs, 1)) {
        out.baseline = recorded;
        return true;
    }
    TransactionLog baseline;
    baseline.device = m_options.deviceID;
    baseline.contentName = m_options.contentName;
    baseline.number = upTo;
    baseline.entries = foldEntries(std::move(entries));
    QString problem;
    if (!writeFileDurably(folder, baselineFileName(upTo), baseline.encode(), &problem))
        return setError(error, ubiquityError(StoreErrorFile, QStringLiteral("Cannot compact the shared logs: %1").arg(problem)));
    // The store says which baseline is its own, and lets go of the kept bytes of the logs it holds, before any
    // log goes: a start after a crash in between writes no log of the baseline out again.
    const bool kept = m_store.writeTransaction(
        [&](Connection &c) {
            sqlite3_stmt *s = c.statement(kWriteState);
            if (!s)
                return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot compact the shared logs")));
            bindText(s, 1, QStringLiteral("baseline"));
            sqlite3_bind_int64(s, 2, upTo);
            if (!run(c, s, error))
                return false;
            if (!keepNumberAndClock(c, upTo, error))
                return false;
            s = c.statement(kTrimOutboxUpTo);
            if (!s)
                return setError(error, SqliteStore::sqlError(c.db, QStringLiteral("Cannot compact the shared logs")));
            sqlite3_bind_int64(s, 1, upTo);
            return run(c, s, error);
        },
        error);
    if (!kept) {
        QFile::remove(own.filePath(baselineFileName(upTo)));
        return false;
    }
    {
        std::lock_guard lock(m_store.writeConnection().mutex);
        while (!m_outboxRows.empty() && m_outboxRows.front().first <= upTo)
            m_outboxRows.pop_front();
    }
    if (recorded > 0)
        QFile::remove(own.filePath(baselineFileName(recorded)));
    for (qint64 number = recorded + 1; number <= upTo; ++number)
        if (QFile::remove(own.filePath(TransactionLog::fileName(number))))
            ++out.logsRemoved;
    platform::core::syncFolderToDisk(folder);
    out.baseline = upTo;
    qInfo("store: compacted %d transaction logs into %s", out.logsRemoved, qPrintable(baselineFileName(upTo)));
    return true;
}

} // namespace platform::store
