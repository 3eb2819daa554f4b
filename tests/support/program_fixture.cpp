// SPDX-License-Identifier: Apache-2.0
#include "tests/support/program_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

// Gives a test a scratch directory of its own and, on request, a fake daemon on a fixed socket
// path. Exchange starts ezo first, then serves it one request through that daemon and collects its
// exit result and output. It dereferences daemon, so StartDaemon has to run before it; DaemonTest
// does this in SetUp.
void ProgramTest::SetUp() {
  char dir[] = "/tmp/ezo-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  scratch = dir;
}

void ProgramTest::TearDown() {
  daemon.reset();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

void ProgramTest::StartDaemon(int backlog) {
  daemon = std::make_unique<FakeDaemon>("/var/run/divo.sock", backlog);
  ASSERT_TRUE(daemon->listening());
}

std::string ProgramTest::WriteFile(const std::string& name, std::string_view content) {
  std::string path = scratch + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return path;
}

EzoRun ProgramTest::Exchange(EzoOptions options, std::string_view answer, RawRequest* seen) {
  EzoProcess ezo(options);
  if (auto conn = daemon->Accept()) {
    auto request = conn->ReadRequest();
    EXPECT_TRUE(request.has_value()) << "no request arrived";
    if (request && seen != nullptr) *seen = *request;
    conn->Send(answer);
    conn->Close();
  } else {
    ADD_FAILURE() << "ezo did not connect";
  }
  // Reached also when no connection came, so the result still carries ezo's exit and output.
  ExitResult exit = ezo.Wait();
  return {exit, ezo.Stdout(), ezo.Stderr()};
}

void DaemonTest::SetUp() {
  ProgramTest::SetUp();
  StartDaemon();
  job = WriteFile("job.yaml", "job: 1\n");
}

// Without a line feed, find gives npos and substr returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
