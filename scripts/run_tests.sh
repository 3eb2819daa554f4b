#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a build's tests with ctest, its output kept in a log: when every test
# passes, only ctest's closing lines are shown; when one fails, its name and
# its whole output first.
#   bash scripts/run_tests.sh <build directory> <log file> [ctest options...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: run_tests.sh <build directory> <log file> [ctest options...]}
log=${2:?usage: run_tests.sh <build directory> <log file> [ctest options...]}
shift 2
mkdir -p "$(dirname "$log")"

printf 'running the tests in %s ... ' "$build"
start=$SECONDS
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)" "$@" </dev/null >"$log" 2>&1 || status=$?
if ((status == 0)); then
  echo "done ($((SECONDS - start)) s)"
else
  echo "FAILED (status $status; the whole output is in $log)"
  # A failed test's line carries "***" (Failed, Timeout, Exception, Not Run);
  # its output follows it up to the next test's line.
  awk '/^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { inFailure = 0 }
       /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*/ && !/\*\*\*Skipped/ { inFailure = 1 }
       /tests passed, [0-9]+ tests? failed out of/ { exit }
       inFailure' "$log"
fi
# ctest's closing lines: the count, the time, and what did not pass; or,
# when it ran none (no tests found), the end of what it said.
if grep -q 'tests passed, [0-9]* tests\{0,1\} failed out of' "$log"; then
  sed -n '/tests passed, [0-9]* tests\{0,1\} failed out of/,$p' "$log"
else
  tail -n 20 "$log"
fi
exit "$status"
