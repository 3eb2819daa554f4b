// SPDX-License-Identifier: Apache-2.0
#include "client/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Floor for the first size Append tries, so a run of small pieces does not start with many tiny
// reallocs; Reserve does not apply it.
constexpr std::size_t MinGrowth = 64 * 1024;

}  // namespace

ByteBuffer::~ByteBuffer() { std::free(data_); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  // Without this test a self-move would free the block and keep the dangling pointer.
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool ByteBuffer::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(data_, capacity);
  // On failure realloc leaves the old block allocated, so data_ is replaced only after this check.
  if (grown == nullptr) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

bool ByteBuffer::Append(std::string_view bytes) {
  // With 65536 bytes filling the room, one more byte asks for 81920 first, then for 65537.
  std::size_t needed = size_ + bytes.size();
  // Near the end of memory a quarter more may not fit where the bytes do.
  if (needed > capacity_ && !Reserve(std::max({needed, capacity_ + capacity_ / 4, MinGrowth})) &&
      !Reserve(needed)) {
    return false;
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void ByteBuffer::EraseFront(std::size_t n) {
  // The ranges may overlap, hence memmove; an n of size_ or more just empties the buffer, and
  // capacity stays.
  if (n < size_) std::memmove(data_, data_ + n, size_ - n);
  size_ -= std::min(n, size_);
}
