# SPDX-License-Identifier: Apache-2.0
"""Turns the raw figures of bench/run.sh into the markdown summary table.

usage: python3 bench/summarize.py RESULTS_DIR SIZE BIG FILE_SIZE
"""

import json
import os
import statistics
import sys

results, size, big, file_size = sys.argv[1:5]
verdicts = []


def load(prefix):
    """Pools the runs of every round whose file name starts with prefix."""
    times = {}
    for name in sorted(os.listdir(results)):
        if name.startswith(prefix + ".") and name.endswith(".json"):
            with open(os.path.join(results, name)) as f:
                for r in json.load(f)["results"]:
                    times.setdefault(r["command"], []).extend(r["times"])
    if not times:
        sys.exit(f"summarize.py: no results for {prefix}")
    return {k: {"median": statistics.median(v), "times": v} for k, v in times.items()}


def check(what, ok):
    verdicts.append((what, ok))
    return "met" if ok else "**missed**"


def cell(text):
    """Text for a table cell: a bare | would end the cell."""
    return text.replace("|", "\\|").replace("<", "&lt;")


def ms(seconds):
    return f"{seconds * 1000:.2f}"


def s(seconds):
    return f"{seconds:.3f}"


print("## Start-up: `ezo begin` round trip against a daemon that answers at once\n")
start = load("startup-direct")
start.update(load("startup-pipeline"))
ezo, floor, pipe = (start[k]["median"] for k in ("ezo", "floor", "curl|sed"))
print("| client | median ms | runs |")
print("|---|---:|---:|")
for k in ("ezo", "ezo before", "floor", "curl|sed"):
    if k in start:
        print(f"| {cell(k)} | {ms(start[k]['median'])} | {len(start[k]['times'])} |")
print()
print("| ratio | value | target | |")
print("|---|---:|---:|---|")
print(f"| ezo / curl\\|sed | {ezo / pipe:.3f} | <= 0.25 | {check('start-up vs curl|sed', ezo / pipe <= 0.25)} |")
print(f"| ezo / floor | {ezo / floor:.3f} | <= 1.5 | {check('start-up vs floor', ezo / floor <= 1.5)} |")
if "ezo before" in start:
    r = ezo / start["ezo before"]["median"]
    # Unchanged within what this machine's noise lets a median tell.
    print(f"| ezo / ezo before | {r:.3f} | <= 1.05 | {check('start-up vs the ezo before', r <= 1.05)} |")
print()

print(f"## Throughput: {size} answers, median seconds\n")
print("The floor writes each line with a write of its own; the batch floor gathers whole lines into "
      "writes of up to 4096 bytes, as ezo does; the raw copy writes the body unchanged.\n")
print("| lines | stdout | ezo | raw copy | batch floor | floor | curl\\|sed | ezo / raw | ezo / batch "
      "| floor / ezo | ezo / floor | ezo / curl\\|sed (< 1) |")
print("|---|---|---:|---:|---:|---:|---:|---|---|---|---|---|")
plain = {}
for line in ("64", "8192"):
    tp = load(f"tp-{line}-plain-fast")
    tp.update(load(f"tp-{line}-plain-slow"))
    for sink in (">null", "|cat"):
        e, r, b, f, p = (tp[f"{k} {sink}"]["median"] for k in ("ezo", "raw", "batch", "floor", "curl|sed"))
        plain[(line, sink)] = e
        where = f"{line} B, plain, {sink}"
        if line == "64":
            vs_raw = f"{e / r:.2f} (<= 3) {check(where + ' vs raw copy', e / r <= 3)}"
            vs_floor = f"{f / e:.1f} (>= 10) {check(where + ' vs floor', f / e >= 10)}"
            floor_ratio = f"{e / f:.3f}"
        else:
            vs_raw = f"{e / r:.2f}"
            vs_floor = f"{f / e:.2f}"
            floor_ratio = f"{e / f:.3f} (<= 1.1) {check(where + ' vs floor', e / f <= 1.1)}"
        print(f"| {line} B | {cell(sink)} | {s(e)} | {s(r)} | {s(b)} | {s(f)} | {s(p)} "
              f"| {vs_raw} | {e / b:.2f} | {vs_floor} | {floor_ratio} "
              f"| {e / p:.3f} {check(where + ' vs curl|sed', e < p)} |")
print()
# A regular file is the one standard output where ezo holds SIGHUP, SIGINT
# and SIGTERM back while it writes the lines at hand (client/held_signals.h).
print("Standard output to a file on tmpfs:\n")
with_before = "ezo before >file" in load("tp-64-plain-fast")
print("| lines | ezo | raw copy | batch floor | ezo / raw | ezo / batch |"
      + (" ezo before | ezo / ezo before |" if with_before else ""))
print("|---|---:|---:|---:|---|---|" + ("---:|---|" if with_before else ""))
for line in ("64", "8192"):
    tp = load(f"tp-{line}-plain-fast")
    e, r, b = (tp[f"{k} >file"]["median"] for k in ("ezo", "raw", "batch"))
    row = f"| {line} B | {s(e)} | {s(r)} | {s(b)} | {e / r:.2f} | {e / b:.2f} |"
    if with_before:
        was = tp["ezo before >file"]["median"]
        row += f" {s(was)} | {e / was:.2f} |"
    print(row)
print()
print("gzip-coded answers (the pipeline uses `curl --compressed`; zlib inflate is "
      "bench/inflate_only.c on the same coded body):\n")
print("| lines | stdout | ezo | curl\\|sed | zlib inflate | ezo plain | "
      "ezo / (ezo plain + inflate) (<= 1.1) | ezo / curl\\|sed (<= 0.5) |")
print("|---|---|---:|---:|---:|---:|---|---|")
for line in ("64", "8192"):
    tp = load(f"tp-{line}-gzip-fast")
    tp.update(load(f"tp-{line}-gzip-slow"))
    z = tp["zlib inflate"]["median"]
    for sink in (">null", "|cat"):
        e, p = (tp[f"{k} {sink}"]["median"] for k in ("ezo", "curl|sed"))
        base = plain[(line, sink)] + z
        where = f"{line} B, gzip, {sink}"
        print(f"| {line} B | {cell(sink)} | {s(e)} | {s(p)} | {s(z)} | {s(plain[(line, sink)])} "
              f"| {e / base:.3f} {check(where + ' vs plain+inflate', e / base <= 1.1)} "
              f"| {e / p:.3f} {check(where + ' vs curl|sed', e / p <= 0.5)} |")
print()

print("## Latency: daemon send to the line on standard output, microseconds\n")
lat = {}
with open(os.path.join(results, "latency.txt")) as f:
    for row in f:
        who, n, p50, p99, worst = row.rsplit(None, 4)
        lat[who] = (int(n), float(p50), float(p99), float(worst))
print("| client | lines | p50 | p99 | max |")
print("|---|---:|---:|---:|---:|")
for who, (n, p50, p99, worst) in lat.items():
    print(f"| {cell(who)} | {n} | {p50:.1f} | {p99:.1f} | {worst:.1f} |")
e99, f99 = lat["ezo"][2], lat["floor"][2]
print(f"\nezo p99 {e99:.1f} us; floor p99 {f99:.1f} us; ratio {e99 / f99:.3f}; "
      f"target p99 < 1000 us: {check('latency p99', e99 < 1000)}\n")

print("## Memory: peak RSS\n")
print("| run | peak RSS MiB | target | |")
print("|---|---:|---|---|")
file_bytes = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[file_size[-1]] * int(file_size[:-1])
with open(os.path.join(results, "memory.txt")) as f:
    for row in f:
        name, kib = row.rsplit(None, 1)
        mib = int(kib) / 1024
        if name.startswith("ezo <file>"):
            limit = file_bytes / (1 << 20) + 8 + (1 if "+ 1M" in name else 0)
            print(f"| {cell(name)} | {mib:.1f} | <= {limit:.0f} | {check(name, mib <= limit)} |")
        elif name.startswith("ezo before"):
            print(f"| {cell(name)} | {mib:.1f} | | |")
        elif name.startswith("ezo"):
            print(f"| {cell(name)} | {mib:.1f} | < 8 | {check(name, mib < 8)} |")
        else:
            print(f"| {cell(name)} | {mib:.1f} | | |")
print()

print("## The parser: an answer whose head and trailer come a few bytes at a time\n")
print("bench/parser_pieces.cpp offers a 1 MiB head of tiny fields, a line and a 1 MiB trailer "
      "as the link does, whole and in pieces; median of 5, seconds. The cost must grow with the "
      "answer, not with its square: looked through again with every piece, a byte at a time "
      "takes thousands of times as long as whole.\n")
print("| offered | seconds | / whole | target | |")
print("|---|---:|---:|---|---|")
with open(os.path.join(results, "parser_pieces.txt")) as f:
    pieces = dict((way, float(t)) for way, t in (row.split() for row in f))
whole = pieces["whole"]
for way, t in pieces.items():
    if way == "whole":
        print(f"| whole | {t:.4f} | 1 | | |")
    else:
        print(f"| {way.replace('pieces-', 'in pieces of ')} bytes | {t:.4f} | {t / whole:.1f} | <= 20 "
              f"| {check('the parser, ' + way, t / whole <= 20)} |")
print()

missed = [w for w, ok in verdicts if not ok]
print(f"Targets met: {len(verdicts) - len(missed)} of {len(verdicts)}.")
for w in missed:
    print(f"- missed: {w}")
