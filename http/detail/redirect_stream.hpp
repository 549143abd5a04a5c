// SPDX-License-Identifier: MIT
// A 301 too long to make in one turn (a megabyte of target may escape to six
// of answer), made a piece at a time as the socket takes it, so it never lies
// whole in memory and can't hold the loop. Its bytes are a whole 301's.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/detail/output_buffer.hpp"
#include "http/detail/url.hpp"
#include "http/http.hpp"

namespace http::detail {

class RedirectStream {
public:
    static constexpr std::size_t pieceBytes = 64 * 1024;
    static constexpr std::size_t turnBytes = 4 * pieceBytes;

    // At most what the stream for `r` holds, with two pieces of output.
    static std::size_t holdsFor(const Request& r);

    // The redirect of `r` to its clean path; `anchor`: the body is sent.
    RedirectStream(const Request& r, bool anchor);
    RedirectStream(const RedirectStream&) = delete;
    RedirectStream& operator=(const RedirectStream&) = delete;

    // A body that fits the writer's buffer gets its length: made whole.
    bool worthStreaming() const { return !anchor_ || bodySize_ > ResponseWriter::bufferSize; }
    bool anchor() const { return anchor_; }
    // Takes over the head made at out[headAt, end) with an empty Location:
    // the value goes between what `out` keeps and the rest.
    void takeHead(OutputBuffer& out, std::size_t headAt, bool chunked);
    // Appends up to `max` bytes more; true once the answer is whole.
    bool produce(OutputBuffer& out, std::size_t max);
    std::size_t holds() const;

private:
    struct Piece {
        std::string_view text;
        url::Escape how = url::Escape::none;
    };
    void add(std::string_view text, url::Escape how) { pieces_[count_++] = Piece{text, how}; }

    std::string prefix_;  // an absolute target's scheme, lowered, and authority
    std::string path_;    // clean
    std::string query_;
    bool hasQuery_ = false;
    bool anchor_ = false;
    std::size_t bodySize_ = 0;
    std::string headRest_;  // the head after the Location's value
    std::string chunkLine_;
    std::array<Piece, 14> pieces_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;  // the first piece not made whole
};

}  // namespace http::detail
