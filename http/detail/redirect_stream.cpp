// SPDX-License-Identifier: MIT
#include "http/detail/redirect_stream.hpp"

#include <charconv>

#include "http/detail/texts.hpp"

namespace http::detail {

// Worked out from the raw request alone, so the figure is known before any string is built.
std::size_t RedirectStream::holdsFor(const Request& r) {
    constexpr std::size_t head = 2048;
    return sizeof(RedirectStream) + r.scheme.size() + 3 + r.authority.size() + r.path.size() + 1 + r.rawQuery.size() +
           head + 2 * pieceBytes;
}

RedirectStream::RedirectStream(const Request& r, bool anchor) : hasQuery_(r.hasQuery), anchor_(anchor) {
    url::appendOrigin(prefix_, r.scheme, r.authority);
    path_ = url::clean(r.path);
    if (hasQuery_) query_.assign(r.rawQuery);
    // Counted without making the body. It must match the anchor pieces takeHead() queues, as it
    // becomes the chunk's size; the 1 added below is the "?".
    bodySize_ = texts::redirectAnchorStart.size() + url::escapedSize(url::Escape::html, prefix_) +
                url::escapedSize(url::Escape::pathThenHtml, path_) + texts::redirectAnchorEnd.size();
    if (hasQuery_) bodySize_ += 1 + url::escapedSize(url::Escape::html, query_);
}

void RedirectStream::takeHead(OutputBuffer& out, std::size_t headAt, bool chunked) {
    // The Location is the one field written here: every other rule of the
    // head stays the serializer's.
    constexpr std::string_view empty = "\r\nLocation: \r\n";
    // Searched from headAt, so an earlier answer still in the buffer can't match. Without a match
    // nothing is queued, and produce() reports the end at once.
    const std::size_t at = out.view().substr(headAt).find(empty);
    if (at == std::string_view::npos) return;
    const std::size_t valueAt = headAt + at + empty.size() - 2;
    // Copied before the truncate cuts it off; it starts with the CRLF that ends the Location line.
    headRest_.assign(out.view().substr(valueAt));
    out.truncate(valueAt);

    using url::Escape;
    // As the Location made whole: the path escaped, then bytes of 0x80 and up.
    add(prefix_, Escape::nonAscii);
    // Pieces are views into this object's strings, which must stay unchanged from here on. At most
    // 13 of the 14 slots fill, and add() doesn't check.
    add(path_, Escape::path);
    if (hasQuery_) {
        add("?", Escape::none);
        add(query_, Escape::nonAscii);
    }
    add(headRest_, Escape::none);
    if (!anchor_) return;
    if (chunked) {
        char digits[24];
        // The whole body is one chunk, its size in hex: 70000 bytes give "11170".
        const auto end = std::to_chars(digits, digits + sizeof digits, bodySize_, 16).ptr;
        chunkLine_.assign(digits, end).append("\r\n");
        add(chunkLine_, Escape::none);
    }
    // The anchor HTML-escapes the Location before its bytes of 0x80 and up are.
    add(texts::redirectAnchorStart, Escape::none);
    add(prefix_, Escape::html);
    add(path_, Escape::pathThenHtml);
    if (hasQuery_) {
        add("?", Escape::none);
        add(query_, Escape::html);
    }
    add(texts::redirectAnchorEnd, Escape::none);
    // Ends that chunk, then sends the last chunk of size zero with no trailers.
    if (chunked) add("\r\n0\r\n\r\n", Escape::none);
}

bool RedirectStream::produce(OutputBuffer& out, std::size_t max) {
    char* to = out.spare(max);
    std::size_t made = 0;
    while (next_ < count_) {
        Piece& p = pieces_[next_];
        const url::Escaped e = url::escapeInto(p.how, p.text, to + made, max - made);
        made += e.written;
        p.text.remove_prefix(e.read);
        // What is left of a piece stays in its slot, so the next call resumes at that byte. An
        // empty query passes straight through.
        if (!p.text.empty()) break;
        ++next_;
    }
    out.commit(made);
    return next_ == count_;
}

// Capacities, not sizes, as that is what the strings occupy; pending output isn't included, unlike
// in holdsFor().
std::size_t RedirectStream::holds() const {
    return sizeof(RedirectStream) + prefix_.capacity() + path_.capacity() + query_.capacity() + headRest_.capacity();
}

}  // namespace http::detail
