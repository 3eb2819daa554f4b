// SPDX-License-Identifier: Apache-2.0
#include "sample/unit_book.h"

#include <algorithm>
#include <utility>

#include "sample/yaml_summary.h"

namespace {

constexpr std::string_view BeginKind = "divo.dev/begin";
constexpr std::string_view EndKind = "divo.dev/end";
constexpr std::size_t MaxKeysShown = 8;

bool IsPrintable(unsigned char c) { return c >= 0x20 && c != 0x7f; }

std::size_t PrintableSize(unsigned char c) { return IsPrintable(c) ? 1 : 4; }

bool IsUtf8Continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

std::string UnitPrefix(const std::string& id) { return "[divo] unit " + Echoed(id) + ": "; }

std::string Plural(std::size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string KeyList(const std::vector<std::string>& keys) {
  std::string list;
  for (std::size_t i = 0; i < keys.size() && i < MaxKeysShown; ++i) list += (i ? ", " : "") + Echoed(keys[i]);
  if (keys.size() > MaxKeysShown) list += ", ...";
  return list;
}

std::string About(const YamlSummary& yaml) {
  if (!yaml.isYaml) return "not YAML (" + yaml.problem + ")";
  if (yaml.shape == "mapping") return "a YAML mapping of " + Plural(yaml.items, "key") + ": " + KeyList(yaml.keys);
  if (yaml.shape == "sequence") return "a YAML sequence of " + Plural(yaml.items, "item");
  if (yaml.shape == "scalar") return "a single YAML value";
  return "YAML with nothing in it";
}

}  // namespace

std::string Printable(std::string_view text) {
  constexpr std::string_view HexDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (IsPrintable(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(HexDigits[c >> 4]);
      out.push_back(HexDigits[c & 0xf]);
    }
  }
  return out;
}

std::string Echoed(std::string_view text) {
  const std::string marker = "... (" + std::to_string(text.size()) + " bytes in all)";
  const std::size_t room = MaxEchoSize - marker.size();
  std::size_t size = 0;  // of the printable form of text[0, i)
  std::size_t cut = 0;   // the bytes whose printable form fits in room
  for (std::size_t i = 0; i < text.size() && size <= MaxEchoSize; ++i) {
    size += PrintableSize(static_cast<unsigned char>(text[i]));
    if (size <= room) cut = i + 1;
  }
  if (size <= MaxEchoSize) return Printable(text);
  // A UTF-8 sequence has at most three bytes after its first.
  for (int back = 0; back < 3 && cut > 0 && IsUtf8Continuation(static_cast<unsigned char>(text[cut])); ++back) --cut;
  return Printable(text.substr(0, cut)) + marker;
}

std::vector<std::string> UnitBook::Answer(std::string_view body) {
  YamlSummary yaml = SummarizeYaml(body);
  const std::string& kind = yaml.values["kind"];
  if (kind == BeginKind || kind == EndKind) {
    const std::string& id = yaml.values["id"];
    const std::string& pwd = yaml.values["annotations.pwd"];
    return kind == BeginKind ? Begin(id, pwd) : End(id, pwd);
  }
  return File(body.size(), yaml);
}

// Each of the three below makes its lines, and whatever else can fail,
// before it changes the book in a step that either succeeds or changes
// nothing.

std::vector<std::string> UnitBook::Begin(const std::string& id, const std::string& pwd) {
  auto found = open_.find(id);
  std::vector<std::string> lines;
  if (found != open_.end()) lines.push_back(UnitPrefix(id) + "was already open; starting it afresh");
  lines.push_back(UnitPrefix(id) + "begun in " + Echoed(pwd));
  lines.push_back(UnitPrefix(id) + "taking a snapshot of " + Echoed(pwd));
  lines.push_back(UnitPrefix(id) + "open; files posted now belong to it");
  Unit fresh{.pwd = pwd, .files = {}, .begunAs = begun_ + 1};
  if (found != open_.end()) {
    found->second = std::move(fresh);
  } else {
    open_.emplace(id, std::move(fresh));
  }
  ++begun_;
  return lines;
}

std::vector<std::string> UnitBook::File(std::size_t size, const YamlSummary& yaml) {
  PostedFile file{.size = size, .about = About(yaml), .failReason = {}};
  if (auto fail = yaml.values.find("fail"); fail != yaml.values.end())
    file.failReason = fail->second.empty() ? "no reason given" : fail->second;

  std::vector<std::string> lines = {"[divo] received " + Plural(file.size, "byte"), "[divo] it is " + file.about};
  auto unit = BegunLast();
  if (unit == open_.end()) {
    lines.push_back("[divo] no unit is open, so nothing will use it");
    return lines;
  }
  const std::string& id = unit->first;
  if (!file.failReason.empty())
    lines.push_back(UnitPrefix(id) + "this file asks it to fail: " + Echoed(file.failReason));
  lines.push_back(UnitPrefix(id) + "now holds " + Plural(unit->second.files.size() + 1, "file"));
  unit->second.files.push_back(std::move(file));
  return lines;
}

std::vector<std::string> UnitBook::End(const std::string& id, const std::string& pwd) {
  auto found = open_.find(id);
  if (found == open_.end()) {
    return {UnitPrefix(id) + "ending in " + Echoed(pwd),
            "[divo] Provisioning failed: unit " + Echoed(id) + " was never begun"};
  }
  const Unit& unit = found->second;
  std::vector<std::string> lines = {UnitPrefix(id) + "ending in " + Echoed(pwd)};
  if (pwd != unit.pwd) lines.push_back(UnitPrefix(id) + "note: it was begun in " + Echoed(unit.pwd));
  lines.push_back(UnitPrefix(id) + "comparing " + Echoed(unit.pwd) + " with its snapshot");
  std::string failReason;
  for (std::size_t i = 0; i < unit.files.size() && failReason.empty(); ++i) {
    const PostedFile& file = unit.files[i];
    lines.push_back(UnitPrefix(id) + "applying file " + std::to_string(i + 1) + " of " + std::to_string(unit.files.size()) +
                    ", " + Plural(file.size, "byte") + ", " + file.about);
    failReason = file.failReason;
  }
  if (!failReason.empty()) {
    lines.push_back("[divo] Provisioning failed: unit " + Echoed(id) + ": " + Echoed(failReason));
    lines.push_back(UnitPrefix(id) + "rolled back");
  } else {
    lines.push_back("[divo] Provisioning succeeded: unit " + Echoed(id) + ", " + Plural(unit.files.size(), "file") +
                    " applied");
    lines.push_back(UnitPrefix(id) + "closed");
  }
  open_.erase(found);
  return lines;
}

std::map<std::string, UnitBook::Unit>::iterator UnitBook::BegunLast() {
  return std::max_element(open_.begin(), open_.end(),
                          [](const auto& a, const auto& b) { return a.second.begunAs < b.second.begunAs; });
}
