#pragma once

#include "platform/cloud/SqlConnection.h"

#include <optional>

namespace platform::cloud {

// The one set of tables both backings keep, and on PostgreSQL the roles and row-level security that keep
// each account to its own rows.
class CloudSchema
{
public:
    // The layout of the embedded file.
    static constexpr int Version = 1;
    // The server's: the same tables, with row security that checks each row's zone and every column an
    // account writes, every row (public records too) under an account, numbers handed out by the server
    // alone, deletions and bookkeeping only through the server's own functions, and a secret channel per
    // account; and shares: an account's zone opened to the accounts it names once they accept, read-only or
    // read-write, through the server's own functions. Clients of an older server are refused.
    static constexpr int PostgresVersion = 4;
    static int versionFor(SqlConnection::Dialect dialect);

    // The tables, in the connection's dialect; safe to run again.
    static QString tables(SqlConnection::Dialect dialect);
    // PostgreSQL only: the group role of all accounts, its grants and the row policies.
    static QString postgresSecurity();
    // The group role every account's role belongs to.
    static inline const QString AccountsRole = QStringLiteral("quendel_cloud_accounts");

    // What an install did: the schema it found and left, and what an upgrade of an older server moved.
    struct InstallReport
    {
        int previousVersion = 0; // 0: a database without the tables
        int version = 0;
        // Rows kept aside for the administrator, out of every account's reach: records that sat in a zone of
        // another account, in a zone made under a number the server never handed out, or in the public
        // database without a maker; files whose content did not match their name, or that no record names.
        qint64 recordsSetAside = 0;
        qint64 filesSetAside = 0;
        // Zones and pushes made under numbers the server never handed out, removed.
        qint64 zonesRemoved = 0;
        qint64 pushesRemoved = 0;
        // Public records and their files, now kept in a public zone of the account that made them.
        qint64 publicRecordsMoved = 0;
        qint64 publicFilesMoved = 0;
        // Accounts whose used bytes were counted again and found different.
        qint64 accountsRecounted = 0;
        // The server could not share zones before, and now can (an upgrade from a schema before 4).
        bool sharesAdded = false;
    };

    // Creates the tables when missing, upgrades a database of an older schema in place (keeping its data),
    // and refuses one whose schema is newer than this code. On a server upgraded from an older schema, rows
    // no account should reach are moved aside (cloud_records_set_aside, cloud_assets_set_aside); the number
    // of records is given in `rowsSetAside`, and the whole account in `report`.
    static bool install(SqlConnection &connection, platform::core::QDError *error, qint64 *rowsSetAside = nullptr);
    static bool install(SqlConnection &connection, InstallReport *report, platform::core::QDError *error);

    // PostgreSQL only: the channels on which the connection's account announces its pushes and key-value
    // changes. Their names hold a secret of the account's own row, which no other account reads, so no
    // other account can work them out from the role name and listen.
    struct AccountChannels
    {
        QString pushes;
        QString keyValues;
    };
    static std::optional<AccountChannels> accountChannels(SqlConnection &connection, platform::core::QDError *error);
};

} // namespace platform::cloud
