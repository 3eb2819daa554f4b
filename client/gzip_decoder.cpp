// SPDX-License-Identifier: Apache-2.0
#include "client/gzip_decoder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int GzipOnlyWindowBits = 15 + 16;

ZlibAllocator zlibAllocator;

}  // namespace

void UseZlibAllocator(const ZlibAllocator& allocator) { zlibAllocator = allocator; }

// zlib allocates its state (about 7 KiB) here, and its 32 KiB window at the
// first inflate() that makes output.
GzipDecoder::GzipDecoder() {
  stream_.zalloc = zlibAllocator.alloc;
  stream_.zfree = zlibAllocator.free;
  stream_.opaque = zlibAllocator.opaque;
  failure_ = inflateInit2(&stream_, GzipOnlyWindowBits);
  ready_ = failure_ == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

void GzipDecoder::Feed(std::span<const char> input) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
}

GzipDecoder::Step GzipDecoder::Inflate(std::span<char> output) {
  if (failure_ != Z_OK) return Failure();
  stream_.next_out = reinterpret_cast<Bytef*>(output.data());
  stream_.avail_out = static_cast<uInt>(output.size());
  while ((stream_.avail_in > 0 || mayHoldOutput_) && stream_.avail_out > 0) {
    insideMember_ = true;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    mayHoldOutput_ = stream_.avail_out == 0;
    if (rc == Z_STREAM_END) {
      insideMember_ = false;
      mayHoldOutput_ = false;
      inflateReset(&stream_);
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      mayHoldOutput_ = false;  // no progress: nothing is left inside
      break;
    }
    if (rc != Z_OK) {
      failure_ = rc;
      failureMessage_ = stream_.msg;  // zlib's messages are constant strings
      // Bytes already made go out first; the next call reports the failure.
      std::size_t produced = output.size() - stream_.avail_out;
      if (produced > 0) return {produced, {}};
      return Failure();
    }
  }
  return {output.size() - stream_.avail_out, {}};
}

// Running out of memory is told apart from broken data: zlib reports it as
// Z_MEM_ERROR, from inflateInit2() or from the inflate() that needed its
// window.
GzipDecoder::Step GzipDecoder::Failure() const {
  if (failure_ == Z_MEM_ERROR) return {0, {}, true};
  if (!ready_) return {0, "gzip: cannot set up the decoder"};
  return {0, std::string("gzip: ") + (failureMessage_ != nullptr ? failureMessage_ : "invalid data")};
}

std::string_view GzipDecoder::OutOfMemoryReason() {
  static char text[64];
  [[maybe_unused]] static const int made = std::snprintf(text, sizeof text, "gzip: %s", std::strerror(ENOMEM));
  return text;
}
