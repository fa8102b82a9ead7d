/*
 * Turns a service address into an open cloud backing, and prepares and manages accounts on a
 * PostgreSQL server. The kind of backing is chosen by the address prefix alone, and the opened
 * backing is then placed behind the fault injector unless the caller asks for it bare. Each
 * administrative call opens a connection of its own and keeps no state for the next one.
 * Installing works on any database, while the account calls first check that the schema is present
 * and not newer than this code. Creating and removing an account each run in one write
 * transaction, so a failed step leaves roles and rows as they were.
 */
#include "platform/cloud/CloudServiceFactory.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudSchema.h"
#include "platform/cloud/PostgresConnection.h"

#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

namespace platform::cloud {

using platform::core::QDError;
using platform::core::setError;

QString CloudServiceFactory::defaultSqlitePath()
{
    // GenericDataLocation carries no application name, so programs of the same user arrive at the
    // same file, on Linux usually ~/.local/share/QuendelCloud/cloud.sqlite. Only the path is built
    // here; no directory is created.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/QuendelCloud/cloud.sqlite");
}

QString CloudServiceFactory::serviceURL(const QString &configured)
{
    const QString fromEnvironment = qEnvironmentVariable(UrlEnvironmentVariable);
    // A variable that is set but empty counts as unset, so it cannot blank out the configured
    // address.
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    if (!configured.isEmpty())
        return configured;
    return QStringLiteral("sqlite:") + defaultSqlitePath();
}

std::shared_ptr<SqlCloudService> CloudServiceFactory::openBacking(const QString &url,
                                                                  const SqlCloudService::Options &options,
                                                                  QDError *error)
{
    if (url.startsWith(QLatin1String("sqlite:"))) {
        // Drops the 7 characters of "sqlite:". From "sqlite:/tmp/a.sqlite?account=anna" this
        // leaves "/tmp/a.sqlite?account=anna"; the question mark is found at 13, which gives the
        // account "anna" and the file "/tmp/a.sqlite".
        QString rest = url.mid(7);
        QString account;
        const qsizetype question = rest.indexOf(QLatin1Char('?'));
        if (question >= 0) {
            // The account must be read before the next line cuts the query off. It stays empty
            // when the query has no such item, and percent escapes are decoded, so "a%20b" becomes
            // "a b".
            account = QUrlQuery(rest.mid(question + 1)).queryItemValue(QStringLiteral("account"), QUrl::FullyDecoded);
            rest = rest.left(question);
        }
        if (rest.startsWith(QLatin1String("//")))
            rest = QUrl(QStringLiteral("file:") + rest).toLocalFile();
        // Both "sqlite:" and "sqlite:?account=anna" leave no path and so open the user's shared
        // file.
        return SqlCloudService::openSqlite(rest.isEmpty() ? defaultSqlitePath() : rest, account, options, error);
    }
    if (url.startsWith(QLatin1String("postgresql://")) || url.startsWith(QLatin1String("postgres://")))
        return SqlCloudService::openPostgres(url, options, error);
    setError(error, CloudErrors::make(BadContainer, QStringLiteral("The cloud service address %1 is not one Quendel "
                                                                   "knows (sqlite: or postgresql://).")
                                                        .arg(url)));
    return nullptr;
}

std::shared_ptr<FaultInjectingCloudService> CloudServiceFactory::open(const QString &url,
                                                                     const SqlCloudService::Options &options,
                                                                     QDError *error)
{
    // When this fails, `error` already holds the reason from openBacking, so a null result is
    // simply passed on.
    std::shared_ptr<SqlCloudService> backing = openBacking(url, options, error);
    if (!backing)
        return nullptr;
    return std::make_shared<FaultInjectingCloudService>(backing);
}

namespace {

// Role names become quoted identifiers; a role name is never pasted into a statement unquoted.
QString quotedIdentifier(const QString &name)
{
    QString inner = name;
    // A quote inside the name is doubled, so it cannot end the identifier early: a"b becomes
    // "a""b".
    inner.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

// For statements such as CREATE ROLE, in which PostgreSQL accepts no bound parameters. A single
// quote is doubled, so o'neil becomes 'o''neil'; values in ordinary statements are bound instead.
QString quotedLiteral(const QString &text)
{
    QString inner = text;
    inner.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

// An administrator's connection: it waits for the server as long as the server works.
std::unique_ptr<PostgresConnection> openAsAdministrator(const QString &adminConninfo, QDError *error)
{
    std::unique_ptr<PostgresConnection> connection = PostgresConnection::open(adminConninfo, error);
    if (connection)
        connection->setWaitsWithoutLimit(true);
    return connection;
}

// An administrator's connection to a database that holds the CloudSync schema, of this version or an older one.
std::unique_ptr<PostgresConnection> openInstalled(const QString &adminConninfo, QDError *error)
{
    std::unique_ptr<PostgresConnection> connection = openAsAdministrator(adminConninfo, error);
    if (!connection)
        return nullptr;
    QList<SqlRow> rows;
    // to_regclass answers NULL for a missing table instead of failing, so a database without the
    // schema leaves the version at 0 and gets its own message below rather than a raw SQL error.
    if (!connection->exec(QStringLiteral("SELECT CASE WHEN to_regclass('public.cloud_meta') IS NULL THEN 0 ELSE 1 END"), {}, &rows, error))
        return nullptr;
    qint64 version = 0;
    if (sqlInt(rows.value(0).value(0)) != 0) {
        rows.clear();
        if (!connection->exec(QStringLiteral("SELECT meta_value FROM cloud_meta WHERE meta_key = 'schema'"), {}, &rows,
                              error))
            return nullptr;
        version = sqlInt(rows.value(0).value(0));
    }
    // An older schema holds accounts as well; install upgrades it.
    if (version > 0 && version <= CloudSchema::PostgresVersion)
        return connection;
    setError(error, CloudErrors::make(IncompatibleVersion,
                                      version == 0 ? QStringLiteral("The database holds no CloudSync schema; install "
                                                                    "it first.")
                                                   : QStringLiteral("The database holds a CloudSync schema of a newer "
                                                                    "version (%1).")
                                                         .arg(version)));
    return nullptr;
}

} // namespace

bool PostgresCloudAdmin::install(const QString &adminConninfo, QDError *error, qint64 *rowsSetAside)
{
    // Set before connecting, so the caller reads 0 and not an old value when the connection fails.
    if (rowsSetAside)
        *rowsSetAside = 0;
    std::unique_ptr<PostgresConnection> connection = openAsAdministrator(adminConninfo, error);
    return connection && CloudSchema::install(*connection, error, rowsSetAside);
}

bool PostgresCloudAdmin::install(const QString &adminConninfo, CloudSchema::InstallReport *report, QDError *error)
{
    std::unique_ptr<PostgresConnection> connection = openAsAdministrator(adminConninfo, error);
    return connection && CloudSchema::install(*connection, report, error);
}

bool PostgresCloudAdmin::createAccount(const QString &adminConninfo, const QString &account, const QString &password,
                                       QDError *error, Existing existing)
{
    // Checked before any connection is made. PostgreSQL accepts neither an empty quoted identifier
    // nor a null character in text.
    if (account.isEmpty() || account.size() > 63 || account.contains(QChar(0)))
        return setError(error, CloudErrors::make(InvalidArguments, QStringLiteral("An account needs a role name of "
                                                                                  "at most 63 characters.")));
    std::unique_ptr<PostgresConnection> connection = openInstalled(adminConninfo, error);
    if (!connection || !connection->beginWrite(error))
        return false;
    QList<SqlRow> rows;
    // Roles belong to the whole server, not to one database, so the name may be taken even when
    // this database has no such account. Under Existing::Keep that role is not created again and
    // its password is not touched, but it still gets the group and the account row below.
    bool ok = connection->exec(QStringLiteral("SELECT 1 FROM pg_roles WHERE rolname = ?"), {account}, &rows, error);
    if (ok && !rows.isEmpty() && existing == Existing::Refuse) {
        connection->rollback();
        return setError(error, CloudErrors::make(ConstraintViolation,
                                                 QStringLiteral("A role named \"%1\" exists already.").arg(account)));
    }
    // Both values go into one arg call, which replaces the markers in a single pass; with chained
    // calls, a "%2" inside the account name would be replaced by the password.
    if (ok && rows.isEmpty())
        ok = connection->execScript(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD %2")
                                        .arg(quotedIdentifier(account), quotedLiteral(password)),
                                    error);
    // Membership in the group is what gives the role its table grants and row policies. Granting
    // it to a role that already has it is no error.
    ok = ok && connection->execScript(QStringLiteral("GRANT %1 TO %2")
                                          .arg(CloudSchema::AccountsRole, quotedIdentifier(account)),
                                      error);
    // An account row that is already there keeps its user record name, and the one generated here
    // is dropped. Id128 writes the UUID as 32 hex digits without braces or dashes.
    ok = ok && connection->exec(QStringLiteral("INSERT INTO cloud_accounts (account, user_record_name) VALUES (?, ?) "
                                               "ON CONFLICT (account) DO NOTHING"),
                                {account, QLatin1Char('_') + QUuid::createUuid().toString(QUuid::Id128)}, error);
    if (!ok) {
        // Role commands are transactional in PostgreSQL, so this also takes back a role created
        // above.
        connection->rollback();
        return false;
    }
    return connection->commit(error);
}

bool PostgresCloudAdmin::removeAccount(const QString &adminConninfo, const QString &account, QDError *error)
{
    std::unique_ptr<PostgresConnection> connection = openInstalled(adminConninfo, error);
    if (!connection || !connection->beginWrite(error))
        return false;
    // For steps whose failing call has already filled in `error`; it only ends the transaction.
    const auto fail = [&] {
        connection->rollback();
        return false;
    };
    QList<SqlRow> rows;
    // RETURNING yields a row only if one was deleted, so this statement is also the test that the
    // account exists. It comes first so that a role that is no account here is turned away before
    // anything else is touched.
    if (!connection->exec(QStringLiteral("DELETE FROM cloud_accounts WHERE account = ? RETURNING 1"), {account}, &rows,
                          error))
        return fail();
    if (rows.isEmpty()) {
        connection->rollback();
        return setError(error, CloudErrors::make(UnknownItem,
                                                 QStringLiteral("There is no account \"%1\".").arg(account)));
    }
    // Its shares go with it (their participants with them), and so does its place in other accounts' shares;
    // what it wrote into a zone shared with it stays its owner's.
    if (!connection->exec(QStringLiteral("DELETE FROM cloud_shares WHERE owner = ?"), {account}, error) ||
        !connection->exec(QStringLiteral("DELETE FROM cloud_share_participants WHERE account = ?"), {account}, error))
        return fail();
    // The table names are pasted in because they come from this fixed list; the account is bound.
    // A new table with rows per account needs a place here, or its rows would outlive the account
    // unless something else clears them.
    for (const char *table : {"cloud_records", "cloud_zones", "cloud_assets", "cloud_subscriptions", "cloud_pushes",
                              "cloud_operations", "cloud_kvstore"}) {
        if (!connection->exec(QStringLiteral("DELETE FROM %1 WHERE account = ?").arg(QLatin1String(table)), {account},
                              error))
            return fail();
    }
    rows.clear();
    // Only a member of the accounts group is dropped. Superusers count as members of every role,
    // so they are excluded by name and keep their login. If the role is already gone, no row comes
    // back and the removal still succeeds.
    if (!connection->exec(QStringLiteral("SELECT 1 FROM pg_roles WHERE rolname = ? AND pg_has_role(rolname, ?, "
                                         "'MEMBER') AND NOT rolsuper"),
                          {account, CloudSchema::AccountsRole}, &rows, error))
        return fail();
    // PostgreSQL refuses to drop a role that still owns objects; the row deletions above are then
    // rolled back too.
    if (!rows.isEmpty() && !connection->execScript(QStringLiteral("DROP ROLE %1").arg(quotedIdentifier(account)), error))
        return fail();
    return connection->commit(error);
}

bool PostgresCloudAdmin::setQuota(const QString &adminConninfo, const QString &account, std::optional<qint64> bytes,
                                  QDError *error)
{
    // Zero is a valid quota and differs from an empty `bytes`, which means no limit.
    if (bytes && *bytes < 0)
        return setError(error, CloudErrors::make(InvalidArguments, QStringLiteral("A quota cannot be negative.")));
    std::unique_ptr<PostgresConnection> connection = openInstalled(adminConninfo, error);
    QList<SqlRow> rows;
    // One statement is atomic by itself, so no write transaction is opened. RETURNING tells an
    // updated account from a name that matched nothing.
    if (!connection || !connection->exec(QStringLiteral("UPDATE cloud_accounts SET quota_bytes = ? WHERE account = ? "
                                                        "RETURNING 1"),
                                         {bytes ? SqlValue(*bytes) : SqlValue(), account}, &rows, error))
        return false;
    if (rows.isEmpty())
        return setError(error, CloudErrors::make(UnknownItem,
                                                 QStringLiteral("There is no account \"%1\".").arg(account)));
    return true;
}

std::optional<QList<PostgresCloudAdmin::AccountUsage>> PostgresCloudAdmin::usage(const QString &adminConninfo,
                                                                                 QDError *error)
{
    std::unique_ptr<PostgresConnection> connection = openInstalled(adminConninfo, error);
    QList<SqlRow> rows;
    // The counts are separate subqueries because joining both tables would multiply them: 3
    // records and 2 files would give 6 rows. The "C" collation sorts by bytes whatever the
    // server's locale, so "Zoe" comes before "anna".
    if (!connection ||
        !connection->exec(QStringLiteral("SELECT a.account, a.quota_bytes, a.used_bytes, "
                                         "(SELECT COUNT(*) FROM cloud_records r WHERE r.account = a.account AND "
                                         "r.deleted = 0), "
                                         "(SELECT COUNT(*) FROM cloud_assets s WHERE s.account = a.account) "
                                         "FROM cloud_accounts a ORDER BY a.account COLLATE \"C\""),
                          {}, &rows, error))
        return std::nullopt;
    QList<AccountUsage> accounts;
    for (const SqlRow &row : rows) {
        AccountUsage usage;
        usage.account = sqlText(row.value(0));
        // A NULL quota leaves quotaBytes empty, so callers can tell no limit from a limit of 0.
        if (!sqlIsNull(row.value(1)))
            usage.quotaBytes = sqlInt(row.value(1));
        usage.usedBytes = sqlInt(row.value(2));
        usage.records = sqlInt(row.value(3));
        usage.files = sqlInt(row.value(4));
        accounts.append(usage);
    }
    // A database without accounts gives an empty list; nullopt is kept for failure.
    return accounts;
}

} // namespace platform::cloud
