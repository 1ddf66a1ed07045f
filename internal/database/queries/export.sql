-- name: ExportUser :one
-- pool: read-only
SELECT id, email, phone, first_name, last_name, avatar_url,
    ST_Y(location::geometry) as latitude, ST_X(location::geometry) as longitude,
    address, city, volunteer_rating, completed_requests_count, is_verified, is_blocked,
    email_verified, created_at, updated_at, last_login_at, deleted_at
FROM users
WHERE id = $1 AND deleted_at IS NULL;

-- name: ExportRequests :many
-- pool: read-only
SELECT id, requester_id, request_type_id, title, description,
    ST_Y(location::geometry) as latitude, ST_X(location::geometry) as longitude,
    address, city, desired_completion_date, urgency, contact_phone, contact_notes,
    status, assigned_volunteer_id, moderated_by, moderated_at, moderation_comment,
    created_at, updated_at, deleted_at, completed_at
FROM requests
WHERE requester_id = $1 AND id > $2
ORDER BY id
LIMIT $3;

-- name: ExportRequestResponses :many
-- pool: read-only
-- The responses to the user's requests with ids from $2 to $3: of each
-- volunteer only the id and the public name.
SELECT vr.request_id, vr.id, vr.status, vr.volunteer_id,
    u.first_name as volunteer_first_name, u.last_name as volunteer_last_name
FROM volunteer_responses vr
JOIN requests r ON r.id = vr.request_id
JOIN users u ON u.id = vr.volunteer_id
WHERE r.requester_id = $1 AND vr.request_id BETWEEN $2 AND $3
ORDER BY vr.request_id, vr.id;

-- name: ExportResponses :many
-- pool: read-only
SELECT id, request_id, volunteer_id, status, message, responded_at, accepted_at,
    rejected_at, created_at, updated_at
FROM volunteer_responses
WHERE volunteer_id = $1 AND id > $2
ORDER BY id
LIMIT $3;

-- name: ExportRatingsGiven :many
-- pool: read-only
SELECT id, request_id, rater_id, volunteer_id, rating, comment, created_at
FROM ratings
WHERE rater_id = $1 AND id > $2
ORDER BY id
LIMIT $3;

-- name: ExportRatingsReceived :many
-- pool: read-only
SELECT id, request_id, rater_id, volunteer_id, rating, comment, created_at
FROM ratings
WHERE volunteer_id = $1 AND id > $2
ORDER BY id
LIMIT $3;

-- name: ExportSessions :many
-- pool: read-only
-- The stored refresh tokens, without the token.
SELECT id, created_at, expires_at, user_agent, ip_address, revoked
FROM refresh_tokens
WHERE user_id = $1 AND id > $2
ORDER BY id
LIMIT $3;
