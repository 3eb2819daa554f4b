// SPDX-License-Identifier: Apache-2.0
// The real ezo against the bundled sample daemon, both as built.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "tests/support/program_fixture.h"

extern char** environ;

namespace {

constexpr char SocketPath[] = "/var/run/divo.sock";

// A connection the test opens to the daemon, sends `sent` over and then
// leaves as it is; closed when it goes out of scope.
class StalledClient {
 public:
  explicit StalledClient(std::string_view sent) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::strcpy(addr.sun_path, SocketPath);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The daemon may have refused the connection already: no SIGPIPE then,
    // and no need for the bytes to go out.
    if (connected_ && !sent.empty()) ::send(fd_, sent.data(), sent.size(), MSG_NOSIGNAL);
  }
  ~StalledClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

  bool connected() const { return connected_; }

  // Whether the daemon closes its end by `deadline`: reading then meets the
  // end (after whatever the daemon said) or a reset.
  bool ClosedByDaemonBy(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
      char byte;
      ssize_t got = ::read(fd_, &byte, 1);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0) return false;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

class SampleDaemonTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    StartSample({"--pause=0"});
  }

  void TearDown() override {
    if (samplePid > 0) {
      ::kill(samplePid, SIGTERM);
      int status = 0;
      ::waitpid(samplePid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "divo-sample did not stop cleanly";
      struct stat st;
      EXPECT_NE(::lstat(SocketPath, &st), 0) << "divo-sample left its socket behind";
      ::unlink(SocketPath);  // so that the next test's daemon is not taken as started
    }
    ProgramTest::TearDown();
  }

  void StartSample(std::vector<std::string> args) {
    args.insert(args.begin(), DIVO_SAMPLE_BINARY);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&samplePid, DIVO_SAMPLE_BINARY, nullptr, nullptr, argv.data(), environ), 0);
    struct stat st;
    for (int i = 0; i < 1000 && ::lstat(SocketPath, &st) != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::lstat(SocketPath, &st), 0) << "divo-sample did not start listening";
  }

  void RestartSample(std::vector<std::string> args) {
    TearDown();
    samplePid = -1;
    ProgramTest::SetUp();
    StartSample(std::move(args));
  }

  // From now on the daemon may hold at most `count` descriptors open.
  void LimitSampleDescriptors(rlim_t count) {
    rlimit limit{};
    ASSERT_EQ(::prlimit(samplePid, RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
    limit.rlim_cur = count;
    ASSERT_EQ(::prlimit(samplePid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  }

  bool SampleRunning() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(samplePid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // Opens `count` connections, each stalled in one of the ways below in turn.
  static std::vector<std::unique_ptr<StalledClient>> StalledClients(int count) {
    constexpr std::string_view stalls[] = {
        "",                                                  // nothing sent
        "POST / HTTP/1.1\r\n",                               // part of a head
        "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",  // a head and part of its body
    };
    std::vector<std::unique_ptr<StalledClient>> clients;
    for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<StalledClient>(stalls[i % std::size(stalls)]));
    return clients;
  }

  EzoRun Ezo(std::vector<std::string> args, std::string pwd = "/srv/site") {
    return RunEzo({.args = std::move(args), .env = {{"PWD", pwd}}});
  }

  pid_t samplePid = -1;
};

TEST_F(SampleDaemonTest, WholeSessionShowsColouredProgressAndExitStatuses) {
  std::string site = WriteFile("site.yaml", "site: demo\npackages: [nginx]\n");

  EzoRun begin = Ezo({"begin", "web"});
  EXPECT_EQ(begin.exit.code, 0);
  EXPECT_EQ(begin.out, Blue("[divo] unit web: begun in /srv/site") + Blue("[divo] unit web: taking a snapshot of /srv/site") +
                           Blue("[divo] unit web: open; files posted now belong to it"));

  EzoRun file = Ezo({site});
  EXPECT_EQ(file.exit.code, 0);
  EXPECT_EQ(file.out, Gray("[divo] received 29 bytes") + Gray("[divo] it is a YAML mapping of 2 keys: site, packages") +
                          Gray("[divo] unit web: now holds 1 file"));

  EzoRun end = Ezo({"end", "web"});
  EXPECT_EQ(end.exit.code, 0);
  EXPECT_EQ(end.out, Plain("[divo] unit web: ending in /srv/site") +
                         Plain("[divo] unit web: comparing /srv/site with its snapshot") +
                         Plain("[divo] unit web: applying file 1 of 1, 29 bytes, a YAML mapping of 2 keys: site, packages") +
                         Green("[divo] Provisioning succeeded: unit web, 1 file applied") +
                         Plain("[divo] unit web: closed"));

  EzoRun again = Ezo({"end", "web"});
  EXPECT_EQ(again.exit.code, 1);
  EXPECT_EQ(again.out, Plain("[divo] unit web: ending in /srv/site") +
                           Red("[divo] Provisioning failed: unit web was never begun"));
  EXPECT_EQ(again.err, "");
}

TEST_F(SampleDaemonTest, DefaultUnitAndAFileThatAsksToFail) {
  std::string failing = WriteFile("broken.yaml", "fail: the disk is full\n");
  EXPECT_EQ(Ezo({"begin"}).exit.code, 0);
  EXPECT_EQ(Ezo({failing}).exit.code, 0);
  EzoRun end = Ezo({"end"});
  EXPECT_EQ(end.exit.code, 1);
  EXPECT_EQ(FirstLine(end.out), "[divo] unit default: ending in /srv/site");
  EXPECT_TRUE(end.out.ends_with(Red("[divo] Provisioning failed: unit default: the disk is full"))) << end.out;
}

// ezo hangs up after the failure verdict while the daemon still has lines to
// send; the daemon must shrug that off and keep serving.
TEST_F(SampleDaemonTest, KeepsServingAfterAClientHangsUp) {
  Ezo({"begin", "a"});
  Ezo({WriteFile("f.yaml", "fail: no\n")});
  EXPECT_EQ(Ezo({"end", "a"}).exit.code, 1);
  EXPECT_EQ(Ezo({"end", "b"}).exit.code, 1);
  EXPECT_EQ(Ezo({"begin", "c"}).exit.code, 0);
  EXPECT_EQ(Ezo({"end", "c"}).exit.code, 0);
}

// A client that never finishes its request holds up no one else.
TEST_F(SampleDaemonTest, AStalledClientBlocksNobody) {
  int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::strcpy(addr.sun_path, SocketPath);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(stalled, "POST / HTTP/1.1\r\n", 17), 17);
  EzoRun begin = Ezo({"begin"});
  EXPECT_EQ(begin.exit.code, 0);
  EXPECT_EQ(FirstLine(begin.out), "\033[34m[divo] unit default: begun in /srv/site\033[0m");
  ::close(stalled);
}

// With more stalled connections than it has descriptors for, the daemon
// refuses the connections it cannot hold at once, instead of ending or
// leaving them to wait, and serves again once they are gone.
TEST_F(SampleDaemonTest, RefusesWhatItHasNoDescriptorsForAndServesWhenThereAreSome) {
  LimitSampleDescriptors(32);
  std::vector<std::unique_ptr<StalledClient>> stalled = StalledClients(100);
  for (const auto& client : stalled) ASSERT_TRUE(client->connected());
  EzoRun refused = Ezo({"begin", "refused"});
  EXPECT_TRUE(refused.exit.exited) << "ezo was left waiting";
  EXPECT_EQ(refused.exit.code, 2) << refused.err;
  ASSERT_TRUE(SampleRunning()) << "divo-sample ended";

  stalled.clear();
  // The daemon learns of the closed connections as it goes; ezo may come
  // before some of them and be refused again.
  EzoRun served;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    served = Ezo({"begin", "served"});
    if (served.exit.code == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(served.exit.code, 0) << served.err;
  EXPECT_EQ(FirstLine(served.out), "\033[34m[divo] unit served: begun in /srv/site\033[0m");
}

// Stalled connections are closed once their request is late, whether
// nothing came, part of the head or part of the body: more of them than the
// daemon has descriptors for neither stop it nor keep it from serving.
TEST_F(SampleDaemonTest, ClosesConnectionsWhoseRequestIsLate) {
  RestartSample({"--pause=0", "--request-timeout=200"});
  LimitSampleDescriptors(32);
  std::vector<std::unique_ptr<StalledClient>> stalled = StalledClients(100);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    ASSERT_TRUE(stalled[i]->connected()) << "connection " << i;
    EXPECT_TRUE(stalled[i]->ClosedByDaemonBy(deadline)) << "connection " << i;
  }
  ASSERT_TRUE(SampleRunning()) << "divo-sample ended";
  EzoRun begin = Ezo({"begin"});
  EXPECT_EQ(begin.exit.code, 0) << begin.err;
  EXPECT_EQ(FirstLine(begin.out), "\033[34m[divo] unit default: begun in /srv/site\033[0m");
}

// Each line is on the screen while the daemon is still pausing before the next.
TEST_F(SampleDaemonTest, LinesArriveAsTheDaemonSendsThem) {
  RestartSample({"--pause=700"});
  EzoProcess ezo({.args = {"begin", "slow"}, .env = {{"PWD", "/w"}}});
  std::string first = Blue("[divo] unit slow: begun in /w");
  ASSERT_TRUE(ezo.WaitForStdout(first.size(), 10s));
  EXPECT_EQ(ezo.Stdout(), first);
  EXPECT_EQ(ezo.Wait(10s).code, 0);
  EXPECT_EQ(ezo.Stdout().size(), first.size() + Blue("[divo] unit slow: taking a snapshot of /w").size() +
                                      Blue("[divo] unit slow: open; files posted now belong to it").size());
}

}  // namespace
