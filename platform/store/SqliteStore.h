#pragma once

#include "platform/core/QDError.h"
#include "platform/store/Model.h"
#include "platform/store/StoreCoordinator.h"

#include <QHash>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <array>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::store {

class ManagedObject;

// The layout of one entity in SQL, worked out once per coordinator from the model and Schema.h.
struct EntityLayout
{
    struct Relationship
    {
        const RelationshipDescription *description = nullptr;
        const EntityDescription *destination = nullptr;
        int inverseIndex = -1;   // in the destination's relationships; -1 without an inverse
        bool toOneColumn = false; // stored as <name>_pk here
        bool joinTable = false;   // many-to-many (or to-many without inverse)
        QString joinTableName, joinSourceColumn, joinDestinationColumn; // quoted
        QString inverseColumn;   // quoted <inverse>_pk on the destination, for a to-many over a to-one inverse
        QString inverseToOneColumn; // the same for a to-one over a to-one inverse
    };

    const EntityDescription *entity = nullptr;
    QString table;                      // quoted
    std::vector<int> storedAttributes;  // attribute indexes that have a column
    std::vector<int> toOneRelationships; // relationship indexes that have a column
    std::vector<Relationship> relationships;
    QString selectColumns;              // "t0.pk, t0.<attr>..., t0.<rel>_pk..." in the order above
    bool hasRequired = false;           // a value or to-one a save must find set
    bool hasDeny = false;               // a relationship whose delete rule is deny
};

// What a row holds, by attribute and relationship index.
struct RowData
{
    qint64 pk = 0;
    std::vector<QVariant> values; // stored attributes set, transient ones invalid
    std::vector<qint64> toOne;    // per relationship; 0 = none (to-many entries unused)
};

// One SQLite connection and its cached statements, used under its mutex.
class Connection
{
public:
    enum Kind { Insert, InsertMany, Update, Delete, SelectByPk, ExistsByPk, MaxPk, KeepMaxPk, KindCount };
    // Rows per InsertMany statement: one statement per group of new rows costs less than one per row.
    static constexpr int kRowsPerInsert = 32;
    enum RelationshipKind { ToManyRows, JoinInsert, JoinDelete, JoinDeleteAll, JoinDeleteAllInverse, ToManyIDs,
                            RelationshipKindCount };

    ~Connection();
    sqlite3 *db = nullptr;
    std::recursive_mutex mutex;

    sqlite3_stmt *entityStatement(const EntityLayout &layout, Kind kind);
    sqlite3_stmt *relationshipStatement(const EntityLayout &layout, int relationshipIndex, RelationshipKind kind);
    sqlite3_stmt *statement(const QString &sql); // cached by text
    // An UPDATE of only some of the entity's columns (positions in the layout's column order: stored
    // attributes, then to-one keys), cached by entity and column set.
    sqlite3_stmt *partialUpdateStatement(const EntityLayout &layout, const std::vector<int> &columns);
    void clearStatements();

private:
    std::vector<std::array<sqlite3_stmt *, KindCount>> m_entity;
    std::vector<std::vector<std::array<sqlite3_stmt *, RelationshipKindCount>>> m_relationship;
    QHash<QString, sqlite3_stmt *> m_byText;
    QHash<QByteArray, sqlite3_stmt *> m_partialUpdates;
};

// A save's work for the store, in the order it runs.
struct WriteBatch
{
    struct Insert
    {
        ManagedObject *object;
        qint64 pk = 0; // assigned inside the transaction
    };
    std::vector<std::vector<Insert>> insertsByEntity; // by entity index
    std::vector<ManagedObject *> updates;
    std::vector<ManagedObject *> deletes;
};

class SqliteStore
{
public:
    SqliteStore(const ManagedObjectModel &model);
    ~SqliteStore();

    bool open(StoreType type, const QString &path, const StoreOptions &options, platform::core::QDError *error);
    void close();
    bool isOpen() const { return m_writer != nullptr; }
    bool isReadOnly() const { return m_readOnly; }
    const QString &uuid() const { return m_uuid; }
    StoreType type() const { return m_type; }
    const QString &path() const { return m_path; }

    const EntityLayout &layout(const EntityDescription &entity) const { return m_layouts[size_t(entity.index())]; }
    const EntityLayout &layout(int entityIndex) const { return m_layouts[size_t(entityIndex)]; }

    // Reads go to the reader connection unless the calling thread is inside this store's write; the window's
    // thread has a reader of its own (see m_windowReader).
    Connection &readConnection();
    Connection &writeConnection() { return *m_writer; }

    QVariantMap metadata(platform::core::QDError *error = nullptr);
    bool setFreeMetadata(const QVariantMap &metadata, platform::core::QDError *error);

    bool readRow(const EntityLayout &layout, qint64 pk, RowData &row, platform::core::QDError *error = nullptr);
    // Whether the row is there, without reading it; false with StoreErrorObjectNotFound when it is not.
    bool hasRow(const EntityLayout &layout, qint64 pk, platform::core::QDError *error = nullptr);
    // Fills row from a statement whose first columns are layout.selectColumns.
    void rowFromStatement(const EntityLayout &layout, sqlite3_stmt *statement, RowData &row) const;
    // Runs a query; onRow returns false to stop.
    bool query(const QString &sql, const QVariantList &binds, const std::function<bool(sqlite3_stmt *)> &onRow,
               platform::core::QDError *error, bool onWriter = false);
    // The same for a text that is used once (e.g. one holding a list of keys): not kept among the cached
    // statements.
    bool queryOnce(const QString &sql, const std::function<bool(sqlite3_stmt *)> &onRow,
                   platform::core::QDError *error);
    // The pks of a to-many relationship's destinations.
    bool toManyKeys(const EntityLayout &layout, int relationshipIndex, qint64 pk, std::vector<qint64> &keys,
                    platform::core::QDError *error = nullptr);

    // Runs fn inside BEGIN IMMEDIATE ... COMMIT on the writer; rolls back when fn fails.
    bool writeTransaction(const std::function<bool(Connection &)> &fn, platform::core::QDError *error);
    // The writes of a save (inside writeTransaction).
    bool writeBatch(Connection &c, WriteBatch &batch, platform::core::QDError *error);
    // New rows of an entity given by their values, by attribute index; to-one columns stay null. Inside
    // writeTransaction.
    bool insertRows(Connection &c, const EntityDescription &entity, const std::vector<std::vector<QVariant>> &rows,
                    platform::core::QDError *error);

    bool checkpoint(platform::core::QDError *error);
    // For a store about to go aside with its companion files: the log is synced, so every save made so far
    // survives a power cut, and closing leaves it beside the file instead of copying it in.
    bool keepLogAtClose(platform::core::QDError *error);
    // A long run of saves (a whole download) holds back the automatic checkpoints, each of which syncs the disk
    // twice; the release of the last hold checkpoints what it can and syncs the log: the run's saves reach the
    // disk together, before the run reports them done. Holds nest; every hold is released once.
    void holdCheckpoints();
    bool releaseCheckpoints(platform::core::QDError *error);
    // Puts every save made so far on the disk as the release does, leaving the hold in place: a run can flush
    // what it saved while it waits for something else, and its release then only adds what came later.
    bool flushHeldSaves(platform::core::QDError *error);
    // Holds one read transaction on the reading connection: until endReadSnapshot every read sees the store
    // as it was when this was called, whatever other connections commit meanwhile.
    bool beginReadSnapshot(platform::core::QDError *error);
    void endReadSnapshot();
    bool backupTo(const QString &destinationPath, platform::core::QDError *error);
    bool restoreFrom(const QString &sourcePath, platform::core::QDError *error);
    // A whole copy of one database file into another (created or overwritten), through the backup API. A copy
    // that is not `durable` is never flushed to the disk: for a scratch copy that is read and removed at once.
    static bool copyDatabaseFile(const QString &sourcePath, const QString &destinationPath,
                                 platform::core::QDError *error, bool durable = true);

    static QVariant decodeColumn(sqlite3_stmt *statement, int column, const AttributeDescription &attribute);
    bool switchToWal(sqlite3 *db, platform::core::QDError *error);
    // False (and the error) when the value cannot be stored as the attribute says, e.g. a transformable
    // value its transformer cannot hold.
    static bool bindValue(sqlite3_stmt *statement, int index, const QVariant &value, const AttributeDescription &attribute,
                          platform::core::QDError *error);
    static void bindPlain(sqlite3_stmt *statement, int index, const QVariant &value);
    static platform::core::QDError sqlError(sqlite3 *db, const QString &what, qint64 code = StoreErrorSql);

    // Metadata of a file no coordinator holds.
    static QVariantMap readMetadataOfFile(const QString &path, platform::core::QDError *error);
    static bool writeMetadataOfFile(const QString &path, const QVariantMap &metadata, platform::core::QDError *error);

private:
    // readRow into `row`, or only whether the row is there when `row` is null.
    bool findRow(const EntityLayout &layout, qint64 pk, RowData *row, platform::core::QDError *error);
    bool configure(sqlite3 *db, bool writer, platform::core::QDError *error);
    bool prepareSchema(platform::core::QDError *error);
    bool prepareModelTables(platform::core::QDError *error);
    void buildLayouts();
    bool exec(sqlite3 *db, const QString &sql, platform::core::QDError *error);
    // The checkpoint and log sync of a flush or a release; the writer's mutex is held.
    bool checkpointAndSyncLocked(platform::core::QDError *error);
    // Syncs the write-ahead log to the disk; the writer's mutex is held.
    bool syncLogLocked(platform::core::QDError *error);

    const ManagedObjectModel &m_model;
    std::vector<EntityLayout> m_layouts;
    std::unique_ptr<Connection> m_writer;
    std::unique_ptr<Connection> m_reader; // null for an in-memory store (the writer serves both)
    // The window's thread reads here, outside a read snapshot: it never waits behind a long read of a background
    // queue (a whole journal listed, a download's closing read), which holds m_reader for its whole query.
    std::unique_ptr<Connection> m_windowReader;
    StoreType m_type = StoreType::SQLite;
    StoreOptions m_options;
    QString m_path;
    QString m_uuid;
    bool m_readOnly = false;
    std::atomic<bool> m_readSnapshot{false}; // set and cleared under m_reader's mutex
    int m_checkpointHolds = 0; // under the writer's mutex
};

} // namespace platform::store
