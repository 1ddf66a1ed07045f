#!/usr/bin/env bash
# HTTP throughput of the three hot help-request reads against pgbench running
# the same prepared statement, both at 25 connections (the pool's maximum).
#
#   bench/requests_vs_pgbench.sh BINARY DATABASE_URL [SECONDS]
#
# BINARY is a Release build; DATABASE_URL holds the country dataset of
# bench/dataset (migrated, seeded, generate.sql loaded). Measured, each for
# SECONDS (default 15):
#   nearby  GET /api/v1/requests/nearby  random city points, default radius, limit 20
#   bounds  GET /api/v1/requests/bounds  random 2 km boxes around city points
#   by-id   GET /api/v1/requests/{id}    random existing ids
# and prints requests per second of each side and their ratio.
set -euo pipefail

binary=${1:?usage: bench/requests_vs_pgbench.sh BINARY DATABASE_URL [SECONDS]}
database_url=${2:?usage: bench/requests_vs_pgbench.sh BINARY DATABASE_URL [SECONDS]}
seconds=${3:-15}
connections=25
threads=$(($(nproc) < 4 ? $(nproc) : 4))
root=$(cd "$(dirname "$0")/.." && pwd)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:${port}"
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && exec env DATABASE_URL="$database_url" JWT_SECRET="bench-$(date +%s%N)" \
  APP_HOST=127.0.0.1 APP_PORT="$port" APP_ENV=bench "$binary" 2>"$work/server.log") &
server_pid=$!
for _ in $(seq 1 100); do
  curl -fs "$base/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "$base/health" >/dev/null

token=$(curl -fs -X POST "$base/api/v1/auth/register" -H 'Content-Type: application/json' \
  -d "{\"email\":\"bench-$(date +%s%N)@example.test\",\"password\":\"bench-password-1\",\"first_name\":\"B\",\"last_name\":\"M\"}" |
  jq -r .access_token)
read -r min_id max_id < <(psql "$database_url" -XAt -F ' ' -c "SELECT min(id), max(id) FROM requests")

# The ten largest cities of the dataset: latitude, longitude.
cities=(52.520,13.405 53.551,9.994 48.137,11.575 50.938,6.960 50.110,8.682
  48.776,9.183 51.228,6.773 51.340,12.375 51.514,7.466 51.456,7.012)

# ---- wrk side: one Lua script per endpoint
lua_cities=$(printf '{%s},' "${cities[@]}")
cat >"$work/common.lua" <<LUA
local cities = { ${lua_cities} }
wrk.headers["Authorization"] = "Bearer ${token}"
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
function city()
  local c = cities[math.random(#cities)]
  -- A few kilometres around the centre.
  return c[1] + (math.random() - 0.5) * 0.1, c[2] + (math.random() - 0.5) * 0.15
end
LUA
cat >"$work/nearby.lua" <<'LUA'
dofile(os.getenv("COMMON"))
request = function()
  local lat, lon = city()
  return wrk.format("GET", string.format("/api/v1/requests/nearby?lat=%.6f&lon=%.6f&limit=20", lat, lon))
end
LUA
cat >"$work/bounds.lua" <<'LUA'
dofile(os.getenv("COMMON"))
request = function()
  local lat, lon = city()
  -- 2 km x 2 km: 0.009 degrees of latitude, 0.0147 of longitude at 52 degrees north.
  return wrk.format("GET", string.format(
    "/api/v1/requests/bounds?min_lon=%.6f&min_lat=%.6f&max_lon=%.6f&max_lat=%.6f",
    lon - 0.00735, lat - 0.0045, lon + 0.00735, lat + 0.0045))
end
LUA
cat >"$work/by-id.lua" <<LUA
dofile(os.getenv("COMMON"))
request = function()
  return wrk.format("GET", "/api/v1/requests/" .. math.random(${min_id}, ${max_id}))
end
LUA

# ---- pgbench side: the service's own statement text, parameters bound as
# pgbench variables and sent prepared.
statement() {
  awk -v name="$1" '
    $0 ~ "^-- name: " name " " { on = 1; next }
    on && /^-- name: / { exit }
    on && !/^[ \t]*--/ { print }' "$root"/internal/database/queries/*.sql
}
pick_city='\set c random(0, 9)
\set dlat random(-50000, 50000)
\set dlon random(-75000, 75000)'
case_of() { # $1: 1 for latitude, 2 for longitude
  local expr="CASE" i=0 pair
  for pair in "${cities[@]}"; do
    expr+=" WHEN :c = $i THEN $(cut -d, -f"$1" <<<"$pair") * 1000000"
    i=$((i + 1))
  done
  echo "$expr END"
}
{
  echo "$pick_city"
  echo "\\set lat ($(case_of 1) + :dlat) / 1000000.0"
  echo "\\set lon ($(case_of 2) + :dlon) / 1000000.0"
  statement FindRequestsNearby | sed -e 's/\$6/:off/g; s/\$5/:lim/g; s/\$4/:radius/g' \
    -e 's/\$3/:statuses/g; s/\$2/:lat/g; s/\$1/:lon/g' | tr '\n' ' '
  echo
} >"$work/nearby.sql"
{
  echo "$pick_city"
  echo "\\set minlat ($(case_of 1) + :dlat - 4500) / 1000000.0"
  echo "\\set maxlat ($(case_of 1) + :dlat + 4500) / 1000000.0"
  echo "\\set minlon ($(case_of 2) + :dlon - 7350) / 1000000.0"
  echo "\\set maxlon ($(case_of 2) + :dlon + 7350) / 1000000.0"
  statement FindRequestsInBounds | sed -e 's/\$5/:maxlat/g; s/\$4/:maxlon/g; s/\$3/:minlat/g' \
    -e 's/\$2/:minlon/g; s/\$1/:statuses/g' | tr '\n' ' '
  echo
} >"$work/bounds.sql"
{
  echo "\\set id random(${min_id}, ${max_id})"
  statement GetRequestByID | sed -e 's/\$1/:id/g' | tr '\n' ' '
  echo
} >"$work/by-id.sql"

wrk_rate() {
  COMMON="$work/common.lua" wrk -t"$threads" -c"$connections" -d"${seconds}s" \
    -s "$work/$1.lua" "$base" >"$work/$1.wrk"
  if grep -q 'Non-2xx' "$work/$1.wrk"; then
    echo "wrk $1: non-2xx answers" >&2
    cat "$work/$1.wrk" >&2
    exit 1
  fi
  awk '/Requests\/sec/ { print $2 }' "$work/$1.wrk"
}
pgbench_rate() {
  pgbench -n -M prepared -c "$connections" -j "$threads" -T "$seconds" \
    -D statuses='{pending_moderation,approved,in_progress}' -D radius=5000 -D lim=20 -D off=0 \
    -f "$work/$1.sql" "$database_url" 2>"$work/$1.pgbench.err" >"$work/$1.pgbench" ||
    { cat "$work/$1.pgbench.err" >&2; exit 1; }
  awk '/^tps/ { print $3; exit }' "$work/$1.pgbench"
}

printf '%-7s %12s %12s %7s\n' endpoint "http req/s" "pgbench tps" ratio
for endpoint in nearby bounds by-id; do
  http=$(wrk_rate "$endpoint")
  sql=$(pgbench_rate "$endpoint")
  printf '%-7s %12.0f %12.0f %6.1f%%\n' "$endpoint" "$http" "$sql" \
    "$(awk -v h="$http" -v s="$sql" 'BEGIN { print 100 * h / s }')"
done
