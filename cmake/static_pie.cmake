# SPDX-License-Identifier: Apache-2.0
# Whether the toolchain makes a static PIE that works, tried on a small
# program that uses the C++ runtime and zlib as ezo does: it must link, and
# run (in a cross build, through CMAKE_CROSSCOMPILING_EMULATOR). Linking is
# not enough: gcc 12 for s390x links one (-static -pie) that crashes as it
# starts. The answer is cached in EZO_STATIC_PIE_RUNS; ezo_static_pie_why
# says why it is no.
#
# A cross build with no emulator cannot run the program, so the answer is
# no, untried: CMake 3.25's try_run, asked to run one there, crashes. Set
# EZO_STATIC_PIE_RUNS=ON to say yes instead.
include(CheckCXXSourceRuns)

function(ezo_check_static_pie zlib_archive)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR AND NOT DEFINED EZO_STATIC_PIE_RUNS)
    set(EZO_STATIC_PIE_RUNS OFF PARENT_SCOPE)
    set(ezo_static_pie_why "no CMAKE_CROSSCOMPILING_EMULATOR to see a static PIE run; -DEZO_STATIC_PIE_RUNS=ON to take one untried"
        PARENT_SCOPE)
    return()
  endif()
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  set(CMAKE_REQUIRED_LIBRARIES ${zlib_archive})
  set(CMAKE_REQUIRED_INCLUDES ${ZLIB_INCLUDE_DIRS})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_runs([[
#include <zlib.h>
#include <string>
int main(int argc, char**) { return std::string(zlibVersion()).empty() || argc != 1; }
]] EZO_STATIC_PIE_RUNS)
  set(ezo_static_pie_why "this toolchain makes no static PIE that runs" PARENT_SCOPE)
endfunction()
