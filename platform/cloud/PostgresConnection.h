#pragma once

#include "platform/cloud/SqlConnection.h"

#include <QHash>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace platform::cloud {

// The backing for several machines: a PostgreSQL server reached through libpq. The role the connection
// logs in as is the account; row-level security on the server keeps every other account's rows out of
// its reach.
class PostgresConnection final : public SqlConnection
{
public:
    // `conninfo` is a "postgresql://" URL or a key=value string. Null and the error on failure: an
    // unreachable server answers network unavailable (3), a refused login not authenticated (9).
    static std::unique_ptr<PostgresConnection> open(const QString &conninfo, platform::core::QDError *error);
    ~PostgresConnection() override;

    Dialect dialect() const override { return Dialect::PostgreSQL; }
    QString accountName() const override { return m_account; }
    bool exec(const QString &sql, const QList<SqlValue> &params, QList<SqlRow> *rows,
              platform::core::QDError *error) override;
    using SqlConnection::exec;
    bool query(const QString &sql, const QList<SqlValue> &params,
               const std::function<bool(const SqlRowView &row)> &row, platform::core::QDError *error) override;
    bool execScript(const QString &sql, platform::core::QDError *error) override;
    bool beginWrite(platform::core::QDError *error) override;
    bool beginRead(platform::core::QDError *error) override;
    bool commit(platform::core::QDError *error) override;
    void rollback() override;
    QString forUpdate() const override { return QStringLiteral(" FOR UPDATE"); }
    bool isConnected() const override;
    bool listen(const QString &channel, platform::core::QDError *error) override;
    int socketDescriptor() const override;
    bool takeChangeSignal() override;
    bool notify(const QString &channel, platform::core::QDError *error) override;

    // The service's error for a failed call: `connected` whether the connection still stands, `sqlState` the
    // server's code, empty when the client library failed on its own (the link broke under it).
    static platform::core::QDError errorFor(bool connected, const QByteArray &sqlState, const QString &text);

    // How long a statement waits with nothing coming from the server before the link counts as broken; gives the
    // time it replaces. Tests shorten it.
    static int setReplyTimeoutForTesting(int milliseconds);
    static int replyTimeout();
    // An administrator's work (the upgrade of a large server, the removal of a large account) may keep the server
    // busy, and silent, far longer than the reply time: its connection waits as long as the server works.
    void setWaitsWithoutLimit(bool without) { m_waitsWithoutLimit = without; }

private:
    PostgresConnection() = default;
    platform::core::QDError failure(const QString &what, const PGresult *result) const;
    bool ensureConnected(platform::core::QDError *error);
    // What every session of this link needs from the server before its first statement: the account it logs in as,
    // and how soon the server looks for a client gone from the network.
    bool setUpSession(platform::core::QDError *error);
    // Begins a transaction with the statement; see beginWrite.
    bool begin(const QString &sql, platform::core::QDError *error);
    // Marks the connection to be logged in again when the failure was the link's.
    void noteFailure(const PGresult *result);
    // Runs a statement, prepared once; the answer in text (0) or binary (1) form, or null and the error.
    PGresult *run(const QString &sql, const QList<SqlValue> &params, int resultFormat, platform::core::QDError *error);
    // The answer to what was just sent (`sent` false when it could not be): the first failure or the last result, as
    // the blocking calls give it; null when the server said nothing for the reply time (or nothing was sent).
    PGresult *answerTo(bool sent);

    PGconn *m_conn = nullptr;
    QString m_account;
    QHash<QString, QByteArray> m_prepared; // statement text -> prepared name
    bool m_inTransaction = false;
    bool m_broken = false; // a statement found the link broken: log in again before the next
    bool m_unanswered = false; // the last statement had no answer in the reply time
    bool m_waitsWithoutLimit = false;
};

} // namespace platform::cloud
