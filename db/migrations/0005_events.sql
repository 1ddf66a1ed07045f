-- The changes each user hears of on GET /api/v1/events, written by triggers
-- in the very transaction of the change: an event exists exactly when its
-- change committed. Every instance listens on the channel "kestrova_events"
-- (notified at commit) and reads the table from where it stopped.
--
-- Ids come from a sequence and are taken in the order transactions write,
-- not in the order they commit. Readers therefore go through the table in
-- (xid, id) order and only up to the oldest transaction still running
-- (pg_snapshot_xmin of the current snapshot): every event before that point
-- has committed or never will, so nothing can appear behind a reader later.

CREATE TABLE events (
    id            bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    xid           xid8        NOT NULL DEFAULT pg_current_xact_id(),
    kind          text        NOT NULL,
    -- The users it concerns by id; moderators and admins as a whole by the flag.
    recipients    bigint[]    NOT NULL DEFAULT '{}',
    to_moderators boolean     NOT NULL DEFAULT FALSE,
    request_id    bigint      NOT NULL,
    response_id   bigint,
    status        text,
    created_at    timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX events_position_idx ON events (xid, id);
CREATE INDEX events_created_idx ON events (created_at);

CREATE FUNCTION events_record(p_kind text, p_recipients bigint[], p_to_moderators boolean,
                              p_request_id bigint, p_response_id bigint, p_status text)
RETURNS void
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO events (kind, recipients, to_moderators, request_id, response_id, status)
    VALUES (p_kind, p_recipients, p_to_moderators, p_request_id, p_response_id, p_status);
    -- One notification per transaction: identical ones are folded at commit.
    PERFORM pg_notify('kestrova_events', '');
END;
$$;

CREATE FUNCTION requests_events() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    IF TG_OP = 'UPDATE' AND NEW.status IS NOT DISTINCT FROM OLD.status THEN
        RETURN NULL;
    END IF;
    IF TG_OP = 'UPDATE' THEN
        -- The requester hears of every move; the volunteer helping, of the end.
        PERFORM events_record(
            'request.status',
            CASE WHEN NEW.status = 'completed' AND NEW.assigned_volunteer_id IS NOT NULL
                      AND NEW.assigned_volunteer_id <> NEW.requester_id
                 THEN ARRAY[NEW.requester_id, NEW.assigned_volunteer_id]
                 ELSE ARRAY[NEW.requester_id] END,
            FALSE, NEW.id, NULL, NEW.status::text);
        IF OLD.status = 'pending_moderation' AND NEW.status IN ('approved', 'rejected') THEN
            PERFORM events_record('moderation.decided', '{}', TRUE, NEW.id, NULL,
                                  NEW.status::text);
        END IF;
    END IF;
    IF NEW.status = 'pending_moderation' AND NEW.deleted_at IS NULL THEN
        PERFORM events_record('moderation.pending', '{}', TRUE, NEW.id, NULL, NULL);
    END IF;
    RETURN NULL;
END;
$$;

CREATE TRIGGER requests_events AFTER INSERT OR UPDATE OF status ON requests
    FOR EACH ROW EXECUTE FUNCTION requests_events();

CREATE FUNCTION volunteer_responses_events() RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    v_requester_id bigint;
BEGIN
    IF TG_OP = 'INSERT' THEN
        SELECT r.requester_id INTO v_requester_id FROM requests r WHERE r.id = NEW.request_id;
        IF FOUND THEN
            PERFORM events_record('response.created', ARRAY[v_requester_id], FALSE,
                                  NEW.request_id, NEW.id, NULL);
        END IF;
    ELSIF NEW.status = 'accepted' AND OLD.status IS DISTINCT FROM 'accepted' THEN
        PERFORM events_record('response.accepted', ARRAY[NEW.volunteer_id], FALSE,
                              NEW.request_id, NEW.id, NULL);
    END IF;
    RETURN NULL;
END;
$$;

CREATE TRIGGER volunteer_responses_events AFTER INSERT OR UPDATE OF status ON volunteer_responses
    FOR EACH ROW EXECUTE FUNCTION volunteer_responses_events();
