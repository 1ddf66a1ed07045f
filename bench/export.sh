#!/usr/bin/env bash
# The export of one account with many requests: how long it takes, how much
# the service's memory grows while it streams, and whether the document
# holds to the AccountExport schema of docs/openapi.yaml.
#
#   bench/export.sh SERVER_URL BINARY [REQUESTS [ROUNDS]]
#
# SERVER_URL names any database of the server; the data goes into the
# database bench_export next to it, dropped and created anew. Defaults:
# 100,000 requests (a tenth with two responses each), 3 rounds. Each round
# starts the service afresh on a free loopback port, exports once with curl
# and samples the service's resident memory every 10 ms meanwhile; the last
# round's document is checked against the schema (Node.js and the contract
# tools of tests/contract).
set -euo pipefail

if (($# < 2)); then
  echo "usage: bench/export.sh SERVER_URL BINARY [REQUESTS [ROUNDS]]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
server_url=$1
binary=$(realpath "$2")
requests=${3:-100000}
rounds=${4:-3}
[[ $requests =~ ^[0-9]+$ && $rounds =~ ^[0-9]+$ ]] || { echo "REQUESTS and ROUNDS are numbers" >&2; exit 2; }
if [[ ! $server_url =~ ^(postgres(ql)?://[^/?]*)(/[^?]*)?(\?.*)?$ ]]; then
  echo "cannot read the URL $server_url" >&2
  exit 2
fi
url="${BASH_REMATCH[1]}/bench_export${BASH_REMATCH[4]}"
work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

psql "$server_url" -X -q -v ON_ERROR_STOP=1 -c "DROP DATABASE IF EXISTS bench_export WITH (FORCE)" \
  -c "CREATE DATABASE bench_export"
"$root/scripts/db-migrate" "$url" >/dev/null
"$root/scripts/db-seed" "$url" >/dev/null

start_service() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  DATABASE_URL=$url JWT_SECRET=bench-export-secret-bench-export-secret APP_HOST=127.0.0.1 \
    APP_PORT=$port RATE_LIMIT_ENABLED=false "$binary" >"$work/server.log" 2>&1 &
  server_pid=$!
  api=http://127.0.0.1:$port/api/v1
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/health" && return 0
    sleep 0.1
  done
  echo "the service did not start: $(cat "$work/server.log")" >&2
  exit 1
}
stop_service() {
  kill "$server_pid" && wait "$server_pid" || true
  server_pid=
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The account, through the API (for its password hash), then its rows.
start_service
curl -s -o /dev/null "$api/auth/register" -H 'Content-Type: application/json' \
  -d '{"email":"export@example.test","password":"correct-horse","first_name":"Ex","last_name":"Port"}'
stop_service
echo "== Loading $requests requests"
loading=$(date +%s)
psql "$url" -X -q -v ON_ERROR_STOP=1 -v requests="$requests" <<'SQL'
SELECT id AS owner FROM users WHERE email = 'export@example.test' \gset
INSERT INTO users (email, password_hash, first_name, last_name)
SELECT 'volunteer-' || i || '@example.test', '!', 'Volunteer', 'Number ' || i
  FROM generate_series(1, 1000) AS i;
INSERT INTO requests (requester_id, request_type_id, title, description, location, address, city,
                      urgency, contact_phone, contact_notes)
SELECT :owner, 1, 'Request ' || i, 'Export benchmark request number ' || i || ', with some words',
       ST_SetSRID(ST_MakePoint(13.4 + i * 1e-6, 52.5), 4326)::geography, 'Street ' || (i % 500),
       'Berlin', 'normal', '+49 30 ' || i, 'Ring twice'
  FROM generate_series(1, :requests) AS i;
INSERT INTO volunteer_responses (request_id, volunteer_id, message)
SELECT r.id, v.id, 'I can help'
  FROM (SELECT id FROM requests WHERE requester_id = :owner AND id % 10 = 0) AS r,
       LATERAL (SELECT id FROM users WHERE email LIKE 'volunteer-%'
                 ORDER BY (id + r.id) % 1000 LIMIT 2) AS v;
ANALYZE;
SQL
echo "loaded in $(($(date +%s) - loading)) s"

echo "== $rounds rounds; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %10s %12s %12s %12s %12s\n' round seconds bytes "rss before" "rss peak" "rss after"
for round in $(seq 1 "$rounds"); do
  start_service
  token=$(curl -s "$api/auth/login" -H 'Content-Type: application/json' \
    -d '{"email":"export@example.test","password":"correct-horse"}' | sed -nE 's/.*"access_token":"([^"]+)".*/\1/p')
  [[ -n $token ]] || { echo "no log-in: $(cat "$work/server.log")" >&2; exit 1; }
  before=$(rss_kib "$server_pid")
  curl -s -o "$work/export.json" -w '%{time_total} %{size_download} %{http_code}\n' \
    "$api/users/me/export" -H "Authorization: Bearer $token" >"$work/curl.txt" &
  curl_pid=$!
  peak=$before
  while kill -0 "$curl_pid" 2>/dev/null; do
    now=$(rss_kib "$server_pid")
    ((now > peak)) && peak=$now
    sleep 0.01
  done
  wait "$curl_pid"
  read -r seconds bytes code <"$work/curl.txt"
  [[ $code == 200 ]] || { echo "the export answered $code" >&2; exit 1; }
  after=$(rss_kib "$server_pid")
  printf '%-6s %10s %12s %9s KiB %9s KiB %9s KiB\n' "$round" "$seconds" "$bytes" "$before" "$peak" "$after"
  stop_service
done

echo "== The last document against AccountExport"
(cd "$root/tests/contract" && [[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error >&2)
node --max-old-space-size=4096 --input-type=module - "$root" "$work/export.json" <<'JS'
import { readFileSync } from 'node:fs';
const [root, file] = process.argv.slice(2);
const { loadContract, checkExchange } = await import(`${root}/tests/contract/check-answers.mjs`);
const contract = loadContract(readFileSync(`${root}/docs/openapi.yaml`, 'utf8'));
const body = readFileSync(file, 'utf8');
const result = checkExchange(contract, { method: 'GET', target: '/api/v1/users/me/export',
  status: 200, content_type: 'application/json', allow: '', body });
const doc = JSON.parse(body);
console.log(`${doc.requests.length} requests, ` +
  `${doc.requests.reduce((n, r) => n + r.responses.length, 0)} responses in them: ` +
  (result.errors.length === 0 ? 'valid' : `INVALID\n${result.errors.slice(0, 10).join('\n')}`));
process.exit(result.errors.length === 0 ? 0 : 1);
JS
