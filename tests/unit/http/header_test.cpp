#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/connection.h"
#include "util/filebuf.h"
#include "http/header.h"
#include "net/socket.h"
#include "config/section.h"
#include "policy/cookie.h"
#include "http/transfer.h"

using namespace std::literals;

namespace {

std::string opt(const HeaderText& text)
{
    return text ? "=" + *text : "(none)";
}

// "=value" for a present text, "(none)" for an absent one: a table row says which it expects.
constexpr std::string_view NONE = "(none)";

struct Line {
    int type;
    std::string_view name, value;
};

void expect_lines(const std::list<HTTP_HEADER>& got, const std::vector<Line>& want)
{
    ASSERT_EQ(got.size(), want.size());
    auto it = got.begin();
    for (const Line& line : want) {
        EXPECT_EQ(it->type, line.type) << it->name;
        EXPECT_EQ(it->name, line.name);
        EXPECT_EQ(it->value, line.value);
        ++it;
    }
}

} // namespace

TEST(HttpHeaderParseRequest, RequestLine)
{
    struct Case {
        std::string_view text;
        int kind;
        std::string_view scheme, host;
        int port;
        std::string_view path, url;
        bool default_port;
        int version;
        std::string_view user, password;
    };
    const Case cases[] = {
        {"GET http://Srv:8080/a/b?c HTTP/1.1\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 8080, "=/a/b?c",
         "=http://srv:8080/a/b?c", false, HTTP_VERSION_11, NONE, NONE},
        {"CONNECT srv HTTP/1.1\r\n\r\n", HEADER_CONNECT, "=connect", "=srv", 443, "=/", "=connect://srv:443/", true,
         HTTP_VERSION_11, NONE, NONE},
        {"connect Srv:8443 HTTP/1.0\r\n\r\n", HEADER_CONNECT, "=connect", "=srv", 8443, "=/",
         "=connect://srv:8443/", false, HTTP_VERSION_10, NONE, NONE},
        {"GET /x HTTP/1.0\r\n\r\n", HEADER_ORIGIN, "=http", NONE, 80, "=/x", NONE, false, HTTP_VERSION_10, NONE,
         NONE},
        {"GET http://srv/ HTTP/1.1\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 80, "=/", "=http://srv:80/", true,
         HTTP_VERSION_11, NONE, NONE},
        {"GET http://srv/ http/1.1\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 80, "=/", "=http://srv:80/", true,
         HTTP_VERSION_11, NONE, NONE},
        {"GET http://srv/ HTTP/1.0\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 80, "=/", "=http://srv:80/", true,
         HTTP_VERSION_10, NONE, NONE},
        {"GET http://srv/ HTTP/2.0\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 80, "=/", "=http://srv:80/", true,
         HTTP_VERSION_10, NONE, NONE},
        {"GET FTP://Srv HTTP/1.0\r\n\r\n", HEADER_ABSOLUTE, "=ftp", "=srv", 21, "=/", "=ftp://srv:21/", true,
         HTTP_VERSION_10, NONE, NONE},
        {"GET gopher://srv/x HTTP/1.0\r\n\r\n", HEADER_ABSOLUTE, "=gopher", "=srv", 0, "=/x", "=gopher://srv:0/x",
         true, HTTP_VERSION_10, NONE, NONE},
        // credentials: both or neither; the part up to the '@' never reaches the host
        {"GET http://bob:p%40ss@Srv/ HTTP/1.1\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 80, "=/",
         "=http://srv:80/", true, HTTP_VERSION_11, "=bob", "=p@ss"},
        {"GET http://bob@srv/ HTTP/1.1\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 80, "=/", "=http://srv:80/",
         true, HTTP_VERSION_11, NONE, NONE},
        {"GET http://bob:@srv:81/ HTTP/1.1\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 81, "=/",
         "=http://srv:81/", false, HTTP_VERSION_11, NONE, NONE},
        {"GET http://srv/a@b:c HTTP/1.1\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 80, "=/a@b:c",
         "=http://srv:80/a@b:c", true, HTTP_VERSION_11, NONE, NONE},
        // the host is decoded before it is judged and lower-cased
        {"GET http://%53rv/ HTTP/1.1\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 80, "=/", "=http://srv:80/", true,
         HTTP_VERSION_11, NONE, NONE},
        // a '+' in a host stays itself: URL-command options are written with it
        {"GET http://xx--bypass[-f+k].srv/ HTTP/1.1\r\n\r\n", HEADER_ABSOLUTE, "=http", "=xx--bypass[-f+k].srv", 80,
         "=/", "=http://xx--bypass[-f+k].srv:80/", true, HTTP_VERSION_11, NONE, NONE},
        {"GET http://srv:65535/p#frag HTTP/1.1\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 65535, "=/p",
         "=http://srv:65535/p", false, HTTP_VERSION_11, NONE, NONE},
        // blanks of any run separate the words; a fourth word is not read
        {"GET \t http://srv/  HTTP/1.1 extra\r\n\r\n", HEADER_ABSOLUTE, "=http", "=srv", 80, "=/",
         "=http://srv:80/", true, HTTP_VERSION_11, NONE, NONE},
        // no line end at all: the one line is the request line
        {"GET /a HTTP/1.1", HEADER_ORIGIN, "=http", NONE, 80, "=/a", NONE, false, HTTP_VERSION_11, NONE, NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const HeaderPtr h = http_header_parse_request(c.text);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->kind, c.kind);
        EXPECT_EQ(opt(h->scheme), c.scheme);
        EXPECT_EQ(opt(h->host), c.host);
        EXPECT_EQ(h->port, c.port);
        EXPECT_EQ(opt(h->path), c.path);
        EXPECT_EQ(opt(h->url), c.url);
        EXPECT_EQ((h->flags & HEADER_DEFAULT_PORT) != 0, c.default_port);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(opt(h->url_user), c.user);
        EXPECT_EQ(opt(h->url_password), c.password);
        EXPECT_EQ(h->status, -1);
    }
}

TEST(HttpHeaderParseRequest, KeepsMethodAndRaw)
{
    const std::string_view text = "PROPFIND /d HTTP/1.1\r\nX: 1\r\n\r\nbody after the block";
    const HeaderPtr h = http_header_parse_request(text);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(opt(h->method), "=PROPFIND");
    EXPECT_EQ(opt(h->raw), "=PROPFIND /d HTTP/1.1\r\nX: 1\r\n\r\n");
}

TEST(HttpHeaderParseRequest, Malformed)
{
    const std::string_view cases[] = {
        "",
        "GET /",                                         // two words
        "GET /\r\nHost: a HTTP/1.1\r\n\r\n",             // the words are read from the first line only
        "GET srv HTTP/1.1\r\n\r\n",                      // neither a path nor a scheme
        "GET http: HTTP/1.1\r\n\r\n",
        "GET http:/ HTTP/1.1\r\n\r\n",
        "GET ht\x01tp://srv/ HTTP/1.1\r\n\r\n",          // a scheme is letters, digits, "+-."
        "G\x01T http://srv/ HTTP/1.1\r\n\r\n",           // a method is a token
        "GET http://srv:0/ HTTP/1.1\r\n\r\n",            // ports outside 1..65535
        "GET http://srv:65536/ HTTP/1.1\r\n\r\n",
        "GET http://srv:65616/ HTTP/1.1\r\n\r\n",        // never taken modulo 65536
        "GET http://srv:-80/ HTTP/1.1\r\n\r\n",
        "GET http://srv:80x/ HTTP/1.1\r\n\r\n",
        "GET http://srv:/ HTTP/1.1\r\n\r\n",
        "CONNECT srv:99999 HTTP/1.1\r\n\r\n",
        "CONNECT srv:443abc HTTP/1.1\r\n\r\n",
        "GET http://sr%01v/ HTTP/1.1\r\n\r\n",           // decoded control byte in the host
        "GET http://srv%0d%0aX:%20y/ HTTP/1.1\r\n\r\n",  // decoded line break in the host
        "GET http://sr%7fv/ HTTP/1.1\r\n\r\n",
        "GET http://sr%c3%a9v/ HTTP/1.1\r\n\r\n",
        "GET http://srv%3a80/ HTTP/1.1\r\n\r\n",         // decoded ':'
        "GET http://srv%2fx/ HTTP/1.1\r\n\r\n",          // decoded '/'
        "GET http://a@b@srv/ HTTP/1.1\r\n\r\n",          // '@' left in the host
        "GET http://a%40srv/ HTTP/1.1\r\n\r\n",
        "CONNECT s\x7frv:443 HTTP/1.1\r\n\r\n",
        "GET http:///x HTTP/1.1\r\n\r\n",              // no host at all
        "GET http://u:p@:80/ HTTP/1.1\r\n\r\n",
        "CONNECT :443 HTTP/1.1\r\n\r\n",
        "GET http://x%00y/ HTTP/1.1\r\n\r\n",          // a zero byte, encoded or not, never cuts a host
        "CONNECT sr\0v:443 HTTP/1.1\r\n\r\n"sv,
        "GET http://x%zzy/ HTTP/1.1\r\n\r\n",          // not an encoding
        "GET http://x%4/ HTTP/1.1\r\n\r\n",
        "ABCDEFGHIJKLMNOPQRSTUVWX /x HTTP/1.1\r\n\r\n",  // a method of 24 characters
    };
    for (const std::string_view text : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_EQ(http_header_parse_request(text), nullptr);
    }
}

TEST(HttpHeaderParseRequest, LongTargetsAreRefusedNotCut)
{
    const std::string base = "GET http://srv/";
    std::string longest = base + std::string(HEADER_URI_MAX - (base.size() - 4), 'a');
    ASSERT_EQ(longest.size() - 4, HEADER_URI_MAX);
    const HeaderPtr fits = http_header_parse_request(longest + " HTTP/1.1\r\n\r\n");
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(fits->path->size(), HEADER_URI_MAX - "http://srv"sv.size());
    EXPECT_EQ(http_header_parse_request(longest + "a HTTP/1.1\r\n\r\n"), nullptr);

    const std::string method(HEADER_METHOD_MAX, 'M');
    ASSERT_NE(http_header_parse_request(method + " / HTTP/1.1\r\n\r\n"), nullptr);
}

TEST(HttpHeaderListParse, RecognisedLines)
{
    const HeaderPtr h = http_header_parse_request(
        "GET http://srv/ HTTP/1.1\r\n"
        "Host: Srv\r\n"
        "Location: /one\r\n"
        "location: /two\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Connection: Keep-Alive, TE\r\n"
        "Proxy-Connection: close\r\n"
        "TE: trailers\r\n"
        "Trailers: x\r\n"
        "Upgrade: h2c\r\n"
        "Keep-Alive: 300\r\n"
        "X-Cache: first\r\n"
        "X-Cache: second\r\n"
        "Transfer-Encoding: Chunked\r\n"
        "Content-Length: 12\r\n"
        "User-Agent: ua\r\n"
        "Referer: r\r\n"
        "Accept-Encoding: gzip\r\n"
        "Content-Encoding: br\r\n"
        "WWW-Authenticate: w\r\n"
        "Authorization: a\r\n"
        "Proxy-Authenticate: pa\r\n"
        "Proxy-Authorization: pz\r\n"
        "Cache-Control: no-cache\r\n"
        "Expires: e\r\n"
        "If-Modified-Since: i\r\n"
        "Last-Modified: l\r\n"
        "Range: bytes=1-\r\n"
        "Via: v\r\n"
        "Encapsulated: null-body=0\r\n"
        "X-Forwarded-For: 10.0.0.1\r\n"
        "Cookie: a=b\r\n"
        "\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(opt(h->host_header), "=Srv");
    EXPECT_EQ(opt(h->location), "=/two");
    EXPECT_EQ(opt(h->content_type), "=text/html; charset=utf-8");
    EXPECT_EQ(opt(h->mime), "=text/html");
    EXPECT_EQ(h->keepalive, 1);
    EXPECT_EQ(h->proxy_keepalive, 0);
    EXPECT_EQ(opt(h->x_cache), "=first");
    EXPECT_EQ(h->chunked, 1);
    // with a transfer coding the Content-Length is ignored
    EXPECT_EQ(h->flags & HEADER_LENGTH, 0);
    EXPECT_EQ(opt(h->user_agent), "=ua");
    EXPECT_EQ(opt(h->referer), "=r");
    EXPECT_EQ(opt(h->accept_encoding), "=gzip");
    EXPECT_EQ(opt(h->content_encoding), "=br");
    EXPECT_EQ(opt(h->www_authenticate), "=w");
    EXPECT_EQ(opt(h->authorization), "=a");
    EXPECT_EQ(opt(h->proxy_authenticate), "=pa");
    EXPECT_EQ(opt(h->proxy_authorization), "=pz");
    EXPECT_EQ(opt(h->cache_control), "=no-cache");
    EXPECT_EQ(opt(h->expires), "=e");
    EXPECT_EQ(opt(h->if_modified_since), "=i");
    EXPECT_EQ(opt(h->last_modified), "=l");
    EXPECT_EQ(opt(h->range), "=bytes=1-");
    EXPECT_EQ(opt(h->via), "=v");
    EXPECT_EQ(opt(h->encapsulated), "=null-body=0");
    EXPECT_EQ(opt(h->x_forwarded_for), "=10.0.0.1");
    EXPECT_EQ(opt(h->warning), NONE);
    EXPECT_EQ(opt(h->age), NONE);
    expect_lines(h->lines, {
                               {HTTP_HEADER_FIELD, "Host", "Srv"},
                               {HTTP_HEADER_FIELD, "Location", "/one"},
                               {HTTP_HEADER_FIELD, "location", "/two"},
                               {HTTP_HEADER_FIELD, "Content-Type", "text/html; charset=utf-8"},
                               {HTTP_HEADER_FIELD, "Connection", "Keep-Alive, TE"},
                               {HTTP_HEADER_FIELD, "Proxy-Connection", "close"},
                               {HTTP_HEADER_FIELD, "TE", "trailers"},
                               {HTTP_HEADER_FIELD, "Trailers", "x"},
                               {HTTP_HEADER_FIELD, "Upgrade", "h2c"},
                               {HTTP_HEADER_FIELD, "Keep-Alive", "300"},
                               {HTTP_HEADER_FIELD, "X-Cache", "first"},
                               {HTTP_HEADER_PASS, "X-Cache", "second"},
                               {HTTP_HEADER_FIELD, "Transfer-Encoding", "Chunked"},
                               {HTTP_HEADER_FIELD, "Content-Length", "12"},
                               {HTTP_HEADER_FIELD, "User-Agent", "ua"},
                               {HTTP_HEADER_FIELD, "Referer", "r"},
                               {HTTP_HEADER_FIELD, "Accept-Encoding", "gzip"},
                               {HTTP_HEADER_FIELD, "Content-Encoding", "br"},
                               {HTTP_HEADER_FIELD, "WWW-Authenticate", "w"},
                               {HTTP_HEADER_FIELD, "Authorization", "a"},
                               {HTTP_HEADER_FIELD, "Proxy-Authenticate", "pa"},
                               {HTTP_HEADER_FIELD, "Proxy-Authorization", "pz"},
                               {HTTP_HEADER_FIELD, "Cache-Control", "no-cache"},
                               {HTTP_HEADER_FIELD, "Expires", "e"},
                               {HTTP_HEADER_FIELD, "If-Modified-Since", "i"},
                               {HTTP_HEADER_FIELD, "Last-Modified", "l"},
                               {HTTP_HEADER_FIELD, "Range", "bytes=1-"},
                               {HTTP_HEADER_FIELD, "Via", "v"},
                               {HTTP_HEADER_FIELD, "Encapsulated", "null-body=0"},
                               {HTTP_HEADER_FIELD, "X-Forwarded-For", "10.0.0.1"},
                               {HTTP_HEADER_PASS, "Cookie", "a=b"},
                           });
}

TEST(HttpHeaderListParse, LineSyntax)
{
    struct Case {
        std::string_view block;   // the lines after the request line
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {"X-Empty:\r\n\r\n", {}},                                  // no value: not recorded
        {"X-Empty: \r\n\r\n", {{HTTP_HEADER_PASS, "X-Empty", ""}}},
        {"X:  v\r\n\r\n", {{HTTP_HEADER_PASS, "X", " v"}}},         // only the first blank is syntax
        {"X:\tv\r\n\r\n", {{HTTP_HEADER_PASS, "X", "\tv"}}},
        {"X:v\r\n\r\n", {{HTTP_HEADER_PASS, "X", "v"}}},
        {"X: a:b\r\n\r\n", {{HTTP_HEADER_PASS, "X", "a:b"}}},
        {"X: a\0b\r\n\r\n"sv, {{HTTP_HEADER_PASS, "X", "a\0b"sv}}},  // NUL is data
        {"X: a\rb\r\n\r\n", {{HTTP_HEADER_PASS, "X", "a"}}},        // a lone CR ends the line's text
        {"no colon\r\nY: 1\r\n\r\n", {{HTTP_HEADER_PASS, "Y", "1"}}},
        {"X: 1\nY: 2\n\n", {{HTTP_HEADER_PASS, "X", "1"}, {HTTP_HEADER_PASS, "Y", "2"}}},
        {"X: 1\r\n\r\nY: 2\r\n", {{HTTP_HEADER_PASS, "X", "1"}}},   // the blank line ends the block
        {"X: 1\r\n\nY: 2\r\n", {{HTTP_HEADER_PASS, "X", "1"}}},
        {"X: 1", {{HTTP_HEADER_PASS, "X", "1"}}},                    // the end of the text ends it too
        // names that are not tokens are dropped: a receiver may read them otherwise
        {" folded: x\r\n\r\n", {}},
        {"\tX: y\r\n\r\n", {}},
        {"X\x01: y\r\n\r\n", {}},
        {": y\r\n\r\n", {}},
        {"Transfer-Encoding:  chunked \r\n\r\n", {{HTTP_HEADER_FIELD, "Transfer-Encoding", " chunked "}}},
        {"Content-Length: 7\r\ncontent-length: 7\r\n\r\n",
         {{HTTP_HEADER_FIELD, "Content-Length", "7"}, {HTTP_HEADER_FIELD, "content-length", "7"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.block)));
        const HeaderPtr h = http_header_parse_request("GET / HTTP/1.1\r\n" + std::string(c.block));
        ASSERT_NE(h, nullptr);
        expect_lines(h->lines, c.lines);
    }
}

// A request may not put white space between a name and its colon: a receiver may or may not
// take "Transfer-Encoding : chunked" for the coding. A response's such line is dropped.
TEST(HttpHeaderListParse, WhiteSpaceBeforeTheColon)
{
    const std::string_view blocks[] = {
        "Transfer-Encoding : chunked\r\n\r\n",
        "Transfer-Encoding\t: chunked\r\n\r\n",
        "Content-Length  : 3\r\n\r\n",
        "X-Other : 1\r\n\r\n",
    };
    for (const std::string_view block : blocks) {
        SCOPED_TRACE(testing::PrintToString(std::string(block)));
        EXPECT_EQ(http_header_parse_request("POST / HTTP/1.1\r\n" + std::string(block)), nullptr);
        const HeaderPtr response = http_header_parse_response("HTTP/1.1 200 OK\r\n" + std::string(block));
        ASSERT_NE(response, nullptr);
        EXPECT_TRUE(response->lines.empty());
        EXPECT_EQ(response->chunked, 0);
        EXPECT_EQ(response->flags & HEADER_LENGTH, 0);
    }
    // A folded line is no name: it is dropped, as any line that is not a field.
    EXPECT_NE(http_header_parse_request("GET / HTTP/1.1\r\nX: a\r\n Transfer-Encoding : chunked\r\n\r\n"), nullptr);
}

TEST(HttpHeaderListParse, LongLineIsCut)
{
    const std::string value(5000, 'v');
    const HeaderPtr h = http_header_parse_response("HTTP/1.1 200 OK\r\nX: " + value + "\r\nY: 1\r\n\r\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->lines.size(), 2u);
    EXPECT_EQ(h->lines.front().value, value.substr(0, HEADER_LINE_MAX - 3));
    EXPECT_EQ(h->lines.back().name, "Y");
}

TEST(HttpHeaderListParse, KeepAliveValues)
{
    struct Case {
        std::string_view value;
        int keepalive;
    };
    const Case cases[] = {
        {"Keep-Alive, TE", 1},
        {"keep-alive", 1},
        {"CLOSE", 0},
        {"close, TE", 0},
        {"TE, close", -1},   // only the beginning is read
        {"upgrade", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        const std::string block = "Connection: " + std::string(c.value) + "\r\nProxy-Connection: " +
                                  std::string(c.value) + "\r\n\r\n";
        const HeaderPtr h = http_header_parse_response("HTTP/1.1 200 OK\r\n" + block);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->keepalive, c.keepalive);
        EXPECT_EQ(h->proxy_keepalive, c.keepalive);
    }
}

TEST(HttpHeaderListParse, ContentLength)
{
    struct Case {
        std::string_view block;
        bool parses;
        bool known;
        std::int64_t length;
        int chunked;
    };
    const Case cases[] = {
        {"Content-Length: 0\r\n\r\n", true, true, 0, 0},
        {"Content-Length: 42\r\n\r\n", true, true, 42, 0},
        {"Content-Length: 5000000000\r\n\r\n", true, true, 5000000000, 0},           // beyond 32 bits
        {"Content-Length: 9223372036854775807\r\n\r\n", true, true, INT64_MAX, 0},
        {"Content-Length:  42 \r\n\r\n", true, true, 42, 0},                          // blanks around it
        {"Content-Length: 42\r\nContent-Length: 042\r\n\r\n", true, true, 42, 0},     // the same count
        {"Content-Length: 42\r\nTransfer-Encoding: chunked\r\n\r\n", true, false, 0, 1},
        {"Transfer-Encoding: chunked\r\nContent-Length: 42\r\n\r\n", true, false, 0, 1},
        {"X: 1\r\n\r\n", true, false, 0, 0},
        {"Content-Length: 9223372036854775808\r\n\r\n", false, false, 0, 0},
        {"Content-Length: -1\r\n\r\n", false, false, 0, 0},
        {"Content-Length: +1\r\n\r\n", false, false, 0, 0},
        {"Content-Length: 1x\r\n\r\n", false, false, 0, 0},
        {"Content-Length: 1 2\r\n\r\n", false, false, 0, 0},
        {"Content-Length: 4, 4\r\n\r\n", false, false, 0, 0},
        {"Content-Length: 0x10\r\n\r\n", false, false, 0, 0},
        {"Content-Length: \r\n\r\n", false, false, 0, 0},
        {"Content-Length: 42\r\nContent-Length: 43\r\n\r\n", false, false, 0, 0},
        {"Content-Length: 42\r\nContent-Length: 43\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.block)));
        // requests and responses read their length the same way
        for (const std::string& text : {"POST / HTTP/1.1\r\n" + std::string(c.block),
                                        "HTTP/1.1 200 OK\r\n" + std::string(c.block)}) {
            const HeaderPtr h = text[0] == 'P' ? http_header_parse_request(text) : http_header_parse_response(text);
            ASSERT_EQ(h != nullptr, c.parses) << text;
            if (!h)
                continue;
            EXPECT_EQ((h->flags & HEADER_LENGTH) != 0, c.known);
            EXPECT_EQ(h->content_length, c.length);
            EXPECT_EQ(h->chunked, c.chunked);
            // the length the coding overrode is remembered
            EXPECT_EQ((h->flags & HEADER_LENGTH_BESIDE_CODING) != 0, c.chunked == 1 && c.block.find("Length") != std::string_view::npos);
        }
    }
}

TEST(HttpHeaderListParse, TransferCodingsOtherThanChunked)
{
    // A request the proxy cannot frame is malformed; a response's unknown coding passes through
    // and its body then lasts until the server closes.
    const std::string block = "Transfer-Encoding: gzip, chunked\r\nContent-Length: 10\r\n\r\n";
    EXPECT_EQ(http_header_parse_request("POST / HTTP/1.1\r\n" + block), nullptr);
    EXPECT_EQ(http_header_parse_request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                                        "Transfer-Encoding: identity\r\n\r\n"),
              nullptr);

    const HeaderPtr h = http_header_parse_response("HTTP/1.1 200 OK\r\n" + block);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->chunked, 0);
    EXPECT_EQ(h->flags & HEADER_LENGTH, 0);
    expect_lines(h->lines, {{HTTP_HEADER_PASS, "Transfer-Encoding", "gzip, chunked"},
                            {HTTP_HEADER_FIELD, "Content-Length", "10"}});
}

TEST(HttpHeaderParseRequest, HostLine)
{
    struct Case {
        std::string_view value;
        bool parses;
    };
    const Case cases[] = {
        {"srv", true},
        {"Srv.Example:8080", true},
        {"srv:", false},          // an empty port is no port
        {"srv:0", false},
        {"srv:65536", false},
        {"srv:8080:1", false},
        {"s rv", false},
        {"s\x01rv", false},
        {"s\x7frv", false},
        {"s/rv", false},
        {"u@srv", false},
        {":80", false},
        {"", true},               // an empty Host is what a request without authority sends
        {" srv ", true},          // blanks around the value are syntax
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
        const std::string text = "GET http://other/ HTTP/1.1\r\nHost: " + std::string(c.value) + "\r\n\r\n";
        EXPECT_EQ(http_header_parse_request(text) != nullptr, c.parses);
    }
}

TEST(HttpHostSplit, HostAndPort)
{
    struct Case {
        std::string_view value;
        bool parses;
        std::string_view host;
        int port;
    };
    const Case cases[] = {
        {"Srv.Example", true, "srv.example", 80},   // lower-cased like the host of a URI
        {"SRV:8080", true, "srv", 8080},
        {" srv:1 ", true, "srv", 1},
        {"srv:65535", true, "srv", 65535},
        {"srv:65536", false, {}, 0},
        {"srv:70000", false, {}, 0},
        {"srv:0", false, {}, 0},
        {"srv:+80", false, {}, 0},
        {"srv:", false, {}, 0},
        {"", false, {}, 0},
        {":80", false, {}, 0},
        {"s\x1frv", false, {}, 0},
        {"s\0rv"sv, false, {}, 0},
        {"s\x80rv", false, {}, 0},
        {"a@b", false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
        const auto got = http_host_split(c.value, 80);
        ASSERT_EQ(got.has_value(), c.parses);
        if (got) {
            EXPECT_EQ(got->host, c.host);
            EXPECT_EQ(got->port, c.port);
        }
    }
}

TEST(HttpHeaderParseResponse, StatusLine)
{
    struct Case {
        std::string_view text;
        bool parses;
        int version, status;
        std::string_view raw;
        std::size_t lines;
    };
    const Case cases[] = {
        {"HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\nbody", true, HTTP_VERSION_11, 304,
         "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", 1},
        {"HTTP/1.0 404 Not Found\r\n\r\n", true, HTTP_VERSION_10, 404, "HTTP/1.0 404 Not Found\r\n\r\n", 0},
        {"http/1.1 200\n\n", true, HTTP_VERSION_11, 200, "http/1.1 200\n\n", 0},
        {"ICAP/1.0 204 No Content\r\n\r\n", true, HTTP_VERSION_10, 204, "ICAP/1.0 204 No Content\r\n\r\n", 0},
        {"HTTP/1.1  200 OK\r\n\r\n", true, HTTP_VERSION_11, 200, "HTTP/1.1  200 OK\r\n\r\n", 0},
        // no status line: an HTTP/0.9 answer, taken as 200 with no lines
        {"<html>hello</html>\nX: y\n\n", true, HTTP_VERSION_09, 200, "HTTP/1.1 200 OK\r\n\r\n", 0},
        {"HTTP/1.1 OK 200\r\n\r\n", true, HTTP_VERSION_09, 200, "HTTP/1.1 200 OK\r\n\r\n", 0},
        {"HTTP/11 200 OK\r\n\r\n", true, HTTP_VERSION_09, 200, "HTTP/1.1 200 OK\r\n\r\n", 0},
        {"ABCDEFGHIJK/1.1 200 OK\r\n\r\n", true, HTTP_VERSION_09, 200, "HTTP/1.1 200 OK\r\n\r\n", 0},
        {"HTTP/1.0 0 X\r\n\r\n", false, 0, 0, {}, 0},
        {"HTTP/1.0 -5 X\r\n\r\n", false, 0, 0, {}, 0},
        {"HTTP/1.1 20x OK\r\n\r\n", false, 0, 0, {}, 0},
        {"HTTP/1.1 99999999999 OK\r\n\r\n", false, 0, 0, {}, 0},
        {"HTTP/1.1 200 OK", false, 0, 0, {}, 0},   // no line end
        {"", false, 0, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const HeaderPtr h = http_header_parse_response(c.text);
        ASSERT_EQ(h != nullptr, c.parses);
        if (!h)
            continue;
        EXPECT_EQ(h->kind, HEADER_RESPONSE);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->status, c.status);
        EXPECT_EQ(opt(h->raw), "=" + std::string(c.raw));
        EXPECT_EQ(h->lines.size(), c.lines);
    }
}

TEST(HttpHeaderParseResponse, FirstLineLength)
{
    const std::string reason(HEADER_STATUS_LINE_MAX - "HTTP/1.1 200 \r\n"sv.size(), 'r');
    EXPECT_NE(http_header_parse_response("HTTP/1.1 200 " + reason + "\r\n\r\n"), nullptr);
    EXPECT_EQ(http_header_parse_response("HTTP/1.1 200 " + reason + "r\r\n\r\n"), nullptr);
}

TEST(HeaderLength, EndsAfterTheBlankLine)
{
    struct Case {
        std::string_view text;
        std::size_t maximum;
        std::size_t length;
    };
    const Case cases[] = {
        {"A\r\nB\r\n\r\nbody", 100, 8},
        {"A\nB\n\nbody", 100, 5},
        {"A\r\n\r\r\nbody", 100, 6},      // only carriage returns between the two line feeds
        {"A\r\nB\r\n", 100, 6},           // no blank line: the whole text
        {"A\r\nB\r\n\r\n", 4, 4},         // the maximum
        {"A\r\n\r\n", 0, 0},
        {"", 10, 0},
        {"\n\nX", 10, 2},
        {"A\0\n\nX"sv, 10, 4},            // NUL is data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(header_length(c.text, c.maximum), c.length);
    }
}

TEST(HeaderType, ResponseOrRequest)
{
    struct Case {
        std::string_view text;
        std::size_t length;
        int type;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 15, 1}, {"http/1.0 200", 12, 1}, {"HTTP", 4, 1},   {"GET / HTTP/1.1", 14, 3},
        {"HTTPS", 5, 3},            {"anything", 0, 1},      {"HT", 10, 3},    {"HTTP/", 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(header_type(c.text, c.length), c.type);
    }
}

TEST(HttpHeaderDup, DeepCopy)
{
    HeaderPtr h = http_header_parse_request("GET http://u:p@srv:81/x HTTP/1.1\r\nX: 1\r\nContent-Length: 3\r\n\r\n");
    ASSERT_NE(h, nullptr);
    h->filtered.push_back(HTTP_HEADER{HTTP_HEADER_PASS, "Y", "2"});
    h->flags |= HEADER_FILTERED;
    h->keepalive = 0;
    const HeaderPtr copy = http_header_dup(h.get());
    h->lines.front().value = "changed";
    h->host = "changed";
    http_header_free(h.release());

    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(opt(copy->host), "=srv");
    EXPECT_EQ(opt(copy->url_user), "=u");
    EXPECT_EQ(copy->port, 81);
    EXPECT_EQ(copy->content_length, 3);
    EXPECT_EQ(copy->flags, HEADER_FILTERED | HEADER_LENGTH);
    EXPECT_EQ(copy->keepalive, 0);
    expect_lines(copy->lines, {{HTTP_HEADER_PASS, "X", "1"}, {HTTP_HEADER_FIELD, "Content-Length", "3"}});
    expect_lines(copy->filtered, {{HTTP_HEADER_PASS, "Y", "2"}});
    EXPECT_EQ(http_header_dup(nullptr), nullptr);
    http_header_free(nullptr);
}

TEST(HeaderNew, Defaults)
{
    const HeaderPtr h = header_new();
    EXPECT_EQ(h->status, -1);
    EXPECT_EQ(h->keepalive, -1);
    EXPECT_EQ(h->proxy_keepalive, -1);
    EXPECT_EQ(h->chunked, 0);
    EXPECT_EQ(h->flags, 0);
    EXPECT_FALSE(h->raw || h->url || h->method || h->host || h->path || h->location);
    EXPECT_TRUE(h->lines.empty() && h->filtered.empty());
}

// A thread builds its next headers in the room of those it freed: what the earlier ones held
// never shows through, in a new header, a parsed one or a copy.
TEST(HeaderNew, RoomOfFreedHeadersComesBackEmpty)
{
    std::vector<const void*> freed;
    for (int i = 0; i < 6; ++i) {
        HeaderPtr h = http_header_parse_request(
            "GET http://u:p@srv:81/x HTTP/1.1\r\nX: 1\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
        ASSERT_NE(h, nullptr);
        h->status = 500;
        h->filtered.push_back(HTTP_HEADER{HTTP_HEADER_PASS, "Y", "2"});
        h->flags |= HEADER_FILTERED;
        freed.push_back(h.get());
        http_header_free(h.release());
    }
    bool reused = false;
    std::vector<HeaderPtr> fresh;
    for (int i = 0; i < 6; ++i) {
        HeaderPtr h = i % 3 == 2 ? http_header_parse_response("HTTP/1.1 204 No Content\r\n\r\n") : header_new();
        ASSERT_NE(h, nullptr);
        reused = reused || std::find(freed.begin(), freed.end(), h.get()) != freed.end();
        if (i % 3 == 2) {
            EXPECT_EQ(h->status, 204);
            EXPECT_EQ(h->flags, 0);
        } else {
            EXPECT_EQ(h->status, -1);
            EXPECT_EQ(h->flags, 0);
            EXPECT_EQ(h->port, 0);
            EXPECT_FALSE(h->raw || h->url || h->method || h->host || h->path || h->url_user);
        }
        EXPECT_EQ(h->keepalive, -1);
        EXPECT_EQ(h->content_length, 0);
        EXPECT_TRUE(h->lines.empty() && h->filtered.empty());
        fresh.push_back(std::move(h));
    }
    EXPECT_TRUE(reused);
    const HeaderPtr copy = http_header_dup(fresh.front().get());
    EXPECT_EQ(copy->status, -1);
    EXPECT_TRUE(copy->lines.empty());
}

// Headers are freed by whichever thread is done with them: a header built on one thread and
// freed on another is whole on both, and a thread's kept room goes back when it ends (the leak
// checker of the sanitizer build sees to that).
TEST(HeaderNew, HeadersCrossThreads)
{
    std::vector<HeaderPtr> built;
    std::thread maker([&built] {
        for (int i = 0; i < 8; ++i)
            built.push_back(http_header_parse_request("GET http://srv/" + std::to_string(i) + " HTTP/1.1\r\nX: " +
                                                      std::to_string(i) + "\r\n\r\n"));
        HeaderPtr own = header_new();
        own.reset();   // kept by this thread until it ends
    });
    maker.join();
    ASSERT_EQ(built.size(), 8u);
    for (std::size_t i = 0; i < built.size(); ++i) {
        ASSERT_NE(built[i], nullptr);
        EXPECT_EQ(opt(built[i]->path), "=/" + std::to_string(i));
        expect_lines(built[i]->lines, {{HTTP_HEADER_PASS, "X", std::to_string(i)}});
    }
    built.clear();   // freed here, on another thread than the one that built them

    std::vector<HeaderPtr> handed;
    for (int i = 0; i < 8; ++i)
        handed.push_back(header_new());
    std::thread freer([&handed] {
        for (HeaderPtr& h : handed) {
            EXPECT_EQ(h->status, -1);
            h.reset();
        }
    });
    freer.join();
}

TEST(HeaderComplete, RebuildsTheUrl)
{
    HeaderPtr h = http_header_parse_request("GET /a?b HTTP/1.1\r\nHost: srv\r\n\r\n");
    ASSERT_NE(h, nullptr);
    h->host = "srv";
    h->port = 8080;
    header_complete(h.get());
    EXPECT_EQ(opt(h->url), "=http://srv:8080/a?b");
}

namespace {

HeaderPtr request(std::string_view text)
{
    HeaderPtr h = http_header_parse_request(text);
    EXPECT_NE(h, nullptr) << text;
    return h;
}

HeaderPtr response(std::string_view text)
{
    HeaderPtr h = http_header_parse_response(text);
    EXPECT_NE(h, nullptr) << text;
    return h;
}

std::string written(const HEADER* h, CONNECTION_T* connection, int mode)
{
    Filebuf buffer;
    header_send_filebuf(&buffer, h, connection, mode);
    return std::string(buffer.view());
}

} // namespace

TEST(HeaderSendFilebuf, RequestModes)
{
    const std::string_view received = "Accept: */*\r\n"
                                      "User-Agent: ua\r\n"
                                      "Connection: close\r\n"
                                      "Proxy-Connection: close\r\n"
                                      "Keep-Alive: 300\r\n"
                                      "TE: trailers\r\n"
                                      "Trailers: x\r\n"
                                      "Upgrade: h2c\r\n"
                                      "Cache-Control: no-cache\r\n"
                                      "Proxy-Authorization: Basic Y2xpZW50\r\n"
                                      "X-Forwarded-For: 10.1.1.1\r\n"
                                      "\r\n";
    struct Case {
        std::string request_line;
        int mode;
        std::string_view bytes;
    };
    const Case cases[] = {
        // direct: the path, pass-through lines, then the regenerated ones; no hop-by-hop line,
        // no Cache-Control and no Proxy-Authorization
        {"GET http://srv/x HTTP/1.1", HEADER_TO_SERVER,
         "GET /x HTTP/1.1\r\nAccept: */*\r\nUser-Agent: ua\r\nHost: srv\r\nConnection: keep-alive\r\n"
         "X-Forwarded-For: 10.1.1.1\r\n\r\n"},
        // to a parent: the full URL with its port, the proxy lines, then the same request lines
        {"GET http://srv/x HTTP/1.1", HEADER_TO_PARENT,
         "GET http://srv:80/x HTTP/1.1\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic Y2xpZW50\r\nCache-Control: no-cache\r\nUser-Agent: ua\r\nHost: srv\r\n"
         "Connection: keep-alive\r\nX-Forwarded-For: 10.1.1.1\r\n\r\n"},
        {"GET http://srv:8080/x HTTP/1.0", HEADER_TO_SERVER,
         "GET /x HTTP/1.1\r\nAccept: */*\r\nUser-Agent: ua\r\nHost: srv:8080\r\nConnection: keep-alive\r\n"
         "X-Forwarded-For: 10.1.1.1\r\n\r\n"},
        {"GET ftp://srv/pub HTTP/1.1", HEADER_TO_PARENT,
         "GET ftp://srv:21/pub HTTP/1.1\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic Y2xpZW50\r\nCache-Control: no-cache\r\nUser-Agent: ua\r\nHost: srv\r\n"
         "Connection: keep-alive\r\nX-Forwarded-For: 10.1.1.1\r\n\r\n"},
        // a CONNECT names its port on the Host line even when it is the default
        {"CONNECT srv:443 HTTP/1.1", HEADER_TO_PARENT,
         "CONNECT srv:443 HTTP/1.1\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic Y2xpZW50\r\nCache-Control: no-cache\r\nUser-Agent: ua\r\nHost: srv:443\r\n"
         "Connection: keep-alive\r\nX-Forwarded-For: 10.1.1.1\r\n\r\n"},
        {"CONNECT srv HTTP/1.1", HEADER_TO_SERVER,
         "CONNECT / HTTP/1.1\r\nAccept: */*\r\nUser-Agent: ua\r\nHost: srv:443\r\nConnection: keep-alive\r\n"
         "X-Forwarded-For: 10.1.1.1\r\n\r\n"},
        // credentials of the URI go to a parent encoded, with the port always written
        {"GET http://bob:p%40ss@srv/x HTTP/1.1", HEADER_TO_PARENT,
         "GET http://bob:p%40ss@srv:80/x HTTP/1.1\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n"
         "Proxy-Authorization: Basic Y2xpZW50\r\nCache-Control: no-cache\r\nUser-Agent: ua\r\nHost: srv\r\n"
         "Connection: keep-alive\r\nX-Forwarded-For: 10.1.1.1\r\n\r\n"},
        {"GET http://bob:p%40ss@srv/x HTTP/1.1", HEADER_TO_SERVER,
         "GET /x HTTP/1.1\r\nAccept: */*\r\nUser-Agent: ua\r\nHost: srv\r\nConnection: keep-alive\r\n"
         "X-Forwarded-For: 10.1.1.1\r\n\r\n"},
        // any other mode: the start line, the lines, the framing and the blank line
        {"GET http://srv/x HTTP/1.1", 7, "GET http://srv:80/x HTTP/1.1\r\nAccept: */*\r\n\r\n"},
    };
    const ConnectionPtr connection = connection_new();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_line + " mode " + std::to_string(c.mode));
        const HeaderPtr h = request(c.request_line + "\r\n" + std::string(received));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(written(h.get(), connection.get(), c.mode), c.bytes);
    }
}

TEST(HeaderSendFilebuf, RequestFieldsInTheirOrder)
{
    const HeaderPtr h = request("POST http://srv/f HTTP/1.1\r\n"
                                "Encapsulated: e\r\nVia: v\r\nX-Forwarded-For: x\r\nAccept-Encoding: gzip\r\n"
                                "Range: r\r\nUser-Agent: u\r\nReferer: f\r\nIf-Modified-Since: i\r\n"
                                "Authorization: a\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(written(h.get(), nullptr, HEADER_TO_SERVER),
              "POST /f HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nAuthorization: a\r\n"
              "If-Modified-Since: i\r\nReferer: f\r\nUser-Agent: u\r\nRange: r\r\nAccept-Encoding: gzip\r\n"
              "Host: srv\r\nConnection: keep-alive\r\nX-Forwarded-For: x\r\nVia: v\r\nEncapsulated: e\r\n\r\n");
}

TEST(HeaderSendFilebuf, UpstreamCredentialsReplaceTheClients)
{
    const HeaderPtr h = request("GET http://srv/ HTTP/1.1\r\nProxy-Authorization: Basic Y2xpZW50\r\n\r\n");
    ASSERT_NE(h, nullptr);
    const ConnectionPtr connection = connection_new();
    connection->proxy_auth = "NTLM TlRMTVNTUAAB";
    EXPECT_EQ(written(h.get(), connection.get(), HEADER_TO_PARENT),
              "GET http://srv:80/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
              "Proxy-Authorization: NTLM TlRMTVNTUAAB\r\nHost: srv\r\nConnection: keep-alive\r\n\r\n");
}

TEST(HeaderSendFilebuf, ResponseToTheClient)
{
    struct Case {
        std::string_view text;
        bool keepalive;
        std::string_view bytes;
    };
    const Case cases[] = {
        // every response goes out as HTTP/1.1 with the reason phrase of its status
        {"HTTP/1.0 404 Whatever\r\nServer: s\r\nConnection: keep-alive\r\n\r\n", false,
         "HTTP/1.1 404 Not Found\r\nServer: s\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nServer: s\r\nConnection: close\r\n\r\n", true,
         "HTTP/1.1 200 OK\r\nServer: s\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\n\r\n"},
        {"HTTP/1.1 299 Odd\r\n\r\n", false,
         "HTTP/1.1 299 Unknown\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
        // the first X-Cache is the field, written from it after a later one passed through
        {"HTTP/1.1 200 OK\r\nX-Cache: HIT from a\r\nX-Cache: MISS from b\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nX-Cache: MISS from b\r\nConnection: close\r\nProxy-Connection: close\r\n"
         "X-Cache: HIT from a\r\n\r\n"},
        // the fields in their order, after the framing
        {"HTTP/1.1 302 Found\r\nX-Cache: c\r\nContent-Encoding: gzip\r\nProxy-Authenticate: p\r\n"
         "WWW-Authenticate: w\r\nLocation: /l\r\nLast-Modified: m\r\nExpires: e\r\nCache-Control: private\r\n"
         "Content-Length: 10\r\nContent-Type: text/html\r\n\r\n",
         false,
         "HTTP/1.1 302 Found\r\nContent-Type: text/html\r\nContent-Length: 10\r\nCache-Control: private\r\n"
         "Expires: e\r\nLast-Modified: m\r\nLocation: /l\r\nWWW-Authenticate: w\r\nProxy-Authenticate: p\r\n"
         "Content-Encoding: gzip\r\nConnection: close\r\nProxy-Connection: close\r\nX-Cache: c\r\n\r\n"},
        // a length is never written beside chunked coding, an empty Content-Type never at all
        {"HTTP/1.1 200 OK\r\nContent-Type: \r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
        // an empty value that was received is written back empty
        {"HTTP/1.1 200 OK\r\nX-Empty: \r\nLocation: \r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nX-Empty: \r\nLocation: \r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n"sv, false,
         "HTTP/1.1 200 OK\r\nX: a\0b\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n"sv},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const HeaderPtr h = response(c.text);
        ASSERT_NE(h, nullptr);
        const ConnectionPtr connection = connection_new();
        connection->keepalive_client = c.keepalive ? 1 : 0;
        EXPECT_EQ(written(h.get(), connection.get(), HEADER_TO_CLIENT), c.bytes);
    }
}

TEST(HeaderSendFilebuf, ProxyAddedFields)
{
    HeaderPtr h = response("HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_NE(h, nullptr);
    h->age = "12";
    h->warning = "110 stale cache";
    h->x_cache = "HIT";
    EXPECT_EQ(written(h.get(), nullptr, HEADER_TO_CLIENT),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\nX-Cache: HIT\r\nAge: 12\r\n"
              "Warning: 110 stale cache\r\n\r\n");
    EXPECT_EQ(written(h.get(), nullptr, 5), written(h.get(), nullptr, HEADER_TO_CLIENT));
}

TEST(HeaderSendFilebuf, FilteredLines)
{
    HeaderPtr h = response("HTTP/1.1 200 OK\r\nServer: s\r\nX-Powered-By: p\r\n\r\n");
    ASSERT_NE(h, nullptr);
    h->flags |= HEADER_FILTERED;
    EXPECT_EQ(written(h.get(), nullptr, HEADER_TO_CLIENT),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");
    h->filtered.push_back(HTTP_HEADER{HTTP_HEADER_PASS, "X-Added", "1"});
    h->filtered.push_back(HTTP_HEADER{HTTP_HEADER_FIELD, "Server", "s"});
    EXPECT_EQ(written(h.get(), nullptr, HEADER_TO_CLIENT),
              "HTTP/1.1 200 OK\r\nX-Added: 1\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");
}

TEST(HeaderSendFilebuf, CookieLinesGoThroughTheFilter)
{
    // Without the cookie section the lines are written as every other line: pass-through lines
    // as received, the others not at all.
    HeaderPtr h = response("HTTP/1.1 200 OK\r\nSet-Cookie: id=7; Path=/\r\nSet-Cookie2: a=b\r\n"
                           "Set-Cookie: secure\r\n\r\n");
    ASSERT_NE(h, nullptr);
    h->lines.push_back(HTTP_HEADER{HTTP_HEADER_FIELD, "Set-Cookie", "flag"});
    h->lines.push_back(HTTP_HEADER{HTTP_HEADER_FIELD, "Set-Cookie", "by=code"});
    const ConnectionPtr connection = connection_new();
    EXPECT_EQ(written(h.get(), connection.get(), HEADER_TO_CLIENT),
              "HTTP/1.1 200 OK\r\nSet-Cookie: id=7; Path=/\r\nSet-Cookie2: a=b\r\nSet-Cookie: secure\r\n"
              "Connection: close\r\nProxy-Connection: close\r\n\r\n");

    // The section's filter writes the pass-through lines it keeps as received; another line is
    // rebuilt from its pairs, and left out without one.
    if (sectionxml == nullptr)
        sectionxml_load(std::string(TARVODINE_SOURCE_DIR) + "/etc/section.xml");
    const CookieSection section;
    EXPECT_EQ(written(h.get(), connection.get(), HEADER_TO_CLIENT),
              "HTTP/1.1 200 OK\r\nSet-Cookie: id=7; Path=/\r\nSet-Cookie2: a=b\r\nSet-Cookie: secure\r\n"
              "Set-Cookie: by=code\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");
    header_set_cookie_filter(nullptr);
}

TEST(HeaderSendFilebuf, CookieFilterDecidesWhatIsWritten)
{
    // Only lines whose name begins with Cookie or Set-Cookie reach it, and none of an ICAP header.
    header_set_cookie_filter([](const HEADER&, const HTTP_HEADER& line, CONNECTION_T*) -> std::optional<std::string> {
        if (line.value == "drop")
            return std::nullopt;
        return "<" + line.value + ">";
    });
    HeaderPtr h = request("GET http://srv/ HTTP/1.1\r\nCookie: a=1\r\nCookie: drop\r\nX-Cookie: x\r\n"
                          "cookie2: c\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(written(h.get(), nullptr, HEADER_TO_SERVER),
              "GET / HTTP/1.1\r\nCookie: <a=1>\r\nX-Cookie: x\r\ncookie2: <c>\r\nHost: srv\r\n"
              "Connection: keep-alive\r\n\r\n");
    h->kind = HEADER_ICAP_REQUEST;
    h->method = "REQMOD";
    h->scheme = "icap";
    EXPECT_EQ(written(h.get(), nullptr, HEADER_TO_SERVER),
              "REQMOD http://srv:80/ ICAP/1.0\r\nCookie: a=1\r\nCookie: drop\r\nX-Cookie: x\r\ncookie2: c\r\n"
              "Host: srv:80\r\nConnection: keep-alive\r\n\r\n");
    header_set_cookie_filter(nullptr);
}

TEST(HeaderSendFilebuf, IcapKinds)
{
    HeaderPtr h = header_new();
    h->kind = HEADER_ICAP_REQUEST;
    h->method = "RESPMOD";
    h->scheme = "icap";
    h->host = "scanner";
    h->port = 1344;
    h->path = "/avscan";
    header_complete(h.get());
    h->lines.push_back(HTTP_HEADER{HTTP_HEADER_PASS, "X-Client-IP", "10.0.0.9"});
    h->lines.push_back(HTTP_HEADER{HTTP_HEADER_PASS, "Cookie", "kept=as-is"});
    h->lines.push_back(HTTP_HEADER{HTTP_HEADER_FIELD, "Encapsulated", "ignored"});
    h->encapsulated = "req-hdr=0, null-body=75";
    EXPECT_EQ(written(h.get(), nullptr, HEADER_TO_SERVER),
              "RESPMOD icap://scanner:1344/avscan ICAP/1.0\r\nX-Client-IP: 10.0.0.9\r\nCookie: kept=as-is\r\n"
              "Host: scanner:1344\r\nConnection: keep-alive\r\nEncapsulated: req-hdr=0, null-body=75\r\n\r\n");

    HeaderPtr r = response("ICAP/1.0 204 No Content\r\nISTag: \"x\"\r\n\r\n");
    ASSERT_NE(r, nullptr);
    r->kind = HEADER_ICAP_RESPONSE;
    EXPECT_EQ(written(r.get(), nullptr, 7), "ICAP/1.0 204 Unknown\r\nISTag: \"x\"\r\n\r\n");
}

TEST(HeaderSendFilebuf, ValuesNeverBreakALine)
{
    // Fields set by code, not by the parser, still write one line each.
    HeaderPtr h = response("HTTP/1.1 302 Found\r\n\r\n");
    ASSERT_NE(h, nullptr);
    h->location = "/next\r\nSet-Cookie: injected=1";
    h->lines.push_back(HTTP_HEADER{HTTP_HEADER_PASS, "X-Rule\nY", "v\rw"});
    EXPECT_EQ(written(h.get(), nullptr, HEADER_TO_CLIENT),
              "HTTP/1.1 302 Found\r\nX-Rule: v\r\nLocation: /next\r\nConnection: close\r\n"
              "Proxy-Connection: close\r\n\r\n");
}

TEST(HeaderSendFilebuf, WrittenRequestParsesBackTheSame)
{
    const HeaderPtr h = request("POST http://Srv:81/a?b HTTP/1.1\r\nX: 1\r\nContent-Length: 2\r\n\r\n");
    ASSERT_NE(h, nullptr);
    for (const int mode : {HEADER_TO_SERVER, HEADER_TO_PARENT}) {
        const HeaderPtr again = http_header_parse_request(written(h.get(), nullptr, mode));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->path, h->path);
        EXPECT_EQ(again->content_length, 2);
        EXPECT_EQ(again->host_header, "srv:81");
        EXPECT_EQ(again->lines.front().value, "1");
    }
}

namespace {

// A connection whose client and server sockets are one end of a socket pair each; the test
// drives the other ends.
class HeaderSockets : public testing::Test {
protected:
    void SetUp() override
    {
        int c[2], s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
        connection = connection_new();
        connection->client = std::make_unique<Socket>(c[0]);
        connection->server = std::make_unique<Socket>(s[0]);
        client_peer = c[1];
        server_peer = s[1];
    }

    void TearDown() override
    {
        connection.reset();
        if (client_peer >= 0)
            close(client_peer);
        if (server_peer >= 0)
            close(server_peer);
    }

    // A fresh pair of connections for the next row of a table.
    void reset()
    {
        TearDown();
        SetUp();
    }

    static void send_to(int fd, std::string_view bytes)
    {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    static std::string drain(int fd)
    {
        std::string all;
        char block[65536];
        for (;;) {
            const ssize_t n = recv(fd, block, sizeof block, MSG_DONTWAIT);
            if (n <= 0)
                break;
            all.append(block, static_cast<std::size_t>(n));
        }
        return all;
    }

    // What the socket still holds for the next reader, up to the peer's end.
    static std::string rest(Socket& socket)
    {
        std::string all;
        char block[4096];
        for (int n; (n = socket.Read(block, sizeof block, 5)) > 0;)
            all.append(block, static_cast<std::size_t>(n));
        return all;
    }

    ConnectionPtr connection;
    int client_peer = -1, server_peer = -1;
};

} // namespace

TEST_F(HeaderSockets, GetReadsOneBlockAndLeavesTheRest)
{
    struct Case {
        std::string_view sent;
        std::string_view block;
        std::string_view left;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", "=GET / HTTP/1.1\r\nHost: a\r\n\r\n", "body"},
        // blank lines before the request are skipped
        {"\r\n\nGET / HTTP/1.1\r\n\r\n", "=GET / HTTP/1.1\r\n\r\n", ""},
        // lines keep their own ends; the block is closed with CRLF
        {"GET / HTTP/1.1\nHost: a\n\nGET /next", "=GET / HTTP/1.1\nHost: a\n\r\n", "GET /next"},
        {"GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"sv, "=GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"sv, ""},
        // the sender stops without a blank line: what came, its unfinished line left unread
        {"GET / HTTP/1.1\r\nHost: a\r\nX-Unfin", "=GET / HTTP/1.1\r\nHost: a\r\n", "X-Unfin"},
        {"", NONE, ""},
        {"\r\n\r\n", NONE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.sent)));
        reset();
        send_to(client_peer, c.sent);
        shutdown(client_peer, SHUT_WR);
        bool too_large = true;
        const auto block = header_get(connection.get(), SIDE_CLIENT, 30, &too_large);
        EXPECT_FALSE(too_large);
        EXPECT_EQ(opt(block), c.block);
        EXPECT_EQ(rest(*connection->client), c.left);
    }
}

TEST_F(HeaderSockets, BlockLargerThanTheAreaIsRefused)
{
    // 4,093 bytes of lines fit beside the closing CRLF and the terminator; one more does not.
    const std::string start = "GET / HTTP/1.1\r\n";
    const std::string filler = "X: " + std::string(HEADER_AREA - 3 - start.size() - 5, 'x') + "\r\n";
    ASSERT_EQ(start.size() + filler.size(), HEADER_AREA - 3);
    struct Case {
        std::string sent;
        bool refused;
    };
    const Case cases[] = {
        {start + filler + "\r\nbody", false},
        {start + "Y" + filler + "\r\nbody", true},
        {start + std::string(20000, 'z'), true},                       // one line without an end
        {start + filler + "X: 1\r\n" + std::string(20000, 'x'), true},  // more lines than room
        {std::string(4000, '\n') + start + "\r\n", false},              // skipped lines take no room
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.size());
        reset();
        std::thread writer([&] {
            send_to(client_peer, c.sent);
            shutdown(client_peer, SHUT_WR);
        });
        bool too_large = false;
        const auto block = header_get(connection.get(), SIDE_CLIENT, 30, &too_large);
        writer.join();
        EXPECT_EQ(too_large, c.refused);
        EXPECT_EQ(block.has_value(), !c.refused);
        if (block) {
            EXPECT_NE(http_header_parse_request(*block), nullptr);
        }
    }
}

TEST_F(HeaderSockets, ABlockCutOffByTheTimeOutIsNoHeader)
{
    // A sender that stops inside its header and stays is not done: served as it stands, the
    // lines still to come would be read as the body. Only a close ends a block early.
    struct Case {
        int side;
        std::string_view sent;
    };
    const Case cases[] = {
        {SIDE_CLIENT, "POST / HTTP/1.1\r\nContent-Length: 5\r\n"},
        {SIDE_SERVER, "HTTP/1.1 200 OK\r\nX-A: b\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        reset();
        send_to(c.side == SIDE_CLIENT ? client_peer : server_peer, c.sent);
        bool too_large = true;
        EXPECT_EQ(header_get(connection.get(), c.side, 1, &too_large), std::nullopt);
        EXPECT_FALSE(too_large);
    }
}

TEST_F(HeaderSockets, IdleServerClosingWhileTheClientIsReadIsDropped)
{
    shutdown(server_peer, SHUT_WR);
    std::thread client([&] {
        // The server socket closes once header_get has dropped it; only then does the client speak.
        pollfd p{server_peer, POLLIN, 0};
        for (;;) {
            ASSERT_EQ(poll(&p, 1, 10000), 1);
            char byte;
            if (recv(server_peer, &byte, 1, MSG_DONTWAIT) <= 0)
                break;
        }
        send_to(client_peer, "GET / HTTP/1.1\r\n\r\n");
    });
    const auto block = header_get(connection.get(), SIDE_CLIENT, 30);
    client.join();
    EXPECT_EQ(connection->server, nullptr);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(*block, "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(HeaderSockets, ClientClosingWhileTheServerIsReadEndsTheRead)
{
    send_to(server_peer, "HTTP/1.1 200 OK\r\n");
    close(client_peer);
    client_peer = -1;
    // The read ends with the client's close, not at the time-out, with what the server sent.
    const auto block = header_get(connection.get(), SIDE_SERVER, 30);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(*block, "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(connection->client, nullptr);
}

TEST_F(HeaderSockets, ClientBytesWaitWhileTheServerIsRead)
{
    send_to(client_peer, "GET /next HTTP/1.1\r\n");
    send_to(server_peer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    const auto block = header_get(connection.get(), SIDE_SERVER, 30);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(*block, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    char buf[64];
    ASSERT_EQ(connection->server->Read(buf, 2, 5), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST_F(HeaderSockets, TheClientIsReadAheadOnlySoFarWhileTheServerIsAwaited)
{
    // A client that keeps sending while its answer is awaited is held back by its own socket,
    // not stored: otherwise it could fill the process's memory.
    constexpr std::size_t OFFERED = 4 << 20;
    std::size_t written = 0;
    std::thread client([&] {
        const timeval stall{0, 300000};
        setsockopt(client_peer, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
        const std::string block(65536, 'x');
        while (written < OFFERED) {
            const ssize_t n = write(client_peer, block.data(), block.size());
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        send_to(server_peer, "HTTP/1.1 200 OK\r\n\r\n");
    });
    const auto block = header_get(connection.get(), SIDE_SERVER, 30);
    client.join();
    EXPECT_EQ(opt(block), "=HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_LT(written, OFFERED);
    EXPECT_LE(connection->client->input_length(), READAHEAD_MAX + 65536);
}

TEST_F(HeaderSockets, SendPicksTheSocket)
{
    const HeaderPtr h = response("HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_NE(h, nullptr);
    const std::string bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n";

    EXPECT_EQ(header_send(h.get(), connection.get(), SIDE_CLIENT, HEADER_TO_CLIENT), 0);
    EXPECT_EQ(drain(client_peer), bytes);
    EXPECT_EQ(header_send(h.get(), connection.get(), SIDE_SERVER, HEADER_TO_CLIENT), 0);
    EXPECT_EQ(drain(server_peer), bytes);

    // Without a client nothing goes to it, unless the check is skipped.
    connection->flags |= CONN_NOCLIENT;
    EXPECT_EQ(header_send(h.get(), connection.get(), SIDE_CLIENT, HEADER_TO_CLIENT), 0);
    EXPECT_EQ(drain(client_peer), "");
    EXPECT_EQ(header_send(h.get(), connection.get(), SIDE_CLIENT_ALWAYS, HEADER_TO_CLIENT), 0);
    EXPECT_EQ(drain(client_peer), bytes);

    connection->client.reset();
    EXPECT_EQ(header_send(h.get(), connection.get(), SIDE_CLIENT_ALWAYS, HEADER_TO_CLIENT), 0);
}

TEST(HeaderEditors, ViaAndXCache)
{
    const ConnectionPtr connection = connection_new();
    connection->localip = "192.0.2.1";
    connection->port = 8080;
    connection->request = request("GET http://srv/ HTTP/1.1\r\n\r\n");
    via_header_update(connection.get());
    EXPECT_EQ(opt(connection->request->via), "=192.0.2.1:8080 (Tarvodine 0.1.0)");
    via_header_update(connection.get());
    EXPECT_EQ(opt(connection->request->via), "=192.0.2.1:8080 (Tarvodine 0.1.0), 192.0.2.1:8080 (Tarvodine 0.1.0)");
    connection->request->via = std::string(2000, 'v');
    via_header_update(connection.get());
    EXPECT_EQ(connection->request->via->size(), 1023u);

    HeaderPtr r = response("HTTP/1.1 200 OK\r\nX-Cache: MISS from upstream\r\n\r\n");
    connection->response = r.get();
    xcache_header_update(connection.get(), 0);
    EXPECT_EQ(opt(r->x_cache), "=MISS from upstream, HIT from Tarvodine 0.1.0");
    r->x_cache.reset();
    xcache_header_update(connection.get(), 1);
    EXPECT_EQ(opt(r->x_cache), "=MISS from Tarvodine 0.1.0");
    connection->response = nullptr;
}

TEST(HeaderEditors, VariablesFromLines)
{
    const ConnectionPtr connection = connection_new();
    const HeaderPtr h = request("GET http://srv/ HTTP/1.1\r\nUser-Agent: one\r\nX-Long: a\r\nuser-agent: two\r\n\r\n");
    header_variables(connection.get(), "CLIENT", h->lines);
    EXPECT_EQ(connection->variables.size(), 2u);
    EXPECT_EQ(connection->variables["CLIENT[user-agent]"], "two");
    EXPECT_EQ(connection->variables["CLIENT[x-long]"], "a");

    std::list<HTTP_HEADER> long_name{HTTP_HEADER{HTTP_HEADER_PASS, std::string(2000, 'N'), "v"}};
    header_variables(connection.get(), "SERVER", long_name);
    EXPECT_EQ(connection->variables.count("SERVER[" + std::string(1023 - 7, 'n')), 1u);
}

TEST(HeaderSendFilebuf, NumbersAreWrittenWhole)
{
    // Lengths, ports and status codes at the ends of their ranges come back digit for digit,
    // in the start line, the Host line and the rebuilt URL alike.
    struct Case {
        std::string_view received;
        int mode;
        std::vector<std::string_view> want;   // each must appear in the written header
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", HEADER_TO_CLIENT,
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 9223372036854775807\r\n"}},
        {"HTTP/1.0 599 Odd\r\nContent-Length: 0\r\n\r\n", HEADER_TO_CLIENT,
         {"HTTP/1.1 599 ", "Content-Length: 0\r\n"}},
        {"GET http://srv:65535/p HTTP/1.1\r\nContent-Length: 10\r\n\r\n", HEADER_TO_SERVER,
         {"GET /p HTTP/1.1\r\n", "Host: srv:65535\r\n", "Content-Length: 10\r\n"}},
        {"GET http://srv:1/p HTTP/1.1\r\n\r\n", HEADER_TO_PARENT,
         {"GET http://srv:1/p HTTP/1.1\r\n", "Host: srv:1\r\n"}},
        {"GET http://u:p@srv:8080/p HTTP/1.1\r\n\r\n", HEADER_TO_PARENT,
         {"GET http://u:p@srv:8080/p HTTP/1.1\r\n"}},
        {"CONNECT srv:65535 HTTP/1.1\r\n\r\n", HEADER_TO_PARENT, {"CONNECT srv:65535 HTTP/1.1\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.received));
        HeaderPtr h = c.received.starts_with("HTTP/") ? response(c.received) : request(c.received);
        ASSERT_NE(h, nullptr);
        const std::string out = written(h.get(), nullptr, c.mode);
        for (const std::string_view part : c.want)
            EXPECT_NE(out.find(part), std::string::npos) << part << " in " << out;
        EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
    }
    HeaderPtr h = request("GET http://srv:65535/p HTTP/1.1\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(opt(h->url), "=http://srv:65535/p");
}
