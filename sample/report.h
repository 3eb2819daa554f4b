// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string_view>

// Writes text to stream as it is.
void Print(std::FILE* stream, std::string_view text);
// Writes "divo-sample: ", the parts (at most eight) and a line end to
// standard error, in one write. It allocates nothing, so it can tell of
// memory running out.
void Report(std::initializer_list<std::string_view> parts);
