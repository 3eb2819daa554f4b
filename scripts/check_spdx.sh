#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that each source file opens with the line
#   <comment> SPDX-License-Identifier: Apache-2.0
# as one of its first two lines, so that a line that must come first (#!,
# #compdef, an editor's -*- mode -*- line) can stay there. CI runs it.
#   bash scripts/check_spdx.sh            every tracked source file
#   bash scripts/check_spdx.sh FILE...    these files
# Source files are code, build and install rules, scripts, completions and
# the man page; data (test corpora, sample YAML, pictures), Markdown, the
# licence text and the Debian data files in debian/ (but for its rules and
# test scripts) are not.
set -euo pipefail
cd "$(dirname "$0")/.."

is_source() {
  case $1 in
    fuzz/corpus/* | debian/tests/control | LICENSE) return 1 ;;
    debian/rules | debian/tests/*) return 0 ;;
    debian/*) return 1 ;;
    *.c | *.cpp | *.h | *.py | *.sh | *.bats | *.bash | *.cmake | */CMakeLists.txt | CMakeLists.txt) return 0 ;;
    completion/* | docs/*.1 | .ci/run | .ci/sbuild.conf) return 0 ;;
    *) return 1 ;;
  esac
}

if (($#)); then
  files=("$@")
else
  files=()
  while IFS= read -r -d '' f; do
    is_source "$f" && files+=("$f")
  done < <(git ls-files -z)
fi

missing=()
for f in "${files[@]}"; do
  grep -qE '^(//|#|\.\\"|/\*) ?SPDX-License-Identifier: Apache-2\.0( \*/)?$' < <(head -n 2 "$f") || missing+=("$f")
done
if ((${#missing[@]})); then
  printf 'no SPDX-License-Identifier line at the top of: %s\n' "${missing[@]}"
  echo "check_spdx.sh: ${#missing[@]} of ${#files[@]} source files without the line"
  exit 1
fi
echo "check_spdx.sh: all ${#files[@]} source files open with the SPDX line"
