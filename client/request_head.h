// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "client/redirect_location.h"

// The head of one request to the daemon, blank line included: a POST whose
// body of bodySize bytes follows it, or, with no size, a GET without a body
// (the follow-up of a 301, 302 or 303 redirect).
std::string RequestHead(const RequestTarget& target, std::optional<std::size_t> bodySize);
