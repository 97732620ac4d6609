#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

#include "util/url.h"

using namespace std::literals;

TEST(UrlParse, Fields)
{
    struct Case {
        std::string_view text;
        std::string_view user, password, scheme, host;
        int port;
        std::string_view path;
    };
    const Case cases[] = {
        {"HTTP://Me:Secret@WWW.Example.COM:8080/a/b#frag", "Me", "Secret", "http", "www.example.com", 8080, "/a/b"},
        {"http://host", "", "", "http", "host", 80, "/"},
        {"ftp://host", "", "", "ftp", "host", 21, "/"},
        {"gopher://host", "", "", "gopher", "host", 0, "/"},
        {"FTP://host/pub/", "", "", "ftp", "host", 21, "/pub/"},
        {"http://host/wiki/Special:Search", "", "", "http", "host", 80, "/wiki/Special:Search"},
        {"http://host/a?x=1&y=@z", "", "", "http", "host", 80, "/a?x=1&y=@z"},
        {"http://host:65535/", "", "", "http", "host", 65535, "/"},
        {"http://host:1", "", "", "http", "host", 1, "/"},
        {"http://h\to st/a b\tc\xe9/d", "", "", "http", "host", 80, "/abc/d"},
        {"http://u:p:q@host/", "u", "p:q", "http", "host", 80, "/"},        // the password may hold ':'
        {"http://host/a@b:c", "", "", "http", "host", 80, "/a@b:c"},         // '@' after the first '/'
        {"http://", "", "", "http", "", 80, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const auto url = url_parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->user, c.user);
        EXPECT_EQ(url->password, c.password);
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
    }
}

TEST(UrlParse, Malformed)
{
    const std::string_view cases[] = {
        "no colon at all",
        "http:",
        "http:/",
        "http://host:80?q=1",
        "http://user@host/",            // '@' but no ':' in the credentials
        "http://user@host:80/",         // the ':' after the '@' is not a password separator
        "http://:pw@host/",             // empty user
        "http://user:@host/",           // empty password
        "http://host:/",                // port 0
        "http://host:0/",
        "http://host:65536/",           // never taken modulo 65536
        "http://host:65616/",
        "http://host:-80/",
        "http://host:+80/",
        "http://host: 80/",
        "http://host:99999999999999999999/",
        "http://host:80x/",
    };
    for (const std::string_view text : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(url_parse(text).has_value());
    }
}

TEST(UrlParse, CredentialLimits)
{
    const std::string user128(128, 'u');
    const auto fits = url_parse("http://" + user128 + ":" + std::string(200, 'p') + "@h/");
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->user, user128);
    EXPECT_EQ(fits->password, std::string(128, 'p'));   // a longer password is cut
    EXPECT_EQ(fits->host, "h");

    EXPECT_FALSE(url_parse("http://" + std::string(129, 'u') + ":p@h/").has_value());
}

TEST(UrlParse, PathIsCutAndStopsAtZeroByte)
{
    const auto url = url_parse("http://h/" + std::string(3000, 'x'));
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->path.size(), URL_PATH_MAX);

    const auto zero = url_parse("http://h/a\0b"sv);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->path, "/a");
}

TEST(UrlCreate, PortAlwaysWrittenAndCut)
{
    URL url;
    url.scheme = "http";
    url.host = "h";
    url.port = 80;
    url.path = "/";
    EXPECT_EQ(url_create(url), "http://h:80/");

    url.path = "/" + std::string(2000, 'p');
    EXPECT_EQ(url_create(url).size(), 1023u);
}

TEST(Urlcmp, SameResource)
{
    const auto base = *url_parse("http://u:p@Host/a");
    struct Case { std::string_view other; int want; };
    const Case cases[] = {
        {"HTTP://host:80/a", 1},          // no credentials on one side: not compared
        {"http://u:p@host/a", 1},
        {"http://v:p@host/a", 0},
        {"http://u:q@host/a", 0},
        {"http://host:81/a", 0},
        {"http://host/A", 0},             // paths compared exactly
        {"ftp://host:80/a", 0},
        {"http://other/a", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.other));
        EXPECT_EQ(urlcmp(base, *url_parse(c.other)), c.want);
    }
}

TEST(UrlStrip, KeepsOnly0x21To0x7F)
{
    std::string s = "a b\tc\x01\x7f\x80\xe9\xff!~"s + '\0' + "z";
    EXPECT_EQ(url_strip(s), "abc\x7f!~z");
}

TEST(UrlPathFix, CutsThenDropsFragmentThenStrips)
{
    EXPECT_EQ(url_path_fix("/a b#frag"), "/ab");
    EXPECT_EQ(url_path_fix("/x#"), "/x");
    // The cut comes first: a '#' beyond 2,047 characters is not seen.
    const std::string longpath = "/" + std::string(2046, 'p');
    EXPECT_EQ(url_path_fix(longpath + "#frag"), longpath);
}

TEST(UrlEncode, Table)
{
    struct Case { std::string_view in; std::size_t n; std::string_view want; };
    const Case cases[] = {
        {"a b&c/d", std::string_view::npos, "a+b%26c/d"},
        {"~x_y", std::string_view::npos, "%7ex%5fy"},
        {"+,-./09AZaz", std::string_view::npos, "+,-./09AZaz"},
        {"\xe9\x80\xff", std::string_view::npos, "\xe9\x80\xff"},
        {"\x01:=?@*", std::string_view::npos, "%01%3a%3d%3f%40%2a"},
        {"abcdef", 3, "abc"},
        {"ab\0cd"sv, std::string_view::npos, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(url_encode(c.in, c.n), c.want);
    }
}

TEST(UrlDecode, Table)
{
    struct Case { std::string_view in; std::size_t n; std::string_view want; };
    const Case cases[] = {
        {"a+b%26c", std::string_view::npos, "a b&c"},
        {"100%", std::string_view::npos, "100%"},
        {"x%41y", std::string_view::npos, "xAy"},
        {"%4a%4A", std::string_view::npos, "JJ"},
        {"a%4", std::string_view::npos, "a\x04"},     // one character left: read alone
        {"a%4Gb", std::string_view::npos, "a\x04" "b"},   // both characters are consumed
        {"a%00b", std::string_view::npos, "a"},       // a decoded zero byte ends the text
        {"a%zzb", std::string_view::npos, "a"},
        {"a+b%26c", 3, "a b"},
        {"ab%2", 3, "ab%"},                            // n cuts the escape: '%' is the last one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(url_decode(c.in, c.n), c.want);
    }
}

TEST(UrlEncodeDecode, RoundTripEveryByteButPlus)
{
    std::string all;
    for (int c = 1; c < 256; ++c) {
        if (c != '+')   // written as itself, and read back as a blank
            all += static_cast<char>(c);
    }
    EXPECT_EQ(url_decode(url_encode(all)), all);
}

TEST(PathToUrl, OneLinkPerLevel)
{
    const std::string root = "<a href=\"/\">/</a>";
    EXPECT_EQ(path_to_url("/pub/linux/"),
              root + "<a href=\"/pub/\">pub/</a><a href=\"/pub/linux/\">linux/</a>");
    EXPECT_EQ(path_to_url("/pub//x"), root + "<a href=\"/pub/\">pub/</a><a href=\"/pub/x/\">x/</a>");
    EXPECT_EQ(path_to_url("/"), root);
    EXPECT_EQ(path_to_url(""), root);
}

TEST(PathToUrl, ComponentsCannotBreakOutOfTheLink)
{
    EXPECT_EQ(path_to_url("/a\"><script>&/"),
              "<a href=\"/\">/</a><a href=\"/a&quot;&gt;&lt;script&gt;&amp;/\">a&quot;&gt;&lt;script&gt;&amp;/</a>");
}

TEST(PathToUrl, LinksAreBounded)
{
    const std::string links = path_to_url("/" + std::string(600, 'd') + "/");
    EXPECT_EQ(links.size(), std::string("<a href=\"/\">/</a>").size() + 511);
}

TEST(ResolvePath, DotsAndTrailingSlash)
{
    struct Case { std::string_view in, want; };
    const Case cases[] = {
        {"/a/./b/../c", "/a/c"},
        {"/a/b/", "/a/b/"},
        {"/../x", "/x"},
        {"/a/../", "/"},
        {"/", "/"},
        {"a/b", "/a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(resolve_path(c.in), c.want);
    }
}

TEST(Ftpport, ParseAndCreate)
{
    const auto address = ftpport_parse("192,168,1,2,7,138)");
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->sin_family, AF_INET);
    EXPECT_EQ(ntohl(address->sin_addr.s_addr), 0xC0A80102u);
    EXPECT_EQ(ntohs(address->sin_port), 1930);
    EXPECT_EQ(ftpport_create(*address), "192,168,1,2,7,138");

    const auto spaced = ftpport_parse(" 10, 0, 0, 1, 0, 21");
    ASSERT_TRUE(spaced.has_value());
    EXPECT_EQ(ntohl(spaced->sin_addr.s_addr), 0x0A000001u);
    EXPECT_EQ(ntohs(spaced->sin_port), 21);

    const auto runs = ftpport_parse("1,,2,3,4,5,6");   // runs of commas count as one
    ASSERT_TRUE(runs.has_value());
    EXPECT_EQ(ntohs(runs->sin_port), 5 * 256 + 6);
}

TEST(Ftpport, Rejects)
{
    const std::string_view cases[] = {
        "1,2,3,4,5",
        "1,2,3,4,5,6,7",
        "",
        "1,2,3,300,5,6",       // a byte out of range is not wrapped
        "1,2,3,4,256,6",
        "1,2,3,-4,5,6",
        "1,2,3,4,5,99999999999999999999",
    };
    for (const std::string_view text : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_FALSE(ftpport_parse(text).has_value());
    }
}

TEST(ProtocolPort, KnownSchemes)
{
    EXPECT_EQ(protocol_port("http"), 80);
    EXPECT_EQ(protocol_port("HTTP"), 80);
    EXPECT_EQ(protocol_port("ftp"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
    EXPECT_EQ(protocol_port(""), 0);
}

TEST(Isip, WellFormedDottedQuadsOnly)
{
    struct Case { std::string_view s; int want; };
    const Case cases[] = {
        {"10.0.0.1", 1},
        {"255.255.255.255", 1},
        {"0.0.0.0", 1},
        {"10.0.0", 0},
        {"10.0.0.1.5", 0},
        {"a.b.c.d", 0},
        {"", 0},
        {"256.1.1.1", 0},
        {"1..2.3", 0},
        {"1.2.3.", 0},
        {".1.2.3", 0},
        {"010.0.0.1", 0},       // a leading zero reads as octal elsewhere
        {"1.2.3.4 ", 0},
        {"1.2.3.1000", 0},
        {"...", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.s));
        EXPECT_EQ(isip(c.s), c.want);
    }
}

TEST(CodeToError, ReasonPhrases)
{
    struct Case { int status; std::string_view phrase; };
    const Case cases[] = {
        {200, "OK"}, {301, "Document Moved"}, {302, "Found"}, {304, "Not Modified"},
        {400, "Bad Request"}, {401, "Authentication required"}, {407, "Authentication required"},
        {403, "Forbidden"}, {404, "Not Found"}, {500, "Internal Error"}, {501, "Not Implemented"},
        {502, "Service Temporarily Unavailable"}, {503, "Connection Failed"}, {206, "Unknown"}, {0, "Unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(code_to_error(c.status), c.phrase) << c.status;
}

TEST(ErrorToTemplate, ConnectionFailures)
{
    EXPECT_STREQ(error_to_template(-4), "badauth");
    EXPECT_STREQ(error_to_template(-3), "nodns");
    EXPECT_STREQ(error_to_template(-2), "noconnect");
    EXPECT_STREQ(error_to_template(-1), "unknown");
    EXPECT_STREQ(error_to_template(5), "unknown");
}

TEST(UrlCanonical, EverySpellingOfAHostIsMatchedInOne)
{
    struct Case { std::string_view host, canonical; };
    const Case cases[] = {
        {"127.0.0.1",            "127.0.0.1"},
        {"127.1",                "127.0.0.1"},
        {"127.0.1",              "127.0.0.1"},
        {"2130706433",           "127.0.0.1"},
        {"0177.0.0.1",           "127.0.0.1"},
        {"127.000.000.001",      "127.0.0.1"},
        {"0x7f.1",               "127.0.0.1"},
        {"0X7F.0x0.0.0X1",       "127.0.0.1"},
        {"0x7f000001",           "127.0.0.1"},
        {"017700000001",         "127.0.0.1"},
        {"127.0.0.1.",           "127.0.0.1"},
        {"127.1.",               "127.0.0.1"},
        {"10.65535",             "10.0.255.255"},
        {"www.example.com.",     "www.example.com"},
        {"www.example.com",      "www.example.com"},
        // Not numbers the resolver takes: names, left as they are.
        {"127.0.0.256",          "127.0.0.256"},
        {"256.1",                "256.1"},
        {"4294967296",           "4294967296"},
        {"1.2.3.4.5",            "1.2.3.4.5"},
        {"08.1",                 "08.1"},       // 8 is no octal digit
        {"0x",                   "0x"},
        {"127..1",               "127..1"},
        {"cafe.",                "cafe"},
        {"1e100.net",            "1e100.net"},
        {".",                    "."},
        {"",                     ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host));
        EXPECT_EQ(url_host_canonical(c.host), c.canonical);
        const UrlMatchText text(c.host, "/");
        EXPECT_EQ(text.host(), c.canonical);
    }
}

TEST(UrlCanonical, PathsDecodeEscapesOfUnreservedCharactersOnly)
{
    struct Case { std::string_view path, canonical; };
    const Case cases[] = {
        {"/%66orbidden-dir/secret.txt",   "/forbidden-dir/secret.txt"},
        {"/%46ORBIDDEN%2ddir%2Fx",        "/FORBIDDEN-dir%2Fx"},      // '/' is reserved: kept escaped
        {"/a%2e%2E/%5F%7e%7E%30%39",      "/a../_~~09"},
        {"/a%20b%25c%3Fd?q=%61%26",        "/a%20b%25c%3Fd?q=a%26"},
        {"/x%6",                           "/x%6"},
        {"/x%",                            "/x%"},
        {"/x%zz%6g",                       "/x%zz%6g"},
        {"/%2566",                         "/%2566"},                  // decoded once only
        {"/plain/path",                    "/plain/path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(url_path_canonical(c.path), c.canonical);
        const UrlMatchText text("h", c.path);
        EXPECT_EQ(text.path(), c.canonical);
    }
}
