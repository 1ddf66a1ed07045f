-- erase_account: one call erases one live account; what a trigger writes
-- about the account's own change survives it; afterwards nothing new may
-- name the account.

SELECT pg_temp.add_user(name) FROM unnest(ARRAY['leaver', 'other', 'helper']) AS name;
SELECT pg_temp.add_request('mine', 'leaver', 'approved');
SELECT pg_temp.add_request('theirs', 'other', 'approved');
SELECT pg_temp.add_response('offer', 'mine', 'helper');

-- Stands for the announcement of account changes that the event hubs act on.
CREATE FUNCTION pg_temp.announce() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO events (kind, recipients, request_id) VALUES ('account.changed', ARRAY[NEW.id], 0);
    RETURN NULL;
END;
$$;
CREATE TRIGGER announce AFTER UPDATE OF deleted_at ON users
    FOR EACH ROW WHEN (NEW.deleted_at IS NOT NULL) EXECUTE FUNCTION pg_temp.announce();

INSERT INTO events (kind, recipients, request_id)
VALUES ('alone', ARRAY[pg_temp.fx('leaver')], 1),
       ('shared', ARRAY[pg_temp.fx('other'), pg_temp.fx('leaver')], 1);

DO $$
BEGIN
    PERFORM pg_temp.assert_equal('unknown id', erase_account(-1), FALSE);
    PERFORM pg_temp.assert_equal('erased', erase_account(pg_temp.fx('leaver')), TRUE);
    PERFORM pg_temp.assert_equal('erased once only', erase_account(pg_temp.fx('leaver')), FALSE);

    PERFORM pg_temp.assert_equal('events left for the leaver',
        (SELECT string_agg(DISTINCT kind, ',') FROM events
          WHERE pg_temp.fx('leaver') = ANY (recipients)),
        'account.changed');
    PERFORM pg_temp.assert_equal('the shared event, without the leaver',
        (SELECT recipients FROM events WHERE kind = 'shared'), ARRAY[pg_temp.fx('other')]);
    -- The volunteer hears of the cancellation of the request they offered help on.
    PERFORM pg_temp.assert_equal('the helper told',
        (SELECT count(*) FROM events WHERE kind = 'request.status' AND status = 'cancelled'
            AND request_id = pg_temp.fx('mine') AND recipients = ARRAY[pg_temp.fx('helper')]),
        1::bigint);

    -- Nothing new for the erased account; the others go on as before.
    INSERT INTO refresh_tokens (user_id, token, expires_at)
    VALUES (pg_temp.fx('leaver'), 'late', now() + interval '1 day'),
           (pg_temp.fx('other'), 'fine', now() + interval '1 day');
    INSERT INTO requests (requester_id, request_type_id, title, description, location, address)
    SELECT u, 1, 'late', 'late', ST_SetSRID(ST_MakePoint(1, 1), 4326)::geography, 'a'
      FROM unnest(ARRAY[pg_temp.fx('leaver'), pg_temp.fx('other')]) AS u;
    INSERT INTO volunteer_responses (request_id, volunteer_id)
    VALUES (pg_temp.fx('theirs'), pg_temp.fx('leaver')), (pg_temp.fx('theirs'), pg_temp.fx('helper'));
    PERFORM pg_temp.assert_equal('tokens of the leaver',
        (SELECT count(*) FROM refresh_tokens WHERE user_id = pg_temp.fx('leaver')), 0::bigint);
    PERFORM pg_temp.assert_equal('tokens of the other',
        (SELECT count(*) FROM refresh_tokens WHERE user_id = pg_temp.fx('other')), 1::bigint);
    PERFORM pg_temp.assert_equal('live requests of the leaver',
        (SELECT count(*) FROM requests WHERE requester_id = pg_temp.fx('leaver')
            AND deleted_at IS NULL), 0::bigint);
    PERFORM pg_temp.assert_equal('late requests of the other',
        (SELECT count(*) FROM requests WHERE requester_id = pg_temp.fx('other') AND title = 'late'),
        1::bigint);
    PERFORM pg_temp.assert_equal('responses to theirs',
        (SELECT array_agg(volunteer_id) FROM volunteer_responses
          WHERE request_id = pg_temp.fx('theirs')), ARRAY[pg_temp.fx('helper')]);
END;
$$;
