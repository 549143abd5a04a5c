// SPDX-License-Identifier: MIT
// Request targets (RFC 9112, 3.2) and paths: their forms, percent-decoding,
// the clean form of a path, and the escaping of what goes back out.
#include "http/url.hpp"

#include <cstdint>

#include "http/ascii.hpp"

namespace http::url {
namespace {

using ascii::hexValue;
using ascii::isAlnum;
using ascii::isAlpha;
using ascii::isDigit;

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
    // A host without a port passes, and so does a lone ":", since the loop below then has no bytes
    // to check.
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (unsigned char c : port.substr(1)) {
        if (!isDigit(c)) return false;
    }
    return true;
}

// Bytes a target's host may hold unescaped (see ascii::isHostByte).
bool validHostByte(unsigned char c) { return ascii::isHostByte(c) || c >= 0x80 || c == '<' || c == '>' || c == '"'; }

bool validHost(std::string_view host) {
    std::string_view port;
    if (!host.empty() && host[0] == '[') {
        // The last ']' ends the bracketed part, so the colons inside it aren't taken for a port:
        // "[::1]:80" leaves ":80", and "[::1]" leaves nothing.
        std::size_t close = host.rfind(']');
        if (close == std::string_view::npos) return false;
        port = host.substr(close + 1);
    } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon);
    }
    if (!validOptionalPort(port)) return false;
    // Runs over the whole host, port and brackets included, not just the name.
    for (std::size_t i = 0; i < host.size(); ++i) {
        auto c = static_cast<unsigned char>(host[i]);
        if (c == '%') {
            // In a host only %25 (a zone's '%') or an escaped non-ASCII byte is allowed.
            if (i + 2 >= host.size()) return false;
            int hi = hexValue(static_cast<unsigned char>(host[i + 1]));
            int lo = hexValue(static_cast<unsigned char>(host[i + 2]));
            if (hi < 0 || lo < 0) return false;
            // A high digit below 8 means a byte below 0x80, so "%41" is refused, "%25" passes by
            // the exception, and "%C3" passes as non-ASCII.
            if (hi < 8 && !(hi == 2 && lo == 5)) return false;
            i += 2;
        } else if (!validHostByte(c)) {
            return false;
        }
    }
    return true;
}

bool validUserinfo(std::string_view userinfo) {
    for (std::size_t i = 0; i < userinfo.size(); ++i) {
        auto c = static_cast<unsigned char>(userinfo[i]);
        if (isAlnum(c)) continue;
        // clang-format off
        switch (c) {
            case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
            case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
            // validAuthority splits at the last '@', so any earlier one ends up here.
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

bool validAuthority(std::string_view authority) {
    // Splitting at the last '@' gives "a@b@host" the userinfo "a@b" and the host "host". Without
    // an '@' the whole text is the host.
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return validHost(authority);
    return validUserinfo(authority.substr(0, at)) && validHost(authority.substr(at + 1));
}

}  // namespace

bool decodePath(std::string_view raw, std::string& scratch, std::string_view& out) {
    std::size_t pct = raw.find('%');
    if (pct == std::string_view::npos) {
        out = raw;
        return true;
    }
    // The part before the first '%' holds nothing to decode and is copied in one go; the loop
    // starts at that '%'.
    scratch.assign(raw.data(), pct);
    for (std::size_t i = pct; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '%') {
            scratch.push_back(c);
            continue;
        }
        // Both digits must lie inside `raw`: in "/a%4" the '%' is at 2 and the size is 4, so 2 + 2
        // >= 4 refuses it before raw[4] is read.
        if (i + 2 >= raw.size()) return false;
        int hi = hexValue(static_cast<unsigned char>(raw[i + 1]));
        int lo = hexValue(static_cast<unsigned char>(raw[i + 2]));
        if (hi < 0 || lo < 0) return false;
        // "%2F" gives 2 << 4 | 15, a plain '/'. From here on it can't be told from a separator
        // that was sent as one, and clean() treats both alike.
        scratch.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    // Set only once `scratch` is complete, because a push_back may move its storage. The view
    // holds until `scratch` next changes; on failure `out` is left as it was.
    out = scratch;
    return true;
}

namespace {

// Works on decoded bytes, so '%' and '?' must be escaped: left bare, they would be read back as an
// escape or as the start of a query. cleanSize() counts by the same set, so the two must change
// together.
bool pathByteNeedsEscape(unsigned char c) {
    if (isAlnum(c)) return false;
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

// 0xC3 becomes "%C3": 12 and 3 index the digits. `c` must be unsigned, or a byte from 0x80 up
// would give a negative index.
void appendPercent(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(ascii::upperHexDigits[c >> 4]);
    out.push_back(ascii::upperHexDigits[c & 15]);
}

// The origin form (RFC 9112, 3.2.1), by far the most common: one pass finds
// the query, any escape and any control byte.
bool parseOriginForm(Request& r, std::string_view rest, std::string& scratch) {
    std::size_t query = std::string_view::npos;
    bool escaped = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        auto c = static_cast<unsigned char>(rest[i]);
        if (ascii::isControl(c)) return false;
        // After the first '?' only the control check goes on: a further '?' belongs to the query,
        // and a '%' there needs no decoding as the query stays raw.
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
    std::string_view rest = r.target;
    // Cleared first because the branches below set these only when the target has them. `path`
    // isn't cleared, so it counts only after a true return.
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
        r.authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        if (!validAuthority(r.authority)) return false;
    } else if (!rest.starts_with('/')) {
        // A relative path, or a scheme followed by no hierarchy: not a request-target.
        return false;
    }
    return decodePath(rest, scratch, r.path);
}

bool suspectIsClean(std::string_view p) {
    // Look at each segment start: after every '/'.
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        std::string_view seg = p.substr(i + 1);
        std::size_t end = seg.find('/');
        seg = seg.substr(0, end);
        if (seg.empty()) {
            if (end != std::string_view::npos) return false;  // "//"
            continue;                                         // trailing '/'
        }
        // Only whole segments count: "/.well-known" makes isClean() ask here, but passes.
        if (seg == "." || seg == "..") return false;
    }
    return true;
}

std::string clean(std::string_view p) {
    // Between rounds `out` starts and ends with '/'. "/a/./b/../c" goes "/a/", "/a/b/", "/a/",
    // "/a/c/", and loses its last '/' at the end.
    std::string out = "/";
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        std::size_t end = p.find('/', i);
        if (end == std::string_view::npos) end = p.size();
        std::string_view seg = p.substr(i, end - i);
        i = end;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // At the root there is nothing to drop, so "/../a" becomes "/a".
            if (out.size() > 1) {
                out.pop_back();  // the '/' after the last segment
                // From "/a/b/" the pop leaves "/a/b", whose last '/' is at 2; erasing from 3 gives
                // "/a/".
                out.erase(out.rfind('/') + 1);
            }
            continue;
        }
        out.append(seg).push_back('/');
    }
    const bool trailing = !p.empty() && p.back() == '/';
    if (out.size() > 1 && !trailing) out.pop_back();
    return out;
}

void appendEscapedPath(std::string& out, std::string_view path) {
    for (unsigned char c : path) {
        if (pathByteNeedsEscape(c)) {
            appendPercent(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

void appendHexEscapedNonAscii(std::string& out, std::string_view s) {
    for (unsigned char c : s) {
        // '%' passes unchanged, so text already escaped isn't escaped twice.
        if (c >= 0x80) {
            appendPercent(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

void appendHtmlEscaped(std::string& out, std::string_view s) {
    for (char c : s) {
        // Replacements go straight to `out` and aren't scanned again, so the '&' they add stays
        // single. htmlEscapeMore() must count the same growth, such as 4 for '&' and 3 for '<'.
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&#34;"); break;
            case '\'': out.append("&#39;"); break;
            default: out.push_back(c);
        }
    }
}

}  // namespace http::url
