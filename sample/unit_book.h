// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sample/yaml_summary.h"

// The sample daemon's memory: the units of work that are open, by id, and
// the files posted for them. Each request gets the lines to answer with.
class UnitBook {
 public:
  // The answer to one posted body: a begin or end document of ezo's, or a file.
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
  };

  std::vector<std::string> Begin(const std::string& id, const std::string& pwd);
  std::vector<std::string> End(const std::string& id, const std::string& pwd);
  std::vector<std::string> File(std::size_t size, const YamlSummary& yaml);

  std::map<std::string, Unit> open_;
  std::vector<std::string> openOrder_;  // the last one takes the files posted
};

// text made safe to send as part of one line: control bytes become \xNN, so
// a value can never start a line of its own (a verdict, say).
std::string Printable(std::string_view text);
