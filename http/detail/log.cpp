// SPDX-License-Identifier: MIT
#include "http/detail/log.hpp"

#include "http/detail/line_write.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace http::log {
namespace {
// Formats a local-time stamp, joins it with the text and a line feed in one string, and hands that
// string with this mutex to detail::writeLine for standard error.
pthread_mutex_t stderrLock = PTHREAD_MUTEX_INITIALIZER;
}

void line(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // Twenty characters with a four-digit year, so `stamp` has room; n leaves out the terminating
    // null.
    int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out;
    out.reserve(static_cast<std::size_t>(n) + text.size() + 1);
    out.append(stamp, static_cast<std::size_t>(n)).append(text).push_back('\n');

    detail::writeLine(STDERR_FILENO, stderrLock, out);
}

}  // namespace http::log
