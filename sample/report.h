// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdio>
#include <string_view>

// Writes text to stream as it is.
void Print(std::FILE* stream, std::string_view text);
// Writes "divo-sample: <text>" and a line end to standard error.
void Report(std::string_view text);
