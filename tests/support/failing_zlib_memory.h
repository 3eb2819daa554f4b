// SPDX-License-Identifier: Apache-2.0
#pragma once

// zlib's memory for a test: the first `allowed` allocations are made, every
// later one fails. zlib allocates a decoder's state when the decoder is set
// up and its window at the first inflate that makes output, so 0 fails the
// set-up and 1 the window. While an object lives, every decoder made takes
// its memory from it.
class FailingZlibMemory {
 public:
  explicit FailingZlibMemory(int allowed);
  ~FailingZlibMemory();
  FailingZlibMemory(const FailingZlibMemory&) = delete;
  FailingZlibMemory& operator=(const FailingZlibMemory&) = delete;

  int made() const { return made_; }
  int refused() const { return refused_; }

 private:
  static void* Allocate(void* self, unsigned items, unsigned size);
  static void Release(void* self, void* address);

  int allowed_;
  int made_ = 0;
  int refused_ = 0;
};
