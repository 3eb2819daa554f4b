// SPDX-License-Identifier: Apache-2.0
#include "client/daemon_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "tests/support/fake_daemon.h"

namespace {

// Uses EXPECT because gtest's ASSERT returns without a value and so cannot stand in a function
// that returns one.
ByteBuffer Body(std::string_view bytes) {
  ByteBuffer body;
  EXPECT_TRUE(body.Append(bytes));
  return body;
}

// A daemon on a scratch socket path, driven from its own thread.
class DaemonLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ezo-link-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    scratch = dir;
    daemon = std::make_unique<FakeDaemon>(scratch + "/d.sock");
    // The daemon must be listening before a test connects, as a connect to a socket nobody listens
    // on fails at once.
    ASSERT_TRUE(daemon->listening());
  }
  void TearDown() override {
    // The script uses daemon, so it has to finish before the daemon is destroyed. Not each test
    // starts one, hence the check.
    if (script.joinable()) script.join();
    daemon.reset();
    ::rmdir(scratch.c_str());
  }

  // Gives nullptr after recording a failure, so the reason for a failed connect is in the test's
  // output.
  std::unique_ptr<DaemonLink> Connected() {
    auto link = DaemonLink::Connect(daemon->path());
    EXPECT_TRUE(link.ok()) << link.error;
    return link.ok() ? std::move(*link.value) : nullptr;
  }

  // Blocks until the stream gives something other than Data. The bytes alone do not tell a clean
  // end from a broken one; a caller who cares passes last.
  std::string ReadAll(ResponseStream& stream, ReadOutcome::Kind* last = nullptr) {
    std::string out;
    char buffer[4096];
    while (true) {
      ReadOutcome got = stream.Read(buffer);
      if (got.kind != ReadOutcome::Data) {
        if (last != nullptr) *last = got.kind;
        return out;
      }
      out.append(buffer, got.count);
    }
  }

  std::string scratch;
  std::unique_ptr<FakeDaemon> daemon;
  // Plays the daemon's side of the exchange. It needs its own thread because Post waits for an
  // answer while the script waits for the request.
  std::thread script;
};

TEST_F(DaemonLinkTest, ConnectToAMissingSocketNamesThePathAndReason) {
  auto link = DaemonLink::Connect(scratch + "/none.sock");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error, "dial unix " + scratch + "/none.sock: connect: " + std::strerror(ENOENT));
}

// Post returns with the head alone, and Read hands out bytes as they come.
TEST_F(DaemonLinkTest, BodyStreamsAsItArrives) {
  std::promise<void> firstRead;
  script = std::thread([&] {
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn && conn->ReadRequest());
    conn->Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n");
    conn->Send("one\n");
    // Holds back the second part until the client has read the first. A Read that waited for the
    // full 9 bytes, 4 here and 5 later, would never return.
    firstRead.get_future().wait();
    conn->Send("two\n!");
  });
  auto link = Connected();
  auto stream = link->Post(Body("body"));
  ASSERT_TRUE(stream.ok()) << stream.error;
  char buffer[64];
  ReadOutcome got = stream.value->Read(buffer);
  ASSERT_EQ(got.kind, ReadOutcome::Data);
  EXPECT_EQ(std::string(buffer, got.count), "one\n");
  firstRead.set_value();
  EXPECT_EQ(ReadAll(*stream.value), "two\n!");
}

TEST_F(DaemonLinkTest, CloseBeforeTheEndGivesTheConnectionUp) {
  std::promise<bool> closedSeen;
  script = std::thread([&] {
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn && conn->ReadRequest());
    // Announces 100 bytes and sends 8. The other 92 are still owed when the client closes, so the
    // connection cannot carry another exchange and must be dropped.
    conn->Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial\n");
    closedSeen.set_value(conn->WaitClosed(5s));
  });
  auto link = Connected();
  auto stream = link->Post(Body("body"));
  ASSERT_TRUE(stream.ok()) << stream.error;
  char buffer[64];
  ASSERT_EQ(stream.value->Read(buffer).kind, ReadOutcome::Data);
  stream.value->Close();
  EXPECT_TRUE(closedSeen.get_future().get());
}

TEST_F(DaemonLinkTest, CloseAfterTheEndKeepsTheConnection) {
  std::promise<bool> closedSeen;
  script = std::thread([&] {
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn && conn->ReadRequest());
    conn->Send(HttpResponse(200, "", "all\n"));
    // Here the wait is meant to run out: the body was read to its end, so the connection should
    // still be open after 300 ms. The test collects the answer while link is in scope, so its
    // destruction plays no part.
    closedSeen.set_value(conn->WaitClosed(300ms));
  });
  auto link = Connected();
  auto stream = link->Post(Body("body"));
  ASSERT_TRUE(stream.ok()) << stream.error;
  ReadOutcome::Kind last;
  EXPECT_EQ(ReadAll(*stream.value, &last), "all\n");
  EXPECT_EQ(last, ReadOutcome::End);
  stream.value->Close();
  EXPECT_FALSE(closedSeen.get_future().get());
}

// The daemon answers without reading a large body and then closes: the
// exchange neither stalls nor dies of a broken pipe.
TEST_F(DaemonLinkTest, AnswerBeforeTheBodyIsReadDoesNotStall) {
  // 16 MiB is far more than a socket buffers, so the client is still sending when the answer
  // arrives and the daemon closes.
  std::string big(16 << 20, 'b');
  script = std::thread([&] {
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn.has_value());
    conn->Send(HttpResponse(200, "", "early\n"));
    conn->Close();
  });
  auto link = Connected();
  auto stream = link->Post(Body(big));
  ASSERT_TRUE(stream.ok()) << stream.error;
  ReadOutcome::Kind last;
  EXPECT_EQ(ReadAll(*stream.value, &last), "early\n");
  EXPECT_EQ(last, ReadOutcome::End);
}

TEST_F(DaemonLinkTest, GzipBodyIsDecoded) {
  std::string text;
  // Makes 208890 bytes of text, so with ReadAll's buffer of 4096 the decoded body takes at least
  // 51 reads.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  script = std::thread([&] {
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn && conn->ReadRequest());
    // The coding name is in capitals, so it must be recognised whatever its case.
    conn->Send(HttpResponse(200, "Content-Encoding: GZIP\r\n", Gzip(text)));
  });
  auto link = Connected();
  auto stream = link->Post(Body("body"));
  ASSERT_TRUE(stream.ok()) << stream.error;
  ReadOutcome::Kind last;
  EXPECT_TRUE(ReadAll(*stream.value, &last) == text);
  EXPECT_EQ(last, ReadOutcome::End);
}

TEST_F(DaemonLinkTest, BodyCutShortIsAnError) {
  script = std::thread([&] {
    auto conn = daemon->Accept();
    ASSERT_TRUE(conn && conn->ReadRequest());
    // Sends 3 of the 10 bytes announced. They must still be handed out before the stream reports
    // Error, and the early close must not pass for End.
    conn->Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
  auto link = Connected();
  auto stream = link->Post(Body("body"));
  ASSERT_TRUE(stream.ok()) << stream.error;
  ReadOutcome::Kind last;
  EXPECT_EQ(ReadAll(*stream.value, &last), "abc");
  EXPECT_EQ(last, ReadOutcome::Error);
}

}  // namespace
