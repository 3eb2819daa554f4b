#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks a release that scripts/release.sh made, as its users take it, with
# the tests in tests/release/ (bats): release.bats on this machine (the sums
# and their signature, the static tarballs, the same bytes again), then
# install.bats in a fresh minimal root of each Debian release the release
# holds (scripts/fresh_root.sh), where the README's Install blocks run as
# written. Given a next release (a later version, in the dist/ of the clone
# it was made from), the first Debian release's root upgrades to it.
#   bash scripts/release_check.sh [release directory] [next release directory]
# Logs and scratch files in build-release-check/.
source "$(dirname "$0")/lib.sh"

check=$top/build-release-check
dist=$(realpath "${1:-dist}")
next=${2:+$(realpath "$2")}
next_source=${next:+$(dirname "$next")}
if [[ -n "$next" && ! -f "$next_source/CMakeLists.txt" ]]; then
  echo "release_check.sh: a next release lies in the clone it was made from, as dist/ there" >&2
  exit 2
fi
bash scripts/setup.sh --only bats busybox-static qemu-user-static gpgv python3 mmdebstrap distro-info-data dpkg-dev \
  openssl binutils
rm -rf "$check"
mkdir -p "$check"
build_sample() {
  cmake -S . -B "$check/sample" -DEZO_BUILD_TESTS=OFF && cmake --build "$check/sample" -j"$(nproc)" --target divo-sample
}
quietly "$check/sample.log" "building divo-sample for the checks" build_sample
export EZO_DIST=$dist EZO_CHECK=$check EZO_SAMPLE=$check/sample/divo-sample EZO_NEXT_DIST=$next EZO_NEXT_SOURCE=$next_source

failed=()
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

if ((${#failed[@]})); then
  echo "release_check.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "release_check.sh: the release in $dist passed every check"
