#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Tries the README's two commands as a new user would on a fresh Debian
# machine: tests/fresh_root/readme_commands.bats, in a fresh minimal root of
# <suite> made by scripts/fresh_root.sh in build-root-<suite>/root, runs
# `bash scripts/demo.sh` and then `bash scripts/test.sh` as root in a clone
# of the current commit; each must pass and leave nothing running.
#   bash scripts/fresh_root_check.sh [--check-demo-installs-little] <suite>
#   --check-demo-installs-little
#            also what a first run must not do: the demo installs none of
#            nginx, zsh, fish, googletest; no package set-up asks to start
#            or enables a service; the demo's picture is docs/demo.svg byte
#            for byte; test.sh prints at most 40 lines.
#   EZO_WERROR  ON to treat compiler warnings as errors there too (CI)
# The commands' output is kept in build-logs/fresh-root-<suite>/.
source "$(dirname "$0")/lib.sh"

usage="usage: fresh_root_check.sh [--check-demo-installs-little] <suite>"
first_run=
if [[ "${1:-}" == --check-demo-installs-little ]]; then
  first_run=strict
  shift
fi
suite=${1:?$usage}
[[ "$suite" =~ ^[a-z]+$ ]] || { echo "$usage" >&2; exit 2; }
bash scripts/setup.sh --only bats
[[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
  echo "(the worktree has uncommitted changes; the root has commit $(git rev-parse --short HEAD) only)"
logs=$top/build-logs/fresh-root-$suite
rm -rf "$logs"
mkdir -p "$logs"
bash scripts/fresh_root.sh "$suite" "build-root-$suite/root" \
  env EZO_FIRST_RUN="$first_run" EZO_LOGS="$logs" bats --timing tests/fresh_root/readme_commands.bats
