-- Readers no longer stop at the oldest transaction still running: they take
-- every event that has committed, and remember the transactions of this
-- database that were still running below the last event they took, whose
-- events, if any, come later below it. A long transaction then holds back
-- only its own events.
--
-- The transactions of this database still running in the caller's
-- snapshot, ascending; those of other databases of the cluster and
-- autovacuum's cannot write this table and are left out. Any whose
-- database is not known (ended since the snapshot, or prepared) counts.
-- Runs in the caller's snapshot, so the rows the caller reads and the list
-- agree: a transaction not on it had ended before the rows were read.
CREATE FUNCTION events_running() RETURNS xid8[]
LANGUAGE sql
STABLE
AS $$
    SELECT coalesce(array_agg(running.xid ORDER BY running.xid), '{}')
    FROM pg_snapshot_xip(pg_current_snapshot()) AS running (xid)
    WHERE NOT EXISTS (
        SELECT 1
        FROM pg_stat_activity a
        WHERE a.backend_xid = running.xid::xid
          AND (a.datid <> (SELECT d.oid FROM pg_database d
                           WHERE d.datname = current_database())
               OR a.backend_type = 'autovacuum worker'))
$$;
