// SPDX-License-Identifier: MIT
#include "http/detail/router.hpp"

#include <algorithm>

#include "http/detail/redirect_stream.hpp"
#include "http/detail/texts.hpp"
#include "http/detail/url.hpp"

namespace http {

void Router::handle(std::string_view pattern, Handler handler) {
    if (pattern.empty() || handler == nullptr) return;
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pattern == pattern; });
    if (same != entries_.end()) {
        same->handler = handler;
        return;
    }
    entries_.push_back(Entry{std::string(pattern), handler});
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.pattern.size() > b.pattern.size(); });
}

namespace {

// Patterns are short: a byte loop costs less than a call to compare them.
bool beginsWith(std::string_view path, std::string_view pattern) {
    if (path.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (path[i] != pattern[i]) return false;
    }
    return true;
}

}  // namespace

Handler Router::match(std::string_view path) const {
    for (const Entry& e : entries_) {
        const std::string_view pattern = e.pattern;
        if (pattern.back() == '/' ? beginsWith(path, pattern)
                                  : path.size() == pattern.size() && beginsWith(path, pattern)) {
            return e.handler;
        }
    }
    return nullptr;
}

Router& defaultRouter() {
    // Never destroyed: event loops may still route while the process exits.
    static Router* routes = new Router;
    return *routes;
}

void handle(std::string_view pattern, Handler handler) { defaultRouter().handle(pattern, handler); }

namespace router {
namespace {

void notFound(ResponseWriter& w) {
    w.header().set("Content-Type", detail::texts::textPlain);
    w.header().set("X-Content-Type-Options", "nosniff");
    w.setStatus(404);
    w.write(detail::texts::notFoundBody);
}

// Older user agents may not follow a 301 without a body to show.
bool hasAnchor(const Request& r) { return r.method == "GET"; }

void redirectFields(ResponseWriter& w, const Request& r, std::string_view location) {
    w.header().set("Location", location);
    if (r.method == "GET" || r.method == "HEAD") w.header().set("Content-Type", detail::texts::textHtml);
    w.setStatus(301);
}

// 301 to `location`, the request's own URL with its path cleaned.
void redirect(ResponseWriter& w, const Request& r, std::string_view location, std::string& scratch) {
    if (url::hexEscapeMore(location) == 0) {
        redirectFields(w, r, location);
    } else {
        scratch.clear();
        url::appendHexEscapedNonAscii(scratch, location);
        redirectFields(w, r, scratch);
    }
    if (hasAnchor(r)) {
        scratch.assign(detail::texts::redirectAnchorStart);
        url::appendHtmlEscaped(scratch, location);
        scratch.append(detail::texts::redirectAnchorEnd);
        w.write(scratch);
    }
}

// Every method but CONNECT has its path cleaned; a path not in clean form is
// redirected to the clean one.
bool redirects(const Request& r) { return r.method != "CONNECT" && !url::isClean(r.path); }

// From here on a redirect whose answer is long is made a piece at a time.
constexpr std::size_t streamedTarget = 16 * 1024;

}  // namespace

std::size_t answerScratch(const Request& r) {
    // Below this, the scratch fits in what every loop keeps anyway.
    constexpr std::size_t smallTarget = 4096;
    if (r.target.size() < smallTarget || classify(r) != Target::path || !redirects(r)) return 0;
    // A short answer made whole instead needs less than the stream.
    if (r.target.size() >= streamedTarget) return detail::RedirectStream::holdsFor(r);
    // Counted from the target before a byte is made: the clean path, the
    // Location, its escaped copy and the header's, the body, and the answer
    // holding both, whose buffer may grow to twice that.
    const url::CleanSize path = url::cleanSize(r.path);
    std::size_t location = path.escaped, more = 0, html = path.htmlMore;
    if (!r.scheme.empty()) {
        location += r.scheme.size() + 3 + r.authority.size();
        more += url::hexEscapeMore(r.authority);
        html += url::htmlEscapeMore(r.authority);
    }
    if (r.hasQuery) {
        location += 1 + r.rawQuery.size();
        more += url::hexEscapeMore(r.rawQuery);
        html += url::htmlEscapeMore(r.rawQuery);
    }
    const std::size_t header = location + more;
    const std::size_t body =
        detail::texts::redirectAnchorStart.size() + location + html + detail::texts::redirectAnchorEnd.size();
    const std::size_t answer = 2 * (header + body + 1024);
    return path.bytes + location + (more > 0 ? header : 0) + header + body + answer;
}

Target classify(const Request& r) {
    if (r.target != "*") return Target::path;
    return r.method == "OPTIONS" ? Target::options : Target::star;
}

void answerOptions(ResponseWriter& w) { w.header().set("Content-Length", "0"); }

void answerExpectationFailed(ResponseWriter& w) {
    w.header().set("Connection", "close");
    w.setStatus(417);
}

void answerStar(ResponseWriter& w, const Request& r) {
    // The connection ends; a version 1.1 client is told in a field of the
    // answer's own, so it comes first.
    if (r.versionAtLeast(1, 1)) w.header().set("Connection", "close");
    w.setStatus(400);
}

void route(const Router& routes, ResponseWriter& w, const Request& r, std::string& scratch,
           std::unique_ptr<detail::RedirectStream>& stream) {
    if (redirects(r)) {
        if (r.target.size() >= streamedTarget) {
            stream = std::make_unique<detail::RedirectStream>(r, hasAnchor(r));
            if (stream->worthStreaming()) {
                redirectFields(w, r, {});
                return;
            }
            stream.reset();
        }
        std::string location;
        url::appendOrigin(location, r.scheme, r.authority);
        url::appendEscapedPath(location, url::clean(r.path));
        if (r.hasQuery) location.append("?").append(r.rawQuery);
        redirect(w, r, location, scratch);
        return;
    }
    Handler h = routes.match(r.path);
    if (h == nullptr) {
        notFound(w);
        return;
    }
    h(w, r);
}

}  // namespace router
}  // namespace http
