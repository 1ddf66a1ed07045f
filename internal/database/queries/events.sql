-- The events after the cursor ($1, $2), and those of the transactions
-- remembered below it ($3, each with the last id of its taken so far in $4),
-- that have committed: up to $5 of them in (xid, id) order. Then one more
-- row, with id 0, whose `running` lists the transactions of this database
-- still running when these were read (events_running), in the same snapshot.
-- name: ListEventsPast :many
-- pool: read-only
SELECT r.id, coalesce(r.xid::text, '0') AS xid, r.kind, array_to_string(r.recipients, ',') AS recipients,
    r.to_moderators, coalesce(r.request_id, 0) AS request_id, r.response_id, r.status,
    (extract(epoch FROM r.created_at) * 1000000)::bigint AS created_us, r.running
FROM (
    (SELECT p.id, p.xid, p.kind, p.recipients, p.to_moderators, p.request_id, p.response_id,
         p.status, p.created_at, NULL::text AS running
     FROM ((SELECT e.*
            FROM events e
            JOIN unnest($3::xid8[], $4::bigint[]) AS g (xid, after)
              ON e.xid = g.xid AND e.id > g.after
            ORDER BY e.xid, e.id
            LIMIT $5)
           UNION ALL
           (SELECT e.*
            FROM events e
            WHERE (e.xid, e.id) > ($1::xid8, $2::bigint)
            ORDER BY e.xid, e.id
            LIMIT $5)) p
     ORDER BY p.xid, p.id
     LIMIT $5)
    UNION ALL
    SELECT 0, NULL, '', '{}', FALSE, NULL, NULL, NULL, now(),
        array_to_string(events_running(), ',')
) r
ORDER BY r.running IS NOT NULL, r.xid, r.id;

-- A resume's missed events for the recipient, none of them account changes:
-- those the stream's mark ($4-$6: cursor and remembered transactions) had
-- not seen, that the hub's mark ($7-$10) had, after $1, $2 in (xid, id)
-- order; at most $13. Seen by a mark: at or before its cursor, and not an
-- event of one of its transactions after the last id of it taken.
-- name: ListMissedEvents :many
-- pool: read-only
SELECT m.id, m.xid::text AS xid, m.kind, array_to_string(m.recipients, ',') AS recipients,
    m.to_moderators, m.request_id, m.response_id, m.status,
    (extract(epoch FROM m.created_at) * 1000000)::bigint AS created_us,
    NULL::text AS running
FROM ((SELECT e.*
       FROM events e
       JOIN unnest($5::xid8[], $6::bigint[]) AS g (xid, after)
         ON e.xid = g.xid AND e.id > g.after
       WHERE (e.xid, e.id) > ($1::xid8, $2::bigint)
         AND (e.xid, e.id) <= ($7::xid8, $8::bigint)
         AND e.kind <> 'account.changed'
         AND (e.recipients @> ARRAY[$11::bigint] OR (e.to_moderators AND $12::boolean))
         AND NOT EXISTS (SELECT 1 FROM unnest($9::xid8[], $10::bigint[]) AS u (xid, after)
                         WHERE e.xid = u.xid AND e.id > u.after)
       ORDER BY e.xid, e.id
       LIMIT $13)
      UNION ALL
      (SELECT e.*
       FROM events e
       WHERE (e.xid, e.id) > ($1::xid8, $2::bigint)
         AND (e.xid, e.id) > ($3::xid8, $4::bigint)
         AND (e.xid, e.id) <= ($7::xid8, $8::bigint)
         AND e.kind <> 'account.changed'
         AND (e.recipients @> ARRAY[$11::bigint] OR (e.to_moderators AND $12::boolean))
         AND NOT EXISTS (SELECT 1 FROM unnest($9::xid8[], $10::bigint[]) AS u (xid, after)
                         WHERE e.xid = u.xid AND e.id > u.after)
       ORDER BY e.xid, e.id
       LIMIT $13)) m
ORDER BY m.xid, m.id
LIMIT $13;

-- Whether more than $11 of the recipient's events lie between the two marks
-- as ListMissedEvents takes them ($1-$4 the stream's, $5-$8 the hub's): a
-- resume from further back than that gets a reset instead of a replay.
-- name: HasMissedEventsBeyond :one
-- pool: read-only
SELECT count(*) > $11::bigint AS beyond
FROM ((SELECT 1
       FROM events e
       JOIN unnest($3::xid8[], $4::bigint[]) AS g (xid, after)
         ON e.xid = g.xid AND e.id > g.after
       WHERE (e.xid, e.id) <= ($5::xid8, $6::bigint)
         AND e.kind <> 'account.changed'
         AND (e.recipients @> ARRAY[$9::bigint] OR (e.to_moderators AND $10::boolean))
         AND NOT EXISTS (SELECT 1 FROM unnest($7::xid8[], $8::bigint[]) AS u (xid, after)
                         WHERE e.xid = u.xid AND e.id > u.after)
       LIMIT $11::bigint + 1)
      UNION ALL
      (SELECT 1
       FROM events e
       WHERE (e.xid, e.id) > ($1::xid8, $2::bigint)
         AND (e.xid, e.id) <= ($5::xid8, $6::bigint)
         AND e.kind <> 'account.changed'
         AND (e.recipients @> ARRAY[$9::bigint] OR (e.to_moderators AND $10::boolean))
         AND NOT EXISTS (SELECT 1 FROM unnest($7::xid8[], $8::bigint[]) AS u (xid, after)
                         WHERE e.xid = u.xid AND e.id > u.after)
       LIMIT $11::bigint + 1)) s;

-- name: GetEventPosition :one
-- pool: read-only
SELECT e.xid::text AS xid, e.id
FROM events e
WHERE e.id = $1;

-- name: GetSettledEventsEnd :one
-- pool: read-only
SELECT e.xid::text AS xid, e.id
FROM events e, (SELECT events_horizon() AS horizon) h
WHERE e.xid < h.horizon
ORDER BY e.xid DESC, e.id DESC
LIMIT 1;

-- name: GetLastEventID :one
-- pool: read-only
SELECT CASE WHEN is_called THEN last_value ELSE 0 END AS last_id
FROM events_id_seq;

-- name: DeleteEventsBefore :exec
DELETE FROM events
WHERE created_at < now() - make_interval(secs => $1::double precision);

-- What an account may hear of now: whether it may use the service at all,
-- and whether it hears of the moderation queue. No row: the account is gone.
-- name: GetEventAudience :one
-- pool: read-only
SELECT (u.deleted_at IS NULL AND NOT coalesce(u.is_blocked, FALSE)) AS active,
    EXISTS (SELECT 1
            FROM user_roles ur
            JOIN roles r ON r.id = ur.role_id
            WHERE ur.user_id = u.id AND r.name IN ('moderator', 'admin')) AS moderator
FROM users u
WHERE u.id = $1;

-- Tells the other instances that events were written. Its own transaction,
-- which writes nothing: never inside a write's.
-- name: NotifyEvents :exec
SELECT pg_notify('kestrova_events', '');
