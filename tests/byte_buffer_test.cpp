// SPDX-License-Identifier: Apache-2.0
#include "client/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/sanitizer_build.h"

namespace {

std::string Pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + seed);
  return bytes;
}

// Pieces of every size, filled in place and appended, across many growths.
TEST(ByteBufferTest, KeepsEveryByteWhileItGrows) {
  ByteBuffer buffer;
  std::string expected;
  ASSERT_TRUE(buffer.Reserve(10));
  std::string first = Pattern(10, 1);
  first.copy(buffer.Room().data(), first.size());
  buffer.Commit(first.size());
  expected += first;
  EXPECT_TRUE(buffer.Room().empty());
  for (std::size_t size : {1, 0, 7, 65536, 3, 200000, 1 << 20, 5, 3 << 20}) {
    std::string piece = Pattern(size, static_cast<int>(size));
    ASSERT_TRUE(buffer.Append(piece)) << size;
    expected += piece;
    ASSERT_EQ(buffer.size(), expected.size());
  }
  EXPECT_TRUE(buffer.view() == expected);
}

TEST(ByteBufferTest, MovesOwnership) {
  ByteBuffer from;
  ASSERT_TRUE(from.Append("held"));
  ByteBuffer to = std::move(from);
  EXPECT_EQ(to.view(), "held");
  EXPECT_EQ(from.view(), "");
  ByteBuffer other;
  ASSERT_TRUE(other.Append("other"));
  other = std::move(to);
  EXPECT_EQ(other.view(), "held");
  ASSERT_TRUE(from.Append("again"));
  EXPECT_EQ(from.view(), "again");
}

TEST(ByteBufferTest, RunningOutOfMemoryKeepsTheBytes) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer ends the process on an allocation it cannot make";
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.Append("kept"));
  EXPECT_FALSE(buffer.Reserve(SIZE_MAX / 2));
  EXPECT_EQ(buffer.view(), "kept");
  // Never read: the growth fails first.
  EXPECT_FALSE(buffer.Append(std::string_view(buffer.view().data(), SIZE_MAX / 2)));
  EXPECT_EQ(buffer.view(), "kept");
}

}  // namespace
