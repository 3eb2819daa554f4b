// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sample/yaml_summary.h"

// The sample daemon's memory: the units of work that are open, by id, and
// the files posted for them. Each request gets the lines to answer with.
class UnitBook {
 public:
  // The answer to one posted body: a begin or end document of ezo's, or a
  // file. Throws std::bad_alloc when memory runs out, and the book is then
  // as it was: a request that cannot be answered has no effect.
  std::vector<std::string> Answer(std::string_view body);

 private:
  struct PostedFile {
    std::size_t size = 0;
    std::string about;       // what the file is, for the progress lines
    std::string failReason;  // non-empty when the file asks its unit to fail
  };
  struct Unit {
    std::string pwd;
    std::vector<PostedFile> files;
    std::uint64_t begunAs = 0;  // the count of begin documents when it was begun
  };

  std::vector<std::string> Begin(const std::string& id, const std::string& pwd);
  std::vector<std::string> End(const std::string& id, const std::string& pwd);
  std::vector<std::string> File(std::size_t size, const YamlSummary& yaml);
  // The open unit begun last, which takes the files posted; end() when none is open.
  std::map<std::string, Unit>::iterator BegunLast();

  std::map<std::string, Unit> open_;
  std::uint64_t begun_ = 0;  // begin documents so far
};

// The most of a value from a request that a line holds. A line holds at most
// 65,535 bytes, and the longest holds nine such values (an id and eight keys).
constexpr std::size_t MaxEchoSize = 4096;

// text made safe to send as part of one line, and valid UTF-8: each byte of
// a control character (C0, DEL, and C1, U+0080 to U+009F, whose two bytes
// are written each: U+009B as \xc2\x9b) and each byte that is not part of a
// UTF-8 character becomes \xNN. A value can then never start a line of its
// own (a verdict, say), nor an escape sequence on a terminal.
std::string Printable(std::string_view text);
// text as Printable makes it, in at most MaxEchoSize bytes: a longer one is
// cut, before an escape or a character rather than inside it, and ends in
// "... (<n> bytes in all)".
std::string Echoed(std::string_view text);
