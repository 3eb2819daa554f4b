// SPDX-License-Identifier: Apache-2.0
// The sample daemon's socket and its loop, in this process, at a socket path
// of the test's own: what Open does with what it finds at the path, what
// Close removes, and how the loop goes on when a handler throws.
#include "sample/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A socket bound at path, listening or not; closed, its file left behind,
// when it goes out of scope.
class TestSocket {
 public:
  TestSocket(const std::string& path, bool listening) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr = Address(path);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && (!listening || ::listen(fd_, 4) == 0);
  }
  ~TestSocket() { ::close(fd_); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  bool bound() const { return bound_; }

  static sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    return addr;
  }

 private:
  int fd_;
  bool bound_ = false;
};

// What a client that connects to path and reads until the end gets: nullopt
// when it cannot connect or the end does not come within a few seconds.
std::optional<std::string> ReadToEnd(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = TestSocket::Address(path);
  std::optional<std::string> got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string text;
    for (;;) {
      pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, 5000) <= 0) break;
      char chunk[256];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        if (n == 0 || errno == ECONNRESET) got = text;
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

ino_t InodeAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The lock a daemon takes on its socket's directory, taken by the test, as
// another daemon starting or stopping there holds it.
class DirectoryLockHeld {
 public:
  explicit DirectoryLockHeld(const std::string& directory)
      : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  ~DirectoryLockHeld() { Release(); }
  DirectoryLockHeld(const DirectoryLockHeld&) = delete;
  DirectoryLockHeld& operator=(const DirectoryLockHeld&) = delete;

  bool held() const { return held_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

// f, run on a thread of its own, which the test can see waiting for a lock:
// the moment is the thread's, not a guess of the test's.
class WatchedThread {
 public:
  explicit WatchedThread(std::function<void()> f)
      : thread_([this, f = std::move(f)] {
          f();
          done_ = true;
        }) {}
  ~WatchedThread() { thread_.join(); }
  WatchedThread(const WatchedThread&) = delete;
  WatchedThread& operator=(const WatchedThread&) = delete;

  // Whether f comes to wait in flock, rather than end without waiting.
  bool WaitsForALock() const {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (done_) return false;
      if (ThisProcessWaitsInFlock()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  // The kernel lists each waiter for a lock in /proc/locks, marked "->",
  // with its process: the same under an emulator, whose flock is the
  // machine's own.
  static bool ThisProcessWaitsInFlock() {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, arrow, kind, advisory, mode;
      pid_t pid = 0;
      if (fields >> number >> arrow >> kind >> advisory >> mode >> pid && arrow == "->" && kind == "FLOCK" &&
          pid == ::getpid()) {
        return true;
      }
    }
    return false;
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

class ListenerTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ezo-listener-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    directory = dir;
    path = directory + "/divo.sock";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  // A listener at path whose serving answers "served" and closes, except for
  // the first `throwing` connections, where it throws.
  std::unique_ptr<Listener> MakeListener(int throwing = 0) {
    return std::make_unique<Listener>(io, path, [this, throwing](Socket socket) {
      if (++served <= throwing) throw std::bad_alloc();
      asio::write(socket, asio::buffer(std::string_view("served")));
    });
  }

  // Runs the loop on a thread of its own until Stop.
  void Run(Listener& listener) {
    runner = std::thread([this, &listener] { RunUntilStopped(io, listener); });
  }
  void Stop(Listener& listener) {
    asio::post(io, [this, &listener] {
      listener.Close();
      io.stop();
    });
    runner.join();
  }

  std::string directory;
  std::string path;
  asio::io_context io;
  int served = 0;  // connections handed to serving, on the loop's thread
  std::thread runner;
};

TEST_F(ListenerTest, DoesNotOpenWhereSomethingListensNorTakeItsSocket) {
  TestSocket other(path, true);
  ASSERT_TRUE(other.bound());
  ino_t others = InodeAt(path);
  auto listener = MakeListener();
  EXPECT_FALSE(listener->Open());
  listener.reset();
  EXPECT_EQ(InodeAt(path), others) << "the socket of what listens there is gone";
}

TEST_F(ListenerTest, DoesNotOpenWhereAFileIsThatIsNoSocket) {
  { std::FILE* file = std::fopen(path.c_str(), "w"); ASSERT_NE(file, nullptr); std::fclose(file); }
  EXPECT_FALSE(MakeListener()->Open());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// As after a daemon that crashed: its socket file is there, nothing listens.
TEST_F(ListenerTest, ReplacesASocketFileThatNothingListensOn) {
  { TestSocket crashed(path, true); ASSERT_TRUE(crashed.bound()); }
  ino_t stale = InodeAt(path);
  ASSERT_NE(stale, 0u);
  auto listener = MakeListener();
  ASSERT_TRUE(listener->Open());
  EXPECT_NE(InodeAt(path), stale);
  Run(*listener);
  EXPECT_EQ(ReadToEnd(path), "served");
  Stop(*listener);
  EXPECT_EQ(InodeAt(path), 0u) << "its own socket is left behind";
}

// Another daemon's socket put in place of this one's while it ran stays.
TEST_F(ListenerTest, ClosingLeavesASocketThatIsNoLongerItsOwn) {
  auto listener = MakeListener();
  ASSERT_TRUE(listener->Open());
  const std::string elsewhere = directory + "/other.sock";
  TestSocket other(elsewhere, true);
  ASSERT_TRUE(other.bound());
  ASSERT_EQ(::rename(elsewhere.c_str(), path.c_str()), 0);
  ino_t others = InodeAt(path);
  listener->Close();
  EXPECT_EQ(InodeAt(path), others);
  listener.reset();  // closes once more, on its way out
  EXPECT_EQ(InodeAt(path), others);
}

// Another daemon holds the directory's lock while it looks at the path and
// puts its socket there: Open waits for it, and then finds it listening.
TEST_F(ListenerTest, OpenWaitsForTheDirectoryLockAndThenFindsWhatListens) {
  auto listener = MakeListener();
  std::optional<bool> opened;
  std::optional<WatchedThread> opening;  // ends after the lock is let go
  DirectoryLockHeld other(directory);
  ASSERT_TRUE(other.held()) << std::strerror(errno);
  opening.emplace([&] { opened = listener->Open(); });
  ASSERT_TRUE(opening->WaitsForALock()) << "Open went on without the directory's lock";
  TestSocket others(path, true);
  ASSERT_TRUE(others.bound());
  const ino_t othersInode = InodeAt(path);
  other.Release();
  opening.reset();
  EXPECT_EQ(opened, false) << "it took the path of a daemon that started meanwhile";
  EXPECT_EQ(InodeAt(path), othersInode);
}

// A daemon stopping while another starts: the other holds the lock and puts
// its socket at the path; Close waits for it, and then leaves that socket.
TEST_F(ListenerTest, CloseWaitsForTheDirectoryLockAndLeavesWhatWasPutThere) {
  auto listener = MakeListener();
  ASSERT_TRUE(listener->Open());
  std::optional<WatchedThread> closing;
  DirectoryLockHeld other(directory);
  ASSERT_TRUE(other.held()) << std::strerror(errno);
  closing.emplace([&] { listener->Close(); });
  ASSERT_TRUE(closing->WaitsForALock()) << "Close removed its socket without the directory's lock";
  const std::string elsewhere = directory + "/other.sock";
  TestSocket others(elsewhere, true);
  ASSERT_TRUE(others.bound());
  ASSERT_EQ(::rename(elsewhere.c_str(), path.c_str()), 0);
  const ino_t othersInode = InodeAt(path);
  other.Release();
  closing.reset();
  EXPECT_EQ(InodeAt(path), othersInode) << "it removed the socket of a daemon that started meanwhile";
}

// A daemon that was killed as it made its socket may leave the file under
// its temporary name, which a later one with the same process id meets.
TEST_F(ListenerTest, OpensWhereATemporarySocketFileOfItsNameIsLeft) {
  { TestSocket left(path + ".new" + std::to_string(::getpid()), false); ASSERT_TRUE(left.bound()); }
  auto listener = MakeListener();
  ASSERT_TRUE(listener->Open());
  Run(*listener);
  EXPECT_EQ(ReadToEnd(path), "served");
  Stop(*listener);
}

// Each connection whose serving throws closes at once, and the loop goes on
// accepting: the one after them all is served.
TEST_F(ListenerTest, AfterServingThrowsTheNextConnectionIsServed) {
  auto listener = MakeListener(3);
  ASSERT_TRUE(listener->Open());
  Run(*listener);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ReadToEnd(path), "") << "connection " << i << " was not closed at once";
  EXPECT_EQ(ReadToEnd(path), "served");
  Stop(*listener);
}

// Handlers that throw without any connection at stake stop nothing either.
TEST_F(ListenerTest, AfterOtherHandlersThrowConnectionsAreServed) {
  auto listener = MakeListener();
  ASSERT_TRUE(listener->Open());
  for (int i = 0; i < 3; ++i) asio::post(io, [] { throw std::bad_alloc(); });
  Run(*listener);
  EXPECT_EQ(ReadToEnd(path), "served");
  EXPECT_EQ(ReadToEnd(path), "served");
  Stop(*listener);
}

}  // namespace
