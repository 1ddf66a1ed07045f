-- name: CreateUser :one
INSERT INTO users (
    email, phone, password_hash, first_name, last_name, location, address, city
) VALUES (
    $1, $2, $3, $4, $5, ST_SetSRID(ST_MakePoint($6, $7), 4326)::geography, $8, $9
)
RETURNING id, email, phone, password_hash, first_name, last_name, avatar_url,
    ST_Y(location::geometry) as latitude, ST_X(location::geometry) as longitude,
    address, city, volunteer_rating, completed_requests_count, is_verified, is_blocked,
    email_verified, created_at, updated_at, last_login_at, deleted_at;

-- name: EmailExists :one
-- pool: read-only
SELECT EXISTS(
    SELECT 1 FROM users WHERE email = $1 AND deleted_at IS NULL
);

-- name: GetUserByEmail :one
-- pool: read-only
SELECT id, email, phone, password_hash, first_name, last_name, avatar_url,
    ST_Y(location::geometry) as latitude, ST_X(location::geometry) as longitude,
    address, city, volunteer_rating, completed_requests_count, is_verified, is_blocked,
    email_verified, created_at, updated_at, last_login_at, deleted_at
FROM users
WHERE email = $1 AND deleted_at IS NULL;

-- name: GetUserByID :one
-- pool: read-only
SELECT id, email, phone, password_hash, first_name, last_name, avatar_url,
    ST_Y(location::geometry) as latitude, ST_X(location::geometry) as longitude,
    address, city, volunteer_rating, completed_requests_count, is_verified, is_blocked,
    email_verified, created_at, updated_at, last_login_at, deleted_at
FROM users
WHERE id = $1 AND deleted_at IS NULL;

-- name: GetUserProfile :one
-- pool: read-only
SELECT id, email, phone, first_name, last_name, avatar_url,
    ST_Y(location::geometry) as latitude, ST_X(location::geometry) as longitude,
    address, city, volunteer_rating, completed_requests_count, is_verified, is_blocked,
    email_verified, created_at, updated_at, last_login_at
FROM users
WHERE id = $1 AND deleted_at IS NULL;

-- name: UpdateUserProfile :exec
UPDATE users
SET phone = COALESCE($1, phone),
    first_name = COALESCE($2, first_name),
    last_name = COALESCE($3, last_name),
    avatar_url = COALESCE($4, avatar_url),
    address = COALESCE($5, address),
    city = COALESCE($6, city),
    updated_at = CURRENT_TIMESTAMP
WHERE id = $7 AND deleted_at IS NULL;

-- name: UpdateUserLocation :exec
UPDATE users
SET location = ST_SetSRID(ST_MakePoint($2, $3), 4326)::geography,
    address = COALESCE($4, address),
    city = COALESCE($5, city),
    updated_at = CURRENT_TIMESTAMP
WHERE id = $1 AND deleted_at IS NULL;

-- name: UpdateLastLogin :exec
UPDATE users
SET last_login_at = CURRENT_TIMESTAMP
WHERE id = $1;

-- name: SetUserBlocked :one
UPDATE users
SET is_blocked = $2, updated_at = CURRENT_TIMESTAMP
WHERE id = $1 AND is_blocked IS DISTINCT FROM $2
RETURNING id;
