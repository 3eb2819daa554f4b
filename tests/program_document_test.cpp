// SPDX-License-Identifier: Apache-2.0
// What `ezo begin` and `ezo end` put on the wire.
#include "tests/support/program_fixture.h"

namespace {

// Runs ezo against a daemon played by the test and checks both directions of the exchange. For the
// request, a table of command lines and PWD values is paired with the exact body expected, which
// Document builds, and the captured head must agree with that body. For the answer, the colour of
// the printed lines must follow the mode.
struct DocumentCase {
  const char* name;
  std::vector<std::string> args;
  // nullopt leaves PWD unset and "" sets it to nothing; both must arrive as an empty quoted
  // string.
  std::optional<std::string> pwd;
  std::string body;
};

// Inserts id and pwd verbatim, so a caller supplies any YAML quotes itself: the argument 7 is
// expected as "\"7\"", giving the line id: "7".
std::string Document(std::string_view kind, std::string_view id, std::string_view pwd) {
  return "kind: divo.dev/" + std::string(kind) + "\nid: " + std::string(id) + "\nannotations:\n    pwd: " +
         std::string(pwd) + "\n    reason: \"\"\n";
}

TEST_F(ProgramTest, ControlDocumentsCarryTheIdAndTheShellsDirectory) {
  StartDaemon();
  for (const DocumentCase& c : std::vector<DocumentCase>{
           {"begin, no id", {"begin"}, "/home/user/infra", Document("begin", "default", "/home/user/infra")},
           {"end, no id", {"end"}, "/home/user/infra", Document("end", "default", "/home/user/infra")},
           {"named id", {"end", "web-1"}, "/srv", Document("end", "web-1", "/srv")},
           {"empty id", {"begin", ""}, "/srv", Document("begin", "\"\"", "/srv")},
           {"later arguments ignored", {"begin", "first", "second", "third"}, "/srv",
            Document("begin", "first", "/srv")},
           {"id that reads as a number", {"begin", "7"}, "/srv", Document("begin", "\"7\"", "/srv")},
           {"PWD unset", {"end", "x"}, std::nullopt, Document("end", "x", "\"\"")},
           {"PWD empty", {"end", "x"}, "", Document("end", "x", "\"\"")},
           // The shell's name for the directory, never resolved or checked.
           {"PWD not the real directory", {"begin"}, "/no/such/dir/../link", Document("begin", "default", "/no/such/dir/../link")},
           {"PWD with a space", {"begin"}, "/home/user/my infra", Document("begin", "default", "/home/user/my infra")},
       }) {
    RawRequest seen;
    // The process runs in scratch while PWD names another path, so a pwd taken from the real
    // working directory would fail the comparison.
    EzoRun run = Exchange({.args = c.args, .env = {{"PWD", c.pwd}}, .workingDirectory = scratch},
                          HttpResponse(200, "", "ok\n"), &seen);
    EXPECT_EQ(run.exit.code, 0) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    // The line ends on both sides pin the whole field: without the last one, a length of 9 would
    // also match 95.
    EXPECT_NE(seen.head.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos)
        << c.name;
    EXPECT_NE(seen.head.find("\r\nContent-Type: application/x-yaml\r\n"), std::string::npos) << c.name;
  }
}

TEST_F(ProgramTest, BeginLinesAreBlueAndEndLinesPlain) {
  StartDaemon();
  EzoRun begin = Exchange({.args = {"begin"}}, HttpResponse(200, "", "starting\nready\n"));
  EXPECT_EQ(begin.out, Blue("starting") + Blue("ready"));
  // The success verdict is the exception to plain End lines: it is expected in green.
  EzoRun end = Exchange({.args = {"end"}}, HttpResponse(200, "", "working\n[divo] Provisioning succeeded\n"));
  EXPECT_EQ(end.out, Plain("working") + Green("[divo] Provisioning succeeded"));
  EXPECT_EQ(end.exit.code, 0);
}

}  // namespace
