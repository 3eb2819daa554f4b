#!/usr/bin/env bats
# SPDX-License-Identifier: Apache-2.0
# The README's two commands as a new user runs them on a fresh Debian
# machine: in a fresh minimal root of $EZO_SUITE (scripts/fresh_root.sh), as
# root, in a clone of the current commit in /root/ezo; with
# EZO_FIRST_RUN=strict, also what a first run must not do. EZO_WERROR goes
# in with the commands, so that each release's compiler fails on a warning
# as CI's own builds do. The tests run in order, on the root as the one
# before left it. scripts/fresh_root_check.sh runs this file.
source "$BATS_TEST_DIRNAME/../../scripts/lib.sh"

in_clone() { fresh_root_shell "cd /root/ezo && export EZO_WERROR=$(printf %q "${EZO_WERROR:-OFF}") && $1"; }

# processes <file>: the processes of the root's namespace, but zombies, a
# line each. Builtins only, so that the listing itself starts none.
processes() {
  local entry stat comm
  for entry in "$FRESH_ROOT"/proc/[0-9]*; do
    read -r stat <"$entry/stat" 2>/dev/null || continue
    read -r comm <"$entry/comm" 2>/dev/null || continue
    [[ ${stat##*) } == Z* ]] || echo "${entry##*/} $comm"
  done >"$1"
}

# run_command <name> <command>: the command in the clone, its output kept
# in $EZO_LOGS/<name>.out; it must pass and leave nothing running.
run_command() {
  processes "$EZO_LOGS/$1.before"
  run in_clone "$2"
  printf '%s\n' "$output" >"$EZO_LOGS/$1.out"
  ((status == 0)) || { echo "$2 exited with status $status:"; echo "$output" | tail -n 40; return 1; }
  processes "$EZO_LOGS/$1.after"
  local left
  left=$(sort "$EZO_LOGS/$1.after" | comm -13 <(sort "$EZO_LOGS/$1.before") -)
  [[ -z "$left" ]] || { echo "left running after $2: $left"; return 1; }
}

installed() { grep -q 'install ok installed' < <(in_clone "dpkg-query -W -f='\${Status}' $1 2>/dev/null"); }

# What starts at boot: systemd's wants links and the init scripts' start links.
enabled_at_boot() {
  (cd "$FRESH_ROOT/etc" && find systemd/system rc[2-5].d -mindepth 1 \
     \( -path 'systemd/system/*.wants/*' -o -path 'rc*/S*' \) 2>/dev/null | sort)
}
note_services() {
  sort -u "$FRESH_ROOT/var/log/service-start-requests.log" 2>/dev/null >"$EZO_LOGS/asked-before" || true
  enabled_at_boot >"$EZO_LOGS/enabled-before"
}
# fish, whose completion the tests try, needs man-db, and man-db's package
# enables and starts the daily timer that refreshes the manual-page index, as
# on every standard Debian system; it serves nothing. Only what came since
# note_services counts: the fresh root's own (apt enables its timers) is no
# one's doing here.
no_service_asked_for() {
  local asked enabled
  asked=$(comm -13 "$EZO_LOGS/asked-before" <(sort -u "$FRESH_ROOT/var/log/service-start-requests.log" 2>/dev/null) |
    grep -v -E '(^|[ /])man-db\.timer( |$)' | xargs) || true
  enabled=$(comm -13 "$EZO_LOGS/enabled-before" <(enabled_at_boot) | grep -v -E '(^|[ /])man-db\.timer$' | xargs) || true
  [[ -z "$asked" ]] || { echo "$1 had package set-up ask policy-rc.d to start: $asked (refused here)"; return 1; }
  [[ -z "$enabled" ]] || { echo "$1 enabled at boot: $enabled"; return 1; }
}

strict_only() { [[ "${EZO_FIRST_RUN:-}" == strict ]] || skip "only with EZO_FIRST_RUN=strict"; }

setup_file() {
  git clone -q --no-hardlinks "$top" "$FRESH_ROOT/root/ezo"
  note_services
}

@test "bash scripts/demo.sh passes and leaves nothing running" {
  run_command demo 'bash scripts/demo.sh'
}

@test "the demo installs none of nginx, zsh, fish, googletest" {
  strict_only
  local package
  for package in nginx zsh fish googletest; do
    ! installed "$package" || { echo "the demo installed $package"; false; }
  done
}

@test "the demo asks no service to start and enables none" {
  strict_only
  no_service_asked_for 'bash scripts/demo.sh'
}

@test "the demo's picture is docs/demo.svg byte for byte" {
  strict_only
  installed python3 || in_clone 'DEBIAN_FRONTEND=noninteractive apt-get install -y python3' >/dev/null
  in_clone 'bash scripts/demo.sh 2>/dev/null | python3 scripts/terminal_picture.py' >"$EZO_LOGS/demo.svg"
  diff "$FRESH_ROOT/root/ezo/docs/demo.svg" "$EZO_LOGS/demo.svg" | sed -n 1,10p
  cmp -s "$FRESH_ROOT/root/ezo/docs/demo.svg" "$EZO_LOGS/demo.svg"
}

@test "bash scripts/test.sh passes and leaves nothing running" {
  note_services
  run_command test 'bash scripts/test.sh'
}

@test "the tests ask no service to start and enable none" {
  strict_only
  no_service_asked_for 'bash scripts/test.sh'
}

@test "bash scripts/test.sh prints at most 40 lines" {
  strict_only
  local lines
  lines=$(wc -l <"$EZO_LOGS/test.out")
  ((lines <= 40)) || { echo "it printed $lines lines:"; cat "$EZO_LOGS/test.out"; false; }
}
