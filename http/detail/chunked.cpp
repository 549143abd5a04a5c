// SPDX-License-Identifier: MIT
#include "http/detail/chunked.hpp"

#include <algorithm>

#include "http/detail/ascii.hpp"
#include "http/detail/parse_result.hpp"

namespace http::parser {

// One step per grammar rule of RFC 9112, 7.1. Every line must end in CRLF: a
// front end that reads a bare-LF line on to the next CRLF would take the
// following bytes for body while we parse them as a request (RFC 9112, 2.2
// allows a bare LF only in the start line and the fields).
std::size_t ChunkedDecoder::feed(std::string_view in) {
    // No sane client sends a longer size or trailer line.
    constexpr std::uint32_t maxLine = 4096;
    std::size_t i = 0;
    auto fail = [this, &i]() {
        state_ = State::malformed;
        return i;
    };
    while (i < in.size() && state_ == State::ok) {
        auto c = static_cast<unsigned char>(in[i]);
        switch (step_) {
            case Step::data: {
                std::uint64_t take = std::min<std::uint64_t>(left_, in.size() - i);
                left_ -= take;
                decoded_ += take;
                i += take;
                if (left_ == 0) step_ = Step::dataCr;
                continue;
            }
            case Step::size: {
                const int v = ascii::hexValue(c);
                if (v >= 0) {
                    if (++digits_ > 16) return fail();  // the size would overflow
                    left_ = left_ << 4 | static_cast<std::uint64_t>(v);
                    break;
                }
                if (digits_ == 0) return fail();
                if (ascii::isSpace(static_cast<char>(c))) {
                    step_ = Step::sizeSpace;
                } else if (c == ';') {
                    step_ = Step::extension;
                } else if (c == '\r') {
                    step_ = Step::sizeLf;
                } else {
                    return fail();
                }
                break;
            }
            case Step::sizeSpace:
                if (c == ';') {
                    step_ = Step::extension;
                } else if (c == '\r') {
                    step_ = Step::sizeLf;
                } else if (!ascii::isSpace(static_cast<char>(c))) {
                    return fail();
                }
                break;
            case Step::extension:
                if (c == '\r') {
                    step_ = Step::sizeLf;
                } else if (!ascii::isFieldValue(c)) {
                    return fail();
                }
                break;
            case Step::sizeLf:
                if (c != '\n') return fail();
                step_ = left_ == 0 ? Step::trailerStart : Step::data;
                lineBytes_ = 0;
                break;
            case Step::dataCr:
                if (c != '\r') return fail();
                step_ = Step::dataLf;
                break;
            case Step::dataLf:
                if (c != '\n') return fail();
                step_ = Step::size;
                digits_ = 0;
                lineBytes_ = 0;
                break;
            case Step::trailerStart:
                if (c == '\r') {
                    step_ = Step::endLf;
                } else if (!ascii::isToken(c)) {
                    return fail();
                } else {
                    step_ = Step::trailer;
                    sawColon_ = false;
                }
                break;
            case Step::trailer:
                if (c == ':') {
                    sawColon_ = true;
                } else if (c == '\r') {
                    if (!sawColon_) return fail();
                    step_ = Step::trailerLf;
                } else if (sawColon_ ? !ascii::isFieldValue(c) : !ascii::isToken(c)) {
                    return fail();
                }
                break;
            case Step::trailerLf:
                if (c != '\n') return fail();
                step_ = Step::trailerStart;
                lineBytes_ = 0;
                break;
            case Step::endLf:
                if (c != '\n') return fail();
                state_ = State::done;
                break;
        }
        ++i;
        if (++lineBytes_ > maxLine) return fail();
        if (step_ >= Step::trailerStart && ++trailerBytes_ > maxHeaderBytes) return fail();
    }
    return i;
}

}  // namespace http::parser
