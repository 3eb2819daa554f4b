// SPDX-License-Identifier: Apache-2.0
// The sample daemon's bookkeeping, fed the documents ezo itself renders.
#include "sample/unit_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/control_document.h"
#include "sample/yaml_summary.h"

namespace {

// Feeds a UnitBook the begin, file and end bodies of a session and checks the lines it answers,
// above all the verdict on an end. The control documents come from the client's own rendering
// code, so the tests also hold both sides to one format. A table covers whole sessions, where
// order matters; later tests take single answers, and then Printable and Echoed, which decide how
// a value's bytes are shown and shortened within a line. Each test makes the books it needs, so no
// state passes from one to another.
constexpr std::string_view Success = "[divo] Provisioning succeeded";
constexpr std::string_view Failure = "[divo] Provisioning failed";

// Shares its default directory with EndBody, so a begin and an end agree on it unless a test names
// another.
std::string BeginBody(std::string_view id, std::string_view pwd = "/srv/site") {
  return RenderDocument(MakeBeginDocument(id, pwd));
}

std::string EndBody(std::string_view id, std::string_view pwd = "/srv/site") {
  return RenderDocument(MakeEndDocument(id, pwd));
}

// The verdict line of an answer: "" when there is none.
std::string Verdict(const std::vector<std::string>& lines) {
  // Matches by prefix and returns the whole line, so the unit and the reason stay in the result. A
  // verdict text echoed in the middle of a line does not count.
  for (const std::string& line : lines)
    if (line.starts_with(Success) || line.starts_with(Failure)) return line;
  return "";
}

// Ends each line with a newline, so a search text that ends in one matches only at the end of a
// line: "ending in /b\n" is not found in "ending in /bc".
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// ------------------------------------------------------------ whole sessions

struct SessionCase {
  // Becomes part of the generated test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  std::vector<std::string> bodies;  // posted in order; the last one is an end document
  std::string verdict;              // of the last answer
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SessionCase; without it a failing case would be printed as raw bytes.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class Session : public testing::TestWithParam<SessionCase> {};

TEST_P(Session, Verdict) {
  UnitBook book;
  std::vector<std::string> lines;
  // Each answer replaces the one before, so only the last body's lines are judged; earlier bodies
  // count through what they leave in the book.
  for (const std::string& body : GetParam().bodies) lines = book.Answer(body);
  EXPECT_EQ(Verdict(lines), GetParam().verdict) << Joined(lines);
}

// A file counts as applied even when it is not YAML: "a: 1" and "not: [yaml" make 2. A top-level
// fail key fails the open unit begun last, with the key's value as the reason. Beginning a unit
// again clears its files and makes it the last: after a, b, a, a failing file goes to a. An end
// closes its unit, so a second end finds it never begun.
INSTANTIATE_TEST_SUITE_P(
    UnitBook, Session,
    testing::Values(
        SessionCase{"BegunAndEnded", {BeginBody("web"), EndBody("web")},
                    "[divo] Provisioning succeeded: unit web, 0 files applied"},
        SessionCase{"WithFiles", {BeginBody("web"), "a: 1\n", "not: [yaml\n", EndBody("web")},
                    "[divo] Provisioning succeeded: unit web, 2 files applied"},
        SessionCase{"NeverBegun", {EndBody("web")}, "[divo] Provisioning failed: unit web was never begun"},
        SessionCase{"OtherUnitBegun", {BeginBody("db"), EndBody("web")},
                    "[divo] Provisioning failed: unit web was never begun"},
        SessionCase{"EndedTwice", {BeginBody("web"), EndBody("web"), EndBody("web")},
                    "[divo] Provisioning failed: unit web was never begun"},
        SessionCase{"FileAsksToFail", {BeginBody("web"), "fail: disk full\n", EndBody("web")},
                    "[divo] Provisioning failed: unit web: disk full"},
        SessionCase{"FailWithoutReason", {BeginBody("web"), "fail:\n", EndBody("web")},
                    "[divo] Provisioning failed: unit web: no reason given"},
        SessionCase{"FailingFileGoesToTheUnitBegunLast",
                    {BeginBody("web"), BeginBody("db"), "fail: no\n", EndBody("web")},
                    "[divo] Provisioning succeeded: unit web, 0 files applied"},
        // The unit begun last is the one begun last, whatever the order of
        // the ids, and once it has ended the one begun before it.
        SessionCase{"FailingFileGoesToTheUnitBegunLastWhichEnds",
                    {BeginBody("a"), BeginBody("b"), "fail: no\n", EndBody("b")},
                    "[divo] Provisioning failed: unit b: no"},
        SessionCase{"FailingFileGoesToTheUnitBegunLastBeforeItInIdOrder",
                    {BeginBody("b"), BeginBody("a"), "fail: no\n", EndBody("a")},
                    "[divo] Provisioning failed: unit a: no"},
        SessionCase{"FailingFileGoesToTheUnitBegunBeforeTheOneEnded",
                    {BeginBody("a"), BeginBody("b"), EndBody("b"), "fail: no\n", EndBody("a")},
                    "[divo] Provisioning failed: unit a: no"},
        SessionCase{"FailingFileGoesToTheUnitBegunAgainLast",
                    {BeginBody("a"), BeginBody("b"), BeginBody("a"), "fail: no\n", EndBody("a")},
                    "[divo] Provisioning failed: unit a: no"},
        SessionCase{"FileBeforeAnyBeginIsKeptByNone", {"fail: early\n", BeginBody("web"), EndBody("web")},
                    "[divo] Provisioning succeeded: unit web, 0 files applied"},
        SessionCase{"BegunAgainForgetsItsFiles", {BeginBody("web"), "fail: x\n", BeginBody("web"), EndBody("web")},
                    "[divo] Provisioning succeeded: unit web, 0 files applied"},
        SessionCase{"NestedFailKeyIsNoRequest", {BeginBody("web"), "job:\n    fail: x\n", EndBody("web")},
                    "[divo] Provisioning succeeded: unit web, 1 file applied"},
        SessionCase{"EmptyId", {BeginBody(""), EndBody("")}, "[divo] Provisioning succeeded: unit , 0 files applied"},
        // ezo writes an id that is not UTF-8 as !!binary; it must name the same unit.
        SessionCase{"BinaryId", {BeginBody("\xff\xfe"), EndBody("\xff\xfe")},
                    R"([divo] Provisioning succeeded: unit \xff\xfe, 0 files applied)"},
        SessionCase{"QuotedIdIsNotThePlainOne", {BeginBody("yes"), EndBody("'yes'")},
                    "[divo] Provisioning failed: unit 'yes' was never begun"}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ single answers

TEST(UnitBook, BeginNamesTheUnitAndItsDirectory) {
  UnitBook book;
  std::vector<std::string> lines = book.Answer(BeginBody("web", "/home/ann/site"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[divo] unit web: begun in /home/ann/site");
  // A begin must not carry a verdict, which belongs to the answer to an end document.
  EXPECT_EQ(Verdict(lines), "");
}

TEST(UnitBook, EndInAnotherDirectorySaysWhereItWasBegun) {
  UnitBook book;
  book.Answer(BeginBody("web", "/a"));
  // The unit is found by its id alone: web, begun in /a, is still found when it is ended from /b,
  // and the difference only earns a note.
  std::string answer = Joined(book.Answer(EndBody("web", "/b")));
  EXPECT_NE(answer.find("[divo] unit web: ending in /b\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("[divo] unit web: note: it was begun in /a\n"), std::string::npos) << answer;
}

TEST(UnitBook, FileLinesTellSizeKindAndKeys) {
  struct Case {
    std::string body;
    std::string about;
  };
  for (const Case& c : std::vector<Case>{
           {"site: demo\nhosts: []\n", "[divo] it is a YAML mapping of 2 keys: site, hosts"},
           {"- a\n- b\n- c\n", "[divo] it is a YAML sequence of 3 items"},
           {"just words\n", "[divo] it is a single YAML value"},
           {"", "[divo] it is YAML with nothing in it"},
           {"# only a comment\n", "[divo] it is YAML with nothing in it"},
           {"a: 1\n---\nb: [\n", "[divo] it is not YAML (did not find expected node content at line 4, column 1)"},
           {"k1: 1\nk2: 2\nk3: 3\nk4: 4\nk5: 5\nk6: 6\nk7: 7\nk8: 8\nk9: 9\n",
            "[divo] it is a YAML mapping of 9 keys: k1, k2, k3, k4, k5, k6, k7, k8, ..."},
       }) {
    // A new book for each body, so no unit is ever open and the last line is the same in each
    // case.
    UnitBook book;
    std::vector<std::string> lines = book.Answer(c.body);
    // Must stop the test when it fails, since the lines below read the first, second and last
    // elements.
    ASSERT_GE(lines.size(), 3u);
    // Only a size of 1 takes the singular; the empty body is "0 bytes".
    EXPECT_EQ(lines[0], "[divo] received " + std::to_string(c.body.size()) + " byte" +
                            (c.body.size() == 1 ? "" : "s"));
    EXPECT_EQ(lines[1], c.about) << c.body;
    EXPECT_EQ(lines.back(), "[divo] no unit is open, so nothing will use it");
  }
}

// A daemon line holds no line end of its own, so nothing a user sends can
// forge a verdict line of its own.
TEST(UnitBook, ValuesWithLineBreaksStayOnOneLine) {
  const std::string forged = "x\n[divo] Provisioning failed\r\x1b[0m";
  UnitBook book;
  // Elements in braces are evaluated from left to right, so the begin, the file and the end reach
  // the book in that order. In the file the breaks are YAML escapes inside double quotes, which
  // become real control characters only once parsed. The end's directory differs by a "2", so the
  // note about where the unit was begun is checked for line breaks too.
  std::vector<std::vector<std::string>> answers = {
      book.Answer(BeginBody(forged, forged)),
      book.Answer("fail: \"" + std::string("y\\n[divo] Provisioning succeeded") + "\"\n\"k\\x01\": 1\n"),
      book.Answer(EndBody(forged, forged + "2")),
  };
  for (const auto& lines : answers) {
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find_first_of("\n\r\x1b\x01"), std::string::npos) << line;
      EXPECT_TRUE(line.starts_with("[divo] ")) << line;
    }
  }
  // Both forged verdicts survive as text inside the real one: the line feed shows as \x0a, the
  // carriage return as \x0d and the escape character as \x1b.
  EXPECT_EQ(Verdict(answers[2]),
            "[divo] Provisioning failed: unit x\\x0a[divo] Provisioning failed\\x0d\\x1b[0m: "
            "y\\x0a[divo] Provisioning succeeded");
}

// Whether text is well-formed UTF-8, by the table of well-formed byte
// sequences in the Unicode standard (no overlong form, no surrogate, nothing
// past U+10FFFF).
bool IsUtf8(std::string_view text) {
  // Ranges include both ends. Only the second byte has a range of its own, as third and fourth
  // bytes are 0x80 to 0xbf in every form; size counts the first byte too.
  struct Form {
    unsigned char first[2];
    unsigned char second[2];
    std::size_t size;
  };
  // The first-byte ranges do not overlap, so at most one form fits. The narrower second ranges
  // carry the exclusions: 0xa0 after 0xe0 and 0x90 after 0xf0 shut out overlong forms, 0x9f after
  // 0xed the surrogates, and 0x8f after 0xf4 what lies past U+10FFFF. 0xc0, 0xc1 and 0xf5 upwards
  // are in no row.
  constexpr Form Forms[] = {
      {{0x00, 0x7f}, {0, 0}, 1},       {{0xc2, 0xdf}, {0x80, 0xbf}, 2}, {{0xe0, 0xe0}, {0xa0, 0xbf}, 3},
      {{0xe1, 0xec}, {0x80, 0xbf}, 3}, {{0xed, 0xed}, {0x80, 0x9f}, 3}, {{0xee, 0xef}, {0x80, 0xbf}, 3},
      {{0xf0, 0xf0}, {0x90, 0xbf}, 4}, {{0xf1, 0xf3}, {0x80, 0xbf}, 4}, {{0xf4, 0xf4}, {0x80, 0x8f}, 4},
  };
  auto in = [](unsigned char c, const unsigned char (&range)[2]) { return c >= range[0] && c <= range[1]; };
  for (std::size_t at = 0; at < text.size();) {
    const Form* form = nullptr;
    for (const Form& f : Forms)
      if (in(static_cast<unsigned char>(text[at]), f.first)) form = &f;
    // Comes before any later byte is read, so a character cut short never leads past the end: with
    // 0xf0 and two more bytes left, 3 is less than 4 and the text is refused.
    if (form == nullptr || text.size() - at < form->size) return false;
    if (form->size > 1 && !in(static_cast<unsigned char>(text[at + 1]), form->second)) return false;
    for (std::size_t i = 2; i < form->size; ++i)
      if (!in(static_cast<unsigned char>(text[at + i]), {0x80, 0xbf})) return false;
    at += form->size;
  }
  return true;
}

// Whether text holds a control character: C0, DEL or C1 (U+0080 to U+009F).
bool HasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast a signed char would make bytes from 0x80 up negative, and the test against
    // 0x20 would take them for controls.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 characters are 0xc2 followed by 0x80 to 0x9f; 0xc2 0xa0, the no-break space, is not one.
    // Only the upper bound is tested, so the text must be well-formed UTF-8, which the caller
    // checks first.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
  }
  return false;
}

// shown with each \xNN turned back into its byte.
std::string Unescaped(std::string_view shown) {
  std::string text;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // An escape is four characters long, so one cut short at the end is copied as it stands. A
    // backslash and x from the original text look the same as an escape.
    if (shown.substr(i, 2) == "\\x" && i + 4 <= shown.size()) {
      text.push_back(static_cast<char>(std::stoi(std::string(shown.substr(i + 2, 2)), nullptr, 16)));
      // With the loop's own step this passes all four characters: a\x00b gives a, a zero byte and
      // b.
      i += 3;
    } else {
      text.push_back(shown[i]);
    }
  }
  return text;
}

// A sequence that breaks off is escaped byte by byte, and reading resumes at the byte that broke
// it: of e2 82 c3 a9, the first two are escaped and the last two stay a character.
TEST(Printable, EscapesControlCharactersAndWhatIsNotUtf8) {
  struct Case {
    std::string name;
    std::string text;
    std::string shown;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: unsplit,
  // "\x9b31m" would read 9b31 as one number. The zero-byte case gives its length, as the text
  // would otherwise end at the zero.
  for (const Case& c : std::vector<Case>{
           {"Plain", "plain text ~", "plain text ~"},
           {"Nul", std::string("a\0b", 3), R"(a\x00b)"},
           {"C0", "\t\n\r\x1b[0m\x1f ", R"(\x09\x0a\x0d\x1b[0m\x1f )"},
           {"Del", "~\x7f", R"(~\x7f)"},
           // C1 characters, as UTF-8: each of their two bytes as \xNN.
           {"C1First", "\xc2\x80", R"(\xc2\x80)"},
           {"Nel", "a\xc2\x85z", R"(a\xc2\x85z)"},
           {"Csi", "\xc2\x9b" "31m", R"(\xc2\x9b31m)"},
           {"C1Last", "\xc2\x9f", R"(\xc2\x9f)"},
           {"NoBreakSpaceAfterC1", "\xc2\xa0", "\xc2\xa0"},
           {"TwoBytes", "caf\xc3\xa9", "caf\xc3\xa9"},
           {"ThreeBytes", "\xe2\x82\xac", "\xe2\x82\xac"},
           {"FourBytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
           {"SmallestOfEachLength", "\xe0\xa0\x80\xf0\x90\x80\x80", "\xe0\xa0\x80\xf0\x90\x80\x80"},
           {"Largest", "\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
           {"LoneContinuations", "\x80" "a\xbf", R"(\x80a\xbf)"},
           {"BytesThatStartNothing", "\xc0\xc1\xf5\xff", R"(\xc0\xc1\xf5\xff)"},
           {"CutShortAtTheEnd", "a\xf0\x9f\x98", R"(a\xf0\x9f\x98)"},
           {"CutShortBeforeAByte", "\xe2\x82z", R"(\xe2\x82z)"},
           {"CutShortBeforeACharacter", "\xe2\x82\xc3\xa9", R"(\xe2\x82)" "\xc3\xa9"},
           {"LeadAfterLead", "\xc3\xc3\xa9", R"(\xc3)" "\xc3\xa9"},
           {"OverlongSlash", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf", R"(\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf)"},
           {"OverlongNul", "\xc0\x80", R"(\xc0\x80)"},
           {"OverlongLargest", "\xe0\x9f\xbf\xf0\x8f\xbf\xbf", R"(\xe0\x9f\xbf\xf0\x8f\xbf\xbf)"},
           {"SurrogatesEncoded", "\xed\xa0\x80\xed\xbf\xbf", R"(\xed\xa0\x80\xed\xbf\xbf)"},
           {"AroundTheSurrogates", "\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},
           {"PastU10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
           {"FiveBytes", "\xf8\x88\x80\x80\x80", R"(\xf8\x88\x80\x80\x80)"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string shown = Printable(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(IsUtf8(shown));
  }
}

// Every sequence of two bytes, and the three- and four-byte ones around each
// form's edges: what is shown is UTF-8 with no control character in it, it
// gives back the bytes, and a character that is neither is shown as it is.
TEST(Printable, ShowsEveryShortSequenceAsUtf8WithoutControls) {
  std::vector<std::string> texts;
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const std::string pair = {static_cast<char>(first), static_cast<char>(second)};
      texts.push_back(pair);
      // No well-formed character that starts below 0xe0 is longer than two bytes, so longer
      // sequences are built only from here on.
      if (first < 0xe0) continue;
      // 0x80 and 0xbf are the ends of the continuation range, and 0x7f and 0xc0 lie just outside
      // it.
      for (int third : {0x7f, 0x80, 0x9f, 0xa0, 0xbf, 0xc0}) {
        texts.push_back(pair + static_cast<char>(third));
        if (first >= 0xf0)
          for (int fourth : {0x7f, 0x80, 0xbf, 0xc0}) texts.push_back(pair + static_cast<char>(third) + static_cast<char>(fourth));
      }
    }
  }
  // There are 65536 pairs, 49152 triples and 98304 sequences of four, so the checks below are
  // assertions: the first bad text ends the test instead of flooding the output.
  for (const std::string& text : texts) {
    const std::string shown = Printable(text);
    SCOPED_TRACE(shown);
    ASSERT_TRUE(IsUtf8(shown));
    ASSERT_FALSE(HasControlCharacter(shown));
    // Printable leaves a backslash as it is, so Unescaped could not tell one in the text from the
    // start of an escape.
    if (text.find('\\') == std::string::npos) {
      ASSERT_EQ(Unescaped(shown), text);
    }
    // Without this check a Printable that escaped every byte would pass all the others.
    if (IsUtf8(text) && !HasControlCharacter(text)) {
      ASSERT_EQ(shown, text);
    }
  }
}

// ------------------------------------------------------------ long values

constexpr std::size_t MaxLineSize = 65535;  // before the line end, for ezo

// The size is that of the whole value before escaping. Its digits count towards the marker's
// length, so the room left for text depends on the value's size.
std::string Marker(std::size_t size) { return "... (" + std::to_string(size) + " bytes in all)"; }

TEST(Echoed, KeepsWhatFitsAndCutsWhatDoesNotWithAMarker) {
  struct Case {
    std::string name;
    std::string text;
    std::string shown;
  };
  // The marker counts towards the limit, so a shortened value keeps only this much of its shown
  // text. The 70000-byte case works out its own room, as its marker may be longer.
  const std::size_t room = MaxEchoSize - Marker(MaxEchoSize + 1).size();
  // The limit applies to the shown text, not to the value's bytes: a quarter of it in control
  // characters already fills it.
  const std::string controls(MaxEchoSize / 4, '\x01');  // each shown as \x01
  const std::string escapedControls = [&] {
    std::string shown;
    // The division rounds down, which drops an escape that fits only in part: a room of 30 would
    // take 7 escapes, 28 bytes, and leave 2 unused.
    for (std::size_t i = 0; i < room / 4; ++i) shown += "\\x01";
    return shown;
  }();
  const std::string eAcute = "\xc3\xa9";
  // Grows two bytes at a time, so it ends one or two bytes over the limit, depending on whether
  // the limit is odd or even.
  const std::string accents = [&] {
    std::string text;
    while (text.size() < MaxEchoSize + 1) text += eAcute;
    return text;
  }();
  for (const Case& c : std::vector<Case>{
           {"Short", "web", "web"},
           {"Empty", "", ""},
           {"JustFits", std::string(MaxEchoSize, 'a'), std::string(MaxEchoSize, 'a')},
           {"OneOver", std::string(MaxEchoSize + 1, 'a'), std::string(room, 'a') + Marker(MaxEchoSize + 1)},
           {"Long", std::string(70000, 'a'), std::string(MaxEchoSize - Marker(70000).size(), 'a') + Marker(70000)},
           {"EscapesJustFit", controls, Printable(controls)},
           // The cut falls inside an escape: the escape goes whole.
           {"EscapesOneOver", controls + "a", escapedControls + Marker(controls.size() + 1)},
           // The cut falls inside a two-byte character: the character goes whole.
           {"Utf8", accents, accents.substr(0, room - room % 2) + Marker(accents.size())},
       }) {
    SCOPED_TRACE(c.name);
    std::string shown = Echoed(c.text);
    EXPECT_LE(shown.size(), MaxEchoSize);
    EXPECT_EQ(shown, c.shown);
  }
}

// A character of 2, 3 or 4 bytes, or an escaped one, at every place around
// the cut: the cut falls before it or after it, never inside it, and what is
// shown is UTF-8.
TEST(Echoed, CutsBeforeACharacterAtEveryPlaceAroundTheCut) {
  struct Piece {
    std::string text;
    std::string shown;
  };
  for (const Piece& piece : std::vector<Piece>{{"\xc3\xa9", "\xc3\xa9"},
                                               {"\xe2\x82\xac", "\xe2\x82\xac"},
                                               {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                                               {"\x01", R"(\x01)"},
                                               {"\xff", R"(\xff)"},
                                               {"\xc2\x9b", R"(\xc2\x9b)"}}) {
    const std::string after(MaxEchoSize, 'b');
    const std::size_t room = MaxEchoSize - Marker(piece.text.size() + after.size() + MaxEchoSize).size();
    // Runs from the piece ending one byte short of the cut to its starting one byte past it: for a
    // room of 100 and a shown form of 4 bytes, from 95 to 101.
    for (std::size_t before = room - piece.shown.size() - 1; before <= room + 1; ++before) {
      const std::string text = std::string(before, 'a') + piece.text + after;
      const std::string marker = Marker(text.size());
      // The value's size changes with each pass; should its number of digits change too, the cut
      // would move and the expectations below would no longer hold.
      ASSERT_EQ(MaxEchoSize - marker.size(), room);
      const std::string shown = std::string(before, 'a') + piece.shown + after;
      // Strict on both sides, as a piece that ends or starts exactly at the cut is not split: with
      // a room of 100 and 4 bytes, 97 to 99 are inside, 96 and 100 are not.
      const bool inside = before < room && room < before + piece.shown.size();
      // A piece the cut would split goes whole, which leaves the result shorter than the limit;
      // otherwise the text fills the room exactly.
      const std::string expected = shown.substr(0, inside ? before : room) + marker;
      SCOPED_TRACE(piece.shown + " after " + std::to_string(before) + " bytes");
      const std::string echoed = Echoed(text);
      EXPECT_EQ(echoed, expected);
      EXPECT_TRUE(IsUtf8(echoed));
    }
  }
}

// A request's values are echoed in lines: however long they are, and however
// many, each line stays within ezo's limit and says where it was shortened.
TEST(UnitBook, LinesStayWithinTheLimitWhateverTheValues) {
  // Longer than MaxLineSize on its own, so a single value echoed in full would already break the
  // limit.
  const std::string huge(70000, 'v');
  // Grows fourfold when escaped, to 280000 bytes, so shortening must go by the shown size.
  const std::string hugeControls(70000, '\n');
  std::string manyLongKeys;
  // Ten different keys, two more than an answer names, so that one line has to hold several long
  // values at once.
  for (char k = 'a'; k < 'a' + 10; ++k) manyLongKeys += std::string(70000, k) + ": 1\n";
  UnitBook book;
  // The order matters: the failing file goes to the unit begun first, whose end then has both a
  // long id and a long reason. The last end uses as its id what was only a directory before, so
  // that unit was never begun.
  std::vector<std::vector<std::string>> answers = {
      book.Answer(BeginBody(huge, hugeControls)),
      book.Answer(manyLongKeys),
      book.Answer("fail: " + huge + "\n"),
      book.Answer(EndBody(huge, huge)),
      book.Answer(EndBody(hugeControls, huge)),
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i + 1));
    ASSERT_FALSE(answers[i].empty());
    for (const std::string& line : answers[i]) EXPECT_LE(line.size(), MaxLineSize) << line.substr(0, 100);
    EXPECT_NE(Joined(answers[i]).find(Marker(70000)), std::string::npos);
  }
  EXPECT_TRUE(Verdict(answers[3]).starts_with("[divo] Provisioning failed: unit " + std::string(100, 'v')));
  // The reason stands last in the verdict, so its marker must end the line even though the long id
  // comes before it.
  EXPECT_TRUE(Verdict(answers[3]).ends_with(Marker(70000))) << Verdict(answers[3]).substr(0, 100);
  EXPECT_TRUE(Verdict(answers[4]).starts_with("[divo] Provisioning failed: unit \\x0a\\x0a"));
}

TEST(SummarizeYaml, ReadsControlDocumentValues) {
  YamlSummary yaml = SummarizeYaml(EndBody("7", "/tmp/a b"));
  ASSERT_TRUE(yaml.isYaml) << yaml.problem;
  EXPECT_EQ(yaml.values["kind"], "divo.dev/end");
  EXPECT_EQ(yaml.values["id"], "7");
  // A nested key is found under its path, with a dot between the levels: pwd inside annotations.
  EXPECT_EQ(yaml.values["annotations.pwd"], "/tmp/a b");
}

}  // namespace
