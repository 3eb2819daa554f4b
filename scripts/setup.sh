#!/usr/bin/env bash
# Installs the Debian packages that building and testing ezo need, when missing.
set -euo pipefail

packages=(cmake g++ make pkg-config libboost-dev zlib1g-dev libyaml-dev zsh fish
          libgtest-dev libgmock-dev googletest util-linux time "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
