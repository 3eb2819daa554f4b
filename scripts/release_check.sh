#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks a release that scripts/release.sh made, as its users would take it:
#  - SHA256SUMS and its signature verify with the release's key; a byte
#    flipped in a tarball fails the sums, and one in SHA256SUMS the signature;
#  - each static tarball runs in a root that holds no C library, only a
#    static busybox and the tarball (arm64 and armhf under qemu-user): the
#    usage text, and ezo begin against divo-sample. armhf's ezo needs the C
#    library: it must fail to start there, and run once Debian's libc6 is
#    unpacked into the root;
#  - in fresh minimal bookworm, trixie and forky roots (scripts/fresh_root.sh), apt
#    takes ezo from the repository, served over HTTP on 127.0.0.1 in a
#    network of the root's own and named in a deb822 .sources file with
#    Signed-By: the update verifies the signature, the install gives the
#    version built for that release, ezo prints what the release's static
#    ezo prints against divo-sample, with the same statuses, and a purge
#    leaves no file of the package;
#  - bookworm: a byte changed in InRelease fails apt-get update, and one
#    changed in the package fails apt-get install;
#  - each later release: with the build for the release before installed and
#    its own suite named, apt-get upgrade moves to its build;
#  - release.sh run again at another build path gives the same bytes, but for
#    the signatures, the key (a throwaway one is new each run) and the
#    Release files' Date, which reprepro takes from the clock.
# One line a step; logs in build-release-check/logs/.
#   bash scripts/release_check.sh [release directory]   (default dist)
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."

check=$PWD/build-release-check
logs=$check/logs
sample=$check/sample/divo-sample
version=$(bash scripts/version.sh)
native=$(dpkg --print-architecture)
releases=(bookworm trixie forky)

# --- Helpers.

# flip_byte <file>: the byte in the middle of the file, inverted.
flip_byte() {
  local offset=$(($(stat -c %s "$1") / 2)) byte
  byte=$(od -An -tu1 -j "$offset" -N1 "$1" | tr -d ' ')
  printf '%b' "\\$(printf %03o $((255 - byte)))" | dd of="$1" bs=1 seek="$offset" conv=notrunc status=none
}

# start_sample <socket>: divo-sample without pauses, once its socket is there.
start_sample() {
  rm -f "$1"
  "$sample" --pause=0 "$1" >/dev/null 2>&1 &
  sample_pid=$!
  local _
  for _ in $(seq 100); do
    [[ -S "$1" ]] && return 0
    sleep 0.05
  done
  echo "divo-sample did not start on $1"
  return 1
}
stop_sample() {
  kill "$sample_pid" 2>/dev/null || true
  wait "$sample_pid" 2>/dev/null || true
}

binary_version_of() { bash scripts/version.sh --binary "$1"; }

# --- The sums and their signature.

sums_verify() {
  (cd "$1" && sha256sum --quiet -c SHA256SUMS && gpgv --keyring ./ezo-archive-keyring.gpg SHA256SUMS.asc SHA256SUMS)
}

flipped_bytes_refused() {
  local copy=$check/tampered
  rm -rf "$copy"
  cp -r "$dist" "$copy"
  flip_byte "$copy/ezo-$version-linux-$native.tar.gz"
  if (cd "$copy" && sha256sum --quiet -c SHA256SUMS); then
    echo "FAILED: sha256sum -c passes with a byte of a tarball flipped"
    return 1
  fi
  cp "$dist/ezo-$version-linux-$native.tar.gz" "$copy/"
  flip_byte "$copy/SHA256SUMS"
  if (cd "$copy" && gpgv --keyring ./ezo-archive-keyring.gpg SHA256SUMS.asc SHA256SUMS); then
    echo "FAILED: the signature verifies with a byte of SHA256SUMS flipped"
    return 1
  fi
  echo "a byte flipped in a tarball fails sha256sum -c; one in SHA256SUMS fails gpgv"
}

# --- The versions: each Debian release's build sorts above the one before
# and below the plain version, as the repository holds them.

versions_in_order() {
  local plain release version before='' held wanted=()
  plain=$(dpkg-parsechangelog -S Version)
  for release in $releases_list; do
    version=$(binary_version_of "$release")
    if [[ -n "$before" ]] && ! dpkg --compare-versions "$before" lt "$version"; then
      echo "FAILED: not $before < $version"
      return 1
    fi
    before=$version
    wanted+=("ezo_${version}_amd64.deb")
  done
  if ! dpkg --compare-versions "$before" lt "$plain"; then
    echo "FAILED: not $before < $plain"
    return 1
  fi
  echo "$(for release in $releases_list; do printf '%s < ' "$(binary_version_of "$release")"; done)$plain"
  held=$(find "$dist/debian/pool" -name 'ezo_*.deb' -printf '%f\n' | LC_ALL=C sort | xargs)
  echo "the repository holds: $held"
  for version in "${wanted[@]}"; do
    [[ " $held " == *" $version "* ]] || { echo "FAILED: the repository lacks $version"; return 1; }
  done
}

# --- The static tarballs, where no C library is.

emulator_of() {
  case $1 in
    "$native") ;;
    arm64) echo qemu-aarch64-static ;;
    armhf) echo qemu-arm-static ;;
    *) echo "release_check.sh: no emulator for $1" >&2; return 1 ;;
  esac
}

# static_root <arch> <root>: a static busybox, the tarball unpacked, and for
# another architecture the emulator, a static program too.
static_root() {
  local arch=$1 root=$2 emulator
  emulator=$(emulator_of "$arch")
  rm -rf "$root"
  mkdir -p "$root/bin" "$root/var/run" "$root/srv/shop" "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  tar -xzf "$dist/ezo-$version-linux-$arch.tar.gz" -C "$root"
  mv "$root/ezo-$version-linux-$arch" "$root/ezo"
  [[ -z "$emulator" ]] || cp "$(command -v "$emulator")" "$root/bin/"
}

no_c_library_in() {
  local found
  found=$(find "$1" \( -name 'libc.so*' -o -name 'ld-linux*' -o -name 'libc-*.so' \) -print -quit)
  [[ -z "$found" ]] || { echo "FAILED: a C library is in $1: $found"; return 1; }
}

# in_static_root <arch> <root> [ezo arguments...]: ezo, run in the root from
# /srv/shop, through the emulator where it needs one.
in_static_root() {
  local arch=$1 root=$2 emulator
  shift 2
  emulator=$(emulator_of "$arch")
  chroot "$root" /bin/busybox env -i PWD=/srv/shop /bin/busybox sh -c 'cd /srv/shop && exec "$@"' \
    sh ${emulator:+"/bin/$emulator"} /ezo/bin/ezo "$@"
}

# runs_in <arch> <root>: the usage text with status 0, and ezo begin answered
# by divo-sample with status 0.
runs_in() {
  local arch=$1 root=$2 out status=0
  out=$(in_static_root "$arch" "$root") || status=$?
  if [[ "$out" != "Usage: ezo <file.yaml>" || $status -ne 0 ]]; then
    echo "FAILED: ezo printed '$out', status $status"
    return 1
  fi
  start_sample "$root/var/run/divo.sock" || return 1
  status=0
  out=$(in_static_root "$arch" "$root" begin shop 2>&1) || status=$?
  stop_sample
  sed 's/^/    /' <<<"$out"
  if [[ $status -ne 0 || "$out" != *"/srv/shop"* ]]; then
    echo "FAILED: ezo begin shop: status $status"
    return 1
  fi
  echo "ezo for $arch: the usage text and ezo begin, each with status 0"
}

static_tarball_runs() {
  local arch=$1 root=$check/static-$1
  static_root "$arch" "$root"
  no_c_library_in "$root"
  runs_in "$arch" "$root"
}

# armhf's ezo keeps the C library shared: without one it cannot start.
armhf_runs_with_the_c_library() {
  local root=$check/static-armhf status=0
  static_root armhf "$root"
  no_c_library_in "$root"
  in_static_root armhf "$root" >/dev/null 2>&1 || status=$?
  if ((status == 0)); then
    echo "FAILED: the armhf ezo ran without a C library: test it as the others"
    return 1
  fi
  echo "without a C library the armhf ezo does not start (status $status)"
  mkdir -p "$check/debs"
  (cd "$check/debs" && apt-get download libc6:armhf)
  local deb
  deb=$(echo "$check"/debs/libc6_*_armhf.deb)
  dpkg-deb --extract "$deb" "$root"
  echo "with $(basename "$deb") unpacked:"
  runs_in armhf "$root"
}

# --- apt, in a fresh Debian root ($FRESH_ROOT), whose network holds only
# the loopback; run by scripts/fresh_root.sh.

in_root() { fresh_root_shell "export DEBIAN_FRONTEND=noninteractive; $1"; }

# serve <directory>: an HTTP server on 127.0.0.1:8000 for the rest of the run.
serve() {
  python3 -m http.server --bind 127.0.0.1 --directory "$1" 8000 >"$logs/apt-$suite-http.log" 2>&1 &
  local _
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && return 0
    sleep 0.05
  done
  echo "FAILED: the HTTP server did not start"
  return 1
}

# use_repository <directory served> <suite>: apt's sources name the
# repository there and no other, and apt forgets what it fetched before.
use_repository() {
  printf '%s\n' "Types: deb" "URIs: http://127.0.0.1:8000/$1/debian" "Suites: $2" "Components: main" \
    "Signed-By: /usr/share/keyrings/ezo-archive-keyring.gpg" >"$FRESH_ROOT/etc/apt/sources.list.d/ezo.sources"
  in_root 'rm -rf /var/lib/apt/lists/* && apt-get clean'
}

installed_version() {
  in_root "dpkg-query -W -f='\${Status} \${Version}' ezo 2>/dev/null" | sed -n 's/^install ok installed //p'
}

# refused <what> <command in the root> <apt's reason>: the command must
# fail, for that reason.
refused() {
  local out
  if out=$(in_root "$2" 2>&1); then
    echo "FAILED: $1 succeeded"
    return 1
  fi
  echo "$out" >>"$logs/apt-$suite-refused.log"
  if ! grep -q -- "$3" <<<"$out"; then
    echo "FAILED: $1 failed, but not for '$3':"
    grep -E '^(E|W):' <<<"$out" | sed 's/^/    /'
    return 1
  fi
  echo "$1: refused ($(grep -m1 -o -- "$3.*" <<<"$out"))"
}

tampered_repository_refused() {
  local served=$1 deb
  cp -r "$dist" "$served/changed-release"
  sed -i '0,/^Origin: ezo$/s//Origin: ezp/' "$served/changed-release/debian/dists/$suite/InRelease"
  use_repository changed-release "$suite"
  refused "apt-get update with a byte of InRelease changed" 'apt-get update' 'signatures were invalid: BADSIG' || return 1

  cp -r "$dist" "$served/changed-package"
  deb=$(find "$served/changed-package/debian/pool" -name "ezo_$(binary_version_of "$suite")_$native.deb")
  flip_byte "$deb"
  use_repository changed-package "$suite"
  in_root 'apt-get update' >>"$logs/apt-$suite-refused.log" 2>&1
  refused "apt-get install with a byte of the package changed" 'apt-get install -y ezo' 'Hash Sum mismatch' || return 1
  [[ -z "$(installed_version)" ]] || { echo "FAILED: ezo was installed from the changed package"; return 1; }
}

# session <ezo in the root>: what ezo prints against a fresh divo-sample,
# from /srv/shop, with each run's status.
session() {
  start_sample "$FRESH_ROOT/run/divo.sock" || return 1
  local words
  for words in "" "begin shop" "site.yaml" "end shop" "end nightly"; do
    echo "\$ ezo $words"
    in_root "cd /srv/shop && $1 $words; echo \"exit status: \$?\"" 2>&1
  done
  stop_sample
}

runs_as_the_release_does() {
  local out=$logs/apt-$suite
  mkdir -p "$FRESH_ROOT/srv/shop" "$FRESH_ROOT/opt/release"
  cp sample/site.yaml "$FRESH_ROOT/srv/shop/"
  tar -xzf "$dist/ezo-$version-linux-$native.tar.gz" -C "$FRESH_ROOT/opt/release" --strip-components=2 \
    "ezo-$version-linux-$native/bin/ezo"
  session /usr/bin/ezo >"$out-installed.out"
  session /opt/release/ezo >"$out-static.out"
  sed 's/^/    /' "$out-installed.out"
  if ! cmp -s "$out-installed.out" "$out-static.out"; then
    echo "FAILED: the installed ezo prints otherwise than the release's static one:"
    diff "$out-static.out" "$out-installed.out" | head -n 20
    return 1
  fi
  if [[ "$(sed -n 's/^exit status: //p' "$out-installed.out" | xargs)" != "0 0 0 0 1" ]]; then
    echo "FAILED: the statuses are not 0 0 0 0 1"
    return 1
  fi
  echo "the installed ezo prints what the release's static ezo prints, with statuses 0 0 0 0 1"
}

purge_leaves_nothing() {
  local files path left=()
  files=$(in_root 'dpkg -L ezo')
  in_root 'apt-get purge -y ezo' >"$logs/apt-$suite-purge.log" 2>&1
  while read -r path; do
    [[ -e "$FRESH_ROOT$path" && ! -d "$FRESH_ROOT$path" ]] && left+=("$path")
  done <<<"$files"
  [[ -e "$FRESH_ROOT/usr/share/doc/ezo" ]] && left+=(/usr/share/doc/ezo)
  in_root 'dpkg-query -W ezo' >/dev/null 2>&1 && left+=("dpkg's record of ezo")
  if ((${#left[@]})); then
    echo "FAILED: the purge left ${left[*]}"
    return 1
  fi
  echo "apt-get purge ezo left none of the package's $(wc -l <<<"$files") paths"
}

installs_runs_and_purges() {
  local expected
  expected=$(binary_version_of "$suite")
  use_repository release "$suite"
  in_root 'apt-get update' >"$logs/apt-$suite-install.log" 2>&1
  in_root 'apt-get install -y ezo' >>"$logs/apt-$suite-install.log" 2>&1 ||
    { tail -n 20 "$logs/apt-$suite-install.log"; return 1; }
  if [[ "$(installed_version)" != "$expected" ]]; then
    echo "FAILED: apt installed ezo '$(installed_version)', not $expected"
    return 1
  fi
  echo "apt-get update verified the repository; apt-get install gave ezo $expected"
  runs_as_the_release_does
  purge_leaves_nothing
}

# The build for the release before <suite> installed, then <suite> named:
# apt-get upgrade takes <suite>'s build.
earlier_build_upgrades() {
  local earlier=$1 before after
  use_repository release "$earlier"
  in_root 'apt-get update && apt-get install -y ezo' >"$logs/apt-$suite-upgrade.log" 2>&1
  before=$(installed_version)
  use_repository release "$suite"
  in_root 'apt-get update && apt-get upgrade -y' >>"$logs/apt-$suite-upgrade.log" 2>&1
  after=$(installed_version)
  echo "with the $earlier build ($before) installed and $suite named, apt-get upgrade gave $after"
  [[ "$before" == "$(binary_version_of "$earlier")" && "$after" == "$(binary_version_of "$suite")" ]]
}

apt_checks() {
  suite=$1
  local earlier=${2:-}
  local served=$check/served-$suite
  rm -rf "$served"
  mkdir -p "$served"
  cp -r "$dist" "$served/release"
  serve "$served"
  # The root's Debian archive is out of reach here: ezo comes from the
  # release, what it depends on from what a minimal root holds.
  mkdir -p "$FRESH_ROOT/etc/apt/out-of-reach"
  find "$FRESH_ROOT/etc/apt" -maxdepth 2 \( -name sources.list -o -name '*.sources' -o -name '*.list' \) \
    ! -path '*/out-of-reach/*' -exec mv -t "$FRESH_ROOT/etc/apt/out-of-reach" {} +
  cp "$dist/ezo-archive-keyring.gpg" "$FRESH_ROOT/usr/share/keyrings/"
  if [[ $suite == bookworm ]]; then tampered_repository_refused "$served"; fi
  installs_runs_and_purges
  if [[ -n "$earlier" ]]; then earlier_build_upgrades "$earlier"; fi
  # The root's downloads are kept for the next root: not ezo's own.
  in_root 'apt-get clean'
}

# --- The same bytes again.

same_again() {
  local again=$check/again file differ=0
  RELEASE_BUILD_DIR=$check/again-build bash scripts/release.sh "$again" >"$logs/release-again.log" 2>&1 ||
    { tail -n 20 "$logs/release-again.log"; return 1; }
  if ! diff <(cd "$dist" && find . -type f | LC_ALL=C sort) <(cd "$again" && find . -type f | LC_ALL=C sort); then
    echo "FAILED: the two releases hold other files"
    return 1
  fi
  while read -r file; do
    case $file in
      SHA256SUMS.asc | ezo-archive-keyring.gpg | debian/dists/*/InRelease | debian/dists/*/Release.gpg) ;;
      debian/dists/*/Release)
        diff -q <(grep -v '^Date:' "$dist/$file") <(grep -v '^Date:' "$again/$file") >/dev/null ||
          { echo "$file differs beyond its Date"; differ=1; } ;;
      *) cmp -s "$dist/$file" "$again/$file" || { echo "$file differs"; differ=1; } ;;
    esac
  done < <(cd "$dist" && find . -type f | sed 's|^\./||')
  ((differ == 0)) && echo "the same bytes: $(cd "$dist" && find . -type f | wc -l) files"
  return "$differ"
}

# --- The run.

if [[ "${1:-}" == --in-root ]]; then
  dist=$3
  apt_checks "$2" "${4:-}"
  exit
fi

dist=$(realpath "${1:-dist}")
failed=()
step() { bash scripts/quiet_step.sh "$logs/$1.log" "${@:2}"; }
checked() { step "$@" || failed+=("$1"); }
export -f binary_version_of versions_in_order flip_byte start_sample stop_sample sums_verify flipped_bytes_refused emulator_of static_root \
  no_c_library_in in_static_root runs_in static_tarball_runs armhf_runs_with_the_c_library same_again
export dist check logs sample version native releases_list="${releases[*]}"
rm -rf "$check"
mkdir -p "$logs"
bash scripts/setup.sh --only busybox-static qemu-user-static gpgv python3 mmdebstrap distro-info-data dpkg-dev

checked sums "SHA256SUMS and SHA256SUMS.asc verify with the release's key" sums_verify "$dist"
checked sums-changed "a flipped byte fails the sums or their signature" flipped_bytes_refused
checked versions "each release's build sorts above the one before, all below the plain version" versions_in_order
step sample "building divo-sample for the checks" bash -c \
  "cmake -S . -B '$check/sample' -DEZO_BUILD_TESTS=OFF && cmake --build '$check/sample' -j$(nproc) --target divo-sample"
for arch in amd64 arm64; do
  checked "static-$arch" "the $arch tarball: ezo runs in a root with no C library, only busybox" \
    static_tarball_runs "$arch"
done
checked static-armhf "the armhf tarball: ezo needs the C library, and runs with Debian's libc6 unpacked" \
  armhf_runs_with_the_c_library
checked apt-bookworm "apt in a fresh bookworm root: a changed InRelease and package refused; install, run, purge" \
  bash scripts/fresh_root.sh --private-network bookworm "$check/root-bookworm" \
  bash scripts/release_check.sh --in-root bookworm "$dist"
earlier=bookworm
for release in "${releases[@]:1}"; do
  checked "apt-$release" "apt in a fresh $release root: install, run, purge; the $earlier build upgraded" \
    bash scripts/fresh_root.sh --private-network "$release" "$check/root-$release" \
    bash scripts/release_check.sh --in-root "$release" "$dist" "$earlier"
  earlier=$release
done
checked reproducible "release.sh again at another build path: the same bytes but for the signatures" same_again

if ((${#failed[@]})); then
  echo "release_check.sh: FAILED: ${failed[*]} (logs in $logs/)"
  exit 1
fi
echo "release_check.sh: ezo $version in $dist passed every check"
