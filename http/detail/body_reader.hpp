// SPDX-License-Identifier: MIT
// Reads a request body by its framing (RFC 9112, 6.3) and discards it:
// handlers don't read bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/detail/chunked.hpp"

namespace http::detail {

class BodyReader {
public:
    enum class State : std::uint8_t { more, done, malformed };

    void start(bool chunked, std::uint64_t length) {
        chunked_ = chunked;
        // Both framings are trivially destructible, so no destructor call is needed.
        if (chunked) {
            std::construct_at(&framing_.decoder);
        } else {
            std::construct_at(&framing_.length, Length{length, 0});
        }
    }

    std::size_t feed(std::string_view in) {
        if (chunked_) return framing_.decoder.feed(in);
        Length& l = framing_.length;
        const std::size_t used = in.size() < l.left ? in.size() : static_cast<std::size_t>(l.left);
        l.left -= used;
        l.read += used;
        return used;
    }

    State state() const {
        if (!chunked_) return framing_.length.left == 0 ? State::done : State::more;
        switch (framing_.decoder.state()) {
            case parser::ChunkedDecoder::State::ok: return State::more;
            case parser::ChunkedDecoder::State::done: return State::done;
            case parser::ChunkedDecoder::State::malformed: return State::malformed;
        }
        return State::malformed;
    }
    // 0 for a chunked body.
    std::uint64_t declaredLeft() const { return chunked_ ? 0 : framing_.length.left; }
    // Without the chunked framing.
    std::uint64_t read() const { return chunked_ ? framing_.decoder.decoded() : framing_.length.read; }

private:
    struct Length {
        std::uint64_t left;
        std::uint64_t read;
    };
    // A union: every idle connection keeps a reader, so it must be small.
    union Framing {
        Framing() : length{0, 0} {}
        Length length;
        parser::ChunkedDecoder decoder;
    };
    bool chunked_ = false;
    Framing framing_;
};

}  // namespace http::detail
