#!/usr/bin/env bash
# The cost of live events to every write: POST /api/v1/requests with wrk at
# 64 connections, each commit synchronous (synchronous_commit = on, the
# server's default), with the events triggers enabled and disabled, for two
# builds that take turns: OLD on its own database, NEW on its own (each
# migrated by its own tree), ROUNDS times in the order old-on, new-on,
# old-off, new-off.
#
#   bench/events_write_ceiling.sh OLD_BINARY OLD_DATABASE_URL NEW_BINARY NEW_DATABASE_URL
#
# The databases must live on a durable cluster (fsync on): the throwaway
# clusters of the tests turn both off. Environment: SECONDS_EACH (10),
# ROUNDS (3), CONNECTIONS (64).
set -euo pipefail

if (($# != 4)); then
  echo "usage: bench/events_write_ceiling.sh OLD_BINARY OLD_DATABASE_URL NEW_BINARY NEW_DATABASE_URL" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${SECONDS_EACH:-10}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-64}
source "$root/bench/service.sh"

synchronous() {
  case $1 in
  *\?*) echo "$1&options=-csynchronous_commit%3Don" ;;
  *) echo "$1?options=-csynchronous_commit%3Don" ;;
  esac
}

# One measurement: requests per second.
measure() {
  local binary=$1 url=$2 events=$3 token type_id
  if [[ $events == on ]]; then
    psql "$url" -XAtqc "ALTER TABLE requests ENABLE TRIGGER requests_events"
  else
    psql "$url" -XAtqc "ALTER TABLE requests DISABLE TRIGGER requests_events"
  fi
  start_service "$binary" "$(synchronous "$url")" RATE_LIMIT_ENABLED=false
  token=$(register_user)
  type_id=$(psql "$url" -XAtc "SELECT min(id) FROM request_types")
  TOKEN=$token TYPE_ID=$type_id wrk -t4 -c"$connections" -d"${seconds}s" \
    -s "$root/bench/events/create.lua" "$base" | awk '/Requests\/sec/ {print $2}'
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  psql "$url" -XAtqc "ALTER TABLE requests ENABLE TRIGGER requests_events"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  old_on=$(measure "$1" "$2" on)
  new_on=$(measure "$3" "$4" on)
  old_off=$(measure "$1" "$2" off)
  new_off=$(measure "$3" "$4" off)
  echo "round $round: old on $old_on off $old_off | new on $new_on off $new_off" \
    "(load $(cut -d' ' -f1 /proc/loadavg))"
done
