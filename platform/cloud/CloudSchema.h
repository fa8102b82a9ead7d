#pragma once

#include "platform/cloud/SqlConnection.h"

namespace platform::cloud {

// The one set of tables both backings keep, and on PostgreSQL the roles and row-level security that keep
// each account to its own rows.
class CloudSchema
{
public:
    // The layout of the embedded file.
    static constexpr int Version = 1;
    // The server's: the same tables, with row security that checks each row's zone, and the bookkeeping
    // columns written only by the server's own functions. Clients of an older server are refused.
    static constexpr int PostgresVersion = 2;
    static int versionFor(SqlConnection::Dialect dialect);

    // The tables, in the connection's dialect; safe to run again.
    static QString tables(SqlConnection::Dialect dialect);
    // PostgreSQL only: the group role of all accounts, its grants and the row policies.
    static QString postgresSecurity();
    // The group role every account's role belongs to.
    static inline const QString AccountsRole = QStringLiteral("quendel_cloud_accounts");

    // Creates the tables when missing, upgrades a database of an older schema in place (keeping its data),
    // and refuses one whose schema is newer than this code. On a server upgraded from the first schema,
    // rows that sat in another account's zone are moved aside (cloud_records_set_aside); their number is
    // given in `rowsSetAside`.
    static bool install(SqlConnection &connection, platform::core::QDError *error, qint64 *rowsSetAside = nullptr);
};

} // namespace platform::cloud
