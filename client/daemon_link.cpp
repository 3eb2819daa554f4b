// SPDX-License-Identifier: Apache-2.0
#include "client/daemon_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "client/request_head.h"

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr int MaxRequests = 10;
constexpr std::size_t HeadLimit = AnswerParser::HeadLimit;
constexpr std::size_t CodedChunkSize = 64 * 1024;
// Room for the socket's bytes before the parser takes them, so a fast answer
// is read 64 KiB at a time.
constexpr std::size_t ReceiveRoom = 64 * 1024;
// The most the link holds of what the daemon sent and the parser has not yet
// taken: a head, or a chunk's size line or the trailer, which the parser
// takes only whole. Body bytes go straight to the reader.
constexpr std::size_t ReceiveLimit = HeadLimit + 64 * 1024;
// What the report of framing over the limit names.
static_assert(ReceiveLimit == (1 << 20) + (64 << 10));
constexpr char FramingOverLimit[] = "chunk framing longer than 1 MiB and 64 KiB";

std::string DialError(std::string_view path, const char* call, int err) {
  return "dial unix " + std::string(path) + ": " + call + ": " + std::strerror(err);
}

error_code SystemError(int err) { return {err, boost::system::system_category()}; }

// The one failure of the link's own making that neither the system nor
// Beast has a code for.
class LinkCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ezo link"; }
  std::string message(int) const override { return "too many interim responses"; }
};
const LinkCategory linkCategory{};
const error_code TooManyInterimResponses(1, linkCategory);

std::string CauseOf(const error_code& ec) {
  if (ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec == http::error::buffer_overflow) return FramingOverLimit;
  return ec.message();
}

ReadOutcome FailedWith(const error_code& ec) { return ReadOutcome::Failed(CauseOf(ec)); }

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
  // waiting for room; the exchange waits with poll.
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

DaemonLink::DaemonLink(int fd) : fd_(fd), received_(ReceiveLimit) {
  received_.Reserve(ReceiveRoom);
}

DaemonLink::~DaemonLink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ResponseStream> DaemonLink::Post(ByteBuffer body) {
  using R = Result<ResponseStream>;
  body_ = std::move(body);
  bool withBody = true;
  for (int sent = 1;; ++sent) {
    if (error_code ec = StartRequest(withBody)) {
      GiveUp();  // a request cut short would garble the next one
      return PostFailed(CauseOf(ec));
    }
    if (error_code ec = ReadFinalHead()) return PostFailed(CauseOf(ec));

    unsigned status = parser_->status();
    std::string_view location = parser_->location();
    if (!IsRedirect(status) || location.empty()) {
      std::string_view coding = parser_->contentEncoding();
      bool gzipCoded = boost::beast::iequals({coding.data(), coding.size()}, "gzip");
      parser_->WantBody();
      return R::Ok(ResponseStream(*this, gzipCoded));
    }
    if (sent == MaxRequests) return PostFailed("stopped after 10 redirects");
    auto next = ResolveRedirect(target_, location);
    if (!next.ok()) return PostFailed(next.error);
    parser_->WantBody();
    error_code drainFailed = DrainBody();
    target_ = *next.value;
    // A broken redirect body, or one that ends the connection, leaves no
    // connection for the follow-up.
    if (drainFailed || !parser_->keepsConnection()) {
      GiveUp();
      return PostFailed(CauseOf(drainFailed ? drainFailed : http::error::end_of_stream));
    }
    if (status == 301 || status == 302 || status == 303) withBody = false;
  }
}

Result<ResponseStream> DaemonLink::PostFailed(std::string_view cause) const {
  return Result<ResponseStream>::Fail("Post \"" + target_.address + "\": " + std::string(cause));
}

// Starts the next request on the connection. A redirect may come back before
// the previous request is fully out; the daemon still reads that one first.
// Meanwhile the connection may end or break: then no answer to the next
// request can come, and waiting to write would wait for ever.
DaemonLink::error_code DaemonLink::StartRequest(bool withBody) {
  while (Sending()) {
    // Bytes that come early stay for the next head.
    error_code ec = Receive(/*untilSent=*/true);
    if (ec == boost::asio::error::eof) return http::error::end_of_stream;
    if (ec) return ec;
  }
  requestHead_ = RequestHead(target_, withBody ? std::optional(body_.size()) : std::nullopt);
  unsentHead_ = requestHead_;
  unsentBody_ = withBody ? body_.view() : std::string_view{};
  WriteSome();
  return {};
}

// Writes what the socket takes now. A failed write ends the request: what the
// daemon makes of it shows in its answer, or in the lack of one.
void DaemonLink::WriteSome() {
  while (Sending()) {
    iovec parts[2] = {{const_cast<char*>(unsentHead_.data()), unsentHead_.size()},
                      {const_cast<char*>(unsentBody_.data()), unsentBody_.size()}};
    msghdr message{};
    message.msg_iov = unsentHead_.empty() ? parts + 1 : parts;
    message.msg_iovlen = unsentHead_.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      unsentHead_ = unsentBody_ = {};
      return;
    }
    auto sent = static_cast<std::size_t>(n);
    std::size_t fromHead = std::min(sent, unsentHead_.size());
    unsentHead_.remove_prefix(fromHead);
    unsentBody_.remove_prefix(sent - fromHead);
  }
}

// Reads what the socket has into the receive buffer, waiting for it when
// nothing is there yet. With untilSent, it waits first, and only until the
// request is out: then it returns having read nothing. The end of the stream
// is asio's eof.
error_code DaemonLink::Receive(bool untilSent) {
  bool wait = untilSent;
  while (true) {
    if (wait) {
      bool readable = false;
      if (error_code failed = WaitForSocket(untilSent, readable)) return failed;
      if (!readable) return {};
    }
    if (!received_.MakeRoom()) return http::error::buffer_overflow;
    std::span<char> room = received_.Room();
    ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
    if (n > 0) {
      received_.Commit(static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0) return boost::asio::error::eof;
    if (errno == EINTR) {
      wait = false;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError(errno);
    wait = true;
  }
}

// The one wait on the socket: until it can be read (readable), or with
// untilSent until the request is out, writing the request meanwhile whenever
// the socket takes more, so a daemon that answers before it has read the
// whole body never stalls the exchange.
error_code DaemonLink::WaitForSocket(bool untilSent, bool& readable) {
  while (Sending() || !untilSent) {
    pollfd p{fd_, static_cast<short>(POLLIN | (Sending() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    readable = p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL);
    if (readable) return {};
    if (p.revents & POLLOUT) WriteSome();
  }
  return {};
}

// Feeds the parser what has arrived and drops what it took. Returns how many
// bytes it took. Given one contiguous buffer Beast allocates nothing; only
// the few fields AnswerParser keeps may throw std::bad_alloc.
std::size_t DaemonLink::Parse(error_code& ec) {
  std::size_t used = parser_->Take(received_.view(), ec);
  received_.Consume(used);
  return used;
}

// Reads one answer's head into a fresh parser; headBytes is its size.
error_code DaemonLink::ReadHead(std::size_t& headBytes) {
  parser_.emplace();
  headBytes = 0;
  while (true) {
    error_code ec;
    if (!received_.empty()) headBytes += Parse(ec);
    if (ec && ec != http::error::need_more) return ec;
    if (parser_->headDone()) return {};
    ec = Receive();
    if (ec == boost::asio::error::eof) {
      if (!parser_->begun()) return http::error::end_of_stream;
      parser_->TakeEnd(ec);
      return ec ? ec : http::error::partial_message;
    }
    if (ec) return ec;
  }
}

// Reads heads until one is not an interim 1xx answer.
error_code DaemonLink::ReadFinalHead() {
  std::size_t interimBytes = 0;
  while (true) {
    std::size_t headBytes = 0;
    if (error_code ec = ReadHead(headBytes)) return ec;
    unsigned status = parser_->status();
    if (status < 100 || status > 199 || status == 101) return {};
    interimBytes += headBytes;
    if (interimBytes > HeadLimit) return TooManyInterimResponses;
  }
}

DaemonLink::error_code DaemonLink::DrainBody() {
  char scratch[16 * 1024];
  while (true) {
    ReadOutcome got = ReadBody(scratch);
    if (got.kind == ReadOutcome::End) return {};
    if (got.kind == ReadOutcome::Error) return broken_;
  }
}

ReadOutcome DaemonLink::ReadBody(std::span<char> buffer) {
  if (broken_) return FailedWith(broken_);
  auto& body = parser_->bodyRoom();
  while (!parser_->done()) {
    body.data = buffer.data();
    body.size = buffer.size();
    error_code ec;
    std::size_t used = received_.empty() ? 0 : Parse(ec);
    if (ec == http::error::need_buffer) ec = {};
    std::size_t produced = buffer.size() - body.size;
    if (ec && ec != http::error::need_more) {
      broken_ = ec;
      return produced > 0 ? ReadOutcome::Bytes(produced) : Fail(ec);
    }
    if (produced > 0) return ReadOutcome::Bytes(produced);
    if (used > 0 && !ec) continue;

    ec = Receive();
    if (ec == boost::asio::error::eof) parser_->TakeEnd(ec);
    if (ec) return Fail(ec);
  }
  return ReadOutcome::Ended();
}

ReadOutcome DaemonLink::Fail(error_code ec) {
  broken_ = ec;
  return FailedWith(ec);
}

void DaemonLink::GiveUp() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
  unsentHead_ = unsentBody_ = {};
}

void DaemonLink::Release() {
  if (!parser_->done()) GiveUp();
}

ResponseStream::ResponseStream(DaemonLink& link, bool gzipCoded) : link_(&link), coded_(CodedChunkSize) {
  if (!gzipCoded) return;
  gzip_ = std::make_unique<GzipDecoder>();
  coded_.Reserve(CodedChunkSize);
}

ReadOutcome ResponseStream::Read(std::span<char> buffer) {
  if (!gzip_) return link_->ReadBody(buffer);
  return ReadInflated(buffer);
}

ReadOutcome ResponseStream::ReadInflated(std::span<char> buffer) {
  while (true) {
    if (gzip_->NeedsInput()) {
      coded_.Consume(coded_.size());
      ReadOutcome coded = link_->ReadBody(coded_.Room());
      if (coded.kind == ReadOutcome::Error) return coded;
      if (coded.kind == ReadOutcome::End) {
        if (gzip_->InsideMember()) return ReadOutcome::Failed("unexpected EOF");
        return coded;
      }
      coded_.Commit(coded.count);
      gzip_->Feed(coded_.view());
    }
    ReadOutcome inflated = gzip_->Inflate(buffer);
    if (inflated.kind != ReadOutcome::End) return inflated;
  }
}

void ResponseStream::Close() { link_->Release(); }
