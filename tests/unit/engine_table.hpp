// SPDX-License-Identifier: MIT
// Table-driven runs of the connection engine through its in-memory driver: raw
// request bytes in, the exact bytes the server would send out (each Date value
// masked), and what becomes of the connection. Every row is run whole, one byte
// at a time, split in two at every point, and interleaved with a second
// connection on the same engine: the answer must never depend on how the input
// was read or on what other connections did meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "answers.hpp"
#include "http/detail/memory_driver.hpp"

namespace enginetable {

// What becomes of the connection once all of the row's bytes are in.
// The engine's outcomes (http::detail::Outcome), with keep split in two.
enum class End : std::uint8_t {
    keep,     // stays open and answers the next request
    waiting,  // stays open, still reading the request or its body
    close,    // closed at once
    linger,   // writing shut down, closed after the delay
};

enum Flags : unsigned {
    none = 0,
    peerEnds = 1u << 0,    // the peer ends its input after the row's bytes
    answerLast = 1u << 1,  // no answer byte goes out before the row's last byte is in
};

// Bytes shared by every copy of a row: the test framework copies each row once
// per test. Rows of megabytes are made on first use, so that a test process
// builds only the ones it runs.
class Bytes {
public:
    Bytes(std::string s) : store_(std::make_shared<Store>()) {
        store_->value = std::move(s);
        store_->made = true;
    }
    Bytes(const char* s) : Bytes(std::string(s)) {}
    static Bytes lazy(std::function<std::string()> make) { return Bytes(std::move(make)); }

    const std::string& str() const {
        if (!store_->made) {
            store_->value = store_->make();
            store_->made = true;
        }
        return store_->value;
    }

private:
    struct Store {
        std::function<std::string()> make;
        std::string value;
        bool made = false;
    };
    explicit Bytes(std::function<std::string()> make) : store_(std::make_shared<Store>()) {
        store_->make = std::move(make);
    }
    std::shared_ptr<Store> store_;
};

struct Case {
    std::string name;
    Bytes request;
    Bytes response;  // each Date value written as "<date>"
    End end;
    unsigned flags = none;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct CaseName {
    std::string operator()(const testing::TestParamInfo<Case>& info) const { return info.param.name; }
};

// The answers the tables expect most often, short names for the kit's.
inline const std::string hello11 = testkit::greeting("1.1");
inline const std::string hello10 = testkit::greeting("1.0");
inline const std::string hello11Close = testkit::greeting("1.1", "close");
inline const std::string hello10Close = testkit::greeting("1.0", "close");
inline const std::string hello10KeepAlive = testkit::greeting("1.0", "keep-alive");
inline const std::string head11 = testkit::greetingHead("1.1");

using testkit::refusal;

// `total` data bytes in chunks of at most `chunk` bytes, then the last chunk and
// an empty trailer section.
inline std::string chunkedBody(std::size_t total, std::size_t chunk) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    while (total > 0) {
        std::size_t n = total < chunk ? total : chunk;
        std::string size;
        for (std::size_t v = n; v > 0; v >>= 4) size.insert(size.begin(), hex[v & 15]);
        out.append(size).append("\r\n").append(n, 'x').append("\r\n");
        total -= n;
    }
    return out.append("0\r\n\r\n");
}

// The kit's Date mask, under the name the tables use.
inline std::string maskDates(std::string_view out) { return testkit::maskDate(out); }

// A readable rendering of raw bytes for failure messages.
std::string printable(std::string_view bytes);

// Exact comparison that reports where two long byte strings first differ.
testing::AssertionResult sameBytes(std::string_view expected, std::string_view actual);

// The router the server runs: "/" bound to the greeting handler.
const http::Router& greetingRouter();

class EngineTable : public testing::TestWithParam<Case> {};

}  // namespace enginetable
