/*
 * Makes responses comparable by swapping a well-formed Date value for a fixed mark, and works out
 * from the masked text how long the original was. maskDate copies the response piece by piece and
 * lets a strict shape check decide on each value; wireSize then counts the marks left behind.
 */
#include "date_mask.hpp"

#include <array>
#include <cctype>

namespace socktest {
namespace {

bool isOneOf(std::string_view word, std::string_view list) {
    // list: three-letter words, separated by nothing.
    for (std::size_t i = 0; i + 3 <= list.size(); i += 3) {
        if (list.substr(i, 3) == word) return true;
    }
    return false;
}

// True for an empty string; the caller passes slices of fixed, non-zero length, so that case
// doesn't arise there.
bool digits(std::string_view s) {
    for (char ch : s) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    }
    return true;
}

// "Mon, 21 Dec 2026 10:01:42 GMT": 29 bytes.
bool isImfFixdate(std::string_view v) {
    if (v.size() != 29) return false;
    // The offsets follow the example above: day at 5, month at 8, year at 12, time at 17, and the
    // zone with its leading blank at 25.
    return isOneOf(v.substr(0, 3), "MonTueWedThuFriSatSun") && v.substr(3, 2) == ", " && digits(v.substr(5, 2)) &&
           v[7] == ' ' && isOneOf(v.substr(8, 3), "JanFebMarAprMayJunJulAugSepOctNovDec") && v[11] == ' ' &&
           digits(v.substr(12, 4)) && v[16] == ' ' && digits(v.substr(17, 2)) && v[19] == ':' &&
           digits(v.substr(20, 2)) && v[22] == ':' && digits(v.substr(23, 2)) && v.substr(25) == " GMT";
}

}  // namespace

std::string maskDate(std::string_view response) {
    constexpr std::string_view key = "\r\nDate: ";
    std::string out;
    out.reserve(response.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = response.find(key, pos);
        if (at == std::string_view::npos) break;
        std::size_t valueAt = at + key.size();
        std::size_t eol = response.find("\r\n", valueAt);
        if (eol == std::string_view::npos) break;
        // Copies up to and including "Date: ", so only the value is left to replace.
        out.append(response.substr(pos, valueAt - pos));
        std::string_view value = response.substr(valueAt, eol - valueAt);
        out.append(isImfFixdate(value) ? std::string_view("<date>") : value);
        pos = eol;
    }
    out.append(response.substr(pos));
    return out;
}

std::size_t wireSize(std::string_view masked) {
    constexpr std::string_view mark = "\r\nDate: <date>\r\n";
    std::size_t size = masked.size();
    // Moving on by one byte, not by the mark's length, lets the "\r\n" that ends one mark also
    // begin the next.
    for (std::size_t at = masked.find(mark); at != std::string_view::npos; at = masked.find(mark, at + 1)) {
        size += 29 - 6;
    }
    return size;
}

}  // namespace socktest
