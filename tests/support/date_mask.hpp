// Responses carry a fresh Date; tests compare everything else byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace socktest {

// Replaces the value of every "\r\nDate: " line that is a well-formed
// IMF-fixdate ("Mon, 21 Dec 2026 10:01:42 GMT") with "<date>". A Date value of
// any other shape is left alone, so the comparison that follows fails on it.
std::string maskDate(std::string_view response);

// The size on the wire of a response whose Date values were masked: each
// "<date>" stands for 29 bytes.
std::size_t wireSize(std::string_view masked);

}  // namespace socktest
