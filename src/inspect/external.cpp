/*
 * Runs the administrator's programs set up as "external" rules at the request, authentication and
 * response stages. check_match only reports whether a rule would run. process walks the rules in
 * item order and feeds each program the selected headers and the body through external_exec. It
 * parses the output as an HTTP header plus optional body, applies X-username and X-profiles lines,
 * and, on exit status 0, replaces the request, the response or the body. The four stage callbacks
 * wrap these two methods and turn the outcome into the stage's return value.
 */
#include "inspect/external.h"


#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/general.h"
#include "config/profile.h"
#include "core/options.h"
#include "core/processors.h"
#include "core/connection.h"
#include "http/header.h"
#include "http/request.h"
#include "http/response.h"
#include "config/program.h"
#include "inspect/antivirus.h"
#include "util/descriptor.h"
#include "util/filebuf.h"
#include "util/helpers.h"
#include "util/log.h"
#include "util/mem.h"

// Every callback below tests this for null and then does nothing.
ExternalSection* external_section = nullptr;

namespace {

// Maps item field names to rule members: "exec" fills command, "execmode" mode and "stage" stages.
constexpr RuleField<External> FIELDS[] = {
    {"enabled", &External::enabled}, {"comment", &External::comment}, {"profiles", &External::profiles},
    {"exec", &External::command},    {"execmode", &External::mode},   {"stage", &External::stages},
    {"type", &External::type},       {"input", &External::input},
};

// Enabled is global value 0; there is no order or template global, and BYPASS_EXTERNAL is the
// bypass flag.
constexpr RuleSectionShape<ExternalRules, External> SHAPE{
    .name = "external",
    .enabled_at = 0,
    .order_at = RULE_GLOBAL_NONE,
    .templ_at = RULE_GLOBAL_NONE,
    .lists = {&ExternalRules::rules},
    .bypass = BYPASS_EXTERNAL,
    .fields = FIELDS,
};

} // namespace

bool External::applies(const CONNECTION_T& connection, int bits) const
{
    // Stages and pass bits only need one bit in common: a rule with stages 1 matches the request
    // pass (1) and also the auth pass (1|4 = 5).
    return enabled != 0 && !command.empty() && (stages & bits) != 0 &&
           profile_find(connection.profiles, profiles) == 1;
}

ExternalSection::ExternalSection() : RuleSection(SHAPE) {}

int ExternalSection::check_match(CONNECTION_T* connection, int bits) const
{
    const std::shared_ptr<const ExternalRules> current = rules();
    if (!active(*current, *connection))
        return 0;
    for (const External& rule : current->rules) {
        if (rule.applies(*connection, bits))
            return (bits & EXTERNAL_RESPONSE) != 0 && body_uninspected(connection, LOG_EXTERNAL, rule.command.c_str(), true) ? 0 : 1;
    }
    return 0;
}

void ExternalSection::process(CONNECTION_T* connection, Filebuf* body, int bits) const
{
    // The generation taken here is the one the whole walk uses, programs included.
    const std::shared_ptr<const ExternalRules> current = rules();
    if (!active(*current, *connection))
        return;
    for (const External& rule : current->rules) {
        if (!rule.applies(*connection, bits))
            continue;
        const bool auth = rule.type == EXTERNAL_TYPE_AUTH;
        // An auth program runs only in a pass carrying EXTERNAL_AUTH, and only while no earlier
        // auth program on this connection has failed.
        if (auth && ((bits & EXTERNAL_AUTH) == 0 || (connection->auth & AUTH_EXTERNAL_FAILED) != 0))
            continue;
        // A body streamed past the program, or one that did not decode, is given as it is there:
        // none, or the bytes as they came.
        body_uninspected(connection, LOG_EXTERNAL, rule.command.c_str(), (bits & EXTERNAL_RESPONSE) != 0);

        Filebuf input;
        // Input order is raw request header, raw response header, then body, each only when
        // selected and present.
        if ((rule.input & EXTERNAL_INPUT_REQUEST) != 0 && connection->request != nullptr && connection->request->raw)
            input.Add(*connection->request->raw);
        if ((rule.input & EXTERNAL_INPUT_RESPONSE) != 0 && connection->response != nullptr && connection->response->raw)
            input.Add(*connection->response->raw);
        if (body != nullptr)
            input.Add(body->view());

        int status = 0;
        const std::unique_ptr<Filebuf> output = external_exec(connection, rule.command.c_str(), &input, rule.mode, &status);
        // A program that produced no output leaves the connection as it was and the next rule is
        // tried.
        if (output == nullptr)
            continue;

        const std::string_view text = output->view();
        const std::size_t head = header_length(text, text.size());
        // header_type returning 1 selects the response parser; any other value treats the text as
        // a request header.
        const bool response = header_type(text, head) == 1;
        HeaderPtr parsed = response ? http_header_parse_response(text.substr(0, head))
                                    : http_header_parse_request(text.substr(0, head));
        // An unparsable header is only logged; the text after it may still replace the body below.
        if (parsed == nullptr) {
            putlog(LOG_EXTERNAL, response ? "error: external parser sent null or invalid response headers"
                                          : "error: external parser sent null or invalid request headers");
        } else {
            for (const HTTP_HEADER& line : parsed->lines) {
                if (equal_nocase(line.name, "X-username")) {
                    putlog(LOG_DEBUG, "external: external parser sent X-username: %s", line.value.c_str());
                    connection->username = line.value;
                } else if (equal_nocase(line.name, "X-profiles")) {
                    putlog(LOG_DEBUG, "external: external parser sent X-profiles: %s", line.value.c_str());
                    // Names are added in order, without duplicates: "a,b,a" with "b" already
                    // present adds only "a".
                    for (std::string& name : string_break(line.value, ',')) {
                        if (std::find(connection->profiles.begin(), connection->profiles.end(), name) ==
                            connection->profiles.end())
                            connection->profiles.push_back(std::move(name));
                    }
                }
            }
            // Header lines above take effect whatever the exit status; replacing the request or
            // response needs status 0.
            if (status == 0) {
                if (!response) {
                    connection->request = std::move(parsed);
                } else if (connection->response != nullptr) {
                    // The response belongs to whoever built it: it is changed in place.
                    *connection->response = std::move(*parsed);
                } else {
                    // An answer: the request road sends it and frees it.
                    connection->response = parsed.release();
                }
            }
        }
        // The output after the header becomes the body. With no body given, the connection's
        // buffer is created and used, and later rules in this walk get it.
        if (status == 0 && head < text.size()) {
            Filebuf rest;
            rest.Add(text.substr(head));
            if (body == nullptr) {
                if (connection->body == nullptr)
                    connection->body = std::make_unique<Filebuf>();
                body = connection->body.get();
            }
            body->Swap(&rest);
        }
        putlog(LOG_EXTERNAL, "parsed with %s", rule.command.c_str());
        // The first auth program that runs ends the walk; a non-zero status marks the connection
        // so later auth passes skip auth rules.
        if (auth) {
            if (status != 0)
                connection->auth |= AUTH_EXTERNAL_FAILED;
            break;
        }
    }
}

int external_auth(CONNECTION_T* connection, Filebuf* body)
{
    if (external_section == nullptr)
        return 0;
    external_section->process(connection, body, EXTERNAL_REQUEST | EXTERNAL_AUTH);
    // 1 whenever a response exists after the walk, whether a program made it or it was there
    // before.
    return connection->response != nullptr ? 1 : 0;
}

int external_reqmod(CONNECTION_T* connection, Filebuf* body)
{
    if (external_section == nullptr)
        return 0;
    external_section->process(connection, body, EXTERNAL_REQUEST);
    return connection->response != nullptr ? 1 : 0;
}

int external_respmod(CONNECTION_T* connection, Filebuf* body)
{
    if (external_section != nullptr)
        external_section->process(connection, body, EXTERNAL_RESPONSE);
    // The response stage always continues, with or without a section.
    return 1;
}

int external_buffcheck(CONNECTION_T* connection, Filebuf*)
{
    // Without a section nothing needs buffering, so 0.
    return external_section != nullptr ? external_section->check_match(connection, EXTERNAL_RESPONSE) : 0;
}
