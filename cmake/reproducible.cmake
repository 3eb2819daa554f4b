# SPDX-License-Identifier: Apache-2.0
# The same source gives the same bytes wherever and whenever it is built:
# file names in the objects (debug information, __FILE__) are relative to the
# source or build directory, never the directories' own paths, and the
# package's file times come from SOURCE_DATE_EPOCH (scripts/package.sh sets
# it to the time of the last commit).
add_compile_options(
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
