/*
 * Creates the cloud database's tables on SQLite or PostgreSQL, brings an older server's rows into
 * the present shape, and reads the names of an account's notification channels. install() works in
 * one transaction: the shared tables, the PostgreSQL extras, the version kept in cloud_meta, which
 * decides whether old rows are moved, then the roles, policies, functions and triggers. Later
 * writes must obey those server rules, above all the numbering of changes from a zone's next_seq.
 * The table and security scripts run at each install, so they have to stand being repeated.
 */
#include "platform/cloud/CloudSchema.h"

#include "platform/cloud/CloudError.h"

#include <QRegularExpression>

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

// On the server every row belongs to one account, the public database's too: a public record is kept for
// the account that made it (it describes that account's devices, which no other account may see), in that
// account's own public zone, with its files, and it counts against that account's quota.
//
// A row counts only inside a zone of its own account: without that check an account could write rows
// into another account's zone, or claim names there. The zone check comes before the key's uniqueness is
// looked at, so a refused row says nothing about which names another account uses.
//
// An account reads and inserts rows, and changes some columns of its own; every other write (deleting
// rows, a zone's sequence, incarnation, floor and deletion mark) goes through the functions below, which
// run as the installing role with a fixed search path and check the caller themselves. Without UPDATE or
// DELETE on a whole table an account cannot LOCK it and make every other account wait. The numbers that
// name zones and pushes come from the server alone: no account may choose them (or read the sequences),
// so none can take another's next number.
const char *const SecurityText = R"SQL(
DO $$ BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quendel_cloud_accounts') THEN
        CREATE ROLE quendel_cloud_accounts NOLOGIN;
    END IF;
END $$;
REVOKE ALL ON ALL TABLES IN SCHEMA public FROM PUBLIC;
REVOKE ALL ON ALL TABLES IN SCHEMA public FROM quendel_cloud_accounts;
REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM PUBLIC;
REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM quendel_cloud_accounts;
GRANT USAGE ON SCHEMA public TO quendel_cloud_accounts;
GRANT SELECT ON cloud_meta, cloud_accounts, cloud_zones, cloud_records, cloud_assets, cloud_subscriptions,
    cloud_pushes, cloud_operations, cloud_kvstore TO quendel_cloud_accounts;
GRANT INSERT (account, db, zone_name, owner_name, incarnation) ON cloud_zones TO quendel_cloud_accounts;
GRANT INSERT (zone_id, record_name, account, creator, record_type, fields, change_tag, change_seq, created_ms,
              modified_ms, size_bytes, deleted),
      UPDATE (creator, record_type, fields, change_tag, change_seq, created_ms, modified_ms, size_bytes, deleted)
    ON cloud_records TO quendel_cloud_accounts;
GRANT INSERT (account, sha256, content, size_bytes) ON cloud_assets TO quendel_cloud_accounts;
GRANT INSERT (account, db, subscription_id, kind, zone_name, owner_name, alert_body, content_available),
      UPDATE (kind, zone_name, owner_name, alert_body, content_available)
    ON cloud_subscriptions TO quendel_cloud_accounts;
GRANT INSERT (account, origin, db, subscription_id, kind, zone_name, owner_name, created_ms) ON cloud_pushes
    TO quendel_cloud_accounts;
GRANT INSERT (account, operation_id, kind, state, request, result, lease_owner, lease_expiry_ms, created_ms),
      UPDATE (state, result, lease_owner, lease_expiry_ms)
    ON cloud_operations TO quendel_cloud_accounts;
GRANT INSERT (account, kv_key, kv_value), UPDATE (kv_value) ON cloud_kvstore TO quendel_cloud_accounts;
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
-- Shares and their participants are reached through the functions below only.
ALTER TABLE cloud_shares ENABLE ROW LEVEL SECURITY;
ALTER TABLE cloud_share_participants ENABLE ROW LEVEL SECURITY;

-- What the caller may do in a zone another account shared with it and it accepted: 0 nothing, 2 read,
-- 3 read and write.
CREATE OR REPLACE FUNCTION public.cloud_zone_access(p_zone_id bigint) RETURNS integer
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    SELECT COALESCE((SELECT p.permission FROM public.cloud_share_participants p
                      WHERE p.zone_id = p_zone_id AND p.account = session_user::text AND p.status = 2), 0);
$f$;
-- The zones shared with the caller with at least a permission, and the owners of those zones (whose files
-- it reaches: files are kept per account, not per zone), as sets: the policies ask "is the row's zone (or
-- owner) among them", which the server answers from one call per statement rather than one per row.
CREATE OR REPLACE FUNCTION public.cloud_shared_zone_ids(p_permission integer) RETURNS SETOF bigint
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp ROWS 4 AS $f$
    SELECT p.zone_id FROM public.cloud_share_participants p
     WHERE p.account = session_user::text AND p.status = 2 AND p.permission >= p_permission;
$f$;
CREATE OR REPLACE FUNCTION public.cloud_shared_owners(p_permission integer) RETURNS SETOF text
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp ROWS 4 AS $f$
    SELECT DISTINCT s.owner FROM public.cloud_share_participants p
      JOIN public.cloud_shares s ON s.zone_id = p.zone_id
     WHERE p.account = session_user::text AND p.status = 2 AND p.permission >= p_permission;
$f$;
-- The shares the caller owns (p_db 2) or accepted (p_db 3), with their zones as the caller names them.
CREATE OR REPLACE FUNCTION public.cloud_share_list(p_db integer)
    RETURNS TABLE (zone_id bigint, owner text, owner_record_name text, zone_name text, zone_owner_name text,
                   record_name text, root_record_name text, permission integer, incarnation text, next_seq bigint,
                   floor_seq bigint, user_deleted integer)
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    SELECT z.zone_id, z.account, a.user_record_name, z.zone_name, z.owner_name, s.record_name, s.root_record_name,
           CASE WHEN p_db = 2 THEN 3 ELSE p.permission END, z.incarnation, z.next_seq, z.floor_seq, z.user_deleted
      FROM public.cloud_shares s
      JOIN public.cloud_zones z ON z.zone_id = s.zone_id
      JOIN public.cloud_accounts a ON a.account = z.account
      LEFT JOIN public.cloud_share_participants p
             ON p.zone_id = s.zone_id AND p.account = session_user::text AND p.status = 2
     WHERE (p_db = 2 AND s.owner = session_user::text) OR (p_db = 3 AND p.account IS NOT NULL)
     ORDER BY z.zone_name, a.user_record_name;
$f$;
-- The people of a share, the owner first, for its owner and the accounts that accepted it.
CREATE OR REPLACE FUNCTION public.cloud_share_people(p_zone_id bigint)
    RETURNS TABLE (account text, user_record_name text, role integer, permission integer, status integer)
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    SELECT people.account, people.user_record_name, people.role, people.permission, people.status
      FROM (SELECT s.owner AS account, a.user_record_name, 1 AS role, 3 AS permission, 2 AS status, 0::bigint AS added_seq
              FROM public.cloud_shares s JOIN public.cloud_accounts a ON a.account = s.owner
             WHERE s.zone_id = p_zone_id
            UNION ALL
            SELECT p.account, a.user_record_name, 3, p.permission, p.status, p.added_seq
              FROM public.cloud_share_participants p JOIN public.cloud_accounts a ON a.account = p.account
             WHERE p.zone_id = p_zone_id) people
     WHERE EXISTS (SELECT 1 FROM public.cloud_shares s WHERE s.zone_id = p_zone_id AND s.owner = session_user::text)
        OR public.cloud_zone_access(p_zone_id) > 0
     ORDER BY people.added_seq;
$f$;
-- Shares one of the caller's own private zones (not its default zone) under the share record's name; a
-- zone has one share.
CREATE OR REPLACE FUNCTION public.cloud_share_save(p_zone_id bigint, p_record_name text, p_root_record_name text)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
DECLARE
    found_share public.cloud_shares%ROWTYPE;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM public.cloud_zones
                    WHERE zone_id = p_zone_id AND account = session_user::text AND db = 2
                      AND zone_name <> '_defaultZone' AND user_deleted = 0) THEN
        RAISE EXCEPTION 'only a custom zone of the private database of its owner can be shared'
            USING ERRCODE = '42501';
    END IF;
    SELECT * INTO found_share FROM public.cloud_shares WHERE zone_id = p_zone_id FOR UPDATE;
    IF NOT FOUND THEN
        INSERT INTO public.cloud_shares (zone_id, owner, record_name, root_record_name)
            VALUES (p_zone_id, session_user::text, p_record_name, p_root_record_name);
    ELSIF found_share.record_name <> p_record_name OR found_share.root_record_name <> p_root_record_name THEN
        RAISE EXCEPTION 'the zone is shared already' USING ERRCODE = 'QD019';
    END IF;
END $f$;
-- The owner names an account (by name, or by user record name when the name is empty): a new or removed
-- participant is invited under the given code's hash, an invited one gets the new hash (the old code no
-- longer counts), an accepted one keeps its status. Answers the account's user record name and status.
CREATE OR REPLACE FUNCTION public.cloud_share_invite(p_zone_id bigint, p_record_name text, p_account text,
                                                     p_user_record_name text, p_permission integer, p_code_hash text)
    RETURNS TABLE (user_record_name text, status integer)
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
#variable_conflict use_column
DECLARE
    invited text;
    invited_record text;
    answer integer;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM public.cloud_shares s
                    WHERE s.zone_id = p_zone_id AND s.record_name = p_record_name
                      AND s.owner = session_user::text) THEN
        RAISE EXCEPTION 'only the owner of a share names its participants' USING ERRCODE = '42501';
    END IF;
    SELECT a.account, a.user_record_name INTO invited, invited_record FROM public.cloud_accounts a
     WHERE (COALESCE(p_account, '') <> '' AND a.account = p_account)
        OR (COALESCE(p_account, '') = '' AND a.user_record_name = p_user_record_name);
    IF invited IS NULL THEN
        RAISE EXCEPTION 'no such account' USING ERRCODE = 'QD011';
    END IF;
    IF invited = session_user::text OR p_permission NOT IN (2, 3) OR p_code_hash !~ '^[0-9a-f]{64}$' THEN
        RAISE EXCEPTION 'not a participant the owner can name' USING ERRCODE = 'QD012';
    END IF;
    INSERT INTO public.cloud_share_participants AS p (zone_id, account, permission, status, code_hash)
        VALUES (p_zone_id, invited, p_permission, 1, p_code_hash)
        ON CONFLICT (zone_id, account) DO UPDATE
           SET permission = excluded.permission,
               status = CASE WHEN p.status = 2 THEN 2 ELSE 1 END,
               code_hash = CASE WHEN p.status = 2 THEN NULL ELSE excluded.code_hash END
        RETURNING p.status INTO answer;
    RETURN QUERY SELECT invited_record, answer;
END $f$;
-- The owner takes an account off its share: every policy asks the status, so it reads nothing from now on.
CREATE OR REPLACE FUNCTION public.cloud_share_remove(p_zone_id bigint, p_record_name text, p_user_record_name text)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM public.cloud_shares
                    WHERE zone_id = p_zone_id AND record_name = p_record_name AND owner = session_user::text) THEN
        RAISE EXCEPTION 'only the owner of a share removes its participants' USING ERRCODE = '42501';
    END IF;
    UPDATE public.cloud_share_participants p SET status = 3, code_hash = NULL
      FROM public.cloud_accounts a
     WHERE p.zone_id = p_zone_id AND a.account = p.account AND a.user_record_name = p_user_record_name;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'no such participant' USING ERRCODE = 'QD011';
    END IF;
END $f$;
-- The share an invitation of the caller names, before it accepts: where it is, and the share record's own
-- fields (the caller cannot read the zone yet).
CREATE OR REPLACE FUNCTION public.cloud_share_invitation(p_code_hash text)
    RETURNS TABLE (zone_id bigint, owner text, owner_record_name text, zone_name text, record_name text,
                   root_record_name text, permission integer, status integer, fields bytea, change_tag text)
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    SELECT z.zone_id, z.account, a.user_record_name, z.zone_name, s.record_name, s.root_record_name, p.permission,
           p.status, r.fields, r.change_tag
      FROM public.cloud_share_participants p
      JOIN public.cloud_shares s ON s.zone_id = p.zone_id
      JOIN public.cloud_zones z ON z.zone_id = s.zone_id
      JOIN public.cloud_accounts a ON a.account = z.account
      LEFT JOIN public.cloud_records r ON r.zone_id = s.zone_id AND r.record_name = s.record_name AND r.deleted = 0
     WHERE p.code_hash = p_code_hash AND p.account = session_user::text AND p.status = 1;
$f$;
-- Accepts the caller's invitation; its code is used up. Answers the shared zone.
CREATE OR REPLACE FUNCTION public.cloud_share_accept(p_code_hash text) RETURNS bigint
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
DECLARE
    accepted bigint;
BEGIN
    UPDATE public.cloud_share_participants SET status = 2, code_hash = NULL
     WHERE code_hash = p_code_hash AND account = session_user::text AND status = 1
    RETURNING zone_id INTO accepted;
    IF accepted IS NULL THEN
        RAISE EXCEPTION 'no such invitation' USING ERRCODE = 'QD011';
    END IF;
    RETURN accepted;
END $f$;
-- An account's user record name, to invite it; nothing else of it.
CREATE OR REPLACE FUNCTION public.cloud_account_lookup(p_account text) RETURNS text
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    SELECT user_record_name FROM public.cloud_accounts WHERE account = p_account;
$f$;
-- Locks a zone shared with the caller for writing, as cloud_zone_lock does the caller's own.
CREATE OR REPLACE FUNCTION public.cloud_zone_lock_shared(p_zone_id bigint)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    IF public.cloud_zone_access(p_zone_id) <> 3 THEN
        RAISE EXCEPTION 'zone not shared with this account for writing' USING ERRCODE = '42501';
    END IF;
    PERFORM 1 FROM public.cloud_zones WHERE zone_id = p_zone_id FOR UPDATE;
END $f$;
-- Tells every account that watches a zone of its change: its owner's subscriptions in the owner's
-- database, and those of each account that accepted the zone's share in its shared database (where the
-- zone is named by the owner's user record name). The caller must be able to write the zone.
CREATE OR REPLACE FUNCTION public.cloud_zone_pushes(p_zone_id bigint, p_origin text, p_now bigint, p_keep_ms bigint)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
#variable_conflict use_column
DECLARE
    zone record;
    recipients text[];
    told text;
BEGIN
    SELECT z.account, z.db, z.zone_name, z.owner_name, a.user_record_name INTO zone
      FROM public.cloud_zones z JOIN public.cloud_accounts a ON a.account = z.account WHERE z.zone_id = p_zone_id;
    IF NOT FOUND OR (zone.account <> session_user::text AND public.cloud_zone_access(p_zone_id) <> 3) THEN
        RAISE EXCEPTION 'zone of another account' USING ERRCODE = '42501';
    END IF;
    WITH made AS (
        INSERT INTO public.cloud_pushes (account, origin, db, subscription_id, kind, zone_name, owner_name, created_ms)
        SELECT s.account, p_origin, zone.db, s.subscription_id, s.kind, zone.zone_name, zone.owner_name, p_now
          FROM public.cloud_subscriptions s
         WHERE s.account = zone.account AND s.db = zone.db
           AND (s.kind = 2 OR (s.zone_name = zone.zone_name AND s.owner_name = zone.owner_name))
        UNION ALL
        SELECT s.account, p_origin, 3, s.subscription_id, s.kind, zone.zone_name, zone.user_record_name, p_now
          FROM public.cloud_share_participants p
          JOIN public.cloud_subscriptions s ON s.account = p.account AND s.db = 3
         WHERE zone.db = 2 AND p.zone_id = p_zone_id AND p.status = 2
           AND (s.kind = 2 OR (s.zone_name = zone.zone_name AND s.owner_name = zone.user_record_name))
        RETURNING account)
    SELECT array_agg(DISTINCT made.account) INTO recipients FROM made;
    FOREACH told IN ARRAY COALESCE(recipients, ARRAY[]::text[]) LOOP
        DELETE FROM public.cloud_pushes WHERE account = told AND created_ms < p_now - p_keep_ms;
        PERFORM pg_notify('quendel_push_' || a.channel_secret, '') FROM public.cloud_accounts a
          WHERE a.account = told AND a.channel_secret ~ '^[0-9a-f]{32}$';
    END LOOP;
END $f$;

DROP POLICY IF EXISTS own_account ON cloud_accounts;
CREATE POLICY own_account ON cloud_accounts FOR SELECT USING (account = current_user);
DROP POLICY IF EXISTS own_zones ON cloud_zones;
DROP POLICY IF EXISTS read_zones ON cloud_zones;
CREATE POLICY read_zones ON cloud_zones FOR SELECT
    USING (account = current_user OR zone_id IN (SELECT public.cloud_shared_zone_ids(2)));
DROP POLICY IF EXISTS insert_zones ON cloud_zones;
CREATE POLICY insert_zones ON cloud_zones FOR INSERT
    WITH CHECK (account = current_user AND db IN (1, 2, 3) AND incarnation <> '' AND next_seq = 1 AND floor_seq = 0
                AND user_deleted = 0);
DROP POLICY IF EXISTS delete_zones ON cloud_zones;
DROP POLICY IF EXISTS read_records ON cloud_records;
CREATE POLICY read_records ON cloud_records FOR SELECT
    USING ((account = current_user OR zone_id IN (SELECT public.cloud_shared_zone_ids(2)))
           AND EXISTS (SELECT 1 FROM cloud_zones z WHERE z.zone_id = cloud_records.zone_id
                                                     AND z.account = cloud_records.account));
-- A written row is made by the writing account, kept under the account of its zone (its own, or the owner
-- of a zone shared with it to write, so the owner's sequence and quota count it), numbered after the zone's
-- last change (the zone's sequence moves on past it in the same transaction), and its size is that of its
-- fields. A participant never writes the share itself.
DROP POLICY IF EXISTS insert_records ON cloud_records;
CREATE POLICY insert_records ON cloud_records FOR INSERT
    WITH CHECK ((account = current_user
                 OR (record_type <> 'cloudkit.share' AND zone_id IN (SELECT public.cloud_shared_zone_ids(3))))
                AND creator = current_user AND deleted IN (0, 1)
                AND (deleted = 0 OR fields IS NULL)
                AND size_bytes = COALESCE(pg_catalog.octet_length(fields), 0)
                AND EXISTS (SELECT 1 FROM cloud_zones z WHERE z.zone_id = cloud_records.zone_id
                                                          AND z.account = cloud_records.account
                                                          AND cloud_records.change_seq >= z.next_seq
                                                          AND cloud_records.change_seq < z.next_seq + 1000000));
DROP POLICY IF EXISTS update_records ON cloud_records;
CREATE POLICY update_records ON cloud_records FOR UPDATE
    USING ((account = current_user
            OR (record_type <> 'cloudkit.share' AND zone_id IN (SELECT public.cloud_shared_zone_ids(3))))
           AND EXISTS (SELECT 1 FROM cloud_zones z WHERE z.zone_id = cloud_records.zone_id
                                                     AND z.account = cloud_records.account))
    WITH CHECK ((account = current_user
                 OR (record_type <> 'cloudkit.share' AND zone_id IN (SELECT public.cloud_shared_zone_ids(3))))
                AND creator = current_user AND deleted IN (0, 1)
                AND (deleted = 0 OR fields IS NULL)
                AND size_bytes = COALESCE(pg_catalog.octet_length(fields), 0)
                AND EXISTS (SELECT 1 FROM cloud_zones z WHERE z.zone_id = cloud_records.zone_id
                                                          AND z.account = cloud_records.account
                                                          AND cloud_records.change_seq >= z.next_seq
                                                          AND cloud_records.change_seq < z.next_seq + 1000000));
DROP POLICY IF EXISTS delete_records ON cloud_records;
DROP POLICY IF EXISTS own_assets ON cloud_assets;
DROP POLICY IF EXISTS read_assets ON cloud_assets;
CREATE POLICY read_assets ON cloud_assets FOR SELECT
    USING (account = current_user OR account IN (SELECT public.cloud_shared_owners(2)));
-- A file is named by the hash of its content: a row whose content does not match would spoil the file
-- for every record that names it later.
DROP POLICY IF EXISTS insert_assets ON cloud_assets;
CREATE POLICY insert_assets ON cloud_assets FOR INSERT
    WITH CHECK ((account = current_user OR account IN (SELECT public.cloud_shared_owners(3)))
                AND sha256 = pg_catalog.encode(pg_catalog.sha256(content), 'hex')
                AND size_bytes = pg_catalog.length(content));
DROP POLICY IF EXISTS own_subscriptions ON cloud_subscriptions;
CREATE POLICY own_subscriptions ON cloud_subscriptions USING (account = current_user)
    WITH CHECK (account = current_user AND db IN (1, 2, 3) AND kind IN (1, 2) AND content_available IN (0, 1));
DROP POLICY IF EXISTS own_pushes ON cloud_pushes;
CREATE POLICY own_pushes ON cloud_pushes USING (account = current_user)
    WITH CHECK (account = current_user AND db IN (1, 2, 3) AND kind IN (1, 2));
DROP POLICY IF EXISTS own_operations ON cloud_operations;
CREATE POLICY own_operations ON cloud_operations USING (account = current_user)
    WITH CHECK (account = current_user AND kind IN (1, 2) AND state IN (0, 1, 2));
DROP POLICY IF EXISTS own_kvstore ON cloud_kvstore;
CREATE POLICY own_kvstore ON cloud_kvstore USING (account = current_user) WITH CHECK (account = current_user);

-- Locks one of the caller's own zone rows until the transaction ends (the caller may not lock rows itself:
-- that needs UPDATE on the table).
CREATE OR REPLACE FUNCTION public.cloud_zone_lock(p_account text, p_db integer, p_zone text, p_owner text)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    IF p_account IS DISTINCT FROM session_user::text THEN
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
        WHERE zone_id = p_zone_id AND (account = session_user::text OR public.cloud_zone_access(p_zone_id) = 3)
          AND next_seq = p_from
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
        WHERE zone_id = p_zone_id AND account = session_user::text AND user_deleted <> 0 AND p_incarnation <> '';
    IF NOT FOUND THEN
        RAISE EXCEPTION 'zone not renewed' USING ERRCODE = '42501';
    END IF;
END $f$;
-- Marks one of the caller's own zones deleted by the user, with everything in it.
CREATE OR REPLACE FUNCTION public.cloud_zone_mark_deleted(p_zone_id bigint, p_incarnation text)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    UPDATE public.cloud_zones SET user_deleted = 1, incarnation = p_incarnation
        WHERE zone_id = p_zone_id AND account = session_user::text AND p_incarnation <> '';
    IF NOT FOUND THEN
        RAISE EXCEPTION 'zone of another account' USING ERRCODE = '42501';
    END IF;
    DELETE FROM public.cloud_records WHERE zone_id = p_zone_id AND account = session_user::text;
    DELETE FROM public.cloud_shares WHERE zone_id = p_zone_id;
END $f$;
-- Forgets the deletions kept so far in one of the caller's own zones.
CREATE OR REPLACE FUNCTION public.cloud_zone_compact(p_zone_id bigint)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    UPDATE public.cloud_zones SET floor_seq = next_seq - 1 WHERE zone_id = p_zone_id AND account = session_user::text;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'zone of another account' USING ERRCODE = '42501';
    END IF;
    DELETE FROM public.cloud_records WHERE zone_id = p_zone_id AND account = session_user::text AND deleted = 1;
END $f$;
-- Removes one of the caller's own zones with everything in it.
CREATE OR REPLACE FUNCTION public.cloud_zone_remove(p_zone_id bigint)
    RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    DELETE FROM public.cloud_zones WHERE zone_id = p_zone_id AND account = session_user::text;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'zone of another account' USING ERRCODE = '42501';
    END IF;
    DELETE FROM public.cloud_records WHERE zone_id = p_zone_id AND account = session_user::text;
    DELETE FROM public.cloud_shares WHERE zone_id = p_zone_id;
END $f$;
-- The caller's own subscriptions, kept operations, key-value pairs and old pushes, removed.
CREATE OR REPLACE FUNCTION public.cloud_subscription_remove(p_db integer, p_subscription text)
    RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    DELETE FROM public.cloud_subscriptions
        WHERE account = session_user::text AND db = p_db AND subscription_id = p_subscription;
$f$;
CREATE OR REPLACE FUNCTION public.cloud_operation_remove(p_operation text)
    RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    DELETE FROM public.cloud_operations WHERE account = session_user::text AND operation_id = p_operation;
$f$;
CREATE OR REPLACE FUNCTION public.cloud_kv_remove(p_key text)
    RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    DELETE FROM public.cloud_kvstore WHERE account = session_user::text AND kv_key = p_key;
$f$;
CREATE OR REPLACE FUNCTION public.cloud_pushes_prune(p_before bigint)
    RETURNS void LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
    DELETE FROM public.cloud_pushes WHERE account = session_user::text AND created_ms < p_before;
$f$;
-- Keeps every account's used bytes equal to what its rows hold, whoever writes them and however.
CREATE OR REPLACE FUNCTION public.cloud_count_bytes() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    IF TG_OP = 'INSERT' THEN
        UPDATE public.cloud_accounts a SET used_bytes = a.used_bytes + d.bytes, used_xact = pg_current_xact_id(),
               used_before = CASE WHEN a.used_xact IS DISTINCT FROM pg_current_xact_id() THEN a.used_bytes
                                  ELSE a.used_before END
            FROM (SELECT account, SUM(size_bytes) AS bytes FROM added GROUP BY account) d
            WHERE a.account = d.account AND d.bytes <> 0;
    ELSIF TG_OP = 'DELETE' THEN
        UPDATE public.cloud_accounts a SET used_bytes = a.used_bytes - d.bytes, used_xact = pg_current_xact_id(),
               used_before = CASE WHEN a.used_xact IS DISTINCT FROM pg_current_xact_id() THEN a.used_bytes
                                  ELSE a.used_before END
            FROM (SELECT account, SUM(size_bytes) AS bytes FROM removed GROUP BY account) d
            WHERE a.account = d.account AND d.bytes <> 0;
    ELSE
        UPDATE public.cloud_accounts a SET used_bytes = a.used_bytes + d.bytes, used_xact = pg_current_xact_id(),
               used_before = CASE WHEN a.used_xact IS DISTINCT FROM pg_current_xact_id() THEN a.used_bytes
                                  ELSE a.used_before END
            FROM (SELECT account, SUM(bytes) AS bytes
                    FROM (SELECT account, size_bytes AS bytes FROM added
                          UNION ALL SELECT account, -size_bytes FROM removed) c
                   GROUP BY account) d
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
-- The quota holds on the server too, whatever an account sends: at commit, an account over its limit
-- whose usage grew in a transaction of an account (its own, or of a participant writing into its shared
-- zone) is refused (a request that frees space overall still passes). The administrator's own work (an
-- upgrade, a count made again) is never refused for it.
CREATE OR REPLACE FUNCTION public.cloud_check_quota() RETURNS trigger
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
    IF EXISTS (SELECT 1 FROM public.cloud_accounts s WHERE s.account = session_user::text) AND EXISTS (
            SELECT 1 FROM public.cloud_accounts a
             WHERE a.account = NEW.account AND a.quota_bytes IS NOT NULL AND a.used_xact = pg_current_xact_id()
               AND a.used_bytes > a.quota_bytes AND a.used_bytes > a.used_before) THEN
        RAISE EXCEPTION 'quota exceeded' USING ERRCODE = 'QD025';
    END IF;
    RETURN NULL;
END $f$;
DROP TRIGGER IF EXISTS check_quota ON cloud_accounts;
CREATE CONSTRAINT TRIGGER check_quota AFTER UPDATE OF used_bytes ON cloud_accounts
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION public.cloud_check_quota();
REVOKE ALL ON FUNCTION public.cloud_check_quota(), public.cloud_count_bytes() FROM PUBLIC;
REVOKE ALL ON FUNCTION public.cloud_zone_lock(text, integer, text, text), public.cloud_zone_advance(bigint, bigint, bigint),
    public.cloud_zone_renew(bigint, text), public.cloud_zone_mark_deleted(bigint, text),
    public.cloud_zone_compact(bigint), public.cloud_zone_remove(bigint), public.cloud_subscription_remove(integer, text),
    public.cloud_operation_remove(text), public.cloud_kv_remove(text), public.cloud_pushes_prune(bigint),
    public.cloud_zone_access(bigint), public.cloud_shared_zone_ids(integer),
    public.cloud_shared_owners(integer), public.cloud_share_list(integer),
    public.cloud_share_people(bigint), public.cloud_share_save(bigint, text, text),
    public.cloud_share_invite(bigint, text, text, text, integer, text), public.cloud_share_remove(bigint, text, text),
    public.cloud_share_invitation(text), public.cloud_share_accept(text), public.cloud_account_lookup(text),
    public.cloud_zone_lock_shared(bigint), public.cloud_zone_pushes(bigint, text, bigint, bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.cloud_zone_lock(text, integer, text, text), public.cloud_zone_advance(bigint, bigint, bigint),
    public.cloud_zone_renew(bigint, text), public.cloud_zone_mark_deleted(bigint, text),
    public.cloud_zone_compact(bigint), public.cloud_zone_remove(bigint), public.cloud_subscription_remove(integer, text),
    public.cloud_operation_remove(text), public.cloud_kv_remove(text), public.cloud_pushes_prune(bigint),
    public.cloud_zone_access(bigint), public.cloud_shared_zone_ids(integer),
    public.cloud_shared_owners(integer), public.cloud_share_list(integer),
    public.cloud_share_people(bigint), public.cloud_share_save(bigint, text, text),
    public.cloud_share_invite(bigint, text, text, text, integer, text), public.cloud_share_remove(bigint, text, text),
    public.cloud_share_invitation(text), public.cloud_share_accept(text), public.cloud_account_lookup(text),
    public.cloud_zone_lock_shared(bigint), public.cloud_zone_pushes(bigint, text, bigint, bigint)
    TO quendel_cloud_accounts;
)SQL";

// The server's own tables and columns: an account's usage before the running transaction, so the
// quota is judged by what a whole transaction adds; and rows found where they did not belong when an older server was upgraded are
// kept here for the administrator, out of every account's reach.
const char *const PostgresTablesText = R"SQL(
CREATE TABLE IF NOT EXISTS cloud_records_set_aside (LIKE cloud_records, set_aside_ms BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS cloud_assets_set_aside (LIKE cloud_assets, set_aside_ms BIGINT NOT NULL);
ALTER TABLE cloud_accounts ADD COLUMN IF NOT EXISTS used_before BIGINT;
ALTER TABLE cloud_accounts ADD COLUMN IF NOT EXISTS used_xact xid8;
ALTER TABLE cloud_accounts ADD COLUMN IF NOT EXISTS channel_secret TEXT;
ALTER TABLE cloud_accounts ALTER COLUMN channel_secret
    SET DEFAULT pg_catalog.md5(pg_catalog.gen_random_uuid()::text || pg_catalog.gen_random_uuid()::text);
UPDATE cloud_accounts
   SET channel_secret = pg_catalog.md5(pg_catalog.gen_random_uuid()::text || pg_catalog.gen_random_uuid()::text)
 WHERE channel_secret IS NULL;
CREATE TABLE IF NOT EXISTS cloud_shares (
    zone_id BIGINT PRIMARY KEY,
    owner TEXT NOT NULL,
    record_name TEXT COLLATE "C" NOT NULL,
    root_record_name TEXT COLLATE "C" NOT NULL);
CREATE INDEX IF NOT EXISTS cloud_shares_owner ON cloud_shares (owner);
CREATE TABLE IF NOT EXISTS cloud_share_participants (
    zone_id BIGINT NOT NULL REFERENCES cloud_shares (zone_id) ON DELETE CASCADE,
    account TEXT NOT NULL,
    added_seq BIGINT GENERATED ALWAYS AS IDENTITY,
    permission INTEGER NOT NULL,
    status INTEGER NOT NULL,
    code_hash TEXT,
    PRIMARY KEY (zone_id, account));
CREATE INDEX IF NOT EXISTS cloud_share_participants_account ON cloud_share_participants (account, status);
CREATE UNIQUE INDEX IF NOT EXISTS cloud_share_participants_code ON cloud_share_participants (code_hash)
    WHERE code_hash IS NOT NULL;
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

// From a server that let accounts choose the numbers of new zones and pushes, and kept public records in
// zones all accounts shared: zones and pushes under numbers the server never handed out go (the records of
// such zones aside), so those numbers are free again; each public record moves into a public zone of the
// account that made it, with the files it names, and what no account made or names is set aside. Each
// statement answers how many rows it moved.
const char *const UpgradeFromSecondTexts[] = {
    R"SQL(
WITH squatted AS (
    SELECT zone_id FROM cloud_zones
     WHERE zone_id > COALESCE(pg_sequence_last_value(pg_get_serial_sequence('cloud_zones', 'zone_id')::regclass), 0)),
moved AS (
    DELETE FROM cloud_records r USING squatted s WHERE r.zone_id = s.zone_id RETURNING r.*),
kept AS (
    INSERT INTO cloud_records_set_aside SELECT moved.*, (extract(epoch FROM now()) * 1000)::bigint FROM moved
    RETURNING 1),
removed AS (
    DELETE FROM cloud_zones z USING squatted s WHERE z.zone_id = s.zone_id RETURNING 1)
SELECT (SELECT COUNT(*) FROM removed), (SELECT COUNT(*) FROM kept)
)SQL",
    R"SQL(
WITH removed AS (
    DELETE FROM cloud_pushes
     WHERE push_id > COALESCE(pg_sequence_last_value(pg_get_serial_sequence('cloud_pushes', 'push_id')::regclass), 0)
    RETURNING 1)
SELECT COUNT(*) FROM removed
)SQL",
    R"SQL(
WITH made AS (
    INSERT INTO cloud_zones (account, db, zone_name, owner_name, incarnation, next_seq, floor_seq, user_deleted)
    SELECT DISTINCT r.creator, z.db, z.zone_name, z.owner_name, z.incarnation, z.next_seq, z.floor_seq, z.user_deleted
      FROM cloud_zones z JOIN cloud_records r ON r.zone_id = z.zone_id
     WHERE z.account = '' AND r.account = '' AND r.creator <> ''
    ON CONFLICT (account, db, zone_name, owner_name) DO NOTHING
    RETURNING 1)
SELECT COUNT(*) FROM made
)SQL",
    R"SQL(
WITH moved AS (
    UPDATE cloud_records r SET zone_id = n.zone_id, account = r.creator
      FROM cloud_zones o, cloud_zones n
     WHERE r.account = '' AND o.zone_id = r.zone_id AND o.account = '' AND n.account = r.creator AND n.db = o.db
       AND n.zone_name = o.zone_name AND n.owner_name = o.owner_name
    RETURNING 1)
SELECT COUNT(*) FROM moved
)SQL",
    R"SQL(
WITH moved AS (
    DELETE FROM cloud_records r WHERE r.account = '' RETURNING r.*),
kept AS (
    INSERT INTO cloud_records_set_aside SELECT moved.*, (extract(epoch FROM now()) * 1000)::bigint FROM moved
    RETURNING 1),
removed AS (
    DELETE FROM cloud_zones WHERE account = '' RETURNING 1)
SELECT (SELECT COUNT(*) FROM kept), (SELECT COUNT(*) FROM removed)
)SQL",
    // A record names a file by the hexadecimal hash of its content, written as text among its fields.
    R"SQL(
WITH copied AS (
    INSERT INTO cloud_assets (account, sha256, content, size_bytes)
    SELECT DISTINCT ON (r.account, a.sha256) r.account, a.sha256, a.content, a.size_bytes
      FROM cloud_assets a
      JOIN cloud_records r ON r.fields IS NOT NULL AND position(convert_to(a.sha256, 'UTF8') IN r.fields) > 0
      JOIN cloud_zones z ON z.zone_id = r.zone_id AND z.account = r.account AND z.db = 1
     WHERE a.account = ''
    ON CONFLICT (account, sha256) DO NOTHING
    RETURNING 1)
SELECT COUNT(*) FROM copied
)SQL",
    R"SQL(
WITH moved AS (
    DELETE FROM cloud_assets a
     WHERE a.account = '' AND NOT EXISTS (SELECT 1 FROM cloud_assets b WHERE b.account <> '' AND b.sha256 = a.sha256)
    RETURNING a.*),
kept AS (
    INSERT INTO cloud_assets_set_aside SELECT moved.*, (extract(epoch FROM now()) * 1000)::bigint FROM moved
    RETURNING 1)
SELECT COUNT(*) FROM kept
)SQL",
    R"SQL(
WITH removed AS (
    DELETE FROM cloud_assets WHERE account = '' RETURNING 1)
SELECT COUNT(*) FROM removed
)SQL",
};

// Answers how many accounts' counts were wrong.
const char *const RecountText = R"SQL(
WITH counts AS (
    SELECT a.account,
           COALESCE((SELECT SUM(r.size_bytes) FROM cloud_records r WHERE r.account = a.account), 0)
           + COALESCE((SELECT SUM(s.size_bytes) FROM cloud_assets s WHERE s.account = a.account), 0) AS bytes
      FROM cloud_accounts a),
recounted AS (
    UPDATE cloud_accounts a SET used_bytes = c.bytes FROM counts c
     WHERE a.account = c.account AND a.used_bytes <> c.bytes
    RETURNING 1)
SELECT COUNT(*) FROM recounted
)SQL";

} // namespace

// A change of the text reaches new databases only: each table is made with IF NOT EXISTS, so a
// column added here does not appear in a table that exists already. Such a change also needs an
// ALTER TABLE, as PostgresTablesText has for cloud_accounts, and a raised version when old rows
// must be moved or filled.
QString CloudSchema::tables(SqlConnection::Dialect dialect)
{
    // The placeholders are plain text to QString::replace(), so a new or misspelt one that has no
    // line below would go to the database as it stands. The {32} and {64} of the SQL's regular
    // expressions are in the security script, which does not pass through here.
    QString text = QString::fromUtf8(TablesText);
    // Any dialect other than SQLite gets the PostgreSQL words.
    const bool sqlite = dialect == SqlConnection::Dialect::SQLite;
    // SQLite allows AUTOINCREMENT only on a column spelt INTEGER PRIMARY KEY, and with it does not
    // hand out a deleted row's number again. That matters because cloud_records holds zone_id
    // without a foreign key. On PostgreSQL, BY DEFAULT lets an insert bring its own number, which
    // does not move the sequence; the security script therefore leaves zone_id and push_id out of
    // the columns an account may insert, and new rows take the sequence's next number.
    text.replace(QStringLiteral("{id}"), sqlite ? QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")
                                                : QStringLiteral("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"));
    // Record fields, file contents and the requests and results of operations are kept as raw
    // bytes. The server's policies measure and hash them as such: size_bytes must equal the number
    // of bytes, not of characters.
    text.replace(QStringLiteral("{blob}"), sqlite ? QStringLiteral("BLOB") : QStringLiteral("BYTEA"));
    // "record_name TEXT {binary} NOT NULL" becomes "record_name TEXT COLLATE BINARY NOT NULL" on
    // SQLite and "record_name TEXT COLLATE "C" NOT NULL" on PostgreSQL. The inner quotes must
    // stay: PostgreSQL folds an unquoted name to lower case and would look for a collation named
    // c.
    text.replace(QStringLiteral("{binary}"), sqlite ? QStringLiteral("COLLATE BINARY") : QStringLiteral("COLLATE \"C\""));
    return text;
}

// The policies compare a row's account with current_user, while the SECURITY DEFINER functions ask
// session_user: inside such a function current_user is the role that owns it, so the check would
// be made against the wrong name. The quota is judged at commit against used_before, which is
// noted at the transaction's first change of the account's usage. With a quota of 1000, going from
// 900 to 1100 is refused, while going from 1200 to 1100 passes although it is still over the
// limit.
QString CloudSchema::postgresSecurity()
{
    // The policies expect a fixed order from a writer. With next_seq at 40 it locks the zone, so
    // that no second writer starts at 40 too, writes rows numbered 40, 41 and 42, and then calls
    // cloud_zone_advance() from 40 to 43. After that a row numbered 42 is refused, since
    // change_seq must be at least next_seq, and a second call from 40 raises an error. The
    // function bodies hold semicolons between their $f$ marks, so the text must not be split at
    // each semicolon.
    return QString::fromUtf8(SecurityText);
}

// The two dialects count their versions apart, so a change of the server's rows or rules does not
// make SQLite databases look outdated. A new upgrade step needs the matching constant raised as
// well: install() compares the stored number with this one and moves nothing when they are equal.
int CloudSchema::versionFor(SqlConnection::Dialect dialect)
{
    return dialect == SqlConnection::Dialect::PostgreSQL ? PostgresVersion : Version;
}

// For callers that want just the number of records set aside. The type of the second argument
// picks the overload: &report is an InstallReport pointer, so the call below reaches the full
// install() and not this one again.
bool CloudSchema::install(SqlConnection &connection, platform::core::QDError *error, qint64 *rowsSetAside)
{
    InstallReport report;
    const bool ok = install(connection, &report, error);
    // On failure the caller gets 0, whatever had been moved before the step that failed, since
    // that work is undone with the transaction.
    if (rowsSetAside)
        *rowsSetAside = ok ? report.recordsSetAside : 0;
    return ok;
}

// Runs as one transaction and may be repeated: a database already at the right version goes
// through the table and security scripts again, and no upgrade step moves its rows. The order of
// the steps counts: the tables must exist before the version can be read, the version decides
// which rows are moved, and the bytes are counted last, once the triggers that keep the counts are
// in place. False means that *error holds the reason and *report was left alone.
bool CloudSchema::install(SqlConnection &connection, InstallReport *report, platform::core::QDError *error)
{
    // The counts are collected here and copied to *report at the end, so a failed install leaves
    // the caller's report as it was, and the steps need not ask whether report is null.
    InstallReport done;
    const bool postgres = connection.dialect() == SqlConnection::Dialect::PostgreSQL;
    const int version = versionFor(connection.dialect());
    done.version = version;
    // The way out for a failed step once the transaction is open. rollback() is not given the
    // error pointer, so the reason written by the failed statement is what the caller reads.
    const auto fail = [&] {
        connection.rollback();
        return false;
    };
    // Returns without fail(), since no transaction was opened that would have to be rolled back.
    if (!connection.beginWrite(error))
        return false;
    // The shared tables come first: the version is read from cloud_meta, and the PostgreSQL script
    // alters cloud_accounts and copies the columns of cloud_records and cloud_assets with LIKE.
    // The set-aside tables are later filled by position, a row's own columns and then
    // set_aside_ms. A column added to cloud_records or cloud_assets therefore has to get its place
    // in the set-aside table too, before set_aside_ms, or the upgrade's INSERT ... SELECT moved.*
    // no longer fits.
    if (!connection.execScript(tables(connection.dialect()), error) ||
        (postgres && !connection.execScript(QString::fromUtf8(PostgresTablesText), error)))
        return fail();
    // Used twice: for the stored number, and further down to tell a database without a version
    // row, which needs an INSERT, from one that has it.
    QList<SqlRow> rows;
    // meta_key is the primary key, so at most one row comes back.
    if (!connection.exec(QStringLiteral("SELECT meta_value FROM cloud_meta WHERE meta_key = 'schema'"), {}, &rows,
                         error))
        return fail();
    // The value is kept as text and turned into a number here. A missing row, as on a database
    // whose tables were made a moment ago, counts as version 0.
    const int stored = rows.isEmpty() ? 0 : int(sqlInt(rows.first().value(0)));
    // For the caller's message: 0 stands for a new database, and a number equal to done.version
    // means that nothing had to be upgraded.
    done.previousVersion = stored;
    // A database at 5 met by a program that knows 4 is refused, because the program can't tell
    // what the newer rows mean. The refusal comes before the security script, which would
    // otherwise put this program's older policies and functions in place of the newer ones.
    if (stored > version) {
        // The table scripts have run by now and may have added tables, columns or channel secrets.
        // Both databases undo CREATE and ALTER TABLE with the transaction, so the newer database
        // stays as it was found.
        connection.rollback();
        // The code lets a caller ask isCloudError() for this case and tell the user to update,
        // instead of treating it as a failed connection or statement.
        return platform::core::setError(error, CloudErrors::make(IncompatibleVersion,
                                                                 QStringLiteral("The cloud database was made by a "
                                                                                "newer version of Quendel.")));
    }
    // False for a new database, whose tables already have the present shape, and for one at the
    // program's own version. The steps below that move rows also ask for postgres, so on SQLite an
    // upgrade comes down to writing the new number once the table script has added missing tables.
    const bool upgrading = stored != 0 && stored < version;
    // Runs one statement that answers counts in its one row.
    const auto counted = [&](const QString &sql, std::initializer_list<qint64 *> counts) {
        QList<SqlRow> answer;
        // No rollback here: the caller of counted() ends with fail(), which does it.
        if (!connection.exec(sql, {}, &answer, error))
            return false;
        // Targets and columns are matched by position, so a call's list must follow the SELECT of
        // its own statement. The orders differ: the statement for zones under numbers never handed
        // out answers zones and then records, while the one that clears the remaining public
        // records answers records and then zones.
        int column = 0;
        // Each count is added to what its target already holds, so that one total can gather the
        // answers of several statements: a target at 5 and an answer of 2 give 7. Targets must
        // therefore start at 0. value(0) gives a default-made row when the answer is empty, where
        // first() needs at least one row.
        for (qint64 *count : counts) {
            *count += sqlInt(answer.value(0).value(column));
            ++column;
        }
        return true;
    };
    // The blocks run from the oldest version up, and each asks for the versions it has to repair:
    // a database at 1 goes through this block and the next, one at 2 through the next alone, one
    // at 3 through neither. A later block may thus build on what an earlier one left behind. A
    // block for a further version belongs after these, with its own "stored <" test.
    if (postgres && upgrading && stored < 2) {
        // The script run here holds several statements and goes through execScript(), which hands
        // back no rows, so the number of records it moves is found by counting the set-aside table
        // before and after it.
        qint64 before = 0, after = 0;
        // The three calls are chained with ||, so the first that fails stops the rest. After the
        // script each record's account is the account of its zone. The read_records policy demands
        // just that: a row without such a match would be invisible to accounts and still occupy
        // its zone_id and record_name in the primary key.
        if (!counted(QStringLiteral("SELECT COUNT(*) FROM cloud_records_set_aside"), {&before}) ||
            !connection.execScript(QString::fromUtf8(UpgradeFromFirstText), error) ||
            !counted(QStringLiteral("SELECT COUNT(*) FROM cloud_records_set_aside"), {&after}))
            return fail();
        // Rows set aside by an earlier run are in both counts and fall out: 4 before and 9 after
        // make 5.
        done.recordsSetAside += after - before;
    }
    // The statements of UpgradeFromSecondTexts lean on their order. Zones and pushes numbered past
    // the sequence's last value go first (last value 12, zone 40: removed, its records set aside),
    // since the zones made by the third statement draw their numbers from that sequence and could
    // meet a taken one. Records move to their creators' zones before the fifth statement sets
    // aside what is left and drops the old zones. Files are copied to the accounts once the
    // records that name them have moved, and before the last two statements clear the originals.
    if (postgres && upgrading && stored < 3) {
        qint64 publicZonesMade = 0, publicZonesRemoved = 0, publicFilesRemoved = 0;
        const QList<std::pair<const char *, std::initializer_list<qint64 *>>> steps{
            {UpgradeFromSecondTexts[0], {&done.zonesRemoved, &done.recordsSetAside}},
            {UpgradeFromSecondTexts[1], {&done.pushesRemoved}},
            {UpgradeFromSecondTexts[2], {&publicZonesMade}},
            {UpgradeFromSecondTexts[3], {&done.publicRecordsMoved}},
            {UpgradeFromSecondTexts[4], {&done.recordsSetAside, &publicZonesRemoved}},
            {UpgradeFromSecondTexts[5], {&done.publicFilesMoved}},
            {UpgradeFromSecondTexts[6], {&done.filesSetAside}},
            {UpgradeFromSecondTexts[7], {&publicFilesRemoved}},
        };
        for (const auto &[sql, counts] : steps) {
            if (!counted(QString::fromUtf8(sql), counts))
                return fail();
        }
    }
    // Just a flag for the report: the share tables come from PostgresTablesText and their
    // functions from the security script, which both run at each install, so no rows are moved for
    // it. In those tables a participant's status is 1 when invited, 2 when accepted and 3 when
    // removed. code_hash is filled only at status 1: accepting or removing clears it, and inviting
    // an accepted account again leaves it at status 2 without a code.
    done.sharesAdded = postgres && upgrading && stored < 4;
    // Only a database without a version row gets one. On a repeated install the row is there, and
    // a second INSERT would break the primary key of cloud_meta.
    if (rows.isEmpty() &&
        !connection.exec(QStringLiteral("INSERT INTO cloud_meta (meta_key, meta_value) VALUES ('schema', ?)"),
                         {QString::number(version)}, error))
        return fail();
    // The number changes in the same transaction as the steps above, so an upgrade that fails
    // keeps the old number together with the old rows, and the next install() starts from the same
    // point. When stored equals version, neither this nor the INSERT runs.
    if (upgrading && !connection.exec(QStringLiteral("UPDATE cloud_meta SET meta_value = ? WHERE meta_key = 'schema'"),
                                      {QString::number(version)}, error))
        return fail();
    // The rows an upgrade moved leave checks of the accounts' quotas waiting for the commit, and the
    // accounts' table cannot be altered while they wait: they run now (the administrator's own changes
    // pass them).
    if (postgres && upgrading && !connection.execScript(QStringLiteral("SET CONSTRAINTS ALL IMMEDIATE"), error))
        return fail();
    // Runs at each PostgreSQL install, not just on an upgrade, so changed policies and functions
    // take effect without a new version. It first takes away all rights on the tables and
    // sequences of the public schema from PUBLIC and the accounts' role, and then grants them
    // column by column; a new table or column stays out of the accounts' reach until a GRANT names
    // it. PostgreSQL lets PUBLIC execute a new function by default, so a function added there
    // belongs in both the closing REVOKE and the closing GRANT.
    if (postgres && !connection.execScript(postgresSecurity(), error))
        return fail();
    // The counts are made once the server keeps them itself, so no change slips in between.
    if (postgres && upgrading) {
        // The statement adds up an account's records and files and touches only accounts whose
        // count differs. With 300 bytes of records and 700 of files, a stored 900 becomes 1000 and
        // is answered as one recounted account, while a stored 1000 is left alone. An account
        // without rows counts as 0 through COALESCE, where SUM alone would give NULL. From here on
        // the statement triggers keep the number right by adding or taking off the difference of
        // each write.
        if (!counted(QString::fromUtf8(RecountText), {&done.accountsRecounted}))
            return fail();
    }
    // Other connections see the whole install at this point or nothing of it: PostgreSQL makes
    // tables, policies and grants visible together, so at no moment do new tables stand there
    // without their row security.
    if (!connection.commit(error))
        return false;
    // Reached only after the commit, so the counts handed out describe rows that were really
    // moved.
    if (report)
        *report = done;
    return true;
}

// Meant for a PostgreSQL connection logged in as the account itself: channel_secret is added by
// PostgresTablesText alone, and the query finds the row through current_user. PostgreSQL lets a
// role listen on any channel whose name it knows, which is why the names end in a random text of
// the account's own instead of its account name.
std::optional<CloudSchema::AccountChannels> CloudSchema::accountChannels(SqlConnection &connection,
                                                                          platform::core::QDError *error)
{
    QList<SqlRow> rows;
    // The own_account policy shows an account its own row and no other, and account is the primary
    // key, so at most one row comes back. If the query itself fails, *error carries the reason
    // given by exec().
    if (!connection.exec(QStringLiteral("SELECT channel_secret FROM cloud_accounts WHERE account = current_user"), {},
                         &rows, error))
        return std::nullopt;
    // The names go into LISTEN as they are: only a plain secret of the server's making is taken.
    static const QRegularExpression plain(QStringLiteral("^[0-9a-f]{32}$"));
    // A login without a row in cloud_accounts gives an empty text here, which then fails the
    // pattern like a malformed secret. Rows get their secret from the column's default, and
    // install() fills it in for older rows that have none.
    const QString secret = rows.isEmpty() ? QString() : sqlText(rows.first().value(0));
    // The secret is made with md5(), whose text is 32 characters from 0-9 and a-f.
    // cloud_zone_pushes() asks for the same pattern before it notifies, so an account refused here
    // would not be sent notifications either. A secret of another form would need both patterns
    // changed.
    if (!plain.match(secret).hasMatch()) {
        // A missing row and an unusable secret end in the same error: in both cases the account
        // has to be set up on the server, and trying again would not help.
        platform::core::setError(error, CloudErrors::make(NotAuthenticated,
                                                          QStringLiteral("The account %1 is not set up on the cloud "
                                                                         "database server.")
                                                              .arg(connection.accountName())));
        return std::nullopt;
    }
    // The first prefix must stay the same as the one cloud_zone_pushes() puts before
    // channel_secret in pg_notify(), or the account would listen on a channel that gets no pushes.
    // The names come to 13 + 32 = 45 and 12 + 32 = 44 characters, within the 63 bytes PostgreSQL
    // allows for a channel name; a longer prefix has to keep to that too.
    return AccountChannels{QStringLiteral("quendel_push_") + secret, QStringLiteral("quendel_kvs_") + secret};
}

} // namespace platform::cloud
