#!/usr/bin/env bats
# SPDX-License-Identifier: Apache-2.0
# The release in $EZO_DIST as users take it, outside a Debian root: its sums
# and their signature, its static tarballs where no C library is, and the
# same bytes again. scripts/release_check.sh runs it.
load release_helpers

@test "SHA256SUMS and its signature verify with the release's key" {
  cd "$EZO_DIST"
  sha256sum --quiet -c SHA256SUMS
  gpgv --keyring ./ezo-archive-keyring.pgp SHA256SUMS.asc SHA256SUMS
}

@test "each tarball's signature verifies with the release's key, and fails with a byte of the tarball flipped" {
  local copy=$EZO_CHECK/tampered-signed tarball
  rm -rf "$copy" && mkdir -p "$copy"
  for tarball in "$EZO_DIST"/*.tar.gz; do
    gpgv --keyring "$EZO_DIST/ezo-archive-keyring.pgp" "$tarball.asc" "$tarball"
    cp "$tarball" "$copy/" && flip_byte "$copy/${tarball##*/}"
    run gpgv --keyring "$EZO_DIST/ezo-archive-keyring.pgp" "$tarball.asc" "$copy/${tarball##*/}"
    ((status != 0)) || { echo "${tarball##*/}.asc verifies with a byte of it flipped"; false; }
  done
}

@test "the key at the repository's root is exported minimal: one self-signature for each user ID and subkey" {
  local packets
  packets=$(gpg --list-packets "$EZO_DIST/ezo-archive-keyring.pgp")
  (($(grep -c '^:signature packet:' <<<"$packets") ==
    $(grep -c '^:user ID packet:' <<<"$packets") + $(grep -c '^:public sub key packet:' <<<"$packets"))) ||
    { echo "$packets" | grep -E '^:(signature|user ID|public)'; false; }
}

# releases: the release and those made after it, in order.
releases() { echo "$EZO_DIST" $EZO_LATER_DISTS; }

# packages_of <release>: suite, package, version and architecture of every
# package its repository holds, a line each.
packages_of() {
  local file
  for file in "$1"/debian/dists/*/main/binary-*/Packages; do
    awk -v suite="$(basename "$(dirname "$(dirname "$(dirname "$file")")")")" \
      '/^Package:/ { p = $2 } /^Version:/ { v = $2 } /^Architecture:/ { a = $2 } /^$/ { print suite, p, v, a }' "$file"
  done | LC_ALL=C sort -u
}

@test "Origin and Label are ezo in every suite of every release, and never change" {
  local dist release
  for dist in $(releases); do
    for release in "$dist"/debian/dists/*/Release; do
      [[ "$(sed -n 's/^Origin: //p' "$release")" == ezo && "$(sed -n 's/^Label: //p' "$release")" == ezo ]] ||
        { echo "$release: $(grep -E '^(Origin|Label):' "$release" | xargs)"; false; }
    done
  done
}

@test "each release holds every file, suite, package and version of the one before" {
  local before=$EZO_DIST dist
  for dist in $EZO_LATER_DISTS; do
    comm -23 <(packages_of "$before") <(packages_of "$dist") | grep . && { echo "gone from $dist"; false; }
    comm -23 <(LC_ALL=C sort "$before/SHA256SUMS") <(LC_ALL=C sort "$dist/SHA256SUMS") | grep . &&
      { echo "gone from $dist, or changed"; false; }
    before=$dist
  done
  true
}

@test "the last release made without the maintainer's state holds what the one made with it holds" {
  [[ -n "${EZO_TWIN_DIST:-}" ]] || skip "no release made twice"
  local last
  last=$(releases | awk '{ print $NF }')
  diff <(packages_of "$EZO_TWIN_DIST") <(packages_of "$last")
  diff "$EZO_TWIN_DIST/SHA256SUMS" "$last/SHA256SUMS"
}

@test "a byte flipped in a tarball fails the sums, one in SHA256SUMS the signature" {
  local copy=$EZO_CHECK/tampered tarball
  tarball=$(cd "$EZO_DIST" && echo ezo-*-linux-"$native".tar.gz)
  rm -rf "$copy" && cp -r "$EZO_DIST" "$copy"
  flip_byte "$copy/$tarball"
  run bash -c "cd '$copy' && sha256sum --quiet -c SHA256SUMS"
  ((status != 0)) || { echo "sha256sum -c passes with a byte of $tarball flipped"; false; }
  cp "$EZO_DIST/$tarball" "$copy/"
  flip_byte "$copy/SHA256SUMS"
  run bash -c "cd '$copy' && gpgv --keyring ./ezo-archive-keyring.pgp SHA256SUMS.asc SHA256SUMS"
  ((status != 0)) || { echo "the signature verifies with a byte of SHA256SUMS flipped"; false; }
}

# static_root <arch> <root>: a static busybox, the tarball unpacked, and for
# another architecture its emulator, a static program too.
static_root() {
  local arch=$1 root=$2
  rm -rf "$root" && mkdir -p "$root/bin" "$root/var/run" "$root/srv/shop" "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  tar -xzf "$EZO_DIST"/ezo-*-linux-"$arch".tar.gz -C "$root" && mv "$root"/ezo-*-linux-"$arch" "$root/ezo"
  [[ "$arch" == "$native" ]] || cp "$(emulator_of "$arch")" "$root/bin/"
}

emulator_of() { command -v "qemu-$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_CPU | sed 's/^i686$/i386/; s/^powerpc64le$/ppc64le/')-static"; }

# in_static_root <arch> <root> [ezo arguments...]: ezo, run in the root from
# /srv/shop, through the emulator where it needs one.
in_static_root() {
  local arch=$1 root=$2 emulator=()
  shift 2
  [[ "$arch" == "$native" ]] || emulator=("/bin/$(basename "$(emulator_of "$arch")")")
  chroot "$root" /bin/busybox env -i PWD=/srv/shop /bin/busybox sh -c 'cd /srv/shop && exec "$@"' \
    sh "${emulator[@]}" /ezo/bin/ezo "$@"
}

# runs_in <arch> <root>: the usage text with status 0, and ezo begin answered
# by divo-sample with status 0.
runs_in() {
  local arch=$1 root=$2 out status=0
  out=$(in_static_root "$arch" "$root") || status=$?
  [[ "$out" == "Usage: ezo <file.yaml>" && $status -eq 0 ]] || { echo "$arch: ezo printed '$out', status $status"; return 1; }
  start_sample "$root/var/run/divo.sock" || return
  out=$(in_static_root "$arch" "$root" begin shop 2>&1) || status=$?
  stop_sample
  [[ $status -eq 0 && "$out" == *"/srv/shop"* ]] || { echo "$arch: ezo begin shop printed '$out', status $status"; return 1; }
}

@test "each static tarball runs where no C library is (armhf's, which needs it, with Debian's libc6 alone)" {
  local arch root found suite
  for arch in $(architectures_of "$EZO_DIST"); do
    root=$EZO_CHECK/static-$arch
    static_root "$arch" "$root"
    found=$(find "$root" \( -name 'libc.so*' -o -name 'ld-linux*' -o -name 'ld64.so*' \) -print -quit)
    [[ -z "$found" ]] || { echo "$arch: a C library is in the root: $found"; false; }
    if grep -q '^ *INTERP\b' < <(readelf -lW "$root/ezo/bin/ezo"); then
      run in_static_root "$arch" "$root"
      ((status != 0)) || { echo "$arch: ezo loads the C library, yet ran without one"; false; }
      # Taken from the archive, not through dpkg: this machine need not
      # have the architecture as a foreign one.
      suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
      rm -rf "$EZO_CHECK/libc6-$arch"
      mmdebstrap --quiet --variant=extract --architectures="$arch" --include=libc6 "$suite" \
        "$EZO_CHECK/libc6-$arch" "deb $(debian_archive) $suite main"
      cp -a "$EZO_CHECK/libc6-$arch/." "$root"
    fi
    runs_in "$arch" "$root"
  done
}

@test "release.sh again, at another build path and under umask 077, gives the same bytes but for the signatures" {
  local again=$EZO_CHECK/again file differ=0 releases architectures
  mapfile -t releases < <(find "$EZO_DIST/debian/dists" -mindepth 1 -maxdepth 1 -printf '%f\n')
  mapfile -t architectures < <(architectures_of "$EZO_DIST")
  # With the same keys, which the keyring package holds.
  (umask 077 && EZO_PUBLISHED=none RELEASE_BUILD_DIR="$EZO_CHECK/again-build" \
     bash scripts/release.sh "$again" "${releases[@]}" "${architectures[@]}") >"$EZO_CHECK/release-again.log" 2>&1 ||
    { tail -n 20 "$EZO_CHECK/release-again.log"; false; }
  diff <(cd "$EZO_DIST" && find . -type f | LC_ALL=C sort) <(cd "$again" && find . -type f | LC_ALL=C sort)
  while read -r file; do
    case $file in
      # The signatures are new; apt-ftparchive dates the Release files by the clock.
      *.asc | debian/dists/*/InRelease | debian/dists/*/Release.gpg) ;;
      debian/dists/*/Release)
        diff -q <(grep -v '^Date:' "$EZO_DIST/$file") <(grep -v '^Date:' "$again/$file") >/dev/null ||
          { echo "$file differs beyond its Date"; differ=1; } ;;
      *) cmp -s "$EZO_DIST/$file" "$again/$file" || { echo "$file differs"; differ=1; } ;;
    esac
  done < <(cd "$EZO_DIST" && find . -type f | sed 's|^\./||')
  ((differ == 0))
}
