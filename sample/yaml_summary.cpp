// SPDX-License-Identifier: Apache-2.0
#include "sample/yaml_summary.h"

#include <yaml.h>

#include <cstring>
#include <new>

namespace {

constexpr std::string_view BinaryTag = "tag:yaml.org,2002:binary";

// Each character adds six bits, and a byte leaves from the top once eight are held. "TQ==" gives
// 19 and 16, so 12 bits (1232); 1232 >> 4 is 77, 'M', and the four bits left over are dropped.
std::string DecodeBase64(std::string_view text) {
  std::string bytes;
  unsigned bits = 0;
  int bitCount = 0;
  for (char c : text) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // strchr also finds the terminating NUL, so without this check a '\0' in the text would count
    // as a 65th digit.
    const char* at = c == '\0' ? nullptr : std::strchr(alphabet, c);
    if (at == nullptr) continue;  // line breaks, padding
    bits = (bits << 6) | static_cast<unsigned>(at - alphabet);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes.push_back(static_cast<char>((bits >> bitCount) & 0xff));
    }
  }
  return bytes;
}

// A scalar's value; a !!binary one decoded to its bytes.
std::string ScalarText(const yaml_node_t* node) {
  // The length comes from the node, so a value with a NUL in it is kept whole.
  std::string_view text(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
  if (node->tag != nullptr && BinaryTag == reinterpret_cast<const char*>(node->tag)) return DecodeBase64(text);
  return std::string(text);
}

// NOLINTNEXTLINE(misc-no-recursion): it goes down one level at most, from the top-level mapping
void CollectMapping(yaml_document_t* doc, const yaml_node_t* mapping, const std::string& prefix,
                    YamlSummary& summary) {
  for (auto* pair = mapping->data.mapping.pairs.start; pair < mapping->data.mapping.pairs.top; ++pair) {
    const yaml_node_t* key = yaml_document_get_node(doc, pair->key);
    const yaml_node_t* value = yaml_document_get_node(doc, pair->value);
    // A pair skipped here still counts in items, so keys may hold fewer names than items says.
    if (key == nullptr || key->type != YAML_SCALAR_NODE || value == nullptr) continue;
    std::string name = prefix + ScalarText(key);
    if (prefix.empty()) summary.keys.push_back(name);
    // The last of duplicate keys wins here, while keys lists each of them.
    if (value->type == YAML_SCALAR_NODE) summary.values[name] = ScalarText(value);
    // The prefix passed down ends in "." and so is never empty, even for an empty key. That stops
    // the descent at the second level, also when an alias makes a mapping contain itself.
    if (value->type == YAML_MAPPING_NODE && prefix.empty()) CollectMapping(doc, value, name + ".", summary);
  }
}

void Describe(yaml_document_t* doc, YamlSummary& summary) {
  const yaml_node_t* root = yaml_document_get_root_node(doc);
  if (root == nullptr) {
    summary.shape = "empty";
  } else if (root->type == YAML_MAPPING_NODE) {
    summary.shape = "mapping";
    summary.items = root->data.mapping.pairs.top - root->data.mapping.pairs.start;
    CollectMapping(doc, root, "", summary);
  } else if (root->type == YAML_SEQUENCE_NODE) {
    summary.shape = "sequence";
    summary.items = root->data.sequence.items.top - root->data.sequence.items.start;
  } else {
    summary.shape = "scalar";
  }
}

std::string Problem(const yaml_parser_t& parser) {
  // libyaml counts lines and columns from 0, people from 1.
  std::string problem = parser.problem != nullptr ? parser.problem : "unreadable";
  return problem + " at line " + std::to_string(parser.problem_mark.line + 1) + ", column " +
         std::to_string(parser.problem_mark.column + 1);
}

// libyaml's parser, deleted when it goes.
class Parser {
 public:
  Parser() {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
};

}  // namespace

// Reads every document of the stream, so that a fault anywhere counts, and
// describes the first.
YamlSummary SummarizeYaml(std::string_view text) {
  YamlSummary summary;
  Parser parser;
  // The parser reads from text without copying it, so text must outlive the loop.
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  for (bool first = true;; first = false) {
    yaml_document_t doc;
    if (!yaml_parser_load(parser.get(), &doc)) {
      // libyaml sets no error at all when some of its allocations fail.
      if (parser.get()->error == YAML_MEMORY_ERROR || parser.get()->error == YAML_NO_ERROR) throw std::bad_alloc();
      // Drops what an earlier document of the stream had filled in.
      summary = YamlSummary{};
      summary.problem = Problem(*parser.get());
      break;
    }
    // At the end of the stream libyaml loads a document without a root. For an empty body that is
    // the first one, so the shape is "empty" and isYaml still true. Asked before the delete, which
    // clears the document.
    bool streamEnded = yaml_document_get_root_node(&doc) == nullptr;
    // Describe allocates and may throw, and doc has no destructor to free its nodes.
    try {
      if (first) Describe(&doc, summary);
    } catch (...) {
      yaml_document_delete(&doc);
      throw;
    }
    yaml_document_delete(&doc);
    if (streamEnded) {
      summary.isYaml = true;
      break;
    }
  }
  return summary;
}
