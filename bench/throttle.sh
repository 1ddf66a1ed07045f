#!/usr/bin/env bash
# The throttle of register, log-in and refresh, on one machine over loopback.
#
#   bench/throttle.sh BINARY DATABASE_URL [SECONDS [ROUNDS]]
#
# BINARY is a Release build; DATABASE_URL is migrated and seeded (a few
# help requests are added for the by-id reads when it has none). Measures:
#   1. twenty users logging in once a second each (bench/throttle/legit.py),
#      each from its own loopback address, for SECONDS (default 20): alone,
#      then while one address (wrk, 4 threads, 16 connections) sends log-ins
#      for ever new e-mails as fast as it can; with RATE_LIMIT_ENABLED,
#      RATE_LIMIT_REQUESTS_PER_MINUTE=600 and RATE_LIMIT_BURST=10. Prints the
#      users' p99 both ways (with the mean bcrypt verify time on its CPU
#      thread, which tells a starved CPU pool apart), the attacker's admitted
#      rate against 10/s and the service's CPU time meanwhile;
#   2. the service's resident memory while 1,000,000 distinct client
#      addresses (X-Forwarded-For through a trusted proxy, 127.0.0.1) send a
#      registration each, with the default RATE_LIMIT_MAX_CLIENTS (100,000);
#   3. GET /health and GET /api/v1/requests/{id} requests per second on an
#      instance with throttling on and one with it off, ROUNDS (default 3)
#      rounds of SECONDS / 2 each, the instance that goes first alternating.
#   4. the twenty users logging in for SECONDS while their own accounts are
#      attacked (bench/throttle/targeted.lua: wrong passwords for their
#      e-mails, each from another /24 named through a trusted proxy), with
#      the users' p99 and refusals and the guesses that reached the
#      password check; each user logged in once from its network before.
# The services run on SERVICE_CPUS (default 0-3), wrk on WRK_CPUS (default
# 4-7), the twenty users on USER_CPUS (default 8-9), apart from wrk so that
# their own timing is not slowed by it. PARTS (default "1 2 3 4") picks the measurements to run.
set -euo pipefail

usage="usage: bench/throttle.sh BINARY DATABASE_URL [SECONDS [ROUNDS]]"
binary=${1:?$usage}
database_url=${2:?$usage}
seconds=${3:-20}
rounds=${4:-3}
[[ $seconds =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
service_cpus=${SERVICE_CPUS:-0-3}
wrk_cpus=${WRK_CPUS:-4-7}
user_cpus=${USER_CPUS:-8-9}
parts=" ${PARTS:-1 2 3 4} "
here=$(cd "$(dirname "$0")" && pwd)

source "$here/service.sh"
printf '#!/bin/sh\nexec taskset -c %s %s\n' "$service_cpus" "$(realpath "$binary")" >"$work/pinned"
chmod +x "$work/pinned"
secret="bench-$(date +%s%N)"
throttled=(JWT_SECRET="$secret" RATE_LIMIT_ENABLED=true RATE_LIMIT_REQUESTS_PER_MINUTE=600
  RATE_LIMIT_BURST=10)
prefix="throttle-$(date +%s%N)"
password="bench-password-1"
# The pinned wrapper execs the service, so server_pid is the service's own.
rss_mib() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# ---- 1. Log-in latency of twenty users, alone and beside an attacker ----
if [[ $parts == *" 1 "* ]]; then
admin_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_service "$work/pinned" "$database_url" "${throttled[@]}" ADMIN_ADDR="127.0.0.1:$admin_port"
port=${base##*:}
# The bcrypt verifications so far: their total seconds on their CPU threads and their count.
verifies() {
  curl -fs "http://127.0.0.1:$admin_port/metrics" | awk '
    /^kestrova_password_operation_duration_seconds_sum\{operation="verify"\}/ {s = $NF}
    /^kestrova_password_operation_duration_seconds_count\{operation="verify"\}/ {n = $NF}
    END {print s + 0, n + 0}'
}
verify_ms() {  # verify_ms SUM0 COUNT0 SUM1 COUNT1: the mean verify time between two readings
  awk -v s0="$1" -v n0="$2" -v s1="$3" -v n1="$4" 'BEGIN {printf "%.1f", (s1 - s0) / (n1 - n0) * 1000}'
}
for n in $(seq 0 19); do
  curl -fs --interface "127.0.1.$((n + 1))" -X POST "$base/api/v1/auth/register" \
    -H 'Content-Type: application/json' \
    -d "{\"email\":\"$prefix-$n@example.test\",\"password\":\"$password\",\"first_name\":\"B\",\"last_name\":\"M\"}" \
    >/dev/null
done
read -r v0 c0 < <(verifies)
idle=$(taskset -c "$user_cpus" python3 "$here/throttle/legit.py" "$port" "$seconds" "$prefix" "$password")
read -r v1 c1 < <(verifies)
cpu_before=$(cpu_ticks "$server_pid")
taskset -c "$wrk_cpus" wrk -t 4 -c 16 -d "$((seconds + 2))s" -s "$here/throttle/attacker.lua" \
  "$base/api/v1/auth/login" >"$work/attacker.txt" &
attacker=$!
sleep 1
storm=$(taskset -c "$user_cpus" python3 "$here/throttle/legit.py" "$port" "$seconds" "$prefix" "$password")
wait "$attacker"
read -r v2 c2 < <(verifies)
cpu_seconds=$(awk -v t=$(($(cpu_ticks "$server_pid") - cpu_before)) -v hz="$ticks" 'BEGIN {print t / hz}')
read -r admitted refused < <(awk '/^attacker admitted/ {print $3, $5}' "$work/attacker.txt")
attack_seconds=$((seconds + 2))
echo "twenty users, 1 log-in/s each, alone:       $idle; bcrypt verify $(verify_ms "$v0" "$c0" "$v1" "$c1") ms"
echo "twenty users, beside the attacker:           $storm; bcrypt verify $(verify_ms "$v1" "$c1" "$v2" "$c2") ms"
python3 - "$admitted" "$refused" "$attack_seconds" "$cpu_seconds" <<'PY'
import sys
admitted, refused, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
cpu = float(sys.argv[4])
rate = (admitted - 10) / seconds
print(f"attacker: {admitted + refused} log-ins in {seconds:.0f} s, {admitted} admitted "
      f"({rate:.2f}/s after the burst of 10; configured 10/s, {100 * (rate - 10) / 10:+.1f} %), "
      f"{refused} refused; service CPU meanwhile {cpu:.1f} s ({cpu / seconds:.2f} cores, "
      f"{cpu / (admitted + refused) * 1e6:.0f} µs per attacker request with the users' log-ins)")
PY
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
fi

# ---- 2. Memory while a million client addresses come through a proxy ----
if [[ $parts == *" 2 "* ]]; then
admin_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start_service "$work/pinned" "$database_url" "${throttled[@]}" TRUSTED_PROXIES=127.0.0.1 \
  ADMIN_ADDR="127.0.0.1:$admin_port"
pid=$server_pid
registered() {  # the registrations the service has answered so far
  curl -fs "http://127.0.0.1:$admin_port/metrics" |
    awk '/^kestrova_http_requests_total\{.*route="\/api\/v1\/auth\/register"/ {s += $NF} END {print s + 0}'
}
spray() {  # spray SCRIPT COUNT: COUNT more distinct addresses, one registration each
  local target=$(($(registered) + $2))
  THREADS=4 LIMIT=$2 taskset -c "$wrk_cpus" wrk -t 4 -c 32 -d 600s -s "$1" \
    "$base/api/v1/auth/register" >/dev/null &
  local load=$!
  # wrk runs out its duration even when every thread has stopped: end it
  # once the service has answered them all (bounded by the duration).
  for _ in $(seq 1 600); do
    (($(registered) >= target)) && break
    sleep 1
  done
  kill -INT "$load"
  wait "$load" || true
}
rss_start=$(rss_mib "$pid")
spray "$here/throttle/spray.lua" 100000
rss_full=$(rss_mib "$pid")
(
  while sleep 1; do
    rss_mib "$pid"
    echo
  done
) >"$work/rss.txt" &
sampler=$!
# 900,000 further addresses, from 11.0.0.0 on.
sed 's/"10\.%d/"11.%d/' "$here/throttle/spray.lua" >"$work/spray2.lua"
spray "$work/spray2.lua" 900000
kill "$sampler"
rss_end=$(rss_mib "$pid")
read -r rss_min rss_max < <(sort -n "$work/rss.txt" | awk 'NF {v[n++] = $1} END {print v[0], v[n-1]}')
echo "memory: ${rss_start} MiB at start, ${rss_full} MiB after 100,000 addresses," \
  "${rss_min}-${rss_max} MiB while 900,000 more came, ${rss_end} MiB at the end" \
  "($(registered) registrations answered)"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
fi

# ---- 4. Twenty account owners while their accounts are attacked ----
if [[ $parts == *" 4 "* ]]; then
start_service "$work/pinned" "$database_url" "${throttled[@]}" TRUSTED_PROXIES=127.0.0.1
port=${base##*:}
owners="owner-$(date +%s%N)"
for n in $(seq 0 19); do
  for route in register login; do
    curl -fs --interface "127.0.1.$((n + 1))" -X POST "$base/api/v1/auth/$route" \
      -H 'Content-Type: application/json' \
      -d "{\"email\":\"$owners-$n@example.test\",\"password\":\"$password\",\"first_name\":\"B\",\"last_name\":\"M\"}" \
      >/dev/null
  done
done
PREFIX=$owners taskset -c "$wrk_cpus" wrk -t 4 -c 16 -d "$((seconds + 2))s" \
  -s "$here/throttle/targeted.lua" "$base/api/v1/auth/login" >"$work/targeted.txt" &
attacker=$!
sleep 1
attacked=$(taskset -c "$user_cpus" python3 "$here/throttle/legit.py" "$port" "$seconds" "$owners" "$password")
wait "$attacker"
read -r admitted refused < <(awk '/^attacker admitted/ {print $3, $5}' "$work/targeted.txt")
echo "twenty owners, 1 log-in/s each, their accounts attacked: $attacked"
awk -v a="$admitted" -v r="$refused" -v s="$((seconds + 2))" 'BEGIN {
  printf "targeted attacker: %d guesses in %d s from as many networks, %d reached the password " \
    "check (%.2f/s, %.3f/s per account), %d refused\n", a + r, s, a, a / s, a / s / 20, r}'
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
fi

# ---- 3. Unthrottled routes with throttling on and off ----
[[ $parts == *" 3 "* ]] || exit 0
start_service "$work/pinned" "$database_url" JWT_SECRET="$secret"
off_base=$base off_pid=$server_pid
start_service "$work/pinned" "$database_url" "${throttled[@]}"
on_base=$base on_pid=$server_pid
token=$(curl -fs -X POST "$off_base/api/v1/auth/register" -H 'Content-Type: application/json' \
  -d "{\"email\":\"$prefix-reader@example.test\",\"password\":\"$password\",\"first_name\":\"B\",\"last_name\":\"M\"}" |
  jq -r .access_token)
if [[ $(psql "$database_url" -XAt -c "SELECT count(*) FROM requests") == 0 ]]; then
  psql "$database_url" -Xq -c "INSERT INTO requests (requester_id, request_type_id, title, description,
      location, address)
    SELECT (SELECT max(id) FROM users), (SELECT min(id) FROM request_types), 'bench ' || g,
      'bench', ST_SetSRID(ST_MakePoint(13.4, 52.5), 4326)::geography, 'Street ' || g
    FROM generate_series(1, 1000) g"
fi
read -r min_id max_id < <(psql "$database_url" -XAt -F ' ' -c "SELECT min(id), max(id) FROM requests")
cat >"$work/by-id.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
request = function()
  return wrk.format("GET", "/api/v1/requests/" .. math.random($min_id, $max_id))
end
LUA
half=$(((seconds + 1) / 2))
run() {  # run BASE PID PATH [SCRIPT]: requests per second and service CPU µs per request
  local script=() before after
  [[ -n ${4:-} ]] && script=(-s "$4")
  before=$(cpu_ticks "$2")
  taskset -c "$wrk_cpus" wrk -t 4 -c 64 -d "${half}s" "${script[@]}" "$1$3" >"$work/run.txt"
  after=$(cpu_ticks "$2")
  awk -v cpu=$((after - before)) -v hz="$ticks" '
    / requests in / {n = $1} /Requests\/sec/ {rps = $2}
    END {printf "%s %.1f", rps, cpu / hz * 1e6 / n}' "$work/run.txt"
}
echo "round endpoint | off: requests/s, CPU µs/request | on: requests/s, CPU µs/request"
for round in $(seq 1 "$rounds"); do
  for endpoint in health by-id; do
    path=/health script=""
    [[ $endpoint == by-id ]] && path=/api/v1/requests/1 script=$work/by-id.lua
    if ((round % 2)); then
      off=$(run "$off_base" "$off_pid" "$path" "$script")
      on=$(run "$on_base" "$on_pid" "$path" "$script")
    else
      on=$(run "$on_base" "$on_pid" "$path" "$script")
      off=$(run "$off_base" "$off_pid" "$path" "$script")
    fi
    echo "$round $endpoint | $off | $on"
  done
done
