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
// Units live in memory until their end document. One thread serves every
// connection as its bytes come and go, so a slow client holds up no one
// else, and a connection costs one descriptor and no thread. A connection
// whose request is not all in within the request timeout is closed, and
// connections beyond what the process can hold are refused, so idle clients
// can neither stop the daemon nor keep it from serving for long.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "sample/connection.h"
#include "sample/listener.h"
#include "sample/report.h"
#include "sample/unit_book.h"

namespace {

namespace asio = boost::asio;

constexpr std::string_view DefaultSocketPath = "/var/run/divo.sock";
constexpr std::string_view UsageText =
    "Usage: divo-sample [--pause=MS] [--request-timeout=MS] [SOCKET]\n"
    "A sample daemon for ezo: answers begin and end documents and files with\n"
    "made-up progress lines. SOCKET defaults to /var/run/divo.sock; --pause,\n"
    "the pause before each line, to 150; --request-timeout, how long a\n"
    "connection may take to send its whole request before it is closed, to\n"
    "30000 (30 seconds).\n";

struct Settings {
  std::string socketPath{DefaultSocketPath};
  ConnectionTimes times{.pause = std::chrono::milliseconds{150}, .requestTimeout = std::chrono::seconds{30}};
};

// "<name>=<1 to 6 digits>": true, and into set, when arg is that.
bool ParseMilliseconds(std::string_view arg, std::string_view name, std::chrono::milliseconds& into) {
  if (!arg.starts_with(name) || arg.size() == name.size() || arg[name.size()] != '=') return false;
  std::string_view digits = arg.substr(name.size() + 1);
  unsigned count = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.size() > 6 || error != std::errc() || end != digits.data() + digits.size()) return false;
  into = std::chrono::milliseconds(count);
  return true;
}

bool ParseArguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (ParseMilliseconds(arg, "--pause", settings.times.pause)) continue;
    if (ParseMilliseconds(arg, "--request-timeout", settings.times.requestTimeout)) {
      if (settings.times.requestTimeout.count() == 0) return false;
      continue;
    }
    if (arg.starts_with("-") || i != argc - 1) return false;
    settings.socketPath = arg;
  }
  return !settings.socketPath.empty();
}

// A handler that throws, which only running out of memory makes one do,
// loses its own connection; the daemon goes on.
void RunUntilStopped(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      Report(std::string("dropped a connection: ") + e.what());
    }
  }
}

int Run(const Settings& settings) {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    Report("cannot ignore SIGPIPE");
    return 1;
  }
  UnitBook book;  // outlives the I/O context, whose pending handlers refer to it
  asio::io_context io;
  Listener listener(io, settings.socketPath,
                    [&book, times = settings.times](Socket socket) { Serve(std::move(socket), book, times); });
  // Caught before the socket exists, so a stop never leaves the socket behind.
  asio::signal_set stopSignals(io, SIGINT, SIGTERM);
  if (!listener.Open()) return 1;
  stopSignals.async_wait([&](boost::system::error_code, int) {
    listener.Close();
    io.stop();
  });
  listener.AcceptNext();
  Report("listening on " + settings.socketPath);
  RunUntilStopped(io);
  Report("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    Print(stdout, UsageText);
    return 0;
  }
  if (!ParseArguments(argc, argv, settings)) {
    Print(stderr, UsageText);
    return 2;
  }
  // Setting up the I/O context or the signals can fail only for want of
  // descriptors or memory, before anything is served.
  try {
    return Run(settings);
  } catch (const std::exception& e) {
    Report(std::string("cannot start: ") + e.what());
    return 1;
  }
}
