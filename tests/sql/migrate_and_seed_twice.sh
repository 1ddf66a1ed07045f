# Runs under tests/sql/run with TEST_DATABASE_URL, a migrated and seeded
# database: migrating and seeding it once more must change nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
url=$TEST_DATABASE_URL

# Everything migrations and the seed can touch: the schema, the migration
# records and the seeded rows (ids included).
snapshot() {
  # (pg_dump's \restrict lines carry a random key of each run.)
  pg_dump --schema-only --no-owner "$url" | grep -v -e '^--' -e '^\\restrict' -e '^\\unrestrict'
  psql "$url" -X -q -A -t -v ON_ERROR_STOP=1 <<'SQL'
SELECT version, applied_at FROM schema_migrations ORDER BY version;
SELECT id, name, description FROM roles ORDER BY id;
SELECT id, name, resource, action, description FROM permissions ORDER BY id;
SELECT role_id, permission_id FROM role_permissions ORDER BY 1, 2;
SELECT id, name, description, icon, is_active FROM request_types ORDER BY id;
SQL
}

before=$(snapshot)
output=$("$root/scripts/db-migrate" "$url")
if [[ -n $output ]]; then
  echo "second migration applied something: $output" >&2
  exit 1
fi
"$root/scripts/db-seed" "$url"
after=$(snapshot)

if [[ $before != "$after" ]]; then
  echo "migrating and seeding again changed the database:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi

# The seed is complete: every role, permission and type exactly once.
counts=$(psql "$url" -X -q -A -t -v ON_ERROR_STOP=1 -c \
  "SELECT (SELECT count(*) FROM roles) || ' ' || (SELECT count(*) FROM permissions) || ' '
       || (SELECT count(*) FROM request_types) || ' ' || (SELECT count(*) FROM schema_migrations)")
expected="4 11 9 $(ls "$root"/db/migrations/*.sql | wc -l)"
if [[ $counts != "$expected" ]]; then
  echo "row counts (roles permissions types migrations): got $counts, want $expected" >&2
  exit 1
fi
