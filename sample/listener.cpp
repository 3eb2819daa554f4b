// SPDX-License-Identifier: Apache-2.0
#include "sample/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "sample/report.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// How long accepting rests when a connection failed for want of memory.
constexpr std::chrono::milliseconds RetryPause{100};

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Listener::Listener(asio::io_context& io, std::string socketPath, std::function<void(Socket)> serve)
    : acceptor_(io), retry_(io), socketPath_(std::move(socketPath)), serve_(std::move(serve)) {}

Listener::~Listener() {
  if (spare_ >= 0) ::close(spare_);
}

// The socket is made under a temporary name and renamed into place once it
// listens, so whoever waits for the path to appear can connect at once.
bool Listener::Open() {
  struct stat st {};
  if (::lstat(socketPath_.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    Report(socketPath_ + ": exists and is not a socket");
    return false;
  }
  const std::string temporary = socketPath_ + ".new" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  error_code error;
  acceptor_.open(asio::local::stream_protocol(), error);
  if (!error) acceptor_.bind(temporary, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (!error && ::rename(temporary.c_str(), socketPath_.c_str()) != 0)
    error.assign(errno, boost::system::system_category());
  if (error) {
    ::unlink(temporary.c_str());
    Report(socketPath_ + ": " + error.message());
    return false;
  }
  spare_ = OpenSpare();
  return true;
}

void Listener::AcceptNext() {
  acceptor_.async_accept([this](error_code error, Socket socket) { OnAccepted(error, std::move(socket)); });
}

void Listener::OnAccepted(error_code error, Socket socket) {
  if (error == asio::error::operation_aborted) return;
  if (error) return OnShortage(error);
  if (short_) Report("taking connections again");
  short_ = false;
  // The socket closes when serving cannot even start.
  try {
    serve_(std::move(socket));
  } catch (const std::exception& e) {
    Report(std::string("dropped a connection: ") + e.what());
  }
  AcceptNext();
}

// Out of descriptors, the connection waiting is accepted on the spare one
// and closed; out of anything else, accepting rests a moment. Either way the
// connections that hold what is short end, at the latest when their request
// is late, and accepting goes on.
void Listener::OnShortage(error_code error) {
  if (!short_) Report("cannot take connections for now: " + error.message());
  short_ = true;
  bool outOfDescriptors = error.value() == EMFILE || error.value() == ENFILE;
  if (outOfDescriptors && RefuseOne()) return AcceptNext();
  retry_.expires_after(RetryPause);
  retry_.async_wait([this](error_code waitError) {
    if (!waitError) AcceptNext();
  });
}

bool Listener::RefuseOne() {
  if (spare_ < 0) return false;
  ::close(spare_);
  int refused = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (refused >= 0) ::close(refused);
  spare_ = OpenSpare();
  return refused >= 0;
}

void Listener::Close() {
  error_code ignored;
  retry_.cancel();
  acceptor_.close(ignored);
  ::unlink(socketPath_.c_str());
}
