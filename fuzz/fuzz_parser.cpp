// SPDX-License-Identifier: MIT
// The request parser and the chunked decoder on arbitrary bytes. Each input is
// parsed whole, whole without the quick read of the request line, in reads
// whose sizes come from the input itself, and (when short) one byte at a
// time; every way must reach the same result, and the
// framing it found must follow from the header fields it returned. Each call
// sees its bytes in an allocation of exactly their size, so any read past the
// end is reported.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "http/detail/ascii.hpp"
#include "http/detail/chunked.hpp"
#include "http/detail/parser.hpp"
#include "http/detail/texts.hpp"

namespace {

using http::parser::ChunkedDecoder;
using http::parser::Status;

// Doesn't return, so code after a failed check may rely on the condition that was tested. The
// message goes to stderr before the abort, which ends the whole process at the first broken rule.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// What one way of parsing produced. It owns its strings, because the views in a Request point into
// a buffer that parseInReads frees after each read. Fields keep their defaults unless the status
// calls for them: a refusal sets only status and refusal, and an input that runs out leaves the
// whole struct at its defaults.
struct Outcome {
    Status status = Status::needMore;
    http::parser::Refusal refusal{};
    std::size_t length = 0;
    std::string method, target, version, path, rawQuery, scheme, authority;
    int major = 0, minor = 0;
    bool hasQuery = false, chunked = false;
    std::int64_t contentLength = 0;
    std::vector<std::string> headers;
    bool close = false, keepAlive = false, preface = false, ambiguous = false;
    std::string expect;

    // Compares every member, so a new field takes part at once, but it detects nothing until
    // parseInReads fills it.
    bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o) {
    // Indexed by the numeric value of Status, so the order here has to follow that enum.
    static constexpr const char* names[] = {"complete", "needMore", "refused"};
    std::string s = names[static_cast<int>(o.status)];
    // Skips the nine characters of "HTTP/1.1 ", so the message starts at the status code.
    // parseInReads has already checked that the text begins that way.
    if (o.status == Status::refused) s += " " + std::string(http::detail::texts::refusal(o.refusal).substr(9, 40));
    if (o.status == Status::complete) s += " length " + std::to_string(o.length) + " target " + o.target;
    return s;
}

void differ(const char* what, const Outcome& a, const Outcome& b) {
    std::fprintf(stderr, "whole: %s\nother: %s\n", describe(a).c_str(), describe(b).c_str());
    fail(what);
}

// Strips spaces and tabs only. A value made of nothing else becomes empty, which is how
// checkFraming notices a blank Content-Length.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The framing rules, worked out again from the fields the parser returned: an
// empty Content-Length is never accepted, and the request counts as ambiguous
// exactly when it carries Transfer-Encoding on version 1.0, beside a
// Content-Length, or with a coding list other than one "chunked".
void checkFraming(const http::Request& req, const http::parser::Controls& controls) {
    bool sawLength = false, sawCoding = false;
    // Both counts run over all Transfer-Encoding fields together, so two fields of "chunked" each
    // count as two codings, just like one field with "chunked, chunked".
    int codings = 0, chunked = 0;
    for (const auto& h : req.headers) {
        if (http::ascii::equalsIgnoreCase(h.name, "Content-Length")) {
            sawLength = true;
            if (trimmed(h.value).empty()) fail("an empty Content-Length was accepted");
        } else if (http::ascii::equalsIgnoreCase(h.name, "Transfer-Encoding")) {
            sawCoding = true;
            std::string_view list = h.value;
            // Empty list items count as codings too: "chunked," gives codings 2 and chunked 1,
            // hence ambiguous. Without a comma, substr takes the rest of the value and the loop
            // ends after that item.
            for (;;) {
                std::size_t comma = list.find(',');
                ++codings;
                if (http::ascii::equalsIgnoreCase(trimmed(list.substr(0, comma)), "chunked")) ++chunked;
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        }
    }
    const bool v11 = req.versionAtLeast(1, 1);
    const bool ambiguous = sawCoding && (!v11 || sawLength || codings != 1 || chunked != 1);
    // Compared for equality, so flagging a plain request fails just as missing an ambiguous one
    // does.
    if (controls.ambiguousFraming != ambiguous) fail("ambiguous framing misjudged");
    if (sawCoding && !ambiguous && !req.chunked) fail("one chunked coding that doesn't frame the body");
}

// An empty view passes wherever it points, since an absent field needs no place in the buffer.
bool inside(std::string_view view, const char* data, std::size_t size) {
    return view.empty() || (view.data() >= data && view.data() + view.size() <= data + size);
}

// Parses `in` as the engine does: the buffer grows by each read and parse is
// called again with the progress it kept.
Outcome parseInReads(std::string_view in, const std::vector<std::size_t>& sizes,
                     decltype(&http::parser::parse) parse = http::parser::parse) {
    // These live across the reads, since parse resumes from them. The bytes don't stay put: each
    // read makes a new copy at another address, so only offsets such as scanned stay valid from
    // call to call, not pointers into the buffer.
    http::Request req;
    http::parser::Controls controls;
    std::string scratch;
    std::size_t scanned = 0, have = 0, k = 0;
    Outcome o;
    while (have < in.size()) {
        // No sizes means one read of everything; otherwise the last size repeats. For 10 bytes and
        // sizes {4, 3}, have goes 4, 7, 10. The last size must not be zero, or the loop would
        // never end.
        have = std::min(in.size(), have + (sizes.empty() ? in.size() : sizes[std::min(k++, sizes.size() - 1)]));
        std::unique_ptr<char[]> copy(new char[have]);
        std::memcpy(copy.get(), in.data(), have);
        std::string_view buf(copy.get(), have);
        auto r = parse(buf, scanned, req, controls, scratch);
        if (scanned > have) fail("progress beyond the bytes given");
        // If the input ends here, the default needMore outcome is returned; empty input gives the
        // same without calling parse.
        if (r.status == Status::needMore) continue;
        o.status = r.status;
        if (r.status == Status::refused) {
            o.refusal = r.refusal;
            std::string_view text = http::detail::texts::refusal(r.refusal);
            if (text.empty() || (!text.starts_with("HTTP/1.1 4") && !text.starts_with("HTTP/1.1 5"))) {
                fail("a refusal without its fixed text");
            }
            return o;
        }
        if (r.length == 0 || r.length > have) fail("a complete header block longer than the input");
        if (r.length > http::parser::maxHeaderBytes) fail("a complete header block over the limit");
        std::string_view block = buf.substr(0, r.length);
        if (!block.ends_with("\n\n") && !block.ends_with("\n\r\n"))
            fail("a header block that doesn't end in an empty line");
        for (std::string_view v : {req.method, req.target, req.version, req.rawQuery, req.scheme, req.authority}) {
            if (!inside(v, buf.data(), r.length)) fail("a request field outside the header block");
        }
        // Only the path may lie in scratch, so scratch has to stay untouched until the path is
        // copied below.
        if (!inside(req.path, buf.data(), r.length) && !inside(req.path, scratch.data(), scratch.size())) {
            fail("the path outside both the header block and the scratch");
        }
        for (const auto& h : req.headers) {
            if (!inside(h.name, buf.data(), r.length) || !inside(h.value, buf.data(), r.length)) {
                fail("a header outside the header block");
            }
            // Kept in the order received, duplicates included, so a lost, merged or reordered
            // field makes two outcomes differ.
            o.headers.emplace_back(std::string(h.name) + ":" + std::string(h.value));
        }
        if ((req.chunked && req.contentLength != 0) || req.contentLength < 0) fail("inconsistent body framing");
        checkFraming(req, controls);
        if (req.method.empty() || req.target.empty()) fail("a complete request without method or target");
        // Everything is copied out before returning, because the buffer behind the views is freed
        // on return.
        o.length = r.length;
        o.method = req.method;
        o.target = req.target;
        o.version = req.version;
        o.path = req.path;
        o.rawQuery = req.rawQuery;
        o.scheme = req.scheme;
        o.authority = req.authority;
        o.major = req.versionMajor;
        o.minor = req.versionMinor;
        o.hasQuery = req.hasQuery;
        o.chunked = req.chunked;
        o.contentLength = req.contentLength;
        o.close = controls.connectionClose;
        o.keepAlive = controls.connectionKeepAlive;
        o.preface = controls.preface;
        o.ambiguous = controls.ambiguousFraming;
        o.expect = controls.expect;
        return o;
    }
    return o;
}

// used counts encoded bytes and decoded only the data in them: "3\r\nabc\r\n0\r\n\r\n" is 13 bytes
// used for 3 decoded.
struct Decoded {
    ChunkedDecoder::State state = ChunkedDecoder::State::ok;
    std::size_t used = 0;
    std::uint64_t decoded = 0;
    bool operator==(const Decoded&) const = default;
};

Decoded decodeInReads(std::string_view in, const std::vector<std::size_t>& sizes) {
    ChunkedDecoder d;
    Decoded o;
    std::size_t k = 0;
    while (o.used < in.size() && d.state() == ChunkedDecoder::State::ok) {
        std::size_t n =
            std::min(in.size() - o.used, sizes.empty() ? in.size() : sizes[std::min(k++, sizes.size() - 1)]);
        // Holds just this read's bytes, not the whole prefix as in parseInReads, so the decoder
        // must carry a chunk size or line ending split between reads in its own state.
        std::unique_ptr<char[]> copy(new char[n]);
        std::memcpy(copy.get(), in.data() + o.used, n);
        std::size_t used = d.feed(std::string_view(copy.get(), n));
        if (used > n) fail("the decoder consumed more than it was given");
        // This also keeps the loop moving: while the state is ok, used grows by the full read.
        if (d.state() == ChunkedDecoder::State::ok && used != n) fail("the decoder stopped early while still ok");
        o.used += used;
        if (d.decoded() > o.used) fail("more data decoded than bytes consumed");
    }
    // Tried only after the decoder has ended or failed, since in the ok state these bytes could be
    // a proper continuation. It must consume none of them.
    if (d.state() != ChunkedDecoder::State::ok && d.feed("0\r\n\r\n") != 0) fail("the decoder went on after it ended");
    o.state = d.state();
    o.decoded = d.decoded();
    return o;
}

void checkDecoder(std::string_view in, const std::vector<std::size_t>& sizes) {
    Decoded whole = decodeInReads(in, {});
    if (!(decodeInReads(in, sizes) == whole)) fail("the chunked decoder's result depends on the read sizes");
    // The single size 1 repeats, giving one feed and one allocation per byte, hence the length
    // limit.
    if (in.size() <= 2048 && !(decodeInReads(in, {1}) == whole))
        fail("the chunked decoder's result differs byte by byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::vector<std::size_t> sizes = fuzzcheck::splitSizes(in, 0, 512, 9);

    Outcome whole = parseInReads(in, {});
    // Uses the same single read as the reference, so a difference can only come from how the
    // request line was read.
    if (Outcome general = parseInReads(in, {}, http::parser::parseWithoutQuickLine); !(general == whole)) {
        differ("the quick read of the request line and the general one disagree", whole, general);
    }
    if (Outcome split = parseInReads(in, sizes); !(split == whole)) {
        differ("the parser's result depends on the read sizes", whole, split);
    }
    // A lower limit than the decoder's, because each step copies the whole prefix again: 1024
    // bytes read singly mean 524800 bytes copied.
    if (in.size() <= 1024) {
        if (Outcome bytes = parseInReads(in, {1}); !(bytes == whole))
            differ("the parser's result differs byte by byte", whole, bytes);
    }

    // Runs on the raw input whatever the parser said, so the decoder is tested even when no
    // request is complete.
    checkDecoder(in, sizes);
    // What follows a complete header block is where a chunked body would be.
    if (whole.status == Status::complete) checkDecoder(in.substr(whole.length), sizes);
    return 0;
}
