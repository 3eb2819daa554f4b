# SPDX-License-Identifier: Apache-2.0
# Builds for Debian's armhf (32-bit ARM, hard float):
#   cmake -S . -B build-armhf --toolchain cmake/toolchain-armhf.cmake
# scripts/cross_packages.sh armhf installs what it needs.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(EZO_CROSS_TRIPLET arm-linux-gnueabihf)
set(EZO_CROSS_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian.cmake)
