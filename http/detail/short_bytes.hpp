// SPDX-License-Identifier: MIT
// Inline copies and comparisons of a few bytes: an answer is made of short
// strings, and a C library call for each costs more than the work itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace http::detail::shortbytes {

// An unaligned load the compiler turns into one move.
template <typename Word>
inline Word load(const char* p) {
    Word w;
    std::memcpy(&w, p, sizeof(Word));
    return w;
}

// sizeof(Word) to twice that many bytes, as two overlapping loads.
template <typename Word>
inline void copyPair(char* to, const char* from, std::size_t n) {
    const Word head = load<Word>(from);
    const Word tail = load<Word>(from + n - sizeof(Word));
    std::memcpy(to, &head, sizeof(Word));
    std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
}

template <typename Word>
inline bool equalPair(const char* a, const char* b, std::size_t n) {
    const std::size_t last = n - sizeof(Word);
    return ((load<Word>(a) ^ load<Word>(b)) | (load<Word>(a + last) ^ load<Word>(b + last))) == 0;
}

inline void copy(char* to, const char* from, std::size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        copyPair<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
        copyPair<std::uint32_t>(to, from, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

inline bool equal(const char* a, const char* b, std::size_t n) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) return equalPair<std::uint64_t>(a, b, n);
    if (n >= 4) return equalPair<std::uint32_t>(a, b, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Whether `w` holds the byte repeated in `pattern`: the classic zero-byte test
// on w ^ pattern.
inline bool wordHas(std::uint64_t w, std::uint64_t pattern) {
    const std::uint64_t x = w ^ pattern;
    return ((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) != 0;
}

inline bool contains(const char* p, std::size_t n, char c) {
    if (n > 16 || n < 8) return std::memchr(p, c, n) != nullptr;
    const std::uint64_t pattern = 0x0101010101010101u * static_cast<unsigned char>(c);
    return wordHas(load<std::uint64_t>(p), pattern) || wordHas(load<std::uint64_t>(p + n - 8), pattern);
}

}  // namespace http::detail::shortbytes
