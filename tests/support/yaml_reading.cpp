// SPDX-License-Identifier: Apache-2.0
#include "tests/support/yaml_reading.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
// At -O2 with the sanitizers GCC 12 warns that std::regex's compiler may
// read a std::function it has not built yet (-Wmaybe-uninitialized, inside
// bits/regex_automaton.h); the warning is about libstdc++'s code, not ours.
// clang (the fuzz build) has no such warning and would warn about the name.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// Whether 0x/0o/0b/0-prefixed or decimal digits fit in 64 bits with their sign.
bool FitsIn64Bits(std::string text) {
  bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') text.erase(0, 1);
  int base = 10;
  if (text.size() > 1 && text[0] == '0') {
    char p = text[1];
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    text.erase(0, p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
  }
  errno = 0;
  unsigned long long magnitude = std::strtoull(text.c_str(), nullptr, base);
  if (errno == ERANGE) return false;
  return !negative || magnitude <= (1ull << 63);
}

bool IsCalendarDate(int year, int month, int day) {
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1];
}

// Groups 1-3: the date; 4-6 the time after T, 7-9 the time after a space.
bool IsValidTimestamp(const std::smatch& m) {
  if (!IsCalendarDate(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]))) return false;
  for (int hour : {4, 7}) {
    if (m[hour].matched && (std::stoi(m[hour]) > 23 || std::stoi(m[hour + 1]) > 59 || std::stoi(m[hour + 2]) > 59)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DecodeBase64(const std::string& text) {
  static const std::string Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    std::size_t v = Alphabet.find(c);
    if (v == std::string::npos) continue;  // line feeds and "=" fill
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return bytes;
}

// A second, regex-based statement of which plain values a YAML 1.1 reader
// takes for non-strings, to check the writer's plain output against.
bool ReaderTakesForNonString(const std::string& v) {
  static const std::regex Words(
      "~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  static const std::regex DotFloat("\\.[0-9]+([eE][-+]?[0-9]+)?");
  static const std::regex Timestamp(
      "([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})"
      "(?:[Tt]([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})(?:\\.[0-9]+)?(?:Z|[-+][0-9]{2}:[0-9]{2})|"
      " ([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2})(?:\\.[0-9]+)?)?");
  static const std::regex Integer("[-+]?(0x[0-9a-fA-F]+|0o[0-7]+|0b[01]+|0[0-7]+|[0-9]+)");
  static const std::regex Float("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::regex Sexagesimal("[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?");

  if (v.empty() || std::regex_match(v, Words)) return true;
  std::string plain = v;
  std::erase(plain, '_');
  if (v[0] == '.') return std::regex_match(plain, DotFloat);
  if (!(std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '+' || v[0] == '-')) return false;
  std::smatch m;
  if (std::regex_match(v, m, Timestamp) && IsValidTimestamp(m)) return true;
  if (std::regex_match(plain, Integer) && FitsIn64Bits(plain)) return true;
  return std::regex_match(plain, Float) || std::regex_match(v, Sexagesimal);
}
