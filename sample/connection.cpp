// SPDX-License-Identifier: Apache-2.0
#include "sample/connection.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sample/answer_memory.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t MaxBodySize = 64 * 1024 * 1024;

// One connection from its start to its close. Every handler but the
// deadline's holds the connection, so it lives as long as an operation on it
// is pending.
//
// Memory running out before the request takes effect costs the connection
// (a handler throws, and the connection goes with it): the client sees it
// closed, at once, and the request has had no effect. Once the request has
// taken effect, nothing takes memory from the system any more, so the answer
// goes out whole: the lines and the head are made before, and the handlers
// take the blocks reserved before (AnswerMemory). Only the pause before a
// line may still take memory: asio's queue of timers grows when more timers
// wait at once than ever before. One timer, for the request's deadline and
// then for the pauses, keeps that rare.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, UnitBook& book, ConnectionTimes times)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), book_(book), times_(times) {
    parser_.body_limit(MaxBodySize);
  }
  ~Connection() {
    if (reserved_) AnswerMemory::Release();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The deadline holds the connection weakly: when a handler of the request
  // throws, the connection goes with the read that it held, and its socket
  // closes at once, instead of when the deadline comes.
  void Start() {
    timer_.expires_after(times_.requestTimeout);
    timer_.async_wait([weak = weak_from_this()](error_code error) {
      if (auto self = weak.lock()) self->OnDeadline(error);
    });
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
    timer_.cancel();
    if (error == http::error::end_of_stream || error == asio::error::connection_reset ||
        error == asio::error::operation_aborted)
      return;
    if (error) return Refuse(http::status::bad_request, error.message());
    if (parser_.get().method() != http::verb::post) return Refuse(http::status::method_not_allowed, "only POST is served");
    head_.set(http::field::content_type, "text/plain; charset=utf-8");
    head_.keep_alive(false);
    head_.chunked(true);
    AnswerMemory::Reserve();
    reserved_ = true;
    std::vector<std::string> lines = book_.Answer(parser_.get().body());
    // From here on the request has taken effect.
    lines_ = std::move(lines);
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
    http::async_write_header(socket_, headWriter_,
                             WithAnswerMemory([self = shared_from_this()](error_code error, std::size_t) {
                               if (!error) self->PauseBeforeLine();
                             }));
  }

  // Each line goes out as a chunk of its own the moment it is ready.
  void PauseBeforeLine() {
    if (sent_ == lines_.size()) return SendLastChunk();
    timer_.expires_after(times_.pause);
    timer_.async_wait(WithAnswerMemory([self = shared_from_this()](error_code error) {
      if (!error) self->SendLine();
    }));
  }

  // The chunk is framed here, not by Beast, whose chunk size takes memory.
  void SendLine() {
    const std::string& line = lines_[sent_++];
    char* sizeEnd = std::to_chars(chunkSize_.data(), chunkSize_.data() + chunkSize_.size(), line.size() + 1, 16).ptr;
    const std::array<asio::const_buffer, 4> chunk = {
        asio::buffer(chunkSize_.data(), static_cast<std::size_t>(sizeEnd - chunkSize_.data())), asio::buffer("\r\n", 2),
        asio::buffer(line), asio::buffer("\n\r\n", 3)};  // the line's end, and the chunk's
    // A write fails when the client has gone, as ezo does after a failure
    // verdict: the connection just ends.
    asio::async_write(socket_, chunk, WithAnswerMemory([self = shared_from_this()](error_code error, std::size_t) {
                        if (!error) self->PauseBeforeLine();
                      }));
  }

  void SendLastChunk() {
    asio::async_write(socket_, asio::buffer("0\r\n\r\n", 5),
                      WithAnswerMemory([self = shared_from_this()](error_code error, std::size_t) {
                        if (!error) self->socket_.shutdown(Socket::shutdown_both, error);
                      }));
  }

  Socket socket_;
  asio::steady_timer timer_;
  UnitBook& book_;
  ConnectionTimes times_;
  boost::beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  bool requestIn_ = false;
  http::response<http::string_body> refusal_;
  http::response<http::empty_body> head_{http::status::ok, 11};
  http::response_serializer<http::empty_body> headWriter_{head_};
  bool reserved_ = false;  // blocks of AnswerMemory
  std::vector<std::string> lines_;
  std::size_t sent_ = 0;
  std::array<char, 16> chunkSize_{};  // in hex digits
};

}  // namespace

void Serve(Socket socket, UnitBook& book, ConnectionTimes times) {
  std::make_shared<Connection>(std::move(socket), book, times)->Start();
}
