#!/bin/sh
# cli_expect.sh STATUS PATTERN PROGRAM ARGS...
# Runs PROGRAM; passes when its exit status is STATUS ("nonzero" for any
# failure) and its combined output contains PATTERN (a grep -E pattern).
want=$1; pattern=$2; shift 2
out=$("$@" </dev/null 2>&1); rc=$?
printf '%s\n' "$out" | tail -n 20
if [ "$want" = nonzero ]; then
  [ "$rc" -ne 0 ] || { echo "expected a failure, got status 0"; exit 1; }
else
  [ "$rc" -eq "$want" ] || { echo "expected status $want, got $rc"; exit 1; }
fi
printf '%s\n' "$out" | grep -Eq -- "$pattern" || { echo "output lacks: $pattern"; exit 1; }
