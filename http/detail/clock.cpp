// SPDX-License-Identifier: MIT
#include "http/detail/clock.hpp"

#include <time.h>

namespace http::detail {

std::int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace http::detail
