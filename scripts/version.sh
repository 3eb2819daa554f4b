#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints ezo's version. CMakeLists.txt's project() holds it; the manual
# page's title line and the upstream part of debian/changelog's last entry
# must name the same, or this fails and says where they differ.
#   bash scripts/version.sh [source directory]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

version=$(sed -n 's/^project(ezo VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
if [[ -z "$version" ]]; then
  echo "version.sh: no version in CMakeLists.txt's project()" >&2
  exit 1
fi
status=0
disagrees() {
  echo "version.sh: $1 names version '$2', CMakeLists.txt $version" >&2
  status=1
}
page=$(sed -n 's/^\.TH EZO 1 "[^"]*" "ezo \([^"]*\)".*/\1/p' docs/ezo.1)
[[ "$page" == "$version" ]] || disagrees "docs/ezo.1's .TH line" "$page"
if [[ -f debian/changelog ]]; then
  packaged=$(sed -n '1s/^ezo (\([^)]*\)).*/\1/p' debian/changelog)
  [[ "${packaged%-*}" == "$version" ]] || disagrees "debian/changelog's last entry" "${packaged%-*}"
fi
((status == 0)) && echo "$version"
exit "$status"
