// SPDX-License-Identifier: MIT
// The standard logger: time-stamped lines on standard error.
#pragma once

#include <string_view>

namespace http::log {

// Writes "YYYY/MM/DD HH:MM:SS " (local time), `text` and a line feed in one write.
void line(std::string_view text);

}  // namespace http::log
