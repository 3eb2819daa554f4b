#include "client/daemon_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr int MaxRequests = 10;
constexpr std::uint32_t HeadLimit = 1 << 20;
constexpr std::size_t CodedChunkSize = 64 * 1024;
// The most the link holds of what the daemon sent and the parser has not yet
// taken: a head, or a chunk's size line or the trailer, which Beast would
// otherwise buffer without end. Body bytes go straight to the reader.
constexpr std::size_t ReceiveLimit = HeadLimit + 64 * 1024;
// Room for the socket's bytes before the parser takes them. Beast reads no
// more than the buffer's free room (512 bytes while it is empty), so without
// this a fast answer costs a recv and an epoll_wait per 512 bytes.
constexpr std::size_t ReceiveRoom = 64 * 1024;

std::string DialError(std::string_view path, const char* call, int err) {
  return "dial unix " + std::string(path) + ": " + call + ": " + std::strerror(err);
}

// The daemon's answer failed before its head was in.
std::string CauseOf(const error_code& ec) {
  if (ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec == http::error::buffer_overflow) return "chunk framing longer than 1 MiB";
  return ec.message();
}

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<std::unique_ptr<DaemonLink>> DaemonLink::Connect(std::string_view path) {
  using R = Result<std::unique_ptr<DaemonLink>>;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return R::Fail(DialError(path, "connect", ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Non-blocking, so a full queue at the daemon fails at once instead of
  // waiting for room.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return R::Fail(DialError(path, "socket", errno));
  // Started with standard output or error closed, the socket would take its
  // number, and the printed lines or the abort report would go to the daemon.
  if (fd <= 2) {
    int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (above < 0) return R::Fail(DialError(path, "socket", err));
    fd = above;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return R::Fail(DialError(path, "connect", err));
  }
  return R::Ok(std::unique_ptr<DaemonLink>(new DaemonLink(fd)));
}

DaemonLink::DaemonLink(int fd) : socket_(io_) {
  socket_.assign(boost::asio::local::stream_protocol(), fd);
  received_.max_size(ReceiveLimit);
  received_.reserve(ReceiveRoom);
}

Result<ResponseStream> DaemonLink::Post(std::string_view body) {
  using R = Result<ResponseStream>;
  body_ = body;
  bool withBody = true;
  for (int sent = 1;; ++sent) {
    StartWrite(withBody);
    if (std::string cause = ReadFinalHead(); !cause.empty()) {
      return R::Fail("Post \"" + target_.address + "\": " + cause);
    }

    auto& head = parser_->get();
    unsigned status = head.result_int();
    auto location = head[http::field::location];
    if (!IsRedirect(status) || location.empty()) {
      bool gzipCoded = boost::beast::iequals(head[http::field::content_encoding], "gzip");
      return R::Ok(ResponseStream(*this, gzipCoded));
    }
    if (sent == MaxRequests) return R::Fail("Post \"" + target_.address + "\": stopped after 10 redirects");
    auto next = ResolveRedirect(target_, std::string_view(location.data(), location.size()));
    if (!next.ok()) return R::Fail("Post \"" + target_.address + "\": " + next.error);
    std::string drainFailed = DrainBody();
    target_ = *next.value;
    // A broken redirect body, or one that ends the connection, leaves no
    // connection for the follow-up. (Reading on after the socket's end could
    // also wait for ever: this Asio waits for a new readiness event then.)
    if (!drainFailed.empty() || !parser_->keep_alive()) {
      GiveUp();
      return R::Fail("Post \"" + target_.address + "\": " + (drainFailed.empty() ? "EOF" : drainFailed));
    }
    if (status == 301 || status == 302 || status == 303) withBody = false;
  }
}

// Sends the request while the answer is read, so a daemon that answers before
// reading the whole body cannot stall the exchange.
void DaemonLink::StartWrite(bool withBody) {
  // A redirect may come back before the previous request is fully out.
  RunUntil(written_);
  request_ = Request{};
  request_.method(withBody ? http::verb::post : http::verb::get);
  request_.target(target_.path);
  request_.version(11);
  request_.set(http::field::host, target_.host);
  request_.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
  if (withBody) {
    request_.set(http::field::content_length, std::to_string(body_.size()));
    request_.set(http::field::content_type, "application/x-yaml");
    request_.body() = {body_.data(), body_.size()};
  }
  request_.set(http::field::accept_encoding, "gzip");
  written_ = false;
  // A failed write shows up as a failed or missing answer.
  http::async_write(socket_, request_, [this](error_code, std::size_t) { written_ = true; });
}

// Reads heads until one is not an interim 1xx answer. Returns the cause of a
// failure, or nothing.
std::string DaemonLink::ReadFinalHead() {
  std::size_t interimBytes = 0;
  while (true) {
    parser_.emplace();
    // No limit on the body. Not boost::none: this Beast compares a
    // Content-Length against a disabled limit as if it were exceeded.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(HeadLimit);
    error_code result;
    std::size_t headBytes = 0;
    bool done = false;
    http::async_read_header(socket_, received_, *parser_, [&](error_code ec, std::size_t n) {
      result = ec;
      headBytes = n;
      done = true;
    });
    if (error_code failed = RunUntil(done)) result = failed;
    // This Beast holds the limit to each read's bytes, not to the whole head.
    if (!result && headBytes > HeadLimit) result = http::error::header_limit;
    if (result) return CauseOf(result);
    unsigned status = parser_->get().result_int();
    if (status < 100 || status > 199 || status == 101) return {};
    interimBytes += headBytes;
    if (interimBytes > HeadLimit) return "too many interim responses";
  }
}

std::string DaemonLink::DrainBody() {
  char scratch[16 * 1024];
  while (true) {
    ReadOutcome got = ReadBody(scratch);
    if (got.kind == ReadOutcome::End) return {};
    if (got.kind == ReadOutcome::Error) return got.error;
  }
}

// This Beast's parser throws std::length_error out of the read in progress
// for a field name or value of 64 KiB or more, in the head or in a trailer;
// the read then fails as one over the head's limit.
error_code DaemonLink::RunUntil(const bool& done) {
  try {
    while (!done) {
      if (io_.stopped()) io_.restart();
      io_.run_one();
    }
  } catch (const std::length_error&) {
    return http::error::header_limit;
  }
  return {};
}

// One read of the body into the parser; result is what the read gave. Once
// the request is out, nothing else needs the event loop, and a plain blocking
// read costs one system call where a turn of the loop costs two or three.
// Returns the error of a read that threw (see RunUntil).
error_code DaemonLink::ReadSomeBody(error_code& result) {
  if (!written_) {
    bool done = false;
    http::async_read_some(socket_, received_, *parser_, [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    return RunUntil(done);
  }
  try {
    http::read_some(socket_, received_, *parser_, result);
  } catch (const std::length_error&) {
    return http::error::header_limit;
  }
  return {};
}

ReadOutcome DaemonLink::ReadBody(std::span<char> buffer) {
  if (pendingError_) return ReadOutcome::Failed(CauseOf(std::exchange(pendingError_, {})));
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    body.more = true;
    error_code result;
    if (error_code failed = ReadSomeBody(result)) {
      result = failed;
      GiveUp();  // the parser was left in the middle of a field
    }
    if (result == http::error::need_buffer) result = {};
    std::size_t produced = buffer.size() - body.size;
    if (produced > 0) {
      pendingError_ = result;
      return ReadOutcome::Bytes(produced);
    }
    if (result) return ReadOutcome::Failed(CauseOf(result));
  }
  return ReadOutcome::Ended();
}

void DaemonLink::GiveUp() {
  error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

ResponseStream::ResponseStream(DaemonLink& link, bool gzipCoded) : link_(&link) {
  if (gzipCoded) {
    gzip_ = std::make_unique<GzipDecoder>();
    coded_.reset(new char[CodedChunkSize]);
  }
}

ReadOutcome ResponseStream::Read(std::span<char> buffer) {
  if (!gzip_) return link_->ReadBody(buffer);
  return ReadInflated(buffer);
}

ReadOutcome ResponseStream::ReadInflated(std::span<char> buffer) {
  while (true) {
    if (gzip_->NeedsInput()) {
      ReadOutcome coded = link_->ReadBody({coded_.get(), CodedChunkSize});
      if (coded.kind == ReadOutcome::Error) return coded;
      if (coded.kind == ReadOutcome::End) {
        if (gzip_->InsideMember()) return ReadOutcome::Failed("unexpected EOF");
        return coded;
      }
      gzip_->Feed({coded_.get(), coded.count});
    }
    GzipDecoder::Step step = gzip_->Inflate(buffer);
    if (!step.error.empty()) return ReadOutcome::Failed(step.error);
    if (step.produced > 0) return ReadOutcome::Bytes(step.produced);
  }
}

void ResponseStream::Close() {
  if (!link_->parser_->is_done()) link_->GiveUp();
}
