-- name: TakeLoginAttempt :one
-- The whole seconds a log-in for the e-mail ($1) from the client network ($2,
-- CIDR text) must still wait, or 0 once the attempt is counted; $3 attempts
-- per pair and $4 per e-mail over unfamiliar networks before the delay.
SELECT take_login_attempt($1, $2::cidr, $3::integer, $4::integer) AS retry_after;

-- name: RecordLoginSuccess :exec
WITH cleared AS (
    DELETE FROM login_failures
    WHERE email_key = sha256(convert_to($1, 'UTF8')) AND network = $2::cidr
), forgotten AS (
    DELETE FROM login_networks
    WHERE ctid IN (
        SELECT s.ctid FROM login_networks s
        WHERE s.last_login_at < CURRENT_TIMESTAMP - interval '90 days'
        ORDER BY s.last_login_at
        LIMIT 4
        FOR UPDATE SKIP LOCKED)
)
INSERT INTO login_networks (email_key, network, last_login_at)
VALUES (sha256(convert_to($1, 'UTF8')), $2::cidr, CURRENT_TIMESTAMP)
ON CONFLICT (email_key, network) DO UPDATE SET last_login_at = EXCLUDED.last_login_at;

-- name: ClearLoginFailures :exec
DELETE FROM login_failures WHERE email_key = sha256(convert_to($1, 'UTF8'));
