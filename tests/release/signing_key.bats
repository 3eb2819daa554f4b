#!/usr/bin/env bats
# SPDX-License-Identifier: Apache-2.0
# scripts/check_signing_key.sh against keys made here, one for each rule it
# refuses by and the good ones it passes, in a GnuPG home of the tests' own;
# and against the verifiers apt runs: gpgv (Debian 12) and sqv (Debian 13).
#   bash scripts/setup.sh --only bats gnupg gpgv sqv && bats tests/release/signing_key.bats

check=$BATS_TEST_DIRNAME/../../scripts/check_signing_key.sh

# key <name> [gpg options...] <algo> <usage> <expire>: a key with the user
# ID <name>, made with no passphrase.
key() {
  local name=$1
  shift
  gpg --batch --passphrase '' "${@:1:$#-3}" --quick-generate-key "$name" "${@: -3}" 2>/dev/null
}
# subkey <name> [gpg options...] <algo> <usage> <expire>: one more subkey.
subkey() {
  local name=$1
  shift
  gpg --batch --passphrase '' "${@:1:$#-3}" --quick-add-key "$(fpr "$name")" "${@: -3}" 2>/dev/null
}
fpr() { awk -F: '$1 == "fpr" { print $10; exit }' < <(gpg --with-colons --list-keys -- "=$1" 2>/dev/null); }
# newest_subkey <name>: the fingerprint of the key's last subkey.
newest_subkey() { gpg --with-colons --list-keys -- "=$1" 2>/dev/null | awk -F: '$1 == "sub" { s = 1 } s && $1 == "fpr" { f = $10 } END { print f }'; }
revoke_newest_subkey() {
  local count
  count=$(gpg --with-colons --list-keys -- "=$1" | grep -c '^sub:')
  printf '%s\n' "key $count" revkey y 0 '' y save |
    gpg --batch --yes --passphrase '' --pinentry-mode loopback --command-fd 0 --edit-key "$(fpr "$1")" >/dev/null 2>&1
}
revoke_primary() { sed 's/^:-----/-----/' "$GNUPGHOME/openpgp-revocs.d/$(fpr "$1").rev" | gpg --batch --import 2>/dev/null; }
drop_secret_of_newest_subkey() {
  local grip
  grip=$(gpg --with-colons --with-keygrip --list-keys -- "=$1" | awk -F: '$1 == "grp" { g = $10 } END { print g }')
  rm "$GNUPGHOME/private-keys-v1.d/$grip.key"
}
# at <days ago>: gpg's clock that many days back, for a key made then.
at() { echo "--faked-system-time=$(date -u -d "$1 days ago" +%Y%m%dT%H%M%S)"; }

setup_file() {
  GNUPGHOME=$(mktemp -d)
  export GNUPGHOME
  # Good keys, at the boundaries.
  key ed25519 ed25519 sign 0
  key rsa3072 rsa3072 sign 0
  key nistp256 nistp256 sign 0
  key sha512 --cert-digest-algo SHA512 ed25519 sign 0
  key sha384 --cert-digest-algo SHA384 ed25519 sign 0
  key expires-in-3y ed25519 sign 3y
  key ed25519-subkey ed25519 cert 0 && subkey ed25519-subkey ed25519 sign 0
  # A SHA-1 self-signed key made good: its self-signature made again, the
  # old one still in the keyring, as an import of the old key leaves it.
  key resigned --cert-digest-algo SHA1 "$(at 1)" ed25519 sign 0 && gpg --export "$(fpr resigned)" >"$GNUPGHOME/old.pgp" &&
    gpg --batch --passphrase '' --cert-digest-algo SHA512 --quick-set-expire "$(fpr resigned)" 10y 2>/dev/null &&
    gpg --batch --import "$GNUPGHOME/old.pgp" 2>/dev/null
  # Refused, the primary key that signs.
  key sha1 --cert-digest-algo SHA1 ed25519 sign 0
  key sha224 --cert-digest-algo SHA224 ed25519 sign 0
  key ripemd160 --cert-digest-algo RIPEMD160 ed25519 sign 0
  key dsa2048 dsa2048 sign 0
  key rsa2048 rsa2048 sign 0
  key rsa1024 rsa1024 sign 0
  key brainpoolP256r1 brainpoolP256r1 sign 0
  key secp256k1 secp256k1 sign 0
  key expires-in-1y ed25519 sign 1y
  key expired "$(at 10)" ed25519 sign 1d
  key revoked ed25519 sign 0 && revoke_primary revoked
  key cannot-sign ed25519 cert 0
  # Refused, a signing subkey; or a primary key that does not sign.
  key rsa2048-subkey ed25519 cert 0 && subkey rsa2048-subkey rsa2048 sign 0
  key sha1-binding ed25519 cert 0 && subkey sha1-binding --allow-weak-key-signatures --cert-digest-algo SHA1 ed25519 sign 0
  key subkey-expires-in-1y ed25519 cert 0 && subkey subkey-expires-in-1y ed25519 sign 1y
  key expired-subkey "$(at 10)" ed25519 cert 0 && subkey expired-subkey "$(at 10)" ed25519 sign 1d
  key revoked-subkey ed25519 cert 0 && subkey revoked-subkey ed25519 sign 0 && revoke_newest_subkey revoked-subkey
  key dsa-primary dsa2048 cert 0 && subkey dsa-primary ed25519 sign 0
  key sha1-primary --cert-digest-algo SHA1 ed25519 cert 0 && subkey sha1-primary ed25519 sign 0
  key primary-expires-in-1y ed25519 cert 1y && subkey primary-expires-in-1y ed25519 sign 0
  # Which key gpg signs with: the newest signing subkey that can.
  key newest-good "$(at 2)" ed25519 cert 0 && subkey newest-good "$(at 1)" rsa2048 sign 0 &&
    subkey newest-good ed25519 sign 0
  key newest-bad "$(at 2)" ed25519 cert 0 && subkey newest-bad "$(at 1)" ed25519 sign 0 &&
    subkey newest-bad rsa2048 sign 0
  key newest-without-secret "$(at 2)" ed25519 cert 0 && subkey newest-without-secret "$(at 1)" ed25519 sign 0 &&
    subkey newest-without-secret rsa2048 sign 0 && drop_secret_of_newest_subkey newest-without-secret
  key newest-revoked "$(at 2)" ed25519 sign 0 && subkey newest-revoked "$(at 1)" ed25519 sign 0 &&
    revoke_newest_subkey newest-revoked
  # CI's throwaway key.
  key throwaway ed25519 sign 2d
}

teardown_file() {
  gpgconf --kill all
  rm -rf "$GNUPGHOME"
}

# Each key, and what the check says of it: accepted, or refused by a rule
# for a key: the primary key or the newest subkey; and, where two faults
# share a rule, words the line holds.
@test "each key is refused by its own rule, naming the key, and the good ones pass" {
  local name expected rule whose words key out status failures=()
  while IFS='|' read -r name expected rule whose words; do
    read -r name <<<"$name" && read -r expected <<<"$expected" && read -r rule <<<"$rule" && read -r whose <<<"$whose"
    read -r words <<<"$words" || true
    case $whose in
      subkey) key=$(newest_subkey "$name") ;;
      *) key=$(fpr "$name") ;;
    esac
    status=0
    out=$(bash "$check" "$(fpr "$name")" 2>&1) || status=$?
    if [[ $expected == accepted ]]; then
      [[ $status -eq 0 && "$out" == *"$(fpr "$name") may sign"* && "$out" != *refused* ]] ||
        failures+=("$name: expected accepted, got status $status: $out")
    else
      [[ $status -eq 1 && "$out" == *"refused $key ("*"): $rule:"*"$words"* ]] ||
        failures+=("$name: expected refused by '$rule' naming $key${words:+ and \"$words\"}, got status $status: $out")
    fi
  done <<'EOF'
ed25519               | accepted
rsa3072               | accepted
nistp256              | accepted
sha512                | accepted
sha384                | accepted
expires-in-3y         | accepted
ed25519-subkey        | accepted
resigned              | accepted
newest-good           | accepted
newest-without-secret | accepted
sha1                  | refused | SHA-1 self-signature      | primary
sha224                | refused | SHA-224 self-signature    | primary
ripemd160             | refused | RIPEMD-160 self-signature | primary
dsa2048               | refused | DSA                       | primary
rsa2048               | refused | RSA below 3072 bits       | primary
rsa1024               | refused | RSA below 3072 bits       | primary
brainpoolP256r1       | refused | Brainpool                 | primary
secp256k1             | refused | curve                     | primary
expires-in-1y         | refused | expiry                    | primary
expired               | refused | expiry                    | primary
revoked               | refused | revoked primary key       | primary
cannot-sign           | refused | no signing key            | primary
rsa2048-subkey        | refused | RSA below 3072 bits       | subkey
sha1-binding          | refused | SHA-1 self-signature      | subkey  | binding signature uses SHA-1
sha1-binding          | refused | SHA-1 self-signature      | subkey  | back-signature uses SHA-1
subkey-expires-in-1y  | refused | expiry                    | subkey
expired-subkey        | refused | expired signing subkey    | subkey
revoked-subkey        | refused | revoked signing subkey    | subkey
dsa-primary           | refused | DSA                       | primary
sha1-primary          | refused | SHA-1 self-signature      | primary
primary-expires-in-1y | refused | expiry                    | primary
newest-bad            | refused | RSA below 3072 bits       | subkey
newest-revoked        | refused | revoked signing subkey    | subkey
throwaway             | refused | expiry                    | primary
EOF
  printf '%s\n' "${failures[@]}"
  ((${#failures[@]} == 0))
}

# boundary_keys: a key whose primary, and one whose signing subkey, expires
# exactly 24 months after the frozen moment it was made; that moment's
# epoch on stdout.
boundary_keys() {
  local made seconds clock
  made=$(date -u -d "30 days ago" +%s)
  seconds=$(($(date -u -d "$(date -u -d "@$made" '+%F %T') UTC + 24 months" +%s) - made))
  clock="--faked-system-time=$(date -u -d "@$made" +%Y%m%dT%H%M%S)!"
  key boundary-primary "$clock" ed25519 sign "seconds=$seconds"
  key boundary-subkey "$clock" ed25519 cert 0 && subkey boundary-subkey "$clock" ed25519 sign "seconds=$seconds"
  echo "$made"
}

@test "a key that lives 24 months exactly passes; a second later it is refused" {
  local made name at expected status out failures=()
  made=$(boundary_keys)
  while read -r name at expected; do
    status=0
    out=$(EZO_KEY_NOW="@$((made + at))" bash "$check" "$(fpr "$name")" 2>&1) || status=$?
    case $expected in
      accepted) ((status == 0)) || failures+=("$name, $at s after it was made: expected accepted: $out") ;;
      refused) [[ $status -eq 1 && "$out" == *": expiry: expires on "* ]] ||
        failures+=("$name, $at s after it was made: expected refused by expiry: $out") ;;
    esac
  done <<'ROWS'
boundary-primary 0 accepted
boundary-primary 1 refused
boundary-subkey  0 accepted
boundary-subkey  1 refused
ROWS
  printf '%s\n' "${failures[@]}"
  ((${#failures[@]} == 0))
}

@test "CI's throwaway key passes with a shorter life, which the output says, and only as long as it lives" {
  run env EZO_KEY_MIN_LIFE="1 day" bash "$check" "$(fpr throwaway)"
  ((status == 0)) && [[ "$output" == *"may sign"*"FOR TESTING ONLY: it need live only 1 day"* ]] || {
    echo "$output"
    false
  }
  run env EZO_KEY_MIN_LIFE="3 days" bash "$check" "$(fpr throwaway)"
  ((status == 1)) && [[ "$output" == *"expiry: expires on "*"within 3 days"* ]] || {
    echo "$output"
    false
  }
  run env EZO_KEY_MIN_LIFE="a while" bash "$check" "$(fpr throwaway)"
  ((status == 2)) || {
    echo "an unreadable EZO_KEY_MIN_LIFE: status $status: $output"
    false
  }
}

@test "of two keys, one good, one refused: both are reported and the check fails" {
  run bash "$check" "$(fpr ed25519)" "$(fpr dsa2048)"
  ((status == 1)) && [[ "${lines[0]}" == *"$(fpr ed25519) may sign"* && "${lines[1]}" == *"refused $(fpr dsa2048) (primary key): DSA:"* ]] || {
    echo "$output"
    false
  }
}

@test "what is not a primary key's fingerprint in the keyring is refused" {
  local arg rule status out failures=()
  while read -r arg rule; do
    status=0
    out=$(bash "$check" "$arg" 2>&1) || status=$?
    [[ $status -eq 1 && "$out" == *"): $rule:"* ]] || failures+=("'$arg': expected '$rule', got status $status: $out")
  done <<ROWS
$(newest_subkey ed25519-subkey) not a primary key
0123456789ABCDEF0123456789ABCDEF01234567 no such key
$(fpr ed25519 | cut -c 25-) fingerprint
ROWS
  run bash "$check"
  ((status == 2)) || failures+=("no argument: status $status: $output")
  printf '%s\n' "${failures[@]}"
  ((${#failures[@]} == 0))
}

@test "the key the check says signs is the one gpg signs with" {
  local name said signed failures=()
  echo data >"$BATS_TEST_TMPDIR/data"
  for name in ed25519 ed25519-subkey newest-good newest-without-secret; do
    said=$(bash "$check" "$(fpr "$name")" | sed -n 's/.*may sign: signing subkey \([0-9A-F]*\) signs.*/\1/p; s/.*may sign: its primary key signs.*/primary/p')
    [[ "$said" != primary ]] || said=$(fpr "$name")
    gpg --batch -u "$(fpr "$name")" --detach-sign -o "$BATS_TEST_TMPDIR/$name.sig" "$BATS_TEST_TMPDIR/data" 2>/dev/null
    signed=$(gpg --list-packets "$BATS_TEST_TMPDIR/$name.sig" | sed -n 's/.*(issuer fpr v4 \([0-9A-F]*\)).*/\1/p')
    [[ -n "$said" && "$said" == "$signed" ]] || failures+=("$name: the check names '$said', gpg signed with '$signed'")
  done
  printf '%s\n' "${failures[@]}"
  ((${#failures[@]} == 0))
}

# verdicts <name>: how gpgv and sqv take a signature by the key: "gpgv sqv",
# each "good" or "bad".
verdicts() {
  local dir=$BATS_TEST_TMPDIR/$1 g=good s=good
  mkdir -p "$dir" && echo data >"$dir/data"
  gpg --export "$(fpr "$1")" >"$dir/key.pgp"
  gpg --batch -u "$(fpr "$1")" --detach-sign -o "$dir/data.sig" "$dir/data" 2>/dev/null
  gpgv --keyring "$dir/key.pgp" "$dir/data.sig" "$dir/data" >/dev/null 2>&1 || g=bad
  sqv --keyring "$dir/key.pgp" "$dir/data.sig" "$dir/data" >/dev/null 2>&1 || s=bad
  echo "$g $s"
}

# Debian 12's sqv holds Sequoia's own policy: SHA-1 self-signatures refused
# since 2023, where Debian 13's apt allows them to 2026-02-01. The others,
# which the check refuses beyond the list of Debian 13's dates, sqv refuses
# too.
@test "gpgv passes a SHA-1 self-signed key that sqv refuses; sqv refuses RIPEMD-160 and secp256k1 keys too" {
  local name expected failures=()
  while read -r name expected; do
    [[ "$(verdicts "$name")" == "$expected" ]] || failures+=("$name: gpgv, sqv: expected $expected, got $(verdicts "$name")")
  done <<'ROWS'
ed25519   good good
rsa3072   good good
sha1      good bad
resigned  good good
ripemd160 good bad
secp256k1 good bad
ROWS
  printf '%s\n' "${failures[@]}"
  ((${#failures[@]} == 0))
}
