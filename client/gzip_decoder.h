// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <zlib.h>

#include <cstddef>
#include <span>

#include "client/byte_source.h"

// Inflates a gzip-coded byte stream piece by piece, as its bytes arrive.
// Members written one after another decode as one stream. zlib running out
// of memory (Z_MEM_ERROR) is std::bad_alloc, never broken data.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // True once zlib has taken all the input and given out all it made of it.
  // An output buffer filled to the brim may leave decoded bytes inside zlib
  // (the rest of a back-reference) after the last input byte is taken.
  bool NeedsInput() const { return stream_.avail_in == 0 && !mayHoldOutput_ && failure_ == Z_OK; }
  // The bytes must stay put until NeedsInput() is true again.
  void Feed(std::span<const char> input);
  // Decodes into output: Data, the error of broken data, or End when all
  // that was fed is given out. The bytes made before a failure come out
  // first; the call after reports it (or throws, for memory).
  ReadOutcome Inflate(std::span<char> output);
  // True while a member has begun and not yet ended.
  bool InsideMember() const { return insideMember_; }

 private:
  ReadOutcome Failure() const;

  z_stream stream_{};
  bool ready_ = false;
  bool insideMember_ = false;
  bool mayHoldOutput_ = false;
  // zlib's result when it failed (Z_OK while it has not), and its message
  // then; every later call reports it.
  int failure_ = Z_OK;
  const char* failureMessage_ = nullptr;
};
