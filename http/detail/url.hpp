// SPDX-License-Identifier: MIT
// Request-target parsing, path cleaning and URL escaping. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace http::url {

// Decodes an escaped path into `scratch`. False for a control byte, a bad
// escape, a relative path or a malformed authority.
bool parseTarget(Request& r, std::string& scratch);

bool decodePath(std::string_view raw, std::string& scratch, std::string_view& out);

// `query`: the first '?', or npos. Inline, as the parser's quick path sends
// nearly every target here.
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

bool suspectIsClean(std::string_view path);

// Only a '/' followed by '/' or '.' can make a rooted path unclean.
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

// The sizes of the clean path, escaped and HTML-escaped, without building it.
struct CleanSize {
    std::size_t bytes = 1;  // the leading '/'
    std::size_t escaped = 1;
    std::size_t htmlMore = 0;
};
CleanSize cleanSize(std::string_view path);
std::size_t hexEscapeMore(std::string_view s);
std::size_t htmlEscapeMore(std::string_view s);

// An absolute target's origin: the scheme lowered, "://", the authority.
void appendOrigin(std::string& out, std::string_view scheme, std::string_view authority);

// Bytes other than letters, digits and "-_.~$&+,/:;=@" become %XX.
void appendEscapedPath(std::string& out, std::string_view path);

// Appends `s` with every byte of 0x80 and above written as %XX.
void appendHexEscapedNonAscii(std::string& out, std::string_view s);

// Appends `s` with & < > " ' written as HTML character references.
void appendHtmlEscaped(std::string& out, std::string_view s);

// The escapes above, for a long answer written a piece at a time.
enum class Escape : std::uint8_t {
    none,
    nonAscii,      // as appendHexEscapedNonAscii
    path,          // as appendEscapedPath
    pathThenHtml,  // as appendEscapedPath, then appendHtmlEscaped
    html,          // as appendHtmlEscaped
};
std::size_t escapedSize(Escape how, std::string_view s);
struct Escaped {
    std::size_t read = 0;
    std::size_t written = 0;
};
// Writes the escaped form of as much of `s` as fits in `room` bytes at `to`;
// a byte's escape is never split.
Escaped escapeInto(Escape how, std::string_view s, char* to, std::size_t room);

}  // namespace http::url
