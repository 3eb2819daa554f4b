// SPDX-License-Identifier: Apache-2.0
#include "client/gzip_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_daemon.h"

namespace {

// Everything the decoder gives out of input, taken piece by piece until it
// asks for more input, then the error that stopped it in <>.
std::string Decode(std::string_view input, std::size_t pieceSize) {
  GzipDecoder decoder;
  decoder.Feed(input);
  std::string out;
  std::vector<char> piece(pieceSize);
  while (!decoder.NeedsInput()) {
    ReadOutcome got = decoder.Inflate(piece);
    if (got.kind == ReadOutcome::Error) return out + "<" + got.error + ">";
    out.append(piece.data(), got.count);
  }
  return out;
}

std::string ShortLines() {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += i % 500 == 0 ? "step " + std::to_string(i) + "\n" : "x\n";
  return text;
}

// An output piece filled to the brim can leave decoded bytes inside zlib
// (the rest of a back-reference) after it has taken the last input byte.
// Whatever a cut of the coded stream holds must come out before the decoder
// asks for more input, however small the pieces it is taken in.
TEST(GzipDecoder, EveryCutGivesOutAllItHoldsInAnyPieceSize) {
  const std::string coded = Gzip(ShortLines());
  for (std::size_t cut = 1; cut <= coded.size(); ++cut) {
    const std::string_view prefix(coded.data(), cut);
    const std::string whole = Decode(prefix, 1 << 20);
    for (std::size_t pieceSize : {1, 7, 64, 4096}) {
      EXPECT_EQ(Decode(prefix, pieceSize), whole) << "cut at " << cut << " of " << coded.size() << ", pieces of "
                                                  << pieceSize;
    }
  }
}

TEST(GzipDecoder, MembersOneAfterAnotherDecodeAsOne) {
  EXPECT_EQ(Decode(Gzip("one\n") + Gzip("") + Gzip("two\n"), 3), "one\ntwo\n");
}

TEST(GzipDecoder, BrokenDataGivesOutWhatCameBeforeThenTheError) {
  std::string coded = Gzip("whole line\n");
  coded.back() ^= 0x55;  // the length in the trailer
  EXPECT_EQ(Decode(coded, 4), "whole line\n<gzip: incorrect length check>");
}

}  // namespace
