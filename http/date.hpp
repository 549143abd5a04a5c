// The Date header value, formatted once a second rather than once a response.
#pragma once

#include <ctime>
#include <string_view>

namespace http::detail {

class DateCache {
public:
    // The current time as an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    std::string_view now();

    static constexpr std::size_t length = 29;
    // Formats `t` into `out` (29 bytes).
    static void format(std::time_t t, char* out);

private:
    std::time_t second_ = -1;
    char text_[length] = {};
};

}  // namespace http::detail
