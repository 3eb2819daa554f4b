// SPDX-License-Identifier: Apache-2.0
#include "client/yaml_scalar.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "client/yaml_plain_types.h"

namespace {

constexpr int IndentStep = 4;
constexpr std::size_t Base64LineLength = 70;

// ---------------------------------------------------------------- characters

struct Utf8Char {
  char32_t code;
  std::size_t length;
};

// The character at the start of bytes, or nothing when it is not well-formed
// UTF-8; overlong forms, surrogates and values above U+10FFFF are refused.
std::optional<Utf8Char> DecodeUtf8Char(std::string_view bytes) {
  auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return Utf8Char{lead, 1};
  std::size_t length;
  char32_t code, smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Utf8Char{code, length};
}

bool IsValidUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    auto c = DecodeUtf8Char(bytes);
    if (!c) return false;
    bytes.remove_prefix(c->length);
  }
  return true;
}

// Calls visit(code, bytesOfTheCharacter) for each character of valid UTF-8.
template <typename Visit>
void ForEachChar(std::string_view text, Visit visit) {
  while (!text.empty()) {
    Utf8Char c = *DecodeUtf8Char(text);
    visit(c.code, text.substr(0, c.length));
    text.remove_prefix(c.length);
  }
}

template <typename Pred>
bool AnyChar(std::string_view text, Pred pred) {
  bool found = false;
  ForEachChar(text, [&](char32_t c, std::string_view) { found = found || pred(c); });
  return found;
}

bool IsPrintable(char32_t c) {
  return c == '\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF);
}

bool IsLineBreak(char32_t c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Characters that only an escape between double quotes can carry: the
// non-printable ones (the tab among them) and every line break but the line
// feed. U+2028 and U+2029 belong here because a YAML 1.1 reader ends a line
// at them, so in a plain, single-quoted or literal form they would break the
// value's line and its indentation.
bool NeedsEscape(char32_t c) { return !IsPrintable(c) || (IsLineBreak(c) && c != '\n'); }

// -------------------------------------------------------------------- Base64

std::string Base64(std::string_view bytes) {
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      text += k <= count ? Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return text;
}

// text cut after every width characters, each piece followed by a line feed.
std::string CutIntoLines(std::string_view text, std::size_t width) {
  std::string lines;
  for (std::size_t i = 0; i < text.size(); i += width) {
    lines += text.substr(i, width);
    lines += '\n';
  }
  return lines;
}

// --------------------------------------------------------------------- forms

enum class Form { Plain, SingleQuoted, DoubleQuoted, LiteralBlock };

// A literal block keeps every character as it is, so it cannot carry escapes,
// and trailing spaces on its lines would be lost or confusing.
bool LiteralBlockCanCarry(std::string_view value) {
  return !value.ends_with(' ') && value.find(" \n") == std::string_view::npos &&
         !AnyChar(value, [](char32_t c) { return c != '\t' && NeedsEscape(c); });
}

bool IsIndicator(char c) {
  return std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos;
}

bool IsBlankOrEnd(std::string_view value, std::size_t i) {
  return i >= value.size() || value[i] == ' ' || value[i] == '\t';
}

// Whether any ":" is followed by a blank or the end, or any "#" follows a blank.
bool HasMappingOrCommentMark(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == ':' && IsBlankOrEnd(value, i + 1)) return true;
    if (value[i] == '#' && i > 0 && (value[i - 1] == ' ' || value[i - 1] == '\t')) return true;
  }
  return false;
}

bool PlainCanCarry(std::string_view value) {
  if (value.empty() || value.front() == ' ' || value.back() == ' ') return false;
  if (value.starts_with("---") || value.starts_with("...")) return false;
  char first = value.front();
  if (IsIndicator(first)) return false;
  if ((first == '?' || first == ':' || first == '-') && IsBlankOrEnd(value, 1)) return false;
  return !HasMappingOrCommentMark(value) && !AnyChar(value, NeedsEscape);
}

// The form for a value that is valid UTF-8, by the first rule that applies.
Form ChooseForm(std::string_view value) {
  if (value.find('\n') != std::string_view::npos) {
    return LiteralBlockCanCarry(value) ? Form::LiteralBlock : Form::DoubleQuoted;
  }
  if (ReadsAsNonString(value)) return Form::DoubleQuoted;
  if (PlainCanCarry(value)) return Form::Plain;
  if (!AnyChar(value, NeedsEscape)) return Form::SingleQuoted;
  return Form::DoubleQuoted;
}

std::string SingleQuoted(std::string_view value) {
  std::string text = "'";
  for (char c : value) {
    text += c;
    if (c == '\'') text += '\'';
  }
  return text + "'";
}

std::string HexEscape(const char* prefix, char32_t code, int digits) {
  char buffer[16];
  // NOLINTNEXTLINE(cert-err33-c): a 2-byte prefix and at most 8 digits cannot fill 16 bytes
  std::snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, static_cast<unsigned>(code));
  return buffer;
}

std::string EscapeOf(char32_t c) {
  switch (c) {
    case 0x00: return "\\0";
    case 0x07: return "\\a";
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0B: return "\\v";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    case 0x1B: return "\\e";
    case 0x85: return "\\N";
    case 0x2028: return "\\L";
    case 0x2029: return "\\P";
  }
  if (c < 0x100) return HexEscape("\\x", c, 2);
  if (c <= 0xFFFF) return HexEscape("\\u", c, 4);
  return HexEscape("\\U", c, 8);
}

std::string DoubleQuoted(std::string_view value) {
  std::string text = "\"";
  ForEachChar(value, [&](char32_t c, std::string_view bytes) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += bytes;
    } else if (c == '\n' || NeedsEscape(c)) {
      text += EscapeOf(c);
    } else {
      text += bytes;
    }
  });
  return text + "\"";
}

std::string InlineText(Form form, std::string_view value) {
  switch (form) {
    case Form::Plain: return std::string(value);
    case Form::SingleQuoted: return SingleQuoted(value);
    default: return DoubleQuoted(value);
  }
}

// "" for a value that ends with exactly one line feed (clip), "-" for none
// (strip), "+" when trailing empty lines belong to the value (keep).
std::string_view ChompingIndicator(std::string_view value) {
  if (!value.ends_with('\n')) return "-";
  if (value == "\n" || value.ends_with("\n\n")) return "+";
  return "";
}

// The indentation digit is written when the first line would not show the
// content's indentation: the value begins with a space or a line break, or
// with a tab, which a YAML 1.1 reader refuses where it looks for indentation.
std::string LiteralBlockHeader(std::string_view value) {
  std::string header = "|";
  char first = value.front();
  if (first == ' ' || first == '\t' || first == '\n') header += std::to_string(IndentStep);
  header += ChompingIndicator(value);
  return header;
}

// The header, then each line of the value on a line of its own, indented one
// step deeper than the key; empty lines stay empty.
std::string LiteralBlock(std::string_view value, int keyIndent) {
  std::string text = LiteralBlockHeader(value) + "\n";
  std::string indent(keyIndent + IndentStep, ' ');
  while (!value.empty()) {
    std::size_t end = std::min(value.find('\n'), value.size());
    if (end > 0) text += indent + std::string(value.substr(0, end));
    text += '\n';
    value.remove_prefix(std::min(end + 1, value.size()));
  }
  return text;
}

std::string BinaryText(std::string_view value, int keyIndent) {
  std::string base64 = Base64(value);
  if (base64.size() < Base64LineLength) return "!!binary " + base64 + "\n";
  return "!!binary " + LiteralBlock(CutIntoLines(base64, Base64LineLength), keyIndent);
}

}  // namespace

// Appended to a leading space rather than written as " " + text: at -O3 (the
// Release build) GCC 12 takes the insert at the front of the temporary for
// an overlapping memcpy and warns (-Wrestrict), a false alarm.
std::string YamlValueText(std::string_view value, int keyIndent) {
  std::string text = " ";
  if (!IsValidUtf8(value)) {
    text += BinaryText(value, keyIndent);
  } else if (Form form = ChooseForm(value); form == Form::LiteralBlock) {
    text += LiteralBlock(value, keyIndent);
  } else {
    text += InlineText(form, value);
    text += '\n';
  }
  return text;
}

std::string YamlKeyText(std::string_view key) {
  if (!IsValidUtf8(key)) return "!!binary " + Base64(key);
  Form form = ChooseForm(key);
  return InlineText(form == Form::LiteralBlock ? Form::DoubleQuoted : form, key);
}
