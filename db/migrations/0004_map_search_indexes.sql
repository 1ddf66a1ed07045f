-- What the two map searches need to stay fast however many requests an area
-- holds.
--
-- Both searches filter on status::text. Without statistics on that
-- expression the planner expects about one matching row and may pick a plan
-- that is far slower for a real area (a nested loop over every user).
CREATE STATISTICS requests_status_text_stats ON (status::text) FROM requests;

-- The rectangle search picks its newest 200 markers from this index alone:
-- the point (an exact, fetchable key), the location for the exact box test,
-- and the status, age and id it filters, orders and joins on. Only the 200
-- winners are then read from the table.
CREATE INDEX requests_map_marker_idx ON requests
    USING gist (point(ST_X(location::geometry), ST_Y(location::geometry)))
    INCLUDE (created_at, status, location, id)
    WHERE deleted_at IS NULL;

ANALYZE requests;
