#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes the source tarball of the current commit, ezo-<version>/ inside,
# the same bytes every time: git archive, compressed without a name or time.
# debian/ stays out: the Debian source package brings it, on top of this
# tarball as its orig tarball.
#   bash scripts/source_tarball.sh <file.tar.gz>
set -euo pipefail
out=$(realpath -m "${1:?usage: source_tarball.sh <file.tar.gz>}")
cd "$(dirname "$0")/.."

version=$(bash scripts/version.sh)
git archive --format=tar --prefix="ezo-$version/" HEAD -- . ':(exclude)debian' | gzip -9n >"$out.partial"
mv "$out.partial" "$out"
