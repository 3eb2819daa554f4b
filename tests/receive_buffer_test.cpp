// SPDX-License-Identifier: Apache-2.0
#include "client/receive_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Drives the buffer through filling, consuming and growing, with Put writing into room() and then
// committing the bytes, and Held reading back what is left to compare.
void Put(ReceiveBuffer& buffer, const std::string& bytes) {
  ASSERT_GE(buffer.roomSize(), bytes.size());
  std::memcpy(buffer.room(), bytes.data(), bytes.size());
  buffer.Commit(bytes.size());
}

std::string Held(const ReceiveBuffer& buffer) { return {buffer.data(), buffer.size()}; }

TEST(ReceiveBuffer, ClosesTheGapBeforeItGrows) {
  ReceiveBuffer buffer(8, 64);
  Put(buffer, "abcdefgh");
  buffer.Consume(6);
  ASSERT_TRUE(buffer.MakeRoom());
  EXPECT_EQ(Held(buffer), "gh");
  // Of 8 bytes, 2 are still held, so 6 are free without growing.
  EXPECT_EQ(buffer.roomSize(), 6u);
}

TEST(ReceiveBuffer, GrowsUpToItsLimitAndNoFurther) {
  ReceiveBuffer buffer(8, 20);
  std::string held;
  while (buffer.MakeRoom()) {
    // The letter depends on the bytes held so far, so a growth that lost or reordered a chunk
    // would show.
    std::string more(buffer.roomSize(), static_cast<char>('a' + held.size() % 26));
    Put(buffer, more);
    held += more;
  }
  EXPECT_FALSE(buffer.MakeRoom());
  EXPECT_EQ(Held(buffer), held);
  EXPECT_EQ(held.size(), 20u);
}

TEST(ReceiveBuffer, TakingEverythingStartsAfresh) {
  ReceiveBuffer buffer(8, 8);
  Put(buffer, "abcdefgh");
  buffer.Consume(8);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.roomSize(), 8u);
}

}  // namespace
