// SPDX-License-Identifier: Apache-2.0
#include "client/answer_parser.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sanitizer_build.h"

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t HeadLimit = AnswerParser::HeadLimit;

// Feeds bytes in one Take(), as the link does with its receive buffer, and
// returns how many the parser took.
std::size_t Take(AnswerParser& parser, std::string_view bytes, error_code& ec) { return parser.Take(bytes, ec); }

// Reads a head the way the link does.
error_code ReadHead(AnswerParser& parser, std::string_view head) {
  error_code ec;
  std::size_t used = Take(parser, head, ec);
  if (!ec && !parser.headDone()) return http::error::need_more;
  EXPECT_TRUE(ec || used == head.size()) << "took " << used << " of " << head.size();
  return ec;
}

struct BodyRead {
  std::string bytes;
  error_code ec;  // what stopped the reading before the end, if anything
  // ReadInPieces: the bytes of body read once each piece was offered.
  std::vector<std::string> bytesAfterEachPiece;
};

// Reads the body after the head as the link does, eagerly, into rooms of
// roomSize bytes; stops when the bytes run out.
BodyRead ReadBody(AnswerParser& parser, std::string_view rest, std::size_t roomSize) {
  parser.WantBody();
  BodyRead read;
  std::vector<char> room(roomSize);
  while (!parser.done()) {
    if (rest.empty()) {
      read.ec = http::error::need_more;
      break;
    }
    parser.bodyRoom() = {room.data(), room.size()};
    error_code ec;
    std::size_t used = Take(parser, rest, ec);
    rest.remove_prefix(used);
    read.bytes.append(room.data(), room.size() - parser.bodyRoom().size);
    if (ec == http::error::need_buffer || (ec == http::error::need_more && used > 0)) continue;
    if (ec) {
      read.ec = ec;
      break;
    }
  }
  return read;
}

// Reads a whole answer as the link does: each piece is added to the bytes
// the parser has not yet taken, which are offered again, head and body
// alike. Returns the body, or the error that stopped the reading.
BodyRead ReadInPieces(AnswerParser& parser, const std::vector<std::string_view>& pieces) {
  BodyRead read;
  std::string pending;
  char room[64];
  for (std::string_view piece : pieces) {
    pending += piece;
    while (!parser.done() && !pending.empty()) {
      if (parser.headDone()) parser.WantBody();
      parser.bodyRoom() = {room, sizeof room};
      error_code ec;
      std::size_t used = Take(parser, pending, ec);
      pending.erase(0, used);
      read.bytes.append(room, sizeof room - parser.bodyRoom().size);
      if (ec == http::error::need_buffer || (!ec && used > 0) || (ec == http::error::need_more && used > 0)) continue;
      if (ec && ec != http::error::need_more) {
        read.ec = ec;
        return read;
      }
      break;  // the next piece is needed
    }
    read.bytesAfterEachPiece.push_back(read.bytes);
  }
  if (!parser.done()) read.ec = http::error::partial_message;
  return read;
}

// The answer cut before each offset in cuts.
std::vector<std::string_view> CutAt(std::string_view answer, const std::vector<std::size_t>& cuts) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    pieces.push_back(answer.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(answer.substr(from));
  return pieces;
}

// What the process holds of the heap now.
std::size_t HeapInUse() {
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::string TinyFields(std::size_t bytes) {
  std::string fields;
  while (fields.size() + 4 <= bytes) fields += "a:\r\n";
  return fields;
}

// "a:" fields, then one longer, so that the text is exactly bytes long (at
// least 4).
std::string FieldsOfSize(std::size_t bytes) {
  std::string fields = TinyFields(bytes - 4);
  return fields + "a:" + std::string(bytes - fields.size() - 4, 'x') + "\r\n";
}

TEST(AnswerParser, KeepsTheStatusAndTheFirstLocationAndContentEncoding) {
  struct Case {
    const char* name;
    std::string head;
    unsigned status;
    std::string location;
    std::string contentEncoding;
  };
  for (const Case& c : std::vector<Case>{
           {"none", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", 200, "", ""},
           {"both", "HTTP/1.1 307 Again\r\nLocation: /next\r\nContent-Encoding: gzip\r\n\r\n", 307, "/next", "gzip"},
           {"names in any case", "HTTP/1.1 302 Found\r\nlOcAtIoN: /x\r\ncontent-ENCODING: GZIP\r\n\r\n", 302, "/x", "GZIP"},
           {"the first of several", "HTTP/1.1 301 Moved\r\nLocation: /a\r\nContent-Encoding: identity\r\n"
                                    "Location: /b\r\nContent-Encoding: gzip\r\n\r\n", 301, "/a", "identity"},
           {"an empty first one", "HTTP/1.1 308 Again\r\nLocation:\r\nLocation: /b\r\n\r\n", 308, "", ""},
           {"value trimmed", "HTTP/1.1 303 See\r\nLocation: \t /spaced \t\r\n\r\n", 303, "/spaced", ""},
           {"a field like Location", "HTTP/1.1 302 Found\r\nContent-Location: /no\r\nLocationX: /no\r\n\r\n", 302, "", ""},
           {"interim", "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n", 103, "", ""},
       }) {
    AnswerParser parser;
    ASSERT_FALSE(ReadHead(parser, c.head)) << c.name;
    EXPECT_EQ(parser.status(), c.status) << c.name;
    EXPECT_EQ(parser.location(), c.location) << c.name;
    EXPECT_EQ(parser.contentEncoding(), c.contentEncoding) << c.name;
  }
}

// Connection and the framing stay Beast's own business, and still count.
TEST(AnswerParser, KeepsTheConnectionSemantics) {
  struct Case {
    std::string head;
    bool keepAlive;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
           {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
           {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false},
           {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", true},
           {"HTTP/1.1 200 OK\r\n\r\n", false},  // a body until the connection ends
       }) {
    AnswerParser parser;
    ASSERT_FALSE(ReadHead(parser, c.head)) << c.head;
    EXPECT_EQ(parser.keepsConnection(), c.keepAlive) << c.head;
  }
}

// A field name or value may be 65,533 bytes long and no longer, in the head
// and in a trailer alike.
TEST(AnswerParser, RefusesAFieldPartOverItsLimit) {
  const std::size_t limit = AnswerParser::FieldPartLimit;
  struct Case {
    const char* name;
    std::string field;
    bool taken;
  };
  for (const Case& c : std::vector<Case>{
           {"value at the limit", "X-Big: " + std::string(limit, 'v') + "\r\n", true},
           {"value over the limit", "X-Big: " + std::string(limit + 1, 'v') + "\r\n", false},
           {"name at the limit", std::string(limit, 'n') + ": v\r\n", true},
           {"name over the limit", std::string(limit + 1, 'n') + ": v\r\n", false},
           {"location over the limit", "Location: /" + std::string(limit, 'l') + "\r\n", false},
       }) {
    AnswerParser head;
    error_code ec = ReadHead(head, "HTTP/1.1 200 OK\r\n" + c.field + "Content-Length: 2\r\n\r\n");
    EXPECT_EQ(ec, c.taken ? error_code() : error_code(http::error::header_limit)) << "head, " << c.name;

    AnswerParser trailer;
    ASSERT_FALSE(ReadHead(trailer, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    BodyRead read = ReadBody(trailer, "2\r\nok\r\n0\r\n" + c.field + "\r\n", 64);
    EXPECT_EQ(read.bytes, "ok") << "trailer, " << c.name;
    EXPECT_EQ(read.ec, c.taken ? error_code() : error_code(http::error::header_limit)) << "trailer, " << c.name;
    EXPECT_EQ(trailer.done(), c.taken) << "trailer, " << c.name;
  }
}

TEST(AnswerParser, IgnoresTrailerFields) {
  AnswerParser parser;
  ASSERT_FALSE(ReadHead(parser, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nLocation: /head\r\n\r\n"));
  BodyRead read = ReadBody(parser, "3\r\nok\n\r\n0\r\nLocation: /trailer\r\nContent-Encoding: gzip\r\n\r\n", 64);
  EXPECT_FALSE(read.ec);
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(read.bytes, "ok\n");
  EXPECT_EQ(parser.location(), "/head");
  EXPECT_EQ(parser.contentEncoding(), "");
}

// The body goes into the caller's room, however small, and the parser stops
// when the room is full.
TEST(AnswerParser, CopiesTheBodyIntoTheCallersRoom) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t roomSize;
    std::string body;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const Case& c : std::vector<Case>{
           {"content-length, one byte at a time", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello world\n", 1,
            "hello world\n"},
           {"content-length, room to spare", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab\nnot body", 64, "ab\n"},
           {"chunked, rooms smaller than a chunk", chunked + "5\r\nhello\r\n7\r\n world\n\r\n0\r\nX-T: 1\r\n\r\n", 3,
            "hello world\n"},
           {"chunked, one room for all", chunked + "5\r\nhello\r\n7\r\n world\n\r\n0\r\n\r\n", 4096, "hello world\n"},
       }) {
    AnswerParser parser;
    std::size_t headEnd = c.answer.find("\r\n\r\n") + 4;
    ASSERT_FALSE(ReadHead(parser, std::string_view(c.answer).substr(0, headEnd))) << c.name;
    BodyRead read = ReadBody(parser, std::string_view(c.answer).substr(headEnd), c.roomSize);
    EXPECT_FALSE(read.ec) << c.name << ": " << read.ec.message();
    EXPECT_TRUE(parser.done()) << c.name;
    EXPECT_EQ(read.bytes, c.body) << c.name;
  }
}

// However the daemon's bytes are split between reads, a valid answer reads
// to the same body and end. The last chunk of an empty chunked body split
// after its size line ("0\r\n", then "\r", then "\n") once tripped an
// assertion in Beast's parser.
TEST(AnswerParser, ReadsAValidAnswerSplitAnywhere) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"empty chunked body", chunked + "0\r\n\r\n", ""},
           {"empty chunked body, more zeros", chunked + "000\r\n\r\n", ""},
           {"empty chunked body, an extension", chunked + "0;x=y\r\n\r\n", ""},
           {"empty chunked body, a trailer", chunked + "0\r\nX-T: 1\r\n\r\n", ""},
           {"one chunk", chunked + "1\r\n\n\r\n0\r\n\r\n", "\n"},
           {"chunk sizes with leading zeros", chunked + "01\r\na\r\n002\r\nb\n\r\n0\r\n\r\n", "ab\n"},
           {"chunks and a trailer", chunked + "3\r\nok\n\r\n2\r\n0\n\r\n0\r\nX-T: 1\r\n\r\n", "ok\n0\n"},
           {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", "0\r\n\r\n"},
           {"no body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
       }) {
    const std::size_t size = c.answer.size();
    std::vector<std::size_t> everyByte;
    for (std::size_t at = 1; at < size; ++at) everyByte.push_back(at);
    std::vector<std::vector<std::size_t>> splits = {{}, everyByte};
    for (std::size_t first = 1; first < size; ++first) {
      for (std::size_t second = first; second < size; ++second) splits.push_back({first, second});
    }
    for (const auto& cuts : splits) {
      AnswerParser parser;
      BodyRead read = ReadInPieces(parser, CutAt(c.answer, cuts));
      std::string where = testing::PrintToString(cuts);
      ASSERT_FALSE(read.ec) << c.name << ", cut at " << where << ": " << read.ec.message();
      ASSERT_EQ(read.bytes, c.body) << c.name << ", cut at " << where;
    }
  }
}

// A size line is held back only until it is whole, and only the last
// chunk's until its trailer is (answer_parser.cpp): a chunk that carries a
// byte of body is offered at once, so that a line it ends ("1\r\n\n": an
// empty line) is printed before the daemon sends anything more. A size of
// leading zeros and a digit, upper case as well as lower, is no last chunk.
TEST(AnswerParser, NeverHoldsBackAShortChunkThatCarriesBody) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (char digit : std::string_view("123456789abcdefABCDEF")) {
    for (const char* zeros : {"", "0", "00"}) {
      for (const char* before : {"", "1\r\nx\r\n"}) {
        const std::string chunk = std::string(before) + zeros + digit + "\r\n\n";
        AnswerParser parser;
        ASSERT_FALSE(ReadHead(parser, head));
        BodyRead read = ReadBody(parser, chunk, 64);
        EXPECT_EQ(read.bytes, std::string(before).empty() ? "\n" : "x\n")
            << "chunk " << testing::PrintToString(chunk) << " held back";
      }
    }
  }
}

// Once the first chunk's size line is taken, a short piece that starts with
// 0 is chunk data (or a size line after the CRLF that ends the data before
// it) and is taken at once: "4\r\nab", then "0\n\r\n", ends the line "ab0"
// before the daemon sends anything more. Only a first chunk's size line may
// wait, and only while it cannot yet carry body.
TEST(AnswerParser, HoldsBackNoBodyAtHand) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string_view> pieces;  // after the head
    std::vector<std::string> bodyAfterEachPiece;
  };
  for (const Case& c : std::vector<Case>{
           {"the first chunk's data goes on with 0", {"4\r\nab", "0\n\r\n", "0\r\n\r\n"}, {"ab", "ab0\n", "ab0\n"}},
           {"a later chunk's data starts with 0", {"2\r\nab\r\n2\r\n", "0\n", "\r\n0\r\n\r\n"}, {"ab", "ab0\n", "ab0\n"}},
           {"a later chunk's data is 0 alone", {"3\r\nab\n\r\n1\r\n", "0", "\r\n0\r\n\r\n"}, {"ab\n", "ab\n0", "ab\n0"}},
           {"a first size line of 5 bytes with body", {"01\r\nx", "\r\n0\r\n\r\n"}, {"x", "x"}},
           {"a first size line of 4 bytes, no body yet", {"01\r\n", "x", "\r\n0\r\n\r\n"}, {"", "x", "x"}},
       }) {
    std::vector<std::string_view> pieces = {head};
    pieces.insert(pieces.end(), c.pieces.begin(), c.pieces.end());
    AnswerParser parser;
    BodyRead read = ReadInPieces(parser, pieces);
    EXPECT_FALSE(read.ec) << c.name << ": " << read.ec.message();
    std::vector<std::string> afterHead(read.bytesAfterEachPiece.begin() + 1, read.bytesAfterEachPiece.end());
    EXPECT_EQ(afterHead, c.bodyAfterEachPiece) << c.name;
  }
}

// What reading an answer in pieces of pieceSize bytes comes to.
BodyRead ReadInPiecesOf(std::string_view answer, std::size_t pieceSize) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = pieceSize; at < answer.size(); at += pieceSize) cuts.push_back(at);
  AnswerParser parser;
  return ReadInPieces(parser, CutAt(answer, cuts));
}

const std::string ChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk's size line may be of any length (the link bounds it with all the
// framing it holds), however it arrives: around 8 KiB, where Boost 1.92's
// parser refuses a size line still coming, and far past it.
TEST(AnswerParser, TakesAChunkSizeLineOfAnyLength) {
  for (std::size_t length : {8186, 8187, 8188, 8189, 8190, 8191, 8192, 8193, 100 << 10, (1 << 20) + 1000}) {
    const std::string extension = ";e=" + std::string(length, 'e');
    struct Case {
      const char* name;
      std::string answer;
      std::string body;
    };
    for (const Case& c : std::vector<Case>{
             {"a chunk of data", ChunkedHead + "3" + extension + "\r\nok\n\r\n0\r\n\r\n", "ok\n"},
             {"a chunk after another", ChunkedHead + "1\r\na\r\n3" + extension + "\r\nok\n\r\n0\r\n\r\n", "aok\n"},
             {"the last chunk", ChunkedHead + "3\r\nok\n\r\n0" + extension + "\r\n\r\n", "ok\n"},
         }) {
      for (std::size_t pieceSize : {std::size_t{4096}, std::size_t{64} << 10, c.answer.size()}) {
        BodyRead read = ReadInPiecesOf(c.answer, pieceSize);
        EXPECT_FALSE(read.ec) << c.name << ", extension of " << length << " bytes, pieces of " << pieceSize << ": "
                              << read.ec.message();
        EXPECT_EQ(read.bytes, c.body) << c.name << ", extension of " << length << " bytes";
      }
    }
  }
}

// A head that reaches its limit without its end is refused at once, by the
// offer that reaches it, whether it came whole or a byte short and then the
// last byte: the link waits neither for more nor for the daemon to close.
// A whole head of just that size is taken.
TEST(AnswerParser, RefusesAHeadThatReachesItsLimitAtOnce) {
  const std::string start = "HTTP/1.1 200 OK\r\n";
  auto unended = [&](std::size_t size) { return start + FieldsOfSize(size - start.size() - 2) + "a:"; };
  auto whole = [&](std::size_t size) { return start + FieldsOfSize(size - start.size() - 2) + "\r\n"; };
  struct Case {
    const char* name;
    std::string head;
    error_code ec;
  };
  for (const Case& c : std::vector<Case>{
           {"a byte short of the limit", unended(HeadLimit - 1), http::error::need_more},
           {"at the limit", unended(HeadLimit), http::error::header_limit},
           {"a byte over the limit", unended(HeadLimit + 1), http::error::header_limit},
           {"whole at the limit", whole(HeadLimit), {}},
           {"whole a byte over the limit", whole(HeadLimit + 1), http::error::header_limit},
       }) {
    for (std::size_t firstPiece : {c.head.size(), c.head.size() - 1}) {
      AnswerParser parser;
      error_code ec;
      std::size_t taken = Take(parser, std::string_view(c.head).substr(0, firstPiece), ec);
      if (firstPiece < c.head.size()) {
        ASSERT_EQ(ec, c.head.size() - 1 < HeadLimit ? error_code(http::error::need_more) : c.ec) << c.name;
        if (ec != http::error::need_more) continue;
        taken += Take(parser, std::string_view(c.head).substr(taken), ec);
      }
      EXPECT_EQ(ec, c.ec) << c.name << ", first piece of " << firstPiece << ": " << ec.message();
      EXPECT_EQ(parser.headDone(), !c.ec) << c.name;
    }
  }
}

// A head, a chunk's size line or a last chunk with its trailer that comes in
// pieces is held back until it is whole, and looked through once: each look
// for its end goes on where the last one stopped, and a size line is judged
// once. So each byte of the answer is looked at twice at most (for a part's
// end, and for what a size line says), and only the few bytes an end may
// straddle again with each piece, however small the pieces.
TEST(AnswerParser, LooksThroughAPartHeldBackOnce) {
  const std::size_t size = 16 << 10;
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"a head", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + TinyFields(size) + "\r\nok\n", "ok\n"},
           {"a first chunk's size line", ChunkedHead + "3;e=" + std::string(size, 'e') + "\r\nok\n\r\n0\r\n\r\n", "ok\n"},
           {"a later chunk's size line", ChunkedHead + "1\r\na\r\n3;e=" + std::string(size, 'e') + "\r\nok\n\r\n0\r\n\r\n",
            "aok\n"},
           {"a last chunk's size line", ChunkedHead + "3\r\nok\n\r\n0;e=" + std::string(size, 'e') + "\r\n\r\n", "ok\n"},
           {"a trailer", ChunkedHead + "3\r\nok\n\r\n0\r\n" + TinyFields(size) + "\r\n", "ok\n"},
           {"a trailer after a last size of many zeros",
            ChunkedHead + "3\r\nok\n\r\n" + std::string(size, '0') + "\r\n" + TinyFields(size) + "\r\n", "ok\n"},
       }) {
    for (std::size_t pieceSize : {1, 16}) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = pieceSize; at < c.answer.size(); at += pieceSize) cuts.push_back(at);
      AnswerParser parser;
      BodyRead read = ReadInPieces(parser, CutAt(c.answer, cuts));
      ASSERT_FALSE(read.ec) << c.name << ": " << read.ec.message();
      EXPECT_EQ(read.bytes, c.body) << c.name;
      const std::size_t pieces = cuts.size() + 1;
      EXPECT_LE(parser.bytesSearched(), 2 * c.answer.size() + 4 * pieces)
          << c.name << ", " << c.answer.size() << " bytes in pieces of " << pieceSize;
    }
  }
}

// The head's limit is the head's alone: a trailer is held only to what the
// link holds, as large as it is after a head of nearly 1 MiB.
TEST(AnswerParser, HoldsTheTrailerToNoHeadLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + TinyFields(HeadLimit - 100) + "\r\n";
  ASSERT_LE(head.size(), HeadLimit);
  for (std::size_t trailerSize : {std::size_t{100}, HeadLimit - 100, HeadLimit + (60 << 10)}) {
    const std::string answer = head + "3\r\nok\n\r\n0\r\n" + TinyFields(trailerSize) + "\r\n";
    BodyRead read = ReadInPiecesOf(answer, 64 << 10);
    EXPECT_FALSE(read.ec) << "trailer of " << trailerSize << " bytes: " << read.ec.message();
    EXPECT_EQ(read.bytes, "ok\n") << "trailer of " << trailerSize << " bytes";
  }
}

// A trailer's Content-Length, Transfer-Encoding and Connection count as they
// do in a chunked head: the first two are errors, a Connection must be a
// valid list, and its close or keep-alive holds for the connection.
TEST(AnswerParser, CountsTheTrailersFramingFields) {
  struct Case {
    std::string field;
    error_code ec;
    bool keepAlive11;  // after an HTTP/1.1 head
    bool keepAlive10;  // after an HTTP/1.0 head
  };
  for (const Case& c : std::vector<Case>{
           {"X-Other: 1", {}, true, false},
           {"Location: /trailer", {}, true, false},
           {"Upgrade: other", {}, true, false},
           {"Connection: close", {}, false, false},
           {"connection: Keep-Alive", {}, true, true},
           {"Connection: upgrade, close", {}, false, false},
           {"Proxy-Connection: close", {}, false, false},
           {"Connection: close @", http::error::bad_value, true, false},
           {"Content-Length: 3", http::error::bad_content_length, true, false},
           {"Content-Length: " + std::string(AnswerParser::FieldPartLimit + 1, '9'), http::error::bad_content_length, true,
            false},
           {"Transfer-Encoding: chunked", http::error::bad_transfer_encoding, true, false},
           {"Transfer-Encoding: gzip", http::error::bad_transfer_encoding, true, false},
       }) {
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      const bool http11 = version == std::string_view("HTTP/1.1");
      AnswerParser parser;
      ASSERT_FALSE(ReadHead(parser, std::string(version) + " 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
      BodyRead read = ReadBody(parser, "3\r\nok\n\r\n0\r\n" + c.field + "\r\n\r\n", 64);
      std::string name = std::string(version) + ", " + c.field.substr(0, 40);
      EXPECT_EQ(read.bytes, "ok\n") << name;
      EXPECT_EQ(read.ec, c.ec) << name << ": " << read.ec.message();
      EXPECT_EQ(parser.done(), !c.ec) << name;
      if (parser.done()) {
        EXPECT_EQ(parser.keepsConnection(), http11 ? c.keepAlive11 : c.keepAlive10) << name;
      }
    }
  }
}

// A head that frames its body by both Transfer-Encoding and Content-Length
// is refused, in either order and whatever the coding; Content-Length
// fields that differ are a bad Content-Length, like a malformed one.
TEST(AnswerParser, RefusesConflictingFraming) {
  struct Case {
    std::string fields;
    error_code ec;
  };
  for (const Case& c : std::vector<Case>{
           {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", http::error::bad_content_length},
           {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", http::error::bad_transfer_encoding},
           {"Content-Length: 3\r\nTransfer-Encoding: gzip\r\n", http::error::bad_transfer_encoding},
           {"Content-Length: 3\r\nContent-Length: 4\r\n", http::error::bad_content_length},
           {"Content-Length: 3, 4\r\n", http::error::bad_content_length},
           {"Content-Length: x\r\n", http::error::bad_content_length},
           {"Content-Length: 3\r\nContent-Length: 3\r\n", {}},
           {"Content-Length: 3, 3\r\n", {}},
       }) {
    AnswerParser parser;
    error_code ec = ReadHead(parser, "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n");
    EXPECT_EQ(ec, c.ec) << c.fields << ec.message();
  }
}

// ezo sends no TE field, so a daemon may frame its answer with chunked and
// no other transfer coding (RFC 9112, 6.1). Any other coding, known or not,
// chunked twice, or a Transfer-Encoding field that names no coding is
// refused with the head, in one field or across several, before any of the
// body is taken.
TEST(AnswerParser, TakesNoTransferCodingButChunkedOnce) {
  struct Case {
    const char* name;
    std::string fields;
    bool taken;
  };
  const std::string body = "3\r\nok\n\r\n0\r\n\r\n";
  for (const Case& c : std::vector<Case>{
           {"chunked", "Transfer-Encoding: chunked\r\n", true},
           {"chunked in any case", "transfer-encoding: ChUnKeD\r\n", true},
           {"chunked among empty elements", "Transfer-Encoding: ,\tchunked\t, ,\r\n", true},
           {"chunked after another field", "Transfer-Encoding: chunked\r\nX-Other: gzip\r\n", true},
           {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", false},
           {"gzip, chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
           {"chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n", false},
           {"chunked, chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
           {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", false},
           {"chunked, gzip in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false},
           {"identity, chunked", "Transfer-Encoding: identity, chunked\r\n", false},
           {"identity, chunked in two fields", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", false},
           {"chunked, identity in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", false},
           {"an unknown coding, chunked", "Transfer-Encoding: x-ours, chunked\r\n", false},
           {"an unknown coding, chunked in two fields", "Transfer-Encoding: x-ours\r\nTransfer-Encoding: chunked\r\n",
            false},
           {"gzip, identity, chunked across fields",
            "Transfer-Encoding: gzip\r\nX-Other: 1\r\nTransfer-Encoding: identity, chunked\r\n", false},
           {"gzip alone", "Transfer-Encoding: gzip\r\n", false},
           {"identity alone", "Transfer-Encoding: identity\r\n", false},
           {"an unknown coding alone", "Transfer-Encoding: x-ours\r\n", false},
           {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", false},
           {"a name like chunked", "Transfer-Encoding: chunkedx\r\n", false},
           {"a field naming none", "Transfer-Encoding:\r\n", false},
           {"a field of commas", "Transfer-Encoding: , ,\r\n", false},
           {"a field naming none before chunked", "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n", false},
           {"a field naming none after chunked", "Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n", false},
       }) {
    const std::string head = "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n";
    AnswerParser parser;
    error_code ec;
    std::size_t used = Take(parser, head + body, ec);
    if (c.taken) {
      EXPECT_FALSE(ec) << c.name << ": " << ec.message();
      EXPECT_EQ(used, head.size()) << c.name;
      BodyRead read = ReadBody(parser, body, 64);
      EXPECT_FALSE(read.ec) << c.name << ": " << read.ec.message();
      EXPECT_EQ(read.bytes, "ok\n") << c.name;
    } else {
      EXPECT_EQ(ec, http::error::bad_transfer_encoding) << c.name << ": " << ec.message();
    }
  }
}

// A quoted string in a chunk extension holds what the grammar allows and
// ends on the size line (RFC 9112, 7.1.1).
TEST(AnswerParser, ChecksQuotedChunkExtensions) {
  struct Case {
    std::string extension;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {";a=b", true},
           {";a=\"q\"", true},
           {";a=\"\t !#[]~\x80\xff\"", true},
           {";a=\"\\\"\\\\\\\t\\\xff\";b=\"\"", true},
           {";a=\"\x01\"", false},
           {";a=\"\x7f\"", false},
           {";a=\"\\\x01\"", false},
           {";a=\"x", false},
           {";a=\"x\r\n\"", false},
       }) {
    for (const std::string& answer : {ChunkedHead + "3" + c.extension + "\r\nok\n\r\n0\r\n\r\n",
                                      ChunkedHead + "3\r\nok\n\r\n0" + c.extension + "\r\n\r\n"}) {
      BodyRead read = ReadInPiecesOf(answer, answer.size());
      EXPECT_EQ(read.ec, c.valid ? error_code() : error_code(http::error::bad_chunk_extension))
          << testing::PrintToString(answer) << ": " << read.ec.message();
    }
  }
}

// However a broken answer is split between reads, it reads to the same
// error: a head, a chunk's size line and a trailer are each judged whole.
TEST(AnswerParser, ReadsABrokenAnswerTheSameSplitAnywhere) {
  struct Case {
    const char* name;
    std::string answer;
    error_code ec;
  };
  for (const Case& c : std::vector<Case>{
           {"a head that never ends, a bad field in it", "HTTP/1.1 200 OK\r\nBad\r\n", http::error::partial_message},
           {"a head of a bad field", "HTTP/1.1 200 OK\r\nBad\r\n\r\n", http::error::bad_field},
           {"a head of nothing", "\r\n\r\n", http::error::bad_version},
           {"a head shorter than a version", "HT\r\n\r\n", http::error::bad_version},
           {"no CRLF after the data", ChunkedHead + "3\r\nok\n\rXYZ", http::error::bad_chunk},
           {"a bare CR in a size line", ChunkedHead + "3\rX\r\nok\n\r\n0\r\n\r\n", http::error::bad_line_ending},
           {"an empty first size line", ChunkedHead + "\r\nok\n", http::error::bad_chunk},
           {"an empty size line after a chunk", ChunkedHead + "2\r\nok\r\n\r\nok\n", http::error::bad_chunk},
           {"a quote that runs past the size line", ChunkedHead + "3;a=\"x\r\nok\n\r\n0\r\n\r\n",
            http::error::bad_chunk_extension},
           {"a bad trailer field", ChunkedHead + "3\r\nok\n\r\n0\r\nBad\r\n\r\n", http::error::bad_field},
       }) {
    const std::size_t size = c.answer.size();
    std::vector<std::vector<std::size_t>> splits = {{}};
    for (std::size_t first = 1; first < size; ++first) {
      for (std::size_t second = first; second < size; ++second) splits.push_back({first, second});
    }
    for (const auto& cuts : splits) {
      AnswerParser parser;
      BodyRead read = ReadInPieces(parser, CutAt(c.answer, cuts));
      ASSERT_EQ(read.ec, c.ec) << c.name << ", cut at " << testing::PrintToString(cuts) << ": " << read.ec.message();
    }
  }
}

TEST(AnswerParser, StopsAtTheBodyWithoutARoom) {
  AnswerParser parser;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
  ASSERT_FALSE(ReadHead(parser, head));
  parser.WantBody();
  error_code ec;
  EXPECT_EQ(Take(parser, "ok\n", ec), 0u);
  EXPECT_EQ(ec, http::error::need_buffer);
}

// A hostile head or trailer of the most fields that fit in 1 MiB costs
// nothing beyond the few fields kept.
TEST(AnswerParser, ManySmallFieldsCostNoMemory) {
  if (AddressSanitized) GTEST_SKIP() << "AddressSanitizer's heap is not malloc's";
  const std::string head = "HTTP/1.1 307 Again\r\nTransfer-Encoding: chunked\r\nLocation: /next\r\n" +
                           TinyFields(HeadLimit - 100) + "Content-Encoding: gzip\r\n\r\n";
  const std::string rest = "3\r\nok\n\r\n0\r\n" + TinyFields(HeadLimit - 10) + "\r\n";
  ASSERT_LE(head.size(), HeadLimit);

  AnswerParser parser;
  std::size_t before = HeapInUse();
  error_code headError = ReadHead(parser, head);
  std::size_t afterHead = HeapInUse();
  BodyRead read = ReadBody(parser, rest, 64);  // its room: 64 bytes
  std::size_t afterTrailer = HeapInUse();

  ASSERT_FALSE(headError);
  // At most "/next" and "gzip" in a string each.
  EXPECT_LE(afterHead, before + 256) << "the head";
  EXPECT_LE(afterTrailer, afterHead + 256) << "the body and the trailer";
  EXPECT_FALSE(read.ec);
  EXPECT_EQ(read.bytes, "ok\n");
  EXPECT_EQ(parser.location(), "/next");
  EXPECT_EQ(parser.contentEncoding(), "gzip");
}

}  // namespace
