// SPDX-License-Identifier: Apache-2.0
#include "client/gzip_decoder.h"

#include <cerrno>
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
  int rc = inflateInit2(&stream_, GzipOnlyWindowBits);
  ready_ = rc == Z_OK;
  if (!ready_) FailWith(rc);
}

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

void GzipDecoder::Feed(std::span<const char> input) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
}

GzipDecoder::Step GzipDecoder::Inflate(std::span<char> output) {
  if (!failed_.empty()) return {0, failed_, failedForMemory_};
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
      FailWith(rc);
      // Bytes already made go out first; the next call reports the failure.
      std::size_t produced = output.size() - stream_.avail_out;
      if (produced > 0) return {produced, {}};
      return {0, failed_, failedForMemory_};
    }
  }
  return {output.size() - stream_.avail_out, {}};
}

// Running out of memory is told apart from broken data: zlib reports it as
// Z_MEM_ERROR, from inflateInit2() or from the inflate() that needed its
// window.
void GzipDecoder::FailWith(int zlibResult) {
  failedForMemory_ = zlibResult == Z_MEM_ERROR;
  if (failedForMemory_) {
    failed_ = std::string("gzip: ") + std::strerror(ENOMEM);
  } else if (!ready_) {
    failed_ = "gzip: cannot set up the decoder";
  } else {
    failed_ = std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "invalid data");
  }
}
