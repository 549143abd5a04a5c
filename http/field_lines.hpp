// SPDX-License-Identifier: MIT
// The field section of a request's header block, one line at a time: the
// scanner the one-pass parse runs on every line, and the notes it keeps of
// the fields the engine acts on. Private to parser.cpp, the one file that
// includes it: its functions have internal linkage there, so the compiler
// inlines the scanner into the loop over the lines, as a call per line costs
// more than the scan of a short one.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "http/ascii.hpp"
#include "http/detail/byte_scan.hpp"
#include "http/http.hpp"
#include "http/parse_result.hpp"
#include "http/short_bytes.hpp"

namespace http::parser::lines {
namespace {

using ascii::equalsIgnoreCase;
using ascii::hasToken;
namespace bytescan = detail::bytescan;

Result refuse(Refusal r) { return Result{Status::refused, r, 0}; }

// Whether the bytes at p are those of `name`, written in lower case, but for
// the case of their letters: equalsIgnoreCase, in loads of 4 or 8 bytes (the
// last may overlap the one before), their bytes ORed with 0x20 only where
// `name` has a letter.
template <std::size_t N>
bool isNamed(const char* p, const char (&name)[N]) {
    constexpr std::size_t n = N - 1;
    static_assert(n >= 4);
    using Word = std::conditional_t<(n >= 8), std::uint64_t, std::uint32_t>;
    constexpr std::size_t w = sizeof(Word);
    auto part = [p, &name](std::size_t at) {
        char fold[sizeof(Word)] = {};
        for (std::size_t i = 0; i < sizeof(Word); ++i)
            fold[i] = ascii::isAlpha(static_cast<unsigned char>(name[at + i])) ? 0x20 : 0;
        using detail::shortbytes::load;
        return (load<Word>(p + at) | load<Word>(fold)) == load<Word>(name + at);
    };
    for (std::size_t at = 0; at + w < n; at += w) {
        if (!part(at)) return false;
    }
    return part(n - w);
}

// The faults of form a field line is refused for at once: obsolete folding, no
// colon, an empty name, whitespace before the colon.
bool fieldLineFormOk(std::string_view line) {
    if (ascii::isSpace(line[0])) return false;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return !ascii::isSpace(line[colon - 1]);
}

Result needMore(std::size_t resumeAt) { return Result{Status::needMore, Refusal::badRequest, resumeAt}; }

// What the field lines of one block have shown, for the rules that weigh
// several fields against each other once the block is whole.
struct FieldScan {
    // Facts kept as the bits of `seen`: a block starts with one store for
    // them all, and a block that has shown none of them is told by one test.
    enum Fact : std::uint8_t {
        sawLength = 1 << 0,
        conflictingLength = 1 << 1,
        sawCoding = 1 << 2,
        otherCoding = 1 << 3,  // a transfer coding other than chunked and identity
        badName = 1 << 4,
        badValue = 1 << 5,
        nameFirst = 1 << 6,  // which of the two byte faults came first
        badHost = 1 << 7,    // the first Host value holds a byte a host can't
    };
    int hosts = 0;
    std::uint8_t seen = 0;
    std::string_view contentLength;  // the last Content-Length value
    // Set at the first sawCoding: a block without one stores nothing here.
    int chunkedCount;
    int codings;

    bool saw(Fact f) const { return (seen & f) != 0; }
    void note(Fact f) { seen = static_cast<std::uint8_t>(seen | f); }
};

// Only the first Host value is checked, and kept as a fact: with a second
// one the block is refused for that, whatever the first holds.
void noteHost(std::string_view value, const char* begin, FieldScan& scan) {
    if (++scan.hosts == 1 && !bytescan::validHost(value, begin)) scan.note(FieldScan::badHost);
}

// How scanning one line of the field section ended: a field line, one
// found to be Host on the way and noted in the scan, the block's empty line,
// or a stop.
enum class LineEnd : std::uint8_t { field, noted, blockEnd, stop };

// The first 8 bytes at p, as one word.
std::uint64_t word(const char* p) { return detail::shortbytes::load<std::uint64_t>(p); }

// "host: ", the letters in lower case, as word() reads it, and the mask of
// the 6 bytes it takes of the word. A word's first four bytes ORed with 0x20
// are those of "host" but for the case of their letters.
constexpr std::uint64_t hostColonBlank = [] {
    std::uint64_t w = 0;
    for (int i = 5; i >= 0; --i) w = w << 8 | static_cast<unsigned char>("host: "[i]);
    return w;
}();
constexpr std::uint64_t sixBytes = 0xffff'ffff'ffff;

// Scans the field line at `p`, or the empty line that ends the block, and
// moves `p` past it. On LineEnd::field, `field` is the line's name and value;
// on LineEnd::stop, `stop` is the result: more bytes are needed, or the line
// is refused for its form. Byte faults in names and values are only noted in
// `scan`, to be weighed once the block is whole. One function, as one pass
// over the line: name, colon, whitespace, value and line end in the order
// the bytes come, each fault where the scan meets it.
LineEnd scanFieldLine(const char*& p, const char* begin, const char* e, FieldScan& scan, HeaderField& field,
                      Result& stop) {
    const char* lineStart = p;
    auto resume = [&] {
        stop = needMore(static_cast<std::size_t>(lineStart - begin) - 1);
        return LineEnd::stop;
    };
    // A field line is refused only once it is whole, as it is when it comes
    // in a later read, so the answer doesn't depend on how reads split it.
    auto refuseLine = [&] {
        if (std::memchr(p, '\n', static_cast<std::size_t>(e - p)) == nullptr) return resume();
        stop = refuse(Refusal::badRequest);
        return LineEnd::stop;
    };
    if (p == e) return resume();
    // The empty line starts with CR or LF: a byte above CR starts a field
    // line, told with one compare.
    if (static_cast<unsigned char>(*p) <= '\r') {
        if (*p == '\n') {
            ++p;
            return LineEnd::blockEnd;
        }
        if (*p == '\r') {
            if (p + 1 == e) return resume();
            if (p[1] == '\n') {
                p += 2;
                return LineEnd::blockEnd;
            }
        }
    }
    if (scan.hosts == 0 && e - p >= 6 + 16 && ((word(p) | 0x2020'2020) & sixBytes) == hostColonBlank) {
        // Host, in every request and most often its first field, is told by
        // one load, before any scan of the name, until it has come. A value
        // of common host bytes up to the line's end, as nearly every client
        // sends, is scanned and checked by one load more.
        const char* const value = p + 6;
        if (const std::size_t n = bytescan::commonHostRun16(value); n < 16) {
            const char* const end = value + n;
            const char* const next = *end == '\n'                                    ? end + 1
                                     : *end == '\r' && end + 1 < e && end[1] == '\n' ? end + 2
                                                                                     : nullptr;
            if (next != nullptr) {
                scan.hosts = 1;
                p = next;
                return LineEnd::noted;
            }
        }
    }
    LineEnd got = LineEnd::field;
    const char* nameEnd = p + 4;
    if (scan.hosts == 0 && e - p >= 5 && isNamed(p, "host") && p[4] == ':') {
        // Host, when the value's bytes or its length are not the common ones.
        got = LineEnd::noted;
        p = nameEnd;
    } else if (const std::size_t n = e - p >= 16 ? bytescan::wordRun16(p) : 0; n != 0 && n < 16 && p[n] == ':') {
        // Nearly every name is letters, digits and '-' up to a colon within
        // sixteen bytes: told by one load.
        p += n;
        nameEnd = p;
    } else {
        // Obsolete line folding and whitespace before the colon are both ways to
        // make two parsers disagree about a field; neither is accepted.
        if (ascii::isSpace(*p)) return refuseLine();
        p = bytescan::skipToken(p, e);
        if (p == e) return resume();
        nameEnd = p;
        if (*p != ':') {
            while (p < e && *p != ':' && *p != '\n') ++p;
            if (p == e) return resume();
            if (*p == '\n') {
                stop = refuse(Refusal::badRequest);
                return LineEnd::stop;
            }
            if (ascii::isSpace(p[-1])) return refuseLine();
            nameEnd = p;
            if (!scan.saw(FieldScan::badName)) {
                scan.note(FieldScan::badName);
                if (!scan.saw(FieldScan::badValue)) scan.note(FieldScan::nameFirst);
            }
        }
        if (nameEnd == lineStart) return refuseLine();
    }
    ++p;  // the colon
    // Most values follow one blank; a byte above the blank is the value's
    // first, whichever it is, with one compare.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' ' && ascii::isSpace(c); };
    if (e - p >= 2 && *p == ' ' && static_cast<unsigned char>(p[1]) > ' ') {
        ++p;
    } else {
        while (p < e && blank(*p)) ++p;
    }
    const char* value = p;
    p = bytescan::skipValue(p, e);
    if (p == e) return resume();
    const char* valueEnd = p;
    if (e - p >= 2 && std::memcmp(p, "\r\n", 2) == 0) {
        p += 2;
    } else if (*p == '\n') {
        ++p;
    } else {
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        if (lf == nullptr) return resume();
        scan.note(FieldScan::badValue);
        valueEnd = lf > p && lf[-1] == '\r' ? lf - 1 : lf;
        p = lf + 1;
    }
    while (valueEnd > value && blank(valueEnd[-1])) --valueEnd;
    field.name = std::string_view(lineStart, static_cast<std::size_t>(nameEnd - lineStart));
    field.value = std::string_view(value, static_cast<std::size_t>(valueEnd - value));
    if (got == LineEnd::noted) noteHost(field.value, begin, scan);
    return got;
}

// Notes what a field the engine acts on says: Host (RFC 9110, 7.2), Expect
// (10.1.1), Connection (7.6.1), Content-Length (8.6), Transfer-Encoding
// (RFC 9112, 6.1). Dispatched on the name's length, so other fields cost one
// comparison of sizes.
void noteField(const HeaderField& f, const char* begin, FieldScan& scan, Controls& controls) {
    const std::string_view name = f.name;
    const std::string_view v = f.value;
    switch (name.size()) {
        case 4:
            if (isNamed(name.data(), "host")) noteHost(v, begin, scan);
            break;
        case 6:
            if (isNamed(name.data(), "expect") && controls.expect.data() == nullptr) controls.expect = v;
            break;
        case 10:
            if (isNamed(name.data(), "connection")) {
                controls.connectionClose |= hasToken(v, "close");
                controls.connectionKeepAlive |= hasToken(v, "keep-alive");
            }
            break;
        case 14:
            if (isNamed(name.data(), "content-length")) {
                if (scan.saw(FieldScan::sawLength) && v != scan.contentLength) scan.note(FieldScan::conflictingLength);
                scan.note(FieldScan::sawLength);
                scan.contentLength = v;
            }
            break;
        case 17:
            if (isNamed(name.data(), "transfer-encoding")) {
                if (!scan.saw(FieldScan::sawCoding)) scan.chunkedCount = 0, scan.codings = 0;
                scan.note(FieldScan::sawCoding);
                ascii::anyOfList(v, [&scan](std::string_view coding) {
                    ++scan.codings;
                    if (equalsIgnoreCase(coding, "chunked")) {
                        ++scan.chunkedCount;
                    } else if (!equalsIgnoreCase(coding, "identity")) {
                        scan.note(FieldScan::otherCoding);
                    }
                    return false;
                });
            }
            break;
        default: break;
    }
}

}  // namespace
}  // namespace http::parser::lines
