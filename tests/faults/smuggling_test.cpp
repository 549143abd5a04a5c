// SPDX-License-Identifier: MIT
// Requests whose framing two parsers could read differently. Each gets one
// exact answer, and the request hidden in its body is never answered: when the
// connection stays open a last request follows, and the answers must be exactly
// the expected one and then that last one's.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "answers.hpp"
#include "in_process_server.hpp"
#include "raw_client.hpp"

namespace faults {
namespace {

using testkit::greeting;

// Answered, it would give a 301 whose Location names it.
const std::string hidden = "GET /smuggled/./ HTTP/1.1\r\nHost: x\r\n\r\n";
// Sent after a request that should leave the connection open. Its Connection: close makes the
// server end the stream once it has answered, so readToEnd stops there instead of using up its
// timeout.
const std::string last = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// Stops after the Host line, without the blank line that ends a header, so each row adds its own
// fields and then \r\n\r\n. Rows that need another request line or a broken first field write
// their request out in full.
const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";

// Lower-case digits without a prefix, as a chunk-size line has them: 38 gives "26". A 64-bit size
// needs at most 16 digits and the closing zero byte, so the buffer has room to spare.
std::string hex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

// The hidden request as one chunk of a chunked body.
const std::string hiddenChunk = hex(hidden.size()) + "\r\n" + hidden + "\r\n";
// The zero-size chunk and the empty line end the body. With the 38-byte hidden request the whole
// is 49 bytes: 4 for the size line, 38, 2 for the line end and 5 for the last chunk. A server that
// took only the first 4 bytes as the body would find the hidden request next in the stream.
const std::string hiddenChunked = hiddenChunk + "0\r\n\r\n";
// Read by Content-Length instead, the body would end right before the hidden request.
const std::string chunkSizeLine = std::to_string(hex(hidden.size()).size() + 2);
// Decimal here, "38", while the chunk size above is hexadecimal, "26". Several rows below spell
// these numbers out by hand, such as 0x26, "3 8" and the twenty-digit length, so a change to the
// hidden request's length has to be carried into them too.
const std::string hiddenLength = std::to_string(hidden.size());

using testkit::refusal;
// Expected where lengths are contradictory or unreadable, and where the request line or the layout
// of the header is broken, as by a folded line or a missing colon.
const std::string badRequest = refusal("400 Bad Request");
// Expected for a CR or NUL inside a field name. A space or tab before the colon gets badRequest
// instead.
const std::string invalidName = refusal("400 Bad Request: invalid header name");
// Expected for a CR or NUL inside the value of an ordinary field. A NUL behind the digits of a
// Content-Length gets badRequest, so the two answers aren't interchangeable.
const std::string invalidValue = refusal("400 Bad Request: invalid header value");
// Expected when a coding other than chunked or identity is named, before or after chunked, and
// also for chunked with a parameter. Naming chunked twice gives badRequest, while identity is
// passed over and the request is still greeted.
const std::string notImplemented = refusal("501 Not Implemented", "Unsupported transfer encoding");

// Has two uses: the answer of rows where the server greets and then closes, and the answer to
// `last`, which the test appends for rows that stay open.
const std::string greetingClose = greeting("1.1", "close");
const std::string greeting10 = greeting("1.0");
// For 1.0 requests that ask for keep-alive but also carry Transfer-Encoding: the connection ends
// all the same. The 1.0 rows that don't ask for keep-alive expect greeting10.
const std::string greeting10Close = greeting("1.0", "close");

// Decides how a row is driven as well as what is expected. With closed, nothing is sent after the
// request and the server has to end the stream by itself; with open, `last` follows and must be
// answered too.
enum class After { closed, open };

// One row of the table. The answer and the state after it have to agree: a row that expects a
// refusal or a closing greeting is marked closed, because the bytes left over must not be taken as
// another request.
struct Case {
    // Becomes the end of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    // A std::string because some rows hold NUL bytes, added with std::string(1, '\0'); a plain C
    // string would end at the first one and cut the request short.
    std::string request;
    // Covers `request` alone; the test itself adds the answer to `last`.
    std::string answer;  // Date masked
    After after;
};

// Uses the strings above, which works because such constants are initialised in the order they
// stand in the file; one moved below the table would be read before it is constructed. Some sizes
// are picked so that a sloppy reading lands on the hidden request: 10000000000000026 in
// hexadecimal is 2^64 + 38, which cut to 64 bits is 38, exactly its length. 9223372036854775808 is
// one more than a signed 64-bit number can hold. Zero padding is accepted in a single length, but
// "38" beside "038" is refused.
const Case cases[] = {
    // The body is read by its one framing: the request inside it is data.
    {"content_length_body", post + "Content-Length: " + hiddenLength + "\r\n\r\n" + hidden, greeting(), After::open},
    {"chunked_body", post + "Transfer-Encoding: chunked\r\n\r\n" + hiddenChunked, greeting(), After::open},

    // Content-Length.
    {"conflicting_lengths",
     post + "Content-Length: " + chunkSizeLine + "\r\nContent-Length: " + hiddenLength + "\r\n\r\n" + hiddenChunked,
     badRequest, After::closed},
    {"conflicting_lengths_reversed",
     post + "Content-Length: " + hiddenLength + "\r\nContent-Length: 0\r\n\r\n" + hidden, badRequest, After::closed},
    {"length_list", post + "Content-Length: 0, " + hiddenLength + "\r\n\r\n" + hidden, badRequest, After::closed},
    {"length_zero_padded_twice",
     post + "Content-Length: " + hiddenLength + "\r\nContent-Length: 0" + hiddenLength + "\r\n\r\n" + hidden,
     badRequest, After::closed},
    {"repeated_equal_lengths",
     post + "Content-Length: " + hiddenLength + "\r\nContent-Length: " + hiddenLength + "\r\n\r\n" + hidden, greeting(),
     After::open},
    {"length_plus_sign", post + "Content-Length: +" + hiddenLength + "\r\n\r\n" + hidden, badRequest, After::closed},
    {"length_negative", post + "Content-Length: -1\r\n\r\n" + hidden, badRequest, After::closed},
    {"length_hex", post + "Content-Length: 0x26\r\n\r\n" + hidden, badRequest, After::closed},
    {"length_inner_space", post + "Content-Length: 3 8\r\n\r\n" + hidden, badRequest, After::closed},
    {"length_past_int64", post + "Content-Length: 9223372036854775808\r\n\r\n" + hidden, badRequest, After::closed},
    // Leading zeros don't make a length bad: the body is still exactly 38 bytes.
    {"length_twenty_digits", post + "Content-Length: 00000000000000000038\r\n\r\n" + hidden, greeting(), After::open},
    {"head_with_length", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: " + hiddenLength + "\r\n\r\n" + hidden,
     badRequest, After::closed},

    // Content-Length beside Transfer-Encoding: the chunked framing wins, and
    // the connection ends after the answer, since a proxy in front may have
    // framed the request by its Content-Length.
    {"length_then_chunked",
     post + "Content-Length: " + chunkSizeLine + "\r\nTransfer-Encoding: chunked\r\n\r\n" + hiddenChunked,
     greetingClose, After::closed},
    {"chunked_then_length",
     post + "Transfer-Encoding: chunked\r\nContent-Length: " + chunkSizeLine + "\r\n\r\n" + hiddenChunked,
     greetingClose, After::closed},
    {"chunked_then_length_request_after",
     post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + hidden, greetingClose, After::closed},
    // A Content-Length that would be refused alone is refused beside chunked too.
    {"chunked_beside_bad_length", post + "Transfer-Encoding: chunked\r\nContent-Length: 4x\r\n\r\n" + hiddenChunked,
     badRequest, After::closed},
    {"chunked_beside_conflicting_lengths",
     post + "Content-Length: " + chunkSizeLine + "\r\nTransfer-Encoding: chunked\r\nContent-Length: " + hiddenLength +
         "\r\n\r\n" + hiddenChunked,
     badRequest, After::closed},
    {"chunked_beside_longer_length", post + "Transfer-Encoding: chunked\r\nContent-Length: 1000\r\n\r\n0\r\n\r\n",
     greetingClose, After::closed},
    // An empty Content-Length is a bad one, not "no body".
    {"length_empty", post + "Content-Length:\r\n\r\n" + hidden, badRequest, After::closed},
    {"length_blank", post + "Content-Length:  \t \r\n\r\n" + hidden, badRequest, After::closed},
    // Version 1.0 has no transfer codings: the header is ignored for the
    // answer, Content-Length frames, and the connection ends after it.
    {"v10_chunked_ignored", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + hiddenChunked, greeting10,
     After::closed},
    {"v10_chunked_ignored_keep_alive",
     "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
         std::to_string(hiddenChunked.size()) + "\r\n\r\n" + hiddenChunked,
     greeting10Close, After::closed},
    {"v10_chunked_keep_alive_request_after",
     "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + hidden, greeting10Close,
     After::closed},

    // Transfer-Encoding lists.
    {"chunked_not_last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + hiddenChunked, notImplemented,
     After::closed},
    {"gzip_then_chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + hiddenChunked, notImplemented,
     After::closed},
    {"chunked_twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + hiddenChunked, badRequest, After::closed},
    {"chunked_in_two_headers",
     post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + hiddenChunked, badRequest,
     After::closed},
    {"chunked_and_gzip_headers", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + hiddenChunked,
     notImplemented, After::closed},
    {"chunked_with_parameter", post + "Transfer-Encoding: chunked;q=1\r\n\r\n" + hiddenChunked, notImplemented,
     After::closed},
    {"chunked_misspelt", post + "Transfer-Encoding: xchunked\r\n\r\n" + hiddenChunked, notImplemented, After::closed},
    {"identity_then_chunked", post + "Transfer-Encoding: identity, chunked\r\n\r\n" + hiddenChunked, greetingClose,
     After::closed},
    {"chunked_then_identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + hiddenChunked, greetingClose,
     After::closed},
    {"identity_with_length", post + "Transfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n" + hidden, greetingClose,
     After::closed},
    {"chunked_any_case", post + "Transfer-Encoding: ChUnKeD\r\n\r\n" + hiddenChunked, greeting(), After::open},

    // Chunk sizes: a size that can't be read ends the connection after the
    // answer, so nothing after it is taken as a request.
    {"chunk_size_overflow", post + "Transfer-Encoding: chunked\r\n\r\n10000000000000026\r\n" + hidden + "\r\n0\r\n\r\n",
     greetingClose, After::closed},
    {"chunk_size_seventeen_digits",
     post + "Transfer-Encoding: chunked\r\n\r\n00000000000000026\r\n" + hidden + "\r\n0\r\n\r\n", greetingClose,
     After::closed},
    {"chunk_size_junk", post + "Transfer-Encoding: chunked\r\n\r\n26x\r\n" + hidden + "\r\n0\r\n\r\n", greetingClose,
     After::closed},
    {"chunk_size_hex_prefix", post + "Transfer-Encoding: chunked\r\n\r\n0x26\r\n" + hidden + "\r\n0\r\n\r\n",
     greetingClose, After::closed},
    {"chunk_size_negative", post + "Transfer-Encoding: chunked\r\n\r\n-26\r\n" + hidden + "\r\n0\r\n\r\n",
     greetingClose, After::closed},
    {"chunk_size_leading_space", post + "Transfer-Encoding: chunked\r\n\r\n 26\r\n" + hidden + "\r\n0\r\n\r\n",
     greetingClose, After::closed},
    {"chunk_size_empty", post + "Transfer-Encoding: chunked\r\n\r\n\r\n" + hiddenChunked, greetingClose, After::closed},
    {"chunk_extension_control_byte",
     post + "Transfer-Encoding: chunked\r\n\r\n26;a" + std::string(1, '\0') + "\r\n" + hidden + "\r\n0\r\n\r\n",
     greetingClose, After::closed},
    {"chunk_data_longer_than_size", post + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd" + hidden + "\r\n0\r\n\r\n",
     greetingClose, After::closed},
    {"chunk_trailer_without_colon", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX\r\n\r\n" + hidden, greetingClose,
     After::closed},

    // Bare CR and LF. A lone LF ends a line; a lone CR is a control byte.
    {"bare_cr_in_value", post + "X-A: a\rContent-Length: " + hiddenLength + "\r\n\r\n" + hidden, invalidValue,
     After::closed},
    {"bare_cr_in_name", post + "X\rA: a\r\n\r\n" + hidden, invalidName, After::closed},
    {"bare_cr_in_request_line", "GET /\r HTTP/1.1\r\nHost: x\r\n\r\n" + hidden, badRequest, After::closed},
    {"bare_cr_ends_request_line", "GET / HTTP/1.1\rHost: x\r\n\r\n" + hidden, badRequest, After::closed},
    {"bare_lf_starts_a_field", post + "X-A: a\nContent-Length: " + hiddenLength + "\r\n\r\n" + hidden, greeting(),
     After::open},
    {"bare_lf_leaves_a_line_without_colon", post + "X-A: a\nb\r\n\r\n" + hidden, badRequest, After::closed},
    {"bare_lf_line_endings", "POST / HTTP/1.1\nHost: x\nContent-Length: " + hiddenLength + "\n\n" + hidden, greeting(),
     After::open},

    // NUL bytes.
    {"nul_in_value", post + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n" + hidden, invalidValue, After::closed},
    {"nul_in_name", post + "X" + std::string(1, '\0') + "A: b\r\n\r\n" + hidden, invalidName, After::closed},
    {"nul_in_method", "GE" + std::string(1, '\0') + "T / HTTP/1.1\r\nHost: x\r\n\r\n" + hidden, badRequest,
     After::closed},
    {"nul_in_target", "GET /" + std::string(1, '\0') + " HTTP/1.1\r\nHost: x\r\n\r\n" + hidden, badRequest,
     After::closed},
    {"nul_after_length", post + "Content-Length: " + hiddenLength + std::string(1, '\0') + "\r\n\r\n" + hidden,
     badRequest, After::closed},

    // Obsolete line folding.
    {"folded_value", post + "X-A: a\r\n b\r\n\r\n" + hidden, badRequest, After::closed},
    {"folded_with_tab", post + "X-A: a\r\n\tb\r\n\r\n" + hidden, badRequest, After::closed},
    {"folded_length", post + "Content-Length:\r\n " + hiddenLength + "\r\n\r\n" + hidden, badRequest, After::closed},
    {"folded_first_field", "POST / HTTP/1.1\r\n Host: x\r\nContent-Length: " + hiddenLength + "\r\n\r\n" + hidden,
     badRequest, After::closed},

    // Whitespace before the colon.
    {"space_before_colon", post + "Content-Length : " + hiddenLength + "\r\n\r\n" + hidden, badRequest, After::closed},
    {"tab_before_colon", post + "Content-Length\t: " + hiddenLength + "\r\n\r\n" + hidden, badRequest, After::closed},
    {"space_before_colon_coding", post + "Transfer-Encoding : chunked\r\n\r\n" + hiddenChunked, badRequest,
     After::closed},
    {"space_before_colon_host", "GET / HTTP/1.1\r\nHost : x\r\n\r\n" + hidden, badRequest, After::closed},

    // Bodies the handler never sees: read and dropped, or left unread when the
    // connection ends after the answer. Either way the rest is never parsed.
    {"body_too_large_to_read", post + "Content-Length: 262144\r\n\r\n" + hidden, greetingClose, After::closed},
    {"chunked_body_found_too_large",
     post + "Transfer-Encoding: chunked\r\n\r\n40000\r\n" + std::string(0x40000, 'a') + "\r\n0\r\n\r\n" + hidden,
     greetingClose, After::closed},
    {"closing_request_body_unread", post + "Connection: close\r\nContent-Length: " + hiddenLength + "\r\n\r\n" + hidden,
     greetingClose, After::closed},
    {"v10_body_unread", "POST / HTTP/1.0\r\nContent-Length: " + hiddenLength + "\r\n\r\n" + hidden, greeting10,
     After::closed},
    {"expect_continue_body_drained",
     post + "Expect: 100-continue\r\nContent-Length: " + hiddenLength + "\r\n\r\n" + hidden, greetingClose,
     After::closed},
    {"expect_continue_chunked_drained",
     post + "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n" + hiddenChunked, greetingClose, After::closed},
    {"unknown_expectation", post + "Expect: x\r\nContent-Length: " + hiddenLength + "\r\n\r\n" + hidden,
     testkit::closingEmpty("417 Expectation Failed"), After::closed},
    {"options_star_chunked_body", "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + hiddenChunked,
     testkit::optionsStar(), After::open},
    {"options_star_body_over_4096", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n" + hidden,
     testkit::optionsStar("1.1", "close"), After::closed},
    {"star_with_body", "GET * HTTP/1.1\r\nHost: x\r\nContent-Length: " + hiddenLength + "\r\n\r\n" + hidden,
     testkit::closingEmpty("400 Bad Request"), After::closed},
    {"head_with_chunked_body", "HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + hiddenChunked,
     testkit::greetingHead(), After::open},
};

class Smuggling : public ::testing::TestWithParam<Case> {};

// Runs once for each row, on a connection of its own, so bytes left over from one row can't reach
// the next.
TEST_P(Smuggling, OneAnswerAndNothingFromTheBody) {
    const Case& c = GetParam();
    testkit::RawClient client = testkit::connectLoopback(testkit::loopbackPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request));
    std::string expected = c.answer;
    // `last` goes out without waiting for the first answer, so the server may hold both requests
    // at once. If it took too much as the body, `last` would be swallowed; if too little, body
    // bytes would be parsed before it. In chunked_body, for example, exactly 49 bytes must be used
    // up for the next request to begin at "GET / ".
    if (c.after == After::open) {
        ASSERT_TRUE(client.send(last));
        expected += greetingClose;
    }
    // Reads to the end of the stream rather than to the expected size, so that a surplus answer is
    // caught as well.
    testkit::ReadResult got = client.readToEnd(testkit::Millis(5000));
    // Both eof and reset pass, since closing a socket with unread input can make the system send a
    // reset. As an EXPECT it lets the bytes still be compared when the stream stayed open until
    // the timeout.
    EXPECT_NE(got.end, testkit::End::open) << "the connection was left open";
    const std::string masked = testkit::maskDate(got.bytes);
    EXPECT_EQ(masked, expected);
    // When the comparison above fails, this tells whether the hidden request was the one answered,
    // since its redirect would name that path.
    EXPECT_EQ(masked.find("smuggled"), std::string::npos);
}

// Names each test after its row instead of its index, which gives
// Framing/Smuggling.OneAnswerAndNothingFromTheBody/chunked_body, for example. A single row can
// then be picked with a filter, and adding rows in the middle doesn't rename the others.
INSTANTIATE_TEST_SUITE_P(Framing, Smuggling, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace faults
