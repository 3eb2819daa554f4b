#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command in a private mount namespace with a fresh tmpfs on /run
# (/var/run links there), so a daemon socket that the command makes at
# /var/run/divo.sock never touches the machine's own.
#   bash scripts/in_private_run.sh <command> [args...]
# Inside, EZO_PRIVATE_RUN holds the namespace's id; a script that must only
# run there checks it with `bash scripts/in_private_run.sh --check`.
set -euo pipefail

if [[ "${1:-}" == --check ]]; then
  [[ -n "${EZO_PRIVATE_RUN:-}" && "$EZO_PRIVATE_RUN" == "$(readlink /proc/self/ns/mnt)" ]] && exit 0
  echo "not inside a private /run: start it through scripts/in_private_run.sh" >&2
  exit 2
fi

# The mount happens only in the namespace that unshare has just made.
inside='mount -t tmpfs -o mode=0755 tmpfs /run &&
        EZO_PRIVATE_RUN=$(readlink /proc/self/ns/mnt) && export EZO_PRIVATE_RUN && exec "$@"'
if [[ $EUID -eq 0 ]]; then
  exec unshare --mount --propagation private bash -c "$inside" in_private_run "$@"
else
  exec unshare --user --map-root-user --mount bash -c "$inside" in_private_run "$@"
fi
