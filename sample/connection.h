// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>

#include "sample/unit_book.h"

using Socket = boost::asio::local::stream_protocol::socket;

struct ConnectionTimes {
  std::chrono::milliseconds pause;           // before each line of an answer
  std::chrono::milliseconds requestTimeout;  // for the whole request to arrive, from the connection's start
};

// Serves one connection on its socket's I/O context, without blocking it:
// reads one HTTP/1.1 POST, answers it with the book's lines, one chunk each
// after a pause, and closes. A request that is not all in within
// requestTimeout is dropped and the connection closed. book must outlive the
// I/O context. Throws only when memory runs out (std::bad_alloc), from here or
// from the I/O context's run(); the connection then ends, and its socket
// closes at once.
void Serve(Socket socket, UnitBook& book, ConnectionTimes times);
