// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

// Checks of what a YAML reader makes of the documents ezo writes, stated
// independently of the writer.

// The bytes of a !!binary value's Base64 text (line feeds and fill skipped).
std::string DecodeBase64(const std::string& text);

// Whether a YAML 1.1 reader takes this plain value for null, a boolean, a
// number or a timestamp rather than a string.
bool ReaderTakesForNonString(const std::string& value);
