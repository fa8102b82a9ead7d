#include "platform/cloud/CloudSchema.h"

#include "platform/cloud/CloudError.h"

namespace platform::cloud {

namespace {

// The tables, written once; {id}, {blob} and {binary} stand for the few words the two dialects spell
// differently. Record names compare byte by byte on both, so paging by name gives the same pages.
const char *const TablesText = R"SQL(
CREATE TABLE IF NOT EXISTS cloud_meta (
    meta_key TEXT PRIMARY KEY,
    meta_value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS cloud_accounts (
    account TEXT PRIMARY KEY,
    user_record_name TEXT NOT NULL,
    quota_bytes BIGINT,
    used_bytes BIGINT NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS cloud_zones (
    zone_id {id},
    account TEXT NOT NULL,
    db INTEGER NOT NULL,
    zone_name TEXT {binary} NOT NULL,
    owner_name TEXT {binary} NOT NULL,
    incarnation TEXT NOT NULL,
    next_seq BIGINT NOT NULL DEFAULT 1,
    floor_seq BIGINT NOT NULL DEFAULT 0,
    user_deleted INTEGER NOT NULL DEFAULT 0,
    UNIQUE (account, db, zone_name, owner_name));
CREATE TABLE IF NOT EXISTS cloud_records (
    zone_id BIGINT NOT NULL,
    record_name TEXT {binary} NOT NULL,
    account TEXT NOT NULL,
    creator TEXT NOT NULL,
    record_type TEXT {binary} NOT NULL,
    fields {blob},
    change_tag TEXT NOT NULL,
    change_seq BIGINT NOT NULL,
    created_ms BIGINT NOT NULL,
    modified_ms BIGINT NOT NULL,
    size_bytes BIGINT NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (zone_id, record_name));
CREATE INDEX IF NOT EXISTS cloud_records_changes ON cloud_records (zone_id, change_seq);
CREATE INDEX IF NOT EXISTS cloud_records_types ON cloud_records (zone_id, record_type, record_name);
CREATE TABLE IF NOT EXISTS cloud_assets (
    account TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    content {blob} NOT NULL,
    size_bytes BIGINT NOT NULL,
    PRIMARY KEY (account, sha256));
CREATE TABLE IF NOT EXISTS cloud_subscriptions (
    account TEXT NOT NULL,
    db INTEGER NOT NULL,
    subscription_id TEXT NOT NULL,
    kind INTEGER NOT NULL,
    zone_name TEXT NOT NULL,
    owner_name TEXT NOT NULL,
    alert_body TEXT NOT NULL,
    content_available INTEGER NOT NULL,
    PRIMARY KEY (account, db, subscription_id));
CREATE TABLE IF NOT EXISTS cloud_pushes (
    push_id {id},
    account TEXT NOT NULL,
    origin TEXT NOT NULL,
    db INTEGER NOT NULL,
    subscription_id TEXT NOT NULL,
    kind INTEGER NOT NULL,
    zone_name TEXT NOT NULL,
    owner_name TEXT NOT NULL,
    created_ms BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS cloud_pushes_account ON cloud_pushes (account, push_id);
CREATE TABLE IF NOT EXISTS cloud_operations (
    account TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    kind INTEGER NOT NULL,
    state INTEGER NOT NULL,
    request {blob},
    result {blob},
    lease_owner TEXT,
    lease_expiry_ms BIGINT NOT NULL DEFAULT 0,
    created_ms BIGINT NOT NULL,
    PRIMARY KEY (account, operation_id));
CREATE TABLE IF NOT EXISTS cloud_kvstore (
    account TEXT NOT NULL,
    kv_key TEXT NOT NULL,
    kv_value TEXT NOT NULL,
    PRIMARY KEY (account, kv_key));
)SQL";

// Rows of the public database belong to no account (account ''): a public record is read and changed only
// by the account that made it (it describes that account's devices, which no other account may see), and no
// account may change or remove a public zone or asset.
//
// A row counts only inside a zone of its own account: without that check an account could write rows
// into another account's zone, or claim names there. The zone check comes before the key's uniqueness is
// looked at, so a refused row says nothing about which names another account uses.
//
// The bookkeeping columns (a zone's sequence, incarnation, floor and deletion mark; an account's used
// bytes) are written only by the functions below, which run as the installing role with a fixed search
// path and check the caller themselves; an account role has no UPDATE on those tables at all.
const char *const SecurityText = R"SQL(
DO $$ BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quendel_cloud_accounts') THEN
        CREATE ROLE quendel_cloud_accounts NOLOGIN;
    END IF;
END $$;
REVOKE ALL ON ALL TABLES IN SCHEMA public FROM PUBLIC;
REVOKE ALL ON ALL TABLES IN SCHEMA public FROM quendel_cloud_accounts;
GRANT USAGE ON SCHEMA public TO quendel_cloud_accounts;
GRANT SELECT ON cloud_meta, cloud_accounts TO quendel_cloud_accounts;
GRANT SELECT, INSERT, DELETE ON cloud_zones TO quendel_cloud_accounts;
GRANT SELECT, INSERT, UPDATE, DELETE ON cloud_records TO quendel_cloud_accounts;
GRANT SELECT, INSERT ON cloud_assets TO quendel_cloud_accounts;
GRANT SELECT, INSERT, UPDATE, DELETE ON cloud_subscriptions, cloud_pushes, cloud_operations, cloud_kvstore
    TO quendel_cloud_accounts;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO quendel_cloud_accounts;
ALTER TABLE cloud_accounts ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_zones ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_records ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_assets ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_subscriptions ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_pushes ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_operations ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_kvstore ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_records_set_aside ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_assets_set_aside ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS own_account ON cloud_accounts;
CREATE POLICY own_account ON cloud_accounts FOR SELECT USING (account = current_user);
DROP POLICY IF EXISTS own_zones ON cloud_zones;
DROP POLICY IF EXISTS read_zones ON cloud_zones;
CREATE POLICY read_zones ON cloud_zones FOR SELECT USING (account = current_user OR account = '');
DROP POLICY IF EXISTS insert_zones ON cloud_zones;
CREATE POLICY insert_zones ON cloud_zones FOR INSERT
    WITH CHECK ((account = current_user OR account = '') AND next_seq = 1 AND floor_seq = 0 AND user_deleted = 0);
DROP POLICY IF EXISTS delete_zones ON cloud_zones;
CREATE POLICY delete_zones ON cloud_zones FOR DELETE USING (account = current_user);
DROP POLICY IF EXISTS read_records ON cloud_records;
CREATE POLICY read_records ON cloud_records FOR SELECT
    USING ((account = current_user OR (account = '' AND creator = current_user))
           AND EXISTS (SELECT 1 FROM cloud_zones z WHERE z.zone_id = cloud_records.zone_id
                                                     AND z.account = cloud_records.account));
DROP POLICY IF EXISTS insert_records ON cloud_records;
CREATE POLICY insert_records ON cloud_records FOR INSERT
    WITH CHECK ((account = current_user OR (account = '' AND creator = current_user))
                AND size_bytes = COALESCE(pg_catalog.octet_length(fields), 0)
                AND EXISTS (SELECT 1 FROM cloud_zones z WHERE z.zone_id = cloud_records.zone_id
                                                          AND z.account = cloud_records.account));
DROP POLICY IF EXISTS update_records ON cloud_records;
CREATE POLICY update_records ON cloud_records FOR UPDATE
    USING ((account = current_user OR (account = '' AND creator = current_user))
           AND EXISTS (SELECT 1 FROM cloud_zones z WHERE z.zone_id = cloud_records.zone_id
                                                     AND z.account = cloud_records.account))
    WITH CHECK ((account = current_user OR (account = '' AND creator = current_user))
                AND size_bytes = COALESCE(pg_catalog.octet_length(fields), 0)
                AND EXISTS (SELECT 1 FROM cloud_zones z WHERE z.zone_id = cloud_records.zone_id
                                                          AND z.account = cloud_records.account));
DROP POLICY IF EXISTS delete_records ON cloud_records;
CREATE POLICY delete_records ON cloud_records FOR DELETE
    USING ((account = current_user OR (account = '' AND creator = current_user))
           AND EXISTS (SELECT 1 FROM cloud_zones z WHERE z.zone_id = cloud_records.zone_id
                                                     AND z.account = cloud_records.account));
DROP POLICY IF EXISTS own_assets ON cloud_assets;
DROP POLICY IF EXISTS read_assets ON cloud_assets;
CREATE POLICY read_assets ON cloud_assets FOR SELECT USING (account = current_user OR account = '');
-- An asset is named by the hash of its content: a row whose content does not match would spoil the
-- asset for everyone who names it later.
DROP POLICY IF EXISTS insert_assets ON cloud_assets;
CREATE POLICY insert_assets ON cloud_assets FOR INSERT
    WITH CHECK ((account = current_user OR account = '')
                AND sha256 = pg_catalog.encode(pg_catalog.sha256(content), 'hex')
                AND size_bytes = pg_catalog.length(content));
DROP POLICY IF EXISTS own_subscriptions ON cloud_subscriptions;
CREATE POLICY own_subscriptions ON cloud_subscriptions USING (account = current_user)
    WITH CHECK (account = current_user);
DROP POLICY IF EXISTS own_pushes ON cloud_pushes;
CREATE POLICY own_pushes ON cloud_pushes USING (account = current_user) WITH CHECK (account = current_user);
DROP POLICY IF EXISTS own_operations ON cloud_operations;
CREATE POLICY own_operations ON cloud_operations USING (account = current_user)
    WITH CHECK (account = current_user);
DROP POLICY IF EXISTS own_kvstore ON cloud_kvstore;
CREATE POLICY own_kvstore ON cloud_kvstore USING (account = current_user) WITH CHECK (account = current_user);

-- Locks a zone row of the caller's own or of the public database until the transaction ends (the caller
-- may not lock rows itself: that needs UPDATE on the table).
CREATE OR REPLACE FUNCTION public.cloud_zone_lock(p_account text, p_db integer, p_zone text, p_owner text)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    IF p_account IS DISTINCT FROM session_user::text AND p_account IS DISTINCT FROM '' THEN
        RAISE EXCEPTION 'zone of another account' USING ERRCODE = '42501';
    END IF;
    PERFORM 1 FROM public.cloud_zones
        WHERE account = p_account AND db = p_db AND zone_name = p_zone AND owner_name = p_owner FOR UPDATE;
END $f$;
-- Moves a zone's sequence on past the changes just written; only forward, and only from where it was.
CREATE OR REPLACE FUNCTION public.cloud_zone_advance(p_zone_id bigint, p_from bigint, p_to bigint)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    UPDATE public.cloud_zones SET next_seq = p_to
        WHERE zone_id = p_zone_id AND (account = session_user::text OR account = '') AND next_seq = p_from
          AND p_to > p_from AND p_to - p_from <= 1000000;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'zone sequence not moved' USING ERRCODE = '42501';
    END IF;
END $f$;
-- Makes a zone the user deleted anew: tokens of the old zone no longer count.
CREATE OR REPLACE FUNCTION public.cloud_zone_renew(p_zone_id bigint, p_incarnation text)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    UPDATE public.cloud_zones SET user_deleted = 0, incarnation = p_incarnation, floor_seq = next_seq - 1
        WHERE zone_id = p_zone_id AND (account = session_user::text OR account = '') AND user_deleted <> 0;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'zone not renewed' USING ERRCODE = '42501';
    END IF;
END $f$;
-- Marks one of the caller's own zones deleted by the user; a public zone belongs to every account.
CREATE OR REPLACE FUNCTION public.cloud_zone_mark_deleted(p_zone_id bigint, p_incarnation text)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    UPDATE public.cloud_zones SET user_deleted = 1, incarnation = p_incarnation
        WHERE zone_id = p_zone_id AND account = session_user::text;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'zone of another account' USING ERRCODE = '42501';
    END IF;
END $f$;
-- Forgets the deletions kept so far in one of the caller's own zones.
CREATE OR REPLACE FUNCTION public.cloud_zone_compact(p_zone_id bigint)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    UPDATE public.cloud_zones SET floor_seq = next_seq - 1 WHERE zone_id = p_zone_id AND account = session_user::text;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'zone of another account' USING ERRCODE = '42501';
    END IF;
END $f$;
-- Keeps every account's used bytes equal to what its rows hold, whoever writes them and however.
CREATE OR REPLACE FUNCTION public.cloud_count_bytes() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    IF TG_OP = 'INSERT' THEN
        UPDATE public.cloud_accounts a SET used_bytes = a.used_bytes + d.bytes, used_xact = pg_current_xact_id(),
               used_before = CASE WHEN a.used_xact IS DISTINCT FROM pg_current_xact_id() THEN a.used_bytes
                                  ELSE a.used_before END
            FROM (SELECT account, SUM(size_bytes) AS bytes FROM added WHERE account <> '' GROUP BY account) d
            WHERE a.account = d.account AND d.bytes <> 0;
    ELSIF TG_OP = 'DELETE' THEN
        UPDATE public.cloud_accounts a SET used_bytes = a.used_bytes - d.bytes, used_xact = pg_current_xact_id(),
               used_before = CASE WHEN a.used_xact IS DISTINCT FROM pg_current_xact_id() THEN a.used_bytes
                                  ELSE a.used_before END
            FROM (SELECT account, SUM(size_bytes) AS bytes FROM removed WHERE account <> '' GROUP BY account) d
            WHERE a.account = d.account AND d.bytes <> 0;
    ELSE
        UPDATE public.cloud_accounts a SET used_bytes = a.used_bytes + d.bytes, used_xact = pg_current_xact_id(),
               used_before = CASE WHEN a.used_xact IS DISTINCT FROM pg_current_xact_id() THEN a.used_bytes
                                  ELSE a.used_before END
            FROM (SELECT account, SUM(bytes) AS bytes
                    FROM (SELECT account, size_bytes AS bytes FROM added
                          UNION ALL SELECT account, -size_bytes FROM removed) c
                   WHERE account <> '' GROUP BY account) d
            WHERE a.account = d.account AND d.bytes <> 0;
    END IF;
    RETURN NULL;
END $f$;
CREATE OR REPLACE TRIGGER count_added_records AFTER INSERT ON cloud_records
    REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION public.cloud_count_bytes();
CREATE OR REPLACE TRIGGER count_changed_records AFTER UPDATE ON cloud_records
    REFERENCING OLD TABLE AS removed NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION public.cloud_count_bytes();
CREATE OR REPLACE TRIGGER count_removed_records AFTER DELETE ON cloud_records
    REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION public.cloud_count_bytes();
CREATE OR REPLACE TRIGGER count_added_assets AFTER INSERT ON cloud_assets
    REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION public.cloud_count_bytes();
CREATE OR REPLACE TRIGGER count_removed_assets AFTER DELETE ON cloud_assets
    REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION public.cloud_count_bytes();
-- The quota holds on the server too, whatever a client sends: at commit, an account over its limit
-- whose usage grew in the transaction is refused (a request that frees space overall still passes).
CREATE OR REPLACE FUNCTION public.cloud_check_quota() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    IF EXISTS (SELECT 1 FROM public.cloud_accounts a
                WHERE a.account = NEW.account AND a.quota_bytes IS NOT NULL AND a.used_xact = pg_current_xact_id()
                  AND a.used_bytes > a.quota_bytes AND a.used_bytes > a.used_before) THEN
        RAISE EXCEPTION 'quota exceeded' USING ERRCODE = 'QD025';
    END IF;
    RETURN NULL;
END $f$;
DROP TRIGGER IF EXISTS check_quota ON cloud_accounts;
CREATE CONSTRAINT TRIGGER check_quota AFTER UPDATE OF used_bytes ON cloud_accounts
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.cloud_check_quota();
REVOKE ALL ON FUNCTION public.cloud_check_quota() FROM PUBLIC;
REVOKE ALL ON FUNCTION public.cloud_zone_lock(text, integer, text, text), public.cloud_zone_advance(bigint, bigint, bigint),
    public.cloud_zone_renew(bigint, text), public.cloud_zone_mark_deleted(bigint, text),
    public.cloud_zone_compact(bigint), public.cloud_count_bytes() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.cloud_zone_lock(text, integer, text, text), public.cloud_zone_advance(bigint, bigint, bigint),
    public.cloud_zone_renew(bigint, text), public.cloud_zone_mark_deleted(bigint, text),
    public.cloud_zone_compact(bigint) TO quendel_cloud_accounts;
)SQL";

// The server's own tables and columns: an account's usage before the running transaction, so the
// quota is judged by what a whole transaction adds; and rows found where they did not belong when an older server was upgraded are
// kept here for the administrator, out of every account's reach.
const char *const PostgresTablesText = R"SQL(
CREATE TABLE IF NOT EXISTS cloud_records_set_aside (LIKE cloud_records, set_aside_ms BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS cloud_assets_set_aside (LIKE cloud_assets, set_aside_ms BIGINT NOT NULL);
ALTER TABLE cloud_accounts ADD COLUMN IF NOT EXISTS used_before BIGINT;
ALTER TABLE cloud_accounts ADD COLUMN IF NOT EXISTS used_xact xid8;
)SQL";

// From a server whose row security let one account write into another's zones, change public zones and
// assets and set its own used bytes: rows that sit in a zone of another account and assets whose content
// does not match their name are moved aside (the zone's owner would otherwise see them, or be kept from
// saving those names), and every account's used bytes are counted again from its rows.
const char *const UpgradeFromFirstText = R"SQL(
WITH moved AS (
    DELETE FROM cloud_records r
     WHERE NOT EXISTS (SELECT 1 FROM cloud_zones z WHERE z.zone_id = r.zone_id AND z.account = r.account)
    RETURNING r.*)
INSERT INTO cloud_records_set_aside SELECT moved.*, (extract(epoch FROM now()) * 1000)::bigint FROM moved;
WITH moved AS (
    DELETE FROM cloud_assets a
     WHERE a.sha256 <> encode(sha256(a.content), 'hex') OR a.size_bytes <> length(a.content)
    RETURNING a.*)
INSERT INTO cloud_assets_set_aside SELECT moved.*, (extract(epoch FROM now()) * 1000)::bigint FROM moved;
)SQL";

const char *const RecountText = R"SQL(
UPDATE cloud_accounts a
   SET used_bytes = COALESCE((SELECT SUM(r.size_bytes) FROM cloud_records r WHERE r.account = a.account), 0)
                  + COALESCE((SELECT SUM(s.size_bytes) FROM cloud_assets s WHERE s.account = a.account), 0);
)SQL";

} // namespace

QString CloudSchema::tables(SqlConnection::Dialect dialect)
{
    QString text = QString::fromUtf8(TablesText);
    const bool sqlite = dialect == SqlConnection::Dialect::SQLite;
    text.replace(QStringLiteral("{id}"), sqlite ? QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")
                                                : QStringLiteral("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"));
    text.replace(QStringLiteral("{blob}"), sqlite ? QStringLiteral("BLOB") : QStringLiteral("BYTEA"));
    text.replace(QStringLiteral("{binary}"), sqlite ? QStringLiteral("COLLATE BINARY") : QStringLiteral("COLLATE \"C\""));
    return text;
}

QString CloudSchema::postgresSecurity()
{
    return QString::fromUtf8(SecurityText);
}

int CloudSchema::versionFor(SqlConnection::Dialect dialect)
{
    return dialect == SqlConnection::Dialect::PostgreSQL ? PostgresVersion : Version;
}

bool CloudSchema::install(SqlConnection &connection, platform::core::QDError *error, qint64 *rowsSetAside)
{
    if (rowsSetAside)
        *rowsSetAside = 0;
    const bool postgres = connection.dialect() == SqlConnection::Dialect::PostgreSQL;
    const int version = versionFor(connection.dialect());
    const auto fail = [&] {
        connection.rollback();
        return false;
    };
    if (!connection.beginWrite(error))
        return false;
    if (!connection.execScript(tables(connection.dialect()), error) ||
        (postgres && !connection.execScript(QString::fromUtf8(PostgresTablesText), error)))
        return fail();
    QList<SqlRow> rows;
    if (!connection.exec(QStringLiteral("SELECT meta_value FROM cloud_meta WHERE meta_key = 'schema'"), {}, &rows,
                         error))
        return fail();
    const int stored = rows.isEmpty() ? 0 : int(sqlInt(rows.first().value(0)));
    if (stored > version) {
        connection.rollback();
        return platform::core::setError(error, CloudErrors::make(IncompatibleVersion,
                                                                 QStringLiteral("The cloud database was made by a "
                                                                                "newer version of Quendel.")));
    }
    const bool upgrading = stored != 0 && stored < version;
    if (postgres && upgrading && stored < 2) {
        const auto count = [&](const QString &table, qint64 *n) {
            QList<SqlRow> counted;
            if (!connection.exec(QStringLiteral("SELECT COUNT(*) FROM ") + table, {}, &counted, error))
                return false;
            *n = sqlInt(counted.value(0).value(0));
            return true;
        };
        qint64 before = 0, after = 0;
        if (!count(QStringLiteral("cloud_records_set_aside"), &before) ||
            !connection.execScript(QString::fromUtf8(UpgradeFromFirstText), error) ||
            !count(QStringLiteral("cloud_records_set_aside"), &after))
            return fail();
        if (rowsSetAside)
            *rowsSetAside = after - before;
    }
    if (rows.isEmpty() &&
        !connection.exec(QStringLiteral("INSERT INTO cloud_meta (meta_key, meta_value) VALUES ('schema', ?)"),
                         {QString::number(version)}, error))
        return fail();
    if (upgrading && !connection.exec(QStringLiteral("UPDATE cloud_meta SET meta_value = ? WHERE meta_key = 'schema'"),
                                      {QString::number(version)}, error))
        return fail();
    if (postgres && !connection.execScript(postgresSecurity(), error))
        return fail();
    // The counts are made once the server keeps them itself, so no change slips in between.
    if (postgres && upgrading && !connection.execScript(QString::fromUtf8(RecountText), error))
        return fail();
    return connection.commit(error);
}

} // namespace platform::cloud
