// SPDX-License-Identifier: MIT
#include "in_process_server.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "answers.hpp"
#include "http/http.hpp"

namespace testkit {

int startServer(const ServerSettings& settings) {
    // Both outlive serving, which lasts as long as the process.
    auto* routes = new http::Router;
    routes->handle("/", sayHello);
    auto* server = new http::Server{.addr = settings.addr, .router = routes, .clientMemory = settings.clientMemory};
    // Listening happens on the caller's thread, so the port is known before this function returns
    // and a client can connect even if serve has not begun yet.
    if (http::Error err = server->listen()) {
        std::fprintf(stderr, "cannot listen on %s: %s\n", settings.addr.c_str(), err.text().c_str());
        std::abort();
    }
    // singleLoop is copied because settings is a reference, often to a temporary that is gone by
    // the time the detached thread runs.
    std::thread([server, singleLoop = settings.singleLoop] {
        if (singleLoop) {
            // One CPU in the affinity mask: serve starts one loop, which inherits it.
            cpu_set_t one;
            CPU_ZERO(&one);
            int cpu = sched_getcpu();
            // sched_getcpu returns -1 on failure, and CPU 0 is used then.
            CPU_SET(cpu < 0 ? 0 : cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        }
        http::Error err = server->serve();
        std::fprintf(stderr, "serving ended: %s\n", err.text().c_str());
        std::abort();
    }).detach();
    return server->port();
}

int loopbackPort() {
    // A local static is initialised once even when several threads call at the same time, so later
    // calls get the same server's port.
    static const int port = startServer({});
    return port;
}

int singleLoopPort() {
    static const int port = startServer({.singleLoop = true});
    return port;
}

int wildcardPort() {
    static const int port = startServer({.addr = ":0"});
    return port;
}

}  // namespace testkit
