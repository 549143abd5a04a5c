// SPDX-License-Identifier: MIT
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "http/detail/ascii.hpp"
#include "http/detail/exchange.hpp"
#include "http/detail/sniff.hpp"
#include "http/detail/texts.hpp"

namespace http::detail {
namespace {

void appendLine(OutputBuffer& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ");
    // CR and LF are written as blanks: a value can't end its line early and
    // smuggle in a field.
    std::size_t start = out.size();
    out.append(value);
    for (char* p = out.data() + start; p < out.data() + out.size(); ++p) {
        if (*p == '\r' || *p == '\n') *p = ' ';
    }
    out.append("\r\n");
}

void appendNumber(OutputBuffer& out, std::uint64_t v, int base = 10) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, v, base);
    out.append(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

}  // namespace

void Exchange::statusFromHandler(int code) {
    takeWrites();
    setStatus(code);
    if (!bodyAllowedFor(status_)) closeWrites();
}

WriteResult Exchange::writeMore(std::string_view bytes) {
    takeWrites();
    setStatus(200);
    WriteResult r = writeAny(bytes);
    if (bodyAllowedFor(status_)) openWrites();
    return r;
}

void Exchange::shrinkScratch(ResponseWriter& w, std::size_t keep) {
    for (Header::Field& f : fieldsOf(w.header())) {
        if (f.value.capacity() > keep) std::string().swap(f.value);
        if (f.name.capacity() > keep) std::string().swap(f.name);
    }
}

WriteResult Exchange::writeAny(std::string_view p) {
    if (!bodyAllowedFor(status_)) {
        return {0, Error(std::string(texts::bodyNotAllowed))};
    }
    const std::size_t n = p.size();
    // What overflows the body buffer is sent before the handler is done, so
    // without a Content-Length.
    while (p.size() > body_.spaceLeft()) {
        if (body_.empty()) {
            appendBody(p);
            return {n, {}};
        }
        const std::size_t fits = body_.spaceLeft();
        body_.append(p.substr(0, fits));
        p.remove_prefix(fits);
        appendBody(body_.view());
        body_.clear();
    }
    body_.append(p);
    return {n, {}};
}

// Made in full; kept in the memo when it may be copied.
void Exchange::complete() {
    const bool memoizable = memoMayHold() && body_.size() <= ResponseMemo::maxBody;
    const unsigned key = memoizable ? memoKey() : 0;
    const std::size_t start = out_.size();
    if (!headWritten_) writeHead(true, body_.view());
    if (!body_.empty()) appendBody(body_.view());
    if (chunking_) out_.append("0\r\n\r\n");
    if (memoizable && dateAt_ != std::string::npos) {
        memo_->valid = true;
        memo_->status = status_;
        memo_->key = key;
        memo_->end = ending().decided();
        memo_->bodySize = body_.size();
        std::memcpy(memo_->body, body_.view().data(), body_.size());
        memo_->bytes.assign(out_.view().substr(start));
        memo_->dateAt = dateAt_ - start;
        memo_->dated = date_.second();
    }
}

void Exchange::appendBody(std::string_view bytes) {
    if (!headWritten_) writeHead(false, bytes);
    if (req().method == "HEAD" || bytes.empty()) return;
    if (chunking_) {
        appendNumber(out_, bytes.size(), 16);
        out_.append("\r\n").append(bytes).append("\r\n");
    } else {
        out_.append(bytes);
    }
}

// What the head adds to the handler's fields, planned before it is written;
// in this order, as each step may drop a handler field a later one reads.
struct Exchange::HeadPlan {
    bool isHead = false;
    bool v11 = false;
    bool bodyAllowed = false;
    const std::string* te = nullptr;  // the handler's Transfer-Encoding
    bool hasTE = false;
    const std::string* own = nullptr;  // the handler's Connection
    bool ownCloses = false;            // ... and it holds the token "close"
    bool computedLength = false;       // "Content-Length" of the body in hand
    bool hasLength = false;            // computed or the handler's own
    std::string_view contentType;      // sniffed
    std::string_view connection;       // the server's Connection value, if any
    bool chunkedLine = false;          // "Transfer-Encoding: chunked"
};

void Exchange::writeHead(bool handlerDone, std::string_view firstBytes) {
    headWritten_ = true;
    HeadPlan plan;
    plan.isHead = req().method == "HEAD";
    plan.v11 = req().versionAtLeast(1, 1);
    plan.bodyAllowed = bodyAllowedFor(status_);
    planLength(plan, handlerDone, firstBytes);
    planPersistence(plan);
    planBody(plan, firstBytes);
    settleConnection(plan);
    writeStatusLine(plan.v11);
    writeFields(plan, firstBytes);
}

// A valid Content-Length of the handler's, or the length of a body that is
// whole in the buffer.
void Exchange::planLength(HeadPlan& plan, bool handlerDone, std::string_view firstBytes) {
    Header& h = writer.header();
    plan.te = h.get("Transfer-Encoding");
    plan.hasTE = plan.te != nullptr && !plan.te->empty();
    const std::string* declared = h.get("Content-Length");
    if (declared != nullptr && (declared->empty() || declared->find_first_not_of("0123456789") != std::string::npos)) {
        h.del("Content-Length");
        declared = nullptr;
    }
    // A response finished within the buffer gets its length, even 0, so that
    // keep-alive works; HEAD only when the handler wrote something.
    plan.computedLength =
        handlerDone && !plan.hasTE && plan.bodyAllowed && declared == nullptr && (!plan.isHead || !firstBytes.empty());
    plan.hasLength = plan.computedLength || declared != nullptr;
}

void Exchange::planPersistence(HeadPlan& plan) {
    Header& h = writer.header();
    plan.own = h.get("Connection");
    // RFC 9110, 7.6.1: connection options are tokens, matched in any case.
    plan.ownCloses = plan.own != nullptr && ascii::hasToken(*plan.own, "close");
    const Persistence& p = persistence();
    Ending& e = ending();
    // A version 1.0 keep-alive needs the answer's end known without a close.
    if (p.asked() == Persistence::Asked::keepAlive10) {
        if (plan.isHead || plan.hasLength || !plan.bodyAllowed) {
            if (plan.own == nullptr) plan.connection = "keep-alive";
        } else {
            e.tighten(Outcome::close);
        }
    }
    if (plan.ownCloses) e.tighten(Outcome::close);
    // After a 2xx to CONNECT a proxy in front makes the connection a tunnel
    // (RFC 9110, 9.3.6) whose bytes it never checks: it ends here instead.
    if (status_ >= 200 && status_ < 300 && req().method == "CONNECT") e.tighten(Outcome::linger);
    if (p.bodyUnread()) {
        h.del("Connection");
        plan.own = nullptr;  // deleted: the engine's own line replaces it
        plan.ownCloses = false;
        plan.connection = "close";
    }
}

// The body's type and framing (RFC 9112, 6.3): its length, chunked on
// version 1.1, or the end of the connection.
void Exchange::planBody(HeadPlan& plan, std::string_view firstBytes) {
    Header& h = writer.header();
    if (plan.bodyAllowed) {
        const std::string* encoding = h.get("Content-Encoding");
        if (!h.has("Content-Type") && (encoding == nullptr || encoding->empty()) && !plan.hasTE &&
            !firstBytes.empty()) {
            plan.contentType = sniffContentType(firstBytes);
        }
    } else {
        h.del("Content-Length");
        h.del("Transfer-Encoding");
        if (status_ == 304) h.del("Content-Type");
        plan.hasLength = plan.computedLength = false;
    }

    if (plan.isHead || !plan.bodyAllowed) {
    } else if (status_ == 204 || plan.hasLength) {
        h.del("Transfer-Encoding");
    } else if (plan.v11) {
        if (plan.hasTE && *plan.te == "identity") {
            ending().tighten(Outcome::close);
        } else {
            chunking_ = true;
            plan.chunkedLine = true;
            h.del("Transfer-Encoding");
        }
    } else {
        // Version 1.0 can't chunk: the end of the connection ends the body.
        ending().tighten(Outcome::close);
        h.del("Transfer-Encoding");
    }
    if (chunking_) h.del("Content-Length");
}

// A connection that ends says so, unless the handler's own field does.
void Exchange::settleConnection(HeadPlan& plan) {
    if (!ending().closes() || plan.ownCloses) return;
    writer.header().del("Connection");
    if (plan.v11) {
        plan.connection = "close";
    } else if (plan.connection == "keep-alive") {
        plan.connection = "close";  // never promise a connection that is about to end
    }
}

void Exchange::writeStatusLine(bool v11) {
    out_.append(v11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    appendNumber(out_, static_cast<std::uint64_t>(status_));
    out_.push_back(' ');
    std::string_view text = texts::status(status_);
    if (text.empty()) {
        out_.append("status code ");
        appendNumber(out_, static_cast<std::uint64_t>(status_));
    } else {
        out_.append(text);
    }
    out_.append("\r\n");
}

// The handler's own fields sorted by name, then the ones the server adds.
void Exchange::writeFields(const HeadPlan& plan, std::string_view firstBytes) {
    const Header& h = writer.header();
    if (h.begin() != h.end()) {
        std::array<const Header::Field*, 32> small{};
        std::vector<const Header::Field*> large;
        const Header::Field** first = small.data();
        std::size_t count = static_cast<std::size_t>(h.end() - h.begin());
        if (count > small.size()) {
            large.resize(count);
            first = large.data();
        }
        for (std::size_t i = 0; i < count; ++i) first[i] = h.begin() + i;
        std::stable_sort(first, first + count,
                         [](const Header::Field* a, const Header::Field* b) { return a->name < b->name; });
        for (std::size_t i = 0; i < count; ++i) {
            appendLine(out_, first[i]->name, ascii::trim(first[i]->value));
        }
    }
    if (!h.has("Date")) {
        out_.append("Date: ");
        dateAt_ = out_.size();
        out_.append(date_.now()).append("\r\n");
    }
    if (plan.computedLength) {
        out_.append("Content-Length: ");
        appendNumber(out_, firstBytes.size());
        out_.append("\r\n");
    }
    if (!plan.contentType.empty()) out_.append("Content-Type: ").append(plan.contentType).append("\r\n");
    if (!plan.connection.empty()) out_.append("Connection: ").append(plan.connection).append("\r\n");
    if (plan.chunkedLine) out_.append("Transfer-Encoding: chunked\r\n");
    out_.append("\r\n");
}

}  // namespace http::detail
