#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets ezo's version to <version> in every file that names it:
# CMakeLists.txt's project(), the manual page's .TH line (with this month),
# and debian/changelog, where dch adds the entry <version>-1 with <message>
# (default "New upstream release.") in the last entry's maintainer's name.
# Commit the change, then make the release (docs/releasing.md).
#   bash scripts/bump_version.sh <version> [message]
# With --keyring, the keyring packages' version goes up by one instead: an
# entry of keyring/debian/changelog, for a change of the keys they hold.
#   bash scripts/bump_version.sh --keyring <message>
source "$(dirname "$0")/lib.sh"

if [[ "${1:-}" == --keyring ]]; then
  bash scripts/setup.sh --only devscripts
  changelog=keyring/debian/changelog
  current=$(dpkg-parsechangelog -l "$changelog" -S Version)
  maintainer=$(dpkg-parsechangelog -l "$changelog" -S Maintainer)
  DEBFULLNAME=${maintainer% <*} DEBEMAIL=${maintainer##*<} DEBEMAIL=${DEBEMAIL%>} \
    dch -c "$changelog" --newversion "$((current + 1))" --distribution unstable --force-distribution \
    "${2:?usage: bump_version.sh --keyring <message>}"
  echo "bump_version.sh: the keyring packages $current -> $((current + 1)) in $changelog"
  exit 0
fi

version=${1:?usage: bump_version.sh <version> [message]}
message=${2:-New upstream release.}
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "bump_version.sh: '$version' is not a version like 1.2.3" >&2; exit 2; }
bash scripts/setup.sh --only devscripts libdistro-info-perl
current=$(bash scripts/version.sh)
dpkg --compare-versions "$version" gt "$current" ||
  { echo "bump_version.sh: $version does not come after $current" >&2; exit 2; }

sed -i "s/^project(ezo VERSION $current /project(ezo VERSION $version /" CMakeLists.txt
sed -i "s/^\.TH EZO 1 \"[^\"]*\" \"ezo $current\"/.TH EZO 1 \"$(LC_ALL=C date -u '+%B %Y')\" \"ezo $version\"/" docs/ezo.1
maintainer=$(dpkg-parsechangelog -S Maintainer)
DEBFULLNAME=${maintainer% <*} DEBEMAIL=${maintainer##*<} DEBEMAIL=${DEBEMAIL%>} \
  dch --newversion "$version-1" --distribution unstable --force-distribution "$message"
bash scripts/version.sh >/dev/null
echo "bump_version.sh: $current -> $version in CMakeLists.txt, docs/ezo.1 and debian/changelog"
