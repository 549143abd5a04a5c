#include "http/parser.hpp"

#include <emmintrin.h>

#include <cstring>

#include "http/ascii.hpp"
#include "http/url.hpp"

namespace http::parser {
namespace {

using ascii::equalsIgnoreCase;
using ascii::hasToken;

// Bytes a Host field may hold (RFC 9110, 7.2: a host and an optional port).
struct HostBytes {
    bool allowed[256];
    constexpr HostBytes() : allowed() {
        for (int c = 0; c < 256; ++c) {
            allowed[c] = ascii::isAlnum(static_cast<unsigned char>(c)) ||
                         std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
        }
    }
};
constexpr HostBytes hostBytes;

bool validHostHeader(std::string_view s) {
    for (unsigned char c : s) {
        if (!hostBytes.allowed[c]) return false;
    }
    return true;
}

// "HTTP/<major>.<minor>" with decimal numbers of up to 7 digits each.
bool parseVersion(std::string_view v, int& major, int& minor) {
    if (v == "HTTP/1.1") {
        major = 1, minor = 1;
        return true;
    }
    if (!v.starts_with("HTTP/")) return false;
    v.remove_prefix(5);
    auto number = [&v](int& out) {
        std::size_t n = 0;
        long value = 0;
        while (n < v.size() && ascii::isDigit(static_cast<unsigned char>(v[n]))) {
            if (++n > 7) return false;  // before the digit, so the value can't overflow
            value = value * 10 + (v[n - 1] - '0');
        }
        if (n == 0) return false;
        out = static_cast<int>(value);
        v.remove_prefix(n);
        return true;
    };
    if (!number(major) || v.empty() || v[0] != '.') return false;
    v.remove_prefix(1);
    return number(minor) && v.empty();
}

// Decimal digits only, at most 2^63 - 1; leading zeros don't count.
bool parseContentLength(std::string_view s, std::int64_t& out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    if (s.size() > 19) return false;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

bool checkRequestLine(std::string_view line, Request& req, std::string& scratch) {
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.proto = line.substr(sp2 + 1);
    if (!ascii::isToken(req.method)) return false;
    if (!parseVersion(req.proto, req.protoMajor, req.protoMinor)) return false;
    return url::parseTarget(req, scratch);
}

// The first byte at or after p that isn't allowed in a field value unchanged
// (a control other than HT, or DEL), or e. Sixteen bytes at a time.
const char* skipValueBytes(const char* p, const char* e) {
    const __m128i below = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    for (;;) {
        while (e - p >= 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, below), x), _mm_cmpeq_epi8(x, del));
            int mask = _mm_movemask_epi8(stop);
            if (mask == 0) {
                p += 16;
                continue;
            }
            p += __builtin_ctz(static_cast<unsigned>(mask));
            break;
        }
        while (p < e && ascii::isFieldValue(static_cast<unsigned char>(*p))) ++p;
        if (p == e || *p != '\t') return p;
        ++p;  // HT is allowed: go on
    }
}

// The first byte at or after p that isn't a token byte, or e.
const char* skipTokenBytes(const char* p, const char* e) {
    const bool* t = ascii::tokenTable();
    auto at = [](const char* q) { return static_cast<unsigned char>(*q); };
    while (e - p >= 4 && t[at(p)] && t[at(p + 1)] && t[at(p + 2)] && t[at(p + 3)]) p += 4;
    while (p < e && t[at(p)]) ++p;
    return p;
}

Result refuse(Refusal r) { return Result{Status::refused, r, 0}; }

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
    int hosts = 0;
    std::string_view host;
    std::string_view contentLength;
    bool sawLength = false;
    bool conflictingLength = false;
    bool sawCoding = false;
    bool otherCoding = false;  // a transfer coding other than chunked and identity
    int chunkedCount = 0;
    int codings = 0;
    bool badName = false;
    bool badValue = false;
    bool nameFirst = false;  // which of the two byte faults came first
};

// How scanning one line of the field section ended.
enum class LineEnd : std::uint8_t { field, blockEnd, stop };

// Scans the field line at `p`, or the empty line that ends the block, and
// moves `p` past it. On LineEnd::field, `field` is the line's name and value;
// on LineEnd::stop, `stop` is the result: more bytes are needed, or the line
// is refused for its form. Byte faults in names and values are only noted in
// `scan`, to be weighed once the block is whole.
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
    // Obsolete line folding and whitespace before the colon are both ways to
    // make two parsers disagree about a field; neither is accepted.
    if (ascii::isSpace(*p)) return refuseLine();
    p = skipTokenBytes(p, e);
    if (p == e) return resume();
    const char* nameEnd = p;
    if (*p != ':') {
        while (p < e && *p != ':' && *p != '\n') ++p;
        if (p == e) return resume();
        if (*p == '\n') {
            stop = refuse(Refusal::badRequest);
            return LineEnd::stop;
        }
        if (ascii::isSpace(p[-1])) return refuseLine();
        nameEnd = p;
        if (!scan.badName) {
            scan.badName = true;
            scan.nameFirst = !scan.badValue;
        }
    }
    if (nameEnd == lineStart) return refuseLine();
    ++p;  // the colon
    while (p < e && ascii::isSpace(*p)) ++p;
    const char* value = p;
    p = skipValueBytes(p, e);
    if (p == e) return resume();
    const char* valueEnd = p;
    if (*p == '\n') {
        ++p;
    } else if (*p == '\r' && p + 1 < e && p[1] == '\n') {
        p += 2;
    } else {
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        if (lf == nullptr) return resume();
        scan.badValue = true;
        valueEnd = lf > p && lf[-1] == '\r' ? lf - 1 : lf;
        p = lf + 1;
    }
    while (valueEnd > value && ascii::isSpace(valueEnd[-1])) --valueEnd;
    field.name = std::string_view(lineStart, static_cast<std::size_t>(nameEnd - lineStart));
    field.value = std::string_view(value, static_cast<std::size_t>(valueEnd - value));
    return LineEnd::field;
}

// Notes what a field the engine acts on says: Host (RFC 9110, 7.2), Expect
// (10.1.1), Connection (7.6.1), Content-Length (8.6), Transfer-Encoding
// (RFC 9112, 6.1). Dispatched on the name's length, so other fields cost one
// comparison of sizes.
void noteField(const HeaderField& f, FieldScan& scan, Controls& controls) {
    const std::string_view name = f.name;
    const std::string_view v = f.value;
    switch (name.size()) {
        case 4:
            if (equalsIgnoreCase(name, "Host") && ++scan.hosts == 1) scan.host = v;
            break;
        case 6:
            if (equalsIgnoreCase(name, "Expect") && controls.expect.data() == nullptr) controls.expect = v;
            break;
        case 10:
            if (equalsIgnoreCase(name, "Connection")) {
                controls.connectionClose |= hasToken(v, "close");
                controls.connectionKeepAlive |= hasToken(v, "keep-alive");
            }
            break;
        case 14:
            if (equalsIgnoreCase(name, "Content-Length")) {
                if (scan.sawLength && v != scan.contentLength) scan.conflictingLength = true;
                scan.sawLength = true;
                scan.contentLength = v;
            }
            break;
        case 17:
            if (equalsIgnoreCase(name, "Transfer-Encoding")) {
                scan.sawCoding = true;
                ascii::anyOfList(v, [&scan](std::string_view coding) {
                    ++scan.codings;
                    if (equalsIgnoreCase(coding, "chunked")) {
                        ++scan.chunkedCount;
                    } else if (!equalsIgnoreCase(coding, "identity")) {
                        scan.otherCoding = true;
                    }
                    return false;
                });
            }
            break;
        default:
            break;
    }
}

// The body's framing from the fields (RFC 9112, 6.3). False with `refusal`
// set when the request is refused for it.
bool decideFraming(Request& req, const FieldScan& scan, Controls& controls, Refusal& refusal) {
    refusal = Refusal::badRequest;
    // A version 1.0 request's Transfer-Encoding is ignored.
    const bool v11 = req.protoAtLeast(1, 1);
    if (scan.sawCoding && v11) {
        if (scan.otherCoding) {
            refusal = Refusal::notImplemented;
            return false;
        }
        if (scan.chunkedCount > 1) return false;
        req.chunked = scan.chunkedCount == 1;
    }
    // A Content-Length that is bad, conflicting, or non-zero on HEAD is refused
    // even beside chunked framing: two parsers could disagree about it.
    if (scan.sawLength) {
        if (scan.conflictingLength) return false;
        std::int64_t n = 0;
        // An empty value is a bad one too: read as "no body", the body would
        // be served as the next request.
        if (!parseContentLength(scan.contentLength, n)) return false;
        if (req.method == "HEAD" && n != 0) return false;
        req.contentLength = n;
    }
    // The chunked framing overrides a Content-Length (RFC 9112, 6.3).
    if (req.chunked) req.contentLength = -1;
    controls.ambiguousFraming =
        scan.sawCoding && (!v11 || scan.sawLength || scan.codings != 1 || scan.chunkedCount != 1);
    return true;
}

// The rules left once the framing is known, in the order that decides which
// refusal a request with several faults gets.
Result checkBlock(const Request& req, const FieldScan& scan, Controls& controls, std::size_t length) {
    controls.preface = req.method == "PRI" && req.target == "*" && req.proto == "HTTP/2.0" && req.headers.empty();
    const bool supported = req.protoMajor == 1 ||
                           (req.protoMajor == 2 && req.protoMinor == 0 && req.method == "PRI" && req.target == "*");
    if (!supported) return refuse(Refusal::unsupportedVersion);
    const bool v11 = req.protoAtLeast(1, 1);
    if (v11 && scan.hosts == 0 && !controls.preface && req.method != "CONNECT") return refuse(Refusal::missingHost);
    if (scan.hosts > 1) return refuse(Refusal::tooManyHosts);
    if (scan.hosts == 1 && !validHostHeader(scan.host)) return refuse(Refusal::malformedHost);
    if (scan.badName && (scan.nameFirst || !scan.badValue)) return refuse(Refusal::invalidHeaderName);
    if (scan.badValue) return refuse(Refusal::invalidHeaderValue);
    return Result{Status::complete, Refusal::badRequest, length};
}

// Parses the header block at the start of `buf` in one pass: the request
// line, then each field line, name and value checked as they are scanned.
// Faults of form are refused at once; the rules that weigh several fields
// against each other are applied once the block is whole. When the block is
// not whole, the result is needMore with `length` the offset from which to
// look for its end.
Result parseBlock(std::string_view buf, Request& req, Controls& controls, std::string& scratch) {
    const char* const begin = buf.data();
    const char* const e = begin + buf.size();
    const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', buf.size()));
    if (nl == nullptr) return needMore(buf.size());
    std::string_view line(begin, static_cast<std::size_t>(nl - begin));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!checkRequestLine(line, req, scratch)) return refuse(Refusal::badRequest);

    controls = Controls{};
    req.headers.clear();
    req.contentLength = 0;
    req.chunked = false;
    FieldScan scan;
    HeaderField field;
    Result stop;
    const char* p = nl + 1;
    for (;;) {
        const LineEnd got = scanFieldLine(p, begin, e, scan, field, stop);
        if (got == LineEnd::stop) return stop;
        if (got == LineEnd::blockEnd) break;
        req.headers.push_back(field);
        noteField(field, scan, controls);
    }
    const auto length = static_cast<std::size_t>(p - begin);
    if (length > maxHeaderBytes) return refuse(Refusal::headersTooLarge);
    if (Refusal r; !decideFraming(req, scan, controls, r)) return refuse(r);
    return checkBlock(req, scan, controls, length);
}

}  // namespace

std::string_view refusalText(Refusal r) {
#define HTTP_REFUSAL(status, text) \
    "HTTP/1.1 " status "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" text
    switch (r) {
        case Refusal::badRequest:
            return HTTP_REFUSAL("400 Bad Request", "400 Bad Request");
        case Refusal::unsupportedVersion:
            return HTTP_REFUSAL("400 Bad Request: unsupported protocol version",
                                "400 Bad Request: unsupported protocol version");
        case Refusal::missingHost:
            return HTTP_REFUSAL("400 Bad Request: missing required Host header",
                                "400 Bad Request: missing required Host header");
        case Refusal::tooManyHosts:
            return HTTP_REFUSAL("400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers");
        case Refusal::malformedHost:
            return HTTP_REFUSAL("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header");
        case Refusal::invalidHeaderName:
            return HTTP_REFUSAL("400 Bad Request: invalid header name", "400 Bad Request: invalid header name");
        case Refusal::invalidHeaderValue:
            return HTTP_REFUSAL("400 Bad Request: invalid header value", "400 Bad Request: invalid header value");
        case Refusal::headersTooLarge:
            return HTTP_REFUSAL("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        case Refusal::notImplemented:
            return HTTP_REFUSAL("501 Not Implemented", "Unsupported transfer encoding");
    }
#undef HTTP_REFUSAL
    return {};
}

Result parse(std::string_view buf, std::size_t& scanned, Request& req, Controls& controls, std::string& scratch) {
    // An empty request line is a malformed one.
    if (buf.starts_with("\n") || buf.starts_with("\r\n")) return refuse(Refusal::badRequest);

    if (scanned == 0) {
        // Usually the whole block came in one read: parse it in one pass.
        Result r = parseBlock(buf, req, controls, scratch);
        if (r.status != Status::needMore) return r;
        if (buf.size() >= maxHeaderBytes) return refuse(Refusal::headersTooLarge);
        scanned = r.length;
        return Result{};
    }

    // A slow client: look only at the new bytes. Each line is judged for form as
    // soon as it is whole, as the one-pass parse would judge it, so the answer
    // never depends on how the bytes were split into reads; the whole block is
    // parsed once its empty line has come.
    std::size_t pos = scanned;
    for (;;) {
        const void* hit = std::memchr(buf.data() + pos, '\n', buf.size() - pos);
        if (hit == nullptr) {
            scanned = buf.size();
            break;
        }
        const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
        const void* before = nl == 0 ? nullptr : memrchr(buf.data(), '\n', nl);
        const std::size_t lineStart =
            before == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(before) - buf.data()) + 1;
        std::string_view line = buf.substr(lineStart, nl - lineStart);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            scanned = 0;
            return parseBlock(buf, req, controls, scratch);
        }
        if (lineStart == 0 ? !checkRequestLine(line, req, scratch) : !fieldLineFormOk(line)) {
            return refuse(Refusal::badRequest);
        }
        pos = nl + 1;
    }
    if (buf.size() >= maxHeaderBytes) return refuse(Refusal::headersTooLarge);
    return Result{};
}

}  // namespace http::parser
