// SPDX-License-Identifier: MIT
// The process's signal dispositions, set before main: there is no signal
// handling of our own. Termination always ends the process; interrupt and
// hang-up keep an "ignored" inherited from the parent. None of the three may
// stay blocked. Sockets never raise SIGPIPE because every send passes
// MSG_NOSIGNAL.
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
