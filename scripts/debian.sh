#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds ezo as Debian builds it, from the source package in clean chroots,
# and checks what comes out:
#  - the source package (debian/, format 3.0 (quilt)) of the current commit;
#    its orig tarball is the release's source tarball (scripts/source_tarball.sh);
#  - sbuild in a clean chroot of each release (unshare mode, no root
#    needed): natively, with the build-time tests, and cross for the other
#    architectures (nocheck: their programs cannot run here). Each release's
#    binary packages get a version of their own, <version>~deb<N>u1 (N from
#    distro-info-data), which sorts below the next release's and below the
#    plain version, so that one apt repository can hold them all;
#  - lintian -EI --pedantic, that of this machine and that of the newest
#    release (as Debian judges a package by its newest lintian), on each
#    .changes by itself, and the newest release's on the .dsc: any tag not
#    overridden in debian/ (each override with its reason) fails. An older
#    lintian does not read the source package: it cannot know a newer
#    Standards-Version, and takes an override of a tag that only a newer
#    lintian gives for one left unused;
#  - blhc on every build log: no hardening flag may be missing;
#  - for the native package of each release: autopkgtest (debian/tests, the
#    whole-program tests against the installed ezo) in a clean testbed, and
#    piuparts (install, remove, purge);
#  - a second build of the first release's native package, at another build
#    path and time, which must give the same bytes (diffoscope shows how
#    they differ when they do not).
#   bash scripts/debian.sh [release...] [architecture...]
# The default is bookworm, trixie and forky, for amd64 (the machine's own
# architecture), arm64 and armhf. The chroot of each release is an
# mmdebstrap tarball of the archive this machine's apt uses, made once and
# kept a week in ~/.cache/sbuild/ (scripts/sbuild_chroots.sh).
#   EZO_DEB_PARALLEL  the builds' parallel level (default: the cores)
# One line a step; logs and packages under build-debian/. When every check
# passes, build-debian/passed names the commit, the releases and the
# architectures built (scripts/release.sh takes the packages from there).
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(dpkg --print-architecture)
releases=()
architectures=()
known_architectures=$(dpkg-architecture -L)
for word in "$@"; do
  if grep -qx -- "$word" <<<"$known_architectures"; then
    architectures+=("$word")
  elif [[ "$word" =~ ^[a-z]+$ ]]; then
    releases+=("$word")
  else
    echo "usage: debian.sh [release...] [architecture...]" >&2
    exit 2
  fi
done
newest_release=forky
((${#releases[@]})) || releases=(bookworm trixie "$newest_release")
((${#architectures[@]})) || architectures=("$native" arm64 armhf)

bash scripts/setup.sh --only sbuild autopkgtest piuparts lintian blhc diffoscope-minimal dpkg-dev git \
  distro-info-data
out=$PWD/build-debian
logs=$out/logs
rm -f "$out/passed"
# A step runs in scripts/quiet_step.sh: the functions it calls, and what
# they read, are exported to it.
step() { bash scripts/quiet_step.sh "$logs/$1.log" "${@:2}"; }
failed=()
check() {
  local name=$1
  shift
  step "$name" "$@" || { failed+=("$name"); return 1; }
}

# side_by_side <command>...: runs the commands (each a function and its
# words), as many at once as there are cores: much of a build or a testbed
# is installing packages, which leaves the processor to another. What each
# prints is shown in one piece when it ends, and the checks that failed in
# it are added to failed.
side_by_side() {
  local scratch command index=0 running=0 cores
  local -A index_of
  scratch=$(mktemp -d)
  cores=$(nproc)
  for command in "$@"; do
    ((running < cores)) || collect_one
    index=$((index + 1))
    # shellcheck disable=SC2086,SC2030,SC2031 # a function and its words; failures come back in a file
    (failed=(); $command || true; printf '%s\n' "${failed[@]}" >"$scratch/$index.failed") >"$scratch/$index.out" 2>&1 &
    index_of[$!]=$index
    running=$((running + 1))
  done
  while ((running)); do collect_one; done
  rm -rf "$scratch"
}
collect_one() {
  local pid more=()
  wait -n -p pid || true
  cat "$scratch/${index_of[$pid]}.out"
  mapfile -t more < <(grep . "$scratch/${index_of[$pid]}.failed" || true)
  # shellcheck disable=SC2031 # the parent's own list, not the subshell's
  failed+=("${more[@]}")
  running=$((running - 1))
}

bash scripts/sbuild_chroots.sh "${releases[@]}"
parallel=${EZO_DEB_PARALLEL:-$(nproc)}
[[ "$parallel" =~ ^[1-9][0-9]*$ ]] || { echo "debian.sh: EZO_DEB_PARALLEL must be a number of jobs, not '$parallel'" >&2; exit 2; }
export parallel
archive=$(bash scripts/debian_archive.sh | sed -n 1p)
chroots=${XDG_CACHE_HOME:-$HOME/.cache}/sbuild
export native archive chroots out

# The source package, from the commit alone.
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
source=$out/source
dsc=$source/ezo_$version.dsc
commit=$(git rev-parse HEAD)
export version upstream source dsc
make_source() {
  rm -rf "$source"
  mkdir -p "$source"
  bash scripts/source_tarball.sh "$source/ezo_$upstream.orig.tar.gz"
  tar -xzf "$source/ezo_$upstream.orig.tar.gz" -C "$source"
  git archive --format=tar --prefix="ezo-$upstream/" HEAD debian | tar -x -C "$source"
  (cd "$source" && dpkg-source -b "ezo-$upstream")
}
export -f make_source
step source "making the source package ezo_$version.dsc from commit $(git rev-parse --short HEAD)" make_source
[[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
  echo "(the worktree has uncommitted changes; the source package has the commit only)"

# The binary version of a release's packages: 0.1.0-1~deb12u1 for bookworm.
binary_version() { bash scripts/version.sh --binary "$1"; }
for release in "${releases[@]}"; do binary_version "$release" >/dev/null; done

# build <release> <architecture> <directory> check|nocheck [sbuild options...]
build() {
  local release=$1 arch=$2 dir=$3 tests=$4
  shift 4
  local changelog=$source/ezo-$upstream/debian/changelog binary
  binary=$(binary_version "$release")
  # The version's suffix comes with a changelog entry of its own, dated as
  # the source's last entry so that a rebuild gives the same bytes.
  local options=(--chroot-mode=unshare --chroot="$chroots/$release-$native.tar.gz" --nolog --dist="$release"
                 --append-to-version="${binary#"$version"}" --binNMU=0
                 --make-binNMU="Built for Debian's $release." --binNMU-timestamp="$(dpkg-parsechangelog -l "$changelog" -S Timestamp)"
                 --maintainer="$(dpkg-parsechangelog -l "$changelog" -S Maintainer)"
                 --no-run-lintian --no-run-autopkgtest --no-run-piuparts --build-dir="$dir")
  [[ "$arch" == "$native" ]] || options+=(--host="$arch")
  # The parallel level goes into DEB_BUILD_OPTIONS, as on Debian's build
  # daemons, so that the log names it: blhc reads it there, and without it
  # takes the lines of objects built side by side for a build that hides
  # its compiler lines.
  local build_options="parallel=$parallel"
  if [[ "$tests" == nocheck ]]; then
    options+=(--profiles=nocheck)
    build_options="nocheck $build_options"
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  DEB_BUILD_OPTIONS=$build_options sbuild "${options[@]}" "$@" "$dsc" >"$dir/build.log" 2>&1
}
export -f build binary_version
# build_and_check <release> <architecture>: the build, and blhc on its log.
build_and_check() {
  local release=$1 arch=$2 dir=$out/$1-$2
  if [[ "$arch" == "$native" ]]; then
    check "sbuild-$release-$arch" "building the $arch packages in a clean $release chroot (with the build-time tests)" \
      build "$release" "$arch" "$dir" check || return 0
  else
    check "sbuild-$release-$arch" "building the $arch packages in a clean $release chroot (cross, nocheck)" \
      build "$release" "$arch" "$dir" nocheck || return 0
  fi
  cp "$dir/build.log" "$logs/sbuild-$release-$arch.log"
  check "blhc-$release-$arch" "blhc: every hardening flag in the $release $arch build log" blhc "$dir/build.log" || true
}
# The newest release's lintian, in a root of its own, made beside the builds.
make_newest_root() {
  rm -rf "$newest_root"
  mmdebstrap --variant=apt --include=lintian "$newest_release" "$newest_root" \
    "$(bash scripts/archive_sources.sh "$archive" "$newest_release")"
}
newest_lintian_root() { check lintian-root "a $newest_release root for its lintian" make_newest_root || true; }
newest_root=$out/lintian-$newest_release
export -f make_newest_root
export newest_release newest_root
builds=(newest_lintian_root)
for release in "${releases[@]}"; do
  for arch in "${architectures[@]}"; do builds+=("build_and_check $release $arch"); done
done
side_by_side "${builds[@]}"

# lint <root> <file>...: the lintian of <root> (/ for this machine's), run
# there. lintian warns when it runs as root, so it reads a copy of the files
# as nobody, and is given those it reads (the tarballs go along with their
# .dsc). Each build gets a run of its own: given several whose packages
# share a name and version, lintian reads only one of them. The packages are
# named along with their .changes: from a binary-only .changes, whose Source
# field carries a version, lintian reads none of them.
lint() {
  local root=$1 scratch status=0 file names=()
  shift
  scratch=$(mktemp -d -p "$root/tmp")
  for file in "$@"; do
    cp "$file" "$scratch/"
    case $file in *.dsc | *.changes | *.deb | *.buildinfo) names+=("$(basename "$file")") ;; esac
  done
  chown -R nobody "$scratch"
  local inside=/tmp/${scratch##*/}
  echo "$(chroot "$root" lintian --version), in the root $root:"
  chroot "$root" runuser -u nobody -- env -C "$inside" HOME="$inside" TMPDIR="$inside" \
    lintian -EI --pedantic --fail-on error,warning,info,pedantic,experimental "${names[@]}" || status=$?
  rm -rf "$scratch"
  return "$status"
}
# lint_build <changes>: this machine's lintian and the newest release's.
lint_build() {
  local dir status=0
  dir=$(dirname "$1")
  lint / "$1" "$dir"/*.deb "$dir"/*.buildinfo || status=$?
  lint "$newest_root" "$1" "$dir"/*.deb "$dir"/*.buildinfo || status=$?
  return "$status"
}
export -f lint lint_build
if [[ -x "$newest_root/usr/bin/lintian" ]]; then
  check lintian-source "lintian -EI --pedantic of $newest_release: the source package" \
    lint "$newest_root" "$dsc" "$source"/ezo_*.tar.* || true
  for release in "${releases[@]}"; do
    for arch in "${architectures[@]}"; do
      changes=$out/$release-$arch/ezo_$(binary_version "$release")_$arch.changes
      [[ -f "$changes" ]] || continue
      check "lintian-$release-$arch" "lintian -EI --pedantic, this machine's and $newest_release's: the $release $arch packages" \
        lint_build "$changes" || true
    done
  done
fi

# The testbed shares this machine's network: installing the tests'
# dependencies (nginx among them) must start no server, as debian/tests/
# whole-program reports.
tests_of() {
  local release=$1 dir=$2
  rm -rf "$dir/autopkgtest"
  autopkgtest --output-dir "$dir/autopkgtest" -U "$dsc" "$dir"/ezo_*_"$native".deb -- \
    unshare --release "$release" --arch "$native" --tarball "$chroots/$release-$native.tar.gz" || return
  grep -h 'whole-program: with the dependencies installed' "$dir/autopkgtest/whole-program-stdout"
  grep -q 'no nginx process runs and nothing listens on TCP port 80' "$dir/autopkgtest/whole-program-stdout"
}
export -f tests_of
# bookworm's piuparts takes a file that a later release's debconf leaves
# behind for one the package left.
# A release whose Release file has expired is read with
# Acquire::Check-Valid-Until off, as archive_sources.sh says.
piuparts_of() {
  local release=$1 dir=$2 options=()
  if bash scripts/archive_sources.sh "$archive" "$release" | grep -q 'check-valid-until=no'; then
    options+=(--no-check-valid-until)
  fi
  piuparts --basetgz "$chroots/$release-$native.tar.gz" --distribution "$release" --mirror "$archive main" \
    "${options[@]}" --ignore=/var/cache/debconf/tmp.ci/ "$dir"/ezo_*_"$native".deb
}
export -f piuparts_of
installed_checks() {
  local release=$1 dir=$out/$1-$native
  check "autopkgtest-$release" "autopkgtest: debian/tests against the installed $release package" \
    tests_of "$release" "$dir" || true
  check "piuparts-$release" "piuparts: installing, removing and purging the $release package" \
    piuparts_of "$release" "$dir" || true
}

# The same commit built again, elsewhere and later, gives the same bytes.
rebuild_matches() {
  local first=$1 again=$2 deb status=0
  for deb in "$first"/*.deb; do
    if ! cmp -s "$deb" "$again/$(basename "$deb")"; then
      echo "$(basename "$deb") differs between the two builds:"
      diffoscope --text - "$deb" "$again/$(basename "$deb")" || true
      status=1
    fi
  done
  return "$status"
}
export -f rebuild_matches
rebuild_check() {
  local release=$1 again=$out/$1-$native-again
  check "rebuild-$release" "building the $release $native packages again at another path (nocheck)" \
    build "$release" "$native" "$again" nocheck --build-path=/build/ezo-built-again &&
    check "reproducible-$release" "the second $release $native build gives the same bytes" \
      rebuild_matches "$out/$release-$native" "$again" || true
}
# The installed packages' tests, and the rebuild, side by side too.
# Only packages this run built: an earlier run's may still lie in $out.
afterwards=()
if [[ " ${architectures[*]} " == *" $native "* ]]; then
  for release in "${releases[@]}"; do
    [[ -f "$out/$release-$native/ezo_$(binary_version "$release")_$native.deb" ]] && afterwards+=("installed_checks $release")
  done
  afterwards+=("rebuild_check ${releases[0]}")
fi
((${#afterwards[@]} == 0)) || side_by_side "${afterwards[@]}"

if ((${#failed[@]})); then
  echo "debian.sh: FAILED: ${failed[*]} (logs in $logs/)"
  exit 1
fi
echo "$commit ${releases[*]} ${architectures[*]}" >"$out/passed"
echo "debian.sh: the packages of ${releases[*]} for ${architectures[*]} built and passed every check"
ls "$out"/*/ezo_*.deb | sed "s|^$PWD/|  |"
