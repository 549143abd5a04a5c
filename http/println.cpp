// SPDX-License-Identifier: MIT
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "http/detail/line_write.hpp"
#include "http/http.hpp"

namespace http {
namespace {

pthread_mutex_t stdoutLock = PTHREAD_MUTEX_INITIALIZER;

// A closed stdout ends the process as SIGPIPE's default would, even when the
// signal was ignored or blocked at start.
[[noreturn]] void dieOfBrokenPipe() {
    signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);  // not reached
}

}  // namespace

void println(std::string_view text) {
    char small[256];
    std::string large;
    char* line = small;
    if (text.size() + 1 > sizeof small) {
        large.resize(text.size() + 1);
        line = large.data();
    }
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    if (detail::writeLine(STDOUT_FILENO, stdoutLock, std::string_view(line, text.size() + 1)) == EPIPE) {
        dieOfBrokenPipe();
    }
}

}  // namespace http
