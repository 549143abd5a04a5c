// SPDX-License-Identifier: MIT
#include <utility>

#include "http/detail/ascii.hpp"
#include "http/http.hpp"

namespace http {
namespace {

using ascii::equalsIgnoreCase;

// "content-type" -> "Content-Type"
void canonicalize(std::string& name) {
    // True at the start and after each '-', so "x-REQUEST-id" becomes "X-Request-Id".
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
    // Slots past used_ are left by del() or clear(); reusing one keeps its strings' capacity.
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
        // Swapping moves dropped fields behind the kept ones, storage included: deleting A from A,
        // B, A leaves B, A, A with used_ at 1.
        if (kept != i) std::swap(fields_[kept], fields_[i]);
        ++kept;
    }
    used_ = kept;
}

// The pointer leads into fields_, so an add() that grows the vector invalidates it, and a del()
// may put another value there.
const std::string* Header::get(std::string_view name) const {
    for (std::size_t i = 0; i < used_; ++i) {
        if (equalsIgnoreCase(fields_[i].name, name)) return &fields_[i].value;
    }
    return nullptr;
}

}  // namespace http
