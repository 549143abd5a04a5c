// SPDX-License-Identifier: MIT
// Request-target parsing, path cleaning and URL escaping. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"

namespace http::url {

// Splits the request-target of `r` (method and target already set) into scheme,
// authority, path and query. The path is percent-decoded into `scratch` when it
// holds escapes. Returns false for a target that can't be parsed: a control
// byte, a bad escape, a relative path, a malformed authority.
bool parseTarget(Request& r, std::string& scratch);

// Percent-decodes a path. Sets `out` to a view of `raw` itself when it holds no
// escape, or of `scratch` otherwise. False for a bad escape.
bool decodePath(std::string_view raw, std::string& scratch, std::string_view& out);

// Splits an origin-form target (from '/', no control byte) into the path and
// the query after its first '?', at `query` (npos: none), and decodes the path
// when `escaped` says it holds a '%'. Inline: the parser's quick read of the
// request line splits nearly every target here, having found both on its way.
inline bool splitOriginForm(Request& r, std::string_view target, std::size_t query, bool escaped,
                            std::string& scratch) {
    std::string_view path = target;
    r.hasQuery = query != std::string_view::npos;
    if (r.hasQuery) {
        r.rawQuery = target.substr(query + 1);
        path = target.substr(0, query);
    } else {
        r.rawQuery = {};
    }
    if (!escaped) {
        r.path = path;
        return true;
    }
    return decodePath(path, scratch, r.path);
}

// True when `path`, rooted and holding a '/' followed by '/' or '.', is
// already in clean form.
bool suspectIsClean(std::string_view path);

// True when `path` is already in clean form. Inline: only a '/' followed by
// '/' or '.' can make a rooted path unclean, and most paths have none.
inline bool isClean(std::string_view p) {
    if (p.empty() || p[0] != '/') return false;
    for (std::size_t i = 1; i < p.size(); ++i) {
        if (p[i - 1] == '/' && (p[i] == '/' || p[i] == '.')) return suspectIsClean(p);
    }
    return true;
}

// The clean form of `path`: rooted, no empty, "." or ".." segments; a trailing
// '/' is kept.
std::string clean(std::string_view path);

// What the clean form of `path` comes to, without making it: its bytes,
// those bytes escaped as appendEscapedPath escapes them, and what escaping
// that for HTML adds. Walked from the end, where each ".." drops the next
// segment to its left, so it takes no memory of its own.
struct CleanSize {
    std::size_t bytes = 1;  // the leading '/'
    std::size_t escaped = 1;
    std::size_t htmlMore = 0;
};
CleanSize cleanSize(std::string_view path);
// What appendHexEscapedNonAscii and appendHtmlEscaped add to `s`.
std::size_t hexEscapeMore(std::string_view s);
std::size_t htmlEscapeMore(std::string_view s);

// Appends `path` escaped for use in a URL path: bytes other than letters,
// digits, "-_.~$&+,/:;=@" become %XX.
void appendEscapedPath(std::string& out, std::string_view path);

// Appends `s` with every byte of 0x80 and above written as %XX.
void appendHexEscapedNonAscii(std::string& out, std::string_view s);

// Appends `s` with & < > " ' written as HTML character references.
void appendHtmlEscaped(std::string& out, std::string_view s);

}  // namespace http::url
