/*
 * Runs the library inside the test process for the socket tests and spells out the greeting they
 * compare against. The first call to a port function opens a listener, hands it with a router to a
 * detached thread that serves on it, and keeps the port and descriptor in a function-local static,
 * so later calls reach the same server. Each of the three servers has its own router and listener.
 */
#include "test_server.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "http/event_loop.hpp"
#include "http/http.hpp"
#include "http/listener.hpp"

namespace libtest {
namespace {

// The descriptor is borrowed: the listener, never freed here, goes on serving with it, so callers
// may inspect it but must not close it.
struct Served {
    int port;
    int listenerFd;
};

// Opens `addr` and serves on a detached thread; serving never ends while the
// tests run. A server that can't start ends the test process.
Served serveInBackground(const std::string& addr, bool singleLoop) {
    auto* routes = new http::Router;  // outlives every loop
    routes->handle("/", sayHello);
    auto* listener = new http::detail::Listener;
    if (http::Error err = listener->open(addr)) {
        std::fprintf(stderr, "cannot listen on %s: %s\n", addr.c_str(), err.text().c_str());
        std::abort();
    }
    // The pointers are captured by value, because this function returns while the thread is still
    // using them.
    std::thread([listener, routes, singleLoop] {
        if (singleLoop) {
            // One CPU in the affinity mask: serve starts one loop, which inherits it.
            cpu_set_t one;
            CPU_ZERO(&one);
            // sched_getcpu gives -1 on failure; CPU 0 then stands in, since a mask index can't be
            // negative.
            int cpu = sched_getcpu();
            CPU_SET(cpu < 0 ? 0 : cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        }
        http::Error err = http::detail::serve(*listener, *routes);
        std::fprintf(stderr, "serving ended: %s\n", err.text().c_str());
        std::abort();
    }).detach();
    return {listener->port(), listener->fd()};
}

}  // namespace

void sayHello(http::ResponseWriter& w, const http::Request&) {
    if (auto result = http::fprintf(w, "Hello World!"); result.err) {
        http::println(result.err.text());
    }
}

int loopbackPort() {
    static const Served served = serveInBackground("127.0.0.1:0", false);
    return served.port;
}

int singleLoopPort() {
    static const Served served = serveInBackground("127.0.0.1:0", true);
    return served.port;
}

const Served& wildcard() {
    static const Served served = serveInBackground(":0", false);
    return served;
}

int wildcardPort() { return wildcard().port; }

int wildcardListenerFd() { return wildcard().listenerFd; }

socktest::RawClient connectLoopback(int port) { return socktest::RawClient::connectTo(socktest::loopback4, port); }

std::string greeting(std::string_view version, std::string_view connection) {
    std::string s = "HTTP/";
    s += version;
    // 12 is the length of "Hello World!" and must change with it. The header order counts too, as
    // the comparison is byte for byte.
    s += " 200 OK\r\nDate: <date>\r\nContent-Length: 12\r\nContent-Type: text/plain; charset=utf-8\r\n";
    if (!connection.empty()) {
        s += "Connection: ";
        s += connection;
        s += "\r\n";
    }
    s += "\r\nHello World!";
    return s;
}

}  // namespace libtest
