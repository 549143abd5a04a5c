// SPDX-License-Identifier: MIT
// Requests the suites, the fuzzers and the benchmarks make alike, the router
// that serves the greeting as the program registers it, and bytes written
// out readably for a failure's message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace testkit {

// A router holding only "/", bound to the greeting handler.
const http::Router& greetingRouter();

// A version 1.1 GET whose header block is exactly `size` bytes, blank line
// included (at least 40), filled by one field.
std::string blockOfSize(std::size_t size);
// A version 1.1 GET for "/" with a Host and the field line `line`.
std::string withField(std::string_view line);

// `bytes` C-escaped: CR, LF, HT, quotes, backslashes and bytes outside
// printable ASCII written as escapes.
std::string escaped(std::string_view bytes);

}  // namespace testkit
