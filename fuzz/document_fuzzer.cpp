// Any two byte strings as the id and the working directory must render a
// document that libyaml reads back as the same three keys and values, with
// no plain value that a YAML 1.1 reader would take for something other than
// a string.
#include <fuzzer/FuzzedDataProvider.h>
#include <yaml.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "client/control_document.h"

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "document_fuzzer: %s\n--- document ---\n%s--- end ---\n", what.c_str(), text.c_str());
  std::abort();
}

struct Event {
  yaml_event_type_t type = YAML_NO_EVENT;
  std::string value;
  std::string tag;
  bool plain = false;
};

// The document's events in order, or an empty list when libyaml refuses it.
std::vector<Event> Events(const std::string& text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<Event> events;
  while (true) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      events.clear();
      break;
    }
    Event e{event.type, {}, {}, false};
    if (event.type == YAML_SCALAR_EVENT) {
      e.value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
      if (event.data.scalar.tag != nullptr) e.tag = reinterpret_cast<const char*>(event.data.scalar.tag);
      e.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    }
    yaml_event_delete(&event);
    events.push_back(std::move(e));
    if (events.back().type == YAML_STREAM_END_EVENT) break;
  }
  yaml_parser_delete(&parser);
  return events;
}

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

bool IsValidTimestamp(const std::smatch& m) {
  if (!IsCalendarDate(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]))) return false;
  for (int hour : {4, 7}) {
    if (m[hour].matched && (std::stoi(m[hour]) > 23 || std::stoi(m[hour + 1]) > 59 || std::stoi(m[hour + 2]) > 59)) {
      return false;
    }
  }
  return true;
}

// Which plain values a YAML 1.1 reader takes for null, booleans, numbers or
// timestamps, stated with regular expressions independently of the writer.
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

void ExpectScalar(const Event& e, const std::string& want, const char* what, const std::string& text) {
  if (e.type != YAML_SCALAR_EVENT) Fail(std::string(what) + ": not a scalar", text);
  std::string got = e.tag == "tag:yaml.org,2002:binary" ? DecodeBase64(e.value) : e.value;
  if (got != want) Fail(std::string(what) + ": reads back as other bytes", text);
  if (e.plain && e.tag.empty() && ReaderTakesForNonString(e.value)) {
    Fail(std::string(what) + ": plain value that reads as a non-string", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool begin = in.ConsumeBool();
  const std::string id = in.ConsumeRandomLengthString(size);
  const std::string pwd = in.ConsumeRemainingBytesAsString();

  Document doc = begin ? MakeBeginDocument(id, pwd) : MakeEndDocument(id, pwd);
  const std::string text = RenderDocument(doc);
  std::vector<Event> e = Events(text);
  // stream, document, mapping, 3 keys and values, mapping of 2, and the ends
  if (e.size() != 17) Fail("libyaml does not read one document of the expected shape", text);
  const yaml_event_type_t shape[] = {YAML_STREAM_START_EVENT, YAML_DOCUMENT_START_EVENT, YAML_MAPPING_START_EVENT};
  for (int i = 0; i < 3; ++i) {
    if (e[i].type != shape[i]) Fail("unexpected start of the document", text);
  }
  ExpectScalar(e[3], "kind", "key kind", text);
  ExpectScalar(e[4], std::string(KindGroup) + (begin ? "/begin" : "/end"), "kind", text);
  ExpectScalar(e[5], "id", "key id", text);
  ExpectScalar(e[6], id, "id", text);
  ExpectScalar(e[7], "annotations", "key annotations", text);
  if (e[8].type != YAML_MAPPING_START_EVENT) Fail("annotations is not a mapping", text);
  ExpectScalar(e[9], "pwd", "key pwd", text);
  ExpectScalar(e[10], pwd, "pwd", text);
  ExpectScalar(e[11], "reason", "key reason", text);
  ExpectScalar(e[12], "", "reason", text);
  if (e[13].type != YAML_MAPPING_END_EVENT || e[14].type != YAML_MAPPING_END_EVENT ||
      e[15].type != YAML_DOCUMENT_END_EVENT || e[16].type != YAML_STREAM_END_EVENT) {
    Fail("unexpected end of the document", text);
  }
  return 0;
}
