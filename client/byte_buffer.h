// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Bytes held in one block from malloc. Growing goes through realloc, which
// moves a large block by remapping its pages instead of copying them, so a
// buffer grown piece by piece peaks near its final size. Room is never
// zero-filled: a page is first written by the bytes put there. Running out
// of memory is reported, never thrown.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;

  // Makes room for capacity bytes in all. False when memory runs out; the
  // bytes held stay as they were.
  bool Reserve(std::size_t capacity);
  // Appends bytes, growing by a quarter when the room is too small (by just
  // enough when a quarter cannot be had). False when memory runs out; the
  // bytes held stay as they were.
  bool Append(std::string_view bytes);
  // The room after the bytes held. Commit(n) counts the first n bytes
  // written there as held.
  std::span<char> Room() { return {data_ + size_, capacity_ - size_}; }
  void Commit(std::size_t n) { size_ += n; }

  // Drops the first n bytes held, moving the rest to the front.
  void EraseFront(std::size_t n);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
