-- Measures the two map searches on a loaded dataset, with the statements
-- exactly as the service prepares them.
--   psql -v dataset=country|dense -f measure.sql
\set ON_ERROR_STOP 1
\pset pager off
\ir cities.sql
SELECT setseed(0.1717);

PREPARE FindRequestsNearby(float8, float8, text[], float8, int, int) AS
SELECT r.id, r.title, r.description, r.address, r.city, r.urgency, r.status, r.created_at, r.desired_completion_date, ST_Y(r.location::geometry) as latitude, ST_X(r.location::geometry) as longitude, ST_Distance( r.location, ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography ) as distance_meters, rt.name as request_type_name, rt.icon as request_type_icon, (u.first_name || ' ' || u.last_name) as requester_name FROM requests r JOIN request_types rt ON rt.id = r.request_type_id JOIN users u ON u.id = r.requester_id WHERE r.deleted_at IS NULL AND r.status::text = ANY($3::text[]) AND ST_DWithin( r.location, ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography, $4 ) ORDER BY distance_meters LIMIT $5 OFFSET $6;

PREPARE FindRequestsInBounds(text[], float8, float8, float8, float8) AS
SELECT r.id, r.title, r.urgency, r.status, r.created_at, ST_Y(r.location::geometry) as latitude, ST_X(r.location::geometry) as longitude, rt.icon as request_type_icon, rt.name as request_type_name FROM requests r JOIN request_types rt ON rt.id = r.request_type_id WHERE r.deleted_at IS NULL AND r.status::text = ANY($1::text[]) AND ST_Within( r.location::geometry, ST_MakeEnvelope($2, $3, $4, $5, 4326) ) ORDER BY r.created_at DESC LIMIT 200;

\echo '== One radius search (5 km around Berlin centre, first page of 20)'
EXPLAIN (ANALYZE, COSTS OFF) EXECUTE FindRequestsNearby(13.405, 52.520, '{pending_moderation,approved,in_progress}', 5000, 20, 0);
\echo '== One rectangle search (2 km box in Berlin)'
EXPLAIN (ANALYZE, COSTS OFF) EXECUTE FindRequestsInBounds('{pending_moderation,approved,in_progress}', 13.3903, 52.5110, 13.4197, 52.5290);

-- The server-side time of one search: execution plus planning, in ms.
CREATE FUNCTION pg_temp.timed(statement text, OUT ms float8, OUT returned bigint)
LANGUAGE plpgsql AS $$
DECLARE
    plan json;
BEGIN
    EXECUTE 'EXPLAIN (ANALYZE, FORMAT JSON) ' || statement INTO plan;
    ms := (plan -> 0 ->> 'Execution Time')::float8 + coalesce((plan -> 0 ->> 'Planning Time')::float8, 0);
    returned := (plan -> 0 -> 'Plan' ->> 'Actual Rows')::bigint;
END;
$$;

-- Rectangle search: 2 km boxes around 300 random city points (Berlin's
-- centre area for the dense dataset).
CREATE TEMP TABLE box_runs AS
SELECT t.ms, t.returned
  FROM generate_series(1, 300) AS i,
       LATERAL (SELECT CASE WHEN :'dataset' = 'dense' THEN 52.520 + (random() - 0.5) * 0.2 ELSE p.lat END AS lat,
                       CASE WHEN :'dataset' = 'dense' THEN 13.405 + (random() - 0.5) * 0.3 ELSE p.lon END AS lon
                  FROM pg_temp.city_point(random() + 0 * i) p) c,
       LATERAL pg_temp.timed(format('EXECUTE FindRequestsInBounds(%L, %s, %s, %s, %s)',
                                    '{pending_moderation,approved,in_progress}',
                                    c.lon - 1000 / (111320 * cos(radians(c.lat))), c.lat - 1000 / 111320.0,
                                    c.lon + 1000 / (111320 * cos(radians(c.lat))), c.lat + 1000 / 111320.0)) t;
\echo '== Rectangle search, 2 km boxes, 300 runs'
SELECT round(percentile_cont(0.5) WITHIN GROUP (ORDER BY ms)::numeric, 3) AS median_ms,
       round(percentile_cont(0.9) WITHIN GROUP (ORDER BY ms)::numeric, 3) AS p90_ms,
       round(max(ms)::numeric, 3) AS max_ms,
       round(avg(returned), 1) AS avg_rows
  FROM box_runs;

-- Radius search: the first page of 20 around one point, for growing radii;
-- "inside" counts the matching requests the search has to rank.
\echo '== Radius search (limit 20) by number of requests inside the radius, 5 runs each'
SELECT radius, inside,
       round(percentile_cont(0.5) WITHIN GROUP (ORDER BY t.ms)::numeric, 3) AS median_ms
  FROM unnest(ARRAY[500, 1000, 2000, 5000, 10000, 20000]) AS radius,
       LATERAL (SELECT count(*) AS inside FROM requests r
                 WHERE r.deleted_at IS NULL AND r.status::text = ANY('{pending_moderation,approved,in_progress}')
                   AND ST_DWithin(r.location, ST_SetSRID(ST_MakePoint(13.405, 52.520), 4326)::geography, radius)) n,
       LATERAL generate_series(1, 5) AS k,
       LATERAL pg_temp.timed(format('EXECUTE FindRequestsNearby(13.405, 52.520, %L, %s, 20, 0)',
                                    '{pending_moderation,approved,in_progress}', radius + 0 * k)) t
 GROUP BY radius, inside
 ORDER BY radius;
