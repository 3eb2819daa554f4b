// SPDX-License-Identifier: Apache-2.0
#include "client/held_signals.h"

#include <initializer_list>

namespace {

sigset_t MakeEndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE,
                     SIGIO, SIGPWR, SIGXCPU, SIGXFSZ}) {
    sigaddset(&ending, signal);
  }
#ifdef SIGSTKFLT
  sigaddset(&ending, SIGSTKFLT);
#endif
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&ending, signal);
  return ending;
}

// Made once: the hold is taken for every write into a file.
const sigset_t& EndingSignals() {
  static const sigset_t ending = MakeEndingSignals();
  return ending;
}

}  // namespace

HeldSignals::HeldSignals(bool hold) {
  if (!hold) return;
  held_ = ::sigprocmask(SIG_BLOCK, &EndingSignals(), &before_) == 0;
}

HeldSignals::~HeldSignals() {
  if (held_) ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}
