# bash completion for ezo                                  -*- shell-script -*-
# SPDX-License-Identifier: Apache-2.0
#
# ezo begin [id] | ezo end [id] | ezo <file>
# The first argument is begin, end or a file name; the id is free text and a
# file takes nothing after it, so only the first argument is completed.
# Needs nothing beyond bash itself.

_ezo() {
  COMPREPLY=()

  # bash splits the line at the characters of COMP_WORDBREAKS, a colon among
  # them, so a file name "a:b" arrives as the words "a", ":" and "b". Glue
  # words back together where a colon touches them with no blank between, to
  # learn which argument is being completed and all of its text.
  local line=$COMP_LINE arg=0 cur= previous= word i
  for ((i = 0; i <= COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]-}
    if ((i > 0)) && [[ $line != [[:blank:]]* && ($word == :* || $previous == *:) ]]; then
      cur+=$word
    else
      ((i == 0)) || arg=$((arg + 1))
      cur=$word
    fi
    line=${line#*"$word"}
    previous=$word
  done
  ((arg == 1)) || return 0

  # Readline quotes the names it puts on the line and marks directories
  # with a slash.
  compopt -o filenames 2>/dev/null
  # One name a line, so names with spaces or glob characters stay whole.
  mapfile -t COMPREPLY < <(compgen -W 'begin end' -f -- "$cur")
  # Readline replaces only the text after the word's last colon, and would
  # look for a directory of that name without the text before it, so
  # directories get their slash here.
  if [[ $cur == *:* ]]; then
    local typed=${cur%"${cur##*:}"}
    for i in "${!COMPREPLY[@]}"; do
      if [[ -d ${COMPREPLY[i]} ]]; then
        COMPREPLY[i]+=/
        compopt -o nospace 2>/dev/null
      fi
      COMPREPLY[i]=${COMPREPLY[i]#"$typed"}
    done
  fi
}
complete -F _ezo ezo
