// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <string>

#include "sample/connection.h"

// The longest socket path: the socket is made under its path and a suffix
// of up to 11 bytes (".new" and the process id), and a Unix socket's path
// holds at most 107 bytes.
constexpr std::size_t MaxSocketPathSize = 107 - 11;

// The daemon's socket: made at its path, accepting connections and handing
// each to serve, until closed. Out of descriptors, it refuses (accepts and
// closes at once) the connections it cannot hold; out of memory for one, it
// waits a moment before accepting again. Either way it goes on, with a line
// on standard error when the shortage starts and one when it is over.
class Listener {
 public:
  Listener(boost::asio::io_context& io, std::string socketPath, std::function<void(Socket)> serve);
  ~Listener();  // removes the socket file, as Close does
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Makes the socket and starts accepting on it; false, with the reason on
  // standard error, when it cannot, or when something already listens at
  // the path. A socket file that nothing listens on, left by a daemon that
  // ended without removing it, is replaced. Throws only when memory runs
  // out, and then leaves no socket file.
  bool Open();
  // Accepting set up afresh, for when a handler threw: the accept pending
  // then, or the pause before the next, may have gone with it. Whatever of
  // them is left ends without accepting again, so that one accept at a time
  // stays pending. Throws only when memory runs out.
  void AcceptAgain();
  bool IsOpen() const { return open_; }
  // Stops accepting and removes the socket file, if it is still the one
  // Open made and not another daemon's since.
  void Close();

 private:
  void AcceptNext();
  void OnAccepted(unsigned round, boost::system::error_code error, Socket socket);
  void OnShortage(boost::system::error_code error);
  bool RefuseOne();
  void RemoveSocket() noexcept;

  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::string socketPath_;
  std::string socketDirectory_;
  std::function<void(Socket)> serve_;
  bool open_ = false;
  // The socket file Open made, to tell it from another daemon's.
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  // A descriptor held in reserve: given up for a moment to accept a
  // connection when there is no other, only to close it at once.
  int spare_ = -1;
  bool short_ = false;  // of descriptors or memory, since the last connection accepted
  // Counts AcceptAgain's calls: only the accepts and pauses of the latest
  // round go on accepting.
  unsigned round_ = 0;
};

// Runs io until it is stopped or has nothing left to do. A handler that
// throws, which only running out of memory makes one do, loses what it was
// doing: the connection it served closes at once, as its last handler goes.
// The daemon then reports it and goes on, accepting afresh.
void RunUntilStopped(boost::asio::io_context& io, Listener& listener);
