// SPDX-License-Identifier: MIT
// The field-line scanner. Included by parser.cpp only, with internal linkage,
// so it is inlined into the loop over the lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "http/detail/ascii.hpp"
#include "http/detail/byte_scan.hpp"
#include "http/detail/parse_result.hpp"
#include "http/detail/short_bytes.hpp"
#include "http/http.hpp"

namespace http::parser::lines {
namespace {

using ascii::equalsIgnoreCase;
using ascii::hasToken;
namespace bytescan = detail::bytescan;

Result refuse(Refusal r) { return Result{Status::refused, r, 0}; }

// Case-insensitive match of p against the lower-case `name`, in 4- or 8-byte
// loads ORed with 0x20 where `name` has a letter.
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

bool fieldLineFormOk(std::string_view line) {
    if (ascii::isSpace(line[0])) return false;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    return !ascii::isSpace(line[colon - 1]);
}

Result needMore(std::size_t resumeAt) { return Result{Status::needMore, Refusal::badRequest, resumeAt}; }

struct FieldScan {
    // Bits, so that the common block with none of them is one test.
    enum Fact : std::uint8_t {
        sawLength = 1 << 0,
        conflictingLength = 1 << 1,
        sawCoding = 1 << 2,
        otherCoding = 1 << 3,  // neither chunked nor identity
        badName = 1 << 4,
        badValue = 1 << 5,
        nameFirst = 1 << 6,  // which of the two byte faults came first
        badHost = 1 << 7,    // in the first Host value
    };
    int hosts = 0;
    std::uint8_t seen = 0;
    std::string_view contentLength;  // the last value
    // Set at the first sawCoding.
    int chunkedCount;
    int codings;

    bool saw(Fact f) const { return (seen & f) != 0; }
    void note(Fact f) { seen = static_cast<std::uint8_t>(seen | f); }
};

// Only the first Host value is checked: a second Host is refused anyway.
void noteHost(std::string_view value, const char* begin, FieldScan& scan) {
    if (++scan.hosts == 1 && !bytescan::validHost(value, begin)) scan.note(FieldScan::badHost);
}

// `noted`: a Host line, already counted.
enum class LineEnd : std::uint8_t { field, noted, blockEnd, stop };

std::uint64_t word(const char* p) { return detail::shortbytes::load<std::uint64_t>(p); }

constexpr std::uint64_t hostColonBlank = [] {
    std::uint64_t w = 0;
    for (int i = 5; i >= 0; --i) w = w << 8 | static_cast<unsigned char>("host: "[i]);
    return w;
}();
constexpr std::uint64_t sixBytes = 0xffff'ffff'ffff;

// Bad bytes are only noted, to be weighed once the block is whole.
LineEnd scanFieldLine(const char*& p, const char* begin, const char* e, FieldScan& scan, HeaderField& field,
                      Result& stop) {
    const char* lineStart = p;
    auto resume = [&] {
        stop = needMore(static_cast<std::size_t>(lineStart - begin) - 1);
        return LineEnd::stop;
    };
    // Refused once whole, whatever reads split the line.
    auto refuseLine = [&] {
        if (std::memchr(p, '\n', static_cast<std::size_t>(e - p)) == nullptr) return resume();
        stop = refuse(Refusal::badRequest);
        return LineEnd::stop;
    };
    if (p == e) return resume();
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
        // Host is in every request, most often first.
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
        got = LineEnd::noted;
        p = nameEnd;
    } else if (const std::size_t n = e - p >= 16 ? bytescan::wordRun16(p) : 0; n != 0 && n < 16 && p[n] == ':') {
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
    ++p;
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

// RFC 9110, 7.2, 10.1.1, 7.6.1, 8.6; RFC 9112, 6.1. Switched on the name's
// length, so other fields cost one comparison.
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
