// SPDX-License-Identifier: Apache-2.0
#include "sample/connection.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
// GCC 12, with assertions on and the sanitizers, warns that the parser's
// boost::optional content length may be used uninitialized where it is
// inlined (in beast/http/impl/basic_parser.hpp): a warning about Beast's
// code, not ours, as in client/answer_parser.h.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/read.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t MaxBodySize = 64 * 1024 * 1024;

// One connection from its start to its close. Every handler holds the
// connection, so it lives as long as an operation on it is pending.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, UnitBook& book, ConnectionTimes times)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        pause_(socket_.get_executor()),
        book_(book),
        times_(times) {
    parser_.body_limit(MaxBodySize);
  }

  void Start() {
    deadline_.expires_after(times_.requestTimeout);
    deadline_.async_wait([self = shared_from_this()](error_code error) { self->OnDeadline(error); });
    http::async_read(socket_, buffer_, parser_,
                     [self = shared_from_this()](error_code error, std::size_t) { self->OnRequest(error); });
  }

 private:
  // Closing the socket ends the pending read, and with it the connection.
  void OnDeadline(error_code error) {
    if (error || requestIn_) return;
    error_code ignored;
    socket_.close(ignored);
  }

  void OnRequest(error_code error) {
    requestIn_ = true;
    deadline_.cancel();
    if (error == http::error::end_of_stream || error == asio::error::connection_reset ||
        error == asio::error::operation_aborted)
      return;
    if (error) return Refuse(http::status::bad_request, error.message());
    if (parser_.get().method() != http::verb::post) return Refuse(http::status::method_not_allowed, "only POST is served");
    lines_ = book_.Answer(parser_.get().body());
    SendHead();
  }

  void Refuse(http::status status, const std::string& why) {
    refusal_ = {status, 11};
    refusal_.set(http::field::content_type, "text/plain; charset=utf-8");
    refusal_.keep_alive(false);
    refusal_.body() = "[divo] bad request: " + why + "\n";
    refusal_.prepare_payload();
    http::async_write(socket_, refusal_, [self = shared_from_this()](error_code, std::size_t) {});
  }

  void SendHead() {
    head_.set(http::field::content_type, "text/plain; charset=utf-8");
    head_.keep_alive(false);
    head_.chunked(true);
    http::async_write_header(socket_, headWriter_, [self = shared_from_this()](error_code error, std::size_t) {
      if (!error) self->PauseBeforeLine();
    });
  }

  // Each line goes out as a chunk of its own the moment it is ready.
  void PauseBeforeLine() {
    if (sent_ == lines_.size()) return SendLastChunk();
    pause_.expires_after(times_.pause);
    pause_.async_wait([self = shared_from_this()](error_code error) {
      if (!error) self->SendLine();
    });
  }

  void SendLine() {
    chunkText_ = lines_[sent_++] + "\n";
    // A write fails when the client has gone, as ezo does after a failure
    // verdict: the connection just ends.
    asio::async_write(socket_, http::make_chunk(asio::buffer(chunkText_)),
                      [self = shared_from_this()](error_code error, std::size_t) {
                        if (!error) self->PauseBeforeLine();
                      });
  }

  void SendLastChunk() {
    asio::async_write(socket_, http::make_chunk_last(), [self = shared_from_this()](error_code error, std::size_t) {
      if (!error) self->socket_.shutdown(Socket::shutdown_both, error);
    });
  }

  Socket socket_;
  asio::steady_timer deadline_;
  asio::steady_timer pause_;
  UnitBook& book_;
  ConnectionTimes times_;
  boost::beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  bool requestIn_ = false;
  http::response<http::string_body> refusal_;
  http::response<http::empty_body> head_{http::status::ok, 11};
  http::response_serializer<http::empty_body> headWriter_{head_};
  std::vector<std::string> lines_;
  std::size_t sent_ = 0;
  std::string chunkText_;
};

}  // namespace

void Serve(Socket socket, UnitBook& book, ConnectionTimes times) {
  std::make_shared<Connection>(std::move(socket), book, times)->Start();
}
