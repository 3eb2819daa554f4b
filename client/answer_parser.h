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
// caller gives before each Take().
//
// Beast's parser reads the same answer differently from one Boost to the
// next: how much of a head or a chunk's size line it takes before the line
// is whole, which limit a trailer counts against, how long a size line may
// grow, which fields in a trailer count. So none of Beast's own members is
// offered: Take() hands the parser the head, each chunk's size line and the
// last chunk with its trailer only once each is whole, and the parser's own
// limits are set where no answer reaches them (answer_parser.cpp).
class AnswerParser : private boost::beast::http::basic_parser<false> {
  using Parser = boost::beast::http::basic_parser<false>;

 public:
  // The longest field name or value taken, in the head or in a trailer, as
  // with Beast's own field store: a longer one is a head over the limit.
  static constexpr std::size_t FieldPartLimit = 65533;
  // The longest head taken, from its status line to its empty line.
  static constexpr std::size_t HeadLimit = 1 << 20;

  // Where Take() copies body bytes. The caller sets it before Take(); data
  // and size then move past what was copied. With no room left Take() stops
  // with http::error::need_buffer.
  struct BodyRoom {
    char* data = nullptr;
    std::size_t size = 0;
  };

  AnswerParser();

  // Offers the parser the bytes at hand, those it has not taken before
  // followed by any that arrived since; returns how many it took. ec says
  // http::error::need_more when the part it is at is still coming, and
  // http::error::need_buffer when the body room is full.
  std::size_t Take(std::string_view bytes, boost::system::error_code& ec);
  // Until this is called, Take() stops after the head, for the caller to
  // look at it; from then on it goes on into the body.
  void WantBody() { Parser::eager(true); }
  // The end of the connection: completes a body that runs to it, or says
  // http::error::partial_message when the answer is not complete.
  void TakeEnd(boost::system::error_code& ec);

  bool headDone() const { return Parser::is_header_done(); }
  bool done() const { return Parser::is_done(); }
  // Whether any byte of the answer was offered.
  bool begun() const { return begun_; }
  // Whether the connection may carry another answer once this one is read,
  // a trailer's Connection field counted as the head's (answer_parser.cpp).
  bool keepsConnection() const;
  unsigned status() const { return status_; }
  // The first field's value of each, empty when there is none.
  std::string_view location() const { return location_; }
  std::string_view contentEncoding() const { return contentEncoding_; }
  BodyRoom& bodyRoom() { return body_; }

  // How many bytes the looks for the end of a part held back have gone
  // through so far: the work of holding parts back, which must grow with the
  // parts and not with how many pieces they came in.
  std::size_t bytesSearched() const { return bytesSearched_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  // What to offer Beast's parser next: the first size bytes at hand, or,
  // when held is set, nothing yet (need_more while the part is still coming,
  // or the limit it went over). A whole part is one Beast's parser must take
  // at once: its asking for more of it is an error.
  struct Part {
    std::size_t size = 0;
    bool whole = false;
    error_code held;
  };
  static Part Offered(std::size_t size, bool whole = false) { return {size, whole, {}}; }
  Part NextPart(std::string_view bytes);
  Part HeadPart(std::string_view bytes);
  Part ChunkLinePart(std::string_view bytes);
  Part TrailerPart(std::string_view bytes, std::size_t cr);
  // Holds the part back, noting how far its line end and a last chunk's
  // trailer end were looked for.
  Part Hold(error_code why, std::size_t lineSearched = 0, std::size_t endSearched = 0);
  error_code Judged(error_code ec, const Part& part) const;
  std::size_t Find(std::string_view bytes, std::string_view text, std::size_t from);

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

  bool begun_ = false;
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
  std::size_t bytesSearched_ = 0;
  std::string location_;
  std::string contentEncoding_;
  BodyRoom body_;
};
