-- name: IssueVerificationMail :one
-- Replaces the account's verification token and writes its mail, unless the
-- account is verified, blocked or gone, or its last one was written within
-- the cooldown ($4 seconds). retry_after: the whole seconds the cooldown
-- still runs, read as the statement began.
WITH account AS (
    SELECT u.id, u.email FROM users u
    WHERE u.id = $1 AND u.deleted_at IS NULL
      AND NOT COALESCE(u.is_blocked, FALSE) AND NOT COALESCE(u.email_verified, FALSE)
), issued AS (
    INSERT INTO account_tokens AS t (user_id, purpose, token_hash, expires_at)
    SELECT a.id, 'verify_email', sha256(convert_to($2, 'UTF8')),
        CURRENT_TIMESTAMP + make_interval(secs => $3)
    FROM account a
    ON CONFLICT (user_id, purpose) DO UPDATE
    SET token_hash = EXCLUDED.token_hash, expires_at = EXCLUDED.expires_at,
        created_at = CURRENT_TIMESTAMP, used_at = NULL
    WHERE t.created_at <= CURRENT_TIMESTAMP - make_interval(secs => $4)
    RETURNING t.user_id
), mail AS (
    INSERT INTO outbox (kind, recipient, subject, body, body_is_secret)
    SELECT 'verify_email', a.email, $5, $6, TRUE
    FROM account a JOIN issued i ON i.user_id = a.id
    RETURNING id
)
SELECT (SELECT count(*) FROM mail) AS queued,
    COALESCE((
        SELECT CEIL(EXTRACT(EPOCH FROM
            t.created_at + make_interval(secs => $4) - CURRENT_TIMESTAMP))
        FROM account_tokens t
        WHERE t.user_id = $1 AND t.purpose = 'verify_email'
    ), 0)::bigint AS retry_after;

-- name: UseVerificationToken :one
-- The account whose address the token verified; no row when the token is
-- unknown, used, expired or its account gone.
WITH used AS (
    UPDATE account_tokens t SET used_at = CURRENT_TIMESTAMP
    FROM users u
    WHERE t.token_hash = sha256(convert_to($1, 'UTF8')) AND t.purpose = 'verify_email'
      AND t.used_at IS NULL AND t.expires_at > CURRENT_TIMESTAMP
      AND u.id = t.user_id AND u.deleted_at IS NULL
    RETURNING t.user_id
)
UPDATE users u SET email_verified = TRUE, updated_at = CURRENT_TIMESTAMP
FROM used
WHERE u.id = used.user_id
RETURNING u.id;

-- name: RequestPasswordReset :one
-- Begins a new cooldown ($4 seconds) for the e-mail unless one is running
-- and, when it began one and a live, unblocked account has the e-mail,
-- replaces the account's reset token and writes its mail. The same
-- statement, with the same write to password_reset_requests, runs whether or
-- not such an account exists. queued is 1 when a mail was written.
WITH stale AS (
    DELETE FROM password_reset_requests
    WHERE email_key IN (
        SELECT s.email_key FROM password_reset_requests s
        WHERE s.mailed_at <= CURRENT_TIMESTAMP - make_interval(secs => $4)
          AND s.email_key <> sha256(convert_to($1, 'UTF8'))
        ORDER BY s.mailed_at
        LIMIT 4
        FOR UPDATE SKIP LOCKED)
), asked AS (
    INSERT INTO password_reset_requests AS r (email_key, mailed_at)
    VALUES (sha256(convert_to($1, 'UTF8')), CURRENT_TIMESTAMP)
    ON CONFLICT (email_key) DO UPDATE
    SET mailed_at = CASE
        WHEN r.mailed_at <= CURRENT_TIMESTAMP - make_interval(secs => $4) THEN CURRENT_TIMESTAMP
        ELSE r.mailed_at END
    RETURNING r.mailed_at = CURRENT_TIMESTAMP AS due
), account AS (
    SELECT u.id, u.email FROM users u, asked
    WHERE asked.due AND u.email = $1 AND u.deleted_at IS NULL
      AND NOT COALESCE(u.is_blocked, FALSE)
), issued AS (
    INSERT INTO account_tokens AS t (user_id, purpose, token_hash, expires_at)
    SELECT a.id, 'password_reset', sha256(convert_to($2, 'UTF8')),
        CURRENT_TIMESTAMP + make_interval(secs => $3)
    FROM account a
    ON CONFLICT (user_id, purpose) DO UPDATE
    SET token_hash = EXCLUDED.token_hash, expires_at = EXCLUDED.expires_at,
        created_at = CURRENT_TIMESTAMP, used_at = NULL
    RETURNING t.user_id
), mail AS (
    INSERT INTO outbox (kind, recipient, subject, body, body_is_secret)
    SELECT 'password_reset', a.email, $5, $6, TRUE
    FROM account a JOIN issued i ON i.user_id = a.id
    RETURNING id
)
SELECT count(*) AS queued FROM mail;

-- name: IssuePasswordResetToken :one
-- Replaces the reset token of the live, unblocked account with the e-mail,
-- writing no mail (an operator passes the link on); no row when there is no
-- such account.
INSERT INTO account_tokens AS t (user_id, purpose, token_hash, expires_at)
SELECT u.id, 'password_reset', sha256(convert_to($2, 'UTF8')),
    CURRENT_TIMESTAMP + make_interval(secs => $3)
FROM users u
WHERE u.email = $1 AND u.deleted_at IS NULL AND NOT COALESCE(u.is_blocked, FALSE)
ON CONFLICT (user_id, purpose) DO UPDATE
SET token_hash = EXCLUDED.token_hash, expires_at = EXCLUDED.expires_at,
    created_at = CURRENT_TIMESTAMP, used_at = NULL
RETURNING t.user_id;

-- name: ResetPassword :one
-- Uses the reset token and, all at once: sets the new password hash, marks
-- the address verified (the link proved the mailbox), revokes every refresh
-- token of the account, clears the log-in delay of its e-mail and, when $5,
-- writes the notice ($3, $4) that the password changed. The account's id; no
-- row when the token is unknown, used, expired, or its account gone or
-- blocked.
WITH used AS (
    UPDATE account_tokens t SET used_at = CURRENT_TIMESTAMP
    FROM users u
    WHERE t.token_hash = sha256(convert_to($1, 'UTF8')) AND t.purpose = 'password_reset'
      AND t.used_at IS NULL AND t.expires_at > CURRENT_TIMESTAMP
      AND u.id = t.user_id AND u.deleted_at IS NULL AND NOT COALESCE(u.is_blocked, FALSE)
    RETURNING t.user_id
), account AS (
    UPDATE users u
    SET password_hash = $2, email_verified = TRUE, updated_at = CURRENT_TIMESTAMP
    FROM used
    WHERE u.id = used.user_id
    RETURNING u.id, u.email
), revoked AS (
    UPDATE refresh_tokens r SET revoked = TRUE, revoked_at = CURRENT_TIMESTAMP
    FROM account a
    WHERE r.user_id = a.id AND r.revoked = FALSE
), cleared AS (
    DELETE FROM login_failures f
    USING account a
    WHERE f.email_key = sha256(convert_to(a.email, 'UTF8'))
), notice AS (
    INSERT INTO outbox (kind, recipient, subject, body)
    SELECT 'password_changed', a.email, $3, $4 FROM account a
    WHERE $5::boolean
)
SELECT a.id FROM account a;
