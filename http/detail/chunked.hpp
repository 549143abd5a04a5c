// SPDX-License-Identifier: MIT
// The chunked transfer coding (RFC 9112, 7.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http::parser {

// Decodes incrementally and discards the data; sizes, extensions, CRLFs and
// trailers are checked.
class ChunkedDecoder {
public:
    enum class State : std::uint8_t { ok, done, malformed };

    // Returns the bytes consumed.
    std::size_t feed(std::string_view in);
    State state() const { return state_; }
    std::uint64_t decoded() const { return decoded_; }

private:
    enum class Step : std::uint8_t {
        size,
        sizeSpace,
        extension,
        sizeLf,
        data,
        dataCr,
        dataLf,
        trailerStart,
        trailer,
        trailerLf,
        endLf
    };
    Step step_ = Step::size;
    State state_ = State::ok;
    std::uint8_t digits_ = 0;
    bool sawColon_ = false;
    std::uint32_t lineBytes_ = 0;  // of the current size or trailer line
    std::uint32_t trailerBytes_ = 0;
    std::uint64_t left_ = 0;  // in this chunk
    std::uint64_t decoded_ = 0;
};

}  // namespace http::parser
