// SPDX-License-Identifier: Apache-2.0
#include "client/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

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

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable(fd)) continue;
    return;  // a failed write, or one that wrote nothing
  }
}
