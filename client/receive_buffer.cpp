// SPDX-License-Identifier: Apache-2.0
#include "client/receive_buffer.h"

#include <algorithm>
#include <cstring>

ReceiveBuffer::ReceiveBuffer(std::size_t initialSize, std::size_t limit) : limit_(limit) {
  block_.reset(static_cast<char*>(std::malloc(initialSize)));
  if (block_) capacity_ = initialSize;
}

void ReceiveBuffer::Consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

ReceiveBuffer::Growth ReceiveBuffer::MakeRoom() {
  // What is left at the front is a part of a head or of chunk framing that
  // waits for the rest: a few bytes as a rule, so moving them is cheap.
  if (begin_ > 0) {
    std::memmove(block_.get(), block_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ < capacity_) return Growth::Ok;
  if (capacity_ >= limit_) return Growth::AtLimit;
  std::size_t grown = capacity_ == 0 ? std::min<std::size_t>(4096, limit_) : std::min(capacity_ * 2, limit_);
  auto* bigger = static_cast<char*>(std::realloc(block_.get(), grown));
  if (bigger == nullptr) return Growth::OutOfMemory;
  block_.release();
  block_.reset(bigger);
  capacity_ = grown;
  return Growth::Ok;
}
