#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the clean chroots that sbuild, autopkgtest and piuparts start from:
# one mmdebstrap tarball (the buildd variant) a release, of the archive this
# machine's apt uses, in ~/.cache/sbuild/<release>-<arch>.tar.gz, where
# sbuild looks for it. A tarball is kept a week, then made afresh. Two runs
# at once take turns: the second finds the first's tarballs.
#   bash scripts/sbuild_chroots.sh <release>...
set -euo pipefail
cd "$(dirname "$0")/.."

(($#)) || { echo "usage: sbuild_chroots.sh <release>..." >&2; exit 2; }
bash scripts/setup.sh --only mmdebstrap uidmap
# mmdebstrap's and sbuild's unshare mode map the user's ids to a range of
# subordinate ones, which a fresh machine has not set aside.
for file in /etc/subuid /etc/subgid; do
  if ! grep -q "^$(id -un):" "$file" 2>/dev/null; then
    echo "$(id -un):100000:65536" >>"$file"
    echo "set aside ids 100000 to 165535 for $(id -un) in $file, for unshare mode"
  fi
done

native=$(dpkg --print-architecture)
archive=$(bash scripts/debian_archive.sh | sed -n 1p)
chroots=${XDG_CACHE_HOME:-$HOME/.cache}/sbuild
logs=build-debian/logs
mkdir -p "$chroots" "$logs"
exec 9>"$chroots/.lock"
flock 9

# apt-utils: a newer release's apt solver, which sbuild copies into the
# chroot to resolve cross build dependencies, cannot run there.
# mmdebstrap takes the output's format from the name's ending: the file it
# writes before the rename must end in .tar.gz too, or it makes a directory.
make_chroot() {
  local release=$1 tarball=$2 sources=$3
  local partial=${tarball%.tar.gz}.partial.tar.gz
  mmdebstrap --mode=unshare --variant=buildd --include=apt-utils "$release" "$partial" "$sources" &&
    mv "$partial" "$tarball"
}
export -f make_chroot
for release in "$@"; do
  tarball=$chroots/$release-$native.tar.gz
  if [[ -z "$(find "$tarball" -mtime -7 2>/dev/null)" ]]; then
    sources=$(bash scripts/archive_sources.sh "$archive" "$release")
    bash scripts/quiet_step.sh "$logs/chroot-$release.log" "making a clean $release chroot from $archive ($tarball)" \
      make_chroot "$release" "$tarball" "$sources"
  fi
done
