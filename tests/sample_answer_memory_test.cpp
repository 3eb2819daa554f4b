// SPDX-License-Identifier: Apache-2.0
// The blocks the sample daemon reserves for an answer: once reserved, the
// answer's handlers take no memory from the system, and the pool stays as
// large as the most that were reserved at once. This program counts the
// system's allocations (its own operator new), and can make them fail.
#include "sample/answer_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "tests/support/counted_allocations.h"



namespace {

// The system's allocations that f makes.
template <class F>
std::size_t AllocationsIn(F f) {
  std::size_t before = systemAllocations.made;
  f();
  return systemAllocations.made - before;
}

TEST(AnswerMemory, AReservedAnswerTakesNothingFromTheSystem) {
  AnswerMemory::Reserve();
  EXPECT_EQ(AllocationsIn([] {
              for (int i = 0; i < 100; ++i) {
                void* first = AnswerMemory::Allocate(AnswerMemory::BlockSize);
                void* second = AnswerMemory::Allocate(1);
                AnswerMemory::Deallocate(first, AnswerMemory::BlockSize);
                AnswerMemory::Deallocate(second, 1);
              }
            }),
            0u);
  AnswerMemory::Release();
}

TEST(AnswerMemory, WhatExceedsABlockComesFromTheSystem) {
  AnswerMemory::Reserve();
  void* large = nullptr;
  EXPECT_EQ(AllocationsIn([&] { large = AnswerMemory::Allocate(AnswerMemory::BlockSize + 1); }), 1u);
  AnswerMemory::Deallocate(large, AnswerMemory::BlockSize + 1);
  AnswerMemory::Release();
}

// Answer after answer, the blocks are kept and taken again: the pool grows
// only to the most answers reserved at once.
TEST(AnswerMemory, KeepsItsBlocksForTheNextAnswers) {
  constexpr std::size_t AtOnce = 3;
  for (std::size_t i = 0; i < AtOnce; ++i) AnswerMemory::Reserve();
  for (std::size_t i = 0; i < AtOnce; ++i) AnswerMemory::Release();
  EXPECT_EQ(AllocationsIn([] {
              for (int round = 0; round < 100; ++round) {
                void* taken[AtOnce * AnswerMemory::BlocksPerAnswer];
                for (std::size_t i = 0; i < AtOnce; ++i) AnswerMemory::Reserve();
                for (void*& block : taken) block = AnswerMemory::Allocate(64);
                for (void* block : taken) AnswerMemory::Deallocate(block, 64);
                for (std::size_t i = 0; i < AtOnce; ++i) AnswerMemory::Release();
              }
            }),
            0u);
}

// A reservation that cannot be had throws and reserves nothing: the next one
// makes only the blocks it needs itself.
TEST(AnswerMemory, AReservationThatFailsReservesNothing) {
  // Reserving until it makes blocks: the pool then holds just the blocks
  // reserved.
  std::size_t reservations = 1;
  while (AllocationsIn([] { AnswerMemory::Reserve(); }) == 0) {
    ASSERT_LT(++reservations, 100000u) << "reserving never makes blocks";
  }
  systemAllocations.refuse = true;
  EXPECT_THROW(AnswerMemory::Reserve(), std::bad_alloc);
  systemAllocations.refuse = false;
  EXPECT_EQ(AllocationsIn([] { AnswerMemory::Reserve(); }), AnswerMemory::BlocksPerAnswer);
  for (std::size_t i = 0; i < reservations + 1; ++i) AnswerMemory::Release();
}

}  // namespace
