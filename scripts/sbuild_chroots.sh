#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the clean chroots that sbuild, autopkgtest and piuparts start from:
# one mmdebstrap tarball (the buildd variant) a release, of the archive this
# machine's apt uses, in ~/.cache/sbuild/<release>-<arch>.tar.gz, where
# .ci/sbuild.conf looks for it. A tarball is kept a week, then made afresh.
# Two runs at once take turns: the second finds the first's tarballs.
#   bash scripts/sbuild_chroots.sh <release>...
source "$(dirname "$0")/lib.sh"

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

archive=$(debian_archive)
chroots=${XDG_CACHE_HOME:-$HOME/.cache}/sbuild
mkdir -p "$chroots" build-debian/logs
exec 9>"$chroots/.lock"
flock 9

# apt-utils: a newer release's apt solver, which sbuild copies into the
# chroot to resolve cross build dependencies, cannot run there.
# mmdebstrap takes the output's format from the name's ending: the file it
# writes before the rename must end in .tar.gz too, or it makes a directory.
for release in "$@"; do
  tarball=$chroots/$release-$(native_architecture).tar.gz
  [[ -z "$(find "$tarball" -mtime -7 2>/dev/null)" ]] || continue
  partial=${tarball%.tar.gz}.partial.tar.gz
  quietly "build-debian/logs/chroot-$release.log" "making a clean $release chroot from $archive ($tarball)" \
    mmdebstrap --mode=unshare --variant=buildd --include=apt-utils "$release" "$partial" \
    "$(apt_sources "$archive" "$release")"
  mv "$partial" "$tarball"
done
