#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Measures ezo against the curl-and-sed pipeline a user would otherwise write
# and against three floors, all in the same run: bench/floor.c, a minimal C
# client that writes each coloured line with a write(2) of its own; `floor
# batch`, the same lines gathered into writes of up to 4096 bytes as ezo
# does; and `floor raw`, which copies the answer's body unchanged in large
# writes, the least any client can do. With EZO_BENCH_BEFORE=/path/to/another/ezo, that
# binary's start-up, its throughput into a file, and its memory for the worst
# head and trailer are measured beside ezo's too.
#   start-up     the whole `ezo begin` round trip against a daemon that answers at once
#   throughput   big answers of 64-byte and 8 KiB lines, plain and gzip-coded,
#                standard output to /dev/null, to a pipe and to a file (tmpfs)
#   latency      daemon send -> line on ezo's standard output, lines sent one at a time
#   memory       peak RSS for a big answer, for the worst head and trailer, and
#                for `ezo <file>` with a big file
#
#   bash bench/run.sh                       the full run (about 10 to 15 minutes)
#   EZO_BENCH_QUICK=1 bash bench/run.sh     small sizes and few runs, for trying things out
#
# It installs what it needs, builds ezo in Release in build-bench/, builds the
# bench programs, and runs everything in a private mount namespace with its own
# /run, so the machine's /var/run/divo.sock is never touched. Raw figures go
# to build-bench/bench-results/, and the summary table to
# build-bench/bench-results/summary.md.
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."

build=build-bench
tools=$build/bench-tools
results=$build/bench-results

if [[ "${1:-}" != --in-private-run ]]; then
  bash scripts/setup.sh hyperfine curl sed coreutils time python3 gcc
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DEZO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target ezo
  mkdir -p "$tools"
  g++ -O2 -std=c++20 -Wall -Wextra -o "$tools/fake_divo" bench/fake_divo.cpp -lz
  gcc -O2 -Wall -Wextra -o "$tools/floor" bench/floor.c
  gcc -O2 -Wall -Wextra -o "$tools/latency_probe" bench/latency_probe.c
  gcc -O2 -Wall -Wextra -o "$tools/inflate_only" bench/inflate_only.c -lz
  g++ -O2 -std=c++20 -Wall -Wextra -I. -o "$tools/parser_pieces" bench/parser_pieces.cpp client/answer_parser.cpp
  rm -rf "$results"
  mkdir -p "$results"
  exec bash scripts/in_private_run.sh bash bench/run.sh --in-private-run
fi

# From here on: inside a private mount namespace with its own /run.
bash scripts/in_private_run.sh --check

root=$PWD
ezo=$root/$build/ezo
floor=$root/$tools/floor
fake=$root/$tools/fake_divo
probe=$root/$tools/latency_probe
inflate=$root/$tools/inflate_only
results=$root/$results
scratch=/run/ezo-bench   # tmpfs: big files live in memory, not on disk
mkdir -p "$scratch"

if [[ -n "${EZO_BENCH_QUICK:-}" ]]; then
  size=16M big=64M file_size=64M small_runs=2 big_runs=3 start_runs=100 lat_lines=2000
else
  size=256M big=1G file_size=512M small_runs=3 big_runs=5 start_runs=300 lat_lines=10000
fi
lat_gap_us=300

# What a user without ezo would run: curl streams the body, sed colours each
# line blue like `ezo begin` and drops one CR before the LF, line-buffered.
sed_script='s/\r$//;s/.*/\x1b[34m&\x1b[0m/'
curl_cmd="curl --unix-socket /var/run/divo.sock -sN -H 'Content-Type: application/x-yaml' --data-binary @$scratch/begin.yaml http://unix/"
pipeline="$curl_cmd | stdbuf -oL sed '$sed_script'"
pipeline_gz="$curl_cmd --compressed | stdbuf -oL sed '$sed_script'"
printf 'kind: divo.dev/begin\nid: default\nannotations:\n    pwd: /tmp\n    reason: ""\n' >"$scratch/begin.yaml"

daemon=
start_daemon() {
  stop_daemon
  rm -f "$scratch/ready"
  "$fake" /var/run/divo.sock "$@" >"$scratch/ready" &
  daemon=$!
  for _ in $(seq 600); do
    grep -q ready "$scratch/ready" 2>/dev/null && return
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.05
  done
  echo "run.sh: fake_divo $* did not start" >&2
  exit 1
}
stop_daemon() {
  if [[ -n "$daemon" ]]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    daemon=
  fi
}
trap stop_daemon EXIT

say() { echo; echo "== $*"; }

# measure NAME ROUNDS HYPERFINE-ARGUMENTS...: runs hyperfine ROUNDS times, so
# that the commands take turns and a change in the machine's load over the
# run falls on all of them alike; bench/summarize.py pools the rounds.
measure() {
  local name=$1 rounds=$2 round
  shift 2
  for round in $(seq "$rounds"); do
    echo "-- $name, round $round of $rounds"
    hyperfine --style basic --export-json "$results/$name.r$round.json" "$@" | grep -E '^Benchmark|Time'
  done
}

# --- the machine ------------------------------------------------------------
{
  echo "cpu: $(lscpu | sed -n 's/^Model name: *//p' | sed -n 1p)"
  echo "cpus: $(nproc)"
  echo "memory: $(free -m | awk '/^Mem:/ {print $2 " MiB"}')"
  echo "kernel: $(uname -sr)"
  echo "curl: $(curl --version | sed -n 1p | cut -d' ' -f1-2)"
  echo "sed: $(sed --version | sed -n 1p)"
  echo "hyperfine: $(hyperfine --version)"
  libs=$(ldd "$ezo" 2>&1 || true)
  if [[ "$libs" == *"statically linked"* || "$libs" == *"not a dynamic executable"* ]]; then
    echo "ezo shared libraries: none (statically linked)"
  else
    echo "ezo shared libraries: $(awk '{print $1}' <<<"$libs" | tr '\n' ' ')"
  fi
  echo "quick: ${EZO_BENCH_QUICK:-no}"
} >"$results/machine.txt"
cat "$results/machine.txt"

# --- the same bytes out -----------------------------------------------------
# The comparison is fair only if all three print the same thing, and the raw
# copy the body as it is.
say "checking that ezo, floor and the pipeline print the same bytes"
for coding in plain gzip; do
  start_daemon stream 4M 64 $coding
  "$ezo" begin >"$scratch/out-ezo"
  if [[ $coding == plain ]]; then
    "$floor" >"$scratch/out-floor"
    cmp "$scratch/out-ezo" "$scratch/out-floor"
    "$floor" batch >"$scratch/out-floor"
    cmp "$scratch/out-ezo" "$scratch/out-floor"
    "$floor" raw >"$scratch/out-raw"
    "$fake" - body 4M 64 | cmp - "$scratch/out-raw"
    sh -c "$pipeline" >"$scratch/out-pipeline"
  else
    sh -c "$pipeline_gz" >"$scratch/out-pipeline"
  fi
  cmp "$scratch/out-ezo" "$scratch/out-pipeline"
  echo "$coding: same $(wc -l <"$scratch/out-ezo") lines"
done
rm -f "$scratch"/out-*

# --- start-up ---------------------------------------------------------------
say "start-up: the whole round trip against a daemon that answers at once"
start_daemon instant
before=()
before_ezo=${EZO_BENCH_BEFORE:+$(readlink -f "$EZO_BENCH_BEFORE")}
if [[ -n "$before_ezo" ]]; then
  before=(-n 'ezo before' "$before_ezo begin")
fi
for round in $(seq 5); do
  measure startup-direct.$round 1 -N --warmup 10 --runs "$((start_runs / 5))" -n ezo "$ezo begin" -n floor "$floor" \
    "${before[@]}"
  measure startup-pipeline.$round 1 --warmup 3 --runs "$((start_runs / 15))" -n 'curl|sed' "$pipeline"
done

# --- throughput -------------------------------------------------------------
for line in 64 8192; do
  runs=$small_runs
  [[ $line -ge 1024 ]] && runs=$big_runs
  say "throughput: $size of $line-byte lines, plain"
  start_daemon stream "$size" "$line"
  # The clients that take a fraction of a second here run a few times each
  # round, beside one run of each slow one.
  fast=(-n 'ezo >null' "$ezo begin >/dev/null" -n 'raw >null' "$floor raw >/dev/null"
        -n 'batch >null' "$floor batch >/dev/null"
        -n 'ezo |cat' "$ezo begin | cat >/dev/null" -n 'raw |cat' "$floor raw | cat >/dev/null"
        -n 'batch |cat' "$floor batch | cat >/dev/null"
        -n 'ezo >file' "$ezo begin >$scratch/out" -n 'raw >file' "$floor raw >$scratch/out"
        -n 'batch >file' "$floor batch >$scratch/out")
  if [[ -n "$before_ezo" ]]; then
    fast+=(-n 'ezo before >file' "$before_ezo begin >$scratch/out")
  fi
  slow=(-n 'curl|sed >null' "$pipeline >/dev/null" -n 'curl|sed |cat' "$pipeline | cat >/dev/null")
  floors=(-n 'floor >null' "$floor >/dev/null" -n 'floor |cat' "$floor | cat >/dev/null")
  if [[ $line -ge 1024 ]]; then fast+=("${floors[@]}"); else slow+=("${floors[@]}"); fi
  for round in $(seq "$runs"); do
    measure "tp-$line-plain-fast.$round" 1 --runs 3 "${fast[@]}"
    measure "tp-$line-plain-slow.$round" 1 --runs 1 "${slow[@]}"
  done
  rm -f "$scratch/out"

  say "throughput: $size of $line-byte lines, gzip-coded"
  "$fake" - body "$size" "$line" gzip >"$scratch/body.gz"
  start_daemon stream "$size" "$line" gzip
  for round in $(seq "$runs"); do
    measure "tp-$line-gzip-fast.$round" 1 --runs 3 \
      -n 'ezo >null' "$ezo begin >/dev/null" \
      -n 'ezo |cat' "$ezo begin | cat >/dev/null" \
      -n 'zlib inflate' "$inflate <$scratch/body.gz >/dev/null"
    measure "tp-$line-gzip-slow.$round" 1 --runs 1 \
      -n 'curl|sed >null' "$pipeline_gz >/dev/null" \
      -n 'curl|sed |cat' "$pipeline_gz | cat >/dev/null"
  done
  rm -f "$scratch/body.gz"
done

# --- latency ----------------------------------------------------------------
say "latency: $lat_lines lines sent one at a time, ${lat_gap_us} us apart"
start_daemon paced "$lat_lines" "$lat_gap_us"
: >"$results/latency.txt"
for who in ezo floor 'curl|sed'; do
  case $who in
    ezo) got=$("$probe" "$ezo" begin) ;;
    floor) got=$("$probe" "$floor") ;;
    *) got=$("$probe" sh -c "$pipeline") ;;
  esac
  echo "$who $got" | tee -a "$results/latency.txt"
done

# --- memory -----------------------------------------------------------------
say "memory: peak RSS"
: >"$results/memory.txt"
peak() {  # name, then the command; appends "name KiB"
  local name=$1
  shift
  /usr/bin/time -f '%M' -o "$scratch/rss" "$@" >/dev/null
  echo "$name $(tail -1 "$scratch/rss")" | tee -a "$results/memory.txt"
}
start_daemon instant
peak 'ezo begin, short answer' "$ezo" begin
peak 'floor, short answer' "$floor"
start_daemon stream "$big" 8192
peak "ezo begin, $big answer" "$ezo" begin
peak "curl, $big answer" sh -c "$curl_cmd"
start_daemon stream "$big" 8192 gzip
peak "ezo begin, $big gzip-coded answer" "$ezo" begin
start_daemon stream "$size" 64
peak "ezo begin, $size answer of 64-byte lines" "$ezo" begin
# The most fields the 1 MiB head limit lets through, and as many again in a
# trailer: all parsed, none kept.
for trailer in 0 1M; do
  what="1 MiB head of tiny fields"
  [[ $trailer == 0 ]] || what="1 MiB head and 1 MiB trailer of tiny fields"
  start_daemon fields 1M "$trailer"
  peak "ezo begin, $what" "$ezo" begin
  if [[ -n "$before_ezo" ]]; then
    peak "ezo before: begin, $what" "$before_ezo" begin
  fi
done
start_daemon instant
head -c "$file_size" /dev/urandom >"$scratch/big.yaml"
peak "ezo <file>, $file_size file" "$ezo" "$scratch/big.yaml"
# 1 MiB past a power of two, where a buffer that doubles would need twice the body.
peak "ezo <file>, $file_size + 1M through a pipe" \
  sh -c "{ cat '$scratch/big.yaml'; head -c 1M /dev/zero; } | '$ezo' /dev/stdin"
rm -f "$scratch/big.yaml"
stop_daemon

say "the parser: a 1 MiB head and a 1 MiB trailer offered whole, and a few bytes at a time"
"$root/$tools/parser_pieces" 5 16 1 | tee "$results/parser_pieces.txt"

say "summary"
python3 "$root/bench/summarize.py" "$results" "$size" "$big" "$file_size" | tee "$results/summary.md"
