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
  stream_.next_out = reinterpret_cast<Bytef*>(output.data());
  stream_.avail_out = static_cast<uInt>(output.size());
  while (stream_.avail_in > 0 && stream_.avail_out > 0) {
    insideMember_ = true;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      insideMember_ = false;
      inflateReset(&stream_);
      continue;
    }
    if (rc == Z_BUF_ERROR) break;
    if (rc != Z_OK) {
      std::size_t produced = output.size() - stream_.avail_out;
      // zlib keeps failing on the next call, so bytes already made go out first.
      if (produced > 0) return {produced, {}};
      return {0, std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "invalid data")};
    }
  }
  return {output.size() - stream_.avail_out, {}};
}
