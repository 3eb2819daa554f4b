#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints apt's one-line source of each suite of <archive>, component main:
#   deb <archive> <suite> main
# Where a suite's Release file names a Valid-Until that has passed, as on an
# archive snapshot that is not kept up to date, apt would refuse it; its line
# then carries [check-valid-until=no], the option users of archive snapshots
# read such a suite with, for that suite alone, and a note on standard error
# says so. A Release file that cannot be fetched is left to apt to report.
#   bash scripts/archive_sources.sh <archive> <suite>...
set -euo pipefail

archive=${1:?usage: archive_sources.sh <archive> <suite>...}
shift
release=$(mktemp)
trap 'rm -f "$release"' EXIT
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
