#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Refuses an OpenPGP key to sign a release with when the apt of a Debian
# release ezo is released for refuses it now or will before long, one line
# a refusal, naming the rule and the key; exits 1 if any key is refused.
#   bash scripts/check_signing_key.sh <fingerprint>...
# Each fingerprint is a primary key's, in GnuPG's keyring (GNUPGHOME). The
# key that signs is the one gpg picks: the newest signing subkey that is
# neither revoked nor expired and whose secret part is here, else the primary
# key. It and the primary key are checked, and the self-signatures apt reads,
# as `--export-options export-minimal` exports them (the newest on each user
# ID, the binding of the signing subkey and its back-signature):
#  - every self-signature and binding uses SHA-256, SHA-384 or SHA-512:
#    Debian 13's apt (sqv) refuses SHA-1 and SHA-224 ones and v3 ones from
#    2026-02-01, MD5 and RIPEMD-160 ones already;
#  - each key is RSA of 3072 bits or more, EdDSA on ed25519, or ECDSA on a
#    NIST curve: sqv refuses DSA from 2024-02-01, Brainpool from 2028-02-01,
#    RSA below 3072 from 2030-02-01 (below 2048 already), and cannot verify
#    other curves (secp256k1, measured). A key lives for years: each of these
#    dates falls within its life, so these rules do not wait for the date;
#  - neither key expires within the window (EZO_KEY_MIN_LIFE, 24 months);
#  - the primary key is not revoked, the newest signing subkey neither
#    revoked nor expired, and one of the keys can sign.
# Debian 12's apt (gpgv) refuses less; these are what both refuse.
#   EZO_KEY_MIN_LIFE  how long each key must still live, as date(1) reads it
#                     ("24 months"); shorter only for a throwaway key that
#                     signs a rehearsal, which the output then says
#   EZO_KEY_NOW       the time to check at, as date(1) reads it (for tests)
set -euo pipefail

window="24 months"
min_life=${EZO_KEY_MIN_LIFE:-$window}
me=check_signing_key.sh
if (($# == 0)); then
  echo "usage: $me <fingerprint>..." >&2
  exit 2
fi
now=$(date -u -d "${EZO_KEY_NOW:-now}" +%s)
limit=$(date -u -d "$(date -u -d "@$now" '+%F %T') UTC + $min_life" +%s 2>/dev/null) || limit=0
if ((limit <= now)); then
  echo "$me: EZO_KEY_MIN_LIFE='$min_life' is not a time to come, as date(1) reads it" >&2
  exit 2
fi
day() { date -u -d "@$1" "+%F %T UTC"; }

# keys_of <fpr>: one line a key, primary first:
#   role fpr keyid validity created expires caps algo bits curve secret
# secret is GnuPG's mark of the secret part: + here, # not here, a card's
# serial number, or - for none listed.
keys_of() {
  awk -F: '
    FNR == 1 { file++ }
    file == 1 && ($1 == "sec" || $1 == "ssb") { secret[$5] = $15 == "" ? "+" : $15 }
    file == 2 && ($1 == "pub" || $1 == "sub") {
      if (row) print row
      role = $1 == "pub" ? "primary" : "subkey"
      row = ""; keyid = $5
      fields = $2 " " $6 " " ($7 == "" ? 0 : $7) " " ($12 == "" ? "-" : $12) " " $4 " " $3 " " ($17 == "" ? "-" : $17)
    }
    file == 2 && $1 == "fpr" && row == "" && keyid != "" {
      row = role " " $10 " " keyid " " fields " " (keyid in secret ? secret[keyid] : "-"); keyid = ""
    }
    END { if (row) print row }
  ' <(gpg --batch --with-colons --fixed-list-mode --list-secret-keys -- "$1" 2>/dev/null) \
    <(gpg --batch --with-colons --fixed-list-mode --list-keys -- "$1" 2>/dev/null)
}

# self_signatures <fpr>: one line a signature of the minimal export:
#   signer-keyid class version digest keyid-of-the-key-it-binds
# a back-signature (class 0x19, inside its subkey's binding) with the
# subkey as signer.
self_signatures() {
  gpg --batch --export --export-options export-minimal -- "$1" 2>/dev/null | gpg --batch --list-packets 2>/dev/null |
    awk '
      /^:public key packet:/ || /^:public sub key packet:/ { want_keyid = 1 }
      want_keyid && $1 == "keyid:" { key = $2; want_keyid = 0 }
      /^:signature packet:/ { signer = $NF }
      /^\tversion [0-9]+, created/ { version = $2; sub(",", "", version); class = $NF }
      /^\tdigest algo / { digest = $3; sub(",", "", digest); print signer, class, version, digest, key }
      /subpkt 32 .*\(signature: v[0-9]+, class 0x19,/ {
        match($0, /signature: v[0-9]+/); v = substr($0, RSTART + 12, RLENGTH - 12)
        match($0, /digest algo [0-9]+/); d = substr($0, RSTART + 12, RLENGTH - 12)
        print key, "0x19", v, d, key
      }
    '
}

refusals=0
# refuse <fpr> <what> <rule> <why>
refuse() {
  echo "$me: refused $1 ($2): $3: $4"
  refusals=$((refusals + 1))
}

digest_name() {
  case $1 in
    1) echo MD5 ;; 2) echo SHA-1 ;; 3) echo RIPEMD-160 ;; 8) echo SHA-256 ;; 9) echo SHA-384 ;;
    10) echo SHA-512 ;; 11) echo SHA-224 ;; *) echo "digest algorithm $1" ;;
  esac
}
digest_refused_since() {
  case $1 in
    2 | 11) echo "refused by Debian 13's apt in self-signatures from 2026-02-01" ;;
    1 | 3) echo "refused by Debian 13's apt" ;;
    *) echo "not known to be accepted by Debian 13's apt" ;;
  esac
}

# check_algorithm <fpr> <what> <algo> <bits> <curve>
check_algorithm() {
  local fpr=$1 what=$2 algo=$3 bits=$4 curve=$5
  case $algo in
    1 | 3)
      if ((bits < 2048)); then refuse "$fpr" "$what" "RSA below 3072 bits" "RSA $bits, refused by Debian 13's apt"
      elif ((bits < 3072)); then refuse "$fpr" "$what" "RSA below 3072 bits" "RSA $bits, refused by Debian 13's apt from 2030-02-01"
      fi ;;
    17) refuse "$fpr" "$what" "DSA" "DSA $bits, refused by Debian 13's apt from 2024-02-01" ;;
    19 | 22)
      case $curve in
        ed25519 | nistp256 | nistp384 | nistp521) ;;
        brainpoolP*) refuse "$fpr" "$what" "Brainpool" "$curve, refused by Debian 13's apt from 2028-02-01" ;;
        *) refuse "$fpr" "$what" "curve" "$curve, which Debian 13's apt (sqv) cannot verify" ;;
      esac ;;
    *) refuse "$fpr" "$what" "algorithm" "OpenPGP public-key algorithm $algo, not known to be accepted by Debian 13's apt" ;;
  esac
}

# check_life <fpr> <what> <expires>
check_life() {
  local fpr=$1 what=$2 expires=$3
  if ((expires == 0 || expires >= limit)); then return; fi
  if ((expires <= now)); then refuse "$fpr" "$what" "expiry" "expired on $(day "$expires")"
  else refuse "$fpr" "$what" "expiry" "expires on $(day "$expires"), within $min_life (before $(day "$limit"))"
  fi
}

# fields <key line>: the key line's fields into the caller's variables role
# fpr keyid validity created expires caps algo bits curve secret.
fields() { read -r role fpr keyid validity created expires caps algo bits curve secret <<<"$1"; }

# can_sign <key line>: whether gpg may sign with it: able to, neither revoked
# nor expired, its secret part here.
can_sign() {
  local role fpr keyid validity created expires caps algo bits curve secret
  fields "$1"
  [[ "${caps//[A-Z]/}" == *s* && "$validity" != r && "$secret" != "#" && "$secret" != - ]] &&
    ((expires == 0 || expires > now))
}

# signer <key line>...: the key line of the key gpg signs with, the primary
# first: the newest subkey that can sign, else the primary key if it can.
signer() {
  local role fpr keyid validity created expires caps algo bits curve secret line best=-1 chosen=''
  for line in "${@:2}"; do
    fields "$line"
    can_sign "$line" && ((created > best)) && best=$created chosen=$line
  done
  [[ -n "$chosen" ]] || ! can_sign "$1" || chosen=$1
  echo "$chosen"
}

# check_newest_subkey <key line>...: the newest signing subkey, which gpg
# passes over if revoked or expired.
check_newest_subkey() {
  local role fpr keyid validity created expires caps algo bits curve secret line newest='' newest_created=-1
  for line in "$@"; do
    fields "$line"
    [[ "$caps" == *s* ]] && ((created > newest_created)) && newest=$line newest_created=$created
  done
  [[ -n "$newest" ]] || return 0
  fields "$newest"
  if [[ "$validity" == r ]]; then
    refuse "$fpr" "newest signing subkey" "revoked signing subkey" "revoked; sign with a new one"
  elif ((expires != 0 && expires <= now)); then
    refuse "$fpr" "newest signing subkey" "expired signing subkey" "expired on $(day "$expires"); sign with a new one"
  fi
}

# check_self_signatures <primary fpr> <primary keyid> <signer fpr> <signer keyid>
check_self_signatures() {
  local primary=$1 primary_keyid=$2 signer=$3 signer_keyid=$4 by class version digest binds key what
  while read -r by class version digest binds; do
    case $class in
      0x10 | 0x11 | 0x12 | 0x13 | 0x1f) [[ "$by" == "$primary_keyid" && "$binds" == "$primary_keyid" ]] || continue
        key=("$primary" "primary key") what="self-signature" ;;
      0x18) [[ "$by" == "$primary_keyid" && "$binds" == "$signer_keyid" ]] || continue
        key=("$signer" "signing subkey") what="binding signature" ;;
      0x19) [[ "$binds" == "$signer_keyid" ]] || continue
        key=("$signer" "signing subkey") what="back-signature" ;;
      *) continue ;;
    esac
    if [[ "$version" != 4 ]]; then
      refuse "${key[@]}" "v$version signature" "its $what is a v$version one, refused by Debian 13's apt from 2026-02-01"
    fi
    case $digest in
      8 | 9 | 10) ;;
      *) refuse "${key[@]}" "$(digest_name "$digest") self-signature" \
        "its $what uses $(digest_name "$digest"), $(digest_refused_since "$digest")" ;;
    esac
  done < <(self_signatures "$primary" | sort -u)
}

# accepted <primary fpr> <signer fpr> <expiry>...: the line for a key that may sign.
accepted() {
  local signs="its primary key signs" end first=0 ends=never note=''
  [[ "$2" == "$1" ]] || signs="signing subkey $2 signs"
  for end in "${@:3}"; do
    ((end == 0 || (first != 0 && first <= end))) || first=$end
  done
  ((first == 0)) || ends="on $(day "$first")"
  [[ "$min_life" == "$window" ]] || note="; FOR TESTING ONLY: it need live only $min_life (EZO_KEY_MIN_LIFE), not $window"
  echo "$me: $1 may sign: $signs; it expires $ends$note"
}

check_key() {
  local wanted=${1^^} lines before=$refusals signing
  local role fpr keyid validity created expires caps algo bits curve secret primary_keyid primary_expires
  if [[ ! "$wanted" =~ ^[0-9A-F]{40}$ ]]; then
    refuse "$1" "given" "fingerprint" "not a fingerprint of 40 hexadecimal digits"
    return
  fi
  mapfile -t lines < <(keys_of "$wanted")
  if ((${#lines[@]} == 0)); then
    refuse "$wanted" "given" "no such key" "not in GnuPG's keyring (${GNUPGHOME:-~/.gnupg})"
    return
  fi
  fields "${lines[0]}"
  if [[ "$fpr" != "$wanted" ]]; then
    refuse "$wanted" "given" "not a primary key" "a subkey of $fpr: give the primary key's fingerprint"
    return
  fi
  primary_keyid=$keyid primary_expires=$expires
  [[ "$validity" != r ]] || refuse "$fpr" "primary key" "revoked primary key" "revoked, so no apt takes a signature by it"
  check_algorithm "$fpr" "primary key" "$algo" "$bits" "$curve"
  check_life "$fpr" "primary key" "$expires"
  check_newest_subkey "${lines[@]:1}"

  signing=$(signer "${lines[@]}")
  if [[ -z "$signing" ]]; then
    refuse "$wanted" "whole key" "no signing key" "neither a usable signing subkey with its secret part here nor a primary key that can sign"
    return
  fi
  fields "$signing"
  if [[ "$role" == subkey ]]; then
    check_algorithm "$fpr" "signing subkey" "$algo" "$bits" "$curve"
    check_life "$fpr" "signing subkey" "$expires"
  fi
  check_self_signatures "$wanted" "$primary_keyid" "$fpr" "$keyid"
  ((refusals == before)) || return 0
  accepted "$wanted" "$fpr" "$primary_expires" "$expires"
}

for given in "$@"; do
  check_key "$given"
done
((refusals == 0))
