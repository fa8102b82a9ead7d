/*
 * Carries out the cloud database's calls as SQL, either on an embedded SQLite file or on a
 * PostgreSQL server, where much of the work goes through functions of the server. An open service
 * has two connections: the main one, whose statements run in transactions made by inRead and
 * inWrite under m_mutex, and a second one that the push watcher takes to its own thread. A write
 * to a zone locks the zone's row, numbers its changes from next_seq and moves that number on in
 * the same transaction. Change tags and change tokens are built from those numbers, which lets
 * fetchZoneChanges continue where a token stopped. Long-lived requests are stored before they run
 * and their results afterwards, so that resumeOperation can pick them up again.
 */
#include "platform/cloud/SqlCloudService.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudSchema.h"
#include "platform/cloud/PostgresConnection.h"
#include "platform/cloud/RecordCodec.h"
#include "platform/cloud/SqliteConnection.h"

#include <QCborArray>
#include <QCborMap>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <algorithm>

namespace platform::cloud {

using platform::core::QDError;
using platform::core::setError;

namespace {

// This is 250 × 1024 × 1024 = 262,144,000 bytes, and a file of exactly that size is still taken.
// decodeAsset holds stored sizes against the same limit, so lowering it would make larger assets
// that are already kept unreadable.
constexpr qint64 MaxAssetBytes = 250LL * 1024 * 1024;
// The number of names one lookup statement takes. Shorter lists are filled up to it by
// runModifyWith, so the statement text stays the same for any request.
constexpr int InListSize = 64;
// Pushes are kept this long for clients that look for them.
constexpr qint64 PushLifetimeMs = 10 * 60 * 1000;

// The order must match RecordColumn below, since rows are read by position. A column added here
// needs its enumerator at the same place.
const QString RecordColumns = QStringLiteral(
    "record_name, record_type, fields, change_tag, created_ms, modified_ms, deleted, change_seq, creator, size_bytes");
enum RecordColumn { ColName, ColType, ColFields, ColTag, ColCreated, ColModified, ColDeleted, ColSeq, ColCreator, ColSize };

// Milliseconds since the epoch by this computer's clock. Leases, push ages and record dates are
// all made from it, so they depend on how well the clocks of different clients agree.
qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Makes the mark that tells one life of a zone from the next: 64 random bits as 16 hexadecimal
// digits. Small numbers are padded, so the value 0xab gives fourteen zeros and then "ab";
// changeTagFor relies on there being at least 8 digits.
QString newIncarnation()
{
    return QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, QLatin1Char('0'));
}

// Joins the change number in base 36 with the start of the zone's incarnation. Change 100 in a
// zone whose incarnation begins with 01234567 gives "2s-01234567", as 2 × 36 + 28 = 100. The
// second part keeps tags of a zone that was made anew apart from those of the earlier one.
QString changeTagFor(qint64 seq, const QString &incarnation)
{
    return QString::number(seq, 36) + QLatin1Char('-') + incarnation.left(8);
}

// Packs the place a reader has reached in a zone's changes: everything up to and including `seq`
// has been seen. The leading 1 is what decodeToken looks for, so a change to the layout needs
// another number there.
QByteArray encodeToken(const RecordZoneID &zone, const QString &incarnation, qint64 seq)
{
    return QCborArray{1, zone.zoneName(), zone.ownerName(), incarnation, seq}.toCborValue().toCbor();
}

// What decodeToken finds in a token. It is checked for shape only; whether it fits the zone being
// read is for fetchZoneChanges to decide.
struct TokenParts
{
    QString zoneName, ownerName, incarnation;
    qint64 seq = 0;
};

// Reads what encodeToken wrote, or gives nothing for bytes that are too long, are not CBOR or have
// another shape. The three texts are not checked for their kind: an element of another kind reads
// as an empty text, which then fails the comparison with the zone in fetchZoneChanges.
std::optional<TokenParts> decodeToken(const QByteArray &data)
{
    if (data.size() > 4096)
        return std::nullopt;
    QCborParserError parseError;
    const QCborValue value = QCborValue::fromCbor(data, &parseError);
    if (parseError.error != QCborError::NoError || !value.isArray())
        return std::nullopt;
    const QCborArray array = value.toArray();
    if (array.size() != 5 || array[0].toInteger() != 1 || !array[4].isInteger())
        return std::nullopt;
    return TokenParts{array[1].toString(), array[2].toString(), array[3].toString(), array[4].toInteger()};
}

// Takes the record name and the change tag out of the wanted keys, as they come from columns and
// not from the encoded fields. An empty result has two meanings, which `none` tells apart: no keys
// asked for means all fields and `none` is false, while only the record name asked for means no
// fields and `none` is true. With the record name and "title" the result is just "title".
QStringList fieldKeys(const QStringList &desiredKeys, bool *none)
{
    QStringList keys;
    for (const QString &key : desiredKeys) {
        if (key != RecordNameKey && key != RecordChangeTagKey)
            keys.append(key);
    }
    *none = !desiredKeys.isEmpty() && keys.isEmpty();
    return keys;
}

// Columns of one saved row, and the most rows one grouped insert holds.
constexpr int InsertColumnCount = 11;
// Must stay a power of two. With 48, the table of statements would end at 32 rows and a full group
// would be sent with a text made for fewer rows. A full group binds 64 × 11 = 704 values.
constexpr int RowsPerInsert = 64;

// Saves rows (new, changed or revived ones alike) `rows` at a time.
QString insertRecordsStatement(int rows)
{
    // Each group has eleven marks and a literal 0 for the deleted column, so the marks must agree
    // with InsertColumnCount and with the order in which runModifyWith appends the values. On
    // conflict the account column is left as it was, and setting deleted back to 0 is what revives
    // a deleted record.
    QStringList groups;
    for (int i = 0; i < rows; ++i)
        groups.append(QStringLiteral("(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)"));
    return QStringLiteral("INSERT INTO cloud_records (zone_id, record_name, account, creator, record_type, fields, "
                          "change_tag, change_seq, created_ms, modified_ms, size_bytes, deleted) VALUES ") +
           groups.join(QStringLiteral(", ")) +
           QStringLiteral(" ON CONFLICT (zone_id, record_name) DO UPDATE SET record_type = excluded.record_type, "
                          "fields = excluded.fields, change_tag = excluded.change_tag, change_seq = "
                          "excluded.change_seq, created_ms = excluded.created_ms, modified_ms = excluded.modified_ms, "
                          "size_bytes = excluded.size_bytes, deleted = 0, creator = excluded.creator");
}

// The grouped inserts hold a power of two of rows each (RowsPerInsert at most), so any request needs few
// statements and few statement shapes; each text is made once.
const QString &insertRecordsStatementFor(int rows)
{
    // Holds the texts for 1, 2, 4, 8, 16, 32 and 64 rows, so the index is the exponent: entry 3 is
    // for 8 rows. A static local is initialised once even when several threads come here together.
    static const QList<QString> statements = [] {
        QList<QString> texts;
        for (int rows = 1; rows <= RowsPerInsert; rows *= 2)
            texts.append(insertRecordsStatement(rows));
        return texts;
    }();
    // Finds the largest power of two that is not above `rows`. For 8 the loop passes 2, 4 and 8
    // and stops at index 3. For 5 it would stop at index 2, a text for 4 rows, so callers must
    // bind exactly a power of two of rows.
    int index = 0;
    while ((2 << index) <= rows && (2 << index) <= RowsPerInsert)
        ++index;
    return statements[index];
}

// "?, ?, ..." for IN lists of a fixed length, so each list length is prepared once.
QString placeholders(int count)
{
    // For 3 the result is "?, ?, ?". The number of values bound later must be the same.
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(QStringLiteral(", "));
}

// The rows of InListSize names of one zone. PostgreSQL looks each name up in the primary key on its own:
// with the names as one IN list its planner, before the table's statistics catch up with a zone that
// grew quickly, reads the whole zone through another index instead. The parameters are the zone, then the
// names, on both.
const QString &existingRowsStatement(SqlConnection::Dialect dialect)
{
    static const QString sqlite = QStringLiteral("SELECT ") + RecordColumns +
                                  QStringLiteral(" FROM cloud_records WHERE zone_id = ? AND record_name IN (") +
                                  placeholders(InListSize) + QLatin1Char(')');
    // The zone is $1, so the names run from $2 to $65. The cast gives the listed parameters a
    // type, and OFFSET 0 keeps the planner from folding the inner select into the outer one, which
    // is what holds it to one lookup per name. A name listed twice gives its row twice.
    static const QString postgres = [] {
        QStringList names;
        for (int i = 0; i < InListSize; ++i)
            names.append(QStringLiteral("($%1::text)").arg(i + 2));
        return QStringLiteral("SELECT ") + RecordColumns + QStringLiteral(" FROM (VALUES ") +
               names.join(QStringLiteral(", ")) +
               QStringLiteral(") AS wanted(name) CROSS JOIN LATERAL (SELECT ") + RecordColumns +
               QStringLiteral(" FROM cloud_records WHERE zone_id = $1 AND record_name = wanted.name OFFSET 0) AS found");
    }();
    return dialect == SqlConnection::Dialect::PostgreSQL ? postgres : sqlite;
}

} // namespace

// An asset's content between reading the file and writing it to the database. The hash is both its
// key in cloud_assets and the name of its file in the cache folder.
struct SqlCloudService::PendingAsset
{
    QString sha256;
    QByteArray content;
};

// Opens the file, brings its schema into place and only then opens the second connection, for the
// pushes. Without a given account the login name is taken, and "local" if there is none. A failure
// at any step gives null, and what was opened so far closes with its owner.
std::shared_ptr<SqlCloudService> SqlCloudService::openSqlite(const QString &path, const QString &account,
                                                             const Options &options, QDError *error)
{
    const QString name = account.isEmpty() ? QString::fromLocal8Bit(qgetenv("USER")) : account;
    std::unique_ptr<SqliteConnection> connection = SqliteConnection::open(path, name.isEmpty() ? QStringLiteral("local") : name, error);
    if (!connection || !CloudSchema::install(*connection, error))
        return nullptr;
    // The name is taken from the first connection, so both stand for the same account even when it
    // was worked out from the environment.
    std::unique_ptr<SqliteConnection> pushes = SqliteConnection::open(path, connection->accountName(), error);
    if (!pushes)
        return nullptr;
    std::shared_ptr<SqlCloudService> service(new SqlCloudService);
    if (!service->initialise(std::move(connection), std::move(pushes), options, error))
        return nullptr;
    return service;
}

// Opens the main connection, compares the schema version and then opens the push connection.
// Unlike openSqlite this installs nothing.
std::shared_ptr<SqlCloudService> SqlCloudService::openPostgres(const QString &conninfo, const Options &options,
                                                               QDError *error)
{
    std::unique_ptr<PostgresConnection> connection = PostgresConnection::open(conninfo, error);
    if (!connection)
        return nullptr;
    QList<SqlRow> rows;
    if (!connection->exec(QStringLiteral("SELECT meta_value FROM cloud_meta WHERE meta_key = 'schema'"), {}, &rows,
                          error))
        return nullptr;
    // A missing version row counts as version 0 and so as an older schema. A newer server is
    // refused too, as this code's statements are written for exactly one version.
    const qint64 stored = rows.isEmpty() ? 0 : sqlInt(rows.first().value(0));
    if (stored != CloudSchema::PostgresVersion) {
        // An account may not change the server's tables or policies: its administrator upgrades it.
        setError(error, CloudErrors::make(IncompatibleVersion,
                                          stored < CloudSchema::PostgresVersion
                                              ? QStringLiteral("The cloud database server holds an older schema "
                                                               "version; its administrator must upgrade it.")
                                              : QStringLiteral("The cloud database server holds another schema "
                                                               "version.")));
        return nullptr;
    }
    std::unique_ptr<PostgresConnection> pushes = PostgresConnection::open(conninfo, error);
    if (!pushes)
        return nullptr;
    std::shared_ptr<SqlCloudService> service(new SqlCloudService);
    if (!service->initialise(std::move(connection), std::move(pushes), options, error))
        return nullptr;
    return service;
}

namespace {

Q_LOGGING_CATEGORY(lcCloudPushes, "quendel.cloud.pushes")

// The newest push of the account; none when it could not be read.
std::optional<qint64> lastPushOf(SqlConnection &connection, const QString &account)
{
    QList<SqlRow> rows;
    // An account without pushes gives 0 through COALESCE, which is a valid starting point: all
    // later pushes are above it. That is different from no value at all, which means the question
    // could not be answered.
    if (!connection.exec(QStringLiteral("SELECT COALESCE(MAX(push_id), 0) FROM cloud_pushes WHERE account = ?"),
                         {account}, &rows, nullptr))
        return std::nullopt;
    return sqlInt(rows.value(0).value(0));
}

} // namespace

// Takes over both connections and makes sure that the account has its row. It runs before anyone
// else can hold the service, which is why it calls inWrite without m_mutex. When it fails the
// service must be dropped, as the open methods do.
bool SqlCloudService::initialise(std::unique_ptr<SqlConnection> connection,
                                 std::unique_ptr<SqlConnection> pushConnection, const Options &options, QDError *error)
{
    m_conn = std::move(connection);
    m_pushConn = std::move(pushConnection);
    m_dialect = m_conn->dialect();
    m_account = m_conn->accountName();
    // Made anew for each opened service, so two programs of the same account differ. It marks the
    // pushes this service causes, which its own watcher then skips, and the leases it holds on
    // long-lived operations.
    m_clientID = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_options = options;
    if (m_options.assetCacheFolder.isEmpty())
        m_options.assetCacheFolder =
            QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/QuendelCloudAssets");
    // The account's row: its user record name is made once and is the same for every client.
    const bool ready = inWrite(
        [&](QDError *e) {
            // Three cases follow. A known account on the server also needs its push channel, a
            // known account in the file needs nothing more, and an unknown one is created in the
            // file but refused on the server.
            QList<SqlRow> rows;
            if (!m_conn->exec(QStringLiteral("SELECT user_record_name FROM cloud_accounts WHERE account = ?"),
                              {m_account}, &rows, e))
                return false;
            if (!rows.isEmpty() && m_dialect == SqlConnection::Dialect::PostgreSQL) {
                const std::optional<CloudSchema::AccountChannels> channels = CloudSchema::accountChannels(*m_conn, e);
                if (!channels)
                    return false;
                m_pushChannel = channels->pushes;
                return true;
            }
            if (!rows.isEmpty())
                return true;
            if (m_dialect == SqlConnection::Dialect::PostgreSQL)
                return setError(e, CloudErrors::make(NotAuthenticated,
                                                     QStringLiteral("The account %1 is not set up on the cloud "
                                                                    "database server.")
                                                         .arg(m_account)));
            // An underscore followed by the 32 hexadecimal digits of a new UUID. Should another
            // client insert the same account first, the constraint violation makes inWrite run the
            // body again, and the second run finds that row.
            const QString name = QLatin1Char('_') + QUuid::createUuid().toString(QUuid::Id128);
            return m_conn->exec(QStringLiteral("INSERT INTO cloud_accounts (account, user_record_name) VALUES (?, ?)"),
                                {m_account, name}, e);
        },
        error);
    if (!ready)
        return false;
    // Pushes are watched on a thread of their own, which starts a moment after they are asked for: what others
    // announce from the opening on is handed on, not only what comes after the watch began. Not read, the watch
    // starts from the last push there is when it begins, as it would have without this.
    m_firstPushID = lastPushOf(*m_pushConn, m_account);
    return true;
}

// The watcher's relay holds a plain pointer to this object, so it has to be cut off before the
// members go.
SqlCloudService::~SqlCloudService()
{
    stopPushWatcher();
}

// Runs the body in a write transaction and commits when it returns true; anything else rolls back.
// The body may run up to four times, so it must reset whatever it collects outside itself, as
// saveZones does with its lists. Apart from initialise, callers hold m_mutex during the call.
template <typename Body> bool SqlCloudService::inWrite(Body body, QDError *error)
{
    // A deadlock between two clients, or two clients making the same zone at once, is worth another try.
    for (int attempt = 0;; ++attempt) {
        QDError failure;
        // A transaction that could not be started is not tried again here; the failure goes
        // straight to the caller, and the connection's state decides whether the service still
        // counts as reachable.
        if (!m_conn->beginWrite(&failure)) {
            setReachable(m_conn->isConnected());
            return setError(error, failure);
        }
        // A failed commit is treated like a failed body: it is rolled back and, for the two kinds
        // of error below, tried again.
        if (body(&failure) && m_conn->commit(&failure)) {
            setReachable(true);
            return true;
        }
        m_conn->rollback();
        setReachable(m_conn->isConnected());
        // Attempts 0, 1 and 2 may be followed by another one, and attempt 3 is the last. Other
        // errors, such as a full quota or a missing zone, would only repeat themselves and are
        // returned at once.
        if (attempt < 3 && (CloudErrors::isCloudError(failure, ZoneBusy) ||
                            CloudErrors::isCloudError(failure, ConstraintViolation)))
            continue;
        return setError(error, failure);
    }
}

// The reading counterpart of inWrite. The body runs once, inside one transaction, and an error
// from the closing commit is reported even though the body succeeded. A body that returns true
// must therefore leave its error empty, or the call counts as failed; that is why the bodies here
// use an error variable of their own for things they can get over.
template <typename Body> bool SqlCloudService::inRead(Body body, QDError *error)
{
    QDError failure;
    if (!m_conn->beginRead(&failure)) {
        setReachable(m_conn->isConnected());
        return setError(error, failure);
    }
    const bool ok = body(&failure);
    if (ok)
        m_conn->commit(&failure);
    else
        m_conn->rollback();
    setReachable(m_conn->isConnected());
    if (!ok || !failure.isNull())
        return setError(error, failure);
    return true;
}

// The exchange makes sure that a change is announced once, even if two threads report it together.
// The signal is queued to the service's own thread, so no handler runs on the calling thread while
// that one still holds m_mutex.
void SqlCloudService::setReachable(bool reachable)
{
    if (m_reachable.exchange(reachable) != reachable)
        QMetaObject::invokeMethod(this, [this, reachable] { emit reachabilityChanged(reachable); }, Qt::QueuedConnection);
}

// Tells how the last transaction left the connection; it asks the server nothing and takes no
// lock.
bool SqlCloudService::isReachable() const
{
    return m_reachable;
}

QString SqlCloudService::rowAccount(DatabaseScope database) const
{
    // On a shared server every row is an account's own, the public database's too: its records are read by
    // their maker only and count against the maker's quota. The embedded file keeps them under no account.
    if (database == DatabaseScope::Public && m_dialect != SqlConnection::Dialect::PostgreSQL)
        return QString(QLatin1String(""));
    return m_account;
}

// Puts a record identifier without a zone into the default zone. Comparisons between records of
// one request go through this, or the same record named with and without its zone would count as
// two.
RecordZoneID SqlCloudService::effectiveZone(const RecordID &id) const
{
    return id.hasZone() ? id.zoneID() : RecordZoneID(DefaultZoneName);
}

// Tells three cases apart: the question failed, the account has no row, or it has one. In the
// first case the error says why.
AccountStatus SqlCloudService::accountStatus(QDError *error)
{
    QMutexLocker lock(&m_mutex);
    QList<SqlRow> rows;
    const bool ok = inRead(
        [&](QDError *e) {
            return m_conn->exec(QStringLiteral("SELECT 1 FROM cloud_accounts WHERE account = ?"), {m_account}, &rows, e);
        },
        error);
    if (!ok)
        return AccountStatus::CouldNotDetermine;
    return rows.isEmpty() ? AccountStatus::NoAccount : AccountStatus::Available;
}

// The identifier carries the default zone here, while the participants of a share carry none;
// Share::participant compares the names alone and so matches both. A missing account row is an
// error and not an empty answer.
RecordID SqlCloudService::currentUserRecordID(QDError *error)
{
    QMutexLocker lock(&m_mutex);
    QList<SqlRow> rows;
    const bool ok = inRead(
        [&](QDError *e) {
            return m_conn->exec(QStringLiteral("SELECT user_record_name FROM cloud_accounts WHERE account = ?"),
                                {m_account}, &rows, e);
        },
        error);
    if (!ok)
        return RecordID();
    if (rows.isEmpty()) {
        setError(error, CloudErrors::make(NotAuthenticated));
        return RecordID();
    }
    return RecordID(sqlText(rows.first().value(0)), RecordZoneID(DefaultZoneName));
}

// Looks up a zone's row and has three outcomes: the row, nothing with an empty error when there is
// no such zone, and nothing with an error when the lookup failed. Callers must test the error
// before they take an empty result for a missing zone. A zone the user deleted is still returned,
// with userDeleted set. With `lock` the call has to be inside a write transaction, whose end
// releases the row.
std::optional<SqlCloudService::ZoneRow> SqlCloudService::findZone(DatabaseScope database, const RecordZoneID &zone,
                                                                  bool lock, QDError *error)
{
    const bool postgres = m_dialect == SqlConnection::Dialect::PostgreSQL;
    if (postgres && database == DatabaseScope::Shared)
        return findSharedZone(zone, lock, error);
    const QList<SqlValue> key{rowAccount(database), qint64(database), zone.zoneName(), zone.ownerName()};
    // On the server an account may not lock rows itself; the server's function takes the lock, and the
    // row is read after it, so it is the latest one.
    if (lock && postgres && !m_conn->exec(QStringLiteral("SELECT cloud_zone_lock(?, ?, ?, ?)"), key, error))
        return std::nullopt;
    QList<SqlRow> rows;
    if (!m_conn->exec(QStringLiteral("SELECT zone_id, incarnation, next_seq, floor_seq, user_deleted FROM cloud_zones "
                                     "WHERE account = ? AND db = ? AND zone_name = ? AND owner_name = ?") +
                          (lock && !postgres ? m_conn->forUpdate() : QString()),
                      key, &rows, error))
        return std::nullopt;
    // Clears an error left from earlier, so an empty result with an empty error does mean that the
    // zone is not there.
    if (error)
        *error = QDError();
    if (rows.isEmpty())
        return std::nullopt;
    const SqlRow &row = rows.first();
    return ZoneRow{sqlInt(row[0]), zone, sqlText(row[1]), sqlInt(row[2]), sqlInt(row[3]), sqlInt(row[4]) != 0,
                   rowAccount(database)};
}

// The outcomes are those of findZone. The row also carries the owner's account, under which
// records and assets of the zone are kept, and the permission the caller was given.
std::optional<SqlCloudService::ZoneRow> SqlCloudService::findSharedZone(const RecordZoneID &zone, bool lock,
                                                                        QDError *error)
{
    // On the server the shared database holds no zones of the caller's own: it is the zones other accounts
    // shared with it and it accepted, each named by the owner's user record name.
    QList<SqlRow> rows;
    if (!m_conn->exec(QStringLiteral("SELECT zone_id, incarnation, next_seq, floor_seq, user_deleted, owner, permission "
                                     "FROM cloud_share_list(3) WHERE zone_name = ? AND owner_record_name = ?"),
                      {zone.zoneName(), zone.ownerName()}, &rows, error))
        return std::nullopt;
    if (error)
        *error = QDError();
    if (rows.isEmpty())
        return std::nullopt;
    ZoneRow found{sqlInt(rows.first()[0]), zone, sqlText(rows.first()[1]), sqlInt(rows.first()[2]),
                  sqlInt(rows.first()[3]), sqlInt(rows.first()[4]) != 0, sqlText(rows.first()[5]),
                  int(sqlInt(rows.first()[6]))};
    // A zone that may only be read is returned without a lock even if one was asked for.
    // runModifyWith then sees the permission and refuses the items of that zone.
    if (!lock || found.permission != int(ShareParticipant::Permission::ReadWrite))
        return found;
    // Locked, then read again, so it is the latest one (as the caller's own zones are).
    rows.clear();
    if (!m_conn->exec(QStringLiteral("SELECT cloud_zone_lock_shared(?)"), {found.id}, error) ||
        !m_conn->exec(QStringLiteral("SELECT incarnation, next_seq, floor_seq, user_deleted FROM cloud_zones WHERE "
                                     "zone_id = ?"),
                      {found.id}, &rows, error))
        return std::nullopt;
    // The share or the zone can go away between the first read and the lock; the second read then
    // finds nothing, which counts as no such zone.
    if (rows.isEmpty())
        return std::nullopt;
    found.incarnation = sqlText(rows.first()[0]);
    found.nextSeq = sqlInt(rows.first()[1]);
    found.floorSeq = sqlInt(rows.first()[2]);
    found.userDeleted = sqlInt(rows.first()[3]) != 0;
    return found;
}

// Gives the locked row of a zone and makes the zone if need be: an existing one is returned as it
// is, one the user deleted is renewed, and a missing one is inserted. In a server's shared
// database nothing is made, as those zones are for their owners to make.
std::optional<SqlCloudService::ZoneRow> SqlCloudService::ensureZone(DatabaseScope database, const RecordZoneID &zone,
                                                                    QDError *error)
{
    // The lookup gets an error of its own, since an empty result has to be told apart from a
    // failed lookup before a zone is created on the strength of it.
    QDError failure;
    std::optional<ZoneRow> row = findZone(database, zone, true, &failure);
    if (!failure.isNull()) {
        setError(error, failure);
        return std::nullopt;
    }
    if (row && !row->userDeleted)
        return row;
    if (database == DatabaseScope::Shared && m_dialect == SqlConnection::Dialect::PostgreSQL) {
        setError(error, CloudErrors::make(row ? UserDeletedZone : ZoneNotFound,
                                          QStringLiteral("No zone %1 is shared with this account; a zone of the shared "
                                                         "database is made by its owner.")
                                              .arg(zone.toString())));
        return std::nullopt;
    }
    // Used by both ways of making the zone. A zone renewed this way keeps counting its changes
    // from where it was: with next_seq at 41 the floor becomes 40. Tokens from before fail on the
    // incarnation, whatever number they hold.
    const QString incarnation = newIncarnation();
    if (row) {
        // Saving a zone the user deleted makes it anew: tokens of the old zone no longer count.
        if (!m_conn->exec(m_dialect == SqlConnection::Dialect::PostgreSQL
                              ? QStringLiteral("SELECT cloud_zone_renew(?, ?)")
                              : QStringLiteral("UPDATE cloud_zones SET user_deleted = 0, incarnation = ?, floor_seq = "
                                               "next_seq - 1 WHERE zone_id = ?"),
                          m_dialect == SqlConnection::Dialect::PostgreSQL ? QList<SqlValue>{row->id, incarnation}
                                                                          : QList<SqlValue>{incarnation, row->id},
                          error))
            return std::nullopt;
    } else if (!m_conn->exec(QStringLiteral("INSERT INTO cloud_zones (account, db, zone_name, owner_name, incarnation) "
                                            "VALUES (?, ?, ?, ?, ?)"),
                             {rowAccount(database), qint64(database), zone.zoneName(), zone.ownerName(), incarnation},
                             error)) {
        return std::nullopt;
    }
    // Read once more, so that the caller gets the number, incarnation and floor as they now stand
    // in the database, under the same lock. If another client inserted the zone at the same
    // moment, the insert above fails and inWrite starts over.
    return findZone(database, zone, true, error);
}

// Adds to the account's byte count in the embedded file; a negative delta gives bytes back. It
// belongs in the transaction that changes the rows, so the count and the rows cannot part.
bool SqlCloudService::addUsedBytes(qint64 delta, QDError *error)
{
    // The server counts an account's bytes itself, from the rows it holds.
    if (delta == 0 || m_dialect == SqlConnection::Dialect::PostgreSQL)
        return true;
    return m_conn->exec(QStringLiteral("UPDATE cloud_accounts SET used_bytes = used_bytes + ? WHERE account = ?"),
                        {delta, m_account}, error);
}

// Deletes a zone's records and gives their bytes back to the account. Bytes of the public database
// are not counted against anyone in the embedded file, so nothing is given back there. Callers use
// it for the embedded file, as the server's own functions remove the records themselves.
bool SqlCloudService::removeZoneRecords(qint64 zoneID, DatabaseScope database, QDError *error)
{
    // The sum has to be taken before the rows are deleted. Three records of 100 bytes lead to a
    // change of -300 in used_bytes.
    QList<SqlRow> rows;
    if (!m_conn->exec(QStringLiteral("SELECT COALESCE(SUM(size_bytes), 0) FROM cloud_records WHERE zone_id = ?"),
                      {zoneID}, &rows, error))
        return false;
    if (!m_conn->exec(QStringLiteral("DELETE FROM cloud_records WHERE zone_id = ?"), {zoneID}, error))
        return false;
    return database == DatabaseScope::Public || addUsedBytes(-sqlInt(rows.value(0).value(0)), error);
}

// Writes one push for each of this account's subscriptions that concern the zone, in the caller's
// transaction, so a change that is rolled back announces nothing. The public database sends no
// pushes.
bool SqlCloudService::queuePushes(DatabaseScope database, const RecordZoneID &zone, QDError *error)
{
    if (database == DatabaseScope::Public)
        return true;
    QList<SqlRow> rows;
    // Subscriptions of kind 2 hear of changes in any zone of the database, the others only of
    // changes in the zone they name.
    if (!m_conn->exec(QStringLiteral("SELECT subscription_id, kind FROM cloud_subscriptions WHERE account = ? AND db = ? "
                                     "AND (kind = 2 OR (zone_name = ? AND owner_name = ?))"),
                      {m_account, qint64(database), zone.zoneName(), zone.ownerName()}, &rows, error))
        return false;
    // Without a subscriber nothing is written, and neither the pruning nor the notification is
    // needed.
    if (rows.isEmpty())
        return true;
    const qint64 now = nowMs();
    // Pushes carry this client's identifier as their origin, by which the watcher of the same
    // service knows to skip them.
    for (const SqlRow &row : rows) {
        if (!m_conn->exec(QStringLiteral("INSERT INTO cloud_pushes (account, origin, db, subscription_id, kind, "
                                         "zone_name, owner_name, created_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                          {m_account, m_clientID, qint64(database), sqlText(row[0]), sqlInt(row[1]), zone.zoneName(),
                           zone.ownerName(), now},
                          error))
            return false;
    }
    // Old pushes are cleared whenever new ones are written. The lifetime is 600,000 ms, so a push
    // made at 1,000,000 goes when pushes are next queued after 1,600,000. A client that stayed
    // away longer has to rely on its change token instead.
    const bool pruned = m_dialect == SqlConnection::Dialect::PostgreSQL
                            ? m_conn->exec(QStringLiteral("SELECT cloud_pushes_prune(?)"), {now - PushLifetimeMs}, error)
                            : m_conn->exec(QStringLiteral("DELETE FROM cloud_pushes WHERE account = ? AND created_ms < ?"),
                                           {m_account, now - PushLifetimeMs}, error);
    return pruned && m_conn->notify(m_pushChannel, error);
}

// Picks the way the pushes are made for a zone whose row is at hand. In the embedded file, and for
// the public database, this is the overload above, which knows only the subscriptions of the own
// account.
bool SqlCloudService::queuePushes(DatabaseScope database, const ZoneRow &zone, QDError *error)
{
    if (database == DatabaseScope::Public || m_dialect != SqlConnection::Dialect::PostgreSQL)
        return queuePushes(database, zone.zoneID, error);
    // The server's function writes the pushes of every account that watches the zone, which no account may
    // write itself, and tells each on its own channel.
    return m_conn->exec(QStringLiteral("SELECT cloud_zone_pushes(?, ?, ?, ?)"),
                        {zone.id, m_clientID, nowMs(), PushLifetimeMs}, error);
}

// Zones.

ZonesResult SqlCloudService::saveZones(DatabaseScope database, const QList<RecordZoneID> &zones)
{
    // Makes the zones in one transaction. A zone without a name fails alone and the others are
    // still made, while a failure of the database undoes them all. Saving a zone that exists
    // already succeeds and leaves it as it is.
    QMutexLocker lock(&m_mutex);
    ZonesResult result;
    ZoneErrors failures;
    const bool ok = inWrite(
        [&](QDError *e) {
            // The body may run again after a deadlock, and without this the zones of the first run
            // would be listed twice.
            result.zones.clear();
            failures.clear();
            for (const RecordZoneID &zone : zones) {
                if (zone.isNull()) {
                    failures.insert(zone, CloudErrors::make(InvalidArguments, QStringLiteral("A zone needs a name.")));
                    continue;
                }
                if (!ensureZone(database, zone, e))
                    return false;
                result.zones.append(RecordZone{zone});
            }
            return true;
        },
        &result.error);
    // Set after the commit: the zones that could be made are kept, and the error names just those
    // that could not.
    if (ok && !failures.isEmpty())
        result.error = CloudErrors::partialZones(failures);
    if (!ok)
        result.zones.clear();
    return result;
}

ZonesResult SqlCloudService::deleteZones(DatabaseScope database, const QList<RecordZoneID> &zones)
{
    // Zones that may not be deleted get an error of their own and are passed over; the rest are
    // deleted in one transaction. Pushes are queued by the zone's name, because its row is gone by
    // then.
    QMutexLocker lock(&m_mutex);
    ZonesResult result;
    ZoneErrors failures;
    const bool ok = inWrite(
        [&](QDError *e) {
            result.deletedZoneIDs.clear();
            failures.clear();
            for (const RecordZoneID &zone : zones) {
                // The default zone is refused under any owner name, as only the zone's name is
                // compared. A zone without a name ends up with the same error.
                if (zone.zoneName() == DefaultZoneName || zone.isNull()) {
                    failures.insert(zone, CloudErrors::make(InvalidArguments,
                                                            QStringLiteral("The default zone cannot be deleted.")));
                    continue;
                }
                if (database == DatabaseScope::Public && m_dialect == SqlConnection::Dialect::PostgreSQL) {
                    // On a shared server the public database keeps its zones.
                    failures.insert(zone, CloudErrors::make(PermissionFailure,
                                                            QStringLiteral("A zone of the public database belongs "
                                                                           "to every account.")));
                    continue;
                }
                if (database == DatabaseScope::Shared && m_dialect == SqlConnection::Dialect::PostgreSQL) {
                    failures.insert(zone, CloudErrors::make(PermissionFailure,
                                                            QStringLiteral("A zone of the shared database is deleted "
                                                                           "by its owner only.")));
                    continue;
                }
                QDError failure;
                // Locked before the removal, so a save of another client to this zone has either
                // finished or waits until the zone is gone.
                const std::optional<ZoneRow> row = findZone(database, zone, true, &failure);
                if (!failure.isNull())
                    return setError(e, failure);
                // Deleting a zone that is already gone succeeds, as deleting a gone record does.
                if (row) {
                    const bool removed =
                        m_dialect == SqlConnection::Dialect::PostgreSQL
                            ? m_conn->exec(QStringLiteral("SELECT cloud_zone_remove(?)"), {row->id}, e)
                            : removeZoneRecords(row->id, database, e) &&
                                  m_conn->exec(QStringLiteral("DELETE FROM cloud_zones WHERE zone_id = ?"), {row->id}, e);
                    if (!removed || !queuePushes(database, zone, e))
                        return false;
                }
                // Also reached for zones that were not there, so repeating a deletion reports the
                // same result.
                result.deletedZoneIDs.append(zone);
            }
            return true;
        },
        &result.error);
    if (ok && !failures.isEmpty())
        result.error = CloudErrors::partialZones(failures);
    if (!ok)
        result.deletedZoneIDs.clear();
    return result;
}

// Marks a zone as deleted by the user instead of removing its row. The records go, but the row
// stays, so later reads and saves of records answer UserDeletedZone rather than ZoneNotFound,
// until ensureZone renews the zone. The new incarnation makes the tokens of the old zone expire.
bool SqlCloudService::deleteZoneByUser(DatabaseScope database, const RecordZoneID &zone, QDError *error)
{
    QMutexLocker lock(&m_mutex);
    return inWrite(
        [&](QDError *e) {
            QDError failure;
            const std::optional<ZoneRow> row = findZone(database, zone, true, &failure);
            if (!failure.isNull())
                return setError(e, failure);
            if (!row)
                return setError(e, CloudErrors::make(ZoneNotFound));
            const bool postgres = m_dialect == SqlConnection::Dialect::PostgreSQL;
            if (postgres && database == DatabaseScope::Public)
                return setError(e, CloudErrors::make(PermissionFailure,
                                                     QStringLiteral("A zone of the public database belongs to every "
                                                                    "account.")));
            // On the server the function removes the zone's records as well.
            return (postgres || removeZoneRecords(row->id, database, e)) &&
                   m_conn->exec(postgres ? QStringLiteral("SELECT cloud_zone_mark_deleted(?, ?)")
                                         : QStringLiteral("UPDATE cloud_zones SET user_deleted = 1, incarnation = ? "
                                                          "WHERE zone_id = ?"),
                                postgres ? QList<SqlValue>{row->id, newIncarnation()}
                                         : QList<SqlValue>{newIncarnation(), row->id},
                                e) &&
                   queuePushes(database, *row, e);
        },
        error);
}

// Forgets the deletions a zone still remembers and raises its floor to the newest change. With
// next_seq at 51 the floor becomes 50: a token at 50 has seen everything and goes on working,
// while one at 49 expires, because the deletion it has not heard of may be gone. The floor and the
// rows change in one transaction.
bool SqlCloudService::compactZoneChanges(DatabaseScope database, const RecordZoneID &zone, QDError *error)
{
    QMutexLocker lock(&m_mutex);
    return inWrite(
        [&](QDError *e) {
            QDError failure;
            const std::optional<ZoneRow> row = findZone(database, zone, true, &failure);
            if (!failure.isNull())
                return setError(e, failure);
            if (!row)
                return setError(e, CloudErrors::make(ZoneNotFound));
            // On the server one function moves the floor and forgets the deletions.
            if (m_dialect == SqlConnection::Dialect::PostgreSQL)
                return m_conn->exec(QStringLiteral("SELECT cloud_zone_compact(?)"), {row->id}, e);
            return m_conn->exec(QStringLiteral("UPDATE cloud_zones SET floor_seq = next_seq - 1 WHERE zone_id = ?"),
                                {row->id}, e) &&
                   m_conn->exec(QStringLiteral("DELETE FROM cloud_records WHERE zone_id = ? AND deleted = 1"), {row->id},
                                e);
        },
        error);
}

// With an empty list gives all zones of the database, otherwise looks up the named ones and
// reports the missing ones in a partial error. Nothing is locked and nothing is created.
ZonesResult SqlCloudService::fetchZones(DatabaseScope database, const QList<RecordZoneID> &zones)
{
    QMutexLocker lock(&m_mutex);
    ZonesResult result;
    ZoneErrors failures;
    inRead(
        [&](QDError *e) {
            if (zones.isEmpty() && database == DatabaseScope::Shared &&
                m_dialect == SqlConnection::Dialect::PostgreSQL) {
                // The zones other accounts shared with this one and it accepted; it has no default zone here.
                QList<SqlRow> rows;
                if (!m_conn->exec(QStringLiteral("SELECT zone_name, owner_record_name FROM cloud_share_list(3) WHERE "
                                                 "user_deleted = 0"),
                                  {}, &rows, e))
                    return false;
                for (const SqlRow &row : rows)
                    result.zones.append(RecordZone{RecordZoneID(sqlText(row[0]), sqlText(row[1]))});
                return true;
            }
            if (zones.isEmpty()) {
                QList<SqlRow> rows;
                if (!m_conn->exec(QStringLiteral("SELECT zone_name, owner_name FROM cloud_zones WHERE account = ? AND "
                                                 "db = ? AND user_deleted = 0 ORDER BY zone_name, owner_name"),
                                  {rowAccount(database), qint64(database)}, &rows, e))
                    return false;
                // The default zone gets a row only with its first save. Until then it is put at
                // the front of the list by hand, so that callers see it from the start.
                bool hasDefault = false;
                for (const SqlRow &row : rows) {
                    const RecordZoneID zone(sqlText(row[0]), sqlText(row[1]));
                    hasDefault = hasDefault || zone.zoneName() == DefaultZoneName;
                    result.zones.append(RecordZone{zone});
                }
                if (!hasDefault)
                    result.zones.prepend(RecordZone{RecordZoneID(DefaultZoneName)});
                return true;
            }
            for (const RecordZoneID &zone : zones) {
                // Every database has its default zone, but for the shared database of a server, which holds
                // only the zones shared with this account.
                if (zone.zoneName() == DefaultZoneName &&
                    !(database == DatabaseScope::Shared && m_dialect == SqlConnection::Dialect::PostgreSQL)) {
                    result.zones.append(RecordZone{zone});
                    continue;
                }
                // A failed lookup ends the whole call, while a missing zone only adds an entry to
                // `failures`; this needs an error variable of its own for each zone.
                QDError failure;
                const std::optional<ZoneRow> row = findZone(database, zone, false, &failure);
                if (!failure.isNull())
                    return setError(e, failure);
                if (!row)
                    failures.insert(zone, CloudErrors::make(ZoneNotFound));
                else if (row->userDeleted)
                    failures.insert(zone, CloudErrors::make(UserDeletedZone));
                else
                    result.zones.append(RecordZone{zone});
            }
            return true;
        },
        &result.error);
    if (result.error.isNull() && !failures.isEmpty())
        result.error = CloudErrors::partialZones(failures);
    return result;
}

// Assets.

QCborValue SqlCloudService::encodeAsset(const Asset &asset, QList<PendingAsset> &pending, QDError *error)
{
    // Reads the file into memory, adds its content to `pending` and returns the map that takes its
    // place in the record's fields, holding the hash and the size. Nothing is written to the
    // database here, so it can run without m_mutex. On error `pending` is unchanged.
    const QString path = asset.localFilePath();
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        setError(error, CloudErrors::make(AssetFileNotFound, QStringLiteral("The asset file %1 cannot be read.").arg(path)));
        return QCborValue();
    }
    // The size is checked before reading, so a file above the limit is not loaded into memory.
    const qint64 size = file.size();
    if (size > MaxAssetBytes) {
        setError(error, CloudErrors::make(LimitExceeded, QStringLiteral("The asset file %1 is too large.").arg(path)));
        return QCborValue();
    }
    if (m_assetReadHook)
        m_assetReadHook(path);
    const QByteArray content = file.readAll();
    // Compares what was read with the size seen before. A file that grew or shrank in between is
    // refused, since half of an old and half of a new version might have been read. A change that
    // keeps the length is not noticed here.
    if (content.size() != size) {
        setError(error, CloudErrors::make(AssetFileModified, QStringLiteral("The asset file %1 changed while it was read.")
                                                                 .arg(path)));
        return QCborValue();
    }
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    pending.append(PendingAsset{sha, content});
    return QCborMap{{QStringLiteral("sha256"), sha}, {QStringLiteral("size"), qint64(content.size())}};
}

// Turns a stored hash and size into a local file. The cache folder is asked first, then the
// database, whose content is checked and written to the cache. The asset returned points at the
// cache file, and records with the same content share that one file. It uses the main connection,
// so the caller must hold m_mutex.
Asset SqlCloudService::decodeAsset(const QCborValue &stored, DatabaseScope database, QDError *error)
{
    const QCborMap map = stored.toMap();
    const QString sha = map.value(QStringLiteral("sha256")).toString();
    // A missing or non-numeric size becomes -1 and is refused with the other damaged values below.
    const qint64 size = map.value(QStringLiteral("size")).toInteger(-1);
    // The hash becomes a file name in the cache folder, so its form is checked before a path is
    // made from it.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (!stored.isMap() || !hex.match(sha).hasMatch() || size < 0 || size > MaxAssetBytes) {
        setError(error, CloudErrors::make(InvalidArguments, QStringLiteral("A stored asset is damaged.")));
        return Asset();
    }
    const QString path = m_options.assetCacheFolder + QLatin1Char('/') + sha;
    const QFileInfo cached(path);
    // The name stands for the content and the size is compared as well, so the database is not
    // asked for a file that is already here. A file of another length is fetched again and
    // replaced.
    if (cached.exists() && cached.size() == size)
        return Asset(QUrl::fromLocalFile(path));
    QList<SqlRow> rows;
    // A file of a shared zone is kept under its owner; the server's row security admits the caller to the
    // files of the owners whose shares it accepted, and to no other.
    const bool shared = database == DatabaseScope::Shared && m_dialect == SqlConnection::Dialect::PostgreSQL;
    if (!(shared ? m_conn->exec(QStringLiteral("SELECT content FROM cloud_assets WHERE sha256 = ? ORDER BY account = ? "
                                               "DESC LIMIT 1"),
                                {sha, m_account}, &rows, error)
                 : m_conn->exec(QStringLiteral("SELECT content FROM cloud_assets WHERE sha256 = ? AND (account = ? OR "
                                               "account = ?)"),
                                {sha, m_account, rowAccount(database)}, &rows, error)))
        return Asset();
    const QByteArray content = rows.isEmpty() ? QByteArray() : sqlBytes(rows.first().value(0));
    // The content must give the very hash it was asked for by. A missing row and altered content
    // end in the same error, and neither reaches the cache.
    if (rows.isEmpty() || QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex() != sha.toLatin1()) {
        setError(error, CloudErrors::make(InternalError, QStringLiteral("The content of an asset is missing or damaged.")));
        return Asset();
    }
    QDir().mkpath(m_options.assetCacheFolder);
    // QSaveFile writes to a temporary file and puts it in place at commit, so another program that
    // uses the same folder does not find a half-written file under the final name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        setError(error, CloudErrors::make(InternalError, QStringLiteral("The asset cannot be written to %1.").arg(path)));
        return Asset();
    }
    return Asset(QUrl::fromLocalFile(path));
}

// Builds a record from a row that was selected with RecordColumns. The zone comes from the caller,
// as the row does not hold it. If the fields cannot be decoded, the result is a null record and
// the error says why.
Record SqlCloudService::recordFromRow(const SqlRow &row, const RecordZoneID &zone, DatabaseScope database,
                                      const QStringList &desiredKeys, QDError *error)
{
    Record record(sqlText(row[ColType]), RecordID(sqlText(row[ColName]), zone));
    record.setRecordChangeTag(sqlText(row[ColTag]));
    bool none = false;
    const QStringList keys = fieldKeys(desiredKeys, &none);
    // When only the record name or the change tag was asked for, the fields are not decoded at
    // all, and damage in them or a missing asset does not matter.
    if (!none) {
        const auto decoder = [this, database](const QCborValue &stored, QDError *e) {
            return decodeAsset(stored, database, e);
        };
        if (!RecordCodec::decodeFields(sqlBytes(row[ColFields]), record, decoder, keys, error))
            return Record();
    }
    // What came from the database is not a change by the client; keys left marked here would be
    // written back by its next save.
    record.clearChangedKeys();
    return record;
}

// Records.

ModifyRecordsResult SqlCloudService::modifyRecords(const ModifyRecordsRequest &request)
{
    // An ordinary request runs straight away. A long-lived one is first stored under its
    // identifier, then reported through `persisted`, then run; if the program ends in between,
    // resumeModifyRecords can still carry it out.
    if (!request.configuration.longLived)
        return runModify(request, QString());
    const QString operationID =
        request.operationID.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : request.operationID;
    // The copy holds the identifier too, so the stored request knows its own name when it is read
    // back later.
    ModifyRecordsRequest kept = request;
    kept.operationID = operationID;
    QDError error;
    // If the request cannot be stored, it is not run: the caller would believe that it survives a
    // restart. An identifier that is already in use also ends here.
    if (!persistOperation(operationID, LongLivedOperation::Kind::ModifyRecords, RecordCodec::encodeModifyRequest(kept),
                          &error)) {
        ModifyRecordsResult result;
        result.error = error;
        result.operationID = operationID;
        return result;
    }
    // Called once the request is committed and before any of it is done. The lock taken by
    // persistOperation is released by then.
    if (request.persisted)
        request.persisted(operationID);
    return runModify(kept, operationID);
}

// The form without a share step. It has the signature that resumeOperation expects of the method
// it runs.
ModifyRecordsResult SqlCloudService::runModify(const ModifyRecordsRequest &request, const QString &operationID)
{
    return runModifyWith(request, operationID, {});
}

// The one path by which records are saved and deleted. It checks the request, reads the asset
// files, and then in one transaction judges the items zone by zone, checks the quota, writes rows
// and moves the zone numbers on. Failures of single items are collected in a partial error, while
// an error of the transaction as a whole leaves nothing written. `shareStep`, given by saveShare
// alone, runs in the same transaction after the records are written and also permits records of
// the share type.
ModifyRecordsResult SqlCloudService::runModifyWith(
    const ModifyRecordsRequest &request, const QString &operationID,
    const std::function<bool(const ZoneRow &, QDError *)> &shareStep)
{
    ModifyRecordsResult result;
    result.operationID = operationID;
    // Ends a request that failed as a whole or holds no items. For a long-lived one the outcome is
    // stored as well, so resuming gives this error and does not run the request again. It takes
    // m_mutex, so it must not be called while the lock is held.
    const auto finishWith = [&](const QDError &error) {
        result.savedRecords.clear();
        result.deletedRecordIDs.clear();
        result.error = error;
        if (!operationID.isEmpty()) {
            QMutexLocker lock(&m_mutex);
            storeOperationResult(operationID, RecordCodec::encodeModifyResult(result), nullptr);
        }
        return result;
    };
    // Saves and deletions count together: with a limit of 400, a request with 300 saves and 101
    // deletions is refused as a whole.
    const qsizetype total = request.recordsToSave.size() + request.recordIDsToDelete.size();
    if (total > m_requestLimit)
        return finishWith(CloudErrors::make(LimitExceeded,
                                            QStringLiteral("A request may hold at most %1 items.").arg(int(m_requestLimit))));
    const DatabaseScope database = request.database;

    // One save or deletion on its way through the request. The first pass fills in who and where,
    // the transaction decides on `apply` and fills in the rest, and the closing loop turns the
    // items into the result.
    struct Item
    {
        bool isSave = true;
        Record record;         // saves
        RecordID recordID;     // both
        RecordZoneID zone;
        QDError error;
        // Set only after an item has passed its checks, and taken back if its custom zone refuses
        // the batch. An item that is not applied is not written.
        bool apply = false;
        bool exists = false;   // a live row is there
        // Also filled for a record that was deleted earlier, whose row is still there. `exists`
        // tells whether the row is a live one.
        SqlRow existing;
        QByteArray fields;
        // The bytes the row takes now. A deleted row holds 0, so reviving a record counts its full
        // new size.
        qint64 oldSize = 0;
        QList<PendingAsset> assets;
        Record saved;
    };
    QList<Item> items;
    // Saves and deletions share this set, and the zone is filled in first. The same name with no
    // zone and with the default zone is therefore found twice, and so is a record that is both
    // saved and deleted. The first mention stands and the later one gets the error.
    QSet<RecordID> seen;
    for (const Record &record : request.recordsToSave) {
        Item item;
        item.record = record;
        item.recordID = record.recordID();
        item.zone = effectiveZone(record.recordID());
        if (record.isNull())
            item.error = CloudErrors::make(InvalidArguments, QStringLiteral("A record needs a type and a name."));
        else if (record.recordType() == ShareRecordType && !shareStep)
            item.error = CloudErrors::make(InvalidArguments, QStringLiteral("A share is written by the service alone, "
                                                                            "through its share calls."));
        else if (seen.contains(RecordID(item.recordID.recordName(), item.zone)))
            item.error = CloudErrors::make(InvalidArguments, QStringLiteral("A record is named twice in one request."));
        seen.insert(RecordID(item.recordID.recordName(), item.zone));
        items.append(item);
    }
    for (const RecordID &id : request.recordIDsToDelete) {
        Item item;
        item.isSave = false;
        item.recordID = id;
        item.zone = effectiveZone(id);
        if (id.isNull())
            item.error = CloudErrors::make(InvalidArguments, QStringLiteral("A record to delete needs a name."));
        else if (seen.contains(RecordID(id.recordName(), item.zone)))
            item.error = CloudErrors::make(InvalidArguments, QStringLiteral("A record is named twice in one request."));
        seen.insert(RecordID(id.recordName(), item.zone));
        items.append(item);
    }
    if (items.isEmpty())
        return finishWith(QDError());
    // Kept aside because each run of the transaction resets the errors of the items; these come
    // from the request itself and must be put back.
    QList<QDError> initialErrors;
    for (const Item &item : items)
        initialErrors.append(item.error);

    // The files the records carry are read (and hashed) before the save takes its zone: a large file on a slow
    // disk then never holds up the other computers' saves of the account, nor keeps a transaction open and
    // silent on the server, and a try again after a deadlock does not read them twice.
    struct ReadFile
    {
        QCborValue encoded;
        PendingAsset asset;
        QDError error;
    };
    // Keyed by path, so a file that several records carry is read and hashed once. A failed read
    // is kept as well and is reported for each record that needs the file.
    QHash<QString, ReadFile> readFiles;
    for (const Item &item : items) {
        if (!item.isSave || !item.error.isNull())
            continue;
        // Every file of the record is read, whatever another one's outcome; the save judges them in turn.
        for (const auto &[key, value] : item.record.fields()) {
            if (value.kind() != FieldValue::Kind::Asset)
                continue;
            const Asset asset = value.toAsset();
            const QString path = asset.localFilePath();
            if (readFiles.contains(path))
                continue;
            ReadFile read;
            QList<PendingAsset> one;
            // On failure the list stays empty and value(0) gives an empty asset, which the encoder
            // does not use, because it looks at the error first.
            read.encoded = encodeAsset(asset, one, &read.error);
            read.asset = one.value(0);
            readFiles.insert(path, read);
        }
    }

    // Taken only now, so that other calls on this service are not held up while files are read.
    QMutexLocker lock(&m_mutex);
    const QString me = m_account;
    QDError failure;
    // The body returns false for failures that undo the whole request. An item that merely fails
    // keeps its own error, the body goes on, and the remaining items are still committed.
    const bool ok = inWrite(
        [&](QDError *e) {
            // Zones in a fixed order, so two clients lock them the same way round.
            QMap<QString, QList<int>> byZone;
            // The body may run again after a deadlock: every item starts afresh.
            for (int i = 0; i < items.size(); ++i) {
                items[i].apply = false;
                items[i].exists = false;
                items[i].existing.clear();
                items[i].oldSize = 0;
                items[i].assets.clear();
                items[i].error = initialErrors[i];
                byZone[items[i].zone.toString()].append(i);
            }
            qint64 delta = 0;
            QList<std::pair<ZoneRow, QList<int>>> zonesToWrite;
            for (auto it = byZone.constBegin(); it != byZone.constEnd(); ++it) {
                const QList<int> &indexes = it.value();
                const RecordZoneID zone = items[indexes.first()].zone;
                std::optional<ZoneRow> row;
                QDError zoneError;
                // The default zone comes into being with its first save; a custom zone has to be
                // saved by saveZones first. Either way the row is locked from here to the end of
                // the transaction, so the change numbers handed out below cannot be taken by
                // another client.
                if (zone.zoneName() == DefaultZoneName) {
                    row = ensureZone(database, zone, &zoneError);
                } else {
                    row = findZone(database, zone, true, &zoneError);
                }
                if (!zoneError.isNull())
                    return setError(e, zoneError);
                // The items of this zone fail and the other zones of the request go on. An item
                // that already has an error keeps it, as that one says more.
                if (!row || row->userDeleted) {
                    for (int i : indexes) {
                        if (items[i].error.isNull())
                            items[i].error = CloudErrors::make(row ? UserDeletedZone : ZoneNotFound);
                    }
                    continue;
                }
                if (row->permission != int(ShareParticipant::Permission::ReadWrite)) {
                    for (int i : indexes) {
                        if (items[i].error.isNull())
                            items[i].error = CloudErrors::make(PermissionFailure,
                                                               QStringLiteral("The zone is shared with this account "
                                                                              "to read only."));
                    }
                    continue;
                }
                // The rows there now, a fixed number of names per statement.
                QHash<QString, SqlRow> existing;
                // Fills the last statement up by repeating its last name. With 70 items the second
                // round starts at 64, takes items 64 to 69 and binds item 69 another 58 times.
                // Repeats do no harm, because the rows go into a hash by name.
                for (int start = 0; start < indexes.size(); start += InListSize) {
                    QList<SqlValue> params{row->id};
                    for (int k = 0; k < InListSize; ++k) {
                        const int i = indexes[std::min<int>(start + k, indexes.size() - 1)];
                        params.append(items[i].recordID.recordName());
                    }
                    QList<SqlRow> rows;
                    if (!m_conn->exec(existingRowsStatement(m_dialect), params, &rows, e))
                        return false;
                    for (const SqlRow &r : rows)
                        existing.insert(sqlText(r[ColName]), r);
                }
                bool anyFailed = false;
                for (int i : indexes) {
                    Item &item = items[i];
                    if (!item.error.isNull()) {
                        anyFailed = true;
                        continue;
                    }
                    const auto found = existing.constFind(item.recordID.recordName());
                    // A row marked as deleted does not count as existing: saving over it makes a
                    // new record, and deleting it again changes nothing.
                    item.exists = found != existing.constEnd() && sqlInt(found.value()[ColDeleted]) == 0;
                    if (found != existing.constEnd()) {
                        item.existing = found.value();
                        item.oldSize = sqlInt(found.value()[ColSize]);
                    }
                    // Applies to deletions as well, since it stands before the two kinds of item
                    // part.
                    if (item.exists && database == DatabaseScope::Public && sqlText(item.existing[ColCreator]) != me) {
                        item.error = CloudErrors::make(PermissionFailure,
                                                       QStringLiteral("Only the account that made a public record may "
                                                                      "change it."));
                        anyFailed = true;
                        continue;
                    }
                    // Deletions need no change tag and are not checked for conflicts; one whose
                    // record is already gone is applied as well and reported as deleted.
                    if (!item.isSave) {
                        if (item.exists && sqlText(item.existing[ColType]) == ShareRecordType && !shareStep) {
                            item.error = CloudErrors::make(InvalidArguments,
                                                           QStringLiteral("A share is removed with its zone, or by "
                                                                          "taking its participants off."));
                            anyFailed = true;
                            continue;
                        }
                        item.apply = true;
                        continue;
                    }
                    // Holds for live records only. A name whose record was deleted may come back
                    // with another type.
                    if (item.exists && sqlText(item.existing[ColType]) != item.record.recordType()) {
                        item.error = CloudErrors::make(InvalidArguments,
                                                       QStringLiteral("A record cannot change its type."));
                        anyFailed = true;
                        continue;
                    }
                    if (request.savePolicy == SavePolicy::IfServerRecordUnchanged) {
                        // The tag shows which state the client's copy is based on. If the client
                        // holds "2s-01234567" and the row now has "2t-01234567", someone saved in
                        // between. A record made afresh without a tag fails too if the name is
                        // taken, so a new record cannot overwrite an existing one under this
                        // policy.
                        if (item.exists && item.record.recordChangeTag() != sqlText(item.existing[ColTag])) {
                            QDError serverError;
                            // The server's record goes back with the error, so the caller can
                            // merge the two and save again with the newer tag.
                            const Record server = recordFromRow(item.existing, zone, database, {}, &serverError);
                            item.error = CloudErrors::serverRecordChanged(server, item.record);
                            anyFailed = true;
                            continue;
                        }
                        if (!item.exists && !item.record.recordChangeTag().isEmpty()) {
                            // The record this save was based on is gone from the server.
                            item.error = CloudErrors::make(UnknownItem);
                            anyFailed = true;
                            continue;
                        }
                    }
                    // The values to keep: for all keys the client's record; otherwise the server's record with the
                    // client's changes written over it, so fields the client did not send are kept.
                    Record values = item.record;
                    // If the server holds a = 1 and b = 2 and the client changed only b to 3, a =
                    // 1 and b = 3 are written. Under AllKeys, or when there is no live row, the
                    // client's record is written as it stands.
                    if (request.savePolicy != SavePolicy::AllKeys && item.exists) {
                        QDError serverError;
                        values = recordFromRow(item.existing, zone, database, {}, &serverError);
                        // If the server's copy cannot be read, the item fails. Going on would
                        // write the client's few changed keys in place of the whole record.
                        if (!serverError.isNull()) {
                            item.error = serverError;
                            anyFailed = true;
                            continue;
                        }
                        for (const QString &key : item.record.changedKeys())
                            values.setValue(key, item.record.value(key));
                        // The parent is taken from the client in any case; it is not among the
                        // changed keys.
                        values.setParent(item.record.parent());
                    }
                    QDError encodeError;
                    // Called by encodeFields for each asset in the values. It hands out what was
                    // read before the transaction and notes the content in the item, for the quota
                    // and for the insert further down. A read that failed earlier turns into this
                    // item's error here.
                    const auto encoder = [this, &item, &readFiles](const Asset &asset, QDError *ae) {
                        const auto read = readFiles.constFind(asset.localFilePath());
                        // A file the server's copy carries, kept in this client's cache, is read here.
                        if (read == readFiles.constEnd())
                            return encodeAsset(asset, item.assets, ae);
                        if (!read->error.isNull()) {
                            setError(ae, read->error);
                            return QCborValue();
                        }
                        item.assets.append(read->asset);
                        return read->encoded;
                    };
                    item.fields = RecordCodec::encodeFields(values, encoder, &encodeError);
                    if (!encodeError.isNull()) {
                        item.error = encodeError;
                        anyFailed = true;
                        continue;
                    }
                    // Holds the values for the moment; once the row is written it is replaced by a
                    // record with just the identifier and the new tag.
                    item.saved = values;
                    item.apply = true;
                }
                // A custom zone takes a request all or none.
                if (anyFailed && row->zoneID.zoneName() != DefaultZoneName) {
                    // The items that were fine get BatchRequestFailed, which says that something
                    // else in the batch was at fault. saveShare skips that error when it looks for
                    // the real cause. In the default zone each item stands for itself.
                    for (int i : indexes) {
                        if (items[i].error.isNull()) {
                            items[i].error = CloudErrors::make(BatchRequestFailed);
                            items[i].apply = false;
                        }
                    }
                }
                QList<int> toWrite;
                for (int i : indexes) {
                    if (!items[i].apply)
                        continue;
                    toWrite.append(i);
                    // Grows by the difference in encoded size. A row that goes from 100 to 140
                    // bytes adds 40, and deleting it takes 100 off. A deletion of something
                    // already gone has an old size of 0 and adds nothing.
                    delta += items[i].isSave ? items[i].fields.size() - items[i].oldSize : -items[i].oldSize;
                }
                if (!toWrite.isEmpty())
                    zonesToWrite.append({*row, toWrite});
            }
            // New asset contents count against the quota too. They are kept under the zone's account (the
            // owner of a shared zone), so one content is new or not per account.
            QHash<QString, qint64> newAssets;
            // The account is part of the key because one content may be new for the owner of one
            // zone and already there for another.
            const auto assetKey = [](const ZoneRow &row, const PendingAsset &asset) {
                return row.account + QLatin1Char('/') + asset.sha256;
            };
            bool allOwn = true;
            for (const auto &[row, indexes] : zonesToWrite) {
                allOwn = allOwn && row.account == rowAccount(database);
                for (int i : indexes) {
                    for (const PendingAsset &asset : items[i].assets) {
                        if (newAssets.contains(assetKey(row, asset)))
                            continue;
                        QList<SqlRow> rows;
                        if (!m_conn->exec(QStringLiteral("SELECT 1 FROM cloud_assets WHERE account = ? AND sha256 = ?"),
                                          {row.account, asset.sha256}, &rows, e))
                            return false;
                        // The value is the content's size if it is new, and -1 if the database
                        // holds it already. An empty file has size 0 and is new all the same, so 0
                        // could not serve as the mark.
                        newAssets.insert(assetKey(row, asset), rows.isEmpty() ? asset.content.size() : -1);
                    }
                }
            }
            // The -1 entries count as nothing. A content carried by several items of the request
            // stands in the hash once and is counted once.
            for (qint64 size : std::as_const(newAssets))
                delta += std::max<qint64>(size, 0);
            // The owner's limit on writes into a zone shared with this account is the server's to check: the
            // owner's usage is not this account's to read.
            if (delta > 0 && allOwn && rowAccount(database) == m_account) {
                QList<SqlRow> rows;
                if (!m_conn->exec(QStringLiteral("SELECT quota_bytes, used_bytes FROM cloud_accounts WHERE account = ?"),
                                  {m_account}, &rows, e))
                    return false;
                // A null quota means no limit. With a quota of 1000 and 900 bytes in use, 100 more
                // bytes are taken and 101 are refused, and the refusal undoes the whole request. A
                // request that does not grow the usage is not checked at all, so an account over
                // its limit can still delete.
                if (!rows.isEmpty() && !sqlIsNull(rows.first()[0]) &&
                    sqlInt(rows.first()[1]) + delta > sqlInt(rows.first()[0]))
                    return setError(e, CloudErrors::make(QuotaExceeded));
            }
            const qint64 now = nowMs();
            // Saved rows go in groups of RowsPerInsert per statement (one round trip to the server per
            // group); what is left at the end in groups of the largest power of two that fits.
            QList<SqlValue> pendingRows;
            // Values of several rows one after the other, eleven to a row, in the column order of
            // insertRecordsStatement.
            pendingRows.reserve(RowsPerInsert * InsertColumnCount);
            int pendingCount = 0;
            // Called with false after each saved row, when it sends a full group and otherwise
            // does nothing, and with true at the end of a zone, when it sends the rest. With 100
            // saves, 64 go out on the way and the remaining 36 as 32 and 4.
            const auto flushRows = [&](bool all) {
                if (pendingCount == RowsPerInsert) {
                    if (!m_conn->exec(insertRecordsStatementFor(RowsPerInsert), pendingRows, e))
                        return false;
                    pendingRows.clear();
                    pendingCount = 0;
                }
                qsizetype from = 0;
                // `from` walks through the values already bound instead of removing them from the
                // front; the list is cleared once all groups are out.
                while (all && pendingCount > 0) {
                    int rows = 1;
                    while (rows * 2 <= pendingCount)
                        rows *= 2;
                    const qsizetype values = qsizetype(rows) * InsertColumnCount;
                    if (!m_conn->exec(insertRecordsStatementFor(rows), pendingRows.mid(from, values), e))
                        return false;
                    from += values;
                    pendingCount -= rows;
                }
                if (all)
                    pendingRows.clear();
                return true;
            };
            for (auto &[row, indexes] : zonesToWrite) {
                // Changes are numbered from the zone's next_seq, which the lock keeps in place.
                // The zone's row is moved on below, after the last record of the zone.
                qint64 seq = row.nextSeq;
                for (int i : indexes) {
                    Item &item = items[i];
                    const QString tag = changeTagFor(seq, row.incarnation);
                    if (item.isSave) {
                        for (const PendingAsset &asset : std::as_const(item.assets)) {
                            // Content that the account already holds, or that an earlier item of
                            // this request has just written, is not sent again.
                            if (newAssets.value(assetKey(row, asset)) < 0)
                                continue;
                            // Another client may have stored the same content since the check
                            // above, for instance through another zone, and that is no error:
                            // equal hashes stand for equal content.
                            if (!m_conn->exec(QStringLiteral("INSERT INTO cloud_assets (account, sha256, content, "
                                                             "size_bytes) VALUES (?, ?, ?, ?) ON CONFLICT (account, "
                                                             "sha256) DO NOTHING"),
                                              {row.account, asset.sha256, asset.content, qint64(asset.content.size())},
                                              e))
                                return false;
                            newAssets.insert(assetKey(row, asset), -1);
                        }
                        // A live record keeps its first creation date over later saves, while a
                        // new or revived one starts now.
                        const qint64 created = item.exists ? sqlInt(item.existing[ColCreated]) : now;
                        // A public record stays its maker's (only the maker changes it); any other row was last
                        // written by this account, which may be a participant of its owner's shared zone.
                        pendingRows << row.id << item.recordID.recordName() << row.account
                                    << (database == DatabaseScope::Public && item.exists
                                            ? sqlText(item.existing[ColCreator])
                                            : me)
                                    << item.record.recordType() << item.fields << tag << seq << created << now
                                    << qint64(item.fields.size());
                        ++pendingCount;
                        if (!flushRows(false))
                            return false;
                        // Drops the values held so far and keeps the type, the identifier with its
                        // zone and the new tag. That is all a stored result holds of a saved
                        // record; the direct result gets its values in the closing loop.
                        item.saved = Record(item.record.recordType(), RecordID(item.recordID.recordName(), row.zoneID));
                        item.saved.setRecordChangeTag(tag);
                    } else if (item.exists) {
                        // The deletion is the deleting account's write, as a save is: a member of a shared
                        // zone may delete a record the owner made, and the owner one a member made.
                        if (!m_conn->exec(QStringLiteral("UPDATE cloud_records SET deleted = 1, fields = NULL, "
                                                         "size_bytes = 0, change_tag = ?, change_seq = ?, modified_ms "
                                                         "= ?, creator = ? WHERE zone_id = ? AND record_name = ?"),
                                          {tag, seq, now, me, row.id, item.recordID.recordName()}, e))
                            return false;
                    } else {
                        // Already gone: nothing changes, so no change is numbered.
                        continue;
                    }
                    // Reached only by items that changed a row. With next_seq at 10, a save, a
                    // deletion of something gone and another save get the numbers 10, nothing and
                    // 11, and the zone moves on to 12.
                    ++seq;
                }
                // The rest of the rows must be out before the zone's number moves and before the
                // next zone starts. Deletions were sent at once, ahead of buffered saves; that is
                // no matter, because no record occurs twice in a request.
                if (!flushRows(true))
                    return false;
                const bool postgres = m_dialect == SqlConnection::Dialect::PostgreSQL;
                // If no number was used, the zone stays as it is and no one is notified. Otherwise
                // the new number and the pushes are written together with the records.
                if (seq != row.nextSeq &&
                    (!(postgres ? m_conn->exec(QStringLiteral("SELECT cloud_zone_advance(?, ?, ?)"),
                                               {row.id, row.nextSeq, seq}, e)
                                : m_conn->exec(QStringLiteral("UPDATE cloud_zones SET next_seq = ? WHERE zone_id = ?"),
                                               {seq, row.id}, e)) ||
                     !queuePushes(database, row, e)))
                    return false;
            }
            // The delta may be negative and gives bytes back then. Public records of the embedded
            // file are counted against nobody.
            if (database != DatabaseScope::Public && !addUsedBytes(delta, e))
                return false;
            if (shareStep) {
                for (const Item &item : items) {
                    if (!item.error.isNull() || !item.apply)
                        return true; // nothing was written: the share stays as it was
                }
                // The records of a share request lie in one zone, so the first entry is the zone
                // to share. If the step fails, the records saved before it are rolled back with
                // it.
                if (zonesToWrite.isEmpty() || !shareStep(zonesToWrite.first().first, e))
                    return false;
            }
            if (!operationID.isEmpty()) {
                // The result is kept in the same transaction, so a kept operation is never half done.
                ModifyRecordsResult kept;
                kept.operationID = operationID;
                RecordErrors failed;
                // Builds the outcome a second time in stored form, from the same items as the
                // closing loop below. A change to what counts as saved, deleted or failed has to
                // be made in both places.
                for (const Item &item : items) {
                    if (!item.error.isNull())
                        failed.insert(item.recordID, item.error);
                }
                if (!failed.isEmpty())
                    kept.error = CloudErrors::partial(failed);
                for (const Item &item : items) {
                    if (item.apply && item.isSave)
                        kept.savedRecords.append(item.saved);
                    else if (item.apply)
                        kept.deletedRecordIDs.append(item.recordID);
                }
                if (!storeOperationResult(operationID, RecordCodec::encodeModifyResult(kept), e))
                    return false;
            }
            return true;
        },
        &failure);
    // Released before the result is built, because finishWith and the decoder below take the lock
    // themselves.
    lock.unlock();
    if (!ok)
        return finishWith(failure);
    RecordErrors failed;
    for (Item &item : items) {
        if (!item.error.isNull()) {
            failed.insert(item.recordID, item.error);
            continue;
        }
        // Passes over what was not written and has no error to report.
        if (!item.apply)
            continue;
        if (item.isSave) {
            // The values the server now holds: the client's, or for an update of a record it held the merged ones.
            Record saved = request.savePolicy != SavePolicy::AllKeys && item.exists ? Record() : item.record;
            // Null stands for the merged case: the client sent only part of the record, so the
            // full values are decoded from the bytes that were just stored. Otherwise the client's
            // own record already holds what the server has.
            if (saved.isNull()) {
                QDError decodeError;
                Record merged(item.record.recordType(), item.saved.recordID());
                const auto decoder = [this, database](const QCborValue &stored, QDError *de) {
                    // Taken for each asset on its own, as decodeAsset may have to ask the
                    // database.
                    QMutexLocker relock(&m_mutex);
                    return decodeAsset(stored, database, de);
                };
                RecordCodec::decodeFields(item.fields, merged, decoder, {}, &decodeError);
                saved = merged;
            }
            // Built anew so that the record carries the zone it was stored in and its new tag, and
            // has no changed keys left. The caller can edit it and save it again as it is.
            Record out(item.record.recordType(), item.saved.recordID());
            QList<Record::Field> values = saved.fields();
            out.setStoredValues(std::move(values));
            out.setParent(saved.parent());
            out.setRecordChangeTag(item.saved.recordChangeTag());
            out.clearChangedKeys();
            result.savedRecords.append(out);
        } else {
            result.deletedRecordIDs.append(item.recordID);
        }
    }
    if (!failed.isEmpty())
        result.error = CloudErrors::partial(failed);
    return result;
}

FetchRecordsResult SqlCloudService::fetchRecords(DatabaseScope database, const QList<RecordID> &recordIDs,
                                                 const QStringList &desiredKeys)
{
    // Gives the records that were found, and a partial error for the rest. A missing or
    // undecodable record concerns only itself, while a failed statement ends the call. Looking up
    // does not create the default zone.
    QMutexLocker lock(&m_mutex);
    FetchRecordsResult result;
    RecordErrors failed;
    inRead(
        [&](QDError *e) {
            // Remembers each zone for the length of the call, also when it was not found, so many
            // records of one zone need a single zone lookup.
            QHash<QString, std::optional<ZoneRow>> zones;
            for (const RecordID &id : recordIDs) {
                const RecordZoneID zone = effectiveZone(id);
                if (!zones.contains(zone.toString())) {
                    QDError failure;
                    zones.insert(zone.toString(), findZone(database, zone, false, &failure));
                    if (!failure.isNull())
                        return setError(e, failure);
                }
                const std::optional<ZoneRow> &row = zones.value(zone.toString());
                if (!row || row->userDeleted) {
                    // A default zone without a row has simply not been saved to yet, so its
                    // records are unknown items and not victims of a missing zone.
                    failed.insert(id, CloudErrors::make(!row && zone.zoneName() != DefaultZoneName ? ZoneNotFound
                                                        : row                                     ? UserDeletedZone
                                                                                                  : UnknownItem));
                    continue;
                }
                QList<SqlRow> rows;
                // A public record is read by the account that made it only (on a server, its row security
                // says the same).
                if (!m_conn->exec(QStringLiteral("SELECT ") + RecordColumns +
                                      QStringLiteral(" FROM cloud_records WHERE zone_id = ? AND record_name = ? AND "
                                                     "deleted = 0 AND (account <> '' OR creator = ?)"),
                                  {row->id, id.recordName(), m_account}, &rows, e))
                    return false;
                if (rows.isEmpty()) {
                    failed.insert(id, CloudErrors::make(UnknownItem));
                    continue;
                }
                QDError decodeError;
                Record record = recordFromRow(rows.first(), zone, database, desiredKeys, &decodeError);
                // The people of a share are not in its stored fields; they are filled in from the
                // server's tables. For other records this does nothing.
                if (decodeError.isNull())
                    fillShareParticipants(record, row->id, &decodeError);
                if (!decodeError.isNull())
                    failed.insert(id, decodeError);
                else
                    result.records.append(record);
            }
            return true;
        },
        &result.error);
    if (result.error.isNull() && !failed.isEmpty())
        result.error = CloudErrors::partial(failed);
    return result;
}

ZoneChangesResult SqlCloudService::fetchZoneChanges(DatabaseScope database, const RecordZoneID &zoneID,
                                                    const ChangeToken &previous, const QStringList &desiredKeys,
                                                    int resultsLimit)
{
    // Gives what changed in a zone since the token, oldest change first, as changed records and
    // deletions, with a token for the next call. A row holds only its latest change number, so a
    // record saved three times in between comes once. When `moreComing` is set, the caller goes on
    // with the new token.
    QMutexLocker lock(&m_mutex);
    ZoneChangesResult result;
    const RecordZoneID zone = zoneID.isNull() ? RecordZoneID(DefaultZoneName) : zoneID;
    const int limit = std::max(1, resultsLimit > 0 ? resultsLimit : int(m_pageSize));
    inRead(
        [&](QDError *e) {
            QDError failure;
            const std::optional<ZoneRow> row = findZone(database, zone, false, &failure);
            if (!failure.isNull())
                return setError(e, failure);
            // A custom zone that is missing is an error. The default zone answers with no changes
            // and a token at 0 with no incarnation, which is accepted later when the zone has been
            // made by its first save.
            if (!row) {
                if (zone.zoneName() != DefaultZoneName)
                    return setError(e, CloudErrors::make(ZoneNotFound));
                // The default zone before its first save: nothing has changed yet.
                result.changeToken = ChangeToken(encodeToken(zone, QString(), 0));
                return true;
            }
            if (row->userDeleted)
                return setError(e, CloudErrors::make(UserDeletedZone));
            // Without a token everything in the zone is read, the deletions it still remembers
            // included.
            qint64 after = 0;
            if (!previous.isNull()) {
                const std::optional<TokenParts> token = decodeToken(previous.data());
                // A token of another zone, of an earlier zone of this name, or from before what the zone still
                // remembers of its deletions cannot be continued.
                const bool defaultBeforeSave = token && token->incarnation.isEmpty() && token->seq == 0 &&
                                               zone.zoneName() == DefaultZoneName;
                // For a zone with a floor of 40 and next_seq at 51, tokens from 40 to 50 can be
                // continued. One at 39 may have missed deletions that are forgotten by now, and
                // one at 51 names a change that has not happened. An expired token tells the
                // caller to read the zone from the beginning.
                if (!token || token->zoneName != zone.zoneName() || token->ownerName != zone.ownerName() ||
                    (!defaultBeforeSave && (token->incarnation != row->incarnation || token->seq < row->floorSeq)) ||
                    token->seq >= row->nextSeq)
                    return setError(e, CloudErrors::make(ChangeTokenExpired));
                after = token->seq;
            }
            // Only what a change carries: the record's own columns first, as recordFromRow reads them.
            enum { ChangeDeleted = ColTag + 1, ChangeSeq };
            // The index on the change sequence gives the rows in order. PostgreSQL's planner, before the
            // table's statistics catch up with a zone that grew quickly, would rather sort the whole rest of
            // the zone for every page.
            if (m_dialect == SqlConnection::Dialect::PostgreSQL &&
                !m_conn->execScript(QStringLiteral("SET LOCAL enable_sort = off"), e))
                return false;
            // Records are made straight from the rows as the connection reads them; a page holds records of
            // few types, so each type's name is made once.
            bool noFields = false;
            const QStringList keys = fieldKeys(desiredKeys, &noFields);
            const RecordCodec::AssetDecoder decoder = [this, database](const QCborValue &stored, QDError *de) {
                return decodeAsset(stored, database, de);
            };
            // The last type seen, as text and as the bytes it came from. Comparing the bytes
            // avoids decoding the name for each row; a null text marks the first row.
            QString type;
            QByteArray typeBytes;
            qint64 lastSeq = 0;
            int count = 0;
            QDError decodeError;
            // Called for each row while it is read. It returns false to stop early, either because
            // the page is full or because a record could not be decoded; `decodeError` tells the
            // two apart afterwards.
            const auto take = [&](const SqlRowView &r) {
                // The statement asks for one row more than the page holds. With a limit of 100,
                // the 101st row only shows that there is more; it is neither returned nor allowed
                // to move lastSeq.
                if (++count > limit) {
                    result.moreComing = true;
                    return false;
                }
                lastSeq = r.integer(ChangeSeq);
                const QByteArrayView rowType = r.bytes(ColType);
                if (type.isNull() || rowType != typeBytes) {
                    typeBytes = rowType.toByteArray();
                    type = QString::fromUtf8(rowType);
                }
                RecordID id(r.text(ColName), zone);
                // Looked at before the fields, because a deleted row has none. Its type is still
                // known and goes along with the identifier.
                if (r.integer(ChangeDeleted) != 0) {
                    result.deletedRecords.append(DeletedRecord{std::move(id), type});
                    return true;
                }
                Record record(type, std::move(id));
                record.setRecordChangeTag(r.text(ColTag));
                if (!noFields) {
                    // Wraps the row's bytes without copying them, so the array must not be kept
                    // beyond this decode.
                    const QByteArrayView fields = r.bytes(ColFields);
                    if (!RecordCodec::decodeFields(QByteArray::fromRawData(fields.data(), fields.size()), record,
                                                   decoder, keys, &decodeError))
                        return false;
                }
                record.clearChangedKeys();
                result.changedRecords.append(std::move(record));
                return true;
            };
            // A listing of names and tags leaves the fields on the disk: they are most of a record's bytes.
            if (!m_conn->query(QStringLiteral("SELECT record_name, record_type, %1, change_tag, deleted, change_seq "
                                              "FROM cloud_records WHERE zone_id = ? AND change_seq > ? ORDER BY "
                                              "change_seq LIMIT ?")
                                   .arg(noFields ? QLatin1String("NULL") : QLatin1String("fields")),
                               {row->id, after, qint64(limit + 1)}, take, e))
                return false;
            // One record that cannot be decoded fails the page. Passing over it would hand out a
            // token beyond a change the caller was not given.
            if (!decodeError.isNull())
                return setError(e, decodeError);
            if (!noFields) {
                // Done after the read has ended, because it runs statements of its own on the same
                // connection. It is left out when no fields were asked for.
                for (Record &record : result.changedRecords) {
                    if (!fillShareParticipants(record, row->id, e))
                        return false;
                }
            }
            // If more is coming, the token stops at the last row handed out: changes 5, 7 and 9
            // with a limit of 2 give a token at 7, and the next call starts with 9. On the last
            // page it goes up to the zone's newest number, so nothing up to there is looked
            // through again.
            const qint64 upTo = result.moreComing ? lastSeq : row->nextSeq - 1;
            result.changeToken = ChangeToken(encodeToken(zone, row->incarnation, upTo));
            return true;
        },
        &result.error);
    // All or nothing: a caller that got an error keeps its old token and can ask again without
    // having seen half a page.
    if (!result.error.isNull()) {
        result.changedRecords.clear();
        result.deletedRecords.clear();
        result.changeToken = ChangeToken();
        result.moreComing = false;
    }
    return result;
}

// Long-lived queries are stored before they run, in the same way as in modifyRecords, and
// resumeQuery continues them.
QueryResult SqlCloudService::query(const QueryRequest &request)
{
    if (!request.configuration.longLived)
        return runQuery(request, QString());
    const QString operationID =
        request.operationID.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : request.operationID;
    QueryRequest kept = request;
    kept.operationID = operationID;
    QDError error;
    if (!persistOperation(operationID, LongLivedOperation::Kind::Query, RecordCodec::encodeQueryRequest(kept), &error)) {
        QueryResult result;
        result.error = error;
        result.operationID = operationID;
        return result;
    }
    return runQuery(kept, operationID);
}

// Reads one page of the records of a type, ordered by record name. The cursor holds the last name
// of the page, so the next page starts after it and is not shifted by records added or removed in
// between. A record that is added later with a smaller name is not seen.
QueryResult SqlCloudService::runQuery(const QueryRequest &request, const QString &operationID)
{
    QMutexLocker lock(&m_mutex);
    QueryResult result;
    result.operationID = operationID;
    const RecordZoneID zone = request.zoneID.isNull() ? RecordZoneID(DefaultZoneName) : request.zoneID;
    const int limit = std::max(1, request.resultsLimit > 0 ? request.resultsLimit : int(m_pageSize));
    inRead(
        [&](QDError *e) {
            QString after;
            if (!request.cursor.isNull()) {
                QCborParserError parseError;
                const QCborArray cursor = QCborValue::fromCbor(request.cursor.data(), &parseError).toArray();
                // The cursor is tied to the zone and the type it was made for. Used with another
                // query, its name would cut that query's result at an arbitrary place.
                if (parseError.error != QCborError::NoError || cursor.size() != 3 ||
                    cursor[0].toString() != zone.zoneName() || cursor[1].toString() != request.recordType)
                    return setError(e, CloudErrors::make(InvalidArguments, QStringLiteral("The query cursor is not one "
                                                                                          "of this query.")));
                after = cursor[2].toString();
            }
            QDError failure;
            const std::optional<ZoneRow> row = findZone(request.database, zone, false, &failure);
            if (!failure.isNull())
                return setError(e, failure);
            // The default zone before its first save gives an empty result and no error.
            if (!row)
                return zone.zoneName() == DefaultZoneName ? true : setError(e, CloudErrors::make(ZoneNotFound));
            if (row->userDeleted)
                return setError(e, CloudErrors::make(UserDeletedZone));
            QList<SqlRow> rows;
            if (!m_conn->exec(QStringLiteral("SELECT ") + RecordColumns +
                                  QStringLiteral(" FROM cloud_records WHERE zone_id = ? AND record_type = ? AND deleted "
                                                 "= 0 AND (account <> '' OR creator = ?) AND record_name > ? ORDER BY "
                                                 "record_name LIMIT ?"),
                              {row->id, request.recordType, m_account, after, qint64(limit + 1)}, &rows, e))
                return false;
            // One row more than the limit was asked for. If it came, it is cut off and a cursor is
            // made from the last row that stays.
            const bool more = rows.size() > limit;
            if (more)
                rows.resize(limit);
            for (const SqlRow &r : rows) {
                QDError decodeError;
                Record record = recordFromRow(r, zone, request.database, request.desiredKeys, &decodeError);
                // Unlike in fetchRecords, one unreadable record fails the whole query, as there is
                // no error per record to report here.
                if (!decodeError.isNull() || !fillShareParticipants(record, row->id, &decodeError))
                    return setError(e, decodeError);
                result.records.append(record);
            }
            if (more)
                result.cursor = QueryCursor(
                    QCborArray{zone.zoneName(), request.recordType, sqlText(rows.last()[ColName])}.toCborValue().toCbor());
            return true;
        },
        &result.error);
    // Records decoded before the failure are dropped, so a result with an error has neither
    // records nor a cursor.
    if (!result.error.isNull()) {
        result.records.clear();
        result.cursor = QueryCursor();
    }
    // An error is stored as well, and the operation then counts as finished: resuming it gives the
    // same error again. It runs under the lock taken above, after the read transaction has ended.
    if (!operationID.isEmpty())
        storeOperationResult(operationID, RecordCodec::encodeQueryResult(result), nullptr);
    return result;
}

// Subscriptions.

SubscriptionsResult SqlCloudService::fetchAllSubscriptions(DatabaseScope database)
{
    // Lists the account's own subscriptions of the database in a fixed order.
    QMutexLocker lock(&m_mutex);
    SubscriptionsResult result;
    inRead(
        [&](QDError *e) {
            QList<SqlRow> rows;
            if (!m_conn->exec(QStringLiteral("SELECT subscription_id, kind, zone_name, owner_name, alert_body, "
                                             "content_available FROM cloud_subscriptions WHERE account = ? AND db = ? "
                                             "ORDER BY subscription_id"),
                              {m_account, qint64(database)}, &rows, e))
                return false;
            for (const SqlRow &row : rows) {
                Subscription subscription;
                subscription.subscriptionID = sqlText(row[0]);
                subscription.kind = Subscription::Kind(sqlInt(row[1]));
                // Only a zone subscription has a zone; for the other kinds the identifier stays
                // null, whatever the columns hold.
                if (subscription.kind == Subscription::Kind::RecordZone)
                    subscription.zoneID = RecordZoneID(sqlText(row[2]), sqlText(row[3]));
                subscription.alertBody = sqlText(row[4]);
                subscription.shouldSendContentAvailable = sqlInt(row[5]) != 0;
                result.subscriptions.append(subscription);
            }
            return true;
        },
        &result.error);
    return result;
}

SubscriptionsResult SqlCloudService::modifySubscriptions(DatabaseScope database, const QList<Subscription> &save,
                                                         const QStringList &deleteIDs)
{
    // Saves and deletes in one transaction. Saving under an identifier that exists replaces that
    // subscription.
    QMutexLocker lock(&m_mutex);
    SubscriptionsResult result;
    // The subscriptions are checked before the transaction starts, so one bad entry means that
    // nothing is saved or deleted.
    for (const Subscription &subscription : save) {
        if (subscription.subscriptionID.isEmpty() ||
            (subscription.kind == Subscription::Kind::RecordZone && subscription.zoneID.isNull())) {
            result.error = CloudErrors::make(InvalidArguments, QStringLiteral("A subscription needs an identifier, and "
                                                                              "a zone subscription a zone."));
            return result;
        }
    }
    const bool ok = inWrite(
        [&](QDError *e) {
            for (const Subscription &s : save) {
                if (!m_conn->exec(QStringLiteral("INSERT INTO cloud_subscriptions (account, db, subscription_id, kind, "
                                                 "zone_name, owner_name, alert_body, content_available) VALUES (?, ?, "
                                                 "?, ?, ?, ?, ?, ?) ON CONFLICT (account, db, subscription_id) DO "
                                                 "UPDATE SET kind = excluded.kind, zone_name = excluded.zone_name, "
                                                 "owner_name = excluded.owner_name, alert_body = excluded.alert_body, "
                                                 "content_available = excluded.content_available"),
                                  {m_account, qint64(database), s.subscriptionID, qint64(s.kind), s.zoneID.zoneName(),
                                   s.zoneID.ownerName(), s.alertBody.isNull() ? QStringLiteral("") : s.alertBody,
                                   qint64(s.shouldSendContentAvailable ? 1 : 0)},
                                  e))
                    return false;
            }
            // The deletions come after the saves, so an identifier in both lists ends up deleted.
            // One that does not exist is no error.
            for (const QString &id : deleteIDs) {
                const bool removed =
                    m_dialect == SqlConnection::Dialect::PostgreSQL
                        ? m_conn->exec(QStringLiteral("SELECT cloud_subscription_remove(?, ?)"), {qint64(database), id}, e)
                        : m_conn->exec(QStringLiteral("DELETE FROM cloud_subscriptions WHERE account = ? AND db = ? AND "
                                                      "subscription_id = ?"),
                                       {m_account, qint64(database), id}, e);
                if (!removed)
                    return false;
            }
            return true;
        },
        &result.error);
    // The result repeats the request once it is committed; nothing is read back.
    if (ok) {
        result.subscriptions = save;
        result.deletedSubscriptionIDs = deleteIDs;
    }
    return result;
}

// Long-lived operations.

bool SqlCloudService::persistOperation(const QString &operationID, LongLivedOperation::Kind kind,
                                       const QByteArray &request, QDError *error)
{
    // Stores a long-lived request in state 1, with a lease for this client, before it is run.
    // State 2 is set by storeOperationResult. The lease keeps other clients from resuming the
    // operation while this one is at it.
    QMutexLocker lock(&m_mutex);
    return inWrite(
        [&](QDError *e) {
            QList<SqlRow> rows;
            if (!m_conn->exec(QStringLiteral("SELECT 1 FROM cloud_operations WHERE account = ? AND operation_id = ?"),
                              {m_account, operationID}, &rows, e))
                return false;
            // An identifier is used once. Otherwise a second request could replace the first, and
            // resuming would give one caller the result of the other.
            if (!rows.isEmpty())
                return setError(e, CloudErrors::make(InvalidArguments,
                                                     QStringLiteral("An operation with this identifier is kept already.")));
            const qint64 now = nowMs();
            return m_conn->exec(QStringLiteral("INSERT INTO cloud_operations (account, operation_id, kind, state, "
                                               "request, lease_owner, lease_expiry_ms, created_ms) VALUES (?, ?, ?, 1, "
                                               "?, ?, ?, ?)"),
                                {m_account, operationID, qint64(kind), request, m_clientID,
                                 now + qint64(m_options.leaseSeconds) * 1000, now},
                                e);
        },
        error);
}

// Marks the operation as finished and gives up the lease. The caller must hold m_mutex. Once this
// is stored, resumeOperation hands out the result and does not run the request again.
bool SqlCloudService::storeOperationResult(const QString &operationID, const QByteArray &result, QDError *error)
{
    // Called inside the operation's own transaction, or on its own when the request failed as a whole.
    return m_conn->exec(QStringLiteral("UPDATE cloud_operations SET state = 2, result = ?, lease_owner = NULL, "
                                       "lease_expiry_ms = 0 WHERE account = ? AND operation_id = ?"),
                        {result, m_account, operationID}, error);
}

// Takes an operation over for this client and gives its row. The columns are kind, state, request,
// result, lease owner and lease expiry, and resumeOperation reads them by these positions. The row
// shows the state before the lease was renewed.
std::optional<SqlRow> SqlCloudService::leaseOperation(const QString &operationID, QDError *error)
{
    QMutexLocker lock(&m_mutex);
    std::optional<SqlRow> leased;
    inWrite(
        [&](QDError *e) {
            QList<SqlRow> rows;
            if (!m_conn->exec(QStringLiteral("SELECT kind, state, request, result, lease_owner, lease_expiry_ms FROM "
                                             "cloud_operations WHERE account = ? AND operation_id = ?") +
                                  m_conn->forUpdate(),
                              {m_account, operationID}, &rows, e))
                return false;
            if (rows.isEmpty())
                return setError(e, CloudErrors::make(UnknownItem));
            const SqlRow &row = rows.first();
            const qint64 now = nowMs();
            // Refused only while another client's lease is running. With 12,500 ms left the caller
            // is told to try again in 12.5 seconds. A lease of this client, or one that has run
            // out because its holder went away, can be taken.
            if (sqlInt(row[1]) == 1 && sqlInt(row[5]) > now && sqlText(row[4]) != m_clientID)
                return setError(e, CloudErrors::withRetryAfter(ZoneBusy, double(sqlInt(row[5]) - now) / 1000.0,
                                                               QStringLiteral("Another client runs this operation.")));
            // A finished operation needs no lease, and must not go back to state 1, or it would be
            // run a second time.
            if (sqlInt(row[1]) != 2 &&
                !m_conn->exec(QStringLiteral("UPDATE cloud_operations SET state = 1, lease_owner = ?, lease_expiry_ms = "
                                             "? WHERE account = ? AND operation_id = ?"),
                              {m_clientID, now + qint64(m_options.leaseSeconds) * 1000, m_account, operationID}, e))
                return false;
            leased = row;
            return true;
        },
        error);
    return leased;
}

// Oldest first; the identifier settles the order of operations made in the same millisecond.
QStringList SqlCloudService::longLivedOperationIDs(QDError *error)
{
    QMutexLocker lock(&m_mutex);
    QStringList ids;
    inRead(
        [&](QDError *e) {
            QList<SqlRow> rows;
            if (!m_conn->exec(QStringLiteral("SELECT operation_id FROM cloud_operations WHERE account = ? ORDER BY "
                                             "created_ms, operation_id"),
                              {m_account}, &rows, e))
                return false;
            for (const SqlRow &row : rows)
                ids.append(sqlText(row[0]));
            return true;
        },
        error);
    return ids;
}

// Describes a kept operation without touching its lease. On failure, also when the stored request
// or result cannot be decoded, the caller gets an empty operation and the error.
LongLivedOperation SqlCloudService::longLivedOperation(const QString &operationID, QDError *error)
{
    QMutexLocker lock(&m_mutex);
    LongLivedOperation operation;
    QDError failure;
    inRead(
        [&](QDError *e) {
            QList<SqlRow> rows;
            if (!m_conn->exec(QStringLiteral("SELECT kind, state, request, result, lease_expiry_ms, created_ms FROM "
                                             "cloud_operations WHERE account = ? AND operation_id = ?"),
                              {m_account, operationID}, &rows, e))
                return false;
            if (rows.isEmpty())
                return setError(e, CloudErrors::make(UnknownItem));
            const SqlRow &row = rows.first();
            operation.operationID = operationID;
            operation.kind = LongLivedOperation::Kind(sqlInt(row[0]));
            const qint64 state = sqlInt(row[1]);
            // State 1 alone does not mean that anyone is at work: once the lease has run out, its
            // holder is taken to be gone and the operation shows as pending, ready to be resumed.
            // For an operation of another client this rests on the two clocks agreeing.
            operation.state = state == 2                                ? LongLivedOperation::State::Finished
                              : state == 1 && sqlInt(row[4]) > nowMs() ? LongLivedOperation::State::Executing
                                                                       : LongLivedOperation::State::Pending;
            operation.creationDate = QDateTime::fromMSecsSinceEpoch(sqlInt(row[5]), Qt::UTC);
            if (operation.kind == LongLivedOperation::Kind::ModifyRecords) {
                const auto request = RecordCodec::decodeModifyRequest(sqlBytes(row[2]), e);
                if (!request)
                    return false;
                operation.modifyRequest = *request;
                // The result column is decoded only for a finished operation.
                if (operation.state == LongLivedOperation::State::Finished) {
                    const auto result = RecordCodec::decodeModifyResult(sqlBytes(row[3]), e);
                    if (!result)
                        return false;
                    operation.modifyResult = *result;
                }
            } else {
                const auto request = RecordCodec::decodeQueryRequest(sqlBytes(row[2]), e);
                if (!request)
                    return false;
                operation.queryRequest = *request;
                if (operation.state == LongLivedOperation::State::Finished) {
                    const auto result = RecordCodec::decodeQueryResult(sqlBytes(row[3]), e);
                    if (!result)
                        return false;
                    operation.queryResult = *result;
                }
            }
            return true;
        },
        &failure);
    if (!failure.isNull()) {
        setError(error, failure);
        return LongLivedOperation();
    }
    // Success clears the caller's error, so an old one in the same variable is not taken for this
    // call's.
    if (error)
        *error = QDError();
    return operation;
}

// The common part of resuming a modify request and a query. It leases the operation, checks its
// kind, and then either returns the stored result or decodes the request and runs it. The decoders
// and the run method are passed in, so they must belong to the same kind.
template <typename Result, typename Request>
Result SqlCloudService::resumeOperation(const QString &operationID, LongLivedOperation::Kind kind,
                                        const QString &wrongKindText,
                                        std::optional<Request> (*decodeRequest)(const QByteArray &, QDError *),
                                        std::optional<Result> (*decodeResult)(const QByteArray &, QDError *),
                                        Result (SqlCloudService::*run)(const Request &, const QString &))
{
    Result result;
    result.operationID = operationID;
    const std::optional<SqlRow> row = leaseOperation(operationID, &result.error);
    if (!row)
        return result;
    if (sqlInt((*row)[0]) != int(kind)) {
        result.error = CloudErrors::make(InvalidArguments, wrongKindText);
        return result;
    }
    // Finished already: what was done is reported and not done again. If the stored result cannot
    // be read, the empty result with the error is returned.
    if (sqlInt((*row)[1]) == 2) {
        const auto kept = decodeResult(sqlBytes((*row)[3]), &result.error);
        return kept ? *kept : result;
    }
    const auto request = decodeRequest(sqlBytes((*row)[2]), &result.error);
    if (!request)
        return result;
    // The request goes to the run method directly and not through modifyRecords or query, which
    // would try to store it once more and fail because its identifier is taken.
    return (this->*run)(*request, operationID);
}

// Runs again under the original identifier, so the new outcome is stored in the same row.
ModifyRecordsResult SqlCloudService::resumeModifyRecords(const QString &operationID)
{
    return resumeOperation(operationID, LongLivedOperation::Kind::ModifyRecords,
                           QStringLiteral("The operation is not a modify operation."), &RecordCodec::decodeModifyRequest,
                           &RecordCodec::decodeModifyResult, &SqlCloudService::runModify);
}

QueryResult SqlCloudService::resumeQuery(const QString &operationID)
{
    return resumeOperation(operationID, LongLivedOperation::Kind::Query, QStringLiteral("The operation is not a query."),
                           &RecordCodec::decodeQueryRequest, &RecordCodec::decodeQueryResult, &SqlCloudService::runQuery);
}

// Removes the stored request and its result, in any state and without looking at the lease. An
// identifier that is not there is no error in the embedded file.
bool SqlCloudService::removeLongLivedOperation(const QString &operationID, QDError *error)
{
    QMutexLocker lock(&m_mutex);
    return inWrite(
        [&](QDError *e) {
            if (m_dialect == SqlConnection::Dialect::PostgreSQL)
                return m_conn->exec(QStringLiteral("SELECT cloud_operation_remove(?)"), {operationID}, e);
            return m_conn->exec(QStringLiteral("DELETE FROM cloud_operations WHERE account = ? AND operation_id = ?"),
                                {m_account, operationID}, e);
        },
        error);
}

// Account settings.

bool SqlCloudService::setQuota(std::optional<qint64> bytes, QDError *error)
{
    // No value is stored as null, which the quota check in runModifyWith reads as no limit. A
    // quota below the present usage is taken as it is: nothing is deleted, but requests that add
    // bytes are refused from then on.
    QMutexLocker lock(&m_mutex);
    return inWrite(
        [&](QDError *e) {
            return m_conn->exec(QStringLiteral("UPDATE cloud_accounts SET quota_bytes = ? WHERE account = ?"),
                                {bytes ? SqlValue(*bytes) : SqlValue(), m_account}, e);
        },
        error);
}

qint64 SqlCloudService::usedBytes(QDError *error)
{
    QMutexLocker lock(&m_mutex);
    // Stays 0 when the read fails, so a caller needs the error to tell an empty account from an
    // unanswered question.
    qint64 used = 0;
    inRead(
        [&](QDError *e) {
            QList<SqlRow> rows;
            if (!m_conn->exec(QStringLiteral("SELECT used_bytes FROM cloud_accounts WHERE account = ?"), {m_account},
                              &rows, e))
                return false;
            used = sqlInt(rows.value(0).value(0));
            return true;
        },
        error);
    return used;
}

// Pushes.
//
// The pushes are watched on a thread of their own: every statement on the push connection (logging in again
// after the server went away, listening, reading what was announced) may wait as long as a server that stopped
// answering keeps it waiting, and the service's signals are handed to the thread the window lives on.

// Where the watcher hands what it read: the service, until the service goes.
struct SqlCloudService::PushRelay
{
    // Held while a notification is posted and while the service cuts itself off. The service
    // therefore cannot go between the test for null and the posting.
    std::mutex mutex;
    SqlCloudService *service = nullptr;
};

// Watches for pushes on the second connection and hands those of other clients to the service.
// Once it has been moved to its thread its methods run there. On a connection with a socket it
// waits for the socket to become readable, otherwise it polls by timer. m_lastPushID carries on
// over reconnects, so what was made while the link was down is still read.
class SqlCloudService::PushWatcher final : public QObject
{
public:
    // Copies what it needs from the service, so the thread does not read the service's members
    // later. Without a starting push the watcher looks for one itself when it first starts.
    PushWatcher(std::unique_ptr<SqlConnection> connection, const SqlCloudService &service,
                std::optional<qint64> lastPushID, std::shared_ptr<PushRelay> relay)
        : m_conn(std::move(connection)), m_account(service.m_account), m_clientID(service.m_clientID),
          m_channel(service.m_pushChannel), m_pollMilliseconds(service.m_options.pushPollMilliseconds),
          m_lastPushID(lastPushID.value_or(0)), m_watchedBefore(lastPushID.has_value()), m_relay(std::move(relay))
    {
    }

    // Stops before it starts, so enabling twice does not leave two notifiers on one socket.
    // Stopping keeps the connection and the last push, and enabling again reads what came in
    // between.
    void setWanted(bool wanted)
    {
        m_wanted = wanted;
        stop();
        if (wanted)
            start();
    }

private:
    void retryLater()
    {
        // When the two seconds are over, things may have changed: the watch may have been switched
        // off, or started again in another way. Either test makes the late call do nothing. The
        // timer is bound to this object and does not fire after it is gone.
        QTimer::singleShot(2000, this, [this] {
            if (m_wanted && !m_timer && !m_notifier)
                start();
        });
    }

    void stop()
    {
        // Either may be the sender of the signal being handled: they go once control is back in the loop.
        if (m_timer) {
            m_timer->stop();
            m_timer->deleteLater();
        }
        if (m_notifier) {
            m_notifier->setEnabled(false);
            m_notifier->deleteLater();
        }
        if (m_quiet) {
            m_quiet->stop();
            m_quiet->deleteLater();
        }
        // deleteLater leaves the objects alive for a moment. Clearing the pointers at once lets
        // start make new ones and lets retryLater see that nothing is watching.
        m_timer = nullptr;
        m_notifier = nullptr;
        m_quiet = nullptr;
    }

    void start()
    {
        // Listening comes before the first read. In the other order, a push made between the two
        // would be neither read nor announced.
        if (!m_conn->listen(m_channel, nullptr)) {
            retryLater();
            return;
        }
        // Watching again after the server was away: the pushes made meanwhile are still read.
        if (!m_watchedBefore) {
            const std::optional<qint64> last = lastPushOf(*m_conn, m_account);
            // Without a known starting point all kept pushes would be taken for new, so the start
            // is put off and tried again.
            if (!last) {
                retryLater();
                return;
            }
            m_lastPushID = *last;
            m_watchedBefore = true;
        }
        // Drops an announcement left from before; the read at the end of this method picks up
        // whatever it was about.
        m_conn->takeChangeSignal();
        const int socket = m_conn->socketDescriptor();
        // A descriptor of 0 or more means that the connection can be waited on. Otherwise the
        // watcher asks at the interval given in the options.
        if (socket >= 0) {
            m_notifier = new QSocketNotifier(socket, QSocketNotifier::Read, this);
            connect(m_notifier, &QSocketNotifier::activated, this, &PushWatcher::check);
            // A link that broke without a word (a network left behind, a server stuck) would never wake the
            // notifier again, and no push would come for good: one quiet for the reply time is asked.
            m_quiet = new QTimer(this);
            connect(m_quiet, &QTimer::timeout, this, &PushWatcher::askQuietLink);
            m_quiet->start(PostgresConnection::replyTimeout());
        } else {
            m_timer = new QTimer(this);
            connect(m_timer, &QTimer::timeout, this, &PushWatcher::check);
            m_timer->start(m_pollMilliseconds);
        }
        // Takes what was made between the last push known and now, such as during the time the
        // server was away, without waiting for the next announcement.
        readAll();
    }

    void check()
    {
        // The link has just shown a sign of life, so the quiet time starts again from the
        // beginning.
        if (m_quiet)
            m_quiet->start();
        // Reading is also how the end of the link is learnt: the server closing it (a restart, an administrator)
        // wakes the notifier, and the read then closes the socket on this side.
        const bool announced = m_conn->isConnected() && m_conn->takeChangeSignal();
        if (!m_conn->isConnected()) {
            // The server went away: stop watching the closed socket before the loop looks at it again, and
            // listen again once the server is back; the pushes made meanwhile are read then.
            stop();
            retryLater();
            return;
        }
        // The socket also wakes for other traffic, and the poll timer fires whether or not
        // something changed. The table is read only if there was an announcement.
        if (announced)
            readAll();
    }

    // A read answers whether the link still carries anything, and takes what it may have missed; a link that says
    // nothing for the reply time is let go, and the watch begins again on a new one, reading what came meanwhile.
    void askQuietLink()
    {
        readAll();
        if (!m_conn->isConnected()) {
            stop();
            retryLater();
        }
    }

    // A push announced while a read was answered came in with the answer's bytes: it would never wake the notifier,
    // and the push would wait for the next one. Reads go on while announcements came.
    void readAll()
    {
        // Reads at least once and goes on as long as an announcement came in meanwhile. Testing
        // the connection first ends the loop when the link breaks in the middle.
        do
            read();
        while (m_conn->isConnected() && m_conn->takeChangeSignal());
    }

    void read()
    {
        QList<SqlRow> rows;
        // A failed read leaves m_lastPushID as it was, so the next one asks for the same pushes
        // again and none is lost.
        if (!m_conn->exec(QStringLiteral("SELECT push_id, origin, db, subscription_id, kind, zone_name, owner_name "
                                         "FROM cloud_pushes WHERE account = ? AND push_id > ? ORDER BY push_id"),
                          {m_account, m_lastPushID}, &rows, nullptr))
            return;
        QList<CloudNotification> notifications;
        for (const SqlRow &row : rows) {
            // Moves on for the service's own pushes as well, which are skipped below; otherwise
            // they would be read again each time.
            m_lastPushID = std::max(m_lastPushID, sqlInt(row[0]));
            // The service knows of its own changes. Other clients of the same account have other
            // identifiers and are told.
            if (sqlText(row[1]) == m_clientID)
                continue;
            CloudNotification notification;
            notification.notificationType = sqlInt(row[4]) == int(Subscription::Kind::Database)
                                                ? CloudNotification::Type::Database
                                                : CloudNotification::Type::RecordZone;
            notification.subscriptionID = sqlText(row[3]);
            notification.database = DatabaseScope(sqlInt(row[2]));
            notification.zoneID = RecordZoneID(sqlText(row[5]), sqlText(row[6]));
            notifications << notification;
        }
        if (notifications.isEmpty())
            return;
        // The lock is held only for posting, and the signals are emitted later on the service's
        // thread. If the service is destroyed before they run, Qt drops the queued call.
        const std::lock_guard lock(m_relay->mutex);
        if (SqlCloudService *service = m_relay->service)
            QMetaObject::invokeMethod(
                service,
                [service, notifications] {
                    for (const CloudNotification &notification : notifications)
                        emit service->notificationReceived(notification);
                },
                Qt::QueuedConnection);
    }

    std::unique_ptr<SqlConnection> m_conn;
    const QString m_account;
    const QString m_clientID;
    const QString m_channel;
    const int m_pollMilliseconds;
    // The highest push number read so far; reads ask for what is above it.
    qint64 m_lastPushID;
    // Whether m_lastPushID is a real starting point, and not the 0 that stands in for an unknown
    // one.
    bool m_watchedBefore;
    // What the service last asked for. It outlives a lost link, so a retry knows whether anyone
    // still wants the pushes.
    bool m_wanted = false;
    const std::shared_ptr<PushRelay> m_relay;
    QPointer<QTimer> m_timer;
    QPointer<QSocketNotifier> m_notifier;
    QPointer<QTimer> m_quiet; // asks a link that has been quiet for the reply time whether it still answers
};

namespace {

// The watcher's thread lets go of the watcher (and its connection) on itself, once its loop has ended.
class PushThread final : public QThread
{
public:
    explicit PushThread(QObject *watcher) : m_watcher(watcher) { setObjectName(QStringLiteral("Cloud pushes")); }

protected:
    // The watcher is deleted here, on the thread it lives on, because its timers and its socket
    // notifier may only be ended there. The connection closes with it.
    void run() override
    {
        exec();
        delete m_watcher;
    }

private:
    QObject *m_watcher;
};

// How long a closing service waits for its watcher to end before it leaves it to end on its own.
constexpr int PushWatcherStopMs = 2000;

} // namespace

// Makes the watcher and its thread when pushes are first wanted and afterwards only passes the
// wish on, so the call does not wait for the server. Switching off leaves the thread running,
// ready to watch again.
void SqlCloudService::setPushesEnabled(bool enabled)
{
    const std::lock_guard lock(m_pushMutex);
    if (!m_pushWatcher) {
        // The connection moves into the watcher when that is made. After stopPushWatcher there is
        // none left, and enabling again does nothing.
        if (!enabled || !m_pushConn)
            return;
        m_pushRelay = std::make_shared<PushRelay>();
        m_pushRelay->service = this;
        m_pushWatcher = new PushWatcher(std::move(m_pushConn), *this, m_firstPushID, m_pushRelay);
        m_pushThread = new PushThread(m_pushWatcher);
        // Has to happen before anything is posted to the watcher, so that its timers and notifier
        // are made on the new thread.
        m_pushWatcher->moveToThread(m_pushThread);
        m_pushThread->start();
    }
    PushWatcher *watcher = m_pushWatcher;
    // Queued even if the thread has only just been started: the call waits until its event loop
    // runs. Several calls arrive in the order they were made.
    QMetaObject::invokeMethod(watcher, [watcher, enabled] { watcher->setWanted(enabled); }, Qt::QueuedConnection);
}

// Cuts the service off from the relay, ends the thread's loop and waits for a limited time. It
// does nothing if no watcher was ever made or it was already stopped.
void SqlCloudService::stopPushWatcher()
{
    const std::lock_guard lock(m_pushMutex);
    if (!m_pushThread)
        return;
    {
        // Done before the thread is asked to end. If the watcher is just posting, this waits for
        // it, and after that it finds no service and posts nothing more, even if its thread goes
        // on for a while.
        const std::lock_guard relayLock(m_pushRelay->mutex);
        m_pushRelay->service = nullptr;
    }
    m_pushThread->quit();
    // True when the thread has ended, and the watcher was then deleted by the thread itself, so
    // only the thread object is left to delete. A thread object that is still running must not be
    // deleted.
    if (m_pushThread->wait(QDeadlineTimer(PushWatcherStopMs))) {
        delete m_pushThread;
    } else {
        // Waiting on a server that does not answer: the thread ends, and lets go of its watcher, once the
        // server answers or the connection breaks; its small object is left behind rather than the caller kept.
        qCWarning(lcCloudPushes) << "the push watcher is still waiting for the server; it is left to end on its own";
    }
    m_pushThread = nullptr;
    m_pushWatcher = nullptr;
}

// Shares.

namespace {

// An otherwise empty result with the given error, for any result type that has an `error` member.
// It keeps the early checks of the share calls to one line each.
template <typename Result> Result failed(const QDError &error)
{
    Result result;
    result.error = error;
    return result;
}

// Draws 128 random bits, filled as four 32-bit numbers, and writes them as 32 hexadecimal digits
// in lower case. normalisedCode accepts this form, so a change of length has to be made in both.
QString newInvitationCode()
{
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

// A code as a person may pass it on (upper case, grouped with spaces or dashes) in the one spelling it was
// made in; none when it cannot be a code at all.
std::optional<QString> normalisedCode(const QString &code)
{
    // A code passed on as eight groups of four capitals with dashes between them comes back as the
    // 32 lower-case digits it was made of. The hash is taken from this spelling, so both sides
    // have to arrive at the same one. Other text is turned away without asking the server.
    QString plain = code.trimmed().toLower();
    plain.remove(QLatin1Char('-'));
    plain.remove(QLatin1Char(' '));
    static const QRegularExpression shape(QStringLiteral("^[0-9a-f]{32}$"));
    if (!shape.match(plain).hasMatch())
        return std::nullopt;
    return plain;
}

// Only this reaches the server: a code read from its tables would let anyone who reads them accept.
QString codeHash(const QString &code)
{
    // The server gets the hash when an invitation is made and again when it is looked up or
    // accepted, so codeHash must give the same answer in all three places. A change to it makes
    // open invitations unfindable.
    return QString::fromLatin1(QCryptographicHash::hash(code.toLatin1(), QCryptographicHash::Sha256).toHex());
}

// A malformed code, an unknown one and one meant for someone else get the same answer, so the
// caller learns nothing about which it was.
QDError invitationNotFound()
{
    return CloudErrors::make(UnknownItem, QStringLiteral("The invitation code is wrong, was used already, or was not "
                                                         "given to this account."));
}

// Lets through the two permissions a guest can hold and gives nothing for any other number, None
// included.
std::optional<ShareParticipant::Permission> participantPermission(qint64 value)
{
    if (value == qint64(ShareParticipant::Permission::ReadOnly))
        return ShareParticipant::Permission::ReadOnly;
    if (value == qint64(ShareParticipant::Permission::ReadWrite))
        return ShareParticipant::Permission::ReadWrite;
    return std::nullopt;
}

// A zone the owner may share: a custom zone of its own private database.
QDError shareableZoneError(const RecordZoneID &zone)
{
    // The owner has to be written as the current user. A zone of another account carries that
    // owner's record name and is refused, and so is a record identifier without any zone.
    if (zone.isNull() || zone.zoneName() == DefaultZoneName || zone.ownerName() != RecordZoneID::CurrentUserOwnerName)
        return CloudErrors::make(InvalidArguments, QStringLiteral("A share is kept in a custom zone of its owner's "
                                                                  "private database, with its root record."));
    return QDError();
}

} // namespace

// Shares are between accounts of one server; the embedded file has none. The share calls ask this
// first and answer that sharing is not supported.
bool SqlCloudService::offersShares() const
{
    return m_dialect == SqlConnection::Dialect::PostgreSQL;
}

// Fills a share record's participant lists from the server's tables, where the present members and
// their status are kept. It returns at once for other records, so callers can pass anything they
// read. False means that the people could not be read and the record must not be handed out.
bool SqlCloudService::fillShareParticipants(Record &record, qint64 zoneRowID, QDError *error)
{
    if (!offersShares() || record.recordType() != ShareRecordType)
        return true;
    QList<SqlRow> rows;
    if (!m_conn->exec(QStringLiteral("SELECT account, user_record_name, role, permission, status FROM "
                                     "cloud_share_people(?)"),
                      {zoneRowID}, &rows, error))
        return false;
    // The five lists grow together, one entry per person, in the form that Share::fromRecord
    // checks and reads.
    QStringList names, userRecordNames;
    QList<qint64> roles, permissions, statuses;
    for (const SqlRow &row : rows) {
        names.append(sqlText(row[0]));
        userRecordNames.append(sqlText(row[1]));
        roles.append(sqlInt(row[2]));
        permissions.append(sqlInt(row[3]));
        statuses.append(sqlInt(row[4]));
    }
    record.setValue(ShareRecordKeys::ParticipantNames, names);
    record.setValue(ShareRecordKeys::ParticipantUserRecordNames, userRecordNames);
    record.setValue(ShareRecordKeys::ParticipantRoles, roles);
    record.setValue(ShareRecordKeys::ParticipantPermissions, permissions);
    record.setValue(ShareRecordKeys::ParticipantStatuses, statuses);
    // Filling in the people is not an edit of the caller's; the marks would otherwise send the
    // lists along with the next save.
    record.clearChangedKeys();
    return true;
}

// Reads a share's record and its people and turns both into a share. The caller holds m_mutex and
// is inside a transaction. The zone's identifier goes into the record as given, so for a shared
// zone it has to carry the owner's record name.
std::optional<Share> SqlCloudService::readShare(const ZoneRow &zone, const QString &recordName, QDError *error)
{
    QList<SqlRow> rows;
    if (!m_conn->exec(QStringLiteral("SELECT record_name, record_type, fields, change_tag FROM cloud_records WHERE "
                                     "zone_id = ? AND record_name = ? AND deleted = 0"),
                      {zone.id, recordName}, &rows, error))
        return std::nullopt;
    // A record of another type under that name counts as no share. queryShares relies on the
    // UnknownItem given here to pass over shares that have gone.
    if (rows.isEmpty() || sqlText(rows.first()[1]) != ShareRecordType) {
        setError(error, CloudErrors::make(UnknownItem, QStringLiteral("The share is gone.")));
        return std::nullopt;
    }
    Record record(ShareRecordType, RecordID(recordName, zone.zoneID));
    record.setRecordChangeTag(sqlText(rows.first()[3]));
    // The plain URL decoder is enough, because saveShare writes only texts and the thumbnail's
    // bytes, and no assets.
    if (!RecordCodec::decodeFields(sqlBytes(rows.first()[2]), record, &RecordCodec::urlAssetDecoder, {}, error) ||
        !fillShareParticipants(record, zone.id, error))
        return std::nullopt;
    return Share::fromRecord(record, error);
}

// Saves the root record and the share's record together and invites the participants who are not
// listed yet. After the transaction the share is read back, so the result shows the people as the
// server has them. The codes of new invitations are in this result and nowhere else, as the server
// gets their hashes only; a caller has to pass them on from here.
ShareResult SqlCloudService::saveShare(const Share &share, const Record &rootRecord, SavePolicy rootSavePolicy)
{
    if (!offersShares())
        return failed<ShareResult>(CloudErrors::sharingNotSupported());
    // Taken as given, without the default zone filled in. A root record without a zone is refused
    // below.
    const RecordZoneID zone = rootRecord.recordID().zoneID();
    if (rootRecord.isNull() || rootRecord.recordType() == ShareRecordType)
        return failed<ShareResult>(CloudErrors::make(InvalidArguments, QStringLiteral("A share needs a root record.")));
    if (const QDError zoneError = shareableZoneError(zone); !zoneError.isNull())
        return failed<ShareResult>(zoneError);
    // A share that was read earlier may be saved again only with the same root and in the same
    // zone; identifiers left empty are filled in here.
    if ((!share.recordID.isNull() && share.recordID.zoneID() != zone) ||
        (!share.rootRecordID.isNull() && share.rootRecordID.recordName() != rootRecord.recordID().recordName()))
        return failed<ShareResult>(CloudErrors::make(InvalidArguments, QStringLiteral("A share is kept in the zone of "
                                                                                      "its root record.")));
    // Someone to invite, with the code made for them. An empty code means that no new invitation
    // came about, for instance because the person is on the list already.
    struct Invitation
    {
        ShareParticipant participant;
        QString code;
    };
    QList<Invitation> invitations;
    for (const ShareParticipant &participant : share.participants) {
        // The owner may be among the participants of a share that was read before, and is not
        // invited to it.
        if (participant.role == ShareParticipant::Role::Owner)
            continue;
        if ((participant.identity.accountName.isEmpty() && participant.identity.userRecordID.isNull()) ||
            !participantPermission(qint64(participant.permission)))
            return failed<ShareResult>(CloudErrors::make(InvalidArguments,
                                                         QStringLiteral("A participant needs an account and a "
                                                                        "permission to read, or to read and write.")));
        invitations.append(Invitation{participant, QString()});
    }
    // A new share gets a name of its own, and an existing one keeps its name, so its record is
    // updated.
    const QString shareName = share.recordID.isNull()
                                  ? QStringLiteral("Share-") + QUuid::createUuid().toString(QUuid::WithoutBraces)
                                  : share.recordID.recordName();
    const QString rootName = rootRecord.recordID().recordName();
    // Only the share's own data is set. The people are left out, since they live in the server's
    // tables and are filled in on reading.
    Record shareRecord(ShareRecordType, RecordID(shareName, zone));
    shareRecord.setRecordChangeTag(share.recordChangeTag);
    shareRecord.setValue(ShareRecordKeys::Title, share.title);
    shareRecord.setValue(ShareRecordKeys::Type, share.type);
    shareRecord.setValue(ShareRecordKeys::Thumbnail, share.thumbnail.isEmpty() ? FieldValue() : FieldValue(share.thumbnail));
    shareRecord.setValue(ShareRecordKeys::RootRecordName, rootName);

    ModifyRecordsRequest request;
    request.database = DatabaseScope::Private;
    // Both go into one custom zone, where a request is taken all or none: there is no root without
    // its share, and no share without its root.
    request.recordsToSave = {rootRecord, shareRecord};
    request.savePolicy = rootSavePolicy;
    // In the transaction of the two records: the share's own row, then every participant it did not list
    // yet, invited under a new code. Those it listed keep their status.
    const auto shareStep = [&](const ZoneRow &row, QDError *e) {
        if (!m_conn->exec(QStringLiteral("SELECT cloud_share_save(?, ?, ?)"), {row.id, shareName, rootName}, e))
            return false;
        QList<SqlRow> people;
        if (!m_conn->exec(QStringLiteral("SELECT account, user_record_name FROM cloud_share_people(?)"), {row.id},
                          &people, e))
            return false;
        // The prefixes keep the two kinds of name apart, so an account that happens to be called
        // like someone's user record name is not mistaken for that person.
        QSet<QString> listed;
        for (const SqlRow &person : people) {
            listed.insert(QStringLiteral("a:") + sqlText(person[0]));
            listed.insert(QStringLiteral("u:") + sqlText(person[1]));
        }
        for (Invitation &invitation : invitations) {
            // The step may run again after a deadlock, and a code from the first run was never
            // committed.
            invitation.code.clear();
            const UserIdentity &who = invitation.participant.identity;
            // The account name decides if there is one; the user record name is used only when the
            // account name is empty.
            if ((!who.accountName.isEmpty() && listed.contains(QStringLiteral("a:") + who.accountName)) ||
                (who.accountName.isEmpty() && listed.contains(QStringLiteral("u:") + who.userRecordID.recordName())))
                continue;
            const QString code = newInvitationCode();
            QList<SqlRow> answer;
            if (!m_conn->exec(QStringLiteral("SELECT user_record_name, status FROM cloud_share_invite(?, ?, ?, ?, ?, ?)"),
                              {row.id, shareName, who.accountName, who.userRecordID.recordName(),
                               qint64(invitation.participant.permission), codeHash(code)},
                              &answer, e))
                return false;
            // A new code counts only if the person's status is now Invited. The user record name
            // comes from the answer, because the caller may have given just an account name and
            // the code is matched by that name below.
            if (sqlInt(answer.value(0).value(1)) == qint64(ShareParticipant::Status::Invited)) {
                invitation.code = code;
                invitation.participant.identity.userRecordID = RecordID(sqlText(answer.value(0).value(0)));
            }
        }
        return true;
    };
    // No operation identifier is passed, so saving a share is not a long-lived operation.
    const ModifyRecordsResult saved = runModifyWith(request, QString(), shareStep);
    if (!saved.error.isNull()) {
        // The root record's own trouble (a conflict, a missing zone) says most; the share's otherwise.
        const RecordErrors items = CloudErrors::recordErrors(saved.error);
        // Looks at the root first and then at the share, and passes over BatchRequestFailed, which
        // only says that the other record failed. If nothing else is found, the partial error is
        // returned as it is.
        for (const RecordID &id : {rootRecord.recordID(), shareRecord.recordID()}) {
            for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
                if (it.key().recordName() == id.recordName() && !CloudErrors::isCloudError(it.value(), BatchRequestFailed))
                    return failed<ShareResult>(it.value());
            }
        }
        return failed<ShareResult>(saved.error);
    }
    ShareResult result;
    for (const Record &record : saved.savedRecords) {
        if (record.recordID().recordName() == rootName)
            result.rootRecord = record;
    }
    // Taken anew, because runModifyWith has released the lock. Between the two transactions
    // another client may change the share, and the result then shows the newer state.
    QMutexLocker lock(&m_mutex);
    inRead(
        [&](QDError *e) {
            QDError failure;
            const std::optional<ZoneRow> row = findZone(DatabaseScope::Private, zone, false, &failure);
            if (!row)
                return setError(e, failure.isNull() ? CloudErrors::make(ZoneNotFound) : failure);
            const std::optional<Share> read = readShare(*row, shareName, e);
            if (!read)
                return false;
            result.share = *read;
            return true;
        },
        &result.error);
    for (const Invitation &invitation : std::as_const(invitations)) {
        if (invitation.code.isEmpty())
            continue;
        // Puts each new code with its person by user record name. People who were on the list
        // before have no code in the result.
        for (ShareParticipant &participant : result.share.participants) {
            if (participant.identity.userRecordID.recordName() == invitation.participant.identity.userRecordID.recordName())
                participant.invitationCode = invitation.code;
        }
    }
    return result;
}

// Lists the shares the account has made, or those it has accepted, depending on the database asked
// for. Each one is read in full, with its people.
SharesResult SqlCloudService::queryShares(DatabaseScope database)
{
    if (!offersShares())
        return failed<SharesResult>(CloudErrors::sharingNotSupported());
    SharesResult result;
    if (database == DatabaseScope::Public)
        return result; // the public database holds no shares
    QMutexLocker lock(&m_mutex);
    inRead(
        [&](QDError *e) {
            QList<SqlRow> rows;
            if (!m_conn->exec(QStringLiteral("SELECT zone_id, zone_name, zone_owner_name, owner_record_name, record_name, "
                                             "user_deleted, owner, permission FROM cloud_share_list(?)"),
                              {qint64(database)}, &rows, e))
                return false;
            for (const SqlRow &row : rows) {
                if (sqlInt(row[5]) != 0)
                    continue;
                ZoneRow zone;
                zone.id = sqlInt(row[0]);
                // A private zone keeps the owner name it was saved under, while a shared one is
                // named by the owner's user record name. findSharedZone looks zones up by that
                // same name.
                zone.zoneID = database == DatabaseScope::Private ? RecordZoneID(sqlText(row[1]), sqlText(row[2]))
                                                                 : RecordZoneID(sqlText(row[1]), sqlText(row[3]));
                zone.account = sqlText(row[6]);
                zone.permission = int(sqlInt(row[7]));
                QDError failure;
                const std::optional<Share> share = readShare(zone, sqlText(row[4]), &failure);
                // A share that went away between the list and the read is left out; any other
                // error ends the call.
                if (share)
                    result.shares.append(*share);
                else if (!CloudErrors::isCloudError(failure, UnknownItem))
                    return setError(e, failure);
            }
            return true;
        },
        &result.error);
    if (!result.error.isNull())
        result.shares.clear();
    return result;
}

// Shows what an invitation is for without accepting it. Nothing is changed, so the code stays good
// for acceptShare, which takes it from the metadata returned here.
ShareMetadataResult SqlCloudService::fetchShareMetadata(const QString &invitationCode)
{
    if (!offersShares())
        return failed<ShareMetadataResult>(CloudErrors::sharingNotSupported());
    const std::optional<QString> code = normalisedCode(invitationCode);
    if (!code)
        return failed<ShareMetadataResult>(invitationNotFound());
    ShareMetadataResult result;
    QMutexLocker lock(&m_mutex);
    inRead(
        [&](QDError *e) {
            QList<SqlRow> rows;
            if (!m_conn->exec(QStringLiteral("SELECT zone_id, owner, owner_record_name, zone_name, record_name, "
                                             "root_record_name, permission, status, fields, change_tag FROM "
                                             "cloud_share_invitation(?)"),
                              {codeHash(*code)}, &rows, e))
                return false;
            if (rows.isEmpty())
                return setError(e, invitationNotFound());
            QList<SqlRow> mine;
            if (!m_conn->exec(QStringLiteral("SELECT user_record_name FROM cloud_accounts WHERE account = ?"), {m_account},
                              &mine, e))
                return false;
            // The row holds what a person with the code may see. The zone is named by the owner's
            // record name, as the account will know it after accepting.
            const SqlRow &row = rows.first();
            const RecordZoneID zone(sqlText(row[3]), sqlText(row[2]));
            Record record(ShareRecordType, RecordID(sqlText(row[4]), zone));
            record.setRecordChangeTag(sqlText(row[9]));
            if (!sqlIsNull(row[8]) &&
                !RecordCodec::decodeFields(sqlBytes(row[8]), record, &RecordCodec::urlAssetDecoder, {}, e))
                return false;
            // Before it accepts, the account learns of the share's people only the owner and itself.
            ShareParticipant owner;
            owner.identity = UserIdentity{sqlText(row[1]), RecordID(sqlText(row[2]))};
            owner.role = ShareParticipant::Role::Owner;
            owner.permission = ShareParticipant::Permission::ReadWrite;
            owner.status = ShareParticipant::Status::Accepted;
            ShareParticipant me;
            me.identity = UserIdentity{m_account, RecordID(sqlText(mine.value(0).value(0)))};
            me.role = ShareParticipant::Role::PrivateUser;
            // A number that is no permission for a guest becomes None, so no right is shown that
            // was not given.
            me.permission = participantPermission(sqlInt(row[6])).value_or(ShareParticipant::Permission::None);
            me.status = ShareParticipant::Status::Invited;
            // Called for the share's own data. The stored fields carry no participant lists, as
            // saveShare writes none, and the two people above are put in afterwards.
            const std::optional<Share> share = Share::fromRecord(record, e);
            if (!share)
                return false;
            ShareMetadata &metadata = result.metadata;
            metadata.share = *share;
            metadata.share.participants = {owner, me};
            metadata.rootRecordID = RecordID(sqlText(row[5]), zone);
            metadata.share.rootRecordID = metadata.rootRecordID;
            metadata.owner = owner.identity;
            metadata.participantRole = me.role;
            metadata.participantPermission = me.permission;
            metadata.participantStatus = me.status;
            metadata.invitationCode = *code;
            return true;
        },
        &result.error);
    // Drops metadata that may be partly filled when an error is returned.
    if (!result.error.isNull())
        result.metadata = ShareMetadata();
    return result;
}

// Accepts the invitation on the server and then reads the share as a member sees it, in one
// transaction. If the share cannot be read, the acceptance is rolled back and the code can be used
// again.
ShareResult SqlCloudService::acceptShare(const ShareMetadata &metadata)
{
    if (!offersShares())
        return failed<ShareResult>(CloudErrors::sharingNotSupported());
    const std::optional<QString> code = normalisedCode(metadata.invitationCode);
    if (!code)
        return failed<ShareResult>(invitationNotFound());
    ShareResult result;
    QMutexLocker lock(&m_mutex);
    inWrite(
        [&](QDError *e) {
            QList<SqlRow> rows;
            QDError failure;
            // The server's own error for an unknown code is replaced by the common wording; other
            // failures, such as a lost connection, pass through unchanged.
            if (!m_conn->exec(QStringLiteral("SELECT cloud_share_accept(?)"), {codeHash(*code)}, &rows, &failure))
                return setError(e, CloudErrors::isCloudError(failure, UnknownItem) ? invitationNotFound() : failure);
            const qint64 zoneRowID = sqlInt(rows.value(0).value(0));
            QList<SqlRow> zones;
            // Asks for the zone through the list of accepted shares, where it appears only once
            // the statement before has taken effect.
            if (!m_conn->exec(QStringLiteral("SELECT zone_name, owner_record_name, record_name, owner, permission FROM "
                                             "cloud_share_list(3) WHERE zone_id = ?"),
                              {zoneRowID}, &zones, e))
                return false;
            if (zones.isEmpty())
                return setError(e, invitationNotFound());
            ZoneRow zone;
            zone.id = zoneRowID;
            zone.zoneID = RecordZoneID(sqlText(zones.first()[0]), sqlText(zones.first()[1]));
            zone.account = sqlText(zones.first()[3]);
            zone.permission = int(sqlInt(zones.first()[4]));
            const std::optional<Share> share = readShare(zone, sqlText(zones.first()[2]), e);
            if (!share)
                return false;
            result.share = *share;
            return true;
        },
        &result.error);
    if (!result.error.isNull())
        result.share = Share();
    return result;
}

// The frame for changing the people of an existing share: it locks the owner's zone, lets `change`
// do its part, and reads the share back in the same transaction. `change` may run more than once,
// so it must set anew whatever it hands out through captured variables.
ShareResult SqlCloudService::changeParticipant(const RecordID &shareRecordID,
                                               const std::function<bool(const ZoneRow &, QDError *)> &change)
{
    if (!offersShares())
        return failed<ShareResult>(CloudErrors::sharingNotSupported());
    if (const QDError zoneError = shareableZoneError(shareRecordID.zoneID()); !zoneError.isNull())
        return failed<ShareResult>(zoneError);
    ShareResult result;
    QMutexLocker lock(&m_mutex);
    inWrite(
        [&](QDError *e) {
            QDError failure;
            const std::optional<ZoneRow> row = findZone(DatabaseScope::Private, shareRecordID.zoneID(), true, &failure);
            // The failed lookup is tested first in the choice of error, since an empty row alone
            // does not tell a failure from a missing zone.
            if (!row || row->userDeleted)
                return setError(e, !failure.isNull() ? failure
                                   : row            ? CloudErrors::make(UserDeletedZone)
                                                    : CloudErrors::make(ZoneNotFound));
            if (!change(*row, e))
                return false;
            // Also shows whether the share is still there: if its record is gone, the read fails
            // and the change is rolled back.
            const std::optional<Share> share = readShare(*row, shareRecordID.recordName(), e);
            if (!share)
                return false;
            result.share = *share;
            return true;
        },
        &result.error);
    if (!result.error.isNull())
        result.share = Share();
    return result;
}

ShareResult SqlCloudService::addShareParticipant(const RecordID &shareRecordID, const UserIdentity &participant,
                                                 ShareParticipant::Permission permission)
{
    // Without sharing the check is passed over, so that changeParticipant can answer that sharing
    // is not supported and the caller is not sent looking for a mistake in its arguments.
    if (offersShares() && ((participant.accountName.isEmpty() && participant.userRecordID.isNull()) ||
                           !participantPermission(qint64(permission))))
        return failed<ShareResult>(CloudErrors::make(InvalidArguments,
                                                     QStringLiteral("A participant needs an account and a permission "
                                                                    "to read, or to read and write.")));
    QString code;
    QString invited;
    ShareResult result = changeParticipant(shareRecordID, [&](const ZoneRow &row, QDError *e) {
        // Made inside the step, so a repeated run invites with a fresh code and the variable holds
        // the one that was committed.
        code = newInvitationCode();
        QList<SqlRow> answer;
        if (!m_conn->exec(QStringLiteral("SELECT user_record_name, status FROM cloud_share_invite(?, ?, ?, ?, ?, ?)"),
                          {row.id, shareRecordID.recordName(), participant.accountName,
                           participant.userRecordID.recordName(), qint64(permission), codeHash(code)},
                          &answer, e))
            return false;
        invited = sqlText(answer.value(0).value(0));
        // A person who has accepted already is not Invited, so the code is cleared and none is
        // handed out.
        if (sqlInt(answer.value(0).value(1)) != qint64(ShareParticipant::Status::Invited))
            code.clear();
        return true;
    });
    // The code goes to the entry the server named in its answer, which also works when the caller
    // gave only an account name.
    if (result.error.isNull() && !code.isEmpty()) {
        for (ShareParticipant &entry : result.share.participants) {
            if (entry.identity.userRecordID.recordName() == invited)
                entry.invitationCode = code;
        }
    }
    return result;
}

ShareResult SqlCloudService::removeShareParticipant(const RecordID &shareRecordID, const RecordID &userRecordID)
{
    // The user is identified by record name alone, so an identifier with or without a zone will
    // do.
    return changeParticipant(shareRecordID, [&](const ZoneRow &row, QDError *e) {
        return m_conn->exec(QStringLiteral("SELECT cloud_share_remove(?, ?, ?)"),
                            {row.id, shareRecordID.recordName(), userRecordID.recordName()}, e);
    });
}

// Finds the user record name of an account, so that it can be invited. An unknown name gives an
// error and not an empty identity.
UserIdentityResult SqlCloudService::lookUpAccount(const QString &accountName)
{
    if (!offersShares())
        return failed<UserIdentityResult>(CloudErrors::sharingNotSupported());
    UserIdentityResult result;
    QMutexLocker lock(&m_mutex);
    inRead(
        [&](QDError *e) {
            QList<SqlRow> rows;
            if (!m_conn->exec(QStringLiteral("SELECT cloud_account_lookup(?)"), {accountName}, &rows, e))
                return false;
            // An empty account name is refused whatever the server answers.
            const QString name = sqlText(rows.value(0).value(0));
            if (accountName.isEmpty() || name.isEmpty())
                return setError(e, CloudErrors::make(UnknownItem,
                                                     QStringLiteral("There is no account \"%1\".").arg(accountName)));
            result.identity = UserIdentity{accountName, RecordID(name)};
            return true;
        },
        &result.error);
    return result;
}

} // namespace platform::cloud
