// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <initializer_list>
#include <string_view>

// Writes all of text to fd, going on after partial writes and interruptions,
// and waiting while a non-blocking fd is full. The outcome is not reported:
// output that cannot be written is passed over (SIGPIPE, when not ignored,
// ends the process first).
void WriteAll(int fd, std::string_view text);

// The same for up to four pieces written one after another, in one writev
// where the fd takes them all at once.
void WriteAll(int fd, std::initializer_list<std::string_view> pieces);
