// SPDX-License-Identifier: Apache-2.0
#include "tests/support/counted_allocations.h"

#include <cstdlib>
#include <new>

SystemAllocations systemAllocations;

// The replacements pair with each other: GCC, seeing free meet what an
// operator new returned once both are inlined, takes them for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++systemAllocations.made;
  if (systemAllocations.refuse) throw std::bad_alloc();
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  ++systemAllocations.live;
  return block;
}
void operator delete(void* block) noexcept {
  if (block != nullptr) --systemAllocations.live;
  std::free(block);
}
void operator delete(void* block, std::size_t /*size*/) noexcept { operator delete(block); }
#pragma GCC diagnostic pop
