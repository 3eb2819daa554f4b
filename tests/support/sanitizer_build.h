// SPDX-License-Identifier: Apache-2.0
#pragma once

// Whether this build runs under AddressSanitizer (scripts/sanitize.sh builds
// the tests and ezo alike). Its allocator reserves terabytes of address space,
// ends the process on an allocation it cannot make, and copies on every
// realloc, so tests of running out of memory or of peak memory skip there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool AddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool AddressSanitized = true;
#else
inline constexpr bool AddressSanitized = false;
#endif
#else
inline constexpr bool AddressSanitized = false;
#endif
