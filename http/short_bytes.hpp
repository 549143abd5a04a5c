// SPDX-License-Identifier: MIT
// Copies and comparisons of a few bytes, inline. An answer is made of short
// strings (a greeting's body is 12 bytes), and a call into the C library for
// each costs more than the work itself; longer ones still take that call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace http::detail::shortbytes {

// The bytes at `p` as one Word, wherever `p` points: a load of a fixed size
// the compiler turns into one move.
template <typename Word>
inline Word load(const char* p) {
    Word w;
    std::memcpy(&w, p, sizeof(Word));
    return w;
}

// From sizeof(Word) to twice that many bytes as two loads of a Word that may
// overlap.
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

// Whether the 8 bytes of `w` hold the byte whose copies fill `pattern`: a
// byte equal to it is a zero byte of w ^ pattern, and only a zero byte can
// keep its high bit clear where subtracting one sets it.
inline bool wordHas(std::uint64_t w, std::uint64_t pattern) {
    const std::uint64_t x = w ^ pattern;
    return ((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) != 0;
}

// Whether the `n` bytes at `p` hold `c`.
inline bool contains(const char* p, std::size_t n, char c) {
    if (n > 16 || n < 8) return std::memchr(p, c, n) != nullptr;
    const std::uint64_t pattern = 0x0101010101010101u * static_cast<unsigned char>(c);
    return wordHas(load<std::uint64_t>(p), pattern) || wordHas(load<std::uint64_t>(p + n - 8), pattern);
}

}  // namespace http::detail::shortbytes
