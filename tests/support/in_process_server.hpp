// SPDX-License-Identifier: MIT
// The library serving the greeting in the test's own process, the way the
// program serves it on port 8080, but on an ephemeral port: an http::Server on
// a detached thread, started through its public calls alone (listen, port,
// serve). Servers run until the process ends; one that can't start, or whose
// serving ends, ends the process.
#pragma once

#include <cstddef>
#include <string>

namespace testkit {

struct ServerSettings {
    std::string addr = "127.0.0.1:0";
    // A single event loop: the serving thread is pinned to one CPU before it
    // serves, and the loop it starts inherits that.
    bool singleLoop = false;
    // http::Server::clientMemory: 0 is the library's default.
    std::size_t clientMemory = 0;
};

// Starts a server with "/" bound to the greeting handler; returns its port.
int startServer(const ServerSettings& settings);

// The servers most suites share, each started on first use.
// 127.0.0.1 on an ephemeral port, one event loop per CPU as in production.
int loopbackPort();
// 127.0.0.1 on an ephemeral port with a single event loop: every connection
// shares it, so anything that stalled the loop would stall them all.
int singleLoopPort();
// The wildcard address (":0"): IPv6 with IPv4 mapped in, or IPv4 alone.
int wildcardPort();

}  // namespace testkit
