// SPDX-License-Identifier: Apache-2.0
#include "tests/support/failing_zlib_memory.h"

#include <cstdlib>

#include "client/gzip_decoder.h"

// Lends zlib an allocator that gives out allowed_ blocks and then answers null, which zlib treats
// as out of memory; a refusal leaves made_ unchanged, so every later request is refused too.
FailingZlibMemory::FailingZlibMemory(int allowed) : allowed_(allowed) {
  UseZlibAllocator({Allocate, Release, this});
}

FailingZlibMemory::~FailingZlibMemory() { UseZlibAllocator({}); }

void* FailingZlibMemory::Allocate(void* self, unsigned items, unsigned size) {
  auto* memory = static_cast<FailingZlibMemory*>(self);
  if (memory->made_ == memory->allowed_) {
    ++memory->refused_;
    return nullptr;
  }
  ++memory->made_;
  return std::calloc(items, size);
}

void FailingZlibMemory::Release(void*, void* address) { std::free(address); }
