#include "http/header.h"
#include "policy/access.h"

#include <charconv>
#include <utility>

#include "policy/allowdeny.h"
#include "policy/auth.h"
#include "util/log.h"
#include "util/mem.h"
#include "policy/password_cache.h"
#include "core/processors.h"
#include "core/statgroups.h"
#include "util/stringutil.h"

AccessSection* access_section = nullptr;

namespace {

// The longest address part of an interface entry: a dotted IPv4 address.
constexpr std::size_t INTERFACE_ADDRESS_MAX = 15;

// "address:port" names the connection when the port is its listening port and the address is
// "*" or, byte for byte, its local address.
bool interface_names(std::string_view entry, const CONNECTION_T& connection)
{
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view address = entry.substr(0, colon);
    if (address.size() > INTERFACE_ADDRESS_MAX)
        return false;
    const std::string_view digits = entry.substr(colon + 1);
    int port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end == digits.data())
        return false;
    return port == connection.port && (address == "*" || address == connection.localip);
}

// The user name, kept as the text credentials are compared with and as a pattern; a text that
// does not compile is logged and leaves no pattern.
void read_user(Access& rule, const Field& field)
{
    rule.user = field.text;
    rule.pattern = RulePattern(field.text);
}

void read_bypass(Access& rule, const Field& field)
{
    rule.bypass = static_cast<std::uint32_t>(field.int_value);
}

void read_profiles(Access& rule, const Field& field)
{
    // Empty names between separators would add a profile nobody can name in a condition.
    for (const std::string& name : StringList(field.text, ",")) {
        if (!name.empty())
            rule.profiles.push_back(name);
    }
}

constexpr RuleField<Access> FIELDS[] = {
    {"enabled", &Access::enabled},
    {"comment", &Access::comment},
    {"log", &Access::log},
    {"reserved", &Access::reserved},
    {"interfaces", &Access::interfaces},
    {"clients", &Access::clients},
    {"pam", &Access::pam},
    {"username", read_user},
    {"password", &Access::password},
    {"access", &Access::access},
    {"bypass", read_bypass},
    {"interfaceuser", &Access::interface_user},
    {"interfacepassword", &Access::interface_password},
    {"profiles", read_profiles},
};

constexpr RuleSectionShape<AccessRules, Access> SHAPE{
    .name = "access",
    .enabled_at = RULE_GLOBAL_NONE,
    .order_at = 0,
    .templ_at = RULE_GLOBAL_NONE,
    .lists = {&AccessRules::allow, &AccessRules::deny},
    .bypass = 0,
    .fields = FIELDS,
};

} // namespace

std::string access_shown(std::string_view text)
{
    return string_escape_control(text);
}

std::string_view access_client(const CONNECTION_T& connection)
{
    if (access_section != nullptr) {
        if (const auto forwarded = access_section->rules()->forwarded_for(connection))
            return *forwarded;
    }
    return connection.ip;
}

std::string access_user_text(const CONNECTION_T& connection, std::string_view name)
{
    return access_shown(name) + "@" + access_shown(access_client(connection));
}

Access::Access() : stats(userstats_init())
{
}

bool Access::match(const CONNECTION_T& connection, std::optional<std::string_view> forwarded,
                   std::optional<std::string_view> u, std::optional<std::string_view> p) const
{
    if (enabled == 0)
        return false;
    if (!interfaces.empty()) {
        bool named = false;
        for (const std::string& entry : interfaces) {
            if (interface_names(entry, connection)) {
                named = true;
                break;
            }
        }
        if (!named)
            return false;
    }
    if (!clients.ranges.empty()) {
        if (!(forwarded && clients.has(*forwarded)) && !clients.has(connection.ip))
            return false;
    }
    if (pam == 1)
        return !u || pattern.matches(*u);
    if (user.empty()) {
        if (u)
            return false;
    } else if (u && *u != user) {
        return false;
    }
    return password.empty() || !p || *p == password;
}

AccessSection::AccessSection() : RuleSection(SHAPE) {}

const Access* AccessRules::admit(const CONNECTION_T& connection, std::optional<std::string_view> forwarded,
                                 std::optional<std::string_view> user, std::optional<std::string_view> password) const
{
    const AllowDeny<Access> verdict = allowdeny_decide<Access>(
        order, allow, deny, [&](const Access& rule) { return rule.match(connection, forwarded, user, password); });
    if (!verdict.allowed)
        return nullptr;
    return verdict.rule != nullptr ? verdict.rule : &fallback;
}

std::optional<std::string_view> AccessRules::forwarded_for(const CONNECTION_T& connection) const
{
    if (connection.request == nullptr || !connection.request->x_forwarded_for)
        return std::nullopt;
    // A rule that asks for credentials has not admitted anyone yet: trusting its clients would
    // let a forwarded address pick a rule that asks for none.
    const Access* peer = admit(connection, std::nullopt, std::nullopt, std::nullopt);
    if (peer == nullptr || peer->needs_credentials())
        return std::nullopt;
    return std::string_view(*connection.request->x_forwarded_for);
}

std::shared_ptr<const Access> AccessSection::check(const CONNECTION_T* connection, std::optional<std::string_view> user,
                                                   std::optional<std::string_view> password) const
{
    std::shared_ptr<const AccessRules> current = rules();
    const Access* rule = current->admit(*connection, current->forwarded_for(*connection), user, password);
    if (rule == nullptr)
        return nullptr;
    return std::shared_ptr<const Access>(std::move(current), rule);
}

void AccessSection::setup(CONNECTION_T* connection, const Access& rule)
{
    if (rule.needs_credentials())
        connection->auth |= AUTH_NEEDED;
    else
        connection->username = access_user_text(*connection, "anonymous");

    for (const std::string& name : rule.profiles) {
        if (connection->profiles.has(name))
            continue;
        connection->profiles.push_back(name);
        if (rule.log == 1)
            putlog(LOG_PROFILES, "%s Profile: %s", "Added", name.c_str());
    }

    connection->bypass |= rule.bypass;
    connection->access = rule.access;
    connection->interface_username = rule.interface_user;
    connection->interface_password = rule.interface_password;
    connection->stats = rule.stats;
}

int AccessSection::check_and_setup(CONNECTION_T* connection)
{
    const std::shared_ptr<const Access> rule = check(connection, std::nullopt, std::nullopt);
    if (rule == nullptr) {
        putlog(LOG_SECURITY, "access policy has refused connection from %s on port %d", connection->ip.c_str(),
               connection->port);
        return 0;
    }
    setup(connection, *rule);
    return 1;
}
