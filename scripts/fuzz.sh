#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each as a
# test labelled fuzz for FUZZ_SECONDS on its corpus, side by side, one core
# each (preset fuzz; fuzz/CMakeLists.txt holds each target's options). A
# crash, a failed assertion, a sanitizer report, a leak, a hang or a memory
# blow-up fails the target's test; its input is kept in build-fuzz/fuzz/findings/.
#   FUZZ_SECONDS  seconds per target (default 60)
#   EZO_WERROR    ON to treat compiler warnings as errors (CI)
source "$(dirname "$0")/lib.sh"

# libclang-rt-dev comes with `clang` from Debian's default LLVM and brings the
# runtime (libFuzzer, sanitizers) of that same clang, whichever version it is.
bash scripts/setup.sh clang libclang-rt-dev
quietly build-logs/fuzz-configure.log "configuring preset fuzz, ${FUZZ_SECONDS:-60} s a target" \
  cmake --preset fuzz -DEZO_FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
quietly build-logs/fuzz-build.log "building the fuzz targets with clang" cmake --build --preset fuzz -j"$(nproc)"
# Each target's every line is kept, as its test's output, in ctest's log;
# a failed target's last lines, which say what it found, are shown.
ctest --preset fuzz -j"$(nproc)" </dev/null
