#!/bin/sh
# Load-tests GET /health on a running service: 64 keep-alive connections.
# Usage: bench/health.sh [URL] [DURATION]   (defaults http://127.0.0.1:8080 30s)
set -eu
url=${1:-http://127.0.0.1:8080}
duration=${2:-30s}
here=$(cd "$(dirname "$0")" && pwd)
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)" >&2; exit 1; }
threads=$(nproc)
[ "$threads" -gt 64 ] && threads=64
exec wrk --latency -t "$threads" -c 64 -d "$duration" -s "$here/health.lua" "$url"
