# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# What the release's tests share. scripts/release_check.sh sets:
#   EZO_DIST         the release
#   EZO_CHECK        a scratch directory of the run's
#   EZO_SAMPLE       divo-sample, built for the checks
#   EZO_NEXT_DIST    a next release (a later version), or empty
#   EZO_NEXT_SOURCE  the clone it was made from
# and, for install.bats, which runs in a fresh root (scripts/fresh_root.sh):
#   EZO_SUITE        the Debian release of the root
#   EZO_EARLIER      the Debian release before it in the release, or empty
source "$BATS_TEST_DIRNAME/../../scripts/lib.sh"

native=$(native_architecture)
address=https://example.org/ezo

binary_version_of() { bash scripts/version.sh --binary "$1" "${2:-.}"; }

# flip_byte <file>: the byte in the middle of the file, inverted.
flip_byte() {
  local offset=$(($(stat -c %s "$1") / 2)) byte
  byte=$(od -An -tu1 -j "$offset" -N1 "$1" | tr -d ' ')
  printf '%b' "\\$(printf %03o $((255 - byte)))" | dd of="$1" bs=1 seek="$offset" conv=notrunc status=none
}

# start_sample <socket>: divo-sample without pauses, once its socket is there.
start_sample() {
  rm -f "$1"
  "$EZO_SAMPLE" --pause=0 "$1" >/dev/null 2>&1 3>&- &
  sample_pid=$!
  local _
  for _ in $(seq 100); do
    [[ -S "$1" ]] && return 0
    sleep 0.05
  done
  echo "divo-sample did not start on $1"
  return 1
}
stop_sample() { kill "$sample_pid" 2>/dev/null; wait "$sample_pid" 2>/dev/null || true; }

architectures_of() { find "$1" -maxdepth 1 -name 'ezo-*-linux-*.tar.gz' -printf '%f\n' | sed 's/.*-linux-//; s/\.tar\.gz$//' | sort; }

# --- In a fresh root ($FRESH_ROOT).

in_root() { fresh_root_shell "export DEBIAN_FRONTEND=noninteractive; $1"; }

# block <name>: the block of README.md's Install section that opens with
# ```sh <name>; with $EZO_STATED_KEYS set, the key block compares with those
# fingerprints in place of the README's (the release's keys are throwaway).
block() {
  awk -v name="$1" '/^## / { section = $0 } section == "## Install" && $0 == "```sh " name { inside = 1; next }
                    inside && /^```$/ { exit } inside' README.md |
    if [[ -n "${EZO_STATED_KEYS:-}" ]]; then sed "s/ fingerprints='[^']*'/ fingerprints='$EZO_STATED_KEYS'/"; else cat; fi
}

# fingerprints_of <key file>: its primary keys' fingerprints, on one line.
fingerprints_of() {
  gpg --homedir "$(mktemp -d)" --show-keys --with-colons "$1" 2>/dev/null |
    awk -F: '$1 == "pub" { primary = 1 } $1 == "fpr" && primary { primary = 0; print $10 }' | xargs
}

# run_block <name>: the block in the root's /root, as root pastes it.
run_block() {
  local code
  code=$(block "$1")
  [[ -n "$code" ]] || { echo "README.md's Install section has no block \`\`\`sh $1"; return 1; }
  in_root "$code"
}

# publish <directory>: what the README's address serves.
publish() { ln -sfn "$1" "$EZO_CHECK/served-$EZO_SUITE/ezo"; }

# serve: the release served at the README's address. example.org is an
# address of the loopback network of its own, picked at random from
# 127.0.0.0/8, in the root, so that checks side by side do not meet; its
# certificate is of an authority the root trusts, which the ca-certificates
# package takes in when the key block installs curl.
serve() {
  local ip=127.$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1))
  local authority=$EZO_CHECK/authority-$EZO_SUITE
  mkdir -p "$EZO_CHECK/served-$EZO_SUITE" "$authority"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=ezo release checks' \
    -keyout "$authority/ca.key" -out "$authority/ca.crt" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=example.org -keyout "$authority/server.key" \
    -out "$authority/server.csr" 2>/dev/null
  openssl x509 -req -in "$authority/server.csr" -CA "$authority/ca.crt" -CAkey "$authority/ca.key" \
    -CAcreateserial -days 2 -extfile <(echo subjectAltName=DNS:example.org) -out "$authority/server.crt" 2>/dev/null
  mkdir -p "$FRESH_ROOT/usr/local/share/ca-certificates"
  cp "$authority/ca.crt" "$FRESH_ROOT/usr/local/share/ca-certificates/ezo-release-checks.crt"
  echo "$ip example.org" >>"$FRESH_ROOT/etc/hosts"
  if (exec 3<>"/dev/tcp/$ip/443") 2>/dev/null; then
    echo "something listens on $ip:443 already, where the release is to be served"
    return 1
  fi
  python3 scripts/https_server.py "$EZO_CHECK/served-$EZO_SUITE" "$ip" 443 "$authority/server.crt" \
    "$authority/server.key" >"$EZO_CHECK/https-$EZO_SUITE.log" 2>&1 3>&- &
  server_pid=$!
  local _
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/$ip/443") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "the HTTPS server did not start"
  return 1
}

installed_version() {
  in_root "dpkg-query -W -f='\${Status} \${Version}' ezo 2>/dev/null" | sed -n 's/^install ok installed //p'
}

# session <ezo in the root>: what ezo prints against a fresh divo-sample,
# from /srv/shop, with each run's status.
session() {
  start_sample "$FRESH_ROOT/run/divo.sock" || return
  local words
  for words in "" "begin shop" "site.yaml" "end shop" "end nightly"; do
    echo "\$ ezo $words"
    in_root "cd /srv/shop && $1 $words; echo \"exit status: \$?\"" 2>&1
  done
  stop_sample
}

modes_of_usr_local() { (cd "$FRESH_ROOT/usr/local" && find . -maxdepth 3 -type d -printf '%p %m %u:%g\n' | sort); }
