# SPDX-License-Identifier: Apache-2.0
# Builds for Debian's arm64 (64-bit ARM):
#   cmake -S . -B build-arm64 --toolchain cmake/toolchain-arm64.cmake
# scripts/cross_packages.sh arm64 installs what it needs.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(EZO_CROSS_TRIPLET aarch64-linux-gnu)
set(EZO_CROSS_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian.cmake)
