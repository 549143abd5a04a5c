// SPDX-License-Identifier: MIT
// The byte classes and small text rules the parser, the URL code and the
// serializer share: letters and digits, tokens and field values (RFC 9110,
// 5.6.2 and 5.5), case-insensitive comparison, optional whitespace, comma-
// separated token lists (RFC 9110, 5.6.1) and hexadecimal digits.
#pragma once

#include <string_view>

namespace http::ascii {

constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
// A control byte other than the ones a field value allows: below 0x20, or DEL.
constexpr bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
// Optional whitespace (RFC 9110, 5.6.3): SP and HTAB.
constexpr bool isSpace(char c) { return c == ' ' || c == '\t'; }

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

namespace detail {

// RFC 9110 token characters.
constexpr bool tokenByte(unsigned char c) {
    if (isAlnum(c)) return true;
    // clang-format off
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
    // clang-format on
}

// The bytes of a host that both the Host field and a target's authority
// allow as they stand (RFC 3986, 3.2.2: unreserved, sub-delims, the colon
// before a port and the brackets of an IP literal).
constexpr bool hostByte(unsigned char c) {
    return isAlnum(c) || std::string_view("-._~!$&'()*+,;=:[]").find(static_cast<char>(c)) != std::string_view::npos;
}

// One look-up per byte in the parser's loops.
struct Tables {
    bool token[256];
    bool value[256];  // allowed in a field value: HT, visible ASCII, and any byte from 0x80
    bool host[256];
    bool hostField[256];  // host, and '%'
    constexpr Tables() : token(), value(), host(), hostField() {
        for (int c = 0; c < 256; ++c) {
            token[c] = tokenByte(static_cast<unsigned char>(c));
            value[c] = c == '\t' || (c >= 0x20 && c != 0x7f);
            host[c] = hostByte(static_cast<unsigned char>(c));
            hostField[c] = host[c] || c == '%';
        }
    }
};
inline constexpr Tables tables;

}  // namespace detail

// The token table itself, for loops that test several bytes at a time.
constexpr const bool* tokenTable() { return detail::tables.token; }
constexpr bool isToken(unsigned char c) { return detail::tables.token[c]; }
constexpr bool isFieldValue(unsigned char c) { return detail::tables.value[c]; }
// A byte of a host as both the Host field and an authority allow it. The
// Host field adds '%' (a zone or an escape, taken as sent); an authority
// checks its escapes itself, and adds bytes of 0x80 and above and the few
// ASCII bytes clients are known to send unescaped there ('<', '>', '"').
constexpr bool isHostByte(unsigned char c) { return detail::tables.host[c]; }
// A byte the Host field allows: a host byte or '%'.
constexpr bool isHostFieldByte(unsigned char c) { return detail::tables.hostField[c]; }

// A non-empty run of token characters.
constexpr bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!isToken(c)) return false;
    }
    return true;
}

constexpr bool hasControl(std::string_view s) {
    for (unsigned char c : s) {
        if (isControl(c)) return true;
    }
    return false;
}

// True when `a` and `b` are equal but for the case of ASCII letters.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        x |= 0x20;
        if (x != (y | 0x20) || x < 'a' || x > 'z') return false;
    }
    return true;
}

// `s` without the optional whitespace around it.
constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Calls `each` with every element of the comma-separated `list`, trimmed,
// until it returns true; true when one did.
template <typename Each>
constexpr bool anyOfList(std::string_view list, Each each) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (each(trim(list.substr(0, comma)))) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// True when `list`, comma-separated, holds `token` (any case).
constexpr bool hasToken(std::string_view list, std::string_view token) {
    return anyOfList(list, [token](std::string_view element) { return equalsIgnoreCase(element, token); });
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexValue(unsigned char c) {
    if (isDigit(c)) return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Upper-case digits, as percent-encoding writes them (RFC 3986, 2.1).
inline constexpr char upperHexDigits[] = "0123456789ABCDEF";

}  // namespace http::ascii
