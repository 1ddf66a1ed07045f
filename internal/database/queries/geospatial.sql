-- name: FindRequestsNearby :many
-- pool: read-only
-- pool: slow
-- Ranks only what the page can hold: the location index's neighbour walk bounds
-- the exact ranking (the plan is explained in 0004_map_search_indexes.sql).
WITH nearest AS (
    SELECT ST_Distance(
            n.location,
            ST_SetSRID(ST_MakePoint($1::float8, $2::float8), 4326)::geography
        ) AS distance
    FROM requests n
    WHERE n.deleted_at IS NULL
        AND n.status::text = ANY($3::text[])
        AND n.location && _ST_Expand(
            ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography,
            $4::float8
        )
    ORDER BY n.location <-> ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography
    LIMIT greatest($5::bigint + $6::bigint, 0)
),
bound AS (
    SELECT CASE
            WHEN count(*) < $5::bigint + $6::bigint THEN $4::float8
            WHEN max(distance) + 0.001 < $4::float8 THEN max(distance) + 0.001
            ELSE $4::float8
        END AS radius
    FROM nearest
),
page AS (
    SELECT p.id,
        ST_Distance(
            p.location,
            ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography
        ) AS distance_meters
    FROM requests p
    WHERE p.deleted_at IS NULL
        AND p.status::text = ANY($3::text[])
        AND ST_DWithin(
            p.location,
            ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography,
            (SELECT radius FROM bound)
        )
    ORDER BY distance_meters
    LIMIT $5 OFFSET $6
)
SELECT r.id, r.title, r.description, r.address, r.city, r.urgency, r.status, r.created_at,
    r.desired_completion_date,
    ST_Y(r.location::geometry) as latitude,
    ST_X(r.location::geometry) as longitude,
    page.distance_meters,
    rt.name as request_type_name,
    rt.icon as request_type_icon,
    (u.first_name || ' ' || u.last_name) as requester_name
FROM page
JOIN requests r ON r.id = page.id
JOIN request_types rt ON rt.id = r.request_type_id
JOIN users u ON u.id = r.requester_id
ORDER BY page.distance_meters;

-- name: FindRequestsInBounds :many
-- pool: read-only
-- pool: slow
-- The newest 200 markers, chosen on requests_map_marker_idx alone with an exact
-- test only near the box's edges (explained in 0004_map_search_indexes.sql).
SELECT r.id, r.title, r.urgency, r.status, r.created_at,
    ST_Y(r.location::geometry) as latitude,
    ST_X(r.location::geometry) as longitude,
    rt.icon as request_type_icon,
    rt.name as request_type_name
FROM (
    SELECT m.id
    FROM requests m
    WHERE m.deleted_at IS NULL
        AND m.status::text = ANY($1::text[])
        AND point(ST_X(m.location::geometry), ST_Y(m.location::geometry))
            <@ box(point($2::float8, $3::float8), point($4::float8, $5::float8))
        AND (
            (
                point(ST_X(m.location::geometry), ST_Y(m.location::geometry))
                    <@ box(
                        point(least($2::float8, $4::float8) + 1e-5,
                              least($3::float8, $5::float8) + 1e-5),
                        point(greatest($2::float8, $4::float8) - 1e-5,
                              greatest($3::float8, $5::float8) - 1e-5)
                    )
                AND least($2::float8, $4::float8) + 1e-5 < greatest($2::float8, $4::float8) - 1e-5
                AND least($3::float8, $5::float8) + 1e-5 < greatest($3::float8, $5::float8) - 1e-5
                -- All four corners finite: an infinity or NaN makes this NaN.
                AND $2::float8 - $2::float8 + $3::float8 - $3::float8
                    + $4::float8 - $4::float8 + $5::float8 - $5::float8 = 0
            )
            OR ST_Within(
                m.location::geometry(Point, 4326),
                ST_MakeEnvelope($2, $3, $4, $5, 4326)
            )
        )
    ORDER BY m.created_at DESC
    LIMIT 200
) newest
JOIN requests r ON r.id = newest.id
JOIN request_types rt ON rt.id = r.request_type_id
ORDER BY r.created_at DESC;
