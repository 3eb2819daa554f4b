#!/usr/bin/env bash
# Checks the bash completion for ezo without the bash-completion package, in a
# scratch directory with a few files:
#  - calls _ezo with COMP_WORDS and COMP_CWORD filled in the way bash fills
#    them, and compares COMPREPLY;
#  - types lines with tabs into an interactive bash on a pseudo-terminal, so
#    readline quotes names with spaces and marks directories, and compares
#    the arguments the line ends up with.
#   bash tests/completion_test.sh <path to completion/ezo.bash>
set -euo pipefail

completion=$(readlink -f "${1:?usage: completion_test.sh <completion file>}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir sub
touch site.yaml beta.yaml 'my site.yaml' sub/inner.yaml

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# --- _ezo called directly ---------------------------------------------------

# compopt only works while bash itself is completing; record what _ezo asks.
compopt() { compopt_args="$*"; }

# shellcheck source=/dev/null
source "$completion"

registered=$(complete -p ezo)
[[ "$registered" == "complete -F _ezo ezo" ]] || fail "ezo is registered as: $registered"

# check <words on the line, the last one being completed> -- <replies in any order>
check() {
  local words=() want=()
  while [[ "$1" != "--" ]]; do words+=("$1"); shift; done
  shift
  want=("$@")

  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  compopt_args=
  _ezo ezo "${words[-1]}" "${words[-2]}"

  local got wanted
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  wanted=$(printf '%s\n' "${want[@]}" | sort)
  if [[ "$got" != "$wanted" ]]; then
    fail "${words[*]@Q}: want ${want[*]@Q}, got ${COMPREPLY[*]@Q}"
  elif ((COMP_CWORD == 1)) && [[ "$compopt_args" != "-o filenames" ]]; then
    fail "${words[*]@Q}: replies are not marked as file names (compopt ${compopt_args@Q})"
  fi
}

check ezo ''               -- begin end beta.yaml 'my site.yaml' site.yaml sub
check ezo b                -- begin beta.yaml
check ezo beg              -- begin
check ezo e                -- end
check ezo s                -- site.yaml sub
check ezo my               -- 'my site.yaml'
check ezo sub/             -- sub/inner.yaml
check ezo x                --
check ezo begin ''         --
check ezo begin s          --
check ezo end ''           --
check ezo end demo ''      --
check ezo site.yaml ''     --
check ezo 'my site.yaml' s --

# --- lines typed into an interactive bash ------------------------------------

# <what is typed, <TAB> for the tab key> <the arguments ezo gets, |-separated>
typed=(
  'ezo my<TAB>'            'my site.yaml'
  'ezo "my s<TAB>'         'my site.yaml'
  'ezo my\ s<TAB>'         'my site.yaml'
  'ezo su<TAB>i<TAB>'      'sub/inner.yaml'
  'ezo beg<TAB>demo'       'begin|demo'
  'ezo begin si<TAB>'      'begin|si'
  'ezo site.yaml s<TAB>'   'site.yaml|s'
)

# The rc file stands in for ~/.bashrc and /etc/bash.bashrc: only the
# completion, and an ezo that prints the arguments it gets.
cat >"$scratch/.rc" <<RC
source ${completion@Q}
ezo() { local IFS='|'; printf 'got:%s\n' "\$*"; }
PS1='\$ '
RC
# One session a line, so a line that goes wrong (an open quote, say) cannot
# spill into the next.
for ((i = 0; i < ${#typed[@]}; i += 2)); do
  line=${typed[i]} want=${typed[i + 1]}
  session=$(printf '%s\nexit\n' "${line//<TAB>/$'\t'}" |
            TERM=dumb timeout 10 script -qec "bash --noprofile --rcfile .rc -i" /dev/null) ||
    { fail "typed ${line@Q}: the interactive bash did not finish cleanly"; continue; }
  have=$(printf '%s\n' "$session" | tr -d '\r' | sed -n 's/^got://p')
  [[ "$have" == "$want" ]] || fail "typed ${line@Q}: want ${want@Q}, got ${have@Q}"
done

if ((failures)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "completion: all cases pass"
