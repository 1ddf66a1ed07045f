-- Germany's forty largest cities: centre and population (rounded).
CREATE TEMP TABLE city (name text PRIMARY KEY, lat float8, lon float8, population integer);
INSERT INTO city VALUES
    ('Berlin', 52.520, 13.405, 3755000), ('Hamburg', 53.551, 9.994, 1892000),
    ('Munich', 48.137, 11.575, 1512000), ('Cologne', 50.938, 6.960, 1084000),
    ('Frankfurt', 50.110, 8.682, 773000), ('Stuttgart', 48.776, 9.183, 633000),
    ('Duesseldorf', 51.228, 6.773, 629000), ('Leipzig', 51.340, 12.375, 616000),
    ('Dortmund', 51.514, 7.466, 595000), ('Essen', 51.456, 7.012, 584000),
    ('Bremen', 53.079, 8.802, 577000), ('Dresden', 51.050, 13.738, 564000),
    ('Hanover', 52.376, 9.732, 548000), ('Nuremberg', 49.452, 11.077, 530000),
    ('Duisburg', 51.435, 6.763, 503000), ('Bochum', 51.482, 7.216, 366000),
    ('Wuppertal', 51.256, 7.151, 358000), ('Bielefeld', 52.030, 8.532, 337000),
    ('Bonn', 50.737, 7.098, 336000), ('Muenster', 51.961, 7.626, 322000),
    ('Mannheim', 49.488, 8.466, 315000), ('Karlsruhe', 49.007, 8.404, 308000),
    ('Augsburg', 48.371, 10.898, 301000), ('Wiesbaden', 50.078, 8.240, 284000),
    ('Moenchengladbach', 51.180, 6.442, 268000), ('Gelsenkirchen', 51.518, 7.086, 265000),
    ('Aachen', 50.776, 6.084, 252000), ('Braunschweig', 52.269, 10.521, 251000),
    ('Chemnitz', 50.827, 12.921, 250000), ('Kiel', 54.323, 10.123, 247000),
    ('Halle', 51.482, 11.970, 242000), ('Magdeburg', 52.121, 11.628, 240000),
    ('Freiburg', 47.999, 7.842, 237000), ('Krefeld', 51.339, 6.586, 228000),
    ('Mainz', 49.993, 8.247, 220000), ('Luebeck', 53.866, 10.687, 218000),
    ('Erfurt', 50.979, 11.033, 216000), ('Oberhausen', 51.470, 6.852, 210000),
    ('Rostock', 54.092, 12.099, 209000), ('Kassel', 51.312, 9.480, 202000);

-- Each city owns a slice [lo, hi) of [0, 1) as wide as its share of the
-- population, and a spread (metres) that grows with its size.
CREATE TEMP TABLE city_pick AS
SELECT name, lat, lon, population,
       coalesce(sum(population) OVER w_before, 0)::float8 / sum(population) OVER () AS lo,
       sum(population) OVER w_upto::float8 / sum(population) OVER () AS hi,
       3000 * sqrt(population / 200000.0) AS spread
  FROM city
WINDOW w_upto AS (ORDER BY population DESC, name ROWS UNBOUNDED PRECEDING),
       w_before AS (ORDER BY population DESC, name ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING);

-- A random point around a random city, by population: a Rayleigh-distributed
-- distance (most points near the centre) in a random direction.
CREATE FUNCTION pg_temp.city_point(u float8, OUT name text, OUT lat float8, OUT lon float8)
LANGUAGE sql VOLATILE
AS $$
    SELECT c.name,
           c.lat + d.r * sin(d.theta) / 111320,
           c.lon + d.r * cos(d.theta) / (111320 * cos(radians(c.lat)))
      FROM city_pick c,
           LATERAL (SELECT c.spread * sqrt(-2 * ln(1 - random())) AS r, 2 * pi() * random() AS theta) d
     WHERE u >= c.lo AND u < c.hi
$$;
