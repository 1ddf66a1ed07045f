-- name: CreateRefreshToken :one
INSERT INTO refresh_tokens (
    user_id, token, expires_at, user_agent, ip_address
) VALUES (
    $1, $2, $3, $4, $5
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
