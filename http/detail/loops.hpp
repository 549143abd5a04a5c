// SPDX-License-Identifier: MIT
// Serving an open listener: how many event loops, and starting them.
#pragma once

#include <cstddef>

#include "http/detail/listener.hpp"
#include "http/http.hpp"

namespace http::detail {

// One event loop per usable CPU; `clientMemory` 0 is the default budget.
// Returns only when accepting fails for good, after closing the listener.
Error runLoops(Listener& listener, const Router& routes, std::size_t clientMemory = 0);

}  // namespace http::detail
