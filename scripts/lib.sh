# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# What the scripts share; each sources it first:
#   source "$(dirname "$0")/lib.sh"
# It stops at the first failure, moves to the top of the clone, and gives:
#   top                       the clone's top directory
#   quietly <log> <what> <command> [args...]
#                             one line for a step, its output in <log>, shown
#                             when it fails (scripts/quiet_step.sh)
#   run_tests <log> <ctest options...>
#                             ctest, its output in <log>: one line, then
#                             ctest's closing lines; when a test fails, the
#                             failed tests once more with their whole output
#   preset_steps <preset> <log dir>
#                             a workflow preset's configure, build and test
#                             steps, one line each (a step's log in <log dir>)
#   matrix releases|architectures
#                             the line of .ci/matrix: the Debian releases or
#                             the architectures CI builds, tests and releases
#   newest_release            the last of the releases
#   native_architecture       this machine's Debian architecture
#   debian_archive [security] the Debian archive apt takes this machine's
#                             release from (or its security archive; empty
#                             when there is none)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

quietly() { bash "$top/scripts/quiet_step.sh" "$@"; }

run_tests() {
  local log=$1 start=$SECONDS
  shift
  mkdir -p "$(dirname "$log")"
  printf 'running the tests (ctest %s) ... ' "$*"
  if ctest "$@" </dev/null >"$log" 2>&1; then
    echo "done ($((SECONDS - start)) s)"
    sed -n '/tests passed, /,$p' "$log"
    return 0
  fi
  echo "FAILED (all of ctest's output is in $log); the failed tests, run again:"
  ctest "$@" --rerun-failed --output-on-failure </dev/null || true
  echo "the first run's closing lines:"
  sed -n '/tests passed, /,$p' "$log"
  return 1
}

preset_steps() {
  local preset=$1 logs=$2
  # Each step returns at once: the caller may test this function's status.
  quietly "$logs/$preset-configure.log" "configuring preset $preset" cmake --preset "$preset" || return
  quietly "$logs/$preset-build.log" "building preset $preset" cmake --build --preset "$preset" -j"$(nproc)" || return
  run_tests "$logs/$preset-test.log" --preset "$preset" -j"$(nproc)"
}

matrix() {
  local line
  line=$(sed -n "s/^$1: *//p" "$top/.ci/matrix")
  [[ -n "$line" ]] || { echo "no '$1:' line in .ci/matrix" >&2; return 1; }
  echo "$line"
}

newest_release() { matrix releases | awk '{ print $NF }'; }

native_architecture() { dpkg --print-architecture; }

# debian_archive [security]: the Debian archive apt takes this machine's
# release from (its security archive), from apt's own record of where its
# indexes come from; other releases are taken from the same.
debian_archive() {
  local suite site
  # shellcheck disable=SC1091
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")${1:+-$1}
  site=$(apt-get indextargets --format '$(SITE)' "Release: $suite" 'Identifier: Packages' | head -n 1)
  if [[ -z "$site" && -z "${1:-}" ]]; then
    echo "apt has no index of $suite on this machine (has apt-get update run?)" >&2
    return 1
  fi
  echo "$site"
}
