#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds ezo and its tests for another Debian architecture with Debian's
# cross toolchain and runs every test under qemu-user:
#  - build-<arch>: ezo, the unit tests and the sample daemon, cross-built
#    (cmake/toolchain-<arch>.cmake); ctest runs the unit tests through the
#    emulator (CMAKE_CROSSCOMPILING_EMULATOR);
#  - build-<arch>/harness: the program tests, built natively, which run the
#    cross-built ezo through the emulator against native fake daemons and
#    real peers (tests/CMakeLists.txt: EZO_TARGET_BINARY, EZO_LAUNCHER).
# One line a step; each step's output goes to build-logs/cross-<arch>/.
#   bash scripts/cross.sh arm64|armhf
#   EZO_WERROR  ON to treat compiler warnings as errors (CI)
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:?usage: cross.sh arm64|armhf}
case $arch in
  arm64) emulator=qemu-aarch64-static ;;
  armhf) emulator=qemu-arm-static ;;
  *) echo "cross.sh: no cross build for $arch (arm64 or armhf)" >&2; exit 2 ;;
esac
logs=build-logs/cross-$arch
build=build-$arch
harness=$build/harness
werror=${EZO_WERROR:-OFF}
step() { bash scripts/quiet_step.sh "$logs/$1.log" "${@:2}"; }

# The program tests are built and run natively, with what the native tests need.
bash scripts/setup.sh test
step install "$arch: installing the cross toolchain, libraries and emulator" bash scripts/cross_packages.sh "$arch"
launcher=$(command -v "$emulator")
step configure "$arch: configuring $build" \
  cmake -S . -B "$build" --toolchain "cmake/toolchain-$arch.cmake" -DEZO_WERROR="$werror"
grep -h 'ezo linkage:' "$logs/configure.log"
step build "$arch: building ezo and the unit tests" cmake --build "$build" -j"$(nproc)"
step configure-harness "$arch: configuring the native program tests in $harness" \
  cmake -S . -B "$harness" -DEZO_WERROR="$werror" -DEZO_TARGET_BINARY="$PWD/$build/ezo" -DEZO_LAUNCHER="$launcher"
step build-harness "$arch: building the native program tests" cmake --build "$harness" -j"$(nproc)" --target program_test

# Both runs go to the end before the script fails, so that one run's
# failures do not hide the other's.
status=0
for dir in "$build" "$harness"; do
  name=$([[ $dir == "$harness" ]] && echo ctest-program || echo ctest-unit)
  step "$name" "$arch: running the tests of $dir under $emulator" \
    ctest --test-dir "$dir" -j"$(nproc)" --output-on-failure || status=$?
done
# ctest names the skipped tests; GoogleTest's output, in ctest's own log,
# holds why: the line after "<file>:<line>: Skipped", then the test's name.
for dir in "$build" "$harness"; do
  awk '/: Skipped$/ { why = ""; getline why; next }
       why != "" && /^\[  SKIPPED \]/ { sub(/ \([0-9]+ ms\)$/, ""); print "  skipped " $4 ": " why; why = "" }' \
    "$dir/Testing/Temporary/LastTest.log"
done
echo "$arch: the tests' summaries:"
for name in ctest-unit ctest-program; do
  grep -E '^[0-9]+% tests passed|^The following tests|^[[:space:]]+[0-9]+ - |^Total Test time' "$logs/$name.log" | sed 's/^/  /'
done
exit "$status"
