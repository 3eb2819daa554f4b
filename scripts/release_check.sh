#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks a release that scripts/release.sh made, as its users take it, with
# the tests in tests/release/ (bats): signing_key.bats (the rules a signing
# key must meet, on fixture keys, and gpgv and sqv on a few); release.bats on this machine (the sums
# and the signatures, the static tarballs, the same bytes again, and the
# releases made after it: each holds all of the one before), then
# install.bats in a fresh minimal root of each Debian release the release
# holds (scripts/fresh_root.sh), where the README's Install blocks run as
# written; the first Debian release's root upgrades to the first later
# release. Each later release lies in the clone it was made from, as a
# directory there; each was made on top of the one before.
#   bash scripts/release_check.sh [release directory] [later release directory...]
#   EZO_KEY_CHANGE  three of those releases: signed by the old key, by the
#                   old and the next, by the next alone; keychange.bats
#                   runs in a bookworm and a trixie root
#   EZO_TWIN_DIST   the last release made again with the maintainer's
#                   state (the other made from the published one alone)
# Logs and scratch files in build-release-check/.
source "$(dirname "$0")/lib.sh"

check=$top/build-release-check
dist=$(realpath "${1:-dist}")
later=()
for dir in "${@:2}"; do
  later+=("$(realpath "$dir")")
  [[ -f "$(dirname "${later[-1]}")/CMakeLists.txt" ]] ||
    { echo "release_check.sh: a later release lies in the clone it was made from, as a directory there" >&2; exit 2; }
done
next=${later[0]:-}
next_source=${next:+$(dirname "$next")}
bash scripts/setup.sh --only bats curl busybox-static qemu-user-static gnupg gpgv sqv python3 mmdebstrap distro-info-data \
  dpkg-dev openssl binutils
rm -rf "$check"
mkdir -p "$check"
build_sample() {
  cmake -S . -B "$check/sample" -DEZO_BUILD_TESTS=OFF && cmake --build "$check/sample" -j"$(nproc)" --target divo-sample
}
quietly "$check/sample.log" "building divo-sample for the checks" build_sample
# The key change's releases and the twin, as paths the checks in a fresh root can take.
key_change=()
for dir in ${EZO_KEY_CHANGE:-}; do key_change+=("$(realpath "$dir")"); done
EZO_KEY_CHANGE=${key_change[*]} EZO_TWIN_DIST=${EZO_TWIN_DIST:+$(realpath "$EZO_TWIN_DIST")}
export EZO_DIST=$dist EZO_CHECK=$check EZO_SAMPLE=$check/sample/divo-sample EZO_NEXT_DIST=$next EZO_NEXT_SOURCE=$next_source \
  EZO_LATER_DISTS="${later[*]}" EZO_KEY_CHANGE=${EZO_KEY_CHANGE:-} EZO_TWIN_DIST=${EZO_TWIN_DIST:-}

failed=()
echo "== the rules for a signing key"
bats tests/release/signing_key.bats || failed+=(signing_key.bats)
echo "== the release in $dist"
bats tests/release/release.bats || failed+=(release.bats)
# The Debian releases the release holds, in .ci/matrix's order.
earlier=
for release in $(matrix releases); do
  [[ -d "$dist/debian/dists/$release" ]] || continue
  echo "== a fresh $release root: the README's Install blocks${earlier:+, upgrading the $earlier build}"
  bash scripts/fresh_root.sh "$release" "$check/root-$release" \
    env EZO_SUITE="$release" EZO_EARLIER="$earlier" bats tests/release/install.bats || failed+=("install.bats in $release")
  earlier=$release
done

if [[ -n "$EZO_KEY_CHANGE" ]]; then
  for release in bookworm trixie; do
    echo "== a fresh $release root: a change of key across three releases"
    bash scripts/fresh_root.sh "$release" "$check/root-keychange-$release" \
      env EZO_SUITE="$release" bats tests/release/keychange.bats || failed+=("keychange.bats in $release")
  done
fi

if ((${#failed[@]})); then
  echo "release_check.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "release_check.sh: the release in $dist passed every check"
