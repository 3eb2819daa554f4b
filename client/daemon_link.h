// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/answer_parser.h"
#include "client/byte_buffer.h"
#include "client/byte_source.h"
#include "client/gzip_decoder.h"
#include "client/redirect_location.h"
#include "client/result.h"

inline constexpr std::string_view SocketPath = "/var/run/divo.sock";

class DaemonLink;

// The body of the daemon's answer, decoded from gzip when it came so.
class ResponseStream : public ByteSource {
 public:
  ResponseStream(DaemonLink& link, bool gzipCoded);
  ReadOutcome Read(std::span<char> buffer) override;
  // Releases the answer: gives the connection up if the body was not read to
  // its end.
  void Close();

 private:
  ReadOutcome ReadInflated(std::span<char> buffer);

  DaemonLink* link_;
  std::unique_ptr<GzipDecoder> gzip_;
  ByteBuffer coded_;  // what zlib has yet to take
};

// The one connection to the daemon and the HTTP exchange over it: a
// non-blocking socket, written while it is read until the request is out,
// and an AnswerParser fed with what arrives.
class DaemonLink {
 public:
  // Connects to the socket at path; fails at once when the daemon's queue of
  // waiting connections is full.
  static Result<std::unique_ptr<DaemonLink>> Connect(std::string_view path = SocketPath);
  ~DaemonLink();
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // Sends body as one POST and returns once the answer's head is in. The
  // link keeps the body: it may still be going out while the answer streams.
  Result<ResponseStream> Post(ByteBuffer body);
  // The answer's body, as it comes, undecoded.
  ReadOutcome ReadBody(std::span<char> buffer);
  // Gives the connection up unless the answer was read to its end.
  void Release();

 private:
  using error_code = boost::system::error_code;
  explicit DaemonLink(int fd);

  bool Sending() const { return !unsentHead_.empty() || !unsentBody_.empty(); }
  error_code StartRequest(bool withBody);
  void WriteSome();
  error_code Receive(bool untilSent = false);
  error_code WaitForSocket(bool untilSent, bool& readable);
  std::size_t Parse(error_code& ec);
  error_code ReadHead(std::size_t& headBytes);
  error_code ReadFinalHead();
  // Reads a redirect's body to its end; returns why it broke, or nothing.
  error_code DrainBody();
  Result<ResponseStream> PostFailed(std::string_view cause) const;
  ReadOutcome Fail(error_code ec);
  void GiveUp();

  int fd_;
  ByteBuffer received_;  // what arrived and the parser has not yet taken
  std::optional<AnswerParser> parser_;
  std::string requestHead_;
  ByteBuffer body_;
  // What is still to be written of the request in flight.
  std::string_view unsentHead_;
  std::string_view unsentBody_;
  error_code broken_;  // the body failed; every later read reports it
  RequestTarget target_;
};
