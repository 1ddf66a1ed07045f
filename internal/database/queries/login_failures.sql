-- name: GetLoginDelay :one
-- pool: read-only
SELECT COALESCE(MAX(CEIL(EXTRACT(EPOCH FROM delayed_until - CURRENT_TIMESTAMP))), 0)::bigint
    AS retry_after
FROM login_failures
WHERE email_key = sha256(convert_to($1, 'UTF8')) AND delayed_until > CURRENT_TIMESTAMP;

-- name: RecordLoginFailure :exec
WITH stale AS (
    DELETE FROM login_failures
    WHERE email_key IN (
        SELECT s.email_key FROM login_failures s
        WHERE s.forget_at < CURRENT_TIMESTAMP
          AND s.email_key <> sha256(convert_to($1, 'UTF8'))
        ORDER BY s.forget_at
        LIMIT 4
        FOR UPDATE SKIP LOCKED)
)
INSERT INTO login_failures AS f (email_key, failures, last_failed_at, delayed_until, forget_at)
SELECT sha256(convert_to($1, 'UTF8')), 1, CURRENT_TIMESTAMP, d.delayed_until,
    COALESCE(d.delayed_until, CURRENT_TIMESTAMP) + interval '15 minutes'
FROM (SELECT CASE WHEN $2::integer <= 1 THEN CURRENT_TIMESTAMP + interval '1 second' END
          AS delayed_until) d
ON CONFLICT (email_key) DO UPDATE
SET (failures, last_failed_at, delayed_until, forget_at) = (
    SELECT n.failures, CURRENT_TIMESTAMP, n.delayed_until,
        COALESCE(n.delayed_until, CURRENT_TIMESTAMP) + interval '15 minutes'
    FROM (
        SELECT c.failures,
            CASE WHEN c.failures >= $2::integer THEN CURRENT_TIMESTAMP +
                make_interval(secs => LEAST(900, power(2, LEAST(c.failures - $2::integer, 10))))
            END AS delayed_until
        FROM (SELECT CASE WHEN f.forget_at <= CURRENT_TIMESTAMP THEN 1
                          ELSE LEAST(f.failures, 1000000) + 1 END AS failures) c
    ) n
);

-- name: ClearLoginFailures :exec
DELETE FROM login_failures WHERE email_key = sha256(convert_to($1, 'UTF8'));
