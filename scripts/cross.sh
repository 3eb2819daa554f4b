#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds ezo and its tests for another Debian architecture and runs every
# test under qemu-user: preset cross cross-builds ezo and the unit tests in
# build-<arch>/ and runs them through the emulator; preset cross-program
# builds the program tests natively in build-<arch>/harness/ and runs them
# against the cross-built ezo, through the emulator, with native fake
# daemons and real peers. One line a step; the tools' output goes to
# build-logs/cross-<arch>/.
#   bash scripts/cross.sh <Debian architecture>   (arm64, armhf, s390x, ...:
#                         any with a cross compiler and qemu-user in Debian)
#   EZO_WERROR  ON to treat compiler warnings as errors (CI)
source "$(dirname "$0")/lib.sh"

arch=${1:?usage: cross.sh <Debian architecture>}
export EZO_ARCH=$arch
logs=build-logs/cross-$arch
# The program tests are built and run natively, with what the native tests need.
bash scripts/setup.sh test
quietly "$logs/packages.log" "$arch: the cross compiler, the emulator and $arch's libraries" \
  bash scripts/cross_packages.sh "$arch"
# Both runs go to the end before the script fails, so that one run's
# failures do not hide the other's.
status=0
preset_steps cross "$logs" || status=$?
grep -h 'ezo linkage:' "$logs/cross-configure.log" || true
# The program tests need the cross-built ezo.
if [[ -x build-$arch/ezo ]]; then
  preset_steps cross-program "$logs" || status=$?
fi
exit "$status"
