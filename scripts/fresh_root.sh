#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes a fresh minimal Debian root and runs a command with it, as on a new
# machine of that release:
#   bash scripts/fresh_root.sh [--private-network] <suite> <directory> <command> [args...]
#   <suite>      a Debian release by codename: bookworm, trixie, ...
#   <directory>  where the root goes; the one an earlier run left there is
#                removed first, the new one stays, to look into afterwards
# <command> runs on this machine's side, not chrooted, as the first process
# of a private mount and PID namespace (with --private-network, of a private
# network namespace too, with only the loopback interface, up), whose /proc
# shows only its own processes. There the root is a mount point as / is on a
# running system, with its own /proc, /sys, /dev, and tmpfs on /run and /tmp.
# The command finds the root in $FRESH_ROOT and runs things in it with
#   chroot "$FRESH_ROOT" <program> [args...]
#   fresh_root_shell '<shell command>'    (scripts/lib.sh: bash -c in /root
#                  with the environment of root's login on a fresh machine)
# When the command ends, whatever it left running ends too and the mounts
# go; fresh_root.sh exits with its status.
#
# The root comes from mmdebstrap --variant=minbase with the archive this
# machine's apt uses and the machine's resolv.conf; a suite whose Release
# file has expired is read as an archive snapshot's (lib.sh's apt_sources).
# Its policy-rc.d refuses every service start, as the root may share the
# machine's network, and records what asked, in
# /var/log/service-start-requests.log. The .deb files apt downloads there,
# while the root is made and after, are kept in build-root-<suite>/cache/
# and put into the next root of that release before anything is fetched.
# One line a step; mmdebstrap's log is in build-logs/.
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/lib.sh"

# Inside the namespaces, before the command: the root as a running system.
if [[ "${1:-}" == --inside ]]; then
  mount --bind "$FRESH_ROOT" "$FRESH_ROOT"
  mount -t proc proc "$FRESH_ROOT/proc"
  mount --rbind /dev "$FRESH_ROOT/dev"
  mount -t sysfs sysfs "$FRESH_ROOT/sys"
  mount -t tmpfs -o mode=0755 tmpfs "$FRESH_ROOT/run"
  mount -t tmpfs -o mode=1777 tmpfs "$FRESH_ROOT/tmp"
  if [[ $2 == yes ]]; then ip link set lo up; fi
  shift 2
  exec "$@"
fi

usage="usage: fresh_root.sh [--private-network] <suite> <directory> <command> [args...]"
private_network=no
if [[ "${1:-}" == --private-network ]]; then
  private_network=yes
  shift
fi
if (($# < 3)) || [[ ! "$1" =~ ^[a-z]+$ ]]; then
  echo "$usage" >&2
  exit 2
fi
if [[ $EUID -ne 0 ]]; then
  echo "fresh_root.sh makes a Debian root with mounts in it: run it as root" >&2
  exit 2
fi
suite=$1 shown_root=$2
root=$(realpath -m -- "$2")
shift 2

cache=$top/build-root-$suite/cache
log=$top/build-logs/fresh-root-$suite-mmdebstrap.log

mounted_under() {
  findmnt -rn -o TARGET | awk -v d="$1" 'index($0, d "/") == 1 || $0 == d'
}

# Only a root goes, and only with nothing mounted under it: a bound /dev
# would be emptied with it.
remove_earlier_root() {
  [[ -e "$root" ]] || return 0
  if [[ -n "$(mounted_under "$root")" ]]; then
    echo "fresh_root.sh: something is mounted under $root; not removing it:" >&2
    mounted_under "$root" >&2
    exit 1
  fi
  if [[ -n "$(ls -A "$root")" && ! -d "$root/var/lib/dpkg" ]]; then
    echo "fresh_root.sh: $root is not empty and holds no Debian root; not removing it" >&2
    exit 1
  fi
  quietly "$top/build-logs/fresh-root-$suite-remove.log" "removing the root an earlier run left in $shown_root" \
    rm -rf --one-file-system "$root"
}

write_policy_rc_d() {
  cat >"$1" <<'EOF'
#!/bin/sh
# Put here by fresh_root.sh: no service starts in this root, which may share
# the machine's network. Who asked is recorded.
echo "$*" >>/var/log/service-start-requests.log
exit 101
EOF
  chmod 755 "$1"
}

# mmdebstrap's own policy-rc.d would be gone with the build: ours is there
# from before the first package is configured and stays. The cache goes in
# before the download, and every package stays in the root's apt cache, for
# keep_downloads to take back. In a mount namespace of its own, mmdebstrap's
# mounts in the root cannot outlive it.
make_root() {
  local archive security mirrors
  archive=$(debian_archive)
  security=$(debian_archive security)
  mapfile -t mirrors < <(apt_sources "$archive" "$suite" "$suite-updates")
  [[ -z "$security" ]] || mapfile -t -O "${#mirrors[@]}" mirrors < <(apt_sources "$security" "$suite-security")
  mkdir -p "$cache" "$(dirname "$root")"
  write_policy_rc_d "$top/build-root-$suite/policy-rc.d"
  # shellcheck disable=SC2016 # $1 is the root, filled in by mmdebstrap
  quietly "$log" "making a minimal $suite root from $archive in $shown_root" \
    unshare --mount --propagation private \
    mmdebstrap --variant=minbase \
    --skip=chroot/policy-rc.d --extract-hook="copy-in $top/build-root-$suite/policy-rc.d /usr/sbin" \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="sync-in $cache /var/cache/apt/archives" \
    --skip=essential/unlink,cleanup/apt/cache \
    "$suite" "$root" "${mirrors[@]}"
}

keep_downloads() {
  find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -n -t "$cache" {} + ||
    echo "fresh_root.sh: could not keep the downloaded packages in $cache" >&2
}

if ! command -v mmdebstrap >/dev/null; then
  quietly "$top/build-logs/fresh-root-setup.log" "installing mmdebstrap" env DEBIAN_FRONTEND=noninteractive \
    bash -c 'apt-get update && apt-get install -y -o DPkg::Lock::Timeout=600 mmdebstrap'
fi
remove_earlier_root
make_root

namespaces=(--mount --propagation private --pid --fork --kill-child --mount-proc)
[[ $private_network == yes ]] && namespaces+=(--net)
export FRESH_ROOT=$root
status=0
unshare "${namespaces[@]}" bash "$top/scripts/fresh_root.sh" --inside "$private_network" "$@" || status=$?
keep_downloads
exit "$status"
