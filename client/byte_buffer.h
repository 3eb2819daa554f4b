// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Bytes held in one block from malloc, never more than a limit set when it
// is made: every place in ezo that keeps bytes keeps them here. Bytes are
// added at the end (Room, Commit) and taken from the front (Consume); the
// gap taking leaves there is closed when room runs short. Growing goes
// through realloc, which moves a large block by remapping its pages instead
// of copying them, so a buffer grown piece by piece peaks near its final
// size. Room is never zero-filled: a page is first written by the bytes put
// there.
class ByteBuffer {
 public:
  static constexpr std::size_t NoLimit = SIZE_MAX;

  explicit ByteBuffer(std::size_t limit = NoLimit) : limit_(limit) {}
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;

  // Growing throws std::bad_alloc when memory runs out, and false means only
  // that the limit is in the way; either way the bytes held stay as they were.
  // Makes room for capacity bytes in all, never past the limit.
  void Reserve(std::size_t capacity);
  // Appends bytes, growing by a quarter when the room is too small (by just
  // enough when a quarter cannot be had). False when the limit is in the way.
  bool Append(std::string_view bytes);
  // Reserve and Append that are false, not std::bad_alloc, when memory runs
  // out: the one caller that reports it as a value is the file reader.
  bool TryReserve(std::size_t capacity);
  bool TryAppend(std::string_view bytes);
  // Makes room at the end: closes the gap at the front once less than half
  // the block is left after the bytes held, and when none is left, doubles
  // the block up to the limit. False at the limit.
  bool MakeRoom();

  // The room after the bytes held. Commit(n) counts the first n bytes
  // written there as held.
  std::span<char> Room() { return {data_ + end_, capacity_ - end_}; }
  void Commit(std::size_t n) { end_ += n; }
  // Drops the first n bytes held; dropping them all starts again at the front.
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  const char* data() const { return data_ + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data(), size()}; }

 private:
  bool FitsUnderLimit(std::size_t more) const { return more <= limit_ - size(); }
  void CloseGap();

  char* data_ = nullptr;
  std::size_t begin_ = 0;  // bytes before it are taken
  std::size_t end_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_;
};
