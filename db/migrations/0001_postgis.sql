-- Places are PostGIS geography points (SRID 4326).
CREATE EXTENSION IF NOT EXISTS postgis;
