// SPDX-License-Identifier: Apache-2.0
// The real ezo against the bundled sample daemon, both as built.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/support/program_fixture.h"

extern char** environ;

namespace {

constexpr char SocketPath[] = "/var/run/divo.sock";

class SampleDaemonTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    StartSample("--pause=0");
  }

  void TearDown() override {
    if (samplePid > 0) {
      ::kill(samplePid, SIGTERM);
      int status = 0;
      ::waitpid(samplePid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "divo-sample did not stop cleanly";
      struct stat st;
      EXPECT_NE(::lstat(SocketPath, &st), 0) << "divo-sample left its socket behind";
    }
    ProgramTest::TearDown();
  }

  void StartSample(const char* pauseArg) {
    char* argv[] = {const_cast<char*>(DIVO_SAMPLE_BINARY), const_cast<char*>(pauseArg), nullptr};
    ASSERT_EQ(::posix_spawn(&samplePid, DIVO_SAMPLE_BINARY, nullptr, nullptr, argv, environ), 0);
    struct stat st;
    for (int i = 0; i < 1000 && ::lstat(SocketPath, &st) != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::lstat(SocketPath, &st), 0) << "divo-sample did not start listening";
  }

  void RestartSample(const char* pauseArg) {
    TearDown();
    samplePid = -1;
    ProgramTest::SetUp();
    StartSample(pauseArg);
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

// Each line is on the screen while the daemon is still pausing before the next.
TEST_F(SampleDaemonTest, LinesArriveAsTheDaemonSendsThem) {
  RestartSample("--pause=700");
  EzoProcess ezo({.args = {"begin", "slow"}, .env = {{"PWD", "/w"}}});
  std::string first = Blue("[divo] unit slow: begun in /w");
  ASSERT_TRUE(ezo.WaitForStdout(first.size(), 10s));
  EXPECT_EQ(ezo.Stdout(), first);
  EXPECT_EQ(ezo.Wait(10s).code, 0);
  EXPECT_EQ(ezo.Stdout().size(), first.size() + Blue("[divo] unit slow: taking a snapshot of /w").size() +
                                      Blue("[divo] unit slow: open; files posted now belong to it").size());
}

}  // namespace
