// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <zlib.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Where zlib takes its memory from. ezo leaves zlib its own (malloc); a test
// puts in functions that fail when it wants them to.
struct ZlibAllocator {
  alloc_func alloc = Z_NULL;
  free_func free = Z_NULL;
  voidpf opaque = Z_NULL;
};
// Decoders made from now on take their memory from allocator.
void UseZlibAllocator(const ZlibAllocator& allocator);

// Inflates a gzip-coded byte stream piece by piece, as its bytes arrive.
// Members written one after another decode as one stream.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  struct Step {
    std::size_t produced = 0;
    std::string error;  // set when the coded data is broken
    // zlib could not get the memory it needed: ezo's own failure, which
    // says nothing of the data. Its text is OutOfMemoryReason().
    bool outOfMemory = false;
  };

  // "gzip: " and the system's text for ENOMEM, made without memory from the
  // heap, which has run out when it is told.
  static std::string_view OutOfMemoryReason();

  // True once zlib has taken all the input and given out all it made of it.
  // An output buffer filled to the brim may leave decoded bytes inside zlib
  // (the rest of a back-reference) after the last input byte is taken.
  bool NeedsInput() const { return stream_.avail_in == 0 && !mayHoldOutput_ && failure_ == Z_OK; }
  // The bytes must stay put until NeedsInput() is true again.
  void Feed(std::span<const char> input);
  // Decodes into output; produces nothing only when more input is needed or
  // the data is broken.
  // produced is the bytes made before a failure; the call after reports it.
  // Failing takes no memory, so those bytes are never lost to a failure to
  // make the error's text.
  Step Inflate(std::span<char> output);
  // True while a member has begun and not yet ended.
  bool InsideMember() const { return insideMember_; }

 private:
  Step Failure() const;

  z_stream stream_{};
  bool ready_ = false;
  bool insideMember_ = false;
  bool mayHoldOutput_ = false;
  // zlib's result when it failed (Z_OK while it has not), and its message
  // then; every later call reports it.
  int failure_ = Z_OK;
  const char* failureMessage_ = nullptr;
};
