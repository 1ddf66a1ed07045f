-- The single-use tokens that the account mails carry: one that verifies the
-- address, one that resets the password. Only the SHA-256 of a token is
-- kept, so the table cannot be used to take over an account.
--
-- An account holds at most one token of each purpose: issuing a new one
-- replaces the row, which voids the token it held. created_at is when the
-- row's token was issued and so when its mail was last written; the mail
-- cooldown is read from it, and a token that was used keeps its row (with
-- used_at) so the cooldown still holds after it.
CREATE TABLE account_tokens (
    user_id    bigint      NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    purpose    text        NOT NULL CHECK (purpose IN ('verify_email', 'password_reset')),
    token_hash bytea       NOT NULL UNIQUE CHECK (octet_length(token_hash) = 32),
    expires_at timestamptz NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    used_at    timestamptz,
    PRIMARY KEY (user_id, purpose)
);

-- Reset requests per e-mail address, whether or not an account has it: every
-- request updates its address's row, so that the work (a WAL-logged write
-- and the commit that waits for its flush) is the same for an address with
-- an account and for one without, and the answer's time tells nothing.
-- mailed_at is when the address's cooldown began; a reset mail is written
-- only when a request begins a new one. A row whose cooldown is over says
-- nothing any more and is removed by later requests.
CREATE TABLE password_reset_requests (
    email_key bytea       PRIMARY KEY CHECK (octet_length(email_key) = 32),
    mailed_at timestamptz NOT NULL
);

CREATE INDEX password_reset_requests_mailed_at_idx ON password_reset_requests (mailed_at);
