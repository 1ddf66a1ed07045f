#!/usr/bin/env bash
# Mail through the outbox to a real SMTP relay on loopback (aiosmtpd,
# tests/support/smtp_relay.py), at a steady rate and in one burst, or asked
# for through the password reset route.
#
#   bench/mail.sh [--route] BINARY DATABASE_URL [COUNT [SECONDS]]
#
# Starts BINARY (a Release build) against DATABASE_URL (migrated; its outbox
# may hold other rows, only the ones written here are counted) with
# SMTP_URL set to the relay, then:
#   1. writes COUNT (10,000) messages spread evenly over SECONDS (60), in
#      one transaction a second as other instances would (so the sender finds
#      them by its timer), and waits until all are sent: delivered, none
#      twice, the time from a row's write to its sending (p50, p99, max);
#   2. writes COUNT more at once and times the drain: messages per second
#      from the first sent to the last, and the service's CPU per message
#      (user + system, from /proc) and the relay's;
#   3. /health p99 with 4 clients alone, then while COUNT more drain.
# These messages are rows written by SQL.
#
# With --route, instead: adds COUNT accounts (by SQL, all with the password
# hash of one account registered through the service, so that no bcrypt is
# spent per account), then asks for a reset of each, once, through
# POST /api/v1/auth/forgot-password at COUNT/SECONDS a second with wrk
# (bench/mail/paced.lua), and waits until every reset mail is sent. Printed:
# the reset mails the relay kept for these accounts (none twice by
# Message-ID), the drain rate and the time from a row's write to its
# sending, the service's CPU per message from the first request to the
# last mail sent, and forgot-password p50/p99 beside the same route for as
# many addresses without an account (no mail), /health and a read by id,
# each measured the same way (same clients, same rate, same count). Each account
# asks once, so the mail cooldown (MAIL_COOLDOWN) never holds a mail back;
# the log-in throttle is left at its default (off).
set -euo pipefail

usage="usage: bench/mail.sh [--route] BINARY DATABASE_URL [COUNT [SECONDS]]"
route=false
if [[ ${1:-} == --route ]]; then
  route=true
  shift
fi
binary=$(realpath "${1:?$usage}")
database_url=${2:?$usage}
count=${3:-10000}
seconds=${4:-60}
root=$(cd "$(dirname "$0")/.." && pwd)

source "$(dirname "$0")/service.sh"
sql() { psql "$database_url" -X -q -A -t -v ON_ERROR_STOP=1 -c "$1"; }

relay_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$root/tests/support/smtp_relay.py" --port "$relay_port" --dir "$work/relay" 2>"$work/relay.log" &
relay_pid=$!
trap 'kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; stop_service' EXIT
for _ in $(seq 1 100); do
  grep -q "relay listening" "$work/relay.log" 2>/dev/null && break
  sleep 0.1
done

start_service "$binary" "$database_url" SMTP_URL="smtp://127.0.0.1:$relay_port"
tag="bench-$(date +%s%N)"

cpu_ticks() { awk '{print $14 + $15}' "/proc/${1:-$server_pid}/stat"; }
relayed() { find "$work/relay" -name '*.eml' | wc -l; }
# Waits until every row of the subject prefix $1 left 'pending'; at most $2 s.
await_sent() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    [[ $(sql "SELECT count(*) FROM outbox WHERE subject LIKE '$1%' AND state = 'pending'") == 0 ]] && return 0
    sleep 0.2
  done
  echo "bench/mail.sh: messages still pending after $2 s" >&2
  return 1
}
insert() {  # subject prefix, how many
  sql "INSERT INTO outbox (kind, recipient, subject, body)
       SELECT 'test', 'person' || n || '@example.org', '$1 ' || n,
              'Open this link:' || chr(10) || 'http://127.0.0.1:8080/reset-password?token=' || md5(n::text)
       FROM generate_series(1, $2) AS n"
}

# Runs wrk on the pacing script; $1 the mode, $2 its output file, $3 the
# addresses' prefix (the accounts' by default).
paced() {
  wrk -t "$wrk_threads" -c "$wrk_connections" -d "$((seconds + 5))s" --latency \
    -s "$root/bench/mail/paced.lua" "$base" -- "$1" "${3:-$tag}" "$count" "$rate" "$wrk_threads" \
    "$token" "$request_id" >"$2"
}
route_bench() {
  local hz seed_email token request_id
  wrk_threads=2 wrk_connections=8
  rate=$(python3 -c "print(f'{$count / $seconds:.2f}')")
  hz=$(getconf CLK_TCK)

  # The accounts: one registered through the service, the rest copies of
  # its password hash.
  seed_email="$tag-seed@example.test"
  token=$(curl -fs -X POST "$base/api/v1/auth/register" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$seed_email\",\"password\":\"bench-password-1\",\"first_name\":\"B\",\"last_name\":\"M\"}" |
    jq -r .access_token)
  sql "INSERT INTO users (email, password_hash, first_name, last_name)
       SELECT '$tag-' || n || '@example.org', s.password_hash, 'Bench', 'Reset'
       FROM generate_series(0, $count - 1) AS n,
            (SELECT password_hash FROM users WHERE email = '$seed_email') AS s"

  # The plain read: one help request of the registered account, read by id.
  request_id=$(sql "
    INSERT INTO requests (requester_id, request_type_id, title, description, location, address, city, urgency)
    SELECT u.id, (SELECT min(id) FROM request_types), 'Shopping', 'Bench request read by id',
           ST_SetSRID(ST_MakePoint(13.4, 52.5), 4326)::geography, 'Street 1', 'Berlin', 'normal'
    FROM users u WHERE u.email = '$seed_email'
    RETURNING id")

  # /health and the read first, on the same schedule, then the resets.
  local health_before health_after
  health_before=$(cpu_ticks)
  paced health "$work/health-paced.txt"
  health_after=$(cpu_ticks)
  paced read "$work/read-paced.txt"

  local ticks_before ticks_after
  ticks_before=$(cpu_ticks)
  paced forgot "$work/forgot-paced.txt"
  local deadline=$((SECONDS + 600)) pending
  while ((SECONDS < deadline)); do
    pending=$(sql "SELECT count(*) FROM outbox
                   WHERE kind = 'password_reset' AND recipient LIKE '$tag-%' AND state = 'pending'")
    [[ $pending == 0 ]] && break
    sleep 0.2
  done
  ticks_after=$(cpu_ticks)
  # The same route for addresses that have no account: the same statements
  # and commit, no mail to send.
  paced forgot "$work/unknown-paced.txt" "$tag-none"

  local queued sent given_up first_to_last behind p50 p99 max
  read -r queued sent given_up first_to_last behind p50 p99 max < <(sql "
    SELECT count(*), count(*) FILTER (WHERE state = 'sent'), count(*) FILTER (WHERE state = 'given_up'),
           round(EXTRACT(EPOCH FROM max(sent_at) - min(sent_at))::numeric, 3),
           round(EXTRACT(EPOCH FROM max(sent_at) - max(created_at))::numeric * 1000, 1),
           round((percentile_cont(0.5) WITHIN GROUP (ORDER BY EXTRACT(EPOCH FROM sent_at - created_at)))::numeric * 1000, 1),
           round((percentile_cont(0.99) WITHIN GROUP (ORDER BY EXTRACT(EPOCH FROM sent_at - created_at)))::numeric * 1000, 1),
           round(max(EXTRACT(EPOCH FROM sent_at - created_at))::numeric * 1000, 1)
    FROM outbox WHERE kind = 'password_reset' AND recipient LIKE '$tag-%'" | tr '|' ' ')

  # What the relay kept for these accounts, and any Message-ID kept twice.
  local kept duplicates
  find "$work/relay" -name '*.eml' -print0 | xargs -0 -r grep -l "^X-Relay-Rcpt: $tag-[0-9]*@example.org" |
    xargs -r grep -h -m1 '^Message-ID:' >"$work/reset-ids.txt" || true
  kept=$(wc -l <"$work/reset-ids.txt")
  duplicates=$(sort "$work/reset-ids.txt" | uniq -d | wc -l)

  local cpu_us health_cpu_us drain_rate health_requests
  cpu_us=$(python3 -c "print(f'{($ticks_after - $ticks_before) / $hz / max($sent, 1) * 1e6:.0f}')")
  health_requests=$(awk '/requests sent/ {print $3 + 0}' "$work/health-paced.txt")
  health_cpu_us=$(python3 -c "print(f'{($health_after - $health_before) / $hz / max($health_requests, 1) * 1e6:.0f}')")
  drain_rate=$(python3 -c "print(f'{($sent - 1) / max($first_to_last, 0.001):.0f}')")

  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "resets asked for: $(awk '/requests sent/ {print $3, $4, $5, $6, $7}' "$work/forgot-paced.txt") at $rate/s over $seconds s ($wrk_connections connections)"
  echo "reset mails: $queued written, $sent sent, $given_up given up; the relay kept $kept for these accounts, Message-IDs kept twice: $duplicates"
  echo "drain: ${drain_rate} messages/s from the first sent to the last (${first_to_last} s); the last sent ${behind} ms after the last written; write to send p50 ${p50} ms, p99 ${p99} ms, max ${max} ms"
  echo "service CPU ${cpu_us} µs per reset mail (request and sending, user + system), against ${health_cpu_us} µs per /health request"
  echo "forgot-password $(grep '^p50' "$work/forgot-paced.txt")"
  echo "no account      $(grep '^p50' "$work/unknown-paced.txt") ($(awk '/requests sent/ {print $3, $4, $5, $6, $7}' "$work/unknown-paced.txt"))"
  echo "/health         $(grep '^p50' "$work/health-paced.txt") ($(awk '/requests sent/ {print $3, $4, $5, $6, $7}' "$work/health-paced.txt"))"
  echo "read by id      $(grep '^p50' "$work/read-paced.txt") ($(awk '/requests sent/ {print $3, $4, $5, $6, $7}' "$work/read-paced.txt"))"
}
if $route; then
  route_bench
  exit 0
fi

# 1. A steady rate: one batch a second.
per_second=$(((count + seconds - 1) / seconds))
written=0
start=$SECONDS
for ((i = 1; written < count; i++)); do
  batch=$((count - written < per_second ? count - written : per_second))
  insert "$tag-steady" "$batch"
  written=$((written + batch))
  while ((SECONDS < start + i)); do sleep 0.05; done
done
await_sent "$tag-steady" 600
read -r steady_p50 steady_p99 steady_max steady_sent < <(sql "
  SELECT round((percentile_cont(0.5) WITHIN GROUP (ORDER BY s))::numeric, 3),
         round((percentile_cont(0.99) WITHIN GROUP (ORDER BY s))::numeric, 3),
         round(max(s)::numeric, 3), count(*)
  FROM (SELECT EXTRACT(EPOCH FROM sent_at - created_at) AS s FROM outbox
        WHERE subject LIKE '$tag-steady%' AND state = 'sent') t" | tr '|' ' ')

# 2. A burst: the drain rate from the first message sent to the last, and
# the service's CPU over the whole burst.
ticks_before=$(cpu_ticks)
relay_before=$(cpu_ticks "$relay_pid")
insert "$tag-burst" "$count"
await_sent "$tag-burst" 600
ticks_after=$(cpu_ticks)
relay_after=$(cpu_ticks "$relay_pid")
read -r burst_seconds burst_sent < <(sql "
  SELECT round(EXTRACT(EPOCH FROM max(sent_at) - min(sent_at))::numeric, 3), count(*)
  FROM outbox WHERE subject LIKE '$tag-burst%' AND state = 'sent'" | tr '|' ' ')
hz=$(getconf CLK_TCK)
cpu_us=$(python3 -c "print(f'{($ticks_after - $ticks_before) / $hz / $count * 1e6:.0f}')")
relay_us=$(python3 -c "print(f'{($relay_after - $relay_before) / $hz / $count * 1e6:.0f}')")
rate=$(python3 -c "print(f'{($burst_sent - 1) / max($burst_seconds, 0.001):.0f}')")

# 3. /health p99 alone, then while a second burst drains.
wrk -t 2 -c 4 -d 5s --latency "$base/health" >"$work/health-alone.txt"
insert "$tag-during" "$count"
wrk -t 2 -c 4 -d 5s --latency "$base/health" >"$work/health-drain.txt"
await_sent "$tag-during" 600

# Delivered once each: the relay's files against the rows sent.
duplicates=$(find "$work/relay" -name '*.eml' -print0 | xargs -0 grep -h '^Message-ID:' | sort | uniq -d | wc -l)
given_up=$(sql "SELECT count(*) FROM outbox WHERE subject LIKE '$tag%' AND state <> 'sent'")

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "steady: $steady_sent of $count sent; write to send p50 ${steady_p50} s, p99 ${steady_p99} s, max ${steady_max} s"
echo "burst: $burst_sent of $count sent in ${burst_seconds} s: ${rate} messages/s; service CPU ${cpu_us} µs per message (the relay's ${relay_us} µs)"
echo "relay kept $(relayed) messages for $((3 * count)) rows over $(grep -c '^session from' "$work/relay.log") connections; Message-IDs kept twice: $duplicates; not sent: $given_up"
echo "/health p99 alone: $(awk '$1 == "99%" {print $2}' "$work/health-alone.txt"), while the burst drains: $(awk '$1 == "99%" {print $2}' "$work/health-drain.txt")"
