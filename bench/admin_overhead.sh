#!/usr/bin/env bash
# What the operations port costs the public port: throughput of GET /health
# and GET /api/v1/requests/{id} on an instance without ADMIN_ADDR ("off") and
# on one with it, its /metrics fetched every second ("on").
#
#   bench/admin_overhead.sh BINARY DATABASE_URL [SECONDS [ROUNDS]]
#
# BINARY is a Release build; DATABASE_URL holds requests (a dataset of
# bench/dataset). Both instances run all along on the same cores
# (SERVICE_CPUS, default 0-3; wrk and the scraper on WRK_CPUS, default 4-7);
# the one under load works while the other idles. Per round (default 5) each
# endpoint runs SECONDS (default 10) on each instance, the instance that goes
# first alternating, so that a noisy neighbour hits both alike. Prints every
# run and the median difference per endpoint (on minus off, in percent).
set -euo pipefail

usage="usage: bench/admin_overhead.sh BINARY DATABASE_URL [SECONDS [ROUNDS]]"
binary=${1:?$usage}
database_url=${2:?$usage}
seconds=${3:-10}
rounds=${4:-5}
[[ $seconds =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
service_cpus=${SERVICE_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-7}
connections=64
threads=4

source "$(dirname "$0")/service.sh"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The service sizes its I/O threads by the cores it may use: pin it from the start.
printf '#!/bin/sh\nexec taskset -c %s %s\n' "$service_cpus" "$(realpath "$binary")" >"$work/pinned"
chmod +x "$work/pinned"
secret="bench-$(date +%s%N)"
start_service "$work/pinned" "$database_url" JWT_SECRET="$secret"
off_base=$base
admin_port=$(free_port)
start_service "$work/pinned" "$database_url" JWT_SECRET="$secret" ADMIN_ADDR="127.0.0.1:$admin_port"
on_base=$base
curl -fs "http://127.0.0.1:$admin_port/metrics" >/dev/null

# A Prometheus that scrapes every second, as far as the service can tell.
(
  while sleep 1; do
    curl -fs "http://127.0.0.1:$admin_port/metrics" >/dev/null || true
  done
) &
scraper=$!
trap 'kill $scraper 2>/dev/null || true; stop_service' EXIT

token=$(curl -fs -X POST "$off_base/api/v1/auth/register" -H 'Content-Type: application/json' \
  -d "{\"email\":\"bench-$(date +%s%N)@example.test\",\"password\":\"bench-password-1\",\"first_name\":\"B\",\"last_name\":\"M\"}" |
  jq -r .access_token)
read -r min_id max_id < <(psql "$database_url" -XAt -F ' ' -c "SELECT min(id), max(id) FROM requests")
[[ -n $min_id ]] || { echo "no requests in the database" >&2; exit 1; }

cat >"$work/health.lua" <<'LUA'
request = function() return wrk.format("GET", "/health") end
LUA
cat >"$work/by-id.lua" <<LUA
wrk.headers["Authorization"] = "Bearer ${token}"
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
request = function()
  return wrk.format("GET", "/api/v1/requests/" .. math.random(${min_id}, ${max_id}))
end
LUA

# Prints the requests per second of one run.
run() { # endpoint base
  local out="$work/$1.out"
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" -s "$work/$1.lua" \
    "$2" >"$out"
  if grep -q 'Non-2xx' "$out"; then
    echo "wrk $1: non-2xx answers" >&2
    cat "$out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ { print $2 }' "$out"
}

printf '%-6s %-7s %12s %12s %8s\n' round endpoint off/s on/s diff%
for endpoint in health by-id; do
  : >"$work/$endpoint.diffs"
done
for round in $(seq 1 "$rounds"); do
  for endpoint in health by-id; do
    if ((round % 2)); then
      off=$(run "$endpoint" "$off_base")
      on=$(run "$endpoint" "$on_base")
    else
      on=$(run "$endpoint" "$on_base")
      off=$(run "$endpoint" "$off_base")
    fi
    diff=$(awk -v a="$off" -v b="$on" 'BEGIN { printf "%+.2f", (b - a) / a * 100 }')
    echo "$diff" >>"$work/$endpoint.diffs"
    printf '%-6s %-7s %12s %12s %8s\n' "$round" "$endpoint" "$off" "$on" "$diff"
  done
done
for endpoint in health by-id; do
  sort -g "$work/$endpoint.diffs" |
    awk -v e="$endpoint" '{ v[NR] = $1 } END {
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "median %-7s %+.2f %%\n", e, m }'
done
curl -fs "http://127.0.0.1:$admin_port/metrics" | grep -E '^kestrova_http_requests_total\{method="GET",route="/health"' || true
