#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages a command here needs, when missing, one line
# a step; apt's output goes to build-logs/setup*.log, shown when it fails.
#   bash scripts/setup.sh [test] [package...]
#   bash scripts/setup.sh --only package...
# Without "test": what debian/control's Build-Depends name for a build
# without tests (apt-get build-dep -P nocheck ./), and the libraries of the
# sample daemon, which the package does not build. "test": Build-Depends
# whole (apt-get build-dep ./), and what the program tests run beside ezo,
# as debian/tests/control's whole-program names it: Python and GNU time, and
# nginx as a real HTTP peer. Any other word is one more package.
#
# nginx is not installed as a package, since its package enables and starts
# a web server on the machine: its program is unpacked from the Debian
# package into build-peers/nginx/ (where the tests look for it), and only the
# libraries it loads are installed.
source "$(dirname "$0")/lib.sh"

export DEBIAN_FRONTEND=noninteractive
# apt takes one caller at a time: set-ups running side by side (CI makes the
# Debian chroots while it builds) wait for each other here, not fail on
# apt's locks.
apt=(flock /tmp/ezo-apt.lock apt-get -y --no-install-recommends)
build_deps=true profiles=(-P nocheck) want_nginx=false packages=(libyaml-dev pkgconf)
for word in "$@"; do
  case $word in
    --only) build_deps=false packages=() ;;
    test) profiles=() packages+=(python3 time) want_nginx=true ;;
    *) packages+=("$word") ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  grep -q 'install ok installed' < <(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) || missing+=("$p")
done
# dpkg-checkbuilddeps (dpkg-dev) says whether they are all there.
if $build_deps && dpkg-checkbuilddeps "${profiles[@]}" >/dev/null 2>&1; then
  build_deps=false
fi
[[ $want_nginx == true && ! -x build-peers/nginx/usr/sbin/nginx ]] || want_nginx=false
if $build_deps || ((${#missing[@]})) || $want_nginx; then
  quietly build-logs/setup-update.log "updating apt's package lists" "${apt[@]}" update
fi
if $build_deps; then
  quietly build-logs/setup-build-dep.log "installing debian/control's Build-Depends (apt-get build-dep ${profiles[*]:+${profiles[*]} }./)" \
    "${apt[@]}" build-dep "${profiles[@]}" ./
fi
if ((${#missing[@]})); then
  quietly build-logs/setup.log "installing ${missing[*]}" "${apt[@]}" install "${missing[@]}"
fi

if $want_nginx; then
  debs=build-peers/debs
  rm -rf "$debs" build-peers/nginx
  mkdir -p "$debs"
  quietly build-logs/setup-nginx.log "downloading nginx's package" \
    flock /tmp/ezo-apt.lock bash -c 'cd "$1" && apt-get download nginx' download "$debs"
  deb=$(echo "$debs"/nginx_*.deb)
  # What its program loads: the package's Depends less nginx-common, which holds the service.
  libraries=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/^ *//' | grep -v '^nginx-common\b' | paste -sd ,)
  quietly build-logs/setup-nginx-libraries.log "installing the libraries nginx loads" "${apt[@]}" satisfy "$libraries"
  dpkg-deb --extract "$deb" build-peers/nginx
  echo "unpacked $(build-peers/nginx/usr/sbin/nginx -v 2>&1) into build-peers/nginx (no service is installed)"
fi
