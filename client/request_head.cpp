// SPDX-License-Identifier: Apache-2.0
#include "client/request_head.h"

#include <boost/beast/version.hpp>

std::string RequestHead(const RequestTarget& target, std::optional<std::size_t> bodySize) {
  // A bodySize of 0 still counts as given, so an empty body goes out as a POST with
  // "Content-Length: 0".
  std::string head = bodySize ? "POST " : "GET ";
  head += target.path;
  head += " HTTP/1.1\r\nHost: ";
  head += target.host;
  head += "\r\nUser-Agent: " BOOST_BEAST_VERSION_STRING "\r\n";
  if (bodySize) {
    head += "Content-Length: " + std::to_string(*bodySize) + "\r\n";
    head += "Content-Type: application/x-yaml\r\n";
  }
  // The second CRLF ends the head, so any further field must be added before it.
  head += "Accept-Encoding: gzip\r\n\r\n";
  return head;
}
