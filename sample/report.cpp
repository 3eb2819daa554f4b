// SPDX-License-Identifier: Apache-2.0
#include "sample/report.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>

namespace {

constexpr std::size_t MaxParts = 8;

iovec Piece(std::string_view text) {
  // writev only reads the bytes.
  return {.iov_base = const_cast<char*>(text.data()), .iov_len = text.size()};
}

}  // namespace

void Print(std::FILE* stream, std::string_view text) {
  // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go
  std::fwrite(text.data(), 1, text.size(), stream);
}

void Report(std::initializer_list<std::string_view> parts) {
  std::array<iovec, MaxParts + 2> pieces{};
  std::size_t count = 0;
  pieces[count++] = Piece("divo-sample: ");
  for (std::string_view part : parts) {
    if (count == MaxParts + 1) break;
    pieces[count++] = Piece(part);
  }
  pieces[count++] = Piece("\n");
  // A message that cannot be written has nowhere else to go.
  if (::writev(STDERR_FILENO, pieces.data(), static_cast<int>(count)) < 0) return;
}
