// SPDX-License-Identifier: Apache-2.0
#include "sample/unit_book.h"

#include <algorithm>

#include "sample/yaml_summary.h"

namespace {

// Turns each posted body into the lines of its answer. Answer summarises the body as YAML and
// picks Begin, End or File by its top-level kind; a body that is not YAML has no values, so it
// counts as a file. Begin and End keep open_ and openOrder_ in step: an open id is once in each.
// File relies on that when it looks up the last id of openOrder_ in open_.
constexpr std::string_view BeginKind = "divo.dev/begin";
constexpr std::string_view EndKind = "divo.dev/end";
constexpr std::size_t MaxKeysShown = 8;

std::string UnitPrefix(const std::string& id) { return "[divo] unit " + Printable(id) + ": "; }

std::string Plural(std::size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Nine keys give the first eight and then ", ..."; exactly eight give no dots.
std::string KeyList(const std::vector<std::string>& keys) {
  std::string list;
  for (std::size_t i = 0; i < keys.size() && i < MaxKeysShown; ++i) list += (i ? ", " : "") + Printable(keys[i]);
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
  // c is unsigned so that bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole. A
  // newline, 0x0a, becomes \x0a: its high half 0 picks '0', its low half 10 picks 'a'.
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(HexDigits[c >> 4]);
      out.push_back(HexDigits[c & 0xf]);
    }
  }
  return out;
}

std::vector<std::string> UnitBook::Answer(std::string_view body) {
  YamlSummary yaml = SummarizeYaml(body);
  // Looking up an absent name with [] adds an empty value, so a missing id or pwd reads as empty.
  // The references stay valid meanwhile, since a std::map does not move its elements.
  const std::string& kind = yaml.values["kind"];
  if (kind == BeginKind || kind == EndKind) {
    const std::string& id = yaml.values["id"];
    const std::string& pwd = yaml.values["annotations.pwd"];
    return kind == BeginKind ? Begin(id, pwd) : End(id, pwd);
  }
  return File(body.size(), yaml);
}

std::vector<std::string> UnitBook::Begin(const std::string& id, const std::string& pwd) {
  std::vector<std::string> lines;
  // The old entry goes with its files. Its id must leave openOrder_ too, or the push below would
  // put it there twice.
  if (open_.erase(id) > 0) {
    std::erase(openOrder_, id);
    lines.push_back(UnitPrefix(id) + "was already open; starting it afresh");
  }
  open_[id].pwd = pwd;
  openOrder_.push_back(id);
  lines.push_back(UnitPrefix(id) + "begun in " + Printable(pwd));
  lines.push_back(UnitPrefix(id) + "taking a snapshot of " + Printable(pwd));
  lines.push_back(UnitPrefix(id) + "open; files posted now belong to it");
  return lines;
}

std::vector<std::string> UnitBook::File(std::size_t size, const YamlSummary& yaml) {
  PostedFile file{.size = size, .about = About(yaml), .failReason = {}};
  // An empty failReason means that the file does not ask to fail, so a fail key with an empty
  // value needs some text here.
  if (auto fail = yaml.values.find("fail"); fail != yaml.values.end())
    file.failReason = fail->second.empty() ? "no reason given" : fail->second;

  std::vector<std::string> lines = {"[divo] received " + Plural(file.size, "byte"), "[divo] it is " + file.about};
  if (openOrder_.empty()) {
    lines.push_back("[divo] no unit is open, so nothing will use it");
    return lines;
  }
  const std::string& id = openOrder_.back();
  if (!file.failReason.empty()) lines.push_back(UnitPrefix(id) + "this file asks it to fail: " + Printable(file.failReason));
  open_[id].files.push_back(file);
  lines.push_back(UnitPrefix(id) + "now holds " + Plural(open_[id].files.size(), "file"));
  return lines;
}

std::vector<std::string> UnitBook::End(const std::string& id, const std::string& pwd) {
  auto found = open_.find(id);
  if (found == open_.end()) {
    return {UnitPrefix(id) + "ending in " + Printable(pwd),
            "[divo] Provisioning failed: unit " + Printable(id) + " was never begun"};
  }
  // Moved out before the entry is erased, because the lines below still need its files and pwd.
  Unit unit = std::move(found->second);
  open_.erase(found);
  std::erase(openOrder_, id);

  std::vector<std::string> lines = {UnitPrefix(id) + "ending in " + Printable(pwd)};
  if (pwd != unit.pwd) lines.push_back(UnitPrefix(id) + "note: it was begun in " + Printable(unit.pwd));
  lines.push_back(UnitPrefix(id) + "comparing " + Printable(unit.pwd) + " with its snapshot");
  std::string failReason;
  // Stops after the first file with a failReason, whose own line is still added: if the second of
  // three asks to fail, the third is not mentioned.
  for (std::size_t i = 0; i < unit.files.size() && failReason.empty(); ++i) {
    const PostedFile& file = unit.files[i];
    lines.push_back(UnitPrefix(id) + "applying file " + std::to_string(i + 1) + " of " + std::to_string(unit.files.size()) +
                    ", " + Plural(file.size, "byte") + ", " + file.about);
    failReason = file.failReason;
  }
  if (!failReason.empty()) {
    lines.push_back("[divo] Provisioning failed: unit " + Printable(id) + ": " + Printable(failReason));
    lines.push_back(UnitPrefix(id) + "rolled back");
    return lines;
  }
  lines.push_back("[divo] Provisioning succeeded: unit " + Printable(id) + ", " +
                  Plural(unit.files.size(), "file") + " applied");
  lines.push_back(UnitPrefix(id) + "closed");
  return lines;
}
