-- name: ClaimOutboxMessages :many
-- Takes up to $1 due messages for this sender: the claim moves their next
-- attempt $2 seconds ahead, so no other sender takes them while this one
-- works, and one that died leaves them to be taken again then.
UPDATE outbox o
SET next_attempt_at = CURRENT_TIMESTAMP + make_interval(secs => $2::float8)
FROM (
    SELECT id FROM outbox
    WHERE state = 'pending' AND next_attempt_at <= CURRENT_TIMESTAMP
    ORDER BY next_attempt_at, id
    LIMIT $1
    FOR UPDATE SKIP LOCKED
) due
WHERE o.id = due.id
RETURNING o.id, o.kind, o.recipient, o.subject, COALESCE(o.body, '') AS body, o.attempts,
    (EXTRACT(EPOCH FROM o.created_at) * 1000000)::bigint AS created_micros,
    EXTRACT(EPOCH FROM CURRENT_TIMESTAMP - o.created_at)::float8 AS age_seconds;

-- name: MarkOutboxSent :exec
UPDATE outbox
SET state = 'sent', sent_at = CURRENT_TIMESTAMP, attempts = attempts + 1,
    body = CASE WHEN body_is_secret THEN NULL ELSE body END
WHERE id = $1 AND state = 'pending';

-- name: MarkOutboxRetry :exec
UPDATE outbox
SET attempts = attempts + 1, last_error = $2,
    next_attempt_at = CURRENT_TIMESTAMP + make_interval(secs => $3::float8)
WHERE id = $1 AND state = 'pending';

-- name: MarkOutboxGivenUp :exec
-- A message that will never go holds no secret any longer.
UPDATE outbox
SET state = 'given_up', attempts = attempts + 1, last_error = $2,
    body = CASE WHEN body_is_secret THEN NULL ELSE body END
WHERE id = $1 AND state = 'pending';

-- name: ReleaseOutboxMessage :exec
-- Hands a claimed message that was not tried back to every sender at once.
UPDATE outbox SET next_attempt_at = CURRENT_TIMESTAMP WHERE id = $1 AND state = 'pending';

-- name: GetOutboxStats :one
-- pool: read-only
SELECT count(*)::bigint AS depth,
    COALESCE(EXTRACT(EPOCH FROM CURRENT_TIMESTAMP - min(created_at)), 0)::float8
        AS oldest_age_seconds
FROM outbox
WHERE state = 'pending';

-- name: InsertOutboxMessage :one
INSERT INTO outbox (kind, recipient, subject, body, body_is_secret)
VALUES ($1, $2, $3, $4, $5)
RETURNING id;
