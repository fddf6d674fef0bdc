#!/bin/sh
# Runs one Windows test program under Wine: wine_run.sh <wine> <program> [args].
# A run that fails says how it ended and after how long, so that a program
# Wine could not start, which writes nothing, still leaves a line in the log.
set -u
wine=$1
shift
start=$(date +%s%N)
"$wine" "$@"
rc=$?
if [ "$rc" -ne 0 ]; then
  end=$(date +%s%N)
  echo "wine_run: '$1' under Wine ended with status $rc after $(((end - start) / 1000000)) ms" >&2
fi
exit "$rc"
