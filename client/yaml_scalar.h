// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

// The written form of one value of a block mapping whose key stands at
// column keyIndent: everything after the key's ":" up to and including the
// line feed that ends the entry, such as " default\n" or " |-\n    a\n    b\n".
// Any byte string has a form that a YAML reader reads back as the same
// bytes: plain, single-quoted, double-quoted, a literal block, or !!binary
// with Base64 when the bytes are not valid UTF-8.
std::string YamlValueText(std::string_view value, int keyIndent);

// The form of a mapping key, on one line: like a value, but never a literal
// block and never a cut Base64 text.
std::string YamlKeyText(std::string_view key);
