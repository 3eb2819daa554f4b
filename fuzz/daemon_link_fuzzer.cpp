// SPDX-License-Identifier: Apache-2.0
// Any bytes as the daemon's whole answer must end in an answer whose body
// reads to its end or to an error, or in an error from Post: never a crash, a
// hang or unbounded memory. A serving thread plays the daemon on a scratch
// socket: it writes the bytes, then either closes at once (the client's
// request left unread) or stops sending and reads until the client goes. The
// request is a short document or a body larger than the socket takes at once,
// so the link also answers while it is still writing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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

void Serve(int fd, const std::uint8_t* answer, std::size_t size, bool drainAfter) {
  while (size > 0) {
    ssize_t n = ::send(fd, answer, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the client has gone
    answer += n;
    size -= static_cast<std::size_t>(n);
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
  ++data;
  --size;

  auto link = DaemonLink::Connect(socketPath);
  if (!link.ok()) Fail("connect: " + link.error);
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) Fail("accept");
  std::thread daemon(Serve, conn, data, size, drainAfter);

  static const std::string document = "kind: divo.dev/end\nid: default\n";
  static const std::string large(1 << 20, 'b');
  auto response = (*link.value)->Post(largeBody ? large : document);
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
