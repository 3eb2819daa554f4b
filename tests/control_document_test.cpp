// SPDX-License-Identifier: Apache-2.0
#include "client/control_document.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/yaml_reading.h"

namespace {

// ------------------------------------------------------- the written text

struct RenderCase {
  // Becomes the gtest parameter name, so it must be unique in the table, not empty, and made of
  // letters, digits or underscores.
  std::string name;
  std::string id;
  std::string pwd;
  std::string idLines;   // the expected "id:" entry, through its last line feed
  std::string pwdLines;  // the expected "    pwd:" entry, likewise
};

// A case about the id alone. The pwd is fixed at /srv, which is written plain, so a mismatch
// points at the id entry.
RenderCase Id(std::string name, std::string id, std::string idLines) {
  return {std::move(name), std::move(id), "/srv", std::move(idLines), "    pwd: /srv\n"};
}

// The counterpart for pwd, with an id that stays plain. The expected lines carry four spaces of
// indent, since pwd sits inside the annotations mapping.
RenderCase Pwd(std::string name, std::string pwd, std::string pwdLines) {
  return {std::move(name), "default", std::move(pwd), "id: default\n", std::move(pwdLines)};
}

// Puts the two varying entries into the fixed frame. The reason is expected as a quoted empty
// string because MakeBeginDocument is given an id and a pwd but no reason.
std::string BeginDocument(const std::string& idLines, const std::string& pwdLines) {
  return "kind: divo.dev/begin\n" + idLines + "annotations:\n" + pwdLines + "    reason: \"\"\n";
}

// Ten segments of 9 bytes and fifty of 10 make a path of 590 bytes, long enough to show that a
// plain value is not folded over several lines.
const std::string LongDir = [] {
  std::string dir;
  for (int i = 0; i < 60; ++i) dir += "/segment" + std::to_string(i);
  return dir;
}();

// One table feeds three tests: the exact text, the comparison of begin with end, and the reading
// back through libyaml. A new row therefore has to satisfy all of them. Rows named IsString sit
// just outside a rule that would force quotes: 2000-02-29 is a date and gets quoted, while
// 2001-02-29 does not exist and stays plain. In the same way 0xFFFFFFFFFFFFFFFF is quoted, and the
// hex value one above it no longer fits 64 bits and stays plain.
std::vector<RenderCase> RenderCases() {
  // In the literal block rows the header tells how the value ends: "-" for no final line feed,
  // nothing for one, "+" for more than one or for a value that is just a line feed. The digit 4 is
  // added when the first line is empty or starts with a blank, as a reader could not find the
  // indent by itself. Base64 is cut into lines of 70: 51 bytes give 68 characters and stay on one
  // line, 52 bytes give 72 and become a line of 70 and a line of 2, and 105 bytes give two full
  // lines.
  return {
      // The everyday documents.
      {"WorkedExample", "default", "/home/user/infra", "id: default\n", "    pwd: /home/user/infra\n"},
      Pwd("PwdEmpty", "", "    pwd: \"\"\n"),
      Id("IdEmpty", "", "id: \"\"\n"),
      Pwd("PwdWithSpacePlain", "/home/user/my infra", "    pwd: /home/user/my infra\n"),
      Pwd("LongPwdOnOneLine", LongDir, "    pwd: " + LongDir + "\n"),
      Pwd("PwdBeyondAscii", "/home/jos\xC3\xA9/\xE4\xB8\xAD", "    pwd: /home/jos\xC3\xA9/\xE4\xB8\xAD\n"),
      Id("VersionLikePlain", "1.2.3", "id: 1.2.3\n"),

      // Values a reader would take for something other than a string.
      Id("Digits", "7", "id: \"7\"\n"),
      Id("Tilde", "~", "id: \"~\"\n"),
      Id("NullWord", "Null", "id: \"Null\"\n"),
      Id("TrueWord", "TRUE", "id: \"TRUE\"\n"),
      Id("OldBoolYes", "yes", "id: \"yes\"\n"),
      Id("OldBoolY", "y", "id: \"y\"\n"),
      Id("OldBoolOff", "Off", "id: \"Off\"\n"),
      Id("MixedCaseBoolIsString", "yES", "id: yES\n"),
      Id("Nan", ".NaN", "id: \".NaN\"\n"),
      Id("NegativeInf", "-.INF", "id: \"-.INF\"\n"),
      Id("DotFloat", ".5", "id: \".5\"\n"),
      Id("DotFloatExponent", ".5e3", "id: \".5e3\"\n"),
      Id("DotFloatUnderscore", ".5_0", "id: \".5_0\"\n"),
      Id("DotAloneIsString", ".", "id: .\n"),
      Id("Date", "2001-12-14", "id: \"2001-12-14\"\n"),
      Id("DateShortFields", "2001-1-2", "id: \"2001-1-2\"\n"),
      Id("LeapDay", "2000-02-29", "id: \"2000-02-29\"\n"),
      Id("NoLeapDayIsString", "2001-02-29", "id: 2001-02-29\n"),
      Id("MonthThirteenIsString", "2001-13-01", "id: 2001-13-01\n"),
      Id("TimestampWithZone", "2001-12-14t21:59:43.10-05:00", "id: \"2001-12-14t21:59:43.10-05:00\"\n"),
      Id("TimestampUtc", "2001-12-14T21:59:43Z", "id: \"2001-12-14T21:59:43Z\"\n"),
      Id("TimestampSpaced", "2001-12-14 21:59:43.10", "id: \"2001-12-14 21:59:43.10\"\n"),
      Id("TZoneMissingIsString", "2001-12-14T21:59:43", "id: 2001-12-14T21:59:43\n"),
      Id("SpaceThenZoneIsString", "2001-12-14 21:59:43Z", "id: 2001-12-14 21:59:43Z\n"),
      Id("HourTwentyFourIsString", "2001-12-14 24:00:00", "id: 2001-12-14 24:00:00\n"),
      Id("SecondSixtyIsString", "2001-12-14 23:59:60", "id: 2001-12-14 23:59:60\n"),
      Id("Hex", "0x1F", "id: \"0x1F\"\n"),
      Id("OctalNew", "0o17", "id: \"0o17\"\n"),
      Id("OctalOld", "017", "id: \"017\"\n"),
      Id("BinaryInt", "-0b1_01", "id: \"-0b1_01\"\n"),
      Id("Underscores", "1_000", "id: \"1_000\"\n"),
      Id("SignedInt", "+12", "id: \"+12\"\n"),
      Id("Int64Min", "-9223372036854775808", "id: \"-9223372036854775808\"\n"),
      Id("Uint64MaxHex", "0xFFFFFFFFFFFFFFFF", "id: \"0xFFFFFFFFFFFFFFFF\"\n"),
      Id("HexBeyond64BitsIsString", "0x10000000000000000", "id: 0x10000000000000000\n"),
      Id("NegativeHexBeyondInt64IsString", "-0x8000000000000001", "id: -0x8000000000000001\n"),
      Id("NegativeHexInt64Min", "-0x8000000000000000", "id: \"-0x8000000000000000\"\n"),
      Id("BadBinaryDigitIsString", "0b2", "id: 0b2\n"),
      Id("PrefixAloneIsString", "0x", "id: 0x\n"),
      Id("OctalLookingNine", "09", "id: \"09\"\n"),
      Id("HugeDecimal", "123456789012345678901234567890", "id: \"123456789012345678901234567890\"\n"),
      Id("Exponent", "1e3", "id: \"1e3\"\n"),
      Id("TrailingDot", "1.", "id: \"1.\"\n"),
      Id("SignedFloat", "-1.5E-3", "id: \"-1.5E-3\"\n"),
      Id("ExponentWithoutDigitsIsString", "1e", "id: 1e\n"),
      Id("SignAloneIsString", "+", "id: +\n"),
      Id("Sexagesimal", "1:30", "id: \"1:30\"\n"),
      Id("SexagesimalFraction", "-1:30:45.5", "id: \"-1:30:45.5\"\n"),
      Id("SexagesimalSixtyIsString", "1:60", "id: 1:60\n"),

      // Plain is not allowed: single quotes.
      Id("ColonSpace", "db: main", "id: 'db: main'\n"),
      Id("ColonAtEnd", "db:", "id: 'db:'\n"),
      Id("SpaceHash", "a #b", "id: 'a #b'\n"),
      Id("LeadingSpace", " a", "id: ' a'\n"),
      Id("TrailingSpace", "a ", "id: 'a '\n"),
      Id("DocumentStart", "---x", "id: '---x'\n"),
      Id("DocumentEnd", "...", "id: '...'\n"),
      Id("Hash", "#x", "id: '#x'\n"),
      Id("Comma", ",x", "id: ',x'\n"),
      Id("Brackets", "[x]", "id: '[x]'\n"),
      Id("Braces", "{x}", "id: '{x}'\n"),
      Id("Anchor", "&x", "id: '&x'\n"),
      Id("Alias", "*x", "id: '*x'\n"),
      Id("Tag", "!x", "id: '!x'\n"),
      Id("Pipe", "|x", "id: '|x'\n"),
      Id("Greater", ">x", "id: '>x'\n"),
      Id("Quote", "'x'", "id: '''x'''\n"),
      Id("DoubleQuote", "\"x", "id: '\"x'\n"),
      Id("Percent", "%x", "id: '%x'\n"),
      Id("At", "@x", "id: '@x'\n"),
      Id("Backquote", "`x", "id: '`x'\n"),
      Id("DashSpace", "- x", "id: '- x'\n"),
      Id("DashAlone", "-", "id: '-'\n"),
      Id("QuestionAlone", "?", "id: '?'\n"),
      Id("ColonAlone", ":", "id: ':'\n"),

      // Plain is allowed.
      Id("DashWord", "-x", "id: -x\n"),
      Id("QuestionWord", "?x", "id: ?x\n"),
      Id("ColonWord", ":x", "id: :x\n"),
      Id("InnerIndicators", "a#b:c,d[e]{f}'g'", "id: a#b:c,d[e]{f}'g'\n"),

      // Double quotes and their escapes.
      Id("Tab", "a\tb", "id: \"a\\tb\"\n"),
      Id("DashTab", "-\tx", "id: \"-\\tx\"\n"),
      Id("QuoteAndBackslashEscaped", "\t\"\\", "id: \"\\t\\\"\\\\\"\n"),
      Id("Nul", std::string("a\0b", 3), "id: \"a\\0b\"\n"),
      Id("NamedEscapes", "\a\b\v\f\r\x1B", "id: \"\\a\\b\\v\\f\\r\\e\"\n"),
      Id("ControlHex", "\x01\x7F", "id: \"\\x01\\x7F\"\n"),
      Id("C1Hex", "\xC2\x80\xC2\x9F", "id: \"\\x80\\x9F\"\n"),
      Id("NextLine", "a\xC2\x85", "id: \"a\\N\"\n"),
      Id("LineSeparator", "a\xE2\x80\xA8" "b", "id: \"a\\Lb\"\n"),
      Id("ParagraphSeparator", "a\xE2\x80\xA9", "id: \"a\\P\"\n"),
      Id("ByteOrderMark", "\xEF\xBB\xBFx", "id: \"\\uFEFFx\"\n"),
      Id("Nonchar", "\xEF\xBF\xBE", "id: \"\\uFFFE\"\n"),
      Id("ReplacementCharPlain", "\xEF\xBF\xBD", "id: \xEF\xBF\xBD\n"),
      Id("AstralUpperHex", "\xF0\x9F\x98\x80", "id: \"\\U0001F600\"\n"),
      Id("LargestCodePoint", "\xF4\x8F\xBF\xBF", "id: \"\\U0010FFFF\"\n"),
      Id("LoneQuote", "'", "id: ''''\n"),

      // Literal blocks and their indicators.
      Id("LineFeed", "a\nb", "id: |-\n    a\n    b\n"),
      Id("FinalLineFeed", "a\nb\n", "id: |\n    a\n    b\n"),
      Id("TwoFinalLineFeeds", "a\n\n", "id: |+\n    a\n\n"),
      Id("OnlyLineFeed", "\n", "id: |4+\n\n"),
      Id("LeadingSpaceLines", " a\nb", "id: |4-\n     a\n    b\n"),
      Id("LeadingLineFeed", "\na", "id: |4-\n\n    a\n"),
      Id("LeadingTab", "\ta\nb", "id: |4-\n    \ta\n    b\n"),
      Id("InnerEmptyLine", "a\n\nb\n", "id: |\n    a\n\n    b\n"),
      Id("TabsKept", "a\tb\n\tc", "id: |-\n    a\tb\n    \tc\n"),
      Id("IndicatorsKept", "#a: b\n- c", "id: |-\n    #a: b\n    - c\n"),
      Pwd("LiteralUnderPwd", "a\n b\n", "    pwd: |\n        a\n         b\n"),
      Id("SpaceBeforeLineFeed", "a \nb", "id: \"a \\nb\"\n"),
      Id("EndsWithSpace", "a\nb ", "id: \"a\\nb \"\n"),
      Id("CarriageReturn", "a\r\nb", "id: \"a\\r\\nb\"\n"),
      Id("LineFeedAndSeparator", "a\n\xE2\x80\xA8", "id: \"a\\n\\L\"\n"),
      Id("LineFeedAndAstral", "a\n\xF0\x9F\x98\x80", "id: \"a\\n\\U0001F600\"\n"),

      // Not valid UTF-8: Base64.
      Pwd("PwdNotUtf8", "/srv/\xE9t\xE9", "    pwd: !!binary L3Nydi/pdOk=\n"),
      Id("Overlong", "\xC0\xAF", "id: !!binary wK8=\n"),
      Id("Surrogate", "\xED\xA0\x80", "id: !!binary 7aCA\n"),
      Id("BeyondUnicode", "\xF4\x90\x80\x80", "id: !!binary 9JCAgA==\n"),
      Id("Truncated", "\xE4\xB8", "id: !!binary 5Lg=\n"),
      Id("LoneContinuation", "a\x80", "id: !!binary YYA=\n"),
      Id("Base64Of68", std::string(51, '\xFF'), "id: !!binary " + std::string(68, '/') + "\n"),
      Id("Base64Of72", std::string(52, '\xFF'), "id: !!binary |\n    " + std::string(69, '/') + "w\n    ==\n"),
      Pwd("Base64Of140UnderPwd", std::string(105, '\xFF'),
          "    pwd: !!binary |\n        " + std::string(70, '/') + "\n        " + std::string(70, '/') + "\n"),
  };
}

class RenderTest : public testing::TestWithParam<RenderCase> {};

// Compares the whole document and not just the entry under test, so a value that disturbs its
// neighbours or the indent after it fails as well.
TEST_P(RenderTest, WritesExactText) {
  const RenderCase& c = GetParam();
  EXPECT_EQ(RenderDocument(MakeBeginDocument(c.id, c.pwd)), BeginDocument(c.idLines, c.pwdLines));
}

INSTANTIATE_TEST_SUITE_P(Values, RenderTest, testing::ValuesIn(RenderCases()),
                         [](const testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

// The ASSERT on each first line also guarantees that find meets a line feed. Without one, substr
// would be called with npos and throw. What is compared is everything from that line feed on.
TEST(RenderDocumentTest, BeginAndEndDifferOnlyInKind) {
  for (const RenderCase& c : RenderCases()) {
    std::string begin = RenderDocument(MakeBeginDocument(c.id, c.pwd));
    std::string end = RenderDocument(MakeEndDocument(c.id, c.pwd));
    ASSERT_TRUE(begin.starts_with("kind: divo.dev/begin\n")) << c.name;
    ASSERT_TRUE(end.starts_with("kind: divo.dev/end\n")) << c.name;
    EXPECT_EQ(begin.substr(begin.find('\n')), end.substr(end.find('\n'))) << c.name;
  }
}

TEST(RenderDocumentTest, RawEntriesFollowAnnotations) {
  Document doc = MakeEndDocument("7", "/srv");
  doc.Annotations.Reason = "done";
  // The entries are expected in byte order of their keys, not in the order given here: "1", then
  // "a: b", then "zone". Keys are quoted by the same rules as values, so the key 1 gets double
  // quotes and "a: b" single ones. The raw "id" is dropped because the document has an id of its
  // own, and the single byte 0xFF becomes /w==.
  doc.Raw = {{"zone", "eu west"}, {"1", "a\nb"}, {"id", "ignored"}, {"a: b", "\xFF"}};
  EXPECT_EQ(RenderDocument(doc),
            "kind: divo.dev/end\n"
            "id: \"7\"\n"
            "annotations:\n"
            "    pwd: /srv\n"
            "    reason: done\n"
            "\"1\": |-\n"
            "    a\n"
            "    b\n"
            "'a: b': !!binary /w==\n"
            "zone: eu west\n");
}

// ------------------------------------------------- read back with libyaml

struct Node {
  // A vector may hold a type not yet complete, as Node is here; a pair may
  // not (clang with GCC 16's library refuses std::pair<Node, Node>).
  struct Entry;
  // Tells which fields count: value, tag and style are filled for a scalar, entries for a mapping.
  // The others keep their defaults.
  bool isMapping = false;
  std::string value;  // a scalar's bytes
  // Empty when the document gives no tag, which ExpectScalar relies on to know that a reader would
  // guess the type.
  std::string tag;
  yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
  // Kept as a list and not a map, so that the order of the entries can be checked and a repeated
  // key would show up as an extra entry.
  std::vector<Entry> entries;  // a mapping's, in order
};

struct Node::Entry {
  Node first;   // the key
  Node second;  // the value
};

// Turns libyaml's stream of events into a tree of nodes by recursive descent. The parser moves
// forward only, so one reader serves for one call of Document.
class YamlReader {
 public:
  // The parser keeps a pointer to the text and does not copy it, so the string must outlive the
  // reader. The size is passed along, so a zero byte does not end the input.
  explicit YamlReader(const std::string& text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~YamlReader() { yaml_parser_delete(&parser_); }

  // The single document's root node, or the reader's complaint.
  std::optional<Node> Document(std::string& error) {
    // The events must come in the order stream start, document start, root node, document end,
    // stream end. The short-circuit keeps each from being fetched before the one ahead of it has
    // matched.
    if (!Expect(YAML_STREAM_START_EVENT, error) || !Expect(YAML_DOCUMENT_START_EVENT, error)) return std::nullopt;
    std::optional<Node> root = NextNode(error);
    // Asking for the stream's end right after the document's end turns away a text that holds a
    // second document.
    if (!root || !Expect(YAML_DOCUMENT_END_EVENT, error) || !Expect(YAML_STREAM_END_EVENT, error)) {
      return std::nullopt;
    }
    return root;
  }

 private:
  // On success the caller owns the event and must hand it to yaml_event_delete. On failure there
  // is no event to free, and error says why; libyaml counts lines from zero, hence the 1 added.
  bool Next(yaml_event_t& event, std::string& error) {
    if (yaml_parser_parse(&parser_, &event)) return true;
    error = std::string("libyaml: ") + (parser_.problem ? parser_.problem : "?") + " at line " +
            std::to_string(parser_.problem_mark.line + 1);
    return false;
  }

  bool Expect(yaml_event_type_t type, std::string& error) {
    yaml_event_t event;
    if (!Next(event, error)) return false;
    // The type is copied first because yaml_event_delete clears the event. The event is used up
    // even when it is not the expected one.
    yaml_event_type_t got = event.type;
    yaml_event_delete(&event);
    if (got != type) error = "unexpected event " + std::to_string(got);
    return got == type;
  }

  // A scalar or a mapping of nodes; std::nullopt on a mapping's end.
  std::optional<Node> NextNode(std::string& error) {
    yaml_event_t event;
    if (!Next(event, error)) return std::nullopt;
    Node node;
    bool ok = true;
    if (event.type == YAML_SCALAR_EVENT) {
      // Takes the length from the event and does not look for a terminator, as a scalar may hold
      // zero bytes: the Nul row reads back as three bytes.
      node.value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
      if (event.data.scalar.tag) node.tag = reinterpret_cast<const char*>(event.data.scalar.tag);
      node.style = event.data.scalar.style;
    } else if (event.type == YAML_MAPPING_START_EVENT) {
      node.isMapping = true;
      // Reads up to and including the matching end event, so nested mappings are finished before
      // this call returns. The start event stays alive meanwhile and is freed below.
      ok = ReadEntries(node, error);
    } else {
      // A mapping's end is reported as no node with an empty error, while a real failure leaves a
      // message. ReadEntries tells the two apart by this. Sequences and aliases land here too and
      // count as errors.
      error = event.type == YAML_MAPPING_END_EVENT ? "" : "unexpected event " + std::to_string(event.type);
      ok = false;
    }
    yaml_event_delete(&event);
    return ok ? std::optional<Node>(std::move(node)) : std::nullopt;
  }

  bool ReadEntries(Node& mapping, std::string& error) {
    for (;;) {
      std::optional<Node> key = NextNode(error);
      // No key and no message means the mapping has ended, which is success. With a message it is
      // a failure that must reach the caller.
      if (!key) return error.empty();
      std::optional<Node> value = NextNode(error);
      // A key has already been read here, so a missing value is a failure whatever the reason.
      if (!value) return false;
      mapping.entries.push_back({std::move(*key), std::move(*value)});
    }
  }

  yaml_parser_t parser_;
};

// What a reader gets from a scalar node: its bytes, decoded when !!binary.
std::string ReadBack(const Node& node) {
  // libyaml expands the shorthand !!binary to the full tag, so the long form is compared. When the
  // Base64 was cut into lines, the value still holds their line feeds and DecodeBase64 has to pass
  // over them.
  return node.tag == "tag:yaml.org,2002:binary" ? DecodeBase64(node.value) : node.value;
}

void ExpectScalar(const Node& node, const std::string& expected, const std::string& where) {
  ASSERT_FALSE(node.isMapping) << where;
  EXPECT_EQ(ReadBack(node), expected) << where;
  // Equal bytes are not enough. An id of 7 written plain would also read back as "7" here, since
  // libyaml events carry no type, yet another reader would make it a number. Just plain scalars
  // without a tag are open to such guessing; quoted and literal ones are strings.
  if (node.style == YAML_PLAIN_SCALAR_STYLE && node.tag.empty()) {
    EXPECT_FALSE(ReaderTakesForNonString(node.value)) << where << " plain: " << node.value;
  }
}

// Renders a document, parses the text and checks keys, order and values against the document
// itself, without any expected text. Its ASSERTs leave this function but not the test that called
// it, so a loop around it has to ask HasFailure.
void ExpectReadsBack(const Document& doc) {
  std::string text = RenderDocument(doc);
  std::string error;
  std::optional<Node> root = YamlReader(text).Document(error);
  ASSERT_TRUE(root) << error << "\n" << text;
  ASSERT_TRUE(root->isMapping) << text;
  std::vector<std::string> keys = {"kind", "id", "annotations"};
  for (const auto& [key, value] : doc.Raw) {
    // The writer leaves out a raw entry that bears the name of a fixed key, so such a key must not
    // be expected a second time.
    if (key != "kind" && key != "id" && key != "annotations") keys.push_back(key);
  }
  // Guards the indexing below: keys starts with three fixed names, so after this check entries 0
  // to 2 exist and entry i belongs to keys[i].
  ASSERT_EQ(root->entries.size(), keys.size()) << text;
  for (std::size_t i = 0; i < keys.size(); ++i) ExpectScalar(root->entries[i].first, keys[i], "key\n" + text);
  ExpectScalar(root->entries[0].second, doc.Kind, "kind\n" + text);
  ExpectScalar(root->entries[1].second, doc.ID, "id\n" + text);
  for (std::size_t i = 3; i < keys.size(); ++i) {
    ExpectScalar(root->entries[i].second, doc.Raw.at(keys[i]), "raw\n" + text);
  }
  const Node& annotations = root->entries[2].second;
  ASSERT_TRUE(annotations.isMapping) << text;
  ASSERT_EQ(annotations.entries.size(), 2u) << text;
  ExpectScalar(annotations.entries[0].first, "pwd", text);
  ExpectScalar(annotations.entries[0].second, doc.Annotations.Pwd, "pwd\n" + text);
  ExpectScalar(annotations.entries[1].first, "reason", text);
  ExpectScalar(annotations.entries[1].second, doc.Annotations.Reason, "reason\n" + text);
}

// Checks the meaning of the rows whose bytes WritesExactText checks. A row whose expected text was
// wrong in the same way as the writer would pass there and fail here.
TEST(RenderDocumentTest, TableCasesReadBack) {
  for (const RenderCase& c : RenderCases()) ExpectReadsBack(MakeBeginDocument(c.id, c.pwd));
}

// Pieces that meet the writer's rules: indicators, blanks, line breaks,
// multibyte and non-printable characters, and words that read as non-strings.
const std::vector<std::string> Pieces = {
    "a", "Z", "0", "7", "9", "-", "+", "?", ":", "#", ",", "[", "]", "{", "}", "&", "*", "!", "|", ">", "'",
    "\"", "%", "@", "`", "\\", "~", ".", "_", "/", " ", "  ", "\n", "\n\n", "\t", "\r", "\x01", "\x7F",
    std::string(1, '\0'), "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xC2\x85",
    "\xEF\xBB\xBF", "\xC2\xA0", "yes", "null", "0x1F", "1_000", "2001-02-03", "12:30", "---", "...", ": ",
    " #", "1e3", ".5", "true", "0b1", "-.inf"};

std::string RandomValue(std::mt19937& rng) {
  // Gives a number from 0 to n - 1. n must not be 0, since the subtraction would wrap to the
  // largest size.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::string value;
  switch (below(4)) {
    case 0:  // a single piece, so whole words are met exactly
      return Pieces[below(Pieces.size())];
    case 1:  // raw bytes, mostly not UTF-8, sometimes long enough to cut
      // The length is drawn once, from 0 to 119. From 52 bytes on the Base64 passes 70 characters,
      // so the cut into lines is met often.
      for (std::size_t n = below(120); n > 0; --n) value += static_cast<char>(below(256));
      return value;
    case 2:  // printable ASCII
      // Adding 0 to 94 to a space covers 0x20 to 0x7E. Lengths run from 0 to 11, so empty values
      // turn up too.
      for (std::size_t n = below(12); n > 0; --n) value += static_cast<char>(' ' + below(95));
      return value;
    default:  // a mix of pieces
      // Joins 0 to 8 pieces. Neighbours can form something neither is alone, such as "-" and
      // "0x1F" making a negative hex number.
      for (std::size_t n = below(9); n > 0; --n) value += Pieces[below(Pieces.size())];
      return value;
  }
}

TEST(RenderDocumentTest, RandomValuesReadBackWithLibyaml) {
  // The seed is fixed, so the same build walks through the same documents and a reported iteration
  // can be met again. Another standard library may draw other values from it.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 4000; ++i) {
    Document doc = i % 2 ? MakeBeginDocument(RandomValue(rng), RandomValue(rng))
                         : MakeEndDocument(RandomValue(rng), RandomValue(rng));
    // The strides 5 and 7 share no factor with each other or with the 2 above, so the 70
    // combinations all occur: a random reason and a raw entry meet at 0, 35, 70 and so on, in both
    // kinds.
    if (i % 5 == 0) doc.Annotations.Reason = RandomValue(rng);
    if (i % 7 == 0) doc.Raw[RandomValue(rng)] = RandomValue(rng);
    ExpectReadsBack(doc);
    // A failed ASSERT in ExpectReadsBack ends just that call. Stopping here keeps one fault from
    // being reported thousands of times and names the iteration.
    if (HasFailure()) {
      ADD_FAILURE() << "iteration " << i;
      return;
    }
  }
}

// ------------------------------------------------------------ file bodies

class ReadFileBodyTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "control_document_test.XXXXXX";
    // mkdtemp replaces the X's in place, which is why pattern is a writable string and is copied
    // to dir_ afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Opening it cuts off older content, so a test
    // can use one name repeatedly.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
};

TEST_F(ReadFileBodyTest, ReturnsEveryByte) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  std::string large(6 * 1024 * 1024 + 7, '\0');
  // The first term repeats after 256 bytes; the second shifts it by one after each 4099. Byte 0 is
  // 0 and byte 8192 is 1, so blocks that were lost, doubled or swapped would show up in the
  // comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + i / 4099);

  for (const std::string& bytes : {std::string(), std::string("a: 1\r\nb: 2\r\n"), allBytes, large}) {
    Result<ByteBuffer> body = ReadFileBody(Write("file", bytes));
    ASSERT_TRUE(body.ok()) << body.error;
    // Compares inside EXPECT_TRUE so that a failure prints two sizes and not six megabytes of
    // data.
    EXPECT_TRUE(body.value->view() == bytes) << "size " << bytes.size() << " read " << body.value->size();
  }
}

TEST_F(ReadFileBodyTest, RelativePathIsTakenFromWorkingDirectory) {
  Write("relative.yaml", "x");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  Result<ByteBuffer> body = ReadFileBody("relative.yaml");
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked. A failed read would otherwise leave the test with the directory still changed.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(body.ok()) << body.error;
  EXPECT_EQ(body.value->view(), "x");
}

TEST_F(ReadFileBodyTest, ReadsNamedPipeToItsEnd) {
  std::string path = dir_ + "/pipe";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string sent;
  // Comes to 538890 bytes, more than a Linux pipe holds by default, so the reader must take data
  // while the writer is still sending.
  for (int i = 0; i < 50000; ++i) sent += "line " + std::to_string(i) + "\n";
  // Opening a pipe for writing blocks until a reader opens it, and the other way round, so the two
  // ends need separate threads.
  std::thread writer([&] {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    for (std::size_t off = 0; fd >= 0 && off < sent.size();) {
      ssize_t n = write(fd, sent.data() + off, std::min<std::size_t>(4000, sent.size() - off));
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // The reader sees the end of the pipe when the last writing end is closed; without this it
    // would go on waiting.
    if (fd >= 0) close(fd);
  });
  Result<ByteBuffer> body = ReadFileBody(path);
  // Joins before the ASSERT, since leaving the test with a joinable thread would end the program
  // through std::terminate.
  writer.join();
  ASSERT_TRUE(body.ok()) << body.error;
  EXPECT_TRUE(body.value->view() == sent) << "read " << body.value->size() << " of " << sent.size();
}

TEST_F(ReadFileBodyTest, ReadsFilesWhoseSizeIsNotKnownAhead) {
  // Files in /proc report a size of 0 although they have content, so a reader that trusted the
  // size would return nothing.
  Result<ByteBuffer> status = ReadFileBody("/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error;
  EXPECT_NE(status.value->view().find("Name:"), std::string_view::npos);

  // An immediate end of input is a success with an empty body, not an error.
  Result<ByteBuffer> null = ReadFileBody("/dev/null");
  ASSERT_TRUE(null.ok()) << null.error;
  EXPECT_EQ(null.value->view(), "");
}

TEST_F(ReadFileBodyTest, FailuresNameOperationPathAndReason) {
  struct Failure {
    std::string path;
    std::string expected;
  };
  std::string missing = dir_ + "/missing.yaml";
  // The three cases fail at different points. A directory can be opened for reading and fails at
  // the first read, so its message names read and not open. The empty path leaves nothing between
  // "open " and the colon.
  for (const Failure& f : {Failure{missing, "open " + missing + ": " + std::strerror(ENOENT)},
                           Failure{dir_, "read " + dir_ + ": " + std::strerror(EISDIR)},
                           Failure{"", std::string("open : ") + std::strerror(ENOENT)}}) {
    Result<ByteBuffer> body = ReadFileBody(f.path);
    EXPECT_FALSE(body.ok()) << f.path;
    EXPECT_EQ(body.error, f.expected);
  }
}

}  // namespace
