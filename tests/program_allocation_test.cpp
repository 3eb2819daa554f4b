// SPDX-License-Identifier: Apache-2.0
// Every allocation ezo makes, failing in turn as the system fails one when
// memory runs out: either that allocation alone, or it and every one after
// it. ezo then prints the whole lines it received before the failure and
// nothing of a line cut short, reports running out of memory on one line and
// exits with status 2; or it needed nothing that failed and its run is the
// same as without any failure. The failures come from a library preloaded
// into a dynamically linked ezo (support/failing_allocations.c).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "tests/support/program_fixture.h"
#include "tests/support/sanitizer_build.h"

namespace {

constexpr char FileArgument[] = "FILE";  // stands for the file the run posts

// A run of ezo and what it prints when no allocation fails.
struct Scenario {
  const char* name;
  std::vector<std::string> args;
  // The daemon answers each request with the next of these and closes the
  // connection after the last.
  std::vector<std::string> answers;
  std::string out;
  int status = 0;
  std::string err;
  // The most ezo may print when memory runs out: the lines of out that came
  // whole. Empty: all of out.
  std::string wholeLines;
  // The answer is gzip-coded: zlib's window is among the allocations that
  // fail, and the lines zlib decoded before it must come out first.
  bool zlibWindowFails = false;
};

// What zlib asks malloc for its window, at the end of the first inflate()
// that made output.
constexpr std::size_t ZlibWindowSize = 1 << 15;

// A head field with the longest value ezo takes (65,533 bytes): its line does
// not fit in the link's first 64 KiB of room.
std::string FieldOver64KiB() { return "X-Pad: " + std::string(65533, 'p') + "\r\n"; }

// A chunk whose size line carries an extension longer than the link's first
// 64 KiB of room, so the room grows in the middle of a line.
std::string ChunkWithALongExtension(std::string_view data) {
  return HexSize(data.size()) + ";ext=" + std::string(100 << 10, 'e') + "\r\n" + std::string(data) + "\r\n";
}

// Lines that put a failure verdict across their first 64 KiB: ezo decodes
// that much at once before zlib takes its window, so a window that cannot
// be had cuts the verdict short. The verdict ends the run.
struct VerdictAcross64KiB {
  std::string text;
  std::string out;
};
VerdictAcross64KiB FailureVerdictAcross64KiB() {
  VerdictAcross64KiB made;
  for (int i = 0; made.text.size() < (64 << 10) - 30; ++i) {
    std::string line = "step " + std::to_string(i);
    made.text += line + "\n";
    made.out += Plain(line);
  }
  const std::string verdict = "[divo] Provisioning failed: disk full";
  made.text += verdict + "\nnever printed\n";
  made.out += Red(verdict);
  return made;
}

std::string Chunked(std::string_view body, std::size_t chunkSize) {
  std::string framed;
  for (std::size_t at = 0; at < body.size(); at += chunkSize) framed += Chunk(body.substr(at, chunkSize));
  return framed + "0\r\n\r\n";
}

std::vector<Scenario> Scenarios() {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const VerdictAcross64KiB verdict = FailureVerdictAcross64KiB();
  const std::string success = "[divo] Provisioning succeeded";
  return {
      {"PlainAnswerWithAFieldOver64KiB", {"begin"},
       {HttpResponse(200, FieldOver64KiB(), "begun\nin /w\nready\n")},
       Blue("begun") + Blue("in /w") + Blue("ready")},
      {"ChunkedWithALongExtensionInALineAndAVerdict", {"end"},
       {chunkedHead + Chunk("working\ncon") + ChunkWithALongExtension("tinuing\n" + success + "\n") + "0\r\n\r\n"},
       Plain("working") + Plain("continuing") + Green(success)},
      {"GzipChunkedWithAFailureVerdictAcross64KiB", {"end"},
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
        Chunked(Gzip(verdict.text), 4096)},
       verdict.out, 1, "", "", true},
      {"File", {FileArgument}, {HttpResponse(200, "", "received 7 bytes\nkeys: job\n")},
       Gray("received 7 bytes") + Gray("keys: job")},
      // Memory runs out after the success verdict: still ezo's failure, not
      // an answer that ended well.
      {"SuccessVerdictThenAChunkWithALongExtension", {"end"},
       {chunkedHead + Chunk("working\n" + success + "\n") + ChunkWithALongExtension("cleaning up\n") + "0\r\n\r\n"},
       Plain("working") + Green(success) + Plain("cleaning up")},
      {"RedirectWithALongLocation", {"begin"},
       {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /units/with/a/location/too/long/to/keep/inline\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" + Chunk("moved\n") + "0\r\n\r\n",
        HttpResponse(200, "", "begun\nready\n")},
       Blue("begun") + Blue("ready")},
      // Draining this redirect's body grows the link's room: running out
      // there is no failure to post.
      {"RedirectWhoseBodyHasAChunkWithALongExtension", {"begin"},
       {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nTransfer-Encoding: chunked\r\n\r\n" +
        ChunkWithALongExtension("moved\n") + "0\r\n\r\n",
        HttpResponse(200, "", "begun\nready\n")},
       Blue("begun") + Blue("ready")},
      {"AnswerBrokenOff", {"end"}, {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nworking\nhal"},
       Plain("working") + Plain("hal"), 2, "ezo: the daemon's answer broke off before its verdict: unexpected EOF\n",
       Plain("working")},
  };
}

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// A run with a failing allocation, whether ezo reached it, and the size it
// asked for there.
struct FailedRun {
  EzoRun run;
  bool refused = false;
  std::size_t refusedSize = 0;
};

class AllocationTest : public ProgramTest, public testing::WithParamInterface<Scenario> {
 protected:
  // Runs ezo with the failing allocation while the daemon answers.
  FailedRun Run(const std::vector<std::string>& args, std::size_t failing, bool staysShort) {
    const std::string refusedMark = scratch + "/refused";
    ::unlink(refusedMark.c_str());
    EzoOptions options{.args = args,
                       .env = {{"LD_PRELOAD", FAILING_ALLOCATIONS_LIBRARY},
                               {"EZO_TEST_FAILING_ALLOCATION", std::to_string(failing)},
                               {"EZO_TEST_MEMORY_STAYS_SHORT", staysShort ? "1" : "0"},
                               {"EZO_TEST_REFUSED_MARK", refusedMark}},
                       .program = EZO_LINKED_DYNAMICALLY_BINARY};
    EzoProcess ezo(options);
    if (auto conn = daemon->Accept()) {
      for (const std::string& answer : GetParam().answers) {
        if (!conn->ReadRequest() || !conn->Send(answer)) break;  // ezo has gone
      }
      conn->Close();
    }
    ExitResult exit = ezo.Wait();
    FailedRun failed{{exit, ezo.Stdout(), ezo.Stderr()}};
    if (std::FILE* mark = std::fopen(refusedMark.c_str(), "r")) {
      failed.refused = true;
      unsigned long size = 0;
      if (std::fscanf(mark, "%lu", &size) == 1) failed.refusedSize = size;
      std::fclose(mark);
    }
    return failed;
  }
};

// The reports of running out of memory; a file that does not fit is a
// failure to read it, before any request.
std::set<std::string> OutOfMemoryReports(const std::string& file) {
  return {"ezo: out of memory\n", "ezo: read " + file + ": " + std::strerror(ENOMEM) + "\n"};
}

// The last bytes ezo printed, for a failure's message.
std::string Ending(const std::string& out) { return "..." + out.substr(out.size() > 80 ? out.size() - 80 : 0); }

// The run without failures, or whole lines of it and a report of running
// out of memory.
void ExpectWholeLinesAndAReport(const EzoRun& run, const Scenario& s, const std::set<std::string>& reports) {
  ASSERT_TRUE(run.exit.exited) << "killed by signal " << run.exit.signal << ": " << run.err;
  if (run.exit.code == s.status && run.err == s.err) {
    EXPECT_TRUE(run.out == s.out) << "status " << s.status << " and no report, as if nothing failed, after "
                                  << Ending(run.out);
    return;
  }
  const std::string& wholeLines = s.wholeLines.empty() ? s.out : s.wholeLines;
  EXPECT_EQ(run.exit.code, 2) << run.err;
  EXPECT_TRUE(reports.contains(run.err)) << run.err;
  EXPECT_TRUE(wholeLines.starts_with(run.out) && (run.out.empty() || run.out.back() == '\n'))
      << "not whole lines of the answer: " << Ending(run.out);
}

// Each allocation fails alone, then with every one after it: memory that
// stays short must not cost a line that the failure alone left printed, as
// it would if telling the failure took memory.
TEST_P(AllocationTest, EachFailingAllocationEndsWithWholeLinesAndOneReport) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer's allocator must be the first; no other can be preloaded";
  if (std::string_view(EZO_LINKED_DYNAMICALLY_BINARY).empty() && EzoLaunched()) {
    GTEST_SKIP() << "the ezo under test runs in an emulator, and the library preloaded into it is built for this machine";
  }
  const Scenario& s = GetParam();
  StartDaemon();
  const std::string file = WriteFile("job.yaml", "job: 1\n");
  std::vector<std::string> args = s.args;
  for (std::string& arg : args) {
    if (arg == FileArgument) arg = file;
  }
  const std::set<std::string> reports = OutOfMemoryReports(file);
  bool zlibWindowRefused = false;
  std::size_t failing = 1;
  for (;; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing));
    ASSERT_LT(failing, 10000u) << "allocations do not end";
    FailedRun once = Run(args, failing, false);
    if (!once.refused) {
      // Past ezo's last allocation: nothing failed.
      EXPECT_EQ(once.run.exit.code, s.status) << once.run.err;
      EXPECT_EQ(once.run.err, s.err);
      EXPECT_TRUE(once.run.out == s.out) << Ending(once.run.out);
      break;
    }
    {
      SCOPED_TRACE("failing alone");
      ExpectWholeLinesAndAReport(once.run, s, reports);
      if (s.zlibWindowFails && once.refusedSize == ZlibWindowSize) {
        zlibWindowRefused = true;
        EXPECT_FALSE(once.run.out.empty()) << "the lines zlib decoded before its window failed were lost";
      }
    }
    FailedRun onward = Run(args, failing, true);
    SCOPED_TRACE("failing with every one after it");
    ExpectWholeLinesAndAReport(onward.run, s, reports);
    if (reports.contains(once.run.err)) {
      EXPECT_TRUE(onward.run.out == once.run.out)
          << "printed " << onward.run.out.size() << " bytes where failing alone printed " << once.run.out.size();
    }
  }
  EXPECT_EQ(zlibWindowRefused, s.zlibWindowFails) << "zlib's window was never refused";
  EXPECT_GT(failing, 1u) << "no allocation was refused: the library was not preloaded into a dynamically linked ezo";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocationTest, testing::ValuesIn(Scenarios()),
                         [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
