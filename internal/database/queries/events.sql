-- name: ListEventsAfter :many
-- pool: read-only
SELECT e.id, e.xid::text AS xid, e.kind, array_to_string(e.recipients, ',') AS recipients,
    e.to_moderators, coalesce(e.request_id, 0) AS request_id, e.response_id, e.status,
    (extract(epoch FROM e.created_at) * 1000000)::bigint AS created_us,
    e.xid < h.horizon AS settled
FROM events e, (SELECT events_horizon() AS horizon) h
WHERE (e.xid, e.id) > ($1::xid8, $2::bigint)
ORDER BY e.xid, e.id
LIMIT $3;

-- name: ListEventsForRecipient :many
-- pool: read-only
SELECT e.id, e.xid::text AS xid, e.kind, array_to_string(e.recipients, ',') AS recipients,
    e.to_moderators, e.request_id, e.response_id, e.status,
    (extract(epoch FROM e.created_at) * 1000000)::bigint AS created_us,
    TRUE AS settled
FROM events e
WHERE (e.xid, e.id) > ($1::xid8, $2::bigint)
  AND (e.xid, e.id) <= ($3::xid8, $4::bigint)
  AND e.kind <> 'account.changed'
  AND (e.recipients @> ARRAY[$5::bigint] OR (e.to_moderators AND $6::boolean))
ORDER BY e.xid, e.id
LIMIT $7;

-- Whether more than $7 events for the recipient lie in the range: a resume
-- from further back than that gets a reset instead of a replay.
-- name: HasEventsForRecipientBeyond :one
-- pool: read-only
SELECT count(*) > $7::bigint AS beyond
FROM (
    SELECT 1
    FROM events e
    WHERE (e.xid, e.id) > ($1::xid8, $2::bigint)
      AND (e.xid, e.id) <= ($3::xid8, $4::bigint)
      AND e.kind <> 'account.changed'
      AND (e.recipients @> ARRAY[$5::bigint] OR (e.to_moderators AND $6::boolean))
    LIMIT $7::bigint + 1
) s;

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
