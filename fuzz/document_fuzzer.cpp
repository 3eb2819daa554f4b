// SPDX-License-Identifier: Apache-2.0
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
#include "tests/support/yaml_reading.h"

namespace {

// Aborting is what makes libFuzzer count the input as a failure and save it; the rendered text is
// printed first because the input bytes alone don't show it.
[[noreturn]] void Fail(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "document_fuzzer: %s\n--- document ---\n%s--- end ---\n", what.c_str(), text.c_str());
  std::abort();
}

// Holds copies, because the strings inside a libyaml event are freed by yaml_event_delete before
// the list is examined.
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
  // The parser keeps a pointer to these bytes rather than a copy, so text must outlive it.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<Event> events;
  while (true) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      // Events gathered before the error are dropped, so a document that is valid only at its
      // start fails the count of 17 too.
      events.clear();
      break;
    }
    Event e{event.type, {}, {}, false};
    if (event.type == YAML_SCALAR_EVENT) {
      // Taken by length, since a value may hold NUL bytes.
      e.value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
      // The tag is null when the document writes none; a written !!binary arrives here in its
      // resolved long form, which ExpectScalar compares with.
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

void ExpectScalar(const Event& e, const std::string& want, const char* what, const std::string& text) {
  if (e.type != YAML_SCALAR_EVENT) Fail(std::string(what) + ": not a scalar", text);
  std::string got = e.tag == "tag:yaml.org,2002:binary" ? DecodeBase64(e.value) : e.value;
  if (got != want) Fail(std::string(what) + ": reads back as other bytes", text);
  // Only an untagged plain scalar has its type guessed from its text: a plain true would become a
  // boolean, a quoted "true" stays a string.
  if (e.plain && e.tag.empty() && ReaderTakesForNonString(e.value)) {
    Fail(std::string(what) + ": plain value that reads as a non-string", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool begin = in.ConsumeBool();
  // A backslash followed by another character ends the id early, so the fuzzer can move the border
  // between id and pwd; without one, the id takes all that is left.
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
  // Positions are fixed from here: 3 to 6 hold kind and id, 7 and 8 open annotations, 9 to 12 hold
  // its two pairs.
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
  // The first mapping end closes annotations, the second the outer mapping.
  if (e[13].type != YAML_MAPPING_END_EVENT || e[14].type != YAML_MAPPING_END_EVENT ||
      e[15].type != YAML_DOCUMENT_END_EVENT || e[16].type != YAML_STREAM_END_EVENT) {
    Fail("unexpected end of the document", text);
  }
  return 0;
}
