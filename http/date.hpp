// SPDX-License-Identifier: MIT
// The Date header value, formatted once a second rather than once a response,
// and the clock read once a turn of a connection: the answers of one turn go
// out together, within a moment.
#pragma once

#include <ctime>
#include <string_view>

namespace http::detail {

class DateCache {
public:
    // Reads the clock.
    void refresh();
    // Dates what follows as of the second `t`.
    void setTime(std::time_t t) {
        if (t == second_) return;
        second_ = t;
        format(t, text_);
    }
    // The time at the last refresh as an IMF-fixdate: "Sun, 06 Nov 1994
    // 08:49:37 GMT"; before any, the time now.
    std::string_view now() {
        if (second_ < 0) refresh();
        return {text_, length};
    }

    // The second now() says, once it has been called.
    std::time_t second() const { return second_; }

    static constexpr std::size_t length = 29;
    // Formats `t` into `out` (29 bytes).
    static void format(std::time_t t, char* out);

private:
    std::time_t second_ = -1;
    char text_[length] = {};
};

}  // namespace http::detail
