// SPDX-License-Identifier: MIT
// Time-stamped lines on standard error.
#pragma once

#include <string_view>

namespace http::log {

// "YYYY/MM/DD HH:MM:SS " (local time) + text, in one write.
void line(std::string_view text);

}  // namespace http::log
