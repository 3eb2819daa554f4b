# bash completion for ezo                                  -*- shell-script -*-
#
# ezo begin [id] | ezo end [id] | ezo <file>
# The first argument is begin, end or a file name; the id is free text and a
# file takes nothing after it, so only the first argument is completed.
# Needs nothing beyond bash itself.

_ezo() {
  local cur=${COMP_WORDS[COMP_CWORD]-}
  COMPREPLY=()
  ((COMP_CWORD == 1)) || return 0

  # Readline quotes the names it puts on the line and marks directories
  # with a slash.
  compopt -o filenames 2>/dev/null
  # One name a line, so names with spaces or glob characters stay whole.
  mapfile -t COMPREPLY < <(compgen -W 'begin end' -f -- "$cur")
}
complete -F _ezo ezo
