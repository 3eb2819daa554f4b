// SPDX-License-Identifier: Apache-2.0
#include "sample/unit_book.h"

#include <algorithm>
#include <utility>

#include "sample/yaml_summary.h"

namespace {

// Turns each posted body into the lines of its answer. Answer summarises the body as YAML and
// picks Begin, End or File by its top-level kind; a body that is not YAML has no values, so it
// counts as a file. Begin and End keep open_ and openOrder_ in step: an open id is once in each.
// File relies on that when it looks up the last id of openOrder_ in open_.
constexpr std::string_view BeginKind = "divo.dev/begin";
constexpr std::string_view EndKind = "divo.dev/end";
constexpr std::size_t MaxKeysShown = 8;

bool IsUtf8Continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The size of the UTF-8 character text starts with: 0 when it starts with
// none (a byte that cannot start one, a sequence cut short, an overlong
// form, a surrogate, or a number past U+10FFFF).
std::size_t Utf8CharacterSize(std::string_view text) {
  struct Form {
    std::size_t size;
    char32_t least;            // the smallest character the form may hold
    unsigned char mask, lead;  // the first byte's tag bits, and their value
  };
  constexpr Form Forms[] = {{1, 0, 0x80, 0x00}, {2, 0x80, 0xe0, 0xc0}, {3, 0x800, 0xf0, 0xe0}, {4, 0x10000, 0xf8, 0xf0}};
  const auto first = static_cast<unsigned char>(text[0]);
  for (const Form& form : Forms) {
    if ((first & form.mask) != form.lead) continue;
    if (text.size() < form.size) return 0;
    char32_t character = first & static_cast<unsigned char>(~form.mask);
    for (std::size_t i = 1; i < form.size; ++i) {
      const auto next = static_cast<unsigned char>(text[i]);
      if (!IsUtf8Continuation(next)) return 0;
      character = (character << 6) | (next & 0x3f);
    }
    const bool surrogate = character >= 0xd800 && character <= 0xdfff;
    return character < form.least || character > 0x10ffff || surrogate ? 0 : form.size;
  }
  return 0;
}

// A piece of a value as a line shows it: a character as it is, or bytes
// written as \xNN each, those of a control character (C0, DEL, or C1, U+0080
// to U+009F, which is two bytes) or a byte that is not part of one.
struct Piece {
  std::size_t size;  // of the value
  bool escaped;
};

// The piece text starts with; text is not empty.
Piece PieceAt(std::string_view text) {
  const std::size_t size = Utf8CharacterSize(text);
  const auto first = static_cast<unsigned char>(text[0]);
  if (size == 0) return {1, true};
  if (size == 1) return {1, first < 0x20 || first == 0x7f};
  const bool c1 = size == 2 && first == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0;
  return {size, c1};
}

std::size_t ShownSize(Piece piece) { return piece.escaped ? 4 * piece.size : piece.size; }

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
  for (std::size_t at = 0; at < text.size();) {
    const Piece piece = PieceAt(text.substr(at));
    const std::string_view bytes = text.substr(at, piece.size);
    at += piece.size;
    if (!piece.escaped) {
      out += bytes;
      continue;
    }
    for (unsigned char c : bytes) {
      out += "\\x";
      out.push_back(HexDigits[c >> 4]);
      out.push_back(HexDigits[c & 0xf]);
    }
  }
  return out;
}

// The cut falls between pieces, so the pieces of what is kept are those of
// the whole: no escape or character is split.
std::string Echoed(std::string_view text) {
  const std::string marker = "... (" + std::to_string(text.size()) + " bytes in all)";
  const std::size_t room = MaxEchoSize - marker.size();
  std::size_t shown = 0;  // of text[0, at) as Printable shows it
  std::size_t cut = 0;    // the most of text whose pieces fit in room
  for (std::size_t at = 0; at < text.size();) {
    const Piece piece = PieceAt(text.substr(at));
    shown += ShownSize(piece);
    if (shown > MaxEchoSize) return Printable(text.substr(0, cut)) + marker;
    at += piece.size;
    if (shown <= room) cut = at;
  }
  return Printable(text);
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
