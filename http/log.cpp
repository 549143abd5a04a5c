/*
 * Formats the whole stamped line in memory, then writes it to standard error under one
 * process-wide lock, so threads' lines don't mix.
 */
#include "http/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace http::log {
namespace {
pthread_mutex_t stderrLock = PTHREAD_MUTEX_INITIALIZER;
}

void line(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // With a four-digit year n is 20, trailing space included.
    int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out;
    out.reserve(static_cast<std::size_t>(n) + text.size() + 1);
    out.append(stamp, static_cast<std::size_t>(n)).append(text).push_back('\n');

    pthread_mutex_lock(&stderrLock);
    std::size_t done = 0;
    // A short write resumes at done with the lock still held, keeping the line's pieces together.
    while (done < out.size()) {
        ssize_t w = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // Any other failure drops the rest of the line, and the caller isn't told.
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    pthread_mutex_unlock(&stderrLock);
}

}  // namespace http::log
