#!/usr/bin/env bash
# The service under hostile clients: each attack on the HTTP layer by 64
# connections (and 10,000 idle keep-alive connections), against a Release
# binary on a private, throwaway database.
#
#   bench/hostile.sh BINARY [SECONDS [ROUNDS [ATTACK...]]]
#
# ATTACKs pick some of: baseline idle chunk-extension chunk-zeros trailer
# header-fields descriptors (default: all of them).
# For each attack, for SECONDS (default 10): the service's peak RSS and
# thread count, and the p50/p99/max latency of a well-behaved client asking
# GET /health every 10 ms on a keep-alive connection (bench/hostile/hostile.cpp
# describes the attacks), each on a service process of its own. Every attack
# runs ROUNDS times (default 2), the attacks taking turns, so that a noisy
# neighbour on a shared machine hits them alike. Last, the service runs with
# a limit of 2,048 descriptors while 10,000 idle clients try to hold them
# all: the well-behaved client keeps its connection as in the other attacks,
# and beside it a new client connects for every request (each must be served
# within 2 s). The script fails when the service exits during an attack.
set -euo pipefail

usage="usage: bench/hostile.sh BINARY [SECONDS [ROUNDS [ATTACK...]]]"
binary=${1:?$usage}
seconds=${2:-10}
rounds=${3:-2}
shift $(($# < 3 ? $# : 3))
attacks=("$@")
[[ ${#attacks[@]} -gt 0 ]] ||
  attacks=(baseline idle chunk-extension chunk-zeros trailer header-fields descriptors)
[[ $seconds =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "$binary")

source "$root/bench/service.sh"
private=$(mktemp -d)
chmod 755 "$private"  # the database server runs as its own user
cluster="$private/cluster"
cleanup() {
  stop_service
  "$root/scripts/pg" stop "$cluster" >/dev/null 2>&1 || true
  rm -rf "$private"
}
trap cleanup EXIT

# The attacking clients
g++ -O2 -std=c++20 -pthread "$root/bench/hostile/hostile.cpp" -o "$private/hostile"

# A private database
db_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$cluster"
"$root/scripts/pg" start "$cluster" "$db_port" --throwaway >/dev/null
database_url=$("$root/scripts/pg" url "$cluster" "$db_port" postgres)
"$root/scripts/db-migrate" "$database_url" >/dev/null
"$root/scripts/db-seed" "$database_url" >/dev/null

# Each attack gets a fresh process, so that its peak RSS is its own.
run_attack() {
  local binary=$1
  shift
  work=$(mktemp -d)  # stop_service removes the last one
  start_service "$binary" "$database_url"
  "$private/hostile" "${base##*:}" "$server_pid" "$@"
  stop_service
  server_pid=""
}

echo "$(nproc) cores; $seconds s per attack, $rounds rounds; figures per attack:"
for round in $(seq 1 "$rounds"); do
  echo "-- round $round"
  for attack in "${attacks[@]}"; do
    [[ $attack == descriptors ]] || run_attack "$binary" "$attack" "$seconds"
  done
done

# Descriptors run out: the same binary under a limit of 2,048.
[[ " ${attacks[*]} " == *" descriptors "* ]] || exit 0
cat >"$private/limited" <<SCRIPT
#!/bin/sh
exec prlimit --nofile=2048:2048 -- '$binary'
SCRIPT
chmod +x "$private/limited"
echo "-- descriptors: limit 2048"
run_attack "$private/limited" idle "$seconds" 10000 fresh
