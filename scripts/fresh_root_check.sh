#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Tries the README's two commands as a new user would on a fresh Debian
# machine: in a fresh minimal Debian root made by fresh_root.sh in
# build-root-<suite>/root, clones the current commit into /root/ezo and runs
# `bash scripts/demo.sh` and then `bash scripts/test.sh` there as root.
#   bash scripts/fresh_root_check.sh [--check-demo-installs-little] <suite>
#   <suite>  a Debian release by codename, e.g. trixie or bookworm
#   --check-demo-installs-little
#            also check what a first run should not do: the demo installs
#            none of nginx, zsh, fish, googletest; no package set-up asks to
#            start or enables a service; the demo's picture is docs/demo.svg
#            byte for byte; test.sh prints at most 40 lines.
#   EZO_WERROR  ON to treat compiler warnings as errors there too (CI)
# Either command failing or leaving a process running fails the check.
# One line a step, logs in build-logs/; then what the two commands print.
source "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/lib.sh"

if [[ "${1:-}" != --in-root ]]; then
  usage="usage: fresh_root_check.sh [--check-demo-installs-little] <suite>"
  strict=no
  if [[ "${1:-}" == --check-demo-installs-little ]]; then
    strict=yes
    shift
  fi
  suite=${1:?$usage}
  [[ "$suite" =~ ^[a-z]+$ ]] || { echo "$usage" >&2; exit 2; }
  exec bash scripts/fresh_root.sh "$suite" "build-root-$suite/root" \
    bash scripts/fresh_root_check.sh --in-root "$strict" "$suite" "$EPOCHSECONDS"
fi

# From here on: the first process of fresh_root.sh's namespaces, beside the
# root; all it leaves running ends with it.
if [[ $$ -ne 1 || -z "${FRESH_ROOT:-}" ]]; then
  echo "fresh_root_check.sh --in-root runs only through fresh_root.sh" >&2
  exit 2
fi
strict=$2 suite=$3 root_seconds=$((EPOCHSECONDS - $4))
root=$FRESH_ROOT
logs=$PWD/build-logs

commit=$(git rev-parse --short HEAD)
quietly "$logs/fresh-root-$suite-clone.log" "cloning commit $commit into the root's /root/ezo" \
  git clone --no-hardlinks "$PWD" "$root/root/ezo"
[[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
  echo "(the worktree has uncommitted changes; the root has commit $commit only)"

# CI's EZO_WERROR goes in with the commands: the build here is the one of
# ours that the newer release's compiler makes with the project's own
# warnings, and they must fail there as on every other build.
in_root() { fresh_root_shell "cd /root/ezo && export EZO_WERROR=$(printf %q "${EZO_WERROR:-OFF}") && $1"; }

failures=()
declare -A took

# Runs one of the README's commands as the user would, its output shown and
# kept in <log dir>/fresh-root-<suite>-<name>.out.
run_command() {
  local name=$1 command=$2 start=$SECONDS status=0
  echo "== in the $suite root, /root/ezo: $command"
  in_root "$command" 2>&1 | tee "$logs/fresh-root-$suite-$name.out" || status=$?
  took[$name]=$((SECONDS - start))
  echo "== $command: exit status $status, ${took[$name]} s"
  ((status == 0)) || failures+=("$command exited with status $status")
  check_nothing_left_running "$command"
}

# This script is the namespace's first process; whatever else lives there
# was left behind by the command.
check_nothing_left_running() {
  local entry pid comm stat left=()
  for entry in "$root"/proc/[0-9]*; do
    pid=${entry##*/}
    [[ $pid == 1 || $pid == "$BASHPID" ]] && continue
    read -r comm <"$entry/comm" 2>/dev/null || continue
    read -r stat <"$entry/stat" 2>/dev/null || continue
    stat=${stat##*) }
    [[ ${stat:0:1} == Z ]] && continue
    left+=("$comm ($pid)")
  done
  if ((${#left[@]})); then
    echo "FAILED: left running after $1: ${left[*]}"
    failures+=("processes left running after $1")
  fi
}

installed_of() {
  local package
  for package in "$@"; do
    in_root "dpkg-query -W -f='\${Status}' $package 2>/dev/null" | grep -q 'install ok installed' && echo "$package"
  done
  return 0
}

check_demo_installed_little() {
  local installed
  installed=$(installed_of nginx zsh fish googletest | xargs)
  if [[ -n "$installed" ]]; then
    echo "FAILED: the demo installed $installed"
    failures+=("the demo installed $installed")
  else
    echo "the demo installed none of nginx, zsh, fish, googletest"
  fi
}

# What starts at boot: systemd's wants links and the init scripts' start links.
enabled_at_boot() {
  (cd "$root/etc" && find systemd/system rc[2-5].d -mindepth 1 \
     \( -path 'systemd/system/*.wants/*' -o -path 'rc*/S*' \) 2>/dev/null | sort)
}

# Takes note of what was asked for and enabled so far, for the next check.
note_services() {
  asked_before=$(sort -u "$root/var/log/service-start-requests.log" 2>/dev/null || true)
  enabled_before=$(enabled_at_boot)
}

# fish, whose completion the tests try, needs man-db, and man-db's package
# enables and starts the daily timer that refreshes the manual-page index, as
# on every standard Debian system; it serves nothing. Anything else asked for
# or enabled fails the check.
not_allowed() {
  grep -v -E '(^|[ /])man-db\.timer( |$)' || true
}

# Only what came since note_services counts: the fresh root's own (apt
# enables its timers) and an earlier command's are no one's doing here.
check_no_service_asked_for() {
  local asked enabled
  asked=$(comm -13 <(echo "$asked_before") <(sort -u "$root/var/log/service-start-requests.log" 2>/dev/null) |
          not_allowed | paste -sd ';' | sed 's/;/; /g')
  enabled=$(comm -13 <(echo "$enabled_before") <(enabled_at_boot) | not_allowed | xargs)
  if [[ -n "$asked" ]]; then
    echo "FAILED: $1 had package set-up ask policy-rc.d for: $asked (refused here)"
    failures+=("a service start was asked for by $1")
  fi
  if [[ -n "$enabled" ]]; then
    echo "FAILED: $1 enabled at boot: $enabled"
    failures+=("a service was enabled by $1")
  fi
  if [[ -z "$asked$enabled" ]]; then echo "$1 asked no service to start and enabled none"; fi
}

check_demo_picture() {
  if [[ -z "$(installed_of python3)" ]]; then
    quietly "$logs/fresh-root-$suite-python3.log" "installing python3 for the picture" \
      fresh_root_shell 'DEBIAN_FRONTEND=noninteractive apt-get install -y python3'
  fi
  if in_root 'bash scripts/demo.sh 2>/dev/null | python3 scripts/terminal_picture.py' >"$logs/fresh-root-$suite-demo.svg" &&
     cmp -s "$logs/fresh-root-$suite-demo.svg" "$root/root/ezo/docs/demo.svg"; then
    echo "the demo's picture drawn here is docs/demo.svg byte for byte"
  else
    echo "FAILED: the demo's picture drawn here differs from docs/demo.svg:"
    { diff "$root/root/ezo/docs/demo.svg" "$logs/fresh-root-$suite-demo.svg" || true; } | head -n 10 | sed 's/^/    /'
    failures+=("the demo's picture is not docs/demo.svg")
  fi
}

check_test_output_short() {
  local lines
  lines=$(wc -l <"$logs/fresh-root-$suite-test.out")
  if ((lines > 40)); then
    echo "FAILED: bash scripts/test.sh printed $lines lines (at most 40)"
    failures+=("test.sh printed $lines lines")
  else
    echo "bash scripts/test.sh printed $lines lines"
  fi
}

note_services
run_command demo 'bash scripts/demo.sh'
if [[ $strict == yes ]]; then
  check_demo_installed_little
  check_no_service_asked_for 'bash scripts/demo.sh'
  check_demo_picture
fi
note_services
run_command test 'bash scripts/test.sh'
if [[ $strict == yes ]]; then
  check_no_service_asked_for 'bash scripts/test.sh'
  check_test_output_short
fi
[[ -f "$root/usr/sbin/policy-rc.d" ]] || echo "note: the root's policy-rc.d is gone after the commands"

echo "== $suite: making the root ${root_seconds} s, demo ${took[demo]} s, tests ${took[test]} s"
if ((${#failures[@]})); then
  for failure in "${failures[@]}"; do echo "FAILED in the $suite root: $failure"; done
  exit 1
fi
echo "the $suite root passed"
