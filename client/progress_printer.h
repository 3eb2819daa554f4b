// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/byte_buffer.h"
#include "client/byte_source.h"
#include "client/mode.h"
#include "client/write_all.h"

// The most bytes of one line the reader holds, its line feed included.
inline constexpr std::size_t MaxLineSize = 65536;
inline constexpr std::string_view FailureVerdict = "[divo] Provisioning failed";
inline constexpr std::string_view SuccessVerdict = "[divo] Provisioning succeeded";

// How PrintLines stopped.
struct PrintOutcome {
  enum Kind {
    Ended,        // the stream ended cleanly
    BrokeOff,     // the stream failed; reason says why
    LineTooLong,  // a line did not fit in MaxLineSize
    Failed,       // End mode printed the failure verdict
  };
  Kind kind = Ended;
  bool sawSuccess = false;  // End mode printed the success verdict
  std::string reason;       // for BrokeOff and LineTooLong
};

// Cuts a byte stream into lines and writes each one, coloured by the run's
// mode, to a file descriptor the moment its line feed arrives. Lines are
// written whole; complete lines that are at hand together go out in one
// write as long as it stays within PIPE_BUF, so that it is atomic on a pipe.
// Into a regular file, the signals that would end ezo wait until the write
// under way is done, so the file never ends in a cut line (held_signals.h);
// one that came meanwhile ends ezo before the next write starts.
class ProgressPrinter {
 public:
  // What makes each write to the sink: WriteAll, or a test that watches it.
  using SinkWriter = void (*)(int fd, std::initializer_list<std::string_view> pieces);

  explicit ProgressPrinter(Mode mode, int sinkFd = 1, SinkWriter writer = WriteAll);
  // Every complete line at hand is written before each read, so a read that
  // throws std::bad_alloc leaves the sink at a line boundary; the start of a
  // line whose rest was never read is never written.
  PrintOutcome PrintLines(ByteSource& source);
  // The bytes searched for a line feed that held none, counted once a read:
  // each byte received is searched so at most once, however a line is split
  // between reads.
  std::size_t BytesSearchedInVain() const { return searchedInVain_; }

 private:
  enum class LineKind { Plain, Failure, Success };
  LineKind PrintLine(std::string_view text);
  LineKind Classify(std::string_view text) const;
  void QueueLine(std::string_view colour, std::string_view text);
  void Flush();
  void Write(std::initializer_list<std::string_view> pieces);
  bool HandOutLines(PrintOutcome& outcome);
  const char* NextLineEnd();
  bool PrintFinalLine(PrintOutcome& outcome);
  static bool Noted(LineKind kind, PrintOutcome& outcome);

  Mode mode_;
  int sinkFd_;
  SinkWriter writer_;
  bool holdSignals_;  // around each write: the sink is a regular file
  ByteBuffer received_;       // bytes not yet handed out, one line at most
  std::size_t scanned_ = 0;  // the first bytes received_ holds hold no line feed
  ByteBuffer queued_;        // lines queued for the next write
  std::size_t searchedInVain_ = 0;
};
