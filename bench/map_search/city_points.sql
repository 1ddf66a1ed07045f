-- Server-side time (planning + execution) of the two map searches as the
-- service prepares them, at 300 random city points (weighted by population,
-- as the country generator places requests) and at the centre of the largest
-- city. bench/map_search/run prepares both searches in the same session first.
\set ON_ERROR_STOP 1
\pset pager off
\ir ../dataset/cities.sql
SELECT setseed(0.3131);

CREATE FUNCTION pg_temp.timed(statement text, OUT ms float8)
LANGUAGE plpgsql AS $$
DECLARE
    plan json;
BEGIN
    EXECUTE 'EXPLAIN (ANALYZE, FORMAT JSON) ' || statement INTO plan;
    ms := (plan -> 0 ->> 'Execution Time')::float8 + coalesce((plan -> 0 ->> 'Planning Time')::float8, 0);
END;
$$;

CREATE TEMP TABLE spot AS
SELECT i, p.name, p.lat, p.lon FROM generate_series(1, 300) AS i, LATERAL pg_temp.city_point(random() + 0 * i) p
UNION ALL
SELECT 0, 'largest centre', 52.520, 13.405 FROM generate_series(1, 20);

CREATE TEMP TABLE runs AS
SELECT s.i = 0 AS at_centre, search.name AS search, t.ms
  FROM spot s,
       LATERAL (VALUES
           ('radius 5 km, limit 20', format('EXECUTE nearby(%s, %s, %L, 5000, 20, 0)', s.lon, s.lat,
                                            '{pending_moderation,approved,in_progress}')),
           ('box 2 km', format('EXECUTE bounds(%L, %s, %s, %s, %s)', '{pending_moderation,approved,in_progress}',
                               s.lon - 1000 / (111320 * cos(radians(s.lat))), s.lat - 1000 / 111320.0,
                               s.lon + 1000 / (111320 * cos(radians(s.lat))), s.lat + 1000 / 111320.0))
       ) AS search(name, statement),
       LATERAL pg_temp.timed(search.statement) t;

SELECT search, CASE WHEN at_centre THEN 'largest city centre' ELSE 'random city points' END AS points,
       round(percentile_cont(0.5) WITHIN GROUP (ORDER BY ms)::numeric, 3) AS median_ms,
       round(percentile_cont(0.9) WITHIN GROUP (ORDER BY ms)::numeric, 3) AS p90_ms
  FROM runs GROUP BY search, at_centre ORDER BY search, at_centre;
