#!/usr/bin/env bats
# SPDX-License-Identifier: Apache-2.0
# A change of key as a machine of the Debian release $EZO_SUITE sees it,
# across the three releases $EZO_KEY_CHANGE names, in order: one signed by
# the old key, one whose keyring holds the old and the next and that both
# sign, one signed by the next alone. The tests run in order in a fresh root
# (scripts/fresh_root.sh), with the releases served at the README's
# address; scripts/release_check.sh runs this file.
load release_helpers

setup_file() { serve; }
teardown_file() { kill "$server_pid"; }

setup() { read -r old both next <<<"$EZO_KEY_CHANGE"; }

# now <release>: published at the address now, newer than what apt fetched.
now() { find "$1" -exec touch {} + && publish "$1"; }

# first_install <release>: the README's key and apt blocks, with the
# release's keys stated.
first_install() {
  now "$1"
  EZO_STATED_KEYS=$(fingerprints_of "$1/ezo-archive-keyring.pgp") run_block key >/dev/null &&
    run_block apt </dev/null >/dev/null
}

keys_held() { fingerprints_of "$FRESH_ROOT/usr/share/keyrings/ezo-archive-keyring.pgp"; }

# up_to_date: apt's candidate of ezo and of the keyring packages installed,
# the keys those of the package, ezo.sources its own.
up_to_date() {
  local package installed candidate
  for package in ezo ezo-apt-source ezo-archive-keyring; do
    read -r installed candidate < <(in_root "apt-cache policy $package" | sed -n 's/^ *\(Installed\|Candidate\): //p' | xargs)
    [[ "$installed" == "$candidate" ]] || { echo "$package $installed installed, not $candidate"; return 1; }
  done
  in_root 'dpkg --verify ezo-apt-source ezo-archive-keyring' | grep . && return 1
  return 0
}

# passes <command in the root>: it succeeds, and apt says no more than that.
passes() {
  run in_root "$1" </dev/null
  ((status == 0)) || { echo "'$1' failed:"; echo "$output" | tail -n 20; return 1; }
  ! grep -E '^(W|E):' <<<"$output" || { echo "'$1' warned"; return 1; }
}

@test "the README's static block verifies every release of the key change" {
  local dist
  in_root 'apt-get update && apt-get install -y curl gpgv' >/dev/null
  for dist in "$old" "$both" "$next"; do
    now "$dist"
    run run_block static
    ((status == 0)) || { echo "in $dist:"; echo "$output" | tail -n 20; false; }
  done
}

@test "installed with the old key, the machine reaches the next key's release through the one both sign, by apt-get upgrade alone" {
  first_install "$old"
  [[ "$(keys_held)" == "$(fingerprints_of "$old/ezo-archive-keyring.pgp")" ]]
  now "$both"
  passes 'apt-get update && apt-get upgrade -y'
  [[ "$(keys_held)" == "$(fingerprints_of "$both/ezo-archive-keyring.pgp")" ]] || { echo "keys held: $(keys_held)"; false; }
  up_to_date
  now "$next"
  passes 'apt-get update && apt-get upgrade -y'
  [[ "$(keys_held)" == "$(fingerprints_of "$next/ezo-archive-keyring.pgp")" ]] || { echo "keys held: $(keys_held)"; false; }
  up_to_date
}

@test "a machine that missed the release both sign fails with apt's own message, and the README's fix brings it back" {
  in_root 'apt-get purge -y ezo ezo-apt-source ezo-archive-keyring' </dev/null >/dev/null
  rm -f "$FRESH_ROOT"/var/lib/apt/lists/example.org_*
  first_install "$old"
  now "$next"
  run in_root 'apt-get update' </dev/null
  grep -Eq 'NO_PUBKEY|Missing key' <<<"$output" || { echo "apt-get update did not say a key is missing:"; echo "$output"; false; }
  EZO_STATED_KEYS=$(fingerprints_of "$next/ezo-archive-keyring.pgp") run run_block key
  ((status == 0)) || { echo "$output"; false; }
  run run_block rekey </dev/null
  ((status == 0)) || { echo "$output" | tail -n 20; false; }
  passes 'apt-get update'
  up_to_date
}
