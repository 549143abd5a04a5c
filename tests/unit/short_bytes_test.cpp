// SPDX-License-Identifier: MIT
// The inline copies and comparisons of a few bytes: every length on both sides
// of the sizes where they change method, and a difference at every place.
#include <gtest/gtest.h>

#include <string>

#include "http/detail/short_bytes.hpp"

namespace {

namespace shortbytes = http::detail::shortbytes;

TEST(ShortBytes, CopyWritesExactlyTheBytesAsked) {
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string from;
        for (std::size_t i = 0; i < n; ++i) from.push_back(static_cast<char>('a' + i % 26));
        std::string to(n + 16, '#');
        shortbytes::copy(to.data() + 8, from.data(), n);
        EXPECT_EQ(std::string(8, '#') + from + std::string(8, '#'), to) << n << " bytes";
    }
}

TEST(ShortBytes, EqualSeesADifferenceAnywhere) {
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::string a(n, 'x');
        EXPECT_TRUE(shortbytes::equal(a.data(), std::string(n, 'x').data(), n)) << n << " bytes";
        for (std::size_t at = 0; at < n; ++at) {
            std::string b = a;
            b[at] = 'y';
            EXPECT_FALSE(shortbytes::equal(a.data(), b.data(), n)) << n << " bytes, differing at " << at;
        }
    }
}

TEST(ShortBytes, ContainsFindsTheByteAnywhereAndOnlyIt) {
    // Bytes one bit away from '%', and 0x80 above it, must not count.
    const std::string neighbours = {'$', '&', '\x25' ^ '\x01', static_cast<char>(0xa5), '\x05', '\x24'};
    for (std::size_t n = 0; n <= 40; ++n) {
        for (char filler : neighbours) {
            const std::string none(n, filler);
            EXPECT_FALSE(shortbytes::contains(none.data(), n, '%')) << n << " bytes of " << int(filler);
            for (std::size_t at = 0; at < n; ++at) {
                std::string one = none;
                one[at] = '%';
                EXPECT_TRUE(shortbytes::contains(one.data(), n, '%')) << n << " bytes, '%' at " << at;
            }
        }
    }
}

}  // namespace
