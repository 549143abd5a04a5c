// SPDX-License-Identifier: MIT
// Signal dispositions, set before main; there are no handlers of our own.
// SIGTERM always ends the process; SIGINT and SIGHUP keep an inherited
// "ignored"; none stays blocked. Sends use MSG_NOSIGNAL, so no SIGPIPE.
#include <pthread.h>
#include <signal.h>

namespace http {
namespace {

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
}  // namespace http
