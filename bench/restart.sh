#!/usr/bin/env bash
# Reads by id across a fast restart of a database just loaded with the
# country dataset (1,000,000 requests), whose dirty buffers make the
# shutdown's checkpoint, and so the outage, last longer (shared_buffers 4GB,
# no checkpoint during the load, every row updated BENCH_REWRITES times,
# default 2, and frozen after it).
#
#   bench/restart.sh BINARY [ROUNDS [SECONDS]]
#
# Each round (default 2) loads the dataset anew into a throwaway cluster of
# its own, starts BINARY on it (behind the stock PgBouncer in transaction
# mode with DB_STATEMENT_MODE=unnamed when BENCH_POOLER=yes), runs wrk by-id
# at 25 connections for SECONDS (default 12) and restarts the cluster with
# `pg_ctl restart -m fast` 3 s in, and opens one event stream 200 ms into
# the restart. Printed per round: the outage (the time pg_ctl took to stop
# the server and have it accept again), the reads and how many did not
# answer 200, and the stream's status and how long its first bytes took.
set -euo pipefail
usage="usage: bench/restart.sh BINARY [ROUNDS [SECONDS]]"
binary=$(realpath "${1:?$usage}")
rounds=${2:-2}
seconds=${3:-12}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source bench/service.sh
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Durable, as a production server is: the shutdown's checkpoint writes and
# syncs what the load left dirty.
cluster=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-restart.XXXXXX")
bouncer=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-restart-bouncer.XXXXXX")
cleanup() {
  kill "$server_pid" 2>/dev/null || true
  scripts/pgbouncer stop "$bouncer" >/dev/null 2>&1 || true
  scripts/pg stop "$cluster" >/dev/null 2>&1 || true
  rm -rf "$cluster" "$bouncer"
  stop_service
}
trap cleanup EXIT

for round in $(seq 1 "$rounds"); do
  scripts/pg stop "$cluster" >/dev/null 2>&1 || true
  rm -rf "${cluster:?}"/*
  pg_port=$(free_port)
  scripts/pg start "$cluster" "$pg_port" >/dev/null
  server_url=$(scripts/pg url "$cluster" "$pg_port" postgres)
  # Room for the whole dataset in shared buffers, and no checkpoint while it
  # loads: the shutdown's checkpoint writes all of it.
  for setting in "shared_buffers = '4GB'" "max_wal_size = '16GB'" "checkpoint_timeout = '1h'"; do
    psql "$server_url" -X -q -c "ALTER SYSTEM SET $setting"
  done
  scripts/pg restart "$cluster"
  BENCH_DATASET_MEASURE=no bench/dataset/run "$server_url" country >/dev/null
  db_url=$(scripts/pg url "$cluster" "$pg_port" bench_country)
  # Every row of the table written again BENCH_REWRITES times (default 2: a
  # new version of each, with its index entries), left dirty for the
  # shutdown.
  for _ in $(seq 1 "${BENCH_REWRITES:-2}"); do
    psql "$db_url" -X -q -c "UPDATE requests SET title = title"
  done
  psql "$db_url" -X -q -c "VACUUM (FREEZE) requests"
  service_url=$db_url
  settings=()
  if [[ ${BENCH_POOLER:-no} == yes ]]; then
    scripts/pgbouncer stop "$bouncer" >/dev/null 2>&1 || true
    bouncer_port=$(free_port)
    scripts/pgbouncer start "$bouncer" "$bouncer_port" "$pg_port" >/dev/null
    service_url=$(scripts/pgbouncer url "$bouncer_port" bench_country)
    settings=(DB_STATEMENT_MODE=unnamed)
  fi
  read -r min_id max_id < <(psql "$db_url" -XAt -F ' ' -c "SELECT min(id), max(id) FROM requests")
  start_service "$binary" "$service_url" "${settings[@]}"
  write_by_id_common "$min_id" "$max_id"
  events_token=$(register_user)
  # A read held through the outage is slow, not lost: wrk waits 20 s for it.
  COMMON="$work/common.lua" wrk -t4 -c25 -d"${seconds}s" --timeout 20s -s bench/wrk/by-id.lua "$base" \
    >"$work/wrk.txt" &
  wrk_pid=$!
  sleep 3
  # An event stream opened while the server is away is answered once it is
  # back; curl ends it with the reads.
  rm -f "$work/events.head" "$work/events.body"
  (
    sleep 0.2
    curl -s -N --max-time $((seconds - 3)) -H "Authorization: Bearer $events_token" \
      -D "$work/events.head" -o "$work/events.body" -w '%{time_starttransfer}\n' \
      "$base/api/v1/events" >"$work/events.time" || true
  ) &
  events_pid=$!
  began=$(date +%s%N)
  scripts/pg restart "$cluster"
  ended=$(date +%s%N)
  wait "$wrk_pid"
  wait "$events_pid"
  stream_status=$(awk 'NR == 1 { print $2 }' "$work/events.head" 2>/dev/null)
  stream_ms=$(awk '{ printf "%d", $1 * 1000 }' "$work/events.time" 2>/dev/null)
  stream_fields=no
  grep -q '^retry:' "$work/events.body" 2>/dev/null && stream_fields=yes
  reads=$(awk '/requests in/ { print $1 }' "$work/wrk.txt")
  failed=$(awk '/Non-2xx/ { print $NF }' "$work/wrk.txt")
  errors=$(awk '/Socket errors/ { print }' "$work/wrk.txt")
  printf 'round %d%s: outage %d ms, %s reads, %s not 200%s\n' "$round" \
    "$([[ ${BENCH_POOLER:-no} == yes ]] && echo ' behind PgBouncer')" \
    $(((ended - began) / 1000000)) "$reads" "${failed:-0}" "${errors:+, $errors}"
  printf '  event stream opened 200 ms in: status %s, first bytes %s ms after it was opened, retry field %s\n' \
    "${stream_status:-none}" "${stream_ms:-?}" "$stream_fields"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
done
