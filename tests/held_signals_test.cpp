// SPDX-License-Identifier: Apache-2.0
#include "client/held_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

struct ChildEnd {
  std::string said;  // what the child wrote before it ended
  int status = 0;
};

// Runs body in a child process, which may say how far it got, and ends it
// with status 0 if the body returns.
ChildEnd InChild(const std::function<void(int say)>& body) {
  int words[2];
  if (::pipe(words) != 0) return {"no pipe", -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(words[0]);
    body(words[1]);
    ::_exit(0);
  }
  ::close(words[1]);
  ChildEnd end;
  char chunk[256];
  for (ssize_t n; (n = ::read(words[0], chunk, sizeof chunk)) > 0;) end.said.append(chunk, static_cast<std::size_t>(n));
  ::close(words[0]);
  ::waitpid(pid, &end.status, 0);
  return end;
}

void Say(int fd, std::string_view word) {
  if (::write(fd, word.data(), word.size()) < 0) ::_exit(3);
}

const int EndingSignals[] = {SIGHUP, SIGINT, SIGTERM};

TEST(HeldSignals, DeliverASignalThatCameMeanwhileByItsDefaultAction) {
  for (int signal : EndingSignals) {
    ChildEnd end = InChild([signal](int say) {
      {
        HeldSignals held(true);
        ::kill(::getpid(), signal);
        Say(say, "held;");
      }
      Say(say, "released;");
    });
    EXPECT_EQ(end.said, "held;") << strsignal(signal);
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal) << strsignal(signal);
  }
}

TEST(HeldSignals, HoldNothingWhenNotAskedTo) {
  for (int signal : EndingSignals) {
    ChildEnd end = InChild([signal](int say) {
      HeldSignals held(false);
      ::kill(::getpid(), signal);
      Say(say, "held;");
    });
    EXPECT_EQ(end.said, "") << strsignal(signal);
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal) << strsignal(signal);
  }
}

TEST(HeldSignals, LeaveAnIgnoredSignalIgnored) {
  for (int signal : EndingSignals) {
    ChildEnd end = InChild([signal](int say) {
      ::signal(signal, SIG_IGN);
      {
        HeldSignals held(true);
        ::kill(::getpid(), signal);
      }
      Say(say, "released;");
      ::kill(::getpid(), signal);
      Say(say, "again;");
    });
    EXPECT_EQ(end.said, "released;again;") << strsignal(signal);
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << strsignal(signal);
  }
}

// What was blocked before the hold, SIGTERM here, stays blocked after it;
// what was not, SIGINT, is not blocked any more.
TEST(HeldSignals, RestoreTheSignalsBlockedBefore) {
  ChildEnd end = InChild([](int say) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    { HeldSignals held(true); }
    ::kill(::getpid(), SIGTERM);
    Say(say, "still blocked;");
    ::kill(::getpid(), SIGINT);
    Say(say, "never;");
  });
  EXPECT_EQ(end.said, "still blocked;");
  EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGINT);
}

}  // namespace
