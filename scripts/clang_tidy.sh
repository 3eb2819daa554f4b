#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs clang-tidy when missing and builds ezo and the sample daemon in
# build-tidy/ with clang-tidy reading each file of client/, ctl/ and sample/
# as it is compiled, their headers too (preset tidy; the checks are the root
# .clang-tidy's). Any finding is an error and fails the build; the findings
# are then shown, and kept in build-logs/tidy-build.log either way.
source "$(dirname "$0")/lib.sh"

bash scripts/setup.sh clang-tidy
quietly build-logs/tidy-configure.log "configuring preset tidy" cmake --preset tidy
log=build-logs/tidy-build.log
printf 'building preset tidy, %s reading client/, ctl/ and sample/ ... ' "$(clang-tidy --version | grep -o 'LLVM version [0-9.]*')"
start=$SECONDS
if cmake --build --preset tidy -j"$(nproc)" </dev/null >"$log" 2>&1; then
  echo "done ($((SECONDS - start)) s), no findings"
  exit 0
fi
echo "FAILED; the build's output less make's own lines:"
grep -v -e '^\[ *[0-9]*%\]' -e '^g\{0,1\}make' -e '^[0-9]* warnings\{0,1\} generated\.$' "$log" | sed 's/^/    /'
exit 1
