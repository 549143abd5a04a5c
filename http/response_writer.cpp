// SPDX-License-Identifier: MIT
#include <cstring>
#include <string>

#include "http/detail/exchange.hpp"
#include "http/detail/texts.hpp"

namespace http {

void ResponseWriter::setStatus(int status) {
    if (answer_ != nullptr) static_cast<detail::Exchange*>(answer_)->statusFromHandler(status);
}

WriteResult ResponseWriter::writeMore(std::string_view bytes) {
    // With no answer attached there is no exchange to write to, so the caller gets 0 and an error.
    if (answer_ == nullptr) return {0, Error(std::string(detail::texts::responseFinished))};
    return static_cast<detail::Exchange*>(answer_)->writeMore(bytes);
}

// Collapses each %% and leaves a lone % alone: "50%% of %d" becomes "50% of %d".
WriteResult ResponseWriter::printPercent(ResponseWriter& w, std::string_view format) {
    std::size_t pct = format.find("%%");
    if (pct == std::string_view::npos) return w.write(format);
    std::string text(format.substr(0, pct + 1));
    for (std::size_t i = pct + 2; i < format.size(); ++i) {
        text.push_back(format[i]);
        // Skips the pair's second sign so it can't start another pair: "%%%%" gives two signs, not
        // three.
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') ++i;
    }
    return w.write(text);
}

}  // namespace http
