// SPDX-License-Identifier: Apache-2.0
#include "client/receive_buffer.h"

#include <algorithm>
#include <new>

ReceiveBuffer::ReceiveBuffer(std::size_t initialSize, std::size_t limit) : limit_(limit) {
  bytes_.Reserve(std::min(initialSize, limit));  // when this fails, MakeRoom tries again
}

void ReceiveBuffer::Consume(std::size_t n) {
  begin_ += n;
  if (begin_ == bytes_.size()) {
    bytes_.EraseFront(begin_);
    begin_ = 0;
  }
}

bool ReceiveBuffer::MakeRoom() {
  // What is left at the front is a part of a head or of chunk framing that
  // waits for the rest: a few bytes as a rule, so moving them is cheap.
  bytes_.EraseFront(begin_);
  begin_ = 0;
  if (!bytes_.Room().empty()) return true;
  std::size_t capacity = bytes_.capacity();
  if (capacity >= limit_) return false;
  std::size_t grown = capacity == 0 ? std::min<std::size_t>(4096, limit_) : std::min(capacity * 2, limit_);
  if (!bytes_.Reserve(grown)) throw std::bad_alloc();
  return true;
}
