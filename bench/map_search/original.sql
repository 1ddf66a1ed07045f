-- The two map searches as first written: the baseline of bench/map_search/run.
-- name: FindRequestsNearby :many
SELECT r.id, r.title, r.description, r.address, r.city, r.urgency, r.status, r.created_at,
    r.desired_completion_date,
    ST_Y(r.location::geometry) as latitude,
    ST_X(r.location::geometry) as longitude,
    ST_Distance(
        r.location,
        ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography
    ) as distance_meters,
    rt.name as request_type_name,
    rt.icon as request_type_icon,
    (u.first_name || ' ' || u.last_name) as requester_name
FROM requests r
JOIN request_types rt ON rt.id = r.request_type_id
JOIN users u ON u.id = r.requester_id
WHERE r.deleted_at IS NULL
    AND r.status::text = ANY($3::text[])
    AND ST_DWithin(
        r.location,
        ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography,
        $4
    )
ORDER BY distance_meters
LIMIT $5 OFFSET $6;

-- name: FindRequestsInBounds :many
SELECT r.id, r.title, r.urgency, r.status, r.created_at,
    ST_Y(r.location::geometry) as latitude,
    ST_X(r.location::geometry) as longitude,
    rt.icon as request_type_icon,
    rt.name as request_type_name
FROM requests r
JOIN request_types rt ON rt.id = r.request_type_id
WHERE r.deleted_at IS NULL
    AND r.status::text = ANY($1::text[])
    AND ST_Within(
        r.location::geometry,
        ST_MakeEnvelope($2, $3, $4, $5, 4326)
    )
ORDER BY r.created_at DESC
LIMIT 200;
