#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Finds a pipe into a reader that may stop before its input ends: grep -q,
# -m or -l, or grep writing to /dev/null (which GNU grep takes for -q);
# head; sed's q; awk's exit; read. A writer that writes after its reader has
# gone dies of SIGPIPE, and under pipefail, which the scripts set, the
# pipeline then fails with status 141, or not, as the scheduler has it. Let
# the reader read to the end (grep -c, sed -n 1p), read captured output
# (grep -q PATTERN <<<"$output") or a process substitution, whose status
# no one tests (grep -q PATTERN < <(writer)). CI runs it.
#   bash scripts/check_pipes.sh           the shell of scripts/, .ci/,
#                                         tests/, bench/, fuzz/ and debian/
#   bash scripts/check_pipes.sh FILE...   these files
set -euo pipefail
cd "$(dirname "$0")/.."

is_shell() {
  case $1 in
    debian/tests/control | tests/check_pipes_test.sh) return 1 ;; # the latter: its cases
    *.sh | *.bash | *.bats | .ci/run | debian/rules | debian/tests/*) return 0 ;;
    *) return 1 ;;
  esac
}

# Each command whole, after the number of its first line: a line that ends
# in a pipe or a backslash goes on on the next. Comment lines are left out.
commands() {
  awk '/^[[:space:]]*#/ { next }
       held == "" { start = FNR }
       { held = held $0 " " }
       /(\||\\)[[:space:]]*$/ { next }
       { gsub(/[[:space:]]+/, " ", held); sub(/^ /, "", held); print start ": " held; held = "" }' "$1"
}

grep_stopping='grep([[:space:]][^|;&)]*)?[[:space:]](-[[:alnum:]]*[qlLm]|--(quiet|silent|max-count|files-with))'
grep_to_null='grep[^|;&)]*>[[:space:]]*/dev/null'
sed_quitting="sed[^|]*[^[:alpha:]_][qQ][0-9]*([^[:alnum:]_/.-]|\$)"
awk_exiting='awk([^|]|\|\|)*\<exit\>'
reading='\{?[[:space:]]*(IFS=[^[:space:]]*[[:space:]]+)?read\>'
early_reader="(^|[^|])\|&?[[:space:]]*($grep_stopping|$grep_to_null|head([[:space:]]|\$)|$sed_quitting|$awk_exiting|$reading)"

if (($#)); then
  files=("$@")
else
  files=()
  while IFS= read -r -d '' f; do
    is_shell "$f" && files+=("$f")
  done < <(git ls-files -z scripts .ci tests bench fuzz debian)
fi

found=0
for f in "${files[@]}"; do
  while IFS= read -r hit; do
    echo "$f:$hit"
    found=$((found + 1))
  done < <(commands "$f" | grep -E -- "$early_reader")
done
if ((found)); then
  echo "check_pipes.sh: found $found; a writer into a reader that stops early may die of SIGPIPE:" \
    "let the reader read to the end, or read captured output or a process substitution"
  exit 1
fi
echo "check_pipes.sh: no pipe into a reader that may stop early in ${#files[@]} files"
