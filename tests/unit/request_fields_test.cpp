// SPDX-License-Identifier: MIT
// A handler's look-ups of the request's fields, on blocks the parser took.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/detail/parser.hpp"

namespace {

// One row: a whole request head, the field name asked for, and what both look-ups must answer. The
// views point at string literals, so rows can be copied freely.
struct LookUp {
    const char* name;
    std::string_view block;
    std::string_view field;
    bool has;
    // Empty both for an absent field and for one sent without a value; `has` tells the two apart.
    std::string_view value;
};

// X-Twice comes twice in different case, so a look-up must ignore case and still return "first",
// not "second".
const std::string_view block =
    "GET / HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "X-Twice: first\r\n"
    "x-twice: second\r\n"
    "X-Empty:\r\n"
    "X-Blanks: \t spaced out \t\r\n"
    "X-Longer-Name: longer\r\n"
    "\r\n";

const LookUp lookUps[] = {
    {"ExactName", block, "Host", true, "example.com"},
    {"OtherCase", block, "hOST", true, "example.com"},
    {"FirstOfTwo", block, "x-twice", true, "first"},
    {"EmptyValueIsThere", block, "X-Empty", true, ""},
    {"BlanksAroundValueDropped", block, "X-Blanks", true, "spaced out"},
    {"PrefixOfANameIsNoMatch", block, "X-Longer", false, ""},
    {"LongerThanANameIsNoMatch", block, "Hosts", false, ""},
    {"Absent", block, "Accept", false, ""},
    {"BareLineFeeds", "GET / HTTP/1.1\nHost: h\nAccept: */*\n\n", "accept", true, "*/*"},
    {"NoFields", "GET / HTTP/1.0\r\n\r\n", "Host", false, ""},
};

class RequestFields : public testing::TestWithParam<LookUp> {};

TEST_P(RequestFields, HeaderAndHasHeader) {
    const LookUp& c = GetParam();
    const std::string bytes(c.block);
    http::Request req;
    http::parser::Controls controls;
    std::string scratch;
    std::size_t scanned = 0;
    const http::parser::Result r = http::parser::parse(bytes, scanned, req, controls, scratch);
    // Stops the row here unless the head parsed completely, since the look-ups below would say
    // nothing about a partial request.
    ASSERT_EQ(r.status, http::parser::Status::complete);
    EXPECT_EQ(req.hasHeader(c.field), c.has);
    EXPECT_EQ(req.header(c.field), c.value);
}

// The row's name ends the test's name, as in Request/RequestFields.HeaderAndHasHeader/Absent, so
// it must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Request, RequestFields, testing::ValuesIn(lookUps),
                         [](const testing::TestParamInfo<LookUp>& p) { return std::string(p.param.name); });

}  // namespace
