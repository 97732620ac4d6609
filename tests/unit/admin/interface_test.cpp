#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin/blowfish.h"
#include "admin/interface.h"
#include "config/configfile.h"
#include "core/connection.h"
#include "http/header.h"
#include "http/request.h"
#include "policy/cookie.h"
#include "road_fixture.h"
#include "util/filebuf.h"

namespace {

// What the browser received: status line, headers by name (the last of each), body.
struct Answer {
    std::string status;
    std::multimap<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

Answer parse_answer(const std::string& raw)
{
    Answer answer;
    const std::size_t end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, end);
    answer.body = end == std::string::npos ? std::string() : raw.substr(end + 4);
    std::size_t pos = head.find("\r\n");
    answer.status = head.substr(0, pos);
    while (pos != std::string::npos) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            answer.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
        pos = next;
    }
    return answer;
}

class InterfaceTest : public testing::Test {
protected:
    void SetUp() override
    {
        road::sections_create();
        road::log_clear();
    }

    // Runs a request as the road does once it is admitted with the given permission bits and
    // interface account, and returns what the browser got.
    Answer ask(const std::string& request_text, int access = ACCESS_INTERFACE, const std::string& user = "",
               const std::string& password = "", std::unique_ptr<Filebuf> body = nullptr)
    {
        road::Wired wired(false);
        wired->request = http_header_parse_request(request_text);
        EXPECT_NE(wired->request, nullptr) << request_text;
        if (wired->request == nullptr)
            return {};
        wired->access = access;
        wired->interface_username = user;
        wired->interface_password = password;
        wired->keepalive_client = 1;
        wired->body = body ? std::move(body) : std::make_unique<Filebuf>();
        EXPECT_TRUE(interface_request(wired.get())) << request_text;
        interface_handle_request(wired.get());
        keepalive_ = wired->keepalive_client;
        wired.connection->client.reset();
        return parse_answer(road::read_all(wired.client_peer));
    }

    int keepalive_ = 0;
};

bool shows_login_form(const Answer& answer)
{
    return answer.body.find("Web interface login") != std::string::npos &&
           answer.body.find("name=\"password\"") != std::string::npos;
}

bool shows_menu(const Answer& answer)
{
    return answer.body.find("Top Menu") != std::string::npos;
}

TEST_F(InterfaceTest, RecognisesRequestsForTheInterfaceHost)
{
    struct Case { std::string request; bool ours; int kind_after; };
    const Case cases[] = {
        {"GET http://tarvodine/x HTTP/1.1\r\n\r\n", true, HEADER_ABSOLUTE},
        {"GET http://TarVodine/x HTTP/1.1\r\n\r\n", true, HEADER_ABSOLUTE},
        {"GET http://example.com/tarvodine HTTP/1.1\r\n\r\n", false, HEADER_ABSOLUTE},
        {"GET /tarvodine/connections HTTP/1.1\r\n\r\n", true, HEADER_ORIGIN},
        {"GET /tarvodine HTTP/1.1\r\n\r\n", true, HEADER_ORIGIN},
        {"GET /x HTTP/1.1\r\nHost: tarvodine\r\n\r\n", true, HEADER_ABSOLUTE},   // the Host line names it
        {"GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n", false, HEADER_ORIGIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        road::Wired wired(false);
        wired->request = http_header_parse_request(c.request);
        ASSERT_NE(wired->request, nullptr);
        EXPECT_EQ(interface_request(wired.get()), c.ours);
        EXPECT_EQ(wired->request->kind, c.kind_after);
    }
}

TEST_F(InterfaceTest, RoutesByPathPermissionAndForm)
{
    struct Case { std::string request; int access; std::string status; std::string contains; };
    const Case cases[] = {
        // Templates need no permission: the interface's own style sheet and images.
        {"GET http://tarvodine/template/interface.css HTTP/1.1\r\n\r\n", 0, "HTTP/1.1 200 OK", "<style"},
        {"GET /tarvodine/template/logo HTTP/1.1\r\n\r\n", 0, "HTTP/1.1 200 OK", "GIF"},
        // "/template" without its slash is an ordinary page, and needs the permission.
        {"GET http://tarvodine/templateinterface.css HTTP/1.1\r\n\r\n", 0, "HTTP/1.1 403 Forbidden", "Access denied"},
        {"GET http://tarvodine/connections HTTP/1.1\r\n\r\n", 0, "HTTP/1.1 403 Forbidden", "Access denied"},
        {"GET http://tarvodine/xml HTTP/1.1\r\n\r\n", ACCESS_PROXY, "HTTP/1.1 403 Forbidden", "Access denied"},
        {"GET http://tarvodine/userstats HTTP/1.1\r\n\r\n", 0, "HTTP/1.1 200 OK", "web interface"},
        {"GET /tarvodine HTTP/1.1\r\n\r\n", ACCESS_INTERFACE, "HTTP/1.1 302 Found", ""},
        {"GET /tarvodinex HTTP/1.1\r\n\r\n", ACCESS_INTERFACE, "HTTP/1.1 302 Found", ""},
        {"GET /tarvodine/connections HTTP/1.1\r\n\r\n", ACCESS_INTERFACE, "HTTP/1.1 200 OK", "Transferring"},
        {"GET /connections HTTP/1.1\r\nHost: tarvodine\r\n\r\n", ACCESS_INTERFACE, "HTTP/1.1 200 OK", "Transferring"},
        {"GET http://tarvodine/c HTTP/1.1\r\n\r\n", ACCESS_INTERFACE, "HTTP/1.1 200 OK", "Top Menu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Answer answer = ask(c.request, c.access);
        EXPECT_EQ(answer.status.substr(0, c.status.size()), c.status);
        EXPECT_NE(answer.body.find(c.contains), std::string::npos) << answer.body.substr(0, 400);
    }
    const Answer redirect = ask("GET /tarvodine HTTP/1.1\r\n\r\n");
    EXPECT_EQ(redirect.header("Location"), "tarvodine/");
    EXPECT_EQ(redirect.header("Content-Length"), "0");
}

TEST_F(InterfaceTest, PagesRunOnlyForTheirExactPath)
{
    const Answer other = ask("GET http://tarvodine/c HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(shows_menu(other));
    EXPECT_EQ(other.body.find("class=\"list\""), std::string::npos);

    const Answer exact = ask("GET http://tarvodine/DNSCACHE HTTP/1.1\r\n\r\n");
    EXPECT_NE(exact.body.find("Hostname"), std::string::npos);
    EXPECT_EQ(exact.body.find("Transferring"), std::string::npos);

    // A query is cut off for matching only when it was read, which needs a Referer of the
    // interface; without one the query keeps every page from matching.
    const Answer with_referer =
        ask("GET http://tarvodine/log?pattern=zzz HTTP/1.1\r\nReferer: http://tarvodine/log\r\n\r\n");
    EXPECT_NE(with_referer.body.find("value=\"zzz\""), std::string::npos);
    const Answer without_referer = ask("GET http://tarvodine/log?pattern=zzz HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(shows_menu(without_referer));
    EXPECT_EQ(without_referer.body.find("Regular expression match"), std::string::npos);
    EXPECT_TRUE(road::was_logged("security: ", "web interface request without referer"));
}

// The menu's links, in order, as (target, label).
std::vector<std::pair<std::string, std::string>> menu_links(const Answer& answer)
{
    std::vector<std::pair<std::string, std::string>> links;
    const std::size_t start = answer.body.find("<table class=\"menu\"");
    const std::size_t end = answer.body.find("</table>", start);
    if (start == std::string::npos || end == std::string::npos)
        return links;
    const std::string menu = answer.body.substr(start, end - start);
    static const std::regex link("<a href=\"([^\"]*)\">([^<]*)</a>");
    for (auto it = std::sregex_iterator(menu.begin(), menu.end(), link); it != std::sregex_iterator(); ++it)
        links.emplace_back((*it)[1], (*it)[2]);
    return links;
}

TEST_F(InterfaceTest, TheTopMenuIsThreeRowsOfFourLinks)
{
    const Answer answer = ask("GET http://tarvodine/c HTTP/1.1\r\n\r\n");
    const std::string menu =
        "<tr class=\"topmenu\"><td align=\"center\"><b>Top Menu</b></td></tr>\n"
        "<tr><td align=\"center\"><table class=\"menu\" cellpadding=\"4\">\n"
        "<tr align=\"center\"><td><a href=\"connections\">Active connections</a></td><td><a href=\"stats\">Statistics</a></td>"
        "<td><a href=\"dnscache\">DNS cache</a></td><td><a href=\"headers\">Show headers</a></td></tr>\n"
        "<tr align=\"center\"><td><a href=\"cache\">View cache entries</a></td><td><a href=\"pool\">Connection pool</a></td>"
        "<td><a href=\"prefetch\">Prefetch queue</a></td><td><a href=\"urlbl\">URL blacklist</a></td></tr>\n"
        "<tr align=\"center\"><td><a href=\"config\">Config</a></td><td><a href=\"log\">View log entries</a></td>"
        "<td><a href=\"save\">Save settings</a></td><td><a href=\"load\">Load settings</a></td></tr>\n"
        "</table></td></tr>\n<tr><td><br></td></tr>\n<tr><td align=\"center\">\n";
    EXPECT_NE(answer.body.find(menu), std::string::npos) << answer.body;
}

// The menu is made from the page table: each row with an entry is linked once, under its own
// label, and each link leads to a row.
TEST_F(InterfaceTest, TheMenuLinksEachPageWithAnEntry)
{
    const auto links = menu_links(ask("GET http://tarvodine/c HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(links.empty());
    std::size_t with_entry = 0;
    for (const InterfacePage* row = pages; row->path != nullptr; ++row) {
        SCOPED_TRACE(row->path);
        ASSERT_EQ(row->path[0], '/');
        if (row->menu == nullptr)
            continue;
        ++with_entry;
        const std::pair<std::string, std::string> entry(row->path + 1, row->menu);
        EXPECT_EQ(std::count(links.begin(), links.end(), entry), 1);
    }
    EXPECT_EQ(with_entry, links.size());
}

// A page of the proxy's host name on another port is any web server of the machine: its forms
// may not reach the interface.
TEST_F(InterfaceTest, RefererMustComeFromTheInterfaceOrTheProxy)
{
    struct Case { std::string referer; int port; int passes; };
    const Case cases[] = {
        {"http://tarvodine/", 3128, 1},
        {"http://TARVODINE:8080/log", 3128, 1},   // only the proxy serves the interface host
        {"http://localhost:3128/x", 3128, 1},     // the proxy's own host name (general section)...
        {"http://LocalHost:3128/", 3128, 1},
        {"http://localhost/x", 80, 1},
        {"http://localhost/x", 3128, 0},          // ...on another port than the request's
        {"http://localhost:8080/evil.html", 3128, 0},
        {"http://localhost:80/", 3128, 0},
        {"http://localhost:3128@evil.com/", 3128, 0},
        {"http://tarvodine:80@evil.com/", 3128, 0},
        {"http://tarvodine@evil.com/", 3128, 0},
        {"http://localhost:3128.evil.com/", 3128, 0},
        {"http://localhost:/", 3128, 0},
        {"http://tarvodine", 3128, 0},            // nothing after the name
        {"http://tarvodine.evil.com/", 3128, 0},
        {"https://tarvodine/", 3128, 0},
        {"http://evil.com/tarvodine/", 3128, 0},
        {"http://evil.com/?http://tarvodine/", 3128, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.referer + " on " + std::to_string(c.port));
        road::Wired wired(false);
        wired->port = c.port;
        wired->request = http_header_parse_request("GET http://tarvodine/ HTTP/1.1\r\nReferer: " + c.referer + "\r\n\r\n");
        ASSERT_NE(wired->request, nullptr);
        road::log_clear();
        EXPECT_EQ(interface_check_referer(wired.get()), c.passes);
        if (c.passes == 0) {
            EXPECT_TRUE(road::was_logged("security: ", "web interface request from invalid referer (" + c.referer + ")"));
        }
    }
}

TEST_F(InterfaceTest, LoginByCookieOrFormRenewsTheCookie)
{
    const std::string token = interface_login_token("admin", "secret");
    EXPECT_EQ(token, "sDkLW0qeuy.05uXaa1wpoei/");   // OpenSSL's Blowfish of "admin:secret" keyed with itself
    const std::string referer = "Referer: http://tarvodine/\r\n";
    auto post = [&](const std::string& form, const std::string& extra = "") {
        auto body = std::make_unique<Filebuf>();
        body->Add(form);
        return ask("POST http://tarvodine/connections HTTP/1.1\r\nContent-Length: " + std::to_string(form.size()) +
                       "\r\n" + referer + extra + "\r\n",
                   ACCESS_INTERFACE, "admin", "secret", std::move(body));
    };

    struct Case { std::string name; Answer answer; bool logged_in; std::string cookie_pairs; };
    const Case cases[] = {
        {"right cookie", ask("GET http://tarvodine/connections HTTP/1.1\r\nCookie: login=" + token + "\r\n\r\n",
                             ACCESS_INTERFACE, "admin", "secret"),
         true, "login=" + token},
        {"wrong cookie", ask("GET http://tarvodine/connections HTTP/1.1\r\nCookie: login=" + token + "x\r\n\r\n",
                             ACCESS_INTERFACE, "admin", "secret"),
         false, ""},
        {"cookie in a second line",
         ask("GET http://tarvodine/connections HTTP/1.1\r\nCookie: a=b\r\nCookie: login=" + token + "\r\n\r\n",
             ACCESS_INTERFACE, "admin", "secret"),
         false, ""},
        {"no cookie", ask("GET http://tarvodine/connections HTTP/1.1\r\n\r\n", ACCESS_INTERFACE, "admin", "secret"), false,
         ""},
        {"right form", post("username=admin&password=secret"), true, "login=" + token},
        {"wrong password", post("username=admin&password=secreT"), false, ""},
        {"longer password", post("username=admin&password=secret2"), false, ""},
        {"form without referer",
         ask("GET http://tarvodine/connections?username=admin&password=secret HTTP/1.1\r\n\r\n", ACCESS_INTERFACE,
             "admin", "secret"),
         false, ""},
        {"no account", ask("GET http://tarvodine/connections HTTP/1.1\r\n\r\n", ACCESS_INTERFACE, "admin", ""), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(shows_login_form(c.answer), !c.logged_in);
        EXPECT_EQ(shows_menu(c.answer), c.logged_in);
        const std::string cookie = c.answer.header("Set-Cookie");
        EXPECT_EQ(cookie.substr(0, cookie.find(';')), c.cookie_pairs.substr(0, c.cookie_pairs.find(';')));
    }
}

// The renewed cookie: the pairs, the path and an expiry an hour away, in the cookie date form.
TEST_F(InterfaceTest, TheLoginCookieLivesAnHourOnTheWholeSite)
{
    const std::string token = interface_login_token("admin", "secret");
    const std::time_t before = std::time(nullptr);
    const Answer answer = ask("GET http://tarvodine/connections HTTP/1.1\r\nCookie: login=" + token + "\r\n\r\n",
                              ACCESS_INTERFACE, "admin", "secret");
    const std::string cookie = answer.header("Set-Cookie");
    const std::string prefix = "login=" + token + "; path=/; expires=";
    ASSERT_EQ(cookie.substr(0, prefix.size()), prefix);
    std::tm broken{};
    ASSERT_NE(strptime(cookie.c_str() + prefix.size(), "%a, %d-%b-%Y %H:%M:%S GMT", &broken), nullptr) << cookie;
    const std::time_t expiry = timegm(&broken);
    EXPECT_GE(expiry, before + 3600);
    EXPECT_LE(expiry, std::time(nullptr) + 3600);
}

TEST_F(InterfaceTest, ArgumentsDecodeAsTheFormsSendThem)
{
    struct Case { std::string text; std::map<std::string, std::string> values; };
    const Case cases[] = {
        {"a=1&b", {{"a", "1"}}},
        {"a&b=2", {{"a&b", "2"}}},
        {"x=%41+b", {{"x", "A b"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"a=b=c", {{"a=b", "c"}}},
        {"", {}},
        {"%3Cs%3E=%22", {{"<s>", "\""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CGIMap map(c.text);
        const std::map<std::string, std::string> got(map.values().begin(), map.values().end());
        EXPECT_EQ(got, c.values);
    }
    EXPECT_EQ(CGIMap("a=1").get("absent"), "");

    struct Number { std::string text; int value; };
    const Number numbers[] = {{"", -1}, {"12", 12}, {"-3x", -3}, {"x", 0}, {" 7", 7}};
    for (const Number& n : numbers)
        EXPECT_EQ(xatoi(n.text), n.value) << n.text;
}

TEST_F(InterfaceTest, EmptyPostBodyGivesNoArguments)
{
    const Answer answer = ask("POST http://tarvodine/log HTTP/1.1\r\nContent-Length: 0\r\nReferer: http://tarvodine/\r\n\r\n");
    EXPECT_NE(answer.body.find("Regular expression match"), std::string::npos);
    EXPECT_NE(answer.body.find("name=\"pattern\" size=\"80\" value=\"\""), std::string::npos);
}

// A form whose body the road left on the socket (beyond the upload buffer) is read here; one
// larger than any form of the interface gives no arguments and ends the connection.
TEST_F(InterfaceTest, ReadsAFormBodyLeftOnTheSocket)
{
    struct Case { std::string form; bool read; };
    const Case cases[] = {
        {"pattern=left+behind", true},
        {"pattern=" + std::string(2 << 20, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form.size());
        road::Wired wired(false);
        wired->request = http_header_parse_request("POST http://tarvodine/log HTTP/1.1\r\nContent-Length: " +
                                                   std::to_string(c.form.size()) + "\r\nReferer: http://tarvodine/\r\n\r\n");
        ASSERT_NE(wired->request, nullptr);
        wired->access = ACCESS_INTERFACE;
        wired->keepalive_client = 1;
        wired->body = std::make_unique<Filebuf>();
        wired->flags |= CONN_STREAM | CONN_BODY_PENDING;
        // The browser's side; the proxy may stop reading and close before all of it is sent.
        std::thread writer([fd = wired.client_peer, &c] {
            std::string_view rest = c.form;
            while (!rest.empty()) {
                const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        });
        ASSERT_TRUE(interface_request(wired.get()));
        interface_handle_request(wired.get());
        const int keepalive = wired->keepalive_client;
        wired.connection->client.reset();
        const Answer answer = parse_answer(road::read_all(wired.client_peer));
        writer.join();
        EXPECT_EQ(answer.body.find("value=\"left behind\"") != std::string::npos, c.read);
        EXPECT_EQ(keepalive, c.read ? 1 : 0);
    }
}

TEST_F(InterfaceTest, ExportsTheConfigurationAndClosesTheConnection)
{
    {
        std::lock_guard lock(documentlock);
        documentsynctime = 1700000000;   // Tue, 14 Nov 2023 22:13:20 GMT
    }
    const Answer answer = ask("GET http://tarvodine/XML HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.header("Content-Type"), "text/xml");
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache");
    EXPECT_EQ(answer.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(answer.header("Content-Length"), "");
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_EQ(keepalive_, 0);
    EXPECT_NE(answer.body.find("<tarvodine>"), std::string::npos);
    EXPECT_NE(answer.body.find("<general>"), std::string::npos);
    EXPECT_NE(answer.body.find("</tarvodine>"), std::string::npos);
}

} // namespace
