#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds ezo's Debian packages as Debian builds them, and checks them, for
# the releases and architectures of .ci/matrix or those named:
#   bash scripts/debian.sh [release...] [architecture...]
#   EZO_DEB_PARALLEL  each build's parallel level (default: the cores)
#   DEB_BUILD_OPTIONS=nocheck   no build-time tests, piuparts, autopkgtest or
#                     second build: only the packages, blhc and lintian
#  - the source package of the commit; its orig tarball is the release's
#    source tarball (scripts/source_tarball.sh);
#  - sbuild in a clean chroot of each release, as .ci/sbuild.conf says: for
#    this machine's architecture with the build-time tests, then piuparts
#    and autopkgtest; cross for the others. A release's packages are
#    versioned <version>~deb<N>u1 (scripts/version.sh --binary);
#  - blhc on every build log: no hardening flag may be missing;
#  - lintian -EI --pedantic, failing on any tag not overridden in debian/:
#    the newest release's on the source package and every build, this
#    machine's on every build (.ci/sbuild.conf says why not each release's);
#  - the first release's packages built again, at another path: the same
#    bytes (diffoscope shows how they differ when they do not).
# The builds run side by side, as many as there are cores: much of each is
# installing packages. One line a step; logs and packages in build-debian/.
# When all pass, build-debian/passed names the commit, the releases and the
# architectures, and "(nocheck)" after them for a build without its tests
# (scripts/release.sh takes the packages from there).
source "$(dirname "$0")/lib.sh"

out=$top/build-debian
logs=$out/logs
export SBUILD_CONFIG=$top/.ci/sbuild.conf

# build <release> <architecture> <directory> check|nocheck [sbuild
# options...]: the packages, in <directory>. A cross build is always
# nocheck: its programs cannot run here.
build() {
  local release=$1 arch=$2 dir=$3 tests=$4 binary changelog=$source_tree/debian/changelog
  shift 4
  binary=$(bash scripts/version.sh --binary "$release") || return
  # The version's suffix comes with a changelog entry of its own, dated as
  # the source's last entry so that a rebuild gives the same bytes. The
  # parallel level goes into DEB_BUILD_OPTIONS, as on Debian's build
  # daemons, so that the log names it: blhc reads it there, and without it
  # takes the lines of objects built side by side for a build that hides
  # its compiler lines.
  local options=(--chroot="$chroots/$release-$native.tar.gz" --dist="$release" --nolog --build-dir="$dir"
                 --append-to-version="${binary#"$version"}" --binNMU=0 --make-binNMU="Built for Debian's $release."
                 --binNMU-timestamp="$(dpkg-parsechangelog -l "$changelog" -S Timestamp)"
                 --maintainer="$(dpkg-parsechangelog -l "$changelog" -S Maintainer)")
  local build_options="parallel=$parallel"
  [[ "$arch" == "$native" ]] || options+=(--host="$arch")
  if [[ "$tests" == nocheck ]]; then
    options+=(--profiles=nocheck --no-run-piuparts --no-run-autopkgtest)
    build_options="nocheck $build_options"
  else
    options+=("--piuparts-opt=--mirror=$archive main")
    if expired "$archive" "$release"; then options+=(--piuparts-opt=--no-check-valid-until); fi
  fi
  rm -rf "$dir" && mkdir -p "$dir" &&
    DEB_BUILD_OPTIONS=$build_options sbuild "${options[@]}" "$@" "$dsc"
}

# check <name> <what> <command> [args...]: a step whose failure is noted in
# the job's list of failures.
check() {
  local name=$1
  shift
  quietly "$logs/$name.log" "$@" || { echo "$name" >>"$failures"; return 1; }
}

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

lint_build() {
  local dir=$1 changes status=0
  changes=$(echo "$dir"/*.changes)
  lint / "$changes" "$dir"/*.deb "$dir"/*.buildinfo || status=$?
  lint "$newest_root" "$changes" "$dir"/*.deb "$dir"/*.buildinfo || status=$?
  return "$status"
}

# The testbed shares this machine's network: installing the tests'
# dependencies (nginx among them) must have started no server.
no_server_started() {
  grep -h 'whole-program: with the dependencies installed' "$1" &&
  grep -q 'no nginx process runs and nothing listens on TCP port 80' "$1"
}

# build_job <release> <architecture>: a build and its checks; the names of
# those that failed go to <dir>/failed.
build_job() {
  local release=$1 arch=$2 dir=$out/$1-$2 what tests=nocheck
  failures=$dir.failed
  rm -f "$failures"
  what="building the $arch packages in a clean $release chroot (cross, nocheck)"
  if [[ "$arch" == "$native" && "$checks" == all ]]; then
    tests=check
    what="building the $arch packages in a clean $release chroot, with the build-time tests, piuparts and autopkgtest"
  elif [[ "$arch" == "$native" ]]; then
    what="building the $arch packages in a clean $release chroot (nocheck)"
  fi
  local log=$logs/sbuild-$release-$arch.log
  check "sbuild-$release-$arch" "$what" build "$release" "$arch" "$dir" "$tests" || return 0
  if [[ "$tests" == check ]]; then
    check "servers-$release" "the $release testbed started no server" no_server_started "$log"
  fi
  check "blhc-$release-$arch" "blhc: every hardening flag in the $release $arch build log" blhc "$log"
  check "lintian-$release-$arch" "lintian -EI --pedantic, this machine's and $newest's: the $release $arch packages" \
    lint_build "$dir"
}

# again_job <release>: the native packages built again, elsewhere and later.
again_job() {
  local release=$1
  failures=$out/$release-$native-again.failed
  rm -f "$failures"
  check "rebuild-$release" "building the $release $native packages again at another path (nocheck)" \
    build "$release" "$native" "$out/$release-$native-again" nocheck --build-path=/build/ezo-built-again
}

# A job of the pool: its lines are shown in one piece when it ends, so that
# jobs side by side do not mix them.
if [[ "${1:-}" == --job ]]; then
  shift
  "$@" >"$out/job-$$.out" 2>&1 || true
  cat "$out/job-$$.out"
  rm -f "$out/job-$$.out"
  exit 0
fi

native=$(native_architecture)
read -ra releases <<<"$(matrix releases)"
read -ra architectures <<<"$(matrix architectures)"
named_releases=() named_architectures=()
for word in "$@"; do
  if grep -qx -- "$word" < <(dpkg-architecture -L); then
    named_architectures+=("$word")
  elif [[ " ${releases[*]} " == *" $word "* ]]; then
    named_releases+=("$word")
  else
    echo "usage: debian.sh [release...] [architecture...] (of .ci/matrix: ${releases[*]}; ${architectures[*]})" >&2
    exit 2
  fi
done
# Those named, in .ci/matrix's order, as build-debian/passed records them.
((${#named_releases[@]} == 0)) || mapfile -t releases < <(in_order_of "${releases[*]}" "${named_releases[@]}")
((${#named_architectures[@]} == 0)) ||
  mapfile -t architectures < <(in_order_of "${architectures[*]}" "${named_architectures[@]}")
# DEB_BUILD_OPTIONS=nocheck, as for dpkg-buildpackage: no tests at all, so
# neither piuparts, autopkgtest nor the second build either.
checks=all
[[ " ${DEB_BUILD_OPTIONS:-} " != *" nocheck "* ]] || checks=none
parallel=${EZO_DEB_PARALLEL:-$(nproc)}
[[ "$parallel" =~ ^[1-9][0-9]*$ ]] || { echo "debian.sh: EZO_DEB_PARALLEL must be a number of jobs, not '$parallel'" >&2; exit 2; }

bash scripts/setup.sh --only sbuild autopkgtest piuparts lintian blhc diffoscope-minimal dpkg-dev git \
  distro-info-data mmdebstrap
rm -rf "$logs" "$out/passed"
mkdir -p "$logs"
bash scripts/sbuild_chroots.sh "${releases[@]}"
archive=$(debian_archive)
chroots=${XDG_CACHE_HOME:-$HOME/.cache}/sbuild
newest=$(newest_release)
newest_root=$out/lintian-$newest
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
source=$out/source
source_tree=$source/ezo-$upstream
dsc=$source/ezo_$version.dsc
commit=$(git rev-parse HEAD)
export native archive chroots newest newest_root version source_tree dsc parallel out logs checks
for release in "${releases[@]}"; do bash scripts/version.sh --binary "$release" >/dev/null; done

# The source package, from the commit alone.
make_source() {
  rm -rf "$source" && mkdir -p "$source" &&
    bash scripts/source_tarball.sh "$source/ezo_$upstream.orig.tar.gz" &&
    tar -xzf "$source/ezo_$upstream.orig.tar.gz" -C "$source" &&
    git archive --format=tar --prefix="ezo-$upstream/" HEAD debian | tar -x -C "$source" &&
    (cd "$source" && dpkg-source -b "ezo-$upstream")
}
failures=$out/source.failed
rm -f "$out"/*.failed
quietly "$logs/source.log" "making the source package ezo_$version.dsc from commit ${commit:0:7}" make_source
[[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
  echo "(the worktree has uncommitted changes; the source package has the commit only)"

# The newest release's lintian, in a root of its own.
rm -rf "$newest_root"
quietly "$logs/lintian-root.log" "a $newest root for its lintian" \
  mmdebstrap --variant=apt --include=lintian "$newest" "$newest_root" "$(apt_sources "$archive" "$newest")"
check lintian-source "lintian -EI --pedantic of $newest: the source package" \
  lint "$newest_root" "$dsc" "$source"/ezo_*.tar.* || true

jobs=()
for release in "${releases[@]}"; do
  for arch in "${architectures[@]}"; do jobs+=("build_job $release $arch"); done
done
[[ " ${architectures[*]} " != *" $native "* || "$checks" != all ]] || jobs+=("again_job ${releases[0]}")
printf '%s\n' "${jobs[@]}" | xargs -P "$(nproc)" -L 1 bash scripts/debian.sh --job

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
again=$out/${releases[0]}-$native-again
first=$out/${releases[0]}-$native
if [[ -d "$again" && ! -s "$again.failed" && -d "$first" && ! -s "$first.failed" ]]; then
  failures=$again.failed
  check "reproducible-${releases[0]}" "the second ${releases[0]} $native build gives the same bytes" \
    rebuild_matches "$first" "$again" || true
fi

failed=$(find "$out" -maxdepth 1 -name "*.failed" -exec cat {} + | xargs)
if [[ -n "$failed" ]]; then
  echo "debian.sh: FAILED: $failed (logs in $logs/)"
  exit 1
fi
# A build without its tests says so, so that no release takes it for one with them.
untested=
[[ $checks == all ]] || untested=" (nocheck)"
echo "$commit ${releases[*]} ${architectures[*]}$untested" >"$out/passed"
echo "debian.sh: the packages of ${releases[*]} for ${architectures[*]} built and passed every check$untested"
find "$out" -path "$out/*-again" -prune -o -name 'ezo_*.deb' -newer "$dsc" -print | sed "s|^$top/|  |" | sort
