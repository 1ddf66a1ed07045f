-- Erasing an account, in one call, and keeping a deleted account from
-- gaining new rows afterwards.
--
-- erase_account locks the user row FOR UPDATE first. Every insert that
-- names the account (a refresh token, a request, a response) takes a key
-- share lock on that row, through the guard below, and so waits for the
-- erasure to end; it then sees the account deleted and inserts nothing. A
-- log-in, a refresh, a new request or a new response that races an erasure
-- therefore either commits before it (and is erased with the rest) or
-- leaves no row behind.

CREATE FUNCTION erase_account(p_user_id bigint)
RETURNS boolean
LANGUAGE plpgsql
AS $$
DECLARE
    v_email text;
    v_cancelled bigint[];
BEGIN
    SELECT u.email INTO v_email
      FROM users u
     WHERE u.id = p_user_id AND u.deleted_at IS NULL
       FOR UPDATE;
    IF NOT FOUND THEN
        RETURN FALSE;
    END IF;

    DELETE FROM refresh_tokens WHERE user_id = p_user_id;
    DELETE FROM user_roles WHERE user_id = p_user_id;
    DELETE FROM login_failures WHERE email_key = sha256(convert_to(v_email, 'UTF8'));
    DELETE FROM login_networks WHERE email_key = sha256(convert_to(v_email, 'UTF8'));
    DELETE FROM password_reset_requests WHERE email_key = sha256(convert_to(v_email, 'UTF8'));
    DELETE FROM account_tokens WHERE user_id = p_user_id;
    -- Mail to the address, sent or not: the rows name it.
    DELETE FROM outbox WHERE recipient = v_email;

    -- Open requests end as any cancellation does: the status change is an
    -- event. Their volunteers, still waiting or already helping, hear of it
    -- too.
    WITH cancelled AS (
        UPDATE requests
           SET status = 'cancelled', updated_at = now()
         WHERE requester_id = p_user_id
           AND deleted_at IS NULL
           AND status IN ('pending_moderation', 'approved', 'in_progress')
        RETURNING id
    )
    SELECT coalesce(array_agg(id), '{}') INTO v_cancelled FROM cancelled;

    PERFORM events_record('request.status', helpers.volunteers, FALSE, helpers.request_id, NULL,
                          'cancelled')
       FROM (SELECT vr.request_id, array_agg(DISTINCT vr.volunteer_id) AS volunteers
               FROM volunteer_responses vr
              WHERE vr.request_id = ANY (v_cancelled)
                AND vr.status IN ('pending', 'accepted')
                AND vr.volunteer_id <> p_user_id
              GROUP BY vr.request_id) AS helpers;

    -- A request must have a place: the erased one is moved to 0, 0.
    UPDATE requests
       SET deleted_at = coalesce(deleted_at, now()),
           title = '',
           description = '',
           location = ST_SetSRID(ST_MakePoint(0, 0), 4326)::geography,
           address = '',
           city = NULL,
           contact_phone = NULL,
           contact_notes = NULL,
           updated_at = now()
     WHERE requester_id = p_user_id;

    UPDATE volunteer_responses
       SET status = CASE WHEN status = 'pending' THEN 'withdrawn'::response_status ELSE status END,
           message = NULL,
           updated_at = now()
     WHERE volunteer_id = p_user_id;

    -- The numbers stay, so no volunteer's average moves; the words go.
    UPDATE ratings
       SET comment = NULL
     WHERE (rater_id = p_user_id OR volunteer_id = p_user_id) AND comment IS NOT NULL;

    -- Before the account row changes: what a trigger writes about that
    -- change (kind account.changed) must survive.
    DELETE FROM events
     WHERE recipients = ARRAY[p_user_id] AND NOT to_moderators AND kind <> 'account.changed';
    UPDATE events
       SET recipients = array_remove(recipients, p_user_id)
     WHERE p_user_id = ANY (recipients) AND kind <> 'account.changed';

    UPDATE users
       SET deleted_at = now(),
           email = 'deleted-' || p_user_id || '@invalid',
           first_name = '',
           last_name = '',
           phone = NULL,
           avatar_url = NULL,
           address = NULL,
           city = NULL,
           location = NULL,
           -- No bcrypt text: no password matches it.
           password_hash = '!',
           updated_at = now()
     WHERE id = p_user_id;
    RETURN TRUE;
END;
$$;

-- Inserts nothing for an account that is deleted, or being deleted.
CREATE FUNCTION refuse_deleted_account() RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    v_user_id bigint;
BEGIN
    -- Each branch is compiled for its own table only, when it first runs.
    IF TG_TABLE_NAME = 'refresh_tokens' THEN
        v_user_id := NEW.user_id;
    ELSIF TG_TABLE_NAME = 'requests' THEN
        v_user_id := NEW.requester_id;
    ELSE
        v_user_id := NEW.volunteer_id;
    END IF;
    PERFORM 1 FROM users u WHERE u.id = v_user_id AND u.deleted_at IS NULL FOR KEY SHARE;
    IF NOT FOUND THEN
        RETURN NULL;
    END IF;
    RETURN NEW;
END;
$$;

CREATE TRIGGER refresh_tokens_live_account BEFORE INSERT ON refresh_tokens
    FOR EACH ROW EXECUTE FUNCTION refuse_deleted_account();
CREATE TRIGGER requests_live_account BEFORE INSERT ON requests
    FOR EACH ROW EXECUTE FUNCTION refuse_deleted_account();
CREATE TRIGGER volunteer_responses_live_account BEFORE INSERT ON volunteer_responses
    FOR EACH ROW EXECUTE FUNCTION refuse_deleted_account();
