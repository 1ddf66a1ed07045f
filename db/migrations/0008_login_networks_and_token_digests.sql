-- Log-in throttling per e-mail and client network, the networks an account
-- has logged in from, and refresh tokens kept only as digests.

-- Failed log-ins are counted per e-mail and client network (an IPv4 /24, an
-- IPv6 /64); the row whose network is null counts, for the e-mail, the
-- attempts from every network the account has not logged in from lately.
-- Rows kept from the count per e-mail alone become that row. A row with no
-- failures yet exists only while an attempt is being taken.
ALTER TABLE login_failures DROP CONSTRAINT login_failures_pkey;
ALTER TABLE login_failures DROP CONSTRAINT login_failures_failures_check;
ALTER TABLE login_failures ADD COLUMN network cidr;
ALTER TABLE login_failures ADD CONSTRAINT login_failures_failures_check CHECK (failures >= 0);
ALTER TABLE login_failures
    ADD CONSTRAINT login_failures_email_key_network_key UNIQUE NULLS NOT DISTINCT (email_key, network);

-- The client networks each e-mail (its SHA-256, as in login_failures) last
-- logged in from successfully; within 90 days of that, the network is not
-- held back by the e-mail's count over all networks.
CREATE TABLE login_networks (
    email_key     bytea NOT NULL CHECK (octet_length(email_key) = 32),
    network       cidr NOT NULL,
    last_login_at timestamptz NOT NULL,
    PRIMARY KEY (email_key, network)
);

CREATE INDEX login_networks_last_login_at_idx ON login_networks (last_login_at);

-- Takes one log-in attempt for an e-mail from a client network, or refuses
-- it: the whole seconds it must still wait, 0 when the attempt was taken
-- (and counted, before its password is checked). The pair's row, and the
-- e-mail's row over all networks unless the account logged in from this
-- network within 90 days, are locked in that order, so simultaneous
-- attempts queue and each one sees the count of those before it. After
-- threshold attempts for the pair, or wide_threshold for the e-mail, each
-- further one delays the next by 1 s, doubling up to 15 minutes; 15 quiet
-- minutes after the last attempt and its delay the count starts afresh.
-- A successful log-in deletes the pair's row (RecordLoginSuccess).
CREATE FUNCTION take_login_attempt(for_email text, from_network cidr, threshold integer,
                                   wide_threshold integer)
RETURNS bigint
LANGUAGE plpgsql
AS $$
DECLARE
    email_hash constant bytea := sha256(convert_to(for_email, 'UTF8'));
    known      boolean;
    wait       bigint;
    moment     timestamptz;
BEGIN
    -- A few forgotten rows of other e-mails go with each attempt.
    DELETE FROM login_failures
    WHERE ctid IN (
        SELECT s.ctid FROM login_failures s
        WHERE s.forget_at < CURRENT_TIMESTAMP AND s.email_key <> email_hash
        ORDER BY s.forget_at
        LIMIT 4
        FOR UPDATE SKIP LOCKED);

    SELECT EXISTS (
        SELECT 1 FROM login_networks n
        WHERE n.email_key = email_hash AND n.network = from_network
          AND n.last_login_at > CURRENT_TIMESTAMP - interval '90 days')
    INTO known;

    -- The rows there are already, locked first: the sweep of other e-mails'
    -- forgotten rows skips locked ones, so none of these can vanish between
    -- the insert below (which leaves a present row alone) and the count.
    PERFORM 1 FROM login_failures f
    WHERE f.email_key = email_hash
      AND (f.network = from_network OR (f.network IS NULL AND NOT known))
    ORDER BY f.network NULLS FIRST
    FOR UPDATE;

    INSERT INTO login_failures AS f (email_key, network, failures, last_failed_at, forget_at)
    SELECT email_hash, c.network, 0, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP
    FROM (VALUES (1, NULL::cidr), (2, from_network)) c (ord, network)
    WHERE c.ord = 2 OR NOT known
    ORDER BY c.ord
    ON CONFLICT ON CONSTRAINT login_failures_email_key_network_key DO NOTHING;

    PERFORM 1 FROM login_failures f
    WHERE f.email_key = email_hash
      AND (f.network = from_network OR (f.network IS NULL AND NOT known))
    ORDER BY f.network NULLS FIRST
    FOR UPDATE;

    moment := clock_timestamp();
    SELECT COALESCE(MAX(CEIL(EXTRACT(EPOCH FROM f.delayed_until - moment))), 0)::bigint
    INTO wait
    FROM login_failures f
    WHERE f.email_key = email_hash
      AND (f.network = from_network OR (f.network IS NULL AND NOT known))
      AND f.delayed_until > moment;
    IF wait > 0 THEN
        RETURN wait;
    END IF;

    UPDATE login_failures f
    SET (failures, last_failed_at, delayed_until, forget_at) = (
        SELECT n.failures, moment, n.delayed_until,
            COALESCE(n.delayed_until, moment) + interval '15 minutes'
        FROM (
            SELECT c.failures,
                CASE WHEN c.failures >= c.threshold THEN moment +
                    make_interval(secs => LEAST(900, power(2, LEAST(c.failures - c.threshold, 10))))
                END AS delayed_until
            FROM (SELECT CASE WHEN f.forget_at <= moment THEN 1
                              ELSE LEAST(f.failures, 1000000) + 1 END AS failures,
                         CASE WHEN f.network IS NULL THEN wide_threshold
                              ELSE threshold END AS threshold) c
        ) n)
    WHERE f.email_key = email_hash
      AND (f.network = from_network OR (f.network IS NULL AND NOT known));
    RETURN 0;
END
$$;

-- Refresh tokens are kept as the lower-case hex SHA-256 of the token's
-- text: whoever reads the table holds no token that can be presented. The
-- token that replaced a redeemed one names it in rotated_from.
UPDATE refresh_tokens SET token = encode(sha256(convert_to(token, 'UTF8')), 'hex');
COMMENT ON COLUMN refresh_tokens.token IS 'hex SHA-256 of the refresh token handed out';
ALTER TABLE refresh_tokens
    ADD COLUMN rotated_from bigint REFERENCES refresh_tokens (id) ON DELETE SET NULL;
CREATE INDEX refresh_tokens_rotated_from_idx ON refresh_tokens (rotated_from)
    WHERE rotated_from IS NOT NULL;
