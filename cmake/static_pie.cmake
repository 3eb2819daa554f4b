# SPDX-License-Identifier: Apache-2.0
# Whether the toolchain makes a static PIE that works, tried on a small
# program that uses the C++ runtime and zlib as ezo does: it must link, and
# run (in a cross build, through CMAKE_CROSSCOMPILING_EMULATOR). Linking is
# not enough: gcc 12 for s390x links one (-static -pie) that crashes as it
# starts. The answer is cached in EZO_STATIC_PIE_RUNS.
include(CheckCXXSourceRuns)

function(ezo_check_static_pie zlib_archive)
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
endfunction()
