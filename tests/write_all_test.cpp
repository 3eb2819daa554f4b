// SPDX-License-Identifier: Apache-2.0
#include "client/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The write system calls this process has made (the kernel's count).
long WritesMade() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = -1;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

// A non-blocking pipe of one page, read by a reader that stops now and
// then: every byte arrives, in order, and while the pipe is full WriteAll
// waits for room instead of trying again and again. Each try that writes
// nothing follows a wait, so there are at most two writes for each time the
// reader made room.
TEST(WriteAll, WaitsForRoomInAFullNonBlockingPipe) {
  if (WritesMade() < 0) GTEST_SKIP() << "no /proc/self/io to count the writes";
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  std::string pieces[3];
  for (int i = 0; i < 3; ++i) {
    for (int n = 0; pieces[i].size() < 100000; ++n) pieces[i] += std::to_string(i) + ":" + std::to_string(n) + "\n";
  }
  std::string received;
  int reads = 0;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(n));
      if (++reads % 16 == 0) std::this_thread::sleep_for(5ms);
    }
  });
  long before = WritesMade();
  WriteAll(ends[1], {pieces[0], pieces[1], pieces[2]});
  long writes = WritesMade() - before;
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(received == pieces[0] + pieces[1] + pieces[2]);
  EXPECT_LE(writes, 2 * reads + 2) << reads << " reads";
}

}  // namespace
