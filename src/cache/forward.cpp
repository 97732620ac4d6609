/*
 * Decides, per request, whether it goes direct or through a parent or sibling proxy named by the
 * forward rules. forward_do takes one snapshot of the rules and filters them into candidates, then
 * hands them to proxy_select. proxy_select scores the candidates either by CARP hashing of the URL
 * against each peer host or by ICP queries sent over one UDP socket. It then picks at random among
 * the best scores and writes the choice into the connection. Peers that miss an ICP reply are
 * marked dead under the section's status mutex and are left out of ICP until FORWARD_DEAD_SECONDS
 * pass.
 */
#include "cache/forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <strings.h>

#include "cache/cache.h"
#include "config/general.h"
#include "config/profile.h"
#include "core/options.h"
#include "core/connection.h"
#include "http/header.h"
#include "http/request.h"
#include "util/descriptor.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/url.h"

ForwardSection* forward_section = nullptr;

namespace {

constexpr int CARP_PEERCODE_NONE = 20;   // printed as "NONE"
constexpr std::uint32_t CARP_MULTIPLIER = 0x62531966u;

// Callers here pass only 19 or 21, so the right shift stays between 1 and 31 bits.
std::uint32_t rotl(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Characters count as signed bytes, as the array's other members compute them.
std::uint32_t carp_string(std::string_view text)
{
    std::uint32_t h = 0;
    // Each step adds h rotated by 19 plus the sign-extended byte, wrapping modulo 2^32; e.g. "ab":
    // after 'a' h is 97, then 97 + (97 << 19) + 98 = 50856131.
    for (const char c : text)
        h = h + rotl(h, 19) + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    return h;
}

std::string general_hostname()
{
    // An empty name while the general section does not exist yet.
    return general_section != nullptr ? general_section->proxyhost_get() : std::string();
}

// The name this proxy goes by among its peers: -H when given, else the general host name.
std::string own_name()
{
    return !proxyhost.empty() ? proxyhost : general_hostname();
}

// CONNECT needs the rule's CONNECT bit, and the http and ftp schemes (any letter case) need their
// own bits; any other scheme, or none, passes every rule.
bool protocol_allowed(const Forward& rule, const HEADER& request)
{
    if (request.kind == HEADER_CONNECT)
        return (rule.protocols & FORWARD_PROTO_CONNECT) != 0;
    const std::string scheme = request.scheme.value_or("");
    if (strcasecmp(scheme.c_str(), "http") == 0)
        return (rule.protocols & FORWARD_PROTO_HTTP) != 0;
    if (strcasecmp(scheme.c_str(), "ftp") == 0)
        return (rule.protocols & FORWARD_PROTO_FTP) != 0;
    return true;
}

// The URL a peer is asked about: without the port when it is the scheme's default.
std::string icp_url(const HEADER& request)
{
    const std::string scheme = request.scheme.value_or("");
    // When the port equals protocol_port's value for the scheme, the URL is rebuilt from scheme,
    // host and path, so an explicit default port and an omitted one ask the same key; otherwise
    // the request URL goes as given.
    if (request.port == protocol_port(scheme))
        return scheme + "://" + request.host.value_or("") + request.path.value_or("");
    return request.url.value_or("");
}

// Owns at most one UDP descriptor for one ICP round. It is opened on the first peer that needs it
// and closed when the object goes out of scope; copying is deleted, so the descriptor is closed
// exactly once.
class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Opens and binds to any address, port 0, once; -1 when that failed.
    int open()
    {
        // tried_ stays set after a failure, so every later call returns -1 without retrying.
        if (tried_)
            return fd_;
        tried_ = true;
        fd_ = s_socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0)
            return -1;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return fd_;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool tried_ = false;
};

// Maps item field names to Forward members; note that "username" fills user and "type" fills
// proxy_type.
constexpr RuleField<Forward> FIELDS[] = {
    {"enabled", &Forward::enabled},   {"comment", &Forward::comment},     {"profiles", &Forward::profiles},
    {"host", &Forward::host},         {"username", &Forward::user},       {"password", &Forward::password},
    {"domain", &Forward::domain},     {"port", &Forward::port},           {"icptype", &Forward::icp_type},
    {"icpport", &Forward::icp_port},  {"type", &Forward::proxy_type},     {"protocols", &Forward::protocols},
};

// The CARP switch and modulus, at positions 1 and 2.
void forward_globals(ForwardRules& next, const FieldVector& fields)
{
    // Position 0 is the enabled flag (enabled_at in SHAPE); fewer than three global values is
    // fatal.
    FATAL_ASSERT(fields.size() >= 3);
    next.carp = fields[1].int_value;
    next.modulus = fields[2].uint_value;
}

// The section has no order or template global, and its single rule list is ForwardRules::rules.
constexpr RuleSectionShape<ForwardRules, Forward> SHAPE{
    .name = "forward",
    .enabled_at = 0,
    .order_at = RULE_GLOBAL_NONE,
    .templ_at = RULE_GLOBAL_NONE,
    .lists = {&ForwardRules::rules},
    .bypass = BYPASS_FORWARD,
    .fields = FIELDS,
    .globals = forward_globals,
};

} // namespace

ForwardSection::ForwardSection() : RuleSection(SHAPE) {}

std::time_t ForwardSection::now() const
{
    // A clock installed with set_clock takes over from time().
    return clock_ != nullptr ? clock_() : std::time(nullptr);
}

std::time_t ForwardSection::get_status(const Forward& rule) const
{
    // dead_since is mutable on rules shared by connection threads, so reads take the same mutex as
    // writes.
    std::lock_guard lock(status_mutex_);
    return rule.dead_since;
}

void ForwardSection::set_status(const Forward& rule, int dead)
{
    // The clock is read before locking, so a replaced clock never runs under the mutex; storing 0
    // marks the peer alive.
    const std::time_t when = dead != 0 ? now() : 0;
    std::lock_guard lock(status_mutex_);
    rule.dead_since = when;
}

// The URL hash is XORed with the member hash, multiplied and rotated by 21, all modulo 2^32; e.g.
// with modulus 1000, a raw score of 4294967295 becomes 295.
std::uint32_t ForwardSection::carp_hash(std::string_view url, std::string_view member, std::uint32_t modulus)
{
    const std::uint32_t h = carp_string(url);
    std::uint32_t m = 0;
    // An empty member leaves m at 0, so the score then depends on the URL alone.
    if (!member.empty())
        m = rotl(carp_string(member) * CARP_MULTIPLIER, 21);
    const std::uint32_t s = rotl((h ^ m) * CARP_MULTIPLIER, 21);
    return modulus != 0 ? s % modulus : s;
}

int ForwardSection::forward_do(CONNECTION_T* connection)
{
    // One generation for the whole decision: the rules stay alive, and no lock is held while
    // the peers are asked.
    const std::shared_ptr<const ForwardRules> current = rules();
    const HEADER* request = connection->request.get();
    // Not active for this connection, or no parsed request: the upstream stays as it is.
    if (!active(*current, *connection) || request == nullptr)
        return 0;
    const std::string self = own_name();

    std::vector<proxy_candidate> candidates;
    for (const Forward& rule : current->rules) {
        // Skipping a rule that names this proxy keeps a request from being forwarded back to its
        // own host.
        if (rule.enabled == 0 || rule.host == self)
            continue;
        // Only a profile_find result of exactly 1 lets the rule through.
        if (!protocol_allowed(rule, *request) || profile_find(connection->profiles, rule.profiles) != 1)
            continue;
        // A matching rule with an empty host stops the scan: later rules are never considered,
        // while candidates gathered before it still compete, and with none the request goes
        // direct.
        if (rule.host.empty())
            break;
        // An HTTP upstream is skipped for HTTPS connections, and for validation requests when the
        // rule uses ICP.
        if (rule.proxy_type == UPSTREAM_HTTP &&
            (((connection->flags & CONN_VALIDATE) != 0 && rule.icp_type != FORWARD_ICP_NONE) ||
             (connection->flags & CONN_HTTPS) != 0))
            continue;
        proxy_candidate candidate;
        candidate.rule = &rule;
        // The pointer refers into current->rules, which current keeps alive for the whole of
        // forward_do.
        candidates.push_back(std::move(candidate));
    }
    if (candidates.empty())
        return 0;

    const Forward* chosen = proxy_select(connection, *current, candidates);
    if (chosen == nullptr)
        return 0;
    connection->proxy_type = chosen->proxy_type;
    connection->parent_host = chosen->host;
    // Empty credentials in the rule leave whatever the connection already holds.
    if (!chosen->user.empty())
        connection->proxy_username = chosen->user;
    if (!chosen->password.empty())
        connection->proxy_password = chosen->password;
    if (!chosen->domain.empty())
        connection->proxy_domain = chosen->domain;
    // A port of -1 is unset, e.g. a CONNECT upstream gets 443 and every other kind gets 3128.
    connection->parent_port = chosen->port != -1 ? chosen->port : (chosen->proxy_type == UPSTREAM_CONNECT ? 443 : 3128);
    putlog(LOG_FORWARD, "forwarding to %s:%d", connection->parent_host.c_str(), connection->parent_port);
    return 0;
}

const Forward* ForwardSection::proxy_select(CONNECTION_T* connection, const ForwardRules& rules,
                                            std::vector<proxy_candidate>& candidates)
{
    const HEADER* request = connection->request.get();
    // With no request or with CONNECT no peer is scored. Without CARP only non-ICP rules (score 1)
    // can then win. With CARP, best stays 0 and the self-hash test below always sends the request
    // direct.
    const bool connect = request == nullptr || request->kind == HEADER_CONNECT;
    if (!connect) {
        if (rules.carp != 0)
            peer_select_carp(connection, rules, candidates);
        else
            peer_select_icp(connection, candidates);
    }
    std::uint32_t best = 0;
    for (proxy_candidate& candidate : candidates) {
        // A non-ICP rule scores 1, so it beats ICP peers with no useful reply (score 0) but loses
        // to any ICP hit or miss (10 and up).
        if (rules.carp == 0 && candidate.rule->icp_type == FORWARD_ICP_NONE)
            candidate.score = 1;
        if (candidate.score > best)
            best = candidate.score;
    }
    if (rules.carp != 0) {
        const std::string url = request != nullptr ? request->url.value_or("") : std::string();
        const std::string self = !proxyhost.empty() ? proxyhost : general_hostname();
        // Under CARP this proxy competes with its own hash of the URL: e.g. own 700 against best
        // 650 keeps the request direct, while own 600 forwards it.
        if (carp_hash(url, self, rules.modulus) >= best)
            return nullptr;
        // The member that owns the URL caches it; a copy here would only take room.
        connection->flags |= CONN_NOCACHE;
    } else if (best == 0) {
        return nullptr;
    }
    putlog(LOG_DEBUG, "forwarding: highest peer priority: %u", best);

    std::vector<const proxy_candidate*> top;
    for (const proxy_candidate& candidate : candidates)
        if (candidate.score == best)
            top.push_back(&candidate);
    // Ties are broken with rand(). top is never empty, since reaching here needs best above 0 and
    // best is some candidate's score.
    const proxy_candidate& chosen = *top[static_cast<std::size_t>(std::rand()) % top.size()];

    // Under CARP the code is always CARP_PEERCODE_NONE. An ICP parent logs hit or first miss by
    // its reply. A sibling can only win with a hit (1000), so it logs a hit. A plain rule keeps
    // DEFAULT_PARENT.
    int code = DEFAULT_PARENT;
    if (rules.carp != 0)
        code = CARP_PEERCODE_NONE;
    else if (chosen.rule->icp_type == FORWARD_ICP_PARENT)
        code = chosen.reply.opcode == ICP_OP_HIT ? PARENT_HIT : FIRST_PARENT_MISS;
    else if (chosen.rule->icp_type == FORWARD_ICP_SIBLING)
        code = SIBLING_HIT;
    connection->logentry.set_peercode(code);
    return chosen.rule;
}

void ForwardSection::peer_select_carp(CONNECTION_T* connection, const ForwardRules& rules,
                                      std::vector<proxy_candidate>& candidates)
{
    const std::string url = connection->request != nullptr ? connection->request->url.value_or("") : std::string();
    // Each host's score depends only on the URL, the host and the modulus, so a URL keeps landing
    // on the same peer while the host list is unchanged.
    for (proxy_candidate& candidate : candidates)
        candidate.score = carp_hash(url, candidate.rule->host, rules.modulus);
}

void ForwardSection::peer_select_icp(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates)
{
    const HEADER* request = connection->request.get();
    if (request == nullptr)
        return;
    const std::string url = icp_url(*request);
    // One socket carries every query and reply of this round and is closed on return.
    UdpSocket socket;
    int pending = 0;
    std::vector<proxy_candidate*> asked;
    for (proxy_candidate& candidate : candidates) {
        const Forward& rule = *candidate.rule;
        if (rule.icp_type == FORWARD_ICP_NONE)
            continue;
        const std::time_t dead = get_status(rule);
        if (dead != 0) {
            // A dead peer stays out until FORWARD_DEAD_SECONDS pass: with FORWARD_DEAD_SECONDS at
            // 30, a peer dead since 1000 is skipped at 1020 and revived and asked at 1030.
            if (now() - dead < FORWARD_DEAD_SECONDS)
                continue;
            set_status(rule, 0);
        }
        // Marked as awaiting before the address check, so a peer whose host does not parse, or
        // whose query never went out, ends still at ICP_NO_REPLY.
        candidate.reply.opcode = ICP_NO_REPLY;
        asked.push_back(&candidate);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<std::uint16_t>(rule.icp_port));
        if (inet_pton(AF_INET, rule.host.c_str(), &peer.sin_addr) != 1) {
            // Only dotted addresses are asked: a name would cost a DNS lookup per query.
            putlog(LOG_FORWARD, "error: ICP peer %s is not an IPv4 address", rule.host.c_str());
            continue;
        }
        if (socket.open() < 0)
            continue;
        // The fresh number, with the peer address and the URL, is what ties a reply back to this
        // query.
        const std::optional<std::uint32_t> number = icp_request_number();
        if (!number) {
            log_syscall("getrandom", __func__, "no ICP request number");
            continue;
        }
        candidate.request_number = *number;
        candidate.peer = peer;
        const icp_packet query = icp_query_build(*number, url, connection->ip, connection->localip);
        icp_packet_send(socket.fd(), peer, query);
        // pending counts the queries sent; the wait below ends once that many matched replies
        // arrived.
        ++pending;
    }

    // The timeout is read as milliseconds; 0, a negative value or no cache section puts the
    // deadline at now, so no reply is awaited.
    const int timeout = cache_section != nullptr ? cache_section->icptimeout_get() : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
    // A socket that never opened means no query went out.
    while (pending > 0 && socket.fd() >= 0) {
        // The time left is recomputed on each pass, so stray datagrams and EINTR never stretch the
        // wait past the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd wait{socket.fd(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero is the timeout; any poll error other than EINTR also ends the wait.
        if (ready <= 0)
            break;
        sockaddr_in from{};
        icp_packet reply;
        if (icp_packet_receive(socket.fd(), from, reply) < 0) {
            putlog(LOG_ICP, "error: failed to receive ICP packet");
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        putlog(LOG_ICP, "response opcode from %s:%d: %s", text, ntohs(from.sin_port), icp_opcode_name(reply.opcode));
        // Anybody can send a datagram to this socket: a reply counts only as the answer of the
        // peer that was asked, about what it was asked.
        proxy_candidate* owner = nullptr;
        // Only candidates still awaiting are checked, so a duplicate reply finds no owner; if
        // several match, the last in the list takes it.
        for (proxy_candidate* candidate : asked)
            if (candidate->reply.opcode == ICP_NO_REPLY &&
                icp_reply_matches(reply, from, candidate->peer, candidate->request_number, url))
                owner = candidate;
        if (owner == nullptr) {
            putlog(LOG_ICP, "error: received unknown ICP response number");
            continue;
        }
        owner->reply = std::move(reply);
        --pending;
    }

    // Sibling hit scores 1000, parent hit 100 and parent miss 10. A sibling miss or any other
    // opcode leaves 0, and only silence marks a peer dead.
    for (proxy_candidate* candidate : asked) {
        const Forward& rule = *candidate->rule;
        const int opcode = candidate->reply.opcode;
        // This includes any asked peer whose query never went out; each is dead from now.
        if (opcode == ICP_NO_REPLY) {
            putlog(LOG_FORWARD, "error: no ICP response received from %s", rule.host.c_str());
            set_status(rule, 1);
        } else if (rule.icp_type == FORWARD_ICP_PARENT && opcode == ICP_OP_HIT) {
            candidate->score = 100;
        } else if (rule.icp_type == FORWARD_ICP_PARENT && opcode == ICP_OP_MISS) {
            candidate->score = 10;
        } else if (rule.icp_type == FORWARD_ICP_SIBLING && opcode == ICP_OP_HIT) {
            candidate->score = 1000;
        }
    }
}
