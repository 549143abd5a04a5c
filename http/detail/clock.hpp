// SPDX-License-Identifier: MIT
// The loops' clock: milliseconds that only move forward.
#pragma once

#include <cstdint>

namespace http::detail {

std::int64_t monotonicMs();

}  // namespace http::detail
