// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

// Writes all of text to fd, going on after partial writes and interruptions,
// and waiting while a non-blocking fd is full. The outcome is not reported:
// output that cannot be written is passed over (SIGPIPE, when not ignored,
// ends the process first).
void WriteAll(int fd, std::string_view text);
