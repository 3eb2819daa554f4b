# SPDX-License-Identifier: Apache-2.0
# What the toolchain files of the Debian architectures share: Debian's cross
# compiler for the GNU triplet EZO_CROSS_TRIPLET, the architecture's libraries
# where multiarch puts them (/usr/lib/<triplet>, from packages like
# zlib1g-dev:arm64), and the architecture's programs (the tests) run through
# qemu-user, named in EZO_CROSS_EMULATOR. Set those two and
# CMAKE_SYSTEM_PROCESSOR, then include this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${EZO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${EZO_CROSS_TRIPLET})
# Run by path, not through binfmt_misc, which the machine need not have set up.
set(CMAKE_CROSSCOMPILING_EMULATOR ${EZO_CROSS_EMULATOR})
# pkg-config reads the architecture's .pc files, not the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${EZO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
