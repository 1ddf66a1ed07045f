#!/usr/bin/env bash
# Log-in throughput and the latency of a cheap authenticated call during a
# log-in storm.
#
#   bench/login.sh BINARY DATABASE_URL [SECONDS]
#
# Starts BINARY (a Release build) on a free loopback port against
# DATABASE_URL (migrated and seeded), registers one user, then measures:
#   1. single-core bcrypt verify time at cost 10 (libxcrypt, as the service);
#   2. POST /api/v1/auth/login with 64 concurrent clients (wrk), against the
#      bound 0.8 x cores / verify time;
#   3. GET /api/v1/users/me p99 with 4 clients while the 64-client log-in
#      storm runs (target under 20 ms).
set -euo pipefail

binary=${1:?usage: bench/login.sh BINARY DATABASE_URL [SECONDS]}
database_url=${2:?usage: bench/login.sh BINARY DATABASE_URL [SECONDS]}
seconds=${3:-10}
cores=$(nproc)

source "$(dirname "$0")/service.sh"
start_service "$binary" "$database_url"

email="bench-$(date +%s%N)@example.test"
password="bench-password-1"
access=$(curl -fs -X POST "$base/api/v1/auth/register" -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"password\":\"$password\",\"first_name\":\"B\",\"last_name\":\"M\"}" |
  jq -r .access_token)

# 1. One bcrypt verify on one core: hash once, then time repeated checks.
verify_ms=$(python3 - "$password" <<'PY'
import crypt, sys, time, warnings
warnings.simplefilter("ignore")
password = sys.argv[1]
stored = crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
rounds = 20
start = time.perf_counter()
for _ in range(rounds):
    assert crypt.crypt(password, stored) == stored
print(f"{(time.perf_counter() - start) / rounds * 1000:.2f}")
PY
)
bound=$(python3 -c "print(f'{0.8 * $cores / ($verify_ms / 1000):.0f}')")

cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email":"$email","password":"$password"}'
LUA
cat >"$work/me.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $access"
LUA

# 2. Log-in throughput with 64 clients.
wrk -t 4 -c 64 -d "${seconds}s" -s "$work/login.lua" "$base/api/v1/auth/login" >"$work/login.txt"
login_rps=$(awk '/Requests\/sec/ {print $2}' "$work/login.txt")

# 3. /users/me under a log-in storm.
wrk -t 4 -c 64 -d "$((seconds + 2))s" -s "$work/login.lua" "$base/api/v1/auth/login" >"$work/storm.txt" &
storm_pid=$!
sleep 1
wrk -t 2 -c 4 -d "${seconds}s" --latency -s "$work/me.lua" "$base/api/v1/users/me" >"$work/me.txt"
wait "$storm_pid"
me_p99=$(awk '$1 == "99%" {print $2}' "$work/me.txt")
me_rps=$(awk '/Requests\/sec/ {print $2}' "$work/me.txt")
non2xx=$(cat "$work/login.txt" "$work/storm.txt" "$work/me.txt" | awk '/Non-2xx/ {s += $NF} END {print s + 0}')

echo "cores: $cores"
echo "bcrypt verify (cost 10, one core): ${verify_ms} ms"
echo "log-in bound 0.8 x cores / verify: ${bound} req/s"
echo "log-in, 64 clients: ${login_rps} req/s"
echo "GET /users/me during the storm: p99 ${me_p99}, ${me_rps} req/s"
echo "non-2xx answers: ${non2xx}"
