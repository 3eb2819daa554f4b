// SPDX-License-Identifier: Apache-2.0
// parser_pieces: how AnswerParser's cost grows when an answer's head and
// trailer come a few bytes at a time, as from a daemon that writes them so.
// The answer is a 1 MiB head of tiny fields, one line, and a 1 MiB trailer;
// it is offered as the link offers what it holds: the bytes not yet taken
// and those that arrived since. Each way is timed RUNS times; the median in
// seconds goes to standard output, a line a way:
//   whole <seconds>
//   pieces-<n> <seconds>
// Offered in pieces, the parser must look through what it holds once, not
// again with every piece: the cost grows with the answer, not its square.
//   parser_pieces RUNS PIECE...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/answer_parser.h"

namespace {

std::string TinyFields(std::size_t bytes) {
  std::string fields;
  while (fields.size() + 5 <= bytes) fields += "a:\r\n";
  return fields;
}

std::string Answer() {
  std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  answer += TinyFields(AnswerParser::HeadLimit - answer.size() - 4) + "\r\n";
  answer += "d\r\n[divo] ready\n\r\n0\r\n" + TinyFields(1 << 20) + "\r\n";
  return answer;
}

// Offers the answer piece by piece; returns whether it was read whole.
bool Read(std::string_view answer, std::size_t piece) {
  AnswerParser parser;
  char room[64];
  std::size_t taken = 0;
  std::size_t have = 0;
  boost::system::error_code ec;
  while (!parser.done()) {
    have = std::min(answer.size(), have + piece);
    parser.bodyRoom() = {room, sizeof room};
    taken += parser.Take(answer.substr(taken, have - taken), ec);
    if (ec && ec != boost::beast::http::error::need_more && ec != boost::beast::http::error::need_buffer) return false;
    if (have == answer.size() && ec == boost::beast::http::error::need_more) return false;
  }
  return true;
}

double Median(std::string_view answer, std::size_t piece, int runs) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    if (!Read(answer, piece)) {
      std::fprintf(stderr, "parser_pieces: the answer in pieces of %zu was not read\n", piece);
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: parser_pieces RUNS PIECE...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::string answer = Answer();
  std::printf("whole %.6f\n", Median(answer, answer.size(), runs));
  for (int i = 2; i < argc; ++i) {
    std::size_t piece = std::strtoul(argv[i], nullptr, 10);
    std::printf("pieces-%zu %.6f\n", piece, Median(answer, piece, runs));
  }
  return 0;
}
