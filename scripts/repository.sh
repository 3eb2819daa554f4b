#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes the indexes of an apt repository from its pool, and signs them:
#   bash scripts/repository.sh <repository directory> <key fingerprint>...
# The pool, <repository>/pool/main/<letter>/<source>/, is the repository's
# whole state: every file a release ever put there stays, and the indexes
# are made again from all of it. A package's version names its Debian
# release (<version>~deb<N>u1, scripts/version.sh --binary), and so its
# suite; a source package is in each suite holding a build of it. Each
# suite has every architecture of .ci/matrix and of the pool, component
# main, and source. apt-ftparchive writes the Packages and Sources files and
# the Release files (repository/apt-ftparchive.conf); gpg signs each Release
# with every key given: InRelease carries one signature a key, as does
# Release.gpg. No Valid-Until: docs/releasing.md says why.
source "$(dirname "$0")/lib.sh"

(($# >= 2)) || { echo "usage: repository.sh <repository directory> <key fingerprint>..." >&2; exit 2; }
repo=$(realpath "$1")
shift
keys=("$@")
bash scripts/setup.sh --only apt-utils gnupg distro-info-data
lists=$(mktemp -d)
trap 'rm -rf "$lists"' EXIT

# release_of <version>: the Debian release its ~deb<N>u1 names.
release_of() {
  local number
  number=$(sed -n 's/.*~deb\([0-9]*\)u[0-9]*$/\1/p' <<<"$1")
  [[ -n "$number" ]] && awk -F, -v n="$number" '$1 == n { print $3 }' /usr/share/distro-info/debian.csv
}

cd "$repo"
declare -A suites=() architectures=()
for arch in $(matrix architectures); do architectures[$arch]=1; done
mkdir -p "$lists/dists"
while read -r deb; do
  IFS=_ read -r _ version arch <<<"$(basename "$deb" .deb)"
  suite=$(release_of "${version//%3a/:}") ||
    { echo "repository.sh: $deb names no Debian release in its version (<version>~deb<N>u1)" >&2; exit 1; }
  suites[$suite]=1
  [[ "$arch" == all ]] || architectures[$arch]=1
  echo "$deb" >>"$lists/dists/${suite}_debs_$arch"
  # Its source: of the same version, or of that before ~deb<N>u1.
  for dsc in "$(dirname "$deb")/"*_"$version".dsc "$(dirname "$deb")/"*_"${version%~deb*}".dsc; do
    [[ -f "$dsc" ]] && echo "${dsc#./}" >>"$lists/dists/${suite}_main_source"
  done
done < <(find pool -name '*.deb' | LC_ALL=C sort)
((${#suites[@]})) || { echo "repository.sh: no package in $repo/pool" >&2; exit 1; }
read -ra archs <<<"$(printf '%s\n' "${!architectures[@]}" | LC_ALL=C sort | xargs)"

config=$lists/apt-ftparchive.conf
{
  echo "#include \"$top/repository/apt-ftparchive.conf\";"
  echo "Dir { ArchiveDir \"$repo\"; FileListDir \"$lists\"; };"
  for suite in $(printf '%s\n' "${!suites[@]}" | LC_ALL=C sort); do
    touch "$lists/dists/${suite}_debs_all" "$lists/dists/${suite}_main_source"
    for arch in "${archs[@]}"; do
      touch "$lists/dists/${suite}_debs_$arch"
      LC_ALL=C sort -u "$lists/dists/${suite}_debs_"{"$arch",all} >"$lists/dists/${suite}_main_binary-$arch"
    done
    LC_ALL=C sort -u -o "$lists/dists/${suite}_main_source" "$lists/dists/${suite}_main_source"
    echo "Tree \"dists/$suite\" { Sections \"main\"; Architectures \"${archs[*]} source\"; };"
  done
} >"$config"
rm -rf dists
for suite in "${!suites[@]}"; do mkdir -p "dists/$suite/main/source" "${archs[@]/#/dists/$suite/main/binary-}"; done
apt-ftparchive generate "$config"

signers=()
for key in "${keys[@]}"; do signers+=(--local-user "$key"); done
for suite in $(printf '%s\n' "${!suites[@]}" | LC_ALL=C sort); do
  apt-ftparchive -c "$config" -o APT::FTPArchive::Release::Suite="$suite" \
    -o APT::FTPArchive::Release::Codename="$suite" -o APT::FTPArchive::Release::Architectures="${archs[*]}" \
    -o APT::FTPArchive::Release::Description="ezo for Debian's $suite" \
    release "dists/$suite" >"$lists/Release" && mv "$lists/Release" "dists/$suite/Release"
  gpg --batch --yes --digest-algo SHA512 "${signers[@]}" --clearsign -o "dists/$suite/InRelease" "dists/$suite/Release"
  gpg --batch --yes --digest-algo SHA512 "${signers[@]}" --armor --detach-sign -o "dists/$suite/Release.gpg" \
    "dists/$suite/Release"
  echo "dists/$suite: $(grep -c '^Package:' "dists/$suite/main/binary-${archs[0]}/Packages") packages for ${archs[0]}," \
    "$(grep -c '^Package:' "dists/$suite/main/source/Sources") sources, signed by ${keys[*]}"
done
