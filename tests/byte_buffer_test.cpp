// SPDX-License-Identifier: Apache-2.0
#include "client/byte_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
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
    if (!buffer.Reserve(Held)) ::_exit(3);
    std::memset(buffer.Room().data(), 'h', Held);
    buffer.Commit(Held);
    rlim_t limit = MappedBytes() + (1 << 20);
    rlimit asLimit{limit, limit};
    if (MappedBytes() == 0 || ::setrlimit(RLIMIT_AS, &asLimit) != 0) ::_exit(4);
    if (!buffer.Append(more)) ::_exit(1);
    bool kept = buffer.size() == Held + more.size() && buffer.view().substr(Held) == more && buffer.view()[Held - 1] == 'h';
    ::_exit(kept ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: growing failed, 2: bytes lost, 3 and 4: could not set up";
}

}  // namespace
