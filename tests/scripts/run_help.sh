#!/usr/bin/env bash
# scripts/run --help prints its usage and exits 0 without installing,
# building or starting anything; an unknown argument is a usage error (2).
# Runs a copy of scripts/ whose setup only leaves a mark.
#
#   tests/scripts/run_help.sh BINARY   (the binary is not used)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-run-help.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/scripts" "$work/"
printf '#!/bin/sh\ntouch "$(dirname "$0")/../setup-ran"\nexit 1\n' >"$work/scripts/setup"

fail() {
  echo "run_help: $*" >&2
  exit 1
}

for flag in --help -h; do
  status=0
  out=$(timeout 20 "$work/scripts/run" "$flag" 2>"$work/err") || status=$?
  ((status == 0)) || fail "scripts/run $flag exited $status: $(cat "$work/err")"
  [[ $out == "usage: scripts/run "* ]] || fail "scripts/run $flag printed: $out"
  [[ ! -s $work/err ]] || fail "scripts/run $flag wrote to standard error: $(cat "$work/err")"
done
status=0
timeout 20 "$work/scripts/run" --port=1 >"$work/out" 2>"$work/err" || status=$?
((status == 2)) || fail "an unknown argument exited $status"
grep -q '^scripts/run: unknown argument "--port=1"$' "$work/err" || fail "no usage error: $(cat "$work/err")"
[[ ! -e $work/setup-ran && ! -e $work/.local ]] || fail "scripts/run set things up"
echo "scripts/run --help: usage, nothing started"
