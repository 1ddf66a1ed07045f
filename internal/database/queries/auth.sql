-- name: CreateRefreshToken :one
INSERT INTO refresh_tokens (
    user_id, token, expires_at, user_agent, ip_address, rotated_from
) VALUES (
    $1, $2, $3, $4, $5, $6
)
RETURNING id, user_id, token, expires_at, user_agent, ip_address, revoked, revoked_at, created_at;

-- name: GetRefreshToken :one
-- pool: read-only
SELECT id, user_id, token, expires_at, user_agent, ip_address, revoked, revoked_at, created_at
FROM refresh_tokens
WHERE token = $1 AND revoked = FALSE AND expires_at > CURRENT_TIMESTAMP;

-- name: RevokeRefreshToken :exec
UPDATE refresh_tokens
SET revoked = TRUE, revoked_at = CURRENT_TIMESTAMP
WHERE id = $1;

-- name: RevokeAllUserTokens :exec
UPDATE refresh_tokens
SET revoked = TRUE, revoked_at = CURRENT_TIMESTAMP
WHERE user_id = $1 AND revoked = FALSE;

-- name: RedeemRefreshToken :one
UPDATE refresh_tokens
SET revoked = TRUE, revoked_at = CURRENT_TIMESTAMP
WHERE token = $1 AND revoked = FALSE AND expires_at > CURRENT_TIMESTAMP
RETURNING id, user_id, token, expires_at, user_agent, ip_address, revoked, revoked_at, created_at;

-- name: RevokeReplayedRefreshToken :one
WITH RECURSIVE spent AS (
    SELECT t.id, t.user_id FROM refresh_tokens t
    WHERE t.token = $1 AND t.revoked
      AND EXISTS (SELECT 1 FROM refresh_tokens s WHERE s.rotated_from = t.id)
), successors AS (
    SELECT s.id FROM refresh_tokens s JOIN spent ON s.rotated_from = spent.id
    UNION
    SELECT s.id FROM refresh_tokens s JOIN successors ON s.rotated_from = successors.id
), revoked AS (
    UPDATE refresh_tokens
    SET revoked = TRUE, revoked_at = CURRENT_TIMESTAMP
    WHERE id IN (SELECT id FROM successors) AND revoked IS DISTINCT FROM TRUE
    RETURNING id
)
SELECT spent.user_id, (SELECT count(*) FROM revoked) AS revoked FROM spent;
