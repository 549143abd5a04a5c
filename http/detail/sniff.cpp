// SPDX-License-Identifier: MIT
#include "http/detail/sniff.hpp"

#include <array>
#include <cstring>

#include "http/detail/ascii.hpp"
#include "http/detail/texts.hpp"

namespace http::detail {

// Picks one of four media types from the start of a body: an HTML tag after leading whitespace,
// then an XML declaration, then a control byte that marks binary data, and plain text otherwise,
// which is also the result for an empty body.
std::string_view sniffContentType(std::string_view data) {
    data = data.substr(0, 512);
    std::size_t i = 0;
    while (i < data.size() && std::strchr("\t\n\x0c\r ", data[i]) != nullptr && data[i] != '\0') ++i;
    static constexpr std::array<std::string_view, 17> html = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    std::string_view rest = data.substr(i);
    for (std::string_view sig : rest.starts_with('<') ? html : std::array<std::string_view, 17>{}) {
        if (sig.empty() || rest.size() <= sig.size()) continue;
        if (!ascii::equalsIgnoreCase(rest.substr(0, sig.size()), sig)) continue;
        // The tag name must end here: "<br>" is HTML, while "<br/>" matches no signature and goes
        // on to the later checks.
        char after = rest[sig.size()];
        if (after == ' ' || after == '>') return texts::textHtml;
    }
    if (rest.starts_with("<?xml")) return texts::textXml;
    // Tab, line feed, form feed, carriage return and escape (0x1b) pass as text.
    for (unsigned char c : data) {
        if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
            return texts::octetStream;
        }
    }
    return texts::textPlain;
}

}  // namespace http::detail
