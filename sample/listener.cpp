// SPDX-License-Identifier: Apache-2.0
#include "sample/listener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "sample/report.h"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// How long accepting rests when a connection failed for want of memory.
constexpr std::chrono::milliseconds RetryPause{100};

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The directory of the socket, locked while a daemon looks at the path and
// makes its socket there, or removes it: two starting at once then cannot
// both find the path free and take it in turn.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& directory)
      : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A socket file under its temporary name, removed unless it was put in place.
class TemporarySocketFile {
 public:
  explicit TemporarySocketFile(std::string path) : path_(std::move(path)) { ::unlink(path_.c_str()); }
  ~TemporarySocketFile() {
    if (!placed_) ::unlink(path_.c_str());
  }
  TemporarySocketFile(const TemporarySocketFile&) = delete;
  TemporarySocketFile& operator=(const TemporarySocketFile&) = delete;

  const std::string& path() const { return path_; }
  bool PlaceAt(const std::string& socketPath) {
    placed_ = ::rename(path_.c_str(), socketPath.c_str()) == 0;
    return placed_;
  }

 private:
  std::string path_;
  bool placed_ = false;
};

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

enum class PathState { Free, Stale, Taken, NotASocket, Unknown };

// What is at the socket path: nothing, a socket file that nothing listens
// on, one that something listens on (its queue may be full), or something
// else. errno tells why when it is Unknown.
PathState Probe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? PathState::Free : PathState::Unknown;
  if (!S_ISSOCK(st.st_mode)) return PathState::NotASocket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return PathState::Unknown;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return PathState::Unknown;
  int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int error = errno;
  ::close(fd);
  if (connected == 0 || error == EAGAIN) return PathState::Taken;
  if (error == ECONNREFUSED) return PathState::Stale;
  if (error == ENOENT) return PathState::Free;
  errno = error;
  return PathState::Unknown;
}

}  // namespace

Listener::Listener(asio::io_context& io, std::string socketPath, std::function<void(Socket)> serve)
    : acceptor_(io),
      retry_(io),
      socketPath_(std::move(socketPath)),
      socketDirectory_(DirectoryOf(socketPath_)),
      serve_(std::move(serve)) {}

Listener::~Listener() {
  RemoveSocket();
  if (spare_ >= 0) ::close(spare_);
}

// The socket is made under a temporary name and renamed into place once it
// listens and its first accept waits, so whoever waits for the path to
// appear can connect at once, and a daemon that cannot start (the accept
// may want memory) never showed its socket.
bool Listener::Open() {
  DirectoryLock lock(socketDirectory_);
  if (!lock.held()) {
    Report({socketPath_, ": cannot lock its directory: ", std::strerror(errno)});
    return false;
  }
  switch (Probe(socketPath_)) {
    case PathState::Free:
    case PathState::Stale:
      break;
    case PathState::Taken:
      Report({socketPath_, ": something already listens on it (another divo-sample?)"});
      return false;
    case PathState::NotASocket:
      Report({socketPath_, ": exists and is not a socket"});
      return false;
    case PathState::Unknown:
      Report({socketPath_, ": cannot tell whether something listens on it: ", std::strerror(errno)});
      return false;
  }
  TemporarySocketFile temporary(socketPath_ + ".new" + std::to_string(::getpid()));
  error_code error;
  acceptor_.open(asio::local::stream_protocol(), error);
  if (!error) acceptor_.bind(temporary.path(), error);
  struct stat made {};
  if (!error && ::lstat(temporary.path().c_str(), &made) != 0) error.assign(errno, boost::system::system_category());
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (!error) AcceptNext();
  if (!error && !temporary.PlaceAt(socketPath_)) error.assign(errno, boost::system::system_category());
  if (error) {
    error_code ignored;
    acceptor_.close(ignored);
    Report({socketPath_, ": ", error.message()});
    return false;
  }
  open_ = true;
  socketDevice_ = made.st_dev;
  socketInode_ = made.st_ino;
  spare_ = OpenSpare();
  return true;
}

void Listener::AcceptNext() {
  acceptor_.async_accept([this, round = round_](error_code error, Socket socket) {
    OnAccepted(round, error, std::move(socket));
  });
}

void Listener::AcceptAgain() {
  ++round_;
  error_code ignored;
  retry_.cancel();
  acceptor_.cancel(ignored);
  AcceptNext();
}

// Serving may throw when memory runs out; the socket then closes, and
// RunUntilStopped accepts again.
void Listener::OnAccepted(unsigned round, error_code error, Socket socket) {
  if (error == asio::error::operation_aborted) return;
  const bool latest = round == round_;
  if (error) {
    if (latest) OnShortage(error);
    return;
  }
  if (short_) Report({"taking connections again"});
  short_ = false;
  serve_(std::move(socket));
  if (latest) AcceptNext();
}

// Out of descriptors, the connection waiting is accepted on the spare one
// and closed; out of anything else, accepting rests a moment. Either way the
// connections that hold what is short end, at the latest when their request
// is late, and accepting goes on.
void Listener::OnShortage(error_code error) {
  if (!short_) Report({"cannot take connections for now: ", std::strerror(error.value())});
  short_ = true;
  bool outOfDescriptors = error.value() == EMFILE || error.value() == ENFILE;
  if (outOfDescriptors && RefuseOne()) return AcceptNext();
  retry_.expires_after(RetryPause);
  retry_.async_wait([this, round = round_](error_code waitError) {
    if (!waitError && round == round_) AcceptNext();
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
  RemoveSocket();
}

void Listener::RemoveSocket() noexcept {
  if (!open_) return;
  open_ = false;
  DirectoryLock lock(socketDirectory_);
  struct stat st {};
  if (::lstat(socketPath_.c_str(), &st) == 0 && st.st_dev == socketDevice_ && st.st_ino == socketInode_)
    ::unlink(socketPath_.c_str());
}

void RunUntilStopped(asio::io_context& io, Listener& listener) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      Report({"dropped a connection: ", e.what()});
    }
    // Stopped by the stop signal, which closes the listener first; else
    // stopped, if at all, only for want of work, as when the handler that
    // threw was all there was.
    if (!listener.IsOpen()) return;
    io.restart();
    // Memory may stay short for a while: try again after a rest.
    for (;;) {
      try {
        listener.AcceptAgain();
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(RetryPause);
      }
    }
  }
}
