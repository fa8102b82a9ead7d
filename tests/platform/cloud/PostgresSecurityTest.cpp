#include "PostgresTestCluster.h"

#include "platform/cloud/CloudError.h"
#include "platform/cloud/CloudSchema.h"
#include "platform/cloud/CloudServiceFactory.h"
#include "platform/cloud/PostgresConnection.h"
#include "platform/cloud/PostgresKeyValueBacking.h"
#include "platform/cloud/RecordCodec.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QSet>
#include <QFile>
#include <QUrl>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/select.h>

using namespace platform::cloud;
using platform::core::QDError;

namespace quendel::test {
namespace {

// The grants and policies of the first server schema, which checked each row's account but not its zone,
// let public zones and assets be changed by all and let an account set its own used bytes.
const char *const FirstServerSecurity = R"SQL(
DO $$ BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quendel_cloud_accounts') THEN
        CREATE ROLE quendel_cloud_accounts NOLOGIN;
    END IF;
END $$;
REVOKE ALL ON ALL TABLES IN SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO quendel_cloud_accounts;
GRANT SELECT ON cloud_meta TO quendel_cloud_accounts;
GRANT SELECT, UPDATE (used_bytes) ON cloud_accounts TO quendel_cloud_accounts;
GRANT SELECT, INSERT, UPDATE, DELETE ON cloud_zones, cloud_records, cloud_assets, cloud_subscriptions,
    cloud_pushes, cloud_operations TO quendel_cloud_accounts;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO quendel_cloud_accounts;
ALTER TABLE cloud_accounts ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_zones ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_records ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_assets ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_subscriptions ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_pushes ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_operations ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS own_account ON cloud_accounts;
CREATE POLICY own_account ON cloud_accounts USING (account = current_user);
DROP POLICY IF EXISTS own_zones ON cloud_zones;
CREATE POLICY own_zones ON cloud_zones USING (account = current_user OR account = '')
    WITH CHECK (account = current_user OR account = '');
DROP POLICY IF EXISTS read_records ON cloud_records;
CREATE POLICY read_records ON cloud_records FOR SELECT USING (account = current_user OR account = '');
DROP POLICY IF EXISTS insert_records ON cloud_records;
CREATE POLICY insert_records ON cloud_records FOR INSERT
    WITH CHECK (account = current_user OR (account = '' AND creator = current_user));
DROP POLICY IF EXISTS update_records ON cloud_records;
CREATE POLICY update_records ON cloud_records FOR UPDATE
    USING (account = current_user OR (account = '' AND creator = current_user))
    WITH CHECK (account = current_user OR (account = '' AND creator = current_user));
DROP POLICY IF EXISTS delete_records ON cloud_records;
CREATE POLICY delete_records ON cloud_records FOR DELETE
    USING (account = current_user OR (account = '' AND creator = current_user));
DROP POLICY IF EXISTS own_assets ON cloud_assets;
CREATE POLICY own_assets ON cloud_assets USING (account = current_user OR account = '')
    WITH CHECK (account = current_user OR account = '');
DROP POLICY IF EXISTS own_subscriptions ON cloud_subscriptions;
CREATE POLICY own_subscriptions ON cloud_subscriptions USING (account = current_user)
    WITH CHECK (account = current_user);
DROP POLICY IF EXISTS own_pushes ON cloud_pushes;
CREATE POLICY own_pushes ON cloud_pushes USING (account = current_user) WITH CHECK (account = current_user);
DROP POLICY IF EXISTS own_operations ON cloud_operations;
CREATE POLICY own_operations ON cloud_operations USING (account = current_user)
    WITH CHECK (account = current_user);
)SQL";

// The administrator's count of rows.
qint64 adminCount(PostgresConnection &admin, const QString &sql)
{
    QList<SqlRow> rows;
    QDError error;
    EXPECT_TRUE(admin.exec(sql, {}, &rows, &error)) << error.toString().toStdString();
    return rows.isEmpty() ? -1 : sqlInt(rows.first().value(0));
}

// One account must never reach another's rows on a shared server, whatever statements it sends.
class PostgresSecurity : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QUENDEL_TAKE_POSTGRES_CLUSTER(m_cluster);
        static int round = 0;
        ++round;
        m_alice = QStringLiteral("sec_alice_%1").arg(round);
        m_bob = QStringLiteral("sec_bob_%1").arg(round);
        SqlCloudService::Options options;
        options.assetCacheFolder = m_dir.filePath(QStringLiteral("cache"));
        QDError error;
        m_aliceService = CloudServiceFactory::openBacking(m_cluster->accountURL(m_alice, QStringLiteral("alice-pw")),
                                                          options, &error);
        ASSERT_TRUE(m_aliceService) << error.toString().toStdString();
        const RecordZoneID zone(QStringLiteral("Data"));
        ASSERT_TRUE(m_aliceService->saveZones(DatabaseScope::Private, {zone}).error.isNull());
        Record record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.Secret"), zone));
        record.setValue(QStringLiteral("note"), QStringLiteral("alice only"));
        ModifyRecordsRequest request;
        request.recordsToSave = {record};
        ASSERT_TRUE(m_aliceService->modifyRecords(request).error.isNull());
        m_bobURL = m_cluster->accountURL(m_bob, QStringLiteral("bob-pw"));
        m_bobConnection = PostgresConnection::open(m_bobURL, &error);
        ASSERT_TRUE(m_bobConnection) << error.toString().toStdString();
        m_admin = PostgresConnection::open(m_cluster->adminURL(), &error);
        ASSERT_TRUE(m_admin) << error.toString().toStdString();
    }

    // What alice made besides her private record: a public record with an asset, as any account may. Each
    // test's alice names hers after herself: the name of another test's record is not hers to take.
    RecordID noticeID() const { return RecordID(QStringLiteral("Notice.") + m_alice); }
    void makePublicRecord()
    {
        QFile file(m_dir.filePath(QStringLiteral("picture.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(300, 'p'));
        file.close();
        Record notice(QStringLiteral("Notice"), noticeID());
        notice.setValue(QStringLiteral("text"), QStringLiteral("from alice"));
        notice.setValue(QStringLiteral("picture"), Asset(QUrl::fromLocalFile(file.fileName())));
        ModifyRecordsRequest request;
        request.database = DatabaseScope::Public;
        request.recordsToSave = {notice};
        const ModifyRecordsResult saved = m_aliceService->modifyRecords(request);
        ASSERT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
    }

    // bob's own zone and record, made through the service as his client would.
    std::shared_ptr<SqlCloudService> openBob()
    {
        SqlCloudService::Options options;
        options.assetCacheFolder = m_dir.filePath(QStringLiteral("bob-cache"));
        QDError error;
        auto bob = CloudServiceFactory::openBacking(m_bobURL, options, &error);
        EXPECT_TRUE(bob) << error.toString().toStdString();
        if (!bob)
            return bob;
        const RecordZoneID zone(QStringLiteral("Mine"));
        EXPECT_TRUE(bob->saveZones(DatabaseScope::Private, {zone}).error.isNull());
        Record record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.Bob"), zone));
        record.setValue(QStringLiteral("note"), QStringLiteral("injected by bob"));
        ModifyRecordsRequest request;
        request.recordsToSave = {record};
        EXPECT_TRUE(bob->modifyRecords(request).error.isNull());
        return bob;
    }

    // The administrator's view, where a test needs to know what the attacker would guess.
    qint64 adminInt(const QString &sql, const QList<SqlValue> &params = {})
    {
        QList<SqlRow> rows;
        QDError error;
        EXPECT_TRUE(m_admin->exec(sql, params, &rows, &error)) << error.toString().toStdString();
        return rows.isEmpty() ? -1 : sqlInt(rows.first().value(0));
    }

    qint64 zoneID(const QString &account, int database, const QString &zone)
    {
        return adminInt(QStringLiteral("SELECT zone_id FROM cloud_zones WHERE account = ? AND db = ? AND zone_name = ?"),
                        {account, qint64(database), zone});
    }

    QByteArray bobsFields()
    {
        QList<SqlRow> rows;
        QDError error;
        EXPECT_TRUE(m_bobConnection->exec(QStringLiteral("SELECT fields FROM cloud_records WHERE record_name = "
                                                         "'Person.Bob'"),
                                          {}, &rows, &error));
        return rows.isEmpty() ? QByteArray() : sqlBytes(rows.first().value(0));
    }

    // One statement sent by bob; a refusal is an error or a statement that touched no row.
    struct Attempt
    {
        bool refused = false;
        QDError error;
    };
    Attempt tryAsBob(const QString &sql, const QList<SqlValue> &params)
    {
        Attempt attempt;
        QList<SqlRow> rows;
        const bool ok = m_bobConnection->exec(sql, params, &rows, &attempt.error);
        attempt.refused = !ok || rows.isEmpty();
        return attempt;
    }

    // A row as the service would write it into one of the account's zones: numbered after the zone's last
    // change (the highest next number of the zones the account sees, as its zones here are few).
    static QString insertRecord(const QString &tail = QString())
    {
        return QStringLiteral("INSERT INTO cloud_records (zone_id, record_name, account, creator, record_type, fields, "
                              "change_tag, change_seq, created_ms, modified_ms, size_bytes, deleted) VALUES (?, ?, ?, "
                              "?, 'Person', ?, 'x-1', (SELECT COALESCE(MAX(z.next_seq), 1) FROM cloud_zones z), 0, 0, ?, 0)") +
               tail + QStringLiteral(" RETURNING 1");
    }

    qint64 count(const QString &sql, const QList<SqlValue> &params = {})
    {
        QList<SqlRow> rows;
        QDError error;
        EXPECT_TRUE(m_bobConnection->exec(sql, params, &rows, &error)) << error.toString().toStdString();
        return rows.isEmpty() ? -1 : sqlInt(rows.first().value(0));
    }

    QTemporaryDir m_dir;
    PostgresTestCluster *m_cluster = nullptr;
    QString m_alice, m_bob, m_bobURL;
    std::shared_ptr<SqlCloudService> m_aliceService;
    std::unique_ptr<PostgresConnection> m_bobConnection;
    std::unique_ptr<PostgresConnection> m_admin;
};

// Rows put into alice's zone by another account would show up in her fetches, or keep her from saving
// those names; each way in is refused.
TEST_F(PostgresSecurity, AnotherAccountCannotWriteIntoAZoneItDoesNotOwn)
{
    auto bobService = openBob();
    ASSERT_TRUE(bobService);
    const QByteArray fields = bobsFields();
    ASSERT_FALSE(fields.isEmpty());
    const qint64 size = fields.size();
    const qint64 aliceZone = zoneID(m_alice, 2, QStringLiteral("Data"));
    const qint64 bobZone = zoneID(m_bob, 2, QStringLiteral("Mine"));
    ASSERT_GT(aliceZone, 0);
    const QString bobName = m_bob;
    const struct
    {
        const char *what;
        QString sql;
        QList<SqlValue> params;
    } attempts[] = {
        {"a public-looking row in her private zone", insertRecord(),
         {aliceZone, QStringLiteral("Person.Injected"), QStringLiteral(""), bobName, fields, size}},
        {"his own row claiming a name in her zone", insertRecord(),
         {aliceZone, QStringLiteral("Person.NoSuch"), bobName, bobName, fields, size}},
        {"a claim that takes over her row on conflict",
         insertRecord(QStringLiteral(" ON CONFLICT (zone_id, record_name) DO UPDATE SET fields = excluded.fields")),
         {aliceZone, QStringLiteral("Person.Secret"), bobName, bobName, fields, size}},
        {"his record moved into her zone",
         QStringLiteral("UPDATE cloud_records SET zone_id = ? WHERE zone_id = ? RETURNING 1"), {aliceZone, bobZone}},
        {"her zone's sequence moved", QStringLiteral("SELECT cloud_zone_advance(?, 1, 2)"), {aliceZone}},
        {"her zone marked deleted", QStringLiteral("SELECT cloud_zone_mark_deleted(?, 'x')"), {aliceZone}},
        {"her zone's changes forgotten", QStringLiteral("SELECT cloud_zone_compact(?)"), {aliceZone}},
        {"her zone locked", QStringLiteral("SELECT cloud_zone_lock(?, 2, 'Data', ?)"),
         {m_alice, RecordZoneID::CurrentUserOwnerName}},
        {"her zone's bookkeeping written directly",
         QStringLiteral("UPDATE cloud_zones SET next_seq = 1 WHERE zone_id = ? RETURNING 1"), {aliceZone}},
        {"a zone made with a sequence of its own",
         QStringLiteral("INSERT INTO cloud_zones (account, db, zone_name, owner_name, incarnation, next_seq) VALUES (?, "
                        "1, 'Odd', 'o', 'i', 4611686018427387904) RETURNING 1"),
         {bobName}},
    };
    for (const auto &attempt : attempts) {
        const Attempt result = tryAsBob(attempt.sql, attempt.params);
        EXPECT_TRUE(result.refused) << attempt.what;
    }

    // alice sees her own record only, however she asks, and may save the name he tried to claim.
    const RecordZoneID zone(QStringLiteral("Data"));
    const ZoneChangesResult changes = m_aliceService->fetchZoneChanges(DatabaseScope::Private, zone, ChangeToken());
    ASSERT_TRUE(changes.error.isNull()) << changes.error.toString().toStdString();
    ASSERT_EQ(changes.changedRecords.size(), 1);
    EXPECT_EQ(changes.changedRecords.first().recordID().recordName(), QStringLiteral("Person.Secret"));
    QueryRequest query;
    query.recordType = QStringLiteral("Person");
    query.zoneID = zone;
    const QueryResult found = m_aliceService->query(query);
    ASSERT_TRUE(found.error.isNull()) << found.error.toString().toStdString();
    EXPECT_EQ(found.records.size(), 1);
    Record claimed(QStringLiteral("Person"), RecordID(QStringLiteral("Person.NoSuch"), zone));
    ModifyRecordsRequest save;
    save.recordsToSave = {claimed};
    const ModifyRecordsResult saved = m_aliceService->modifyRecords(save);
    EXPECT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
}

// A refused row must not tell whether the name is taken in the other account's zone.
TEST_F(PostgresSecurity, ARefusedRowSaysNothingAboutWhichNamesExist)
{
    auto bob = openBob();
    ASSERT_TRUE(bob);
    const QByteArray fields = bobsFields();
    const qint64 aliceZone = zoneID(m_alice, 2, QStringLiteral("Data"));
    for (const QString &tail : {QString(), QStringLiteral(" ON CONFLICT DO NOTHING"),
                                QStringLiteral(" ON CONFLICT (zone_id, record_name) DO UPDATE SET fields = excluded.fields")}) {
        const auto attempt = [&](const QString &name) {
            return tryAsBob(insertRecord(tail), {aliceZone, name, m_bob, m_bob, fields, qint64(fields.size())});
        };
        const Attempt existing = attempt(QStringLiteral("Person.Secret"));
        const Attempt missing = attempt(QStringLiteral("Person.Missing"));
        EXPECT_TRUE(existing.refused && missing.refused) << tail.toStdString();
        EXPECT_EQ(existing.error.code(), missing.error.code()) << tail.toStdString();
        EXPECT_EQ(existing.error.toString(), missing.error.toString()) << tail.toStdString();
    }
}

// The public database belongs to every account: none may hide, remove or spoil what another put there.
TEST_F(PostgresSecurity, PublicZonesAndAssetsStayAsTheirMakersLeftThem)
{
    makePublicRecord();
    auto bob = openBob();
    ASSERT_TRUE(bob);
    const QString sha = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(300, 'p'), QCryptographicHash::Sha256).toHex());
    const QString otherSha = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray("not yet uploaded"), QCryptographicHash::Sha256).toHex());
    const struct
    {
        const char *what;
        QString sql;
        QList<SqlValue> params;
    } attempts[] = {
        {"public zones marked deleted",
         QStringLiteral("UPDATE cloud_zones SET user_deleted = 1, incarnation = 'x' WHERE account = '' RETURNING 1"), {}},
        {"public zones removed", QStringLiteral("DELETE FROM cloud_zones WHERE account = '' RETURNING 1"), {}},
        {"public zone marked deleted through the service's function",
         QStringLiteral("SELECT cloud_zone_mark_deleted(zone_id, 'x') FROM cloud_zones WHERE account = ''"), {}},
        {"public zone compacted", QStringLiteral("SELECT cloud_zone_compact(zone_id) FROM cloud_zones WHERE account = ''"), {}},
        {"a public record of hers changed",
         QStringLiteral("UPDATE cloud_records SET fields = NULL, size_bytes = 0 WHERE account = '' RETURNING 1"), {}},
        {"a public record of hers removed", QStringLiteral("DELETE FROM cloud_records WHERE account = '' RETURNING 1"), {}},
        {"a public asset changed", QStringLiteral("UPDATE cloud_assets SET content = '\x00' WHERE account = '' RETURNING 1"),
         {}},
        {"a public asset removed", QStringLiteral("DELETE FROM cloud_assets WHERE account = '' RETURNING 1"), {}},
        {"a public asset put up under another content's name",
         QStringLiteral("INSERT INTO cloud_assets (account, sha256, content, size_bytes) VALUES ('', ?, ?, 4) RETURNING 1"),
         {otherSha, QByteArray("junk")}},
    };
    for (const auto &attempt : attempts)
        EXPECT_TRUE(tryAsBob(attempt.sql, attempt.params).refused) << attempt.what;
    // Through the service too, a public zone is not his to remove.
    const ZonesResult removed = bob->deleteZones(DatabaseScope::Public, {RecordZoneID(QStringLiteral("Z"))});
    EXPECT_EQ(CloudErrors::zoneErrors(removed.error).value(RecordZoneID(QStringLiteral("Z"))).code(), PermissionFailure);
    QDError error;
    EXPECT_FALSE(bob->deleteZoneByUser(DatabaseScope::Public, RecordZoneID(DefaultZoneName), &error));

    // She still reads her notice with its picture.
    const FetchRecordsResult fetched =
        m_aliceService->fetchRecords(DatabaseScope::Public, {noticeID()});
    ASSERT_TRUE(fetched.error.isNull()) << fetched.error.toString().toStdString();
    ASSERT_EQ(fetched.records.size(), 1);
    EXPECT_EQ(fetched.records.first().value(QStringLiteral("text")).toString(), QStringLiteral("from alice"));
    QFile picture(fetched.records.first().value(QStringLiteral("picture")).toAsset().localFilePath());
    ASSERT_TRUE(picture.open(QIODevice::ReadOnly));
    EXPECT_EQ(picture.readAll(), QByteArray(300, 'p'));
    EXPECT_EQ(adminInt(QStringLiteral("SELECT COUNT(*) FROM cloud_assets WHERE sha256 = ?"), {sha}), 1);
}

// A public record tells of its maker's devices (system, versions, how many contacts): on a shared server no
// other account reads it, neither through the service nor with statements of its own.
TEST_F(PostgresSecurity, APublicRecordIsReadByItsMakerOnly)
{
    makePublicRecord();
    auto bob = openBob();
    ASSERT_TRUE(bob);
    const RecordID notice = noticeID();

    const FetchRecordsResult byBob = bob->fetchRecords(DatabaseScope::Public, {notice});
    EXPECT_TRUE(byBob.records.isEmpty());
    EXPECT_EQ(CloudErrors::recordErrors(byBob.error).value(notice).code(), UnknownItem);
    QueryRequest query;
    query.database = DatabaseScope::Public;
    query.zoneID = RecordZoneID(DefaultZoneName);
    query.recordType = QStringLiteral("Notice");
    const QueryResult queried = bob->query(query);
    EXPECT_TRUE(queried.records.isEmpty()) << queried.error.toString().toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM cloud_records WHERE account = ''")), 0);

    // His own public record is his to read, and hers stays hers.
    Record own(QStringLiteral("Notice"), RecordID(QStringLiteral("Notice.") + m_bob));
    own.setValue(QStringLiteral("text"), QStringLiteral("from bob"));
    ModifyRecordsRequest request;
    request.database = DatabaseScope::Public;
    request.recordsToSave = {own};
    ASSERT_TRUE(bob->modifyRecords(request).error.isNull());
    const FetchRecordsResult ownFetched = bob->fetchRecords(DatabaseScope::Public, {own.recordID()});
    ASSERT_EQ(ownFetched.records.size(), 1);
    EXPECT_EQ(ownFetched.records.first().value(QStringLiteral("text")).toString(), QStringLiteral("from bob"));
    const FetchRecordsResult byAlice = m_aliceService->fetchRecords(DatabaseScope::Public, {own.recordID()});
    EXPECT_TRUE(byAlice.records.isEmpty());
    const FetchRecordsResult hers = m_aliceService->fetchRecords(DatabaseScope::Public, {notice});
    ASSERT_EQ(hers.records.size(), 1);
    EXPECT_EQ(hers.records.first().value(QStringLiteral("text")).toString(), QStringLiteral("from alice"));
}

// An account's used bytes are the server's count of its rows; neither they nor the limit are the
// account's to change, and the limit holds even for rows written without the service.
TEST_F(PostgresSecurity, UsedBytesAndTheQuotaAreKeptByTheServer)
{
    auto bob = openBob();
    ASSERT_TRUE(bob);
    const QByteArray fields = bobsFields();
    const qint64 bobZone = zoneID(m_bob, 2, QStringLiteral("Mine"));
    QDError error;
    const qint64 used = bob->usedBytes(&error);
    EXPECT_EQ(used, fields.size());
    ASSERT_TRUE(PostgresCloudAdmin::setQuota(m_cluster->adminURL(), m_bob, used + 10, &error));

    EXPECT_TRUE(tryAsBob(QStringLiteral("UPDATE cloud_accounts SET used_bytes = -1000000000000 WHERE account = "
                                        "current_user RETURNING 1"),
                         {})
                    .refused);
    // A row whose size lies about its fields.
    EXPECT_TRUE(tryAsBob(insertRecord(), {bobZone, QStringLiteral("Person.Liar"), m_bob, m_bob, fields,
                                          qint64(-1000000000000)})
                    .refused);
    EXPECT_EQ(bob->usedBytes(&error), used);

    // Over the limit through the service, and without it.
    Record large(QStringLiteral("Person"), RecordID(QStringLiteral("Person.Large"), RecordZoneID(QStringLiteral("Mine"))));
    large.setValue(QStringLiteral("note"), QString(1000, QLatin1Char('x')));
    ModifyRecordsRequest request;
    request.recordsToSave = {large};
    EXPECT_TRUE(CloudErrors::isCloudError(bob->modifyRecords(request).error, QuotaExceeded));
    const Attempt raw = tryAsBob(insertRecord(), {bobZone, QStringLiteral("Person.Raw"), m_bob, m_bob, fields,
                                                  qint64(fields.size())});
    EXPECT_TRUE(raw.refused);
    EXPECT_TRUE(CloudErrors::isCloudError(raw.error, QuotaExceeded)) << raw.error.toString().toStdString();
    EXPECT_EQ(bob->usedBytes(&error), used);

    // Freeing space is allowed even over the limit; a small row within it is counted.
    ASSERT_TRUE(PostgresCloudAdmin::setQuota(m_cluster->adminURL(), m_bob, 1, &error));
    ModifyRecordsRequest removal;
    removal.recordIDsToDelete = {RecordID(QStringLiteral("Person.Bob"), RecordZoneID(QStringLiteral("Mine")))};
    EXPECT_TRUE(bob->modifyRecords(removal).error.isNull());
    EXPECT_EQ(bob->usedBytes(&error), 0);
}

TEST_F(PostgresSecurity, AnotherAccountSeesNoneOfTheRows)
{
    for (const char *table : {"cloud_records", "cloud_zones", "cloud_subscriptions", "cloud_operations", "cloud_pushes"}) {
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE account = ?").arg(QLatin1String(table)), {m_alice}), 0)
            << table;
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM cloud_accounts")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM cloud_records WHERE record_name = 'Person.Secret'")), 0);
}

TEST_F(PostgresSecurity, AnotherAccountCannotWriteOrTakeOverTheRows)
{
    QDError error;
    // Rows claiming to be alice's are refused outright.
    EXPECT_FALSE(m_bobConnection->exec(
        QStringLiteral("INSERT INTO cloud_zones (account, db, zone_name, owner_name, incarnation) VALUES (?, 2, 'X', "
                       "'o', 'i')"),
        {m_alice}, &error));
    EXPECT_TRUE(CloudErrors::isCloudError(error, PermissionFailure)) << error.toString().toStdString();
    // Updates of alice's rows touch nothing; rows are deleted only through the service's functions.
    QList<SqlRow> rows;
    ASSERT_TRUE(m_bobConnection->exec(QStringLiteral("UPDATE cloud_records SET fields = NULL WHERE account = ? "
                                                     "RETURNING record_name"),
                                      {m_alice}, &rows, &error));
    EXPECT_TRUE(rows.isEmpty());
    EXPECT_FALSE(m_bobConnection->exec(QStringLiteral("DELETE FROM cloud_records WHERE account = ? RETURNING record_name"),
                                       {m_alice}, &rows, &error));
    EXPECT_TRUE(CloudErrors::isCloudError(error, PermissionFailure)) << error.toString().toStdString();
    EXPECT_TRUE(rows.isEmpty());
    // Moving his own row over to alice is refused too.
    EXPECT_FALSE(m_bobConnection->exec(QStringLiteral("UPDATE cloud_accounts SET account = ? WHERE account = ?"),
                                       {m_alice, m_bob}, &error));
    // He can neither become alice nor raise his own quota.
    EXPECT_FALSE(m_bobConnection->execScript(QStringLiteral("SET ROLE \"%1\"").arg(m_alice), &error));
    EXPECT_FALSE(m_bobConnection->exec(QStringLiteral("UPDATE cloud_accounts SET quota_bytes = NULL WHERE account = ?"),
                                       {m_bob}, &error));
    EXPECT_TRUE(CloudErrors::isCloudError(error, PermissionFailure));
    EXPECT_FALSE(m_bobConnection->execScript(QStringLiteral("ALTER TABLE cloud_records DISABLE ROW LEVEL SECURITY"), &error));

    // Alice's record is untouched.
    const FetchRecordsResult fetched =
        m_aliceService->fetchRecords(DatabaseScope::Private, {RecordID(QStringLiteral("Person.Secret"),
                                                                       RecordZoneID(QStringLiteral("Data")))});
    ASSERT_EQ(fetched.records.size(), 1);
    EXPECT_EQ(fetched.records.first().value(QStringLiteral("note")).toString(), QStringLiteral("alice only"));
}

TEST_F(PostgresSecurity, LoggingInAsAnotherAccountNeedsItsPassword)
{
    QDError error;
    QString url = m_bobURL;
    url.replace(m_bob + QStringLiteral(":bob-pw"), m_alice + QStringLiteral(":bob-pw"));
    SqlCloudService::Options options;
    options.assetCacheFolder = m_dir.filePath(QStringLiteral("cache2"));
    EXPECT_FALSE(CloudServiceFactory::openBacking(url, options, &error));
    EXPECT_TRUE(CloudErrors::isCloudError(error, NotAuthenticated)) << error.toString().toStdString();
    // A role the administrator never made is refused the same way.
    url.replace(m_alice, QStringLiteral("nobody_here"));
    EXPECT_FALSE(CloudServiceFactory::openBacking(url, options, &error));
    EXPECT_TRUE(CloudErrors::isCloudError(error, NotAuthenticated)) << error.toString().toStdString();
}

TEST_F(PostgresSecurity, AnUnreachableServerIsANetworkError)
{
    QDError error;
    SqlCloudService::Options options;
    EXPECT_FALSE(CloudServiceFactory::openBacking(
        QStringLiteral("postgresql://x:y@/quendel?host=%1&connect_timeout=2").arg(m_dir.filePath(QStringLiteral("none"))),
        options, &error));
    EXPECT_TRUE(CloudErrors::isCloudError(error, NetworkUnavailable)) << error.toString().toStdString();
}

// A server that stopped and started again between two calls has closed every connection: the next call logs
// in again and succeeds, instead of failing once on the dead connection and leaving the service out of reach
// until something asks again.
TEST_F(PostgresSecurity, AServerRestartedBetweenTwoCallsAnswersTheNextOne)
{
    QDError error;
    m_aliceService->accountStatus(&error);
    ASSERT_TRUE(error.isNull()) << error.toString().toStdString();
    auto restart = qScopeGuard([this] { m_cluster->startServerAgain(); });
    ASSERT_TRUE(m_cluster->stopServer());
    ASSERT_TRUE(m_cluster->startServerAgain());

    m_aliceService->accountStatus(&error);
    EXPECT_TRUE(error.isNull()) << error.toString().toStdString();
    EXPECT_TRUE(m_aliceService->isReachable());
}

// Numbers that name rows (a zone, a push) are handed out by the server alone: an account that could choose
// them would take the next ones, and another account's next push or first zone would fail on a duplicate
// key (which turns its CloudSync off).
TEST_F(PostgresSecurity, RowNumbersComeFromTheServerAlone)
{
    auto bob = openBob();
    ASSERT_TRUE(bob);
    // alice's zone is watched, so each of her saves queues a push.
    const RecordZoneID zone(QStringLiteral("Data"));
    Subscription watch{QStringLiteral("watch"), Subscription::Kind::RecordZone, zone, QString(), true};
    ASSERT_TRUE(m_aliceService->modifySubscriptions(DatabaseScope::Private, {watch}, {}).error.isNull());
    // bob has a push row of his own, made the ordinary way.
    ASSERT_FALSE(tryAsBob(QStringLiteral("INSERT INTO cloud_pushes (account, origin, db, subscription_id, kind, "
                                         "zone_name, owner_name, created_ms) VALUES (current_user, 'o', 2, 's', 1, 'z', "
                                         "'o', 0) RETURNING 1"),
                          {})
                     .refused);
    // What he would guess: the numbers just after the highest one given so far.
    const qint64 nextPush = adminInt(QStringLiteral("SELECT MAX(push_id) + 1 FROM cloud_pushes"));
    const qint64 nextZone = adminInt(QStringLiteral("SELECT MAX(zone_id) + 1 FROM cloud_zones"));
    const struct
    {
        const char *what;
        QString sql;
        QList<SqlValue> params;
    } attempts[] = {
        {"the push numbers taken from their sequence",
         QStringLiteral("SELECT nextval(pg_get_serial_sequence('cloud_pushes', 'push_id'))"), {}},
        {"the zone numbers taken from their sequence",
         QStringLiteral("SELECT nextval(pg_get_serial_sequence('cloud_zones', 'zone_id'))"), {}},
        {"pushes under the next numbers",
         QStringLiteral("INSERT INTO cloud_pushes (push_id, account, origin, db, subscription_id, kind, zone_name, "
                        "owner_name, created_ms) SELECT g, current_user, 'o', 2, 's', 1, 'z', 'o', 0 FROM "
                        "generate_series(?::bigint, ?::bigint + 100) g RETURNING 1"),
         {nextPush, nextPush}},
        {"pushes under the next numbers, overriding the server",
         QStringLiteral("INSERT INTO cloud_pushes (push_id, account, origin, db, subscription_id, kind, zone_name, "
                        "owner_name, created_ms) OVERRIDING SYSTEM VALUE SELECT g, current_user, 'o', 2, 's', 1, 'z', "
                        "'o', 0 FROM generate_series(?::bigint, ?::bigint + 100) g RETURNING 1"),
         {nextPush, nextPush}},
        {"his push moved to the next number",
         QStringLiteral("UPDATE cloud_pushes SET push_id = ? WHERE account = current_user RETURNING 1"), {nextPush}},
        {"zones under the next numbers",
         QStringLiteral("INSERT INTO cloud_zones (zone_id, account, db, zone_name, owner_name, incarnation) SELECT g, "
                        "current_user, 2, 'Squat' || g, 'o', 'i' FROM generate_series(?::bigint, ?::bigint + 100) g "
                        "RETURNING 1"),
         {nextZone, nextZone}},
    };
    for (const auto &attempt : attempts)
        EXPECT_TRUE(tryAsBob(attempt.sql, attempt.params).refused) << attempt.what;

    // alice's save queues its push, and a new account makes its first zone and record.
    Record record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.Next"), zone));
    ModifyRecordsRequest request;
    request.recordsToSave = {record};
    const ModifyRecordsResult saved = m_aliceService->modifyRecords(request);
    EXPECT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
    SqlCloudService::Options options;
    options.assetCacheFolder = m_dir.filePath(QStringLiteral("carol-cache"));
    QDError error;
    auto carol = CloudServiceFactory::openBacking(
        m_cluster->accountURL(m_alice + QStringLiteral("_carol"), QStringLiteral("carol-pw")), options, &error);
    ASSERT_TRUE(carol) << error.toString().toStdString();
    const ZonesResult made = carol->saveZones(DatabaseScope::Private, {RecordZoneID(QStringLiteral("First"))});
    EXPECT_TRUE(made.error.isNull()) << made.error.toString().toStdString();
}

// A public record and its file are stored for their maker: they count against the maker's quota like any
// other row, however they are written.
TEST_F(PostgresSecurity, PublicRecordsAndFilesCountAgainstTheirMaker)
{
    makePublicRecord();
    auto bob = openBob();
    ASSERT_TRUE(bob);
    QDError error;
    const qint64 used = bob->usedBytes(&error);
    ASSERT_TRUE(PostgresCloudAdmin::setQuota(m_cluster->adminURL(), m_bob, used + 100, &error));

    ModifyRecordsRequest request;
    request.database = DatabaseScope::Public;
    Record large(QStringLiteral("Notice"), RecordID(QStringLiteral("Notice.Large")));
    large.setValue(QStringLiteral("text"), QString(1000, QLatin1Char('x')));
    QFile file(m_dir.filePath(QStringLiteral("large.bin")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(1000, 'L'));
    file.close();
    Record withFile(QStringLiteral("Notice"), RecordID(QStringLiteral("Notice.File")));
    withFile.setValue(QStringLiteral("picture"), Asset(QUrl::fromLocalFile(file.fileName())));
    for (const Record &record : {large, withFile}) {
        request.recordsToSave = {record};
        const ModifyRecordsResult saved = bob->modifyRecords(request);
        EXPECT_TRUE(CloudErrors::isCloudError(CloudErrors::recordErrors(saved.error).value(record.recordID()),
                                              QuotaExceeded) ||
                    CloudErrors::isCloudError(saved.error, QuotaExceeded))
            << record.recordID().recordName().toStdString() << ": " << saved.error.toString().toStdString();
    }
    // Without the service: a public row and a public file in the zone the public records are in.
    const qint64 publicZone = adminInt(QStringLiteral("SELECT zone_id FROM cloud_records WHERE record_name = ?"),
                                       {noticeID().recordName()});
    const QByteArray fields(1000, 'f');
    const QByteArray content(1000, 'c');
    const QString contentSha =
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    for (const QString &account : {QStringLiteral(""), m_bob}) {
        EXPECT_TRUE(tryAsBob(insertRecord(), {publicZone, QStringLiteral("Notice.Raw"), account, m_bob, fields,
                                              qint64(fields.size())})
                        .refused)
            << "a row as account '" << account.toStdString() << "'";
        EXPECT_TRUE(tryAsBob(QStringLiteral("INSERT INTO cloud_assets (account, sha256, content, size_bytes) VALUES (?, "
                                            "?, ?, ?) RETURNING 1"),
                             {account, contentSha, content, qint64(content.size())})
                        .refused)
            << "a file as account '" << account.toStdString() << "'";
    }
    EXPECT_EQ(bob->usedBytes(&error), used);

    // Within the limit a public record is counted as his.
    ASSERT_TRUE(PostgresCloudAdmin::setQuota(m_cluster->adminURL(), m_bob, std::nullopt, &error));
    Record small(QStringLiteral("Notice"), RecordID(QStringLiteral("Notice.Small")));
    small.setValue(QStringLiteral("text"), QStringLiteral("short"));
    request.recordsToSave = {small};
    ASSERT_TRUE(bob->modifyRecords(request).error.isNull());
    EXPECT_GT(bob->usedBytes(&error), used);
}

// The name of a public record is no way to learn about another account: a refused row says nothing about
// which names exist, and any account may use a name another account uses.
TEST_F(PostgresSecurity, APublicRecordNameSaysNothingAboutOtherAccounts)
{
    makePublicRecord();
    auto bob = openBob();
    ASSERT_TRUE(bob);
    const qint64 publicZone = adminInt(QStringLiteral("SELECT zone_id FROM cloud_records WHERE record_name = ?"),
                                       {noticeID().recordName()});
    const QByteArray fields = bobsFields();
    for (const QString &tail : {QString(), QStringLiteral(" ON CONFLICT DO NOTHING"),
                                QStringLiteral(" ON CONFLICT (zone_id, record_name) DO UPDATE SET fields = excluded.fields")}) {
        for (const QString &account : {QStringLiteral(""), m_bob}) {
            const auto attempt = [&](const QString &name) {
                return tryAsBob(insertRecord(tail), {publicZone, name, account, m_bob, fields, qint64(fields.size())});
            };
            const Attempt existing = attempt(noticeID().recordName());
            const Attempt missing = attempt(QStringLiteral("Notice.Missing"));
            const std::string what = tail.toStdString() + " as account '" + account.toStdString() + "'";
            EXPECT_EQ(existing.refused, missing.refused) << what;
            EXPECT_EQ(existing.error.code(), missing.error.code()) << what;
            EXPECT_EQ(existing.error.toString(), missing.error.toString()) << what;
        }
    }

    // Through the service, bob's record of the same name is his own, and hers stays as it was.
    Record own(QStringLiteral("Notice"), noticeID());
    own.setValue(QStringLiteral("text"), QStringLiteral("from bob"));
    ModifyRecordsRequest request;
    request.database = DatabaseScope::Public;
    request.recordsToSave = {own};
    const ModifyRecordsResult saved = bob->modifyRecords(request);
    EXPECT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
    const FetchRecordsResult his = bob->fetchRecords(DatabaseScope::Public, {noticeID()});
    ASSERT_EQ(his.records.size(), 1) << his.error.toString().toStdString();
    EXPECT_EQ(his.records.first().value(QStringLiteral("text")).toString(), QStringLiteral("from bob"));
    const FetchRecordsResult hers = m_aliceService->fetchRecords(DatabaseScope::Public, {noticeID()});
    ASSERT_EQ(hers.records.size(), 1) << hers.error.toString().toStdString();
    EXPECT_EQ(hers.records.first().value(QStringLiteral("text")).toString(), QStringLiteral("from alice"));
}

// The file of a public record is read where the record is: by its maker, not by every account.
TEST_F(PostgresSecurity, APublicFileIsReadOnlyWhereItsRecordIs)
{
    makePublicRecord();
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(QByteArray(300, 'p'), QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM cloud_assets WHERE sha256 = ?"), {sha}), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM cloud_assets")), 0);

    // Another client of alice's, with nothing cached, reads the file from the server.
    SqlCloudService::Options options;
    options.assetCacheFolder = m_dir.filePath(QStringLiteral("alice-second-cache"));
    QDError error;
    auto second = CloudServiceFactory::openBacking(m_cluster->accountURL(m_alice, QStringLiteral("alice-pw")), options,
                                                   &error);
    ASSERT_TRUE(second) << error.toString().toStdString();
    const FetchRecordsResult fetched = second->fetchRecords(DatabaseScope::Public, {noticeID()});
    ASSERT_EQ(fetched.records.size(), 1) << fetched.error.toString().toStdString();
    QFile picture(fetched.records.first().value(QStringLiteral("picture")).toAsset().localFilePath());
    ASSERT_TRUE(picture.open(QIODevice::ReadOnly));
    EXPECT_EQ(picture.readAll(), QByteArray(300, 'p'));
}

// No account may take a lock that makes every other account wait: not on a table, nor on a row all share.
TEST_F(PostgresSecurity, NoAccountCanHoldWhatOthersWaitFor)
{
    makePublicRecord();
    auto bob = openBob();
    ASSERT_TRUE(bob);
    QStringList statements;
    for (const char *table : {"cloud_meta", "cloud_accounts", "cloud_zones", "cloud_records", "cloud_assets",
                              "cloud_subscriptions", "cloud_pushes", "cloud_operations", "cloud_kvstore"}) {
        for (const char *mode : {"SHARE", "SHARE ROW EXCLUSIVE", "EXCLUSIVE", "ACCESS EXCLUSIVE"})
            statements << QStringLiteral("LOCK TABLE %1 IN %2 MODE NOWAIT").arg(QLatin1String(table), QLatin1String(mode));
    }
    // The public zone's row, through the service's own function.
    statements << QStringLiteral("SELECT cloud_zone_lock('', 1, '%1', '%2')")
                      .arg(DefaultZoneName, RecordZoneID::CurrentUserOwnerName);
    for (const QString &statement : statements) {
        QDError error;
        const bool taken = m_bobConnection->execScript(QStringLiteral("BEGIN; ") + statement, &error);
        m_bobConnection->rollback();
        EXPECT_FALSE(taken) << statement.toStdString();
    }
    // While bob holds his own public zone, alice saves in the public database.
    Record his(QStringLiteral("Notice"), RecordID(QStringLiteral("Notice.") + m_bob));
    ModifyRecordsRequest own;
    own.database = DatabaseScope::Public;
    own.recordsToSave = {his};
    ASSERT_TRUE(bob->modifyRecords(own).error.isNull());
    ASSERT_TRUE(m_bobConnection->execScript(QStringLiteral("BEGIN; SELECT cloud_zone_lock(current_user, 1, '%1', "
                                                           "'%2')")
                                                .arg(DefaultZoneName, RecordZoneID::CurrentUserOwnerName),
                                            nullptr));
    Record later(QStringLiteral("Notice"), RecordID(QStringLiteral("Notice.Later") + m_alice));
    ModifyRecordsRequest request;
    request.database = DatabaseScope::Public;
    request.recordsToSave = {later};
    const QString timeout = QStringLiteral("SET lock_timeout = '5s'");
    ASSERT_TRUE(m_aliceService->connectionForTesting().execScript(timeout, nullptr));
    const ModifyRecordsResult saved = m_aliceService->modifyRecords(request);
    m_bobConnection->rollback();
    EXPECT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
}

// The channel an account's pushes are announced on cannot be worked out from its role name, which every
// account can read: another account listening there hears nothing of its activity.
TEST_F(PostgresSecurity, AnotherAccountHearsNothingOfTheSaves)
{
    const RecordZoneID zone(QStringLiteral("Data"));
    Subscription watch{QStringLiteral("watch"), Subscription::Kind::RecordZone, zone, QString(), true};
    ASSERT_TRUE(m_aliceService->modifySubscriptions(DatabaseScope::Private, {watch}, {}).error.isNull());
    PGconn *listener = PQconnectdb(m_bobURL.toUtf8().constData());
    const auto closeListener = qScopeGuard([listener] { PQfinish(listener); });
    ASSERT_EQ(PQstatus(listener), CONNECTION_OK) << PQerrorMessage(listener);
    // The names a role name gives, as an account could work them out.
    QSet<QString> guessed;
    for (const char *prefix : {"quendel_push_", "quendel_kvs_"})
        guessed << QLatin1String(prefix) +
                       QString::fromLatin1(
                           QCryptographicHash::hash(m_alice.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
    const QString probeEnd = QStringLiteral("probe_end_") + m_bob;
    // Her real channels, which only the administrator reads here: heard on them, the saves below are
    // announced, so hearing nothing on the guessed ones means something.
    QList<SqlRow> secret;
    QDError error;
    ASSERT_TRUE(m_admin->exec(QStringLiteral("SELECT channel_secret FROM cloud_accounts WHERE account = ?"), {m_alice},
                              &secret, &error))
        << error.toString().toStdString();
    const QStringList real{QStringLiteral("quendel_push_") + sqlText(secret.value(0).value(0)),
                           QStringLiteral("quendel_kvs_") + sqlText(secret.value(0).value(0))};
    const QStringList listened = QStringList(guessed.values()) << real << probeEnd;
    for (const QString &channel : listened) {
        PGresult *result = PQexec(listener, ("LISTEN " + channel).toUtf8().constData());
        ASSERT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(listener);
        PQclear(result);
    }
    Record record(QStringLiteral("Person"), RecordID(QStringLiteral("Person.Heard"), zone));
    ModifyRecordsRequest request;
    request.recordsToSave = {record};
    ASSERT_TRUE(m_aliceService->modifyRecords(request).error.isNull());
    // A setting she shares between her computers is announced as well.
    PostgresKeyValueBacking settings(m_cluster->accountURL(m_alice, QStringLiteral("alice-pw")), m_alice);
    QString reason;
    ASSERT_TRUE(settings.update([](const QVariantMap &) { return QVariantMap{{QStringLiteral("k"), 1}}; }, &reason))
        << reason.toStdString();
    // Notices arrive in the order their transactions committed: once the probe's arrives, any of hers
    // would have come before it.
    ASSERT_TRUE(m_admin->exec(QStringLiteral("SELECT pg_notify(?, '')"), {probeEnd}, &error))
        << error.toString().toStdString();
    QStringList heard;
    QDeadlineTimer deadline(20000);
    while (!heard.contains(probeEnd) && !deadline.hasExpired()) {
        const int socket = PQsocket(listener);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        timeval wait{0, 200000};
        select(socket + 1, &readable, nullptr, nullptr, &wait);
        ASSERT_TRUE(PQconsumeInput(listener)) << PQerrorMessage(listener);
        while (PGnotify *notice = PQnotifies(listener)) {
            heard << QString::fromUtf8(notice->relname);
            PQfreemem(notice);
        }
    }
    ASSERT_TRUE(heard.contains(probeEnd));
    for (const QString &channel : real)
        EXPECT_TRUE(heard.contains(channel)) << channel.toStdString();
    for (const QString &channel : guessed)
        EXPECT_FALSE(heard.contains(channel)) << channel.toStdString();
}

// A server set up by the first schema, with rows another account put into alice's zone and used bytes
// bob lowered, is upgraded by its administrator: alice's data stays, the stray rows go aside, the counts
// are made again, and the old ways in are closed.
TEST(PostgresUpgrade, AnOlderServerIsUpgradedKeepingItsData)
{
    PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    QTemporaryDir dir;
    const QString database = QStringLiteral("quendel_first");
    QDError error;
    auto server = PostgresConnection::open(cluster->adminURL(QStringLiteral("postgres")), &error);
    ASSERT_TRUE(server) << error.toString().toStdString();
    ASSERT_TRUE(server->execScript(QStringLiteral("CREATE DATABASE ") + database, &error)) << error.toString().toStdString();
    auto admin = PostgresConnection::open(cluster->adminURL(database), &error);
    ASSERT_TRUE(admin) << error.toString().toStdString();
    ASSERT_TRUE(admin->execScript(CloudSchema::tables(SqlConnection::Dialect::PostgreSQL) +
                                      QStringLiteral("INSERT INTO cloud_meta VALUES ('schema', '1');") +
                                      QString::fromUtf8(FirstServerSecurity),
                                  &error))
        << error.toString().toStdString();
    const QString alice = QStringLiteral("first_alice"), bob = QStringLiteral("first_bob");
    const QString aliceURL = cluster->accountURL(alice, QStringLiteral("a-pw"), database);
    const QString bobURL = cluster->accountURL(bob, QStringLiteral("b-pw"), database);
    // alice's zone and record as the first schema's service left them.
    Record kept(QStringLiteral("Person"), RecordID(QStringLiteral("Person.Secret"), RecordZoneID(QStringLiteral("Data"))));
    kept.setValue(QStringLiteral("note"), QStringLiteral("alice only"));
    const QByteArray fields = RecordCodec::encodeFields(kept, {}, &error);
    const auto run = [&](PostgresConnection &connection, const QString &sql, const QList<SqlValue> &params) {
        QDError e;
        const bool ok = connection.exec(sql, params, &e);
        EXPECT_TRUE(ok) << sql.toStdString() << ": " << e.toString().toStdString();
        return ok;
    };
    const QString insertRecord = QStringLiteral(
        "INSERT INTO cloud_records (zone_id, record_name, account, creator, record_type, fields, change_tag, change_seq, "
        "created_ms, modified_ms, size_bytes, deleted) VALUES (?, ?, ?, ?, 'Person', ?, '1-a', 1, 0, 0, ?, 0)");
    ASSERT_TRUE(run(*admin, QStringLiteral("INSERT INTO cloud_zones (account, db, zone_name, owner_name, incarnation, "
                                           "next_seq) VALUES (?, 2, 'Data', '__currentUser__', 'a1', 2)"),
                    {alice}));
    QList<SqlRow> rows;
    ASSERT_TRUE(admin->exec(QStringLiteral("SELECT zone_id FROM cloud_zones WHERE account = ?"), {alice}, &rows, &error));
    ASSERT_EQ(rows.size(), 1);
    // The attacker only has to guess it: zone numbers are handed out in order.
    const qint64 aliceZone = sqlInt(rows.first().value(0));
    ASSERT_TRUE(run(*admin, insertRecord,
                    {aliceZone, QStringLiteral("Person.Secret"), alice, alice, fields, qint64(fields.size())}));
    ASSERT_TRUE(run(*admin, QStringLiteral("UPDATE cloud_accounts SET used_bytes = ? WHERE account = ?"),
                    {qint64(fields.size()), alice}));
    // bob's ways in, open on that server.
    auto asBob = PostgresConnection::open(bobURL, &error);
    ASSERT_TRUE(asBob) << error.toString().toStdString();
    ASSERT_TRUE(run(*asBob, insertRecord, {aliceZone, QStringLiteral("Person.Injected"), QStringLiteral(""), bob, fields,
                                           qint64(fields.size())}));
    ASSERT_TRUE(run(*asBob, insertRecord, {aliceZone, QStringLiteral("Person.NoSuch"), bob, bob, fields, qint64(fields.size())}));
    ASSERT_TRUE(run(*asBob, QStringLiteral("UPDATE cloud_accounts SET used_bytes = -1000000000000 WHERE account = ?"),
                    {bob}));

    // A client of this version refuses the old server until it is upgraded.
    SqlCloudService::Options options;
    options.assetCacheFolder = dir.filePath(QStringLiteral("cache"));
    EXPECT_FALSE(CloudServiceFactory::openBacking(aliceURL, options, &error));
    EXPECT_TRUE(CloudErrors::isCloudError(error, IncompatibleVersion)) << error.toString().toStdString();

    qint64 setAside = -1;
    ASSERT_TRUE(PostgresCloudAdmin::install(cluster->adminURL(database), &error, &setAside))
        << error.toString().toStdString();
    EXPECT_EQ(setAside, 2);
    rows.clear();
    ASSERT_TRUE(admin->exec(QStringLiteral("SELECT record_name FROM cloud_records_set_aside ORDER BY record_name"), {},
                            &rows, &error));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(sqlText(rows[0].value(0)), QStringLiteral("Person.Injected"));
    EXPECT_EQ(sqlText(rows[1].value(0)), QStringLiteral("Person.NoSuch"));
    rows.clear();
    ASSERT_TRUE(admin->exec(QStringLiteral("SELECT account, used_bytes FROM cloud_accounts ORDER BY account"), {}, &rows,
                            &error));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(sqlInt(rows[0].value(1)), fields.size()) << "alice";
    EXPECT_EQ(sqlInt(rows[1].value(1)), 0) << "bob";
    // Installing again changes nothing.
    ASSERT_TRUE(PostgresCloudAdmin::install(cluster->adminURL(database), &error, &setAside));
    EXPECT_EQ(setAside, 0);

    auto service = CloudServiceFactory::openBacking(aliceURL, options, &error);
    ASSERT_TRUE(service) << error.toString().toStdString();
    const RecordZoneID zone(QStringLiteral("Data"));
    const ZoneChangesResult changes = service->fetchZoneChanges(DatabaseScope::Private, zone, ChangeToken());
    ASSERT_TRUE(changes.error.isNull()) << changes.error.toString().toStdString();
    ASSERT_EQ(changes.changedRecords.size(), 1);
    EXPECT_EQ(changes.changedRecords.first().recordID().recordName(), QStringLiteral("Person.Secret"));
    EXPECT_EQ(changes.changedRecords.first().value(QStringLiteral("note")).toString(), QStringLiteral("alice only"));
    Record claimed(QStringLiteral("Person"), RecordID(QStringLiteral("Person.NoSuch"), zone));
    ModifyRecordsRequest save;
    save.recordsToSave = {claimed};
    const ModifyRecordsResult saved = service->modifyRecords(save);
    EXPECT_TRUE(saved.error.isNull()) << saved.error.toString().toStdString();
    EXPECT_FALSE(asBob->exec(insertRecord, {aliceZone, QStringLiteral("Person.Again"), QStringLiteral(""), bob, fields,
                                            qint64(fields.size())},
                             &error));
    EXPECT_FALSE(asBob->exec(QStringLiteral("UPDATE cloud_accounts SET used_bytes = 0 WHERE account = ?"), {bob}, &error));
}

// A server of the second schema kept public records in zones all accounts shared, under no account, and let
// accounts choose the numbers of new zones and pushes. Its administrator upgrades it in place: each public
// record and the file it names go to the account that made it, what no account made or names is set aside,
// zones and pushes under numbers the server never handed out go, and every account gets a channel of its own.
TEST(PostgresUpgrade, ASecondSchemaServerKeepsEachPublicRecordForItsMaker)
{
    PostgresTestCluster *cluster = nullptr;
    QUENDEL_TAKE_POSTGRES_CLUSTER(cluster);
    QTemporaryDir dir;
    const QString database = QStringLiteral("quendel_second");
    QDError error;
    auto server = PostgresConnection::open(cluster->adminURL(QStringLiteral("postgres")), &error);
    ASSERT_TRUE(server) << error.toString().toStdString();
    ASSERT_TRUE(server->execScript(QStringLiteral("CREATE DATABASE ") + database, &error)) << error.toString().toStdString();
    ASSERT_TRUE(PostgresCloudAdmin::install(cluster->adminURL(database), &error)) << error.toString().toStdString();
    auto admin = PostgresConnection::open(cluster->adminURL(database), &error);
    ASSERT_TRUE(admin) << error.toString().toStdString();
    // What the second schema's tables lacked.
    ASSERT_TRUE(admin->execScript(QStringLiteral("ALTER TABLE cloud_accounts DROP COLUMN channel_secret; UPDATE "
                                                 "cloud_meta SET meta_value = '2' WHERE meta_key = 'schema';"),
                                  &error))
        << error.toString().toStdString();
    const QString alice = QStringLiteral("second_alice"), bob = QStringLiteral("second_bob");
    const QString aliceURL = cluster->accountURL(alice, QStringLiteral("a-pw"), database);
    const QString bobURL = cluster->accountURL(bob, QStringLiteral("b-pw"), database);

    const QByteArray picture(400, 'q');
    const QString pictureSha = QString::fromLatin1(QCryptographicHash::hash(picture, QCryptographicHash::Sha256).toHex());
    const QByteArray orphan("named by nothing");
    const QString orphanSha = QString::fromLatin1(QCryptographicHash::hash(orphan, QCryptographicHash::Sha256).toHex());
    const auto fieldsOf = [&](const Record &record) {
        const auto asStored = [&](const Asset &, QDError *) {
            return QCborValue(QCborMap{{QStringLiteral("sha256"), pictureSha}, {QStringLiteral("size"), qint64(picture.size())}});
        };
        return RecordCodec::encodeFields(record, asStored, &error);
    };
    Record hers(QStringLiteral("Notice"), RecordID(QStringLiteral("Notice.Hers")));
    hers.setValue(QStringLiteral("text"), QStringLiteral("from alice"));
    hers.setValue(QStringLiteral("picture"), Asset(QUrl::fromLocalFile(dir.filePath(QStringLiteral("any")))));
    Record his(QStringLiteral("Notice"), RecordID(QStringLiteral("Notice.His")));
    his.setValue(QStringLiteral("text"), QStringLiteral("from bob"));
    const QByteArray herFields = fieldsOf(hers), hisFields = fieldsOf(his);
    const auto run = [&](const QString &sql, const QList<SqlValue> &params) {
        QDError e;
        const bool ok = admin->exec(sql, params, &e);
        EXPECT_TRUE(ok) << sql.toStdString() << ": " << e.toString().toStdString();
        return ok;
    };
    QList<SqlRow> rows;
    ASSERT_TRUE(admin->exec(QStringLiteral("INSERT INTO cloud_zones (account, db, zone_name, owner_name, incarnation, "
                                           "next_seq) VALUES ('', 1, ?, ?, 'p1', 3) RETURNING zone_id"),
                            {DefaultZoneName, RecordZoneID::CurrentUserOwnerName}, &rows, &error));
    const qint64 publicZone = sqlInt(rows.value(0).value(0));
    const QString insertRecord = QStringLiteral(
        "INSERT INTO cloud_records (zone_id, record_name, account, creator, record_type, fields, change_tag, change_seq, "
        "created_ms, modified_ms, size_bytes, deleted) VALUES (?, ?, ?, ?, 'Notice', ?, ?, ?, 0, 0, ?, 0)");
    ASSERT_TRUE(run(insertRecord, {publicZone, QStringLiteral("Notice.Hers"), QStringLiteral(""), alice, herFields,
                                   QStringLiteral("1-p1"), qint64(1), qint64(herFields.size())}));
    ASSERT_TRUE(run(insertRecord, {publicZone, QStringLiteral("Notice.His"), QStringLiteral(""), bob, hisFields,
                                   QStringLiteral("2-p1"), qint64(2), qint64(hisFields.size())}));
    const QString insertAsset =
        QStringLiteral("INSERT INTO cloud_assets (account, sha256, content, size_bytes) VALUES ('', ?, ?, ?)");
    ASSERT_TRUE(run(insertAsset, {pictureSha, picture, qint64(picture.size())}));
    ASSERT_TRUE(run(insertAsset, {orphanSha, orphan, qint64(orphan.size())}));
    // bob's squats: a zone with a record, and a push, under numbers far beyond those handed out.
    ASSERT_TRUE(run(QStringLiteral("INSERT INTO cloud_zones (zone_id, account, db, zone_name, owner_name, incarnation) "
                                   "OVERRIDING SYSTEM VALUE VALUES (900000, ?, 2, 'Squat', ?, 's1')"),
                    {bob, RecordZoneID::CurrentUserOwnerName}));
    ASSERT_TRUE(run(insertRecord, {qint64(900000), QStringLiteral("Person.Squat"), bob, bob, hisFields,
                                   QStringLiteral("1-s1"), qint64(1), qint64(hisFields.size())}));
    ASSERT_TRUE(run(QStringLiteral("INSERT INTO cloud_pushes (push_id, account, origin, db, subscription_id, kind, "
                                   "zone_name, owner_name, created_ms) OVERRIDING SYSTEM VALUE VALUES (900000, ?, 'o', "
                                   "2, 's', 1, 'z', 'o', 0)"),
                    {bob}));

    SqlCloudService::Options options;
    options.assetCacheFolder = dir.filePath(QStringLiteral("cache"));
    EXPECT_FALSE(CloudServiceFactory::openBacking(aliceURL, options, &error));
    EXPECT_TRUE(CloudErrors::isCloudError(error, IncompatibleVersion)) << error.toString().toStdString();

    CloudSchema::InstallReport report;
    ASSERT_TRUE(PostgresCloudAdmin::install(cluster->adminURL(database), &report, &error)) << error.toString().toStdString();
    EXPECT_EQ(report.previousVersion, 2);
    EXPECT_EQ(report.version, CloudSchema::PostgresVersion);
    EXPECT_EQ(report.publicRecordsMoved, 2);
    EXPECT_EQ(report.publicFilesMoved, 1);
    EXPECT_EQ(report.filesSetAside, 1);
    EXPECT_EQ(report.zonesRemoved, 1);
    EXPECT_EQ(report.pushesRemoved, 1);
    EXPECT_EQ(report.recordsSetAside, 1);
    EXPECT_EQ(adminCount(*admin, QStringLiteral("SELECT COUNT(*) FROM cloud_records WHERE account = ''")), 0);
    EXPECT_EQ(adminCount(*admin, QStringLiteral("SELECT COUNT(*) FROM cloud_assets WHERE account = ''")), 0);
    EXPECT_EQ(adminCount(*admin, QStringLiteral("SELECT COUNT(*) FROM cloud_accounts WHERE channel_secret IS NULL")), 0);
    // Installing again changes nothing.
    CloudSchema::InstallReport again;
    ASSERT_TRUE(PostgresCloudAdmin::install(cluster->adminURL(database), &again, &error));
    EXPECT_EQ(again.previousVersion, CloudSchema::PostgresVersion);
    EXPECT_EQ(again.publicRecordsMoved + again.recordsSetAside + again.filesSetAside + again.accountsRecounted, 0);

    // alice reads her record and its file, and they count as hers; bob reads his own only.
    auto aliceService = CloudServiceFactory::openBacking(aliceURL, options, &error);
    ASSERT_TRUE(aliceService) << error.toString().toStdString();
    const FetchRecordsResult fetched = aliceService->fetchRecords(DatabaseScope::Public, {hers.recordID()});
    ASSERT_EQ(fetched.records.size(), 1) << fetched.error.toString().toStdString();
    EXPECT_EQ(fetched.records.first().value(QStringLiteral("text")).toString(), QStringLiteral("from alice"));
    QFile file(fetched.records.first().value(QStringLiteral("picture")).toAsset().localFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), picture);
    EXPECT_EQ(aliceService->usedBytes(&error), herFields.size() + picture.size());
    SqlCloudService::Options bobOptions;
    bobOptions.assetCacheFolder = dir.filePath(QStringLiteral("bob-cache"));
    auto bobService = CloudServiceFactory::openBacking(bobURL, bobOptions, &error);
    ASSERT_TRUE(bobService) << error.toString().toStdString();
    EXPECT_TRUE(bobService->fetchRecords(DatabaseScope::Public, {hers.recordID()}).records.isEmpty());
    const FetchRecordsResult own = bobService->fetchRecords(DatabaseScope::Public, {his.recordID()});
    ASSERT_EQ(own.records.size(), 1) << own.error.toString().toStdString();
    EXPECT_EQ(bobService->usedBytes(&error), hisFields.size());
    // Both go on saving public records and zones of their own.
    Record next(QStringLiteral("Notice"), RecordID(QStringLiteral("Notice.Next")));
    ModifyRecordsRequest request;
    request.database = DatabaseScope::Public;
    request.recordsToSave = {next};
    EXPECT_TRUE(aliceService->modifyRecords(request).error.isNull());
    EXPECT_TRUE(bobService->modifyRecords(request).error.isNull());
    EXPECT_TRUE(bobService->saveZones(DatabaseScope::Private, {RecordZoneID(QStringLiteral("Squat"))}).error.isNull());
}

} // namespace
} // namespace quendel::test
