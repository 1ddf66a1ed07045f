-- Acceptance and completion, each one atomic call.
--
-- Both routines answer with exactly one row and never a null: a refusal is
-- success = FALSE with a message fit for the client, and 0 stands for an id
-- that cannot be reported. They lock the request row first (then the
-- response or the volunteer), so two simultaneous calls on one request are
-- serialised and only the first can succeed. FOR NO KEY UPDATE is the lock
-- an UPDATE takes itself; unlike FOR UPDATE it does not hold up inserts that
-- merely reference the row (new responses to the same request).

CREATE OR REPLACE FUNCTION accept_volunteer_response(p_response_id bigint, p_requester_id bigint)
RETURNS TABLE (success boolean, message text, out_request_id bigint, out_volunteer_id bigint)
LANGUAGE plpgsql
AS $$
DECLARE
    v_request_id      bigint;
    v_volunteer_id    bigint;
    v_requester_id    bigint;
    v_request_status  request_status;
    v_deleted_at      timestamptz;
    v_response_status response_status;
BEGIN
    -- The response's request and volunteer never change, so they are read unlocked.
    SELECT vr.request_id, vr.volunteer_id
      INTO v_request_id, v_volunteer_id
      FROM volunteer_responses vr
     WHERE vr.id = p_response_id;
    IF NOT FOUND THEN
        RETURN QUERY SELECT FALSE, 'Response not found'::text, 0::bigint, 0::bigint;
        RETURN;
    END IF;

    SELECT r.requester_id, r.status, r.deleted_at
      INTO v_requester_id, v_request_status, v_deleted_at
      FROM requests r
     WHERE r.id = v_request_id
       FOR NO KEY UPDATE;
    IF NOT FOUND OR v_deleted_at IS NOT NULL THEN
        RETURN QUERY SELECT FALSE, 'Request not found'::text, v_request_id, v_volunteer_id;
        RETURN;
    END IF;
    IF v_requester_id IS DISTINCT FROM p_requester_id THEN
        RETURN QUERY SELECT FALSE, 'Only the requester can accept a response'::text,
                            v_request_id, v_volunteer_id;
        RETURN;
    END IF;

    SELECT vr.status
      INTO v_response_status
      FROM volunteer_responses vr
     WHERE vr.id = p_response_id
       FOR NO KEY UPDATE;
    IF v_response_status IS DISTINCT FROM 'pending' THEN
        RETURN QUERY SELECT FALSE, 'Response is not pending'::text, v_request_id, v_volunteer_id;
        RETURN;
    END IF;
    IF v_request_status IS DISTINCT FROM 'approved' THEN
        RETURN QUERY SELECT FALSE, 'Request is not open for acceptance'::text,
                            v_request_id, v_volunteer_id;
        RETURN;
    END IF;

    UPDATE volunteer_responses
       SET status = 'accepted', accepted_at = now(), updated_at = now()
     WHERE id = p_response_id;

    UPDATE volunteer_responses
       SET status = 'rejected', rejected_at = now(), updated_at = now()
     WHERE request_id = v_request_id
       AND id <> p_response_id
       AND status = 'pending';

    -- "in_progress" keeps the request on the map searches.
    UPDATE requests
       SET status = 'in_progress', assigned_volunteer_id = v_volunteer_id, updated_at = now()
     WHERE id = v_request_id;

    RETURN QUERY SELECT TRUE, 'Volunteer response accepted'::text, v_request_id, v_volunteer_id;
END;
$$;

CREATE OR REPLACE FUNCTION complete_request_with_rating(
    p_request_id bigint, p_requester_id bigint, p_rating integer, p_comment text)
RETURNS TABLE (success boolean, message text, out_rating_id bigint)
LANGUAGE plpgsql
AS $$
DECLARE
    v_requester_id   bigint;
    v_request_status request_status;
    v_volunteer_id   bigint;
    v_deleted_at     timestamptz;
    v_rating_id      bigint;
BEGIN
    SELECT r.requester_id, r.status, r.assigned_volunteer_id, r.deleted_at
      INTO v_requester_id, v_request_status, v_volunteer_id, v_deleted_at
      FROM requests r
     WHERE r.id = p_request_id
       FOR NO KEY UPDATE;
    IF NOT FOUND OR v_deleted_at IS NOT NULL THEN
        RETURN QUERY SELECT FALSE, 'Request not found'::text, 0::bigint;
        RETURN;
    END IF;
    IF v_requester_id IS DISTINCT FROM p_requester_id THEN
        RETURN QUERY SELECT FALSE, 'Only the requester can complete the request'::text, 0::bigint;
        RETURN;
    END IF;
    IF v_request_status IS DISTINCT FROM 'in_progress' OR v_volunteer_id IS NULL THEN
        RETURN QUERY SELECT FALSE, 'Request is not in progress'::text, 0::bigint;
        RETURN;
    END IF;
    IF p_rating IS NULL OR p_rating NOT BETWEEN 1 AND 5 THEN
        RETURN QUERY SELECT FALSE, 'Rating must be between 1 and 5'::text, 0::bigint;
        RETURN;
    END IF;

    -- Lock the volunteer before reading their ratings: the average below is
    -- then computed after any concurrent completion for the same volunteer
    -- has committed, and includes its rating.
    PERFORM 1 FROM users u WHERE u.id = v_volunteer_id FOR NO KEY UPDATE;

    INSERT INTO ratings (request_id, rater_id, volunteer_id, rating, comment)
    VALUES (p_request_id, p_requester_id, v_volunteer_id, p_rating, p_comment)
    RETURNING id INTO v_rating_id;

    UPDATE requests
       SET status = 'completed', completed_at = now(), updated_at = now()
     WHERE id = p_request_id;

    UPDATE users u
       SET completed_requests_count = u.completed_requests_count + 1,
           volunteer_rating = (SELECT round(avg(rt.rating), 2)::numeric(3, 2)
                                 FROM ratings rt
                                WHERE rt.volunteer_id = v_volunteer_id)
     WHERE u.id = v_volunteer_id;

    RETURN QUERY SELECT TRUE, 'Request completed successfully'::text, v_rating_id;
END;
$$;
