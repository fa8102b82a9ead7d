#include "platform/cloud/PostgresConnection.h"

#include "platform/cloud/CloudError.h"

#include <libpq-fe.h>

#include <atomic>
#include <vector>

#include <poll.h>
#include <cerrno>

namespace platform::cloud {

using platform::core::QDError;

namespace {

// Type identifiers of the columns the service reads.
constexpr Oid BoolOid = 16;
constexpr Oid ByteaOid = 17;
constexpr Oid Int8Oid = 20;
constexpr Oid Int2Oid = 21;
constexpr Oid Int4Oid = 23;
constexpr Oid Float4Oid = 700;
constexpr Oid Float8Oid = 701;

// '?' placeholders become $1, $2... (the service's statements hold no '?' inside literals).
QByteArray numberedPlaceholders(const QString &sql)
{
    QString out;
    out.reserve(sql.size() + 16);
    int n = 0;
    for (const QChar c : sql) {
        if (c == QLatin1Char('?'))
            out += QLatin1Char('$') + QString::number(++n);
        else
            out += c;
    }
    return out.toUtf8();
}

// A statement gives up on a server that has sent nothing for this long: a host gone to sleep, a link that broke
// without a word or a stuck server process would otherwise hold the request, and every request behind it, for good.
// The server's own work sends something well within it; what waits for another client's lock waits no longer than the
// other client's transaction, which is as short as ours.
std::atomic<int> replyTimeoutMs{60000};

// Waits until the socket has something to read (or room to write, with `forWrite`); false when the reply time passed
// with neither.
bool waitForSocket(PGconn *conn, bool forWrite, int timeoutMs)
{
    pollfd fd{PQsocket(conn), short(POLLIN | (forWrite ? POLLOUT : 0)), 0};
    if (fd.fd < 0)
        return true; // the link is gone: the library says so when asked
    for (;;) {
        const int ready = ::poll(&fd, 1, timeoutMs);
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return true;
    }
}

bool failed(const PGresult *result)
{
    const ExecStatusType status = PQresultStatus(result);
    return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY;
}

} // namespace

int PostgresConnection::setReplyTimeoutForTesting(int milliseconds)
{
    return replyTimeoutMs.exchange(milliseconds);
}

int PostgresConnection::replyTimeout()
{
    return replyTimeoutMs.load();
}

std::unique_ptr<PostgresConnection> PostgresConnection::open(const QString &conninfo, QDError *error)
{
    std::unique_ptr<PostgresConnection> connection(new PostgresConnection);
    connection->m_conn = PQconnectdb(conninfo.toUtf8().constData());
    if (!connection->m_conn || PQstatus(connection->m_conn) != CONNECTION_OK) {
        const QString message = connection->m_conn ? QString::fromUtf8(PQerrorMessage(connection->m_conn)).trimmed()
                                                   : QStringLiteral("out of memory");
        // A refused login says nothing about the network; everything else means the server is out of reach.
        const bool refused = message.contains(QLatin1String("authentication failed")) ||
                             message.contains(QLatin1String("password")) ||
                             message.contains(QLatin1String("does not exist"));
        platform::core::setError(
            error, CloudErrors::make(refused ? NotAuthenticated : NetworkUnavailable,
                                     QStringLiteral("The cloud database cannot be reached: %1").arg(message)));
        return nullptr;
    }
    PQsetNoticeProcessor(connection->m_conn, [](void *, const char *) {}, nullptr);
    // Statements are sent and their answers read without blocking, so that no wait for the server is unbounded.
    PQsetnonblocking(connection->m_conn, 1);
    if (!connection->setUpSession(error))
        return nullptr;
    return connection;
}

bool PostgresConnection::setUpSession(QDError *error)
{
    // A client gone from the network in the middle of a transaction (a lid closed, a network left behind) says no
    // more, and the server keeps the transaction, with every lock it took, for as long as its system believes the link
    // lives: over two hours by the system's keepalive. The zone an upload locks would hold up every other upload of
    // the account all that time, this computer's own once it is back. The server is asked to look for this client
    // after a minute of silence, and to give it up after a minute more of unanswered looks. The looks are the
    // systems' own, answered whatever the program is busy with, so a slow or busy client is never given up; a link on
    // the server's own machine has no use for them, and the server ignores them there.
    QList<SqlRow> rows;
    if (!exec(QStringLiteral("SELECT current_user, set_config('tcp_keepalives_idle', '60', false), "
                             "set_config('tcp_keepalives_interval', '10', false), "
                             "set_config('tcp_keepalives_count', '6', false)"),
              {}, &rows, error) ||
        rows.isEmpty())
        return false;
    m_account = sqlText(rows.first().value(0));
    return true;
}

PostgresConnection::~PostgresConnection()
{
    if (m_conn)
        PQfinish(m_conn);
}

bool PostgresConnection::isConnected() const
{
    return m_conn && !m_broken && PQstatus(m_conn) == CONNECTION_OK;
}

void PostgresConnection::noteFailure(const PGresult *result)
{
    // A failure the server gave no code for is the client library's own: the link broke under it. The
    // library may still call such a connection sound (a server that restarted closed it without a word), and
    // every further statement on it would fail the same way, so it is logged in again before the next one.
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (PQstatus(m_conn) != CONNECTION_OK || !state || !*state)
        m_broken = true;
}

QDError PostgresConnection::failure(const QString &what, const PGresult *result) const
{
    if (m_unanswered)
        return CloudErrors::make(NetworkFailure, QStringLiteral("The cloud database failed (%1): no answer in %2 s")
                                                     .arg(what)
                                                     .arg(replyTimeoutMs.load() / 1000.0));
    const QString message = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
    const QString text = QStringLiteral("The cloud database failed (%1): %2").arg(what, message);
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return errorFor(PQstatus(m_conn) == CONNECTION_OK, QByteArray(state ? state : ""), text);
}

QDError PostgresConnection::errorFor(bool connected, const QByteArray &sqlState, const QString &text)
{
    // A connection that broke, however the library noticed it, is the network's failure: the call is worth
    // making again once the server answers, and says nothing about the account or the data.
    // A server set to end a session whose client stayed silent inside a transaction ends it as a broken link.
    if (!connected || sqlState.isEmpty() || sqlState.startsWith("08") || sqlState == "57P01" ||
        sqlState == "57P02" || sqlState == "57P03" || sqlState == "25P03")
        return CloudErrors::make(NetworkFailure, text);
    if (sqlState == "40001" || sqlState == "40P01" || sqlState == "55P03")
        return CloudErrors::withRetryAfter(ZoneBusy, 1.0, text);
    if (sqlState == "42501")
        return CloudErrors::make(PermissionFailure, text);
    if (sqlState == "53100" || sqlState == "53200" || sqlState.startsWith("57"))
        return CloudErrors::withRetryAfter(ServiceUnavailable, 5.0, text);
    // The server's own check of the account's storage limit.
    if (sqlState == "QD025")
        return CloudErrors::make(QuotaExceeded, text);
    // The server's own functions answer the service's numbered errors as "QD" and the number.
    if (sqlState.size() == 5 && sqlState.startsWith("QD")) {
        bool ok = false;
        const int code = sqlState.mid(2).toInt(&ok);
        if (ok && (code == UnknownItem || code == InvalidArguments || code == ConstraintViolation ||
                   code == ZoneNotFound))
            return CloudErrors::make(code, text);
    }
    if (sqlState == "23505" || sqlState == "23503")
        return CloudErrors::make(ConstraintViolation, text);
    return CloudErrors::make(InternalError, text);
}

bool PostgresConnection::ensureConnected(QDError *error)
{
    if (!m_conn)
        return platform::core::setError(error, CloudErrors::make(NetworkFailure));
    if (!m_broken && PQstatus(m_conn) == CONNECTION_OK)
        return true;
    // The server went away (restart, network): a transaction in progress is lost and reported; the next
    // call outside one logs in again.
    if (m_inTransaction)
        return platform::core::setError(error, CloudErrors::make(NetworkFailure));
    PQreset(m_conn);
    PQsetnonblocking(m_conn, 1);
    m_prepared.clear();
    m_broken = false;
    if (PQstatus(m_conn) != CONNECTION_OK)
        return platform::core::setError(
            error, CloudErrors::make(NetworkUnavailable, QStringLiteral("The cloud database cannot be reached: %1")
                                                             .arg(QString::fromUtf8(PQerrorMessage(m_conn)).trimmed())));
    return setUpSession(error);
}

PGresult *PostgresConnection::answerTo(bool sent)
{
    m_unanswered = false;
    if (!sent)
        return nullptr;
    const int timeout = m_waitsWithoutLimit ? -1 : replyTimeoutMs.load();
    const auto unanswered = [this](PGresult *partial) -> PGresult * {
        PQclear(partial);
        // The connection is left mid-answer and is never used again: the next call outside a transaction logs in
        // anew, and the server ends what it began once it finds the link closed.
        m_unanswered = true;
        m_broken = true;
        return nullptr;
    };
    for (;;) {
        const int flushed = PQflush(m_conn);
        if (flushed < 0)
            return nullptr;
        if (flushed == 0)
            break;
        if (!waitForSocket(m_conn, true, timeout))
            return unanswered(nullptr);
        if (!PQconsumeInput(m_conn))
            break;
    }
    // An encrypted link hands on at most one record (16 KB) per read, and every read takes at least 8 KB: what the
    // encryption took off the socket but has not handed on yet never makes the socket readable again, and waiting for
    // it would wait for the reply time. It is taken before any wait.
    const bool encrypted = PQsslInUse(m_conn) || PQgssEncInUse(m_conn);
    // As the blocking calls answer: the first failure, else the last result.
    PGresult *answer = nullptr;
    for (;;) {
        while (PQisBusy(m_conn)) {
            if (encrypted) {
                if (!PQconsumeInput(m_conn) || !PQconsumeInput(m_conn))
                    break;
                if (!PQisBusy(m_conn))
                    break;
            }
            if (!waitForSocket(m_conn, false, timeout))
                return unanswered(answer);
            if (!PQconsumeInput(m_conn))
                break; // the link broke: the next result says so
        }
        PGresult *next = PQgetResult(m_conn);
        if (!next)
            break;
        if (answer && failed(answer)) {
            PQclear(next);
        } else {
            PQclear(answer);
            answer = next;
        }
    }
    return answer;
}

PGresult *PostgresConnection::run(const QString &sql, const QList<SqlValue> &params, int resultFormat, QDError *error)
{
    if (!ensureConnected(error))
        return nullptr;
    QByteArray name = m_prepared.value(sql);
    if (name.isEmpty()) {
        name = "q" + QByteArray::number(m_prepared.size() + 1);
        PGresult *prepared =
            answerTo(PQsendPrepare(m_conn, name.constData(), numberedPlaceholders(sql).constData(), 0, nullptr));
        const bool ok = prepared && PQresultStatus(prepared) == PGRES_COMMAND_OK;
        const QDError prepareError = ok ? QDError() : failure(QStringLiteral("prepare"), prepared);
        if (!ok)
            noteFailure(prepared);
        PQclear(prepared);
        if (!ok) {
            platform::core::setError(error, prepareError);
            return nullptr;
        }
        m_prepared.insert(sql, name);
    }
    std::vector<QByteArray> buffers(params.size());
    std::vector<const char *> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size());
    for (int i = 0; i < params.size(); ++i) {
        const SqlValue &value = params[i];
        formats[i] = 0;
        if (const qint64 *v = std::get_if<qint64>(&value))
            buffers[i] = QByteArray::number(*v);
        else if (const double *v = std::get_if<double>(&value))
            buffers[i] = QByteArray::number(*v, 'g', 17);
        else if (const QString *v = std::get_if<QString>(&value))
            buffers[i] = v->toUtf8();
        else if (const QByteArray *v = std::get_if<QByteArray>(&value)) {
            buffers[i] = *v;
            formats[i] = 1; // bytes go over as they are
        } else {
            values[i] = nullptr;
            lengths[i] = 0;
            continue;
        }
        values[i] = buffers[i].constData();
        lengths[i] = int(buffers[i].size());
    }
    PGresult *result = answerTo(PQsendQueryPrepared(m_conn, name.constData(), int(params.size()), values.data(),
                                                    lengths.data(), formats.data(), resultFormat));
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const QDError execError = failure(QStringLiteral("statement"), result);
        noteFailure(result);
        PQclear(result);
        platform::core::setError(error, execError);
        return nullptr;
    }
    return result;
}

namespace {

// A row of an answer in binary form: integers in network order, texts and bytes as they are.
class PostgresRowView final : public SqlRowView
{
public:
    explicit PostgresRowView(const PGresult *result) : m_result(result) {}
    void setRow(int row) { m_row = row; }
    bool isNull(int column) const override { return PQgetisnull(m_result, m_row, column); }
    qint64 integer(int column) const override
    {
        const auto *data = reinterpret_cast<const uchar *>(PQgetvalue(m_result, m_row, column));
        const int length = PQgetlength(m_result, m_row, column);
        switch (PQftype(m_result, column)) {
        case Int8Oid:
        case Int4Oid:
        case Int2Oid:
        case BoolOid: {
            if (length < 1 || length > 8)
                return 0;
            // Sign-extended from the first byte.
            quint64 value = (data[0] & 0x80) ? ~quint64(0) : 0;
            for (int i = 0; i < length; ++i)
                value = (value << 8) | data[i];
            return qint64(value);
        }
        default: return 0;
        }
    }
    QByteArrayView bytes(int column) const override
    {
        return QByteArrayView(PQgetvalue(m_result, m_row, column), PQgetlength(m_result, m_row, column));
    }

private:
    const PGresult *m_result;
    int m_row = 0;
};

} // namespace

bool PostgresConnection::query(const QString &sql, const QList<SqlValue> &params,
                               const std::function<bool(const SqlRowView &row)> &row, QDError *error)
{
    PGresult *result = run(sql, params, 1, error);
    if (!result)
        return false;
    PostgresRowView view(result);
    const int count = PQresultStatus(result) == PGRES_TUPLES_OK ? PQntuples(result) : 0;
    for (int r = 0; r < count; ++r) {
        view.setRow(r);
        if (!row(view))
            break;
    }
    PQclear(result);
    return true;
}

bool PostgresConnection::exec(const QString &sql, const QList<SqlValue> &params, QList<SqlRow> *rows, QDError *error)
{
    PGresult *result = run(sql, params, 0, error);
    if (!result)
        return false;
    const ExecStatusType status = PQresultStatus(result);
    if (rows && status == PGRES_TUPLES_OK) {
        const int count = PQntuples(result);
        const int columns = PQnfields(result);
        rows->reserve(rows->size() + count);
        for (int r = 0; r < count; ++r) {
            SqlRow row;
            row.reserve(columns);
            for (int c = 0; c < columns; ++c) {
                if (PQgetisnull(result, r, c)) {
                    row.append(std::monostate());
                    continue;
                }
                const char *text = PQgetvalue(result, r, c);
                const int length = PQgetlength(result, r, c);
                switch (PQftype(result, c)) {
                case Int8Oid:
                case Int4Oid:
                case Int2Oid: row.append(QByteArray(text, length).toLongLong()); break;
                case BoolOid: row.append(qint64(text[0] == 't' ? 1 : 0)); break;
                case Float4Oid:
                case Float8Oid: row.append(QByteArray(text, length).toDouble()); break;
                case ByteaOid: {
                    size_t size = 0;
                    unsigned char *bytes = PQunescapeBytea(reinterpret_cast<const unsigned char *>(text), &size);
                    row.append(QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(size)));
                    PQfreemem(bytes);
                    break;
                }
                default: row.append(QString::fromUtf8(text, length)); break;
                }
            }
            rows->append(row);
        }
    }
    PQclear(result);
    return true;
}

bool PostgresConnection::execScript(const QString &sql, QDError *error)
{
    if (!ensureConnected(error))
        return false;
    PGresult *result = answerTo(PQsendQuery(m_conn, sql.toUtf8().constData()));
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    const QDError scriptError = ok ? QDError() : failure(QStringLiteral("script"), result);
    if (!ok)
        noteFailure(result);
    PQclear(result);
    if (!ok)
        return platform::core::setError(error, scriptError);
    return true;
}

bool PostgresConnection::begin(const QString &sql, QDError *error)
{
    m_inTransaction = false;
    QDError failure;
    m_inTransaction = execScript(sql, &failure);
    // A server that restarted since the last call closed this connection, which only a statement finds out.
    // Nothing of a transaction that did not begin was done, so it is begun once more on a new connection.
    if (!m_inTransaction && m_broken) {
        failure = QDError();
        m_inTransaction = execScript(sql, &failure);
    }
    if (!m_inTransaction)
        platform::core::setError(error, failure);
    return m_inTransaction;
}

bool PostgresConnection::beginWrite(QDError *error)
{
    return begin(QStringLiteral("BEGIN"), error);
}

bool PostgresConnection::beginRead(QDError *error)
{
    return begin(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"), error);
}

bool PostgresConnection::commit(QDError *error)
{
    m_inTransaction = false;
    if (execScript(QStringLiteral("COMMIT"), error))
        return true;
    rollback();
    return false;
}

void PostgresConnection::rollback()
{
    m_inTransaction = false;
    if (isConnected() && PQtransactionStatus(m_conn) != PQTRANS_IDLE)
        execScript(QStringLiteral("ROLLBACK"), nullptr);
}

bool PostgresConnection::listen(const QString &channel, QDError *error)
{
    return execScript(QStringLiteral("LISTEN ") + channel, error);
}

int PostgresConnection::socketDescriptor() const
{
    return m_conn ? PQsocket(m_conn) : -1;
}

bool PostgresConnection::takeChangeSignal()
{
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK || !PQconsumeInput(m_conn))
        return false;
    bool any = false;
    while (PGnotify *notification = PQnotifies(m_conn)) {
        any = true;
        PQfreemem(notification);
    }
    return any;
}

bool PostgresConnection::notify(const QString &channel, QDError *error)
{
    return exec(QStringLiteral("SELECT pg_notify(?, '')"), {channel}, error);
}

} // namespace platform::cloud
