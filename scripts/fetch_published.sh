#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fetches the release as published, every file that its SHA256SUMS names,
# into a directory, for the next release to add to:
#   bash scripts/fetch_published.sh <address> <directory> <keyring>
# <address> is where the release is published (https://...), or a copy of it
# (file://... or a directory). SHA256SUMS must verify against <keyring> (the
# keys the maintainer holds) and every file against SHA256SUMS; neither is
# kept, nor the signatures, the published key or the repository's indexes,
# which the next release makes again from what is fetched.
source "$(dirname "$0")/lib.sh"

(($# == 3)) || { echo "usage: fetch_published.sh <address> <directory> <keyring>" >&2; exit 2; }
address=$1 into=$2 keyring=$(realpath "$3")
[[ "$address" == *://* ]] || address=file://$(realpath "$address")
mkdir -p "$into"
cd "$into"
curl -fsSL -o SHA256SUMS "$address/SHA256SUMS" -o SHA256SUMS.asc "$address/SHA256SUMS.asc"
gpgv --keyring "$keyring" SHA256SUMS.asc SHA256SUMS
while read -r _ file; do
  [[ "$file" != /* && "$file" != *..* ]] || { echo "fetch_published.sh: SHA256SUMS names '$file'" >&2; exit 1; }
  mkdir -p "$(dirname "$file")" && curl -fsSL -o "$file" "$address/$file"
done <SHA256SUMS
sha256sum --quiet -c SHA256SUMS
echo "fetch_published.sh: $(wc -l <SHA256SUMS) files from $address"
rm SHA256SUMS SHA256SUMS.asc
