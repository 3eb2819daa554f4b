// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

// Bytes received and not yet taken, in one contiguous block that grows up to
// a limit. Taking bytes from the front leaves a gap there, which is closed
// when more room is needed.
class ReceiveBuffer {
 public:
  ReceiveBuffer(std::size_t initialSize, std::size_t limit);

  const char* data() const { return block_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  // Where the next bytes go, and how many fit.
  char* room() { return block_.get() + end_; }
  std::size_t roomSize() const { return capacity_ - end_; }

  enum class Growth { Ok, AtLimit, OutOfMemory };
  // Makes room at the end: closes the gap at the front, and grows the block
  // when it is still full, never beyond the limit.
  Growth MakeRoom();

  void Commit(std::size_t n) { end_ += n; }
  void Consume(std::size_t n);

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> block_;
  std::size_t capacity_ = 0;
  std::size_t limit_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};
