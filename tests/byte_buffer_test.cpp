// SPDX-License-Identifier: Apache-2.0
#include "client/byte_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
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
  buffer.Reserve(10);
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

// SIZE_MAX / 2 bytes cannot be had: realloc refuses them at once.
TEST(ByteBufferTest, RunningOutOfMemoryThrowsAndKeepsTheBytes) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer ends the process on an allocation it cannot make";
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.Append("kept"));
  EXPECT_THROW(buffer.Reserve(SIZE_MAX / 2), std::bad_alloc);
  EXPECT_EQ(buffer.view(), "kept");
  // Never read: the growth fails first.
  EXPECT_THROW(buffer.Append(std::string_view(buffer.view().data(), SIZE_MAX / 2)), std::bad_alloc);
  EXPECT_EQ(buffer.view(), "kept");
}

TEST(ByteBufferTest, TryingIsFalseWhenMemoryRunsOutAndKeepsTheBytes) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer ends the process on an allocation it cannot make";
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.TryAppend("kept"));
  EXPECT_FALSE(buffer.TryReserve(SIZE_MAX / 2));
  EXPECT_EQ(buffer.view(), "kept");
  EXPECT_FALSE(buffer.TryAppend(std::string_view(buffer.view().data(), SIZE_MAX / 2)));
  EXPECT_EQ(buffer.view(), "kept");
}

// The address space a process has mapped, in bytes.
std::size_t MappedBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Near the end of memory a quarter more may not fit where the bytes do: the
// buffer then grows by just what they need. A child holds 16 MiB and may map
// only 1 MiB more, so growing by a quarter (4 MiB) fails and 64 KiB must not.
TEST(ByteBufferTest, GrowsByJustEnoughWhenAQuarterMoreDoesNotFit) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  constexpr std::size_t Held = 16 << 20;
  const std::string more = Pattern(64 << 10, 7);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ByteBuffer buffer;
    if (!buffer.TryReserve(Held)) ::_exit(3);
    std::memset(buffer.Room().data(), 'h', Held);
    buffer.Commit(Held);
    rlim_t limit = MappedBytes() + (1 << 20);
    rlimit asLimit{limit, limit};
    if (MappedBytes() == 0 || ::setrlimit(RLIMIT_AS, &asLimit) != 0) ::_exit(4);
    if (!buffer.TryAppend(more)) ::_exit(1);
    bool kept = buffer.size() == Held + more.size() && buffer.view().substr(Held) == more && buffer.view()[Held - 1] == 'h';
    ::_exit(kept ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: growing failed, 2: bytes lost, 3 and 4: could not set up";
}

// A buffer of capacity bytes that may grow up to limit.
ByteBuffer Made(std::size_t capacity, std::size_t limit) {
  ByteBuffer buffer(limit);
  buffer.Reserve(capacity);
  return buffer;
}

void Put(ByteBuffer& buffer, const std::string& bytes) {
  ASSERT_GE(buffer.Room().size(), bytes.size());
  std::memcpy(buffer.Room().data(), bytes.data(), bytes.size());
  buffer.Commit(bytes.size());
}

std::string Held(const ByteBuffer& buffer) { return std::string(buffer.view()); }

TEST(ByteBufferTest, ClosesTheGapBeforeItGrows) {
  ByteBuffer buffer = Made(8, 64);
  Put(buffer, "abcdefgh");
  buffer.Consume(6);
  ASSERT_TRUE(buffer.MakeRoom());
  EXPECT_EQ(Held(buffer), "gh");
  EXPECT_EQ(buffer.Room().size(), 6u);
  EXPECT_EQ(buffer.capacity(), 8u);
}

// Moving what is held costs a copy, so it is moved only once less than half
// the block is left for a read: at half, reads are still large enough.
TEST(ByteBufferTest, ClosesTheGapOnlyOnceLessThanHalfIsLeft) {
  ByteBuffer buffer = Made(8, 8);
  Put(buffer, "abcd");
  buffer.Consume(2);
  ASSERT_TRUE(buffer.MakeRoom());
  EXPECT_EQ(buffer.Room().size(), 4u) << "half is left: nothing moves";
  Put(buffer, "e");
  ASSERT_TRUE(buffer.MakeRoom());
  EXPECT_EQ(buffer.Room().size(), 5u) << "less than half was left: the gap is closed";
  EXPECT_EQ(Held(buffer), "cde");
}

TEST(ByteBufferTest, GrowsUpToItsLimitAndNoFurther) {
  ByteBuffer buffer = Made(8, 20);
  std::string held;
  while (buffer.MakeRoom()) {
    std::string more(buffer.Room().size(), static_cast<char>('a' + held.size() % 26));
    Put(buffer, more);
    held += more;
  }
  EXPECT_FALSE(buffer.MakeRoom());
  EXPECT_EQ(Held(buffer), held);
  EXPECT_EQ(held.size(), 20u);
  EXPECT_FALSE(buffer.Append("x")) << "past the limit";
  EXPECT_EQ(Made(30, 20).capacity(), 20u) << "reserving stops at the limit";
}

TEST(ByteBufferTest, AppendingUpToTheLimitFitsAndOneMoreDoesNot) {
  ByteBuffer buffer(10);
  EXPECT_TRUE(buffer.Append("0123456789"));
  EXPECT_FALSE(buffer.Append("a"));
  EXPECT_FALSE(buffer.TryAppend("a"));
  EXPECT_EQ(Held(buffer), "0123456789");
}

TEST(ByteBufferTest, TakingEverythingStartsAfresh) {
  ByteBuffer buffer = Made(8, 8);
  Put(buffer, "abcdefgh");
  buffer.Consume(8);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.Room().size(), 8u);
}

}  // namespace
