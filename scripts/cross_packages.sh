#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs, when missing, what building ezo for another Debian architecture
# and running it there under emulation needs: Debian's cross compiler, the
# architecture's own development packages (multiarch, next to the native
# ones), and qemu-user-static to run its programs. The native packages come
# too, for the tests' native harness.
#   bash scripts/cross_packages.sh arm64|armhf
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:?usage: cross_packages.sh arm64|armhf}
case $arch in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) echo "cross_packages.sh: no cross build for $arch (arm64 or armhf)" >&2; exit 2 ;;
esac

# dpkg takes packages of another architecture only once it knows it;
# scripts/setup.sh then updates apt's lists, as something is missing.
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  dpkg --add-architecture "$arch"
fi
bash scripts/setup.sh "g++-$triplet" qemu-user-static \
  "libboost-dev:$arch" "zlib1g-dev:$arch" "libyaml-dev:$arch" "libgtest-dev:$arch"
