#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints ezo's version. CMakeLists.txt's project() holds it; the manual
# page's title line and the upstream part of debian/changelog's last entry
# must name the same, or this fails and says where they differ.
#   bash scripts/version.sh [--binary <release>] [source directory]
#   --binary <release>  prints instead the version of the Debian packages
#                       built for that release: debian/changelog's, then
#                       ~deb<N>u1, N its number (from distro-info-data), so
#                       that each release's build sorts below the next's and
#                       below the plain version
set -euo pipefail
release=
if [[ "${1:-}" == --binary ]]; then
  release=${2:?usage: version.sh [--binary <release>] [source directory]}
  shift 2
fi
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
((status == 0)) || exit 1

if [[ -z "$release" ]]; then
  echo "$version"
  exit 0
fi
number=$(awk -F, -v release="$release" '$3 == release { print $1 }' /usr/share/distro-info/debian.csv)
if [[ -z "$number" || -z "${packaged:-}" ]]; then
  echo "version.sh: no binary version for '$release' (a Debian release that distro-info-data knows, and debian/changelog)" >&2
  exit 1
fi
echo "$packaged~deb${number}u1"
