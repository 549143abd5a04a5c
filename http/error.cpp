// SPDX-License-Identifier: MIT
#include <cctype>
#include <cstring>

#include "http/http.hpp"

namespace http {

Error Error::fromErrno(std::string_view call, int number) {
    char buf[128];
    // The GNU strerror_r returns a pointer that may or may not be buf.
    std::string description = strerror_r(number, buf, sizeof buf);
    if (!description.empty()) {
        // The cast matters: tolower is undefined for negative char values other than EOF.
        description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
    }
    std::string text;
    text.reserve(call.size() + 2 + description.size());
    text.append(call).append(": ").append(description);
    return Error(std::move(text), number);
}

Error Error::op(std::string_view op, std::string_view address, const Error& cause) {
    std::string text;
    text.append(op).append(" tcp ").append(address).append(": ").append(cause.text());
    // Keeps the cause's number, so wrapping an error doesn't lose its errno.
    return Error(std::move(text), cause.number());
}

}  // namespace http
