// SPDX-License-Identifier: Apache-2.0
#include "client/answer_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace http = boost::beast::http;

namespace {
// The fewest bytes Beast's parser expects to be offered at the start of a
// last chunk once it has seen the chunk's size line.
constexpr std::size_t LastChunkLeast = 5;
}  // namespace

std::size_t AnswerParser::Put(std::string_view bytes, error_code& ec) {
  if (IsShortTailOfAFirstChunk(bytes)) {
    ec = http::error::need_more;
    return 0;
  }
  return put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
}

// Beast's parser in Boost 1.74 (and 1.83) takes a last chunk only whole, and
// once it has seen the chunk's size line, its parse_chunk_header() asserts
// that every later put() offers at least 5 bytes: BOOST_ASSERT(n >= 5). Each
// of those offers starts where the last chunk does. After a chunk of data it
// starts with that chunk's closing CRLF, and with the size line that is 5
// bytes ("\r\n0\r\n"). But an empty chunked body's last chunk is its first,
// with no CRLF before it: read as "0\r\n", then "\r", then "\n", the second
// offer holds 4 bytes, and a build with assertions on aborts on a valid
// answer. (Without assertions the parser asks for more, as it should.) So a
// first chunk whose size begins with "0" is offered only once 5 bytes are at
// hand. That never holds back a byte of body: such a chunk carries data from
// its fifth byte at the earliest ("01\r\nx"). A parser that takes the last
// chunk's size line at once, as Beast's later ones do, just gets it later.
bool AnswerParser::IsShortTailOfAFirstChunk(std::string_view bytes) const {
  return is_header_done() && chunked() && !firstChunkTaken_ && !bytes.empty() && bytes.front() == '0' &&
         bytes.size() < LastChunkLeast;
}

void AnswerParser::on_response_impl(int code, string_view, int, error_code&) {
  status_ = static_cast<unsigned>(code);
}

void AnswerParser::on_field_impl(http::field name, string_view nameText, string_view value, error_code& ec) {
  if (nameText.size() > FieldPartLimit || value.size() > FieldPartLimit) {
    ec = http::error::header_limit;
    return;
  }
  // A trailer comes after the head: nothing in it changes what the link does.
  if (is_header_done()) return;
  bool* seen = nullptr;
  std::string* kept = nullptr;
  if (name == http::field::location) {
    seen = &locationSeen_;
    kept = &location_;
  } else if (name == http::field::content_encoding) {
    seen = &contentEncodingSeen_;
    kept = &contentEncoding_;
  }
  if (seen == nullptr || *seen) return;
  try {
    kept->assign(value.data(), value.size());
  } catch (const std::bad_alloc&) {
    ec = {ENOMEM, boost::system::system_category()};
    return;
  }
  *seen = true;
}

std::size_t AnswerParser::on_body_impl(string_view bytes, error_code& ec) { return CopyBody(bytes, ec); }

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) {
  return CopyBody(bytes, ec);
}

// Copies what fits into the caller's room; when not all of it fits, the
// parser stops with need_buffer and offers the rest on the next put().
std::size_t AnswerParser::CopyBody(string_view bytes, error_code& ec) {
  if (body_.data == nullptr) {
    ec = http::error::need_buffer;
    return 0;
  }
  std::size_t n = std::min(bytes.size(), body_.size);
  if (n > 0) std::memcpy(body_.data, bytes.data(), n);
  body_.data += n;
  body_.size -= n;
  if (n < bytes.size()) ec = http::error::need_buffer;
  return n;
}
