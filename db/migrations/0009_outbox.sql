-- Mail to send, written in the same transaction as the change that causes
-- it, so a message exists exactly when its change committed. Each instance's
-- sender claims due rows with FOR UPDATE SKIP LOCKED, so instances share the
-- work and a row is sent by one of them at a time.
CREATE TABLE outbox (
    id              bigint      GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    kind            text        NOT NULL,
    recipient       text        NOT NULL,
    subject         text        NOT NULL,
    -- Plain text; cleared once the relay accepted it when it holds a secret
    -- (a link with a token).
    body            text,
    body_is_secret  boolean     NOT NULL DEFAULT FALSE,
    state           text        NOT NULL DEFAULT 'pending'
                    CHECK (state IN ('pending', 'sent', 'given_up')),
    attempts        integer     NOT NULL DEFAULT 0,
    next_attempt_at timestamptz NOT NULL DEFAULT now(),
    created_at      timestamptz NOT NULL DEFAULT now(),
    sent_at         timestamptz,
    last_error      text
);

CREATE INDEX outbox_due_idx ON outbox (next_attempt_at) WHERE state = 'pending';
