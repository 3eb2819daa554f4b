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
      received_(MaxLineSize),
      queued_(AtomicWriteSize) {
  received_.Reserve(MaxLineSize);
  queued_.Reserve(AtomicWriteSize);
}

PrintOutcome ProgressPrinter::PrintLines(ByteSource& source) {
  PrintOutcome outcome;
  while (true) {
    if (!HandOutLines(outcome)) return outcome;
    if (received_.size() == MaxLineSize) {
      outcome.kind = PrintOutcome::LineTooLong;
      outcome.reason = "a line is longer than " + std::to_string(MaxLineSize - 1) + " bytes";
      return outcome;
    }
    received_.MakeRoom();  // moves a partial line to the front, so reads stay large
    ReadOutcome got = source.Read(received_.Room());
    if (got.kind == ReadOutcome::Data) {
      received_.Commit(got.count);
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
  for (const char* lf; (lf = NextLineEnd()) != nullptr;) {
    auto length = static_cast<std::size_t>(lf - received_.data());
    LineKind kind = PrintLine(WithoutOneCR({received_.data(), length}));
    received_.Consume(length + 1);
    scanned_ = 0;
    if (!Noted(kind, outcome)) break;
  }
  Flush();
  return outcome.kind != PrintOutcome::Failed;
}

// The first line feed not yet scanned, or null when the bytes at hand hold
// no more.
const char* ProgressPrinter::NextLineEnd() {
  std::size_t from = scanned_;
  auto* lf = static_cast<const char*>(std::memchr(received_.data() + from, '\n', received_.size() - from));
  if (lf == nullptr) {
    searchedInVain_ += received_.size() - from;
    scanned_ = received_.size();
  }
  return lf;
}

// Bytes after the last line feed, at the end of the stream, form one last line.
bool ProgressPrinter::PrintFinalLine(PrintOutcome& outcome) {
  if (received_.empty()) return true;
  LineKind kind = PrintLine(WithoutOneCR(received_.view()));
  Flush();
  received_.Consume(received_.size());
  scanned_ = 0;
  return Noted(kind, outcome);
}

// Notes what a printed line says of the verdict. False for the failure verdict.
bool ProgressPrinter::Noted(LineKind kind, PrintOutcome& outcome) {
  if (kind == LineKind::Success) outcome.sawSuccess = true;
  if (kind != LineKind::Failure) return true;
  outcome.kind = PrintOutcome::Failed;
  return false;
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
  if (queued_.size() + size > AtomicWriteSize) Flush();
  char* at = queued_.Room().data();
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
  queued_.Commit(size);
}

void ProgressPrinter::Flush() {
  if (queued_.empty()) return;
  Write({queued_.view()});
  queued_.Consume(queued_.size());
}

// Each write holds whole lines, so a signal held for one write at a time
// cuts none, and waits for no more than that write.
void ProgressPrinter::Write(std::initializer_list<std::string_view> pieces) {
  HeldSignals held(holdSignals_);
  writer_(sinkFd_, pieces);
}
