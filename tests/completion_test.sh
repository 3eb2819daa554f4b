#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks ezo's completion for bash, zsh or fish, in a scratch directory with a
# few files, without any completion package or user configuration:
#  - types lines with tabs into the real interactive shell on a
#    pseudo-terminal, so the shell quotes names with spaces and marks
#    directories, and compares the arguments the line ends up with;
#  - for bash, also calls _ezo with COMP_WORDS and COMP_CWORD filled in the
#    way bash fills them, and compares COMPREPLY.
#   bash tests/completion_test.sh bash|zsh|fish <completion file>
set -euo pipefail

shell=${1:?usage: completion_test.sh bash|zsh|fish <completion file>}
completion=$(readlink -f "${2:?usage: completion_test.sh bash|zsh|fish <completion file>}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# conf/ holds the shell's start-up files, work/ the files to complete.
mkdir -p "$scratch/conf" "$scratch/work/sub" "$scratch/work/d:ir"
cd "$scratch/work"
touch site.yaml beta.yaml 'my site.yaml' sub/inner.yaml time:12.yaml d:ir/in.yaml

failures=0
fail() {
  echo "FAIL ($shell): $*"
  failures=$((failures + 1))
}

# --- _ezo called directly (bash) ---------------------------------------------

check_bash_function() {
  # compopt only works while bash itself is completing; record what _ezo asks.
  compopt() { compopt_args="$*"; }

  # shellcheck source=/dev/null
  source "$completion"

  local registered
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
    COMP_LINE="${words[*]}"
    COMP_POINT=${#COMP_LINE}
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

  check ezo ''               -- begin end beta.yaml d:ir 'my site.yaml' site.yaml sub time:12.yaml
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
  unset -f compopt
}

# --- lines typed into the interactive shell ----------------------------------

# <what is typed, <TAB> for the tab key> <the arguments ezo gets, |-separated>
typed=(
  'ezo my<TAB>'            'my site.yaml'
  'ezo "my s<TAB>'         'my site.yaml'
  'ezo my\ s<TAB>'         'my site.yaml'
  'ezo su<TAB>i<TAB>'      'sub/inner.yaml'
  'ezo beg<TAB>demo'       'begin|demo'
  'ezo begin si<TAB>'      'begin|si'
  'ezo site.yaml s<TAB>'   'site.yaml|s'
  'ezo ti<TAB>'            'time:12.yaml'
  'ezo d<TAB>i<TAB>'       'd:ir/in.yaml'
  'ezo begin ti<TAB>'      'begin|ti'
)
# Past a colon typed on the line. fish's own file name completion takes a
# colon for a list separator, as in PATH, and finds nothing there.
if [[ $shell != fish ]]; then
  typed+=(
    'ezo time:<TAB>'         'time:12.yaml'
    'ezo time:1<TAB>'        'time:12.yaml'
    'ezo d:<TAB>i<TAB>'      'd:ir/in.yaml'
    'ezo "time:<TAB>'        'time:12.yaml'
    'ezo time:12.yaml s<TAB>' 'time:12.yaml|s'
  )
fi

# The start-up files stand in for the user's: only the completion, and an
# ezo that prints the arguments it gets.
conf=$scratch/conf
case $shell in
  bash)
    check_bash_function
    cat >"$conf/.bashrc" <<RC
source ${completion@Q}
ezo() { local IFS='|'; printf 'got:%s\n' "\$*"; }
PS1='\$ '
RC
    start=(bash --noprofile --rcfile "$conf/.bashrc" -i)
    ;;
  zsh)
    # zsh finds a completion function by its file name, _ezo, in $fpath.
    mkdir "$conf/functions"
    cp "$completion" "$conf/functions/_ezo"
    cat >"$conf/.zshrc" <<'RC'
fpath=("$ZDOTDIR/functions" $fpath)
autoload -Uz compinit && compinit -u -D
ezo() { local IFS='|'; print -r -- "got:$*"; }
PS1='$ '
RC
    export ZDOTDIR=$conf
    start=(zsh -i)
    ;;
  fish)
    # fish finds a completion by its file name, ezo.fish, in $fish_complete_path.
    mkdir "$conf/completions"
    cp "$completion" "$conf/completions/ezo.fish"
    cat >"$conf/init.fish" <<RC
set --prepend fish_complete_path ${conf@Q}/completions
function ezo; string join '|' -- \$argv | string replace --regex '^' got:; end
function fish_prompt; echo '\$ '; end
RC
    start=(fish --no-config -i -C "source ${conf@Q}/init.fish")
    ;;
  *)
    echo "completion_test.sh: no such shell: $shell" >&2
    exit 2
    ;;
esac

# One session a line, so a line that goes wrong (an open quote, say) cannot
# spill into the next.
for ((i = 0; i < ${#typed[@]}; i += 2)); do
  line=${typed[i]} want=${typed[i + 1]}
  session=$(printf '%s\nexit\n' "${line//<TAB>/$'\t'}" |
            TERM=dumb timeout 10 script -qec "${start[*]@Q}" /dev/null) ||
    { fail "typed ${line@Q}: the interactive $shell did not finish cleanly"; continue; }
  have=$(printf '%s\n' "$session" | tr -d '\r' | grep -ao 'got:.*' | sed 's/^got://' || true)
  [[ "$have" == "$want" ]] || fail "typed ${line@Q}: want ${want@Q}, got ${have@Q}"
done

if ((failures)); then
  echo "$failures $shell completion case(s) failed"
  exit 1
fi
echo "$shell completion: all cases pass"
