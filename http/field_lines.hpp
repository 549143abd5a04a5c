// SPDX-License-Identifier: MIT
// The field section of a request's header block, one line at a time: the
// scanner the one-pass parse runs on every line, and the notes it keeps of
// the fields the engine acts on. Private to parser.cpp, the one file that
// includes it: its functions have internal linkage there, so the compiler
// inlines the scanner into the loop over the lines, as a call per line costs
// more than the scan of a short one.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "http/ascii.hpp"
#include "http/http.hpp"
#include "http/parse_result.hpp"
#include "http/short_bytes.hpp"

namespace http::parser::lines {
namespace {

using ascii::equalsIgnoreCase;
using ascii::hasToken;

// The first byte at or after p that isn't allowed in a field value unchanged
// (a control other than HT, or DEL), or e. Sixteen bytes at a time.
const char* skipValueBytes(const char* p, const char* e) {
    const __m128i below = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    for (;;) {
        if (e - p >= 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, below), x), _mm_cmpeq_epi8(x, del));
            int mask = _mm_movemask_epi8(stop);
            if (mask == 0) {
                p += 16;
                continue;
            }
            p += __builtin_ctz(static_cast<unsigned>(mask));
        } else {
            while (p < e && ascii::isFieldValue(static_cast<unsigned char>(*p))) ++p;
            if (p == e) return p;
        }
        if (*p != '\t') return p;
        ++p;  // HT is allowed: go on
    }
}

// Which of the 16 bytes of `x` are one of the `n` from `low` on: the signed
// compare asks for it once the range is moved down to start at -128.
__m128i inRange(__m128i x, char low, char n) {
    const __m128i moved = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - low)));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(0x80 + n)));
}

// Which of the 16 bytes at p are letters, digits or '-': the bytes nearly
// every method and field name is made of. A letter of either case is one
// of 'a'..'z' once 0x20 is set.
unsigned wordBytes(const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i letter = inRange(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 26);
    const __m128i digit = inRange(x, '0', 10);
    const __m128i dash = _mm_cmpeq_epi8(x, _mm_set1_epi8('-'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), dash)));
}

// The first byte at or after p that isn't a token byte, or e. Letters,
// digits and '-' are passed sixteen at a time; the table is asked from the
// first other byte on.
const char* skipTokenBytes(const char* p, const char* e) {
    const bool* t = ascii::tokenTable();
    auto at = [](const char* q) { return static_cast<unsigned char>(*q); };
    if (e - p >= 16) {
        for (;;) {
            if (const unsigned other = ~wordBytes(p) & 0xffff; other != 0) {
                p += __builtin_ctz(other);
                if (!t[at(p)]) return p;
                break;
            }
            p += 16;
            if (e - p < 16) break;
        }
    }
    while (e - p >= 4 && t[at(p)] && t[at(p + 1)] && t[at(p + 2)] && t[at(p + 3)]) p += 4;
    while (p < e && t[at(p)]) ++p;
    return p;
}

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

// Which of the 16 bytes at p are letters, digits, '.', '-' or ':': the bytes
// nearly every name or address with its port is made of.
unsigned commonHostBytes(const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A letter of either case is one of 'a'..'z' once 0x20 is set.
    const __m128i letter = inRange(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 26);
    // '-', '.', the digits and ':', all but the '/' among them.
    const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('/'));
    const __m128i punct = _mm_andnot_si128(slash, inRange(x, '-', ':' - '-' + 1));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, punct)));
}

// Bytes a Host field may hold (RFC 9110, 7.2: a host and an optional port).
// Those of commonHostBytes are told sixteen at a time, and the table is asked
// only from the first other byte on. `begin` is the start of the buffer the
// value lies in: a short value is looked at in the sixteen bytes that end
// with it, the bytes before it left out.
bool validHostHeader(std::string_view s, const char* begin) {
    const char* p = s.data();
    const char* const e = p + s.size();
    for (; e - p >= 16; p += 16) {
        if (const unsigned other = ~commonHostBytes(p) & 0xffff; other != 0) {
            p += __builtin_ctz(other);
            goto bytes;
        }
    }
    if (p != e && e - begin >= 16) {
        const auto left = static_cast<unsigned>(e - p);
        const unsigned other = ~commonHostBytes(e - 16) & 0xffff & (0xffffu << (16 - left));
        if (other == 0) return true;
        p = e - 16 + __builtin_ctz(other);
    }
bytes:
    for (; p != e; ++p) {
        if (!ascii::isHostFieldByte(static_cast<unsigned char>(*p))) return false;
    }
    return true;
}

// Only the first Host value is checked, and kept as a fact: with a second
// one the block is refused for that, whatever the first holds.
void noteHost(std::string_view value, const char* begin, FieldScan& scan) {
    if (++scan.hosts == 1 && !validHostHeader(value, begin)) scan.note(FieldScan::badHost);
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
        if (const unsigned other = ~commonHostBytes(value) & 0xffff; other != 0) {
            const char* const end = value + __builtin_ctz(other);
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
    } else if (const unsigned other = e - p >= 16 ? ~wordBytes(p) & 0xffff : 0;
               (other & 1) == 0 && other != 0 && p[__builtin_ctz(other)] == ':') {
        // Nearly every name is letters, digits and '-' up to a colon within
        // sixteen bytes: told by one load.
        p += __builtin_ctz(other);
        nameEnd = p;
    } else {
        // Obsolete line folding and whitespace before the colon are both ways to
        // make two parsers disagree about a field; neither is accepted.
        if (ascii::isSpace(*p)) return refuseLine();
        p = skipTokenBytes(p, e);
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
    p = skipValueBytes(p, e);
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
