# SPDX-License-Identifier: Apache-2.0
# Builds for another Debian architecture, named in EZO_ARCH (a cache entry,
# or the variable of that name in the environment):
#   cmake -S . -B build-s390x --toolchain cmake/toolchain-debian.cmake -DEZO_ARCH=s390x
# (or `EZO_ARCH=s390x cmake --preset cross`). Everything else follows from
# the name: from dpkg-architecture, the GNU triplet, hence Debian's cross
# compiler <triplet>-g++, and the multiarch directory of the libraries; the
# libraries from the tree scripts/cross_packages.sh unpacks them into
# (EZO_SYSROOT, build-sysroot/<arch> by default); and qemu-user-static's
# emulator for the CPU, which runs the tests (CMAKE_CROSSCOMPILING_EMULATOR),
# by path rather than through binfmt_misc, which the machine need not have
# set up.
if(NOT EZO_ARCH)
  set(EZO_ARCH "$ENV{EZO_ARCH}")
endif()
if(NOT EZO_ARCH)
  message(FATAL_ERROR "toolchain-debian.cmake: name the Debian architecture to build for in EZO_ARCH (-DEZO_ARCH=s390x)")
endif()
set(EZO_ARCH "${EZO_ARCH}" CACHE STRING "The Debian architecture built for")
if(NOT EZO_SYSROOT)
  set(EZO_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-sysroot/${EZO_ARCH}")
endif()
cmake_path(ABSOLUTE_PATH EZO_SYSROOT NORMALIZE)
set(EZO_SYSROOT "${EZO_SYSROOT}" CACHE PATH "Where the architecture's Debian packages are unpacked")
# try_compile's projects read this file again, with only these passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES EZO_ARCH EZO_SYSROOT)

function(ezo_dpkg_architecture variable out)
  # It warns that the native compiler is not the architecture's; only its answer matters.
  execute_process(COMMAND dpkg-architecture -a "${EZO_ARCH}" -q "${variable}"
                  OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR answer STREQUAL "")
    message(FATAL_ERROR "toolchain-debian.cmake: dpkg-architecture knows no architecture '${EZO_ARCH}'")
  endif()
  set(${out} "${answer}" PARENT_SCOPE)
endfunction()
ezo_dpkg_architecture(DEB_HOST_GNU_TYPE triplet)
ezo_dpkg_architecture(DEB_HOST_GNU_CPU cpu)
# Where the libraries go: mostly the triplet, not always (i386's i386-linux-gnu).
ezo_dpkg_architecture(DEB_HOST_MULTIARCH multiarch)
if(NOT EXISTS "${EZO_SYSROOT}/usr/lib/${multiarch}")
  message(FATAL_ERROR "toolchain-debian.cmake: no ${EZO_ARCH} libraries in ${EZO_SYSROOT} (bash scripts/cross_packages.sh ${EZO_ARCH} unpacks them)")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cpu})
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${multiarch})
set(CMAKE_SYSROOT "${EZO_SYSROOT}")
# Libraries, headers and CMake packages from the architecture's tree only;
# programs (pkg-config) from the machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${EZO_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${EZO_SYSROOT}/usr/lib/${multiarch}/pkgconfig:${EZO_SYSROOT}/usr/share/pkgconfig")

# qemu names most CPUs as GNU does; x86's and POWER's its own way.
string(REGEX REPLACE "^i[3-6]86$" "i386" qemu_cpu "${cpu}")
string(REGEX REPLACE "^powerpc" "ppc" qemu_cpu "${qemu_cpu}")
# By its whole path: the program tests start it with exec, not through a shell.
find_program(EZO_QEMU qemu-${qemu_cpu}-static)
if(NOT EZO_QEMU)
  message(FATAL_ERROR "toolchain-debian.cmake: no qemu-${qemu_cpu}-static to run ${EZO_ARCH}'s programs (qemu-user-static)")
endif()
# -L: the architecture's loader and shared libraries come from the same tree.
set(CMAKE_CROSSCOMPILING_EMULATOR "${EZO_QEMU};-L;${EZO_SYSROOT}" CACHE STRING
    "How the machine runs the architecture's programs")
