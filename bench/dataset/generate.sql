-- Loads a benchmark dataset of users and help requests with plain INSERTs.
--   psql -v dataset=country|dense -v requests=N -v users=N -f generate.sql
-- country: requests around Germany's forty largest cities, weighted by
--          population, plus 10 % spread over the whole country;
-- dense:   requests uniformly within 20 km of Berlin's centre.
-- The same seed gives the same data.
\set ON_ERROR_STOP 1
\ir cities.sql
SELECT setseed(0.4242);

SELECT coalesce(max(id), 0) AS first_user FROM users \gset
INSERT INTO users (email, password_hash, first_name, last_name, location, city)
SELECT 'bench-' || (:first_user + i) || '@example.test', '!', 'Bench', 'User ' || i,
       ST_SetSRID(ST_MakePoint(p.lon, p.lat), 4326)::geography, p.name
  FROM generate_series(1, :users) AS i,
       LATERAL pg_temp.city_point(random() + 0 * i) AS p;
SELECT min(id) AS user_lo, max(id) AS user_hi FROM users WHERE email LIKE 'bench-%' \gset
SELECT array_agg(id ORDER BY id)::text AS type_ids FROM request_types WHERE is_active = TRUE \gset

CREATE TEMP TABLE point_source AS SELECT :'dataset'::text AS dataset;

INSERT INTO requests (requester_id, request_type_id, title, description, location, address, city,
                      urgency, status, created_at, updated_at)
SELECT :user_lo + floor(random() * (:user_hi - :user_lo + 1))::bigint,
       (:'type_ids'::bigint[])[1 + floor(random() * cardinality(:'type_ids'::bigint[]))::int],
       'Request ' || i, 'Benchmark request ' || i,
       ST_SetSRID(ST_MakePoint(p.lon, p.lat), 4326)::geography, 'Street ' || (i % 500), p.name,
       (ARRAY['low', 'normal', 'high'])[1 + floor(random() * 3)::int],
       CASE WHEN s.u < 0.30 THEN 'pending_moderation'
            WHEN s.u < 0.70 THEN 'approved'
            WHEN s.u < 0.80 THEN 'in_progress'
            WHEN s.u < 0.90 THEN 'completed'
            ELSE 'rejected' END::request_status,
       now() - random() * interval '90 days', now()
  FROM generate_series(1, :requests) AS i,
       LATERAL (SELECT random() + 0 * i AS u, random() + 0 * i AS where_u) s,
       LATERAL (
           SELECT c.name, c.lat, c.lon FROM pg_temp.city_point(random() + 0 * i) AS c
            WHERE :'dataset' = 'country' AND s.where_u >= 0.10
           UNION ALL
           SELECT NULL, 47.3 + random() * 7.7, 6.0 + random() * 9.0
            WHERE :'dataset' = 'country' AND s.where_u < 0.10
           UNION ALL
           SELECT 'Berlin', 52.520 + r * sin(t) / 111320, 13.405 + r * cos(t) / (111320 * cos(radians(52.520)))
             FROM (SELECT 20000 * sqrt(random() + 0 * i) AS r, 2 * pi() * random() AS t) d
            WHERE :'dataset' = 'dense'
       ) AS p;

ANALYZE users;
ANALYZE requests;
SELECT count(*) AS requests, count(DISTINCT city) AS cities FROM requests;
