#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A cross build with a toolchain file that names no emulator: configure
# cannot run a static PIE to see that it starts, so it must not try; it
# takes static-runtime and says why, and ezo builds.
#   bash cross_without_emulator_test.sh <source directory> <toolchain file> <build directory> <EZO_WERROR>
set -euo pipefail
source_dir=$1 toolchain=$2 build=$3 werror=$4
rm -rf "$build"
status=0
configured=$(cmake -S "$source_dir" -B "$build" --toolchain "$toolchain" -DEZO_WERROR="$werror" \
               -DEZO_BUILD_TESTS=OFF -DEZO_BUILD_SAMPLE=OFF 2>&1) || status=$?
((status == 0)) || { printf '%s\n' "$configured"; echo "FAILED: configure ended with status $status"; exit 1; }
said=$(grep 'ezo linkage:' <<<"$configured") || true
wanted='-- ezo linkage: static-runtime (no CMAKE_CROSSCOMPILING_EMULATOR to see a static PIE run;'
[[ "$said" == "$wanted"* ]] || { echo "FAILED: configure said '$said', not '$wanted ...'"; exit 1; }
cmake --build "$build" --target ezo >"$build/build.log" 2>&1 || { cat "$build/build.log"; echo "FAILED: ezo did not build"; exit 1; }
echo "$said; ezo built"
