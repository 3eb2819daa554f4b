// SPDX-License-Identifier: Apache-2.0
#include "client/answer_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <algorithm>
#include <cstring>
#include <limits>

namespace http = boost::beast::http;

namespace {

// Beast's own head limit, far above anything Take() offers it: a head is
// held to HeadLimit here, and a trailer to what the link's receive buffer
// holds, as Boost 1.74's parser did. Boost 1.92's parser counts a trailer
// against what the head left of this limit (and adds 2 for the last chunk's
// line end), so it must not be near the largest value either.
constexpr std::uint32_t ParserHeadLimit = 1u << 30;

constexpr std::string_view EmptyLineEnd = "\r\n\r\n";

// Boost 1.83 and later tell a second, different Content-Length from a
// malformed one; Boost 1.74 calls both a bad Content-Length, and so does ezo.
template <typename Error>
boost::system::error_code AsOneContentLengthError(boost::system::error_code ec) {
  if constexpr (requires { Error::multiple_content_length; }) {
    if (ec == Error::multiple_content_length) return Error::bad_content_length;
  }
  return ec;
}

// Where to look again for a text of length size, the first searched bytes
// having been looked through before: it may begin in their last size - 1.
std::size_t ResumeAt(std::size_t searched, std::size_t size, std::size_t from) {
  return std::max(from, searched >= size ? searched - (size - 1) : 0);
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A chunk size of zero: one or more zeros, then anything but a hex digit.
// looked grows by the bytes looked at.
bool IsLastChunkSize(std::string_view line, std::size_t& looked) {
  std::size_t end = std::min(line.find_first_not_of('0'), line.size());
  looked += std::min(end + 1, line.size());
  return end > 0 && (end == line.size() || !IsHexDigit(line[end]));
}

// RFC 9110, 5.6.1: a list's elements are parted by commas, with optional
// white space around them; an empty element counts for nothing.
std::string_view TrimmedElement(std::string_view element) {
  std::size_t first = element.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return element.substr(first, element.find_last_not_of(" \t") - first + 1);
}

bool IsObsText(unsigned char c) { return c >= 0x80; }

// qdtext = HTAB / SP / "!" / %x23-5B / %x5D-7E / obs-text
bool IsQuotedText(unsigned char c) {
  return c == '\t' || c == ' ' || c == '!' || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) || IsObsText(c);
}

// quoted-pair = "\" ( HTAB / SP / VCHAR / obs-text )
bool IsQuotedPairChar(unsigned char c) { return c == '\t' || (c >= ' ' && c <= 0x7E) || IsObsText(c); }

// Whether every quoted-string in chunk extensions, whose form Beast's parser
// has checked, holds only what the grammar allows. Boost 1.92's parser
// checks it itself; Boost 1.74's takes any byte between the quotes.
bool QuotedStringsAreValid(std::string_view extensions) {
  for (std::size_t at = 0; at < extensions.size(); ++at) {
    if (extensions[at] != '"') continue;
    for (++at; at < extensions.size() && extensions[at] != '"'; ++at) {
      auto c = static_cast<unsigned char>(extensions[at]);
      if (c == '\\') {
        if (++at == extensions.size() || !IsQuotedPairChar(static_cast<unsigned char>(extensions[at]))) return false;
      } else if (!IsQuotedText(c)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

AnswerParser::AnswerParser() {
  // No limit on the body. Not boost::none: Boost 1.74's parser compares a
  // Content-Length against a disabled limit as if it were exceeded.
  Parser::body_limit(std::numeric_limits<std::uint64_t>::max());
  Parser::header_limit(ParserHeadLimit);
}

// Each part goes to Beast's put() whole, so that every Boost parses it in
// one call and the same way, however the daemon's bytes were split. Where a
// part is still coming, Boost 1.74's parser takes none of it and waits for
// more; later ones take a head field by field and a trailer too, and refuse
// a size line of 8 KiB or more; so nothing of a part is offered before it is
// whole. Once Beast's parser has seen a last chunk's size line, Boost 1.74's
// also asserts that every later offer holds at least 5 bytes, which an empty
// chunked body read as "0\r\n", "\r", "\n" would break: the last chunk goes
// with its trailer, at least "0\r\n\r\n".
std::size_t AnswerParser::Take(std::string_view bytes, error_code& ec) {
  ec = {};
  if (!bytes.empty()) begun_ = true;
  std::size_t taken = 0;
  while (!done()) {
    Part part = NextPart(bytes.substr(taken));
    if (part.held) {
      ec = part.held;
      return taken;
    }
    std::size_t used = put(boost::asio::const_buffer(bytes.data() + taken, part.size), ec);
    if (used > 0) lineSearched_ = endSearched_ = 0;
    taken += used;
    ec = Judged(ec, part);
    if (ec || used == 0) return taken;  // refused, or waiting for more
    // Until the body is wanted, the head is the one part offered.
    if (!eager() || taken == bytes.size()) return taken;
  }
  return taken;
}

// What Beast's parser said of a part, as ezo says it on every Boost. Asking
// for more of a whole part: a head shorter than "HTTP/1.1" (with more bytes
// at hand the parser would find the version wrong), or a quoted string in a
// chunk extension that runs past its line's end.
AnswerParser::error_code AnswerParser::Judged(error_code ec, const Part& part) const {
  if (ec == http::error::need_more && part.whole) {
    return headDone() ? http::error::bad_chunk_extension : http::error::bad_version;
  }
  return AsOneContentLengthError<http::error>(ec);
}

AnswerParser::Part AnswerParser::NextPart(std::string_view bytes) {
  if (!headDone()) return HeadPart(bytes);
  if (!chunked()) return Offered(bytes.size());
  if (chunkLeft_ > 0) return Offered(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), chunkLeft_)));
  return ChunkLinePart(bytes);
}

AnswerParser::Part AnswerParser::Hold(error_code why, std::size_t lineSearched, std::size_t endSearched) {
  lineSearched_ = lineSearched;
  endSearched_ = endSearched;
  return {0, false, why};
}

// The head up to its empty line.
AnswerParser::Part AnswerParser::HeadPart(std::string_view bytes) {
  std::string_view head = bytes.substr(0, HeadLimit);
  std::size_t end = Find(head, EmptyLineEnd, ResumeAt(lineSearched_, EmptyLineEnd.size(), 0));
  if (end != std::string_view::npos) return Offered(end + EmptyLineEnd.size(), true);
  if (bytes.size() >= HeadLimit) return Hold(http::error::header_limit);
  return Hold(http::error::need_more, head.size());
}

// A chunk's size line, after the CRLF that ends the data before it; for the
// last chunk, the trailer up to its empty line too. A line end that is not
// CRLF, or a CRLF missing after the data, is offered as soon as it shows, for
// Beast's parser to refuse.
AnswerParser::Part AnswerParser::ChunkLinePart(std::string_view bytes) {
  // A last chunk's size line held back for its trailer was judged before.
  if (endSearched_ > 0) return TrailerPart(bytes, lineSearched_);
  const std::size_t from = firstChunkTaken_ ? 2 : 0;
  // Boost 1.74's parser looks at that CRLF only with 4 bytes at hand.
  if (from > 0 && bytes.size() >= 4 && !bytes.starts_with("\r\n")) return Offered(bytes.size());
  std::size_t cr = Find(bytes, "\r", ResumeAt(lineSearched_, 1, from));
  if (cr == std::string_view::npos) return Hold(http::error::need_more, bytes.size());
  if (cr + 1 == bytes.size()) return Hold(http::error::need_more, cr);
  const std::size_t lineEnd = cr + 2;
  if (bytes[cr + 1] != '\n') return Offered(lineEnd);
  if (!IsLastChunkSize(bytes.substr(from, cr - from), bytesSearched_)) return Offered(lineEnd, true);
  return TrailerPart(bytes, cr);
}

// The last chunk with its trailer, whose size line ends with the CR at cr.
AnswerParser::Part AnswerParser::TrailerPart(std::string_view bytes, std::size_t cr) {
  std::size_t end = Find(bytes, EmptyLineEnd, ResumeAt(endSearched_, EmptyLineEnd.size(), cr));
  if (end == std::string_view::npos) return Hold(http::error::need_more, cr, bytes.size());
  return Offered(end + EmptyLineEnd.size(), true);
}

// Where text begins in bytes, looked for from from on; the bytes looked
// through are counted.
std::size_t AnswerParser::Find(std::string_view bytes, std::string_view text, std::size_t from) {
  std::size_t at = bytes.find(text, from);
  std::size_t to = at == std::string_view::npos ? bytes.size() : at + text.size();
  if (to > from) bytesSearched_ += to - from;
  return at;
}

// Beast's parser may have seen nothing yet of a head that is still coming.
void AnswerParser::TakeEnd(error_code& ec) {
  if (!Parser::got_some()) {
    ec = http::error::partial_message;
    return;
  }
  Parser::put_eof(ec);
}

bool AnswerParser::keepsConnection() const {
  bool kept = Parser::keep_alive();
  if (http11_) return kept && !trailerSaysClose_;
  return kept || trailerSaysKeepAlive_;
}

void AnswerParser::on_response_impl(int code, string_view, int version, error_code&) {
  status_ = static_cast<unsigned>(code);
  http11_ = version >= 11;
}

void AnswerParser::on_field_impl(http::field name, string_view nameText, string_view value, error_code& ec) {
  const bool inTrailer = headDone();
  // Boost 1.92's parser refuses a Content-Length after any Transfer-Encoding;
  // Boost 1.74's takes it when the coding is not chunked, and frames the body
  // by it. Both fields in one head may mean that the answer was tampered
  // with on its way (RFC 9112, 6.3): it is refused whatever the coding.
  if (!inTrailer && name == http::field::transfer_encoding) {
    transferEncodingSeen_ = true;
    if (!TakeTransferCodings({value.data(), value.size()})) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
  }
  if (!inTrailer && name == http::field::content_length && transferEncodingSeen_) {
    ec = http::error::bad_content_length;
    return;
  }
  if (nameText.size() > FieldPartLimit || value.size() > FieldPartLimit) {
    ec = http::error::header_limit;
    return;
  }
  // A trailer comes after the head: nothing else in it changes what the link
  // does.
  if (inTrailer) return;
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
  kept->assign(value.data(), value.size());
  *seen = true;
}

// ezo sends no TE field, so the only transfer coding a daemon may frame its
// answer with is chunked (RFC 9112, 6.1), and only once: any other coding,
// known or not, would reach the reader undecoded, and chunked twice would
// leave the inner framing in the body. So the Transfer-Encoding fields of a
// head, one or several, must name chunked once and nothing else, each of
// them naming a coding. Beast's parsers take any list whose last coding is
// chunked for chunked, and read a body to the connection's end after any
// other list; this decides it for every Boost alike.
bool AnswerParser::TakeTransferCodings(std::string_view value) {
  bool named = false;
  for (std::size_t at = 0; at <= value.size(); ++at) {
    std::size_t comma = std::min(value.find(',', at), value.size());
    std::string_view coding = TrimmedElement(value.substr(at, comma - at));
    at = comma;
    if (coding.empty()) continue;
    if (chunkedNamed_ || !boost::beast::iequals({coding.data(), coding.size()}, "chunked")) return false;
    chunkedNamed_ = named = true;
  }
  return named;
}

#if BOOST_BEAST_VERSION >= 359
void AnswerParser::on_trailer_field_impl(http::field name, string_view nameText, string_view value, error_code& ec) {
  OnTrailerField(name, value, ec);
  if (!ec) on_field_impl(name, nameText, value, ec);
}
#endif

// A trailer's framing and Connection fields count as Boost 1.74's and 1.83's
// parsers count them, before any other check of the field: a Content-Length
// or a Transfer-Encoding there is an error, as in a chunked head, and a
// Connection field must be a valid list, whose close or keep-alive the
// connection then keeps to.
void AnswerParser::OnTrailerField(http::field name, string_view value, error_code& ec) {
  if (name == http::field::content_length) {
    ec = http::error::bad_content_length;
  } else if (name == http::field::transfer_encoding) {
    ec = http::error::bad_transfer_encoding;
  } else if (name == http::field::connection || name == http::field::proxy_connection) {
    const http::opt_token_list tokens{value};
    if (!http::validate_list(tokens)) {
      ec = http::error::bad_value;
      return;
    }
    for (const auto& token : tokens) {
      if (boost::beast::iequals(token, "close")) trailerSaysClose_ = true;
      if (boost::beast::iequals(token, "keep-alive")) trailerSaysKeepAlive_ = true;
    }
  }
}

void AnswerParser::on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) {
  if (!QuotedStringsAreValid({extensions.data(), extensions.size()})) {
    ec = http::error::bad_chunk_extension;
    return;
  }
  firstChunkTaken_ = true;
  chunkLeft_ = size;
}

std::size_t AnswerParser::on_body_impl(string_view bytes, error_code& ec) { return CopyBody(bytes, ec); }

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) {
  std::size_t copied = CopyBody(bytes, ec);
  chunkLeft_ -= copied;
  return copied;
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
