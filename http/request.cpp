// SPDX-License-Identifier: MIT
// The parsed request's field look-ups: the field lines read where they lie
// in the header block.
#include <algorithm>

#include "http/detail/ascii.hpp"
#include "http/http.hpp"

namespace http {

using ascii::equalsIgnoreCase;

// Splits the line at the front of `rest_` without consuming it. With no LF left, an empty `rest_`
// and zero `lineLength_` mark the end.
void FieldLines::iterator::read() {
    const std::size_t lf = rest_.find('\n');
    if (rest_.empty() || lf == std::string_view::npos) {
        rest_ = {};
        lineLength_ = 0;
        return;
    }
    // Counts the LF and any CR: "Host: a\r\n" gives 9, though `line` shrinks to 7 bytes.
    lineLength_ = lf + 1;
    std::string_view line = rest_.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    field_.name = line.substr(0, colon);
    field_.value = ascii::trim(line.substr(colon + 1));
}

// The first match wins. A missing field and an empty one both give an empty view; `hasHeader`
// tells them apart.
std::string_view Request::header(std::string_view name) const {
    for (const HeaderField& h : headers) {
        if (equalsIgnoreCase(h.name, name)) return h.value;
    }
    return {};
}

bool Request::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const HeaderField& h) { return equalsIgnoreCase(h.name, name); });
}

}  // namespace http
