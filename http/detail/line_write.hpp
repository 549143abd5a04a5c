// SPDX-License-Identifier: MIT
// One line in one write under a lock, so lines written at once never mix.
#pragma once

#include <pthread.h>

#include <string_view>

namespace http::detail {

// Retries interrupted and short writes. Returns 0 or the failing errno.
int writeLine(int fd, pthread_mutex_t& lock, std::string_view line);

}  // namespace http::detail
