/*
 * Keeps the objects of a model in one SQLite database: it opens and migrates the file, reads rows,
 * writes save batches in transactions, and copies or replaces the whole database. Names and column
 * order come from the layouts built once from the model; the prepared statements, the binders and
 * the row decoder all rely on that one order. Writes go through the writer connection under its
 * mutex, while reads are spread over separate connections unless a thread is inside its own write
 * transaction. Opening has a fixed order: configure, check, prepare the tables, switch to WAL,
 * then open the readers.
 */
#include "platform/store/SqliteStore.h"

#include "platform/core/Dispatch.h"
#include "platform/core/KeyedArchive.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/Schema.h"
#include "platform/store/Collations.h"
#include "platform/store/PredicateSql.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimeZone>
#include <QUuid>

#include <sqlite3.h>

#include <cmath>

namespace platform::store {

using platform::core::QDError;
using platform::core::setError;
namespace sc = schema;

namespace {

// The store whose write transaction the current thread is running, or null. It does two jobs:
// readConnection sends such a thread to the writer, the one connection that sees its uncommitted
// rows, and writeTransaction recognises a nested call and joins the transaction instead of
// beginning another.
thread_local const SqliteStore *t_writingStore = nullptr;

QString q(const QString &identifier) { return sc::quoteIdentifier(identifier); }

// A text as an SQL literal.
QString sqlText(const QString &text)
{
    // Single quotes are doubled, so O'Brien becomes 'O''Brien'. Entity names go into the MaxPk and
    // KeepMaxPk statements this way, which leaves their parameters for values.
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The declared column type for each kind of attribute. It has to match what bindValue writes and
// decodeColumn reads: decimals stay texts so that their digits are kept exactly, dates are seconds
// as REAL, and transformable values are the bytes their transformer makes.
const char *sqlType(AttributeType type)
{
    switch (type) {
    case AttributeType::String:
    case AttributeType::Decimal:
        return "TEXT";
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
    case AttributeType::Boolean:
        return "INTEGER";
    case AttributeType::Double:
    case AttributeType::Date:
        return "REAL";
    case AttributeType::Binary:
    case AttributeType::Transformable:
        return "BLOB";
    }
    return "BLOB";
}

// Compiles one statement that the caller then owns and must finalize. On failure it logs, returns
// null and leaves the reason in the connection, where callers pick it up with sqlError before
// making another call on it. An empty SQL text also gives null, though SQLite reports no error for
// it.
sqlite3_stmt *prepare(sqlite3 *db, const QString &sql)
{
    sqlite3_stmt *statement = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v3(db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr)
        != SQLITE_OK) {
        qWarning("store: cannot prepare %s: %s", utf8.constData(), sqlite3_errmsg(db));
        return nullptr;
    }
    return statement;
}

QString metadataTable() { return q(QLatin1String(sc::kMetadataTable)); }

// Holds a statement for one use and resets it when done. Every use binds every parameter, and text bound in
// place is never read after the reset, so bindings need no clearing.
struct StatementUse
{
    sqlite3_stmt *statement;
    explicit StatementUse(sqlite3_stmt *s) : statement(s) {}
    // The reset matters on early returns too: a SELECT left in the middle of its rows would keep
    // its read transaction open, and the next user of the same cached statement would continue
    // from there instead of from the first row.
    ~StatementUse()
    {
        if (statement)
            sqlite3_reset(statement);
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Connection

Connection::~Connection()
{
    // Statements go before the handle: sqlite3_close_v2 keeps a connection alive in the background
    // for as long as one of its statements is not finalized.
    clearStatements();
    if (db)
        sqlite3_close_v2(db);
}

void Connection::clearStatements()
{
    // Slots that were never prepared hold null, which sqlite3_finalize ignores. The containers are
    // emptied as well, since a later lookup would otherwise return a finalized statement. No
    // statement of this connection may be in use when this runs, so callers hold its mutex or are
    // destroying it.
    for (auto &kinds : m_entity)
        for (sqlite3_stmt *s : kinds)
            sqlite3_finalize(s);
    for (auto &rels : m_relationship)
        for (auto &kinds : rels)
            for (sqlite3_stmt *s : kinds)
                sqlite3_finalize(s);
    for (sqlite3_stmt *s : std::as_const(m_byText))
        sqlite3_finalize(s);
    for (sqlite3_stmt *s : std::as_const(m_partialUpdates))
        sqlite3_finalize(s);
    m_partialUpdates.clear();
    m_entity.clear();
    m_relationship.clear();
    m_byText.clear();
}

namespace {

// A prepared statement kept by key; a cache grown past 256 statements lets them all go and starts again.
template <typename Key, typename MakeSql>
sqlite3_stmt *cachedStatement(sqlite3 *db, QHash<Key, sqlite3_stmt *> &cache, const Key &key, MakeSql makeSql)
{
    // The size is tested before the insert, so a cache can reach 257 entries; the next unknown key
    // then finalizes all of them. A statement from here is therefore good only until the next miss
    // in the same cache. A failed prepare is not stored, so the next call with that key tries
    // again.
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return it.value();
    if (cache.size() > 256) {
        for (sqlite3_stmt *s : std::as_const(cache))
            sqlite3_finalize(s);
        cache.clear();
    }
    sqlite3_stmt *s = prepare(db, makeSql());
    if (s)
        cache.insert(key, s);
    return s;
}

} // namespace

sqlite3_stmt *Connection::statement(const QString &sql)
{
    // The SQL text itself is the key. Texts that differ only in a value written into them each
    // take an entry, so values belong in '?' parameters; queryOnce is the way around the cache for
    // a text that will not come again.
    return cachedStatement(db, m_byText, sql, [&] { return sql; });
}

// Returns the entity's statement of one kind, preparing it at first use and keeping it until
// clearStatements. The slot is found by the entity's index in the model, and a failed prepare
// leaves it null, so the next call tries again. Callers bind by position and must follow the
// column order built here.
sqlite3_stmt *Connection::entityStatement(const EntityLayout &layout, Kind kind)
{
    const size_t e = size_t(layout.entity->index());
    if (m_entity.size() <= e)
        m_entity.resize(e + 1, std::array<sqlite3_stmt *, KindCount>{});
    sqlite3_stmt *&slot = m_entity[e][kind];
    if (slot)
        return slot;
    // Stored attributes first, then the to-one key columns, both in layout order. Insert, Update,
    // SelectByPk and the positions used by partialUpdateStatement share this order, so changing it
    // here alone would put values into the wrong columns.
    QStringList columns;
    for (int a : layout.storedAttributes)
        columns << q(sc::columnName(layout.entity->attributes()[size_t(a)]));
    for (int r : layout.toOneRelationships)
        columns << q(sc::foreignKeyColumnName(layout.entity->relationships()[size_t(r)]));
    QString sql;
    switch (kind) {
    case Insert:
    case InsertMany: {
        // One mark more than there are columns, for the pk in front. An entity with three columns
        // gives (?, ?, ?, ?), and InsertMany repeats that group kRowsPerInsert times, so row n
        // (from 0) starts at parameter 4n + 1.
        const QStringList marks(columns.size() + 1, QStringLiteral("?"));
        const QString row = QLatin1Char('(') + marks.join(u", ") + QLatin1Char(')');
        const QStringList rows(kind == InsertMany ? kRowsPerInsert : 1, row);
        sql = QStringLiteral("INSERT INTO %1 (pk%2%3) VALUES %4")
                  .arg(layout.table, columns.isEmpty() ? QString() : QStringLiteral(", "), columns.join(u", "),
                       rows.join(u", "));
        break;
    }
    case Update: {
        QStringList sets;
        for (const QString &c : columns)
            sets << c + QStringLiteral(" = ?");
        // An entity without stored columns would give an empty SET list, which is not valid SQL.
        // Setting pk to itself keeps the statement well formed, with the pk of the WHERE clause as
        // its one parameter.
        if (sets.isEmpty())
            sets << QStringLiteral("pk = pk");
        sql = QStringLiteral("UPDATE %1 SET %2 WHERE pk = ?").arg(layout.table, sets.join(u", "));
        break;
    }
    case Delete:
        sql = QStringLiteral("DELETE FROM %1 WHERE pk = ?").arg(layout.table);
        break;
    case SelectByPk:
        sql = QStringLiteral("SELECT %1 FROM %2 AS t0 WHERE t0.pk = ?").arg(layout.selectColumns, layout.table);
        break;
    case ExistsByPk:
        sql = QStringLiteral("SELECT 1 FROM %1 WHERE pk = ?").arg(layout.table);
        break;
    // Both sides are turned from NULL into 0 because SQLite's two-argument max gives NULL as soon
    // as one argument is NULL. With a largest row of 7 and a kept 9 the result is 9, so the next
    // key is 10; with neither it is 0 and the first key is 1.
    case MaxPk:
        // The larger of the table's largest pk and the largest ever given (a store written before the keys were
        // kept has only the first).
        sql = QStringLiteral("SELECT max(coalesce((SELECT max(pk) FROM %1), 0), "
                             "coalesce((SELECT last FROM %2 WHERE entity = %3), 0))")
                  .arg(layout.table, q(QLatin1String(sc::kPrimaryKeysTable)), sqlText(layout.entity->name()));
        break;
    case KeepMaxPk:
        // On a conflict the larger of the old and new number stays, so the kept key can only grow:
        // writing 5 over 9 leaves 9.
        sql = QStringLiteral("INSERT INTO %1 (entity, last) VALUES (%2, ?) "
                             "ON CONFLICT(entity) DO UPDATE SET last = max(last, excluded.last)")
                  .arg(q(QLatin1String(sc::kPrimaryKeysTable)), sqlText(layout.entity->name()));
        break;
    case KindCount:
        break;
    }
    slot = prepare(db, sql);
    return slot;
}

// Gives an UPDATE of some columns only. The numbers in columns are positions in the joint list of
// stored attributes followed by to-one keys, not attribute indexes, and the parameters come in the
// order given, with the pk last.
sqlite3_stmt *Connection::partialUpdateStatement(const EntityLayout &layout, const std::vector<int> &columns)
{
    // The cache key is the raw bytes of the entity's index followed by the column positions.
    // Entity 3 with columns 0 and 5 gives the three ints 3, 0, 5; the same columns in another
    // order would be another key and another statement, which is right because their parameters
    // would be in another order.
    QByteArray key;
    key.reserve(qsizetype(sizeof(int) * (columns.size() + 1)));
    const int entity = layout.entity->index();
    key.append(reinterpret_cast<const char *>(&entity), sizeof entity);
    for (int column : columns)
        key.append(reinterpret_cast<const char *>(&column), sizeof column);
    return cachedStatement(db, m_partialUpdates, key, [&] {
        const size_t attributeColumns = layout.storedAttributes.size();
        QStringList sets;
        for (int column : columns) {
            // With four stored attributes, position 2 is the third of them, while position 5 is
            // the to-one relationship at 5 - 4 = 1 in the layout's list.
            const QString name =
                size_t(column) < attributeColumns
                    ? sc::columnName(layout.entity->attributes()[size_t(layout.storedAttributes[size_t(column)])])
                    : sc::foreignKeyColumnName(layout.entity->relationships()[size_t(
                          layout.toOneRelationships[size_t(column) - attributeColumns])]);
            sets << q(name) + QStringLiteral(" = ?");
        }
        return QStringLiteral("UPDATE %1 SET %2 WHERE pk = ?").arg(layout.table, sets.join(u", "));
    });
}

// Like entityStatement, but with one slot for each relationship and kind. The join kinds may be
// asked for only when the relationship has a join table: otherwise its join names are empty and
// the SQL cannot be prepared.
sqlite3_stmt *Connection::relationshipStatement(const EntityLayout &layout, int relationshipIndex, RelationshipKind kind)
{
    const size_t e = size_t(layout.entity->index());
    if (m_relationship.size() <= e)
        m_relationship.resize(e + 1);
    auto &rels = m_relationship[e];
    if (rels.size() < layout.relationships.size())
        rels.resize(layout.relationships.size(), std::array<sqlite3_stmt *, RelationshipKindCount>{});
    sqlite3_stmt *&slot = rels[size_t(relationshipIndex)][kind];
    if (slot)
        return slot;
    const EntityLayout::Relationship &r = layout.relationships[size_t(relationshipIndex)];
    QString sql;
    switch (kind) {
    // Related keys come from the join table, in no promised order, or from the destination table's
    // rows whose foreign key column holds this object's pk, in pk order.
    case ToManyIDs:
        if (r.joinTable)
            sql = QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?")
                      .arg(r.joinDestinationColumn, r.joinTableName, r.joinSourceColumn);
        else
            sql = QStringLiteral("SELECT pk FROM %1 WHERE %2 = ? ORDER BY pk")
                      .arg(q(sc::tableName(*r.destination)), r.inverseColumn);
        break;
    case JoinInsert:
        sql = QStringLiteral("INSERT OR IGNORE INTO %1 (%2, %3) VALUES (?, ?)")
                  .arg(r.joinTableName, r.joinSourceColumn, r.joinDestinationColumn);
        break;
    case JoinDelete:
        sql = QStringLiteral("DELETE FROM %1 WHERE %2 = ? AND %3 = ?")
                  .arg(r.joinTableName, r.joinSourceColumn, r.joinDestinationColumn);
        break;
    case JoinDeleteAll:
        sql = QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(r.joinTableName, r.joinSourceColumn);
        break;
    case JoinDeleteAllInverse:
        sql = QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(r.joinTableName, r.joinDestinationColumn);
        break;
    case ToManyRows:
    case RelationshipKindCount:
        break;
    }
    // A kind without SQL text here gives null instead of a statement, and its slot stays empty.
    if (sql.isEmpty())
        return nullptr;
    slot = prepare(db, sql);
    return slot;
}

// ---------------------------------------------------------------------------------------------------------
// Values

QVariant SqliteStore::decodeColumn(sqlite3_stmt *s, int column, const AttributeDescription &attribute)
{
    // The type is asked for before a value is read, because SQLite may convert the column on
    // reading and its type is undefined after that. NULL becomes an invalid QVariant for every
    // kind of attribute.
    const int type = sqlite3_column_type(s, column);
    if (type == SQLITE_NULL)
        return {};
    switch (attribute.type) {
    case AttributeType::String:
    case AttributeType::Decimal: {
        // Read as stored (UTF-8): asking SQLite for UTF-16 would convert into a buffer of its own first.
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s, column));
        if (!text)
            return {};
        // The byte count is taken after sqlite3_column_text, so that it is the length of the UTF-8
        // text just returned.
        return QString::fromUtf8(text, sqlite3_column_bytes(s, column));
    }
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
        return QVariant(qint64(sqlite3_column_int64(s, column)));
    case AttributeType::Boolean:
        return QVariant(sqlite3_column_int64(s, column) != 0);
    case AttributeType::Double:
        return QVariant(sqlite3_column_double(s, column));
    // The reverse of what bindValue stores. Seconds times 1000 can land a hair below the whole
    // millisecond, so the product is rounded: truncating 1499.9999999 would give 1499 where 1500
    // was saved.
    case AttributeType::Date: {
        const double seconds = sqlite3_column_double(s, column);
        return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
    }
    case AttributeType::Binary: {
        const void *blob = sqlite3_column_blob(s, column);
        // SQLite gives a null pointer for a blob of no bytes; together with the length 0 that
        // makes an empty byte array. The bytes are copied, as SQLite's buffer does not last beyond
        // the next step or reset.
        return QByteArray(static_cast<const char *>(blob), sqlite3_column_bytes(s, column));
    }
    case AttributeType::Transformable: {
        const void *blob = sqlite3_column_blob(s, column);
        const QByteArray data(static_cast<const char *>(blob), sqlite3_column_bytes(s, column));
        // The transformer is looked up by name on each read. Without one the record still loads:
        // the problem is logged and the value reads as null, whereas bindValue refuses to write in
        // the same case.
        if (auto transformer = ValueTransformer::valueTransformer(attribute.valueTransformerName))
            return transformer->reverseTransformedValue(data);
        qWarning("store: no value transformer named %s", qPrintable(attribute.valueTransformerName));
        return {};
    }
    }
    return {};
}

// Binds by the value's own type, for places without an attribute to go by, such as metadata keys.
// Texts and blobs are copied by SQLite, so the value may be a temporary. A type with no case of
// its own is stored as its text.
void SqliteStore::bindPlain(sqlite3_stmt *s, int index, const QVariant &value)
{
    if (!value.isValid() || value.isNull()) {
        sqlite3_bind_null(s, index);
        return;
    }
    switch (value.metaType().id()) {
    case QMetaType::QString: {
        const QString &text = *static_cast<const QString *>(value.constData());
        // The length is in bytes, two for each UTF-16 unit: "abc" gives 6.
        sqlite3_bind_text16(s, index, text.utf16(), int(text.size() * 2), SQLITE_TRANSIENT);
        return;
    }
    case QMetaType::Bool:
        sqlite3_bind_int64(s, index, value.toBool() ? 1 : 0);
        return;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        sqlite3_bind_int64(s, index, value.toLongLong());
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        sqlite3_bind_double(s, index, value.toDouble());
        return;
    case QMetaType::QDateTime:
        sqlite3_bind_double(s, index, double(value.toDateTime().toMSecsSinceEpoch()) / 1000.0);
        return;
    case QMetaType::QByteArray: {
        const QByteArray data = value.toByteArray();
        sqlite3_bind_blob(s, index, data.constData(), int(data.size()), SQLITE_TRANSIENT);
        return;
    }
    default: {
        const QString text = value.toString();
        sqlite3_bind_text16(s, index, text.utf16(), int(text.size() * 2), SQLITE_TRANSIENT);
        return;
    }
    }
}

// Binds by the attribute's type, whatever type the value has. A QString or QByteArray that already
// has the right type is read in place, so the caller must keep it alive and unchanged until the
// statement has run. It returns false only for a transformable value that has no transformer or
// that the transformer rejects.
bool SqliteStore::bindValue(sqlite3_stmt *s, int index, const QVariant &value, const AttributeDescription &attribute,
                            QDError *error)
{
    if (!value.isValid() || value.isNull()) {
        sqlite3_bind_null(s, index);
        return true;
    }
    switch (attribute.type) {
    case AttributeType::String:
    case AttributeType::Decimal:
        if (value.metaType().id() == QMetaType::QString) {
            // The object's value vector outlives the statement's use, so SQLite may read it in place.
            const QString &text = *static_cast<const QString *>(value.constData());
            sqlite3_bind_text16(s, index, text.utf16(), int(text.size() * 2), SQLITE_STATIC);
        } else {
            // The converted text ends with this block, before the statement runs, so SQLite has to
            // take its own copy.
            const QString text = value.toString();
            sqlite3_bind_text16(s, index, text.utf16(), int(text.size() * 2), SQLITE_TRANSIENT);
        }
        return true;
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
    case AttributeType::Boolean:
        sqlite3_bind_int64(s, index, value.toLongLong());
        return true;
    case AttributeType::Double:
        sqlite3_bind_double(s, index, value.toDouble());
        return true;
    case AttributeType::Date:
        // Milliseconds become seconds with a fraction, so 1500 is stored as 1.5; decodeColumn
        // turns it back.
        sqlite3_bind_double(s, index, double(value.toDateTime().toMSecsSinceEpoch()) / 1000.0);
        return true;
    case AttributeType::Binary:
        if (value.metaType().id() == QMetaType::QByteArray) {
            const QByteArray &data = *static_cast<const QByteArray *>(value.constData());
            sqlite3_bind_blob(s, index, data.constData(), int(data.size()), SQLITE_STATIC);
        } else {
            const QByteArray data = value.toByteArray();
            sqlite3_bind_blob(s, index, data.constData(), int(data.size()), SQLITE_TRANSIENT);
        }
        return true;
    case AttributeType::Transformable: {
        auto transformer = ValueTransformer::valueTransformer(attribute.valueTransformerName);
        // Failing here keeps a value that could not be read back from being stored as something
        // else. The error makes the caller give up the batch, and writeTransaction then rolls the
        // whole save back.
        if (!transformer)
            return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorValidation,
                                                            QStringLiteral("No value transformer named %1 for %2")
                                                                .arg(attribute.valueTransformerName, attribute.name)));
        QDError why;
        const std::optional<QByteArray> data = transformer->checkedTransformedValue(value, &why);
        if (!data) {
            QDError failure = QDError::withDescription(
                StoreErrorDomain, StoreErrorValidation,
                QStringLiteral("The value of %1 cannot be stored: %2").arg(attribute.name, why.localizedDescription()));
            // The transformer's own error travels along as the underlying one, besides its text in
            // the message.
            if (!why.isNull())
                failure.setUserInfoValue(QDError::UnderlyingErrorKey, QVariant::fromValue(why));
            return setError(error, failure);
        }
        // The transformed bytes are a local of this case, hence the copy.
        sqlite3_bind_blob(s, index, data->constData(), int(data->size()), SQLITE_TRANSIENT);
        return true;
    }
    }
    return true;
}

QDError SqliteStore::sqlError(sqlite3 *db, const QString &what, qint64 code)
{
    // The message belongs to the connection's latest call, so this has to run before anything else
    // touches the connection, a ROLLBACK included. A null db is allowed and gives a fixed text.
    // The given code is the store's own; SQLite's extended code goes into the user info.
    const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no database");
    QDError error = QDError::withDescription(StoreErrorDomain, code, what + QStringLiteral(": ") + message);
    if (db)
        error.setUserInfoValue(QStringLiteral("SQLiteErrorCode"), sqlite3_extended_errcode(db));
    return error;
}

// ---------------------------------------------------------------------------------------------------------
// Opening and schema

SqliteStore::SqliteStore(const ManagedObjectModel &model) : m_model(model) { buildLayouts(); }

SqliteStore::~SqliteStore() { close(); }

// Works out once, for each entity, what the SQL needs: quoted names, the stored attributes and
// to-one relationships in column order, and how each relationship is kept. The statements and
// rowFromStatement read these lists, so their order is the contract between writing and reading.
// Layouts are found by entity index and hold pointers into the model.
void SqliteStore::buildLayouts()
{
    m_layouts.clear();
    m_layouts.resize(m_model.entities().size());
    for (const auto &entityPtr : m_model.entities()) {
        const EntityDescription &entity = *entityPtr;
        EntityLayout &layout = m_layouts[size_t(entity.index())];
        layout.entity = &entity;
        layout.table = q(sc::tableName(entity));
        QStringList select{QStringLiteral("t0.pk")};
        for (const auto &attribute : entity.attributes()) {
            // A transient attribute has no column, so it is in neither list, and its index and its
            // column position can differ from here on.
            if (attribute.transient)
                continue;
            layout.hasRequired = layout.hasRequired || !attribute.optional;
            layout.storedAttributes.push_back(attribute.index);
            select << QStringLiteral("t0.") + q(sc::columnName(attribute));
        }
        layout.relationships.resize(entity.relationships().size());
        for (const auto &relationship : entity.relationships()) {
            EntityLayout::Relationship &r = layout.relationships[size_t(relationship.index)];
            r.description = &relationship;
            // Only a to-one relationship can make the entity count as having something required; a
            // to-many without targets does not.
            layout.hasRequired = layout.hasRequired || (!relationship.optional && !relationship.toMany);
            layout.hasDeny = layout.hasDeny || relationship.deleteRule == DeleteRule::Deny;
            r.destination = entity.destinationEntity(relationship);
            const RelationshipDescription *inverse = entity.inverseRelationship(relationship);
            // -1 stands for no inverse, as 0 is a valid relationship index.
            r.inverseIndex = inverse ? inverse->index : -1;
            if (!relationship.toMany) {
                r.toOneColumn = true;
                layout.toOneRelationships.push_back(relationship.index);
                select << QStringLiteral("t0.") + q(sc::foreignKeyColumnName(relationship));
                // In a one-to-one pair both tables have a key column; the other side's name is
                // kept here as well.
                if (inverse && !inverse->toMany)
                    r.inverseToOneColumn = q(sc::foreignKeyColumnName(*inverse));
            } else if (sc::usesJoinTable(relationship, inverse)) {
                r.joinTable = true;
                r.joinTableName = q(sc::joinTableName(relationship, entity));
                r.joinSourceColumn = q(sc::joinSourceColumn(relationship, entity));
                r.joinDestinationColumn = q(sc::joinDestinationColumn(relationship, entity));
            } else {
                // The inverse cannot be null at this point: usesJoinTable is true for a to-many
                // without one, so the branch above has taken that case.
                r.inverseColumn = q(sc::foreignKeyColumnName(*inverse));
            }
        }
        layout.selectColumns = select.join(u", ");
    }
}

bool SqliteStore::exec(sqlite3 *db, const QString &sql, QDError *error)
{
    char *message = nullptr;
    // SQLite allocates the message, so its text is copied before sqlite3_free. A long statement is
    // cut to 200 characters in the error.
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : "error");
        sqlite3_free(message);
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorSql,
                                                        QStringLiteral("%1: %2").arg(sql.left(200), text)));
    }
    return true;
}

// These settings belong to the connection, not to the file, so each connection that open makes has
// to go through here. The busy timeout comes first, so that the statements after it already wait
// for a locked file instead of failing at once.
bool SqliteStore::configure(sqlite3 *db, bool writer, QDError *error)
{
    sqlite3_busy_timeout(db, m_options.busyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    // Statements that name one of the collations cannot be prepared on a connection that lacks
    // them, and sort orders do name them.
    if (!registerCollations(db))
        return setError(error, sqlError(db, QStringLiteral("Cannot register the collations"), StoreErrorOpen));
    if (!exec(db, QStringLiteral("PRAGMA foreign_keys = OFF"), error))
        return false;
    // In WAL mode NORMAL syncs the log at checkpoints and not at every commit, so the latest saves
    // can be lost in a power cut until checkpointAndSyncLocked has run. OFF leaves the syncing to
    // the operating system.
    if (!exec(db, m_options.durable ? QStringLiteral("PRAGMA synchronous = NORMAL") : QStringLiteral("PRAGMA synchronous = OFF"),
              error))
        return false;
    // A save writes its rows in groups, one statement per group, and each statement keeps what it changes until
    // it ends: in memory, not in a temporary file written page by page on every save.
    if (!exec(db, QStringLiteral("PRAGMA temp_store = MEMORY"), error))
        return false;
    // SQLite's default page cache (2 MB) makes index upkeep of a large store go to the file for every row.
    if (!exec(db, writer ? QStringLiteral("PRAGMA cache_size = -65536") : QStringLiteral("PRAGMA cache_size = -16384"),
              error))
        return false;
    return true;
}

bool SqliteStore::switchToWal(sqlite3 *db, QDError *error)
{
    // Opening may meet a file another connection is still setting up; the busy timeout covers that.
    sqlite3_stmt *s = prepare(db, QStringLiteral("PRAGMA journal_mode = WAL"));
    if (!s)
        return setError(error, sqlError(db, QStringLiteral("The store cannot be opened"), StoreErrorOpen));
    const int rc = sqlite3_step(s);
    const QString mode =
        rc == SQLITE_ROW ? QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, 0))) : QString();
    sqlite3_finalize(s);
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        return setError(error, sqlError(db, QStringLiteral("The store cannot be opened"), StoreErrorOpen));
    return true;
}

// Opens the store from any state and ends either fully open or closed: each failure goes through
// fail, which closes what was opened and adds the path to the error.
bool SqliteStore::open(StoreType type, const QString &path, const StoreOptions &options, QDError *error)
{
    close();
    m_type = type;
    m_path = path;
    m_options = options;
    // Asking for read-only has no effect on a store in memory, which would otherwise have no way
    // to get its tables.
    m_readOnly = options.readOnly && type == StoreType::SQLite;
    // The error passed in was built before this runs, so close may drop the connection whose
    // message it carries.
    auto fail = [&](const QDError &e) {
        close();
        QDError withPath = e;
        withPath.setUserInfoValue(QDError::FilePathKey, path);
        return setError(error, withPath);
    };

    m_writer = std::make_unique<Connection>();
    // SQLite's own locking on the handle is switched off. Each Connection carries a mutex instead,
    // and code that uses a connection must hold it.
    int flags = SQLITE_OPEN_NOMUTEX;
    QByteArray name;
    if (type == StoreType::InMemory) {
        name = ":memory:";
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    } else {
        if (m_readOnly && !QFileInfo::exists(path))
            return fail(QDError::withDescription(StoreErrorDomain, StoreErrorOpen,
                                                 QStringLiteral("The store file does not exist")));
        name = QFile::encodeName(path);
        flags |= m_readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    }
    // A failed open still leaves a handle in most cases. It supplies the message here, and the
    // Connection's destructor closes it.
    if (sqlite3_open_v2(name.constData(), &m_writer->db, flags, nullptr) != SQLITE_OK)
        return fail(sqlError(m_writer->db, QStringLiteral("The store cannot be opened"), StoreErrorOpen));
    QDError inner;
    if (!configure(m_writer->db, true, &inner)) {
        // configure can fail with an SQL error code; callers of open get the opening code in its
        // place, with the same text.
        inner = QDError::withDescription(StoreErrorDomain, StoreErrorOpen, inner.localizedDescription());
        return fail(inner);
    }
    if (type == StoreType::SQLite && options.checkOnOpen) {
        sqlite3_stmt *s = prepare(m_writer->db, QStringLiteral("PRAGMA quick_check"));
        if (!s)
            return fail(sqlError(m_writer->db, QStringLiteral("The store cannot be checked"), StoreErrorOpen));
        // For a sound file quick_check gives the single row "ok". Anything else is a list of
        // problems, of which the first five go into the message.
        QStringList problems;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            problems << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE)
            return fail(sqlError(m_writer->db, QStringLiteral("The store cannot be checked"), StoreErrorOpen));
        if (problems != QStringList{QStringLiteral("ok")})
            return fail(QDError::withDescription(StoreErrorDomain, StoreErrorOpen,
                                                 QStringLiteral("The store file is damaged: %1")
                                                     .arg(problems.mid(0, 5).join(QStringLiteral("; ")))));
    }
    // Only a file found to be ours (or a new one) is changed: the check above and the identity check in
    // prepareSchema read, and nothing in a foreign file is touched before they pass, not even its journal mode.
    if (!prepareSchema(&inner))
        return fail(inner);
    if (type == StoreType::SQLite && !m_readOnly && !switchToWal(m_writer->db, &inner))
        return fail(QDError::withDescription(StoreErrorDomain, StoreErrorOpen, inner.localizedDescription()));
    // A store in memory stops here with one connection: opening ":memory:" again would give
    // another, empty database.
    if (type == StoreType::SQLite) {
        // The readers are opened without the create flag, since the file has to exist by now. They
        // come after the switch to WAL, which lets them read while the writer is in a transaction.
        const int readerFlags = SQLITE_OPEN_NOMUTEX | (m_readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
        for (std::unique_ptr<Connection> *reader : {&m_reader, &m_windowReader}) {
            *reader = std::make_unique<Connection>();
            if (sqlite3_open_v2(name.constData(), &(*reader)->db, readerFlags, nullptr) != SQLITE_OK)
                return fail(sqlError((*reader)->db, QStringLiteral("The store cannot be opened"), StoreErrorOpen));
            if (!configure((*reader)->db, false, &inner))
                return fail(inner);
        }
    }
    return true;
}

void SqliteStore::close()
{
    // The snapshot ends first, while its connection is still there. The identifier is cleared
    // because prepareModelTables keeps one it finds in m_uuid, and the next store opened through
    // this object would otherwise inherit it.
    endReadSnapshot();
    m_windowReader.reset();
    m_reader.reset();
    m_writer.reset();
    m_uuid.clear();
}

Connection &SqliteStore::readConnection()
{
    // The writer is the choice while the readers are not open yet, as during opening, for a store
    // in memory, and for a thread inside its own write transaction, which has to see the rows it
    // has just written. Otherwise the main thread has a connection to itself, so that a long read
    // on another thread does not hold the mutex it needs.
    if (!m_reader || t_writingStore == this)
        return *m_writer;
    // A read snapshot holds every read to the connection it was taken on.
    if (m_windowReader && !m_readSnapshot.load() && platform::core::isMainThread())
        return *m_windowReader;
    return *m_reader;
}

// Brings the file up to the model in two steps: the model's own tables first, then the table of
// largest keys. Both open and restoreFrom call it. The second step also runs for a file already at
// the current version, which may lack that table.
bool SqliteStore::prepareSchema(QDError *error)
{
    if (!prepareModelTables(error))
        return false;
    // Once the file is known to be ours: the keys ever given, kept from the first save on (a store written
    // before has none, and its tables' largest keys stand for them).
    if (m_readOnly)
        return true;
    QDError inner;
    if (exec(m_writer->db,
             QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (entity TEXT PRIMARY KEY, last INTEGER NOT NULL)")
                 .arg(q(QLatin1String(sc::kPrimaryKeysTable))),
             &inner))
        return true;
    return setError(error, QDError::withDescription(
                               StoreErrorDomain, StoreErrorMigration,
                               QStringLiteral("The store cannot be brought to the current model: %1")
                                   .arg(inner.localizedDescription())));
}

// Decides what the file is before changing it. A file without tables is new and gets everything;
// one with our metadata is checked for model name and version; one that has tables but no metadata
// is refused. Only after that does the write transaction start, which also serves as the
// migration.
bool SqliteStore::prepareModelTables(QDError *error)
{
    sqlite3 *db = m_writer->db;
    bool hasMetadata = false;
    bool hasAnyTable = false;
    {
        sqlite3_stmt *s = prepare(db, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"));
        if (!s)
            return setError(error, sqlError(db, QStringLiteral("The store cannot be read"), StoreErrorOpen));
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            hasAnyTable = true;
            if (QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)))
                == QLatin1String(sc::kMetadataTable))
                hasMetadata = true;
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE)
            return setError(error, sqlError(db, QStringLiteral("The store cannot be read"), StoreErrorOpen));
    }
    QVariantMap stored;
    if (hasMetadata) {
        // Read through readConnection, which is the writer during opening and a reading connection
        // after a restore. A failed read ends here, since missing metadata would look like a store
        // of another model.
        QDError readError;
        stored = metadata(&readError);
        if (!readError.isNull())
            return setError(error, readError);
    } else if (hasAnyTable) {
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorIncompatibleVersion,
                                                        QStringLiteral("The file is not a store of this program")));
    }
    if (hasMetadata) {
        if (stored.value(StoreModelNameKey).toString() != m_model.name())
            return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorIncompatibleVersion,
                                                            QStringLiteral("The store was written by another model")));
        // With model version 4, a file of version 5 is refused, one of version 3 goes on to the
        // migration, and one of version 4 is done here, provided it has an identifier. Without one
        // it also goes on and is given a new one.
        const int version = stored.value(StoreModelVersionKey).toInt();
        if (version > m_model.version())
            return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorIncompatibleVersion,
                                                            QStringLiteral("The store was written by a newer version "
                                                                           "(%1, this is %2)")
                                                                .arg(version)
                                                                .arg(m_model.version())));
        m_uuid = stored.value(StoreUUIDKey).toString();
        if (version == m_model.version() && !m_uuid.isEmpty())
            return true;
        if (m_readOnly)
            return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorIncompatibleVersion,
                                                            QStringLiteral("A read-only store needs migration")));
        if (!m_options.migrateAutomatically)
            return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorIncompatibleVersion,
                                                            QStringLiteral("The store needs migration")));
    } else if (m_readOnly) {
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorOpen,
                                                        QStringLiteral("The file holds no store")));
    }

    // Create what is missing, inside one transaction, so an interrupted migration leaves the older file.
    const bool ok = writeTransaction(
        [&](Connection &c) {
            sqlite3 *d = c.db;
            if (!exec(d, QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (key TEXT PRIMARY KEY, value BLOB)")
                             .arg(metadataTable()),
                      error))
                return false;
            for (const EntityLayout &layout : m_layouts) {
                QSet<QString> existing;
                bool tableExists = false;
                {
                    // table_info gives no rows for a table that does not exist, and that is how a
                    // new table is told from an old one. Column 1 of each row is the column's
                    // name.
                    sqlite3_stmt *s = prepare(d, QStringLiteral("PRAGMA table_info(%1)").arg(layout.table));
                    if (!s)
                        return setError(error, sqlError(d, QStringLiteral("Migration"), StoreErrorMigration));
                    while (sqlite3_step(s) == SQLITE_ROW) {
                        tableExists = true;
                        existing.insert(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, 1))));
                    }
                    sqlite3_finalize(s);
                }
                const EntityDescription &entity = *layout.entity;
                // Only missing columns are collected. A column that exists keeps the type it was
                // made with, and columns the model no longer has stay in the table, so this
                // migration adds but does not rename, convert or drop.
                QStringList columns;
                QStringList indexes;
                for (int a : layout.storedAttributes) {
                    const AttributeDescription &attribute = entity.attributes()[size_t(a)];
                    const QString column = sc::columnName(attribute);
                    if (!existing.contains(column))
                        columns << q(column) + QLatin1Char(' ') + QLatin1String(sqlType(attribute.type));
                    if (attribute.indexed)
                        indexes << column;
                }
                for (int r : layout.toOneRelationships) {
                    const QString column = sc::foreignKeyColumnName(entity.relationships()[size_t(r)]);
                    if (!existing.contains(column))
                        columns << q(column) + QStringLiteral(" INTEGER");
                    // Every to-one key column gets an index, since reading the inverse to-many
                    // selects the rows by this column.
                    indexes << column;
                }
                if (!tableExists) {
                    // An INTEGER PRIMARY KEY is SQLite's own row id, so finding a row or the
                    // largest pk needs no further index.
                    columns.prepend(QStringLiteral("pk INTEGER PRIMARY KEY"));
                    if (!exec(d, QStringLiteral("CREATE TABLE %1 (%2)").arg(layout.table, columns.join(u", ")), error))
                        return false;
                } else {
                    // SQLite takes one added column in each ALTER TABLE. Existing rows read NULL
                    // in it, also where the model calls the attribute required.
                    for (const QString &column : std::as_const(columns))
                        if (!exec(d, QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(layout.table, column), error))
                            return false;
                }
                for (const QString &column : std::as_const(indexes)) {
                    // The column "chat_pk" of an entity "Message" gets the index
                    // "I_Message_chat_pk".
                    const QString indexName = q(QStringLiteral("I_%1_%2").arg(sc::tableName(entity), column));
                    if (!exec(d, QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3)")
                                     .arg(indexName, layout.table, q(column)),
                              error))
                        return false;
                }
                for (const auto &r : layout.relationships) {
                    if (!r.joinTable)
                        continue;
                    // Both sides of a pair name the same table, so the second side finds it there.
                    // The primary key over both columns keeps each pair once, which JoinInsert
                    // relies on when it ignores duplicates.
                    if (!exec(d, QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2 INTEGER NOT NULL, %3 INTEGER NOT "
                                                "NULL, PRIMARY KEY (%2, %3)) WITHOUT ROWID")
                                     .arg(r.joinTableName, r.joinSourceColumn, r.joinDestinationColumn),
                              error))
                        return false;
                    // The join table's name is already quoted, so its closing quote is cut off and
                    // put back after the column. For "J_Note_tags__Tag_notes" and the column
                    // "Tag_notes_pk" the index is "J_Note_tags__Tag_notes_Tag_notes_pk".
                    QString indexName = r.joinTableName;
                    indexName.chop(1);
                    indexName += QStringLiteral("_") + QString(r.joinDestinationColumn).remove(QLatin1Char('"'))
                                 + QStringLiteral("\"");
                    // The primary key finds pairs quickly only by its first column. Each side of a
                    // relationship with an inverse indexes its own destination column here, so
                    // lookups from either end have an index.
                    if (!exec(d, QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3)")
                                     .arg(indexName, r.joinTableName, r.joinDestinationColumn),
                              error))
                        return false;
                }
            }
            QVariantMap own;
            // An older store keeps its identifier through a migration; only a file that has none
            // gets a new one.
            if (m_uuid.isEmpty())
                m_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
            own.insert(StoreUUIDKey, m_uuid);
            own.insert(StoreModelNameKey, m_model.name());
            own.insert(StoreModelVersionKey, m_model.version());
            own.insert(StoreTypeKey, QStringLiteral("SQLite"));
            sqlite3_stmt *s = prepare(d, QStringLiteral("INSERT OR REPLACE INTO %1 (key, value) VALUES (?, ?)")
                                             .arg(metadataTable()));
            if (!s)
                return setError(error, sqlError(d, QStringLiteral("Migration"), StoreErrorMigration));
            for (auto it = own.cbegin(); it != own.cend(); ++it) {
                // Values are archived so that their types survive; readMetadata unarchives them
                // the same way.
                const QByteArray blob = platform::core::KeyedArchive::archive(it.value());
                bindPlain(s, 1, it.key());
                sqlite3_bind_blob(s, 2, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
                // The result is kept before the reset, which makes the statement ready for the
                // next key.
                const int rc = sqlite3_step(s);
                sqlite3_reset(s);
                if (rc != SQLITE_DONE) {
                    sqlite3_finalize(s);
                    return setError(error, sqlError(d, QStringLiteral("Migration"), StoreErrorMigration));
                }
            }
            sqlite3_finalize(s);
            return true;
        },
        error);
    // Whatever went wrong inside, callers get the migration code with the original text. An error
    // that already has this code is left alone, so it is not wrapped twice.
    if (!ok && error && error->code() != StoreErrorMigration)
        *error = QDError::withDescription(StoreErrorDomain, StoreErrorMigration,
                                          QStringLiteral("The store cannot be brought to the current model: %1")
                                              .arg(error->localizedDescription()));
    return ok;
}

// ---------------------------------------------------------------------------------------------------------
// Metadata

namespace {
// Reads all metadata over a given connection, so it serves both the open store and a file opened
// just for this. An entry whose bytes cannot be unarchived is left out. After a failed step the
// entries read so far are still returned, so callers must look at the error and not at the map
// alone.
QVariantMap readMetadata(sqlite3 *db, QDError *error)
{
    QVariantMap result;
    sqlite3_stmt *s = nullptr;
    const QByteArray sql = QStringLiteral("SELECT key, value FROM %1").arg(metadataTable()).toUtf8();
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &s, nullptr) != SQLITE_OK) {
        setError(error, SqliteStore::sqlError(db, QStringLiteral("The store's metadata cannot be read"),
                                              StoreErrorOpen));
        sqlite3_finalize(s);
        return {};
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const QString key = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
        const QByteArray blob(static_cast<const char *>(sqlite3_column_blob(s, 1)), sqlite3_column_bytes(s, 1));
        const auto value = platform::core::KeyedArchive::unarchive(blob);
        if (value)
            result.insert(key, *value);
    }
    if (rc != SQLITE_DONE)
        setError(error, SqliteStore::sqlError(db, QStringLiteral("The store's metadata cannot be read"),
                                              StoreErrorOpen));
    sqlite3_finalize(s);
    return result;
}

// The keys the store writes for itself. Free metadata can neither replace nor remove them, or the
// file would lose its identity and version.
bool isOwnKey(const QString &key)
{
    return key == StoreUUIDKey || key == StoreModelNameKey || key == StoreModelVersionKey || key == StoreTypeKey;
}

// Replaces the free metadata as a whole: every entry but the store's own is deleted, then the
// given ones are written. A file with a and b that is given b and c ends with b and c. It begins
// no transaction itself; callers provide one, so that a failure halfway does not leave the old
// entries deleted.
bool writeFreeMetadata(sqlite3 *db, const QVariantMap &metadata, QDError *error)
{
    auto run = [&](const QString &sql) {
        sqlite3_stmt *s = nullptr;
        const QByteArray utf8 = sql.toUtf8();
        if (sqlite3_prepare_v2(db, utf8.constData(), -1, &s, nullptr) != SQLITE_OK)
            return s;
        return s;
    };
    sqlite3_stmt *del = run(QStringLiteral("DELETE FROM %1 WHERE key NOT IN (?, ?, ?, ?)").arg(metadataTable()));
    sqlite3_stmt *ins = run(QStringLiteral("INSERT OR REPLACE INTO %1 (key, value) VALUES (?, ?)").arg(metadataTable()));
    bool ok = del && ins;
    if (ok) {
        SqliteStore::bindPlain(del, 1, StoreUUIDKey);
        SqliteStore::bindPlain(del, 2, StoreModelNameKey);
        SqliteStore::bindPlain(del, 3, StoreModelVersionKey);
        SqliteStore::bindPlain(del, 4, StoreTypeKey);
        ok = sqlite3_step(del) == SQLITE_DONE;
    }
    for (auto it = metadata.cbegin(); ok && it != metadata.cend(); ++it) {
        // The map may well be one that metadata returned, own keys included; they are passed over
        // without an error.
        if (isOwnKey(it.key()))
            continue;
        QDError archiveError;
        const QByteArray blob = platform::core::KeyedArchive::archive(it.value(), &archiveError);
        if (!archiveError.isNull()) {
            sqlite3_finalize(del);
            sqlite3_finalize(ins);
            return setError(error, archiveError);
        }
        SqliteStore::bindPlain(ins, 1, it.key());
        sqlite3_bind_blob(ins, 2, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(ins) == SQLITE_DONE;
        sqlite3_reset(ins);
    }
    // The error is read before the statements are finalized, while the connection still has the
    // message of the failed step.
    if (!ok)
        setError(error, SqliteStore::sqlError(db, QStringLiteral("The store's metadata cannot be written")));
    sqlite3_finalize(del);
    sqlite3_finalize(ins);
    return ok;
}
} // namespace

QVariantMap SqliteStore::metadata(QDError *error)
{
    Connection &c = readConnection();
    std::lock_guard lock(c.mutex);
    return readMetadata(c.db, error);
}

bool SqliteStore::setFreeMetadata(const QVariantMap &metadata, QDError *error)
{
    if (m_readOnly)
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorReadOnly,
                                                        QStringLiteral("The store is read-only")));
    return writeTransaction([&](Connection &c) { return writeFreeMetadata(c.db, metadata, error); }, error);
}

QVariantMap SqliteStore::readMetadataOfFile(const QString &path, QDError *error)
{
    if (!QFileInfo::exists(path)) {
        setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorFile,
                                                 QStringLiteral("The store file does not exist"),
                                                 {{QDError::FilePathKey, path}}));
        return {};
    }
    // A connection of its own, without collations or settings: reading the metadata needs neither,
    // and no store object has to be open on the file.
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        setError(error, sqlError(db, QStringLiteral("The store file cannot be opened"), StoreErrorOpen));
        sqlite3_close_v2(db);
        return {};
    }
    sqlite3_busy_timeout(db, 5000);
    QDError inner;
    QVariantMap result = readMetadata(db, &inner);
    sqlite3_close_v2(db);
    // Entries read before a failure are dropped, so the result is either the whole metadata or an
    // empty map with an error.
    if (!inner.isNull()) {
        inner.setUserInfoValue(QDError::FilePathKey, path);
        setError(error, inner);
        return {};
    }
    return result;
}

bool SqliteStore::writeMetadataOfFile(const QString &path, const QVariantMap &metadata, QDError *error)
{
    sqlite3 *db = nullptr;
    // For a missing file the open is not tried and db stays null, which both sqlError and
    // sqlite3_close_v2 accept.
    if (!QFileInfo::exists(path)
        || sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        setError(error, sqlError(db, QStringLiteral("The store file cannot be opened"), StoreErrorOpen));
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_busy_timeout(db, 10000);
    // The map read here only shows whether the file is a store: a store has at least its own keys,
    // so an empty one means there is nothing to write to. The own keys are not written again, as
    // writeFreeMetadata leaves them in place.
    QVariantMap merged = readMetadata(db, error);
    bool ok = !merged.isEmpty() && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) {
        ok = writeFreeMetadata(db, metadata, error);
        sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
        setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorOpen,
                                                 QStringLiteral("The file holds no store")));
    }
    sqlite3_close_v2(db);
    return ok;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

void SqliteStore::rowFromStatement(const EntityLayout &layout, sqlite3_stmt *s, RowData &row) const
{
    // Column 0 is the pk, followed by the stored attributes and the to-one keys in layout order,
    // so the SELECT has to be made from layout.selectColumns. Values go to the attribute's index,
    // which leaves transient attributes invalid.
    const EntityDescription &entity = *layout.entity;
    row.pk = sqlite3_column_int64(s, 0);
    row.values.assign(entity.attributes().size(), QVariant());
    row.toOne.assign(entity.relationships().size(), 0);
    int column = 1;
    for (int a : layout.storedAttributes)
        row.values[size_t(a)] = decodeColumn(s, column++, entity.attributes()[size_t(a)]);
    // SQLite reads NULL as the integer 0. Keys start at 1, so 0 in toOne means an unset
    // relationship; to-many entries stay 0 as well.
    for (int r : layout.toOneRelationships)
        row.toOne[size_t(r)] = sqlite3_column_int64(s, column++);
}

bool SqliteStore::readRow(const EntityLayout &layout, qint64 pk, RowData &row, QDError *error)
{
    return findRow(layout, pk, &row, error);
}

bool SqliteStore::hasRow(const EntityLayout &layout, qint64 pk, QDError *error)
{
    return findRow(layout, pk, nullptr, error);
}

// Serves both readRow and hasRow: with a null row it only asks whether the record exists and reads
// no columns. A missing record and a failed read both return false; the error code tells them
// apart, as only the first is StoreErrorObjectNotFound.
bool SqliteStore::findRow(const EntityLayout &layout, qint64 pk, RowData *row, QDError *error)
{
    Connection &c = readConnection();
    std::lock_guard lock(c.mutex);
    sqlite3_stmt *s = c.entityStatement(layout, row ? Connection::SelectByPk : Connection::ExistsByPk);
    if (!s) {
        setError(error, sqlError(c.db, QStringLiteral("Cannot read a record")));
        return false;
    }
    StatementUse use(s);
    sqlite3_bind_int64(s, 1, pk);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        if (row)
            rowFromStatement(layout, s, *row);
        return true;
    }
    if (rc == SQLITE_DONE)
        setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorObjectNotFound,
                                                 QStringLiteral("The record does not exist")));
    else
        setError(error, sqlError(c.db, QStringLiteral("Cannot read a record")));
    return false;
}

bool SqliteStore::query(const QString &sql, const QVariantList &binds,
                        const std::function<bool(sqlite3_stmt *)> &onRow, QDError *error, bool onWriter)
{
    // The connection's mutex stays held while onRow runs, and the statement is the cached one for
    // this text. The callback must therefore not run the same SQL on this connection: it would get
    // this very statement and move or reset it. Pointers read from a row last only for that one
    // call.
    Connection &c = onWriter ? writeConnection() : readConnection();
    std::lock_guard lock(c.mutex);
    sqlite3_stmt *s = c.statement(sql);
    if (!s)
        return setError(error, sqlError(c.db, QStringLiteral("Cannot run a query")));
    StatementUse use(s);
    for (int i = 0; i < binds.size(); ++i)
        bindSqlValue(s, i + 1, binds[i]);
    int rc;
    // A callback that returns false has seen enough; that ends the query early and counts as
    // success.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        if (!onRow(s))
            return true;
    if (rc != SQLITE_DONE)
        return setError(error, sqlError(c.db, QStringLiteral("Cannot run a query")));
    return true;
}

bool SqliteStore::queryOnce(const QString &sql, const std::function<bool(sqlite3_stmt *)> &onRow, QDError *error)
{
    Connection &c = readConnection();
    std::lock_guard lock(c.mutex);
    // Prepared for this run alone and finalized below, so it does not crowd the statement cache.
    sqlite3_stmt *s = prepare(c.db, sql);
    if (!s)
        return setError(error, sqlError(c.db, QStringLiteral("Cannot run a query")));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        if (!onRow(s))
            break;
    // SQLITE_ROW is left over when the callback stopped the loop, which is not a failure.
    const bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (!ok)
        setError(error, sqlError(c.db, QStringLiteral("Cannot run a query")));
    sqlite3_finalize(s);
    return ok;
}

bool SqliteStore::toManyKeys(const EntityLayout &layout, int relationshipIndex, qint64 pk, std::vector<qint64> &keys,
                             QDError *error)
{
    // Adds to keys without clearing it, so the caller passes an empty list or wants the keys
    // joined. The relationship has to be a to-many: a to-one has neither a join table nor an
    // inverse column in its layout, and the statement could not be prepared.
    Connection &c = readConnection();
    std::lock_guard lock(c.mutex);
    sqlite3_stmt *s = c.relationshipStatement(layout, relationshipIndex, Connection::ToManyIDs);
    if (!s)
        return setError(error, sqlError(c.db, QStringLiteral("Cannot read a relationship")));
    StatementUse use(s);
    sqlite3_bind_int64(s, 1, pk);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        keys.push_back(sqlite3_column_int64(s, 0));
    if (rc != SQLITE_DONE)
        return setError(error, sqlError(c.db, QStringLiteral("Cannot read a relationship")));
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Writing

bool SqliteStore::writeTransaction(const std::function<bool(Connection &)> &fn, QDError *error)
{
    if (!m_writer)
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorNoStore,
                                                        QStringLiteral("The store is not open")));
    if (m_readOnly)
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorReadOnly,
                                                        QStringLiteral("The store is read-only")));
    Connection &c = *m_writer;
    std::lock_guard lock(c.mutex);
    // Taking the lock again here requires a mutex that its own thread may lock twice. A nested
    // call neither commits nor rolls back: when it fails, the outer function must return false
    // too, or its half-done work is committed with the rest.
    if (t_writingStore == this) // nested: already inside this store's transaction
        return fn(c);
    // IMMEDIATE takes the file's write lock at once, so waiting for another writer happens here
    // and not halfway through the rows. It also makes the keys read by MaxPk safe to hand out
    // until the commit.
    if (sqlite3_exec(c.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return setError(error, sqlError(c.db, QStringLiteral("Cannot begin a save")));
    // Set only while fn runs, so reads made from inside it see the rows it has written.
    t_writingStore = this;
    bool ok = fn(c);
    t_writingStore = nullptr;
    if (ok) {
        if (sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            setError(error, sqlError(c.db, QStringLiteral("Cannot commit a save")));
            ok = false;
        }
    }
    // SQLite rolls some failures back by itself, a full disk for instance, and is then in
    // autocommit mode again, where a ROLLBACK would be an error. A failed COMMIT can leave the
    // transaction open, so it passes through here as well.
    if (!ok && !sqlite3_get_autocommit(c.db))
        sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
}

namespace {
// 0 means there is no stored row to point to: the object is null or its identifier has no key yet.
qint64 keyOf(const ManagedObject *object)
{
    if (!object)
        return 0;
    if (object->objectID().primaryKey())
        return object->objectID().primaryKey();
    return 0;
}
} // namespace

namespace {

// Whether two values of one attribute store as the same column value. Loose equality is not enough: QVariant
// finds a null text equal to an empty one, and values of two types equal, where the column would differ.
bool storedAlike(const QVariant &a, const QVariant &b)
{
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    // An int 1 and a 64-bit 1 count as different. That errs on the harmless side: the column is
    // written once more with the same number.
    if (a.metaType() != b.metaType())
        return false;
    if (a.metaType().id() == QMetaType::QString
        && static_cast<const QString *>(a.constData())->isNull() != static_cast<const QString *>(b.constData())->isNull())
        return false;
    if (a.metaType().id() == QMetaType::QByteArray
        && static_cast<const QByteArray *>(a.constData())->isNull()
               != static_cast<const QByteArray *>(b.constData())->isNull())
        return false;
    return a == b;
}

// The first pk after the largest the entity ever had, through its MaxPk statement; call under the write lock so
// that no other writer can take the same keys.
bool nextPrimaryKey(sqlite3_stmt *maxPk, qint64 &next)
{
    StatementUse use(maxPk);
    // The statement has no WHERE clause and yields its one row even for an empty table, so any
    // other result is a failure. The reset on leaving ends the read before the inserts begin.
    if (sqlite3_step(maxPk) != SQLITE_ROW)
        return false;
    next = sqlite3_column_int64(maxPk, 0) + 1;
    return true;
}

// Keeps `last` as the largest pk the entity ever had, in the transaction that gives it.
bool keepLargestPrimaryKey(sqlite3_stmt *keep, qint64 last)
{
    if (!keep)
        return false;
    StatementUse use(keep);
    sqlite3_bind_int64(keep, 1, last);
    return sqlite3_step(keep) == SQLITE_DONE;
}

} // namespace

// Writes rows given as plain values, without objects behind them. It begins no transaction, so c
// has to be inside one: the keys it takes are only reserved under the write lock. To-one columns
// are stored as NULL.
bool SqliteStore::insertRows(Connection &c, const EntityDescription &entity,
                             const std::vector<std::vector<QVariant>> &rows, QDError *error)
{
    auto fail = [&](const QString &what) { return setError(error, sqlError(c.db, what)); };
    const EntityLayout &layout = m_layouts[size_t(entity.index())];
    sqlite3_stmt *maxPk = c.entityStatement(layout, Connection::MaxPk);
    sqlite3_stmt *one = c.entityStatement(layout, Connection::Insert);
    sqlite3_stmt *many = rows.size() >= size_t(Connection::kRowsPerInsert)
                             ? c.entityStatement(layout, Connection::InsertMany)
                             : nullptr;
    qint64 pk = 1;
    if (!maxPk || !one || !nextPrimaryKey(maxPk, pk))
        return fail(QStringLiteral("Cannot save"));
    // The last key is kept before the rows are written: with a first key of 8 and five rows they
    // take 8 to 12, and 8 + 5 - 1 = 12 is kept. An empty list of rows leaves the kept key as it
    // is.
    if (!rows.empty()
        && !keepLargestPrimaryKey(c.entityStatement(layout, Connection::KeepMaxPk), pk + qint64(rows.size()) - 1))
        return fail(QStringLiteral("Cannot save"));
    const auto &attributes = entity.attributes();
    static const QVariant none;
    // The file keeps text as UTF-8: the rows' texts are turned into it here, a run of ASCII at a time, rather than
    // by SQLite a character at a time, and are held until the statement that reads them has run.
    std::vector<QByteArray> texts;
    texts.reserve(size_t(Connection::kRowsPerInsert) * layout.storedAttributes.size());
    // Binds one row from parameter index on and returns the next free parameter, or -1 on failure.
    // With three stored attributes and one to-one a row takes five parameters, so the first call
    // returns 6 and the second 11. Each call also uses up one pk.
    auto bindRow = [&](sqlite3_stmt *s, const std::vector<QVariant> &values, int index) {
        sqlite3_bind_int64(s, index++, pk++);
        for (int a : layout.storedAttributes) {
            // A row may be shorter than the entity's attributes; what it lacks is stored as NULL.
            const QVariant &value = size_t(a) < values.size() ? values[size_t(a)] : none;
            const AttributeDescription &attribute = attributes[size_t(a)];
            if (attribute.type == AttributeType::String && value.metaType().id() == QMetaType::QString &&
                !value.isNull()) {
                texts.push_back(static_cast<const QString *>(value.constData())->toUtf8());
                // An empty text stays an empty text, never a null.
                const char *utf8 = texts.back().isNull() ? "" : texts.back().constData();
                sqlite3_bind_text(s, index++, utf8, int(texts.back().size()), SQLITE_STATIC);
                continue;
            }
            if (!bindValue(s, index++, value, attribute, error))
                return -1;
        }
        for (size_t r = 0; r < layout.toOneRelationships.size(); ++r)
            sqlite3_bind_null(s, index++);
        return index;
    };
    size_t next = 0;
    // Full groups go through the long statement, the rest one by one below. next never passes the
    // size, so the unsigned subtraction cannot wrap around.
    while (many && rows.size() - next >= size_t(Connection::kRowsPerInsert)) {
        StatementUse use(many);
        int index = 1;
        for (int row = 0; row < Connection::kRowsPerInsert; ++row, ++next)
            if ((index = bindRow(many, rows[next], index)) < 0)
                return false;
        if (sqlite3_step(many) != SQLITE_DONE)
            return fail(QStringLiteral("Cannot save new records"));
        // Only now, after the step, may the texts go, because SQLite reads them in place.
        texts.clear();
    }
    for (; next < rows.size(); ++next) {
        StatementUse use(one);
        if (bindRow(one, rows[next], 1) < 0)
            return false;
        if (sqlite3_step(one) != SQLITE_DONE)
            return fail(QStringLiteral("Cannot save a new record"));
        texts.clear();
    }
    return true;
}

// Writes a whole save inside the caller's transaction, in an order that matters: keys for all new
// objects, then inserts, updates and deletes, and the join rows last. Taking the keys first lets
// new objects point at each other in any direction. The first failure returns false and leaves
// undoing what was written to writeTransaction.
bool SqliteStore::writeBatch(Connection &c, WriteBatch &batch, QDError *error)
{
    auto fail = [&](const QString &what) { return setError(error, sqlError(c.db, what)); };
    // The pk to store for a to-one slot, with 0 for NULL. A loaded slot goes by its object: a
    // deleted target counts as unset, and a new one gives the key pending from this save. A slot
    // not loaded uses the identifier it was read with, so the target need not be fetched.
    auto targetKey = [](const ManagedObject::RelationshipSlot &slot) -> qint64 {
        if (slot.loaded) {
            if (!slot.one || slot.one->isDeleted())
                return 0;
            return slot.one->m_pendingPk ? slot.one->m_pendingPk : keyOf(slot.one);
        }
        return slot.oneID.primaryKey();
    };

    // pks for new rows, taken under the write lock so no other writer can take the same ones
    for (size_t e = 0; e < batch.insertsByEntity.size(); ++e) {
        // Position e in the batch is the entity's index, the same one that finds its layout.
        auto &inserts = batch.insertsByEntity[e];
        if (inserts.empty())
            continue;
        const EntityLayout &layout = m_layouts[e];
        qint64 next = 1;
        sqlite3_stmt *s = c.entityStatement(layout, Connection::MaxPk);
        if (!s || !nextPrimaryKey(s, next))
            return fail(QStringLiteral("Cannot save"));
        // With a largest key of 41, three new objects get 42, 43 and 44; next ends at 45, so next
        // - 1 = 44 is kept.
        for (auto &insert : inserts) {
            insert.pk = next++;
            insert.object->m_pendingPk = insert.pk;
        }
        if (!keepLargestPrimaryKey(c.entityStatement(layout, Connection::KeepMaxPk), next - 1))
            return fail(QStringLiteral("Cannot save"));
    }

    // A value that cannot be bound ends the batch; the caller rolls the transaction back.
    QDError bindError;
    // Binds the stored attributes and to-one keys from parameter first on, in the column order of
    // the INSERT, and returns the next free parameter, or -1 with bindError set. The pk is bound
    // by the caller, which is why a single row starts at 2.
    auto bindRow = [&](sqlite3_stmt *s, const EntityLayout &layout, ManagedObject *object, int first) {
        int index = first;
        const auto &attributes = layout.entity->attributes();
        for (int a : layout.storedAttributes) {
            if (!bindValue(s, index++, object->m_values[size_t(a)], attributes[size_t(a)], &bindError))
                return -1;
        }
        for (int r : layout.toOneRelationships) {
            const qint64 key = targetKey(object->m_relationships[size_t(r)]);
            if (key)
                sqlite3_bind_int64(s, index++, key);
            else
                sqlite3_bind_null(s, index++);
        }
        return index;
    };

    for (size_t e = 0; e < batch.insertsByEntity.size(); ++e) {
        auto &inserts = batch.insertsByEntity[e];
        if (inserts.empty())
            continue;
        const EntityLayout &layout = m_layouts[e];
        sqlite3_stmt *one = c.entityStatement(layout, Connection::Insert);
        sqlite3_stmt *many = inserts.size() >= size_t(Connection::kRowsPerInsert)
                                 ? c.entityStatement(layout, Connection::InsertMany)
                                 : nullptr;
        if (!one)
            return fail(QStringLiteral("Cannot save"));
        size_t next = 0;
        while (many && inserts.size() - next >= size_t(Connection::kRowsPerInsert)) {
            StatementUse use(many);
            int index = 1;
            for (int row = 0; row < Connection::kRowsPerInsert; ++row, ++next) {
                // Each group starts with its pk. With two columns a row takes three parameters, so
                // the groups start at 1, 4 and 7.
                sqlite3_bind_int64(many, index, inserts[next].pk);
                index = bindRow(many, layout, inserts[next].object, index + 1);
                if (index < 0)
                    return setError(error, bindError);
            }
            if (sqlite3_step(many) != SQLITE_DONE)
                return fail(QStringLiteral("Cannot save new records"));
        }
        // Whatever does not fill a group goes row by row, which also covers small saves, where
        // many is null.
        for (; next < inserts.size(); ++next) {
            StatementUse use(one);
            sqlite3_bind_int64(one, 1, inserts[next].pk);
            if (bindRow(one, layout, inserts[next].object, 2) < 0)
                return setError(error, bindError);
            if (sqlite3_step(one) != SQLITE_DONE)
                return fail(QStringLiteral("Cannot save a new record"));
        }
    }
    // A changed record writes only the columns whose value is not the one it was read with (its changed keys,
    // and values set without tracking): the row ends as a whole-row write would leave it, without rewriting
    // the entries of every index on the table for each record.
    std::vector<int> columns;
    for (ManagedObject *object : batch.updates) {
        const EntityLayout &layout = m_layouts[size_t(object->entity()->index())];
        const auto &attributes = layout.entity->attributes();
        const size_t attributeCount = attributes.size();
        // An object that is still a fault is not compared with anything, so all its columns are
        // written.
        const ManagedObject::Committed *committed = object->m_fault ? nullptr : object->m_committed.get();
        columns.clear();
        // Without a whole record of what was read, every column is written.
        const bool compared = committed && committed->values.size() == attributeCount
                              && committed->toOne.size() >= layout.entity->relationships().size();
        if (compared) {
            // column counts positions in the joint column list, while the change flags go by
            // attribute index and then attributeCount plus relationship index. With five
            // attributes, one of them transient, the first to-one is column 4, but its flag starts
            // from 5.
            int column = 0;
            for (int a : layout.storedAttributes) {
                const QVariant &now = object->m_values[size_t(a)];
                const QVariant &before = committed->values[size_t(a)];
                if (object->m_changed[size_t(a)] || !storedAlike(now, before))
                    columns.push_back(column);
                ++column;
            }
            for (int r : layout.toOneRelationships) {
                // Comparing keys also catches a change no flag shows, such as a target deleted in
                // this same save: its key is now 0 while the committed one is not.
                if (object->m_changed[attributeCount + size_t(r)]
                    || targetKey(object->m_relationships[size_t(r)]) != committed->toOne[size_t(r)].primaryKey())
                    columns.push_back(column);
                ++column;
            }
        }
        const size_t columnCount = layout.storedAttributes.size() + layout.toOneRelationships.size();
        if (!compared)
            for (size_t column = 0; column < columnCount; ++column)
                columns.push_back(int(column));
        if (columns.empty())
            continue; // nothing stored differs: only its many-to-many links, if any, are written below
        // Every column: the entity's own UPDATE, whose columns come in the same order.
        sqlite3_stmt *s = columns.size() == columnCount ? c.entityStatement(layout, Connection::Update)
                                                        : c.partialUpdateStatement(layout, columns);
        if (!s)
            return fail(QStringLiteral("Cannot save"));
        StatementUse use(s);
        int index = 1;
        const size_t attributeColumns = layout.storedAttributes.size();
        // Values are bound in the order of columns, the same order that made the SET list. After
        // the loop index stands on the one parameter left, the pk of the WHERE clause.
        for (int column : columns) {
            if (size_t(column) < attributeColumns) {
                const int a = layout.storedAttributes[size_t(column)];
                if (!bindValue(s, index++, object->m_values[size_t(a)], attributes[size_t(a)], &bindError))
                    return setError(error, bindError);
            } else {
                const int r = layout.toOneRelationships[size_t(column) - attributeColumns];
                const qint64 key = targetKey(object->m_relationships[size_t(r)]);
                if (key)
                    sqlite3_bind_int64(s, index++, key);
                else
                    sqlite3_bind_null(s, index++);
            }
        }
        sqlite3_bind_int64(s, index, object->objectID().primaryKey());
        if (sqlite3_step(s) != SQLITE_DONE)
            return fail(QStringLiteral("Cannot save a changed record"));
    }
    for (ManagedObject *object : batch.deletes) {
        const EntityLayout &layout = m_layouts[size_t(object->entity()->index())];
        const qint64 pk = object->objectID().primaryKey();
        sqlite3_stmt *s = c.entityStatement(layout, Connection::Delete);
        if (!s)
            return fail(QStringLiteral("Cannot save"));
        {
            // The inner block resets the statement as soon as the row is gone, before the join
            // rows are dealt with.
            StatementUse use(s);
            sqlite3_bind_int64(s, 1, pk);
            if (sqlite3_step(s) != SQLITE_DONE)
                return fail(QStringLiteral("Cannot delete a record"));
        }
        // No foreign keys are enforced, so links do not vanish with the record: for each join
        // table this entity uses, the pairs naming the object on its own side are removed here.
        for (size_t r = 0; r < layout.relationships.size(); ++r) {
            if (!layout.relationships[r].joinTable)
                continue;
            sqlite3_stmt *j = c.relationshipStatement(layout, int(r), Connection::JoinDeleteAll);
            if (!j)
                return fail(QStringLiteral("Cannot save"));
            StatementUse use(j);
            sqlite3_bind_int64(j, 1, pk);
            if (sqlite3_step(j) != SQLITE_DONE)
                return fail(QStringLiteral("Cannot delete a record's links"));
        }
    }

    // Join-table rows of changed many-to-many relationships, from each changed side (writing a pair twice is
    // harmless: inserts ignore duplicates and deletes of missing rows do nothing).
    auto writeJoins = [&](ManagedObject *object, bool inserted) -> bool {
        // Brings the join rows of one object from the last known state to the present one. It runs
        // after all inserts, when every new target has its pending key. It returns false without
        // setting an error; the callers below read that from the connection.
        const EntityLayout &layout = m_layouts[size_t(object->entity()->index())];
        const qint64 pk = object->m_pendingPk ? object->m_pendingPk : object->objectID().primaryKey();
        const size_t attributeCount = layout.entity->attributes().size();
        for (size_t r = 0; r < layout.relationships.size(); ++r) {
            const auto &rel = layout.relationships[r];
            if (!rel.joinTable)
                continue;
            const size_t changeIndex = attributeCount + r;
            if (!inserted && !object->m_changed[changeIndex])
                continue;
            const auto &slot = object->m_relationships[r];
            // A relationship that was never loaded has nothing to compare, so its rows in the file
            // stay as they are.
            if (!slot.loaded)
                continue;
            // The present links by key; targets that are deleted or have no key are left out, so
            // no row is added for them.
            QSet<qint64> now;
            for (ManagedObject *other : slot.many) {
                if (other->isDeleted())
                    continue;
                const qint64 key = other->m_pendingPk ? other->m_pendingPk : keyOf(other);
                if (key)
                    now.insert(key);
            }
            // What the file holds as far as the object knows. For a new object it stays empty, and
            // since the file cannot hold links to its key nothing has to be deleted first.
            QSet<qint64> before;
            if (!inserted && object->m_committed && r < object->m_committed->toManyKnown.size()
                && object->m_committed->toManyKnown[r]) {
                for (const ManagedObjectID &id : object->m_committed->toMany[r])
                    if (id.primaryKey())
                        before.insert(id.primaryKey());
            } else if (!inserted) {
                // Nothing known of the saved state: replace the object's side wholesale.
                sqlite3_stmt *all = c.relationshipStatement(layout, int(r), Connection::JoinDeleteAll);
                if (!all)
                    return false;
                StatementUse use(all);
                sqlite3_bind_int64(all, 1, pk);
                if (sqlite3_step(all) != SQLITE_DONE)
                    return false;
            }
            sqlite3_stmt *add = c.relationshipStatement(layout, int(r), Connection::JoinInsert);
            sqlite3_stmt *remove = c.relationshipStatement(layout, int(r), Connection::JoinDelete);
            if (!add || !remove)
                return false;
            // Only the difference is written: from 1, 2, 3 to 2, 3, 4 means one insert for 4 and
            // one delete for 1. After a wholesale delete before is empty, so every present link is
            // inserted.
            for (qint64 key : std::as_const(now)) {
                if (before.contains(key))
                    continue;
                StatementUse use(add);
                sqlite3_bind_int64(add, 1, pk);
                sqlite3_bind_int64(add, 2, key);
                if (sqlite3_step(add) != SQLITE_DONE)
                    return false;
            }
            for (qint64 key : std::as_const(before)) {
                if (now.contains(key))
                    continue;
                StatementUse use(remove);
                sqlite3_bind_int64(remove, 1, pk);
                sqlite3_bind_int64(remove, 2, key);
                if (sqlite3_step(remove) != SQLITE_DONE)
                    return false;
            }
        }
        return true;
    };
    // All objects in one of these lists have the same entity, so the first tells whether there are
    // relationships to look at.
    for (auto &inserts : batch.insertsByEntity) {
        if (inserts.empty() || m_layouts[size_t(inserts.front().object->entity()->index())].relationships.empty())
            continue;
        for (auto &insert : inserts)
            if (!writeJoins(insert.object, true))
                return fail(QStringLiteral("Cannot save a record's links"));
    }
    for (ManagedObject *object : batch.updates)
        if (!writeJoins(object, false))
            return fail(QStringLiteral("Cannot save a record's links"));
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Files

bool SqliteStore::checkpoint(QDError *error)
{
    // Copies the whole log into the file and cuts the log to nothing, so that the file alone holds
    // every save. Unlike the passive checkpoint further down, this one waits for readers and fails
    // if they do not finish within the busy timeout. Where no log is written it succeeds without
    // doing anything.
    if (m_type != StoreType::SQLite || m_readOnly || !m_writer)
        return true;
    std::lock_guard lock(m_writer->mutex);
    int logFrames = 0, checkpointed = 0;
    if (sqlite3_wal_checkpoint_v2(m_writer->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &checkpointed)
        != SQLITE_OK)
        return setError(error, sqlError(m_writer->db, QStringLiteral("Cannot checkpoint the store")));
    return true;
}

// Prepares for a close that does not spend time copying the log into the file. The log then holds
// saves the file lacks, so it is synced first, and from here on the two have to stay together; the
// next opening reads both.
bool SqliteStore::keepLogAtClose(QDError *error)
{
    if (m_type != StoreType::SQLite || m_readOnly || !m_writer)
        return true;
    {
        // The block gives the writer's lock back before the loop takes each connection's lock in
        // turn.
        std::lock_guard lock(m_writer->mutex);
        if (!syncLogLocked(error))
            return false;
    }
    // Whichever connection closes last would copy the log into the file: none of them does.
    for (Connection *connection : {m_writer.get(), m_reader.get(), m_windowReader.get()}) {
        if (!connection)
            continue;
        std::lock_guard lock(connection->mutex);
        if (sqlite3_db_config(connection->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
            return setError(error, sqlError(connection->db, QStringLiteral("Cannot keep the store's log")));
    }
    return true;
}

namespace {
// SQLite's own threshold, in pages of log, for a checkpoint after a commit.
constexpr int kAutomaticCheckpointPages = 1000;
// While held: the log may grow to about 64 MB (of 4 KB pages) before a checkpoint runs anyway.
constexpr int kHeldCheckpointPages = 16384;
} // namespace

// Holds are counted, so independent callers may overlap, and only the first raises the threshold.
// Each hold needs one releaseCheckpoints.
void SqliteStore::holdCheckpoints()
{
    if (m_type != StoreType::SQLite || m_readOnly || !m_writer)
        return;
    std::lock_guard lock(m_writer->mutex);
    if (m_checkpointHolds++ == 0)
        sqlite3_wal_autocheckpoint(m_writer->db, kHeldCheckpointPages);
}

bool SqliteStore::releaseCheckpoints(QDError *error)
{
    if (m_type != StoreType::SQLite || m_readOnly || !m_writer)
        return true;
    std::lock_guard lock(m_writer->mutex);
    // With two holds the first release leaves one and changes nothing; the second reaches zero and
    // goes on. A release without a hold is ignored, so the count cannot go below zero.
    if (m_checkpointHolds == 0 || --m_checkpointHolds > 0)
        return true;
    // The normal threshold is back before the checkpoint, so automatic checkpoints resume even if
    // that one fails.
    sqlite3_wal_autocheckpoint(m_writer->db, kAutomaticCheckpointPages);
    return checkpointAndSyncLocked(error);
}

// Makes the saves so far durable without ending a hold: the count and the raised threshold stay as
// they are.
bool SqliteStore::flushHeldSaves(QDError *error)
{
    if (m_type != StoreType::SQLite || m_readOnly || !m_writer)
        return true;
    std::lock_guard lock(m_writer->mutex);
    return checkpointAndSyncLocked(error);
}

// The caller holds the writer's mutex, as the name says, since this uses the writer's handle
// directly.
bool SqliteStore::checkpointAndSyncLocked(QDError *error)
{
    // With synchronous NORMAL a commit is on the disk only once the log is synced. The checkpoint syncs it and
    // copies into the file what no reader of an older snapshot still needs, without waiting for such a reader;
    // the log is then synced once more in any case, so every save made so far survives a power cut from here
    // on, whether or not all of it could be copied yet. After an earlier flush only what came since is copied.
    int logFrames = 0, checkpointed = 0;
    if (sqlite3_wal_checkpoint_v2(m_writer->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &checkpointed)
        != SQLITE_OK)
        return setError(error, sqlError(m_writer->db, QStringLiteral("Cannot write the saved changes to the disk")));
    return syncLogLocked(error);
}

bool SqliteStore::syncLogLocked(QDError *error)
{
    // Asks SQLite for its own handle on the log file. Without an open log there are no file
    // methods and nothing to sync, which counts as success.
    sqlite3_file *log = nullptr;
    if (sqlite3_file_control(m_writer->db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK)
        return setError(error, sqlError(m_writer->db, QStringLiteral("Cannot write the saved changes to the disk")));
    if (log && log->pMethods && log->pMethods->xSync(log, SQLITE_SYNC_NORMAL) != SQLITE_OK)
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorFile,
                                                        QStringLiteral("Cannot write the saved changes to the disk")));
    return true;
}

// From here until endReadSnapshot all reads see the store as of now, whatever is saved meanwhile,
// except those of a thread inside its own write transaction. Calls are not counted: a second begin
// succeeds without effect, and a single end closes the snapshot.
bool SqliteStore::beginReadSnapshot(QDError *error)
{
    // A store without a reading connection has one connection for everything, and nothing else writes to it.
    if (!m_reader)
        return true;
    std::lock_guard lock(m_reader->mutex);
    if (m_readSnapshot)
        return true;
    if (sqlite3_exec(m_reader->db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK)
        return setError(error, sqlError(m_reader->db, QStringLiteral("The store cannot be read as one snapshot")));
    // A deferred transaction takes its snapshot at its first read.
    if (sqlite3_exec(m_reader->db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The error is taken before the ROLLBACK, which would replace the connection's message.
        const QDError failed = sqlError(m_reader->db, QStringLiteral("The store cannot be read as one snapshot"));
        sqlite3_exec(m_reader->db, "ROLLBACK", nullptr, nullptr, nullptr);
        return setError(error, failed);
    }
    // Set only once the snapshot is really taken, because readConnection then also sends the main
    // thread to this connection.
    m_readSnapshot = true;
    return true;
}

void SqliteStore::endReadSnapshot()
{
    // May be called without a snapshot, as close does each time.
    if (!m_reader || !m_readSnapshot)
        return;
    std::lock_guard lock(m_reader->mutex);
    // Only reads ran in it: ending it cannot lose anything.
    if (sqlite3_exec(m_reader->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(m_reader->db, "ROLLBACK", nullptr, nullptr, nullptr);
    m_readSnapshot = false;
}

namespace {
// Copies the main database page by page over whatever the destination holds, 1024 pages at a step.
// A busy or locked database is tried again after 5 ms for as long as it takes, so this returns
// only on success or on another kind of error.
bool runBackup(sqlite3 *destination, sqlite3 *source, QDError *error)
{
    sqlite3_backup *backup = sqlite3_backup_init(destination, "main", source, "main");
    if (!backup)
        return setError(error, SqliteStore::sqlError(destination, QStringLiteral("Cannot copy the store"),
                                                     StoreErrorFile));
    int rc;
    do {
        rc = sqlite3_backup_step(backup, 1024);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
            sqlite3_sleep(5);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    // Called on failure too, as it frees the backup. It also leaves the copy's error in the
    // destination connection, which is why sqlError asks that one.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        return setError(error, SqliteStore::sqlError(destination, QStringLiteral("Cannot copy the store"),
                                                     StoreErrorFile));
    return true;
}
} // namespace

bool SqliteStore::copyDatabaseFile(const QString &sourcePath, const QString &destinationPath, QDError *error,
                                   bool durable)
{
    sqlite3 *source = nullptr;
    sqlite3 *destination = nullptr;
    // Every way out goes through here, so both handles are closed; one that was never opened is
    // null, which closing accepts.
    auto finish = [&](bool ok) {
        sqlite3_close_v2(source);
        sqlite3_close_v2(destination);
        return ok;
    };
    // Reading through SQLite also brings along saves that are still in the source's log, which a
    // plain copy of the file would miss.
    if (!QFileInfo::exists(sourcePath)
        || sqlite3_open_v2(QFile::encodeName(sourcePath).constData(), &source, SQLITE_OPEN_READONLY, nullptr)
               != SQLITE_OK)
        return finish(setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorFile,
                                                               QStringLiteral("Cannot open the store to copy"),
                                                               {{QDError::FilePathKey, sourcePath}})));
    sqlite3_busy_timeout(source, 10000);
    if (sqlite3_open_v2(QFile::encodeName(destinationPath).constData(), &destination,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK)
        return finish(setError(error, sqlError(destination, QStringLiteral("Cannot create the copy"), StoreErrorFile)));
    sqlite3_busy_timeout(destination, 10000);
    // Without syncing the copy is faster, but a power cut soon afterwards can leave it incomplete;
    // that suits only copies that can be made again.
    if (!durable)
        sqlite3_exec(destination, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    if (!runBackup(destination, source, error))
        return finish(false);
    // The mode is recorded in the file, so the copy opens in WAL mode later on.
    sqlite3_exec(destination, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    return finish(true);
}

bool SqliteStore::backupTo(const QString &destinationPath, QDError *error)
{
    if (!m_writer)
        return setError(error, QDError::withDescription(StoreErrorDomain, StoreErrorNoStore,
                                                        QStringLiteral("The store is not open")));
    sqlite3 *destination = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(destinationPath).constData(), &destination,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK) {
        setError(error, sqlError(destination, QStringLiteral("Cannot create the copy"), StoreErrorFile));
        sqlite3_close_v2(destination);
        return false;
    }
    sqlite3_busy_timeout(destination, m_options.busyTimeoutMs);
    bool ok;
    {
        // Holding the writer's mutex keeps this store's own saves out until the copy is done, so
        // it shows one state of the data; the reading connections carry on.
        std::lock_guard lock(m_writer->mutex);
        ok = runBackup(destination, m_writer->db, error);
    }
    if (ok)
        sqlite3_exec(destination, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_close_v2(destination);
    return ok;
}

bool SqliteStore::restoreFrom(const QString &sourcePath, QDError *error)
{
    if (!m_writer || m_readOnly)
        return setError(error, QDError::withDescription(StoreErrorDomain, m_readOnly ? StoreErrorReadOnly
                                                                                     : StoreErrorNoStore,
                                                        QStringLiteral("The store cannot be replaced")));
    sqlite3 *source = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(sourcePath).constData(), &source, SQLITE_OPEN_READONLY, nullptr)
        != SQLITE_OK) {
        setError(error, sqlError(source, QStringLiteral("Cannot open the replacement"), StoreErrorFile));
        sqlite3_close_v2(source);
        return false;
    }
    bool ok;
    {
        // Locks are taken in the order writer, then reader; other code that needs both has to keep
        // that order or the two could wait for each other. Cached statements are dropped because
        // they were prepared for the tables being replaced, and are made again at their next use.
        std::lock_guard lock(m_writer->mutex);
        for (Connection *reader : {m_reader.get(), m_windowReader.get()}) {
            if (reader) {
                std::lock_guard readLock(reader->mutex);
                reader->clearStatements();
            }
        }
        m_writer->clearStatements();
        // The copy runs into the open connection, so the store stays open and its connections go
        // on with the new content.
        ok = runBackup(m_writer->db, source, error);
    }
    sqlite3_close_v2(source);
    if (ok) {
        // The copied file carries its own identity and may be of an older model version.
        QDError inner;
        // Runs after the writer's lock is given back and takes the locks it needs itself. It also
        // puts the replacement's identifier into m_uuid and migrates an older version, or refuses
        // if that is not allowed.
        ok = prepareSchema(&inner);
        if (!ok)
            setError(error, inner);
    }
    return ok;
}

} // namespace platform::store
