#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that building and testing ezo need, when
# missing, with one line on the terminal; apt's output goes to
# build-logs/setup.log, which is shown when the install fails.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config libboost-dev zlib1g-dev libyaml-dev zsh fish
          libgtest-dev libgmock-dev googletest util-linux time nginx python3 "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  bash scripts/quiet_step.sh build-logs/setup.log "installing ${missing[*]}" \
    bash -c 'apt-get update && apt-get install -y "$@"' install "${missing[@]}"
fi
