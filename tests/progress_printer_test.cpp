#include "client/progress_printer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Hands out a body in the given pieces, then the end or an error.
class ScriptedStream : public ByteSource {
 public:
  ScriptedStream(std::vector<std::string> pieces, bool breaksOff)
      : pieces_(std::move(pieces)), breaksOff_(breaksOff) {}

  ReadOutcome Read(std::span<char> buffer) override {
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) {
      ++readsAfterEnd;
      return breaksOff_ ? ReadOutcome::Failed("connection reset") : ReadOutcome::Ended();
    }
    std::string& piece = pieces_[next_];
    std::size_t n = std::min(buffer.size(), piece.size());
    piece.copy(buffer.data(), n);
    piece.erase(0, n);
    return ReadOutcome::Bytes(n);
  }

  bool Drained() const { return next_ == pieces_.size() || (next_ + 1 == pieces_.size() && pieces_[next_].empty()); }
  int readsAfterEnd = 0;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool breaksOff_;
};

struct Printed {
  std::string out;
  PrintOutcome outcome;
};

Printed PrintThrough(Mode mode, ScriptedStream& stream) {
  int sink = ::memfd_create("printer-sink", MFD_CLOEXEC);
  ProgressPrinter printer(mode, sink);
  Printed result{{}, printer.PrintLines(stream)};
  ::lseek(sink, 0, SEEK_SET);
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(sink, chunk, sizeof(chunk))) > 0) result.out.append(chunk, static_cast<std::size_t>(n));
  ::close(sink);
  return result;
}

std::string Blue(std::string_view t) { return "\033[34m" + std::string(t) + "\033[0m\n"; }
std::string Gray(std::string_view t) { return "\033[37m" + std::string(t) + "\033[0m\n"; }
std::string Red(std::string_view t) { return "\033[31m" + std::string(t) + "\033[0m\n"; }
std::string Green(std::string_view t) { return "\033[32m" + std::string(t) + "\033[0m\n"; }
std::string Plain(std::string_view t) { return std::string(t) + "\n"; }

const std::string Failure(FailureVerdict);
const std::string Success(SuccessVerdict);

struct Case {
  const char* name;
  Mode mode;
  std::string body;
  std::string out;
  PrintOutcome::Kind kind = PrintOutcome::Ended;
  bool sawSuccess = false;
};

const std::vector<Case>& Cases() {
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
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      ScriptedStream stream({c.body.substr(0, cut), c.body.substr(cut)}, false);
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
    for (char b : c.body) bytes.emplace_back(1, b);
    ScriptedStream stream(bytes, false);
    Printed printed = PrintThrough(c.mode, stream);
    EXPECT_EQ(printed.out, c.out) << c.name;
    EXPECT_EQ(printed.outcome.kind, c.kind) << c.name;
  }
}

TEST(ProgressPrinterTest, FailureVerdictReadsNothingMore) {
  ScriptedStream stream({Failure + "\n", "more\n"}, false);
  Printed printed = PrintThrough(Mode::End, stream);
  EXPECT_EQ(printed.outcome.kind, PrintOutcome::Failed);
  EXPECT_FALSE(stream.Drained());
  EXPECT_EQ(stream.readsAfterEnd, 0);
}

TEST(ProgressPrinterTest, BrokenStreamPrintsThePartialLineAndSaysWhy) {
  ScriptedStream stream({"whole\npar", "t"}, /*breaksOff=*/true);
  Printed printed = PrintThrough(Mode::End, stream);
  EXPECT_EQ(printed.out, Plain("whole") + Plain("part"));
  EXPECT_EQ(printed.outcome.kind, PrintOutcome::BrokeOff);
  EXPECT_EQ(printed.outcome.reason, "connection reset");
}

TEST(ProgressPrinterTest, BrokenStreamCanStillCarryTheFailureVerdict) {
  ScriptedStream stream({Failure.substr(0, 10), Failure.substr(10)}, /*breaksOff=*/true);
  Printed printed = PrintThrough(Mode::End, stream);
  EXPECT_EQ(printed.out, Red(Failure));
  EXPECT_EQ(printed.outcome.kind, PrintOutcome::Failed);
}

struct LimitCase {
  const char* name;
  std::string body;
  std::string out;
  PrintOutcome::Kind kind;
};

TEST(ProgressPrinterTest, LineLimit) {
  const std::string longest(MaxLineSize - 1, 'x');
  const std::string tooLong(MaxLineSize, 'y');
  for (const LimitCase& c : std::vector<LimitCase>{
           {"65535 bytes and lf", "a\n" + longest + "\nb\n", Gray("a") + Gray(longest) + Gray("b"), PrintOutcome::Ended},
           {"65534 bytes, cr, lf", longest.substr(1) + "\r\n", Gray(longest.substr(1)), PrintOutcome::Ended},
           {"65535 bytes unterminated", longest, Gray(longest), PrintOutcome::Ended},
           {"65536 bytes and lf", "a\n" + tooLong + "\nb\n", Gray("a"), PrintOutcome::LineTooLong},
           {"65535 bytes and cr lf", longest + "\r\nb\n", "", PrintOutcome::LineTooLong},
           {"long line after many short", std::string(3000, '\n') + tooLong + "\n", [] {
              std::string s;
              for (int i = 0; i < 3000; ++i) s += Gray("");
              return s;
            }(),
            PrintOutcome::LineTooLong},
       }) {
    for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}, std::size_t{70000}}) {
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < c.body.size(); at += piece) pieces.push_back(c.body.substr(at, piece));
      ScriptedStream stream(pieces, false);
      Printed printed = PrintThrough(Mode::File, stream);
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
  for (std::size_t at = 0, step = 1; at < body.size(); at += step, step = step * 3 % 20011 + 1) {
    pieces.push_back(body.substr(at, step));
  }
  ScriptedStream stream(pieces, false);
  Printed printed = PrintThrough(Mode::File, stream);
  EXPECT_TRUE(printed.out == out);
  EXPECT_EQ(printed.outcome.kind, PrintOutcome::Ended);
}

}  // namespace
