// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/private_run_dir.h"

// Every whole-program test runs inside its own mount namespace, where
// /var/run/divo.sock belongs to the test alone.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) {
    if (std::string error = EnterPrivateRunDir(); !error.empty()) {
      std::fprintf(stderr, "cannot make a private /var/run: %s\n", error.c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
