#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one step of setting up (installing packages, configuring, building)
# with its output in a log file instead of on the terminal: one line says
# what the step does and how it ended, and when it fails the end of its log
# follows (lib.sh's quietly, for a caller that is not a script of ours).
#   bash scripts/quiet_step.sh <log file> <what the step does> <command> [args...]
source "$(dirname "$0")/lib.sh"
(($# >= 3)) || { echo "usage: quiet_step.sh <log file> <what the step does> <command> [args...]" >&2; exit 2; }
quietly "$@"
