// SPDX-License-Identifier: MIT
#include "http/detail/line_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace http::detail {

// Loops until the whole line is out, holding the lock across short writes. A write returning 0
// sets no errno, so it counts as EIO; on failure, bytes already written stay written.
int writeLine(int fd, pthread_mutex_t& lock, std::string_view line) {
    int failed = 0;
    pthread_mutex_lock(&lock);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    pthread_mutex_unlock(&lock);
    return failed;
}

}  // namespace http::detail
