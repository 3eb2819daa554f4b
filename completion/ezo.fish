# SPDX-License-Identifier: Apache-2.0
# fish completion for ezo
#
# ezo begin [id] | ezo end [id] | ezo <file>
# The first argument is begin, end or a file name; the id is free text and a
# file takes nothing after it, so only the first argument is completed.

complete --command ezo --no-files
complete --command ezo --condition __fish_is_first_token --force-files
complete --command ezo --condition __fish_is_first_token --arguments begin --description 'Begin a unit of work'
complete --command ezo --condition __fish_is_first_token --arguments end --description 'End a unit of work'
