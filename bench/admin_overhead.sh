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
# run (requests per second and the service's CPU time per request, which
# contention on a shared machine disturbs less) and the median differences
# per endpoint (on against off, in percent).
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
off_base=$base off_pid=$server_pid
admin_port=$(free_port)
start_service "$work/pinned" "$database_url" JWT_SECRET="$secret" ADMIN_ADDR="127.0.0.1:$admin_port"
on_base=$base on_pid=$server_pid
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

clock_ticks=$(getconf CLK_TCK)
process_ticks() { # utime + stime of one process
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# Prints "requests_per_second cpu_microseconds_per_request" of one run on
# the instance pid listening at base.
run() { # endpoint base pid
  local out="$work/$1.out" t0 t1
  t0=$(process_ticks "$3")
  taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" -s "$work/$1.lua" \
    "$2" >"$out"
  t1=$(process_ticks "$3")
  if grep -q 'Non-2xx' "$out"; then
    echo "wrk $1: non-2xx answers" >&2
    cat "$out" >&2
    exit 1
  fi
  awk -v t="$((t1 - t0))" -v hz="$clock_ticks" '
    /requests in/ { n = $1 } /Requests\/sec/ { r = $2 }
    END { printf "%s %.2f\n", r, t / hz * 1e6 / n }' "$out"
}

# The median of the numbers in a file.
median() {
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    printf "%+.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.2f", (b - a) / a * 100 }'; }

printf '%-5s %-7s %10s %10s %7s %9s %9s %7s\n' round endpoint off/s on/s diff% 'off us' 'on us' diff%
for endpoint in health by-id; do
  : >"$work/$endpoint.rate" && : >"$work/$endpoint.cpu"
done
for round in $(seq 1 "$rounds"); do
  for endpoint in health by-id; do
    if ((round % 2)); then
      read -r off off_us < <(run "$endpoint" "$off_base" "$off_pid")
      read -r on on_us < <(run "$endpoint" "$on_base" "$on_pid")
    else
      read -r on on_us < <(run "$endpoint" "$on_base" "$on_pid")
      read -r off off_us < <(run "$endpoint" "$off_base" "$off_pid")
    fi
    rate_diff=$(percent "$off" "$on") cpu_diff=$(percent "$off_us" "$on_us")
    echo "$rate_diff" >>"$work/$endpoint.rate"
    echo "$cpu_diff" >>"$work/$endpoint.cpu"
    printf '%-5s %-7s %10s %10s %7s %9s %9s %7s\n' "$round" "$endpoint" "$off" "$on" \
      "$rate_diff" "$off_us" "$on_us" "$cpu_diff"
  done
done
for endpoint in health by-id; do
  echo "median $endpoint: throughput $(median "$work/$endpoint.rate") %," \
    "CPU time per request $(median "$work/$endpoint.cpu") %"
done
curl -fs "http://127.0.0.1:$admin_port/metrics" | grep -E '^kestrova_http_requests_total\{method="GET",route="/health"' || true
