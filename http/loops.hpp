// SPDX-License-Identifier: MIT
// Serving an open listener: how many event loops, and starting them.
#pragma once

#include <cstddef>

#include "http/http.hpp"
#include "http/listener.hpp"

namespace http::detail {

// Serves `listener` with `routes` on one event loop per CPU the process may run
// on, clients holding at most `clientMemory` bytes in all (0: the
// default budget). Raises the soft descriptor limit to the hard one first.
// Returns only when accepting fails for good, after closing the listener.
Error serve(Listener& listener, const Router& routes, std::size_t clientMemory = 0);

}  // namespace http::detail
