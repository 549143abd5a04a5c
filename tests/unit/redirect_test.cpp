// SPDX-License-Identifier: MIT
// Path cleaning: a path not in clean form is answered with a permanent redirect
// to the clean one instead of reaching the handler.
#include <cstdio>
#include <string>
#include <vector>

#include "engine_table.hpp"

namespace enginetable {
namespace {

// The answer to GET: "Content-Type" and "Location" set by the router (in name
// order), then Date and the length of the anchor body.
std::string movedGet(std::string_view location, std::string_view href, std::string_view status = "HTTP/1.1",
                     std::string_view connection = "") {
    std::string body = "<a href=\"";
    body.append(href).append("\">Moved Permanently</a>.\n\n");
    std::string out(status);
    out.append(" 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: ").append(location);
    out.append("\r\nDate: <date>\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
    if (!connection.empty()) out.append("Connection: ").append(connection).append("\r\n");
    return out.append("\r\n").append(body);
}
std::string movedGet(std::string_view location) { return movedGet(location, location); }

// HEAD: the same header lines as GET but no body and so no Content-Length.
std::string movedHead(std::string_view location, std::string_view status = "HTTP/1.1",
                      std::string_view connection = "") {
    std::string out(status);
    out.append(" 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: ").append(location);
    out.append("\r\nDate: <date>\r\n");
    if (!connection.empty()) out.append("Connection: ").append(connection).append("\r\n");
    return out.append("\r\n");
}

// Every other method: no Content-Type, an empty body of length 0.
std::string movedOther(std::string_view location) {
    std::string out = "HTTP/1.1 301 Moved Permanently\r\nLocation: ";
    return out.append(location).append("\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// A body longer than the writer's buffer leaves before the router is done: no
// Content-Length, so version 1.1 gets it chunked and version 1.0 until the close.
std::string movedGetUnbuffered(std::string_view location, std::string_view status, std::string_view href = {},
                               std::string_view connection = {}) {
    std::string body = "<a href=\"";
    body.append(href.empty() ? location : href).append("\">Moved Permanently</a>.\n\n");
    std::string out(status);
    out.append(" 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: ").append(location);
    out.append("\r\nDate: <date>\r\n");
    if (!connection.empty()) out.append("Connection: ").append(connection).append("\r\n");
    if (status == "HTTP/1.0") return out.append("\r\n").append(body);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    out.append("Transfer-Encoding: chunked\r\n\r\n").append(size).append("\r\n").append(body);
    return out.append("\r\n0\r\n\r\n");
}

std::string repeat(std::string_view s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out.append(s);
    return out;
}

std::string get(std::string_view target) {
    std::string out = "GET ";
    return out.append(target).append(" HTTP/1.1\r\nHost: example.com\r\n\r\n");
}

std::vector<Case> redirectCases() {
    return {
        {"DotsAndSlashesWithQuery", "GET /a//b/./c/../d?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Location: /a/b/d?x=1\r\n"
         "Date: <date>\r\n"
         "Content-Length: 45\r\n"
         "\r\n"
         "<a href=\"/a/b/d?x=1\">Moved Permanently</a>.\n\n",
         End::keep, answerLast},

        // The cleaning rules, one at a time.
        {"DoubleSlashRoot", get("//"), movedGet("/"), End::keep},
        {"RunOfSlashes", get("/a///b"), movedGet("/a/b"), End::keep},
        {"TrailingRunKeepsOneSlash", get("/a//"), movedGet("/a/"), End::keep},
        {"DotSegment", get("/./a"), movedGet("/a"), End::keep},
        {"TrailingDot", get("/a/."), movedGet("/a"), End::keep},
        {"DotThenSlashKeepsTrailingSlash", get("/a/./"), movedGet("/a/"), End::keep},
        {"DotDotRemovesSegment", get("/a/b/.."), movedGet("/a"), End::keep},
        {"DotDotToRoot", get("/a/.."), movedGet("/"), End::keep},
        {"DotDotSlashToRoot", get("/a/../"), movedGet("/"), End::keep},
        {"DotDotAboveRoot", get("/../a"), movedGet("/a"), End::keep},
        {"OnlyDotDot", get("/.."), movedGet("/"), End::keep},
        {"TwoDotDots", get("/a/b/c/../../d/"), movedGet("/a/d/"), End::keep},

        // The decoded path is cleaned and the Location carries it escaped again.
        {"EscapedDotDot", get("/%2e%2e/x"), movedGet("/x"), End::keep},
        {"EscapedSlashes", get("/a%2F%2Fb"), movedGet("/a/b"), End::keep},
        {"SpaceEscapedAgain", get("/a%20b//c"), movedGet("/a%20b/c"), End::keep},
        {"QuestionMarkEscapedAgain", get("/a%3Fb//c"), movedGet("/a%3Fb/c"), End::keep},
        {"PercentEscapedAgain", get("/100%25//x"), movedGet("/100%25/x"), End::keep},
        {"HashEscapedAgain", get("/a%23b//"), movedGet("/a%23b/"), End::keep},
        {"EscapedLineBreakStaysEscaped", get("//a%0d%0aSet-Cookie:%20x=1"), movedGet("/a%0D%0ASet-Cookie:%20x=1"),
         End::keep},
        {"NonAsciiPathEscaped", get("//caf\xc3\xa9"), movedGet("/caf%C3%A9"), End::keep},
        {"NonAsciiEscapedPathEscaped", get("//caf%C3%A9"), movedGet("/caf%C3%A9"), End::keep},
        // The query is kept as sent; in the Location its bytes of 0x80 and up are
        // escaped, in the anchor they are not.
        {"NonAsciiQueryEscapedInLocation", get("//x?q=caf\xc3\xa9"), movedGet("/x?q=caf%C3%A9", "/x?q=caf\xc3\xa9"),
         End::keep},
        {"QueryKeptAsSent", get("//x?a=%zz&b=c+d"), movedGet("/x?a=%zz&b=c+d", "/x?a=%zz&amp;b=c+d"), End::keep},
        {"EmptyQueryKept", get("//x?"), movedGet("/x?"), End::keep},
        {"HtmlEscapedInBody", get("//x?a=1&b=<'\">"), movedGet("/x?a=1&b=<'\">", "/x?a=1&amp;b=&lt;&#39;&#34;&gt;"),
         End::keep},
        {"AmpersandInPath", get("//a&b"), movedGet("/a&b", "/a&amp;b"), End::keep},

        // An absolute-form target keeps its scheme and host.
        {"AbsoluteForm", "GET http://example.com/a//b?x=1 HTTP/1.1\r\nHost: other.example\r\n\r\n",
         movedGet("http://example.com/a/b?x=1", "http://example.com/a/b?x=1"), End::keep},
        {"AbsoluteFormEmptyPath", "GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n",
         movedGet("http://example.com/"), End::keep},
        {"AbsoluteFormEmptyPathWithQuery", "GET http://example.com?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n",
         movedGet("http://example.com/?x=1"), End::keep},
        {"AbsoluteFormSchemeLowered", "GET HTTP://Example.COM:8080/./a HTTP/1.1\r\nHost: x\r\n\r\n",
         movedGet("http://Example.COM:8080/a"), End::keep},
        {"AbsoluteFormIpv6Host", "GET http://[::1]:8080//a HTTP/1.1\r\nHost: x\r\n\r\n",
         movedGet("http://[::1]:8080/a"), End::keep},
        {"AbsoluteFormNonAsciiQuery", "GET http://example.com//?q=\xff HTTP/1.1\r\nHost: x\r\n\r\n",
         movedGet("http://example.com/?q=%FF", "http://example.com/?q=\xff"), End::keep},

        // HEAD: no body, no Content-Length. Other methods: Content-Length 0, no type.
        {"Head", "HEAD /a//b HTTP/1.1\r\nHost: x\r\n\r\n", movedHead("/a/b"), End::keep},
        {"Post", "POST /a//b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", movedOther("/a/b?x=1"), End::keep},
        {"PostWithBodyReadFirst", "POST /a//b HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\npayload",
         movedOther("/a/b"), End::keep, answerLast},
        {"Put", "PUT /a/../b HTTP/1.1\r\nHost: x\r\n\r\n", movedOther("/b"), End::keep},
        {"Delete", "DELETE //x HTTP/1.1\r\nHost: x\r\n\r\n", movedOther("/x"), End::keep},
        {"OptionsWithPath", "OPTIONS //x HTTP/1.1\r\nHost: x\r\n\r\n", movedOther("/x"), End::keep},
        {"MadeUpMethod", "FROB //x HTTP/1.1\r\nHost: x\r\n\r\n", movedOther("/x"), End::keep},

        // The connection rules apply as to any answer.
        {"Version10", "GET //a HTTP/1.0\r\n\r\n", movedGet("/a", "/a", "HTTP/1.0"), End::close},
        {"Version10KeepAlive", "GET //a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         movedGet("/a", "/a", "HTTP/1.0", "keep-alive"), End::keep},
        {"HeadVersion10KeepAlive", "HEAD //a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         movedHead("/a", "HTTP/1.0", "keep-alive"), End::keep},
        {"Close", "GET //a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", movedGet("/a", "/a", "HTTP/1.1", "close"),
         End::close},
        {"HeadClose", "HEAD //a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", movedHead("/a", "HTTP/1.1", "close"),
         End::close},
        {"PipelinedRedirectThenGreeting", get("/a/../b") + get("/b") + "HEAD //c HTTP/1.1\r\nHost: x\r\n\r\n",
         movedGet("/b") + hello11 + movedHead("/c"), End::keep},

        {"LongBodyChunked", get("//" + std::string(3000, 'a')),
         movedGetUnbuffered("/" + std::string(3000, 'a'), "HTTP/1.1"), End::keep},
        {"LongBodyVersion10KeepAliveCloses",
         "GET //" + std::string(3000, 'a') + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         movedGetUnbuffered("/" + std::string(3000, 'a'), "HTTP/1.0"), End::close},

        // From 16 KiB of target on, a long answer is made a piece at a time as
        // the client takes it: the same bytes as made at once, in order.
        {"LongTargetLongAnswer", get("/x/../" + std::string(40000, 'a')),
         movedGetUnbuffered("/" + std::string(40000, 'a'), "HTTP/1.1"), End::keep},
        {"LongTargetEveryEscape",
         get("/x/../" + std::string(20000, '\xff') + "/%2e/" + std::string(3000, '&') + "/%3C%22'?q=\xe9&<>\"'"),
         movedGetUnbuffered(
             "/" + repeat("%FF", 20000) + "/" + std::string(3000, '&') + "/%3C%22%27?q=%E9&<>\"'", "HTTP/1.1",
             "/" + repeat("%FF", 20000) + "/" + repeat("&amp;", 3000) + "/%3C%22%27?q=\xe9&amp;&lt;&gt;&#34;&#39;"),
         End::keep},
        {"LongTargetAbsoluteForm",
         "GET HTTP://Ex\xe4mple.COM:8080/./" + std::string(20000, 'b') + "?&\xff HTTP/1.1\r\nHost: x\r\n\r\n",
         movedGetUnbuffered("http://Ex%E4mple.COM:8080/" + std::string(20000, 'b') + "?&%FF", "HTTP/1.1",
                            "http://Ex\xe4mple.COM:8080/" + std::string(20000, 'b') + "?&amp;\xff"),
         End::keep},
        {"LongTargetHead", "HEAD //" + std::string(20000, 'c') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         movedHead("/" + std::string(20000, 'c')), End::keep},
        {"LongTargetPost", "POST //" + std::string(20000, 'c') + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
         movedOther("/" + std::string(20000, 'c')), End::keep, answerLast},
        {"LongTargetVersion10", "GET //" + std::string(20000, 'd') + " HTTP/1.0\r\n\r\n",
         movedGetUnbuffered("/" + std::string(20000, 'd'), "HTTP/1.0"), End::close},
        {"LongTargetVersion10KeepAliveCloses",
         "GET //" + std::string(20000, 'd') + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         movedGetUnbuffered("/" + std::string(20000, 'd'), "HTTP/1.0"), End::close},
        {"LongTargetClose", "GET //" + std::string(20000, 'e') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         movedGetUnbuffered("/" + std::string(20000, 'e'), "HTTP/1.1", {}, "close"), End::close},
        {"LongTargetThenPipelined", get("//" + std::string(20000, 'f')) + get("/") + get("//g"),
         movedGetUnbuffered("/" + std::string(20000, 'f'), "HTTP/1.1") + hello11 + movedGet("/g"), End::keep},
        {"LongTargetBodyCutShort",
         "GET //" + std::string(20000, 'i') + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
         movedGetUnbuffered("/" + std::string(20000, 'i'), "HTTP/1.1", {}, "close"), End::close, peerEnds | answerLast},
        {"LongTargetShortCleanForm", get(repeat("/.", 10000) + "/h"), movedGet("/h"), End::keep},

        // Paths already clean reach the handler.
        {"CleanDots", get("/.../a..b/.c/d."), hello11, End::keep},
        {"CleanWithTrailingSlash", get("/a/b/"), hello11, End::keep},
        {"CleanOnceDecoded", get("/%41/b%2Fc"), hello11, End::keep},
        {"CleanWithQueryOfDots", get("/a?x=//../."), hello11, End::keep},
        {"CleanAbsoluteForm", "GET http://example.com/a HTTP/1.1\r\nHost: other\r\n\r\n", hello11, End::keep},
        {"CleanAbsoluteFormRoot", "GET https://example.com/ HTTP/1.1\r\nHost: other\r\n\r\n", hello11, End::keep},
    };
}

INSTANTIATE_TEST_SUITE_P(Redirect, EngineTable, testing::ValuesIn(redirectCases()), CaseName());

}  // namespace
}  // namespace enginetable
