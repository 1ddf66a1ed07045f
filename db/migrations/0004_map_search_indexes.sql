-- What the two map searches need to stay fast however many requests an area
-- holds.
--
-- Both searches filter on status::text. Without statistics on that
-- expression the planner expects about one matching row and may pick a plan
-- that is far slower for a real area (a nested loop over every user).
CREATE STATISTICS requests_status_text_stats ON (status::text) FROM requests;

-- How FindRequestsNearby uses requests_location_idx (0002_schema): the radius
-- search ranks only what the page can hold. The nearest-neighbour order of
-- the location index yields the first (limit + offset) qualifying requests
-- after a few index pages; at least that many requests lie within the largest
-- exact distance among them, so every row of the page does too, whatever
-- order the index used. The exact ranking then runs over that distance (plus
-- a millimetre, so the spheroid distance test can never drop a request at
-- exactly that distance), never beyond the given radius. With fewer
-- qualifying requests than limit + offset it keeps the given radius. The
-- neighbour walk stops at the radius's bounding box, the index's own test, so
-- a status no request near the centre has never scans the table; leaving the
-- exact ST_DWithin out of it keeps the planner's estimate of the walk close
-- to its real cost. Types and requesters are joined for the page.

-- The rectangle search picks its newest 200 markers from this index alone:
-- the point (an exact, fetchable key), the location for the exact box test,
-- and the status, age and id it filters, orders and joins on. Only the 200
-- winners are then read from the table.
--
-- How FindRequestsInBounds uses it: the newest 200 markers are chosen on
-- requests_map_marker_idx alone: it holds every live request's point together
-- with what the filter and the order read, so only the winners are fetched
-- from the table. The point test on the index keeps the box's edges
-- (geometric operators compare with a tolerance of 1e-6) and so finds every
-- request ST_Within can accept. ST_Within, on the location carried by the
-- index, then decides exactly, the box edges excluded; but a point that lies
-- inside the box shrunk by 1e-5 on every side, tolerance included, is
-- strictly inside the box, so for a finite box wider and taller than 2e-5 the
-- cheap point test settles almost every request and ST_Within runs only near
-- the edges. Its geometry is written with the column's own type modifier so
-- that the planner does not pair it with the geometry index and fetch rows
-- from the table after all.
CREATE INDEX requests_map_marker_idx ON requests
    USING gist (point(ST_X(location::geometry), ST_Y(location::geometry)))
    INCLUDE (created_at, status, location, id)
    WHERE deleted_at IS NULL;

ANALYZE requests;
