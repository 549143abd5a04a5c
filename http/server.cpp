#include "http/http.hpp"
#include "http/listener.hpp"
#include "http/serve.hpp"

namespace http {

Error Server::listen() {
    if (listener != nullptr) return Error::op("listen", addr, Error("already listening"));
    auto* opened = new detail::Listener;  // lives as long as the loops that use it
    if (Error err = opened->open(addr)) {
        delete opened;
        return err;
    }
    listener = opened;
    return {};
}

int Server::port() const { return listener != nullptr ? listener->port() : 0; }

Error Server::serve() {
    if (listener == nullptr) return Error::op("serve", addr, Error("not listening"));
    return detail::serve(*listener, router != nullptr ? *router : defaultRouter(), clientMemory);
}

Error Server::listenAndServe() {
    if (Error err = listen()) return err;
    return serve();
}

}  // namespace http
