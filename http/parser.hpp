// SPDX-License-Identifier: MIT
// The request parser: a header block in, a Request or a refusal out. It owns no
// bytes; the connection keeps the buffer and calls again when more arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/parse_result.hpp"

namespace http::parser {

// Parses the header block at the start of `buf`. `scanned` carries progress
// between calls on the same request (start it at 0): bytes before it hold no
// end of the block, so a slow client costs one look at each new byte. The
// request line is checked as soon as it is whole. On `complete`, `req`, `controls`
// and `scratch` (the decoded path) describe the request.
Result parse(std::string_view buf, std::size_t& scanned, Request& req, Controls& controls, std::string& scratch);

// The same parse without its quick read of the common request line, which must
// come to the same result: for the tests and the fuzzer that check it does.
Result parseWithoutQuickLine(std::string_view buf, std::size_t& scanned, Request& req, Controls& controls,
                             std::string& scratch);

}  // namespace http::parser
