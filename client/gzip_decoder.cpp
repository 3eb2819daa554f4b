// SPDX-License-Identifier: Apache-2.0
#include "client/gzip_decoder.h"

namespace {
constexpr int GzipOnlyWindowBits = 15 + 16;
}

GzipDecoder::GzipDecoder() { ready_ = inflateInit2(&stream_, GzipOnlyWindowBits) == Z_OK; }

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&stream_);
}

void GzipDecoder::Feed(std::span<const char> input) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
}

GzipDecoder::Step GzipDecoder::Inflate(std::span<char> output) {
  if (!ready_) return {0, "gzip: cannot set up the decoder"};
  if (!failed_.empty()) return {0, failed_};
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
      failed_ = std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "invalid data");
      // Bytes already made go out first; the next call reports the error.
      std::size_t produced = output.size() - stream_.avail_out;
      return {produced, produced > 0 ? std::string() : failed_};
    }
  }
  return {output.size() - stream_.avail_out, {}};
}
