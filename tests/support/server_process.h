// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// A real server program that a test runs as a child process, listening on a
// Unix socket. It runs in a process group of its own, so stopping it ends
// any workers it started too. Every wait is bounded.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts argv (argv[0] a path) with its standard output and error going to
  // logPath, and waits until it takes connections on socketPath. Returns ""
  // then, else why not.
  std::string Start(const std::vector<std::string>& argv, const std::string& socketPath, const std::string& logPath,
                    std::chrono::milliseconds timeout = 10s);
  // Ends the server (SIGTERM, then SIGKILL to its group when it lingers) and
  // removes the socket file it may leave behind.
  void Stop();
  // What the server wrote so far.
  std::string Log() const;

 private:
  bool Exited();

  pid_t pid_ = -1;
  std::string socketPath_;
  std::string logPath_;
};
