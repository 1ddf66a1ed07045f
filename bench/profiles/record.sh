#!/usr/bin/env bash
# Flame graphs of the service under load: perf samples (call stacks by
# DWARF) of a Release binary serving by-id and /health at 64 connections,
# drawn by flamegraph.py, with the top frames of each printed.
#
#   bench/profiles/record.sh BINARY DATABASE_URL LABEL [SECONDS]
#
# DATABASE_URL holds the country dataset of bench/dataset. Writes
# bench/profiles/LABEL-by-id.svg and LABEL-health.svg (LABEL names the
# commit the binary was built from), and their top frames beside them
# (LABEL-by-id.top.txt, LABEL-health.top.txt).
set -euo pipefail

usage="usage: bench/profiles/record.sh BINARY DATABASE_URL LABEL [SECONDS]"
binary=${1:?$usage}
database_url=${2:?$usage}
label=${3:?$usage}
seconds=${4:-8}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
command -v perf >/dev/null || { echo "perf is missing (Debian: linux-perf)" >&2; exit 1; }

source "$root/bench/service.sh"
read -r min_id max_id < <(psql "$database_url" -XAt -F ' ' -c "SELECT min(id), max(id) FROM requests")
start_service "$binary" "$database_url"
write_wrk_common "$work/common.lua" "$min_id" "$max_id"
cat >"$work/health.lua" <<'LUA'
request = function() return wrk.format("GET", "/health") end
LUA
threads=$(($(nproc) < 4 ? $(nproc) : 4))

for test in by-id health; do
  script=$root/bench/wrk/by-id.lua
  [[ $test == health ]] && script=$work/health.lua
  COMMON="$work/common.lua" wrk -t"$threads" -c64 -d"$((seconds + 4))s" -s "$script" "$base" \
    >"$work/wrk-$test.txt" &
  wrk_pid=$!
  sleep 2
  perf record -q -F 499 --call-graph dwarf,16384 -p "$server_pid" -o "$work/perf.data" \
    -- sleep "$seconds" 2>/dev/null
  wait "$wrk_pid"
  echo "== $label $test: $(awk '/Requests\/sec/ { print $2 }' "$work/wrk-$test.txt") req/s while sampled"
  perf script -i "$work/perf.data" 2>/dev/null |
    python3 "$here/flamegraph.py" --title "kestrova-api $label, $test, 64 connections" \
      --svg "$here/$label-$test.svg" --top 10 | tee "$here/$label-$test.top.txt"
done
