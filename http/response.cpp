#include "http/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "http/ascii.hpp"

namespace http {
namespace {

using ascii::equalsIgnoreCase;

// "content-type" -> "Content-Type": the first letter and each one after a '-' upper case.
void canonicalize(std::string& name) {
    bool upper = true;
    for (char& c : name) {
        if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return;  // not a token: leave it be
        c = upper ? ascii::upper(c) : ascii::lower(c);
        upper = c == '-';
    }
}

bool bodyAllowedForStatus(int status) {
    return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// Types found from a body's first bytes when the handler set none.
std::string_view sniffContentType(std::string_view data) {
    data = data.substr(0, 512);
    std::size_t i = 0;
    while (i < data.size() && std::strchr("\t\n\x0c\r ", data[i]) != nullptr && data[i] != '\0') ++i;
    static constexpr std::array<std::string_view, 17> html = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    std::string_view rest = data.substr(i);
    for (std::string_view sig : rest.starts_with('<') ? html : std::array<std::string_view, 17>{}) {
        if (sig.empty() || rest.size() <= sig.size()) continue;
        if (!equalsIgnoreCase(rest.substr(0, sig.size()), sig)) continue;
        char after = rest[sig.size()];
        if (after == ' ' || after == '>') return "text/html; charset=utf-8";
    }
    if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
    for (unsigned char c : data) {
        if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

void appendLine(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ");
    // A value never ends the line early: CR and LF are written as blanks.
    std::size_t start = out.size();
    out.append(value);
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
    out.append("\r\n");
}

void appendNumber(std::string& out, std::uint64_t v, int base = 10) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, v, base);
    out.append(digits, static_cast<std::size_t>(r.ptr - digits));
}

}  // namespace

void Header::set(std::string_view name, std::string_view value) {
    del(name);
    add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
    if (used_ == fields_.size()) fields_.emplace_back();
    Field& f = fields_[used_++];
    f.name.assign(name);
    canonicalize(f.name);
    f.value.assign(value);
}

void Header::del(std::string_view name) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < used_; ++i) {
        if (equalsIgnoreCase(fields_[i].name, name)) continue;
        if (kept != i) std::swap(fields_[kept], fields_[i]);
        ++kept;
    }
    used_ = kept;
}

const std::string* Header::get(std::string_view name) const {
    for (std::size_t i = 0; i < used_; ++i) {
        if (equalsIgnoreCase(fields_[i].name, name)) return &fields_[i].value;
    }
    return nullptr;
}

std::string_view Request::header(std::string_view name) const {
    for (const HeaderField& h : headers) {
        if (equalsIgnoreCase(h.name, name)) return h.value;
    }
    return {};
}

bool Request::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const HeaderField& h) { return equalsIgnoreCase(h.name, name); });
}

void ResponseWriter::setStatus(int status) {
    if (exchange_ != nullptr) exchange_->setStatus(status);
}

WriteResult ResponseWriter::write(std::string_view bytes) {
    if (exchange_ == nullptr) return {0, Error("http: response already finished")};
    return exchange_->write(bytes);
}

WriteResult fprintf(ResponseWriter& w, std::string_view format) {
    // There are no arguments to format: "%%" is a percent sign, and every other
    // byte is written as it stands.
    if (format.find('%') == std::string_view::npos) return w.write(format);
    std::size_t pct = format.find("%%");
    if (pct == std::string_view::npos) return w.write(format);
    std::string text(format.substr(0, pct + 1));
    for (std::size_t i = pct + 2; i < format.size(); ++i) {
        text.push_back(format[i]);
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') ++i;
    }
    return w.write(text);
}

namespace detail {

std::string_view statusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return {};
    }
}

Exchange::Exchange(ResponseWriter& w, const Request& r, std::string& out, std::string& body, DateCache& date,
                   ResponseMemo* memo)
    : writer(w), req(r), out_(out), body_(body), date_(date), memo_(memo) {
    writer.exchange_ = this;
    writer.header_.clear();
    body_.clear();
}

void Exchange::setStatus(int code) {
    if (status_ != 0) return;
    status_ = code;
}

WriteResult Exchange::write(std::string_view p) {
    if (status_ == 0) setStatus(200);
    if (!bodyAllowedForStatus(status_)) {
        return {0, Error("http: request method or response status code does not allow body")};
    }
    const std::size_t n = p.size();
    // The body buffer holds ResponseWriter::bufferSize bytes; what overflows it
    // must be sent before the handler is done, so without a Content-Length.
    while (p.size() > ResponseWriter::bufferSize - body_.size()) {
        if (body_.empty()) {
            appendBody(p);
            return {n, {}};
        }
        std::size_t fits = ResponseWriter::bufferSize - body_.size();
        body_.append(p.substr(0, fits));
        p.remove_prefix(fits);
        appendBody(body_);
        body_.clear();
    }
    body_.append(p);
    return {n, {}};
}

unsigned Exchange::memoKey() const {
    const Persistence& p = persistence;
    return (req.method == "HEAD") | req.protoAtLeast(1, 1) << 1 | static_cast<unsigned>(p.asked) << 2 |
           static_cast<unsigned>(p.forced != Outcome::keep) << 4 | p.bodyTooBig << 5;
}

void Exchange::finish() {
    if (status_ == 0) setStatus(200);
    const bool memoizable = memo_ != nullptr && !headWritten_ && writer.header_.begin() == writer.header_.end() &&
                            body_.size() <= ResponseMemo::maxBody;
    if (memoizable && memo_->valid && memo_->status == status_ && memo_->key == memoKey() && memo_->body == body_) {
        std::size_t at = out_.size();
        out_.append(memo_->bytes);
        std::memcpy(out_.data() + at + memo_->dateAt, date_.now().data(), DateCache::length);
        closeAfter_ = memo_->closeAfter;
        return;
    }
    const std::size_t start = out_.size();
    if (!headWritten_) writeHead(true, body_);
    if (!body_.empty()) appendBody(body_);
    if (chunking_) out_.append("0\r\n\r\n");
    if (memoizable && dateAt_ != std::string::npos) {
        memo_->valid = true;
        memo_->status = status_;
        memo_->key = memoKey();
        memo_->closeAfter = closeAfter_;
        memo_->body.assign(body_);
        memo_->bytes.assign(out_, start, std::string::npos);
        memo_->dateAt = dateAt_ - start;
    }
}

void Exchange::appendBody(std::string_view bytes) {
    if (!headWritten_) writeHead(false, bytes);
    if (req.method == "HEAD" || bytes.empty()) return;
    if (chunking_) {
        appendNumber(out_, bytes.size(), 16);
        out_.append("\r\n").append(bytes).append("\r\n");
    } else {
        out_.append(bytes);
    }
}

void Exchange::writeHead(bool handlerDone, std::string_view firstBytes) {
    headWritten_ = true;
    Header& h = writer.header_;
    const bool isHead = req.method == "HEAD";
    const bool v11 = req.protoAtLeast(1, 1);
    const bool bodyAllowed = bodyAllowedForStatus(status_);

    const std::string* te = h.get("Transfer-Encoding");
    const bool hasTE = te != nullptr && !te->empty();
    const std::string* declared = h.get("Content-Length");
    if (declared != nullptr && (declared->empty() || declared->find_first_not_of("0123456789") != std::string::npos)) {
        h.del("Content-Length");
        declared = nullptr;
    }
    // A response finished within the buffer gets its length, even 0, so that
    // keep-alive works; HEAD only when the handler wrote something.
    bool computedLength = handlerDone && !hasTE && bodyAllowed && declared == nullptr && (!isHead || !firstBytes.empty());
    bool hasLength = computedLength || declared != nullptr;

    std::string_view connection;  // the Connection line the engine adds, if any
    const std::string* own = h.get("Connection");
    const Persistence& p = persistence;
    if (p.asked == Persistence::Asked::keepAlive10 && (isHead || hasLength || !bodyAllowed)) {
        if (own == nullptr) connection = "keep-alive";
    } else if (p.asked != Persistence::Asked::keepAlive) {
        closeAfter_ = true;
    }
    if (own != nullptr && *own == "close") closeAfter_ = true;
    if (p.forced != Outcome::keep) closeAfter_ = true;
    if (p.bodyTooBig) {
        closeAfter_ = true;
        h.del("Connection");
        connection = "close";
    }

    std::string_view contentType;
    if (bodyAllowed) {
        const std::string* encoding = h.get("Content-Encoding");
        if (!h.has("Content-Type") && (encoding == nullptr || encoding->empty()) && !hasTE && !firstBytes.empty()) {
            contentType = sniffContentType(firstBytes);
        }
    } else {
        h.del("Content-Length");
        h.del("Transfer-Encoding");
        if (status_ == 304) h.del("Content-Type");
        hasLength = computedLength = false;
    }

    bool chunkedLine = false;
    if (isHead || !bodyAllowed) {
    } else if (status_ == 204 || hasLength) {
        h.del("Transfer-Encoding");
    } else if (v11) {
        if (hasTE && *te == "identity") {
            closeAfter_ = true;
        } else {
            // HTTP/1.1 framing for a body of unknown length.
            chunking_ = true;
            chunkedLine = true;
            h.del("Transfer-Encoding");
        }
    } else {
        // Version 1.0 can't chunk: the end of the connection ends the body.
        closeAfter_ = true;
        h.del("Transfer-Encoding");
    }
    if (chunking_) h.del("Content-Length");

    if (closeAfter_ && !(own != nullptr && ascii::hasToken(*own, "close"))) {
        h.del("Connection");
        if (v11) {
            connection = "close";
        } else if (connection == "keep-alive") {
            connection = "close";  // never promise a connection that is about to end
        }
    }

    // Status line.
    out_.append(v11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    appendNumber(out_, static_cast<std::uint64_t>(status_));
    out_.push_back(' ');
    std::string_view text = statusText(status_);
    if (text.empty()) {
        out_.append("status code ");
        appendNumber(out_, static_cast<std::uint64_t>(status_));
    } else {
        out_.append(text);
    }
    out_.append("\r\n");

    // The handler's own fields, sorted by name.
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
    if (computedLength) {
        out_.append("Content-Length: ");
        appendNumber(out_, firstBytes.size());
        out_.append("\r\n");
    }
    if (!contentType.empty()) out_.append("Content-Type: ").append(contentType).append("\r\n");
    if (!connection.empty()) out_.append("Connection: ").append(connection).append("\r\n");
    if (chunkedLine) out_.append("Transfer-Encoding: chunked\r\n");
    out_.append("\r\n");
}

}  // namespace detail
}  // namespace http
