// SPDX-License-Identifier: Apache-2.0
// The sample daemon with each of its allocations failing in turn, one at a
// time, from its start through a begin/file/end session (and a second end),
// as the system fails one when memory runs out (support/failing_allocations.c,
// preloaded into the sample). The daemon either cannot start, says so and
// leaves no socket; or it goes on: it refuses at once each connection it
// cannot serve, and such a request has no effect; it answers every other
// one in full, as the requests before it that took effect make it; it
// serves the next client after the session in full; and it stops cleanly.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/program_fixture.h"
#include "tests/support/sanitizer_build.h"

namespace {

constexpr char SocketDirectory[] = "/var/run";
constexpr char SocketName[] = "divo.sock";
constexpr char SocketPath[] = "/var/run/divo.sock";
// The allocations are shared out among this many tests, which ctest runs
// side by side: the k-th goes to the test k % Shares.
constexpr int Shares = 4;

// What ezo prints, and its status, when the daemon serves a request.
struct Answer {
  std::string out;
  int status = 0;
};

// What the steps of the session that were served have done.
struct SessionState {
  bool begun = false;
  bool fileTaken = false;
};

const std::string Pwd = "/srv/shop";

// The session: ezo begin shop, ezo <file>, ezo end shop, and ezo end shop
// once more, which shows whether the first end took effect.
constexpr std::size_t Steps = 4;

std::vector<std::string> Arguments(std::size_t step, const std::string& file) {
  const std::vector<std::string> args[Steps] = {{"begin", "shop"}, {file}, {"end", "shop"}, {"end", "shop"}};
  return args[step];
}

// The answer to a step, served after the steps before it did what state says.
Answer Expected(std::size_t step, const SessionState& state) {
  const std::string ending = Plain("[divo] unit shop: ending in /srv/shop");
  const std::string comparing = Plain("[divo] unit shop: comparing /srv/shop with its snapshot");
  const std::string closed = Plain("[divo] unit shop: closed");
  const std::string received = Gray("[divo] received 11 bytes") + Gray("[divo] it is a YAML mapping of 1 key: site");
  if (step == 0) {
    return {Blue("[divo] unit shop: begun in /srv/shop") + Blue("[divo] unit shop: taking a snapshot of /srv/shop") +
            Blue("[divo] unit shop: open; files posted now belong to it")};
  }
  if (step == 1) {
    return {received + Gray(state.begun ? "[divo] unit shop: now holds 1 file"
                                        : "[divo] no unit is open, so nothing will use it")};
  }
  if (!state.begun) return {ending + Red("[divo] Provisioning failed: unit shop was never begun"), 1};
  if (!state.fileTaken) {
    return {ending + comparing + Green("[divo] Provisioning succeeded: unit shop, 0 files applied") + closed};
  }
  return {ending + comparing + Plain("[divo] unit shop: applying file 1 of 1, 11 bytes, a YAML mapping of 1 key: site") +
          Green("[divo] Provisioning succeeded: unit shop, 1 file applied") + closed};
}

void Apply(std::size_t step, SessionState& state) {
  if (step == 0) state.begun = true;
  if (step == 1) state.fileTaken = state.begun;
  if (step >= 2) state = {};
}

// The next client's session, after the one that met the failure.
std::vector<std::pair<std::vector<std::string>, Answer>> NextSession() {
  return {
      {{"begin", "next"},
       {Blue("[divo] unit next: begun in /srv/shop") + Blue("[divo] unit next: taking a snapshot of /srv/shop") +
        Blue("[divo] unit next: open; files posted now belong to it")}},
      {{"end", "next"},
       {Plain("[divo] unit next: ending in /srv/shop") +
        Plain("[divo] unit next: comparing /srv/shop with its snapshot") + Green("[divo] Provisioning succeeded: unit next, 0 files applied") + Plain("[divo] unit next: closed")}},
  };
}

// A connection refused before any answer: ezo aborts, with status 2, having
// printed nothing. A request refused has no effect; one that the daemon
// answers has taken effect, and its answer arrives whole.
bool Refused(const EzoRun& run) { return run.exit.exited && run.exit.code == 2 && run.out.empty() && !run.err.empty(); }

bool TakesConnections() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::strcpy(addr.sun_path, SocketPath);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The files in the socket's directory that the daemon made: its socket, or
// the socket under the temporary name it is made under.
std::string SocketFilesLeft() {
  std::string left;
  for (const auto& entry : std::filesystem::directory_iterator(SocketDirectory))
    if (std::string name = entry.path().filename(); name.starts_with(SocketName)) left += name + " ";
  return left;
}

// Whether the socket ever appeared at its path, from the moment this is
// made: a daemon may show it and fail after, too fast for any poll to see.
class SocketAppearance {
 public:
  SocketAppearance() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, SocketDirectory, IN_CREATE | IN_MOVED_TO);
  }
  ~SocketAppearance() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketAppearance(const SocketAppearance&) = delete;
  SocketAppearance& operator=(const SocketAppearance&) = delete;

  bool watching() const { return fd_ >= 0; }
  bool Seen() {
    alignas(inotify_event) char events[4096];
    ssize_t got;
    while ((got = ::read(fd_, events, sizeof events)) > 0) {
      for (char* at = events; at < events + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->len > 0 && std::strcmp(event->name, SocketName) == 0) seen_ = true;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return seen_;
  }

 private:
  int fd_ = -1;
  bool seen_ = false;
};

class SampleMemoryTest : public ProgramTest, public testing::WithParamInterface<int> {
 protected:
  // Runs the daemon with allocation `failing` failing, the session and the
  // next one; false when the failing allocation was not reached before the
  // session's end.
  bool RunWithFailing(std::size_t failing, const std::string& file) {
    const std::string refusedMark = scratch + "/refused";
    ::unlink(refusedMark.c_str());
    SocketAppearance appearance;
    EXPECT_TRUE(appearance.watching()) << std::strerror(errno);
    EzoProcess sample({.args = {"--pause=0", "--request-timeout=600000"},
                       .env = {{"LD_PRELOAD", FAILING_ALLOCATIONS_LIBRARY},
                               {"EZO_TEST_FAILING_ALLOCATION", std::to_string(failing)},
                               {"EZO_TEST_REFUSED_MARK", refusedMark}},
                       .program = DIVO_SAMPLE_BINARY});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!TakesConnections() && !Ended(sample.pid()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    if (Ended(sample.pid()) || !TakesConnections()) {
      ExitResult exit = sample.Wait();
      EXPECT_TRUE(exit.exited && exit.code == 1) << "status " << exit.code << ", signal " << exit.signal;
      EXPECT_TRUE(sample.Stderr().starts_with("divo-sample: cannot start: ")) << sample.Stderr();
      EXPECT_EQ(SocketFilesLeft(), "") << "it left a socket behind";
      EXPECT_FALSE(appearance.Seen()) << "its socket took connections before it had started";
      ::unlink(SocketPath);
      return true;
    }
    SessionState state;
    for (std::size_t step = 0; step < Steps; ++step) {
      SCOPED_TRACE("ezo " + Arguments(step, file)[0]);
      EzoRun run = RunEzo({.args = Arguments(step, file), .env = {{"PWD", Pwd}}}, 5s);
      EXPECT_TRUE(run.exit.exited) << "ezo was killed after waiting: the daemon did not refuse at once";
      if (Refused(run)) continue;
      Answer expected = Expected(step, state);
      EXPECT_EQ(run.out, expected.out) << "ezo said: " << run.err;
      EXPECT_EQ(run.exit.code, expected.status) << run.err;
      Apply(step, state);
    }
    struct stat mark {};
    const bool reached = ::stat(refusedMark.c_str(), &mark) == 0;
    if (reached) {
      // The next client: served in full.
      for (const auto& [args, expected] : NextSession()) {
        SCOPED_TRACE("then ezo " + args[0] + " " + args[1]);
        EzoRun run = RunEzo({.args = args, .env = {{"PWD", Pwd}}}, 5s);
        EXPECT_EQ(run.out, expected.out) << "ezo said: " << run.err;
        EXPECT_EQ(run.exit.code, expected.status) << run.err;
      }
    }
    ::kill(sample.pid(), SIGTERM);
    ExitResult exit = sample.Wait();
    EXPECT_TRUE(exit.exited && exit.code == 0) << "status " << exit.code << ", signal " << exit.signal << "\n"
                                               << sample.Stderr();
    EXPECT_EQ(SocketFilesLeft(), "") << "it left its socket behind";
    ::unlink(SocketPath);
    return reached;
  }
};

TEST_P(SampleMemoryTest, OutlivesEachFailingAllocationAndServesTheNextClient) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer's allocator must be the first; no other can be preloaded";
  if (EzoLaunched()) {
    GTEST_SKIP() << "the sample is this machine's, as in a native run; only the thousands of runs of ezo would be "
                    "emulated";
  }
  const std::string file = WriteFile("site.yaml", "site: demo\n");
  std::size_t reached = 0;
  for (std::size_t failing = GetParam() == 0 ? Shares : GetParam();; failing += Shares) {
    SCOPED_TRACE("allocation " + std::to_string(failing));
    ASSERT_LT(failing, 20000u) << "allocations do not end";
    if (!RunWithFailing(failing, file)) break;
    ++reached;
    if (HasFailure()) break;  // one allocation's faults are enough to read
  }
  EXPECT_GT(reached, 0u) << "no allocation was refused: the library was not preloaded into the sample";
}

INSTANTIATE_TEST_SUITE_P(Sample, SampleMemoryTest, testing::Range(0, Shares),
                         [](const testing::TestParamInfo<int>& info) { return "Share" + std::to_string(info.param); });

}  // namespace
