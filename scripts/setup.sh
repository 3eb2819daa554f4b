#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages a command needs, when missing, with one line
# on the terminal; apt's output goes to build-logs/setup.log, which is shown
# when the install fails.
#   bash scripts/setup.sh [test] [package...]
#   bash scripts/setup.sh --only package...
# Building ezo and the sample daemon needs only a compiler, CMake and three
# libraries; that much is always installed. "test" adds what the tests run:
# GoogleTest, the shells the completions are tried in, Python and nginx as
# real HTTP peers, and GNU time. Any other word names one more package.
# --only installs just the packages named, for tools that build nothing here.
#
# nginx is not installed as a package, since its package enables and starts
# a web server on the machine: its program is unpacked from the Debian
# package into build-peers/nginx/ (where the tests look for it), and only the
# libraries it loads are installed.
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(cmake g++ make pkg-config libboost-dev zlib1g-dev libyaml-dev)
test_packages=(libgtest-dev libgmock-dev python3 zsh fish time)
nginx_dir=build-peers/nginx

packages=("${build_packages[@]}")
if [[ "${1:-}" == --only ]]; then
  packages=()
  shift
fi
want_nginx=false
for word in "$@"; do
  if [[ "$word" == test ]]; then
    packages+=("${test_packages[@]}")
    want_nginx=true
  else
    packages+=("$word")
  fi
done

export DEBIAN_FRONTEND=noninteractive
log=build-logs/setup.log
# apt takes one caller at a time: set-ups running side by side (CI makes the
# Debian chroots while it builds) wait for each other here, not fail on
# apt's locks.
apt_lock=/tmp/ezo-apt.lock

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
  bash scripts/quiet_step.sh "$log" "installing ${missing[*]}" flock "$apt_lock" \
    bash -c 'apt-get update && apt-get install -y --no-install-recommends "$@"' install "${missing[@]}"
fi

# Unpacks nginx's program from its package into $nginx_dir and installs the
# libraries its Depends names, leaving out nginx-common, which holds the
# service.
fetch_nginx() {
  local debs=build-peers/debs
  rm -rf "$debs" "$nginx_dir"
  mkdir -p "$debs" "$nginx_dir"
  apt-get update
  (cd "$debs" && apt-get download nginx)
  local deb
  deb=$(echo "$debs"/nginx_*.deb)
  local libraries=()
  local alternative name
  while read -r alternative; do
    name=${alternative%%[ (]*}
    name=${name%%:*}
    [[ -n "$name" && "$name" != nginx-common ]] && libraries+=("$name")
  done < <(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/^ *//')
  apt-get install -y --no-install-recommends "${libraries[@]}"
  dpkg-deb --extract "$deb" "$nginx_dir"
  "$nginx_dir/usr/sbin/nginx" -v
}

if $want_nginx && [[ ! -x "$nginx_dir/usr/sbin/nginx" ]]; then
  export -f fetch_nginx
  export nginx_dir
  bash scripts/quiet_step.sh build-logs/setup-nginx.log \
    "unpacking nginx's program into $nginx_dir (no service is installed)" flock "$apt_lock" bash -c fetch_nginx
fi
