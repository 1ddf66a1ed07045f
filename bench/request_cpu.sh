#!/usr/bin/env bash
# The service's own cost per request, for one or more builds in alternating
# rounds: throughput, p99, CPU time (user and system), context switches,
# system calls and heap allocations per request.
#
#   bench/request_cpu.sh DATABASE_URL [SECONDS [ROUNDS]] -- SIDE [SIDE...]
#
# DATABASE_URL holds the country dataset of bench/dataset (the service must
# run on this machine: its CPU time is read from /proc). A SIDE is a Release
# binary, optionally followed by settings for it, comma-separated:
#   build-release/kestrova-api,IO_THREADS=8
# Each round starts every side once, in an order that rotates from round to
# round, and runs for SECONDS (default 5) each, after a 2 s warm-up:
#   by-id     GET /api/v1/requests/{id}  random ids, 25 connections (the pool's size)
#   by-id-64  the same at 64 connections
#   health    GET /health, 64 connections
# (BENCH_TESTS picks among them). Printed per run: requests per second, p99,
# the service's CPU microseconds per request (user + system), voluntary and
# involuntary context switches per request. Once per side, before the rounds,
# a short by-id run counts system calls per request (perf's syscall
# tracepoints; skipped when perf cannot read them) and heap allocations per
# request (bench/micro/alloc_count.c, preloaded).
set -euo pipefail

usage="usage: bench/request_cpu.sh DATABASE_URL [SECONDS [ROUNDS]] -- SIDE [SIDE...]"
database_url=${1:?$usage}
shift
seconds=5 rounds=3
[[ ${1:-} != -- ]] && { seconds=$1; shift; }
[[ ${1:-} != -- ]] && { rounds=$1; shift; }
[[ ${1:-} == -- ]] || { echo "$usage" >&2; exit 2; }
shift
(($# > 0)) || { echo "$usage" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
sides=("$@")
read -r -a tests <<<"${BENCH_TESTS:-by-id by-id-64 health}"
threads=$(($(nproc) < 4 ? $(nproc) : 4))
root=$(cd "$(dirname "$0")/.." && pwd)
clock_ticks=$(getconf CLK_TCK)

source "$(dirname "$0")/service.sh"
read -r min_id max_id < <(psql "$database_url" -XAt -F ' ' -c "SELECT min(id), max(id) FROM requests")
cc -O2 -shared -fPIC -o "$work/alloc_count.so" "$root/bench/micro/alloc_count.c"
cat >"$work/health.lua" <<'LUA'
request = function() return wrk.format("GET", "/health") end
LUA

# Starts side $1 (binary and settings), with further settings after it, and
# writes the bearer token's wrk header to $work/common.lua.
start_side() {
  local side=$1 settings
  shift
  IFS=, read -r -a settings <<<"$side"
  start_service "${settings[0]}" "$database_url" "${settings[@]:1}" "$@"
  write_by_id_common "$min_id" "$max_id"
}

stop_side() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# wrk against the running side: $1 test, $2 seconds, $3 output file.
load() {
  local script=$root/bench/wrk/by-id.lua connections=25
  [[ $1 == health ]] && script=$work/health.lua
  [[ $1 != by-id ]] && connections=64
  COMMON="$work/common.lua" wrk -t"$threads" -c"$connections" -d"$2s" --latency -s "$script" \
    "$base" >"$3"
  if grep -q 'Non-2xx' "$3"; then
    echo "wrk $1: non-2xx answers" >&2
    cat "$3" >&2
    exit 1
  fi
}

cpu_ticks() { awk '{ print $14, $15 }' "/proc/$server_pid/stat"; }
switches() {
  cat /proc/"$server_pid"/task/*/status 2>/dev/null |
    awk '/^voluntary_ctxt/ { v += $2 } /^nonvoluntary_ctxt/ { n += $2 } END { print v, n }'
}

# One measured run of test $1 on the running side; prints
# "req/s p99 cpu_us user_us sys_us vcsw ivcsw".
measure() {
  local out=$work/run.txt u0 s0 v0 n0 u1 s1 v1 n1
  load "$1" 2 /dev/null
  read -r u0 s0 < <(cpu_ticks)
  read -r v0 n0 < <(switches)
  load "$1" "$seconds" "$out"
  read -r u1 s1 < <(cpu_ticks)
  read -r v1 n1 < <(switches)
  awk -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v v=$((v1 - v0)) -v nv=$((n1 - n0)) -v hz="$clock_ticks" '
    /Requests\/sec/ { rate = $2 } /requests in/ { n = $1 } $1 == "99%" { p99 = $2 }
    END {
      us = 1e6 / hz / (n > 0 ? n : 1)
      printf "%.0f %s %.1f %.1f %.1f %.2f %.2f\n", rate, p99, (u + s) * us, u * us, s * us,
        v / (n > 0 ? n : 1), nv / (n > 0 ? n : 1) }' "$out"
}

echo "== per side, by-id at 25 connections: system calls and heap allocations per request"
syscalls=(futex epoll_wait recvfrom sendto epoll_ctl write writev read)
events=raw_syscalls:sys_enter$(printf ',syscalls:sys_enter_%s' "${syscalls[@]}")
for side in "${sides[@]}"; do
  start_side "$side" LD_PRELOAD="$work/alloc_count.so" ALLOC_COUNT_OUT="$work/allocs"
  load by-id 2 /dev/null
  kill -USR2 "$server_pid" && sleep 0.2 && read -r a0 f0 <"$work/allocs"
  perf_ok=yes
  perf stat -x, -e "$events" -p "$server_pid" -o "$work/perf.csv" -- sleep "$seconds" \
    2>/dev/null & perf_pid=$!
  load by-id "$seconds" "$work/count.txt"
  wait "$perf_pid" || perf_ok=no
  kill -USR2 "$server_pid" && sleep 0.2 && read -r a1 f1 <"$work/allocs"
  n=$(awk '/requests in/ { print $1 }' "$work/count.txt")
  echo "$side"
  awk -v n="$n" -v a=$((a1 - a0)) 'BEGIN { printf "  allocations/request %.1f\n", a / n }'
  if [[ $perf_ok == yes ]]; then
    awk -F, -v n="$n" '$1 ~ /^[0-9]+$/ { sub(/.*sys_enter_?/, "", $3);
      printf "  %-12s %6.2f/request\n", ($3 == "" ? "all" : $3), $1 / n }' "$work/perf.csv"
  else
    echo "  (perf could not count system calls)"
  fi
  stop_side
done

echo "== $rounds rounds of ${seconds} s; CPU in microseconds per request"
printf '%-8s %5s %-44s %9s %9s %18s %11s\n' test round side "req/s" p99 "cpu (user+sys)" "csw vol/inv"
for round in $(seq 1 "$rounds"); do
  for k in $(seq 0 $((${#sides[@]} - 1))); do
    i=$(((k + round - 1) % ${#sides[@]}))
    side=${sides[$i]}
    start_side "$side"
    for test in "${tests[@]}"; do
      read -r rate p99 cpu user sys vcsw ivcsw < <(measure "$test")
      printf '%-8s %5s %-44s %9s %9s %6s (%s+%s) %5s/%s\n' "$test" "$round" "$side" "$rate" "$p99" \
        "$cpu" "$user" "$sys" "$vcsw" "$ivcsw"
      echo "$test $i $cpu $rate" >>"$work/figures"
    done
    stop_side
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "== medians over $rounds rounds: CPU us per request, req/s"
for test in "${tests[@]}"; do
  for i in $(seq 0 $((${#sides[@]} - 1))); do
    cpu=$(awk -v t="$test" -v i="$i" '$1 == t && $2 == i { print $3 }' "$work/figures" | median)
    rate=$(awk -v t="$test" -v i="$i" '$1 == t && $2 == i { print $4 }' "$work/figures" | median)
    printf '  %-8s %-44s cpu %6.1f  req/s %8.0f\n' "$test" "${sides[$i]}" "$cpu" "$rate"
  done
done
