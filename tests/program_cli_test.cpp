// SPDX-License-Identifier: Apache-2.0
// The command line, connecting, and what goes out on the wire.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/support/program_fixture.h"
#include "tests/support/sanitizer_build.h"

namespace {

constexpr char DialPrefix[] = "ezo: dial unix /var/run/divo.sock: connect: ";

std::string ExpectedHead(std::size_t contentLength) {
  return "POST / HTTP/1.1\r\nHost: unix\r\nUser-Agent: " + UserAgent + "\r\nContent-Length: " +
         std::to_string(contentLength) + "\r\nContent-Type: application/x-yaml\r\nAccept-Encoding: gzip\r\n\r\n";
}

TEST_F(ProgramTest, WithoutArgumentsPrintsUsageAndConnectsToNothing) {
  StartDaemon();
  EzoRun run = RunEzo({});
  EXPECT_TRUE(run.exit.exited);
  EXPECT_EQ(run.exit.code, 0);
  EXPECT_EQ(run.out, "Usage: ezo <file.yaml>\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(daemon->Accept(200ms).has_value());
}

TEST_F(ProgramTest, WithoutArgumentsNeedsNoDaemon) {
  EzoRun run = RunEzo({});
  EXPECT_EQ(run.exit.code, 0);
  EXPECT_EQ(run.out, "Usage: ezo <file.yaml>\n");
}

// Connecting comes before the first argument is looked at, so every use
// fails the same way, a missing file included.
TEST_F(ProgramTest, WithoutDaemonEveryUseAbortsWithTheDialError) {
  std::string existing = WriteFile("job.yaml", "a: 1\n");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"begin"}, {"end", "x"}, {"/no/such/file.yaml"}, {existing}, {""}, {"-h"}}) {
    EzoRun run = RunEzo({.args = args});
    EXPECT_EQ(run.exit.code, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_EQ(FirstLine(run.err), std::string(DialPrefix) + std::strerror(ENOENT)) << args[0];
  }
}

TEST_F(ProgramTest, SocketFileWithNobodyListeningIsRefused) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/var/run/divo.sock");
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EzoRun run = RunEzo({.args = {"begin"}});
  ::close(fd);
  ::unlink("/var/run/divo.sock");
  EXPECT_EQ(run.exit.code, 2);
  EXPECT_EQ(FirstLine(run.err), std::string(DialPrefix) + std::strerror(ECONNREFUSED));
}

// A blocking connect would wait for room in the daemon's queue; ezo fails
// at once instead.
TEST_F(ProgramTest, FullConnectionQueueFailsAtOnce) {
  StartDaemon(/*backlog=*/0);
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/var/run/divo.sock");
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    waiting.push_back(fd);
  }
  EzoRun run = RunEzo({.args = {"begin"}}, 3s);
  for (int fd : waiting) ::close(fd);
  EXPECT_TRUE(run.exit.exited) << "ezo waited for room in the queue";
  EXPECT_EQ(run.exit.code, 2);
  EXPECT_EQ(FirstLine(run.err), std::string(DialPrefix) + std::strerror(EAGAIN));
}

// ezo connects, sends nothing, and aborts within the time given with
// firstLine on standard error.
void ExpectAbortWithoutRequest(FakeDaemon& daemon, const EzoOptions& options, const std::string& firstLine,
                               std::chrono::seconds within = 5s) {
  EzoProcess ezo(options);
  auto conn = daemon.Accept();
  ASSERT_TRUE(conn.has_value());
  std::string received;
  EXPECT_TRUE(conn->WaitClosed(within, &received));
  EXPECT_EQ(received, "") << "a request went out";
  ExitResult exit = ezo.Wait(within + 5s);
  EXPECT_TRUE(exit.exited) << "killed by signal " << exit.signal;
  EXPECT_EQ(exit.code, 2);
  EXPECT_EQ(ezo.Stdout(), "");
  EXPECT_EQ(FirstLine(ezo.Stderr()), firstLine);
}

// A file of size bytes that takes no room on the disk: every byte is zero.
std::string SparseFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::ftruncate(fd, size), 0) << path;
  ::close(fd);
  return path;
}

TEST_F(ProgramTest, UnreadableFileAbortsAfterConnectingWithoutARequest) {
  StartDaemon();
  std::string missing = scratch + "/missing.yaml";
  ExpectAbortWithoutRequest(*daemon, {.args = {missing}}, "ezo: open " + missing + ": " + std::strerror(ENOENT));
  ExpectAbortWithoutRequest(*daemon, {.args = {scratch}}, "ezo: read " + scratch + ": " + std::strerror(EISDIR));
}

// A file larger than the memory ezo may take is a read failure like any
// other, whether its size is known ahead or only reading tells.
TEST_F(ProgramTest, FileLargerThanMemoryAbortsWithoutARequest) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  if (EzoLaunched()) GTEST_SKIP() << EmulatorLimitSkip;
  StartDaemon();
  const long limitKb = 64 << 10;
  std::string huge = SparseFile(scratch + "/huge.bin", 1L << 30);
  {
    SCOPED_TRACE("regular file");
    ExpectAbortWithoutRequest(*daemon, {.args = {huge}, .addressSpaceLimitKb = limitKb},
                              "ezo: read " + huge + ": " + std::strerror(ENOMEM));
  }
  {
    SCOPED_TRACE("pipe");
    ExpectAbortWithoutRequest(*daemon,
                              {.args = {"/dev/stdin"}, .addressSpaceLimitKb = limitKb, .stdinPipedFrom = huge},
                              std::string("ezo: read /dev/stdin: ") + std::strerror(ENOMEM));
  }
}

// A 32-bit ezo cannot hold a file larger than its whole address space: that
// read fails for memory too, without any limit set. Reading the gigabytes
// that do fit takes a while (12 s under qemu-user).
TEST_F(ProgramTest, FileLargerThanA32BitAddressSpaceAbortsWithoutARequest) {
  if (!EzoIs32Bit()) GTEST_SKIP() << "a 64-bit ezo has room for the file; the limit above stands in for it";
  if (sizeof(off_t) < 8) GTEST_SKIP() << "this test process cannot make a file of 5 GiB";
  StartDaemon();
  std::string huge = SparseFile(scratch + "/huge.bin", static_cast<off_t>(5) << 30);
  ExpectAbortWithoutRequest(*daemon, {.args = {huge}}, "ezo: read " + huge + ": " + std::strerror(ENOMEM), 45s);
}

// Wherever memory runs out, ezo aborts with a report instead of dying. The
// limits run up from where ezo can barely start to where the run succeeds;
// the answer's head of nearly 1 MiB needs memory late in the run. Whether a
// failure is reported where it happened or by the last resort depends on
// what the allocator still has to spare, so either report counts.
// An answer whose head alone takes nearly 1 MiB to hold.
std::string AnswerWithAHeadOfNearly1MiB() {
  std::string fields;
  for (int i = 0; fields.size() < (1 << 20) - 4096; ++i) fields += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'p') + "\r\n";
  return HttpResponse(200, fields, "ok\n");
}

TEST_F(ProgramTest, RunningOutOfMemoryAnywhereAborts) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  if (EzoLaunched()) GTEST_SKIP() << EmulatorLimitSkip;
  StartDaemon();
  const std::string answer = AnswerWithAHeadOfNearly1MiB();
  const std::string enomem = std::strerror(ENOMEM);
  int ranOutAfterConnecting = 0;
  std::string reports;
  for (long limitKb = 1024; limitKb <= (64 << 10); limitKb += 128) {
    SCOPED_TRACE("address space limit " + std::to_string(limitKb) + " KiB");
    if (RunEzo({.addressSpaceLimitKb = limitKb}).exit.code != 0) continue;  // too little to start at all
    EzoProcess ezo({.args = {"begin"}, .addressSpaceLimitKb = limitKb});
    bool connected = false;
    if (auto conn = daemon->Accept(2s)) {
      connected = true;
      if (conn->ReadRequest(2s)) conn->Send(answer);
    }
    ExitResult exit = ezo.Wait();
    ASSERT_TRUE(exit.exited) << "killed by signal " << exit.signal << ": " << ezo.Stderr();
    if (exit.code == 0) {
      EXPECT_EQ(ezo.Stdout(), Blue("ok"));
      break;
    }
    std::string report = FirstLine(ezo.Stderr());
    reports += std::to_string(limitKb) + " KiB: " + report + "\n";
    EXPECT_EQ(exit.code, 2);
    EXPECT_TRUE(report.starts_with("ezo: ")) << ezo.Stderr();
    bool forMemory = report == "ezo: out of memory" || report.ends_with(": " + enomem);
    EXPECT_TRUE(forMemory) << ezo.Stderr();
    if (connected && forMemory) ++ranOutAfterConnecting;
  }
  EXPECT_GT(ranOutAfterConnecting, 0) << "no limit ran out of memory while the answer came:\n" << reports;
}

// Throwing takes memory too. Just above the least memory ezo starts in, the
// C++ runtime's own reserve for exceptions may not fit, and then not even
// the exception that says memory ran out can be made (a dynamically linked
// ezo has such a window, about 64 KiB wide). That is running out of memory
// as well: status 2 with a report, never a crash.
TEST_F(ProgramTest, RunningOutOfMemoryBeforeAnExceptionFitsAborts) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  if (EzoLaunched()) GTEST_SKIP() << EmulatorLimitSkip;
  StartDaemon();
  const std::string answer = AnswerWithAHeadOfNearly1MiB();
  constexpr long StepKb = 16;
  long leastKb = 1024;
  while (leastKb <= (64 << 10) && RunEzo({.addressSpaceLimitKb = leastKb}).exit.code != 0) leastKb += StepKb;
  ASSERT_LE(leastKb, 64 << 10) << "ezo starts under no limit up to 64 MiB";
  for (long limitKb = leastKb; limitKb < leastKb + 1024; limitKb += StepKb) {
    SCOPED_TRACE("address space limit " + std::to_string(limitKb) + " KiB");
    EzoProcess ezo({.args = {"begin"}, .addressSpaceLimitKb = limitKb});
    if (auto conn = daemon->Accept(2s)) {
      if (conn->ReadRequest(2s)) conn->Send(answer);
    }
    ExitResult exit = ezo.Wait();
    ASSERT_TRUE(exit.exited) << "killed by signal " << exit.signal << ": " << ezo.Stderr();
    if (exit.code == 0) break;
    EXPECT_EQ(exit.code, 2);
    EXPECT_TRUE(FirstLine(ezo.Stderr()).starts_with("ezo: ")) << ezo.Stderr();
  }
}

// Runs ezo with args under an address-space limit while the daemon takes one
// request and sends answer; gives up waiting soon when ezo never connects.
EzoRun ExchangeUnderLimit(FakeDaemon& daemon, const std::vector<std::string>& args, long limitKb,
                          const std::string& answer) {
  EzoProcess ezo({.args = args, .addressSpaceLimitKb = limitKb});
  if (auto conn = daemon.Accept(1s)) {
    if (conn->ReadRequest(2s)) conn->Send(answer);
  }
  ExitResult exit = ezo.Wait();
  return {exit, ezo.Stdout(), ezo.Stderr()};
}

// Between the least memory in which ezo prints a one-line answer and the
// memory it needs to hold 900 KiB of chunk framing, the answer outgrows ezo
// while it streams. That is ezo's own failure, never the daemon's end: in
// every mode ezo prints the lines it has, says so and ends with status 2.
TEST_F(ProgramTest, RunningOutOfMemoryWhileTheAnswerStreamsAborts) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  if (EzoLaunched()) GTEST_SKIP() << EmulatorLimitSkip;
  StartDaemon();
  const std::string job = WriteFile("job.yaml", "job: 1\n");
  std::string first, second;
  for (int i = 0; i < 50; ++i) {
    first += "line " + std::to_string(i) + "\n";
    second += "line " + std::to_string(50 + i) + "\n";
  }
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string size = HexSize(second.size());
  const std::string extension = ";ext=" + std::string(900 << 10, 'e');
  std::string trailer;
  for (int i = 0; trailer.size() < (900 << 10); ++i) trailer += "X-Trailer-" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
  struct Answer {
    const char* name;
    std::string bytes;
    std::string lines;  // all of them
  };
  const std::vector<Answer> answers = {
      {"900 KiB chunk extension", head + Chunk(first) + size + extension + "\r\n" + second + "\r\n0\r\n\r\n", first + second},
      {"900 KiB trailer", head + Chunk(first) + "0\r\n" + trailer + "\r\n", first},
  };
  struct Run {
    std::vector<std::string> args;
    std::string (*colour)(std::string_view);
  };
  const std::vector<Run> runs = {{{"begin"}, Blue}, {{"end"}, Plain}, {{job}, Gray}};
  for (const Answer& answer : answers) {
    for (const Run& run : runs) {
      auto printed = [&](const std::string& lines) {
        std::string out;
        for (std::size_t start = 0, lf; (lf = lines.find('\n', start)) != std::string::npos; start = lf + 1) {
          out += run.colour(lines.substr(start, lf - start));
        }
        return out;
      };
      std::string name = std::string(answer.name) + ", ezo " + (run.args[0] == job ? "FILE" : run.args[0]);
      int ranOutWhileStreaming = 0;
      std::string reports;
      for (long limitKb = 1024; limitKb <= (64 << 10); limitKb += 128) {
        SCOPED_TRACE(name + ", address space limit " + std::to_string(limitKb) + " KiB");
        if (RunEzo({.addressSpaceLimitKb = limitKb}).exit.code != 0) continue;  // too little to start at all
        EzoRun small = ExchangeUnderLimit(*daemon, run.args, limitKb, HttpResponse(200, "", "ok\n"));
        if (small.exit.code != 0 || small.out != printed("ok\n")) continue;  // too little for any answer
        EzoRun big = ExchangeUnderLimit(*daemon, run.args, limitKb, answer.bytes);
        ASSERT_TRUE(big.exit.exited) << "killed by signal " << big.exit.signal << ": " << big.err;
        if (big.exit.code == 0 && big.err.empty()) {
          EXPECT_TRUE(big.out == printed(answer.lines)) << "status 0 after " << big.out.size() << " bytes";
          break;
        }
        std::string report = FirstLine(big.err);
        reports += std::to_string(limitKb) + " KiB: status " + std::to_string(big.exit.code) + ", " + report + "\n";
        EXPECT_EQ(big.exit.code, 2) << big.err;
        EXPECT_EQ(report, "ezo: out of memory") << big.err;
        // The first 50 lines came before the framing that memory could not hold.
        EXPECT_TRUE(big.out == printed(first)) << big.out.size() << " bytes printed";
        ++ranOutWhileStreaming;
      }
      EXPECT_GT(ranOutWhileStreaming, 0) << name << ": no limit ran out of memory while the answer streamed:\n" << reports;
    }
  }
}

// A body whose length only reading tells grows without being copied, so a
// pipe needs little more memory than the body holds.
TEST_F(ProgramTest, PipedFileNeedsLittleMoreMemoryThanItsSize) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer's realloc copies, and its memory is not ezo's";
  if (EzoLaunched()) GTEST_SKIP() << EmulatorPeakSkip;
  StartDaemon();
  const std::size_t size = (32 << 20) + (1 << 20);  // just past a doubling of 32 MiB
  std::string body = SparseFile(scratch + "/body.bin", static_cast<off_t>(size));
  EzoProcess ezo({.args = {"/dev/stdin"}, .measurePeakMemory = true, .stdinPipedFrom = body});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  auto request = conn->ReadRequest(30s);
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(request->body == std::string(size, '\0')) << "posted " << request->body.size() << " bytes";
  conn->Send(HttpResponse(200, "", ""));
  ExitResult exit = ezo.Wait();
  EXPECT_EQ(exit.code, 0) << ezo.Stderr();
  EXPECT_GT(exit.maxRssKb, 0);
  EXPECT_LT(exit.maxRssKb, static_cast<long>(size / 1024 * 13 / 10));
}

// A body read from a pipe grows by a quarter at a time; near the end of
// memory the next quarter may not fit where the bytes still do, and the body
// then grows by just what they need. Under a limit that leaves room for a
// 40 MiB pipe and half a MiB more, the post goes out whole. (Reads of 64 KiB
// grow the body to about 34 MiB before its last growth, and a quarter more
// than that would not fit.)
TEST_F(ProgramTest, LargePipeFitsWhereAQuarterMoreWouldNot) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  if (EzoLaunched()) GTEST_SKIP() << EmulatorLimitSkip;
  StartDaemon();
  // The least memory in which ezo posts a small pipe.
  std::string small = SparseFile(scratch + "/small.bin", 1000);
  long baseKb = 0;
  for (long limitKb = 1024; limitKb <= (64 << 10) && baseKb == 0; limitKb += 64) {
    if (RunEzo({.addressSpaceLimitKb = limitKb}).exit.code != 0) continue;  // too little to start at all
    EzoProcess ezo({.args = {"/dev/stdin"}, .addressSpaceLimitKb = limitKb, .stdinPipedFrom = small});
    if (auto conn = daemon->Accept(1s)) {
      if (conn->ReadRequest(2s)) conn->Send(HttpResponse(200, "", ""));
    }
    if (ezo.Wait().code == 0) baseKb = limitKb;
  }
  ASSERT_GT(baseKb, 0) << "no limit let ezo post a small pipe";

  const std::size_t size = 40 << 20;
  std::string body = SparseFile(scratch + "/body.bin", static_cast<off_t>(size));
  long limitKb = baseKb + static_cast<long>(size >> 10) + 512;
  EzoProcess ezo({.args = {"/dev/stdin"}, .addressSpaceLimitKb = limitKb, .stdinPipedFrom = body});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  auto request = conn->ReadRequest(30s);
  ASSERT_TRUE(request.has_value()) << "under " << limitKb << " KiB: " << ezo.Stderr();
  EXPECT_EQ(request->body.size(), size);
  conn->Send(HttpResponse(200, "", ""));
  ExitResult exit = ezo.Wait();
  EXPECT_EQ(exit.code, 0) << ezo.Stderr();
}

// Only the exact, whole words choose a mode; anything else is a path.
TEST_F(ProgramTest, NearMissModeWordsAreTakenAsPaths) {
  StartDaemon();
  for (std::string word : {"Begin", "END", "begins", " end", "", "--help"}) {
    EzoProcess ezo({.args = {word}, .workingDirectory = scratch});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(ezo.Wait().code, 2) << word;
    EXPECT_EQ(FirstLine(ezo.Stderr()), "ezo: open " + word + ": " + std::strerror(ENOENT)) << word;
  }
}

TEST_F(ProgramTest, FileIsPostedByteForByteWithItsLengthAndType) {
  StartDaemon();
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  struct Case {
    std::string name;
    std::string content;
  };
  for (const Case& c : std::vector<Case>{
           {"empty.yaml", ""},
           {"crlf.yaml", "a: 1\r\nb: 2\r\n"},
           {"binary.bin", binary},
           {"large.bin", std::string(3 << 20, 'x') + binary},
       }) {
    std::string path = WriteFile(c.name, c.content);
    RawRequest seen;
    EzoRun run = Exchange({.args = {path, "ignored-id"}}, HttpResponse(200, "", ""), &seen);
    EXPECT_EQ(run.exit.code, 0) << c.name;
    EXPECT_EQ(seen.head, ExpectedHead(c.content.size())) << c.name;
    EXPECT_TRUE(seen.body == c.content) << c.name;
  }
}

TEST_F(ProgramTest, RelativePathIsTakenFromTheCurrentDirectory) {
  StartDaemon();
  WriteFile("begin", "named like a mode word\n");
  RawRequest seen;
  EzoRun run = Exchange({.args = {"./begin"}, .workingDirectory = scratch}, HttpResponse(200, "", "ok\n"), &seen);
  EXPECT_EQ(run.exit.code, 0);
  EXPECT_EQ(seen.body, "named like a mode word\n");
  EXPECT_EQ(run.out, Gray("ok"));
}

TEST_F(ProgramTest, ProxySettingsChangeNothing) {
  StartDaemon();
  std::string path = WriteFile("job.yaml", "a: 1\n");
  EzoOptions options{.args = {path}};
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    options.env[name] = "http://127.0.0.1:9";
  }
  options.env["no_proxy"] = "";
  RawRequest seen;
  EzoRun run = Exchange(options, HttpResponse(200, "", "done\n"), &seen);
  EXPECT_EQ(run.exit.code, 0);
  EXPECT_EQ(seen.head, ExpectedHead(5));
  EXPECT_EQ(run.out, Gray("done"));
}

}  // namespace
