// SPDX-License-Identifier: MIT
// Path cleaning and URL escaping, on their own and through the engine:
//  - clean(p) is rooted, clean, and a fixed point; p is clean exactly when
//    clean(p) == p, so a clean path is never redirected and a redirect never
//    points at a path that would be redirected again;
//  - every escaping decodes back to what it was given;
//  - a request for any target is answered with the greeting when its path is
//    clean, otherwise with a 301 whose Location percent-decodes to the clean
//    form of the request's path (scheme, host and query kept), and a request
//    for that Location gets the greeting.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/detail/url.hpp"

namespace {

using namespace fuzzcheck;
namespace url = http::url;

// Setting bit 0x20 folds upper case onto lower, so 'C' and 'c' both give 12. Anything that isn't a
// hex digit gives -1, which percentDecode relies on to reject an escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

// Strict percent-decoding: a '%' must start a full escape.
std::string percentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must lie inside s: "%41" passes with i = 0 and size 3, while "%4" fails, as
        // does a lone '%' at the end.
        if (i + 2 >= s.size()) fail("a cut-short escape", s);
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) fail("a malformed escape", s);
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

// The strict inverse of the HTML escaping: a raw '<', '>' or quote, or an '&' that starts none of
// the five entities, is a failure and isn't passed through.
std::string htmlUnescape(std::string_view s) {
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<' || s[i] == '>' || s[i] == '"' || s[i] == '\'') fail("an unescaped HTML character", s);
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        bool known = false;
        for (auto [entity, c] : entities) {
            if (s.substr(i).starts_with(entity)) {
                out.push_back(c);
                // The loop's own ++i takes the last byte of the entity. Decoding resumes after it,
                // so "&amp;lt;" gives "&lt;" and isn't decoded a second time.
                i += entity.size() - 1;
                known = true;
                break;
            }
        }
        if (!known) fail("a bare '&' in HTML", s);
    }
    return out;
}

std::string hexEscapedNonAscii(std::string_view s) {
    std::string out;
    url::appendHexEscapedNonAscii(out, s);
    return out;
}

// Takes p as raw bytes, rooted or not and with control bytes left in, so these functions see
// inputs that makeTarget would have escaped first.
void checkPureFunctions(std::string_view p) {
    const std::string c = url::clean(p);
    if (c.empty() || c[0] != '/') fail("a clean path that isn't rooted", c);
    if (!url::isClean(c)) fail("clean() gave a path that isClean() rejects", p);
    if (url::clean(c) != c) fail("cleaning isn't idempotent", p);
    if (url::isClean(p) != (c == p)) fail("isClean() disagrees with clean()", p);
    // A rooted result can be longer than p, as it is for an empty p, so two bytes of growth are
    // allowed. A p with ".." anywhere, even inside a name such as "a..b", is exempt from the
    // bound.
    if (p.find("..") == std::string_view::npos && c.size() > p.size() + 2) fail("cleaning grew a path", p);

    std::string escapedPath;
    url::appendEscapedPath(escapedPath, c);
    for (unsigned char b : escapedPath) {
        // '%' counts as plain here because it leads the escapes themselves; percentDecode below
        // then checks that each one starts a full escape. '?' and '#' are not in the set, so
        // either one left raw in a path fails.
        const bool plain =
            std::isalnum(b) || std::string_view("-_.~$&+,/:;=@%").find(static_cast<char>(b)) != std::string_view::npos;
        if (!plain) fail("an escaped path with a byte left unescaped", escapedPath);
    }
    if (percentDecode(escapedPath) != c) fail("an escaped path doesn't decode back", p);

    const std::string nonAscii = hexEscapedNonAscii(p);
    for (unsigned char b : nonAscii) {
        if (b >= 0x80) fail("a byte of 0x80 or above left unescaped", p);
    }
    // A '%' already in p would be read as an escape by percentDecode, or rejected by it, so the
    // round trip is compared only for a p without one.
    if (p.find('%') == std::string_view::npos && percentDecode(nonAscii) != p)
        fail("non-ASCII escaping doesn't decode back", p);

    std::string html;
    url::appendHtmlEscaped(html, p);
    if (htmlUnescape(html) != p) fail("HTML escaping doesn't decode back", p);
}

// The bytes as a request-target: those that can't appear in one are escaped,
// and the first byte picks its form.
std::string makeTarget(std::string_view in, std::string& method) {
    static constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "GET"};
    static constexpr std::string_view prefixes[] = {"", "/", "http://example.com", "HTTP://Ex.Am%C3%A9:80",
                                                    "s3+x.y-z://u:p@h"};
    unsigned char pick = in.empty() ? 0 : static_cast<unsigned char>(in[0]);
    if (!in.empty()) in.remove_prefix(1);
    method = methods[pick & 3];
    std::string target(prefixes[(pick >> 2) % 5]);
    for (unsigned char b : in) {
        // A raw space or line break would end the target early in the request line that ask
        // builds, so a space goes in as "%20". A '%' and bytes from 0x80 pass unchanged, which
        // lets malformed escapes reach the parser.
        if (b <= 0x20 || b == 0x7f) {
            static constexpr char hex[] = "0123456789ABCDEF";
            target.push_back('%');
            target.push_back(hex[b >> 4]);
            target.push_back(hex[b & 15]);
        } else {
            target.push_back(static_cast<char>(b));
        }
    }
    return target;
}

std::vector<Response> ask(std::string_view method, std::string_view target, std::string& output) {
    // A new engine for each request, so nothing carries over from the request before, and the
    // followed redirect starts afresh too.
    http::detail::MemoryDriver engine(greetingRouter());
    const std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    output = runSplit(engine, request, {}).output;
    // An answer to HEAD has no body even when its header fields describe one, so the reader must
    // be told the method.
    auto responses = readResponses(output, method == "HEAD");
    if (responses.size() != 1) fail("not one answer to one request", request + "\n" + output);
    return responses;
}

void checkThroughEngine(std::string_view in) {
    std::string method;
    const std::string target = makeTarget(in, method);
    // An empty target would leave the request line without one, and "*" names no path to clean.
    if (target.empty() || target == "*") return;

    http::Request expected;
    expected.method = method;
    expected.target = target;
    std::string scratch;
    const bool parsed = url::parseTarget(expected, scratch);

    std::string output;
    // Copies the element: the vector ask returns is gone at the end of this statement, so a
    // reference would dangle.
    const Response r = ask(method, target, output)[0];
    if (!parsed) {
        if (!r.refusal || r.status != 400) fail("an unparsable target not refused", output);
        return;
    }
    if (url::isClean(expected.path)) {
        if (r.status != 200) fail("a clean path not answered by the handler", output);
        return;
    }
    if (r.status != 301) fail("a path that isn't clean not redirected", output);

    // Location: [scheme "://" authority] escaped-clean-path ["?" query].
    std::string_view location = r.header("Location");
    if (!expected.scheme.empty()) {
        std::string origin;
        for (char c : expected.scheme) origin.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        origin.append("://").append(hexEscapedNonAscii(expected.authority));
        if (!location.starts_with(origin)) fail("a redirect that loses the scheme or host", output);
        location.remove_prefix(origin.size());
    }
    std::string_view query;
    // The first '?' is the separator, since an escaped path holds none: "/b?x?y" splits into "/b"
    // and "x?y". hasQuery is kept apart from the text because "/b?" and "/b" both leave query
    // empty.
    const bool hasQuery = location.find('?') != std::string_view::npos;
    if (hasQuery) {
        query = location.substr(location.find('?') + 1);
        location = location.substr(0, location.find('?'));
    }
    if (hasQuery != expected.hasQuery || query != hexEscapedNonAscii(expected.rawQuery)) {
        fail("a redirect that changes the query", output);
    }
    // By now the origin and the query are cut off, so only the path is decoded, and an escape in
    // the query can't affect the comparison.
    const std::string path = percentDecode(location);
    if (!url::isClean(path)) fail("a redirect to a path that isn't clean", output);
    if (path != url::clean(expected.path)) fail("a redirect to another path than the clean one", output);

    if (method == "GET") {
        constexpr std::string_view open = "<a href=\"", close = "\">Moved Permanently</a>.\n\n";
        if (!r.body.starts_with(open) || !r.body.ends_with(close)) fail("an unexpected redirect body", r.body);
        std::string_view href(r.body);
        href = href.substr(open.size(), href.size() - open.size() - close.size());
        // Undoes the HTML layer first, then escapes bytes from 0x80, so the link may carry them
        // raw where Location has them escaped and still match.
        if (hexEscapedNonAscii(htmlUnescape(href)) != r.header("Location"))
            fail("the body links elsewhere than Location", output);
    }

    std::string again;
    // Location is sent back exactly as received, absolute or path only, and with GET whatever the
    // first method was. Requiring 200 means that a second redirect fails as well.
    const Response followed = ask("GET", r.header("Location"), again)[0];
    if (followed.status != 200) fail("following a redirect doesn't reach the handler", output + "\n" + again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // The pure functions go first, so a fault in cleaning or escaping is reported there with its
    // input, before the engine check uses the same functions to work out what to expect.
    checkPureFunctions(in);
    checkThroughEngine(in);
    return 0;
}
