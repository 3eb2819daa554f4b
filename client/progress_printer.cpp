// SPDX-License-Identifier: Apache-2.0
#include "client/progress_printer.h"

#include <sys/stat.h>

#include <cstring>

#include "client/held_signals.h"
#include "client/write_all.h"

namespace {

constexpr std::string_view Blue = "\033[34m";
constexpr std::string_view Gray = "\033[37m";
constexpr std::string_view Red = "\033[31m";
constexpr std::string_view Green = "\033[32m";
constexpr std::string_view Reset = "\033[0m";
constexpr std::string_view ResetAndLineFeed = "\033[0m\n";
constexpr std::string_view LineFeed = "\n";
constexpr std::size_t ColourSize = 5;
static_assert(Blue.size() == ColourSize && Gray.size() == ColourSize && Red.size() == ColourSize &&
              Green.size() == ColourSize);
// The most bytes one write may hold when it carries more than one line: a
// write of up to PIPE_BUF bytes reaches a pipe whole, never interleaved with
// another writer's.
constexpr std::size_t AtomicWriteSize = 4096;

std::string_view WithoutOneCR(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// Only there are the signals held while a write is made: it waits for no
// reader, only for the file system, and ends with whole lines. One to a
// pipe, a socket or a terminal may wait for its reader without end, and the
// signal must end ezo meanwhile; a pipe takes a write of up to PIPE_BUF bytes
// whole anyway.
bool IsRegularFile(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

ProgressPrinter::ProgressPrinter(Mode mode, int sinkFd, SinkWriter writer)
    : mode_(mode),
      sinkFd_(sinkFd),
      writer_(writer),
      holdSignals_(IsRegularFile(sinkFd)),
      buffer_(new char[MaxLineSize]),
      out_(new char[AtomicWriteSize]) {}

PrintOutcome ProgressPrinter::PrintLines(ByteSource& source) {
  PrintOutcome outcome;
  while (true) {
    if (!HandOutLines(outcome)) return outcome;
    if (end_ - begin_ == MaxLineSize) {
      outcome.kind = PrintOutcome::LineTooLong;
      outcome.reason = "a line is longer than " + std::to_string(MaxLineSize - 1) + " bytes";
      return outcome;
    }
    MakeRoom();
    ReadOutcome got = source.Read({buffer_.get() + end_, MaxLineSize - end_});
    if (got.kind == ReadOutcome::Data) {
      end_ += got.count;
      continue;
    }
    if (!PrintFinalLine(outcome)) return outcome;
    if (got.kind == ReadOutcome::Error) {
      outcome.kind = PrintOutcome::BrokeOff;
      outcome.reason = std::move(got.error);
    }
    return outcome;
  }
}

// Prints every complete line held, before anything more is read. False
// when a failure verdict ended it: that line is the last one written.
bool ProgressPrinter::HandOutLines(PrintOutcome& outcome) {
  char* lf = NextLineEnd();
  if (lf == nullptr) {
    if (begin_ == end_) begin_ = scanned_ = end_ = 0;
    return true;
  }
  char* base = buffer_.get();
  for (; lf != nullptr; lf = NextLineEnd()) {
    std::size_t lineEnd = static_cast<std::size_t>(lf - base);
    LineKind kind = PrintLine(WithoutOneCR({base + begin_, lineEnd - begin_}));
    begin_ = scanned_ = lineEnd + 1;
    if (kind == LineKind::Failure) {
      Flush();
      outcome.kind = PrintOutcome::Failed;
      return false;
    }
    if (kind == LineKind::Success) outcome.sawSuccess = true;
  }
  Flush();
  if (begin_ == end_) begin_ = scanned_ = end_ = 0;
  return true;
}

// The first line feed not yet scanned, or null when the bytes at hand hold
// no more.
char* ProgressPrinter::NextLineEnd() {
  std::size_t from = scanned_;
  auto* lf = static_cast<char*>(std::memchr(buffer_.get() + from, '\n', end_ - from));
  if (lf == nullptr) {
    searchedInVain_ += end_ - from;
    scanned_ = end_;
  }
  return lf;
}

// Bytes after the last line feed, at the end of the stream, form one last line.
bool ProgressPrinter::PrintFinalLine(PrintOutcome& outcome) {
  if (begin_ == end_) return true;
  LineKind kind = PrintLine(WithoutOneCR({buffer_.get() + begin_, end_ - begin_}));
  Flush();
  begin_ = scanned_ = end_ = 0;
  if (kind == LineKind::Failure) {
    outcome.kind = PrintOutcome::Failed;
    return false;
  }
  if (kind == LineKind::Success) outcome.sawSuccess = true;
  return true;
}

// Moves a partial line to the front once it nears the end of the buffer, so
// reads stay large.
void ProgressPrinter::MakeRoom() {
  if (begin_ == 0 || MaxLineSize - end_ >= MaxLineSize / 2) return;
  std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  scanned_ -= begin_;
  begin_ = 0;
}

ProgressPrinter::LineKind ProgressPrinter::Classify(std::string_view text) const {
  if (mode_ != Mode::End) return LineKind::Plain;
  if (text.starts_with(FailureVerdict)) return LineKind::Failure;
  if (text.starts_with(SuccessVerdict)) return LineKind::Success;
  return LineKind::Plain;
}

ProgressPrinter::LineKind ProgressPrinter::PrintLine(std::string_view text) {
  LineKind kind = Classify(text);
  switch (mode_) {
    case Mode::Begin:
      QueueLine(Blue, text);
      break;
    case Mode::File:
      QueueLine(Gray, text);
      break;
    case Mode::End:
      if (kind == LineKind::Failure) QueueLine(Red, text);
      else if (kind == LineKind::Success) QueueLine(Green, text);
      else QueueLine({}, text);
      break;
  }
  return kind;
}

// Adds a line, in its colour or plain, to the next write. Lines share a
// write only within AtomicWriteSize; a longer line goes out alone, written
// from where it lies rather than copied.
void ProgressPrinter::QueueLine(std::string_view colour, std::string_view text) {
  std::size_t size = text.size() + 1 + (colour.empty() ? 0 : ColourSize + Reset.size());
  if (size > AtomicWriteSize) {
    Flush();
    Write({colour, text, colour.empty() ? LineFeed : ResetAndLineFeed});
    return;
  }
  if (outSize_ + size > AtomicWriteSize) Flush();
  char* at = out_.get() + outSize_;
  // Copies of a size known here, rather than calls, for the escapes: they
  // are most of the work for short lines.
  if (!colour.empty()) {
    std::memcpy(at, colour.data(), ColourSize);
    at += ColourSize;
  }
  std::memcpy(at, text.data(), text.size());  // text lies in the read buffer, never null
  at += text.size();
  if (!colour.empty()) {
    std::memcpy(at, Reset.data(), Reset.size());
    at += Reset.size();
  }
  *at = '\n';
  outSize_ += size;
}

void ProgressPrinter::Flush() {
  if (outSize_ == 0) return;
  Write({std::string_view(out_.get(), outSize_)});
  outSize_ = 0;
}

// Each write holds whole lines, so a signal held for one write at a time
// cuts none, and waits for no more than that write.
void ProgressPrinter::Write(std::initializer_list<std::string_view> pieces) {
  HeldSignals held(holdSignals_);
  writer_(sinkFd_, pieces);
}
