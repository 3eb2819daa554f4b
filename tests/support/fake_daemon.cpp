// SPDX-License-Identifier: Apache-2.0
#include "tests/support/fake_daemon.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace {

// A hang-up counts as readable too, since poll reports it unasked: the recv that follows then
// tells data from the end of the stream.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

std::size_t ContentLength(const std::string& head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break keeps a longer name such as X-Content-Length from matching. It is part
  // of the 17 characters skipped below: 2 for the break, 15 for the name and colon. A head without
  // the field means a body of 0 bytes.
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

// Takes ownership of fd. The send limit bounds a blocked send at five seconds, after which Send
// returns false.
DaemonConnection::DaemonConnection(int fd) : fd_(fd) {
  timeval sendLimit{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof(sendLimit));
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
DaemonConnection::DaemonConnection(DaemonConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

DaemonConnection::~DaemonConnection() { Close(); }

bool DaemonConnection::ReadMore(std::chrono::milliseconds timeout) {
  if (!WaitReadable(fd_, timeout)) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// One deadline covers head and body together. Bytes gather in pending_ and are removed only once
// the whole request is there, so a timeout loses nothing already read, and bytes beyond the
// request stay for the next call.
std::optional<RawRequest> DaemonConnection::ReadRequest(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (left().count() <= 0 || !ReadMore(left())) return std::nullopt;
  }
  RawRequest request;
  request.head = pending_.substr(0, headEnd + 4);
  std::size_t bodySize = ContentLength(request.head);
  while (pending_.size() < headEnd + 4 + bodySize) {
    if (left().count() <= 0 || !ReadMore(left())) return std::nullopt;
  }
  request.body = pending_.substr(headEnd + 4, bodySize);
  pending_.erase(0, headEnd + 4 + bodySize);
  return request;
}

// Leaves the bytes in pending_, so a later ReadRequest still returns them.
bool DaemonConnection::ReadAtLeast(std::size_t size, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadMore(left)) return false;
  }
  return true;
}

bool DaemonConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and end the test
    // process; this way send fails and the caller gets false.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool DaemonConnection::SendTaken(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (!Send(bytes)) return false;
  // A Unix socket's output queue holds what the peer has not yet read.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int queued = 0;
  while (::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return queued == 0;
}

// An error other than EINTR, such as a reset, counts as closed, like the end of the stream.
// received is set only on success and also holds bytes that earlier reads left in pending_.
bool DaemonConnection::WaitClosed(std::chrono::milliseconds timeout, std::string* received) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!WaitReadable(fd_, left)) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (received != nullptr) *received = pending_;
      return true;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  return false;
}

void DaemonConnection::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void DaemonConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FakeDaemon::FakeDaemon(std::string path, int backlog) : path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its final NUL, which the zeroed addr supplies. A longer path
  // leaves fd_ at -1, so listening() is false.
  if (path_.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind refuses a path that already exists, hence the unlink before it.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, backlog) != 0) {
    std::perror("fake daemon");
    ::close(fd_);
    fd_ = -1;
  }
}

FakeDaemon::~FakeDaemon() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

std::optional<DaemonConnection> FakeDaemon::Accept(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || !WaitReadable(fd_, timeout)) return std::nullopt;
  int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return std::nullopt;
  return DaemonConnection(conn);
}

// Each line in extraHeaders must end with its own CRLF, because the blank line that ends the head
// follows directly.
std::string HttpResponse(int status, std::string_view extraHeaders, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

std::string HexSize(std::size_t size) {
  char digits[2 * sizeof size + 1];  // two a byte, and the NUL
  std::snprintf(digits, sizeof digits, "%zx", size);
  return digits;
}

// Empty data gives "0\r\n\r\n", the chunk that ends a chunked body; "hello" gives
// "5\r\nhello\r\n".
std::string Chunk(std::string_view data) { return HexSize(data.size()) + "\r\n" + std::string(data) + "\r\n"; }

std::string Gzip(std::string_view data) { return GzipPieces().Next(data, Z_FINISH); }

// 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
// its own.
GzipPieces::GzipPieces(int level) { deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); }

GzipPieces::~GzipPieces() { deflateEnd(&z_); }

std::string GzipPieces::Next(std::string_view data, int flush) {
  // deflate is called once, so the buffer must hold the whole piece; the 64 spare bytes leave room
  // for what a flush adds. z_ carries the stream from call to call, so pieces must be joined in
  // the order made.
  std::string out(deflateBound(&z_, data.size()) + 64, '\0');
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z_.avail_in = static_cast<uInt>(data.size());
  z_.next_out = reinterpret_cast<Bytef*>(out.data());
  z_.avail_out = static_cast<uInt>(out.size());
  deflate(&z_, flush);
  out.resize(out.size() - z_.avail_out);
  return out;
}
