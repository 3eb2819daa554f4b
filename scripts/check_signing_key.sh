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
limit=$(date -u -d "$(date -u -d "@$now" '+%F %T') UTC + $min_life" +%s) && ((limit > now)) || {
  echo "$me: EZO_KEY_MIN_LIFE='$min_life' is not a time to come, as date(1) reads it" >&2
  exit 2
}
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

check_key() {
  local wanted=${1^^} rows primary signer newest= before=$refusals
  local role fpr keyid validity created expires caps algo bits curve secret
  if [[ ! "$wanted" =~ ^[0-9A-F]{40}$ ]]; then
    refuse "$1" "given" "fingerprint" "not a fingerprint of 40 hexadecimal digits"
    return
  fi
  mapfile -t rows < <(keys_of "$wanted")
  if ((${#rows[@]} == 0)); then
    refuse "$wanted" "given" "no such key" "not in GnuPG's keyring (${GNUPGHOME:-~/.gnupg})"
    return
  fi
  primary=${rows[0]}
  read -r role fpr keyid validity created expires caps algo bits curve secret <<<"$primary"
  if [[ "$fpr" != "$wanted" ]]; then
    refuse "$wanted" "given" "not a primary key" "a subkey of $fpr: give the primary key's fingerprint"
    return
  fi
  [[ "$validity" != r ]] || refuse "$fpr" "primary key" "revoked primary key" "revoked, so no apt takes a signature by it"
  check_algorithm "$fpr" "primary key" "$algo" "$bits" "$curve"
  check_life "$fpr" "primary key" "$expires"

  # The signer as gpg picks it; and the newest signing subkey, whatever it is.
  local best=0 best_row= newest_created=-1 row
  for row in "${rows[@]:1}"; do
    read -r role fpr keyid validity created expires caps algo bits curve secret <<<"$row"
    [[ "$caps" == *s* ]] || continue
    ((created <= newest_created)) || { newest=$row newest_created=$created; }
    [[ "$validity" != r && "$secret" != "#" && "$secret" != - ]] || continue
    ((expires == 0 || expires > now)) || continue
    ((created <= best)) || { best=$created best_row=$row; }
  done
  if [[ -n "$newest" ]]; then
    read -r role fpr keyid validity created expires caps algo bits curve secret <<<"$newest"
    if [[ "$validity" == r ]]; then refuse "$fpr" "newest signing subkey" "revoked signing subkey" "revoked; sign with a new one"
    elif ((expires != 0 && expires <= now)); then
      refuse "$fpr" "newest signing subkey" "expired signing subkey" "expired on $(day "$expires"); sign with a new one"
    fi
  fi
  signer=$best_row
  if [[ -z "$signer" ]]; then
    read -r role fpr keyid validity created expires caps algo bits curve secret <<<"$primary"
    if [[ "${caps//[A-Z]/}" == *s* && "$validity" != r && "$secret" != "#" && "$secret" != - ]] &&
      ((expires == 0 || expires > now)); then
      signer=$primary
    else
      refuse "$wanted" "whole key" "no signing key" "neither a usable signing subkey with its secret part here nor a primary key that can sign"
      return
    fi
  fi

  local signer_fpr signer_keyid primary_keyid
  read -r role signer_fpr signer_keyid validity created expires caps algo bits curve secret <<<"$signer"
  if [[ "$role" == subkey ]]; then
    check_algorithm "$signer_fpr" "signing subkey" "$algo" "$bits" "$curve"
    check_life "$signer_fpr" "signing subkey" "$expires"
  fi
  read -r _ _ primary_keyid _ <<<"$primary"

  local by class version digest binds key what
  while read -r by class version digest binds; do
    case $class in
      0x10 | 0x11 | 0x12 | 0x13 | 0x1f) [[ "$by" == "$primary_keyid" && "$binds" == "$primary_keyid" ]] || continue
        key=("$wanted" "primary key") what="self-signature" ;;
      0x18) [[ "$by" == "$primary_keyid" && "$binds" == "$signer_keyid" ]] || continue
        key=("$signer_fpr" "signing subkey") what="binding signature" ;;
      0x19) [[ "$binds" == "$signer_keyid" ]] || continue
        key=("$signer_fpr" "signing subkey") what="back-signature" ;;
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
  done < <(self_signatures "$wanted" | sort -u)

  ((refusals == before)) || return 0
  local signs="its primary key signs"
  [[ "$signer_fpr" == "$wanted" ]] || signs="signing subkey $signer_fpr signs"
  local end first=0 ends=never
  for end in "$(awk '{ print $6 }' <<<"$primary")" "$expires"; do
    ((end == 0 || (first != 0 && first <= end))) || first=$end
  done
  ((first == 0)) || ends="on $(day "$first")"
  local note=
  [[ "$min_life" == "$window" ]] || note="; FOR TESTING ONLY: it need live only $min_life (EZO_KEY_MIN_LIFE), not $window"
  echo "$me: $wanted may sign: $signs; it expires $ends$note"
}

for key in "$@"; do
  check_key "$key"
done
((refusals == 0))
