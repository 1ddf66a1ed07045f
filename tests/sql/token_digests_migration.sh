# Runs under tests/sql/run with TEST_DATABASE_URL. Stored data of the schema
# before refresh tokens were kept as digests goes through the migration that
# makes them digests: every token becomes the hex SHA-256 of its text, still
# found by it, and the counts of failed log-ins per e-mail become the
# e-mail's count over all networks.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
[[ $TEST_DATABASE_URL =~ ^(postgres(ql)?://[^/?]*)/([^?]*)(\?.*)?$ ]]
database="${BASH_REMATCH[3]}_older"
url="${BASH_REMATCH[1]}/$database${BASH_REMATCH[4]}"
psql "$TEST_DATABASE_URL" -X -q -v ON_ERROR_STOP=1 -c "CREATE DATABASE $database"
trap 'psql "$TEST_DATABASE_URL" -X -q -c "DROP DATABASE IF EXISTS $database WITH (FORCE)" || true' EXIT

migration=$root/db/migrations/0008_login_networks_and_token_digests.sql
for file in "$root"/db/migrations/*.sql; do
  [[ $file < $migration ]] || continue
  psql "$url" -X -q -v ON_ERROR_STOP=1 -c "SET client_min_messages = warning" -f "$file"
done
psql "$url" -X -q -v ON_ERROR_STOP=1 <<'SQL'
INSERT INTO users (email, password_hash, first_name, last_name)
VALUES ('older@example.test', 'x', 'O', 'T');
INSERT INTO refresh_tokens (user_id, token, expires_at)
SELECT id, t, now() + interval '1 day' FROM users, (VALUES ('eyJ.first.token'), ('eyJ.second')) v (t);
INSERT INTO login_failures (email_key, failures, last_failed_at, delayed_until, forget_at)
VALUES (sha256(convert_to('older@example.test', 'UTF8')), 7, now(), now() + interval '1 minute',
        now() + interval '16 minutes');
SQL
psql "$url" -X -q -v ON_ERROR_STOP=1 -c "SET client_min_messages = warning" -f "$migration"

result=$(psql "$url" -X -q -A -t -v ON_ERROR_STOP=1 <<'SQL'
SELECT string_agg(token, ',' ORDER BY id) FROM refresh_tokens;
SELECT count(*) FROM refresh_tokens
WHERE token IN (encode(sha256('eyJ.first.token'), 'hex'), encode(sha256('eyJ.second'), 'hex'));
SELECT failures, network IS NULL FROM login_failures;
SELECT take_login_attempt('older@example.test', '192.0.2.0/24', 5, 20) > 0;
SQL
)
expected="$(printf '%s,%s\n2\n7|t\nt' \
  "$(printf 'eyJ.first.token' | sha256sum | cut -c1-64)" "$(printf 'eyJ.second' | sha256sum | cut -c1-64)")"
if [[ $result != "$expected" ]]; then
  printf 'after the migration:\n%s\nexpected:\n%s\n' "$result" "$expected" >&2
  exit 1
fi
