# SPDX-License-Identifier: Apache-2.0
# What the scripts share; each sources it first:
#   source "$(dirname "$0")/lib.sh"
# It stops at the first failure, moves to the top of the clone, and gives:
#   top                       the clone's top directory
#   quietly <log> <what> <command> [args...]
#                             one line for a step, its output in <log>, shown
#                             when it fails (scripts/quiet_step.sh)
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
