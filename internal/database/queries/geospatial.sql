-- name: FindRequestsNearby :many
-- pool: slow
-- The radius search ranks only what the page can hold. The nearest-neighbour
-- order of the location index yields the first (limit + offset) qualifying
-- requests after a few index pages; at least that many requests lie within
-- the largest exact distance among them, so every row of the page does too,
-- whatever order the index used. The exact ranking then runs over that
-- distance (plus a millimetre, so the spheroid distance test can never drop a
-- request at exactly that distance), never beyond the given radius. With
-- fewer qualifying requests than limit + offset it keeps the given radius.
-- The neighbour walk stops at the radius's bounding box, the index's own
-- test, so a status no request near the centre has never scans the table;
-- leaving the exact ST_DWithin out of it keeps the planner's estimate of the
-- walk close to its real cost. Types and requesters are joined for the page.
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
-- pool: slow
-- The newest 200 markers are chosen on requests_map_marker_idx alone: it
-- holds every live request's point together with what the filter and the
-- order read, so only the winners are fetched from the table. The point test
-- on the index keeps the box's edges (geometric operators compare with a
-- tolerance of 1e-6) and so finds every request ST_Within can accept.
-- ST_Within, on the location carried by the index, then decides exactly, the
-- box edges excluded; but a point that lies inside the box shrunk by 1e-5 on
-- every side, tolerance included, is strictly inside the box, so for a finite
-- box wider and taller than 2e-5 the cheap point test settles almost every
-- request and ST_Within runs only near the edges. Its geometry is written
-- with the column's own type modifier so that the planner does not pair it
-- with the geometry index and fetch rows from the table after all.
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
