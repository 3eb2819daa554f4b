// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

// True when a YAML 1.1 reader would take value, written plain, as something
// other than a string: null, a boolean (the old y/yes/on/off words
// included), a number (integers of any base, floats, sexagesimal numbers,
// .inf and .nan) or a timestamp. Such a value has to be quoted.
bool ReadsAsNonString(std::string_view value);
