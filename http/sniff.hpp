// SPDX-License-Identifier: MIT
// The Content-Type a response gets from its body's first bytes when the
// handler sets none.
#pragma once

#include <string_view>

namespace http::detail {

// Looks at the first 512 bytes: HTML, XML, binary or plain text.
std::string_view sniffContentType(std::string_view data);

}  // namespace http::detail
