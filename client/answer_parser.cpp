// SPDX-License-Identifier: Apache-2.0
#include "client/answer_parser.h"

#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace http = boost::beast::http;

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
