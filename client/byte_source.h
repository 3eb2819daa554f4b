// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// What one Read of a byte stream gave: some bytes, the end, or an error.
struct ReadOutcome {
  enum Kind { Data, End, Error };
  Kind kind = End;
  std::size_t count = 0;  // bytes placed in the buffer, for Data (never 0)
  std::string error;      // for Error, unless outOfMemory
  // For Error: the reader's own memory ran out, so the stream did not end
  // or break; what followed is unknown. The reason is then memoryReason, a
  // text that lives as long as the program: making a string of it would
  // take memory too.
  bool outOfMemory = false;
  std::string_view memoryReason = {};

  static ReadOutcome Bytes(std::size_t n) { return {Data, n, {}}; }
  static ReadOutcome Ended() { return {End, 0, {}}; }
  static ReadOutcome Failed(std::string text) { return {Error, 0, std::move(text)}; }
  static ReadOutcome RanOutOfMemory(std::string_view reason) { return {Error, 0, {}, true, reason}; }
};

// A byte stream read once from start to end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Returns as soon as any bytes are at hand; never waits for more.
  virtual ReadOutcome Read(std::span<char> buffer) = 0;
};
