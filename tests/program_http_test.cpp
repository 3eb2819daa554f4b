// SPDX-License-Identifier: Apache-2.0
// How ezo reads the daemon's answer: framing, coding, redirects, failures.
#include "tests/support/program_fixture.h"

namespace {

using AnswerTest = DaemonTest;

// Both table tests below share this row type. The framing test compares out with the whole output,
// the broken-body test only with its start.
struct FramingCase {
  const char* name;
  std::string answer;
  std::string out;
};

TEST_F(AnswerTest, EveryFramingAndCodingPrintsTheSameLines) {
  // Four lines with four kinds of ending: CRLF, LF, an empty line, and a last one without any. The
  // expected text shows that the CR is dropped, the empty line is still coloured, and the
  // unfinished line is printed like the others.
  const std::string lines = "one\r\ntwo\n\nlast";
  const std::string printed = Gray("one") + Gray("two") + Gray("") + Gray("last");
  const std::string gz = Gzip(lines);
  // Some cuts are chosen to hurt: the chunked row splits a CRLF between two chunks, and the gzip
  // one cuts after 7 bytes, inside the gzip header of at least ten. Two members in one body must
  // decode as one text. Interim 1xx answers are skipped until the final one. An error status, or a
  // 302 without Location, is printed like any other answer and does not change the exit status.
  for (const FramingCase& c : std::vector<FramingCase>{
           {"content-length", HttpResponse(200, "", lines), printed},
           {"chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("one\r") + Chunk("\ntwo\n") +
                Chunk("\nlast") + "0\r\n\r\n",
            printed},
           {"until close", "HTTP/1.1 200 OK\r\n\r\n" + lines, printed},
           {"http/1.0 until close", "HTTP/1.0 200 OK\r\n\r\n" + lines, printed},
           {"gzip", HttpResponse(200, "Content-Encoding: gzip\r\n", gz), printed},
           {"gzip chunked",
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                Chunk(gz.substr(0, 7)) + Chunk(gz.substr(7)) + "0\r\n\r\n",
            printed},
           {"two gzip members", HttpResponse(200, "Content-Encoding: gzip\r\n", Gzip("one\n") + Gzip("two\n")),
            Gray("one") + Gray("two")},
           {"empty gzip body", HttpResponse(200, "Content-Encoding: gzip\r\n", ""), ""},
           {"status 500", HttpResponse(500, "", "boom\n"), Gray("boom")},
           {"status 404", HttpResponse(404, "", "no such thing\n"), Gray("no such thing")},
           {"interim answers first",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + HttpResponse(200, "", lines), printed},
           {"no body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
           {"redirect without location", HttpResponse(302, "", "moved\n"), Gray("moved")},
           {"empty body", HttpResponse(200, "", ""), ""},
       }) {
    EzoRun run = Exchange({.args = {job}}, c.answer);
    EXPECT_EQ(run.exit.code, 0) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

// However the answer is split between ezo's reads, it prints the same. The
// daemon sends each piece only once ezo has read all before it. An empty
// chunked body whose last chunk came as "0\r\n", "\r", "\n" once made a
// build with assertions on abort in the parser.
TEST_F(AnswerTest, AnswerSplitBetweenReadsPrintsTheSame) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Makes a one-byte string of each byte, so "0\r\n\r\n" becomes five pieces and no two bytes of
  // the framing can reach ezo in the same read.
  auto byteByByte = [](std::string_view bytes) {
    std::vector<std::string> pieces;
    for (char b : bytes) pieces.emplace_back(1, b);
    return pieces;
  };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string out;
  };
  // The trailer row puts a header line between the last chunk and the final CRLF, which the parser
  // must consume without printing. In the last row "0\n" is chunk data that looks like a last
  // chunk's size line; it has to come out as an ordinary line.
  for (const Case& c : std::vector<Case>{
           {"empty chunked body, its last chunk in three reads", {head, "0\r\n", "\r", "\n"}, ""},
           {"empty chunked body, a byte a read", byteByByte(head + "0\r\n\r\n"), ""},
           {"empty chunked body with a trailer, a byte a read", byteByByte(head + "0\r\nX-T: 1\r\n\r\n"), ""},
           {"chunked lines, a byte a read", byteByByte(head + Chunk("one\n") + Chunk("0\n") + "0\r\n\r\n"),
            Gray("one") + Gray("0")},
       }) {
    // Exchange takes a whole answer at once, so this test drives both sides itself: start ezo,
    // accept, read the request, and only then send.
    EzoProcess ezo({.args = {job}});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value()) << c.name;
    ASSERT_TRUE(conn->ReadRequest().has_value()) << c.name;
    for (const std::string& piece : c.pieces) {
      if (!conn->SendTaken(piece)) break;  // ezo has gone: its ending tells why
    }
    ExitResult exit = ezo.Wait();
    // Checked apart from the code, because a process killed by an abort has no exit code to judge,
    // only a signal.
    EXPECT_TRUE(exit.exited) << c.name << ": killed by signal " << exit.signal;
    EXPECT_EQ(exit.code, 0) << c.name;
    EXPECT_EQ(ezo.Stdout(), c.out) << c.name;
    EXPECT_EQ(ezo.Stderr(), "") << c.name;
  }
}

// A broken answer body ends the output where it broke; outside End mode the
// run still ends well.
TEST_F(AnswerTest, BrokenBodyPrintsWhatArrived) {
  // Each row breaks after a sound head. Content-Length promises 100 bytes and 9 arrive; the chunk
  // size "10" is hexadecimal, so 16 bytes are due and 3 come. In both, the unfinished "hal" still
  // counts as a line. A size of "zz" cannot be parsed, so nothing after the first chunk is
  // printed.
  for (const FramingCase& c : std::vector<FramingCase>{
           {"short content-length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst\nhal", Gray("first") + Gray("hal")},
           {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("first\n") + "10\r\nhal",
            Gray("first") + Gray("hal")},
           {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("first\n") + "zz\r\nx\r\n",
            Gray("first")},
           {"broken gzip", HttpResponse(200, "Content-Encoding: gzip\r\n", Gzip("first\n").substr(0, 12) + "garbage!"),
            ""},
           {"cut gzip", HttpResponse(200, "Content-Encoding: gzip\r\n", Gzip("first\nsecond\n").substr(0, 20)), ""},
       }) {
    EzoRun run = Exchange({.args = {job}}, c.answer);
    EXPECT_EQ(run.exit.code, 0) << c.name;
    // If the output is shorter than c.out, substr returns all of it and the comparison fails
    // instead of throwing.
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << c.name;
  }
}

TEST_F(AnswerTest, DaemonClosingWithoutAnsweringIsEOF) {
  EzoRun run = Exchange({.args = {job}}, "");
  // With no answer head the request itself has failed: status 2 and a message, unlike a body that
  // breaks later.
  EXPECT_EQ(run.exit.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(FirstLine(run.err), "ezo: Post \"http://unix\": EOF");
}

TEST_F(AnswerTest, MalformedHeadAborts) {
  // In turn: no HTTP status line, a length that is not a number, two lengths that disagree, a
  // header line without a colon, and a head that stops inside a header name.
  for (std::string answer : {"SSH-2.0-nonsense\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
                             "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
                             "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "HTTP/1.1 200 OK\r\nConte"}) {
    EzoRun run = Exchange({.args = {job}}, answer);
    EXPECT_EQ(run.exit.code, 2) << answer;
    EXPECT_EQ(run.out, "") << answer;
    // Only the part up to the URL is fixed; the reason after it differs from answer to answer.
    EXPECT_TRUE(run.err.starts_with("ezo: Post \"http://unix\": ")) << run.err;
  }
}

TEST_F(AnswerTest, TemporaryRedirectRepeatsThePostOnTheSameConnection) {
  EzoProcess ezo({.args = {job}});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  auto first = conn->ReadRequest();
  ASSERT_TRUE(first.has_value());
  // The redirect carries a 4-byte body. ezo must read past "skip" before it reuses the connection,
  // or those bytes would be taken for the start of the next answer.
  conn->Send("HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 4\r\n\r\nskip");
  auto second = conn->ReadRequest();
  ASSERT_TRUE(second.has_value());
  // The whole head is compared, so the order of the headers matters here too. Content-Length is 7
  // because "job: 1\n" has seven bytes.
  EXPECT_EQ(second->head, "POST /again HTTP/1.1\r\nHost: unix\r\nUser-Agent: " + UserAgent + "\r\nContent-Length: 7\r\n"
                          "Content-Type: application/x-yaml\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(second->body, "job: 1\n");
  conn->Send(HttpResponse(200, "", "there\n"));
  EXPECT_EQ(ezo.Wait().code, 0);
  EXPECT_EQ(ezo.Stdout(), Gray("there"));
}

TEST_F(AnswerTest, SeeOtherFollowsWithAGetWithoutBody) {
  EzoProcess ezo({.args = {job}});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ReadRequest().has_value());
  // An absolute Location this time: its query has to survive into the next request, while the
  // fragment is never sent.
  conn->Send("HTTP/1.1 303 See Other\r\nLocation: http://unix/status?x=1#frag\r\nContent-Length: 0\r\n\r\n");
  auto second = conn->ReadRequest();
  ASSERT_TRUE(second.has_value());
  // Content-Length and Content-Type are gone along with the body; a 303 turns the POST into a GET,
  // where the 307 above repeats it.
  EXPECT_EQ(second->head,
            "GET /status?x=1 HTTP/1.1\r\nHost: unix\r\nUser-Agent: " + UserAgent + "\r\nAccept-Encoding: gzip\r\n\r\n");
  conn->Send(HttpResponse(200, "", "status\n"));
  EXPECT_EQ(ezo.Wait().code, 0);
  EXPECT_EQ(ezo.Stdout(), Gray("status"));
}

// Each Location is resolved against the request it answered; what the daemon
// sees is a clean request target and a Host without userinfo.
TEST_F(AnswerTest, RedirectLocationsReachTheDaemonResolved) {
  // The locations are sent one after another, each answering the request that the one before it
  // caused. The last request must start with requestLineAndHost.
  struct Case {
    std::vector<std::string> locations;
    std::string requestLineAndHost;
  };
  // "../c" cannot climb above the root, so it gives /c. After "/a/b/", the same step up gives /a/c
  // and keeps the query. "//user:pw@other/p" names a new host but still arrives on this
  // connection. The two bytes of é and the braces are percent-encoded.
  for (const Case& c : std::vector<Case>{
           {{"../c"}, "POST /c HTTP/1.1\r\nHost: unix\r\n"},
           {{"/a/b/", "../c?x"}, "POST /a/c?x HTTP/1.1\r\nHost: unix\r\n"},
           {{"//user:pw@other/p"}, "POST /p HTTP/1.1\r\nHost: other\r\n"},
           {{"/caf\xc3\xa9/{x}"}, "POST /caf%C3%A9/%7Bx%7D HTTP/1.1\r\nHost: unix\r\n"},
       }) {
    EzoProcess ezo({.args = {job}});
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    // Holds the newest request: the loop answers it and replaces it, so after the loop it is the
    // one that followed the last Location.
    std::optional<RawRequest> request = conn->ReadRequest();
    for (const std::string& location : c.locations) {
      ASSERT_TRUE(request.has_value()) << c.requestLineAndHost;
      conn->Send("HTTP/1.1 307 Again\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
      request = conn->ReadRequest();
    }
    ASSERT_TRUE(request.has_value()) << c.requestLineAndHost;
    EXPECT_TRUE(request->head.starts_with(c.requestLineAndHost)) << request->head;
    EXPECT_EQ(request->body, "job: 1\n");
    conn->Send(HttpResponse(200, "", "there\n"));
    EXPECT_EQ(ezo.Wait().code, 0) << c.requestLineAndHost;
  }
}

TEST_F(AnswerTest, TenRedirectsInARowStopThePost) {
  EzoProcess ezo({.args = {job}});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  int requests = 0;
  // Ends when no further request comes. The first POST and nine repeats make ten requests; the
  // tenth redirect is answered with an error instead of an eleventh request.
  while (auto request = conn->ReadRequest(1s)) {
    ++requests;
    conn->Send("HTTP/1.1 307 Again\r\nLocation: /\r\nContent-Length: 0\r\n\r\n");
  }
  EXPECT_EQ(requests, 10);
  EXPECT_EQ(ezo.Wait().code, 2);
  EXPECT_EQ(ezo.Stdout(), "");
  // The URL ends in a slash here because it is the one resolved from "Location: /", not the one
  // ezo started with.
  EXPECT_EQ(FirstLine(ezo.Stderr()), "ezo: Post \"http://unix/\": stopped after 10 redirects");
}

TEST_F(AnswerTest, RedirectsThatCannotBeFollowedAbort) {
  // Two schemes other than http, a URL without a host, and a target with a space in it.
  for (std::string location : {"https://unix/", "ftp://unix/x", "http:///nohost", "/with space"}) {
    EzoRun run = Exchange({.args = {job}}, HttpResponse(308, "Location: " + location + "\r\n", ""));
    EXPECT_EQ(run.exit.code, 2) << location;
    EXPECT_EQ(run.out, "") << location;
    // No slash after the host: a Location that is refused leaves the original URL in the message.
    EXPECT_TRUE(run.err.starts_with("ezo: Post \"http://unix\": ")) << run.err;
  }
}

// Once the daemon closes a redirect's connection, the follow-up request has
// nowhere to go.
TEST_F(AnswerTest, RedirectOverAClosedConnectionAborts) {
  // This Location is valid, so the message below names the redirected URL. It is the sending that
  // fails, not the resolving.
  EzoRun run = Exchange({.args = {job}}, "HTTP/1.1 307 Again\r\nLocation: /\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(run.exit.code, 2);
  EXPECT_TRUE(run.err.starts_with("ezo: Post \"http://unix/\": ")) << run.err;
}

// How many bytes all of coded decodes to, taken in one piece.
std::size_t DecodedSize(std::string_view coded) {
  // Zeroed fields make zlib use its own allocator, and inflateInit2 needs them set before the
  // call.
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer.
  inflateInit2(&z, 15 + 16);
  // One MiB is well above the 100000 bytes of text used below, so a single inflate call is limited
  // by its input and not by room for output.
  std::string out(1 << 20, '\0');
  // The cast is needed where zlib declares next_in without const; inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The result is not looked at, since a cut stream is the normal case here; what counts is how
  // much output was produced.
  inflate(&z, Z_NO_FLUSH);
  std::size_t size = out.size() - z.avail_out;
  inflateEnd(&z);
  return size;
}

// The coded answer arrives cut where its lines just overflow ezo's 64 KiB
// read: zlib has taken every coded byte and still holds the last lines (the
// rest of a back-reference). They are printed while the daemon waits, not
// when more bytes come, and stay printed when the connection then breaks.
TEST_F(AnswerTest, GzipLinesLeftInsideTheDecoderArePrintedAtOnce) {
  // Such repetitive text compresses into long back-references, so one coded byte can stand for
  // many lines.
  std::string text;
  while (text.size() < 100000) text += "x\n";
  const std::string coded = Gzip(text);
  // Finds the shortest prefix that decodes to at least 65736 bytes, 200 more than one read holds.
  // A deflate match is at most 258 bytes long, so the surplus stays small enough to be left in the
  // decoder.
  std::size_t cut = 1;
  while (DecodedSize(coded.substr(0, cut)) < 65536 + 200) ++cut;
  const std::size_t decodable = DecodedSize(coded.substr(0, cut));
  std::string printed;
  // Each line is two bytes, so 65800 decodable bytes would give 32900 lines; an odd last byte is
  // an unfinished line and is left out.
  for (std::size_t i = 0; i < decodable / 2; ++i) printed += Gray("x");

  EzoProcess ezo({.args = {job}});
  auto conn = daemon->Accept();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->ReadRequest().has_value());
  conn->Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + coded.substr(0, cut));
  // The wait comes before Close on purpose: it shows that the lines left in the decoder need
  // neither more input nor the end of the connection.
  EXPECT_TRUE(ezo.WaitForStdout(printed.size(), 2s)) << ezo.Stdout().size() << " of " << printed.size() << " bytes";
  conn->Close();
  EXPECT_EQ(ezo.Wait().code, 0);
  EXPECT_TRUE(ezo.Stdout().starts_with(printed)) << ezo.Stdout().size() << " of " << printed.size() << " bytes";
}

}  // namespace
