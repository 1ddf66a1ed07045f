#!/usr/bin/env bash
# Many instances on one machine, all on loopback: a private primary with the
# dense dataset, a streaming replica of it (pg_basebackup -R), PgBouncer in
# transaction mode in front of the primary, K service instances (unnamed
# statements through PgBouncer, searches on the replica) and nginx with
# keep-alive connections to them.
#
#   bench/scale-out.sh K [K...]
#
# For each K, in ROUNDS alternating rounds (the order of the K reverses
# every round): by-id, nearby and create through nginx, SECONDS each, with
# wrk -t4 -c64 (req/s, p99, failed answers). Then, with the largest K (at
# least 2), rolling restarts under a mixed load (45 % by-id, 45 % nearby,
# 10 % create): every instance in turn gets SIGTERM, must exit 0 with
# "Server stopped gracefully", and is started again on its port. Three ways:
#   plain     SIGTERM only; proxy_next_upstream error timeout (POSTs that
#             reached an instance are not retried)
#   retry     SIGTERM only; proxy_next_upstream error non_idempotent (the
#             setting of docs/deploy.md, also used for the throughput runs)
#   drain     as retry, but the instance first leaves nginx's upstream
#             (a reload) before its SIGTERM
# Before that, one instance is checked directly: a request running when the
# SIGTERM arrives is answered in full with "Connection: close", and new
# connections are refused at once.
#
# Environment: BINARY (default build/kestrova-api, a Release build),
# RUN_SECONDS (default 10), ROUNDS (default 2), POOL_SIZE (PgBouncer's server
# connections, default 40).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: bench/scale-out.sh K [K...]"
(($# >= 1)) || { echo "$usage" >&2; exit 2; }
for k in "$@"; do
  [[ $k =~ ^[1-9][0-9]?$ ]] || { echo "$usage" >&2; exit 2; }
done
sizes=("$@")
binary=${BINARY:-$root/build/kestrova-api}
seconds=${RUN_SECONDS:-10}
rounds=${ROUNDS:-2}
pool_size=${POOL_SIZE:-40}
[[ -x $binary ]] || { echo "bench/scale-out.sh: no binary at $binary (scripts/setup builds it)" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-scale-out.XXXXXX")
chmod 755 "$work"
declare -A pids=()  # instance port -> pid
nginx_pid=""
cleanup() {
  local port
  for port in "${!pids[@]}"; do
    kill "${pids[$port]}" 2>/dev/null || true
  done
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  "$root/scripts/pgbouncer" stop "$work/bouncer" || true
  "$root/scripts/pg" stop "$work/replica" || true
  "$root/scripts/pg" stop "$work/primary" || true
  wait 2>/dev/null || true
  [[ -n ${KEEP_WORK:-} ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# ---- the databases
primary_port=$(free_port)
"$root/scripts/pg" start "$work/primary" "$primary_port"
primary_url=$("$root/scripts/pg" url "$work/primary" "$primary_port" postgres)
BENCH_DATASET_MEASURE=no "$root/bench/dataset/run" "$primary_url" dense >/dev/null
replica_port=$(free_port)
"$root/scripts/pg" replica "$primary_port" "$work/replica" "$replica_port"
bouncer_port=$(free_port)
"$root/scripts/pgbouncer" start "$work/bouncer" "$bouncer_port" "$primary_port" "$pool_size"
service_url=$("$root/scripts/pgbouncer" url "$bouncer_port" bench_dense)
read_url=$("$root/scripts/pg" url "$work/replica" "$replica_port" bench_dense)
dataset_url=$("$root/scripts/pg" url "$work/primary" "$primary_port" bench_dense)
read -r min_id max_id type_id < <(psql "$dataset_url" -XAt -F ' ' -c \
  "SELECT min(id), max(id), (SELECT min(id) FROM request_types) FROM requests")
secret="scale-out-$(date +%s%N)"  # every instance must check the others' tokens

# ---- the instances
# Through PgBouncer with unnamed statements, reading from the replica, unless
# the variables say otherwise.
instance_url=$service_url instance_read_url=$read_url instance_mode=unnamed
start_instance() { # PORT
  local port=$1
  (cd "$work" && exec env DATABASE_URL="$instance_url" DATABASE_READ_URL="$instance_read_url" \
    DB_STATEMENT_MODE="$instance_mode" JWT_SECRET="$secret" APP_HOST=127.0.0.1 \
    APP_PORT="$port" APP_ENV=bench "$binary" 2>>"$work/instance-$port.log") &
  pids[$port]=$!
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "bench/scale-out.sh: the instance on port $port did not start" >&2
  tail -n 5 "$work/instance-$port.log" >&2
  exit 1
}
# SIGTERM, then the exit status and the last line must show a graceful stop.
stop_instance() { # PORT
  local port=$1 status=0
  kill -TERM "${pids[$port]}" 2>/dev/null || true  # it may be stopping already
  wait "${pids[$port]}" || status=$?
  unset "pids[$port]"
  if ((status != 0)) || [[ $(tail -n 1 "$work/instance-$port.log") != *"Server stopped gracefully" ]]; then
    echo "bench/scale-out.sh: the instance on port $port stopped with status $status:" >&2
    tail -n 5 "$work/instance-$port.log" >&2
    return 1
  fi
}

# Starts K instances on free ports, listed in the array ports.
start_instances() { # K
  ports=()
  local port
  for _ in $(seq 1 "$1"); do
    port=$(free_port)
    start_instance "$port"
    ports+=("$port")
  done
}

# ---- nginx
nginx_port=$(free_port)
mkdir -p "$work/nginx/client_body" "$work/nginx/proxy"
user_line=""
if [[ $(id -u) -eq 0 ]]; then
  user_line="user nobody nogroup;"
  chown -R nobody:nogroup "$work/nginx"
fi
write_nginx_conf() { # NEXT_UPSTREAM PORT...
  local next=$1 servers="" port
  shift
  for port in "$@"; do
    servers+="    server 127.0.0.1:$port max_fails=1 fail_timeout=1s;"$'\n'
  done
  sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@LISTEN@|$nginx_port|" -e "s|@USER@|$user_line|" \
    -e "s|@NEXT_UPSTREAM@|$next|" "$root/bench/scale-out/nginx.conf.in" |
    awk -v servers="$servers" '/^ *@SERVERS@$/ { printf "%s", servers; next } { print }' \
      >"$work/nginx/nginx.conf"
}
reload_nginx() { # NEXT_UPSTREAM PORT...
  write_nginx_conf "$@"
  if [[ -z $nginx_pid ]]; then
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
    nginx_pid=$!
    for _ in $(seq 1 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && return 0
      sleep 0.05
    done
    echo "bench/scale-out.sh: nginx did not start" >&2
    exit 1
  fi
  kill -HUP "$nginx_pid"
  sleep 0.5  # the new workers take over; the old ones finish their requests
}

# ---- the load
base="http://127.0.0.1:$nginx_port"
cat >"$work/common.lua" <<LUA
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TOKEN")
wrk.headers["Content-Type"] = "application/json"
function by_id()
  return wrk.format("GET", "/api/v1/requests/" .. math.random(${min_id}, ${max_id}))
end
function nearby()
  local lat = 52.520 + (math.random() * 2 - 1) * 0.1
  local lon = 13.405 + (math.random() * 2 - 1) * 0.15
  return wrk.format("GET", string.format(
    "/api/v1/requests/nearby?lat=%.6f&lon=%.6f&radius=1000&limit=20", lat, lon))
end
function create()
  local lat = 52.520 + (math.random() * 2 - 1) * 0.1
  local lon = 13.405 + (math.random() * 2 - 1) * 0.15
  return wrk.format("POST", "/api/v1/requests", nil, string.format(
    '{"request_type_id":${type_id},"title":"Groceries","description":"Two bags",' ..
    '"latitude":%.6f,"longitude":%.6f,"address":"1 Harbour Road"}', lat, lon))
end
LUA
for endpoint in by_id nearby create; do
  printf 'dofile("%s/common.lua")\nrequest = %s\n' "$work" "$endpoint" >"$work/$endpoint.lua"
done
cat >"$work/mixed.lua" <<LUA
dofile("$work/common.lua")
request = function()
  local r = math.random(100)
  if r <= 45 then return by_id() elseif r <= 90 then return nearby() else return create() end
end
-- The first few failed answers, for the record.
local shown = 0
response = function(status, headers, body)
  if status >= 300 and shown < 3 then
    shown = shown + 1
    io.stderr:write("failed answer: " .. status .. " " .. body .. "\n")
  end
end
LUA

new_token() {
  curl -fs -X POST "$base/api/v1/auth/register" -H 'Content-Type: application/json' \
    -d "{\"email\":\"scale-$(date +%s%N)@example.test\",\"password\":\"bench-password-1\",\"first_name\":\"B\",\"last_name\":\"M\"}" |
    jq -r .access_token
}

# wrk's summary as "req/s p99 failed", failed = non-2xx answers + socket errors.
run_wrk() { # SCRIPT SECONDS
  local out
  out=$(TOKEN=$token wrk -t4 -c64 -d"$2s" --latency -s "$1" "$base" 2>&1)
  echo "$out" >>"$work/wrk.log"
  grep '^failed answer\|Socket errors' <<<"$out" | sort | uniq -c | head -n 4 >&2 || true
  awk '
    /Requests\/sec/ { rps = $2 }
    / 99%/ { p99 = $2 }
    /Non-2xx or 3xx responses/ { failed += $5 }
    /Socket errors/ { gsub(",", ""); failed += $4 + $6 + $8 + $10 }
    END { printf "%s %s %d\n", rps, p99, failed }' <<<"$out"
}

# ---- 1. one instance's graceful stop, seen from a client: a read held up
# by a lock on the primary is running when the SIGTERM arrives.
check_stop() {
  local port t client locker refused status
  port=$(free_port)
  start_instance "$port"
  t=$(curl -fs -X POST "http://127.0.0.1:$port/api/v1/auth/register" \
    -H 'Content-Type: application/json' \
    -d "{\"email\":\"stop-$(date +%s%N)@example.test\",\"password\":\"bench-password-1\",\"first_name\":\"B\",\"last_name\":\"M\"}" |
    jq -r .access_token)
  psql "$dataset_url" -Xq -c "BEGIN" -c "LOCK TABLE requests" -c "SELECT pg_sleep(1.5)" \
    -c "COMMIT" >/dev/null &
  locker=$!
  sleep 0.3
  curl -s -D "$work/stop.headers" -o /dev/null -w '%{http_code} %{time_total}' \
    -H "Authorization: Bearer $t" "http://127.0.0.1:$port/api/v1/requests/$min_id" \
    >"$work/stop.status" &
  client=$!
  sleep 0.3
  kill -TERM "${pids[$port]}"
  sleep 0.1
  refused=yes
  curl -s -o /dev/null "http://127.0.0.1:$port/health" && refused=no
  wait "$client" "$locker" || true
  stop_instance "$port"
  read -r status took <"$work/stop.status" || true  # no line end
  echo "graceful stop: the running request answered $status after ${took} s with" \
    "\"$(grep -i '^connection:' "$work/stop.headers" | tr -d '\r' || echo 'no Connection header')\";" \
    "a new connection during the stop refused: $refused"
}

echo "== scale-out: dense dataset ($((max_id - min_id + 1)) requests), $(nproc) cores," \
  "PgBouncer pool $pool_size, ${seconds} s per run, $rounds rounds"
check_stop

# ---- 2. what unnamed statements cost: one instance straight on the primary
# (no pooler, no replica), prepared and unnamed taking turns.
compare_modes() {
  local port mode endpoint round
  instance_url=$dataset_url instance_read_url=""
  for round in $(seq 1 "$rounds"); do
    for mode in prepared unnamed; do
      ((round % 2 == 0)) && mode=$([[ $mode == prepared ]] && echo unnamed || echo prepared)
      instance_mode=$mode
      port=$(free_port)
      start_instance "$port"
      base="http://127.0.0.1:$port"
      token=$(new_token)
      for endpoint in by_id nearby; do
        read -r rps p99 failed < <(run_wrk "$work/$endpoint.lua" "$seconds")
        echo "round $round $mode $endpoint (direct, K=1): $rps req/s, p99 $p99, failed $failed"
      done
      stop_instance "$port"
    done
  done
  instance_url=$service_url instance_read_url=$read_url instance_mode=unnamed
  base="http://127.0.0.1:$nginx_port"
}
compare_modes

# ---- 3. throughput for each K
declare -A results=()
order=("${sizes[@]}")
for round in $(seq 1 "$rounds"); do
  for k in "${order[@]}"; do
    start_instances "$k"
    reload_nginx "error non_idempotent" "${ports[@]}"
    token=$(new_token)
    for endpoint in by_id nearby create; do
      read -r rps p99 failed < <(run_wrk "$work/$endpoint.lua" "$seconds")
      echo "round $round K=$k $endpoint: $rps req/s, p99 $p99, failed $failed"
      results[$k.$endpoint]+="$rps "
    done
    for port in "${ports[@]}"; do
      stop_instance "$port"
    done
  done
  # The next round the other way round.
  reversed=()
  for ((i = ${#order[@]} - 1; i >= 0; i--)); do
    reversed+=("${order[$i]}")
  done
  order=("${reversed[@]}")
done
echo "== medians over the rounds (req/s)"
for k in "${sizes[@]}"; do
  line="K=$k"
  for endpoint in by_id nearby create; do
    median=$(tr ' ' '\n' <<<"${results[$k.$endpoint]}" | grep . | sort -n |
      awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
    line+="  $endpoint $median"
  done
  echo "$line"
done

# ---- 4. rolling restarts under load
k=0
for size in "${sizes[@]}"; do
  ((size > k)) && k=$size
done
((k >= 2)) || k=2
rolling() { # MODE
  local mode=$1 next="error non_idempotent" port
  [[ $mode == plain ]] && next="error timeout"
  start_instances "$k"
  reload_nginx "$next" "${ports[@]}"
  token=$(new_token)
  local duration=$((k * 5 + 6))
  run_wrk "$work/mixed.lua" "$duration" >"$work/rolling.result" &
  local load=$!
  sleep 3
  local i others
  for i in "${!ports[@]}"; do
    port=${ports[$i]}
    if [[ $mode == drain ]]; then
      others=("${ports[@]:0:$i}" "${ports[@]:$((i + 1))}")
      reload_nginx "$next" "${others[@]}"
    fi
    stop_instance "$port"
    start_instance "$port"
    [[ $mode == drain ]] && reload_nginx "$next" "${ports[@]}"
    # Longer than fail_timeout: the restarted instance is back in nginx's
    # choice before the next one goes.
    sleep 3
  done
  wait "$load"
  read -r rps p99 failed <"$work/rolling.result"
  local logged
  logged=$(grep -c 'upstream' "$work/nginx/error.log" 2>/dev/null || true)
  echo "rolling restart ($mode), K=$k, ${duration} s: $rps req/s, p99 $p99," \
    "failed $failed, nginx upstream errors logged: ${logged:-0}"
  # The kinds of upstream errors, most frequent first.
  sed -n 's/.*\] [0-9#]*: \*[0-9]* \([^,]*\).*/\1/p' "$work/nginx/error.log" | sort | uniq -c |
    sort -rn | head -n 3 | sed 's/^/    /'
  cp "$work/nginx/error.log" "$work/nginx/error-$mode.log"
  : >"$work/nginx/error.log"
  for port in "${ports[@]}"; do
    stop_instance "$port"
  done
}
for mode in plain retry drain; do
  rolling "$mode"
done
