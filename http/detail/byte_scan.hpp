// SPDX-License-Identifier: MIT
// The parser's scans over many bytes: each wide scan (sixteen bytes at a time,
// SSE2 or NEON, off with GREETING_SCALAR) beside its plain twin, which says
// what both do and also serves the wide ones' tails and the tests. The only
// file that includes intrinsics headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/detail/ascii.hpp"

#if !defined(GREETING_SCALAR) && defined(__SSE2__)
#include <emmintrin.h>
#define GREETING_WIDE_SCANS 1
#elif !defined(GREETING_SCALAR) && defined(__ARM_NEON)
#include <arm_neon.h>
#define GREETING_WIDE_SCANS 1
#endif

namespace http::detail::bytescan {
namespace {

namespace plain {

inline const char* skipPlainTarget(const char* p, const char* e) {
    auto plain = [](unsigned char c) { return c > ' ' && c != 0x7f && c != '?' && c != '%'; };
    while (p < e && plain(static_cast<unsigned char>(*p))) ++p;
    return p;
}

inline const char* skipValue(const char* p, const char* e) {
    while (p < e && ascii::isFieldValue(static_cast<unsigned char>(*p))) ++p;
    return p;
}

inline const char* skipToken(const char* p, const char* e) {
    const bool* t = ascii::tokenTable();
    auto at = [](const char* q) { return static_cast<unsigned char>(*q); };
    while (e - p >= 4 && t[at(p)] && t[at(p + 1)] && t[at(p + 2)] && t[at(p + 3)]) p += 4;
    while (p < e && t[at(p)]) ++p;
    return p;
}

inline bool wordByte(unsigned char c) { return ascii::isAlnum(c) || c == '-'; }
inline bool commonHostByte(unsigned char c) { return ascii::isAlnum(c) || c == '-' || c == '.' || c == ':'; }

template <bool (*in)(unsigned char)>
std::size_t run16(const char* p) {
    std::size_t n = 0;
    while (n < 16 && in(static_cast<unsigned char>(p[n]))) ++n;
    return n;
}

inline std::size_t wordRun16(const char* p) { return run16<wordByte>(p); }
inline std::size_t commonHostRun16(const char* p) { return run16<commonHostByte>(p); }

inline bool hostFieldBytes(const char* p, const char* e) {
    for (; p != e; ++p) {
        if (!ascii::isHostFieldByte(static_cast<unsigned char>(*p))) return false;
    }
    return true;
}

inline bool validHost(std::string_view s, const char* /*begin*/) {
    return hostFieldBytes(s.data(), s.data() + s.size());
}

}  // namespace plain

#if defined(GREETING_WIDE_SCANS)
namespace wide {

// bitsPerByte bits per byte, first byte lowest, set where the byte is in the class.
#if defined(__SSE2__)
using Bytes = __m128i;
using Mask = unsigned;
constexpr unsigned bitsPerByte = 1;
constexpr Mask all = 0xffff;

inline Bytes load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline Bytes splat(char c) { return _mm_set1_epi8(c); }
inline Bytes either(Bytes a, Bytes b) { return _mm_or_si128(a, b); }
inline Bytes same(Bytes x, char c) { return _mm_cmpeq_epi8(x, splat(c)); }
inline Bytes atMost(Bytes x, char c) { return _mm_cmpeq_epi8(_mm_min_epu8(x, splat(c)), x); }
inline Bytes butNot(Bytes a, Bytes b) { return _mm_andnot_si128(b, a); }
// Bytes in [low, low + n): shifted to start at -128 for the signed compare.
inline Bytes inRange(Bytes x, char low, char n) {
    const Bytes moved = _mm_add_epi8(x, splat(static_cast<char>(0x80 - low)));
    return _mm_cmplt_epi8(moved, splat(static_cast<char>(0x80 + n)));
}
inline Mask mask(Bytes b) { return static_cast<Mask>(_mm_movemask_epi8(b)); }
inline std::size_t first(Mask m) { return static_cast<std::size_t>(__builtin_ctz(m)); }
// 16 when none: ~m keeps the bits above 16 set.
inline std::size_t firstClear(Mask m) { return static_cast<std::size_t>(__builtin_ctz(~m)); }
#else
using Bytes = uint8x16_t;
using Mask = std::uint64_t;
constexpr unsigned bitsPerByte = 4;
constexpr Mask all = ~Mask{0};

inline Bytes load(const char* p) { return vld1q_u8(reinterpret_cast<const std::uint8_t*>(p)); }
inline Bytes splat(char c) { return vdupq_n_u8(static_cast<std::uint8_t>(c)); }
inline Bytes either(Bytes a, Bytes b) { return vorrq_u8(a, b); }
inline Bytes same(Bytes x, char c) { return vceqq_u8(x, splat(c)); }
inline Bytes atMost(Bytes x, char c) { return vcleq_u8(x, splat(c)); }
inline Bytes butNot(Bytes a, Bytes b) { return vbicq_u8(a, b); }
inline Bytes inRange(Bytes x, char low, char n) { return vcltq_u8(vsubq_u8(x, splat(low)), splat(n)); }
// NEON has no movemask: narrowing each 16-bit lane by 4 keeps a nibble per byte.
inline Mask mask(Bytes b) { return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(b), 4)), 0); }
inline std::size_t first(Mask m) { return static_cast<std::size_t>(__builtin_ctzll(m)) / bitsPerByte; }
inline std::size_t firstClear(Mask m) { return ~m == 0 ? 16 : first(~m); }
#endif

// Letters, digits and '-', which nearly every method and field name is made of.
inline Mask wordBytes(const char* p) {
    const Bytes x = load(p);
    const Bytes letter = inRange(either(x, splat(0x20)), 'a', 26);
    return mask(either(either(letter, inRange(x, '0', 10)), same(x, '-')));
}

// Letters, digits, '.', '-' and ':', which nearly every host and port is made of.
inline Mask commonHostBytes(const char* p) {
    const Bytes x = load(p);
    const Bytes letter = inRange(either(x, splat(0x20)), 'a', 26);
    const Bytes punct = butNot(inRange(x, '-', ':' - '-' + 1), same(x, '/'));
    return mask(either(letter, punct));
}

inline const char* skipPlainTarget(const char* p, const char* e) {
    while (e - p >= 16) {
        const Bytes x = load(p);
        const Bytes stop = either(either(atMost(x, ' '), same(x, 0x7f)), either(same(x, '?'), same(x, '%')));
        if (const Mask m = mask(stop); m != 0) return p + first(m);
        p += 16;
    }
    return plain::skipPlainTarget(p, e);
}

// The wide scan also stops at HT, which a value allows: it is stepped over.
inline const char* skipValue(const char* p, const char* e) {
    for (;;) {
        if (e - p >= 16) {
            const Bytes x = load(p);
            const Mask m = mask(either(atMost(x, 0x1f), same(x, 0x7f)));
            if (m == 0) {
                p += 16;
                continue;
            }
            p += first(m);
        } else {
            return plain::skipValue(p, e);
        }
        if (*p != '\t') return p;
        ++p;
    }
}

inline const char* skipToken(const char* p, const char* e) {
    if (e - p >= 16) {
        for (;;) {
            if (const Mask other = ~wordBytes(p) & all; other != 0) {
                p += first(other);
                if (!ascii::isToken(static_cast<unsigned char>(*p))) return p;
                break;
            }
            p += 16;
            if (e - p < 16) break;
        }
    }
    return plain::skipToken(p, e);
}

inline std::size_t wordRun16(const char* p) { return firstClear(wordBytes(p)); }
inline std::size_t commonHostRun16(const char* p) { return firstClear(commonHostBytes(p)); }

// `begin` is the buffer's start: a short value is checked in the sixteen
// bytes that end with it, masking off those before it.
inline bool validHost(std::string_view s, const char* begin) {
    const char* p = s.data();
    const char* const e = p + s.size();
    for (; e - p >= 16; p += 16) {
        if (const Mask other = ~commonHostBytes(p) & all; other != 0) return plain::hostFieldBytes(p + first(other), e);
    }
    if (p != e && e - begin >= 16) {
        const auto before = static_cast<unsigned>(16 - (e - p));
        const Mask other = ~commonHostBytes(e - 16) & all & (all << (bitsPerByte * before));
        if (other == 0) return true;
        p = e - 16 + first(other);
    }
    return plain::hostFieldBytes(p, e);
}

}  // namespace wide
using namespace wide;
#else
using namespace plain;
#endif

}  // namespace
}  // namespace http::detail::bytescan
