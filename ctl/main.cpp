// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "client/control_document.h"
#include "client/daemon_link.h"
#include "client/mode.h"
#include "client/progress_printer.h"
#include "client/write_all.h"

namespace {

constexpr int StatusOk = 0;
constexpr int StatusFailureVerdict = 1;
constexpr int StatusAborted = 2;

int Abort(std::string_view what, std::string_view reason = {}) {
  WriteAll(2, {"ezo: ", what, reason, "\n"});
  return StatusAborted;
}

Mode ChooseMode(std::string_view firstArgument) {
  if (firstArgument == "begin") return Mode::Begin;
  if (firstArgument == "end") return Mode::End;
  return Mode::File;
}

std::string RenderControlDocument(Mode mode, std::string_view stateID) {
  const char* pwd = std::getenv("PWD");
  std::string_view workingDirectory = pwd != nullptr ? pwd : "";
  Document doc = mode == Mode::Begin ? MakeBeginDocument(stateID, workingDirectory)
                                     : MakeEndDocument(stateID, workingDirectory);
  return RenderDocument(doc);
}

// A script running `ezo end && next-step` must not go on when the daemon
// stopped answering before it gave its verdict.
bool EndedWithoutVerdict(Mode mode, const PrintOutcome& printed) {
  return mode == Mode::End && !printed.sawSuccess &&
         (printed.kind == PrintOutcome::BrokeOff || printed.kind == PrintOutcome::LineTooLong);
}

// Started with one of them closed, ezo would give its number to whatever it
// opens next, and lines meant for the terminal would go there.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is fd itself.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

int Run(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  if (argc < 2) {
    WriteAll(1, "Usage: ezo <file.yaml>\n");
    return StatusOk;
  }
  auto link = DaemonLink::Connect(SocketPath);
  if (!link.ok()) return Abort(link.error);

  std::string_view stateID = argc >= 3 ? argv[2] : "default";
  Mode mode = ChooseMode(argv[1]);

  ByteBuffer body;
  if (mode == Mode::File) {
    auto file = ReadFileBody(argv[1]);
    if (!file.ok()) return Abort(file.error);
    body = std::move(*file.value);
  } else {
    body.Append(RenderControlDocument(mode, stateID));
  }

  auto response = (*link.value)->Post(std::move(body));
  if (!response.ok()) return Abort(response.error);

  ProgressPrinter printer(mode);
  PrintOutcome printed = printer.PrintLines(*response.value);
  if (printed.kind == PrintOutcome::Failed) return StatusFailureVerdict;
  if (EndedWithoutVerdict(mode, printed)) {
    if (printed.kind == PrintOutcome::LineTooLong) {
      return Abort("stopped reading the daemon's answer before its verdict: ", printed.reason);
    }
    return Abort("the daemon's answer broke off before its verdict: ", printed.reason);
  }
  response.value->Close();
  return StatusOk;
}

// Throwing takes memory too. When not even the exception can be allocated
// (the C++ runtime's emergency reserve is set aside at start-up, and may
// itself not fit), the runtime calls std::terminate with no exception
// active: that is running out of memory as well. ezo calls std::terminate
// nowhere itself and starts no thread.
[[noreturn]] void TerminateWithoutException() {
  if (std::current_exception() == nullptr) {
    WriteAll(2, std::string_view("ezo: out of memory\n"));
    std::_Exit(StatusAborted);
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(TerminateWithoutException);
  // Running out of memory is std::bad_alloc wherever it happens, and ends
  // the run here: the report is a literal, and unwinding only frees.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    WriteAll(2, "ezo: out of memory\n");
    return StatusAborted;
  }
}
