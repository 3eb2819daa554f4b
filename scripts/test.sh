#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, then builds ezo, the sample daemon and every
# test in build/ and runs them: preset test, step by step, one line each
# (`cmake --workflow --preset test` does the same aloud). What the tools
# print goes to build-logs/, shown when a step fails.
#   EZO_WERROR  ON to treat compiler warnings as errors (CI)
source "$(dirname "$0")/lib.sh"

if [[ "${BUILD_DIR:-build}" != build ]]; then
  echo "test.sh: preset test builds in build/; BUILD_DIR=$BUILD_DIR is not read" >&2
  exit 2
fi
bash scripts/setup.sh test
preset_steps test build-logs
