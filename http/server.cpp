// SPDX-License-Identifier: MIT
// The server record: listen, port, serve.
#include "http/http.hpp"
#include "http/listener.hpp"
#include "http/loops.hpp"
#include "http/texts.hpp"

namespace http {

struct Server::Listening {
    detail::Listener listener;
};

Error Server::listen() {
    if (listening != nullptr) return Error::op("listen", addr, Error(std::string(detail::texts::alreadyListening)));
    auto* opened = new Listening;  // lives as long as the loops that use it
    if (Error err = opened->listener.open(addr)) {
        delete opened;
        return err;
    }
    listening = opened;
    return {};
}

int Server::port() const { return listening != nullptr ? listening->listener.port() : 0; }

Error Server::serve() {
    if (listening == nullptr) return Error::op("serve", addr, Error(std::string(detail::texts::notListening)));
    return detail::serve(listening->listener, router != nullptr ? *router : defaultRouter(), clientMemory);
}

Error Server::listenAndServe() {
    if (Error err = listen()) return err;
    return serve();
}

}  // namespace http
