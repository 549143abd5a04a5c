// SPDX-License-Identifier: MIT
// The parser's byte scans, the ones this build chose (SSE2, NEON or plain)
// and the plain twins, against the byte classes they stand for: every byte
// value at every place of runs of 0 to 40 bytes, across the blocks of sixteen
// the wide scans take. Each run is in an allocation of exactly its size, so a
// look past it is reported by the address checker.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine_table.hpp"
#include "http/detail/ascii.hpp"
#include "http/detail/byte_scan.hpp"

namespace {

namespace bytescan = http::detail::bytescan;
namespace plain = http::detail::bytescan::plain;

using Skip = const char* (*)(const char*, const char*);
using Run16 = std::size_t (*)(const char*);
using Class = bool (*)(unsigned char);

constexpr std::size_t longest = 40;

// `n` bytes, all `fill` but `odd` at `at` (none when at == n), in an
// allocation of their own.
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t n;
    Bytes(std::size_t size, char fill, std::size_t at, char odd) : data(new char[size == 0 ? 1 : size]), n(size) {
        for (std::size_t i = 0; i < n; ++i) data[i] = i == at ? odd : fill;
    }
    const char* begin() const { return data.get(); }
    const char* end() const { return data.get() + n; }
    std::string shown() const { return enginetable::printable(std::string_view(begin(), n)); }
};

bool targetStop(unsigned char c) { return c <= ' ' || c == 0x7f || c == '?' || c == '%'; }
bool valueStop(unsigned char c) { return !http::ascii::isFieldValue(c); }
bool tokenStop(unsigned char c) { return !http::ascii::isToken(c); }
bool wordByte(unsigned char c) { return http::ascii::isAlnum(c) || c == '-'; }
bool commonHostByte(unsigned char c) { return http::ascii::isAlnum(c) || c == '-' || c == '.' || c == ':'; }

// Each skip stops at the first byte of its class, or at the end.
void checkSkip(const char* name, Skip chosen, Skip twin, Class stop, char fill) {
    for (std::size_t n = 0; n <= longest; ++n) {
        for (std::size_t at = 0; at <= n; ++at) {
            for (int c = 0; c < 256; ++c) {
                const Bytes b(n, fill, at, static_cast<char>(c));
                const char* want = b.begin();
                while (want != b.end() && !stop(static_cast<unsigned char>(*want))) ++want;
                ASSERT_EQ(chosen(b.begin(), b.end()) - b.begin(), want - b.begin()) << name << " on " << b.shown();
                ASSERT_EQ(twin(b.begin(), b.end()) - b.begin(), want - b.begin())
                    << "plain " << name << " on " << b.shown();
            }
        }
    }
}

TEST(ByteScan, SkipPlainTarget) {
    checkSkip("skipPlainTarget", bytescan::skipPlainTarget, plain::skipPlainTarget, targetStop, 'a');
}
TEST(ByteScan, SkipValue) { checkSkip("skipValue", bytescan::skipValue, plain::skipValue, valueStop, 'v'); }
// HT is stepped over sixteen at a time: a value of tabs.
TEST(ByteScan, SkipValueOfTabs) { checkSkip("skipValue", bytescan::skipValue, plain::skipValue, valueStop, '\t'); }
// Letters are passed sixteen at a time, other token bytes one at a time.
TEST(ByteScan, SkipToken) { checkSkip("skipToken", bytescan::skipToken, plain::skipToken, tokenStop, 'T'); }
TEST(ByteScan, SkipTokenOfOthers) { checkSkip("skipToken", bytescan::skipToken, plain::skipToken, tokenStop, '!'); }

// Each run of sixteen counts the bytes of its class before the first other one.
void checkRun16(const char* name, Run16 chosen, Run16 twin, Class in, char fill) {
    for (std::size_t at = 0; at <= 16; ++at) {
        for (int c = 0; c < 256; ++c) {
            const Bytes b(16, fill, at, static_cast<char>(c));
            std::size_t want = 0;
            while (want < 16 && in(static_cast<unsigned char>(b.begin()[want]))) ++want;
            ASSERT_EQ(chosen(b.begin()), want) << name << " on " << b.shown();
            ASSERT_EQ(twin(b.begin()), want) << "plain " << name << " on " << b.shown();
        }
    }
}

TEST(ByteScan, WordRun16) { checkRun16("wordRun16", bytescan::wordRun16, plain::wordRun16, wordByte, 'k'); }
TEST(ByteScan, CommonHostRun16) {
    checkRun16("commonHostRun16", bytescan::commonHostRun16, plain::commonHostRun16, commonHostByte, '.');
}

// A Host value, at every offset after bytes no host holds, which a value
// shorter than sixteen bytes is looked at beside but must not be judged by.
TEST(ByteScan, ValidHost) {
    for (std::size_t before : {0, 1, 15, 16, 20}) {
        for (std::size_t n = 0; n <= longest; ++n) {
            for (std::size_t at = 0; at <= n; ++at) {
                for (int c = 0; c < 256; ++c) {
                    Bytes b(before + n, '/', before + at, static_cast<char>(c));
                    for (std::size_t i = before; i < before + n; ++i) {
                        if (i != before + at) b.data[i] = "a1.Z-9:q"[i % 8];
                    }
                    const std::string_view value(b.begin() + before, n);
                    const bool want = at == n || http::ascii::isHostFieldByte(static_cast<unsigned char>(c));
                    ASSERT_EQ(bytescan::validHost(value, b.begin()), want) << "validHost on " << b.shown();
                    ASSERT_EQ(plain::validHost(value, b.begin()), want) << "plain validHost on " << b.shown();
                }
            }
        }
    }
}

}  // namespace
