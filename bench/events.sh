#!/usr/bin/env bash
# Live events under load: STREAMS open streams on one instance (the holder),
# spread over USERS requesters, while a second instance (the writer) takes
# RATE changes a second for SECONDS (volunteer responses, each an event for
# one requester's streams). bench/events/bench.mjs counts what every stream
# received against the events table (lost, duplicated, misrouted), the lag
# from each event's transaction to its arrival, and the holder's RSS. Then
# the p99 of by-id reads on the holder, with wrk, with and without the
# streams open, ROUNDS times alternating.
#
#   bench/events.sh DATABASE_URL
#
# DATABASE_URL: a migrated and seeded database the benchmark may fill.
# Environment: BINARY (default build/kestrova-api, a Release build),
# STREAMS (10000), USERS (2000), RATE (1000), RUN_SECONDS (30), ROUNDS (3),
# IO_THREADS (4 per instance), OPENINGS ("paced at-once": the streams opened
# 256 at a time, then, on fresh instances, all at once; either alone),
# LONG_TRANSACTION (1: a transaction of the database that holds an xid, open
# from before the streams until the end of the changes). Writes commit with
# synchronous_commit = on, the server's default, whatever the database's
# setting.
set -euo pipefail

if (($# != 1)); then
  echo "usage: bench/events.sh DATABASE_URL" >&2
  exit 2
fi
database_url=$1
# The services' sessions commit as a production server does.
case $database_url in
*\?*) database_url="$database_url&options=-csynchronous_commit%3Don" ;;
*) database_url="$database_url?options=-csynchronous_commit%3Don" ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${BINARY:-$root/build/kestrova-api}
streams=${STREAMS:-10000}
users=${USERS:-2000}
rate=${RATE:-1000}
seconds=${RUN_SECONDS:-30}
rounds=${ROUNDS:-3}
threads=${IO_THREADS:-4}
openings=${OPENINGS:-paced at-once}
# Every stream is a descriptor on both sides.
ulimit -n "$(ulimit -Hn)"

source "$root/bench/service.sh"
secret="bench-events-$(date +%s%N)"
# A long report, say: it holds an xid, and waits; ended by its backend's pid.
long_name="bench-long-transaction-$$"
if [[ ${LONG_TRANSACTION:-0} == 1 ]]; then
  PGAPPNAME=$long_name psql "$database_url" -XAtq \
    -c "BEGIN; SELECT pg_current_xact_id(); SELECT pg_sleep(3600)" >/dev/null 2>&1 &
  long_psql=$!
  sleep 1
  echo "== beside transaction $(psql "$database_url" -XAtc "SELECT backend_xid FROM pg_stat_activity WHERE application_name = '$long_name'"), held open"
fi

# Each opening on instances of its own, so that the holder's RSS is that
# opening's alone; the last pair stays for the reads below.
holder_pid=""
writer_pid=""
for opening in $openings; do
  if [[ -n $holder_pid ]]; then
    kill "$holder_pid" "$writer_pid"
    wait "$holder_pid" "$writer_pid" 2>/dev/null || true
  fi
  start_service "$binary" "$database_url" JWT_SECRET="$secret" IO_THREADS="$threads"
  holder=$base
  holder_pid=$server_pid
  start_service "$binary" "$database_url" JWT_SECRET="$secret" IO_THREADS="$threads"
  writer=$base
  writer_pid=$server_pid
  echo "== $streams streams opened $opening on one instance, $rate changes/s through another, ${seconds} s"
  OPEN_AT_ONCE=$([[ $opening == at-once ]] && echo 1 || echo 0) \
    node "$root/bench/events/bench.mjs" "$holder" "$writer" "$database_url" "$holder_pid" \
    "$streams" "$users" "$rate" "$seconds"
done

if [[ ${LONG_TRANSACTION:-0} == 1 ]]; then
  psql "$database_url" -XAtq -c "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '$long_name'" >/dev/null
  wait "$long_psql" 2>/dev/null || true
fi

# By-id reads on the holder: without streams, then beside STREAMS idle
# streams (held by a node process), alternating.
token=$(curl -fs -X POST "$holder/api/v1/auth/register" -H 'Content-Type: application/json' \
  -d "{\"email\":\"bench-reads-$(date +%s%N)@example.test\",\"password\":\"bench-password-1\",\"first_name\":\"B\",\"last_name\":\"R\"}" |
  sed -E 's/.*"access_token":"([^"]+)".*/\1/')
id=$(psql "$database_url" -XAtc "SELECT max(id) FROM requests")
read_p99() {
  wrk -t2 -c16 -d10s --latency -H "Authorization: Bearer $token" "$holder/api/v1/requests/$id" |
    awk '/ 99%/ {print $2} /Requests\/sec/ {print $2}' | paste -sd' '
}
for round in $(seq 1 "$rounds"); do
  echo "== round $round: by-id reads, p99 and req/s"
  echo "without streams: $(read_p99)"
  fifo="$work/streams-$round"
  mkfifo "$fifo"
  # One node process holds all the streams, 8 for each user of its own.
  node -e '
    const http = require("node:http");
    const [base, n] = process.argv.slice(1);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
    const post = (path, body) => new Promise((resolve, reject) => {
      const payload = JSON.stringify(body);
      const req = http.request(base + path, { method: "POST", agent, headers: {
        "Content-Type": "application/json", "Content-Length": Buffer.byteLength(payload) } },
        (res) => { let t = ""; res.on("data", (c) => t += c); res.on("end", () => resolve(JSON.parse(t))); });
      req.on("error", reject); req.end(payload);
    });
    (async () => {
      const total = Number(n), per = 8, users = Math.ceil(total / per);
      const tokens = [];
      let next = 0;
      await Promise.all(Array.from({ length: 32 }, async () => {
        for (let i; (i = next++) < users;) {
          const r = await post("/api/v1/auth/register", { email: `bench-idle-${Date.now()}-${i}@example.test`,
            password: "bench-password-1", first_name: "I", last_name: String(i) });
          tokens[i] = r.access_token;
        }
      }));
      let open = 0;
      for (let s = 0; s < total; s++) {
        http.get(base + "/api/v1/events", { agent: false,
          headers: { Authorization: "Bearer " + tokens[s % users] } },
          (res) => { res.resume(); if (++open === total) console.log("open"); });
      }
      setInterval(() => {}, 1000);
    })();
  ' "$holder" "$streams" >"$fifo" &
  holder_of_streams=$!
  read -r -t 120 ready <"$fifo" || true
  echo "with $streams streams ($ready): $(read_p99)"
  kill "$holder_of_streams" 2>/dev/null || true
  wait "$holder_of_streams" 2>/dev/null || true
  rm -f "$fifo"
  sleep 2
done
