#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/version.sh prints the version CMake has, and fails, naming the
# place, when the manual page or debian/changelog names another.
#   bash version_test.sh <source directory> <CMake's PROJECT_VERSION>
set -euo pipefail
source_dir=$1 cmake_version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

printed=$(bash "$source_dir/scripts/version.sh" "$source_dir") || fail "version.sh fails on the source tree"
[[ "$printed" == "$cmake_version" ]] || fail "version.sh printed '$printed', CMake has '$cmake_version'"

# A copy of the three places, one of them changed.
copy_with() {
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree/docs" "$scratch/tree/debian"
  cp "$source_dir/CMakeLists.txt" "$scratch/tree/"
  cp "$source_dir/docs/ezo.1" "$scratch/tree/docs/"
  printf 'ezo (%s-1) unstable; urgency=medium\n' "$cmake_version" >"$scratch/tree/debian/changelog"
  sed -i "$2" "$scratch/tree/$1"
}
expect_disagreement() {
  local file=$1 edit=$2 named=$3 err
  copy_with "$file" "$edit"
  if err=$(bash "$source_dir/scripts/version.sh" "$scratch/tree" 2>&1 >/dev/null); then
    fail "version.sh passes with $file changed by '$edit'"
  elif [[ "$err" != *"$named"* ]]; then
    fail "with $file changed, version.sh said: $err"
  fi
}
copy_with CMakeLists.txt ''
bash "$source_dir/scripts/version.sh" "$scratch/tree" >/dev/null || fail "version.sh fails on an unchanged copy"
expect_disagreement docs/ezo.1 "s/\"ezo $cmake_version\"/\"ezo $cmake_version.1\"/" "docs/ezo.1"
expect_disagreement debian/changelog "s/(\(.*\)-1)/(\1.1-1)/" "debian/changelog"
expect_disagreement CMakeLists.txt "s/VERSION $cmake_version /VERSION 9.$cmake_version /" "docs/ezo.1"
# A binary-only rebuild's entry keeps the upstream version.
copy_with debian/changelog "s/-1)/-1~deb12u1) bookworm;/"
bash "$source_dir/scripts/version.sh" "$scratch/tree" >/dev/null || fail "version.sh fails on a rebuild's changelog entry"
# Without debian/, as in a tree without packaging, the other two decide.
copy_with CMakeLists.txt ''
rm -r "$scratch/tree/debian"
bash "$source_dir/scripts/version.sh" "$scratch/tree" >/dev/null || fail "version.sh fails without debian/"

# Each Debian release's packages: a version that sorts above the release
# before's and below the plain one. distro-info-data names the releases; a
# package build has none, and says so.
if [[ -f /usr/share/distro-info/debian.csv ]]; then
  plain=$(sed -n '1s/^ezo (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
  bookworm=$(bash "$source_dir/scripts/version.sh" --binary bookworm "$source_dir") || fail "no version for bookworm"
  trixie=$(bash "$source_dir/scripts/version.sh" --binary trixie "$source_dir") || fail "no version for trixie"
  [[ "$bookworm" == "$plain~deb12u1" ]] || fail "bookworm's packages would be $bookworm"
  if ! dpkg --compare-versions "$bookworm" lt "$trixie" || ! dpkg --compare-versions "$trixie" lt "$plain"; then
    fail "not $bookworm < $trixie < $plain"
  fi
  bash "$source_dir/scripts/version.sh" --binary nosuchrelease "$source_dir" >/dev/null 2>&1 &&
    fail "version.sh gives a version for an unknown release"
else
  echo "version_test: no distro-info-data here; the Debian releases' versions are not checked"
fi

((failures == 0)) && echo "version.sh: every place agrees, and each disagreement is found"
exit $((failures > 0))
