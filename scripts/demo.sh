#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds ezo and the sample daemon, then runs ezo against the sample daemon.
# Everything runs in a private mount namespace with its own /run, so a real
# /var/run/divo.sock on this machine is never touched.
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."

if [[ "${1:-}" != --in-private-run ]]; then
  # One line a step; what the tools print goes to build-logs/.
  bash scripts/setup.sh
  bash scripts/quiet_step.sh build-logs/demo-configure.log "configuring the build in build/" \
    cmake -S . -B build -DEZO_BUILD_TESTS=OFF
  bash scripts/quiet_step.sh build-logs/demo-build.log "building ezo and divo-sample (a few minutes the first time)" \
    cmake --build build -j"$(nproc)" --target ezo divo-sample
  exec bash scripts/in_private_run.sh bash scripts/demo.sh --in-private-run
fi

# From here on: inside a private mount namespace with its own /run.
bash scripts/in_private_run.sh --check
export PATH="$PWD/build:$PATH"
sample=$PWD/sample/site.yaml

# The session works in /srv/shop, on a tmpfs that only this namespace sees,
# so that what the daemon says of the directory is the same from any clone.
# (A clone under /srv would be hidden by it; the session then works in /run.)
workplace=/srv
if [[ "$PWD/" == /srv/* ]]; then
  workplace=/run
else
  mount -t tmpfs -o mode=0755 tmpfs /srv
fi
mkdir "$workplace/shop"
cp "$sample" "$workplace/shop/site.yaml"
cd "$workplace/shop"

bold=$'\033[1m' dim=$'\033[2m' reset=$'\033[0m'

divo-sample /var/run/divo.sock &
daemon=$!
trap 'kill -TERM "$daemon" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [[ -S /var/run/divo.sock ]] && break
  sleep 0.1
done
if [[ ! -S /var/run/divo.sock ]]; then
  echo "the sample daemon did not start" >&2
  exit 1
fi

show() {
  echo
  echo "${bold}\$ $*${reset}"
  local status=0
  "$@" || status=$?
  echo "${dim}exit status: $status${reset}"
}

show ezo
show ezo begin shop
show ezo site.yaml
show ezo end shop
show ezo end nightly

echo
kill -TERM "$daemon"
wait "$daemon" || true
trap - EXIT
