#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds ezo and runs every test, one line a step;
# what the tools print goes to build-logs/, shown when a step fails.
#   EZO_WERROR  ON to treat compiler warnings as errors (CI)
#   BUILD_DIR   build directory (default build)
#   CMAKE_ARGS  more options for CMake
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test
build=${BUILD_DIR:-build}
# shellcheck disable=SC2086 # CMAKE_ARGS is a list of options
bash scripts/quiet_step.sh build-logs/test-configure.log "configuring the build in $build/" \
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEZO_BUILD_TESTS=ON -DEZO_WERROR="${EZO_WERROR:-OFF}" \
  ${CMAKE_ARGS:-}
bash scripts/quiet_step.sh build-logs/test-build.log "building ezo and the tests (a few minutes the first time)" \
  cmake --build "$build" -j"$(nproc)"
bash scripts/run_tests.sh "$build" build-logs/test.log
