#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the whole test suite with AddressSanitizer and UndefinedBehaviorSanitizer
# in a build directory of its own and runs it. The whole-program tests then
# run the sanitized ezo; a report from ezo or from a test fails the run.
# Assertions are on (EZO_ASSERTIONS: RelWithDebInfo's optimisation without its
# NDEBUG), ezo's own and Boost's, as in the Debian package's build, so that
# every test also passes where an assertion would abort.
#   EZO_WERROR      ON to treat compiler warnings as errors (CI)
#   ASAN_BUILD_DIR  build directory (default build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh test
build=${ASAN_BUILD_DIR:-build-asan}
bash scripts/quiet_step.sh build-logs/sanitize-configure.log "configuring the sanitizer build in $build/" \
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEZO_ASSERTIONS=ON -DEZO_SANITIZE=ON -DEZO_WERROR="${EZO_WERROR:-OFF}"
bash scripts/quiet_step.sh build-logs/sanitize-build.log "building ezo and the tests with the sanitizers" \
  cmake --build "$build" -j"$(nproc)"

# A report stops the process with a status no run of ezo ends with, and the
# whole-program harness also fails a test whose ezo wrote a report.
export ASAN_OPTIONS=halt_on_error=1:exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:exitcode=86:print_stacktrace=1
bash scripts/run_tests.sh "$build" build-logs/sanitize-test.log
