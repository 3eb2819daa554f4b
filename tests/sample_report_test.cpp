// SPDX-License-Identifier: Apache-2.0
// The sample daemon's lines on standard error: written whole, and without
// allocating, as they are when memory has run out. This program counts the
// system's allocations (tests/support/counted_allocations.h).
#include "sample/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "tests/support/counted_allocations.h"



namespace {

// What f writes to standard error, and the allocations it makes.
template <class F>
std::pair<std::string, std::size_t> StderrOf(F f) {
  int pipeEnds[2];
  EXPECT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipeEnds[1], STDERR_FILENO);
  const std::size_t before = systemAllocations.made;
  f();
  const std::size_t made = systemAllocations.made - before;
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipeEnds[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  ::close(pipeEnds[0]);
  return {text, made};
}

TEST(Report, WritesOneLineWithoutAllocating) {
  const std::string longPart(1000, 'x');
  auto [text, made] = StderrOf([&] { Report({"/var/run/divo.sock", ": cannot tell whether something listens: ", longPart}); });
  EXPECT_EQ(text, "divo-sample: /var/run/divo.sock: cannot tell whether something listens: " + longPart + "\n");
  EXPECT_EQ(made, 0u);
}

}  // namespace
