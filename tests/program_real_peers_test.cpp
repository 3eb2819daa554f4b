// SPDX-License-Identifier: Apache-2.0
// The real ezo against HTTP servers that nobody here wrote, each listening on
// /var/run/divo.sock in the test's private mount namespace: Python's
// standard-library server (tests/support/stdlib_daemon.py) and nginx. The
// fakes elsewhere send the answers we thought of; these send what real
// servers send: their own framing, gzip coding, redirects, error pages and
// connection handling.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "tests/support/program_fixture.h"
#include "tests/support/server_process.h"

namespace {

constexpr char DivoSocket[] = "/var/run/divo.sock";
constexpr char Python[] = "/usr/bin/python3";
constexpr char Nginx[] = NGINX_BINARY;
// Far more than any run needs, far less than the servers' own waits (the
// failure verdict's trailing line, nginx's keep-alive), so a run that waits
// for the connection to end is killed and fails.
constexpr auto RunLimit = 5s;

// A missing server fails the test instead of skipping it:
// `bash scripts/setup.sh test` provides both.
std::string Missing(const char* program, const char* package) {
  if (::access(program, X_OK) == 0) return {};
  return std::string(program) + " is missing: `bash scripts/setup.sh test` provides it (from the Debian package " +
         package + ")";
}

// One run of ezo and what a user relies on from it.
struct Row {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  int status = 0;
};

EzoRun RunArgs(const std::vector<std::string>& args) {
  return RunEzo({.args = args, .env = {{"PWD", "/srv/site"}}}, RunLimit);
}

void ExpectRun(const EzoRun& run, const std::string& out, int status) {
  EXPECT_TRUE(run.exit.exited) << "killed by signal " << run.exit.signal << " (9: it did not end in time)";
  EXPECT_EQ(run.exit.code, status);
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(run.err, "");
}

std::string Crc32(std::string_view bytes) {
  auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx", crc);
  return hex;
}

// A file of several MiB, more than the socket takes at once.
std::string Large(const std::string& firstLine) {
  std::string content = firstLine + "\n";
  content.resize(8 << 20, 'y');
  return content;
}

// ------------------------------------------- Python's standard library

class StdlibServerTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_EQ(Missing(Python, "python3"), "");
    ASSERT_EQ(server.Start({Python, STDLIB_DAEMON_SCRIPT, DivoSocket}, DivoSocket, scratch + "/server.log"), "");
  }

  void TearDown() override {
    server.Stop();
    if (HasFailure()) std::cerr << "stdlib_daemon.py's output:\n" << server.Log();
    ProgramTest::TearDown();
  }

  // A file to post; its first line names the server's case.
  std::string CaseFile(const std::string& content) { return WriteFile(FirstLine(content) + ".yaml", content); }

  void RunTable(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ExpectRun(RunArgs(row.args), row.out, row.status);
    }
  }

  ServerProcess server;
};

TEST_F(StdlibServerTest, FramingCodingStatusAndVerdicts) {
  RunTable({
      {"HTTP/1.0, the body ends with the connection",
       {"begin", "http10"},
       Blue("answered in HTTP/1.0") + Blue("the connection's end is the body's")},
      {"HTTP/1.1 with Content-Length", {CaseFile("length\n")},
       Gray("answered in HTTP/1.1") + Gray("framed by Content-Length")},
      {"gzip-coded", {CaseFile("gzip\n")}, Gray("inflated") + Gray("inflated") + Gray("inflated") + Gray("last")},
      {"500 with a body", {CaseFile("status-500\n")},
       Gray("[divo] something broke") + Gray("[divo] nothing was changed")},
      {"success verdict",
       {"end", "succeed"},
       Plain("[divo] unit succeed: applying") + Green("[divo] Provisioning succeeded: unit succeed") +
           Plain("[divo] unit succeed: closed")},
      // A line after the verdict comes in the same chunk, and the server then
      // sleeps far longer than the run may take.
      {"failure verdict",
       {"end", "fail"},
       Plain("[divo] unit fail: applying") + Red("[divo] Provisioning failed: unit fail: disk full"),
       1},
  });
}

TEST_F(StdlibServerTest, RedirectsRepeatThePostOrTurnIntoAGet) {
  const std::string repeated = "redirect-307\nkeep: this body\n";
  const std::string size = std::to_string(repeated.size());
  const std::string other = "redirect-303\n";
  RunTable({
      {"307 repeats the POST with the same body", {CaseFile(repeated)},
       Gray("POST / " + size + " bytes") + Gray("POST /again " + size + " bytes, the same body")},
      {"303 turns into a GET without a body", {CaseFile(other)},
       Gray("POST / " + std::to_string(other.size()) + " bytes") + Gray("GET /other 0 bytes")},
  });
}

// The server reads all of one file; it answers the other and hangs up after
// reading its first 4096 bytes. ezo must neither hang nor die by SIGPIPE.
TEST_F(StdlibServerTest, LargePostedFiles) {
  const std::string echoed = Large("echo-size");
  const std::string refused = Large("answer-before-reading");
  RunTable({
      {"read whole", {CaseFile(echoed)}, Gray("received 8388608 bytes, crc32 " + Crc32(echoed))},
      {"answered before reading", {CaseFile(refused)}, Gray("[divo] refused after reading 4096 of 8388608 bytes")},
  });
}

// The server sleeps 0.6 s between chunks: each line must be on standard
// output while it still sleeps before the next.
TEST_F(StdlibServerTest, ChunkedLinesShowWhileTheServerStillWorks) {
  EzoProcess ezo({.args = {CaseFile("chunked\n")}});
  std::string shown;
  for (const char* line : {"first line", "second line", "third line"}) {
    shown += Gray(line);
    ASSERT_TRUE(ezo.WaitForStdout(shown.size(), 3s)) << "waiting for " << line << "; got " << ezo.Stdout();
    EXPECT_EQ(ezo.Stdout(), shown);
  }
  ExpectRun({ezo.Wait(RunLimit), ezo.Stdout(), ezo.Stderr()}, shown, 0);
}

// ------------------------------------------------------------------ nginx

// nginx stays the user it started as (root, or root of the user namespace
// that a test run without root makes). In such a namespace its workers cannot
// take on that user, since setgroups is denied there, so nginx then runs as a
// single process instead of a master and its worker.
bool RunsAsRealRoot() {
  std::ifstream map("/proc/self/uid_map");
  std::string inside, outside, count;
  map >> inside >> outside >> count;
  return inside == "0" && outside == "0" && count == "4294967295";
}

// The access log tells how nginx saw each request: the how-manyth on its
// connection, method, path, status, the request's Content-Length, and the
// answer's Content-Encoding and Transfer-Encoding ("-" for none).
std::string NginxConf(const std::string& dir, std::string_view http, std::string_view locations) {
  std::string conf = RunsAsRealRoot() ? "user root;\nmaster_process on;\n" : "user root;\nmaster_process off;\n";
  conf += "worker_processes 1;\n"
          "pid " + dir + "/nginx.pid;\n"
          "error_log " + dir + "/error.log info;\n"
          "events { worker_connections 16; }\n"
          "http {\n"
          "  log_format peer '$connection_requests $request_method $request_uri $status $content_length "
          "$sent_http_content_encoding $sent_http_transfer_encoding';\n"
          "  access_log " + dir + "/access.log peer;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += "  " + std::string(temp) + "_temp_path " + dir + "/" + temp + ";\n";
  }
  // Keep-alive is nginx's default; the timeout is set far above RunLimit so
  // a run that waits for the connection to end cannot pass.
  conf += "  default_type text/plain;\n"
          "  server_tokens off;\n"
          "  keepalive_timeout 120s;\n" + std::string(http) +
          "  server {\n"
          "    listen unix:" + DivoSocket + ";\n" + std::string(locations) +
          "  }\n"
          "}\n";
  return conf;
}

// nginx's own page for an error status, as ezo prints it.
std::string ErrorPage(const std::string& status) {
  return Gray("<html>") + Gray("<head><title>" + status + "</title></head>") + Gray("<body>") +
         Gray("<center><h1>" + status + "</h1></center>") + Gray("<hr><center>nginx</center>") + Gray("</body>") +
         Gray("</html>");
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// nginx logs a request once it is done with it, which may be a moment after
// ezo has gone.
std::vector<std::string> AccessLog(const std::string& path, std::size_t expected) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Lines(path).size() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return Lines(path);
}

struct NginxRow {
  const char* name;
  std::string http;       // directives of the http block
  std::string locations;  // the server's locations
  std::string posted;     // the file ezo posts
  std::string out;
  std::vector<std::string> accessLog;
};

class NginxTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_EQ(Missing(Nginx, "nginx"), "");
  }

  void TearDown() override {
    nginx.Stop();
    ProgramTest::TearDown();
  }

  // Runs ezo against an nginx of its own, configured as the row says.
  void RunRow(const NginxRow& row, const std::string& dir) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::ofstream(dir + "/nginx.conf") << NginxConf(dir, row.http, row.locations);
    ASSERT_EQ(nginx.Start({Nginx, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log", "-g",
                           "daemon off;"},
                          DivoSocket, dir + "/output.log"),
              "");
    std::string posted = dir + "/posted.yaml";
    std::ofstream(posted) << row.posted;
    ExpectRun(RunArgs({posted}), row.out, 0);
    EXPECT_EQ(AccessLog(dir + "/access.log", row.accessLog.size()), row.accessLog);
    nginx.Stop();
    if (HasFailure()) std::cerr << "nginx's error log:\n" << ServerLog(dir + "/error.log");
  }

  static std::string ServerLog(const std::string& path) {
    std::string text;
    for (const std::string& line : Lines(path)) text += line + "\n";
    return text;
  }

  ServerProcess nginx;
};

TEST_F(NginxTest, AnswersOfARealServer) {
  const std::string job = "job: 1\n";
  const std::string big = Large("job: big");
  const std::string returned = "  location / { return 200 \"first line\\nsecond line\\n\"; }\n";
  int index = 0;
  for (const NginxRow& row : std::vector<NginxRow>{
           // nginx keeps the connection open after the answer; ezo ends as
           // soon as the body is complete.
           {"return 200, connection kept open", "", returned, job, Gray("first line") + Gray("second line"),
            {"1 POST / 200 7 - -"}},
           {"gzip-coded and chunked", "  gzip on;\n  gzip_types text/plain;\n  gzip_min_length 1;\n", returned, job,
            Gray("first line") + Gray("second line"), {"1 POST / 200 7 gzip chunked"}},
           {"307 repeats the POST on the same connection",
            "",
            "  location = / { return 307 /again; }\n"
            "  location = /again { return 200 \"posted again\\n\"; }\n",
            job,
            Gray("posted again"),
            {"1 POST / 307 7 - -", "2 POST /again 200 7 - -"}},
           // nginx answers from the Content-Length alone, before it has read
           // the body.
           {"413 before the body is read", "  client_max_body_size 1k;\n", returned, big,
            ErrorPage("413 Request Entity Too Large"), {"1 POST / 413 8388608 - -"}},
           {"404 with nginx's own page", "", "  location / { return 404; }\n", job, ErrorPage("404 Not Found"),
            {"1 POST / 404 7 - -"}},
       }) {
    SCOPED_TRACE(row.name);
    RunRow(row, scratch + "/nginx-" + std::to_string(index++));
  }
}

}  // namespace
