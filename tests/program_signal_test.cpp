// SPDX-License-Identifier: Apache-2.0
// Signals that would end ezo arriving while it prints: they end it by their
// default action wherever standard output goes, a file keeps only whole
// lines, and a signal ignored from the start stays ignored. Which signals
// are held, and that each write into a file is held on its own, is tested
// without chance in held_signals_test.cpp and progress_printer_test.cpp;
// here the real ezo meets real signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/support/program_fixture.h"

namespace {

using SignalTest = DaemonTest;

// 60,000 bytes with its line feed: its write to a file spans many pages, and
// a write that a signal cuts short ends at a page boundary.
const std::string LongLine(59999, 'x');
const std::size_t PrintedLine = Blue(LongLine).size();

// The daemon's side: an answer framed by the end of the connection, of long
// lines sent as fast as ezo takes them, until count are sent or ezo has gone.
void SendLongLines(DaemonConnection& conn, int count) {
  if (!conn.Send("HTTP/1.1 200 OK\r\n\r\n")) return;
  for (int sent = 0; sent < count && conn.Send(LongLine + "\n"); ++sent) {
  }
  conn.Close();
}

std::size_t FileSize(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

bool WaitForFileSize(const std::string& path, std::size_t size, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (FileSize(path) < size) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

bool EndedBy(const ExitResult& exit, int signal) { return !exit.exited && exit.signal == signal; }

// Each trial sends the signal once ten lines are in the file, while ezo
// writes more: most land in the middle of a write, which the kernel would
// cut short were the signal not held back until the write is done.
TEST_F(SignalTest, AFileKeepsOnlyWholeLines) {
  constexpr int Trials = 10;
  struct Case {
    int signal;
    bool ignored;
  };
  // SIGPIPE here comes from outside: a write to a file never raises it.
  for (const Case& c : std::vector<Case>{{SIGINT, false},  {SIGTERM, false},  {SIGHUP, false},   {SIGUSR1, false},
                                         {SIGUSR2, false}, {SIGALRM, false},  {SIGPIPE, false},  {SIGRTMIN, false},
                                         {SIGRTMAX, false}, {SIGINT, true},   {SIGTERM, true},   {SIGUSR1, true}}) {
    const std::string name = std::string(strsignal(c.signal)) + (c.ignored ? ", ignored" : "");
    const int lines = c.ignored ? 40 : 400;
    for (int trial = 1; trial <= Trials; ++trial) {
      SCOPED_TRACE(name + ", trial " + std::to_string(trial));
      const std::string out = scratch + "/out";
      EzoOptions options{.args = {"begin"}, .stdoutTarget = StdoutTarget::File, .stdoutFile = out};
      if (c.ignored) options.ignoredSignals = {c.signal};
      EzoProcess ezo(options);
      auto conn = daemon->Accept();
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE(conn->ReadRequest().has_value());
      std::thread daemonSide(SendLongLines, std::ref(*conn), lines);
      bool printing = WaitForFileSize(out, 10 * PrintedLine);
      ::kill(ezo.pid(), c.signal);
      ExitResult exit = ezo.Wait();
      daemonSide.join();
      ASSERT_TRUE(printing) << "ezo printed too little";
      std::size_t size = FileSize(out);
      if (c.ignored) {
        EXPECT_TRUE(exit.exited && exit.code == 0) << "status " << exit.code << ", signal " << exit.signal;
        EXPECT_EQ(size, lines * PrintedLine);
      } else {
        EXPECT_TRUE(EndedBy(exit, c.signal)) << "status " << exit.code << ", signal " << exit.signal;
        EXPECT_EQ(size % PrintedLine, 0u) << "the last line cut after " << size % PrintedLine << " of its "
                                          << PrintedLine << " bytes";
      }
    }
  }
}

// A pipe or a terminal may wait for its reader without end: there the signal
// must end ezo at once, never wait for room.
TEST_F(SignalTest, EndsEzoWaitingForAStalledReader) {
  for (StdoutTarget target : {StdoutTarget::StalledPipe, StdoutTarget::NonBlockingStalledPipe}) {
    for (int signal : {SIGINT, SIGTERM}) {
      const std::string name = std::string(target == StdoutTarget::StalledPipe ? "blocking" : "non-blocking") +
                               " pipe, " + strsignal(signal);
      SCOPED_TRACE(name);
      EzoProcess ezo({.args = {"begin"}, .stdoutTarget = target});
      auto conn = daemon->Accept();
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE(conn->ReadRequest().has_value());
      std::thread daemonSide(SendLongLines, std::ref(*conn), 40);
      bool full = ezo.WaitForFullStdoutPipe();
      ::kill(ezo.pid(), signal);
      ExitResult exit = ezo.Wait(5s);
      daemonSide.join();
      ASSERT_TRUE(full) << "the pipe never filled";
      EXPECT_TRUE(EndedBy(exit, signal)) << "status " << exit.code << ", signal " << exit.signal;
    }
  }
}

}  // namespace
