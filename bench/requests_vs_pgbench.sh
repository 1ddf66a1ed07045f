#!/usr/bin/env bash
# HTTP throughput of the three hot help-request reads against pgbench running
# the same prepared statement, both at 25 connections (the pool's maximum).
#
#   bench/requests_vs_pgbench.sh BINARY DATABASE_URL [SECONDS [DATASET [ROUNDS]]]
#
# BINARY is a Release build; DATABASE_URL holds a dataset of bench/dataset
# (migrated, seeded, generate.sql loaded): DATASET is country (the default:
# points near the ten largest cities) or dense (points within 20 km of
# Berlin's centre). The server must run on this machine: its CPU time is
# read from /proc. Measured, each for SECONDS (default 10) per side:
#   nearby  GET /api/v1/requests/nearby  random points, default radius, limit 20
#   bounds  GET /api/v1/requests/bounds  random 2 km boxes around such points
#   by-id   GET /api/v1/requests/{id}    random existing ids
# HTTP and pgbench take turns, ROUNDS times (default 3; the side that goes
# first alternates), so that a noisy neighbour on a shared machine hits both
# alike (BENCH_ENDPOINTS, default "nearby bounds by-id", picks among the
# endpoints). Each round prints requests per second of both sides, their ratio,
# the CPU time per request of the service, of PostgreSQL and of the load
# generator (wrk or pgbench), and the share of CPU time the hypervisor took
# (steal); the last lines give each endpoint's median ratio.
set -euo pipefail

usage="usage: bench/requests_vs_pgbench.sh BINARY DATABASE_URL [SECONDS [country|dense [ROUNDS]]]"
binary=${1:?$usage}
database_url=${2:?$usage}
seconds=${3:-10}
dataset=${4:-country}
rounds=${5:-3}
[[ $dataset == country || $dataset == dense ]] || { echo "$usage" >&2; exit 2; }
[[ $seconds =~ ^[0-9]+$ && $rounds =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
connections=25
threads=$(($(nproc) < 4 ? $(nproc) : 4))
root=$(cd "$(dirname "$0")/.." && pwd)
clock_ticks=$(getconf CLK_TCK)

source "$(dirname "$0")/service.sh"
start_service "$binary" "$database_url"

token=$(register_user)
read -r min_id max_id < <(psql "$database_url" -XAt -F ' ' -c "SELECT min(id), max(id) FROM requests")

# Centres (latitude, longitude) and how far around them the points go, in
# millionths of a degree of latitude and longitude.
if [[ $dataset == country ]]; then
  # The ten largest cities of the dataset; a few kilometres around each.
  cities=(52.520,13.405 53.551,9.994 48.137,11.575 50.938,6.960 50.110,8.682
    48.776,9.183 51.228,6.773 51.340,12.375 51.514,7.466 51.456,7.012)
  spread_lat=50000 spread_lon=75000
else
  # Berlin's centre; the whole dense area.
  cities=(52.520,13.405)
  spread_lat=100000 spread_lon=150000
fi

# ---- wrk side: the scripts of bench/wrk/, with what they share
lua_cities=$(printf '{%s},' "${cities[@]}")
cat >"$work/common.lua" <<LUA
local cities = { ${lua_cities} }
wrk.headers["Authorization"] = "Bearer ${token}"
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
min_id, max_id = ${min_id}, ${max_id}
function city()
  local c = cities[math.random(#cities)]
  return c[1] + (math.random() * 2 - 1) * ${spread_lat} / 1e6,
         c[2] + (math.random() * 2 - 1) * ${spread_lon} / 1e6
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
pick_city="\\set c random(0, $((${#cities[@]} - 1)))
\\set dlat random(-$spread_lat, $spread_lat)
\\set dlon random(-$spread_lon, $spread_lon)"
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

# ---- CPU accounting, in clock ticks
postmaster=$(psql "$database_url" -XAt -c "SELECT pg_backend_pid()" |
  xargs -I{} awk '{ print $4 }' /proc/{}/stat 2>/dev/null || true)
process_ticks() { # utime + stime of one process
  awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
postgres_ticks() { # the server's live processes plus the exited ones it reaped
  [[ -n "$postmaster" && -r /proc/$postmaster/stat ]] || { echo 0; return; }
  local total child
  total=$(awk '{ print $16 + $17 }' "/proc/$postmaster/stat")
  for child in $(ps -o pid= --ppid "$postmaster"); do
    total=$((total + $(process_ticks "$child")))
  done
  echo "$total"
}
children() {
  [[ -n "$postmaster" ]] || { echo 0; return; }
  ps -o pid= --ppid "$postmaster" | wc -l
}
# Waits (at most 5 s) until pgbench's sessions have ended and the server has
# reaped them: a session that ends between the two reads of postgres_ticks
# would be counted in neither.
settle() {
  [[ -n "$postmaster" ]] || return 0
  local i
  for i in $(seq 1 50); do
    (($(children) <= $1)) && ! ps -o stat= --ppid "$postmaster" | grep -q Z && return 0
    sleep 0.1
  done
}
machine_ticks() { # total and steal of all CPUs
  awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $9; exit }' /proc/stat
}

# Runs one side ("http" or "pgbench") of one endpoint and prints
# "rate service_us postgres_us client_us steal_percent".
run_side() {
  local side=$1 endpoint=$2 out="$work/$2.$1" rate count
  local s0 p0 s1 p1 m0 st0 m1 st1 client before
  before=$(children)
  s0=$(process_ticks "$server_pid") p0=$(postgres_ticks)
  read -r m0 st0 < <(machine_ticks)
  local TIMEFORMAT='%U %S'
  if [[ $side == http ]]; then
    { time COMMON="$work/common.lua" wrk -t"$threads" -c"$connections" -d"${seconds}s" \
      -s "$root/bench/wrk/$endpoint.lua" "$base" >"$out"; } 2>"$out.time"
    if grep -q 'Non-2xx' "$out"; then
      echo "wrk $endpoint: non-2xx answers" >&2
      cat "$out" >&2
      exit 1
    fi
    rate=$(awk '/Requests\/sec/ { print $2 }' "$out")
    count=$(awk '/requests in/ { print $1 }' "$out")
  else
    { time pgbench -n -M prepared -c "$connections" -j "$threads" -T "$seconds" \
      -D statuses='{pending_moderation,approved,in_progress}' -D radius=5000 -D lim=20 -D off=0 \
      -f "$work/$endpoint.sql" "$database_url" >"$out" 2>"$out.err"; } 2>"$out.time" ||
      { cat "$out.err" >&2; exit 1; }
    rate=$(awk '/^tps/ { print $3; exit }' "$out")
    count=$(awk '/actually processed/ { print $NF }' "$out")
    settle "$before"
  fi
  s1=$(process_ticks "$server_pid") p1=$(postgres_ticks)
  read -r m1 st1 < <(machine_ticks)
  client=$(awk '{ print $1 + $2 }' "$out.time")
  # The service does nothing during the pgbench side.
  [[ $side == pgbench ]] && s1=$s0
  awk -v r="$rate" -v n="$count" -v s=$((s1 - s0)) -v p=$((p1 - p0)) -v c="$client" \
    -v hz="$clock_ticks" -v m=$((m1 - m0)) -v st=$((st1 - st0)) 'BEGIN {
      us = 1e6 / hz / (n > 0 ? n : 1)
      printf "%s %.0f %.0f %.0f %.0f\n", r, s * us, p * us, c * hz * us, 100 * st / (m > 0 ? m : 1) }'
}

echo "dataset $dataset, $connections connections, ${seconds} s per side, $rounds rounds;" \
  "CPU in microseconds per request: service / PostgreSQL / load generator"
printf '%-7s %5s %11s %16s %12s %16s %7s %6s\n' endpoint round "http req/s" "cpu svc/pg/wrk" \
  "pgbench tps" "cpu pg/pgbench" ratio steal
read -r -a endpoints <<<"${BENCH_ENDPOINTS:-nearby bounds by-id}"
for endpoint in "${endpoints[@]}"; do
  [[ " nearby bounds by-id " == *" $endpoint "* ]] || { echo "unknown endpoint: $endpoint" >&2; exit 2; }
done
for endpoint in "${endpoints[@]}"; do
  for round in $(seq 1 "$rounds"); do
    if ((round % 2 == 1)); then
      read -r http hs hp hc hst < <(run_side http "$endpoint")
      read -r sql ps pp pc pst < <(run_side pgbench "$endpoint")
    else
      read -r sql ps pp pc pst < <(run_side pgbench "$endpoint")
      read -r http hs hp hc hst < <(run_side http "$endpoint")
    fi
    # A side that failed said why on stderr and printed nothing.
    [[ -n "${http:-}" && -n "${sql:-}" ]] || exit 1
    ratio=$(awk -v h="$http" -v s="$sql" 'BEGIN { printf "%.1f", 100 * h / s }')
    echo "$endpoint $ratio" >>"$work/ratios"
    printf '%-7s %5s %11.0f %16s %12.0f %16s %6s%% %5s%%\n' "$endpoint" "$round" "$http" \
      "$hs/$hp/$hc" "$sql" "$pp/$pc" "$ratio" "$(((hst + pst) / 2))"
  done
done
echo "median ratio over $rounds rounds:"
for endpoint in "${endpoints[@]}"; do
  awk -v e="$endpoint" '$1 == e { print $2 }' "$work/ratios" | sort -n |
    awk -v e="$endpoint" '{ v[NR] = $1 } END {
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "  %-7s %6.1f%%\n", e, m }'
done
