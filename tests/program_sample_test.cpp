// SPDX-License-Identifier: Apache-2.0
// The real ezo against the bundled sample daemon, both as built.
#include <fcntl.h>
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
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/program_fixture.h"

extern char** environ;

namespace {

constexpr char SocketPath[] = "/var/run/divo.sock";
// The longest socket path the sample takes.
constexpr std::size_t MaxSocketPathSizeForTests = 96;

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

bool TakesConnections(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

ino_t InodeAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Another divo-sample, run to its end.
EzoRun RunSample(std::vector<std::string> args) {
  return RunEzo({.args = std::move(args), .program = DIVO_SAMPLE_BINARY});
}

class SampleDaemonTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    StartSample({"--pause=0"});
  }

  void TearDown() override {
    if (samplePid > 0) {
      StopSample();
      struct stat st;
      EXPECT_NE(::lstat(SocketPath, &st), 0) << "divo-sample left its socket behind";
      ::unlink(SocketPath);
    }
    ProgramTest::TearDown();
  }

  void StopSample(int signal = SIGTERM) {
    ::kill(samplePid, signal);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         SampleRunning() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(5ms);
    const bool stopped = !SampleRunning();
    if (!stopped) ::kill(samplePid, SIGKILL);
    int status = 0;
    ::waitpid(samplePid, &status, 0);
    EXPECT_TRUE(stopped) << "divo-sample did not stop on signal " << signal;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "divo-sample did not stop cleanly";
    samplePid = -1;
  }

  void StartSample(std::vector<std::string> args) {
    args.insert(args.begin(), DIVO_SAMPLE_BINARY);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, STDERR_FILENO, SampleLog().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int spawned = ::posix_spawn(&samplePid, DIVO_SAMPLE_BINARY, &files, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&files);
    ASSERT_EQ(spawned, 0);
    // A socket file may be there before, left by a daemon that was killed.
    for (int i = 0; i < 1000 && !TakesConnections(SocketPath); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(TakesConnections(SocketPath)) << "divo-sample did not start listening";
  }

  // Where the daemon's standard error goes, and what it wrote there.
  std::string SampleLog() const { return scratch + "/sample.log"; }
  std::string SampleSaid() const {
    std::ifstream log(SampleLog());
    return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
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
  // It said when the shortage began and when it was over, once each.
  const std::string said = SampleSaid();
  const std::string began = "divo-sample: cannot take connections for now: Too many open files\n";
  const std::string over = "divo-sample: taking connections again\n";
  const std::size_t beganAt = said.find(began);
  EXPECT_NE(beganAt, std::string::npos) << said;
  EXPECT_EQ(said.find(began, beganAt + 1), std::string::npos) << said;
  EXPECT_NE(said.find(over, beganAt), std::string::npos) << said;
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

// A CSI (U+009B), a NEL (U+0085), an escape and a byte that is not UTF-8 in
// an id and a key reach the terminal as \xNN, not as what a terminal acts on.
TEST_F(SampleDaemonTest, ControlCharactersAndOtherBytesAreShownEscaped) {
  const std::string id = "a\xc2\x9b" "31m\xc2\x85\x1b\xff";
  EzoRun begin = Ezo({"begin", id});
  EXPECT_EQ(begin.exit.code, 0) << begin.err;
  EXPECT_EQ(FirstLine(begin.out) + "\n", Blue(R"([divo] unit a\xc2\x9b31m\xc2\x85\x1b\xff: begun in /srv/site)"));
  EzoRun file = Ezo({WriteFile("keys.yaml", "\"k\\u009b\\x85\": 1\n")});
  EXPECT_EQ(file.exit.code, 0) << file.err;
  EXPECT_NE(file.out.find(R"(a YAML mapping of 1 key: k\xc2\x9b\xc2\x85)" "\033[0m\n"), std::string::npos) << file.out;
}

// ------------------------------------------------------------ its socket

// A second daemon at the path leaves the first one's socket alone and ends
// with a reason: the first goes on serving, the unit begun there included.
TEST_F(SampleDaemonTest, ASecondDaemonAtTheSamePathRefusesToStart) {
  ino_t first = InodeAt(SocketPath);
  EXPECT_EQ(Ezo({"begin", "shop"}).exit.code, 0);
  EzoRun second = RunSample({"--pause=0"});
  ASSERT_TRUE(second.exit.exited);
  EXPECT_EQ(second.exit.code, 1);
  EXPECT_EQ(second.err, "divo-sample: /var/run/divo.sock: something already listens on it (another divo-sample?)\n");
  EXPECT_EQ(InodeAt(SocketPath), first);
  EzoRun end = Ezo({"end", "shop"});
  EXPECT_EQ(end.exit.code, 0) << end.out;
  EXPECT_TRUE(end.out.find("[divo] Provisioning succeeded: unit shop") != std::string::npos) << end.out;
}

// Something listens at the path but accepts nothing, and its queue is full,
// so a connection to it meets EAGAIN: it still listens there.
TEST_F(ProgramTest, SampleRefusesAPathWhoseListenerHasAFullQueue) {
  const std::string path = scratch + "/divo.sock";
  int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listening, 0), 0);
  std::vector<int> queued;
  for (;;) {
    ASSERT_LT(queued.size(), 100u) << "the queue does not fill";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  const ino_t listeners = InodeAt(path);
  EzoRun second = RunSample({"--pause=0", path});
  ASSERT_TRUE(second.exit.exited);
  EXPECT_EQ(second.exit.code, 1);
  EXPECT_EQ(second.err, "divo-sample: " + path + ": something already listens on it (another divo-sample?)\n");
  EXPECT_EQ(InodeAt(path), listeners);
  for (int fd : queued) ::close(fd);
  ::close(listening);
}

// A daemon that was killed leaves its socket file behind, with nothing
// listening on it: the next one takes the path.
TEST_F(SampleDaemonTest, StartsWhereADaemonThatWasKilledLeftItsSocket) {
  ::kill(samplePid, SIGKILL);
  ::waitpid(samplePid, nullptr, 0);
  samplePid = -1;
  ino_t stale = InodeAt(SocketPath);
  ASSERT_NE(stale, 0u) << "the killed daemon's socket file is gone";
  ASSERT_FALSE(TakesConnections(SocketPath));
  StartSample({"--pause=0"});
  EXPECT_NE(InodeAt(SocketPath), stale);
  EXPECT_EQ(Ezo({"begin"}).exit.code, 0);
}

// Either stop signal stops it cleanly, its socket removed.
TEST_F(SampleDaemonTest, StopsCleanlyOnEitherStopSignal) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    RestartSample({"--pause=0"});
    ASSERT_NE(InodeAt(SocketPath), 0u);
    StopSample(signal);
    EXPECT_EQ(InodeAt(SocketPath), 0u) << "its socket was left behind";
  }
}

// When another socket has taken the path meanwhile, stopping leaves it.
TEST_F(SampleDaemonTest, StoppingLeavesASocketThatIsNotItsOwn) {
  const std::string elsewhere = "/var/run/other.sock";
  int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::strcpy(addr.sun_path, elsewhere.c_str());
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  ASSERT_EQ(::rename(elsewhere.c_str(), SocketPath), 0);
  ino_t others = InodeAt(SocketPath);
  StopSample();
  EXPECT_EQ(InodeAt(SocketPath), others) << "the other socket is gone";
  ::close(other);
}

// ------------------------------------------------------------ its command line

struct BadArguments {
  std::string name;
  std::vector<std::string> args;  // "PATH" stands for a socket path of the test's own
  std::string message;  // the first line on standard error
};

void PrintTo(const BadArguments& c, std::ostream* os) { *os << c.name; }

class SampleArgumentTest : public ProgramTest, public testing::WithParamInterface<BadArguments> {};

// Each is refused with its reason and the usage line, status 2, before a
// socket is made.
TEST_P(SampleArgumentTest, RefusedWithItsReasonAndStatus2) {
  const std::string path = scratch + "/divo.sock";
  std::vector<std::string> args = GetParam().args;
  std::replace(args.begin(), args.end(), std::string("PATH"), path);
  EzoRun run = RunSample(args);
  ASSERT_TRUE(run.exit.exited);
  EXPECT_EQ(run.exit.code, 2);
  std::string message = GetParam().message;
  for (std::size_t at; (at = message.find("PATH")) != std::string::npos;) message.replace(at, 4, path);
  EXPECT_EQ(run.err, message + "\nUsage: divo-sample [--pause=MS] [--request-timeout=MS] [SOCKET]\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(InodeAt(path), 0u) << "a socket was made";
}

const std::string TooLong = "/tmp/" + std::string(MaxSocketPathSizeForTests - 5 + 1, 's');

INSTANTIATE_TEST_SUITE_P(
    Sample, SampleArgumentTest,
    testing::Values(
        BadArguments{"PauseNotANumber", {"--pause=abc", "PATH"},
                     "divo-sample: --pause=abc: takes a whole number of milliseconds from 0 to 999999"},
        BadArguments{"PauseEmpty", {"--pause=", "PATH"},
                     "divo-sample: --pause=: takes a whole number of milliseconds from 0 to 999999"},
        BadArguments{"PauseJustTooLong", {"--pause=1000000", "PATH"},
                     "divo-sample: --pause=1000000: takes a whole number of milliseconds from 0 to 999999"},
        BadArguments{"PauseNegative", {"--pause=-1", "PATH"},
                     "divo-sample: --pause=-1: takes a whole number of milliseconds from 0 to 999999"},
        BadArguments{"PauseWithPlus", {"--pause=+1", "PATH"},
                     "divo-sample: --pause=+1: takes a whole number of milliseconds from 0 to 999999"},
        BadArguments{"PauseFraction", {"--pause=1.5", "PATH"},
                     "divo-sample: --pause=1.5: takes a whole number of milliseconds from 0 to 999999"},
        BadArguments{"PauseTrailingSpace", {"--pause=12 ", "PATH"},
                     "divo-sample: --pause=12 : takes a whole number of milliseconds from 0 to 999999"},
        BadArguments{"RequestTimeoutZero", {"--request-timeout=0", "PATH"},
                     "divo-sample: --request-timeout=0: takes a whole number of milliseconds from 1 to 999999"},
        BadArguments{"RequestTimeoutJustTooLong", {"--request-timeout=1000000", "PATH"},
                     "divo-sample: --request-timeout=1000000: takes a whole number of milliseconds from 1 to 999999"},
        BadArguments{"PauseWithoutValue", {"--pause", "PATH"},
                     "divo-sample: --pause: needs its value, as in --pause=MS"},
        BadArguments{"RequestTimeoutWithoutValue", {"--request-timeout", "PATH"},
                     "divo-sample: --request-timeout: needs its value, as in --request-timeout=MS"},
        BadArguments{"LongerName", {"--pauses=1", "PATH"}, "divo-sample: --pauses=1: no such option"},
        BadArguments{"UnknownOption", {"--verbose", "PATH"}, "divo-sample: --verbose: no such option"},
        BadArguments{"ShortOption", {"-p", "PATH"}, "divo-sample: -p: no such option"},
        BadArguments{"Dash", {"-", "PATH"}, "divo-sample: -: no such option"},
        BadArguments{"SecondPath", {"PATH", "/tmp/second.sock"},
                     "divo-sample: /tmp/second.sock: a second socket path, after PATH"},
        BadArguments{"EmptyPath", {""}, "divo-sample: the socket path is empty"},
        BadArguments{"PathJustTooLong", {TooLong},
                     "divo-sample: " + TooLong + ": too long for a socket path (at most 96 bytes)"}),
    [](const auto& info) { return info.param.name; });

// The limits just within: the daemon starts with each, serves and stops.
TEST_F(ProgramTest, SampleStartsWithArgumentsAtTheirLimits) {
  const std::string longest = scratch + "/" + std::string(MaxSocketPathSizeForTests - scratch.size() - 1, 's');
  ASSERT_EQ(longest.size(), MaxSocketPathSizeForTests);
  const std::string path = scratch + "/divo.sock";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--pause=0", "--request-timeout=1", path},
           {"--pause=999999", "--request-timeout=999999", path},
           {path, "--pause=000000"},
           {longest},
       }) {
    const std::string& at = args.back().starts_with("/") ? args.back() : args.front();
    SCOPED_TRACE(at + " with " + args.front());
    EzoProcess sample({.args = args, .program = DIVO_SAMPLE_BINARY});
    bool listening = false;
    for (int i = 0; i < 500 && !(listening = TakesConnections(at)); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(listening) << sample.Stderr();
    ::kill(sample.pid(), SIGTERM);
    ExitResult exit = sample.Wait();
    EXPECT_TRUE(exit.exited && exit.code == 0) << sample.Stderr();
    EXPECT_EQ(InodeAt(at), 0u) << "its socket was left behind";
  }
}

// ------------------------------------------------------------ long values

// An id and a directory far longer than a line may be: every line still
// fits, and shows where it was shortened.
TEST_F(SampleDaemonTest, LinesFitWhateverTheIdAndDirectory) {
  const std::string id(70000, 'i');
  const std::string pwd = "/" + std::string(69999, 'd');
  const std::string marker = "... (70000 bytes in all)";
  EzoRun begin = Ezo({"begin", id}, pwd);
  EzoRun end = Ezo({"end", id}, pwd);
  EXPECT_EQ(begin.exit.code, 0) << begin.err;
  EXPECT_EQ(end.exit.code, 0) << end.err;
  std::size_t lines = 0;
  for (const EzoRun* run : {&begin, &end}) {
    std::istringstream text(run->out);
    for (std::string line; std::getline(text, line); ++lines) {
      EXPECT_LE(line.size(), 65535u);
      EXPECT_NE(line.find(marker), std::string::npos) << line.substr(0, 80);
    }
  }
  EXPECT_EQ(lines, 3u + 4u);
  EXPECT_NE(end.out.find("\033[32m[divo] Provisioning succeeded: unit " + id.substr(0, 4000)), std::string::npos);
}

}  // namespace
