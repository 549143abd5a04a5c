// Servers for the socket tests: the library with a router that binds "/" to
// the greeting handler, serving on an ephemeral port for the rest of the process.
#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"
#include "raw_client.hpp"

namespace libtest {

// The greeting handler, as the server binary binds it to "/".
void sayHello(http::ResponseWriter& w, const http::Request& r);

// 127.0.0.1 on an ephemeral port, one event loop per CPU as in production.
int loopbackPort();
// 127.0.0.1 on an ephemeral port with a single event loop: every connection
// shares it, so anything that stalled the loop would stall them all.
int singleLoopPort();
// The wildcard address (":0"): IPv6 with IPv4 mapped in, or IPv4 alone.
int wildcardPort();
// The listening socket behind wildcardPort().
int wildcardListenerFd();

socktest::RawClient connectLoopback(int port);

// The greeting as the library completes it, Date masked. `version` is "1.1"
// or "1.0"; `connection`, when not empty, is the value of a Connection header.
std::string greeting(std::string_view version = "1.1", std::string_view connection = "");

}  // namespace libtest
