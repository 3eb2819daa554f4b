# SPDX-License-Identifier: Apache-2.0
# Assertions, ezo's own and the libraries' (Boost's BOOST_ASSERT in Beast's
# parser among them), are compiled in unless NDEBUG is defined, which CMake's
# Release, RelWithDebInfo and MinSizeRel types do. The Debian package's build
# type None defines no NDEBUG, so the packaged ezo keeps them. EZO_ASSERTIONS
# keeps them in any build type, at that type's optimisation, so the code
# tested is the code shipped but for its assertions: the sanitizer build
# turns it on, and the fuzz build always has it, so that an assertion that an
# answer can trip fails there.
if(EZO_ASSERTIONS OR EZO_BUILD_FUZZERS)
  foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
    string(REGEX REPLACE "(^| )-DNDEBUG( |$)" " " CMAKE_CXX_FLAGS_${config} "${CMAKE_CXX_FLAGS_${config}}")
  endforeach()
endif()
string(TOUPPER "${CMAKE_BUILD_TYPE}" ezo_build_type)
if(" ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${ezo_build_type}} " MATCHES " -DNDEBUG ")
  message(STATUS "ezo assertions: off (NDEBUG)")
else()
  message(STATUS "ezo assertions: on")
endif()
