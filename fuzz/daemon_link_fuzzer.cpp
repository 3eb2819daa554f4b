// SPDX-License-Identifier: Apache-2.0
// Any bytes as the daemon's whole answer, split between the link's reads
// anywhere, must end in an answer whose body reads to its end or to an
// error, or in an error from Post: never a crash, an assertion, a hang or
// unbounded memory. A serving thread plays the daemon on a scratch socket: it
// writes the answer, then either closes at once (the client's request left
// unread) or stops sending and reads until the client goes. The request is a
// short document or a body larger than the socket takes at once, so the link
// also answers while it is still writing.
//
// The input: a byte of settings, four bytes of piece sizes, then the answer.
// When the settings say so, the answer goes in pieces of those sizes (1 to
// 256 bytes each), taken in turn and over again, each only once the link has
// read all before it, so that each of the link's reads gets one piece;
// otherwise it goes in one write and the kernel decides how the reads split
// it. The sizes are of a fixed length, so that changing them leaves the
// answer where it is.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_link.h"

namespace {

std::string socketPath;
int listener = -1;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "daemon_link_fuzzer: %s\n", what.c_str());
  std::abort();
}

void Listen() {
  char dir[] = "/tmp/ezo-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) Fail("mkdtemp");
  socketPath = std::string(dir) + "/d.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 4) != 0) {
    Fail("cannot listen on " + socketPath);
  }
}

// The most pieces an answer is split into; the rest goes in one write.
constexpr std::size_t MaxPieces = 1024;

// Waits until the client has read all that was written to fd, or has gone
// (its unread bytes are dropped then too).
void WaitUntilTaken(int fd) {
  int queued = 0;
  while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) std::this_thread::yield();
}

bool SendAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the client has gone
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Answer {
  const std::uint8_t* bytes;
  std::size_t size;
  std::vector<std::size_t> pieceSizes;  // none: all in one write
};

constexpr std::size_t SizeBytes = 4;

// The piece sizes, when inPieces, and the answer after them.
Answer AnswerFrom(const std::uint8_t* data, std::size_t size, bool inPieces) {
  std::size_t sizeBytes = std::min(size, SizeBytes);
  Answer answer{data + sizeBytes, size - sizeBytes, {}};
  if (!inPieces) return answer;
  for (std::size_t i = 0; i < sizeBytes; ++i) answer.pieceSizes.push_back(std::size_t{data[i]} + 1);
  return answer;
}

void Serve(int fd, const Answer& answer, bool drainAfter) {
  const std::uint8_t* next = answer.bytes;
  std::size_t left = answer.size;
  for (std::size_t i = 0; left > 0; ++i) {
    std::size_t piece = left;
    if (!answer.pieceSizes.empty() && i < MaxPieces - 1) {
      piece = std::min(left, answer.pieceSizes[i % answer.pieceSizes.size()]);
    }
    if (!SendAll(fd, next, piece)) break;
    next += piece;
    left -= piece;
    if (left > 0) WaitUntilTaken(fd);
  }
  if (drainAfter) {
    ::shutdown(fd, SHUT_WR);
    char scratch[16384];
    while (::recv(fd, scratch, sizeof(scratch), 0) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Listen();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool drainAfter = data[0] & 1;
  const std::size_t readSize = std::size_t{1} << (data[0] >> 1 & 15);  // 1 byte to 32 KiB
  const bool largeBody = data[0] & 0x20;
  const bool inPieces = data[0] & 0x40;
  const Answer answer = AnswerFrom(data + 1, size - 1, inPieces);

  auto link = DaemonLink::Connect(socketPath);
  if (!link.ok()) Fail("connect: " + link.error);
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) Fail("accept");
  std::thread daemon(Serve, conn, std::cref(answer), drainAfter);

  static const std::string document = "kind: divo.dev/end\nid: default\n";
  static const std::string large(1 << 20, 'b');
  ByteBuffer body;
  body.Append(largeBody ? large : document);
  auto response = (*link.value)->Post(std::move(body));
  if (response.ok()) {
    std::string buffer(readSize, '\0');
    while (true) {
      ReadOutcome got = response.value->Read(buffer);
      if (got.kind == ReadOutcome::Data) {
        if (got.count == 0 || got.count > buffer.size()) Fail("Read gave a count outside the buffer");
        continue;
      }
      if (got.kind == ReadOutcome::Error && got.error.empty()) Fail("Read failed without a reason");
      break;
    }
    response.value->Close();
  } else if (response.error.rfind("Post \"http://", 0) != 0) {
    Fail("Post error without the request's address: " + response.error);
  }
  link.value->reset();  // closes the socket, so a daemon still sending or reading stops
  daemon.join();
  return 0;
}
