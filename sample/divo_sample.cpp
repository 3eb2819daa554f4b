// SPDX-License-Identifier: Apache-2.0
// divo-sample: a small stand-in for the divo daemon, to try ezo on and to
// test against. It provisions nothing. It listens on a Unix stream socket,
// takes one HTTP/1.1 POST per connection and answers with a few made-up
// progress lines, one chunk per line, with a short pause before each:
//
//   ezo begin [id]   opens the unit of work <id>, in ezo's working directory
//   ezo <file>       tells what the file is (size, YAML or not, its top-level
//                    keys) and adds it to the unit begun last; a file with a
//                    top-level key "fail" makes that unit fail at its end
//   ezo end [id]     closes the unit with the success verdict, or the failure
//                    verdict when it was never begun or a file asked to fail
//
// Units live in memory until their end document. Each connection is served
// on a thread of its own, so a slow client holds up no one else.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
// GCC 12, with assertions on and the sanitizers, warns that the parser's
// boost::optional content length may be used uninitialized where it is
// inlined (in beast/http/impl/basic_parser.hpp): a warning about Beast's
// code, not ours, as in client/answer_parser.h.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/read.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sample/unit_book.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

constexpr std::size_t MaxBodySize = 64 * 1024 * 1024;
constexpr std::string_view DefaultSocketPath = "/var/run/divo.sock";
constexpr std::string_view UsageText =
    "Usage: divo-sample [--pause=MS] [SOCKET]\n"
    "A sample daemon for ezo: answers begin and end documents and files with\n"
    "made-up progress lines. SOCKET defaults to /var/run/divo.sock; MS, the\n"
    "pause before each line, to 150.\n";

struct Settings {
  std::string socketPath{DefaultSocketPath};
  std::chrono::milliseconds pause{150};
};

struct Shared {
  std::mutex mutex;
  UnitBook book;
};
// Never freed: detached serving threads may use it until the process ends.
Shared* const sharedState = new Shared;

bool ParseArguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--pause=")) {
      std::string digits(arg.substr(std::strlen("--pause=")));
      if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != digits.npos) return false;
      settings.pause = std::chrono::milliseconds(std::stol(digits));
    } else if (arg.starts_with("-") || i != argc - 1) {
      return false;
    } else {
      settings.socketPath = arg;
    }
  }
  return !settings.socketPath.empty();
}

void SendError(Socket& socket, http::status status, const std::string& why) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  response.body() = "[divo] bad request: " + why + "\n";
  response.prepare_payload();
  boost::system::error_code ignored;
  http::write(socket, response, ignored);
}

// Each line goes out as a chunk of its own the moment it is ready.
void SendLines(Socket& socket, const std::vector<std::string>& lines, std::chrono::milliseconds pause) {
  http::response<http::empty_body> response{http::status::ok, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.keep_alive(false);
  response.chunked(true);
  http::response_serializer<http::empty_body> head{response};
  boost::system::error_code error;
  http::write_header(socket, head, error);
  for (const std::string& line : lines) {
    if (error) return;  // the client has gone, as ezo does after a failure verdict
    std::this_thread::sleep_for(pause);
    std::string text = line + "\n";
    asio::write(socket, http::make_chunk(asio::buffer(text)), error);
  }
  if (!error) asio::write(socket, http::make_chunk_last(), error);
}

// Runs on a detached thread with an I/O context of its own, so nothing it
// uses goes away when the main thread stops and returns.
void Serve(int connection, Shared& shared, std::chrono::milliseconds pause) {
  asio::io_context io;
  Socket socket(io, asio::local::stream_protocol(), connection);
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(MaxBodySize);
  boost::system::error_code error;
  http::read(socket, buffer, parser, error);
  if (error == http::error::end_of_stream || error == asio::error::connection_reset) return;
  if (error) return SendError(socket, http::status::bad_request, error.message());
  if (parser.get().method() != http::verb::post) return SendError(socket, http::status::method_not_allowed, "only POST is served");

  std::vector<std::string> lines;
  {
    std::lock_guard lock(shared.mutex);
    lines = shared.book.Answer(parser.get().body());
  }
  SendLines(socket, lines, pause);
  socket.shutdown(Socket::shutdown_both, error);
}

class Listener {
 public:
  Listener(asio::io_context& io, Settings settings) : acceptor_(io), settings_(std::move(settings)) {}

  // The socket is made under a temporary name and renamed into place once it
  // listens, so whoever waits for the path to appear can connect at once.
  bool Open() {
    const std::string& path = settings_.socketPath;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "divo-sample: %s: exists and is not a socket\n", path.c_str());
      return false;
    }
    const std::string temporary = path + ".new" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    boost::system::error_code error;
    acceptor_.open(asio::local::stream_protocol(), error);
    if (!error) acceptor_.bind(temporary, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
      error.assign(errno, boost::system::system_category());
    if (error) {
      ::unlink(temporary.c_str());
      std::fprintf(stderr, "divo-sample: %s: %s\n", path.c_str(), error.message().c_str());
    }
    return !error;
  }

  void AcceptNext() {
    acceptor_.async_accept([this](boost::system::error_code error, Socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        int connection = socket.release(error);
        if (!error) std::thread(Serve, connection, std::ref(*sharedState), settings_.pause).detach();
      }
      AcceptNext();
    });
  }

  void Close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ::unlink(settings_.socketPath.c_str());
  }

 private:
  asio::local::stream_protocol::acceptor acceptor_;
  Settings settings_;
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(UsageText.data(), stdout);
    return 0;
  }
  if (!ParseArguments(argc, argv, settings)) {
    std::fputs(UsageText.data(), stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context io;
  Listener listener(io, settings);
  // Caught before the socket exists, so a stop never leaves the socket behind.
  asio::signal_set stopSignals(io, SIGINT, SIGTERM);
  if (!listener.Open()) return 1;
  stopSignals.async_wait([&](boost::system::error_code, int) { listener.Close(); io.stop(); });
  listener.AcceptNext();
  std::fprintf(stderr, "divo-sample: listening on %s\n", settings.socketPath.c_str());
  io.run();
  std::fprintf(stderr, "divo-sample: stopped\n");
  return 0;
}
