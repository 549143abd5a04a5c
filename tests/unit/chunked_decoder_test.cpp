// SPDX-License-Identifier: MIT
// The chunked body decoder alone: where it stops, what it counts, the bounds on
// sizes and lines. Each row is fed whole and one byte at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http/detail/chunked.hpp"

namespace {

using Decoder = http::parser::ChunkedDecoder;
using State = Decoder::State;

// Checks the decoder against rows giving an input, the state it must end in, the data bytes it
// must have counted and the input bytes it must have used. Both tests run over the same rows with
// a fresh decoder each time, so a result that depends on how the input was split fails in one of
// them. The count of data bytes is compared even for malformed input: bytes decoded before the
// error still count.
struct DecoderCase {
    std::string name;
    std::string input;
    State state;
    std::uint64_t decoded;
    std::size_t consumed;  // where it stopped; not checked once malformed
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecoderCase. It keeps inputs of thousands of bytes out of the test output.
void PrintTo(const DecoderCase& c, std::ostream* os) { *os << c.name; }

class DecoderTable : public testing::TestWithParam<DecoderCase> {};

TEST_P(DecoderTable, Whole) {
    const DecoderCase& c = GetParam();
    Decoder d;
    const std::size_t used = d.feed(c.input);
    // Compared as integers so that a mismatch prints plain numbers.
    EXPECT_EQ(static_cast<int>(c.state), static_cast<int>(d.state()));
    EXPECT_EQ(c.decoded, d.decoded());
    if (c.state != State::malformed) {
        EXPECT_EQ(c.consumed, used);
    }
}

TEST_P(DecoderTable, ByteByByte) {
    const DecoderCase& c = GetParam();
    Decoder d;
    std::size_t used = 0;
    // Stops feeding once the state leaves ok, as bytes after the end belong to someone else. For
    // StopsAtTheEnd the fifth byte completes the body, so `used` stays 5 and the following GET is
    // never offered.
    for (std::size_t i = 0; i < c.input.size() && d.state() == State::ok; ++i) {
        used += d.feed(std::string_view(c.input).substr(i, 1));
    }
    EXPECT_EQ(static_cast<int>(c.state), static_cast<int>(d.state()));
    EXPECT_EQ(c.decoded, d.decoded());
    if (c.state != State::malformed) {
        EXPECT_EQ(c.consumed, used);
    }
}

// Must stand before `cases`: globals in one file are initialised in order, and the rows copy this
// string.
const std::string longLine(4100, 'e');

// OneChunkThenMore uses 3 bytes for the size line, 7 for the data with its CRLF and 5 for the
// ending: 15, leaving the X. LargestSize announces the 64-bit maximum, and the decoder must take
// it and wait for more without overflowing.
const DecoderCase cases[] = {
    DecoderCase{"LastChunkOnly", "0\r\n\r\n", State::done, 0, 5},
    DecoderCase{"StopsAtTheEnd", "0\r\n\r\nGET / HTTP/1.1\r\n", State::done, 0, 5},
    DecoderCase{"OneChunkThenMore", "5\r\nhello\r\n0\r\n\r\nX", State::done, 5, 15},
    DecoderCase{"TrailersThenMore", "0\r\nA: 1\r\nB:\r\n\r\nX", State::done, 0, 15},
    // Every line of the coding ends in CRLF; a bare LF or a lone CR anywhere in
    // it is malformed, whatever follows.
    DecoderCase{"SizeLineBareLf", "3\nabc\r\n0\r\n\r\n", State::malformed, 0, 0},
    DecoderCase{"SizeLineLoneCr", "3\rabc\r\n0\r\n\r\n", State::malformed, 0, 0},
    DecoderCase{"SizeLineBlanksThenBareLf", "3 \nabc\r\n0\r\n\r\n", State::malformed, 0, 0},
    DecoderCase{"ExtensionBareLf", "3;a=b\nabc\r\n0\r\n\r\n", State::malformed, 0, 0},
    DecoderCase{"ExtensionLoneCr", "3;a=b\rabc\r\n0\r\n\r\n", State::malformed, 0, 0},
    DecoderCase{"LastChunkBareLf", "0\n\r\n", State::malformed, 0, 0},
    DecoderCase{"LastChunkExtensionBareLf", "0;x\n\r\n", State::malformed, 0, 0},
    DecoderCase{"AfterDataBareLf", "3\r\nabc\n0\r\n\r\n", State::malformed, 3, 0},
    DecoderCase{"AfterDataLoneCr", "3\r\nabc\rX0\r\n\r\n", State::malformed, 3, 0},
    DecoderCase{"TrailerLineBareLf", "0\r\nA: 1\n\r\n", State::malformed, 0, 0},
    DecoderCase{"TrailerLineLoneCr", "0\r\nA: 1\rB: 2\r\n\r\n", State::malformed, 0, 0},
    DecoderCase{"EndBareLf", "0\r\n\n", State::malformed, 0, 0},
    DecoderCase{"EndAfterTrailerBareLf", "0\r\nA: 1\r\n\n", State::malformed, 0, 0},
    DecoderCase{"EndLoneCr", "0\r\n\rX", State::malformed, 0, 0},
    DecoderCase{"InData", "5\r\nhel", State::ok, 3, 6},
    DecoderCase{"InSizeLine", "5;ext", State::ok, 0, 5},
    DecoderCase{"InTrailer", "0\r\nA: 1", State::ok, 0, 7},
    DecoderCase{"SixteenDigits", "0000000000000005\r\nhello\r\n0\r\n\r\n", State::done, 5, 30},
    DecoderCase{"LargestSize", "ffffffffffffffff\r\nab", State::ok, 2, 20},
    DecoderCase{"SeventeenDigits", "00000000000000005\r\n", State::malformed, 0, 0},
    DecoderCase{"LongExtension", "1;" + std::string(1000, 'e') + "\r\nx\r\n0\r\n\r\n", State::done, 1, 1012},
    DecoderCase{"SizeLineOverBound", "1;" + longLine + "\r\n", State::malformed, 0, 0},
    DecoderCase{"TrailerLineOverBound", "0\r\nA: " + longLine + "\r\n\r\n", State::malformed, 0, 0},
    DecoderCase{"NoSize", ";ext\r\n", State::malformed, 0, 0},
    DecoderCase{"DataNotFollowedByCrLf", "1\r\nab", State::malformed, 1, 0},
    DecoderCase{"TrailerWithoutColon", "0\r\nAB\r\n", State::malformed, 0, 0},
};

// Row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Bodies, DecoderTable, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<DecoderCase>& row) { return row.param.name; });

}  // namespace
