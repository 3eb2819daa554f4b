// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/beast/version.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ezo_process.h"
#include "tests/support/fake_daemon.h"

inline std::string Gray(std::string_view text) { return "\033[37m" + std::string(text) + "\033[0m\n"; }
inline std::string Blue(std::string_view text) { return "\033[34m" + std::string(text) + "\033[0m\n"; }
inline std::string Red(std::string_view text) { return "\033[31m" + std::string(text) + "\033[0m\n"; }
inline std::string Green(std::string_view text) { return "\033[32m" + std::string(text) + "\033[0m\n"; }
inline std::string Plain(std::string_view text) { return std::string(text) + "\n"; }

// ezo's User-Agent is the HTTP library's own product token, so its version
// is that of the Boost the build uses.
inline const std::string UserAgent = "Boost.Beast/" + std::to_string(BOOST_BEAST_VERSION);

// A fake daemon at the real socket path (private to this test process) and a
// scratch directory for files to post.
class ProgramTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void StartDaemon(int backlog = 16);
  std::string WriteFile(const std::string& name, std::string_view content);

  // Runs ezo with args while the daemon takes one request, answers it with
  // answer and closes the connection.
  EzoRun Exchange(EzoOptions options, std::string_view answer, RawRequest* seen = nullptr);

  std::unique_ptr<FakeDaemon> daemon;
  std::string scratch;
};

// A daemon already listening, and a small file to post.
class DaemonTest : public ProgramTest {
 protected:
  void SetUp() override;
  std::string job;
};

// The first line of what ezo wrote to standard error.
std::string FirstLine(const std::string& text);
