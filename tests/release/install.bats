#!/usr/bin/env bats
# SPDX-License-Identifier: Apache-2.0
# The README's Install blocks, taken from README.md and run as written in a
# fresh root of the Debian release $EZO_SUITE, with the release served at
# their address over HTTPS. The tests run in order, each on the root as the
# one before left it. scripts/release_check.sh runs this file through
# scripts/fresh_root.sh.
load release_helpers

setup_file() {
  serve
  mkdir -p "$EZO_CHECK/nothing"
}

teardown_file() { kill "$server_pid"; }

@test "with nothing served, the key and apt blocks fail and leave apt's sources as they were" {
  publish "$EZO_CHECK/nothing"
  run run_block key
  ((status != 0)) || { echo "the key block passed with nothing served"; false; }
  run run_block apt
  ((status != 0)) || { echo "the apt block passed with nothing served"; false; }
  [[ ! -e "$FRESH_ROOT/etc/apt/sources.list.d/ezo.sources" && ! -e "$FRESH_ROOT/usr/share/keyrings/ezo-archive-keyring.pgp" ]] ||
    { echo "the apt block changed apt's sources with nothing served"; false; }
}

@test "the key block passes the release's keys only where the README states them" {
  local wanted key
  publish "$EZO_DIST"
  wanted=$(fingerprints_of "$EZO_DIST/ezo-archive-keyring.pgp")
  [[ -n "$wanted" ]]
  EZO_STATED_KEYS='' run run_block key
  if [[ "$(block key | sed -n "s/.* fingerprints='\([^']*\)'.*/\1/p")" != *"$wanted"* ]]; then
    ((status != 0)) || { echo "the key block passed keys the README does not state: $wanted"; false; }
    grep -q "NOT STATED" <<<"$output"
  fi
  EZO_STATED_KEYS=$wanted run run_block key
  ((status == 0)) || { echo "$output"; false; }
  for key in $wanted; do grep -qx "key $key: stated" <<<"$output" || { echo "$output"; false; }; done
}

# quiet <apt's output>: no question from dpkg, no warning or error from apt.
quiet() {
  ! grep -E '^(W|E):|configured multiple times|Conflicting values|Configuration file|conffile' <<<"$1" ||
    { echo "apt or dpkg said more than it should"; false; }
}

@test "the first install ends with the packages owning the key and ezo.sources, with no question or warning" {
  run run_block apt </dev/null
  ((status == 0)) || { echo "$output" | tail -n 20; false; }
  quiet "$output"
  [[ "$(installed_version)" == "$(binary_version_of "$EZO_SUITE")" ]] ||
    { echo "apt installed ezo '$(installed_version)', not $(binary_version_of "$EZO_SUITE")"; false; }
  run in_root 'dpkg -S /etc/apt/sources.list.d/ezo.sources /usr/share/keyrings/ezo-archive-keyring.pgp'
  [[ "$output" == "ezo-apt-source: /etc/apt/sources.list.d/ezo.sources"*"ezo-archive-keyring: /usr/share/keyrings/"* ]] ||
    { echo "$output"; false; }
  run in_root 'dpkg --verify ezo-apt-source ezo-archive-keyring && apt-get update'
  ((status == 0)) || { echo "$output"; false; }
  quiet "$output"
}

@test "upgraded from the release before as Debian's instructions say, the machine takes this release's builds" {
  [[ -n "$EZO_EARLIER" ]] || skip "no release before this one"
  local sources=/etc/apt/sources.list.d/ezo.sources
  # The machine of the release before, with its builds.
  run in_root "sed -i 's/^Suites: .*/Suites: $EZO_EARLIER/' $sources && apt-get update &&
    apt-get install -y --allow-downgrades ezo/$EZO_EARLIER ezo-apt-source/$EZO_EARLIER ezo-archive-keyring/$EZO_EARLIER" </dev/null
  ((status == 0)) || { echo "$output" | tail -n 20; false; }
  [[ "$(installed_version)" == "$(binary_version_of "$EZO_EARLIER")" ]]
  # Debian's upgrade renames the release in every source.
  run in_root "sed -i 's/$EZO_EARLIER/$EZO_SUITE/' $sources && apt-get update && apt-get upgrade -y" </dev/null
  ((status == 0)) || { echo "$output" | tail -n 20; false; }
  quiet "$output"
  [[ "$(installed_version)" == "$(binary_version_of "$EZO_SUITE")" ]] ||
    { echo "apt-get upgrade gave ezo '$(installed_version)', not $(binary_version_of "$EZO_SUITE")"; false; }
  run in_root 'dpkg --verify ezo-apt-source'
  [[ -z "$output" ]] || { echo "ezo.sources is not the package's: $output"; false; }
}

@test "a machine set up as the README said before the keyring packages takes them on with no question" {
  local sources=/etc/apt/sources.list.d/ezo.sources
  run in_root "apt-get purge -y ezo-apt-source ezo-archive-keyring" </dev/null
  ((status == 0)) || { echo "$output" | tail -n 20; false; }
  # What the README's apt block wrote then: the key in /etc/apt/keyrings/.
  gpg --homedir "$(mktemp -d)" --dearmor <"$EZO_DIST/ezo-archive-keyring.asc" >"$FRESH_ROOT/etc/ezo-earlier.gpg"
  run in_root "install -D -m 0644 /etc/ezo-earlier.gpg /etc/apt/keyrings/ezo-archive-keyring.gpg &&
    printf '%s\\n' 'Types: deb' 'URIs: $address/debian' 'Suites: $EZO_SUITE' 'Components: main' \\
      'Signed-By: /etc/apt/keyrings/ezo-archive-keyring.gpg' >$sources &&
    apt-get update && apt-get install -y ezo-apt-source" </dev/null
  ((status == 0)) || { echo "$output" | tail -n 20; false; }
  quiet "$output"
  run in_root "dpkg --verify ezo-apt-source ezo-archive-keyring && ls /etc/apt/sources.list.d && apt-get update"
  ((status == 0)) || { echo "$output"; false; }
  [[ "$output" != *dpkg-old* ]] || { echo "the file set aside stayed: $output"; false; }
  quiet "$output"
}

@test "the installed ezo prints what the release's static ezo prints, with the statuses a session has" {
  mkdir -p "$FRESH_ROOT/srv/shop" "$FRESH_ROOT/opt/release"
  cp sample/site.yaml "$FRESH_ROOT/srv/shop/"
  tar -xzf "$EZO_DIST"/ezo-*-linux-"$native".tar.gz -C "$FRESH_ROOT/opt/release" --strip-components=2 --wildcards '*/bin/ezo'
  session /usr/bin/ezo >"$EZO_CHECK/session-$EZO_SUITE-installed.out"
  session /opt/release/ezo >"$EZO_CHECK/session-$EZO_SUITE-static.out"
  diff "$EZO_CHECK/session-$EZO_SUITE-static.out" "$EZO_CHECK/session-$EZO_SUITE-installed.out"
  [[ "$(sed -n 's/^exit status: //p' "$EZO_CHECK/session-$EZO_SUITE-installed.out" | xargs)" == "0 0 0 0 1" ]]
}

# refused <command in the root> <apt's reason>: the command fails, for that reason.
refused() {
  run in_root "$1"
  ((status != 0)) || { echo "'$1' succeeded"; return 1; }
  grep -q -- "$2" <<<"$output" || { echo "'$1' failed, but not for '$2':"; grep -E '^(E|W):' <<<"$output"; return 1; }
}

@test "apt refuses a changed InRelease" {
  [[ -z "$EZO_EARLIER" ]] || skip "checked in the first release's root"
  local changed=$EZO_CHECK/changed-release
  rm -rf "$changed" && cp -r "$EZO_DIST" "$changed"
  sed -i '0,/^Origin: ezo$/s//Origin: ezp/' "$changed/debian/dists/$EZO_SUITE/InRelease"
  publish "$changed"
  # apt keeps the lists it verified before and only warns: without them, as
  # on a machine that names the repository for the first time, it fails.
  rm -f "$FRESH_ROOT"/var/lib/apt/lists/example.org_*
  refused 'apt-get update' 'signatures were invalid: BADSIG'
  publish "$EZO_DIST"
  in_root 'apt-get update' >/dev/null
}

@test "apt refuses a changed package" {
  [[ -z "$EZO_EARLIER" ]] || skip "checked in the first release's root"
  local changed=$EZO_CHECK/changed-package
  rm -rf "$changed" && cp -r "$EZO_DIST" "$changed"
  flip_byte "$(find "$changed/debian/pool" -name "ezo_$(binary_version_of "$EZO_SUITE")_$native.deb")"
  publish "$changed"
  in_root 'apt-get update && apt-get clean' >/dev/null
  refused 'apt-get install -y --reinstall ezo' 'Hash Sum mismatch'
  publish "$EZO_DIST"
  in_root 'apt-get update' >/dev/null
}

@test "apt-get upgrade takes the next release, published later at the same address" {
  [[ -z "$EZO_EARLIER" ]] || skip "checked in the first release's root"
  [[ -n "$EZO_NEXT_DIST" ]] || skip "no next release given"
  local expected
  expected=$(binary_version_of "$EZO_SUITE" "$EZO_NEXT_SOURCE")
  # Published now: apt asks whether InRelease changed since it fetched it.
  find "$EZO_NEXT_DIST" -exec touch {} +
  publish "$EZO_NEXT_DIST"
  run in_root 'apt-get update && apt-get upgrade -y' </dev/null
  ((status == 0)) || { echo "$output" | tail -n 20; false; }
  [[ "$(installed_version)" == "$expected" ]] || { echo "apt-get upgrade gave '$(installed_version)', not $expected"; false; }
  # The release before stays in the repository: the README's command installs it.
  run in_root "apt-get install -y --allow-downgrades ezo=$(binary_version_of "$EZO_SUITE")" </dev/null
  ((status == 0)) || { echo "$output" | tail -n 20; false; }
  [[ "$(installed_version)" == "$(binary_version_of "$EZO_SUITE")" ]]
  in_root 'apt-get upgrade -y' </dev/null >/dev/null
  [[ "$(installed_version)" == "$expected" ]]
  publish "$EZO_DIST"
}

@test "the static block unpacks into /usr/local, changing no mode there, and bash, zsh and fish complete ezo" {
  local before
  before=$(modes_of_usr_local)
  publish "$EZO_DIST"
  in_root 'apt-get install -y curl gpgv bash-completion zsh fish' >/dev/null
  run run_block static
  ((status == 0)) || { echo "$output" | tail -n 20; false; }
  run run_block fish
  ((status == 0)) || { echo "$output"; false; }
  # Every directory that was there keeps its mode and owner.
  diff <(echo "$before") <(modes_of_usr_local | grep -Fxf <(echo "$before"))
  [[ "$(in_root /usr/local/bin/ezo)" == "Usage: ezo <file.yaml>" ]]
  run in_root "bash -lic 'declare -F _completion_loader >/dev/null && _completion_loader ezo; complete -p ezo' 2>/dev/null"
  [[ "$output" == "complete -F _ezo ezo" ]] || { echo "bash: $output"; false; }
  run in_root "zsh -fc 'autoload -Uz compinit && compinit -u && print -r -- \$_comps[ezo]'"
  [[ "$output" == _ezo ]] || { echo "zsh: $output"; false; }
  run in_root "fish -c 'complete -C\"ezo \"'"
  grep -q '^begin' <<<"$output" && grep -q '^end' <<<"$output" || { echo "fish: $output"; false; }
}
