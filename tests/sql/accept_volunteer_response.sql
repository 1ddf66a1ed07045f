-- accept_volunteer_response: every refusal leaves everything as it was; the
-- one acceptance takes the response, rejects the other pending ones and
-- puts the request in progress.

SELECT pg_temp.add_user(name) FROM unnest(ARRAY['owner', 'stranger', 'v1', 'v2', 'v3', 'v4']) AS name;
SELECT pg_temp.add_request('open', 'owner', 'approved');
SELECT pg_temp.add_request('other_open', 'owner', 'approved');
SELECT pg_temp.add_request('unmoderated', 'owner', 'pending_moderation');
SELECT pg_temp.add_request('rejected', 'owner', 'rejected');
SELECT pg_temp.add_request('deleted', 'owner', 'approved');
UPDATE requests SET deleted_at = now() WHERE id = pg_temp.fx('deleted');
SELECT pg_temp.add_response('r1', 'open', 'v1');
SELECT pg_temp.add_response('r2', 'open', 'v2');
SELECT pg_temp.add_response('r3_withdrawn', 'open', 'v3', 'withdrawn');
SELECT pg_temp.add_response('r_other', 'other_open', 'v1');
SELECT pg_temp.add_response('r_unmoderated', 'unmoderated', 'v1');
SELECT pg_temp.add_response('r_rejected', 'rejected', 'v1');
SELECT pg_temp.add_response('r_deleted', 'deleted', 'v1');

CREATE TEMP TABLE before_refusals AS
    SELECT id, status, accepted_at, rejected_at, updated_at FROM volunteer_responses;

DO $$
DECLARE
    c record;
    got record;
    n integer;
BEGIN
    FOR c IN
        SELECT * FROM (VALUES
            ('missing response', -1::bigint, pg_temp.fx('owner'), 'Response not found', 0::bigint, 0::bigint),
            ('null response', NULL, pg_temp.fx('owner'), 'Response not found', 0, 0),
            ('not the requester', pg_temp.fx('r1'), pg_temp.fx('stranger'),
             'Only the requester can accept a response', pg_temp.fx('open'), pg_temp.fx('v1')),
            ('the volunteer', pg_temp.fx('r1'), pg_temp.fx('v1'),
             'Only the requester can accept a response', pg_temp.fx('open'), pg_temp.fx('v1')),
            ('null caller', pg_temp.fx('r1'), NULL,
             'Only the requester can accept a response', pg_temp.fx('open'), pg_temp.fx('v1')),
            ('withdrawn response', pg_temp.fx('r3_withdrawn'), pg_temp.fx('owner'),
             'Response is not pending', pg_temp.fx('open'), pg_temp.fx('v3')),
            ('request in moderation', pg_temp.fx('r_unmoderated'), pg_temp.fx('owner'),
             'Request is not open for acceptance', pg_temp.fx('unmoderated'), pg_temp.fx('v1')),
            ('rejected request', pg_temp.fx('r_rejected'), pg_temp.fx('owner'),
             'Request is not open for acceptance', pg_temp.fx('rejected'), pg_temp.fx('v1')),
            ('deleted request', pg_temp.fx('r_deleted'), pg_temp.fx('owner'),
             'Request not found', pg_temp.fx('deleted'), pg_temp.fx('v1'))
        ) AS t (label, response_id, caller_id, message, request_id, volunteer_id)
    LOOP
        SELECT count(*) INTO n FROM accept_volunteer_response(c.response_id, c.caller_id);
        PERFORM pg_temp.assert_equal(c.label || ': rows', n, 1);
        SELECT r.success::boolean AS success, r.message::text AS message,
               r.out_request_id::bigint AS request_id, r.out_volunteer_id::bigint AS volunteer_id
          INTO got
          FROM accept_volunteer_response(c.response_id, c.caller_id)
               AS r (success, message, out_request_id, out_volunteer_id);
        PERFORM pg_temp.assert_equal(c.label || ': success', got.success, FALSE);
        PERFORM pg_temp.assert_equal(c.label || ': message', got.message, c.message);
        PERFORM pg_temp.assert_equal(c.label || ': request id', got.request_id, c.request_id);
        PERFORM pg_temp.assert_equal(c.label || ': volunteer id', got.volunteer_id, c.volunteer_id);
    END LOOP;
END;
$$;

DO $$
DECLARE
    changed integer;
BEGIN
    SELECT count(*) INTO changed
      FROM volunteer_responses vr JOIN before_refusals b USING (id)
     WHERE (vr.status, vr.accepted_at, vr.rejected_at, vr.updated_at)
           IS DISTINCT FROM (b.status, b.accepted_at, b.rejected_at, b.updated_at);
    PERFORM pg_temp.assert_equal('responses changed by refusals', changed, 0);
    SELECT count(*) INTO changed
      FROM requests
     WHERE assigned_volunteer_id IS NOT NULL OR status::text = 'in_progress';
    PERFORM pg_temp.assert_equal('requests changed by refusals', changed, 0);
END;
$$;

CREATE TEMP TABLE before_accept AS SELECT now() AS at;

DO $$
DECLARE
    got record;
    vr record;
    rq record;
BEGIN
    SELECT r.success::boolean AS success, r.message::text AS message,
           r.out_request_id::bigint AS request_id, r.out_volunteer_id::bigint AS volunteer_id
      INTO got
      FROM accept_volunteer_response(pg_temp.fx('r1'), pg_temp.fx('owner'))
           AS r (success, message, out_request_id, out_volunteer_id);
    PERFORM pg_temp.assert_equal('accept: success', got.success, TRUE);
    PERFORM pg_temp.assert_equal('accept: message', got.message, 'Volunteer response accepted');
    PERFORM pg_temp.assert_equal('accept: request id', got.request_id, pg_temp.fx('open'));
    PERFORM pg_temp.assert_equal('accept: volunteer id', got.volunteer_id, pg_temp.fx('v1'));

    SELECT * INTO vr FROM volunteer_responses WHERE id = pg_temp.fx('r1');
    PERFORM pg_temp.assert_equal('accepted: status', vr.status::text, 'accepted');
    PERFORM pg_temp.assert_equal('accepted: accepted_at set', vr.accepted_at > (SELECT at FROM before_accept), TRUE);
    PERFORM pg_temp.assert_equal('accepted: updated_at', vr.updated_at, vr.accepted_at);
    PERFORM pg_temp.assert_equal('accepted: rejected_at', vr.rejected_at, NULL);

    SELECT * INTO vr FROM volunteer_responses WHERE id = pg_temp.fx('r2');
    PERFORM pg_temp.assert_equal('other pending: status', vr.status::text, 'rejected');
    PERFORM pg_temp.assert_equal('other pending: rejected_at set', vr.rejected_at > (SELECT at FROM before_accept), TRUE);
    PERFORM pg_temp.assert_equal('other pending: accepted_at', vr.accepted_at, NULL);

    SELECT * INTO vr FROM volunteer_responses WHERE id = pg_temp.fx('r3_withdrawn');
    PERFORM pg_temp.assert_equal('withdrawn stays', vr.status::text, 'withdrawn');
    PERFORM pg_temp.assert_equal('withdrawn: rejected_at', vr.rejected_at, NULL);

    SELECT * INTO vr FROM volunteer_responses WHERE id = pg_temp.fx('r_other');
    PERFORM pg_temp.assert_equal('response to another request', vr.status::text, 'pending');

    SELECT * INTO rq FROM requests WHERE id = pg_temp.fx('open');
    PERFORM pg_temp.assert_equal('request: status', rq.status::text, 'in_progress');
    PERFORM pg_temp.assert_equal('request: volunteer', rq.assigned_volunteer_id, pg_temp.fx('v1'));
    PERFORM pg_temp.assert_equal('request: updated_at', rq.updated_at > (SELECT at FROM before_accept), TRUE);
    PERFORM pg_temp.assert_equal('request: completed_at', rq.completed_at, NULL);

    SELECT * INTO rq FROM requests WHERE id = pg_temp.fx('other_open');
    PERFORM pg_temp.assert_equal('other request untouched', (rq.status::text, rq.assigned_volunteer_id),
                                 ('approved'::text, NULL::bigint));
END;
$$;

-- After the acceptance nothing more on that request can be accepted.
SELECT pg_temp.add_response('r4_late', 'open', 'v4');

DO $$
DECLARE
    c record;
    got record;
BEGIN
    FOR c IN
        SELECT * FROM (VALUES
            ('accepted again', pg_temp.fx('r1'), 'Response is not pending', 'v1'),
            ('rejected one', pg_temp.fx('r2'), 'Response is not pending', 'v2'),
            ('late response', pg_temp.fx('r4_late'), 'Request is not open for acceptance', 'v4')
        ) AS t (label, response_id, message, volunteer)
    LOOP
        SELECT r.success::boolean AS success, r.message::text AS message,
               r.out_request_id::bigint AS request_id, r.out_volunteer_id::bigint AS volunteer_id
          INTO got
          FROM accept_volunteer_response(c.response_id, pg_temp.fx('owner'))
               AS r (success, message, out_request_id, out_volunteer_id);
        PERFORM pg_temp.assert_equal(c.label || ': outcome', (got.success, got.message),
                                     (FALSE, c.message::text));
        PERFORM pg_temp.assert_equal(c.label || ': ids', (got.request_id, got.volunteer_id),
                                     (pg_temp.fx('open'), pg_temp.fx(c.volunteer)));
    END LOOP;
    PERFORM pg_temp.assert_equal('still assigned to v1',
        (SELECT assigned_volunteer_id FROM requests WHERE id = pg_temp.fx('open')), pg_temp.fx('v1'));
    PERFORM pg_temp.assert_equal('late response stays pending',
        (SELECT status::text FROM volunteer_responses WHERE id = pg_temp.fx('r4_late')), 'pending');
END;
$$;
