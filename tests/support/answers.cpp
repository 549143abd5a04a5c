// SPDX-License-Identifier: MIT
#include "answers.hpp"

#include <cctype>

namespace testkit {
namespace {

// Steps through list three letters at a time, so only whole entries match: "Tue" is found in
// "MonTue", but "nTu", which straddles two entries, is not. A word of any other length matches
// nothing.
bool isOneOf(std::string_view word, std::string_view list) {
    // list: three-letter words, separated by nothing.
    for (std::size_t i = 0; i + 3 <= list.size(); i += 3) {
        if (list.substr(i, 3) == word) return true;
    }
    return false;
}

// The cast keeps isdigit defined for bytes above 127, which are negative where char is signed. An
// empty view counts as digits, so the caller has to fix the length.
bool digits(std::string_view s) {
    for (char ch : s) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    }
    return true;
}

// "Mon, 21 Dec 2026 10:01:42 GMT": 29 bytes.
bool isImfFixdate(std::string_view v) {
    // This check comes first because the fixed offsets below rely on it: v[22] must exist, and
    // substr(25) would throw on a view shorter than 25 bytes.
    if (v.size() != 29) return false;
    return isOneOf(v.substr(0, 3), "MonTueWedThuFriSatSun") && v.substr(3, 2) == ", " && digits(v.substr(5, 2)) &&
           v[7] == ' ' && isOneOf(v.substr(8, 3), "JanFebMarAprMayJunJulAugSepOctNovDec") && v[11] == ' ' &&
           digits(v.substr(12, 4)) && v[16] == ' ' && digits(v.substr(17, 2)) && v[19] == ':' &&
           digits(v.substr(20, 2)) && v[22] == ':' && digits(v.substr(23, 2)) && v.substr(25) == " GMT";
}

}  // namespace

void sayHello(http::ResponseWriter& w, const http::Request&) {
    if (auto result = http::fprintf(w, "Hello World!"); result.err) {
        http::println(result.err.text());
    }
}

// The headers stand in the order in which they are compared, with Connection last. The literal
// <date> is the text that maskDate puts in, so the two must stay the same.
std::string greetingHead(std::string_view version, std::string_view connection) {
    std::string s = "HTTP/";
    s.append(version).append(" 200 OK\r\nDate: <date>\r\nContent-Length: ");
    s.append(std::to_string(greetingBody.size())).append("\r\nContent-Type: text/plain; charset=utf-8\r\n");
    if (!connection.empty()) s.append("Connection: ").append(connection).append("\r\n");
    return s.append("\r\n");
}

std::string greeting(std::string_view version, std::string_view connection) {
    return greetingHead(version, connection).append(greetingBody);
}

// There is no Content-Length here: the body ends where the connection does.
std::string refusal(std::string_view statusText, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out.append(statusText).append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    return out.append(body);
}

std::string refusal(std::string_view statusText) { return refusal(statusText, statusText); }

// Unlike in greetingHead, Content-Length comes before Date, and a byte-for-byte comparison depends
// on that.
std::string optionsStar(std::string_view version, std::string_view connection) {
    std::string s = "HTTP/";
    s.append(version).append(" 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n");
    if (!connection.empty()) s.append("Connection: ").append(connection).append("\r\n");
    return s.append("\r\n");
}

std::string closingEmpty(std::string_view statusText, std::string_view version) {
    std::string s = "HTTP/";
    s.append(version).append(" ").append(statusText);
    return s.append("\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

std::string maskDate(std::string_view response) {
    constexpr std::string_view key = "\r\nDate: ";
    std::string out;
    out.reserve(response.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = response.find(key, pos);
        // With no further Date line, or one without a line end, the loop stops and the rest is
        // copied unchanged.
        if (at == std::string_view::npos) break;
        std::size_t valueAt = at + key.size();
        std::size_t eol = response.find("\r\n", valueAt);
        if (eol == std::string_view::npos) break;
        out.append(response.substr(pos, valueAt - pos));
        std::string_view value = response.substr(valueAt, eol - valueAt);
        out.append(isImfFixdate(value) ? std::string_view("<date>") : value);
        // Resumes at the line end, not after it, because that same "\r\n" may begin the next key.
        // Skipping it would miss a second Date line directly below.
        pos = eol;
    }
    out.append(response.substr(pos));
    return out;
}

// Adds 23 bytes for each masked line. The default greeting is 106 bytes masked, 94 of head and 12
// of body, which gives 129 on the wire.
std::size_t wireSize(std::string_view masked) {
    constexpr std::string_view mark = "\r\nDate: <date>\r\n";
    std::size_t size = masked.size();
    // Moving on by one byte lets the "\r\n" that closes one match open the next.
    for (std::size_t at = masked.find(mark); at != std::string_view::npos; at = masked.find(mark, at + 1)) {
        size += 29 - 6;
    }
    return size;
}

}  // namespace testkit
