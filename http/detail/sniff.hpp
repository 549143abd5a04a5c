// SPDX-License-Identifier: MIT
// The Content-Type for a body whose handler set none.
#pragma once

#include <string_view>

namespace http::detail {

// From the first 512 bytes.
std::string_view sniffContentType(std::string_view data);

}  // namespace http::detail
