// SPDX-License-Identifier: Apache-2.0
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

// Resolves a redirect's Location against the request it answered, as RFC 3986
// resolves a reference against its base. Only plain http locations are
// followed; userinfo in one is dropped, and bytes that may not stand in a
// request target are percent-encoded.
Result<RequestTarget> ResolveRedirect(const RequestTarget& from, std::string_view location);
