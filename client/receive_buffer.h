// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>

#include "client/byte_buffer.h"

// Bytes received and not yet taken, in one contiguous block that grows up to
// a limit. Taking bytes from the front leaves a gap there, which is closed
// when more room is needed.
class ReceiveBuffer {
 public:
  ReceiveBuffer(std::size_t initialSize, std::size_t limit);

  const char* data() const { return bytes_.view().data() + begin_; }
  std::size_t size() const { return bytes_.size() - begin_; }
  bool empty() const { return size() == 0; }

  // Where the next bytes go, and how many fit.
  char* room() { return bytes_.Room().data(); }
  std::size_t roomSize() { return bytes_.Room().size(); }

  // Makes room at the end: closes the gap at the front, and grows the block
  // when it is still full, never beyond the limit. False at the limit;
  // std::bad_alloc when memory runs out.
  bool MakeRoom();

  void Commit(std::size_t n) { bytes_.Commit(n); }
  void Consume(std::size_t n);

 private:
  ByteBuffer bytes_;
  std::size_t limit_;
  std::size_t begin_ = 0;  // bytes before it are taken
};
