# Sourced by the benchmarks that start the service themselves:
#   start_service BINARY DATABASE_URL [NAME=VALUE...]
# starts BINARY on a free loopback port against DATABASE_URL, with the
# further settings given (its log appended to $work/server.log), waits until
# /health answers, and sets base (the service's URL), work (a scratch
# directory) and server_pid. It may be called more than once. On exit every
# service started is stopped and the scratch directory removed.
#   register_user
# registers a new user on the service last started and prints its access
# token.
#   write_wrk_common FILE MIN_ID MAX_ID
# registers a user and writes the wrk settings the scripts of bench/wrk read
# (COMMON): its bearer token, a random seed and the range of request ids.

server_pid=""
server_pids=()
work=$(mktemp -d)
stop_service() {
  local pid
  for pid in "${server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_service EXIT

start_service() {
  # The service runs from the scratch directory: a relative path is resolved first.
  local binary database_url=$2 port
  binary=$(realpath "$1")
  shift 2
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  base="http://127.0.0.1:${port}"
  (cd "$work" && exec env DATABASE_URL="$database_url" JWT_SECRET="bench-$(date +%s%N)" \
    APP_HOST=127.0.0.1 APP_PORT="$port" APP_ENV=bench "$@" "$binary" 2>>"$work/server.log") &
  server_pid=$!
  server_pids+=("$server_pid")
  for _ in $(seq 1 100); do
    curl -fs "$base/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -fs "$base/health" >/dev/null
}

register_user() {
  curl -fs -X POST "$base/api/v1/auth/register" -H 'Content-Type: application/json' \
    -d "{\"email\":\"bench-$(date +%s%N)@example.test\",\"password\":\"bench-password-1\",\"first_name\":\"B\",\"last_name\":\"M\"}" |
    jq -r .access_token
}

write_wrk_common() {
  local token
  token=$(register_user)
  cat >"$1" <<LUA
wrk.headers["Authorization"] = "Bearer ${token}"
math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
min_id, max_id = $2, $3
LUA
}

# Registers a user on the running service and writes $work/common.lua for
# bench/wrk/by-id.lua: its bearer token and the ids $1 to $2 to read.
write_by_id_common() {
  write_wrk_common "$work/common.lua" "$1" "$2"
}
