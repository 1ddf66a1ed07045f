-- Assertions for the database tests; a mismatch raises and stops psql.
SET client_min_messages = warning;

CREATE FUNCTION pg_temp.assert_equal(label text, actual anycompatible, expected anycompatible)
RETURNS void
LANGUAGE plpgsql
AS $$
BEGIN
    IF actual IS DISTINCT FROM expected THEN
        RAISE EXCEPTION '%: got %, want %', label, coalesce(actual::text, 'NULL'),
            coalesce(expected::text, 'NULL');
    END IF;
END;
$$;

-- Runs a statement that must fail with the given SQLSTATE.
CREATE FUNCTION pg_temp.assert_fails(label text, statement text, want_state text)
RETURNS void
LANGUAGE plpgsql
AS $$
BEGIN
    EXECUTE statement;
    RAISE EXCEPTION '%: succeeded, want SQLSTATE %', label, want_state;
EXCEPTION
    WHEN OTHERS THEN
        IF SQLSTATE = 'P0001' AND SQLERRM LIKE label || ': succeeded%' THEN
            RAISE;
        END IF;
        IF SQLSTATE <> want_state THEN
            RAISE EXCEPTION '%: failed with % (%), want SQLSTATE %', label, SQLSTATE, SQLERRM,
                want_state;
        END IF;
END;
$$;

-- Named fixture rows: pg_temp.fx('name') is the id stored under that name.
CREATE TEMP TABLE fixture (name text PRIMARY KEY, id bigint NOT NULL);

CREATE FUNCTION pg_temp.fx(fixture_name text)
RETURNS bigint
LANGUAGE sql
AS $$ SELECT id FROM fixture WHERE name = fixture_name $$;

-- A user for fixtures, stored under its name.
CREATE FUNCTION pg_temp.add_user(fixture_name text)
RETURNS bigint
LANGUAGE sql
AS $$
    WITH u AS (
        INSERT INTO users (email, password_hash, first_name, last_name, location)
        VALUES (fixture_name || '@example.test', 'x', initcap(fixture_name), 'Test',
                ST_SetSRID(ST_MakePoint(13.4, 52.5), 4326)::geography)
        RETURNING id)
    INSERT INTO fixture SELECT fixture_name, id FROM u RETURNING id
$$;

-- A request of the given requester and status, stored under its name.
CREATE FUNCTION pg_temp.add_request(fixture_name text, requester text, request_status text)
RETURNS bigint
LANGUAGE sql
AS $$
    WITH r AS (
        INSERT INTO requests (requester_id, request_type_id, title, description, location,
                              address, status)
        VALUES (pg_temp.fx(requester), (SELECT id FROM request_types WHERE name = 'shopping'),
                'Help ' || fixture_name, 'Please help', ST_SetSRID(ST_MakePoint(13.4, 52.5), 4326)::geography,
                'Main street 1', request_status::request_status)
        RETURNING id)
    INSERT INTO fixture SELECT fixture_name, id FROM r RETURNING id
$$;

-- A volunteer's response, stored under its name.
CREATE FUNCTION pg_temp.add_response(fixture_name text, request text, volunteer text,
                                     response_status text DEFAULT 'pending')
RETURNS bigint
LANGUAGE sql
AS $$
    WITH vr AS (
        INSERT INTO volunteer_responses (request_id, volunteer_id, message, status)
        VALUES (pg_temp.fx(request), pg_temp.fx(volunteer), 'I can help',
                response_status::response_status)
        RETURNING id)
    INSERT INTO fixture SELECT fixture_name, id FROM vr RETURNING id
$$;
