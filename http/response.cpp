// The handler's side of a response: the header container, the request's
// field look-ups, the writer and its formatted print.
#include "http/response.hpp"

#include <algorithm>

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

void FieldLines::iterator::read() {
    const std::size_t lf = rest_.find('\n');
    if (rest_.empty() || lf == std::string_view::npos) {
        rest_ = {};
        lineLength_ = 0;
        return;
    }
    lineLength_ = lf + 1;
    std::string_view line = rest_.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    field_.name = line.substr(0, colon);
    field_.value = ascii::trim(line.substr(colon + 1));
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

}  // namespace http
