-- complete_request_with_rating: every refusal leaves everything as it was;
-- each completion stores the rating with its comment as given, closes the
-- request and keeps the volunteer's count and average in step.

SELECT pg_temp.add_user(name) FROM unnest(ARRAY['owner', 'stranger', 'vol']) AS name;
SELECT pg_temp.add_request(name, 'owner', 'in_progress') FROM unnest(ARRAY['first', 'second', 'third', 'deleted']) AS name;
SELECT pg_temp.add_request('unassigned', 'owner', 'in_progress');
SELECT pg_temp.add_request('approved', 'owner', 'approved');
UPDATE requests SET assigned_volunteer_id = pg_temp.fx('vol')
 WHERE id IN (pg_temp.fx('first'), pg_temp.fx('second'), pg_temp.fx('third'),
              pg_temp.fx('deleted'), pg_temp.fx('approved'));
UPDATE requests SET deleted_at = now() WHERE id = pg_temp.fx('deleted');

CREATE TEMP TABLE before_refusals AS SELECT id, status, completed_at, updated_at FROM requests;

DO $$
DECLARE
    c record;
    got record;
    n integer;
BEGIN
    FOR c IN
        SELECT * FROM (VALUES
            ('missing request', -1::bigint, pg_temp.fx('owner'), 5, 'Request not found'),
            ('null request', NULL, pg_temp.fx('owner'), 5, 'Request not found'),
            ('deleted request', pg_temp.fx('deleted'), pg_temp.fx('owner'), 5, 'Request not found'),
            ('not the requester', pg_temp.fx('first'), pg_temp.fx('stranger'), 5,
             'Only the requester can complete the request'),
            ('the volunteer', pg_temp.fx('first'), pg_temp.fx('vol'), 5,
             'Only the requester can complete the request'),
            ('null caller', pg_temp.fx('first'), NULL, 5, 'Only the requester can complete the request'),
            ('approved, not started', pg_temp.fx('approved'), pg_temp.fx('owner'), 5,
             'Request is not in progress'),
            ('no volunteer assigned', pg_temp.fx('unassigned'), pg_temp.fx('owner'), 5,
             'Request is not in progress'),
            ('rating 0', pg_temp.fx('first'), pg_temp.fx('owner'), 0, 'Rating must be between 1 and 5'),
            ('rating 6', pg_temp.fx('first'), pg_temp.fx('owner'), 6, 'Rating must be between 1 and 5'),
            ('rating -1', pg_temp.fx('first'), pg_temp.fx('owner'), -1, 'Rating must be between 1 and 5'),
            ('null rating', pg_temp.fx('first'), pg_temp.fx('owner'), NULL, 'Rating must be between 1 and 5')
        ) AS t (label, request_id, caller_id, rating, message)
    LOOP
        SELECT count(*) INTO n FROM complete_request_with_rating(c.request_id, c.caller_id, c.rating, 'x');
        PERFORM pg_temp.assert_equal(c.label || ': rows', n, 1);
        SELECT r.success::boolean AS success, r.message::text AS message, r.out_rating_id::bigint AS rating_id
          INTO got
          FROM complete_request_with_rating(c.request_id, c.caller_id, c.rating, 'x')
               AS r (success, message, out_rating_id);
        PERFORM pg_temp.assert_equal(c.label || ': outcome', (got.success, got.message, got.rating_id),
                                     (FALSE, c.message::text, 0::bigint));
    END LOOP;

    PERFORM pg_temp.assert_equal('ratings stored by refusals', (SELECT count(*) FROM ratings), 0::bigint);
    PERFORM pg_temp.assert_equal('requests changed by refusals',
        (SELECT count(*) FROM requests rq JOIN before_refusals b USING (id)
          WHERE (rq.status, rq.completed_at, rq.updated_at) IS DISTINCT FROM (b.status, b.completed_at, b.updated_at)),
        0::bigint);
    PERFORM pg_temp.assert_equal('volunteer changed by refusals',
        (SELECT (completed_requests_count, volunteer_rating) FROM users WHERE id = pg_temp.fx('vol')),
        (0, NULL::numeric));
END;
$$;

-- Three completions for one volunteer: the average is kept to two decimals
-- (5 -> 5.00, 5 and 4 -> 4.50, 5, 4 and 4 -> 4.33), the comment exactly as given.
DO $$
DECLARE
    c record;
    got record;
    stored record;
BEGIN
    FOR c IN
        SELECT * FROM (VALUES
            ('first', 5, NULL::text, 1, '5.00'),
            ('second', 4, '', 2, '4.50'),
            ('third', 4, 'Very kind, thank you!', 3, '4.33')
        ) AS t (request, rating, comment, count, average)
    LOOP
        SELECT r.success::boolean AS success, r.message::text AS message, r.out_rating_id::bigint AS rating_id
          INTO got
          FROM complete_request_with_rating(pg_temp.fx(c.request), pg_temp.fx('owner'), c.rating, c.comment)
               AS r (success, message, out_rating_id);
        PERFORM pg_temp.assert_equal(c.request || ': outcome', (got.success, got.message),
                                     (TRUE, 'Request completed successfully'::text));

        SELECT * INTO stored FROM ratings WHERE id = got.rating_id;
        PERFORM pg_temp.assert_equal(c.request || ': rating row',
            (stored.request_id, stored.rater_id, stored.volunteer_id, stored.rating),
            (pg_temp.fx(c.request), pg_temp.fx('owner'), pg_temp.fx('vol'), c.rating));
        PERFORM pg_temp.assert_equal(c.request || ': comment is null', stored.comment IS NULL, c.comment IS NULL);
        PERFORM pg_temp.assert_equal(c.request || ': comment', stored.comment, c.comment);

        SELECT * INTO stored FROM requests WHERE id = pg_temp.fx(c.request);
        PERFORM pg_temp.assert_equal(c.request || ': status', stored.status::text, 'completed');
        PERFORM pg_temp.assert_equal(c.request || ': completed_at set', stored.completed_at IS NOT NULL, TRUE);
        PERFORM pg_temp.assert_equal(c.request || ': updated_at', stored.updated_at, stored.completed_at);

        SELECT * INTO stored FROM users WHERE id = pg_temp.fx('vol');
        PERFORM pg_temp.assert_equal(c.request || ': count', stored.completed_requests_count, c.count);
        PERFORM pg_temp.assert_equal(c.request || ': average as the database writes it',
                                     stored.volunteer_rating::text, c.average);
    END LOOP;
END;
$$;

-- A completed request cannot be completed (and rated) a second time.
DO $$
DECLARE
    got record;
BEGIN
    SELECT r.success::boolean AS success, r.message::text AS message, r.out_rating_id::bigint AS rating_id
      INTO got
      FROM complete_request_with_rating(pg_temp.fx('first'), pg_temp.fx('owner'), 1, NULL)
           AS r (success, message, out_rating_id);
    PERFORM pg_temp.assert_equal('again: outcome', (got.success, got.message, got.rating_id),
                                 (FALSE, 'Request is not in progress'::text, 0::bigint));
    PERFORM pg_temp.assert_equal('again: ratings', (SELECT count(*) FROM ratings), 3::bigint);
    PERFORM pg_temp.assert_equal('again: volunteer',
        (SELECT (completed_requests_count, volunteer_rating::text) FROM users WHERE id = pg_temp.fx('vol')),
        (3, '4.33'::text));
END;
$$;
