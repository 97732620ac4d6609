/*
 * Reads HTML responses as they stream, queues links that the rules pick out, and fetches them into
 * the cache on worker threads. setup_callbacks hooks prefetch_callback into a connection's HTML
 * stream for each usable rule's tag. As each tag is parsed, the callback resolves an attribute
 * value with prefetch_link and hands the URL to queue_add. Workers started by init_threads block
 * in queue_take and run protocol_prefetch on each entry. protocol_prefetch builds a connection
 * with no client, runs it through forwarding and the HTTP or FTP handler, returns the cache use,
 * and pools a kept-alive server connection. The entry's depth, raised by one per hop, is what each
 * rule's maxdepth is checked against.
 */
#include "cache/prefetch.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <strings.h>
#include <utility>

#include "cache/cache.h"
#include "cache/cacheuse.h"
#include "cache/forward.h"
#include "cache/htmlstream.h"
#include "config/general.h"
#include "config/profile.h"
#include "core/global.h"
#include "core/threads.h"
#include "ftp/proto_ftp.h"
#include "core/connection.h"
#include "http/httpclient.h"
#include "http/proto_http.h"
#include "http/protocol.h"
#include "net/serverpool.h"
#include "util/log.h"
#include "util/mem.h"

// prefetch_callback returns without queuing anything while this is null.
PrefetchSection* prefetch_section = nullptr;

namespace {

// The allowance is a file size, read unsigned.
void read_maxsize(Prefetch& rule, const Field& field)
{
    // Zero here becomes ALLOWANCE_UNLIMITED when prefetch_callback queues a link.
    rule.maxsize = field.uint_value;
}

// Maps each configured field name to its rule member; maxsize alone goes through a reader
// function.
constexpr RuleField<Prefetch> FIELDS[] = {
    {"enabled", &Prefetch::enabled}, {"comment", &Prefetch::comment},     {"profiles", &Prefetch::profiles},
    {"tag", &Prefetch::tag},         {"attribute", &Prefetch::attribute}, {"pattern", &Prefetch::pattern},
    {"maxsize", read_maxsize},       {"maxdepth", &Prefetch::maxdepth},
};

// The worker count, the queue size and the host limit, at positions 1 to 3.
void prefetch_globals(PrefetchRules& next, const FieldVector& fields)
{
    // Position 0 holds the enabled flag (SHAPE's enabled_at), so the three worker values need at
    // least four fields.
    FATAL_ASSERT(fields.size() >= 4);
    next.threads = fields[1].int_value;
    next.queuesize = fields[2].int_value;
    next.hostlimit = fields[3].int_value;
}

// enabled_at 0 is the flag that setup_callbacks checks before registering anything; no ordering or
// template global is kept.
constexpr RuleSectionShape<PrefetchRules, Prefetch> SHAPE{
    .name = "prefetch",
    .enabled_at = 0,
    .order_at = RULE_GLOBAL_NONE,
    .templ_at = RULE_GLOBAL_NONE,
    .lists = {&PrefetchRules::rules},
    .bypass = 0,
    .fields = FIELDS,
    .globals = prefetch_globals,
    .lockkind = SECTION_MUTEX,
};

// The worker's slot shows the fetch on the connections page while it runs, and goes back to
// "started" however the fetch ends.
class SlotShowing {
public:
    // The index from thread_find is kept so that the destructor resets the same slot the
    // constructor set.
    explicit SlotShowing(const URL& url) : slot_(thread_find())
    {
        std::lock_guard lock(threadlistlock);
        thread_t& slot = threads[slot_];
        slot.state = THREAD_PREFETCHING;
        slot.ip = "0.0.0.0";
        slot.url = url_create(url);
        slot.method = "PREFETCH";
        ++slot.requests;
    }
    ~SlotShowing()
    {
        std::lock_guard lock(threadlistlock);
        thread_t& slot = threads[slot_];
        slot.state = THREAD_STARTED;
        slot.url.clear();
        slot.method.clear();
        slot.arg = nullptr;
    }
    SlotShowing(const SlotShowing&) = delete;
    SlotShowing& operator=(const SlotShowing&) = delete;

private:
    int slot_;
};

// Builds the GET the worker sends from the entry's URL, plus the copied client lines when present;
// it names its own URL as referer and asks for gzip or deflate.
HeaderPtr prefetch_request(const PREFETCH_QUEUE& entry)
{
    HeaderPtr request = http_get_request(entry.url, entry.lines ? &*entry.lines : nullptr);
    header_complete(request.get());
    request->referer = request->url;
    request->accept_encoding = std::string("gzip, deflate");
    // The copy keeps the client's User-Agent line as one the writer regenerates from its field,
    // so the field carries it.
    for (const HTTP_HEADER& line : request->lines) {
        if (line.type == HTTP_HEADER_FIELD && equal_nocase(line.name, "User-Agent"))
            request->user_agent = line.value;
    }
    return request;
}

} // namespace

bool Prefetch::usable(const StringList& connection_profiles) const
{
    // profile_find must return exactly 1; any other result makes the rule unusable.
    return enabled != 0 && !tag.empty() && !attribute.empty() && profile_find(connection_profiles, profiles) == 1;
}

PrefetchSection::PrefetchSection() : RuleSection(SHAPE) {}

void PrefetchSection::init_threads()
{
    // Each worker gets the section as its argument; a zero or negative count starts none.
    const int count = rules()->threads;
    for (int i = 0; i < count; ++i)
        thread_create(prefetch_thread, this);
}

void PrefetchSection::setup_callbacks(CONNECTION_T* connection)
{
    const HEADER* response = connection->response;
    // The content type is compared by prefix, so "text/html; charset=..." still matches; TLS
    // origins and responses with no header are left alone.
    if (response == nullptr || !starts_with_nocase(text_view(response->content_type), "text/html") ||
        (connection->flags & CONN_TLS) != 0)
        return;
    // One snapshot of the rules is held for the loop, so a reload midway cannot mix two rule sets.
    const std::shared_ptr<const PrefetchRules> current = rules();
    if (current->enabled == 0)
        return;
    for (const Prefetch& rule : current->rules) {
        if (!rule.usable(connection->profiles))
            continue;
        // The stream is created only once some rule is usable, and later rules on the same
        // connection reuse it.
        if (connection->htmlstream == nullptr)
            connection->htmlstream = htmlstream_new(connection);
        // The connection is the callback's argument; prefetch_callback checks the rules again
        // itself rather than being told which one matched.
        connection->htmlstream->Callback(rule.tag, prefetch_callback, connection);
    }
}

bool PrefetchSection::queue_add(URL url, const std::list<HTTP_HEADER>& lines, std::uint32_t allowance, int depth)
{
    const std::shared_ptr<const PrefetchRules> current = rules();
    const std::string key = url_create(url);
    {
        // The queue's lock, then the cache's: the one order in which the two are ever held.
        std::unique_lock lock(mutex_);
        // A negative queuesize counts as zero, so every add is refused.
        if (queue_.size() >= static_cast<std::size_t>(std::max(current->queuesize, 0))) {
            // Unlocked before logging, so the log write is not done under the queue lock.
            lock.unlock();
            putlog(LOG_ALWAYS,
                   "prefetch: max quesize: %d cannot add this request into prefetch queue, consider increasing the "
                   "queuesize",
                   current->queuesize);
            return false;
        }
        if (cache_section != nullptr && cache_section->exists(key) != 0) {
            lock.unlock();
            putlog(LOG_DEBUG, "prefetch: url already cached");
            return false;
        }
        int same_host = 0;
        for (const std::unique_ptr<PREFETCH_QUEUE>& queued : queue_) {
            // A duplicate returns false with no log line; the unique_lock releases the mutex on
            // return.
            if (urlcmp(queued->url, url) == 1)
                return false;
            // same_host counts queued entries for this host. With hostlimit 2 the add is refused
            // on meeting the second such entry, so at most two wait at once.
            if (current->hostlimit > 0 && equal_nocase(queued->url.host, url.host) &&
                ++same_host >= current->hostlimit) {
                lock.unlock();
                putlog(LOG_ALWAYS,
                       "prefetch: max hostlimit: %d cannot add this request into prefetch queue, consider increasing "
                       "the hostlimit",
                       current->hostlimit);
                return false;
            }
        }
        auto entry = std::make_unique<PREFETCH_QUEUE>();
        // The queuing thread's client id travels with the entry, so the worker can adopt it.
        entry->clientid = thread_get_clientid();
        entry->depth = depth;
        entry->allowance = allowance;
        entry->url = std::move(url);
        // An empty list leaves lines unset, which prefetch_request turns into a null line pointer.
        if (!lines.empty())
            entry->lines = lines;
        queue_.push_back(std::move(entry));
        // One waiting worker is woken per added entry.
        queued_.notify_one();
    }
    putlog(LOG_PREFETCH, "url added to queue");
    return true;
}

std::vector<std::string> PrefetchSection::queue_urls() const
{
    std::vector<std::string> urls;
    std::lock_guard lock(mutex_);
    urls.reserve(queue_.size());
    for (const std::unique_ptr<PREFETCH_QUEUE>& queued : queue_)
        urls.push_back(url_create(queued->url));
    return urls;
}

std::size_t PrefetchSection::queue_count() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::unique_ptr<PREFETCH_QUEUE> PrefetchSection::queue_take()
{
    std::unique_lock lock(mutex_);
    // The predicate is checked again after every wakeup, so a worker never pops an empty queue;
    // the entry is taken under the same lock.
    queued_.wait(lock, [this] { return !queue_.empty(); });
    std::unique_ptr<PREFETCH_QUEUE> entry = std::move(queue_.front());
    queue_.pop_front();
    return entry;
}

std::optional<URL> prefetch_link(const HEADER& request, std::string_view value)
{
    const std::string scheme(text_view(request.scheme));
    // A network-path reference names its own host on the page's scheme.
    if (value.starts_with("//"))
        return url_parse(scheme + ":" + std::string(value));
    // Any other value with a colon is parsed whole as an absolute URL; a nullopt from url_parse
    // passes through.
    if (value.find(':') != std::string_view::npos)
        return url_parse(value);
    URL link;
    link.scheme = scheme;
    link.host = std::string(text_view(request.host));
    link.port = request.port;
    if (value.starts_with('/')) {
        link.path = url_path_fix(value);
    } else {
        // The page's directory: its path before the query, up to and including the last '/'.
        std::string_view base = text_view(request.path);
        // Example: for the path /a/b.html?x=1 the query is dropped, the last '/' is at index 2 and
        // base is /a/, so the value c.png becomes /a/c.png before url_path_fix.
        base = base.substr(0, base.find('?'));
        const std::size_t slash = base.rfind('/');
        base = slash == std::string_view::npos ? std::string_view("/") : base.substr(0, slash + 1);
        link.path = url_path_fix(std::string(base) + std::string(value));
    }
    // A leading '/' is forced onto an empty or unrooted result, so the link always has an absolute
    // path.
    if (link.path.empty() || link.path.front() != '/')
        link.path.insert(0, 1, '/');
    return link;
}

void prefetch_callback(HTMLStream*, htmlstream_node* node, void* argument)
{
    auto* connection = static_cast<CONNECTION_T*>(argument);
    const HEADER* request = connection->request.get();
    // Nothing is queued without a parsed tag, the page's request or the section.
    if (node == nullptr || node->tag == nullptr || request == nullptr || prefetch_section == nullptr)
        return;
    const std::shared_ptr<const PrefetchRules> current = prefetch_section->rules();
    for (const Prefetch& rule : current->rules) {
        // With maxdepth 2, pages at depth 0 and 1 yield links but a page at depth 2 does not; a
        // queued link gets the page's depth plus one.
        if (!rule.usable(connection->profiles) || !equal_nocase(rule.tag, node->tag->name) ||
            (rule.maxdepth != 0 && rule.maxdepth <= connection->depth))
            continue;
        std::optional<URL> link;
        for (const htmlstream_attribute& attribute : node->tag->attributes) {
            if (!equal_nocase(attribute.name, rule.attribute))
                continue;
            // A value that does not parse ends this rule's search. A value that fails the pattern
            // is cleared, and any later attribute with the same name is tried.
            link = prefetch_link(*request, attribute.value);
            if (!link)
                break;
            if (rule.pattern.matches(url_create(*link)))
                break;
            link.reset();
        }
        if (link) {
            // The first rule that yields a link queues it and ends the callback, so one tag gives
            // at most one fetch; no client header lines are passed.
            prefetch_section->queue_add(std::move(*link), {}, rule.maxsize != 0 ? rule.maxsize : ALLOWANCE_UNLIMITED,
                                        connection->depth + 1);
            return;
        }
    }
}

void* prefetch_thread(void* argument)
{
    auto* section = static_cast<PrefetchSection*>(argument);
    {
        // The table keeps the argument as a handed-over connection; a worker has none.
        std::lock_guard lock(threadlistlock);
        threads[thread_find()].arg = nullptr;
    }
    for (;;) {
        // Blocks until an entry arrives; the loop never ends, so the return below is not reached.
        const std::unique_ptr<PREFETCH_QUEUE> entry = section->queue_take();
        // Adopts the queuing client's id, which protocol_prefetch then copies into the connection
        // and its log entry.
        thread_set_clientid(entry->clientid);
        protocol_prefetch(*entry);
    }
    return nullptr;
}

void protocol_prefetch(const PREFETCH_QUEUE& entry)
{
    // The slot shows this fetch for the whole function, including the early return for a cached
    // URL.
    const SlotShowing showing(entry.url);
    const std::string key = url_create(entry.url);
    // Checked again because the URL may have been cached between queuing and now.
    if (cache_section != nullptr && cache_section->exists(key) != 0)
        return;

    ConnectionPtr connection = connection_new("127.0.0.1");
    connection->id = entry.clientid;
    connection->flags = CONN_NOCLIENT | CONN_PREFETCH;
    connection->depth = entry.depth;
    connection->localip = "127.0.0.1";
    connection->download_allowance = entry.allowance;
    connection->request = prefetch_request(entry);
    HEADER* request = connection->request.get();

    // Forwarding may set proxy_type, which chooses the handler below.
    if (forward_section != nullptr)
        forward_section->forward_do(connection.get());

    LogEntry& log = connection->logentry;
    log.client = "prefetch";
    log.client_id = connection->id;
    log.method = text_or_empty(request->method);
    log.url = request->url ? *request->url : std::string("-");
    log.set_cachecode(2);

    const std::string scheme = text_or_empty(request->scheme);
    const bool http = strcasecmp(scheme.c_str(), "http") == 0;
    const bool ftp = strcasecmp(scheme.c_str(), "ftp") == 0;
    // A parent proxy carries any scheme over HTTP; on its own the proxy speaks these two.
    if ((connection->proxy_type == UPSTREAM_HTTP || http || ftp) && protocol_start(connection.get()) >= 0) {
        if (connection->proxy_type == UPSTREAM_HTTP || http)
            protocol_http(connection.get());
        else
            protocol_ftp(connection.get());
    }

    // The cache use is given back whether or not a handler ran.
    CacheUse(*connection).give_back();
    connection->htmlstream.reset();
    // The server connection is pooled only when kept alive and the transfer did not fail;
    // otherwise the reset below drops it.
    if (connection->keepalive_server == 1 && connection->server != nullptr && global != nullptr &&
        global->serverpool != nullptr && (connection->flags & CONN_TRANSFER_FAILED) == 0)
        global->serverpool->Add(std::move(connection->server), serverpool_key(connection.get()));
    connection->server.reset();
}

void HTMLStreamFree::operator()(HTMLStream* stream) const noexcept
{
    // Taking ownership deletes the stream here, where HTMLStream is a complete type.
    std::unique_ptr<HTMLStream> owner(stream);
}

HTMLStreamPtr htmlstream_new(const CONNECTION_T* connection)
{
    // A page is parsed as far as a body would be buffered whole, and no further: markup dense
    // in tags costs many times its own size in nodes.
    const std::size_t limit = general_section != nullptr ? general_section->maxdbuffer_get(connection)
                                                         : std::numeric_limits<std::size_t>::max();
    return HTMLStreamPtr(std::make_unique<HTMLStream>(limit).release());
}

HTMLStream* connection_htmlstream(CONNECTION_T* connection)
{
    return connection != nullptr ? connection->htmlstream.get() : nullptr;
}

void htmlstream_feed(HTMLStream* stream, const char* bytes, std::size_t length)
{
    if (stream == nullptr || bytes == nullptr)
        return;
    // A whole body (a cache hit, a decoded buffer) goes in blocks as a transfer brings it, so
    // that the stream lets each parsed block go and parses as far as it would have then; past
    // its limit it takes nothing more.
    constexpr std::size_t BLOCK = 65536;
    // Example: a 150000-byte body goes in as 65536, 65536 and 18928 bytes, stopping early once
    // stopped() reports the limit reached.
    for (std::size_t at = 0; at < length && !stream->stopped(); at += BLOCK)
        stream->Add(bytes + at, std::min(BLOCK, length - at));
}

void htmlstream_flush(HTMLStream* stream)
{
    if (stream != nullptr)
        stream->Add(nullptr, 0);
}
