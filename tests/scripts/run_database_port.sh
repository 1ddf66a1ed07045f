#!/usr/bin/env bash
# scripts/run connects the service to the database it started, on the port
# of this run whatever the port of an earlier run was, and a DATABASE_URL the
# user wrote (in .env or the environment) still wins. Runs scripts/run from a
# copy of scripts/ and db/ in a throwaway directory, with the given binary as
# build/kestrova-api and setup left out (the test build has done its part).
#
#   tests/scripts/run_database_port.sh BINARY
set -euo pipefail

binary=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-run-test.XXXXXX")
chmod 755 "$work" # the database's owner (postgres, when run as root) enters it
repo=$work/repo
run_pid=
cleanup() {
  if [[ -n $run_pid ]] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  "$repo/scripts/pg" stop "$repo/.local/pgdata" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "run_database_port: $*" >&2
  exit 1
}

mkdir -p "$repo/build"
cp -r "$source_dir/scripts" "$source_dir/db" "$repo/"
printf '#!/bin/sh\nexit 0\n' >"$repo/scripts/setup"
ln -s "$binary" "$repo/build/kestrova-api"

free_port() {
  local candidate
  for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  fail "no free loopback port"
}
api_port=$(free_port)
api=http://127.0.0.1:$api_port

# scripts/run in the background with the database on port $1 and further
# NAME=value settings; its output goes to $work/run.log.
start_run() {
  local pg_port=$1
  shift
  (cd "$repo" && exec env KESTROVA_PG_PORT="$pg_port" APP_PORT="$api_port" "$@" scripts/run) \
    >"$work/run.log" 2>&1 &
  run_pid=$!
}

# Waits, bounded, until the service answers /health; fails when scripts/run ends first.
await_health() {
  for _ in $(seq 1 300); do
    if [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$api/health" || true) == 200 ]]; then
      return 0
    fi
    kill -0 "$run_pid" 2>/dev/null || fail "scripts/run ended early: $(cat "$work/run.log")"
    sleep 0.2
  done
  fail "the service did not answer /health: $(cat "$work/run.log")"
}

stop_run() {
  kill -TERM "$run_pid"
  local status=0
  wait "$run_pid" || status=$?
  run_pid=
  ((status == 0)) || fail "scripts/run exited with $status: $(cat "$work/run.log")"
}

# Waits, bounded, for scripts/run to end by itself; prints its exit status.
await_exit() {
  for _ in $(seq 1 300); do
    if ! kill -0 "$run_pid" 2>/dev/null; then
      local status=0
      wait "$run_pid" || status=$?
      run_pid=
      echo "$status"
      return 0
    fi
    sleep 0.2
  done
  fail "scripts/run did not end: $(cat "$work/run.log")"
}

credentials='"email":"run-port@example.test","password":"correct-horse"'
call() {
  local body="{$credentials}"
  [[ $1 == register ]] && body="{$credentials,\"first_name\":\"Ada\",\"last_name\":\"Lovelace\"}"
  curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Content-Type: application/json' \
    -d "$body" "$api/api/v1/auth/$1"
}

# First run: the database is made on one port, the .env written.
first_port=$(free_port)
start_run "$first_port"
await_health
[[ $(call register) == 201 ]] || fail "registration failed on the first run: $(cat "$work/run.log")"
stop_run
[[ -f $repo/.env ]] || fail "scripts/run wrote no .env"

# Second run on another port: the same database, reached on the new port.
second_port=$(free_port)
[[ $second_port != "$first_port" ]] || second_port=$((first_port + 1))
start_run "$second_port"
await_health
[[ $(call login) == 200 ]] || fail "the user of the first run cannot log in on the second"
stop_run

# A .env from an earlier version of scripts/run pins the first run's URL.
cp "$repo/.env" "$work/env.written"
echo "DATABASE_URL=postgres://kestrova@127.0.0.1:$first_port/kestrova_db?sslmode=disable" \
  >>"$repo/.env"
start_run "$second_port"
await_health
[[ $(call login) == 200 ]] || fail "a pinned URL of an earlier run kept the service away"
stop_run

# A URL the user wrote wins, in .env and in the environment: here one where no
# database listens, so the service cannot start.
nowhere="postgres://kestrova@localhost:$(free_port)/kestrova_db?sslmode=disable&connect_timeout=5"
for place in dotenv environment; do
  cp "$work/env.written" "$repo/.env"
  if [[ $place == dotenv ]]; then
    echo "DATABASE_URL=\"$nowhere\"" >>"$repo/.env"
    start_run "$second_port"
  else
    start_run "$second_port" DATABASE_URL="$nowhere"
  fi
  status=$(await_exit)
  ((status != 0)) || fail "the service started despite DATABASE_URL in the $place"
  grep -q "failed to connect to database" "$work/run.log" ||
    fail "no connection failure with DATABASE_URL in the $place: $(cat "$work/run.log")"
done
echo "run_database_port: the service follows the database's port; the user's DATABASE_URL wins"
