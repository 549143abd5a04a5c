// SPDX-License-Identifier: MIT
// The request parser. It owns no bytes: the connection keeps the buffer and
// calls again when more arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/detail/parse_result.hpp"
#include "http/http.hpp"

namespace http::parser {

// `scanned` (0 at first) carries progress between calls on one request, so a
// slow client costs one look at each new byte. `scratch` holds a decoded path.
Result parse(std::string_view buf, std::size_t& scanned, Request& req, Controls& controls, std::string& scratch);

// Without the quick path for the common request line: for the tests and the
// fuzzer that check both give the same result.
Result parseWithoutQuickLine(std::string_view buf, std::size_t& scanned, Request& req, Controls& controls,
                             std::string& scratch);

}  // namespace http::parser
