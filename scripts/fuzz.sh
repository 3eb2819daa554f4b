#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang and runs each one for a bounded time
# on its corpus. A crash, a failed assertion (they are on: EZO_ASSERTIONS), a
# sanitizer report, a leak, a hang or a memory blow-up in any target fails
# the run.
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_BUILD_DIR build directory (default build-fuzz)
#   EZO_WERROR     ON to treat compiler warnings as errors (CI)
set -euo pipefail
cd "$(dirname "$0")/.."

# libclang-rt-dev comes with `clang` from Debian's default LLVM and brings the
# runtime (libFuzzer, sanitizers) of that same clang, whichever version it is.
bash scripts/setup.sh clang libclang-rt-dev
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=(document_fuzzer progress_printer_fuzzer answer_parser_fuzzer daemon_link_fuzzer)

bash scripts/quiet_step.sh build-logs/fuzz-configure.log "configuring the fuzz build in $build/" \
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DEZO_BUILD_FUZZERS=ON -DEZO_ASSERTIONS=ON -DEZO_BUILD_TESTS=OFF -DEZO_WERROR="${EZO_WERROR:-OFF}"
bash scripts/quiet_step.sh build-logs/fuzz-build.log "building the fuzz targets with clang" \
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

declare -A maxLen=([document_fuzzer]=2048 [progress_printer_fuzzer]=4096 [answer_parser_fuzzer]=8192
                   [daemon_link_fuzzer]=131072)
# The parser's target reads the same answers as the link's, so it takes the
# link's dictionary.
declare -A dictOf=([answer_parser_fuzzer]=daemon_link_fuzzer)
# fuzz <target>: a bounded run, its output in build-fuzz/findings/<target>.log.
fuzz() {
  local target=$1 work="$build/corpus/$1" dict=() dictName=${dictOf[$1]:-$1}
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  mkdir -p "$work" "$build/findings"
  [[ -f "fuzz/$dictName.dict" ]] && dict=("-dict=fuzz/$dictName.dict")
  "$build/fuzz/$target" "${dict[@]}" -max_total_time="$seconds" -max_len="${maxLen[$target]}" \
    -rss_limit_mb=1024 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" "$work" "fuzz/corpus/$target" >"$build/findings/$target.log" 2>&1
}

# Each target runs in one process on one core: as many run at once as there
# are cores, each for its whole time.
echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $(nproc) at a time"
declare -A pidOf statusOf
for ((first = 0; first < ${#targets[@]}; first += $(nproc))); do
  batch=("${targets[@]:first:$(nproc)}")
  for target in "${batch[@]}"; do
    fuzz "$target" &
    pidOf[$target]=$!
  done
  for target in "${batch[@]}"; do
    statusOf[$target]=0
    wait "${pidOf[$target]}" || statusOf[$target]=$?
  done
done
failed=()
for target in "${targets[@]}"; do
  log="$build/findings/$target.log"
  echo "== $target"
  if ((statusOf[$target] == 0)); then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE' "$log" || true
  else
    tail -n 60 "$log"
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]} (inputs under $build/findings)"
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets, no findings"
