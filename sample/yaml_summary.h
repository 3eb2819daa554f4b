// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// What the sample daemon looks at in a posted body: whether it reads as YAML,
// what its first document is, and its scalar values one or two levels down.
struct YamlSummary {
  bool isYaml = false;
  std::string problem;                        // why it is not YAML
  std::string shape;                          // "mapping", "sequence", "scalar" or "empty"
  std::size_t items = 0;                      // entries of the mapping or sequence
  std::vector<std::string> keys;              // a mapping's scalar keys, in order
  std::map<std::string, std::string> values;  // "key" and "key.subkey" for scalar values
};

// Throws std::bad_alloc when memory runs out, libyaml's included: a body
// that could not be read for want of memory is not one that is not YAML.
YamlSummary SummarizeYaml(std::string_view text);
