// SPDX-License-Identifier: Apache-2.0
// Any answer body, cut into any chunks, must print exactly what a plain model
// of the line rules says: the same bytes and colours, the same verdict
// outcome, the same stop at the line limit, and no read past the stop.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/progress_printer.h"

namespace {

constexpr std::size_t MaxStream = 160 << 10;  // room for two lines at the limit

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "progress_printer_fuzzer: %s\n", what);
  std::abort();
}

// Hands out the stream in the given chunk sizes, then its end or an error.
class ChunkedSource : public ByteSource {
 public:
  ChunkedSource(const std::string& data, std::vector<std::size_t> cuts, bool breaksOff)
      : data_(data), cuts_(std::move(cuts)), breaksOff_(breaksOff) {}

  ReadOutcome Read(std::span<char> buffer) override {
    if (stopped_) Fail("read after the end of the stream");
    if (buffer.empty()) Fail("read into an empty buffer");
    if (pos_ == data_.size()) {
      stopped_ = true;
      return breaksOff_ ? ReadOutcome::Failed("cut off") : ReadOutcome::Ended();
    }
    std::size_t n = std::min({buffer.size(), cuts_[next_++ % cuts_.size()], data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return ReadOutcome::Bytes(n);
  }
  std::size_t consumed() const { return pos_; }

 private:
  const std::string& data_;
  std::vector<std::size_t> cuts_;
  bool breaksOff_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
  bool stopped_ = false;
};

struct Expected {
  std::string out;
  PrintOutcome::Kind kind = PrintOutcome::Ended;
  bool sawSuccess = false;
  std::size_t consumedAtLimit = 0;  // for LineTooLong: bytes read by then
};

// The line rules, written as plainly as possible.
Expected Model(Mode mode, const std::string& s, bool breaksOff) {
  Expected e;
  auto print = [&](std::string text) {  // true when it was the failure verdict
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (mode == Mode::Begin) {
      e.out += "\033[34m" + text + "\033[0m\n";
    } else if (mode == Mode::File) {
      e.out += "\033[37m" + text + "\033[0m\n";
    } else if (text.compare(0, FailureVerdict.size(), FailureVerdict) == 0) {
      e.out += "\033[31m" + text + "\033[0m\n";
      e.kind = PrintOutcome::Failed;
      return true;
    } else if (text.compare(0, SuccessVerdict.size(), SuccessVerdict) == 0) {
      e.out += "\033[32m" + text + "\033[0m\n";
      e.sawSuccess = true;
    } else {
      e.out += text + "\n";
    }
    return false;
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t lf = s.find('\n', pos);
    if (lf != std::string::npos && lf - pos + 1 <= MaxLineSize) {
      if (print(s.substr(pos, lf - pos))) return e;
      pos = lf + 1;
      continue;
    }
    if (lf == std::string::npos && s.size() - pos < MaxLineSize) {
      if (pos < s.size() && print(s.substr(pos))) return e;
      e.kind = breaksOff ? PrintOutcome::BrokeOff : PrintOutcome::Ended;
      return e;
    }
    e.kind = PrintOutcome::LineTooLong;
    e.consumedAtLimit = pos + MaxLineSize;
    return e;
  }
}

int Sink() {
  static int fd = memfd_create("printed", MFD_CLOEXEC);
  if (fd < 0) Fail("memfd_create");
  return fd;
}

std::string Printed(int fd) {
  std::string out;
  char chunk[65536];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, chunk, sizeof(chunk), at)) > 0; at += n) {
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Mode mode = static_cast<Mode>(in.ConsumeIntegralInRange(0, 2));
  const bool breaksOff = in.ConsumeBool();
  std::vector<std::size_t> cuts(in.ConsumeIntegralInRange(1, 4));
  for (std::size_t& cut : cuts) {
    // Mostly small cuts, so CR and LF arrive alone; sometimes whole buffers.
    std::uint8_t c = in.ConsumeIntegral<std::uint8_t>();
    cut = c < 240 ? c % 16 + 1 : std::size_t{1} << (c - 240 + 4);
  }
  // Pieces with repeat counts, so lines near the limit cost a few bytes. A
  // few thousand lines at most: each costs the printer a write(2).
  std::string stream;
  std::size_t lines = 0;
  while (in.remaining_bytes() > 0 && stream.size() < MaxStream && lines < 4096) {
    std::string piece = in.ConsumeRandomLengthString(64);
    std::uint8_t r = in.ConsumeIntegral<std::uint8_t>();
    std::size_t repeat = r < 224 ? 1 : r < 240 ? r - 222 : std::size_t{1} << (r - 240 + 2);
    if (r >= 248) repeat = MaxLineSize - 3 + (r - 248);  // around the limit
    std::size_t lineFeeds = std::count(piece.begin(), piece.end(), '\n');
    for (std::size_t i = 0; i < repeat && stream.size() < MaxStream && lines < 4096; ++i) {
      stream += piece;
      lines += lineFeeds;
    }
  }

  int sink = Sink();
  if (::ftruncate(sink, 0) != 0 || ::lseek(sink, 0, SEEK_SET) != 0) Fail("cannot empty the sink");
  ChunkedSource source(stream, cuts, breaksOff);
  ProgressPrinter printer(mode, sink);
  PrintOutcome got = printer.PrintLines(source);

  Expected want = Model(mode, stream, breaksOff);
  if (Printed(sink) != want.out) Fail("printed bytes differ from the model");
  if (got.kind != want.kind) Fail("outcome differs from the model");
  if (got.sawSuccess != want.sawSuccess) Fail("success verdict seen differs from the model");
  if (got.kind == PrintOutcome::BrokeOff && got.reason != "cut off") Fail("break-off reason lost");
  if (got.kind == PrintOutcome::LineTooLong && source.consumed() != want.consumedAtLimit) {
    Fail("read on past the line limit");
  }
  return 0;
}
