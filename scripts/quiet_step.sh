#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one step of setting up (installing packages, configuring, building)
# with its output in a log file instead of on the terminal: one line says
# what the step does and how it ended, and when it fails the end of its log
# follows.
#   bash scripts/quiet_step.sh <log file> <what the step does> <command> [args...]
set -euo pipefail

log=${1:?usage: quiet_step.sh <log file> <what the step does> <command> [args...]}
what=${2:?usage: quiet_step.sh <log file> <what the step does> <command> [args...]}
shift 2
mkdir -p "$(dirname "$log")"

printf '%s ... ' "$what"
start=$SECONDS
status=0
"$@" </dev/null >"$log" 2>&1 || status=$?
if ((status == 0)); then
  echo "done ($((SECONDS - start)) s)"
  exit 0
fi
echo "FAILED (status $status); the end of $log:"
tail -n 40 "$log" | sed 's/^/    /'
exit "$status"
