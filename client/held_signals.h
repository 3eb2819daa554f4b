// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <signal.h>

// Holds back, while it lives, every signal that may come from outside to end
// the process by its default action: SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE, SIGIO, SIGPWR,
// SIGSTKFLT where there is one, SIGXCPU, SIGXFSZ and the real-time signals
// SIGRTMIN to SIGRTMAX. The kernel ends a write to a regular file early when
// such a signal is on its way to end the process, and the file would keep a
// line cut in two. Held, the signal waits until the object goes: then the
// signals blocked before are blocked again, and one that arrived meanwhile
// is delivered with the disposition it has, so its default action still
// ends the process and one ignored since start-up stays ignored.
//
// Never held: the signals that report a fault of the process itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT), those whose
// default action does not end it, and SIGKILL and SIGSTOP, which no process
// can hold.
class HeldSignals {
 public:
  // hold false: holds nothing.
  explicit HeldSignals(bool hold);
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  bool held_ = false;
  sigset_t before_{};
};
