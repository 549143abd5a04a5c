// SPDX-License-Identifier: MIT
#include "requests.hpp"

#include <cctype>
#include <cstdio>

#include "answers.hpp"

namespace testkit {

// Supplies the tests with one shared router, ready-made GET header blocks and printable text for
// failure messages. The request makers append the closing blank line themselves, so callers pass
// only a size or a field line.
const http::Router& greetingRouter() {
    // Never destroyed: an engine may still route while the process exits.
    static const http::Router* routes = [] {
        auto* m = new http::Router;
        m->handle("/", sayHello);
        return m;
    }();
    return *routes;
}

std::string blockOfSize(std::size_t size) {
    // `head` is 33 bytes and the ending 4, so a size of 100 gives 63 fill bytes. Below 37 the
    // unsigned subtraction would wrap.
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    return head + std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
}

std::string withField(std::string_view line) {
    std::string out = "GET / HTTP/1.1\r\nHost: x\r\n";
    return out.append(line).append("\r\n\r\n");
}

std::string escaped(std::string_view bytes) {
    std::string out;
    bool afterHex = false;  // a hex escape would run on into a following hex digit
    for (unsigned char c : bytes) {
        // Reading the flag and clearing it here lets the `continue` branches leave it false.
        const bool wasHex = afterHex;
        afterHex = false;
        switch (c) {
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\t': out += "\\t"; continue;
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            default: break;
        }
        if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            afterHex = true;
            continue;
        }
        // Closes and reopens the literal: byte 01 then 'a' becomes \x01""a, not \x01a.
        if (wasHex && std::isxdigit(c)) out += "\"\"";
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace testkit
