// SPDX-License-Identifier: Apache-2.0
#include "client/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr std::size_t MinGrowth = 64 * 1024;
constexpr std::size_t FirstRoom = 4096;

}  // namespace

ByteBuffer::~ByteBuffer() { std::free(data_); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      limit_(other.limit_) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    limit_ = other.limit_;
  }
  return *this;
}

void ByteBuffer::Reserve(std::size_t capacity) {
  if (!TryReserve(capacity)) throw std::bad_alloc();
}

bool ByteBuffer::Append(std::string_view bytes) {
  if (!FitsUnderLimit(bytes.size())) return false;
  if (!TryAppend(bytes)) throw std::bad_alloc();
  return true;
}

bool ByteBuffer::TryReserve(std::size_t capacity) {
  capacity = std::min(capacity, limit_);
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

bool ByteBuffer::TryAppend(std::string_view bytes) {
  if (!FitsUnderLimit(bytes.size())) return false;
  CloseGap();
  std::size_t needed = end_ + bytes.size();
  // Near the end of memory a quarter more may not fit where the bytes do.
  if (needed > capacity_ && !TryReserve(std::max({needed, capacity_ + capacity_ / 4, MinGrowth})) &&
      !TryReserve(needed)) {
    return false;
  }
  if (!bytes.empty()) std::memcpy(data_ + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
  return true;
}

bool ByteBuffer::MakeRoom() {
  // What is left at the front is the start of a line or a part that waits
  // for its rest: moving it is cheap, and only done to keep reads large.
  if (capacity_ - end_ < capacity_ / 2) CloseGap();
  if (end_ < capacity_) return true;
  if (capacity_ >= limit_) return false;
  Reserve(capacity_ == 0 ? FirstRoom : capacity_ * 2);
  return true;
}

void ByteBuffer::CloseGap() {
  if (begin_ == 0) return;
  std::memmove(data_, data_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}
