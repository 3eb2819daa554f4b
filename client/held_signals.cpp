// SPDX-License-Identifier: Apache-2.0
#include "client/held_signals.h"

#include <initializer_list>

HeldSignals::HeldSignals(bool hold) {
  if (!hold) return;
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&ending, signal);
  held_ = ::sigprocmask(SIG_BLOCK, &ending, &before_) == 0;
}

HeldSignals::~HeldSignals() {
  if (held_) ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}
