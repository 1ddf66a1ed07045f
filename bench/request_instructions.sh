#!/usr/bin/env bash
# The service's instructions per request under callgrind: a measure that a
# shared machine's load does not move, beside request_cpu.sh's CPU time.
#
#   bench/request_instructions.sh DATABASE_URL -- BINARY [BINARY...]
#
# DATABASE_URL holds the country dataset of bench/dataset. Each binary runs
# under valgrind --tool=callgrind with two I/O threads; after a warm-up the
# counters are zeroed, wrk sends by-id and then /health requests over 4
# connections for 10 s each, and the instructions counted are divided by the
# requests answered. Callgrind counts user space only: the kernel's share of
# a system call is not in the figure.
set -euo pipefail

usage="usage: bench/request_instructions.sh DATABASE_URL -- BINARY [BINARY...]"
database_url=${1:?$usage}
shift
[[ ${1:-} == -- ]] || { echo "$usage" >&2; exit 2; }
shift
(($# > 0)) || { echo "$usage" >&2; exit 2; }
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null ||
  { echo "valgrind is missing (Debian: valgrind)" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)

source "$root/bench/service.sh"
read -r min_id max_id < <(psql "$database_url" -XAt -F ' ' -c "SELECT min(id), max(id) FROM requests")
cat >"$work/health.lua" <<'LUA'
request = function() return wrk.format("GET", "/health") end
LUA

# Instructions counted since the last zeroing, from a dump of the running
# service.
instructions() {
  callgrind_control -d "$server_pid" >/dev/null 2>&1
  local out
  out=$(ls -t "$work"/callgrind.out.* | head -1)
  awk '/^summary:/ { print $2 }' "$out"
}

for binary in "$@"; do
  # The service under callgrind, started as bench/service.sh starts it; it
  # takes far longer to answer its first request.
  cat >"$work/under-callgrind" <<SH
#!/bin/sh
exec valgrind -q --tool=callgrind --callgrind-out-file="$work/callgrind.out.%p" \\
  --dump-instr=no "$(realpath "$binary")"
SH
  chmod +x "$work/under-callgrind"
  start_service "$work/under-callgrind" "$database_url" IO_THREADS=2 || {
    for _ in $(seq 1 60); do
      curl -fs "$base/health" >/dev/null 2>&1 && break
      sleep 1
    done
  }
  curl -fs "$base/health" >/dev/null
  write_wrk_common "$work/common.lua" "$min_id" "$max_id"
  for test in by-id health; do
    script=$root/bench/wrk/by-id.lua
    [[ $test == health ]] && script=$work/health.lua
    COMMON="$work/common.lua" wrk -t1 -c4 -d5s -s "$script" "$base" >/dev/null
    callgrind_control -z "$server_pid" >/dev/null 2>&1
    COMMON="$work/common.lua" wrk -t1 -c4 -d10s -s "$script" "$base" >"$work/wrk.txt"
    n=$(awk '/requests in/ { print $1 }' "$work/wrk.txt")
    ir=$(instructions)
    awk -v b="$binary" -v t="$test" -v ir="$ir" -v n="$n" \
      'BEGIN { printf "%-44s %-7s %9.0f instructions/request over %d requests\n", b, t, ir / n, n }'
  done
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
done
