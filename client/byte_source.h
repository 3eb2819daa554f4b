// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <span>
#include <string>

// What one Read of a byte stream gave: some bytes, the end, or an error.
struct ReadOutcome {
  enum Kind { Data, End, Error };
  Kind kind = End;
  std::size_t count = 0;  // bytes placed in the buffer, for Data (never 0)
  std::string error;      // for Error

  static ReadOutcome Bytes(std::size_t n) { return {Data, n, {}}; }
  static ReadOutcome Ended() { return {End, 0, {}}; }
  static ReadOutcome Failed(std::string text) { return {Error, 0, std::move(text)}; }
};

// A byte stream read once from start to end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Returns as soon as any bytes are at hand; never waits for more. Throws
  // std::bad_alloc when memory runs out: the stream did not end or break.
  virtual ReadOutcome Read(std::span<char> buffer) = 0;
};
