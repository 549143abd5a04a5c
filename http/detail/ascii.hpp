// SPDX-License-Identifier: MIT
// Byte classes and small text rules shared by the parser, the URL code and
// the serializer (RFC 9110, 5.5, 5.6.1-5.6.3).
#pragma once

#include <string_view>

namespace http::ascii {

constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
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

// RFC 3986, 3.2.2: unreserved, sub-delims, the port's colon, IP-literal brackets.
constexpr bool hostByte(unsigned char c) {
    return isAlnum(c) || std::string_view("-._~!$&'()*+,;=:[]").find(static_cast<char>(c)) != std::string_view::npos;
}

struct Tables {
    bool token[256];
    bool value[256];  // HT, visible ASCII, and any byte from 0x80
    bool host[256];
    bool hostField[256];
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

constexpr const bool* tokenTable() { return detail::tables.token; }
constexpr bool isToken(unsigned char c) { return detail::tables.token[c]; }
constexpr bool isFieldValue(unsigned char c) { return detail::tables.value[c]; }
// The Host field also allows '%' (a zone or an escape, taken as sent). An
// authority checks its escapes itself and also allows bytes from 0x80 and
// the '<', '>', '"' clients are known to send unescaped.
constexpr bool isHostByte(unsigned char c) { return detail::tables.host[c]; }
constexpr bool isHostFieldByte(unsigned char c) { return detail::tables.hostField[c]; }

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

constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

template <typename Each>
constexpr bool anyOfList(std::string_view list, Each each) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (each(trim(list.substr(0, comma)))) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

constexpr bool hasToken(std::string_view list, std::string_view token) {
    return anyOfList(list, [token](std::string_view element) { return equalsIgnoreCase(element, token); });
}

constexpr int hexValue(unsigned char c) {
    if (isDigit(c)) return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Upper-case digits, as percent-encoding writes them (RFC 3986, 2.1).
inline constexpr char upperHexDigits[] = "0123456789ABCDEF";

}  // namespace http::ascii
