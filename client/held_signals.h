// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <signal.h>

// Holds back SIGHUP, SIGINT and SIGTERM while it lives. The kernel ends a
// write to a regular file early when such a signal is on its way to end the
// process, at a page boundary, and the file would keep a line cut in two.
// Held, the signal waits until the object goes: then the signals blocked
// before are blocked again, and one that arrived meanwhile is delivered with
// the disposition it has, so its default action still ends the process and
// one ignored since start-up stays ignored.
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
