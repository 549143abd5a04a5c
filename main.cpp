// SPDX-License-Identifier: MIT
#include "http/http.hpp"

void sayHello(http::ResponseWriter& w, const http::Request&) {
    if (auto result = http::fprintf(w, "Hello World!"); result.err) {
        http::println(result.err.text());
    }
}

int main() {
    http::println("listening port 8080");
    http::handle("/", sayHello);
    http::Server server{.addr = ":8080"};
    // A failed bind comes back here as an error; main prints its text on standard output and still
    // ends with status 0.
    http::Error err = server.listenAndServe();
    http::println(err.text());
}
