-- Events are rows only: a write transaction never notifies. PostgreSQL
-- serializes the commits of every transaction that notifies, cluster-wide,
-- WAL flush included, so a notification inside each write would make the
-- events table the ceiling of every write. Instead the instance that made a
-- write reads the table once the commit has returned, and tells the other
-- instances with a notification of its own, outside any write transaction and
-- folded; writes made outside the service are found by the instances'
-- periodic read.
CREATE OR REPLACE FUNCTION events_record(p_kind text, p_recipients bigint[],
                                         p_to_moderators boolean, p_request_id bigint,
                                         p_response_id bigint, p_status text)
RETURNS void
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO events (kind, recipients, to_moderators, request_id, response_id, status)
    VALUES (p_kind, p_recipients, p_to_moderators, p_request_id, p_response_id, p_status);
END;
$$;

-- "account.changed": a user's roles, blocking or deletion changed. It goes
-- to no client; every instance re-reads the account and narrows or ends its
-- open streams. It concerns no request.
ALTER TABLE events ALTER COLUMN request_id DROP NOT NULL;

CREATE FUNCTION user_roles_events() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM events_record('account.changed',
                          ARRAY[CASE WHEN TG_OP = 'DELETE' THEN OLD.user_id ELSE NEW.user_id END],
                          FALSE, NULL, NULL, NULL);
    RETURN NULL;
END;
$$;

CREATE TRIGGER user_roles_events AFTER INSERT OR DELETE ON user_roles
    FOR EACH ROW EXECUTE FUNCTION user_roles_events();

CREATE FUNCTION users_events() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM events_record('account.changed', ARRAY[NEW.id], FALSE, NULL, NULL, NULL);
    RETURN NULL;
END;
$$;

CREATE TRIGGER users_events AFTER UPDATE OF is_blocked, deleted_at ON users
    FOR EACH ROW
    WHEN (OLD.is_blocked IS DISTINCT FROM NEW.is_blocked
          OR OLD.deleted_at IS DISTINCT FROM NEW.deleted_at)
    EXECUTE FUNCTION users_events();

-- Where readers may go in (xid, id) order: below the result, every event has
-- committed or never will. That is the oldest transaction still running, but
-- not counting those of other databases of the cluster, nor autovacuum's
-- (an ANALYZE takes an xid), which cannot write this table: a long
-- transaction elsewhere does not hold delivery back.
-- Transactions of this database, and any whose database is not known (ended
-- since the snapshot, or prepared), count. Runs in the caller's snapshot, so
-- the rows the caller reads and the horizon agree.
CREATE FUNCTION events_horizon() RETURNS xid8
LANGUAGE sql
STABLE
AS $$
    SELECT coalesce(
        (SELECT min(running.xid)
         FROM pg_snapshot_xip(s.snapshot) AS running (xid)
         WHERE NOT EXISTS (
             SELECT 1
             FROM pg_stat_activity a
             WHERE a.backend_xid = running.xid::xid
               AND (a.datid <> (SELECT d.oid FROM pg_database d
                                WHERE d.datname = current_database())
                    OR a.backend_type = 'autovacuum worker'))),
        pg_snapshot_xmax(s.snapshot))
    FROM (SELECT pg_current_snapshot() AS snapshot) s
$$;
