#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the RPM that scripts/package.sh builds beside the Debian package: it
# holds the same files with the same modes, and installed into a scratch root
# its ezo prints the usage text.
#   bash scripts/check_rpm.sh <build directory> <the .deb built with it>
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
  echo "check_rpm.sh: FAILED: $*" >&2
  exit 1
}

build=${1:?usage: check_rpm.sh <build directory> <deb>}
deb=${2:?usage: check_rpm.sh <build directory> <deb>}
bash scripts/setup.sh rpm

shopt -s nullglob
rpms=("$build"/ezo-*.rpm)
shopt -u nullglob
((${#rpms[@]} == 1)) || die "expected one ezo .rpm in $build, found ${#rpms[@]}"
rpm=${rpms[0]}

# Files (not directories) and their modes, in both packages.
deb_files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $1, $6}' | sort)
rpm_files=$(rpm -qp --queryformat '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" | awk '$1 !~ /^d/' | sort)
[[ "$rpm_files" == "$deb_files" ]] ||
  die "the RPM and the Debian package hold different files:"$'\n'"$(diff <(echo "$deb_files") <(echo "$rpm_files"))"

# Debian's rpm warns that it is not Debian's package manager; --nodeps
# because the scratch root's rpm database knows no libraries.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
rpm --root "$root" --initdb
rpm --root "$root" -i --nodeps "$rpm" 2>"$root/rpm.err" ||
  die "rpm could not install $rpm into $root: $(cat "$root/rpm.err")"
status=0
"$root/usr/bin/ezo" >"$root/usage.out" || status=$?
[[ $status -eq 0 ]] || die "the ezo installed from the RPM exited with status $status"
cmp -s "$root/usage.out" <(printf 'Usage: ezo <file.yaml>\n') ||
  die "the ezo installed from the RPM printed: $(cat -A "$root/usage.out")"
echo "check_rpm.sh: $rpm holds the same $(wc -l <<<"$rpm_files") files as $deb, and its ezo runs"
