-- The schema gives the service what its statements rely on: column
-- defaults, live-only e-mail uniqueness, the conflict targets of its
-- inserts, and spatial indexes the two map searches can use.

SELECT pg_temp.add_user('alice');
SELECT pg_temp.add_user('bob');
SELECT pg_temp.add_request('plain', 'alice', 'approved');

-- Defaults of rows inserted the way the service inserts them.
DO $$
DECLARE
    u record;
    t record;
    r record;
    vr record;
    ur record;
    rt record;
BEGIN
    SELECT * INTO u FROM users WHERE id = pg_temp.fx('alice');
    PERFORM pg_temp.assert_equal('user flags',
        (u.is_blocked, u.is_verified, u.email_verified), (FALSE, FALSE, FALSE));
    PERFORM pg_temp.assert_equal('user counters', (u.completed_requests_count, u.volunteer_rating),
                                 (0, NULL::numeric));
    PERFORM pg_temp.assert_equal('user times', (u.created_at IS NOT NULL, u.updated_at IS NOT NULL,
                                 u.last_login_at, u.deleted_at), (TRUE, TRUE, NULL::timestamptz, NULL::timestamptz));

    INSERT INTO refresh_tokens (user_id, token, expires_at, user_agent, ip_address)
    VALUES (pg_temp.fx('alice'), 'token-1', now() + interval '7 days', NULL, '127.0.0.1')
    RETURNING * INTO t;
    PERFORM pg_temp.assert_equal('token defaults', (t.revoked, t.revoked_at, t.created_at IS NOT NULL),
                                 (FALSE, NULL::timestamptz, TRUE));

    INSERT INTO requests (requester_id, request_type_id, title, description, location, address)
    VALUES (pg_temp.fx('alice'), (SELECT id FROM request_types WHERE name = 'pets'), 'Walk my dog',
            'Twice a day', ST_SetSRID(ST_MakePoint(13.4, 52.5), 4326)::geography, 'Main street 1')
    RETURNING * INTO r;
    PERFORM pg_temp.assert_equal('request status default', r.status::text, 'pending_moderation');
    PERFORM pg_temp.assert_equal('request defaults',
        (r.assigned_volunteer_id, r.moderated_by, r.created_at IS NOT NULL, r.updated_at IS NOT NULL),
        (NULL::bigint, NULL::bigint, TRUE, TRUE));

    INSERT INTO volunteer_responses (request_id, volunteer_id, message)
    VALUES (r.id, pg_temp.fx('bob'), NULL) RETURNING * INTO vr;
    PERFORM pg_temp.assert_equal('response defaults',
        (vr.status::text, vr.responded_at IS NOT NULL, vr.created_at IS NOT NULL, vr.accepted_at, vr.rejected_at),
        ('pending'::text, TRUE, TRUE, NULL::timestamptz, NULL::timestamptz));

    INSERT INTO user_roles (user_id, role_id, assigned_by)
    VALUES (pg_temp.fx('alice'), (SELECT id FROM roles WHERE name = 'requester'), NULL) RETURNING * INTO ur;
    PERFORM pg_temp.assert_equal('assigned_at default', ur.assigned_at IS NOT NULL, TRUE);

    INSERT INTO request_types (name) VALUES ('gardening') RETURNING * INTO rt;
    PERFORM pg_temp.assert_equal('request type defaults', (rt.is_active, rt.created_at IS NOT NULL), (TRUE, TRUE));

    PERFORM pg_temp.assert_equal('request status labels', enum_range(NULL::request_status)::text,
        '{pending_moderation,approved,rejected,in_progress,completed,cancelled}');
    PERFORM pg_temp.assert_equal('response status labels', enum_range(NULL::response_status)::text,
        '{pending,accepted,rejected,withdrawn}');
END;
$$;

-- One live account per e-mail, exact letter case; a soft-deleted account frees its address.
DO $$
DECLARE
    insert_alice constant text := $q$INSERT INTO users (email, password_hash, first_name, last_name)
                                     VALUES ('alice@example.test', 'x', 'A', 'B')$q$;
BEGIN
    PERFORM pg_temp.assert_fails('second live alice', insert_alice, '23505');
    INSERT INTO users (email, password_hash, first_name, last_name) VALUES ('Alice@example.test', 'x', 'A', 'B');
    UPDATE users SET deleted_at = now() WHERE id = pg_temp.fx('alice');
    EXECUTE insert_alice;
    PERFORM pg_temp.assert_equal('alice rows',
        (SELECT count(*) FROM users WHERE email = 'alice@example.test'), 2::bigint);
    PERFORM pg_temp.assert_fails('third live alice', insert_alice, '23505');
END;
$$;

-- The service's inserts name these conflict targets; a repeat inserts nothing and returns no row.
DO $$
DECLARE
    n integer;
BEGIN
    FOR i IN 1..2 LOOP
        WITH x AS (
            INSERT INTO user_roles (user_id, role_id, assigned_by)
            VALUES (pg_temp.fx('bob'), (SELECT id FROM roles WHERE name = 'volunteer'), pg_temp.fx('bob'))
            ON CONFLICT (user_id, role_id) DO NOTHING
            RETURNING id, user_id, role_id, assigned_at, assigned_by)
        SELECT count(*) INTO n FROM x;
        PERFORM pg_temp.assert_equal('role assignment ' || i, n, CASE i WHEN 1 THEN 1 ELSE 0 END);

        WITH x AS (
            INSERT INTO volunteer_responses (request_id, volunteer_id, message)
            VALUES (pg_temp.fx('plain'), pg_temp.fx('bob'), 'me')
            ON CONFLICT (request_id, volunteer_id) DO NOTHING
            RETURNING id)
        SELECT count(*) INTO n FROM x;
        PERFORM pg_temp.assert_equal('volunteer response ' || i, n, CASE i WHEN 1 THEN 1 ELSE 0 END);
    END LOOP;

    PERFORM pg_temp.assert_fails('duplicate refresh token',
        $q$INSERT INTO refresh_tokens (user_id, token, expires_at)
           SELECT id, 'token-1', now() FROM users WHERE email = 'bob@example.test'$q$, '23505');
    PERFORM pg_temp.assert_fails('request of a missing type',
        $q$INSERT INTO requests (requester_id, request_type_id, title, description, location, address)
           SELECT id, -1, 't', 'd', ST_MakePoint(0, 0)::geography, 'a' FROM users WHERE email = 'bob@example.test'$q$,
        '23503');
    PERFORM pg_temp.assert_fails('rating out of range',
        format('INSERT INTO ratings (request_id, rater_id, volunteer_id, rating) VALUES (%s, %s, %s, 6)',
               pg_temp.fx('plain'), pg_temp.fx('alice'), pg_temp.fx('bob')), '23514');
END;
$$;

-- Both map searches, as the service sends them, use a spatial index, also
-- under the generic plan a prepared statement may switch to. The fixture
-- spreads requests over a country so that the index is the planner's choice.
INSERT INTO requests (requester_id, request_type_id, title, description, location, address, status)
SELECT pg_temp.fx('bob'), (SELECT id FROM request_types WHERE name = 'other'), 'Spread', 'Spread',
       ST_SetSRID(ST_MakePoint(6 + (i % 100) * 0.09, 47.5 + (i / 100) * 0.075), 4326)::geography,
       'Somewhere', 'approved'
  FROM generate_series(0, 9999) AS i;
ANALYZE requests;

PREPARE radius_search(float8, float8, text[], float8, int, int) AS
    SELECT r.id, ST_Distance(r.location, ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography) AS distance_meters
      FROM requests r JOIN request_types rt ON rt.id = r.request_type_id JOIN users u ON u.id = r.requester_id
     WHERE r.deleted_at IS NULL AND r.status::text = ANY($3::text[])
       AND ST_DWithin(r.location, ST_SetSRID(ST_MakePoint($1, $2), 4326)::geography, $4)
     ORDER BY distance_meters LIMIT $5 OFFSET $6;
PREPARE rectangle_search(text[], float8, float8, float8, float8) AS
    SELECT r.id FROM requests r JOIN request_types rt ON rt.id = r.request_type_id
     WHERE r.deleted_at IS NULL AND r.status::text = ANY($1::text[])
       AND ST_Within(r.location::geometry, ST_MakeEnvelope($2, $3, $4, $5, 4326))
     ORDER BY r.created_at DESC LIMIT 200;

DO $$
DECLARE
    mode text;
    plan text; -- the whole plan as one JSON document
BEGIN
    FOREACH mode IN ARRAY ARRAY['force_custom_plan', 'force_generic_plan'] LOOP
        PERFORM set_config('plan_cache_mode', mode, TRUE);
        EXECUTE $q$EXPLAIN (FORMAT JSON) EXECUTE radius_search(13.4, 52.5, '{approved}', 5000, 20, 0)$q$ INTO plan;
        PERFORM pg_temp.assert_equal('radius search, ' || mode, plan LIKE '%requests_location_idx%', TRUE);
        EXECUTE $q$EXPLAIN (FORMAT JSON) EXECUTE rectangle_search('{approved}', 13.38, 52.49, 13.41, 52.51)$q$ INTO plan;
        PERFORM pg_temp.assert_equal('rectangle search, ' || mode,
                                     plan LIKE '%requests_location_geometry_idx%', TRUE);
    END LOOP;
END;
$$;

-- The seeded roles, grants and catalogue.
DO $$
BEGIN
    PERFORM pg_temp.assert_equal('roles',
        (SELECT string_agg(name, ',' ORDER BY name) FROM roles), 'admin,moderator,requester,volunteer');
    PERFORM pg_temp.assert_equal('active request types, as listed',
        (SELECT string_agg(name, ',' ORDER BY name) FROM request_types WHERE is_active = TRUE AND name <> 'gardening'),
        'companionship,household,other,paperwork,pets,repairs,shopping,transport');
    PERFORM pg_temp.assert_equal('every active type has an icon',
        (SELECT count(*) FROM request_types WHERE is_active = TRUE AND name <> 'gardening' AND icon IS NULL), 0::bigint);
    PERFORM pg_temp.assert_equal('one inactive type', (SELECT count(*) FROM request_types WHERE is_active = FALSE), 1::bigint);
    PERFORM pg_temp.assert_equal('admin holds every permission',
        (SELECT count(*) FROM role_permissions rp JOIN roles r ON r.id = rp.role_id WHERE r.name = 'admin'),
        (SELECT count(*) FROM permissions));
    PERFORM pg_temp.assert_equal('moderators may moderate',
        (SELECT string_agg(p.name, ',' ORDER BY p.name) FROM role_permissions rp
           JOIN roles r ON r.id = rp.role_id JOIN permissions p ON p.id = rp.permission_id
          WHERE r.name = 'moderator' AND p.resource = 'moderation'),
        'moderation:approve,moderation:read,moderation:reject');
    PERFORM pg_temp.assert_equal('requesters may not moderate',
        (SELECT count(*) FROM role_permissions rp JOIN roles r ON r.id = rp.role_id
           JOIN permissions p ON p.id = rp.permission_id
          WHERE r.name = 'requester' AND p.resource IN ('moderation', 'admin')), 0::bigint);
END;
$$;
