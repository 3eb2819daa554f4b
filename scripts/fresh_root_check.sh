#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Tries the README's two commands as a new user would on a fresh Debian
# machine: makes a minimal Debian root with mmdebstrap from the archive this
# machine's apt uses, clones the current commit into it, and runs
# `bash scripts/demo.sh` and then `bash scripts/test.sh` there as root.
#   bash scripts/fresh_root_check.sh [--check-demo-installs-little] <suite>
#   <suite>  a Debian release by codename, e.g. trixie or bookworm
#   --check-demo-installs-little
#            also check what a first run should not do: the demo installs
#            none of nginx, zsh, fish, googletest; no package set-up asks to
#            start or enables a service; the demo's picture is docs/demo.svg
#            byte for byte; test.sh prints at most 40 lines.
#
# Everything runs in a private mount and PID namespace: the root's /proc,
# /dev, /sys, /run and /tmp vanish with it, and so does any process left
# running in the root. A policy-rc.d in the root refuses every service start
# (the network is the machine's own) and records what asked.
# The root is made afresh each run under build-root-<suite>/; the packages
# downloaded into it are kept in build-root-<suite>/cache/ for the next run.
# One line a step, logs in build-logs/; then what the two commands print.
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."

usage="usage: fresh_root_check.sh [--check-demo-installs-little] <suite>"
strict=no
if [[ "${1:-}" == --check-demo-installs-little ]]; then
  strict=yes
  shift
fi
suite=${1:?$usage}
[[ "$suite" =~ ^[a-z]+$ ]] || { echo "$usage" >&2; exit 2; }
if [[ $EUID -ne 0 ]]; then
  echo "fresh_root_check.sh makes a Debian root with mounts in it: run it as root" >&2
  exit 2
fi

top=$PWD
work=$top/build-root-$suite
root=$work/root
cache=$work/cache
logs=$top/build-logs
mkdir -p "$work" "$cache" "$logs"

# The archive and the security archive of this machine's own release.
archives=$(bash scripts/debian_archive.sh)
archive=$(sed -n 1p <<<"$archives")
security=$(sed -n 2p <<<"$archives")
mirrors=("deb $archive $suite main" "deb $archive $suite-updates main")
[[ -n "$security" ]] && mirrors+=("deb $security $suite-security main")

if ! command -v mmdebstrap >/dev/null; then
  bash scripts/quiet_step.sh "$logs/fresh-root-setup.log" "installing mmdebstrap" \
    env DEBIAN_FRONTEND=noninteractive bash -c 'apt-get update && apt-get install -y -o DPkg::Lock::Timeout=600 mmdebstrap'
fi

# Nothing may be mounted under the root when it goes: a bind mount of /dev
# left there would be emptied with it.
mounted_under_root() {
  findmnt -rn -o TARGET | awk -v r="$root" 'index($0, r "/") == 1 || $0 == r' | sort -r
}
clean_up() {
  local target
  for target in $(mounted_under_root); do umount -l "$target" || true; done
}
trap clean_up EXIT
clean_up
if [[ -n "$(mounted_under_root)" ]]; then
  echo "still mounted under $root; not removing it" >&2
  exit 1
fi
rm -rf --one-file-system "$root"

# The cache goes in before the packages are fetched and is kept in the root,
# where it is taken back from after the run.
# shellcheck disable=SC2016 # $1 is the root, for mmdebstrap to fill in
seed_cache='mkdir -p "$1/var/cache/apt/archives" && find '"$cache"' -maxdepth 1 -name "*.deb" -exec cp -t "$1/var/cache/apt/archives" {} +'
start=$SECONDS
bash scripts/quiet_step.sh "$logs/fresh-root-$suite-mmdebstrap.log" \
  "making a minimal $suite root from $archive in build-root-$suite/root" \
  unshare --mount --propagation private \
  mmdebstrap --variant=minbase --skip=download/empty --skip=cleanup/apt/cache --setup-hook="$seed_cache" \
  "$suite" "$root" "${mirrors[@]}"
mmdebstrap_seconds=$((SECONDS - start))

# A fresh machine's apt keeps what it downloads; so does the root's, for the cache.
rm -f "$root/etc/apt/apt.conf.d/docker-clean"
cat >"$root/usr/sbin/policy-rc.d" <<'EOF'
#!/bin/sh
# Put here by fresh_root_check.sh: no service starts in this root, which
# shares the machine's network. Who asked is recorded.
echo "$*" >>/var/log/service-start-requests.log
exit 101
EOF
chmod 755 "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"

commit=$(git rev-parse --short HEAD)
bash scripts/quiet_step.sh "$logs/fresh-root-$suite-clone.log" "cloning commit $commit into the root's /root/ezo" \
  git clone --no-hardlinks "$top" "$root/root/ezo"
[[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
  echo "(the worktree has uncommitted changes; the root has commit $commit only)"

status=0
unshare --mount --pid --fork --propagation private \
  bash scripts/fresh_root_inside.sh "$root" "$suite" "$strict" "$logs" "$mmdebstrap_seconds" || status=$?

find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -n -t "$cache" {} + 2>/dev/null || true
exit "$status"
