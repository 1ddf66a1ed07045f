-- Failed log-ins per e-mail address, shared by every instance of the service.
--
-- The key is the SHA-256 of the e-mail exactly as the log-in looks it up, so
-- a row has a fixed size whatever a client sends and names no address in the
-- clear. After a number of failures the address is delayed until
-- delayed_until; a row is stale once forget_at has passed (a quiet spell
-- after the last failure and its delay) and is then counted from one again or
-- removed by later failures (RecordLoginFailure). A successful log-in removes
-- the row.
CREATE TABLE login_failures (
    email_key      bytea PRIMARY KEY CHECK (octet_length(email_key) = 32),
    failures       integer NOT NULL CHECK (failures > 0),
    last_failed_at timestamptz NOT NULL,
    delayed_until  timestamptz,
    forget_at      timestamptz NOT NULL
);

CREATE INDEX login_failures_forget_at_idx ON login_failures (forget_at);
