// SPDX-License-Identifier: Apache-2.0
#include "client/gzip_decoder.h"

#include <new>
#include <string>

namespace {

constexpr int GzipOnlyWindowBits = 15 + 16;

}  // namespace

// zlib allocates its state (about 7 KiB) here, and its 32 KiB window at the
// first inflate() that makes output.
GzipDecoder::GzipDecoder() {
  failure_ = inflateInit2(&stream_, GzipOnlyWindowBits);
  if (failure_ == Z_MEM_ERROR) throw std::bad_alloc();
  ready_ = failure_ == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

void GzipDecoder::Feed(std::span<const char> input) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
}

ReadOutcome GzipDecoder::Inflate(std::span<char> output) {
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
      break;  // bytes already made go out first; the next call reports it
    }
  }
  std::size_t produced = output.size() - stream_.avail_out;
  if (produced > 0) return ReadOutcome::Bytes(produced);
  return failure_ != Z_OK ? Failure() : ReadOutcome::Ended();
}

// zlib reports running out of memory as Z_MEM_ERROR, here from the
// inflate() that needed its window.
ReadOutcome GzipDecoder::Failure() const {
  if (failure_ == Z_MEM_ERROR) throw std::bad_alloc();
  if (!ready_) return ReadOutcome::Failed("gzip: cannot set up the decoder");
  return ReadOutcome::Failed(std::string("gzip: ") + (failureMessage_ != nullptr ? failureMessage_ : "invalid data"));
}
