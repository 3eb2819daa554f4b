#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs, when missing, what building ezo for another Debian architecture
# and running it under emulation needs: Debian's cross compiler for it and
# qemu-user-static, and the architecture's own packages that debian/control's
# Build-Depends name, with what they depend on, unpacked into
# build-sysroot/<arch>/, where cmake/toolchain-debian.cmake reads them.
#   bash scripts/cross_packages.sh <Debian architecture>
#
# Unpacked, not installed beside the machine's own as multiarch packages: a
# library of two architectures must be of one version in both, and the
# machine's security updates are often newer than the other architecture's
# (on Debian 12, s390x's and armel's C library), which apt then cannot
# install. A tree of their own needs neither the machine's versions nor a
# foreign architecture in dpkg, and is the same for every architecture.
source "$(dirname "$0")/lib.sh"

arch=${1:?usage: cross_packages.sh <Debian architecture>}
triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_TYPE 2>/dev/null) || {
  echo "cross_packages.sh: dpkg-architecture knows no architecture '$arch'" >&2
  exit 2
}
bash scripts/setup.sh --only "g++-$triplet" qemu-user-static mmdebstrap

# debian/control's libraries, with their development files.
packages=libboost-dev,zlib1g-dev,libyaml-dev,libgtest-dev
root=build-sysroot/$arch
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
wanted="$suite $packages"
[[ "$(cat "$root/.packages" 2>/dev/null)" != "$wanted" ]] || exit 0
mirrors=("deb $(debian_archive) $suite main" "deb $(debian_archive) $suite-updates main")
security=$(debian_archive security)
[[ -z "$security" ]] || mirrors+=("deb $security $suite-security main")
rm -rf "$root"
mkdir -p "$(dirname "$root")"
quietly "build-logs/sysroot-$arch.log" "unpacking $suite's $arch packages $packages into $root" \
  mmdebstrap --variant=extract --architectures="$arch" --include="$packages" "$suite" "$root" "${mirrors[@]}"
# Only the libraries and their headers stay: qemu-user -L takes any file
# that the tree holds for the machine's own (its /dev/null, its /etc).
find "$root" -mindepth 1 -maxdepth 1 ! -name usr ! -name 'lib*' -exec rm -rf {} +
# The packages' absolute links (libm.so -> /lib/<triplet>/libm.so.6, the
# loader's in /lib64) lead out of the tree; they are made to lead into it.
find "$root" -type l -lname '/*' -print0 |
  while IFS= read -r -d '' link; do ln -sfn "$PWD/$root$(readlink "$link")" "$link"; done
echo "$wanted" >"$root/.packages"
