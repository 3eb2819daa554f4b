# SPDX-License-Identifier: Apache-2.0
# Whether the toolchain links a static PIE, tried on a small program that
# uses the C++ runtime and zlib as ezo does. The answer is cached in
# EZO_STATIC_PIE_LINKS.
include(CheckCXXSourceCompiles)

function(ezo_check_static_pie zlib_archive)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  set(CMAKE_REQUIRED_LIBRARIES ${zlib_archive})
  set(CMAKE_REQUIRED_INCLUDES ${ZLIB_INCLUDE_DIRS})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <zlib.h>
#include <string>
int main(int argc, char**) { return static_cast<int>(std::string(zlibVersion()).size()) + argc; }
]] EZO_STATIC_PIE_LINKS)
endfunction()
