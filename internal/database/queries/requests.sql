-- name: CreateRequest :one
INSERT INTO requests (
    requester_id, request_type_id, title, description, location, address, city,
    desired_completion_date, urgency, contact_phone, contact_notes
) VALUES (
    $1, $2, $3, $4, ST_SetSRID(ST_MakePoint($5, $6), 4326)::geography, $7, $8,
    $9, $10, $11, $12
)
RETURNING id, requester_id, request_type_id, title, description,
    ST_Y(location::geometry) as latitude, ST_X(location::geometry) as longitude,
    address, city, desired_completion_date, urgency, contact_phone, contact_notes,
    status, assigned_volunteer_id, created_at, updated_at, deleted_at;

-- name: GetRequestByID :one
-- pool: read-only
SELECT r.id, r.requester_id, r.request_type_id, r.title, r.description,
    ST_Y(r.location::geometry) as latitude, ST_X(r.location::geometry) as longitude,
    r.address, r.city, r.desired_completion_date, r.urgency, r.contact_phone, r.contact_notes,
    r.status, r.assigned_volunteer_id, r.created_at, r.updated_at, r.deleted_at, r.completed_at,
    rt.name as request_type_name,
    rt.icon as request_type_icon,
    (u.first_name || ' ' || u.last_name) as requester_name,
    u.phone as requester_phone,
    u.email as requester_email,
    (av.first_name || ' ' || av.last_name) as assigned_volunteer_name,
    av.phone as assigned_volunteer_phone
FROM requests r
JOIN request_types rt ON rt.id = r.request_type_id
JOIN users u ON u.id = r.requester_id
LEFT JOIN users av ON av.id = r.assigned_volunteer_id
WHERE r.id = $1 AND r.deleted_at IS NULL;

-- name: GetRequestsByRequester :many
-- pool: read-only
SELECT r.id, r.requester_id, r.request_type_id, r.title, r.description,
    ST_Y(r.location::geometry) as latitude, ST_X(r.location::geometry) as longitude,
    r.address, r.city, r.desired_completion_date, r.urgency, r.contact_phone, r.contact_notes,
    r.status, r.assigned_volunteer_id, r.created_at, r.updated_at, r.deleted_at,
    rt.name as request_type_name, rt.icon as request_type_icon
FROM requests r
JOIN request_types rt ON rt.id = r.request_type_id
WHERE r.requester_id = $1 AND r.deleted_at IS NULL
ORDER BY r.created_at DESC
LIMIT $2 OFFSET $3;

-- name: ListRequestTypes :many
-- pool: read-only
SELECT id, name, description, icon, is_active, created_at
FROM request_types
WHERE is_active = TRUE
ORDER BY name;

-- name: GetPendingModerationRequests :many
-- pool: read-only
SELECT r.id, r.requester_id, r.request_type_id, r.title, r.description,
    ST_Y(r.location::geometry) as latitude, ST_X(r.location::geometry) as longitude,
    r.address, r.city, r.desired_completion_date, r.urgency, r.contact_phone, r.contact_notes,
    r.status, r.created_at, r.updated_at,
    rt.name as request_type_name,
    rt.icon as request_type_icon,
    (u.first_name || ' ' || u.last_name) as requester_name,
    u.email as requester_email,
    u.phone as requester_phone
FROM requests r
JOIN request_types rt ON rt.id = r.request_type_id
JOIN users u ON u.id = r.requester_id
WHERE r.status = 'pending_moderation' AND r.deleted_at IS NULL
ORDER BY r.created_at ASC
LIMIT $1 OFFSET $2;

-- name: GetModeratedRequests :many
-- pool: read-only
SELECT r.id, r.requester_id, r.request_type_id, r.title, r.description,
    ST_Y(r.location::geometry) as latitude, ST_X(r.location::geometry) as longitude,
    r.address, r.status, r.moderated_by, r.moderated_at, r.moderation_comment, r.created_at,
    rt.name as request_type_name,
    (u.first_name || ' ' || u.last_name) as requester_name,
    (m.first_name || ' ' || m.last_name) as moderator_name
FROM requests r
JOIN request_types rt ON rt.id = r.request_type_id
JOIN users u ON u.id = r.requester_id
LEFT JOIN users m ON m.id = r.moderated_by
WHERE r.moderated_by = $1 AND r.deleted_at IS NULL
ORDER BY r.moderated_at DESC
LIMIT $2 OFFSET $3;

-- name: ApproveRequest :exec
UPDATE requests
SET status = 'approved',
    moderated_by = $2,
    moderated_at = CURRENT_TIMESTAMP,
    moderation_comment = $3,
    updated_at = CURRENT_TIMESTAMP
WHERE id = $1 AND status = 'pending_moderation' AND deleted_at IS NULL;

-- name: RejectRequest :exec
UPDATE requests
SET status = 'rejected',
    moderated_by = $2,
    moderated_at = CURRENT_TIMESTAMP,
    moderation_comment = $3,
    updated_at = CURRENT_TIMESTAMP
WHERE id = $1 AND status = 'pending_moderation' AND deleted_at IS NULL;

-- name: CallAcceptVolunteerResponse :one
SELECT r.success::BOOLEAN, r.message::TEXT, r.out_request_id::BIGINT, r.out_volunteer_id::BIGINT
FROM accept_volunteer_response($1, $2) AS r(success, message, out_request_id, out_volunteer_id);

-- name: CallCompleteRequestWithRating :one
SELECT r.success::BOOLEAN, r.message::TEXT, r.out_rating_id::BIGINT
FROM complete_request_with_rating($1, $2, $3, $4) AS r(success, message, out_rating_id);
