// SPDX-License-Identifier: Apache-2.0
// Linked with ctl/main.cpp into ezo_with_failing_zlib, a build of ezo for the
// program tests alone, never installed: before main() runs, it makes zlib's
// allocations fail after the number in EZO_TEST_ZLIB_ALLOCATIONS. The static
// ezo cannot be made to fail there from outside: an address-space limit
// never reaches these two small allocations.
#include <cstdlib>
#include <optional>

#include "tests/support/failing_zlib_memory.h"

namespace {

std::optional<FailingZlibMemory> zlibMemory;

[[maybe_unused]] const bool zlibMemoryChosen = [] {
  const char* allowed = std::getenv("EZO_TEST_ZLIB_ALLOCATIONS");
  if (allowed != nullptr) zlibMemory.emplace(std::atoi(allowed));
  return true;
}();

}  // namespace
