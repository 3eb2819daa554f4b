// SPDX-License-Identifier: Apache-2.0
#pragma once

// GCC 12 with the sanitizers warns that the parser's boost::optional content
// length may be used uninitialized where put() is inlined (in
// beast/http/impl/basic_parser.hpp); the warning is about Beast's code, not
// ours. clang (the fuzz build) has no such warning and would warn about the
// name.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/core/string.hpp>
#include <boost/beast/version.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One answer of the daemon, read with Beast's parser, keeping only what the
// link acts on: the status, the first Location and Content-Encoding fields,
// and the framing and Connection semantics, which Beast's parser tracks
// itself. Every other field, and every trailer field, is dropped as soon as
// it is parsed, so a head of many small fields costs no more than its bytes
// in the receive buffer. Body bytes are copied straight into the room the
// caller gives before each Put().
//
// Beast's parser reads the same answer differently from one Boost to the
// next: how much of a head or a chunk's size line it takes before the line
// is whole, which limit a trailer counts against, how long a size line may
// grow, which fields in a trailer count. So Beast's put() is not offered:
// Put() hands the parser the head, each chunk's size line and the last chunk
// with its trailer only once each is whole, and the parser's own limits are
// set where no answer reaches them (answer_parser.cpp).
class AnswerParser : private boost::beast::http::basic_parser<false> {
  using Parser = boost::beast::http::basic_parser<false>;

 public:
  // The longest field name or value taken, in the head or in a trailer, as
  // with Beast's own field store: a longer one is a head over the limit.
  static constexpr std::size_t FieldPartLimit = 65533;
  // The longest head taken, from its status line to its empty line.
  static constexpr std::size_t HeadLimit = 1 << 20;

  // Where Put() copies body bytes. The caller sets it before Put(); data and
  // size then move past what was copied. With no room left Put() stops with
  // http::error::need_buffer.
  struct BodyRoom {
    char* data = nullptr;
    std::size_t size = 0;
  };

  AnswerParser();

  // Offers the parser the bytes at hand, those it has not taken before
  // followed by any that arrived since; returns how many it took. Like
  // Beast's put(), it says http::error::need_more when it needs more bytes
  // than it was given, and takes the body only in eager mode.
  std::size_t Put(std::string_view bytes, boost::system::error_code& ec);

  using Parser::eager;
  using Parser::is_done;
  using Parser::is_header_done;

  // Whether any byte of the answer was offered.
  bool got_some() const { return gotSome_; }
  // The end of the connection: completes a body that runs to it, or says
  // http::error::partial_message when the answer is not complete.
  void put_eof(boost::system::error_code& ec);

  // Whether the connection may carry another answer once this one is read,
  // a trailer's Connection field counted as the head's (answer_parser.cpp).
  bool keep_alive() const;
  unsigned status() const { return status_; }
  // The first field's value of each, empty when there is none.
  std::string_view location() const { return location_; }
  std::string_view contentEncoding() const { return contentEncoding_; }
  BodyRoom& body() { return body_; }

  // How many bytes the looks for the end of a part held back have gone
  // through so far: the work of holding parts back, which must grow with the
  // parts and not with how many pieces they came in.
  std::size_t bytesSearched() const { return bytesSearched_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  // A part of the answer to offer the parser: its size and, when it is a
  // whole part that the parser must take at once, what its asking for more
  // of it means.
  struct Part {
    std::size_t size = 0;
    error_code ec;       // the part is not at hand: need_more, or over a limit
    error_code ifShort;  // the parser asked for more of a whole part
    // For a part held back: how far its line end, and a last chunk's
    // trailer end, were looked for (Searched).
    std::size_t lineSearched = 0;
    std::size_t endSearched = 0;
    static Part Offer(std::size_t size, error_code ifShort = {}) { return {size, {}, ifShort}; }
    static Part Held(error_code why, std::size_t lineSearched = 0, std::size_t endSearched = 0) {
      return {0, why, {}, lineSearched, endSearched};
    }
  };
  Part NextPart(std::string_view bytes) const;
  Part HeadPart(std::string_view bytes) const;
  Part ChunkLinePart(std::string_view bytes) const;
  Part TrailerPart(std::string_view bytes, std::size_t lineEnd) const;
  std::size_t Find(std::string_view bytes, std::string_view text, std::size_t from) const;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view bytes, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) override;
  void on_finish_impl(error_code&) override {}
#if BOOST_BEAST_VERSION >= 359
  // From this version on, trailer fields come here and no longer reach
  // on_field_impl, nor Beast's own reading of the framing fields.
  void on_trailer_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                             error_code& ec) override;
#endif
  void OnTrailerField(boost::beast::http::field name, string_view value, error_code& ec);
  bool TakeTransferCodings(std::string_view value);

  std::size_t CopyBody(string_view bytes, error_code& ec);

  bool gotSome_ = false;
  unsigned status_ = 0;
  bool http11_ = false;
  bool locationSeen_ = false;
  bool contentEncodingSeen_ = false;
  bool transferEncodingSeen_ = false;
  // Whether a Transfer-Encoding field of the head named chunked.
  bool chunkedNamed_ = false;
  // What a trailer's Connection field said, where Beast no longer notes it.
  bool trailerSaysClose_ = false;
  bool trailerSaysKeepAlive_ = false;
  // Whether the parser has taken the size line of a chunked body's first
  // chunk; every later chunk's size line begins with the CRLF that ends the
  // data before it.
  bool firstChunkTaken_ = false;
  // The bytes of the current chunk's data still to come.
  std::uint64_t chunkLeft_ = 0;
  // Searched: while a part is held back, the bytes at its start already
  // looked through for its end, so that a part that comes a few bytes at a
  // time is looked through once, not again with every read. The line's is
  // the head's or a size line's, the end's a last chunk's trailer's.
  std::size_t lineSearched_ = 0;
  std::size_t endSearched_ = 0;
  // A count of work, not a state of the answer: the const looks add to it.
  mutable std::size_t bytesSearched_ = 0;
  std::string location_;
  std::string contentEncoding_;
  BodyRoom body_;
};
