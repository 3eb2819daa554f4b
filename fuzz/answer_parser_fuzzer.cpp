// SPDX-License-Identifier: Apache-2.0
// Any bytes as the daemon's answer, offered to AnswerParser as the link
// offers what arrives, in pieces whose sizes the input chooses, must read to
// the same end as the whole answer offered at once: the same body, and a
// complete answer in both or the same error in both. Never a crash or a
// failed assertion.
//
// The input: a byte for the size of the room the body is copied into (1 to
// 256 bytes), four bytes of piece sizes (1 to 16 bytes each, taken in turn
// and over again: a split meets the framing in pieces that small), then the
// answer.
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/answer_parser.h"

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t SizeBytes = 4;
constexpr std::size_t MaxPiece = 16;

struct Reading {
  std::string body;
  bool complete = false;
  error_code ec;  // what stopped the reading, if anything
};

// Offers the parser the bytes at hand until it has taken all it can, as the
// link's reading of the head and then of the body does. False when the
// parser failed.
bool OfferAtHand(AnswerParser& parser, std::string& atHand, std::vector<char>& room, Reading& reading) {
  while (!parser.done() && !atHand.empty()) {
    if (parser.headDone()) parser.WantBody();
    parser.bodyRoom() = {room.data(), room.size()};
    error_code ec;
    std::size_t used = parser.Take(atHand, ec);
    atHand.erase(0, used);
    reading.body.append(room.data(), room.size() - parser.bodyRoom().size);
    if (ec == http::error::need_buffer || (!ec && used > 0)) continue;
    if (ec == http::error::need_more) return true;  // it waits for the next piece
    if (ec) {
      reading.ec = ec;
      return false;
    }
    return true;
  }
  return true;
}

Reading Read(std::string_view answer, const std::vector<std::size_t>& pieceSizes, std::size_t roomSize) {
  AnswerParser parser;
  std::vector<char> room(roomSize);
  Reading reading;
  std::string atHand;
  for (std::size_t i = 0; !answer.empty(); ++i) {
    std::size_t piece = std::min(answer.size(), pieceSizes[i % pieceSizes.size()]);
    atHand.append(answer.substr(0, piece));
    answer.remove_prefix(piece);
    if (!OfferAtHand(parser, atHand, room, reading)) return reading;
    if (parser.done()) break;
  }
  // The daemon's end of the connection: it completes a body that runs to it.
  if (!parser.done()) parser.TakeEnd(reading.ec);
  reading.complete = parser.done();
  return reading;
}

[[noreturn]] void Fail(const char* what, const Reading& whole, const Reading& split) {
  std::fprintf(stderr,
               "answer_parser_fuzzer: %s\nwhole: complete %d, %zu body bytes, %s\nsplit: complete %d, %zu body bytes, %s\n",
               what, whole.complete, whole.body.size(), whole.ec.message().c_str(), split.complete, split.body.size(),
               split.ec.message().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + SizeBytes) return 0;
  const std::size_t roomSize = std::size_t{data[0]} + 1;
  std::vector<std::size_t> pieceSizes;
  for (std::size_t i = 1; i <= SizeBytes; ++i) pieceSizes.push_back(std::size_t{data[i]} % MaxPiece + 1);
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1 + SizeBytes, size - 1 - SizeBytes);

  const Reading whole = Read(answer, {answer.size() + 1}, roomSize);
  const Reading split = Read(answer, pieceSizes, roomSize);
  if (whole.complete != split.complete) Fail("read whole and in pieces, the answer ends differently", whole, split);
  if (whole.body != split.body) Fail("read whole and in pieces, the body differs", whole, split);
  if (whole.ec != split.ec) Fail("read whole and in pieces, the answer breaks differently", whole, split);
  return 0;
}
