# SPDX-License-Identifier: Apache-2.0
# The same source gives the same bytes wherever it is built: file names in
# the objects (debug information, __FILE__) are relative to the source or
# build directory, never the directories' own paths. (A Debian package
# build's file times come from debian/changelog.)
add_compile_options(
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
