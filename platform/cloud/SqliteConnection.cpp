/*
 * Runs the cloud service's statements against one SQLite file. Opening prepares the file, sets its
 * journal mode and checks it before a connection is handed out. Single statements then come from a
 * cache, are bound afresh and stepped by one shared loop, which copies rows out for exec or shows
 * them in place for query. A statement refused for a lock is repeated only outside a transaction;
 * other failures become numbered errors by their primary SQLite code. A read-only failure also
 * sets a flag that makes the next write transaction open the file anew.
 */
#include "platform/cloud/SqliteConnection.h"

#include "platform/cloud/CloudError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <utility>

#include <sqlite3.h>

namespace platform::cloud {

using platform::core::QDError;

namespace {

// How long a client waits for the others to let go of the file.
constexpr int BusyTimeoutMs = 15000;

} // namespace

std::unique_ptr<SqliteConnection> SqliteConnection::open(const QString &path, const QString &account, QDError *error)
{
    const QFileInfo info(path);
    // Asked before mkpath makes the folder: only a folder made here is narrowed to its owner, an
    // existing one keeps its permissions.
    const bool newFolder = !QFileInfo::exists(info.absolutePath());
    if (!QDir().mkpath(info.absolutePath())) {
        platform::core::setError(error, CloudErrors::make(BadContainer,
                                                          QStringLiteral("The cloud database folder %1 cannot be made.")
                                                              .arg(info.absolutePath())));
        return nullptr;
    }
    if (newFolder)
        QFile::setPermissions(info.absolutePath(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!info.exists()) {
        // Other users of the machine must not read the account's data: the file is made private before
        // SQLite writes anything into it.
        QFile file(path);
        // NewOnly fails if another client has made the file since the check, so its content is not
        // truncated; SQLite takes an empty file as a new database.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            file.close();
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection);
    connection->m_path = path;
    connection->m_account = account;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &connection->m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open usually still yields a handle: lastError reads the message from it, and the
    // destructor closes it on return.
    if (rc != SQLITE_OK) {
        platform::core::setError(error, connection->lastError(QStringLiteral("open")));
        return nullptr;
    }
    sqlite3_busy_timeout(connection->m_db, BusyTimeoutMs);
    sqlite3_extended_result_codes(connection->m_db, 1);
    // A save of many records is one statement per group of rows, and each such statement keeps what it changes
    // until it ends; in memory, not in a temporary file it writes page by page.
    if (!connection->execScript(QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                               "PRAGMA temp_store=MEMORY;"),
                                error))
        return nullptr;
    QList<SqlRow> rows;
    if (!connection->exec(QStringLiteral("PRAGMA quick_check"), {}, &rows, error))
        return nullptr;
    if (rows.isEmpty() || sqlText(rows.first().value(0)) != QStringLiteral("ok")) {
        platform::core::setError(error, CloudErrors::make(BadDatabase,
                                                          QStringLiteral("The cloud database %1 is damaged.").arg(path)));
        return nullptr;
    }
    return connection;
}

// Statements are finalised before the handle they belong to; m_db is null once reopen() has taken
// the handle over.
SqliteConnection::~SqliteConnection()
{
    for (sqlite3_stmt *statement : std::as_const(m_statements))
        sqlite3_finalize(statement);
    if (m_db)
        sqlite3_close_v2(m_db);
}

QDError SqliteConnection::lastError(const QString &what) const
{
    const int code = m_db ? sqlite3_extended_errcode(m_db) : SQLITE_CANTOPEN;
    const QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("cannot open");
    const QString text = QStringLiteral("The cloud database failed (%1): %2").arg(what, message);
    // Extended codes keep the primary code in their low byte: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff gives 10, SQLITE_IOERR.
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        // Another client holds the file longer than the busy timeout: worth trying again shortly.
        return CloudErrors::withRetryAfter(ServiceUnavailable, 1.0, text);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return CloudErrors::make(BadDatabase, text);
    case SQLITE_READONLY: {
        // The file (or its folder) cannot be written: not the network's fault, and it lasts until the user
        // mends it. The handle may have been opened read-only, so the next write opens the file again.
        m_reopenForWriting = true;
        QDError error = CloudErrors::make(ServiceUnavailable, text);
        error.setUserInfoValue(QDError::LocalizedDescriptionKey,
                               QStringLiteral("The CloudSync database file %1 cannot be written (%2). Check that it "
                                              "and its folder may be written, then use Refresh Data.")
                                   .arg(m_path, message));
        error.setUserInfoValue(CloudErrorKeys::MendedByUser, true);
        return error;
    }
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
        return CloudErrors::make(ServiceUnavailable, text);
    default:
        return CloudErrors::make(InternalError, text);
    }
}

namespace {

class SqliteRowView final : public SqlRowView
{
public:
    explicit SqliteRowView(sqlite3_stmt *statement) : m_statement(statement) {}
    bool isNull(int column) const override { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
    qint64 integer(int column) const override { return sqlite3_column_int64(m_statement, column); }
    // The length is asked last, because sqlite3_column_text may convert the value and the count
    // must match the converted bytes. A null column gives an empty view.
    QByteArrayView bytes(int column) const override
    {
        const void *data = sqlite3_column_type(m_statement, column) == SQLITE_BLOB
                               ? sqlite3_column_blob(m_statement, column)
                               : static_cast<const void *>(sqlite3_column_text(m_statement, column));
        return QByteArrayView(static_cast<const char *>(data), sqlite3_column_bytes(m_statement, column));
    }

private:
    sqlite3_stmt *m_statement;
};

} // namespace

// Gives the cached statement for this exact SQL text, reset and bound, ready to step. The cache
// owns it, so callers must not finalise it, and asking for the same text while its rows are being
// read would restart it.
sqlite3_stmt *SqliteConnection::prepare(const QString &sql, const QList<SqlValue> &params, QDError *error)
{
    sqlite3_stmt *statement = m_statements.value(sql);
    if (!statement) {
        const QByteArray text = sql.toUtf8();
        if (sqlite3_prepare_v3(m_db, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) != SQLITE_OK) {
            platform::core::setError(error, lastError(QStringLiteral("prepare")));
            return nullptr;
        }
        m_statements.insert(sql, statement);
    }
    sqlite3_reset(statement);
    // Parameters left out are null; when every one is given, each is bound below anyway.
    if (params.size() < sqlite3_bind_parameter_count(statement))
        sqlite3_clear_bindings(statement);
    for (int i = 0; i < params.size(); ++i) {
        const SqlValue &value = params[i];
        const int index = i + 1;
        if (const qint64 *v = std::get_if<qint64>(&value))
            sqlite3_bind_int64(statement, index, *v);
        else if (const double *v = std::get_if<double>(&value))
            sqlite3_bind_double(statement, index, *v);
        else if (const QString *v = std::get_if<QString>(&value)) {
            // utf8 ends with this block but the statement runs later, so SQLITE_TRANSIENT makes
            // SQLite take its own copy.
            const QByteArray utf8 = v->toUtf8();
            sqlite3_bind_text(statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        } else if (const QByteArray *v = std::get_if<QByteArray>(&value))
            sqlite3_bind_blob(statement, index, v->constData(), int(v->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(statement, index);
    }
    return statement;
}

// Answers true, after a short sleep, when the statement may run again. A refused BEGIN IMMEDIATE
// qualifies, as autocommit is still on; a refused COMMIT does not.
bool SqliteConnection::waitOutLock(int rc, const QDeadlineTimer &deadline)
{
    // SQLite answers "busy" without calling the busy handler where waiting could deadlock, and while
    // another connection makes a new file ready (its journal mode, its first tables). Outside a transaction
    // nothing was done, so the statement may simply run again once the other has finished.
    const int primary = rc & 0xff;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || !sqlite3_get_autocommit(m_db) || deadline.hasExpired())
        return false;
    // Sleeps 5 to 24 ms, at random, so that clients waiting for the same lock do not keep waking
    // together.
    QThread::msleep(5 + QRandomGenerator::global()->bounded(20));
    return true;
}

// Steps the statement to its end or until onRow answers false, which still counts as success.
// Every return leaves the statement reset, because one left halfway would keep its read
// transaction open.
bool SqliteConnection::stepRows(sqlite3_stmt *statement, const std::function<bool()> &onRow, QDError *error)
{
    const QDeadlineTimer deadline(BusyTimeoutMs);
    bool delivered = false;
    for (;;) {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE)
            break;
        // Once a row has been delivered, a rerun would hand it to onRow a second time, so a later
        // lock is reported as an error.
        if (rc != SQLITE_ROW && !delivered && waitOutLock(rc, deadline)) {
            sqlite3_reset(statement);
            continue;
        }
        if (rc != SQLITE_ROW) {
            const QDError failure = lastError(QStringLiteral("step"));
            sqlite3_reset(statement);
            return platform::core::setError(error, failure);
        }
        delivered = true;
        if (!onRow())
            break;
    }
    sqlite3_reset(statement);
    return true;
}

// Rows are appended to what `rows` already holds, and after a failure partway those read so far
// stay there. Without a list the statement is still stepped to its end.
bool SqliteConnection::exec(const QString &sql, const QList<SqlValue> &params, QList<SqlRow> *rows, QDError *error)
{
    sqlite3_stmt *statement = prepare(sql, params, error);
    if (!statement)
        return false;
    return stepRows(
        statement,
        [&] {
            if (!rows)
                return true;
            SqlRow row;
            const int columns = sqlite3_column_count(statement);
            row.reserve(columns);
            for (int c = 0; c < columns; ++c) {
                switch (sqlite3_column_type(statement, c)) {
                case SQLITE_INTEGER: row.append(qint64(sqlite3_column_int64(statement, c))); break;
                case SQLITE_FLOAT: row.append(sqlite3_column_double(statement, c)); break;
                case SQLITE_TEXT:
                    row.append(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, c)),
                                                 sqlite3_column_bytes(statement, c)));
                    break;
                case SQLITE_BLOB: {
                    const void *data = sqlite3_column_blob(statement, c);
                    row.append(QByteArray(static_cast<const char *>(data), sqlite3_column_bytes(statement, c)));
                    break;
                }
                default: row.append(std::monostate()); break;
                }
            }
            rows->append(row);
            return true;
        },
        error);
}

bool SqliteConnection::query(const QString &sql, const QList<SqlValue> &params,
                             const std::function<bool(const SqlRowView &row)> &row, QDError *error)
{
    sqlite3_stmt *statement = prepare(sql, params, error);
    if (!statement)
        return false;
    const SqliteRowView view(statement);
    return stepRows(statement, [&] { return row(view); }, error);
}

bool SqliteConnection::execScript(const QString &sql, QDError *error)
{
    const QByteArray text = sql.toUtf8();
    const QDeadlineTimer deadline(BusyTimeoutMs);
    char *message = nullptr;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_exec(m_db, text.constData(), nullptr, nullptr, &message)) != SQLITE_OK &&
           waitOutLock(rc, deadline)) {
        sqlite3_free(message);
        message = nullptr;
    }
    if (rc != SQLITE_OK) {
        const QDError failure = lastError(QStringLiteral("script"));
        sqlite3_free(message);
        return platform::core::setError(error, failure);
    }
    return true;
}

bool SqliteConnection::beginWrite(QDError *error)
{
    // The handle is swapped only while no transaction is open on it. If reopening fails, the old
    // handle and the flag stay, so the next beginWrite tries again.
    if (m_reopenForWriting && m_db && sqlite3_get_autocommit(m_db))
        reopen();
    return exec(QStringLiteral("BEGIN IMMEDIATE"), {}, error);
}

void SqliteConnection::reopen()
{
    // A handle that SQLite opened read-only stays so after the file may be written again.
    std::unique_ptr<SqliteConnection> fresh = open(m_path, m_account, nullptr);
    if (!fresh)
        return;
    // The cached statements belong to the old handle; clearing the cache as well makes prepare
    // compile them anew on the fresh one.
    for (sqlite3_stmt *statement : std::as_const(m_statements))
        sqlite3_finalize(statement);
    m_statements.clear();
    sqlite3_close_v2(m_db);
    // Leaves fresh without a handle, so its destructor does not close the one taken over here.
    m_db = std::exchange(fresh->m_db, nullptr);
    m_reopenForWriting = false;
}

bool SqliteConnection::beginRead(QDError *error)
{
    return exec(QStringLiteral("BEGIN"), {}, error);
}

// A refused COMMIT can leave the transaction open. Rolling back ends it, so its changes are gone
// and the caller has to run the whole transaction again; `error` keeps the commit's failure.
bool SqliteConnection::commit(QDError *error)
{
    if (exec(QStringLiteral("COMMIT"), {}, error))
        return true;
    rollback();
    return false;
}

// SQLite may end the transaction by itself after failures such as a full disk, and a ROLLBACK
// would then fail. With no transaction open this does nothing.
void SqliteConnection::rollback()
{
    if (!sqlite3_get_autocommit(m_db))
        exec(QStringLiteral("ROLLBACK"), {}, nullptr);
}

bool SqliteConnection::takeChangeSignal()
{
    // data_version moves whenever another connection commits to the file.
    QList<SqlRow> rows;
    // On failure the remembered version stays, so a later call can still report the change.
    if (!exec(QStringLiteral("PRAGMA data_version"), {}, &rows, nullptr) || rows.isEmpty())
        return false;
    const qint64 version = sqlInt(rows.first().value(0));
    // While m_dataVersion is -1 a reading only sets the mark: from there, readings of 3, 3 and 5
    // answer false, false and true. This connection's own commits do not move the number.
    const bool changed = m_dataVersion != -1 && version != m_dataVersion;
    m_dataVersion = version;
    return changed;
}

} // namespace platform::cloud
