#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/check_pipes.sh on a table of scripts: it reports each pipe into a
# reader that may stop early, and passes the shapes that read to the end.
#   bash check_pipes_test.sh <source directory>
# shellcheck disable=SC2016 # the cases are script text
set -euo pipefail
check=$1/scripts/check_pipes.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

stopping=(
  'if dpkg-architecture -L | grep -qx -- "$word"; then :; fi'
  'readelf -n "$o" | grep -Fq IBT || die'
  'x=$(producer | grep --quiet x)'
  'producer | grep -m1 x'
  'producer | grep --max-count=1 x'
  'producer | grep -l x'
  'producer | grep x >/dev/null'
  'producer |& grep -q x'
  'key=$(gpg --list-keys | awk -F: '\''$1 == "fpr" { print $10; exit }'\'')'
  'producer | awk '\''/a/ || /b/ { exit }'\'''
  'site=$(producer | head -n 1)'
  'producer | head'
  'producer | sed 1q'
  'producer | sed -n '\''/x/{p;q}'\'''
  'producer | read -r first'
  'producer | IFS= read -r first'
  $'producer |\n  grep -q x'
  $'producer | grep \\\n  -q x'
)
reading_to_the_end=(
  'if grep -qx -- "$word" < <(dpkg-architecture -L); then :; fi'
  'grep -q x <<<"$output"'
  'grep -q x file || producer'
  'producer || grep -q x file'
  'n=$(producer | grep -c x)'
  'producer | grep -v x'
  'producer | grep -E '\''a|b'\'''
  'producer | grep -Fxf list'
  'producer | sed -n 1p'
  'producer | sed '\''s/quick/slow/'\'''
  'producer | awk '\''{ print $NF }'\'''
  'producer | tail -n 1'
  'producer | headline'
  'producer | while read -r line; do :; done'
  'head -n 2 file | sort'
  '# producer | grep -q x, in a comment'
)

try() {
  printf '%s\n' "$1" >"$scratch/case.sh"
  bash "$check" "$scratch/case.sh" >"$scratch/out" 2>&1
}
for case in "${stopping[@]}"; do
  try "$case" && fail "passed: $case"
done
for case in "${reading_to_the_end[@]}"; do
  try "$case" || fail "reported: $case ($(cat "$scratch/out"))"
done
# The report names the line the pipeline begins on.
printf '%s\n' 'echo one' 'producer |' '  grep -q x' >"$scratch/case.sh"
grep -q "^$scratch/case.sh:2: producer | grep -q x" < <(bash "$check" "$scratch/case.sh") ||
  fail "the report does not name line 2"

((failures == 0)) || exit 1
echo "all ${#stopping[@]} stopping readers reported, none of ${#reading_to_the_end[@]} that read to the end"
