#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes a release of the current commit in dist/ (or the directory named),
# for the releases and architectures of .ci/matrix or those named:
#   bash scripts/release.sh [output directory] [release...] [architecture...]
#   EZO_RELEASE_KEY    the fingerprint of the OpenPGP key to sign with, from
#                      GnuPG's keyring (GNUPGHOME); without it a throwaway key
#                      signs, made for this run, and the release is for testing
#   RELEASE_BUILD_DIR  where the static builds are made (default build-release)
# What it holds:
#  - ezo-<version>.tar.gz, the source (scripts/source_tarball.sh; without
#    debian/, which the Debian source package brings);
#  - debian/, a signed apt repository made with reprepro: a suite for each
#    Debian release, component main, each architecture and source, holding
#    the packages scripts/debian.sh built and checked for this commit (it
#    runs first when build-debian/ holds no such build);
#  - ezo-<version>-linux-<arch>.tar.gz for each architecture: ezo linked
#    statically (where the toolchain cannot link a static PIE, all but the C
#    library), the manual page, the completions, the README and LICENSE,
#    under ezo-<version>-linux-<arch>/ as `cmake --install` lays them out for
#    /usr/local, owned by root and readable by all;
#  - ezo-archive-keyring.gpg, the public key that signs, for apt's signed-by;
#  - SHA256SUMS of every file but the key and the repository's Release files
#    (the fingerprint vouches for the one, InRelease for the others), and
#    SHA256SUMS.asc, its detached signature.
# Everything but the signatures comes out the same bytes from the same commit.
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
[[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
  echo "(the worktree has uncommitted changes; the release is of commit ${commit:0:7} only)"
bash scripts/setup.sh --only reprepro gnupg dpkg-dev
rm -rf "$dist" "$work"
mkdir -p "$dist" "$logs"

# The key. A throwaway one lives in a GnuPG home of this run's own.
key=${EZO_RELEASE_KEY:-}
if [[ -z "$key" ]]; then
  GNUPGHOME=$(mktemp -d)
  export GNUPGHOME
  trap 'gpgconf --kill all; rm -rf "$GNUPGHOME"' EXIT
  quietly "$logs/key.log" "no EZO_RELEASE_KEY: making a throwaway signing key" \
    gpg --batch --passphrase '' --quick-generate-key "ezo release for testing only (throwaway key)" ed25519 sign 7d
  key=$(awk -F: '$1 == "fpr" { print $10; exit }' < <(gpg --list-keys --with-colons 2>/dev/null))
  echo "THIS RELEASE IS SIGNED FOR TESTING ONLY, with a throwaway key made now ($key)"
fi
gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 || {
  echo "release.sh: no secret key $key in GnuPG's keyring${GNUPGHOME:+ ($GNUPGHOME)}" >&2
  exit 1
}

quietly "$logs/source.log" "the source tarball ezo-$version.tar.gz of commit ${commit:0:7}" \
  bash scripts/source_tarball.sh "$dist/ezo-$version.tar.gz"

# The Debian packages: those debian.sh built, checked and recorded for this
# commit, and the source package whose orig tarball is the one above.
wanted="$commit ${releases[*]} ${architectures[*]}"
[[ " ${DEB_BUILD_OPTIONS:-} " != *" nocheck "* ]] || wanted+=" (nocheck)"
if [[ "$(cat build-debian/passed 2>/dev/null)" != "$wanted" ]]; then
  echo "build-debian/ holds no checked build of ${commit:0:7} for ${releases[*]} and ${architectures[*]}: building it"
  bash scripts/debian.sh "${releases[@]}" "${architectures[@]}"
fi
if ! cmp -s "build-debian/source/ezo_$version.orig.tar.gz" "$dist/ezo-$version.tar.gz"; then
  echo "release.sh: the source package in build-debian/ is not of ezo-$version.tar.gz" >&2
  exit 1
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
  [[ "$arch" == "$native" ]] ||
    quietly "$logs/packages-$arch.log" "installing the $arch cross toolchain" bash scripts/cross_packages.sh "$arch"
  quietly "$logs/static-$arch.log" "building the static ezo for $arch" static_build "$arch"
  echo "  $(grep -h 'ezo linkage:' "$logs/static-$arch.log" | sed 's/^-- //')"
  pack "ezo-$version-linux-$arch" "$dist/ezo-$version-linux-$arch.tar.gz"
done

# The apt repository: reprepro's database and configuration stay in the
# build directory; only what apt reads goes to dist/debian. Each
# architecture's ezo; its debug symbols are not published.
repo=$work/repo
mkdir -p "$repo/conf"
for release in "${releases[@]}"; do
  printf '%s\n' "Origin: ezo" "Label: ezo" "Codename: $release" "Architectures: ${architectures[*]} source" \
    "Components: main" "Description: ezo for Debian's $release" "SignWith: $key" ""
done >"$repo/conf/distributions"
fill_repository() {
  local release arch
  for release in "${releases[@]}"; do
    reprepro --basedir "$repo" --outdir "$dist/debian" -C main includedsc "$release" build-debian/source/ezo_*.dsc ||
      return
    for arch in "${architectures[@]}"; do
      reprepro --basedir "$repo" --outdir "$dist/debian" -C main includedeb "$release" \
        build-debian/"$release-$arch"/ezo_*_"$arch".deb || return
    done
  done
  reprepro --basedir "$repo" --outdir "$dist/debian" check
}
quietly "$logs/repository.log" "the apt repository in $(basename "$dist")/debian, signed by $key" fill_repository

gpg --export "$key" >"$dist/ezo-archive-keyring.gpg"
(cd "$dist" && find . -type f ! -name 'SHA256SUMS*' ! -name ezo-archive-keyring.gpg \
   ! -path './debian/dists/*/Release' ! -path './debian/dists/*/InRelease' ! -path './debian/dists/*/Release.gpg' |
   sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)
gpg --batch --yes --armor --local-user "$key" --detach-sign --output "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS"

echo "release.sh: ezo $version (commit ${commit:0:7}) in $dist, signed by $key:"
(cd "$dist" && find . -maxdepth 1 -type f | sed 's|^\./|  |' | LC_ALL=C sort)
echo "  debian/ ($(find "$dist/debian/pool" -name '*.deb' | wc -l) packages for ${releases[*]})"
