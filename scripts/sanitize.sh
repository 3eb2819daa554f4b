#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds ezo and every test with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan/ and runs them (preset sanitize; CMakePresets.json holds its
# options and the sanitizers' run-time options). The program tests run the
# sanitized ezo: a report from it or from a test fails the run. Assertions
# are on (EZO_ASSERTIONS), ezo's own and Boost's, as in the Debian package's
# build, so every test also passes where an assertion would abort.
#   EZO_WERROR  ON to treat compiler warnings as errors (CI)
source "$(dirname "$0")/lib.sh"

bash scripts/setup.sh test
preset_steps sanitize build-logs
