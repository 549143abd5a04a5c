// SPDX-License-Identifier: MIT
// Output lines on standard output: each line in one write under a lock.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "http/http.hpp"
#include "http/line_write.hpp"

namespace http {
namespace {

pthread_mutex_t stdoutLock = PTHREAD_MUTEX_INITIALIZER;

// A pipe whose reader has gone ends the process the way the broken-pipe signal's
// default action does, even when that signal was ignored or blocked at start.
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
    // The result of printing is not examined, but for a reader that has gone.
    if (detail::writeLine(STDOUT_FILENO, stdoutLock, std::string_view(line, text.size() + 1)) == EPIPE) {
        dieOfBrokenPipe();
    }
}

}  // namespace http
