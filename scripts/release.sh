#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes a release of the current commit in dist/ (or the directory named):
# the release published before, with this commit's version added, for the
# releases and architectures of .ci/matrix or those named:
#   bash scripts/release.sh [output directory] [release...] [architecture...]
#   EZO_PUBLISHED      where the release before is published: its address
#                      (https://...), or a copy of it (a directory); "none"
#                      for the first release. Required: a release is the
#                      one before and more, never less
#   EZO_RELEASE_KEY    the fingerprints of the OpenPGP keys to sign with,
#                      from GnuPG's keyring (GNUPGHOME); without it a
#                      throwaway key signs, made for this run, and the
#                      release is for testing
#   EZO_KEYRING_KEYS   the fingerprints of the keys ezo-archive-keyring
#                      holds (default: those that sign); during a change of
#                      key, the old and the next
#   EZO_RELEASE_FOR_TESTING=yes  a release for testing, whose keys the
#                      README need not name
#   RELEASE_BUILD_DIR  where the static builds are made (default build-release)
# What it holds (docs/releasing.md): every file of the release before, as
# published, and
#  - ezo-<version>.tar.gz, the source (scripts/source_tarball.sh; without
#    debian/, which the Debian source package brings);
#  - debian/, the apt repository (scripts/repository.sh): its pool, with
#    ezo for each release and architecture, as scripts/debian.sh built and
#    checked it for this commit (it runs first when build-debian/ holds no
#    such build), and the keyring packages for every release the pool
#    holds (scripts/keyring.sh); its indexes, made again from the whole
#    pool, signed by every key;
#  - ezo-<version>-linux-<arch>.tar.gz for each architecture: ezo linked
#    statically (where the toolchain cannot link a static PIE, all but the C
#    library), the manual page, the completions, the README and LICENSE,
#    under ezo-<version>-linux-<arch>/ as `cmake --install` lays them out for
#    /usr/local, owned by root and readable by all;
#  - ezo-archive-keyring.pgp (and .asc, armored), the keyring's keys,
#    exported minimal;
#  - <file>.asc beside each tarball, and SHA256SUMS of every file but the
#    signatures, the key (its fingerprint vouches for it) and the
#    repository's indexes (InRelease vouches for those), with SHA256SUMS.asc.
# What a release published before holds is kept as it is: a version, a
# package or a tarball is made only where the release before has none (a
# release of a published version adds only what it lacks: the keyring, a
# Debian release, the signatures). Everything but the signatures and the
# Release files' dates comes out the same bytes from the same commit.
source "$(dirname "$0")/lib.sh"

dist=$(realpath -m "${1:-dist}")
(($# == 0)) || shift
read -ra releases <<<"$(matrix releases)"
read -ra architectures <<<"$(matrix architectures)"
named_releases=() named_architectures=()
for word in "$@"; do
  if [[ " ${architectures[*]} " == *" $word "* ]]; then named_architectures+=("$word")
  elif [[ " ${releases[*]} " == *" $word "* ]]; then named_releases+=("$word")
  else echo "release.sh: '$word' is neither a release nor an architecture of .ci/matrix" >&2; exit 2
  fi
done
# Those named, in .ci/matrix's order, as build-debian/passed records them.
((${#named_releases[@]} == 0)) || mapfile -t releases < <(in_order_of "${releases[*]}" "${named_releases[@]}")
((${#named_architectures[@]} == 0)) ||
  mapfile -t architectures < <(in_order_of "${architectures[*]}" "${named_architectures[@]}")
work=$(realpath -m "${RELEASE_BUILD_DIR:-build-release}")
logs=$work/logs
native=$(native_architecture)
version=$(bash scripts/version.sh)
commit=$(git rev-parse HEAD)
published=${EZO_PUBLISHED:-}
[[ -n "$published" ]] || {
  echo "release.sh: name the release published before in EZO_PUBLISHED (its address, or a copy), or 'none' for the first" >&2
  exit 2
}
[[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
  echo "(the worktree has uncommitted changes; the release is of commit ${commit:0:7} only)"
bash scripts/setup.sh --only apt-utils gnupg gpgv curl dpkg-dev
rm -rf "$dist" "$work"
mkdir -p "$dist" "$logs"

# The keys. A throwaway one lives in a GnuPG home of this run's own.
read -ra signers <<<"${EZO_RELEASE_KEY:-}"
testing=${EZO_RELEASE_FOR_TESTING:-}
if ((${#signers[@]} == 0)); then
  GNUPGHOME=$(mktemp -d)
  export GNUPGHOME
  trap 'gpgconf --kill all; rm -rf "$GNUPGHOME"' EXIT
  quietly "$logs/key.log" "no EZO_RELEASE_KEY: making a throwaway signing key" \
    gpg --batch --passphrase '' --quick-generate-key "ezo release for testing only (throwaway key)" ed25519 sign 7d
  signers=("$(awk -F: '$1 == "fpr" { print $10; exit }' < <(gpg --list-keys --with-colons 2>/dev/null))")
  testing=yes
  echo "THIS RELEASE IS SIGNED FOR TESTING ONLY, with a throwaway key made now (${signers[0]})"
fi
read -ra keyring <<<"${EZO_KEYRING_KEYS:-${signers[*]}}"
for key in "${signers[@]}"; do
  gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 ||
    { echo "release.sh: no secret key $key in GnuPG's keyring${GNUPGHOME:+ ($GNUPGHOME)}" >&2; exit 1; }
  [[ " ${keyring[*]} " == *" $key "* ]] ||
    { echo "release.sh: $key signs but is not in EZO_KEYRING_KEYS: users could not verify the release" >&2; exit 1; }
done

# check_keys <fingerprint>...: the keys as apt of every Debian release
# takes them, now and for a while yet (scripts/check_signing_key.sh).
check_keys() {
  if [[ "$testing" == yes ]]; then
    # A throwaway key lives days, not years.
    EZO_KEY_MIN_LIFE=${EZO_KEY_MIN_LIFE:-1 day} bash scripts/check_signing_key.sh "$@"
  else
    bash scripts/check_signing_key.sh "$@"
  fi
}
# stated_in_readme <fingerprint>...: each is among the fingerprints that the
# README's key block compares with, committed apart from the download.
stated_in_readme() {
  local stated key status=0
  stated=$(sed -n "s/^release=.* fingerprints='\([^']*\)'.*/\1/p" README.md)
  for key in "$@"; do
    [[ " $stated " == *" $key "* ]] || { echo "release.sh: README.md's key block does not name $key" >&2; status=1; }
  done
  return "$status"
}
check_keys $(printf '%s\n' "${signers[@]}" "${keyring[@]}" | sort -u)
[[ "$testing" == yes ]] || stated_in_readme "${keyring[@]}"
gpg --export --export-options export-minimal "${keyring[@]}" >"$dist/ezo-archive-keyring.pgp"
gpg --export --export-options export-minimal --armor "${keyring[@]}" >"$dist/ezo-archive-keyring.asc"

# The release before, every file as published, verified against every key
# the maintainer holds.
if [[ "$published" != none ]]; then
  gpg --export >"$work/known-keys.pgp"
  quietly "$logs/published.log" "the release published at $published" \
    bash scripts/fetch_published.sh "$published" "$dist" "$work/known-keys.pgp"
fi
# is_published <file in dist>: the release before holds it.
is_published() { [[ -e "$dist/$1" ]]; }
# keep_or_add <file> <directory>: the file goes in, unless the release
# before holds it; then it must be the same bytes.
keep_or_add() {
  local into=$dist/$2/$(basename "$1")
  if [[ ! -e "$into" ]]; then mkdir -p "$(dirname "$into")" && cp "$1" "$into"
  elif ! cmp -s "$1" "$into"; then echo "release.sh: $2/$(basename "$1") is published already, with other bytes" >&2; return 1
  fi
}

if is_published "ezo-$version.tar.gz"; then
  echo "ezo $version is published: the files of it that the release before holds stay as they are"
else
  quietly "$logs/source.log" "the source tarball ezo-$version.tar.gz of commit ${commit:0:7}" \
    bash scripts/source_tarball.sh "$dist/ezo-$version.tar.gz"
fi

# The Debian packages that the release before lacks: those debian.sh built,
# checked and recorded for this commit (or one with the same source and
# debian/), and the source package whose orig tarball is the one above.
pool=debian/pool/main/e/ezo
missing=()
for release in "${releases[@]}"; do
  for arch in "${architectures[@]}"; do
    is_published "$pool/ezo_$(bash scripts/version.sh --binary "$release")_$arch.deb" || missing+=("$release-$arch")
  done
done
if ((${#missing[@]})); then
  wanted="${releases[*]} ${architectures[*]}"
  [[ " ${DEB_BUILD_OPTIONS:-} " != *" nocheck "* ]] || wanted+=" (nocheck)"
  read -r built built_for < <(cat build-debian/passed 2>/dev/null || echo none)
  if [[ "${built_for:-}" != "$wanted" ]] || ! git diff --quiet "$built" HEAD -- debian 2>/dev/null ||
     ! cmp -s "build-debian/source/ezo_$version.orig.tar.gz" "$dist/ezo-$version.tar.gz"; then
    echo "build-debian/ holds no checked build of ${commit:0:7} for ${releases[*]} and ${architectures[*]}: building it"
    bash scripts/debian.sh "${releases[@]}" "${architectures[@]}"
  fi
  if ! cmp -s "build-debian/source/ezo_$version.orig.tar.gz" "$dist/ezo-$version.tar.gz"; then
    echo "release.sh: the source package in build-debian/ is not of ezo-$version.tar.gz" >&2
    exit 1
  fi
  for file in build-debian/source/ezo_*.dsc build-debian/source/ezo_*.debian.tar.* build-debian/source/ezo_*.orig.tar.gz; do
    keep_or_add "$file" "$pool"
  done
  for build in "${missing[@]}"; do keep_or_add "$(echo build-debian/"$build"/ezo_*_"${build#*-}".deb)" "$pool"; done
  echo "ezo $version's Debian packages added for ${missing[*]}"
fi

# static_build <arch>: ezo from the source tarball (never the worktree),
# installed stripped into the tree its tarball holds.
static_build() {
  local arch=$1 build=$work/$1 stage=$work/stage/ezo-$version-linux-$1 toolchain=()
  [[ "$arch" == "$native" ]] || toolchain=(--toolchain "$top/cmake/toolchain-debian.cmake" -DEZO_ARCH="$arch")
  cmake -S "$work/src/ezo-$version" -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DEZO_BUILD_TESTS=OFF -DEZO_BUILD_SAMPLE=OFF -DEZO_WERROR=ON &&
    cmake --build "$build" -j"$(nproc)" --target ezo &&
    cmake --install "$build" --prefix "$stage" --strip
}
# pack <directory under stage> <tarball>: the same bytes from the same
# files, whatever the umask they were installed under: root's, and readable
# by all.
pack() {
  tar --format=gnu --sort=name --mtime="@$(git log -1 --format=%ct)" --owner=0 --group=0 --numeric-owner \
    --mode=u+rw,go=u-w -C "$work/stage" -cf - "$1" | gzip -9n >"$2"
}
mkdir -p "$work/src"
tar -xzf "$dist/ezo-$version.tar.gz" -C "$work/src"
for arch in "${architectures[@]}"; do
  ! is_published "ezo-$version-linux-$arch.tar.gz" || continue
  [[ "$arch" == "$native" ]] ||
    quietly "$logs/packages-$arch.log" "installing the $arch cross toolchain" bash scripts/cross_packages.sh "$arch"
  quietly "$logs/static-$arch.log" "building the static ezo for $arch" static_build "$arch"
  echo "  $(grep -h 'ezo linkage:' "$logs/static-$arch.log" | sed 's/^-- //')"
  pack "ezo-$version-linux-$arch" "$dist/ezo-$version-linux-$arch.tar.gz"
done

# The keyring packages, for every Debian release the pool holds, of
# keyring/debian/changelog's version: built where the release before has
# none, and where it has, holding the same keys.
keyring_pool=debian/pool/main/e/ezo-archive-keyring
keyring_version=$(dpkg-parsechangelog -l keyring/debian/changelog -S Version)
mapfile -t suites < <({ printf '%s\n' "${releases[@]}"
  find "$dist/debian/pool" -name '*.deb' -printf '%f\n' | sed -n 's/.*~deb\([0-9]*\)u[0-9]*_[^_]*\.deb$/\1/p' |
    sort -u | while read -r number; do awk -F, -v n="$number" '$1 == n { print $3 }' /usr/share/distro-info/debian.csv; done
} | sort -u)
unbuilt=()
for suite in "${suites[@]}"; do
  number=$(awk -F, -v s="$suite" '$3 == s { print $1 }' /usr/share/distro-info/debian.csv)
  deb=$keyring_pool/ezo-archive-keyring_${keyring_version}~deb${number}u1_all.deb
  if ! is_published "$deb"; then unbuilt+=("$suite")
  elif ! dpkg-deb --fsys-tarfile "$dist/$deb" | tar -xO ./usr/share/keyrings/ezo-archive-keyring.pgp |
      cmp -s - "$dist/ezo-archive-keyring.pgp"; then
    echo "release.sh: ezo-archive-keyring $keyring_version is published with other keys than ${keyring[*]}:" \
      "a change of keys is a new entry in keyring/debian/changelog" >&2
    exit 1
  fi
done
if ((${#unbuilt[@]})); then
  bash scripts/keyring.sh "$work/keyring" "$dist/ezo-archive-keyring.pgp" "${unbuilt[@]}"
  for suite in "${unbuilt[@]}"; do
    for file in "$work/keyring/$suite"/*.deb "$work/keyring/$suite"/*.dsc "$work/keyring/$suite"/*.tar.xz; do
      keep_or_add "$file" "$keyring_pool"
    done
  done
fi

quietly "$logs/repository.log" "the apt repository in $(basename "$dist")/debian, signed by ${signers[*]}" \
  bash scripts/repository.sh "$dist/debian" "${signers[@]}"

# sign <file>: <file>.asc, a detached signature by every key.
sign() {
  local key options=()
  for key in "${signers[@]}"; do options+=(--local-user "$key"); done
  gpg --batch --yes --armor --digest-algo SHA512 "${options[@]}" --detach-sign --output "$1.asc" "$1"
}
for tarball in "$dist"/*.tar.gz; do sign "$tarball"; done
(cd "$dist" && find . -type f ! -name 'SHA256SUMS*' ! -name '*.asc' ! -name ezo-archive-keyring.pgp \
   ! -path './debian/dists/*' | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
sign "$dist/SHA256SUMS"

echo "release.sh: ezo $version (commit ${commit:0:7}) in $dist, signed by ${signers[*]}:"
(cd "$dist" && find . -maxdepth 1 -type f | sed 's|^\./|  |' | LC_ALL=C sort)
echo "  debian/ ($(find "$dist/debian/pool" -name '*.deb' | wc -l) packages for $(ls "$dist/debian/dists" | xargs))"
