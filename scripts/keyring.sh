#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the keyring packages, ezo-archive-keyring and ezo-apt-source, from
# keyring/ of the commit with the given keys, for each Debian release named:
#   bash scripts/keyring.sh <output directory> <keys.pgp> <release>...
# A release's source package is versioned <keyring/debian/changelog's
# version>~deb<N>u1, N its number, from a changelog entry of its own for
# that release, dated a second after the last entry: ezo.sources names the release's
# suite, and a newer release's build sorts above. Each is built by sbuild in
# a clean chroot of its release (.ci/sbuild.conf; the packages hold no
# program, so there is nothing for piuparts or autopkgtest to run), side by
# side, then read by lintian -EI --pedantic, this machine's and the newest
# release's, as scripts/debian.sh reads ezo's. Logs in <output>/logs/.
source "$(dirname "$0")/lib.sh"

(($# >= 3)) || { echo "usage: keyring.sh <output directory> <keys.pgp> <release>..." >&2; exit 2; }
out=$(realpath -m "$1") keys=$(realpath "$2")
shift 2
bash scripts/setup.sh --only sbuild lintian dpkg-dev distro-info-data mmdebstrap
export SBUILD_CONFIG=$top/.ci/sbuild.conf
chroots=${XDG_CACHE_HOME:-$HOME/.cache}/sbuild
changelog=keyring/debian/changelog
version=$(dpkg-parsechangelog -l "$changelog" -S Version)
rm -rf "$out" && mkdir -p "$out/logs"

# source_for <release>: the source package of that release, in <output>/<release>/.
source_for() {
  local release=$1 number dir binary
  number=$(awk -F, -v release="$release" '$3 == release { print $1 }' /usr/share/distro-info/debian.csv)
  [[ -n "$number" ]] || { echo "keyring.sh: distro-info-data knows no Debian release '$release'" >&2; return 1; }
  binary=$version~deb${number}u1
  dir=$out/$release/ezo-archive-keyring-$binary
  mkdir -p "$dir" &&
    git archive --format=tar HEAD keyring | tar -x -C "$dir" --strip-components=1 &&
    cp "$keys" "$dir/ezo-archive-keyring.pgp" &&
    { printf '%s\n\n' "ezo-archive-keyring ($binary) $release; urgency=medium" "  * Built for Debian's $release." &&
        printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -l "$changelog" -S Maintainer)" \
          "$(date -uR -d "@$(($(dpkg-parsechangelog -l "$changelog" -S Timestamp) + 1))")" && cat "$changelog"; } >"$dir/debian/changelog.new" &&
    mv "$dir/debian/changelog.new" "$dir/debian/changelog" &&
    # Every file as old as its entry, which is the build's SOURCE_DATE_EPOCH,
    # and readable by all whatever the umask: the same packages, byte for
    # byte, whenever, wherever and by whomever they are made.
    chmod -R u+rwX,go=u-w "$dir" &&
    find "$dir" -exec touch -h -d "@$(dpkg-parsechangelog -l "$dir/debian/changelog" -S Timestamp)" {} + &&
    (cd "$out/$release" && dpkg-source -b "ezo-archive-keyring-$binary")
}

build() {
  local release=$1
  (cd "$out/$release" && sbuild --chroot="$chroots/$release-$(native_architecture).tar.gz" --dist="$release" --nolog \
     --arch-all --no-arch-any --no-run-piuparts --no-run-autopkgtest ezo-archive-keyring_*.dsc)
}

# lint <root> <directory> <names>: the lintian of <root> (/ for this
# machine's) on those files of the directory, read as nobody from a copy in
# the root's /tmp. An older release's lintian reads the packages only: it
# cannot know a newer Standards-Version.
lint() {
  local root=$1 scratch
  scratch=$(mktemp -d -p "$root/tmp")
  cp "$2"/*.dsc "$2"/*.tar.* "$2"/*.deb "$2"/*.buildinfo "$2"/*_all.changes "$scratch/"
  chown -R nobody "$scratch"
  local inside=/tmp/${scratch##*/} status=0
  chroot "$root" runuser -u nobody -- env -C "$inside" HOME="$inside" TMPDIR="$inside" \
    sh -c "lintian -EI --pedantic --fail-on error,warning,info,pedantic,experimental $3" || status=$?
  rm -rf "$scratch"
  return "$status"
}

newest=$(newest_release)
newest_root=$top/build-debian/lintian-$newest
if [[ ! -x "$newest_root/usr/bin/lintian" ]]; then
  rm -rf "$newest_root" && mkdir -p "$(dirname "$newest_root")"
  quietly "$out/logs/lintian-root.log" "a $newest root for its lintian" \
    mmdebstrap --variant=apt --include=lintian "$newest" "$newest_root" "$(apt_sources "$(debian_archive)" "$newest")"
fi
for release in "$@"; do
  quietly "$out/logs/source-$release.log" "the keyring's source package for $release" source_for "$release"
done
pids=()
for release in "$@"; do
  quietly "$out/logs/sbuild-$release.log" "building the keyring packages in a clean $release chroot" build "$release" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
((status == 0)) || exit 1
for release in "$@"; do
  quietly "$out/logs/lintian-$release.log" "lintian -EI --pedantic, this machine's and $newest's: the $release keyring" \
    bash -c "$(declare -f lint); lint / '$out/$release' '*.deb' && lint '$newest_root' '$out/$release' '*.dsc *.deb'"
done
