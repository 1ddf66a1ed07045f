-- name: CreateVolunteerResponse :one
INSERT INTO volunteer_responses (
    request_id, volunteer_id, message
) VALUES (
    $1, $2, $3
)
ON CONFLICT (request_id, volunteer_id) DO NOTHING
RETURNING id, request_id, volunteer_id, status, message, responded_at, accepted_at,
    rejected_at, created_at, updated_at;

-- name: GetResponsesByRequest :many
-- pool: read-only
SELECT vr.id, vr.request_id, vr.volunteer_id, vr.status, vr.message, vr.responded_at,
    vr.accepted_at, vr.rejected_at, vr.created_at, vr.updated_at,
    (u.first_name || ' ' || u.last_name) as volunteer_name,
    u.avatar_url as volunteer_avatar,
    u.volunteer_rating,
    u.completed_requests_count,
    u.email as volunteer_email,
    u.phone as volunteer_phone
FROM volunteer_responses vr
JOIN users u ON u.id = vr.volunteer_id
WHERE vr.request_id = $1
ORDER BY vr.created_at DESC;
