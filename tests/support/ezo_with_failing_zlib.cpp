// SPDX-License-Identifier: Apache-2.0
// Linked with ctl/main.cpp into ezo_with_failing_zlib, a build of ezo for the
// program tests alone, never installed: before main() runs, it makes zlib's
// allocations fail after the number in EZO_TEST_ZLIB_ALLOCATIONS. The static
// ezo cannot be made to fail there from outside: an address-space limit
// never reaches these two small allocations. With EZO_TEST_MEMORY_STAYS_SHORT
// set to 1, memory stays short once zlib has been refused: every operator
// new after that fails too.
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>

#include "tests/support/failing_zlib_memory.h"

namespace {

std::optional<FailingZlibMemory> zlibMemory;
bool memoryStaysShort = false;

[[maybe_unused]] const bool zlibMemoryChosen = [] {
  const char* allowed = std::getenv("EZO_TEST_ZLIB_ALLOCATIONS");
  if (allowed != nullptr) zlibMemory.emplace(std::atoi(allowed));
  const char* staysShort = std::getenv("EZO_TEST_MEMORY_STAYS_SHORT");
  memoryStaysShort = staysShort != nullptr && std::string_view(staysShort) == "1";
  return true;
}();

void* Allocate(std::size_t size) noexcept {
  if (memoryStaysShort && zlibMemory && zlibMemory->refused() > 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// The whole family of operator new and delete, so that every pair matches:
// AddressSanitizer tells its own operator new from malloc.
void* operator new(std::size_t size) {
  if (void* block = Allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
