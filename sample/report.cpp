// SPDX-License-Identifier: Apache-2.0
#include "sample/report.h"

#include <string>

void Print(std::FILE* stream, std::string_view text) {
  // NOLINTNEXTLINE(cert-err33-c): a message that cannot be written has nowhere else to go
  std::fwrite(text.data(), 1, text.size(), stream);
}

void Report(std::string_view text) { Print(stderr, "divo-sample: " + std::string(text) + "\n"); }
