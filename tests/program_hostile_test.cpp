// SPDX-License-Identifier: Apache-2.0
// A daemon that misbehaves in every way ezo can meet on its socket. Whatever
// arrives, ezo must end with the status its callers rely on (0, 1 for the
// failure verdict, 2 for an abort or an End-mode answer that broke off before
// its verdict), print only what arrived, keep its memory bounded and never
// hang or die by a signal.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <signal.h>
#include <yaml.h>
#include <zlib.h>

#include "tests/support/program_fixture.h"
#include "tests/support/sanitizer_build.h"

namespace {

constexpr char Failure[] = "[divo] Provisioning failed";
constexpr char Success[] = "[divo] Provisioning succeeded";
constexpr char BrokeOff[] = "ezo: the daemon's answer broke off before its verdict: ";
constexpr char StoppedAtLimit[] =
    "ezo: stopped reading the daemon's answer before its verdict: a line is longer than 65535 bytes";
constexpr char PostFailed[] = "ezo: Post \"http://unix\": ";
// Far above what a run needs (1 to 3 MB; 30 to 50 under the sanitizers), and
// below what holding the 64 MiB of an endless answer would take.
constexpr long MemoryBoundKb = 64 * 1024;

using HostileTest = DaemonTest;

// How a run must end: its status, all of standard output, and the start of
// the first line on standard error ("" when nothing may be written there).
struct Ending {
  int status;
  std::string out;
  std::string err;
};

void ExpectEnding(const EzoRun& run, const Ending& want, const std::string& name) {
  EXPECT_TRUE(run.exit.exited) << name << ": killed by signal " << run.exit.signal;
  EXPECT_EQ(run.exit.code, want.status) << name;
  EXPECT_TRUE(run.out == want.out) << name << ": stdout of " << run.out.size() << " bytes:\n"
                                   << run.out.substr(0, 300);
  if (want.err.empty()) {
    EXPECT_EQ(run.err, "") << name;
  } else {
    EXPECT_TRUE(FirstLine(run.err).starts_with(want.err)) << name << ": stderr " << run.err;
  }
}

void ExpectBoundedMemory(const EzoRun& run, const std::string& name) {
  EXPECT_GT(run.exit.maxRssKb, 0) << name << ": peak memory not measured";
  EXPECT_LT(run.exit.maxRssKb, MemoryBoundKb) << name;
}

struct AnswerCase {
  const char* name;
  std::string answer;
  Ending ending;
};

std::string Head(std::string_view fields) { return "HTTP/1.1 200 OK\r\n" + std::string(fields) + "\r\n"; }
const std::string ChunkedHead = Head("Transfer-Encoding: chunked\r\n");
const std::string GzipHead = Head("Content-Encoding: gzip\r\n");

std::string WithContentLength(std::string_view head, std::string_view body) {
  return std::string(head.substr(0, head.size() - 2)) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Runs ezo while the daemon answers with prefix and then filler without end
// (up to 64 MiB, until ezo stops reading), sent piece by piece: the child's
// peak memory counts the test process's own as it was at the fork, so the
// test keeps no large answer in memory.
EzoRun ExchangeEndless(FakeDaemon& daemon, EzoOptions options, const std::string& prefix, std::string_view filler) {
  EzoProcess ezo(options);
  if (auto conn = daemon.Accept()) {
    EXPECT_TRUE(conn->ReadRequest().has_value());
    std::string piece;
    while (piece.size() < 1 << 20) piece += filler;
    bool open = conn->Send(prefix);
    for (int i = 0; open && i < 64; ++i) open = conn->Send(piece);
    conn->Close();
  } else {
    ADD_FAILURE() << "ezo did not connect";
  }
  ExitResult exit = ezo.Wait();
  return {exit, ezo.Stdout(), ezo.Stderr()};
}

// Waits until the request has arrived without reading it: closing with it
// unread makes the kernel reset the connection instead of ending it.
bool RequestArrived(const DaemonConnection& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// ------------------------------------------------------------- the head

TEST_F(HostileTest, MalformedStatusLineAborts) {
  for (const std::string& line : std::vector<std::string>{"HTTP/1.1 abc OK", "HTTP/1.1 20 OK", "HTTP/1.1 2000 OK", "HTTP/1.1 -20 OK",
                           "HTTP/2 200 OK", "HTTP/1.1  200 OK", "http/1.1 200 OK", "HTTP/1.1 200 O\x01K", "",
                           std::string("HTTP/1.1\0 200 OK", 16), "\xff\xfe\xfd", "HTTP/1.1 200 OK\nContent-Length: 3\n"}) {
    EzoRun run = Exchange({.args = {"end"}}, line + "\r\n\r\nok\n");
    ExpectEnding(run, {2, "", PostFailed}, line);
  }
}

// A head of exactly size bytes, its status line and blank line included,
// framing a body of three bytes.
std::string HeadOfSize(std::size_t size) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n";
  for (int i = 0; head.size() + 2200 < size; ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  // The last field fills what is left: "X-Last: ", its value, CR LF, CR LF.
  return head + "X-Last: " + std::string(size - head.size() - 12, 'q') + "\r\n\r\n";
}

// The link takes heads of up to 1 MiB, and no more, whether the head is many
// fields or one line that never ends.
TEST_F(HostileTest, HeadOverTheLimitAborts) {
  const std::size_t MiB = 1 << 20;
  std::string fields;
  for (int i = 0; fields.size() < MiB - 4096; ++i) fields += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'p') + "\r\n";
  ASSERT_EQ(HeadOfSize(MiB).size(), MiB);
  ASSERT_EQ(HeadOfSize(MiB + 1).size(), MiB + 1);
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"head just under 1 MiB", WithContentLength(Head(fields), "ok\n"), {0, Gray("ok"), ""}},
           {"head of exactly 1 MiB", HeadOfSize(MiB) + "ok\n", {0, Gray("ok"), ""}},
           {"head one byte over 1 MiB", HeadOfSize(MiB + 1) + "ok\n", {2, "", PostFailed}},
           {"head over 1 MiB", WithContentLength(Head(fields + "X-Last: " + std::string(8192, 'q') + "\r\n"), "ok\n"),
            {2, "", PostFailed}},
           {"one field value of 64 KiB", WithContentLength(Head("X-Big: " + std::string(64 << 10, 'v') + "\r\n"), "ok\n"),
            {2, "", PostFailed}},
           {"one field name of 64 KiB", WithContentLength(Head(std::string(64 << 10, 'n') + ": v\r\n"), "ok\n"),
            {2, "", PostFailed}},
       }) {
    EzoRun run = Exchange({.args = {job}}, c.answer);
    ExpectEnding(run, c.ending, c.name);
  }
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"one field line that never ends", "HTTP/1.1 200 OK\r\nX-Endless: ", {2, "", PostFailed}},
           {"status line that never ends", "HTTP/1.1 200 ", {2, "", PostFailed}},
           {"fields that never end", "HTTP/1.1 200 OK\r\nX-Many: 1\r\n", {2, "", PostFailed}},
       }) {
    EzoRun run = ExchangeEndless(*daemon, {.args = {job}, .measurePeakMemory = true}, c.answer,
                                 c.answer.ends_with("\n") ? "X: y\r\n" : "e");
    ExpectEnding(run, c.ending, c.name);
    ExpectBoundedMemory(run, c.name);
  }
}

// A head that reaches 1 MiB without its end is refused as soon as its last
// byte is in: ezo waits neither for more nor for the daemon to close, which
// this one never does.
TEST_F(HostileTest, HeadThatReachesTheLimitAbortsAtOnce) {
  const std::string start = "HTTP/1.1 200 OK\r\nX-Long: ";
  const std::string unended = start + std::string((1 << 20) - start.size(), 'v');
  EzoProcess ezo({.args = {"end"}});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ReadRequest().has_value());
  ASSERT_TRUE(conn->Send(unended));
  EzoRun run{ezo.Wait(), ezo.Stdout(), ezo.Stderr()};
  ExpectEnding(run, {2, "", std::string(PostFailed) + "header limit exceeded"}, "head of 1 MiB, no end");
}

// Interim answers are skipped, but only up to a head's worth of them.
TEST_F(HostileTest, FloodOfInterimAnswersAborts) {
  std::string flood;
  while (flood.size() < 4 << 20) flood += "HTTP/1.1 100 Continue\r\n\r\n";
  std::string bigInterim = "HTTP/1.1 102 Processing\r\nX-Pad: " + std::string((1 << 20) + 10, 'p') + "\r\n\r\n";
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"endless 100 Continue", flood + HttpResponse(200, "", "late\n"), {2, "", PostFailed}},
           {"interim head over 1 MiB", bigInterim + HttpResponse(200, "", "late\n"), {2, "", PostFailed}},
           {"interim answer with a body", "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\nhello" +
                HttpResponse(200, "", "late\n"), {2, "", PostFailed}},
           {"a few interim answers", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" +
                HttpResponse(200, "", "late\n"), {0, Gray("late"), ""}},
       }) {
    EzoRun run = Exchange({.args = {job}, .measurePeakMemory = true}, c.answer);
    ExpectEnding(run, c.ending, c.name);
    ExpectBoundedMemory(run, c.name);
  }
}

// A 101 answer is not one of the interim answers that are skipped: it is
// the final answer, and like every 1xx answer it has no body. ezo waits for
// no further head, whether the connection stays open or bytes follow.
TEST_F(HostileTest, SwitchingProtocolsIsTheFinalAnswer) {
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\n";
  struct Case {
    const char* name;
    std::string answer;
    bool close;
  };
  for (const Case& c : std::vector<Case>{
           {"alone, connection left open", switching + "\r\n", false},
           {"after 100 Continue, connection left open", "HTTP/1.1 100 Continue\r\n\r\n" + switching + "\r\n", false},
           {"with a length and bytes, connection left open", switching + "Content-Length: 8\r\n\r\nworking\n", false},
           {"upgrade, bytes, then closed", switching + "Connection: upgrade\r\nUpgrade: x\r\n\r\nworking\n", true},
       }) {
    EzoProcess ezo({.args = {"end"}});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ReadRequest().has_value());
    conn->Send(c.answer);
    if (c.close) conn->Close();
    EzoRun run{ezo.Wait(3s), ezo.Stdout(), ezo.Stderr()};
    ExpectEnding(run, {0, "", ""}, c.name);
  }
}

// ------------------------------------------------------------- the body

// In End mode a body that breaks off before any verdict exits 2, so each
// framing fault shows in the status as well as in the output.
TEST_F(HostileTest, BrokenChunkedFramingEndsTheOutputWhereItBroke) {
  const std::string working = ChunkedHead + Chunk("working\n");
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"cut in a size line", working + "1", {2, Plain("working"), BrokeOff}},
           {"cut in chunk data", working + "10\r\nhal", {2, Plain("working") + Plain("hal"), BrokeOff}},
           {"cut before the last chunk", working, {2, Plain("working"), BrokeOff}},
           {"cut in the trailer", working + "0\r\nX-Trailer: 1\r\n", {2, Plain("working"), BrokeOff}},
           {"not a hex size", working + "zz\r\nx\r\n0\r\n\r\n", {2, Plain("working"), BrokeOff}},
           {"negative size", working + "-1\r\nx\r\n0\r\n\r\n", {2, Plain("working"), BrokeOff}},
           {"size over 64 bits", working + "10000000000000000\r\nx\r\n", {2, Plain("working"), BrokeOff}},
           {"data longer than its size", working + "3\r\nabcdef\r\n0\r\n\r\n", {2, Plain("working") + Plain("abc"), BrokeOff}},
           {"no line end after data", working + "3\r\nabcX0\r\n\r\n", {2, Plain("working") + Plain("abc"), BrokeOff}},
           {"bare LF line ends", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\nworking\n\n0\n\n",
            {2, "", BrokeOff}},
           {"trailer field of 64 KiB", working + "0\r\nX-Big: " + std::string(64 << 10, 't') + "\r\n\r\n",
            {2, Plain("working"), BrokeOff}},
           {"a verdict after the break is never read", working + "zz\r\n" + Chunk(std::string(Failure) + "\n") + "0\r\n\r\n",
            {2, Plain("working"), BrokeOff}},
           {"break after the success verdict", ChunkedHead + Chunk(std::string(Success) + "\n") + "zz\r\n",
            {0, Green(Success), ""}},
       }) {
    ExpectEnding(Exchange({.args = {"end"}}, c.answer), c.ending, c.name);
  }
}

// Chunk extensions and trailers that never end must not fill memory.
TEST_F(HostileTest, EndlessChunkMetadataKeepsMemoryBounded) {
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"endless chunk extension", ChunkedHead + Chunk("working\n") + "5;ext=", {2, Plain("working"), BrokeOff}},
           {"endless trailer", ChunkedHead + Chunk("working\n") + "0\r\nX-Trailer: ", {2, Plain("working"), BrokeOff}},
       }) {
    EzoRun run = ExchangeEndless(*daemon, {.args = {"end"}, .measurePeakMemory = true}, c.answer, "e");
    ExpectEnding(run, c.ending, c.name);
    ExpectBoundedMemory(run, c.name);
  }
}

// "a:" fields, 4 bytes each, then one longer field, so that the text is
// exactly `bytes` long (at least 4).
std::string TinyFields(std::size_t bytes) {
  std::string fields;
  for (; bytes >= 8; bytes -= 4) fields += "a:\r\n";
  return fields + "a:" + std::string(bytes - 4, 'x') + "\r\n";
}

// The most fields a head of 1 MiB can hold, and as many again in a trailer,
// are parsed and dropped: ezo's peak memory stays what any answer takes.
TEST_F(HostileTest, HeadAndTrailerOfTinyFieldsKeepMemorySmall) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer's memory is not ezo's";
  if (EzoLaunched()) GTEST_SKIP() << EmulatorPeakSkip;
  constexpr long AnyAnswerMemoryKb = 8 * 1024;
  const std::size_t MiB = 1 << 20;
  const std::string status = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  const std::string head = status + TinyFields(MiB - status.size() - 2) + "\r\n";
  ASSERT_EQ(head.size(), MiB);
  const std::string body = Chunk("working\n") + Chunk(std::string(Success) + "\n");
  const Ending ending = {0, Plain("working") + Green(Success), ""};
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"1 MiB head of tiny fields", head + body + "0\r\n\r\n", ending},
           {"that head and a 1 MiB trailer of them", head + body + "0\r\n" + TinyFields(MiB - 5) + "\r\n", ending},
       }) {
    EzoRun run = Exchange({.args = {"end"}, .measurePeakMemory = true}, c.answer);
    ExpectEnding(run, c.ending, c.name);
    EXPECT_GT(run.exit.maxRssKb, 0) << c.name << ": peak memory not measured";
    EXPECT_LT(run.exit.maxRssKb, AnyAnswerMemoryKb) << c.name;
  }
}

// Interim answers are skipped up to a head's worth of them in all, 1 MiB,
// and no further.
TEST_F(HostileTest, InterimAnswersAreSkippedUpToTheHeadLimit) {
  const std::size_t MiB = 1 << 20;
  const std::string status = "HTTP/1.1 103 Early Hints\r\n";
  auto interim = [&](std::size_t size) { return status + TinyFields(size - status.size() - 2) + "\r\n"; };
  ASSERT_EQ(interim(1000).size(), 1000u);
  const std::string final = HttpResponse(200, "", "late\n");
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"1 MiB of them", interim(MiB - 1000) + interim(1000) + final, {0, Gray("late"), ""}},
           {"a byte more", interim(MiB - 1000) + interim(1001) + final,
            {2, "", std::string(PostFailed) + "too many interim responses"}},
       }) {
    ExpectEnding(Exchange({.args = {job}}, c.answer), c.ending, c.name);
  }
}

// The link holds at most 1 MiB and 64 KiB of chunk framing that the parser
// has not yet taken: the CRLF after a chunk's data with the next size line,
// or the last chunk with its trailer. Framing of just that size is read,
// however long its extension or its trailer; one byte more breaks the
// answer off.
TEST_F(HostileTest, ChunkFramingIsReadUpToTheLinksLimit) {
  constexpr std::size_t FramingLimit = (1 << 20) + (64 << 10);
  const std::string overLimit = std::string(BrokeOff) + "chunk framing longer than 1 MiB and 64 KiB";
  const std::string working = ChunkedHead + Chunk("working\n");
  // "\r\n" before it, "9;e=", the extension, "\r\n".
  auto sizeLineTaking = [](std::size_t held) { return "9;e=" + std::string(held - 8, 'e') + "\r\n"; };
  // "\r\n" before it, "0\r\n", the trailer, "\r\n".
  auto lastChunkTaking = [](std::size_t held) { return "0\r\n" + TinyFields(held - 7) + "\r\n"; };
  const std::string verdict = Chunk(std::string(Success) + "\n") + "0\r\n\r\n";
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"size line at the limit", working + sizeLineTaking(FramingLimit) + "continue\n\r\n" + verdict,
            {0, Plain("working") + Plain("continue") + Green(Success), ""}},
           {"size line one byte over", working + sizeLineTaking(FramingLimit + 1) + "continue\n\r\n" + verdict,
            {2, Plain("working"), overLimit}},
           {"trailer at the limit", working + lastChunkTaking(FramingLimit), {0, Plain("working"), ""}},
           {"trailer one byte over", working + lastChunkTaking(FramingLimit + 1), {2, Plain("working"), overLimit}},
       }) {
    ExpectEnding(Exchange({.args = {"end"}}, c.answer), c.ending, c.name);
  }
}

// Content-Length frames the body exactly: bytes past it are never read, so a
// verdict smuggled behind the body fools nobody.
TEST_F(HostileTest, ContentLengthFramesTheBodyExactly) {
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"longer than the body", Head("Content-Length: 1000\r\n") + "working\n" + Success, {0, Plain("working") + Green(Success), ""}},
           {"length of 2^32, short body", Head("Content-Length: 4294967296\r\n") + "working\n", {2, Plain("working"), BrokeOff}},
           {"length of 2^32 + 8, body of 8", Head("Content-Length: 4294967304\r\n") + "working\n", {2, Plain("working"), BrokeOff}},
           {"largest length, short body", Head("Content-Length: 18446744073709551615\r\n") + "working\n", {2, Plain("working"), BrokeOff}},
           {"length over 64 bits", Head("Content-Length: 18446744073709551616\r\n") + "working\n", {2, "", PostFailed}},
           {"negative length", Head("Content-Length: -1\r\n") + "working\n", {2, "", PostFailed}},
           {"length and chunked", Head("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + Chunk("working\n") + "0\r\n\r\n",
            {2, "", PostFailed}},
           {"verdict behind the body", Head("Content-Length: 8\r\n") + "working\n" + Failure + "\n", {0, Plain("working"), ""}},
       }) {
    ExpectEnding(Exchange({.args = {"end"}}, c.answer), c.ending, c.name);
  }
}

// ezo asks for no transfer coding, so a daemon may frame its answer with
// chunked alone. Any other codings, in one field or across several, are
// refused before a line is printed: a failure verdict inside a body that
// is not decoded never passes for a clean end, nor inner chunk framing for
// lines.
TEST_F(HostileTest, TransferCodingsOtherThanChunkedAbort) {
  const std::string failed = std::string(Failure) + ": disk full";
  const std::string lines = "working\n" + failed + "\n";
  const std::string gzipChunked = Chunk(Gzip(lines)) + "0\r\n\r\n";
  const std::string chunkedTwice = Chunk(Chunk("working\n") + Chunk(failed + "\n") + "0\r\n\r\n") + "0\r\n\r\n";
  const Ending refused = {2, "", std::string(PostFailed) + "bad Transfer-Encoding"};
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"gzip, chunked", Head("Transfer-Encoding: gzip, chunked\r\n") + gzipChunked, refused},
           {"gzip, chunked in two fields", Head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + gzipChunked,
            refused},
           {"chunked, chunked", Head("Transfer-Encoding: chunked, chunked\r\n") + chunkedTwice, refused},
           {"chunked, chunked in two fields",
            Head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunkedTwice, refused},
           {"identity, chunked", Head("Transfer-Encoding: identity, chunked\r\n") + Chunk(lines) + "0\r\n\r\n", refused},
           {"an unknown coding, chunked", Head("Transfer-Encoding: x-ours, chunked\r\n") + Chunk(lines) + "0\r\n\r\n",
            refused},
           {"gzip alone", Head("Transfer-Encoding: gzip\r\n") + Gzip(lines), refused},
           {"chunked alone", Head("Transfer-Encoding: chunked\r\n") + Chunk(lines) + "0\r\n\r\n",
            {1, Plain("working") + Red(failed), ""}},
       }) {
    ExpectEnding(Exchange({.args = {"end"}}, c.answer), c.ending, c.name);
  }
}

std::string GzipWithTrailerByte(std::string_view data, std::size_t fromEnd) {
  std::string gz = Gzip(data);
  gz[gz.size() - fromEnd] = static_cast<char>(gz[gz.size() - fromEnd] ^ 0x55);
  return gz;
}

TEST_F(HostileTest, BrokenGzipEndsTheOutputWhereItBroke) {
  const std::string working = "working\n";
  const std::string success = std::string(Success) + "\n";
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"wrong checksum", WithContentLength(GzipHead, GzipWithTrailerByte(working, 8)), {2, Plain("working"), BrokeOff}},
           {"wrong length", WithContentLength(GzipHead, GzipWithTrailerByte(working, 1)), {2, Plain("working"), BrokeOff}},
           {"wrong checksum after the success verdict", WithContentLength(GzipHead, GzipWithTrailerByte(success, 8)),
            {0, Green(Success), ""}},
           {"not gzip at all", WithContentLength(GzipHead, working), {2, "", BrokeOff}},
           {"zlib instead of gzip", WithContentLength(GzipHead, std::string("\x78\x9c\x2b\xcf\x2f\xca\x06\x00", 8)), {2, "", BrokeOff}},
           {"garbage after a member", WithContentLength(GzipHead, Gzip(working) + "garbage!"), {2, Plain("working"), BrokeOff}},
           {"cut inside a member", WithContentLength(GzipHead, Gzip(working + success).substr(0, 20)),
            {2, Plain("working") + Plain("["), BrokeOff}},
           {"cut in the trailer", WithContentLength(GzipHead, Gzip(working).substr(0, Gzip(working).size() - 3)),
            {2, Plain("working"), BrokeOff}},
           {"gzip header alone", WithContentLength(GzipHead, Gzip("").substr(0, 10)), {2, "", BrokeOff}},
       }) {
    ExpectEnding(Exchange({.args = {"end"}}, c.answer), c.ending, c.name);
  }
}

// Gzip of `blocks` MiB of 'x' and no line feed, about 1 KB per MiB: each
// fully flushed block of the same input codes to the same bytes.
std::string GzipBomb(int blocks) {
  GzipPieces gzip(Z_BEST_COMPRESSION);
  const std::string mib(1 << 20, 'x');
  std::string bomb = gzip.Next(mib, Z_FULL_FLUSH);
  const std::string block = gzip.Next(mib, Z_FULL_FLUSH);
  bomb.reserve(bomb.size() + block.size() * blocks);
  for (int i = 1; i < blocks; ++i) bomb += block;
  return bomb;
}

// A few KB per MiB that decode to a gigabyte without a line feed: ezo stops
// at the line limit, long before it has taken in much of the bomb.
TEST_F(HostileTest, GzipBombStopsAtTheLineLimit) {
  const std::string bomb = GzipBomb(1024);
  ASSERT_LT(bomb.size(), 4u << 20);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answer;
    Ending ending;
  };
  for (const Case& c : std::vector<Case>{
           {"file, content-length", {job}, WithContentLength(GzipHead, bomb), {0, "", ""}},
           {"end, until close", {"end"}, GzipHead + bomb, {2, "", StoppedAtLimit}},
           {"end, after a line", {"end"}, ChunkedHead.substr(0, ChunkedHead.size() - 2) + "Content-Encoding: gzip\r\n\r\n" +
                Chunk(Gzip("working\n")) + Chunk(bomb), {2, Plain("working"), StoppedAtLimit}},
       }) {
    EzoRun run = Exchange({.args = c.args, .measurePeakMemory = true}, c.answer);
    ExpectEnding(run, c.ending, c.name);
    ExpectBoundedMemory(run, c.name);
  }
}

// The whole answer, head included, one byte per millisecond: each line still
// reaches standard output as soon as its line feed has.
TEST_F(HostileTest, OneBytePerMillisecond) {
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::string> lines;  // each sent byte by byte, then awaited
    std::string tail;
  };
  const std::string success = std::string(Success) + "\n";
  GzipPieces gzip;
  std::vector<std::string> gzipLines = {gzip.Next("working\r\n"), gzip.Next(success)};
  for (const Case& c : std::vector<Case>{
           {"content-length", Head("Content-Length: 39\r\n"), {"working\r\n", success}, ""},
           {"chunked", ChunkedHead, {Chunk("working\r\n"), Chunk(success)}, "0\r\n\r\n"},
           {"gzip", GzipHead, gzipLines, ""},
       }) {
    EzoProcess ezo({.args = {"end"}});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ReadRequest().has_value());
    auto slowly = [&](const std::string& bytes) {
      for (char b : bytes) {
        conn->Send({&b, 1});
        std::this_thread::sleep_for(1ms);
      }
    };
    slowly(c.head);
    slowly(c.lines[0]);
    EXPECT_TRUE(ezo.WaitForStdout(Plain("working").size())) << c.name;
    slowly(c.lines[1]);
    EXPECT_TRUE(ezo.WaitForStdout(Plain("working").size() + Green(Success).size())) << c.name;
    slowly(c.tail);
    conn->Close();
    EzoRun run{ezo.Wait(), ezo.Stdout(), ezo.Stderr()};
    ExpectEnding(run, {0, Plain("working") + Green(Success), ""}, c.name);
  }
}

// A connection that the daemon closes with the request unread is reset: ezo
// reads what came before the reset and ends as after any break.
TEST_F(HostileTest, ResetEndsTheOutputWhereItCame) {
  const std::string body = Head("Content-Length: 1000\r\n");
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"in the head", "HTTP/1.1 200 OK\r\nContent-Len", {2, "", PostFailed}},
           {"in the middle of a line", body + "working\nhal", {2, Plain("working") + Plain("hal"), BrokeOff}},
           {"in a line after the success verdict", body + Success + "\nhal", {0, Green(Success) + Plain("hal"), ""}},
           {"in the failure verdict line", body + Failure + ": di", {1, Red(std::string(Failure) + ": di"), ""}},
           {"in a chunk", ChunkedHead + Chunk("working\n") + "10\r\nhal", {2, Plain("working") + Plain("hal"), BrokeOff}},
           {"in gzip data", GzipHead + Gzip("working\nhalf a line\n").substr(0, 24), {2, Plain("working") + Plain("half "), BrokeOff}},
       }) {
    EzoProcess ezo({.args = {"end"}});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(RequestArrived(*conn));
    conn->Send(c.answer);
    conn->Close();
    EzoRun run{ezo.Wait(), ezo.Stdout(), ezo.Stderr()};
    ExpectEnding(run, c.ending, c.name);
    if (c.ending.status == 2 && c.ending.err == BrokeOff) {
      EXPECT_NE(run.err.find("reset"), std::string::npos) << c.name << ": " << run.err;
    }
  }
}

// ------------------------------------------------------------ redirects

// A loop of redirects, each with a body to drain, stops at the tenth request
// whatever the status; 301 to 303 turn the POST into a GET.
TEST_F(HostileTest, RedirectLoopsStopAtTheTenthRequest) {
  for (int status : {301, 302, 303, 307, 308}) {
    EzoProcess ezo({.args = {"end"}});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    std::vector<std::string> requestLines;
    while (auto request = conn->ReadRequest(1s)) {
      requestLines.push_back(FirstLine(request->head));
      std::string location = requestLines.size() % 2 ? "/a" : "http://unix/b";
      conn->Send("HTTP/1.1 " + std::to_string(status) + " Loop\r\nLocation: " + location +
                 "\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk(std::string(100000, 'b')) + "0\r\n\r\n");
    }
    EzoRun run{ezo.Wait(), ezo.Stdout(), ezo.Stderr()};
    std::string name = "status " + std::to_string(status);
    ExpectEnding(run, {2, "", "ezo: Post \"http://unix/a\": stopped after 10 redirects"}, name);
    ASSERT_EQ(requestLines.size(), 10u) << name;
    EXPECT_EQ(requestLines[0], "POST / HTTP/1.1\r") << name;
    std::string method = status >= 307 ? "POST" : "GET";
    EXPECT_EQ(requestLines[1], method + " /a HTTP/1.1\r") << name;
    EXPECT_EQ(requestLines[2], method + " /b HTTP/1.1\r") << name;
    EXPECT_EQ(requestLines[9], method + " /a HTTP/1.1\r") << name;
  }
}

// An answer that ends the connection leaves nothing to carry the follow-up,
// even while the daemon still reads: ezo aborts at once instead of writing
// into the connection's remains or waiting on them.
TEST_F(HostileTest, RedirectThatEndsTheConnectionAborts) {
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"body until the connection ends", "HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\nmoved", {}},
           {"connection: close", "HTTP/1.1 307 Again\r\nLocation: /next\r\nConnection: close\r\nContent-Length: 5\r\n\r\nmoved", {}},
           {"http/1.0", "HTTP/1.0 303 See Other\r\nLocation: /next\r\nContent-Length: 5\r\n\r\nmoved", {}},
           {"body cut short", "HTTP/1.1 307 Again\r\nLocation: /next\r\nContent-Length: 100\r\n\r\nmoved", {}},
           {"chunked body cut short", "HTTP/1.1 308 Again\r\nLocation: /next\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("moved"), {}},
       }) {
    EzoProcess ezo({.args = {"end"}});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ReadRequest().has_value());
    conn->Send(c.answer);
    conn->ShutdownWrite();
    EXPECT_FALSE(conn->ReadRequest(2s).has_value()) << c.name << ": a follow-up request arrived";
    EzoRun run{ezo.Wait(2s), ezo.Stdout(), ezo.Stderr()};
    ExpectEnding(run, {2, "", "ezo: Post \"http://unix/next\": "}, c.name);
  }
}

// Another host is only another Host header: the request still goes over the
// daemon's socket, the one connection ezo has.
TEST_F(HostileTest, RedirectToAnotherHostStaysOnTheSocket) {
  struct Case {
    std::string location;
    std::string requestHead;
  };
  for (const Case& c : std::vector<Case>{
           {"http://elsewhere.example:8080/x?y=1", "GET /x?y=1 HTTP/1.1\r\nHost: elsewhere.example:8080\r\n"},
           {"//other-host", "GET / HTTP/1.1\r\nHost: other-host\r\n"},
           {"HTTP://UNIX/up", "GET /up HTTP/1.1\r\nHost: UNIX\r\n"},
       }) {
    EzoProcess ezo({.args = {"end"}});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ReadRequest().has_value());
    conn->Send("HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n");
    auto second = conn->ReadRequest();
    ASSERT_TRUE(second.has_value()) << c.location;
    EXPECT_TRUE(second->head.starts_with(c.requestHead)) << c.location << ":\n" << second->head;
    conn->Send(HttpResponse(200, "", "there\n"));
    conn->Close();
    EXPECT_FALSE(daemon->Accept(100ms).has_value()) << c.location << ": a second connection";
    EzoRun run{ezo.Wait(), ezo.Stdout(), ezo.Stderr()};
    ExpectEnding(run, {0, Plain("there"), ""}, c.location);
  }
}

TEST_F(HostileTest, GarbageLocationAborts) {
  for (const std::string& location : std::vector<std::string>{"https://unix/", "javascript:alert(1)", "http:", "http:/x", "http://", "http://?q",
                               "/a\x01" "b", "/a\x7f", "/tab\there", std::string(60000, '/') + " x",
                               "/folded\r\n continued"}) {
    EzoRun run = Exchange({.args = {"end"}}, HttpResponse(307, "Location: " + location + "\r\n", "moved\n"));
    ExpectEnding(run, {2, "", PostFailed}, location.substr(0, 40));
  }
  // An empty Location leaves nowhere to go: the answer is handed on.
  EzoRun empty = Exchange({.args = {"end"}}, HttpResponse(302, "Location: \r\n", "moved\n"));
  ExpectEnding(empty, {0, Plain("moved"), ""}, "empty location");
}

// ---------------------------------------- a daemon that does not listen

// The daemon answers before it has read a large posted file. Whether it then
// closes, leaves the request unread forever or redirects, ezo must neither
// deadlock nor die by SIGPIPE on its socket.
TEST_F(HostileTest, AnswerBeforeReadingALargeFile) {
  const std::string big = WriteFile("big.yaml", std::string(24 << 20, 'y'));
  enum class Then { Close, StayOpen };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answer;
    Then then;
    Ending ending;
  };
  for (const Case& c : std::vector<Case>{
           {"answer and close", {big}, HttpResponse(413, "", "too large\n"), Then::Close, {0, Gray("too large"), ""}},
           {"answer and never read", {big}, HttpResponse(200, "", "seen\n"), Then::StayOpen, {0, Gray("seen"), ""}},
           {"chunked answer and close", {big}, ChunkedHead + Chunk("a\n") + Chunk("b\n") + "0\r\n\r\n", Then::Close,
            {0, Gray("a") + Gray("b"), ""}},
           {"redirect and close", {big}, "HTTP/1.1 307 Again\r\nLocation: /\r\nContent-Length: 0\r\n\r\n", Then::Close,
            {2, "", "ezo: Post \"http://unix/\": "}},
       }) {
    EzoProcess ezo({.args = c.args});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(RequestArrived(*conn));
    conn->Send(c.answer);
    if (c.then == Then::Close) conn->Close();
    EzoRun run{ezo.Wait(5s), ezo.Stdout(), ezo.Stderr()};
    ExpectEnding(run, c.ending, c.name);
  }
}

// A redirect that comes early leaves the rest of a large request to go out
// before the follow-up. When the daemon has ended its side of the
// connection, no answer to a follow-up can come: ezo gives up at once,
// whether the daemon still reads the rest or has stopped reading.
TEST_F(HostileTest, EarlyRedirectThenEndOfTheDaemonsSideAborts) {
  const std::string big = WriteFile("big.yaml", std::string(8 << 20, 'y'));
  for (bool readsOn : {false, true}) {
    const char* name = readsOn ? "the daemon reads on" : "the daemon stops reading";
    EzoProcess ezo({.args = {big}});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ReadAtLeast(64 << 10)) << name;
    conn->Send("HTTP/1.1 307 Again\r\nLocation: /\r\nContent-Length: 0\r\n\r\n");
    conn->ShutdownWrite();
    if (readsOn) {
      EXPECT_TRUE(conn->WaitClosed(5s)) << name;
    }
    EzoRun run{ezo.Wait(5s), ezo.Stdout(), ezo.Stderr()};
    ExpectEnding(run, {2, "", "ezo: Post \"http://unix/\": EOF"}, name);
    EXPECT_EQ(FirstLine(run.err), "ezo: Post \"http://unix/\": EOF") << name;
  }
}

// A redirect that comes early, while most of a large request is still to
// go out: ezo writes the rest, and sends the follow-up as soon as the first
// request is out, without waiting for the daemon to say more, since the
// daemon waits for it.
TEST_F(HostileTest, EarlyRedirectIsFollowedOnceTheRequestIsOut) {
  const std::string big = WriteFile("big.yaml", std::string(8 << 20, 'y'));
  EzoProcess ezo({.args = {big}});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ReadAtLeast(64 << 10));
  ASSERT_TRUE(conn->Send("HTTP/1.1 307 Again\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"));
  auto first = conn->ReadRequest();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body.size(), 8u << 20);
  auto followUp = conn->ReadRequest();
  ASSERT_TRUE(followUp.has_value()) << "no follow-up once the request was out";
  EXPECT_TRUE(followUp->head.starts_with("POST /next HTTP/1.1\r\n")) << followUp->head;
  conn->Send(HttpResponse(200, "", "moved on\n"));
  EzoRun run{ezo.Wait(5s), ezo.Stdout(), ezo.Stderr()};
  ExpectEnding(run, {0, Gray("moved on"), ""}, "early redirect");
}

// ------------------------------------------------- ezo's own output gone

// With no standard output (or error) at all, the lines go nowhere, the
// verdict still decides the status, and nothing meant for the terminal ends
// up on the daemon's socket.
TEST_F(HostileTest, ClosedStandardStreams) {
  struct Case {
    const char* name;
    StdoutTarget stdoutTarget;
    bool closeStderr;
    std::string answer;
    int status;
  };
  const auto closed = StdoutTarget::Closed;
  for (const Case& c : std::vector<Case>{
           {"stdout closed", closed, false, HttpResponse(200, "", "working\n" + std::string(Failure) + "\n"), 1},
           {"stdout and stderr closed", closed, true, HttpResponse(200, "", "working\n" + std::string(Success) + "\n"), 0},
           {"both closed, broken answer", closed, true, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nworking\n", 2},
           {"stderr closed, abort", StdoutTarget::Pipe, true, "garbage\r\n\r\n", 2},
       }) {
    EzoProcess ezo({.args = {"end"}, .stdoutTarget = c.stdoutTarget, .closeStderr = c.closeStderr});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ReadRequest().has_value());
    conn->Send(c.answer);
    conn->ShutdownWrite();
    std::string after;
    EXPECT_TRUE(conn->WaitClosed(5s, &after)) << c.name;
    EXPECT_EQ(after, "") << c.name << ": ezo wrote to its socket after the request";
    ExitResult exit = ezo.Wait();
    EXPECT_TRUE(exit.exited) << c.name << ": signal " << exit.signal;
    EXPECT_EQ(exit.code, c.status) << c.name;
  }
}

// What ezo opens must never take the number of a standard stream that its
// parent closed: those numbers hold /dev/null from the start.
TEST_F(HostileTest, ClosedStandardStreamsHoldDevNull) {
  EzoProcess ezo({.args = {"end"}, .stdoutTarget = StdoutTarget::Closed, .closeStdin = true, .closeStderr = true});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ReadRequest().has_value());
  for (int fd : {0, 1, 2}) {
    std::string path = "/proc/" + std::to_string(ezo.pid()) + "/fd/" + std::to_string(fd);
    char target[256] = {};
    ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
    EXPECT_EQ(std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0), "/dev/null") << "fd " << fd;
  }
  conn->Send(HttpResponse(200, "", "working\n" + std::string(Success) + "\n"));
  conn->Close();
  ExitResult exit = ezo.Wait();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
}

// ----------------------------------------------- the documents ezo sends

// The values of the document's id and pwd as libyaml reads them.
std::pair<std::string, std::string> ReadIdAndPwd(const std::string& document) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(document.data()), document.size());
  std::vector<std::pair<std::string, std::string>> scalars;  // value, tag
  for (bool more = true; more;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) break;
    if (event.type == YAML_SCALAR_EVENT) {
      scalars.emplace_back(std::string(reinterpret_cast<char*>(event.data.scalar.value), event.data.scalar.length),
                           event.data.scalar.tag ? reinterpret_cast<char*>(event.data.scalar.tag) : "");
    }
    more = event.type != YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  auto value = [&](std::size_t i) {
    if (i >= scalars.size()) return std::string("<missing>");
    if (scalars[i].second != "tag:yaml.org,2002:binary") return scalars[i].first;
    static const std::string Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (char ch : scalars[i].first) {
      std::size_t v = Alphabet.find(ch);
      if (v == std::string::npos) continue;
      bits = (bits << 6) | static_cast<unsigned>(v);
      count += 6;
      if (count >= 8) bytes += static_cast<char>((bits >> (count -= 8)) & 0xFF);
    }
    return bytes;
  };
  // kind, its value, id, its value, annotations, pwd, its value, reason, ""
  if (scalars.size() != 9) return {"<" + std::to_string(scalars.size()) + " scalars>", ""};
  return {value(3), value(6)};
}

// Ids of every byte value a command line can carry, and the largest PWD that
// execve passes (one string of the environment holds at most 128 KiB), reach
// the daemon as the same bytes, and the run ends well.
TEST_F(HostileTest, EveryIdByteAndTheLargestPwdArrive) {
  struct Case {
    std::string id;
    std::string pwd;
  };
  std::vector<Case> cases;
  // Every byte value in runs of sixteen, then alone the ones that mean
  // something to a YAML reader at the start of a value.
  for (int first = 0; first < 256; first += 16) {
    std::string id;
    for (int b = std::max(first, 1); b < first + 16; ++b) id += static_cast<char>(b);
    cases.push_back({id, "/srv/" + id});
  }
  for (char b : std::string(" \t\n\r-?:,[]{}#&*!|>'\"%@`~.0+\x7f\x85\xa0\xff")) cases.push_back({std::string(1, b), "/srv"});
  std::string everyByte;
  for (int b = 1; b < 256; ++b) everyByte += static_cast<char>(b);
  cases.push_back({everyByte, everyByte});
  cases.push_back({"large-pwd", "/" + std::string((128 << 10) - 6, 'p')});
  cases.push_back({std::string((128 << 10) - 1, 'i'), "/\xff" + std::string(100000, '\x85')});

  // Several runs at once, so the many short runs take little time.
  constexpr std::size_t Batch = 16;  // the fake daemon's queue holds 16
  for (std::size_t first = 0; first < cases.size(); first += Batch) {
    std::vector<std::unique_ptr<EzoProcess>> runs;
    std::size_t last = std::min(cases.size(), first + Batch);
    for (std::size_t i = first; i < last; ++i) {
      runs.push_back(std::make_unique<EzoProcess>(EzoOptions{.args = {"begin", cases[i].id}, .env = {{"PWD", cases[i].pwd}}}));
    }
    std::map<std::string, std::string> pwdById;
    for (std::size_t i = first; i < last; ++i) {
      auto conn = daemon->Accept();
      ASSERT_TRUE(conn.has_value());
      auto request = conn->ReadRequest();
      ASSERT_TRUE(request.has_value());
      auto [id, pwd] = ReadIdAndPwd(request->body);
      pwdById[id] = pwd;
      conn->Send(HttpResponse(200, "", "ok\n"));
    }
    for (std::size_t i = first; i < last; ++i) {
      const Case& c = cases[i];
      std::string name = "id of " + std::to_string(c.id.size()) + " bytes from " + std::to_string(static_cast<unsigned char>(c.id[0]));
      auto seen = pwdById.find(c.id);
      ASSERT_TRUE(seen != pwdById.end()) << name << ": the daemon never saw this id";
      EXPECT_TRUE(seen->second == c.pwd) << name << ": pwd arrived as " << seen->second.size() << " bytes";
      EzoProcess& ezo = *runs[i - first];
      EzoRun run{ezo.Wait(), ezo.Stdout(), ezo.Stderr()};
      ExpectEnding(run, {0, Blue("ok"), ""}, name);
    }
  }
}

}  // namespace
