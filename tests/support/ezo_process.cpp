// SPDX-License-Identifier: Apache-2.0
#include "tests/support/ezo_process.h"

#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

// Starts ezo as a child process, feeds and drains its standard streams, and turns its end into an
// ExitResult. The constructor prepares arguments, environment and pipes before it forks. Reader
// threads then append to stdout_ and stderr_ under mutex_, while one more thread may feed standard
// input. Wait reaps the child first, then joins the threads, and keeps the result for later calls.
// RunEzo does the whole sequence in one call.
extern char** environ;

namespace {

// Lays options.env over the test's own environment. Each entry splits at its first '=', so A=b=c
// gives the name A and the value b=c; an entry without one is dropped.
std::vector<std::string> BuildEnvironment(const EzoOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings themselves, so the vector must outlive them unchanged. execve
// needs the null at the end.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One write may take only part of the data: if 4096 of 65536 bytes go, the loop goes on with the
// other 61440.
bool WriteWhole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Writes the file's bytes into the pipe until they end or ezo stops reading.
void PipeFile(const std::string& path, int pipeFd) {
  // A reader that has gone makes the write fail with EPIPE instead of
  // killing the test.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // The mask belongs to this thread alone, and ezo was forked before the thread began, so ezo does
  // not inherit it.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0) << path;
  char chunk[65536];
  // A file that did not open skips the loop, and closing the pipe still gives ezo its end of
  // input.
  for (ssize_t n; file >= 0 && (n = ::read(file, chunk, sizeof chunk)) > 0;) {
    if (!WriteWhole(pipeFd, chunk, static_cast<std::size_t>(n))) break;
  }
  if (file >= 0) ::close(file);
  ::close(pipeFd);
}

}  // namespace

std::vector<std::string> EzoCommand() {
  std::vector<std::string> command{EZO_LAUNCHER};
  command.push_back(EZO_BINARY);
  return command;
}

bool EzoLaunched() { return EzoCommand().size() > 1; }

bool EzoIs32Bit() {
  std::ifstream file(EZO_BINARY, std::ios::binary);
  char ident[EI_NIDENT] = {};
  file.read(ident, sizeof ident);
  // A missing file or one shorter than EI_NIDENT leaves the stream failed, which answers false.
  return file && std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_CLASS] == ELFCLASS32;
}

EzoProcess::EzoProcess(const EzoOptions& options) {
  std::vector<std::string> argv = options.program.empty() ? EzoCommand() : std::vector{options.program};
  if (options.measurePeakMemory) {
    char path[] = "/tmp/ezo-peak-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    peakMemoryFile_ = path;
    argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", peakMemoryFile_});
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envp = BuildEnvironment(options);
  // Taken once argv and envp are complete, as a later insert could move the strings. Doing it
  // before the fork leaves the child nothing to allocate.
  auto argvPtrs = Pointers(argv);
  auto envpPtrs = Pointers(envp);

  // With O_CLOEXEC only the copies that dup2 puts on 0, 1 and 2 outlive execve. A stray write end
  // in ezo could hold back end of file.
  int out[2], err[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  if (!options.stdinPipedFrom.empty() && ::pipe2(in, O_CLOEXEC) != 0) return;
  int stdoutFd = out[1];
  if (options.stdoutTarget == StdoutTarget::ClosedPipe) {
    ::close(out[0]);
    out[0] = -1;
  } else if (options.stdoutTarget == StdoutTarget::DevFull) {
    stdoutFd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else if (options.stdoutTarget == StdoutTarget::NonBlockingSlowPipe) {
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  } else if (options.stdoutTarget == StdoutTarget::File) {
    ::close(out[0]);
    out[0] = -1;
    stdoutFd = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } else if (options.stdoutTarget == StdoutTarget::StalledPipe ||
             options.stdoutTarget == StdoutTarget::NonBlockingStalledPipe) {
    if (options.stdoutTarget == StdoutTarget::NonBlockingStalledPipe) {
      ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
    }
    stalledRead_ = out[0];
    out[0] = -1;
    // The parent closes out[1] after the fork, so polling needs this duplicate.
    stalledWrite_ = ::fcntl(out[1], F_DUPFD_CLOEXEC, 0);
  }

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(stdoutFd, 1);
    ::dup2(err[1], 2);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(in[0] >= 0 ? in[0] : devNull, 0);
    // The closes follow the open of /dev/null, which would otherwise take the lowest free number,
    // perhaps the very one meant to be missing.
    if (options.stdoutTarget == StdoutTarget::Closed) ::close(1);
    if (options.closeStderr) ::close(2);
    if (options.closeStdin) ::close(0);
    ::signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    // An ignored signal stays ignored across execve.
    for (int ignored : options.ignoredSignals) ::signal(ignored, SIG_IGN);
    if (options.addressSpaceLimitKb) {
      // KiB to bytes: 1024 becomes 1048576.
      rlim_t bytes = static_cast<rlim_t>(*options.addressSpaceLimitKb) << 10;
      rlimit limit{bytes, bytes};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    }
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(127);
    ::execve(argvPtrs[0], argvPtrs.data(), envpPtrs.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (stdoutFd != out[1]) ::close(stdoutFd);
  if (in[0] >= 0) {
    ::close(in[0]);
    if (pid_ > 0) stdinWriter_ = std::thread(PipeFile, options.stdinPipedFrom, in[1]);
    else ::close(in[1]);
  }
  auto pause = options.stdoutTarget == StdoutTarget::NonBlockingSlowPipe ? 200us : 0us;
  // fd is copied because out ends with the constructor. Collect closes it at end of file.
  if (out[0] >= 0) readers_.emplace_back([this, fd = out[0], pause] { Collect(fd, &stdout_, pause); });
  readers_.emplace_back([this, fd = err[0]] { Collect(fd, &stderr_); });
}

EzoProcess::~EzoProcess() { Wait(1s); }

void EzoProcess::Collect(int fd, std::string* sink, std::chrono::microseconds pause) {
  char chunk[65536];
  while (true) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    // The paused reader takes at most 4096 bytes a turn, which keeps the pipe close to full.
    ssize_t n = ::read(fd, chunk, pause.count() > 0 ? 4096 : sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(chunk, static_cast<std::size_t>(n));
    grew_.notify_all();
  }
  ::close(fd);
}

bool EzoProcess::WaitForStdout(std::size_t size, std::chrono::milliseconds timeout) {
  // Growth of standard error wakes this too, so the size is checked again each time.
  std::unique_lock lock(mutex_);
  return grew_.wait_for(lock, timeout, [&] { return stdout_.size() >= size; });
}

// A pipe is writable while it has room for one more write; full, a
// blocking writer sleeps and a non-blocking one gets EAGAIN.
bool EzoProcess::WaitForFullStdoutPipe(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Without a stalled pipe, or after Wait has closed it, the answer is false at once.
  while (stalledWrite_ >= 0) {
    pollfd p{stalledWrite_, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

ExitResult EzoProcess::Wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls, the destructor's among them, get the stored
  // result.
  if (exit_ || pid_ <= 0) return exit_.value_or(ExitResult{});
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      // status normally tells of the SIGKILL now: exited false, code -1, signal 9.
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  // After the joins nothing appends any more, so stderr_ is complete and can be read below without
  // the lock.
  for (auto& reader : readers_) reader.join();
  readers_.clear();
  for (int* end : {&stalledRead_, &stalledWrite_}) {
    if (*end >= 0) ::close(*end);
    *end = -1;
  }
  // Once no process holds the read end, a writer stuck on a full pipe gets EPIPE and finishes.
  if (stdinWriter_.joinable()) stdinWriter_.join();
  ExitResult result;
  result.exited = WIFEXITED(status);
  result.code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (!peakMemoryFile_.empty()) {
    // The last line holds the figure; a line before it may say how ezo ended.
    std::ifstream file(peakMemoryFile_);
    for (std::string line; std::getline(file, line);) {
      if (!line.empty()) result.maxRssKb = std::atol(line.c_str());
    }
    ::unlink(peakMemoryFile_.c_str());
  }
  // Stored before the checks below, so a second Wait does not report the same failure again.
  exit_ = result;
  // A sanitized build must not pass over a report: scripts/sanitize.sh makes
  // the sanitizers end the process with status 86, which no run of ezo gives.
  for (const char* mark : {"Sanitizer", "runtime error:"}) {
    if (stderr_.find(mark) != std::string::npos) ADD_FAILURE() << "ezo wrote a sanitizer report:\n" << stderr_;
  }
  if (result.exited && result.code == 86) ADD_FAILURE() << "ezo ended with the sanitizers' status 86";
  return result;
}

std::string EzoProcess::Stdout() {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string EzoProcess::Stderr() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

// Wait comes before the reads, so both outputs are whole.
EzoRun RunEzo(const EzoOptions& options, std::chrono::milliseconds timeout) {
  EzoProcess ezo(options);
  ExitResult exit = ezo.Wait(timeout);
  return {exit, ezo.Stdout(), ezo.Stderr()};
}
