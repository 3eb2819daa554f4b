// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

// A test program linked with counted_allocations.cpp has its own operator
// new and delete, which count the system's allocations and can refuse them.
struct SystemAllocations {
  std::size_t made = 0;  // every allocation so far
  long live = 0;         // made and not yet given back
  bool refuse = false;   // while set, operator new throws std::bad_alloc
};

extern SystemAllocations systemAllocations;
