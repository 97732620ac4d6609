#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "util/base64.h"
#include "http/header.h"
#include "parent_fixture.h"
#include "http/proxyauth.h"
#include "road_fixture.h"
#include "http/transfer.h"

using parent::messages_of;
using parent::value_of;
using road::read_now;
using road::Wired;
using road::write_all;

namespace {

class ProxyAuth : public testing::Test {
protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        road::sections_create();
        road::log_clear();
    }
};

// A connection whose parent has just answered the request with a 407: the 407's header is in
// the response slot (owned here), its body and whatever the parent says next wait on the server
// socket.
struct Refused {
    Wired wired;
    HeaderPtr answer;

    Refused(const std::string& request, const std::string& refusal, const std::string& then = "")
    {
        wired->request = http_header_parse_request(request);
        EXPECT_NE(wired->request, nullptr);
        const std::size_t head = refusal.find("\r\n\r\n") + 4;
        answer = http_header_parse_response(refusal.substr(0, head));
        EXPECT_NE(answer, nullptr);
        wired->response = answer.get();
        wired->proxy_type = UPSTREAM_HTTP;
        wired->proxy_username = "alice";
        wired->proxy_password = "secret";
        write_all(wired.server_peer, refusal.substr(head) + then);
    }
    CONNECTION_T* operator->() const { return wired.get(); }
    CONNECTION_T* get() const { return wired.get(); }
    // What the parent has received so far.
    std::string sent() const { return read_now(wired.server_peer); }
};

std::string refusal(const std::string& authenticate_lines, const std::string& more_lines = "")
{
    return "HTTP/1.1 407 Proxy Authentication Required\r\n" + authenticate_lines + more_lines +
           "Content-Length: 6\r\n\r\ndenied";
}

void le(std::string& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string utf16(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// An NTLM challenge (type 2) as a parent sends it; its fields can be spoiled one at a time.
struct Challenge {
    std::string signature{"NTLMSSP\0", 8};
    std::uint32_t type = 2;
    std::string domain = utf16("WORKGROUP");
    std::uint32_t domain_length = 0xffffffff;   // the domain's own length
    std::uint32_t domain_offset = 48;           // right behind the fixed part
    std::size_t padding = 0;                     // bytes added at the end

    std::string bytes() const
    {
        std::string m = signature;
        le(m, type, 4);
        const std::uint32_t length =
            domain_length == 0xffffffff ? static_cast<std::uint32_t>(domain.size()) : domain_length;
        le(m, length, 2);
        le(m, length, 2);
        le(m, domain_offset, 4);
        le(m, 0x00008201, 4);                        // flags: Unicode, NTLM
        m += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
        m.append(16, '\0');                          // reserved, empty target information
        m += domain;
        m.append(padding, 'x');
        return m;
    }
    std::string header() const { return "NTLM " + to64frombits(bytes()); }
};

std::string challenge_answer(const std::string& authenticate, const std::string& more_lines = "")
{
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + authenticate + "\r\n" + more_lines +
           "Content-Length: 4\r\n\r\nmore";
}

// The NTLM message in a sent header block, decoded; empty without one.
std::string ntlm_message(const std::string& message)
{
    const std::string value = value_of(message, "Proxy-Authorization");
    if (value.rfind("NTLM ", 0) != 0)
        return {};
    return parent::decoded64(value.substr(5));
}

std::uint32_t ntlm_type(const std::string& message)
{
    if (message.size() < 12 || message.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0)
        return 0;
    return static_cast<unsigned char>(message[8]);
}

constexpr const char* POST = "POST http://srv/form HTTP/1.1\r\nHost: srv\r\nContent-Length: 5\r\n\r\n";
constexpr const char* FORBIDDEN = "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope";

TEST_F(ProxyAuth, TheFirstSchemeOfferedThatTheProxySpeaksIsAnswered)
{
    struct Case {
        const char* lines;
        int result;
        const char* first_credentials;   // the start of the Proxy-Authorization sent; "" for nothing sent
    };
    const Case cases[] = {
        {"Proxy-Authenticate: Basic realm=\"squid\"\r\n", 1, "Basic YWxpY2U6c2VjcmV0"},
        {"Proxy-Authenticate: BASIC\r\n", 1, "Basic YWxpY2U6c2VjcmV0"},
        {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic realm=\"x\"\r\n", 1, "Basic "},
        // The NTLM negotiate message goes out; the parent then answers without a challenge.
        {"Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n", 0, "NTLM TlRMTVNTUAAB"},
        {"Proxy-Authenticate: ntlm\r\n", 0, "NTLM TlRMTVNTUAAB"},
        // Data after NTLM is an answer to some other exchange: no handshake starts.
        {"Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n", 0, ""},
        {"Proxy-Authenticate: Digest realm=\"x\"\r\n", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Refused refused("GET http://srv/ HTTP/1.1\r\n\r\n", refusal(c.lines), FORBIDDEN);
        EXPECT_EQ(proxy_authenticate(refused.get()), c.result);
        const std::string sent = refused.sent();
        if (*c.first_credentials == '\0') {
            EXPECT_EQ(sent, "");
        } else {
            EXPECT_EQ(value_of(messages_of(sent).at(0), "Proxy-Authorization").rfind(c.first_credentials, 0), 0u)
                << sent;
        }
        EXPECT_EQ(refused->proxy_auth, "");
    }
}

TEST_F(ProxyAuth, BasicSendsTheRequestAgainWithOnlyTheUpstreamCredentials)
{
    struct Case {
        std::string user, password, credentials;
    };
    const Case cases[] = {
        {"alice", "secret", "alice:secret"},
        {"", "", ":"},
        {std::string(5000, 'u'), "pw", std::string(4095, 'u')},   // "user:password" is cut at 4,095
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credentials.substr(0, 20));
        // A Proxy-Authorization of the client's own that no rule of this proxy consumed.
        Refused refused("POST http://srv/form HTTP/1.1\r\nHost: srv\r\nProxy-Authorization: Basic Y2xpZW50OnB3\r\n"
                        "Content-Length: 5\r\n\r\n",
                        refusal("Proxy-Authenticate: Basic realm=\"x\"\r\n"));
        refused->proxy_username = c.user;
        refused->proxy_password = c.password;
        EXPECT_EQ(send_basic_response(refused.get()), 1);

        const std::vector<std::string> sent = messages_of(refused.sent());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].rfind("POST http://srv", 0), 0u) << sent[0];
        EXPECT_EQ(parent::count_of(sent[0], "Proxy-Authorization:"), 1u) << sent[0];
        EXPECT_EQ(value_of(sent[0], "Proxy-Authorization"), "Basic " + to64frombits(c.credentials));
        // The body is the caller's to send; the refusal's own body was read away.
        EXPECT_EQ(value_of(sent[0], "Content-Length"), "5");
        EXPECT_EQ(refused->flags & CONN_TRANSFER_FAILED, 0u);
        EXPECT_EQ(refused->server->input_length(), 0u);
        EXPECT_EQ(refused->proxy_auth, "");
    }
}

TEST_F(ProxyAuth, ARefusalOfAHeadRequestHasNoBodyToWaitFor)
{
    Refused refused("HEAD http://srv/ HTTP/1.1\r\n\r\n",
                    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                    "Content-Length: 6\r\n\r\n");
    EXPECT_EQ(proxy_authenticate(refused.get()), 1);
    EXPECT_EQ(refused->flags & CONN_TRANSFER_FAILED, 0u);
    EXPECT_EQ(messages_of(refused.sent()).at(0).rfind("HEAD http://srv", 0), 0u);
}

TEST_F(ProxyAuth, AParentThatClosesAfterItsRefusalIsAskedAgainOnANewConnection)
{
    std::string received;
    Refused refused("GET http://srv/ HTTP/1.1\r\n\r\n",
                    refusal("Proxy-Authenticate: Basic realm=\"x\"\r\n", "Connection: close\r\n"));
    refused->parent_host = "127.0.0.1";
    Socket* old = refused->server.get();
    HeaderText answer;
    {
        parent::Listener listener({[&](int fd) {
            received = parent::read_message(fd);
            write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }});
        refused->parent_port = listener.port();
        EXPECT_EQ(proxy_authenticate(refused.get()), 1);
        EXPECT_NE(refused->server.get(), old);
        answer = header_get(refused.get(), SIDE_SERVER, 5);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_EQ(value_of(received, "Proxy-Authorization"), "Basic YWxpY2U6c2VjcmV0");
    EXPECT_EQ(refused.sent(), "");   // nothing went to the parent that had closed
}

TEST_F(ProxyAuth, NtlmHandshakeSendsItsMessagesWithoutTheBodyAndTheFinalRequestWithIt)
{
    Challenge challenge;
    Refused refused(POST, refusal("Proxy-Authenticate: NTLM\r\n"), challenge_answer(challenge.header()));
    refused->proxy_username = "bob";
    refused->proxy_password = "pw";
    refused->proxy_domain = "DOM";
    refused->keepalive_server = 1;
    EXPECT_EQ(proxy_authenticate(refused.get()), 1);

    const std::vector<std::string> sent = messages_of(refused.sent());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].rfind("GET http://srv", 0), 0u) << sent[0];
    EXPECT_EQ(value_of(sent[0], "Content-Length"), "");
    const std::string negotiate = ntlm_message(sent[0]);
    EXPECT_EQ(ntlm_type(negotiate), 1u);
    EXPECT_NE(negotiate.find("bob"), std::string::npos);
    EXPECT_NE(negotiate.find("DOM"), std::string::npos);

    EXPECT_EQ(sent[1].rfind("POST http://srv", 0), 0u) << sent[1];
    EXPECT_EQ(value_of(sent[1], "Content-Length"), "5");
    const std::string authenticate = ntlm_message(sent[1]);
    EXPECT_EQ(ntlm_type(authenticate), 3u);
    EXPECT_NE(authenticate.find(utf16("bob")), std::string::npos);

    // The request is itself again; the challenge's body was read away.
    EXPECT_EQ(*refused->request->method, "POST");
    EXPECT_EQ(refused->request->content_length, 5);
    EXPECT_NE(refused->request->flags & HEADER_LENGTH, 0);
    EXPECT_EQ(refused->keepalive_server, 1);
    EXPECT_EQ(refused->server->input_length(), 0u);
    EXPECT_EQ(read_now(refused.wired.server_peer), "");
    EXPECT_EQ(refused->proxy_auth, "");
    EXPECT_EQ(refused->response, refused.answer.get());
}

TEST_F(ProxyAuth, NtlmGoesOnWithoutAChallengeDomainThatLiesOutsideTheMessage)
{
    Challenge spoiled;
    spoiled.domain_offset = 0xaaaaaaae;   // as squid's test helper sends it
    Challenge huge;
    huge.domain = utf16(std::string(200, 'D'));   // more than the authenticate message could carry
    for (const Challenge& challenge : {spoiled, huge}) {
        Refused refused(POST, refusal("Proxy-Authenticate: NTLM\r\n"), challenge_answer(challenge.header()));
        EXPECT_EQ(proxy_authenticate(refused.get()), 1);
        const std::vector<std::string> sent = messages_of(refused.sent());
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(ntlm_type(ntlm_message(sent[1])), 3u);
    }
}

TEST_F(ProxyAuth, NtlmWithoutAUsableChallengeGivesUpAndLeavesTheAnswerToTheCaller)
{
    auto spoiled = [](auto change) {
        Challenge challenge;
        change(challenge);
        return challenge.header();
    };
    struct Case {
        const char* name;
        std::string answer;
        int status;   // of the answer, whose body waits unread for the caller to relay
    };
    const Case cases[] = {
        {"another status", FORBIDDEN, 403},
        {"another scheme", challenge_answer("Basic realm=\"x\""), 407},
        {"not Base64", challenge_answer("NTLM !!!!"), 407},
        {"too short", challenge_answer("NTLM " + to64frombits(std::string("NTLMSSP\0\2\0\0\0", 12))), 407},
        {"wrong signature", challenge_answer(spoiled([](Challenge& c) { c.signature = std::string("NTLMSSX\0", 8); })),
         407},
        {"wrong type", challenge_answer(spoiled([](Challenge& c) { c.type = 3; })), 407},
        {"longer than libntlm holds", challenge_answer(spoiled([](Challenge& c) { c.padding = 2000; })), 407},
        // NTLM authenticates the connection: one that the parent closes cannot carry it on.
        {"challenge on a closing connection", challenge_answer(Challenge().header(), "Connection: close\r\n"), 407},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Refused refused(POST, refusal("Proxy-Authenticate: NTLM\r\n"), c.answer);
        EXPECT_EQ(proxy_authenticate(refused.get()), 0);

        const std::vector<std::string> sent = messages_of(refused.sent());
        ASSERT_EQ(sent.size(), 1u);   // the negotiate message only
        EXPECT_EQ(ntlm_type(ntlm_message(sent[0])), 1u);
        // The answer took the refusal's place; the request is itself again.
        EXPECT_EQ(refused->response, refused.answer.get());
        EXPECT_EQ(refused->response->status, c.status);
        EXPECT_EQ(refused->response->content_length, 4);
        EXPECT_EQ(*refused->request->method, "POST");
        EXPECT_EQ(refused->request->content_length, 5);
        EXPECT_EQ(refused->proxy_auth, "");

        // A later request to the parent carries no leftover credentials.
        header_send(refused->request.get(), refused.get(), SIDE_SERVER, HEADER_TO_PARENT);
        char body[4];
        ASSERT_EQ(refused->server->Read(body, 4, 5), 4);
        EXPECT_EQ(std::string(body, 4), c.status == 403 ? "nope" : "more");
        EXPECT_EQ(value_of(refused.sent(), "Proxy-Authorization"), "");
    }
}

TEST_F(ProxyAuth, NtlmWithAParentThatNeverAnswersLeavesAnEmptyRefusalAndDropsTheConnection)
{
    Refused refused(POST, refusal("Proxy-Authenticate: NTLM\r\n"));
    shutdown(refused.wired.server_peer, SHUT_WR);   // the parent hangs up instead of answering
    refused->parent_host = "127.0.0.1";
    refused->parent_port = parent::closed_port();   // and cannot be reached again
    refused->keepalive_server = 1;
    EXPECT_EQ(proxy_authenticate(refused.get()), 0);
    EXPECT_EQ(refused->response, refused.answer.get());
    EXPECT_EQ(refused->response->status, 407);
    // Its body is gone: nothing of it is relayed.
    EXPECT_EQ(refused->response->content_length, 0);
    EXPECT_NE(refused->response->flags & HEADER_LENGTH, 0);
    EXPECT_EQ(refused->keepalive_server, 0);
    EXPECT_EQ(*refused->request->method, "POST");
    EXPECT_EQ(refused->proxy_auth, "");
}

TEST_F(ProxyAuth, ConcurrentNtlmHandshakesEachCarryTheirOwnUser)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 10;
    std::vector<std::thread> threads;
    std::vector<int> mismatches(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &mismatches] {
            const std::string user = "user" + std::to_string(t) + std::string(static_cast<std::size_t>(t), 'x');
            for (int round = 0; round < ROUNDS; ++round) {
                Challenge challenge;
                challenge.domain = utf16("DOMAIN" + std::to_string(t));
                Refused refused("GET http://srv/ HTTP/1.1\r\n\r\n", refusal("Proxy-Authenticate: NTLM\r\n"),
                                challenge_answer(challenge.header()));
                refused->proxy_username = user;
                refused->proxy_password = "pw";
                const int result = proxy_authenticate(refused.get());
                const std::vector<std::string> sent = messages_of(refused.sent());
                const std::string authenticate = sent.size() == 2 ? ntlm_message(sent[1]) : std::string();
                if (result != 1 || authenticate.find(utf16(user)) == std::string::npos ||
                    authenticate.find(utf16("DOMAIN" + std::to_string(t))) == std::string::npos)
                    ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

TEST_F(ProxyAuth, OriginBasicCredentialsComeFromTheUrl)
{
    struct Case {
        const char* url;
        const char* authorization;
    };
    const Case cases[] = {
        {"http://alice:secret@srv/private/", "Basic YWxpY2U6c2VjcmV0"},
        {"http://srv/private/", "Basic Og=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Wired wired;
        wired->request = http_header_parse_request(std::string("GET ") + c.url + " HTTP/1.1\r\n\r\n");
        ASSERT_NE(wired->request, nullptr);
        EXPECT_EQ(authenicate_basic_response(wired.get()), 1);
        const std::string sent = read_now(wired.server_peer);
        EXPECT_EQ(sent.rfind("GET /private/ HTTP/1.1\r\n", 0), 0u) << sent;
        EXPECT_EQ(value_of(sent, "Authorization"), c.authorization);
        EXPECT_EQ(value_of(sent, "Proxy-Authorization"), "");
        EXPECT_FALSE(wired->request->authorization);
    }
}

} // namespace
