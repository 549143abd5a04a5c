// Reads a request body by its framing, Content-Length or chunked (RFC 9112,
// 6.3), and throws its bytes away: the handler doesn't read bodies. The body
// phase and the drain phase both read through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/chunked.hpp"

namespace http::detail {

class BodyReader {
public:
    enum class State : std::uint8_t { more, done, malformed };

    // A body of `length` bytes, or a chunked one.
    void start(bool chunked, std::uint64_t length) {
        chunked_ = chunked;
        left_ = chunked ? 0 : length;
        read_ = 0;
        decoder_.reset();
    }

    // Consumes what `in` holds of the body; returns the bytes consumed.
    std::size_t feed(std::string_view in) {
        if (chunked_) {
            const std::size_t used = decoder_.feed(in);
            read_ = decoder_.decoded();
            return used;
        }
        const std::size_t used = in.size() < left_ ? in.size() : static_cast<std::size_t>(left_);
        left_ -= used;
        read_ += used;
        return used;
    }

    State state() const {
        if (!chunked_) return left_ == 0 ? State::done : State::more;
        switch (decoder_.state()) {
            case parser::ChunkedDecoder::State::ok: return State::more;
            case parser::ChunkedDecoder::State::done: return State::done;
            case parser::ChunkedDecoder::State::malformed: return State::malformed;
        }
        return State::malformed;
    }
    bool chunked() const { return chunked_; }
    // The Content-Length bytes still to come; 0 for a chunked body.
    std::uint64_t declaredLeft() const { return left_; }
    // Body data read so far, without the chunked framing.
    std::uint64_t read() const { return read_; }

private:
    bool chunked_ = false;
    std::uint64_t left_ = 0;
    std::uint64_t read_ = 0;
    parser::ChunkedDecoder decoder_;
};

}  // namespace http::detail
