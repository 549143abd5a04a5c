// SPDX-License-Identifier: MIT
// What the tests expect of the greeting server, byte for byte: the handler the
// program binds to "/", the answers it and the library send, and the Date mask
// that makes a fresh answer comparable with them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace testkit {

// The greeting handler, written as the program's main.cpp writes it.
void sayHello(http::ResponseWriter& w, const http::Request& r);

// The body the greeting handler writes.
inline constexpr std::string_view greetingBody = "Hello World!";

// The status line and header block of the greeting, Date masked: `version` is
// "1.1" or "1.0"; `connection`, when not empty, is the value of a Connection
// header ("close", "keep-alive"). The answer to HEAD is this alone.
std::string greetingHead(std::string_view version = "1.1", std::string_view connection = "");
// The whole greeting: greetingHead and the body.
std::string greeting(std::string_view version = "1.1", std::string_view connection = "");

// The one fixed form of a refusal before routing ("400 Bad Request", "400 Bad
// Request: missing required Host header", "431 Request Header Fields Too
// Large", "501 Not Implemented" with the body "Unsupported transfer
// encoding"): no Date, the connection closed, and a body that is the status
// line's text unless `body` names another.
std::string refusal(std::string_view statusText, std::string_view body);
std::string refusal(std::string_view statusText);

// The answer to OPTIONS *, Date masked: no body; `connection` as for the greeting.
std::string optionsStar(std::string_view version = "1.1", std::string_view connection = "");
// An empty answer that ends the connection, its Connection header first, Date
// masked: the 400 for "*" with another method, the 417 for an unknown
// expectation ("417 Expectation Failed").
std::string closingEmpty(std::string_view statusText, std::string_view version = "1.1");

// Replaces the value of every "\r\nDate: " line that is a well-formed
// IMF-fixdate ("Mon, 21 Dec 2026 10:01:42 GMT") with "<date>". A Date value of
// any other shape is left alone, so the comparison that follows fails on it.
std::string maskDate(std::string_view response);

// The size on the wire of a response whose Date values were masked: each
// "<date>" stands for 29 bytes.
std::size_t wireSize(std::string_view masked);

}  // namespace testkit
