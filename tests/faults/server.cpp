/*
 * Starts one greeting server on a detached thread the first time its port is asked for, and
 * returns the same port from then on. A failure to open the listener, or an end to serving, aborts
 * the process.
 */
#include "server.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "http/event_loop.hpp"
#include "http/http.hpp"
#include "http/listener.hpp"

namespace faults {
namespace {

void sayHello(http::ResponseWriter& w, const http::Request&) {
    if (auto result = http::fprintf(w, "Hello World!"); result.err) http::println(result.err.text());
}

}  // namespace

int serverPort() {
    // Initialising a local static is thread-safe, so callers that arrive together wait for one
    // server instead of starting several.
    static int port = [] {
        // Both live as long as the loops that use them, that is, the process.
        auto* listener = new http::detail::Listener;
        auto* routes = new http::Router;
        routes->handle("/", sayHello);
        // Port 0 lets the system pick a free one; opening before the thread starts means port()
        // can be read below.
        if (http::Error err = listener->open("127.0.0.1:0")) {
            std::fprintf(stderr, "%s\n", err.text().c_str());
            std::abort();
        }
        std::thread([listener, routes] {
            http::Error err = http::detail::serve(*listener, *routes);
            std::fprintf(stderr, "serving ended: %s\n", err.text().c_str());
            std::abort();
        }).detach();
        return listener->port();
    }();
    return port;
}

}  // namespace faults
