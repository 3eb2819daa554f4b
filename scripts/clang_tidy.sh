#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs clang-tidy, with the checks of the root .clang-tidy, over every .cpp
# file of client/, ctl/ and sample/ (their own headers included), one line a
# step. Any finding fails the run; the findings are then shown, and kept in
# build-logs/clang-tidy.log either way. CI runs it.
#   TIDY_BUILD_DIR  build directory for the compile commands (default build-tidy)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh clang-tidy
build=${TIDY_BUILD_DIR:-build-tidy}
# Only configured, never built: clang-tidy needs each file's compile command.
bash scripts/quiet_step.sh build-logs/clang-tidy-configure.log "configuring $build/ for its compile commands" \
  cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DEZO_BUILD_TESTS=OFF

files=(client/*.cpp ctl/*.cpp sample/*.cpp)
log="build-logs/clang-tidy.log"
version=$(clang-tidy --version | grep -o 'version [0-9.]*')
printf 'running clang-tidy %s over the %d files of client/, ctl/ and sample/ ... ' "${version#version }" "${#files[@]}"
start=$SECONDS
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy --config-file=.clang-tidy -p "$build" --quiet >"$log" 2>&1 ||
  status=$?
if ((status == 0)); then
  echo "done ($((SECONDS - start)) s), no findings"
  exit 0
fi
echo "FAILED (status $status); $log:"
# Less the lines that count the warnings clang-tidy left out, those in
# headers not ours (Boost's, the system's) or of checks not asked for.
grep -v '^[0-9]* warnings\{0,1\} generated\.$' "$log" | sed 's/^/    /'
exit 1
