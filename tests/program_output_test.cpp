// SPDX-License-Identifier: Apache-2.0
// What reaches standard output, when, and the exit status it leads to.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/program_fixture.h"

namespace {

// Runs ezo against a scripted daemon and checks the exact bytes on standard output, when they
// appear and the exit status that follows. Tests that need only the end result hand a whole answer
// to Exchange. Those about timing start an EzoProcess, accept its connection, read the request,
// then send the answer in pieces and wait for output in between. Expected text is built from the
// colour helpers: Gray for a posted file, Blue for begin, and Plain, Green or Red for end, the
// mode in which the two verdict prefixes count.
constexpr char Failure[] = "[divo] Provisioning failed";
constexpr char Success[] = "[divo] Provisioning succeeded";

using OutputTest = DaemonTest;

// One answer body, the bytes it must print and the exit status. The name goes into the message of
// a failed check, since the rows share one test body.
struct VerdictCase {
  const char* name;
  std::string body;
  std::string out;
  int status;
};

// A verdict counts only at the very start of a line and in this exact case; more text may follow
// it. After a success ezo reads on, so a later failure still makes the status 1. A failure ends
// reading at once, so "never" is missing from the expected output.
TEST_F(OutputTest, EndModeVerdictsDecideTheExitStatus) {
  // The prefix is 26 characters long, so substr(0, 25) in the table drops just the final "d": even
  // that near miss has to stay plain.
  const std::string failure = Failure;
  const std::string success = Success;
  for (const VerdictCase& c : std::vector<VerdictCase>{
           {"no verdict", "working\ndone\n", Plain("working") + Plain("done"), 0},
           {"success then more", "a\n" + success + " for x\nb\n", Plain("a") + Green(success + " for x") + Plain("b"), 0},
           {"failure stops reading", "a\r\n" + failure + ": disk\r\nnever\n", Plain("a") + Red(failure + ": disk"), 1},
           {"success then failure", success + "\n" + failure + "\n", Green(success) + Red(failure), 1},
           {"failure without line end", failure, Red(failure), 1},
           {"indented verdict is plain", " " + failure + "\n", Plain(" " + failure), 0},
           {"other case is plain", "[divo] provisioning failed\n", Plain("[divo] provisioning failed"), 0},
           {"cut prefix is plain", failure.substr(0, 25) + "\n", Plain(failure.substr(0, 25)), 0},
           {"empty body", "", "", 0},
       }) {
    EzoRun run = Exchange({.args = {"end", "x"}}, HttpResponse(200, "", c.body));
    EXPECT_EQ(run.exit.code, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

// The failure line comes first on purpose: if it counted here, the status would be 1 and the
// success line after it would not be printed.
TEST_F(OutputTest, VerdictsMeanNothingOutsideEndMode) {
  std::string body = std::string(Failure) + "\n" + Success + "\n";
  EzoRun begin = Exchange({.args = {"begin"}}, HttpResponse(200, "", body));
  EXPECT_EQ(begin.exit.code, 0);
  EXPECT_EQ(begin.out, Blue(Failure) + Blue(Success));
  EzoRun file = Exchange({.args = {job}}, HttpResponse(200, "", body));
  EXPECT_EQ(file.exit.code, 0);
  EXPECT_EQ(file.out, Gray(Failure) + Gray(Success));
}

// The HTTP status does not decide the result by itself: a 500 answer's body is still searched for
// verdicts in end mode.
TEST_F(OutputTest, FailureVerdictInAnErrorAnswerStillFails) {
  EzoRun run = Exchange({.args = {"end"}}, HttpResponse(500, "", std::string(Failure) + "\n"));
  EXPECT_EQ(run.exit.code, 1);
  EXPECT_EQ(run.out, Red(Failure));
}

TEST_F(OutputTest, LinesUpToTheLimitArePrintedWhole) {
  std::string longest(65535, 'x');
  EzoRun fits = Exchange({.args = {job}}, HttpResponse(200, "", "a\n" + longest + "\nb\n"));
  EXPECT_EQ(fits.exit.code, 0);
  // Compared with == inside EXPECT_TRUE so that a mismatch does not dump 65535-character lines
  // into the test log.
  EXPECT_TRUE(fits.out == Gray("a") + Gray(longest) + Gray("b"));

  // 65534 bytes plus the CR make 65535, so the line fits even with its CR counted. The CR itself
  // must not be printed.
  std::string withCR(65534, 'y');
  EzoRun crFits = Exchange({.args = {job}}, HttpResponse(200, "", withCR + "\r\n"));
  EXPECT_TRUE(crFits.out == Gray(withCR));
}

TEST_F(OutputTest, LineOverTheLimitStopsReading) {
  // One byte over the limit. Nothing of this line is printed, nor the "b" after it, yet with a
  // posted file the run still ends with 0 and no message.
  std::string tooLong(65536, 'x');
  EzoRun run = Exchange({.args = {job}}, HttpResponse(200, "", "a\n" + tooLong + "\nb\n"));
  EXPECT_EQ(run.exit.code, 0);
  EXPECT_EQ(run.out, Gray("a"));
  EXPECT_EQ(run.err, "");
}

// A script running `ezo end && deploy` must not go on when the daemon's
// answer broke off, or ezo stopped reading it, before its verdict.
TEST_F(OutputTest, EndModeAnswerBrokenBeforeAVerdictFails) {
  struct Case {
    const char* name;
    std::string answer;
    std::string out;
    int status;
    // Rows that leave this out get the broken-off message. It is compared only for status 2; the
    // other rows must leave standard error empty.
    std::string err = "ezo: the daemon's answer broke off before its verdict: ";
  };
  const std::string success = Success;
  // What counts is whether a verdict was seen before the break. The first 20 characters of the
  // failure prefix also begin the success prefix, so a cut there decides nothing and gives 2; a
  // cut after all 26 is already a failure and gives 1. A complete answer without a verdict gives
  // 0.
  for (const Case& c : std::vector<Case>{
           {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nworking\nhal", Plain("working") + Plain("hal"), 2},
           {"line over the limit", HttpResponse(200, "", "working\n" + std::string(70000, 'x') + "\n"),
            Plain("working"), 2,
            "ezo: stopped reading the daemon's answer before its verdict: a line is longer than 65535 bytes"},
           {"broken after success", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + success + "\nhal",
            Green(success) + Plain("hal"), 0},
           {"broken after a line that only mentions success",
            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nnote: " + success + "\nhal",
            Plain("note: " + success) + Plain("hal"), 2},
           {"cut inside the failure prefix",
            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(Failure).substr(0, 20),
            Plain(std::string(Failure).substr(0, 20)), 2},
           {"cut after the failure prefix", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(Failure),
            Red(Failure), 1},
           {"clean end without verdict", HttpResponse(200, "", "working\n"), Plain("working"), 0},
       }) {
    EzoRun run = Exchange({.args = {"end"}}, c.answer);
    EXPECT_EQ(run.exit.code, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    // Only the start of the first line is compared, which leaves room for a reason after the
    // colon.
    if (c.status == 2) {
      EXPECT_TRUE(FirstLine(run.err).starts_with(c.err)) << c.name << ": " << run.err;
    } else {
      EXPECT_EQ(run.err, "") << c.name;
    }
  }
}

// The same broken answer gives status 2 in end mode; begin has no verdict to wait for, so it ends
// with 0 and stays silent.
TEST_F(OutputTest, BeginModeAnswerBrokenOffEndsWell) {
  EzoRun run = Exchange({.args = {"begin"}}, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nworking\nhal");
  EXPECT_EQ(run.exit.code, 0);
  EXPECT_EQ(run.out, Blue("working") + Blue("hal"));
  EXPECT_EQ(run.err, "");
}

TEST_F(OutputTest, DaemonClosingInTheMiddleOfALinePrintsThePart) {
  EzoProcess ezo({.args = {job}});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ReadRequest().has_value());
  conn->Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nwhole\npart");
  // Waiting here makes sure ezo has handled the first line before the connection closes, so the
  // close falls in the middle of the second.
  ASSERT_TRUE(ezo.WaitForStdout(Gray("whole").size()));
  conn->Close();
  EXPECT_EQ(ezo.Wait().code, 0);
  EXPECT_EQ(ezo.Stdout(), Gray("whole") + Gray("part"));
}

// Each line must reach standard output before the daemon sends the next.
TEST_F(OutputTest, EachLineArrivesBeforeTheNextIsSent) {
  struct Framing {
    const char* name;
    std::string head;
    // A plain function pointer, so the lambdas stored here must not capture anything.
    std::string (*wrap)(std::string_view);
    std::string tail;
  };
  auto same = [](std::string_view s) { return std::string(s); };
  // Content-Length 14 is the sum of the three lines sent below: 4 + 4 + 6 bytes. A change to those
  // lines has to change it too. The last framing gives no length, so only Close ends its body.
  for (const Framing& f : std::vector<Framing>{
           {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n", same, ""},
           {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            [](std::string_view s) { return Chunk(s); }, "0\r\n\r\n"},
           {"until close", "HTTP/1.1 200 OK\r\n\r\n", same, ""},
       }) {
    EzoProcess ezo({.args = {"end"}});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ReadRequest().has_value());
    conn->Send(f.head);
    std::string expected;
    for (std::string line : {"one\n", "two\n", "three\n"}) {
      conn->Send(f.wrap(line));
      // End mode prints an ordinary line without colour, so the expected output equals the bytes
      // sent.
      expected += line;
      EXPECT_TRUE(ezo.WaitForStdout(expected.size())) << f.name << ": waiting for " << line;
      EXPECT_EQ(ezo.Stdout(), expected) << f.name;
    }
    conn->Send(f.tail);
    conn->Close();
    EXPECT_EQ(ezo.Wait().code, 0) << f.name;
  }
}

// A first chunk of 4 bytes ends a line ("1\r\n\n": an empty line), and
// nothing more comes yet: the line is printed all the same.
TEST_F(OutputTest, AShortFirstChunkIsPrintedBeforeMoreArrives) {
  EzoProcess ezo({.args = {"begin"}});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ReadRequest().has_value());
  conn->Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\n");
  EXPECT_TRUE(ezo.WaitForStdout(Blue("").size())) << "the empty line waited for more";
  // The leading CRLF closes the first chunk; it was held back so that the chunk's single data byte
  // was all ezo had.
  conn->Send("\r\n" + Chunk("next\n") + "0\r\n\r\n");
  conn->Close();
  EXPECT_EQ(ezo.Wait().code, 0);
  EXPECT_EQ(ezo.Stdout(), Blue("") + Blue("next"));
}

// After the first chunk, a short read that starts with 0 is chunk data: the
// line it ends is printed before the daemon sends anything more.
TEST_F(OutputTest, AShortReadAfterTheFirstChunkIsPrintedBeforeMoreArrives) {
  struct Case {
    const char* name;
    std::string taken;  // read by ezo on its own, after the head
    std::string ending;  // the next read, which ends the line "ab0"
    std::string rest;
  };
  // In the first row a chunk of 4 holds "ab" and then "0\n"; in the second, two chunks of 2 hold
  // them. Either way the "0" is data, though a last chunk also starts with that digit.
  for (const Case& c : std::vector<Case>{
           {"the first chunk goes on", "4\r\nab", "0\n\r\n", "0\r\n\r\n"},
           {"a later chunk", "2\r\nab\r\n2\r\n", "0\n", "\r\n0\r\n\r\n"},
       }) {
    EzoProcess ezo({.args = {"begin"}});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ReadRequest().has_value());
    // The ending must arrive as a read of its own. If ezo had not yet taken these bytes, both
    // pieces could merge into one read and the case would not be tested.
    ASSERT_TRUE(conn->SendTaken("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.taken)) << c.name;
    conn->Send(c.ending);
    EXPECT_TRUE(ezo.WaitForStdout(Blue("ab0").size())) << c.name << ": the line waited for more";
    conn->Send(c.rest);
    conn->Close();
    EXPECT_EQ(ezo.Wait().code, 0) << c.name;
    EXPECT_EQ(ezo.Stdout(), Blue("ab0")) << c.name;
  }
}

TEST_F(OutputTest, GzipLinesArriveAsTheirBytesDo) {
  EzoProcess ezo({.args = {"end"}});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ReadRequest().has_value());
  conn->Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n");
  GzipPieces gzip;
  std::string expected;
  for (std::string line : {std::string("one\n"), std::string("two\n"), std::string(Success) + "\n"}) {
    conn->Send(Chunk(gzip.Next(line)));
    // Green takes the line without its newline, so that is cut off first.
    expected += line.starts_with("[divo]") ? Green(line.substr(0, line.size() - 1)) : line;
    EXPECT_TRUE(ezo.WaitForStdout(expected.size())) << "waiting for " << line;
  }
  // The closing zero-length chunk is never sent. The status is still 0 because the success verdict
  // came before the break.
  conn->Close();
  EXPECT_EQ(ezo.Wait().code, 0);
  EXPECT_EQ(ezo.Stdout(), expected);
}

TEST_F(OutputTest, StdoutToAFileHoldsTheSameColours) {
  std::string outPath = scratch + "/out.txt";
  // The shell does the redirection, as a user's would.
  std::string command = "exec";
  // The leading exec replaces the shell with ezo, so waitpid below gets ezo's own status. The
  // quotes keep a word with spaces in one piece.
  for (const std::string& word : EzoCommand()) command += " \"" + word + "\"";
  std::string script = WriteFile("run.sh", command + " begin > \"" + outPath + "\"\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", script.c_str(), nullptr);
    ::_exit(127);
  }
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ReadRequest().has_value());
  conn->Send(HttpResponse(200, "", "a\nb\n"));
  conn->Close();
  // The file is read only after the process has ended, when all its output has been written.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string written;
  int fd = ::open(outPath.c_str(), O_RDONLY);
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) written.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(written, Blue("a") + Blue("b"));
}

TEST_F(OutputTest, ClosedPipeOnStdoutEndsByBrokenPipeSignal) {
  EzoRun run = Exchange({.args = {job}, .stdoutTarget = StdoutTarget::ClosedPipe}, HttpResponse(200, "", "a\nb\n"));
  // SIGPIPE keeps its default action here, so the first write to the closed pipe kills ezo and
  // there is no exit code to check.
  EXPECT_FALSE(run.exit.exited);
  EXPECT_EQ(run.exit.signal, SIGPIPE);
}

TEST_F(OutputTest, FailedWritesArePassedOverAndVerdictsStillCount) {
  struct Case {
    StdoutTarget target;
    bool ignoreSigpipe;
  };
  // The closed pipe needs SIGPIPE ignored so that the write returns an error instead of killing
  // ezo. /dev/full fails with ENOSPC and raises no signal.
  for (const Case& c : std::vector<Case>{{StdoutTarget::ClosedPipe, true}, {StdoutTarget::DevFull, false}}) {
    EzoRun plain = Exchange({.args = {"end"}, .stdoutTarget = c.target, .ignoreSigpipe = c.ignoreSigpipe},
                            HttpResponse(200, "", "a\nb\n"));
    EXPECT_TRUE(plain.exit.exited);
    EXPECT_EQ(plain.exit.code, 0);
    // The "a" line makes a write fail before the verdict arrives, so this shows that reading goes
    // on after the error.
    EzoRun failed = Exchange({.args = {"end"}, .stdoutTarget = c.target, .ignoreSigpipe = c.ignoreSigpipe},
                             HttpResponse(200, "", "a\n" + std::string(Failure) + "\n"));
    EXPECT_EQ(failed.exit.code, 1);
  }
}

// A parent may leave standard output non-blocking (the flag belongs to the
// open pipe, which it shares). A full pipe is then a wait, not a failure:
// every line arrives whole with its colour closed, and the verdict counts.
TEST_F(OutputTest, NonBlockingStdoutLosesNoLine) {
  std::string lines, printed;
  // About 2 MB of short lines, far more than a Linux pipe's usual 64 KiB, so the pipe fills many
  // times.
  for (int i = 0; i < 20000; ++i) {
    std::string line = "step " + std::to_string(i) + " " + std::string(90, 's');
    lines += line + "\n";
    printed += Plain(line);
  }
  // A non-blocking pipe write of up to 4096 bytes goes in whole or not at all; a larger one may be
  // taken in part. These lines of 20000 characters bring in that second case.
  for (int i = 0; i < 20; ++i) {
    std::string line = "long " + std::to_string(i) + " " + std::string(20000, 'l');
    lines += line + "\n";
    printed += Plain(line);
  }
  struct Case {
    const char* name;
    std::string verdict;
    int status;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"success", Success, 0, Green(Success)},
           {"failure", Failure, 1, Red(Failure)},
       }) {
    EzoRun run = Exchange({.args = {"end"}, .stdoutTarget = StdoutTarget::NonBlockingSlowPipe},
                          HttpResponse(200, "", lines + c.verdict + "\nafter\n"));
    EXPECT_EQ(run.exit.code, c.status) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    // "after" follows the verdict in both answers, but is printed only on success, since a failure
    // ends reading.
    std::string want = printed + c.out + (c.status == 0 ? Plain("after") : "");
    EXPECT_EQ(run.out.size(), want.size()) << c.name;
    // The strings run to megabytes, so only the offset of the first difference is reported.
    EXPECT_TRUE(run.out == want) << c.name << ": the output differs from byte "
                                 << std::mismatch(want.begin(), want.end(), run.out.begin(), run.out.end()).first -
                                        want.begin();
  }
}

}  // namespace
