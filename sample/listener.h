// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <string>

#include "sample/connection.h"

// The daemon's socket: made at its path, accepting connections and handing
// each to serve, until closed. Out of descriptors, it refuses (accepts and
// closes at once) the connections it cannot hold; out of memory for one, it
// waits a moment before accepting again. Either way it goes on, with a line
// on standard error when the shortage starts and one when it is over.
class Listener {
 public:
  Listener(boost::asio::io_context& io, std::string socketPath, std::function<void(Socket)> serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Makes the socket; false, with the reason on standard error, when it cannot.
  bool Open();
  void AcceptNext();
  // Stops accepting and removes the socket file.
  void Close();

 private:
  void OnAccepted(boost::system::error_code error, Socket socket);
  void OnShortage(boost::system::error_code error);
  bool RefuseOne();

  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::string socketPath_;
  std::function<void(Socket)> serve_;
  // A descriptor held in reserve: given up for a moment to accept a
  // connection when there is no other, only to close it at once.
  int spare_ = -1;
  bool short_ = false;  // of descriptors or memory, since the last connection accepted
};
