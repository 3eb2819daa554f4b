#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package of ezo with cpack and checks it: lintian finds
# nothing, its Depends, the files in it and their modes, the hardening of the
# packaged ezo, then an install of it into a scratch root, from which ezo runs
# a session with the sample daemon and its man page reads without warnings.
# Then the RPM from the same set-up (scripts/check_rpm.sh), and a second
# build of the package elsewhere that must give the same bytes
# (scripts/check_reproducible.sh).
#   bash scripts/package.sh [amd64|arm64|armhf]
# The architecture defaults to the machine's own. For another one, ezo is
# cross-built with cmake/toolchain-<arch>.cmake, and the installed ezo and the
# sample daemon run under the emulator that file names. The RPM is built for
# the machine's own architecture only.
#   DEB_BUILD_DIR  build directory (default build-deb, build-deb-<arch> for
#                  another architecture)
#   EZO_WERROR     ON to treat compiler warnings as errors (CI)
set -euo pipefail
cd "$(dirname "$0")/.."
# The directories cpack stages the package in get their modes from the umask.
umask 022

die() {
  echo "package.sh: FAILED: $*" >&2
  exit 1
}

bash scripts/setup.sh dpkg-dev man-db file lintian rpm
native=$(dpkg --print-architecture)
arch=${1:-$native}
build=${DEB_BUILD_DIR:-build-deb}
configure=()
launcher=()
if [[ "$arch" != "$native" ]]; then
  toolchain=$PWD/cmake/toolchain-$arch.cmake
  [[ -f "$toolchain" ]] || die "no cross build for $arch (no $toolchain)"
  build=${DEB_BUILD_DIR:-build-deb-$arch}
  bash scripts/cross_packages.sh "$arch"
  configure+=(--toolchain "$toolchain")
  emulator=$(sed -n 's/^set(EZO_CROSS_EMULATOR \(.*\))$/\1/p' "$toolchain")
  launcher=("$(command -v "$emulator")") || die "no $emulator"
  # dpkg-shlibdeps then reads the architecture's libraries, with its objdump.
  export DEB_HOST_ARCH=$arch
fi
# Every file in the package gets the time of the last commit, so that the
# same commit gives the same package.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) || die "no SOURCE_DATE_EPOCH, and no git history to take it from"
fi
export SOURCE_DATE_EPOCH
# The package links ezo to the shared system libraries (cmake/package.cmake).
configure+=(-DEZO_BUILD_TESTS=OFF -DEZO_LINKAGE=dynamic -DCMAKE_BUILD_TYPE=Release -DEZO_WERROR="${EZO_WERROR:-OFF}")
logs=build-logs/package-$arch
step() { bash scripts/quiet_step.sh "$logs/$1.log" "${@:2}"; }
step configure "$arch: configuring the package build in $build/" cmake -S . -B "$build" "${configure[@]}"
step build "$arch: building ezo for the package" cmake --build "$build" -j"$(nproc)"
rm -f "$build"/*.deb "$build"/*.rpm
formats=DEB
[[ "$arch" == "$native" ]] && formats="DEB;RPM"
step cpack "$arch: making the package with cpack ($formats)" bash -c 'cd "$1" && cpack -G "$2"' cpack "$build" "$formats"

shopt -s nullglob
debs=("$build"/ezo_*.deb)
shopt -u nullglob
((${#debs[@]} == 1)) || die "expected one ezo .deb in $build, found ${#debs[@]}"
deb=${debs[0]}
[[ "$(dpkg-deb --field "$deb" Architecture)" == "$arch" ]] ||
  die "$deb is for $(dpkg-deb --field "$deb" Architecture), not $arch"

# Every tag, down to the pedantic ones, fails the package. A tag that is
# right to keep goes to an override file installed with the package, with a
# line saying why.
# As root lintian warns that it should not run so: it reads a copy of the
# package as nobody instead.
lint() {
  if ((EUID != 0)); then
    lintian "$@" "$deb"
    return
  fi
  local home
  home=$(mktemp -d)
  cp "$deb" "$home/"
  chown -R nobody "$home"
  (cd "$home" && runuser -u nobody -- env HOME="$home" TMPDIR="$home" lintian "$@" "$(basename "$deb")")
  local status=$?
  rm -rf "$home"
  return "$status"
}
lint -I --pedantic --fail-on error,warning,info,pedantic || die "lintian finds fault with $deb"

# Depends is worked out by dpkg-shlibdeps from what ezo loads.
depends=$(dpkg-deb --field "$deb" Depends)
IFS=',|' read -ra alternatives <<<"$depends"
names=()
for a in "${alternatives[@]}"; do
  read -r name _ <<<"$a"
  names+=("$name")
done
for lib in libc6 libstdc++6 zlib1g; do
  [[ " ${names[*]} " == *" $lib "* ]] || die "Depends does not name $lib (Depends: $depends)"
done

# Exactly these files, owned by root; the program 0755, everything else 0644,
# directories 0755.
expected=(
  ./usr/bin/ezo
  ./usr/share/bash-completion/completions/ezo
  ./usr/share/doc/ezo/README.md
  ./usr/share/doc/ezo/changelog.gz
  ./usr/share/doc/ezo/copyright
  ./usr/share/fish/vendor_completions.d/ezo.fish
  ./usr/share/man/man1/ezo.1.gz
  ./usr/share/zsh/vendor-completions/_ezo
)
files=()
while read -r mode owner _ _ _ path; do
  case $path in
    */) want=drwxr-xr-x ;;
    ./usr/bin/ezo) want=-rwxr-xr-x ;;
    *) want=-rw-r--r-- ;;
  esac
  [[ "$mode" == "$want" ]] || die "$path has mode $mode in the package, not $want"
  [[ "$owner" == root/root ]] || die "$path belongs to $owner in the package, not root/root"
  [[ "$path" == */ ]] || files+=("$path")
done < <(dpkg-deb --contents "$deb")
[[ "$(printf '%s\n' "${files[@]}" | sort)" == "$(printf '%s\n' "${expected[@]}")" ]] ||
  die "the package holds ${files[*]}, not ${expected[*]}"

# Install it into a scratch root with a dpkg database of its own. The
# libraries it depends on are not in that database, hence --force-depends;
# --path-include undoes any path-exclude in /etc/dpkg/dpkg.cfg.d (slim images
# leave out man pages and docs that way).
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
if [[ "$arch" != "$native" ]]; then
  dpkg --root="$root" --add-architecture "$arch"
fi
# What dpkg says of the dependencies it was told to overlook is shown only
# when the install fails.
dpkg --root="$root" --force-depends --force-not-root --path-include='*' -i "$deb" >"$root/dpkg.log" 2>&1 ||
  die "dpkg could not install $deb into $root:"$'\n'"$(cat "$root/dpkg.log")"

ezo=$root/usr/bin/ezo
[[ -x "$ezo" ]] || die "$ezo is missing or not executable"
info=$(file "$ezo")
[[ "$info" == *"dynamically linked"* ]] || die "$ezo is not dynamically linked"
bash scripts/check_hardening.sh "$build" "$ezo" || die "the packaged ezo is not hardened"
status=0
"${launcher[@]}" "$ezo" >"$root/usage.out" 2>"$root/usage.err" || status=$?
[[ $status -eq 0 ]] || die "$ezo with no arguments exited with status $status"
cmp -s "$root/usage.out" <(printf 'Usage: ezo <file.yaml>\n') ||
  die "$ezo with no arguments printed: $(cat -A "$root/usage.out")"
[[ ! -s "$root/usage.err" ]] || die "$ezo with no arguments wrote to stderr: $(cat "$root/usage.err")"

# A whole session of the installed ezo against the sample daemon, in a
# private /run. For another architecture both run under the emulator.
session='launcher=$1 daemon=$2 ezo=$3
$launcher "$daemon" --pause=0 2>/dev/null &
for _ in $(seq 200); do [[ -S /var/run/divo.sock ]] && break; sleep 0.05; done
$launcher "$ezo" begin packaged && $launcher "$ezo" end packaged; status=$?
kill "$!"; wait "$!" || true
exit "$status"'
status=0
bash scripts/in_private_run.sh bash -c "$session" session "${launcher[*]}" "$build/divo-sample" "$ezo" \
  >"$root/session.out" || status=$?
[[ $status -eq 0 ]] ||
  die "the installed ezo's session with the sample daemon ended with status $status:"$'\n'"$(cat "$root/session.out")"
grep -qF $'\033[32m[divo] Provisioning succeeded: unit packaged' "$root/session.out" ||
  die "the installed ezo did not show the success verdict in green:"$'\n'"$(cat "$root/session.out")"

# man --warnings sends groff's warnings to standard error.
check_man_page() {
  local warnings
  warnings=$(man --warnings -l "$1" 2>&1 >/dev/null) || die "man could not format $1"
  [[ -z "$warnings" ]] || die "man warns about $1:"$'\n'"$warnings"
}
check_man_page docs/ezo.1
version=$(dpkg-deb --field "$deb" Version)
grep -q "^\.TH EZO 1 .* \"ezo $version\"" docs/ezo.1 || die "docs/ezo.1 does not name version $version in its .TH line"
check_man_page "$root/usr/share/man/man1/ezo.1.gz"

# The installed files that are the source's files as they are.
while read -r source installed; do
  cmp -s "$source" "$root/$installed" || die "$root/$installed differs from $source"
done <<'FILES'
completion/ezo.bash usr/share/bash-completion/completions/ezo
completion/_ezo usr/share/zsh/vendor-completions/_ezo
completion/ezo.fish usr/share/fish/vendor_completions.d/ezo.fish
README.md usr/share/doc/ezo/README.md
packaging/copyright usr/share/doc/ezo/copyright
FILES
cmp -s packaging/changelog <(gzip -dc "$root/usr/share/doc/ezo/changelog.gz") ||
  die "the installed changelog.gz is not packaging/changelog"
changelog_version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
[[ "$changelog_version" == "$version" ]] ||
  die "the latest entry of packaging/changelog is for $changelog_version, the package is $version"

echo "package.sh: $deb is good: lintian finds nothing, Depends: $depends;" \
     "its files, the hardening of its ezo and a session of it installed pass"
if [[ "$arch" == "$native" ]]; then
  bash scripts/check_rpm.sh "$build" "$deb" || die "the RPM is not good"
fi
bash scripts/check_reproducible.sh "$deb" "${configure[@]}" || die "the package does not build reproducibly"
