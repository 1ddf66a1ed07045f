-- name: ListEventsAfter :many
-- pool: read-only
SELECT e.id, e.xid::text AS xid, e.kind, array_to_string(e.recipients, ',') AS recipients,
    e.to_moderators, e.request_id, e.response_id, e.status,
    (extract(epoch FROM e.created_at) * 1000000)::bigint AS created_us,
    e.xid < pg_snapshot_xmin(pg_current_snapshot()) AS settled
FROM events e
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
  AND (e.recipients @> ARRAY[$5::bigint] OR (e.to_moderators AND $6::boolean))
ORDER BY e.xid, e.id
LIMIT $7;

-- name: GetEventPosition :one
-- pool: read-only
SELECT e.xid::text AS xid, e.id
FROM events e
WHERE e.id = $1;

-- name: GetSettledEventsEnd :one
-- pool: read-only
SELECT e.xid::text AS xid, e.id
FROM events e
WHERE e.xid < pg_snapshot_xmin(pg_current_snapshot())
ORDER BY e.xid DESC, e.id DESC
LIMIT 1;

-- name: GetLastEventID :one
-- pool: read-only
SELECT CASE WHEN is_called THEN last_value ELSE 0 END AS last_id
FROM events_id_seq;

-- name: DeleteEventsBefore :exec
DELETE FROM events
WHERE created_at < now() - make_interval(secs => $1::double precision);
