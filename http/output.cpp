// Output lines on standard output, and the process's signal dispositions.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/http.hpp"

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

// Runs before main: there is no signal handling of our own. Termination always
// ends the process; interrupt and hang-up keep an "ignored" inherited from the
// parent. None of the three may stay blocked. Sockets never raise SIGPIPE
// because every send passes MSG_NOSIGNAL.
struct SignalDispositions {
    SignalDispositions() {
        signal(SIGTERM, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
} const signalDispositions;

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
    const std::size_t size = text.size() + 1;

    pthread_mutex_lock(&stdoutLock);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(STDOUT_FILENO, line + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) dieOfBrokenPipe();
        if (n <= 0) break;  // the result of printing is not examined
        done += static_cast<std::size_t>(n);
    }
    pthread_mutex_unlock(&stdoutLock);
}

}  // namespace http
