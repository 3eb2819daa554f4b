// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// Where the child's standard output goes.
enum class StdoutTarget {
  Pipe,          // collected by the test
  ClosedPipe,    // a pipe whose reader has already gone
  DevFull,       // every write fails with ENOSPC
  Closed,        // no file descriptor 1 at all
  // A small pipe whose write end is non-blocking, as a parent may leave it,
  // read slowly by the test, so ezo's writes keep meeting a full pipe.
  NonBlockingSlowPipe,
  File,  // the file at EzoOptions::stdoutFile, made empty first
  // A pipe that nobody reads while ezo runs, so ezo's writes wait once it is
  // full; what ezo wrote is dropped.
  StalledPipe,
  NonBlockingStalledPipe,  // the same, its write end non-blocking
};

struct EzoOptions {
  std::vector<std::string> args;                          // after the program name
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
  std::string workingDirectory;                           // empty: the test's own
  StdoutTarget stdoutTarget = StdoutTarget::Pipe;
  bool closeStdin = false;   // no file descriptor 0
  bool closeStderr = false;  // no file descriptor 2; Stderr() stays empty
  bool ignoreSigpipe = false;
  // Signals ezo starts with ignored, as a shell starts a background job
  // with SIGINT ignored.
  std::vector<int> ignoredSignals;
  std::string stdoutFile;  // for StdoutTarget::File
  // Runs ezo under /usr/bin/time to learn its peak memory. (The kernel's own
  // count for a forked child includes the test process as it was at the
  // fork.) A signal that kills ezo then shows as status 128 + signal.
  bool measurePeakMemory = false;
  // Limits ezo's address space (RLIMIT_AS) to this many KiB.
  std::optional<long> addressSpaceLimitKb;
  // A file whose bytes the test writes into a pipe that is ezo's standard
  // input (read as /dev/stdin); empty: standard input is /dev/null.
  std::string stdinPipedFrom;
  // Another build of ezo that this build made for a test, run instead of the
  // ezo under test (and without its launcher); empty: the ezo under test.
  std::string program;
};

struct ExitResult {
  bool exited = false;  // false: killed by a signal (or by the test's timeout)
  int code = -1;
  int signal = 0;
  long maxRssKb = -1;  // ezo's peak resident memory, when measured
};

// The real built ezo, run as a child process with its output collected.
class EzoProcess {
 public:
  explicit EzoProcess(const EzoOptions& options);
  ~EzoProcess();

  // Waits until standard output holds at least size bytes.
  bool WaitForStdout(std::size_t size, std::chrono::milliseconds timeout = 5s);
  // With a stalled pipe on standard output: waits until the pipe is full.
  bool WaitForFullStdoutPipe(std::chrono::milliseconds timeout = 5s);
  // Waits for the process to end (killing it at the timeout). A sanitizer
  // report from ezo fails the test.
  ExitResult Wait(std::chrono::milliseconds timeout = 10s);
  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  void Collect(int fd, std::string* sink, std::chrono::microseconds pause = {});

  pid_t pid_ = -1;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string stdout_;
  std::string stderr_;
  std::vector<std::thread> readers_;
  std::thread stdinWriter_;
  std::string peakMemoryFile_;
  // A stalled pipe's ends, held by the test until ezo has ended: the write
  // end only to see whether the pipe is full.
  int stalledRead_ = -1;
  int stalledWrite_ = -1;
  std::optional<ExitResult> exit_;
};

// The command that starts the ezo under test: the build's launcher, if it has
// one (an emulator for an ezo built for another architecture), then ezo.
std::vector<std::string> EzoCommand();
// Whether ezo runs through a launcher. Under an emulator the emulator's own
// memory and files share the process with ezo's, so a test of ezo's exact
// memory or of the files it holds open means nothing there.
bool EzoLaunched();
// Why such tests are skipped under an emulator.
inline constexpr char EmulatorLimitSkip[] =
    "the emulator reserves address space of its own, so a limit on it is no limit on ezo";
inline constexpr char EmulatorPeakSkip[] = "the emulator's own memory counts in the peak, which is then not ezo's";
// Whether the ezo under test is a 32-bit program (its ELF class), whatever
// the test process is.
bool EzoIs32Bit();

// Runs ezo to its end and returns what it printed.
struct EzoRun {
  ExitResult exit;
  std::string out;
  std::string err;
};
EzoRun RunEzo(const EzoOptions& options, std::chrono::milliseconds timeout = 10s);
