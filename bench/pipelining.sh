#!/usr/bin/env bash
# The service with its database pool at different pipeline depths, in
# alternating rounds, against unpipelined pgbench of the by-id statement.
#
#   bench/pipelining.sh BINARY DATABASE_URL [SECONDS [ROUNDS [DEPTHS]]]
#
# BINARY is a Release build; DATABASE_URL holds the country dataset of
# bench/dataset. DEPTHS (default "1 8") are the DB_PIPELINE_DEPTH values
# compared; each round starts the service once per depth, all side by side,
# and runs each test on every depth in turn (the order rotates from round to
# round), for SECONDS (default 8) each:
#   by-id   GET /api/v1/requests/{id}    random existing ids
#   types   GET /api/v1/request-types
#   me      GET /api/v1/users/me
#   create  POST /api/v1/requests        a new request near Berlin
#   mixed   by-id, nearby and bounds at once (three wrk, 32 + 16 + 16
#           connections); the by-id figures are given
# (BENCH_TESTS, default "by-id types me create mixed", picks among them),
# each after a warm-up of BENCH_WARMUP seconds (default 2) of the same load,
# and once per round pgbench runs the by-id statement unpipelined at 25
# connections. Printed per run: requests per second, p99 latency and the
# service's CPU time per request.
set -euo pipefail
[[ -n "${BENCH_DEBUG:-}" ]] && set -x

usage="usage: bench/pipelining.sh BINARY DATABASE_URL [SECONDS [ROUNDS [DEPTHS]]]"
binary=${1:?$usage}
database_url=${2:?$usage}
seconds=${3:-8}
rounds=${4:-3}
read -r -a depths <<<"${5:-1 8}"
warmup=${BENCH_WARMUP:-2}
[[ $seconds =~ ^[0-9]+$ && $rounds =~ ^[1-9][0-9]*$ && $warmup =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
threads=$(($(nproc) < 4 ? $(nproc) : 4))
root=$(cd "$(dirname "$0")/.." && pwd)
clock_ticks=$(getconf CLK_TCK)

source "$(dirname "$0")/service.sh"
read -r min_id max_id < <(psql "$database_url" -XAt -F ' ' -c "SELECT min(id), max(id) FROM requests")
type_id=$(psql "$database_url" -XAt -c "SELECT min(id) FROM request_types")

cat >"$work/types.lua" <<'LUA'
dofile(os.getenv("COMMON"))
request = function() return wrk.format("GET", "/api/v1/request-types") end
LUA
cat >"$work/me.lua" <<'LUA'
dofile(os.getenv("COMMON"))
request = function() return wrk.format("GET", "/api/v1/users/me") end
LUA
cat >"$work/create.lua" <<LUA
dofile(os.getenv("COMMON"))
wrk.headers["Content-Type"] = "application/json"
request = function()
  local lat, lon = city()
  return wrk.format("POST", "/api/v1/requests", nil, string.format(
    '{"request_type_id":${type_id},"title":"Bench","description":"Two bags",' ..
    '"latitude":%.6f,"longitude":%.6f,"address":"1 Bench Road"}', lat, lon))
end
LUA

# The by-id statement for pgbench, as the service sends it.
{
  echo "\\set id random(${min_id}, ${max_id})"
  awk '$0 ~ "^-- name: GetRequestByID " { on = 1; next }
    on && /^-- name: / { exit }
    on && !/^[ \t]*--/ { print }' "$root"/internal/database/queries/*.sql |
    sed -e 's/\$1/:id/g' | tr '\n' ' '
  echo
} >"$work/by-id.sql"

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

service_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }

# The same load as run_wrk, unmeasured, before it: the pool grows to its
# size and prepares its statements on every connection, PostgreSQL's
# backends settle on their plans.
warm_up() { # $1 script, $2 connections
  local script="$work/$1.lua"
  [[ -f $script ]] || script="$root/bench/wrk/$1.lua"
  if ((warmup > 0)); then
    COMMON="$work/common.lua" wrk -t"$threads" -c"$2" -d"${warmup}s" -s "$script" "$base" >/dev/null
  fi
}
# One wrk run: "rate p99_ms cpu_us_per_request".
run_wrk() { # $1 script, $2 connections, $3 output name
  local script="$work/$1.lua"
  [[ -f $script ]] || script="$root/bench/wrk/$1.lua"
  COMMON="$work/common.lua" wrk -t"$threads" -c"$2" -d"${seconds}s" --latency \
    -s "$script" "$base" >"$work/$3.out"
  if grep -q 'Non-2xx' "$work/$3.out"; then
    echo "wrk $1: non-2xx answers" >&2
    cat "$work/$3.out" >&2
    exit 1
  fi
}
summary() { # $1 output name, $2 service ticks spent (0: not given)
  awk -v t="$2" -v hz="$clock_ticks" '
    /Requests\/sec/ { rate = $2 }
    /requests in/ { n = $1 }
    $1 == "99%" { v = $2; if (v ~ /us$/) p = v / 1000; else if (v ~ /ms$/) p = v + 0; else p = v * 1000 }
    END { printf "%.0f %.2f %s\n", rate, p, (t > 0 ? sprintf("%.0f", t * 1e6 / hz / n) : "-") }' \
    "$work/$1.out"
}

echo "country dataset, wrk $threads threads; ${seconds} s per run, $rounds rounds, depths ${depths[*]}"
printf '%-6s %5s %6s %10s %9s %8s\n' test round depth "req/s" "p99 ms" "cpu µs"
tests=" ${BENCH_TESTS:-by-id types me create mixed} "
n=${#depths[@]}
for round in $(seq 1 "$rounds"); do
  # One service per depth, all started before the round, so that the depths
  # take turns test by test, seconds apart.
  bases=() pids=()
  for i in $(seq 0 $((n - 1))); do
    start_service "$binary" "$database_url" DB_PIPELINE_DEPTH="${depths[$i]}"
    bases[$i]=$base
    pids[$i]=$server_pid
    token=$(curl -fs -X POST "$base/api/v1/auth/register" -H 'Content-Type: application/json' \
      -d "{\"email\":\"bench-$(date +%s%N)@example.test\",\"password\":\"bench-password-1\",\"first_name\":\"B\",\"last_name\":\"M\"}" |
      jq -r .access_token)
    cat >"$work/common-$i.lua" <<LUA
wrk.headers["Authorization"] = "Bearer ${token}"
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
min_id, max_id = ${min_id}, ${max_id}
-- A random point within a few kilometres of Berlin's centre.
function city()
  return 52.52 + (math.random() - 0.5) * 0.1, 13.405 + (math.random() - 0.5) * 0.15
end
LUA
  done
  for test in by-id types me create mixed; do
    [[ $tests == *" $test "* ]] || continue
    for k in $(seq 0 $((n - 1))); do
      i=$(((k + round - 1) % n))
      depth=${depths[$i]} base=${bases[$i]} server_pid=${pids[$i]}
      cp "$work/common-$i.lua" "$work/common.lua"
      if [[ $test == mixed ]]; then
        warm_up nearby 16 &
        near=$!
        warm_up bounds 16 &
        bnd=$!
        warm_up by-id 32
        wait "$near" "$bnd"
        run_wrk nearby 16 nearby &
        near=$!
        run_wrk bounds 16 bounds &
        bnd=$!
        run_wrk by-id 32 mixed
        wait "$near" "$bnd"
        printf '%-6s %5s %6s %10s %9s %8s\n' mixed "$round" "$depth" $(summary mixed 0)
      else
        warm_up "$test" 64
        t0=$(service_ticks)
        run_wrk "$test" 64 "$test"
        printf '%-6s %5s %6s %10s %9s %8s\n' "$test" "$round" "$depth" $(summary "$test" $(($(service_ticks) - t0)))
      fi
    done
  done
  for i in $(seq 0 $((n - 1))); do
    server_pid=${pids[$i]}
    stop_server
  done
  pgbench -n -M prepared -c 25 -j "$threads" -T "$seconds" -f "$work/by-id.sql" "$database_url" \
    >"$work/pgbench.out" 2>/dev/null
  printf '%-6s %5s %6s %10.0f\n' pgbench "$round" 1 "$(awk '/^tps/ { print $3; exit }' "$work/pgbench.out")"
done
