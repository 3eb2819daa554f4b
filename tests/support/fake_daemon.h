// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <zlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

using namespace std::chrono_literals;

// One request as it arrived: the head up to and including its blank line,
// and the Content-Length body.
struct RawRequest {
  std::string head;
  std::string body;
};

// The daemon's end of one accepted connection. Every wait is bounded, so a
// client that misbehaves fails the test instead of hanging it.
class DaemonConnection {
 public:
  explicit DaemonConnection(int fd);
  ~DaemonConnection();
  DaemonConnection(DaemonConnection&& other) noexcept;
  DaemonConnection& operator=(DaemonConnection&&) = delete;

  std::optional<RawRequest> ReadRequest(std::chrono::milliseconds timeout = 5s);
  // Reads until at least size bytes of a request have arrived, and no more
  // than what has come by then.
  bool ReadAtLeast(std::size_t size, std::chrono::milliseconds timeout = 5s);
  bool Send(std::string_view bytes);
  // Sends bytes and waits until the client has read every one of them, so
  // that its next read holds only what is sent next.
  bool SendTaken(std::string_view bytes, std::chrono::milliseconds timeout = 5s);
  // Waits until the client closes its end; what it sent meanwhile goes to
  // received.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s, std::string* received = nullptr);
  // Stops sending: the client sees the end of the stream.
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }

 private:
  bool ReadMore(std::chrono::milliseconds timeout);
  int fd_;
  std::string pending_;
};

// A scripted daemon: a listening Unix socket whose connections the test
// accepts and drives step by step.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::string path, int backlog = 16);
  ~FakeDaemon();
  bool listening() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  std::optional<DaemonConnection> Accept(std::chrono::milliseconds timeout = 5s);

 private:
  std::string path_;
  int fd_ = -1;
};

// The bytes of an answer to a request.
std::string HttpResponse(int status, std::string_view extraHeaders, std::string_view body);
std::string Chunk(std::string_view data);
// A chunk's size as its size line writes it, in hex digits.
std::string HexSize(std::size_t size);
std::string Gzip(std::string_view data);

// A gzip stream made piece by piece. Each piece comes out flushed, so a
// reader can decode it before the next piece exists.
class GzipPieces {
 public:
  explicit GzipPieces(int level = Z_BEST_SPEED);
  ~GzipPieces();
  GzipPieces(const GzipPieces&) = delete;
  GzipPieces& operator=(const GzipPieces&) = delete;

  // flush is Z_SYNC_FLUSH, Z_FULL_FLUSH or, for the last piece, Z_FINISH.
  std::string Next(std::string_view data, int flush = Z_SYNC_FLUSH);

 private:
  z_stream z_{};
};
