// SPDX-License-Identifier: MIT
// Path cleaning and path escaping on inputs a request line can't carry (no
// leading '/', empty) and over every byte value.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "http/detail/url.hpp"

namespace {

struct CleanCase {
    std::string path;
    std::string clean;
};

class CleanTable : public testing::TestWithParam<CleanCase> {};

// isClean and clean must agree: a path the router finds unclean is redirected
// to clean(path), which must then be found clean, or the client loops.
TEST_P(CleanTable, AgreesWithIsClean) {
    const CleanCase& c = GetParam();
    EXPECT_EQ(c.clean, http::url::clean(c.path)) << "clean(\"" << c.path << "\")";
    EXPECT_EQ(c.path == c.clean, http::url::isClean(c.path)) << "isClean(\"" << c.path << "\")";
    EXPECT_TRUE(http::url::isClean(c.clean)) << "isClean(\"" << c.clean << "\")";
    EXPECT_EQ(c.clean, http::url::clean(c.clean)) << "clean is not idempotent on \"" << c.clean << "\"";
}

const CleanCase cleanCases[] = {
    {"", "/"},
    {"a", "/a"},
    {"a/b/", "/a/b/"},
    {".", "/"},
    {"..", "/"},
    {"../a", "/a"},
    {"/", "/"},
    {"//", "/"},
    {"///", "/"},
    {"/.", "/"},
    {"/./", "/"},
    {"/..", "/"},
    {"/../", "/"},
    {"/a", "/a"},
    {"/a/", "/a/"},
    {"/a//", "/a/"},
    {"//a", "/a"},
    {"/a/./b", "/a/b"},
    {"/a/b/.", "/a/b"},
    {"/a/b/./", "/a/b/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/a/../../b", "/b"},
    {"/a/b/../../..", "/"},
    {"/a/b/c/../../d", "/a/d"},
    {"/.../..a/a../.a/a.", "/.../..a/a../.a/a."},
    {"/a/.../../b", "/a/b"},
    {"/a b/%/?", "/a b/%/?"},
};

INSTANTIATE_TEST_SUITE_P(Paths, CleanTable, testing::ValuesIn(cleanCases),
                         [](const testing::TestParamInfo<CleanCase>& row) {
                             return "Path" + std::to_string(row.index);
                         });

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Every byte value, escaped for a Location path: the result reads back as the
// byte, and never holds a byte that would end or change the meaning of a path
// (query, fragment, escape, blank, controls, bytes of 0x80 and up).
// The redirect's memory is charged from cleanSize before the clean path is
// made: it must come to what clean and the escapes make, exactly.
TEST_P(CleanTable, SizeIsWhatCleanMakes) {
    const CleanCase& c = GetParam();
    std::string escaped;
    http::url::appendEscapedPath(escaped, c.clean);
    const http::url::CleanSize size = http::url::cleanSize(c.path);
    EXPECT_EQ(c.clean.size(), size.bytes) << c.path;
    EXPECT_EQ(escaped.size(), size.escaped) << c.path;
    EXPECT_EQ(http::url::htmlEscapeMore(escaped), size.htmlMore) << c.path;
}

// The same on paths made of the pieces cleaning reacts to, and bytes that
// escaping does.
TEST(CleanSize, AgreesWithCleanOnMixedPaths) {
    const std::string pieces[] = {"/", "//", ".", "..", "a", "&", "\xff", "%", "b&c", "./", "../", "x/.."};
    std::uint64_t h = 1;
    for (int n = 0; n < 5000; ++n) {
        std::string path;
        for (int k = 0; k < 1 + n % 9; ++k) {
            h = h * 6364136223846793005ull + 1442695040888963407ull;
            path += pieces[(h >> 33) % std::size(pieces)];
        }
        const std::string clean = http::url::clean(path);
        std::string escaped;
        http::url::appendEscapedPath(escaped, clean);
        const http::url::CleanSize size = http::url::cleanSize(path);
        ASSERT_EQ(clean.size(), size.bytes) << path;
        ASSERT_EQ(escaped.size(), size.escaped) << path;
        ASSERT_EQ(http::url::htmlEscapeMore(escaped), size.htmlMore) << path;
    }
}

TEST(EscapedPath, EveryByteRoundTrips) {
    for (int b = 0; b < 256; ++b) {
        const std::string in = "/x" + std::string(1, static_cast<char>(b)) + "y";
        std::string out;
        http::url::appendEscapedPath(out, in);
        std::string back;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto c = static_cast<unsigned char>(out[i]);
            ASSERT_FALSE(c < 0x21 || c >= 0x7f || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' ||
                         c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}')
                << "byte " << b << " escaped as \"" << out << "\"";
            if (c == '%') {
                ASSERT_LE(i + 2, out.size() - 1) << out;
                const int hi = hexValue(out[i + 1]), lo = hexValue(out[i + 2]);
                ASSERT_TRUE(hi >= 0 && lo >= 0) << out;
                back.push_back(static_cast<char>(hi << 4 | lo));
                i += 2;
            } else {
                back.push_back(static_cast<char>(c));
            }
        }
        EXPECT_EQ(in, back) << "byte " << b << " escaped as \"" << out << "\"";
    }
}

TEST(EscapedPath, UnreservedBytesStayAsTheyAre) {
    std::string out;
    http::url::appendEscapedPath(out, "/AZaz09-._~/a:b@c;d=e&f+g,h$i");
    EXPECT_EQ("/AZaz09-._~/a:b@c;d=e&f+g,h$i", out);
}

TEST(HexEscapedNonAscii, OnlyHighBytesChange) {
    std::string out;
    http::url::appendHexEscapedNonAscii(out, std::string("a\x7f\x80 \xff?%", 7));
    EXPECT_EQ(std::string("a\x7f%80 %FF?%", 11), out);
}

}  // namespace
