# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash disable=SC2016 # apt-get indextargets takes $(...) formats
# What the scripts share; each sources it first:
#   source "$(dirname "$0")/lib.sh"
# It stops at the first failure, moves to the top of the clone, and gives:
#   top                       the clone's top directory
#   quietly <log> <what> <command> [args...]
#                             one line for a step, its output in <log>, shown
#                             when it fails. A function it runs must stop
#                             at its own failures (&&): set -e does not
#                             reach into a command whose status is tested.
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
#   in_order_of "<list>" <word>...
#                             the words in the list's order, then the rest
#   native_architecture       this machine's Debian architecture
#   debian_archive [security] the Debian archive apt takes this machine's
#                             release from (or its security archive; empty
#                             when there is none)
#   apt_sources <archive> <suite>...
#                             apt's source lines of the suites, each read
#                             as an archive snapshot's where it has expired
#   expired <archive> <suite> whether that suite's Release file has expired
#   fresh_root_shell <command>
#                             in the root fresh_root.sh made, bash -c in
#                             /root with the environment of root's login on
#                             a fresh machine, nothing of this one's
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

quietly() {
  local log=$1 what=$2 start=$SECONDS status=0
  shift 2
  mkdir -p "$(dirname "$log")"
  printf '%s ... ' "$what"
  "$@" </dev/null >"$log" 2>&1 || status=$?
  if ((status == 0)); then
    echo "done ($((SECONDS - start)) s)"
    return 0
  fi
  echo "FAILED (status $status); the end of $log:"
  tail -n 40 "$log" | sed 's/^/    /'
  return "$status"
}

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

# in_order_of "<list>" <word>...: the words, a line each, those of the list
# in its order first, then the others as given.
in_order_of() {
  local list=" $1 " word
  shift
  for word in $list; do [[ " $* " == *" $word "* ]] && echo "$word"; done
  for word in "$@"; do [[ "$list" == *" $word "* ]] || echo "$word"; done
  return 0
}

native_architecture() { dpkg --print-architecture; }

# debian_archive [security]: the Debian archive apt takes this machine's
# release from (its security archive), from apt's own record of where its
# indexes come from; other releases are taken from the same.
debian_archive() {
  local suite site
  # shellcheck disable=SC1091
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")${1:+-$1}
  site=$(apt-get indextargets --format '$(SITE)' "Release: $suite" 'Identifier: Packages' | sed -n 1p)
  if [[ -z "$site" && -z "${1:-}" ]]; then
    echo "apt has no index of $suite on this machine (has apt-get update run?)" >&2
    return 1
  fi
  echo "$site"
}

# apt_sources <archive> <suite>...: apt's one-line source of each suite,
# component main. Where a suite's Release file names a Valid-Until that has
# passed, as on an archive snapshot that is not kept up to date, apt would
# refuse it; its line then carries [check-valid-until=no], the option users
# of archive snapshots read such a suite with, for that suite alone, and a
# note on standard error says so. A Release file that cannot be fetched is
# left to apt to report.
apt_sources() {
  local archive=$1 suite release valid_until
  shift
  release=$(mktemp)
  for suite in "$@"; do
    valid_until=
    if /usr/lib/apt/apt-helper download-file "$archive/dists/$suite/Release" "$release" >/dev/null 2>&1; then
      valid_until=$(sed -n 's/^Valid-Until: //p' "$release")
    fi
    if [[ -n "$valid_until" ]] && (($(date -d "$valid_until" +%s) < EPOCHSECONDS)); then
      echo "(the $suite Release file of $archive expired on $valid_until: apt reads that suite with check-valid-until=no)" >&2
      echo "deb [check-valid-until=no] $archive $suite main"
    else
      echo "deb $archive $suite main"
    fi
  done
  rm -f "$release"
}

# expired <archive> <suite>: whether apt reads the suite with its Valid-Until
# unchecked.
expired() { grep -q 'check-valid-until=no' < <(apt_sources "$1" "$2" 2>/dev/null); }

fresh_root_shell() {
  chroot "$FRESH_ROOT" /usr/bin/env -i --chdir=/root HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
    TERM="${TERM:-dumb}" LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "$1"
}
