#pragma once

#include <string>
#include <string_view>

#include "client/result.h"

// Where a request goes: the Host header, the request target and the address
// that error texts name.
struct RequestTarget {
  std::string host = "unix";
  std::string path = "/";
  std::string address = "http://unix";
};

// Resolves a redirect's Location against the request it answered. Only plain
// http locations are followed.
Result<RequestTarget> ResolveRedirect(const RequestTarget& from, std::string_view location);
