// SPDX-License-Identifier: Apache-2.0
// One connection to the sample daemon, served in this process over a socket
// pair: what it answers, and the memory its answers leave taken. This
// program counts the system's allocations (its own operator new) that are
// live, that is not yet given back.
#include "sample/connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "client/control_document.h"
#include "tests/support/counted_allocations.h"



namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string Post(std::string_view method, std::string_view body) {
  return std::string(method) + " / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

class ConnectionTest : public testing::Test {
 protected:
  // What the daemon sends back for request, served to its end.
  std::string Exchange(const std::string& request) {
    Socket served(io);
    Socket client(io);
    asio::local::connect_pair(served, client);
    Serve(std::move(served), book, {.pause = 0ms, .requestTimeout = 60s});
    asio::write(client, asio::buffer(request));
    io.restart();
    io.run();
    std::string answer;
    boost::system::error_code end;
    asio::read(client, asio::dynamic_buffer(answer), end);
    EXPECT_EQ(end, asio::error::eof);
    return answer;
  }

  // A begin, a file and an end: the book is as before once they are done.
  void Session() {
    ASSERT_NE(Exchange(Post("POST", RenderDocument(MakeBeginDocument("web", "/srv")))).find("unit web: begun"),
              std::string::npos);
    ASSERT_NE(Exchange(Post("POST", "site: demo\n")).find("unit web: now holds 1 file"), std::string::npos);
    ASSERT_NE(Exchange(Post("POST", RenderDocument(MakeEndDocument("web", "/srv")))).find("Provisioning succeeded"),
              std::string::npos);
  }

  UnitBook book;
  asio::io_context io;
};

// Answer after answer, what an answer takes is given back, the blocks it
// reserved included: the memory taken stays as it was after the first few,
// however many follow.
TEST_F(ConnectionTest, AnswersLeaveNoMemoryTaken) {
  for (int i = 0; i < 10; ++i) Session();
  const long live = systemAllocations.live;
  for (int i = 0; i < 200; ++i) Session();
  EXPECT_EQ(systemAllocations.live, live) << "after 600 more answers";
}

// Only a POST is served; any other request is refused and has no effect.
TEST_F(ConnectionTest, RefusesARequestThatIsNoPost) {
  std::string refused = Exchange(Post("PUT", RenderDocument(MakeBeginDocument("web", "/srv"))));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n[divo] bad request: only POST is served\n")) << refused;
  std::string end = Exchange(Post("POST", RenderDocument(MakeEndDocument("web", "/srv"))));
  EXPECT_NE(end.find("[divo] Provisioning failed: unit web was never begun"), std::string::npos) << end;
}

}  // namespace
