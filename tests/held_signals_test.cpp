// SPDX-License-Identifier: Apache-2.0
#include "client/held_signals.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct ChildEnd {
  std::string said;  // what the child wrote before it ended
  int status = 0;
};

// Runs body in a child process, which may say how far it got, and ends it
// with status 0 if the body returns. A signal that dumps core leaves none.
ChildEnd InChild(const std::function<void(int say)>& body) {
  int words[2];
  if (::pipe(words) != 0) return {"no pipe", -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(words[0]);
    rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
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

bool EndedBy(const ChildEnd& end, int signal) { return WIFSIGNALED(end.status) && WTERMSIG(end.status) == signal; }

bool Blocked(int signal) {
  sigset_t now;
  ::sigprocmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, signal) == 1;
}

// Under qemu-user the last real-time signals of the emulated machine are the
// emulator's own: a mask drops them, so no hold can keep them back there.
bool MachineCanBlock(int signal) {
  sigset_t one;
  sigset_t before;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::sigprocmask(SIG_BLOCK, &one, &before);
  bool blocked = Blocked(signal);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  return blocked;
}

std::string Name(int signal) { return std::to_string(signal) + " " + strsignal(signal); }

// Every signal that may come from outside and ends the process by default.
std::vector<int> EndingSignals() {
  std::vector<int> ending = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                             SIGPROF, SIGPIPE, SIGIO,   SIGPWR,  SIGXCPU, SIGXFSZ};
#ifdef SIGSTKFLT
  ending.push_back(SIGSTKFLT);
#endif
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    if (MachineCanBlock(signal)) ending.push_back(signal);
  }
  return ending;
}

// A fault of the process's own, which must end it at once.
const int FaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
// Signals that do not end the process: nothing to hold them for.
const int HarmlessSignals[] = {SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};

TEST(HeldSignals, HoldEveryEndingSignalAndNoOther) {
  struct Case {
    int signal;
    bool held;
  };
  std::vector<Case> cases;
  for (int signal : EndingSignals()) cases.push_back({signal, true});
  for (int signal : FaultSignals) cases.push_back({signal, false});
  for (int signal : HarmlessSignals) cases.push_back({signal, false});
  {
    HeldSignals held(true);
    for (const Case& c : cases) EXPECT_EQ(Blocked(c.signal), c.held) << Name(c.signal);
  }
  for (const Case& c : cases) EXPECT_FALSE(Blocked(c.signal)) << Name(c.signal) << " after the hold";
}

TEST(HeldSignals, DeliverASignalThatCameMeanwhileByItsDefaultAction) {
  for (int signal : EndingSignals()) {
    ChildEnd end = InChild([signal](int say) {
      {
        HeldSignals held(true);
        ::kill(::getpid(), signal);
        Say(say, "held;");
      }
      Say(say, "released;");
    });
    EXPECT_EQ(end.said, "held;") << Name(signal);
    EXPECT_TRUE(EndedBy(end, signal)) << Name(signal);
  }
}

TEST(HeldSignals, LetAFaultEndTheProcessAtOnce) {
  for (int signal : FaultSignals) {
    ChildEnd end = InChild([signal](int say) {
      ::signal(signal, SIG_DFL);  // as ezo starts; a sanitizer catches faults itself
      HeldSignals held(true);
      ::kill(::getpid(), signal);
      Say(say, "held;");
    });
    EXPECT_EQ(end.said, "") << Name(signal);
    EXPECT_TRUE(EndedBy(end, signal)) << Name(signal);
  }
}

TEST(HeldSignals, HoldNothingWhenNotAskedTo) {
  for (int signal : EndingSignals()) {
    ChildEnd end = InChild([signal](int say) {
      HeldSignals held(false);
      ::kill(::getpid(), signal);
      Say(say, "held;");
    });
    EXPECT_EQ(end.said, "") << Name(signal);
    EXPECT_TRUE(EndedBy(end, signal)) << Name(signal);
  }
}

TEST(HeldSignals, LeaveAnIgnoredSignalIgnored) {
  for (int signal : EndingSignals()) {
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
    EXPECT_EQ(end.said, "released;again;") << Name(signal);
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << Name(signal);
  }
}

// The hold adds to the signals blocked before, and gives back just those:
// SIGTERM, one it holds, and SIGCHLD and SIGWINCH, which it does not, stay
// blocked during it and after it; SIGINT is not blocked any more.
TEST(HeldSignals, AddToTheSignalsBlockedBeforeAndRestoreThem) {
  ChildEnd end = InChild([](int say) {
    sigset_t before;
    sigemptyset(&before);
    for (int signal : {SIGTERM, SIGCHLD, SIGWINCH}) sigaddset(&before, signal);
    ::sigprocmask(SIG_BLOCK, &before, nullptr);
    {
      HeldSignals held(true);
      for (int signal : {SIGTERM, SIGCHLD, SIGWINCH, SIGINT}) {
        if (!Blocked(signal)) Say(say, Name(signal) + " not blocked during the hold;");
      }
    }
    for (int signal : {SIGTERM, SIGCHLD, SIGWINCH}) {
      if (!Blocked(signal)) Say(say, Name(signal) + " not blocked after the hold;");
    }
    ::kill(::getpid(), SIGTERM);
    Say(say, "still blocked;");
    ::kill(::getpid(), SIGINT);
    Say(say, "never;");
  });
  EXPECT_EQ(end.said, "still blocked;");
  EXPECT_TRUE(EndedBy(end, SIGINT));
}

}  // namespace
