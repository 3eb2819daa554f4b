#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/byte_source.h"
#include "client/gzip_decoder.h"
#include "client/redirect_location.h"
#include "client/result.h"

inline constexpr std::string_view SocketPath = "/var/run/divo.sock";

class DaemonLink;

// The body of the daemon's answer, decoded from gzip when it came so.
class ResponseStream : public ByteSource {
 public:
  ReadOutcome Read(std::span<char> buffer) override;
  // Releases the answer: gives the connection up if the body was not read to
  // its end.
  void Close();

 private:
  friend class DaemonLink;
  ResponseStream(DaemonLink& link, bool gzipCoded);
  ReadOutcome ReadInflated(std::span<char> buffer);

  DaemonLink* link_;
  std::unique_ptr<GzipDecoder> gzip_;
  std::unique_ptr<char[]> coded_;
};

// The one connection to the daemon and the HTTP client bound to it.
class DaemonLink {
 public:
  // Connects to the socket at path; fails at once when the daemon's queue of
  // waiting connections is full.
  static Result<std::unique_ptr<DaemonLink>> Connect(std::string_view path = SocketPath);

  // Sends body as one POST and returns once the answer's head is in. body
  // must outlive the link: it may still be going out while the answer streams.
  Result<ResponseStream> Post(std::string_view body);

 private:
  friend class ResponseStream;
  using Socket = boost::asio::local::stream_protocol::socket;
  using Request = boost::beast::http::request<boost::beast::http::span_body<const char>>;
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;
  explicit DaemonLink(int fd);
  void StartWrite(bool withBody);
  std::string ReadFinalHead();
  // Reads a redirect's body to its end; returns why it broke, or nothing.
  std::string DrainBody();
  boost::system::error_code RunUntil(const bool& done);
  boost::system::error_code ReadSomeBody(boost::system::error_code& result);
  ReadOutcome ReadBody(std::span<char> buffer);
  void GiveUp();

  boost::asio::io_context io_;
  Socket socket_;
  boost::beast::flat_buffer received_;
  std::optional<Parser> parser_;
  Request request_;
  bool written_ = true;
  boost::system::error_code pendingError_;
  std::string_view body_;
  RequestTarget target_;
};
