// SPDX-License-Identifier: MIT
#include <mutex>
#include <vector>

#include "http/detail/listener.hpp"
#include "http/detail/loops.hpp"
#include "http/detail/texts.hpp"
#include "http/http.hpp"

namespace http {
namespace {

// The sockets listen() opened, by record. Kept out of the record so that it
// stays a plain aggregate, with nothing of the library's inside it.
struct Opened {
    const Server* server;
    detail::Listener* listener;
};
std::mutex openedLock;
std::vector<Opened>& opened() {
    static auto* all = new std::vector<Opened>;  // never freed: loops outlive main
    return *all;
}

detail::Listener* listenerOf(const Server* server) {
    std::lock_guard<std::mutex> lock(openedLock);
    for (const Opened& o : opened()) {
        if (o.server == server) return o.listener;
    }
    return nullptr;
}

}  // namespace

Server::~Server() {
    std::lock_guard<std::mutex> lock(openedLock);
    std::erase_if(opened(), [this](const Opened& o) { return o.server == this; });
}

Error Server::listen() {
    if (listenerOf(this) != nullptr) {
        return Error::op(detail::texts::opListen, addr, Error(std::string(detail::texts::alreadyListening)));
    }
    auto* listener = new detail::Listener;  // lives as long as the loops that use it
    if (Error err = listener->open(addr)) {
        delete listener;
        return err;
    }
    std::lock_guard<std::mutex> lock(openedLock);
    opened().push_back({this, listener});
    return {};
}

int Server::port() const {
    const detail::Listener* listener = listenerOf(this);
    return listener != nullptr ? listener->port() : 0;
}

Error Server::serve() {
    detail::Listener* listener = listenerOf(this);
    if (listener == nullptr)
        return Error::op(detail::texts::opServe, addr, Error(std::string(detail::texts::notListening)));
    return detail::runLoops(*listener, router != nullptr ? *router : defaultRouter(), clientMemory);
}

Error Server::listenAndServe() {
    if (Error err = listen()) return err;
    return serve();
}

}  // namespace http
