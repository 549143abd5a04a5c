// SPDX-License-Identifier: MIT
#include "http/detail/parser.hpp"

#include <cstring>

#include "http/detail/ascii.hpp"
#include "http/detail/field_lines.hpp"
#include "http/detail/url.hpp"

namespace http::parser {
namespace {

namespace bytescan = detail::bytescan;
using lines::FieldScan;
using lines::LineEnd;
using lines::needMore;
using lines::refuse;

// Reads one request's header block from the start of a buffer: it fills a Request, or reports that
// more bytes are needed or why the block is refused. A first call goes straight to parseBlock,
// where quickRequestLine takes common request lines and checkRequestLine the rest. If the block is
// incomplete, `scanned` carries the progress to the next call, and lookAtNewBytes judges lines as
// they arrive; once the empty line is there, parseBlock reads the whole block again. The method,
// target and version are views into the buffer and last only as long as its bytes.
bool isHttp11(const char* p) {
    // Eight bytes must be readable at p. The loop packs from the last character back, so 'H' lands
    // in the lowest byte and the final '1' in the highest.
    constexpr std::uint64_t http11 = [] {
        std::uint64_t w = 0;
        for (int i = 7; i >= 0; --i) w = w << 8 | static_cast<unsigned char>("HTTP/1.1"[i]);
        return w;
    }();
    return lines::word(p) == http11;
}

// Wants "HTTP/", digits, a dot, digits and nothing more: "HTTP/1.10" gives 1 and 10, "HTTP/1" is
// refused. On false, `major` may already have been changed.
bool parseVersion(std::string_view v, int& major, int& minor) {
    if (v.size() == 8 && isHttp11(v.data())) {
        major = 1, minor = 1;
        return true;
    }
    if (!v.starts_with("HTTP/")) return false;
    v.remove_prefix(5);
    auto number = [&v](int& out) {
        std::size_t n = 0;
        long value = 0;
        while (n < v.size() && ascii::isDigit(static_cast<unsigned char>(v[n]))) {
            if (++n > 7) return false;  // so the value can't overflow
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

// At most 2^63 - 1; leading zeros don't count.
bool parseContentLength(std::string_view s, std::int64_t& out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    // Nineteen digits are at most 9999999999999999999, below 2^64, so the sum can't wrap and the
    // comparison with INT64_MAX is exact: 9223372036854775808 has 19 digits and is refused there.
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

// `line` comes without its line end. The parts are stored before the version and target are
// checked, so on false `req` may be partly filled.
bool checkRequestLine(std::string_view line, Request& req, std::string& scratch) {
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* sp1 = bytescan::skipToken(begin, end);
    if (sp1 == begin || sp1 == end || *sp1 != ' ') return false;
    // The second space ends the target and the rest is the version, so in "GET /a b HTTP/1.1" the
    // version is "b HTTP/1.1", which parseVersion refuses.
    const auto* sp2 = static_cast<const char*>(std::memchr(sp1 + 1, ' ', static_cast<std::size_t>(end - sp1 - 1)));
    if (sp2 == nullptr) return false;
    req.method = std::string_view(begin, static_cast<std::size_t>(sp1 - begin));
    req.target = std::string_view(sp1 + 1, static_cast<std::size_t>(sp2 - sp1 - 1));
    req.version = std::string_view(sp2 + 1, static_cast<std::size_t>(end - sp2 - 1));
    if (!parseVersion(req.version, req.versionMajor, req.versionMinor)) return false;
    return url::parseTarget(req, scratch);
}

// A line ending past the limit is refused as too large whatever its form: a
// read that stopped at the limit would refuse it so, and the answer must not
// depend on how the bytes were split into reads.
bool endsPastLimit(std::size_t lineFeedAt) { return lineFeedAt + 1 > maxHeaderBytes; }

// The common request line ("GET /path HTTP/1.1") in one pass. It accepts only
// lines checkRequestLine would accept and fills `req` the same way; for any
// other line it returns false and checkRequestLine reads it from the start.
bool quickRequestLine(const char* begin, const char* e, Request& req, std::string& scratch, const char*& nl) {
    const char* sp1 = begin + 3;
    if (e - begin < 4 || std::memcmp(begin, "GET ", 4) != 0) {
        sp1 = bytescan::skipToken(begin, e);
        if (sp1 == begin || sp1 == e || *sp1 != ' ') return false;
    }
    const char* const target = sp1 + 1;
    const char* query = nullptr;
    bool escaped = false;
    const char* sp2 = target;
    for (;; ++sp2) {
        sp2 = bytescan::skipPlainTarget(sp2, e);
        if (sp2 == e) return false;
        if (*sp2 == ' ') break;
        if (*sp2 == '?') {
            if (query == nullptr) query = sp2;
        } else if (*sp2 == '%') {
            escaped |= query == nullptr;  // the query is left as sent
        } else {
            return false;
        }
    }
    if (sp2 == target) return false;
    // From the second space, a full ending takes 11 bytes: the space, eight for the version, CR
    // and LF. A line ended by LF alone takes 10, which the branches below allow.
    if (e - sp2 >= 11 && isHttp11(sp2 + 1) && sp2[9] == '\r' && sp2[10] == '\n') {
        nl = sp2 + 10;
    } else if (e - sp2 < 10 || !isHttp11(sp2 + 1)) {
        return false;
    } else if (sp2[9] == '\n') {
        nl = sp2 + 9;
    } else if (sp2[9] == '\r' && e - sp2 > 10 && sp2[10] == '\n') {
        nl = sp2 + 10;
    } else {
        return false;
    }
    if (endsPastLimit(static_cast<std::size_t>(nl - begin))) return false;
    req.method = std::string_view(begin, static_cast<std::size_t>(sp1 - begin));
    req.target = std::string_view(target, static_cast<std::size_t>(sp2 - target));
    req.version = std::string_view(sp2 + 1, 8);
    req.versionMajor = 1;
    req.versionMinor = 1;
    if (*target != '/') return url::parseTarget(req, scratch);
    // A target starting with '/' names neither, and a reused `req` could still hold old ones.
    req.scheme = {};
    req.authority = {};
    const std::size_t at = query == nullptr ? std::string_view::npos : static_cast<std::size_t>(query - target);
    return url::splitOriginForm(req, req.target, at, escaped, scratch);
}

// RFC 9112, 6.3.
bool decideFraming(Request& req, const FieldScan& scan, Controls& controls, Refusal& refusal) {
    refusal = Refusal::badRequest;
    const bool v11 = req.versionAtLeast(1, 1);
    if (scan.saw(FieldScan::sawCoding) && v11) {
        if (scan.saw(FieldScan::otherCoding)) {
            refusal = Refusal::notImplemented;
            return false;
        }
        if (scan.chunkedCount > 1) return false;
        req.chunked = scan.chunkedCount == 1;
    }
    // A Content-Length that is bad, conflicting, or non-zero on HEAD is refused
    // even beside chunked framing: two parsers could disagree about it.
    if (scan.saw(FieldScan::sawLength)) {
        if (scan.saw(FieldScan::conflictingLength)) return false;
        std::int64_t n = 0;
        // An empty value is refused: read as "no body", the body would be
        // taken as the next request.
        if (!parseContentLength(scan.contentLength, n)) return false;
        if (req.method == "HEAD" && n != 0) return false;
        req.contentLength = n;
    }
    // The chunked framing overrides a Content-Length (RFC 9112, 6.3).
    if (req.chunked) req.contentLength = 0;
    // Chunked beside "Content-Length: 5" on HTTP/1.1 ends here with `chunked` true, a length of 0
    // and this flag set; a single chunked coding alone leaves it false.
    controls.ambiguousFraming = scan.saw(FieldScan::sawCoding) &&
                                (!v11 || scan.saw(FieldScan::sawLength) || scan.codings != 1 || scan.chunkedCount != 1);
    return true;
}

// The order of these checks decides which refusal a request with several
// faults gets.
Result checkBlock(const Request& req, const FieldScan& scan, Controls& controls, std::size_t length) {
    controls.preface = req.method == "PRI" && req.target == "*" && req.version == "HTTP/2.0" && req.headers.empty();
    // "PRI * HTTP/2.0" passes here even with header fields, but is then no preface, so it needs a
    // Host.
    const bool supported = req.versionMajor == 1 ||
                           (req.versionMajor == 2 && req.versionMinor == 0 && req.method == "PRI" && req.target == "*");
    if (!supported) return refuse(Refusal::unsupportedVersion);
    const bool v11 = req.versionAtLeast(1, 1);
    if (v11 && scan.hosts == 0 && !controls.preface && req.method != "CONNECT") return refuse(Refusal::missingHost);
    if (scan.hosts > 1) return refuse(Refusal::tooManyHosts);
    if (scan.hosts == 1 && scan.saw(FieldScan::badHost)) return refuse(Refusal::malformedHost);
    // When both a name and a value are bad, nameFirst picks which one is reported.
    if (scan.saw(FieldScan::badName) && (scan.saw(FieldScan::nameFirst) || !scan.saw(FieldScan::badValue))) {
        return refuse(Refusal::invalidHeaderName);
    }
    if (scan.saw(FieldScan::badValue)) return refuse(Refusal::invalidHeaderValue);
    return Result{Status::complete, Refusal::badRequest, length};
}

// Returns `refused` unless the faulty line's LF lies past the limit: maxHeaderBytes is 1052672, so
// an LF at offset 1052671 still fits and one at 1052672 gives headersTooLarge. With no LF in the
// buffer yet, `refused` stands.
Result refusedLine(Result refused, const char* p, const char* begin, const char* e) {
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
    return nl != nullptr && endsPastLimit(static_cast<std::size_t>(nl - begin)) ? refuse(Refusal::headersTooLarge)
                                                                                : refused;
}

// Without `quickLine`, every request line goes through checkRequestLine, so
// tests can compare the two.
template <bool quickLine>
Result parseBlock(std::string_view buf, Request& req, Controls& controls, std::string& scratch) {
    const char* const begin = buf.data();
    const char* const e = begin + buf.size();
    const char* nl = nullptr;
    const bool quick = quickLine && quickRequestLine(begin, e, req, scratch, nl);
    if (!quick) {
        if (buf.starts_with("\n") || buf.starts_with("\r\n")) return refuse(Refusal::badRequest);
        nl = static_cast<const char*>(std::memchr(begin, '\n', buf.size()));
        if (nl == nullptr) return needMore(buf.size());
        if (endsPastLimit(static_cast<std::size_t>(nl - begin))) return refuse(Refusal::headersTooLarge);
        std::string_view line(begin, static_cast<std::size_t>(nl - begin));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!checkRequestLine(line, req, scratch)) return refuse(Refusal::badRequest);
    }

    // Cleared here because the caller's objects may hold values from an earlier block; after this
    // only decideFraming sets the length and `chunked`.
    controls = Controls{};
    req.contentLength = 0;
    req.chunked = false;
    FieldScan scan;
    HeaderField field;
    Result stop;
    const char* const fields = nl + 1;
    const char* p = fields;
    for (;;) {
        const char* lineAt = p;
        const LineEnd got = lines::scanFieldLine(p, begin, e, scan, field, stop);
        if (got == LineEnd::stop) return stop.status == Status::refused ? refusedLine(stop, p, begin, e) : stop;
        if (got == LineEnd::blockEnd) {
            // The raw field lines with their line ends but without the closing empty line: for
            // "Host: a" and CRLF, 9 bytes.
            req.headers = FieldLines(std::string_view(fields, static_cast<std::size_t>(lineAt - fields)));
            break;
        }
        if (got != LineEnd::noted) lines::noteField(field, begin, scan, controls);
    }
    const auto length = static_cast<std::size_t>(p - begin);
    if (length > maxHeaderBytes) return refuse(Refusal::headersTooLarge);
    // HTTP/1.1, one valid Host, nothing else to weigh.
    if (quick && scan.seen == 0 && scan.hosts == 1) return Result{Status::complete, Refusal::badRequest, length};
    // Framing is judged first, so its refusal wins over a missing Host or a bad field name in the
    // same request.
    if (Refusal r; !decideFraming(req, scan, controls, r)) return refuse(r);
    return checkBlock(req, scan, controls, length);
}

// For a slow client: each line is judged as soon as it is whole, the same way
// the one-pass parse judges it, so the answer never depends on how the bytes
// were split into reads. True once the empty line has arrived.
bool lookAtNewBytes(std::string_view buf, std::size_t& scanned, Request& req, std::string& scratch, Result& r) {
    std::size_t pos = scanned;
    for (;;) {
        const void* hit = std::memchr(buf.data() + pos, '\n', buf.size() - pos);
        if (hit == nullptr) {
            scanned = buf.size();
            break;
        }
        const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data());
        // The line may have begun before `scanned`. After "GET / HTTP/1.1", CRLF and "Ho",
        // `scanned` is 18; when "st: a" and CRLF follow, the LF is at 24, the one before it at 15,
        // and the line starts at 16.
        const void* before = nl == 0 ? nullptr : memrchr(buf.data(), '\n', nl);
        const std::size_t lineStart =
            before == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(before) - buf.data()) + 1;
        std::string_view line = buf.substr(lineStart, nl - lineStart);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (endsPastLimit(nl)) {
            r = refuse(Refusal::headersTooLarge);
            return false;
        }
        if (line.empty()) {
            // Zero makes the next call start afresh, on a new block.
            scanned = 0;
            return true;
        }
        // Only the form of field lines is checked here; their meaning is left to parseBlock.
        if (lineStart == 0 ? !checkRequestLine(line, req, scratch) : !lines::fieldLineFormOk(line)) {
            r = refuse(Refusal::badRequest);
            return false;
        }
        pos = nl + 1;
    }
    // With the limit reached and no empty line yet, one more byte would already make the block too
    // long.
    r = buf.size() >= maxHeaderBytes ? refuse(Refusal::headersTooLarge) : Result{};
    return false;
}

template <bool quickLine>
Result parseWith(std::string_view buf, std::size_t& scanned, Request& req, Controls& controls, std::string& scratch) {
    const bool slow = scanned != 0;
    if (slow) {
        // Comes before lookAtNewBytes, which would take an empty first line for the end of the
        // block; a CR and LF that arrive in separate reads get this far.
        if (buf.starts_with("\n") || buf.starts_with("\r\n")) return refuse(Refusal::badRequest);
        if (Result r; !lookAtNewBytes(buf, scanned, req, scratch, r)) return r;
    }
    Result r = parseBlock<quickLine>(buf, req, controls, scratch);
    // After lookAtNewBytes the empty line is known to be there, so that result is final. Otherwise
    // the result's length becomes `scanned`, where the next call resumes.
    if (slow || r.status != Status::needMore) return r;
    if (buf.size() >= maxHeaderBytes) return refuse(Refusal::headersTooLarge);
    scanned = r.length;
    return Result{};
}

}  // namespace

#if !defined(GREETING_PARSE_WITHOUT_QUICK_LINE)
// `scanned` must be 0 for a new block and be passed back unchanged, with the same bytes plus the
// new ones, while needMore is returned. On complete, Result::length is where the header block
// ends.
Result parse(std::string_view buf, std::size_t& scanned, Request& req, Controls& controls, std::string& scratch) {
    return parseWith<true>(buf, scanned, req, controls, scratch);
}
#else
Result parseWithoutQuickLine(std::string_view buf, std::size_t& scanned, Request& req, Controls& controls,
                             std::string& scratch) {
    return parseWith<false>(buf, scanned, req, controls, scratch);
}
#endif

}  // namespace http::parser
