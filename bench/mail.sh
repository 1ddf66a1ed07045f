#!/usr/bin/env bash
# Mail through the outbox to a real SMTP relay on loopback (aiosmtpd,
# tests/support/smtp_relay.py), at a steady rate and in one burst.
#
#   bench/mail.sh BINARY DATABASE_URL [COUNT [SECONDS]]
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
# The messages are rows written by SQL: the password reset route that
# writes them in production is not driven here.
set -euo pipefail

binary=$(realpath "${1:?usage: bench/mail.sh BINARY DATABASE_URL [COUNT [SECONDS]]}")
database_url=${2:?usage: bench/mail.sh BINARY DATABASE_URL [COUNT [SECONDS]]}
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
