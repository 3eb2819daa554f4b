// SPDX-License-Identifier: Apache-2.0
#include "client/write_all.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr std::size_t MaxPieces = 4;

// A descriptor left non-blocking by whoever started ezo (the flag belongs to
// the open file, which the parent shares, so it stays as it is) takes only
// what fits: wait until it takes more.
bool WaitUntilWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return (p.revents & POLLNVAL) == 0;
}

}  // namespace

void WriteAll(int fd, std::string_view text) { WriteAll(fd, {text}); }

void WriteAll(int fd, std::initializer_list<std::string_view> pieces) {
  iovec parts[MaxPieces];
  int count = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty() || count == static_cast<int>(MaxPieces)) continue;
    parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  iovec* next = parts;
  while (count > 0) {
    ssize_t n = ::writev(fd, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable(fd)) continue;
    if (n <= 0) return;  // a failed write, or one that wrote nothing
    auto written = static_cast<std::size_t>(n);
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
}
