// SPDX-License-Identifier: Apache-2.0
#include "client/progress_printer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Hands out a body in the given pieces, then the last outcome: the end or an
// error.
class ScriptedStream : public ByteSource {
 public:
  // The borders between pieces are the borders between reads: one read never joins two pieces, and
  // a piece larger than the caller's buffer is handed out over several reads. A test chooses its
  // split points this way.
  ScriptedStream(std::vector<std::string> pieces, ReadOutcome last)
      : pieces_(std::move(pieces)), last_(std::move(last)) {}

  // Called before each read with the number of bytes handed out so far.
  std::function<void(std::size_t)> beforeRead;

  ReadOutcome Read(std::span<char> buffer) override {
    if (beforeRead) beforeRead(handedOut_);
    offered.push_back({handedOut_, buffer.size()});
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) {
      ++readsAfterEnd;
      if (runsOutOfMemory) throw std::bad_alloc();
      return last_;
    }
    std::string& piece = pieces_[next_];
    std::size_t n = std::min(buffer.size(), piece.size());
    piece.copy(buffer.data(), n);
    piece.erase(0, n);
    handedOut_ += n;
    return ReadOutcome::Bytes(n);
  }

  // For each read: the bytes handed out before it, and the room it offered.
  std::vector<std::pair<std::size_t, std::size_t>> offered;

  // The last read throws std::bad_alloc instead of giving the last outcome.
  bool runsOutOfMemory = false;

  // next_ moves past a used-up piece only in the following Read, so a last piece that has just
  // been emptied must count as drained too. With the single piece "a", one read leaves next_ at 0
  // and the piece empty, and this is true.
  bool Drained() const { return next_ == pieces_.size() || (next_ + 1 == pieces_.size() && pieces_[next_].empty()); }
  // Counts every read answered with last_, the first one included; 0 means the printer stopped
  // before it learned how the stream ends.
  int readsAfterEnd = 0;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::size_t handedOut_ = 0;
  ReadOutcome last_;
};

struct Printed {
  std::string out;
  PrintOutcome outcome;
};

// What was written to sink, which is then closed.
std::string SinkText(int sink) {
  std::string out;
  ::lseek(sink, 0, SEEK_SET);
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(sink, chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<std::size_t>(n));
  ::close(sink);
  return out;
}

Printed PrintThrough(Mode mode, ScriptedStream& stream) {
  int sink = ::memfd_create("printer-sink", MFD_CLOEXEC);
  ProgressPrinter printer(mode, sink);
  PrintOutcome outcome = printer.PrintLines(stream);
  return {SinkText(sink), outcome};
}

// What the printer makes of a line without its line end: blue in Begin mode, gray in File mode,
// and in End mode red or green for a verdict and plain for the rest. The line feed stands after
// the colour reset, not inside the coloured part.
std::string Blue(std::string_view t) { return "\033[34m" + std::string(t) + "\033[0m\n"; }
std::string Gray(std::string_view t) { return "\033[37m" + std::string(t) + "\033[0m\n"; }
std::string Red(std::string_view t) { return "\033[31m" + std::string(t) + "\033[0m\n"; }
std::string Green(std::string_view t) { return "\033[32m" + std::string(t) + "\033[0m\n"; }
std::string Plain(std::string_view t) { return std::string(t) + "\n"; }

const std::string Failure(FailureVerdict);
const std::string Success(SuccessVerdict);

// The defaults describe a stream that ends normally with no success verdict, so a row names an
// outcome only where it differs.
struct Case {
  const char* name;
  Mode mode;
  std::string body;
  std::string out;
  PrintOutcome::Kind kind = PrintOutcome::Ended;
  bool sawSuccess = false;
};

const std::vector<Case>& Cases() {
  // One CR directly before a LF, or at the end of an unterminated last line, belongs to the line
  // end: "a\r\r\n" prints as "a\r", and "a\n\r" as "a" and an empty line. A body with a NUL byte
  // needs its length spelled out, since a bare literal would stop at the NUL. In the row with
  // exact bytes the literal is split before "b", because b is a hex digit and would be read as
  // part of \x0a.
  static const std::vector<Case> cases = {
      {"empty body", Mode::End, "", ""},
      {"cr lf then unterminated", Mode::File, "a\r\nb", Gray("a") + Gray("b")},
      {"exact bytes of a cr lf line", Mode::File, "a\x0d\x0a" "b",
       "\x1b[37ma\x1b[0m\x0a\x1b[37mb\x1b[0m\x0a"},
      {"empty line in begin", Mode::Begin, "\n", "\x1b[34m\x1b[0m\n"},
      {"empty line in end", Mode::End, "\n", "\n"},
      {"empty lines after cr lf", Mode::Begin, "a\r\n\n\r\n", Blue("a") + Blue("") + Blue("")},
      {"only one cr goes", Mode::File, "a\r\r\n", Gray("a\r")},
      {"cr inside a line stays", Mode::File, "a\rb\n", Gray("a\rb")},
      {"lone trailing cr is an empty line", Mode::File, "a\n\r", Gray("a") + Gray("")},
      {"control bytes pass through", Mode::Begin, std::string("\0\x1b[1mx\x7f\n", 8), Blue(std::string("\0\x1b[1mx\x7f", 7))},
      {"failure alone", Mode::End, Failure + "\n", Red(Failure), PrintOutcome::Failed},
      {"failure with cr", Mode::End, Failure + "\r\n", Red(Failure), PrintOutcome::Failed},
      {"failure unterminated", Mode::End, Failure, Red(Failure), PrintOutcome::Failed},
      {"failure cut one byte short is plain", Mode::End, Failure.substr(0, 25) + "\n", Plain(Failure.substr(0, 25))},
      {"failure with text stops the stream", Mode::End, "a\n" + Failure + ": no disk\nb\n" + Success + "\n",
       Plain("a") + Red(Failure + ": no disk"), PrintOutcome::Failed},
      {"leading blank is plain", Mode::End, " " + Failure + "\n", Plain(" " + Failure)},
      {"failure inside a line is plain", Mode::End, "note: " + Failure + "\n", Plain("note: " + Failure)},
      {"success inside a line is plain", Mode::End, "note: " + Success + "\n", Plain("note: " + Success)},
      {"other case is plain", Mode::End, "[DIVO] Provisioning failed\n", Plain("[DIVO] Provisioning failed")},
      {"success then lines", Mode::End, Success + " in 3s\nafter\n", Green(Success + " in 3s") + Plain("after"),
       PrintOutcome::Ended, true},
      {"success cut short is plain", Mode::End, Success.substr(0, 28) + "\n", Plain(Success.substr(0, 28))},
      {"success then failure", Mode::End, Success + "\n" + Failure + "\n", Green(Success) + Red(Failure),
       PrintOutcome::Failed, true},
      {"no verdict", Mode::End, "a\nb\n", Plain("a") + Plain("b")},
      {"verdicts mean nothing in begin", Mode::Begin, Failure + "\n" + Success + "\n", Blue(Failure) + Blue(Success)},
      {"verdicts mean nothing in file", Mode::File, Failure + "\n", Gray(Failure)},
  };
  return cases;
}

// Every case, with the body cut at every point: a reader that mishandles a
// CR or LF arriving alone, or a line split across reads, shows up here.
TEST(ProgressPrinterTest, EveryCaseAtEverySplit) {
  for (const Case& c : Cases()) {
    // Both ends are included: a cut at 0 or at the body's size leaves one piece empty, which gives
    // the unsplit body. For "a\r\nb" the cut at 2 makes the reads "a\r" and "\nb", so the printer
    // must hold the CR back until it knows what follows.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      ScriptedStream stream({c.body.substr(0, cut), c.body.substr(cut)}, ReadOutcome::Ended());
      Printed printed = PrintThrough(c.mode, stream);
      EXPECT_EQ(printed.out, c.out) << c.name << " cut at " << cut;
      EXPECT_EQ(printed.outcome.kind, c.kind) << c.name << " cut at " << cut;
      EXPECT_EQ(printed.outcome.sawSuccess, c.sawSuccess) << c.name << " cut at " << cut;
    }
  }
}

TEST(ProgressPrinterTest, EveryCaseOneByteAtATime) {
  for (const Case& c : Cases()) {
    std::vector<std::string> bytes;
    // Builds a string of one character, which keeps a NUL byte as a byte of the body. An empty
    // body gives no pieces at all, so its first read is already the end.
    for (char b : c.body) bytes.emplace_back(1, b);
    ScriptedStream stream(bytes, ReadOutcome::Ended());
    Printed printed = PrintThrough(c.mode, stream);
    EXPECT_EQ(printed.out, c.out) << c.name;
    EXPECT_EQ(printed.outcome.kind, c.kind) << c.name;
  }
}

// The verdict fills the first piece exactly, so the second one can only be touched by a further
// read. The stream is then not drained, and its end was never asked for.
TEST(ProgressPrinterTest, FailureVerdictReadsNothingMore) {
  ScriptedStream stream({Failure + "\n", "more\n"}, ReadOutcome::Ended());
  Printed printed = PrintThrough(Mode::End, stream);
  EXPECT_EQ(printed.outcome.kind, PrintOutcome::Failed);
  EXPECT_FALSE(stream.Drained());
  EXPECT_EQ(stream.readsAfterEnd, 0);
}

// A broken stream still closes the line at hand: "par" and "t" arrive in separate reads and come
// out as the line "part", although no line feed followed. The error's text is passed on as the
// reason.
TEST(ProgressPrinterTest, BrokenStreamPrintsThePartialLineAndSaysWhy) {
  ScriptedStream stream({"whole\npar", "t"}, ReadOutcome::Failed("connection reset"));
  Printed printed = PrintThrough(Mode::End, stream);
  EXPECT_EQ(printed.out, Plain("whole") + Plain("part"));
  EXPECT_EQ(printed.outcome.kind, PrintOutcome::BrokeOff);
  EXPECT_EQ(printed.outcome.reason, "connection reset");
}

// The verdict has no line feed and is complete only once the error closes the line. It is still
// recognised then, and Failed takes precedence over BrokeOff.
TEST(ProgressPrinterTest, BrokenStreamCanStillCarryTheFailureVerdict) {
  ScriptedStream stream({Failure.substr(0, 10), Failure.substr(10)}, ReadOutcome::Failed("connection reset"));
  Printed printed = PrintThrough(Mode::End, stream);
  EXPECT_EQ(printed.out, Red(Failure));
  EXPECT_EQ(printed.outcome.kind, PrintOutcome::Failed);
}

// Running out of memory is no end of the stream: the read's std::bad_alloc
// goes on to the caller, and what came after the last line feed is no line
// yet, and is not printed, whatever it begins with.
TEST(ProgressPrinterTest, RunningOutOfMemoryPrintsOnlyWholeLines) {
  struct OutOfMemoryCase {
    const char* name;
    Mode mode;
    std::vector<std::string> pieces;
    std::string out;
  };
  for (const OutOfMemoryCase& c : std::vector<OutOfMemoryCase>{
           {"whole lines", Mode::Begin, {"one\n", "two\n"}, Blue("one") + Blue("two")},
           {"a line cut short", Mode::File, {"whole\npar", "t"}, Gray("whole")},
           {"a failure verdict cut short", Mode::End, {"whole\n" + Failure + ": di"}, Plain("whole")},
           {"nothing whole", Mode::End, {"con"}, ""},
       }) {
    ScriptedStream stream(c.pieces, ReadOutcome::Ended());
    stream.runsOutOfMemory = true;
    int sink = ::memfd_create("printer-sink", MFD_CLOEXEC);
    ProgressPrinter printer(c.mode, sink);
    EXPECT_THROW(printer.PrintLines(stream), std::bad_alloc) << c.name;
    EXPECT_EQ(SinkText(sink), c.out) << c.name;
  }
}

struct LimitCase {
  const char* name;
  std::string body;
  std::string out;
  PrintOutcome::Kind kind;
};

TEST(ProgressPrinterTest, LineLimit) {
  // The limit counts the line end as well: 65535 bytes and a LF make 65536 and fit, and so do
  // 65534 bytes with CR and LF. 65535 bytes with CR and LF make 65537 and are refused. Lines
  // before the one that is too long are printed, but nothing of that line or after it.
  const std::string longest(MaxLineSize - 1, 'x');
  const std::string tooLong(MaxLineSize, 'y');
  for (const LimitCase& c : std::vector<LimitCase>{
           {"65535 bytes and lf", "a\n" + longest + "\nb\n", Gray("a") + Gray(longest) + Gray("b"), PrintOutcome::Ended},
           {"65534 bytes, cr, lf", longest.substr(1) + "\r\n", Gray(longest.substr(1)), PrintOutcome::Ended},
           {"65535 bytes unterminated", longest, Gray(longest), PrintOutcome::Ended},
           {"65536 bytes and lf", "a\n" + tooLong + "\nb\n", Gray("a"), PrintOutcome::LineTooLong},
           {"65535 bytes and cr lf", longest + "\r\nb\n", "", PrintOutcome::LineTooLong},
           {"long line after many short", std::string(3000, '\n') + tooLong + "\n", [] {
              // The 3000 empty lines put the start of the long line well inside the body, so the
              // limit has to be measured from the line's own start and not from what was received
              // in all.
              std::string s;
              for (int i = 0; i < 3000; ++i) s += Gray("");
              return s;
            }(),
            PrintOutcome::LineTooLong},
       }) {
    // 1000 makes the long lines grow over many reads, 65536 is the limit itself, and 70000 offers
    // each of these bodies as a single piece.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}, std::size_t{70000}}) {
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < c.body.size(); at += piece) pieces.push_back(c.body.substr(at, piece));
      ScriptedStream stream(pieces, ReadOutcome::Ended());
      Printed printed = PrintThrough(Mode::File, stream);
      // Comparing inside EXPECT_TRUE keeps strings of 64 KiB and more out of a failure message.
      EXPECT_TRUE(printed.out == c.out) << c.name << " in pieces of " << piece;
      EXPECT_EQ(printed.outcome.kind, c.kind) << c.name << " in pieces of " << piece;
    }
  }
}

// Lines that straddle the buffer's end many times over come out intact.
TEST(ProgressPrinterTest, ManyLinesOfEverySizeSurviveBufferReuse) {
  std::string body, out;
  for (std::size_t n = 0; n < 3000; ++n) {
    std::string line(n * 7 % 9000, static_cast<char>('a' + n % 26));
    body += line + "\n";
    out += Gray(line);
  }
  std::vector<std::string> pieces;
  // Piece sizes go 1, 4, 13, 40, 121 and so on, and stay between 1 and 20011, so the loop moves on
  // each time. The order in the last clause matters: at has to advance by the step just used
  // before step takes its next value.
  for (std::size_t at = 0, step = 1; at < body.size(); at += step, step = step * 3 % 20011 + 1) {
    pieces.push_back(body.substr(at, step));
  }
  ScriptedStream stream(pieces, ReadOutcome::Ended());
  Printed printed = PrintThrough(Mode::File, stream);
  EXPECT_TRUE(printed.out == out);
  EXPECT_EQ(printed.outcome.kind, PrintOutcome::Ended);
}

std::vector<std::string> InPiecesOf(const std::string& body, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += size) pieces.push_back(body.substr(at, size));
  return pieces;
}

// However a line is split between reads, the search for its line feed goes
// on from where the last one stopped: a byte is searched in vain at most
// once, and a long line in small pieces costs no more than in one.
TEST(ProgressPrinterTest, EachByteIsSearchedForALineFeedAtMostOnce) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t piece;
  };
  std::string lines40k, shortLines;
  for (int i = 0; i < 5; ++i) lines40k += std::string(40000, 'a') + "\n";
  for (int i = 0; i < 20000; ++i) shortLines += "step " + std::to_string(i) + "\n";
  for (const Case& c : std::vector<Case>{
           {"the longest line, a byte a read", std::string(MaxLineSize - 1, 'x') + "\n", 1},
           {"40,000-byte lines, 7 bytes a read, moved to the buffer's front", lines40k, 7},
           {"short lines, 3 bytes a read", shortLines, 3},
       }) {
    ScriptedStream stream(InPiecesOf(c.body, c.piece), ReadOutcome::Ended());
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ProgressPrinter printer(Mode::File, sink);
    EXPECT_EQ(printer.PrintLines(stream).kind, PrintOutcome::Ended) << c.name;
    ::close(sink);
    EXPECT_GT(printer.BytesSearchedInVain(), 0u) << c.name;
    EXPECT_LE(printer.BytesSearchedInVain(), c.body.size()) << c.name;
  }
}

// Reads stay large: each is offered half the buffer at least, or all the
// room that the part of a line at hand leaves, when that is less.
TEST(ProgressPrinterTest, ReadsAreOfferedHalfTheBufferUnlessAPartLineFillsIt) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lineSizes;
  };
  for (const Case& c : std::vector<Case>{
           {"40,000-byte lines", std::vector<std::size_t>(6, 40000)},
           {"20,000-byte lines", std::vector<std::size_t>(12, 20000)},
           {"the longest line after short ones", {10, 100, 1000, MaxLineSize - 1, 5, MaxLineSize - 1, 30000}},
           {"lines of every size", [] {
              std::vector<std::size_t> sizes;
              for (std::size_t n = 0; n < 300; ++n) sizes.push_back(n * 7919 % 50000);
              return sizes;
            }()},
       }) {
    std::string body;
    for (std::size_t size : c.lineSizes) body += std::string(size, 'x') + "\n";
    // Pieces that fill the buffer, and pieces that leave part of it empty.
    for (std::size_t piece : {body.size(), std::size_t{30000}, std::size_t{4096}}) {
      ScriptedStream stream(InPiecesOf(body, piece), ReadOutcome::Ended());
      int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      EXPECT_EQ(ProgressPrinter(Mode::File, sink).PrintLines(stream).kind, PrintOutcome::Ended) << c.name;
      ::close(sink);
      for (auto [handedOut, room] : stream.offered) {
        std::size_t lastLineFeed = handedOut == 0 ? std::string::npos : body.rfind('\n', handedOut - 1);
        std::size_t partLine = lastLineFeed == std::string::npos ? handedOut : handedOut - lastLineFeed - 1;
        EXPECT_GE(room, std::min(MaxLineSize / 2, MaxLineSize - partLine))
            << c.name << ", pieces of " << piece << ": the read after byte " << handedOut << ", with " << partLine
            << " bytes of a line at hand";
      }
    }
  }
}

// A sink that keeps the boundaries of the writes made to it: each write to
// fd() arrives as one message of a SOCK_SEQPACKET pair.
class MessageSink {
 public:
  MessageSink() {
    // Without a socket pair both descriptors are -1; recv then fails at once and the thread ends,
    // so a test fails on missing messages and does not hang.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
    // Started in the body and not in the initialiser list, because the thread uses the mutex, the
    // condition variable and the message list, which are declared after reader_ and would not be
    // constructed yet.
    reader_ = std::thread([this] { Collect(); });
  }
  // A thread that is still joinable when it is destroyed ends the program, so the reader is joined
  // here if the test has not called Finish itself.
  ~MessageSink() { Finish(); }

  // The descriptor stays owned by the sink, which closes it in Finish; nothing may be written to
  // it after that.
  int fd() const { return fds_[0]; }

  // Waits until the messages hold size bytes in all.
  bool WaitForBytes(std::size_t size) {
    std::unique_lock lock(mutex_);
    // Gives up after five seconds and returns false, so a printer that holds a line back fails the
    // test and does not block it for good.
    return grew_.wait_for(lock, 5s, [&] { return bytes_ >= size; });
  }

  // Ends the writing side and returns every message.
  std::vector<std::string> Finish() {
    // Only the first call finds a thread to join, so Finish may be called again, as the destructor
    // does. After the shutdown recv still delivers the queued messages and then returns 0, so the
    // join waits for the last of them. The descriptors are closed only once the thread has stopped
    // using them.
    if (reader_.joinable()) {
      ::shutdown(fds_[0], SHUT_WR);
      reader_.join();
      ::close(fds_[0]);
      ::close(fds_[1]);
    }
    // Needs no lock, since the only other thread that touches the messages has been joined.
    return messages_;
  }

 private:
  void Collect() {
    // recv cuts off whatever part of a message does not fit, so this must exceed the largest
    // write. The lines sent through the sink here stay below 8000 bytes, far under these 131072.
    std::vector<char> message(1 << 17);
    while (true) {
      ssize_t n = ::recv(fds_[1], message.data(), message.size(), 0);
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      messages_.emplace_back(message.data(), static_cast<std::size_t>(n));
      bytes_ += static_cast<std::size_t>(n);
      grew_.notify_all();
    }
  }

  int fds_[2];
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<std::string> messages_;
  std::size_t bytes_ = 0;
};

std::string Joined(const std::vector<std::string>& messages) {
  std::string all;
  for (const std::string& m : messages) all += m;
  return all;
}

// What a body's complete lines print as in File mode, and how many of those
// bytes are due once a given number of body bytes has been handed out.
struct GrayLines {
  // A tail without a line feed is left out. For "ab\nc\n" the lines print as 12 and 11 bytes, so
  // lineEnds holds {3, 12} and {5, 23}, and DueAfter(4) gives 12.
  explicit GrayLines(std::string_view body) {
    std::size_t start = 0;
    for (std::size_t lf; (lf = body.find('\n', start)) != std::string_view::npos; start = lf + 1) {
      out += Gray(body.substr(start, lf - start));
      lineEnds.push_back({lf + 1, out.size()});
    }
  }
  // Moves forward only: next and due keep their place between calls, so handedOut must not go down
  // from one call to the next, and a second run over the body needs a new object.
  std::size_t DueAfter(std::size_t handedOut) {
    while (next < lineEnds.size() && lineEnds[next].first <= handedOut) due = lineEnds[next++].second;
    return due;
  }
  std::string out;
  std::vector<std::pair<std::size_t, std::size_t>> lineEnds;  // body bytes, printed bytes
  std::size_t next = 0;
  std::size_t due = 0;
};

// Writes hold whole lines only; a write holds more than one line only within
// PIPE_BUF (4096 bytes); and before each read every complete line at hand has
// been written.
TEST(ProgressPrinterTest, WritesHoldWholeLinesAndSeveralOnlyWithinPipeBuf) {
  std::string body;
  for (std::size_t n = 0; n < 4000; ++n) {
    // A few long lines of 3000 to 7999 bytes, some empty ones, and otherwise 20 to 89 bytes.
    // Colours and line feed add 10 bytes, so lines longer than 4086 exceed PIPE_BUF and have to go
    // alone, while the short ones can be gathered.
    std::size_t length = n % 97 == 0 ? 3000 + n % 5000 : n % 13 == 0 ? 0 : 20 + n % 70;
    body += std::string(length, static_cast<char>('a' + n % 26)) + "\n";
  }
  for (std::size_t piece : {std::size_t{1}, std::size_t{777}, std::size_t{5000}, std::size_t{65536}}) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size(); at += piece) pieces.push_back(body.substr(at, piece));
    ScriptedStream stream(pieces, ReadOutcome::Ended());
    MessageSink sink;
    GrayLines printed(body);
    // Runs on the printer's own thread from inside Read, when the bytes of all earlier reads have
    // been dealt with. The wait is needed because the sink's thread may receive a write a little
    // after it was made.
    stream.beforeRead = [&](std::size_t handedOut) {
      EXPECT_TRUE(sink.WaitForBytes(printed.DueAfter(handedOut)))
          << "pieces of " << piece << ": lines held back at byte " << handedOut;
    };
    ProgressPrinter printer(Mode::File, sink.fd());
    EXPECT_EQ(printer.PrintLines(stream).kind, PrintOutcome::Ended);
    std::vector<std::string> messages = sink.Finish();
    EXPECT_TRUE(Joined(messages) == printed.out) << "pieces of " << piece;
    std::size_t shared = 0;
    for (const std::string& m : messages) {
      ASSERT_TRUE(m.ends_with('\n')) << "pieces of " << piece << ": a write ends inside a line";
      // The body has line feeds only at line ends, so their number is the number of lines in the
      // write.
      std::size_t lines = static_cast<std::size_t>(std::count(m.begin(), m.end(), '\n'));
      if (lines > 1) {
        EXPECT_LE(m.size(), 4096u) << "pieces of " << piece << ": " << lines << " lines in one write";
        ++shared;
      }
    }
    // With one byte per read at most one line is complete at a time, so nothing can be shared.
    // With larger pieces some lines must share a write; a printer that wrote each line alone would
    // pass the checks above but fail here.
    if (piece > 1) {
      EXPECT_GT(shared, 0u) << "pieces of " << piece << ": every line went out alone";
    }
  }
}

// Lines share a write while the write, colour escapes and line feeds
// included, holds at most 4096 bytes. In File mode a line of n bytes is
// written as 5 + n + 4 + 1 bytes; in End mode a plain line as n + 1.
TEST(ProgressPrinterTest, LinesShareAWriteUpToExactly4096Bytes) {
  struct Case {
    const char* name;
    Mode mode;
    std::vector<std::size_t> lineSizes;
    std::vector<std::size_t> writeSizes;
  };
  // Two gray lines of 2038 bytes take 2048 each, 4096 together, and share one write; one byte more
  // makes 4097 and splits them. A single line above the limit is still written whole, as the 4097
  // bytes for a line of 4087 show.
  for (const Case& c : std::vector<Case>{
           {"two gray lines of 4096 bytes in all", Mode::File, {2038, 2038}, {4096}},
           {"two gray lines of 4097 bytes in all", Mode::File, {2038, 2039}, {2048, 2049}},
           {"two plain lines of 4096 bytes in all", Mode::End, {2047, 2047}, {4096}},
           {"two plain lines of 4097 bytes in all", Mode::End, {2047, 2048}, {2048, 2049}},
           {"a third line after 4096 bytes", Mode::End, {2047, 2047, 0}, {4096, 1}},
           {"one gray line of 4096 bytes", Mode::File, {4086, 0}, {4096, 10}},
           {"one gray line of 4097 bytes", Mode::File, {4087, 0}, {4097, 10}},
       }) {
    std::string body;
    for (std::size_t size : c.lineSizes) body += std::string(size, 'x') + "\n";
    // The body is one piece because lines that arrive in separate reads would be written
    // separately whatever their size.
    ScriptedStream stream({body}, ReadOutcome::Ended());
    MessageSink sink;
    ProgressPrinter printer(c.mode, sink.fd());
    EXPECT_EQ(printer.PrintLines(stream).kind, PrintOutcome::Ended) << c.name;
    std::vector<std::size_t> writeSizes;
    for (const std::string& m : sink.Finish()) writeSizes.push_back(m.size());
    EXPECT_EQ(writeSizes, c.writeSizes) << c.name;
  }
}

// The failure verdict's line is the last thing written, also when more lines
// came with it in the same read.
TEST(ProgressPrinterTest, FailureVerdictEndsTheWrites) {
  std::string before, printed;
  // These lines come to 2590 bytes, so the verdict's line may share a write with them. That is why
  // only the end of the last message is compared below, while the joined text shows that nothing
  // follows the verdict.
  for (int i = 0; i < 300; ++i) {
    before += "step " + std::to_string(i) + "\n";
    printed += Plain("step " + std::to_string(i));
  }
  ScriptedStream stream({before + Failure + ": disk full\nafter\n" + Success + "\n"}, ReadOutcome::Ended());
  MessageSink sink;
  ProgressPrinter printer(Mode::End, sink.fd());
  EXPECT_EQ(printer.PrintLines(stream).kind, PrintOutcome::Failed);
  std::vector<std::string> messages = sink.Finish();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.back().ends_with(Red(Failure + ": disk full")));
  EXPECT_TRUE(Joined(messages) == printed + Red(Failure + ": disk full"));
}

// A line that arrives alone goes out in a write of its own before the
// printer reads again.
TEST(ProgressPrinterTest, LoneLineIsWrittenBeforeTheNextRead) {
  ScriptedStream stream({"first\n", "second\n"}, ReadOutcome::Ended());
  MessageSink sink;
  int reads = 0;
  stream.beforeRead = [&](std::size_t) {
    // The second read is the first moment at which "first" must be out; at the first read nothing
    // has been received yet.
    if (++reads == 2) {
      EXPECT_TRUE(sink.WaitForBytes(Blue("first").size()));
    }
  };
  ProgressPrinter printer(Mode::Begin, sink.fd());
  printer.PrintLines(stream);
  EXPECT_EQ(sink.Finish(), (std::vector<std::string>{Blue("first"), Blue("second")}));
}

// Each write the printer makes, as a SinkWriter that watches it: its bytes,
// and whether SIGTERM (held_signals_test.cpp tests the rest of the set) was
// held while it was made. When signalDuring names a write, SIGTERM is sent
// to the process as that write starts, before any of its bytes are out.
struct SeenWrite {
  std::string bytes;
  bool held;
};
std::vector<SeenWrite> seenWrites;
std::size_t signalDuring = 0;

void WatchedWrite(int fd, std::initializer_list<std::string_view> pieces) {
  sigset_t now;
  ::sigprocmask(SIG_BLOCK, nullptr, &now);
  std::string bytes;
  for (std::string_view piece : pieces) bytes += piece;
  seenWrites.push_back({bytes, sigismember(&now, SIGTERM) == 1});
  if (seenWrites.size() == signalDuring) ::kill(::getpid(), SIGTERM);
  WriteAll(fd, pieces);
}

// A body that takes each kind of write the printer makes: lines batched
// until the next would pass 4096 bytes, the rest of a read's lines, a line
// too long to share a write, and the last line, with no line feed, at the
// end of the answer. In End mode the failure verdict's write is the last.
struct WritesCase {
  const char* name;
  Mode mode;
  std::string body;
};

const std::vector<WritesCase>& EveryKindOfWrite() {
  static const std::vector<WritesCase> cases = [] {
    std::string steps;
    for (int i = 0; i < 1000; ++i) steps += "step " + std::to_string(i) + "\n";
    return std::vector<WritesCase>{
        {"file mode", Mode::File, steps + std::string(5000, 'l') + "\nshort\n" + std::string(59999, 'z')},
        {"end mode, failure verdict", Mode::End, steps + Failure + ": disk full\nnever\n"},
    };
  }();
  return cases;
}

// Reads whatever comes out of fd until its writers are gone.
class Drain {
 public:
  explicit Drain(int fd)
      : reader_([fd] {
          char chunk[65536];
          while (::read(fd, chunk, sizeof chunk) > 0) {
          }
          ::close(fd);
        }) {}
  ~Drain() { reader_.join(); }

 private:
  std::thread reader_;
};

// Only into a regular file are the signals held, and there around every
// write; into a pipe, a socket or a device they are never held, since such a
// write may wait for a reader without end.
TEST(ProgressPrinterTest, HoldsTheEndingSignalsForEachWriteIntoARegularFileOnly) {
  struct Sink {
    const char* name;
    bool regular;
    std::function<int()> open;  // the descriptor the printer writes to
  };
  std::vector<std::unique_ptr<Drain>> drains;
  std::vector<std::unique_ptr<MessageSink>> sockets;
  const std::vector<Sink> sinks = {
      {"memory file", true, [] { return ::memfd_create("printer-sink", MFD_CLOEXEC); }},
      {"file on disk", true,
       [] {
         char path[] = "/tmp/printer-sink-XXXXXX";
         int fd = ::mkstemp(path);
         ::unlink(path);
         return fd;
       }},
      {"pipe", false,
       [&] {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
         drains.push_back(std::make_unique<Drain>(ends[0]));
         return ends[1];
       }},
      {"socket", false,
       [&] {
         sockets.push_back(std::make_unique<MessageSink>());
         return ::fcntl(sockets.back()->fd(), F_DUPFD_CLOEXEC, 0);
       }},
      {"/dev/null", false, [] { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }},
  };
  for (const Sink& sink : sinks) {
    for (const WritesCase& c : EveryKindOfWrite()) {
      SCOPED_TRACE(std::string(sink.name) + ", " + c.name);
      seenWrites.clear();
      int fd = sink.open();
      ASSERT_GE(fd, 0);
      ScriptedStream stream({c.body}, ReadOutcome::Ended());
      ProgressPrinter printer(c.mode, fd, WatchedWrite);
      printer.PrintLines(stream);
      ::close(fd);
      ASSERT_GE(seenWrites.size(), 3u);
      for (std::size_t i = 0; i < seenWrites.size(); ++i) {
        EXPECT_EQ(seenWrites[i].held, sink.regular) << "write " << i + 1 << " of " << seenWrites.size();
      }
      sigset_t now;
      ::sigprocmask(SIG_BLOCK, nullptr, &now);
      EXPECT_FALSE(sigismember(&now, SIGTERM)) << "still held after the last write";
    }
  }
  sockets.clear();
  drains.clear();
}

// SIGTERM comes as write n starts, into a file: write n is done whole, and
// the signal then ends the process before write n + 1 starts.
TEST(ProgressPrinterTest, ASignalThatComesDuringAWriteEndsThePrinterBeforeTheNext) {
  for (const WritesCase& c : EveryKindOfWrite()) {
    seenWrites.clear();
    {
      ScriptedStream stream({c.body}, ReadOutcome::Ended());
      int sink = ::memfd_create("printer-sink", MFD_CLOEXEC);
      ProgressPrinter(c.mode, sink, WatchedWrite).PrintLines(stream);
      ::close(sink);
    }
    const std::vector<SeenWrite> writes = seenWrites;
    for (std::size_t n = 1; n <= writes.size(); ++n) {
      SCOPED_TRACE(std::string(c.name) + ", SIGTERM during write " + std::to_string(n) + " of " +
                   std::to_string(writes.size()));
      int sink = ::memfd_create("printer-sink", MFD_CLOEXEC);
      pid_t pid = ::fork();
      if (pid == 0) {
        seenWrites.clear();
        signalDuring = n;
        ScriptedStream stream({c.body}, ReadOutcome::Ended());
        ProgressPrinter(c.mode, sink, WatchedWrite).PrintLines(stream);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
      std::string expected;
      for (std::size_t i = 0; i < n; ++i) expected += writes[i].bytes;
      std::string written(expected.size() + 1, '\0');
      ssize_t got = ::pread(sink, written.data(), written.size(), 0);
      written.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      ::close(sink);
      EXPECT_EQ(written.size(), expected.size());
      EXPECT_TRUE(written == expected) << "the file holds other bytes than the first writes";
    }
  }
}

}  // namespace
