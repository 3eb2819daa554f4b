// SPDX-License-Identifier: Apache-2.0
#include "client/yaml_plain_types.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace {

constexpr std::string_view NullWords[] = {"", "~", "null", "Null", "NULL"};

constexpr std::string_view BoolWords[] = {
    "true", "True", "TRUE", "false", "False", "FALSE", "y", "Y", "yes", "Yes", "YES",
    "n",    "N",    "no",   "No",    "NO",    "on",    "On", "ON", "off", "Off", "OFF"};

constexpr std::string_view SpecialFloatWords[] = {
    ".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};

bool IsOneOf(std::string_view value, std::span<const std::string_view> words) {
  return std::ranges::find(words, value) != words.end();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a value from left to right. A Take* that fails may have moved the
// cursor, so callers give up at the first failure.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }

  bool Take(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool TakeSign() { return Take('+') || Take('-'); }

  // Between min and max decimal digits, as many as there are; their value
  // goes to number (saturating, which is fine for the short fields read here).
  bool TakeDigits(std::size_t min, std::size_t max, int& number) {
    std::size_t count = 0;
    number = 0;
    while (count < max && !AtEnd() && IsDigit(text_[pos_])) {
      number = std::min(number * 10 + (text_[pos_] - '0'), 1'000'000);
      ++pos_;
      ++count;
    }
    return count >= min;
  }

  bool TakeDigits(std::size_t min) {
    int ignored;
    return TakeDigits(min, std::string_view::npos, ignored);
  }

  // Characters for which keep is true, at least min of them.
  template <typename Pred>
  bool TakeWhile(std::size_t min, Pred keep) {
    std::size_t start = pos_;
    while (!AtEnd() && keep(text_[pos_])) ++pos_;
    return pos_ - start >= min;
  }

  std::string_view Rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string WithoutUnderscores(std::string_view value) {
  std::string result(value);
  std::erase(result, '_');
  return result;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool IsCalendarDate(int year, int month, int day) {
  static constexpr std::array<int, 12> DaysInMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  int days = DaysInMonth[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  return day <= days;
}

// YYYY-M-D with one or two digits for month and day.
bool TakeDate(Cursor& c) {
  int year, month, day;
  return c.TakeDigits(4, 4, year) && c.Take('-') && c.TakeDigits(1, 2, month) && c.Take('-') &&
         c.TakeDigits(1, 2, day) && IsCalendarDate(year, month, day);
}

// H:M:S with one or two digits each and an optional fraction.
bool TakeTimeOfDay(Cursor& c) {
  int hour, minute, second;
  if (!(c.TakeDigits(1, 2, hour) && c.Take(':') && c.TakeDigits(1, 2, minute) && c.Take(':') &&
        c.TakeDigits(1, 2, second))) {
    return false;
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  return !c.Take('.') || c.TakeDigits(1);
}

// "Z", or a sign and hh:mm.
bool TakeZone(Cursor& c) {
  int hours, minutes;
  return c.Take('Z') || (c.TakeSign() && c.TakeDigits(2, 2, hours) && c.Take(':') && c.TakeDigits(2, 2, minutes));
}

// A date alone; a date, "T" or "t", a time and a zone; or a date, one space
// and a time without a zone.
bool IsTimestamp(std::string_view value) {
  Cursor c(value);
  if (!TakeDate(c)) return false;
  if (c.AtEnd()) return true;
  if (c.Take('T') || c.Take('t')) return TakeTimeOfDay(c) && TakeZone(c) && c.AtEnd();
  return c.Take(' ') && TakeTimeOfDay(c) && c.AtEnd();
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The digits of an integer in base, as an unsigned 64-bit magnitude;
// false when a digit is foreign to the base, there are none, or it overflows.
bool ParseMagnitude(std::string_view digits, unsigned base, std::uint64_t& magnitude) {
  if (digits.empty()) return false;
  magnitude = 0;
  for (char d : digits) {
    unsigned v = static_cast<unsigned>(DigitValue(d));
    if (v >= base) return false;
    if (magnitude > (UINT64_MAX - v) / base) return false;
    magnitude = magnitude * base + v;
  }
  return true;
}

// An optional sign, then decimal digits, or 0x/0o/0b and digits of that
// base, or a leading 0 and octal digits; the result must fit in int64 or
// uint64.
bool IsInteger64(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  unsigned base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0b")) {
    base = 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  std::uint64_t magnitude;
  if (!ParseMagnitude(text, base, magnitude)) return false;
  return !negative || magnitude <= (std::uint64_t{1} << 63);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsDecimalNumber(std::string_view text) {
  Cursor c(text);
  c.TakeSign();
  if (c.Take('.')) {
    if (!c.TakeDigits(1)) return false;
  } else {
    if (!c.TakeDigits(1)) return false;
    if (c.Take('.')) c.TakeDigits(0);
  }
  if (c.Take('e') || c.Take('E')) {
    c.TakeSign();
    if (!c.TakeDigits(1)) return false;
  }
  return c.AtEnd();
}

// ^[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?$, such as 1:30 or -3:25:45.5
bool IsSexagesimal(std::string_view value) {
  auto digitOrUnderscore = [](char ch) { return IsDigit(ch) || ch == '_'; };
  Cursor c(value);
  c.TakeSign();
  int ignored;
  if (!c.TakeDigits(1, 1, ignored)) return false;
  c.TakeWhile(0, digitOrUnderscore);
  int groups = 0;
  while (c.Take(':')) {
    std::string_view rest = c.Rest();
    bool twoDigits = rest.size() >= 2 && rest[0] >= '0' && rest[0] <= '5' && IsDigit(rest[1]);
    if (!c.TakeDigits(1, twoDigits ? 2 : 1, ignored)) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (c.Take('.')) c.TakeWhile(0, digitOrUnderscore);
  return c.AtEnd();
}

bool ReadsAsNumberOrTimestamp(std::string_view value) {
  std::string plain = WithoutUnderscores(value);
  return IsTimestamp(value) || IsInteger64(plain) || IsDecimalNumber(plain) || IsSexagesimal(value);
}

}  // namespace

bool ReadsAsNonString(std::string_view value) {
  if (IsOneOf(value, NullWords) || IsOneOf(value, BoolWords) || IsOneOf(value, SpecialFloatWords)) return true;
  char first = value[0];
  if (first == '.') return IsDecimalNumber(WithoutUnderscores(value));
  if (IsDigit(first) || first == '+' || first == '-') return ReadsAsNumberOrTimestamp(value);
  return false;
}
