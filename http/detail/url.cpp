// SPDX-License-Identifier: MIT
// Request targets (RFC 9112, 3.2), clean paths, and escaping.
#include "http/detail/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "http/detail/ascii.hpp"

namespace http::url {
namespace {

using ascii::hexValue;
using ascii::isAlnum;
using ascii::isAlpha;
using ascii::isDigit;

// Takes what follows the host, colon included, so nothing at all and a lone ":" both pass. The
// number's range isn't checked here: ":99999" passes too.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (unsigned char c : port.substr(1)) {
        if (!isDigit(c)) return false;
    }
    return true;
}

// Bytes a target's host may hold unescaped (see ascii::isHostByte).
bool validHostByte(unsigned char c) { return ascii::isHostByte(c) || c >= 0x80 || c == '<' || c == '>' || c == '"'; }

// The port is cut out only to check its digits. The loop below still runs over the whole string,
// brackets, colon and port included, so each of those bytes must pass as a host byte as well.
bool validHost(std::string_view host) {
    std::string_view port;
    if (!host.empty() && host[0] == '[') {
        // Colons inside the brackets belong to the address, so only what follows the last ']'
        // counts as the port: "[::1]:80" gives ":80", and "[::1]" gives an empty port.
        std::size_t close = host.rfind(']');
        if (close == std::string_view::npos) return false;
        port = host.substr(close + 1);
    } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        // The colon stays in `port`, as validOptionalPort expects it first.
        port = host.substr(colon);
    }
    if (!validOptionalPort(port)) return false;
    for (std::size_t i = 0; i < host.size(); ++i) {
        auto c = static_cast<unsigned char>(host[i]);
        if (c == '%') {
            // In a host only %25 (a zone's '%') or an escaped non-ASCII byte is allowed.
            if (i + 2 >= host.size()) return false;
            int hi = hexValue(static_cast<unsigned char>(host[i + 1]));
            int lo = hexValue(static_cast<unsigned char>(host[i + 2]));
            if (hi < 0 || lo < 0) return false;
            // A first digit of 8 or more means a byte of 0x80 or above. So "%C3" passes and "%41"
            // (an ordinary 'A') is refused, while "%25" is the one ASCII escape let through.
            if (hi < 8 && !(hi == 2 && lo == 5)) return false;
            i += 2;
        } else if (!validHostByte(c)) {
            return false;
        }
    }
    return true;
}

// An empty userinfo is valid. Escapes are checked for form only: nothing is decoded, and the
// authority is kept as sent.
bool validUserinfo(std::string_view userinfo) {
    for (std::size_t i = 0; i < userinfo.size(); ++i) {
        auto c = static_cast<unsigned char>(userinfo[i]);
        if (isAlnum(c)) continue;
        // clang-format off
        switch (c) {
            case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
            case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
            // An '@' can turn up here because validAuthority splits at the last one: "a@b@host"
            // has the userinfo "a@b".
            case '@':
                continue;
            case '%':
                if (i + 2 >= userinfo.size() || hexValue(static_cast<unsigned char>(userinfo[i + 1])) < 0 ||
                    hexValue(static_cast<unsigned char>(userinfo[i + 2])) < 0) {
                    return false;
                }
                i += 2;
                continue;
            default:
                return false;
        }
        // clang-format on
    }
    return true;
}

// Splitting at the last '@' means that the host part never holds one, whatever the userinfo
// contains.
bool validAuthority(std::string_view authority) {
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return validHost(authority);
    return validUserinfo(authority.substr(0, at)) && validHost(authority.substr(at + 1));
}

}  // namespace

// `out` views either `raw` or `scratch`, so both must outlive it, and `scratch` must not change
// while it is in use. On failure `out` is left as it was, but `scratch` may hold a half-decoded
// path.
bool decodePath(std::string_view raw, std::string& scratch, std::string_view& out) {
    std::size_t pct = raw.find('%');
    // Without an escape nothing is copied and `scratch` isn't touched.
    if (pct == std::string_view::npos) {
        out = raw;
        return true;
    }
    scratch.assign(raw.data(), pct);
    for (std::size_t i = pct; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '%') {
            scratch.push_back(c);
            continue;
        }
        // Both digits must lie inside `raw`: in "/a%4" the '%' is at 2 and the size is 4, so 2 + 2
        // >= 4 refuses it before any byte past the end is read.
        if (i + 2 >= raw.size()) return false;
        int hi = hexValue(static_cast<unsigned char>(raw[i + 1]));
        int lo = hexValue(static_cast<unsigned char>(raw[i + 2]));
        if (hi < 0 || lo < 0) return false;
        // For "%2F" this is 2 << 4 | 15 = 47, a '/'. Once decoded it can't be told from a '/' that
        // was sent as such. The result isn't scanned again, so "%2541" becomes "%41" and no more.
        scratch.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    out = scratch;
    return true;
}

namespace {

// constexpr, since the pathKeeps table below is filled from it at compile time. '%' and '?' need
// the escape: left as they are, they would be read back as an escape or as the start of the query.
constexpr bool pathByteNeedsEscape(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
    // clang-format off
    switch (c) {
        case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',':
        case '/': case ':': case ';': case '=': case '@':
            return false;
        default:
            return true;
    }
    // clang-format on
}

// The origin form (RFC 9112, 3.2.1), by far the most common.
bool parseOriginForm(Request& r, std::string_view rest, std::string& scratch) {
    // One pass does three jobs: it refuses control bytes, finds the first '?', and notes whether
    // the path has to be decoded.
    std::size_t query = std::string_view::npos;
    bool escaped = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        auto c = static_cast<unsigned char>(rest[i]);
        if (ascii::isControl(c)) return false;
        // Past the first '?' only control bytes matter. The query stays raw, so a '%' there must
        // not send the path through decodePath: "/a?b=%20" is split without a copy.
        if (query == std::string_view::npos) {
            if (c == '?') {
                query = i;
            } else if (c == '%') {
                escaped = true;
            }
        }
    }
    return splitOriginForm(r, rest, query, escaped, scratch);
}

}  // namespace

bool parseTarget(Request& r, std::string& scratch) {
    // The fields set from here on are views into the target, or into `scratch` for a decoded path,
    // and are valid only as long as those are. They are cleared first so that no early return
    // leaves values of a previous request.
    std::string_view rest = r.target;
    r.scheme = {};
    r.authority = {};
    r.rawQuery = {};
    r.hasQuery = false;
    if (!rest.empty() && rest[0] == '/') return parseOriginForm(r, rest, scratch);
    if (rest.empty() || ascii::hasControl(rest)) return false;
    if (rest == "*") {
        r.path = rest;
        return true;
    }

    // CONNECT names a host and port, not a URL; a path target is used as sent.
    const bool authorityForm = r.method == "CONNECT" && rest[0] != '/';
    if (!authorityForm && isAlpha(static_cast<unsigned char>(rest[0]))) {
        for (std::size_t i = 1; i < rest.size(); ++i) {
            auto c = static_cast<unsigned char>(rest[i]);
            if (c == ':') {
                r.scheme = rest.substr(0, i);
                rest.remove_prefix(i + 1);
                break;
            }
            if (!isAlnum(c) && c != '+' && c != '-' && c != '.') break;
        }
    }

    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        r.hasQuery = true;
        r.rawQuery = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    if (authorityForm || (!r.scheme.empty() && rest.starts_with("//"))) {
        if (!authorityForm) rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        // With no '/', `slash` is npos and substr takes all that is left: the authority is the
        // whole rest, and the path ends up empty.
        r.authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (!validAuthority(r.authority)) return false;
    } else if (!rest.starts_with('/')) {
        // A relative path, or a scheme followed by no hierarchy: not a request-target.
        return false;
    }
    return decodePath(rest, scratch, r.path);
}

// Checks the segment after each '/'. Text before the first '/' isn't looked at, so the path must
// be rooted, which isClean has made sure of. Names that merely begin with a dot, as in "/.a" or
// "/...", are clean.
bool suspectIsClean(std::string_view p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        std::string_view seg = p.substr(i + 1);
        std::size_t end = seg.find('/');
        seg = seg.substr(0, end);
        if (seg.empty()) {
            if (end != std::string_view::npos) return false;  // "//"
            continue;                                         // trailing '/'
        }
        if (seg == "." || seg == "..") return false;
    }
    return true;
}

// Between segments `out` begins and ends with '/'. Both the step back for ".." and the trim at the
// end rely on that.
std::string clean(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 1);
    out.push_back('/');
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        std::size_t end = p.find('/', i);
        if (end == std::string_view::npos) end = p.size();
        std::string_view seg = p.substr(i, end - i);
        i = end;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // At the root there is nothing to step back over, so ".." is dropped: "/../a" becomes
            // "/a".
            if (out.size() > 1) {
                out.pop_back();  // the '/' after the last segment
                // Erases from just after the previous '/': "/a/b/" has lost its last byte and is
                // "/a/b", whose last '/' is at 2, so "/a/" is left.
                out.erase(out.rfind('/') + 1);
            }
            continue;
        }
        out.append(seg).push_back('/');
    }
    // Goes by the path as given, not by its last segment kept: "/a/b/.." becomes "/a", and
    // "/a/b/../" becomes "/a/". The root keeps its only '/'.
    const bool trailing = !p.empty() && p.back() == '/';
    if (out.size() > 1 && !trailing) out.pop_back();
    return out;
}

namespace {

constexpr auto pathKeeps = [] {
    std::array<bool, 256> keep{};
    for (int c = 0; c < 256; ++c) keep[c] = !pathByteNeedsEscape(static_cast<unsigned char>(c));
    return keep;
}();

// Escapes are written in place, not appended a byte at a time.
char* grow(std::string& out, std::size_t n) {
    // The old size is taken before the resize and data() after it, as resizing may move the
    // storage. For the same reason the pointer holds only until `out` next changes.
    const std::size_t at = out.size();
    out.resize(at + n);
    return out.data() + at;
}

// Needs three bytes of room at `to`, which writeAs has checked through width(). 0xE9 splits into
// 14 and 9 and is written as "%E9".
char* putPercent(char* to, unsigned char c) {
    to[0] = '%';
    to[1] = ascii::upperHexDigits[c >> 4];
    to[2] = ascii::upperHexDigits[c & 15];
    return to + 3;
}

// An empty view means that the byte stands for itself.
std::string_view htmlReference(char c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&#34;";
        case '\'': return "&#39;";
        default: return {};
    }
}

char* putByte(char* to, unsigned char c) {
    *to = static_cast<char>(c);
    return to + 1;
}

// Byte by byte, so that a piece never ends inside an escape.
struct NonAscii {
    // In each of these forms width() must be exactly what put() writes for the same byte: buffers
    // are sized, and room is checked, by width() alone.
    static std::size_t width(unsigned char c) { return c < 0x80 ? 1 : 3; }
    static char* put(char* to, unsigned char c) { return c < 0x80 ? putByte(to, c) : putPercent(to, c); }
};
struct PathBytes {
    static std::size_t width(unsigned char c) { return pathKeeps[c] ? 1 : 3; }
    static char* put(char* to, unsigned char c) { return pathKeeps[c] ? putByte(to, c) : putPercent(to, c); }
};
struct Html {
    static std::size_t width(unsigned char c) {
        const std::string_view r = htmlReference(static_cast<char>(c));
        return r.empty() ? 1 : r.size();
    }
    static char* put(char* to, unsigned char c) {
        const std::string_view r = htmlReference(static_cast<char>(c));
        return r.empty() ? putByte(to, c) : std::copy(r.begin(), r.end(), to);
    }
};
// Of the HTML specials the path escape keeps only '&'.
struct PathThenHtml {
    // 5 is the length of "&amp;". The other four specials already leave the path escape as %XX,
    // with nothing left for HTML to escape, so one step per byte gives the result of both passes.
    static std::size_t width(unsigned char c) { return c == '&' ? 5 : PathBytes::width(c); }
    static char* put(char* to, unsigned char c) { return c == '&' ? Html::put(to, c) : PathBytes::put(to, c); }
};

template <class Form>
std::size_t sizeAs(std::string_view s) {
    std::size_t n = 0;
    // Read as unsigned char: as a plain char, a byte of 0x80 or above could be negative and index
    // outside the table.
    for (unsigned char c : s) n += Form::width(c);
    return n;
}

// Stops before the first byte whose escape doesn't fit. With four bytes of room and two non-ASCII
// bytes, the first takes three and the second doesn't fit in the one left: read 1, written 3. A
// caller goes on from `read`, and needs room for at least one whole escape, or nothing moves.
template <class Form>
Escaped writeAs(std::string_view s, char* to, std::size_t room) {
    Escaped done;
    char* const start = to;
    char* const end = to + room;
    for (unsigned char c : s) {
        if (Form::width(c) > static_cast<std::size_t>(end - to)) break;
        to = Form::put(to, c);
        ++done.read;
    }
    done.written = static_cast<std::size_t>(to - start);
    return done;
}

// A whole string escaped at the end of `out`.
template <class Form>
void appendAs(std::string& out, std::string_view s) {
    const std::size_t n = sizeAs<Form>(s);
    // Each escape is longer than its byte, so equal sizes mean that there is nothing to escape and
    // the string can be appended whole.
    if (n == s.size()) {
        out.append(s);
        return;
    }
    // The room is exactly the size just computed, so all of `s` is written. `s` must not view
    // `out`, whose storage grow() may move.
    writeAs<Form>(s, grow(out, n), n);
}

}  // namespace

void appendOrigin(std::string& out, std::string_view scheme, std::string_view authority) {
    // Without a scheme nothing is appended, even when there is an authority, as with a CONNECT
    // target.
    if (scheme.empty()) return;
    for (char c : scheme) out.push_back(ascii::lower(c));
    out.append("://").append(authority);
}

void appendEscapedPath(std::string& out, std::string_view path) { appendAs<PathBytes>(out, path); }
void appendHexEscapedNonAscii(std::string& out, std::string_view s) { appendAs<NonAscii>(out, s); }
void appendHtmlEscaped(std::string& out, std::string_view s) { appendAs<Html>(out, s); }
// No byte gets narrower, so the subtraction can't wrap. The same holds for the HTML form below.
std::size_t hexEscapeMore(std::string_view s) { return sizeAs<NonAscii>(s) - s.size(); }
std::size_t htmlEscapeMore(std::string_view s) { return sizeAs<Html>(s) - s.size(); }

// Must agree with clean(), but goes from right to left, so that a ".." is seen before the segment
// it removes and no list of segments is needed. For "/a/b/../c", "c" is kept, ".." drops "b", and
// "a" is kept: 1 + 2 + 2 bytes, less one for the missing trailing '/', is 4, the size of "/a/c".
CleanSize cleanSize(std::string_view p) {
    CleanSize size;
    std::size_t dropping = 0;  // segments still to drop for ".." seen to their right
    std::size_t kept = 0;
    std::size_t end = p.size();
    while (end > 0) {
        std::size_t begin = p.rfind('/', end - 1);
        begin = begin == std::string_view::npos ? 0 : begin + 1;
        const std::string_view seg = p.substr(begin, end - begin);
        // Steps over the '/' before the segment. A segment that begins at 0 or 1 is the last one
        // to see, and 0 ends the loop.
        end = begin > 0 ? begin - 1 : 0;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            ++dropping;
            continue;
        }
        // Each ".." takes the nearest segment to its left not already taken. Any still to drop at
        // the start of the path count for nothing, as clean() ignores ".." at the root.
        if (dropping > 0) {
            --dropping;
            continue;
        }
        ++kept;
        size.bytes += seg.size() + 1;
        size.escaped += seg.size() + 1;
        // A byte written as %XX takes two more than the one already counted.
        for (unsigned char c : seg) size.escaped += pathKeeps[c] ? 0 : 2;
        // Escaping keeps only '&' of the HTML specials.
        for (char c : seg) size.htmlMore += c == '&' ? 4 : 0;
    }
    // With nothing kept the path is "/", which the initial 1 already counts, so there is no '/' to
    // take off.
    if (kept > 0) {
        // The last kept segment has no '/' after it unless the path ends in one.
        const bool trailing = !p.empty() && p.back() == '/';
        if (!trailing) {
            --size.bytes;
            --size.escaped;
        }
    }
    return size;
}

// What escapeInto writes in total for the same `s` and `how`, however it is split into pieces.
std::size_t escapedSize(Escape how, std::string_view s) {
    switch (how) {
        case Escape::none: return s.size();
        case Escape::nonAscii: return sizeAs<NonAscii>(s);
        case Escape::path: return sizeAs<PathBytes>(s);
        case Escape::pathThenHtml: return sizeAs<PathThenHtml>(s);
        case Escape::html: return sizeAs<Html>(s);
    }
    return s.size();
}

// Keeps no state between calls: the caller passes on what is left of `s` after `read` bytes.
Escaped escapeInto(Escape how, std::string_view s, char* to, std::size_t room) {
    switch (how) {
        case Escape::none: {
            const std::size_t n = s.size() < room ? s.size() : room;
            std::memcpy(to, s.data(), n);
            return {n, n};
        }
        case Escape::nonAscii: return writeAs<NonAscii>(s, to, room);
        case Escape::path: return writeAs<PathBytes>(s, to, room);
        case Escape::pathThenHtml: return writeAs<PathThenHtml>(s, to, room);
        case Escape::html: return writeAs<Html>(s, to, room);
    }
    return {};
}

}  // namespace http::url
