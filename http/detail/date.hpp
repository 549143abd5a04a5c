// SPDX-License-Identifier: MIT
// The Date value, formatted once a second rather than per response.
#pragma once

#include <ctime>
#include <string_view>

namespace http::detail {

class DateCache {
public:
    void refresh();
    void setTime(std::time_t t) {
        if (t == second_) return;
        second_ = t;
        format(t, text_);
    }
    // "Sun, 06 Nov 1994 08:49:37 GMT", as of the last refresh.
    std::string_view now() {
        if (second_ < 0) refresh();
        return {text_, length};
    }

    std::time_t second() const { return second_; }

    static constexpr std::size_t length = 29;
    static void format(std::time_t t, char* out);

private:
    std::time_t second_ = -1;
    char text_[length] = {};
};

}  // namespace http::detail
