# SPDX-License-Identifier: Apache-2.0
# The flags Debian's dpkg-buildflags gives with DEB_BUILD_MAINT_OPTIONS=
# hardening=+all, for every target: a strong stack protector,
# _FORTIFY_SOURCE, format-string checks, control-flow protection (CET),
# read-only relocations bound at start-up, and position-independent code, so
# that every build a user gets is hardened, not only the package.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  add_compile_options(-fcf-protection)
endif()
# _FORTIFY_SOURCE needs the optimiser, and its checked copies of memcpy and
# friends hide accesses from AddressSanitizer, which the sanitizer and fuzz
# builds are for.
if(NOT EZO_SANITIZE AND NOT EZO_BUILD_FUZZERS)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
