// SPDX-License-Identifier: Apache-2.0
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Runs a server as a child process and learns that it is ready by connecting to its Unix socket.
// Start spawns the child, then polls the socket until it answers, the child ends or the timeout
// passes. pid_ ties the methods together: while positive it names both the child and its process
// group, and Stop signals that group, reaps the child and resets it to -1.
extern char** environ;

namespace {

// Tries a real connection, so the server sees one that closes without sending a byte.
bool TakesConnections(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps room for the terminating zero left by addr{}: with a 108-byte sun_path, 107 characters
  // pass and 108 are refused.
  if (socketPath.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

ServerProcess::~ServerProcess() { Stop(); }

std::string ServerProcess::Start(const std::vector<std::string>& argv, const std::string& socketPath,
                                 const std::string& logPath, std::chrono::milliseconds timeout) {
  Stop();
  socketPath_ = socketPath;
  logPath_ = logPath;
  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&files, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_adddup2(&files, 1, 2);
  // Its own process group; default signal actions, whatever the test's are.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0].c_str(), &files, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&files);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so strerror takes rc, not errno.
  if (rc != 0) {
    pid_ = -1;
    return "cannot start " + argv[0] + ": " + std::strerror(rc);
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!TakesConnections(socketPath)) {
    if (Exited()) return argv[0] + " ended before it listened on " + socketPath + ":\n" + Log();
    // On a timeout the child keeps running and pid_ stays set, so that Stop or the destructor can
    // end it.
    if (std::chrono::steady_clock::now() > deadline) {
      return argv[0] + " did not listen on " + socketPath + " in time:\n" + Log();
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Whether the server has ended; it is left unreaped, so its process group id
// cannot pass to another process meanwhile.
bool ServerProcess::Exited() {
  // With WNOHANG, waitid also returns 0 when nothing has ended; the zeroed si_pid then differs
  // from pid_.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

void ServerProcess::Stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!Exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Whatever of its group is still there: the server itself when it ignored
    // SIGTERM, or workers it left behind.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
  socketPath_.clear();
}

// Reads the whole file at each call. Start opens it for appending, so output of earlier runs on
// the same path is included.
std::string ServerProcess::Log() const {
  std::ifstream file(logPath_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}
