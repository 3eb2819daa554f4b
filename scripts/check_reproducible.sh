#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the Debian package builds reproducibly: builds it again from a
# copy of the same source in another directory, later, under another build
# directory name, and compares the two packages byte for byte. Neither may
# hold the path of the directory it was built in.
#   bash scripts/check_reproducible.sh <the .deb built first> <cmake options it was built with...>
# SOURCE_DATE_EPOCH must be set, as scripts/package.sh sets it.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

die() {
  echo "check_reproducible.sh: FAILED: $*" >&2
  exit 1
}

deb=$(readlink -f "${1:?usage: check_reproducible.sh <deb> <cmake options...>}")
shift
[[ -n "${SOURCE_DATE_EPOCH:-}" ]] || die "SOURCE_DATE_EPOCH is not set"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The tracked files as they are in the work tree, with new modification
# times.
source=$scratch/elsewhere/ezo-source
mkdir -p "$source"
git ls-files -z | tar --null --files-from=- --create --file=- | tar --extract --touch --directory="$source" --file=-
log=$scratch/build.log
again=$source/build-again
echo "building the package again in $again"
{
  cmake -S "$source" -B "$again" "$@" &&
    cmake --build "$again" -j"$(nproc)" --target ezo ezo-man-page ezo-changelog &&
    (cd "$again" && cpack -G DEB)
} >"$log" 2>&1 || { tail -n 40 "$log"; die "the second build failed (log above)"; }
second=$(find "$again" -maxdepth 1 -name 'ezo_*.deb')
[[ -n "$second" ]] || die "the second build made no package"

# Where the build directories could leak in: file names in the objects.
for d in "$deb" "$second"; do
  unpacked=$scratch/unpacked-$(basename "$(dirname "$d")")
  dpkg-deb --extract "$d" "$unpacked"
  for path in "$PWD" "$source"; do
    ! grep -rlaF "$path" "$unpacked" || die "$d holds the build path $path (files above)"
  done
done

if ! cmp "$deb" "$second"; then
  diff <(dpkg-deb --contents "$deb") <(dpkg-deb --contents "$second") || true
  diff -r "$scratch/unpacked-$(basename "$(dirname "$deb")")" "$scratch/unpacked-build-again" || true
  die "$deb and $second differ"
fi
echo "check_reproducible.sh: the package built in $again is byte for byte $deb ($(sha256sum <"$deb" | cut -c1-16)...)"
