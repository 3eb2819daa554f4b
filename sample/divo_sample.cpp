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
// can neither stop the daemon nor keep it from serving for long. Memory
// running out costs the connection being served then, which is closed at
// once, and nothing more. It will not start at a path something listens on,
// and on its way out it removes its own socket only.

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
constexpr std::string_view UsageLine = "Usage: divo-sample [--pause=MS] [--request-timeout=MS] [SOCKET]\n";
constexpr std::string_view UsageText =
    "A sample daemon for ezo: answers begin and end documents and files with\n"
    "made-up progress lines. SOCKET defaults to /var/run/divo.sock; --pause,\n"
    "the pause before each line, to 150; --request-timeout, how long a\n"
    "connection may take to send its whole request before it is closed, to\n"
    "30000 (30 seconds).\n";
constexpr std::size_t MaxDigits = 6;

struct Settings {
  std::string socketPath{DefaultSocketPath};
  ConnectionTimes times{.pause = std::chrono::milliseconds{150}, .requestTimeout = std::chrono::seconds{30}};
};

// value as milliseconds, into `into`: false unless it is 1 to MaxDigits
// digits for a number of at least `least`.
bool ParseMilliseconds(std::string_view value, unsigned least, std::chrono::milliseconds& into) {
  unsigned count = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (value.empty() || value.size() > MaxDigits || error != std::errc() || end != value.data() + value.size() ||
      count < least)
    return false;
  into = std::chrono::milliseconds(count);
  return true;
}

// Why one argument is wrong, or "" when it is right and in settings.
std::string ParseOption(std::string_view arg, Settings& settings) {
  struct Option {
    std::string_view name;
    std::chrono::milliseconds& into;
    unsigned least;
  };
  const Option options[] = {{"--pause", settings.times.pause, 0},
                            {"--request-timeout", settings.times.requestTimeout, 1}};
  for (const Option& option : options) {
    if (!arg.starts_with(option.name)) continue;
    std::string_view rest = arg.substr(option.name.size());
    if (rest.empty()) return std::string(arg) + ": needs its value, as in " + std::string(arg) + "=MS";
    if (rest[0] != '=') continue;
    if (ParseMilliseconds(rest.substr(1), option.least, option.into)) return "";
    return std::string(arg) + ": takes a whole number of milliseconds from " + std::to_string(option.least) +
           " to 999999";
  }
  return std::string(arg) + ": no such option";
}

// Why the command line is wrong, or "" when it is right and in settings.
std::string ParseArguments(int argc, char** argv, Settings& settings) {
  bool pathGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-")) {
      if (std::string why = ParseOption(arg, settings); !why.empty()) return why;
      continue;
    }
    if (pathGiven) return std::string(arg) + ": a second socket path, after " + settings.socketPath;
    pathGiven = true;
    settings.socketPath = arg;
  }
  if (settings.socketPath.empty()) return "the socket path is empty";
  if (settings.socketPath.size() > MaxSocketPathSize)
    return settings.socketPath + ": too long for a socket path (at most " + std::to_string(MaxSocketPathSize) +
           " bytes)";
  return "";
}

int Run(const Settings& settings) {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    Report({"cannot ignore SIGPIPE"});
    return 1;
  }
  UnitBook book;  // outlives the I/O context, whose pending handlers refer to it
  asio::io_context io;
  Listener listener(io, settings.socketPath,
                    [&book, times = settings.times](Socket socket) { Serve(std::move(socket), book, times); });
  // Caught, and waited for, before the socket exists: a stop never leaves
  // the socket behind, and once it is there nothing more of starting can fail.
  asio::signal_set stopSignals(io, SIGINT, SIGTERM);
  stopSignals.async_wait([&](boost::system::error_code, int) {
    listener.Close();
    io.stop();
  });
  if (!listener.Open()) return 1;
  Report({"listening on ", settings.socketPath});
  RunUntilStopped(io, listener);
  Report({"stopped"});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    Print(stdout, UsageLine);
    Print(stdout, UsageText);
    return 0;
  }
  // Setting up can fail only for want of descriptors or memory, before
  // anything is served; the listener then removes the socket it made.
  try {
    Settings settings;
    if (std::string why = ParseArguments(argc, argv, settings); !why.empty()) {
      Report({why});
      Print(stderr, UsageLine);
      return 2;
    }
    return Run(settings);
  } catch (const std::exception& e) {
    Report({"cannot start: ", e.what()});
    return 1;
  }
}
