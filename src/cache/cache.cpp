/*
 * Keeps the cache's objects, each a stored HTTP response keyed by its URL, in memory mappings and
 * in the files of the configured stores, and serves, fills and removes them. The mutex_ guards
 * each object's fields, the table, the stores and the memory store; refs counts the holders of an
 * object, and pins keeps its mapping from moving while bytes are copied with the mutex let go. A
 * writer opens an object with CACHE_WRITING, adds the header and then the body bytes, and
 * completes it through close_unlocked; readers wait on the object's condition or follow the writer
 * in send. invalidate_unlocked gives up one reference and removes the object with the last one,
 * and a configuration change rebuilds the stores and reloads their journals.
 */
#include "cache/cache.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "cache/store.h"
#include "config/profile.h"
#include "http/template.h"
#include "core/options.h"
#include "core/connection.h"
#include "http/header.h"
#include "http/transfer.h"
#include "net/socket.h"
#include "util/descriptor.h"
#include "util/hash.h"
#include "util/helpers.h"
#include "util/log.h"
#include "util/mem.h"

// Null while no cache section exists; conditional_header and the admin page check for that.
CacheSection* cache_section = nullptr;

namespace {

// The most a follower copies out of an object being written at a time.
constexpr std::size_t FOLLOW_STEP = 65536;

// Sends bytes on a non-blocking socket, waiting for room on it; false when it failed or its
// client took nothing for the write time-out.
bool follow_write(Socket& socket, const char* bytes, std::size_t length)
{
    // The first Write hands over the bytes; whatever the socket could not send at once stays in
    // its output, and the loop below drains it.
    if (socket.Write(bytes, static_cast<long>(length)) < 0)
        return false;
    // The deadline moves forward whenever the output shrank, so the time-out bounds each stall
    // rather than the whole send: a slow client that keeps reading is not cut off.
    const auto timeout = std::chrono::seconds(Socket::WRITE_TIMEOUT);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t left = socket.output_length();
    while (left > 0) {
        // A poll error, a time-out or a failed flush ends the follow.
        if (poll_until(socket.fd(), POLLOUT, deadline) <= 0 || socket.Write(nullptr, -1) < 0)
            return false;
        if (socket.output_length() < left)
            deadline = std::chrono::steady_clock::now() + timeout;
        left = socket.output_length();
    }
    return true;
}

std::time_t real_clock()
{
    return utc_time(nullptr);
}

} // namespace

// The field layout is checked first: the values update reads, at least one subsection for the
// stores, and their item template. last_clean_ starts at now, so the first pressure check measures
// its interval from start-up.
CacheSection::CacheSection() : Section("cache", SECTION_MUTEX)
{
    FATAL_ASSERT(fields_.size() >= VALUE_COUNT);
    FATAL_ASSERT(!subsections_.empty());
    FATAL_ASSERT(subsections_[0].templ.size() >= STORE_FIELD_COUNT);
    last_clean_ = now();
    update();
}

// Only mappings marked owned are unmapped here; the descriptors of writers still open are closed.
CacheSection::~CacheSection()
{
    Lock lock(mutex_);
    for (const auto& store : stores_)
        journal_close(store.get());
    for (auto& [key, object] : table_) {
        if (object->mapping != nullptr && object->owned)
            munmap(object->mapping, object->length);
        if (object->fd >= 0)
            ::close(object->fd);
    }
}

std::time_t CacheSection::now() const
{
    // When clock_ is set it replaces the system clock; everything that reads the cache clock goes
    // through here.
    return clock_ != nullptr ? clock_() : real_clock();
}

// The new values, stores and rules are built from the fields before the mutex is taken, and then
// swapped in under it.
void CacheSection::update()
{
    Values next;
    next.enabled = fields_[VALUE_ENABLED].int_value;
    next.violations = fields_[VALUE_VIOLATIONS].int_value;
    next.min_size = fields_[VALUE_MIN_SIZE].long_value;
    next.max_size = fields_[VALUE_MAX_SIZE].long_value;
    next.prefetch_window = fields_[VALUE_PREFETCH_WINDOW].int_value;
    next.icp_port = fields_[VALUE_ICP_PORT].int_value;
    next.icp_timeout = fields_[VALUE_ICP_TIMEOUT].int_value;
    next.store_select = fields_[VALUE_STORE_SELECT].int_value;
    next.journal_threshold = fields_[VALUE_JOURNAL_THRESHOLD].uint_value;
    next.clean_interval = fields_[VALUE_CLEAN_INTERVAL].uint_value;
    const std::uint64_t memory_size = fields_[VALUE_MEMORY_SIZE].long_value;
    const std::uint64_t memory_extra = fields_[VALUE_MEMORY_EXTRA].long_value;
    std::vector<std::unique_ptr<Store>> stores;
    for (const Item& item : subsections_[0].items)
        stores.push_back(std::make_unique<Store>(item));
    std::vector<Refresh> refreshes;
    // The second subsection, when present, holds the refresh rules, kept in configuration order.
    if (subsections_.size() > 1)
        for (const Item& item : subsections_[1].items)
            refreshes.emplace_back(item);

    Lock lock(mutex_);
    // A journal rewrite still running may use the current stores, so the swap waits until none is
    // running.
    rewrites_done_.wait(lock, [this] { return rewrites_running_ == 0; });
    values_ = next;
    memory_.sizes_set(memory_size, memory_extra);
    admission_.rules_set(std::move(refreshes));
    // Journals are closed before their stores are replaced.
    for (const auto& store : stores_)
        journal_close(store.get());
    std::vector<std::unique_ptr<Store>> old = std::exchange(stores_, std::move(stores));
    // The old stores are handed over so that objects still pointing into them are detached before
    // those stores are destroyed.
    stores_update(std::move(old));
}

void CacheSection::stores_update(std::vector<std::unique_ptr<Store>> old)
{
    // The objects of the old rules are detached; those in use stay in memory only, the others
    // come back from their store's journal below.
    for (auto it = table_.begin(); it != table_.end();) {
        CACHEMAP* object = it->second.get();
        ++it;
        // Objects held only in memory are unaffected by the store change.
        if (object->store == nullptr)
            continue;
        if (object->fd >= 0) {
            // A writer's file belongs to a store that goes: the object stops being stored (the
            // writer relays on) and its journal line, still "writing", deletes the file.
            ::close(object->fd);
            object->fd = -1;
            object->file_length = 0;
            object->flags |= CACHE_INVALID;
            object->flags &= ~(CACHE_WRITING | CACHE_DISK);
            object->store = nullptr;
            object->condition.notify_all();
            continue;
        }
        // An object in use or mapped keeps its bytes but no longer belongs to a store.
        if (object->refs > 0 || object->mapping != nullptr) {
            object->store = nullptr;
            object->flags &= ~CACHE_DISK;
            continue;
        }
        // An idle, unmapped object is dropped; if a new store holds its file, journal_read below
        // brings it back.
        remove(object);
    }
    // Every object that pointed into an old store had its pointer cleared above, so the old stores
    // can be destroyed.
    old.clear();
    for (const auto& store : stores_) {
        journal_close(store.get());
        store->journal_written = 0;
        if (store->path.empty())
            continue;
        // The byte and object counts start from zero for journal_read to rebuild.
        store->bytes = 0;
        store->objects = 0;
        journal_read(store.get());
        journal_write(store.get());
        sweep_orphans(store.get());
    }
}

// refs starts at 1 for the creator, who gives it up through close or invalidation.
CACHEMAP* CacheTable::create(std::string_view key, std::uint32_t flags, std::time_t when)
{
    CACHEMAP* object = add(key);
    object->flags = flags | CACHE_CONDVAR;
    object->retrieved = when;
    object->refs = 1;
    return object;
}

// The map's key is a view of the object's own key string, so the entry stays valid exactly as long
// as the object it owns. open_locked calls create only after find found no object for the key or
// the old one was just removed.
CACHEMAP* CacheTable::add(std::string_view key)
{
    auto made = std::make_unique<CACHEMAP>();
    made->key = std::string(key);
    CACHEMAP* object = made.get();
    map_.emplace(std::string_view(object->key), std::move(made));
    return object;
}

// The entry is erased only when it holds this very object, so a key now owned by a newer object is
// left alone.
bool CacheTable::erase(const CACHEMAP* object)
{
    const auto it = map_.find(std::string_view(object->key));
    if (it == map_.end() || it->second.get() != object)
        return false;
    map_.erase(it);
    return true;
}

// After this the object is freed along with its table entry, and no caller may touch it again.
// Only objects in memory are unmapped through the memory store.
void CacheSection::remove(CACHEMAP* object)
{
    if ((object->flags & CACHE_MEM) != 0)
        memory_.unmap(object);
    if (object->fd >= 0) {
        ::close(object->fd);
        object->fd = -1;
    }
    if (!table_.erase(object))
        putlog(LOG_ERROR, "cache: cachemaplist[%d]: NULL", hash_key(104729, object->key));
}

// A key must leave 256 bytes of JOURNAL_LINE_MAX to spare and contain no control character.
bool CacheSection::key_storable(std::string_view key)
{
    if (key.empty() || key.size() > JOURNAL_LINE_MAX - 256)
        return false;
    for (const char c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

std::string CacheSection::filename(const Store& store, std::string_view key)
{
    char dir[4];
    // The directory is two hex digits of a 256-way hash of the key, so files spread over
    // subdirectories; a hash of 10 gives "0a". The file name is the key's MD5.
    std::snprintf(dir, sizeof dir, "%.2x", static_cast<unsigned>(hash_key(256, key)));
    return store.path + "/" + dir + "/" + md5_string(key);
}

// The CacheRef gives the reference back when it is reset, finished or invalidated.
CacheRef CacheSection::open(CONNECTION_T* connection, std::string_view key, const char* header, std::uint32_t flags)
{
    return CacheRef(this, cache_open(connection, key, header, flags));
}

CACHEMAP* CacheSection::cache_open(CONNECTION_T* connection, std::string_view key, const char* header,
                                   std::uint32_t flags)
{
    Lock lock(mutex_);
    CACHEMAP* result = open_locked(lock, connection, key, header, flags);
    journal_settle(lock);
    return result;
}

CacheFound CacheSection::lookup(CONNECTION_T* connection, std::string_view key, bool offline)
{
    Lock lock(mutex_);
    // CACHE_OFFLINE is passed for offline requests, and for them the freshness check against the
    // request is skipped below.
    CACHEMAP* result = open_locked(lock, connection, key, nullptr, offline ? std::uint32_t{CACHE_OFFLINE} : 0u);
    // An answer that varies on a line the client decides is never stored; one found all the
    // same (written by an earlier version) may be another client's variant: it goes, and this
    // request fetches its own.
    if (result != nullptr && (result->flags & (CACHE_INVALID | CACHE_BUFFERWAIT)) == 0 && connection != nullptr &&
        connection->request != nullptr && result->header != nullptr &&
        !vary_shareable(connection, *connection->request, *result->header)) {
        putlog(LOG_CACHE, "stored answer varies on the request: %s", result->key.c_str());
        invalidate_unlocked(result);
        result = nullptr;
    }
    if (result != nullptr && !offline && (result->flags & (CACHE_INVALID | CACHE_BUFFERWAIT)) == 0)
        Admission::check(connection, result, now());
    // The flags are read under the mutex, so the caller gets them as they were at this lookup.
    const std::uint32_t flags = result != nullptr ? result->flags : 0u;
    journal_settle(lock);
    return {CacheRef(this, result), flags};
}

CACHEMAP* CacheSection::open_locked(Lock& lock, CONNECTION_T* connection, std::string_view key, const char* header,
                                    std::uint32_t flags)
{
    // One reading of the clock serves every decision of this open.
    const std::time_t when = now();
    const bool creating = (flags & CACHE_WRITING) != 0;
    // A disabled cache opens nothing; a connection marked CONN_NOCACHE may still read but may not
    // create.
    if (values_.enabled == 0 || (creating && connection != nullptr && (connection->flags & CONN_NOCACHE) != 0))
        return nullptr;
    // A writer needs a key the journal can hold, and the response header to store first.
    if (creating && (!key_storable(key) || header == nullptr))
        return nullptr;
    CACHEMAP* object = find(key);
    CACHEMAP* result = nullptr;
    if (object != nullptr) {
        // An invalid object still in the table is neither read nor replaced until its last holder
        // lets it go.
        if ((object->flags & CACHE_INVALID) != 0) {
            putlog(LOG_DEBUG, "cache: object is invalid");
            pressure_check(nullptr, when);
            return nullptr;
        }
        // The prefetch mark lapses after prefetch_window seconds: with a window of 30, an object
        // retrieved at 100 loses it at 131.
        if ((object->flags & CACHE_PREFETCHED) != 0 && when - object->retrieved > values_.prefetch_window)
            object->flags &= ~CACHE_PREFETCHED;
        if (creating) {
            // Another holder, or a prefetch still in its window, keeps the current object; this
            // writer gets nothing and relays unstored.
            if (object->refs > 0 || (object->flags & CACHE_PREFETCHED) != 0) {
                if ((object->flags & CACHE_PREFETCHED) != 0)
                    putlog(LOG_DEBUG, "cache: attempted to recreate cached file within prefetch window");
                pressure_check(nullptr, when);
                return nullptr;
            }
            putlog(LOG_DEBUG, "cache: recreating file");
            // With no other holder, the reference just taken is the only one, so
            // invalidate_unlocked deletes the old object outright and a new one is created below.
            ++object->refs;
            invalidate_unlocked(object);
            object = nullptr;
        } else if ((object->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) == (CACHE_WRITING | CACHE_BUFFERWAIT)) {
            ++object->refs;
            pressure_check(object, when);
            return object;
        } else {
            if (object->mapping == nullptr && !memory_.mapping_allowed()) {
                // The object stays on disk for a later reader; this one fetches it again.
                putlog(LOG_ERROR, "cache: too many mapped objects: %d", memory_.mapped_objects());
                pressure_check(nullptr, when);
                return nullptr;
            }
            // A disk object whose file cannot be mapped is invalidated.
            if (object->mapping == nullptr && object->store != nullptr && !map_file(object)) {
                putlog(LOG_ERROR, "cache: failed to open cache file: %s", object->key.c_str());
                ++object->refs;
                invalidate_unlocked(object);
                pressure_check(nullptr, when);
                return nullptr;
            }
            // With no mapping and no store the bytes are gone, and the object is invalidated the
            // same way.
            if (object->mapping == nullptr) {
                putlog(LOG_ERROR, "cache: failed to open cache file: %s", object->key.c_str());
                ++object->refs;
                invalidate_unlocked(object);
                pressure_check(nullptr, when);
                return nullptr;
            }
            // The reference is taken before md5_check lets the mutex go, and on a mismatch
            // invalidate_unlocked gives it up again.
            ++object->refs;
            if (!md5_check(lock, object)) {
                invalidate_unlocked(object);
                pressure_check(nullptr, when);
                return nullptr;
            }
            // dropped tells whether open_complete invalidated the object; in that case
            // pressure_check is skipped for this open.
            bool dropped = false;
            result = open_complete(lock, connection, object, header, flags, false, when, dropped);
            if (!dropped)
                pressure_check(result, when);
            return result;
        }
    }
    if (!creating) {
        pressure_check(nullptr, when);
        return nullptr;
    }
    if (!memory_.mapping_allowed()) {
        // Every mapping the process may still make is left to the objects already held.
        putlog(LOG_ERROR, "cache: too many mapped objects: %d", memory_.mapped_objects());
        pressure_check(nullptr, when);
        return nullptr;
    }
    // select_refresh may mark the new object invalid when a rule keeps nothing; open_complete then
    // drops it.
    object = create(key, flags, when);
    admission_.select_refresh(connection, object);
    bool dropped = false;
    result = open_complete(lock, connection, object, header, flags, true, when, dropped);
    if (!dropped)
        pressure_check(result, when);
    return result;
}

CACHEMAP* CacheSection::open_complete(Lock& lock, CONNECTION_T* connection, CACHEMAP* object, const char* header,
                                      std::uint32_t /*flags*/, bool creating, std::time_t when, bool& dropped)
{
    // Drops the object for any branch below. If memory is still over its limit within interval +
    // 60 seconds of the last cleaning, the cache shuts: with an interval of 30, a last cleaning at
    // 1000 and now at 1050 (before 1090), the hold-off becomes 1150 and nothing is cached before
    // 1270.
    const auto drop = [&]() -> CACHEMAP* {
        // Memory still over its limit soon after a cleaning: new responses wait for the next.
        const std::time_t interval = clean_interval();
        if (memory_.over_limit() && when < last_clean_ + interval + 60)
            cache_holdoff_set(last_clean_ + interval + 120);
        invalidate_unlocked(object);
        dropped = true;
        return nullptr;
    };
    if ((object->flags & CACHE_INVALID) != 0) {
        putlog(LOG_DEBUG, "cache: uncachable: %s", object->key.c_str());
        return drop();
    }
    // A discarded object lives 60 seconds past its retrieval and no longer.
    if ((object->flags & CACHE_DISCARD) != 0 && when - object->retrieved > 60)
        return drop();
    // Every open that gets this far counts as an access.
    object->access = when;
    if (creating) {
        // Without a connection no store is chosen.
        if (connection != nullptr)
            select_store(connection, object);
        const std::string_view text(header);
        // facts is cleared so check_header reads the new header's dates afresh.
        object->header = http_header_parse_response(text);
        object->facts = {};
        object->header_length = static_cast<std::uint32_t>(text.size());
        const HEADER* parsed = object->header.get();
        // A declared length over max_size drops an unforced response before a single byte is
        // stored.
        if (parsed != nullptr && (parsed->flags & HEADER_LENGTH) != 0 && values_.max_size != 0 &&
            parsed->content_length > 0 && static_cast<std::uint64_t>(parsed->content_length) > values_.max_size &&
            (object->flags & CACHE_FORCE) == 0) {
            putlog(LOG_DEBUG, "cache: file size: %lld exceeds maxsize: %llu",
                   static_cast<long long>(parsed->content_length), static_cast<unsigned long long>(values_.max_size));
            return drop();
        }
        // The header is stored as the object's first bytes; header_length marks where its body
        // starts.
        if (add_locked(lock, object, text.data(), text.size(), true) < 0) {
            if (find(object->key) == object)
                invalidate_unlocked(object);   // the writer's own reference: the object goes
            return nullptr;
        }
        putlog(LOG_DEBUG, "cache header offset: %u", object->header_length);
    } else if (object->header == nullptr) {
        // An object read back from its file has only bytes: its header is found in them and must
        // end in a blank line, "\n\n" or "\n\r\n".
        const std::string_view stored(object->mapping, object->size);
        const std::size_t length = header_length(stored, stored.size());
        const std::string_view head = stored.substr(0, length);
        if (!head.ends_with("\n\n") && !head.ends_with("\n\r\n")) {
            putlog(LOG_ERROR, "cache: corrupt object: %s", object->key.c_str());
            return drop();
        }
        object->header_length = static_cast<std::uint32_t>(length);
        object->header = http_header_parse_response(stored.substr(0, length));
        object->facts = {};
    }
    // A stored answer is served only with a header length and a parsed 200; only stored objects
    // are read against their headers here.
    if (object->header_length != 0 && object->header != nullptr && Admission::cacheable2(object)) {
        if (!creating)
            Admission::check_header(object, now());
        // An answer stored against its caching headers may be one client's own: while violations
        // are off it is served to nobody, offline requests included.
        if ((object->flags & CACHE_VIOLATION) != 0 && values_.violations == 0) {
            // The reference taken by open_locked is given back without invalidating, so the object
            // stays for a time when violations are allowed.
            close_unlocked(object, false);
            return nullptr;
        }
        return object;
    }
    putlog(LOG_ERROR, "cache: corrupt object: %s", object->key.c_str());
    return drop();
}

bool CacheSection::map_file(CACHEMAP* object)
{
    // Only a disk object with no writer's file open can be mapped.
    if ((object->flags & CACHE_DISK) == 0 || object->fd >= 0)
        return false;
    if (!memory_.mapping_allowed())
        return false;
    const std::string path = filename(*object->store, object->key);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        putlog(LOG_ERROR, "[system: fstat:%d:%s], in %s, unable to return information about %s", errno,
               std::strerror(errno), __func__, path.c_str());
        ::close(fd);
        return false;
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // A zero-length file cannot be mapped and counts as a failure. The descriptor is closed right
    // after mapping; the mapping stays valid without it.
    void* mapped = file_size == 0 ? MAP_FAILED : mmap(nullptr, file_size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        memory_.refused("mmap", __func__);
        return false;
    }
    // File times are on the system clock; adding gmtoffset puts them on the cache clock, the
    // reverse of what touch does.
    object->retrieved = st.st_mtime + gmtoffset;
    object->access = st.st_atime + gmtoffset;
    // The file is trusted over the journal: its size replaces the journaled one and the journal
    // line is rewritten. With 1,000 bytes journaled and a 900-byte file, the store's bytes drop by
    // 100.
    if (file_size != object->size) {
        putlog(LOG_ERROR, "cache: file meta information didn't match journaled data");
        object->store->bytes += file_size - object->size;   // modular: a smaller file subtracts
        object->size = file_size;
        journal_add(object);
    }
    memory_.adopt(object, static_cast<char*>(mapped), file_size);
    // madvise only hints at read-ahead, so its failure is just logged.
    if (madvise(object->mapping, object->length, MADV_WILLNEED) != 0)
        memory_.refused("madvise", __func__);
    return true;
}

std::time_t CacheSection::clean_interval() const
{
    // An unset interval counts as 30 seconds.
    return values_.clean_interval != 0 ? values_.clean_interval : 30;
}

void CacheSection::pressure_check(CACHEMAP* result, std::time_t when)
{
    // While pressure_ is 3 this is not set again. With overload_factor 0, counted as 1, a last
    // cleaning at 1000 and an interval of 30, the hold-off becomes 1210 and the cache opens again
    // at 1330.
    if (pressure_ != 3 && memory_.over_limit() && when < last_clean_ + clean_interval()) {
        // Over the limit between two cleanings: new responses are held back for longer on a
        // machine declared overloaded, until a cleaning has had its chance.
        cache_holdoff_set(last_clean_ + std::max(overload_factor, 1) * 60 + clean_interval() + 120);
        pressure_ = 3;
    }
    if (result != nullptr && result->store != nullptr && result->store->bytes > result->store->size)
        result->store->disk_full = true;
    // A memory store over its size, or the opened object's store over its own, starts a cleaning
    // now.
    if (memory_.over_size() ||
        (result != nullptr && result->store != nullptr && result->store->bytes > result->store->size))
        clean();
}

// Body bytes come through here with the mutex taken; header bytes are added by open_complete
// instead.
long CacheSection::add(CACHEMAP* object, const char* bytes, std::size_t length)
{
    Lock lock(mutex_);
    const long added = add_locked(lock, object, bytes, length);
    journal_settle(lock);
    return added;
}

// Opens the object's file in its store, creating its directory when needed; a failure to create
// the directory is only logged, and the open decides the outcome.
bool CacheSection::file_create(CACHEMAP* object)
{
    Store* store = object->store;
    const std::string path = filename(*store, object->key);
    const std::string dir = path.substr(0, path.rfind('/'));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        if (errno == ENOSPC) {
            putlog(LOG_ERROR, "cache: disk is full for store: %s", store->path.c_str());
            store->disk_full = true;
        } else {
            putlog(LOG_ERROR, "cache: failed to create cache directory structure in store: %s", store->path.c_str());
        }
    }
    unlink_list_zap(path);
    // O_TRUNC empties an older file of the same key rather than appending to it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOSPC) {
            putlog(LOG_ERROR, "cache: [%d:%s] disk is full for %s", error, std::strerror(error), store->path.c_str());
            store->disk_full = true;
        } else {
            putlog(LOG_ERROR, "cache: [%d:%s] failed to create object in %s", error, std::strerror(error),
                   store->path.c_str());
        }
        // The object goes on in memory only: a store's trouble never stops caching.
        object->store = nullptr;
        // A failure still returns true: the writer carries on with the object in memory.
        return true;
    }
    object->fd = fd;
    object->file_length = 0;
    // The store counts the object, CACHE_DISK marks it as filed, and its journal line is written.
    ++store->objects;
    object->flags |= CACHE_DISK;
    journal_add(object);
    return true;
}

// Makes room for `needed` stored bytes. The mapping only moves while no reader is copying out
// of it; a file grows by allocation first, so that a full disk is an error here and never a
// fault when the mapping is written.
bool CacheSection::reserve(Lock& lock, CACHEMAP* object, std::uint64_t needed)
{
    // Nothing to do while the mapping already holds the needed bytes.
    if (needed <= object->length && object->mapping != nullptr)
        return true;
    std::uint64_t length = MemoryStore::rounded(needed);
    const HEADER* parsed = object->header.get();
    // A declared length sizes the object once for its whole body. With a 300-byte header, a
    // Content-Length of 10,000 and 4,096 bytes needed, length becomes 10,300 when max_size is 0 or
    // at least that.
    if (parsed != nullptr && (parsed->flags & HEADER_LENGTH) != 0 && parsed->content_length > 0) {
        const std::uint64_t declared = object->header_length + static_cast<std::uint64_t>(parsed->content_length);
        // A declared length is trusted only up to the largest object the cache keeps.
        if (declared >= needed && (values_.max_size == 0 || declared <= values_.max_size))
            length = declared;
    }
    // posix_fallocate returns its error rather than setting errno; only growth past the allocated
    // length asks the disk for space.
    if (object->fd >= 0 && length > object->file_length) {
        const int error = posix_fallocate(object->fd, 0, static_cast<off_t>(length));
        if (error == 0) {
            object->file_length = length;
        } else {
            putlog(LOG_ERROR, "cache: [%d:%s] disk is full for %s", error, std::strerror(error),
                   object->store->path.c_str());
            object->store->disk_full = true;
            // The object falls back to anonymous memory; if that copy already holds the needed
            // bytes, nothing more is reserved.
            if (!to_memory(lock, object))
                return false;
            if (needed <= object->length)
                return true;
        }
    }
    return memory_.reserve(lock, object, length);
}

// The object file could not grow: the object leaves its store and goes on in memory.
bool CacheSection::to_memory(Lock& lock, CACHEMAP* object)
{
    // The bytes move to anonymous memory before the file is given up; on failure nothing changes.
    if (!memory_.to_anonymous(lock, object))
        return false;
    Store* store = object->store;
    ::close(object->fd);
    object->fd = -1;
    object->file_length = 0;
    // CACHE_INVALID is set only for the journal line and then cleared, so the object stays valid
    // in memory.
    object->flags |= CACHE_INVALID;
    journal_add(object);   // the file's line says it is gone, so a restart deletes it
    object->flags &= ~(CACHE_INVALID | CACHE_DISK);
    // min keeps the unsigned count from wrapping below zero.
    store->bytes -= std::min(store->bytes, object->size);
    --store->objects;
    ::unlink(filename(*store, object->key).c_str());
    object->store = nullptr;
    return true;
}

long CacheSection::add_locked(Lock& lock, CACHEMAP* object, const char* bytes, std::size_t length, bool header)
{
    // Taking a reference makes invalidate_unlocked give up that one: the writer keeps its own and
    // ends through close, while followers see CACHE_WRITING cleared.
    const auto fail = [&]() -> long {
        ++object->refs;
        invalidate_unlocked(object);
        if (object->refs > 1)
            object->condition.notify_all();
        return -1;
    };
    // Once an object is invalid its bytes are no longer wanted: the writer relays on, unstored.
    if ((object->flags & CACHE_INVALID) != 0 || (object->flags & CACHE_WRITING) == 0)
        return -1;
    // The file is created at the first add, once a store has been chosen and nothing is mapped
    // yet; a failure leaves the object in memory.
    if (object->store != nullptr && (object->flags & CACHE_DISK) == 0 && object->mapping == nullptr) {
        file_create(object);
    }
    const std::uint64_t needed = object->size + length;
    // With max_size 1,000, 900 bytes stored and 200 more arriving, the 1,100 needed fails an
    // unforced object.
    if ((object->flags & CACHE_FORCE) == 0 && values_.max_size != 0 && needed > values_.max_size) {
        putlog(LOG_DEBUG, "cache: invalidating object: file size: %llu exceeds maxsize: %llu",
               static_cast<unsigned long long>(needed), static_cast<unsigned long long>(values_.max_size));
        return fail();
    }
    if (!reserve(lock, object, needed))
        return fail();
    char* to = object->mapping + object->size;
    // A header is small and is copied under the mutex. Body bytes are copied with the mutex let go
    // while the pin holds the mapping in place, so a large copy holds up no other connection.
    if (header) {
        std::memcpy(to, bytes, length);
    } else {
        ++object->pins;
        lock.unlock();
        std::memcpy(to, bytes, length);
        lock.lock();
        MemoryStore::unpin(object);
        // The object may have been invalidated while the mutex was let go; its size is then not
        // advanced.
        if ((object->flags & CACHE_INVALID) != 0)
            return -1;
    }
    // The size grows only after the copy, so a follower reading up to size never sees unwritten
    // bytes.
    object->size = needed;
    memory_.charge(length);
    if ((object->flags & CACHE_DISK) != 0) {
        object->store->bytes += length;
        if (object->store->bytes > object->store->size)
            object->store->disk_full = true;
    }
    // Followers in send and read_filebuf wait on this condition.
    if (object->refs > 1)
        object->condition.notify_all();
    if ((object->store != nullptr && object->store->bytes > object->store->size) || memory_.over_size())
        clean();
    return static_cast<long>(length);
}

// Gives the reference back without completing a write; finish does the same and completes the
// write, and invalidate gives the reference up through invalidate_unlocked.
void CacheRef::reset() noexcept
{
    if (CACHEMAP* object = release(); object != nullptr)
        section_->cache_close(object, false);
}

void CacheRef::finish() noexcept
{
    if (CACHEMAP* object = release(); object != nullptr)
        section_->cache_close(object, true);
}

void CacheRef::invalidate() noexcept
{
    if (CACHEMAP* object = release(); object != nullptr)
        section_->invalidate(object);
}

void CacheSection::cache_close(CACHEMAP* object, bool finishing)
{
    // An object without a key is not closed.
    if (object == nullptr || object->key.empty())
        return;
    Lock lock(mutex_);
    close_unlocked(object, finishing);
    journal_settle(lock);
}

void CacheSection::close_unlocked(CACHEMAP* object, bool finishing)
{
    --object->refs;
    // A holder leaving a write without finishing only gives back its reference; the writer
    // finishing wakes every waiter.
    if ((object->flags & CACHE_WRITING) != 0) {
        if (!finishing)
            return;
        object->condition.notify_all();
    }
    // An object still waiting for its buffer stays open as written.
    if ((object->flags & CACHE_BUFFERWAIT) != 0)
        return;
    if ((object->flags & CACHE_WRITING) != 0) {
        // The stored body length becomes the header's Content-Length: 10,300 bytes with a 300-byte
        // header give 10,000.
        if (object->header != nullptr) {
            object->header->content_length = static_cast<std::int64_t>(object->size - object->header_length);
            object->header->flags |= HEADER_LENGTH;
        }
        MemoryStore::shrink(object);
        if (object->fd >= 0) {
            // A file allocated beyond the stored bytes is cut back to them; the written mapping is
            // flushed without waiting, and the descriptor is closed.
            if (object->file_length > object->size && ftruncate(object->fd, static_cast<off_t>(object->size)) == 0)
                object->file_length = object->size;
            if (object->mapping != nullptr)
                msync(object->mapping, object->length, MS_ASYNC);
            ::close(object->fd);
            object->fd = -1;
        }
    }
    if ((object->flags & CACHE_INVALID) != 0) {
        // The last holder of an invalid object removes it: the reference taken here makes refs 1
        // inside invalidate_unlocked.
        if (object->refs <= 0) {
            ++object->refs;
            invalidate_unlocked(object);
        }
        return;
    }
    // A reader's close only records the access.
    if ((object->flags & CACHE_WRITING) == 0) {
        touch(object, false);
        return;
    }
    object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    // An unforced object below min_size is removed once written.
    if ((object->flags & CACHE_FORCE) == 0 && object->size < values_.min_size) {
        putlog(LOG_DEBUG, "cache: file size: %llu less than minsize: %llu", static_cast<unsigned long long>(object->size),
               static_cast<unsigned long long>(values_.min_size));
        ++object->refs;
        invalidate_unlocked(object);
        return;
    }
    // "0" stands for no digest; md5_check then adopts the first digest it computes.
    if (object->store != nullptr && object->store->md5 == 1)
        object->md5 = md5_string(std::string_view(object->mapping, object->size));
    else
        object->md5 = "0";
    // Completion counts as retrieval, and the file times and the journal follow.
    touch(object, true);
    if (object->refs > 0)
        object->condition.notify_all();
}

void CacheSection::touch(CACHEMAP* object, bool retrieval)
{
    const std::time_t when = now();
    object->access = when;
    if (retrieval)
        object->retrieved = when;
    if ((object->flags & CACHE_DISK) == 0 || object->store == nullptr)
        return;
    const std::string path = filename(*object->store, object->key);
    // The file's access and modification times hold the object's access and retrieval times on the
    // system clock, where map_file reads them back.
    const timespec times[2] = {{object->access - gmtoffset, 0}, {object->retrieved - gmtoffset, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    journal_add(object);
}

void CacheSection::invalidate(CACHEMAP* object)
{
    if (object == nullptr)
        return;
    Lock lock(mutex_);
    invalidate_unlocked(object);
    journal_settle(lock);
}

// The reference taken here lets an object nobody holds be removed now; a held object is marked
// invalid and removed with its last holder. Returns 1 when the key was found.
int CacheSection::invalidate_key(std::string_view key)
{
    Lock lock(mutex_);
    CACHEMAP* object = find(key);
    if (object == nullptr)
        return 0;
    ++object->refs;
    invalidate_unlocked(object);
    journal_settle(lock);
    return 1;
}

// Gives up one reference of the caller's. The first call marks the object invalid and writes its
// journal line. With fewer than two references the caller's is the last, so the file is deleted
// and the object freed; otherwise a write in progress stops and its followers wake to end.
void CacheSection::invalidate_unlocked(CACHEMAP* object)
{
    if ((object->flags & CACHE_INVALID) == 0) {
        putlog(LOG_DEBUG, "cache: invalidated: %s", object->key.c_str());
        object->flags |= CACHE_INVALID;
        journal_add(object);
    }
    if (object->refs < 2) {
        if ((object->flags & CACHE_DISK) != 0)
            disk_delete(object);
        remove(object);
        return;
    }
    --object->refs;
    if ((object->flags & CACHE_WRITING) != 0) {
        object->flags &= ~CACHE_WRITING;
        object->condition.notify_all();
    }
}

bool CacheSection::md5_check(Lock& lock, CACHEMAP* object)
{
    // Without checksums the digest stays "0" and every mapping passes.
    if (object->store == nullptr || object->store->md5 != 1) {
        object->md5 = "0";
        return true;
    }
    // An object being written has no final digest yet.
    if ((object->flags & CACHE_WRITING) != 0)
        return true;
    // The digest is taken outside the mutex; the caller's reference keeps the mapping in place.
    ++object->pins;
    const std::string_view stored(object->mapping, object->size);
    lock.unlock();
    const std::string digest = md5_string(stored);
    lock.lock();
    MemoryStore::unpin(object);
    // A first reading, or an object stored without a digest, adopts the digest computed now.
    if (object->md5 == "0") {
        object->md5 = digest;
        return true;
    }
    if (object->md5 == digest)
        return true;
    putlog(LOG_ERROR, "cache: md5 mismatch, expected: %s got: %s", object->md5.c_str(), digest.c_str());
    return false;
}

std::string CacheSection::header_text(CACHEMAP* object)
{
    std::string text;
    {
        Lock lock(mutex_);
        if (object->mapping == nullptr)
            return {};
        // min guards against a header length beyond the stored size; cookies are removed after the
        // mutex is let go.
        text.assign(object->mapping, std::min<std::uint64_t>(object->header_length, object->size));
    }
    return cookies_removed(std::move(text));
}

std::unique_ptr<Filebuf> CacheSection::read_filebuf(CACHEMAP* object)
{
    auto buffer = std::make_unique<Filebuf>();
    Lock lock(mutex_);
    // Waits until the writer finishes or is invalidated, so the buffer holds the whole body.
    if ((object->flags & CACHE_WRITING) != 0) {
        putlog(LOG_DEBUG, "cache: reading file while being written");
        object->condition.wait(lock, [object] { return (object->flags & CACHE_WRITING) == 0; });
    }
    if (object->mapping == nullptr || object->size <= object->header_length)
        return buffer;
    // The pin holds the mapping in place while the body is copied with the mutex let go.
    ++object->pins;
    const char* from = object->mapping + object->header_length;
    const std::uint64_t n = object->size - object->header_length;
    lock.unlock();
    buffer->Add(from, n);
    lock.lock();
    MemoryStore::unpin(object);
    return buffer;
}

long CacheSection::send(CACHEMAP* object, CONNECTION_T* connection, int side)
{
    // side picks the socket: SIDE_SERVER the server's, any other value the client's.
    Socket* socket = side == SIDE_SERVER ? connection->server.get() : connection->client.get();
    if (socket == nullptr)
        return 0;
    Lock lock(mutex_);
    if (object->mapping == nullptr) {
        lock.unlock();
        socket->Flush();   // a header held for the body still goes
        return 0;
    }
    const bool writing = (object->flags & CACHE_WRITING) != 0;
    if (!writing) {
        // Complete: no byte below its size changes and nothing moves the mapping while the
        // caller holds its reference, so the mutex is taken once, not again after the write.
        const bool invalid = (object->flags & CACHE_INVALID) != 0;
        const char* from = object->mapping + object->header_length;
        const std::uint64_t n = object->size > object->header_length ? object->size - object->header_length : 0;
        lock.unlock();
        const long sent = n > 0 ? socket->Write(from, static_cast<long>(n)) : 0;
        socket->Flush();
        // A failed send, or an invalid object, ends keep-alive on the client side. The whole body
        // length is returned on success, 0 on failure.
        if ((sent < 0 || invalid) && side != SIDE_SERVER)
            connection->keepalive_client = 0;
        return sent < 0 ? 0 : static_cast<long>(n);
    }
    putlog(LOG_DEBUG, "cache: sending file while being written");
    // A follower never holds the writer back: each new stretch is copied out under the mutex
    // and sent with it let go, on a non-blocking socket, so that the writer may move the
    // mapping meanwhile and a client that stops reading stalls nobody but itself.
    socket->Blocking(false);
    std::uint64_t position = object->header_length;
    std::unique_ptr<char[]> stretch;
    bool failed = false;
    for (;;) {
        // Each turn copies at most FOLLOW_STEP new bytes; position counts from the end of the
        // header.
        if (object->size > position) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(object->size - position, FOLLOW_STEP));
            if (!stretch)
                stretch = std::make_unique_for_overwrite<char[]>(FOLLOW_STEP);
            std::memcpy(stretch.get(), object->mapping + position, n);
            position += n;
            lock.unlock();
            failed = !follow_write(*socket, stretch.get(), n);
            lock.lock();
            if (failed)
                break;
            continue;
        }
        // Stops once the writer has finished or been invalidated and every byte written so far has
        // been sent.
        if ((object->flags & CACHE_WRITING) == 0)
            break;
        // Woken by add_locked, close_unlocked and invalidate_unlocked.
        object->condition.wait(lock);
    }
    // Whole only when every send succeeded and the object stayed valid.
    const bool whole = !failed && (object->flags & CACHE_INVALID) == 0;
    lock.unlock();
    socket->Blocking(true);
    if (!failed)
        socket->Flush();
    if (!whole && side != SIDE_SERVER) {
        // The client was promised the stored length: a short body must not look complete.
        connection->keepalive_client = 0;
    }
    // Body bytes taken from the object, header excluded.
    return static_cast<long>(position - object->header_length);
}

// Fills the template variables from the object under the mutex, then sends the "downloading"
// template without it. SIZE is the declared Content-Length, or "0" when there is none.
void CacheSection::send_status(CONNECTION_T* connection, CACHEMAP* object)
{
    {
        Lock lock(mutex_);
        const std::uint64_t body = object->size > object->header_length ? object->size - object->header_length : 0;
        connection->variables["TRANSFERRED"] = std::to_string(body);
        connection->variables["MTIME"] = std::to_string(object->retrieved);
        const HEADER* parsed = object->header.get();
        connection->variables["SIZE"] =
            parsed != nullptr && (parsed->flags & HEADER_LENGTH) != 0 ? std::to_string(parsed->content_length) : "0";
    }
    template_section->send("downloading", connection, 200);
}

int CacheSection::exists(std::string_view key)
{
    Lock lock(mutex_);
    return find(key) != nullptr ? 1 : 0;
}

int CacheSection::icpport_get()
{
    Lock lock(mutex_);
    return values_.icp_port;
}

int CacheSection::icptimeout_get()
{
    Lock lock(mutex_);
    return values_.icp_timeout;
}

std::uint32_t CacheSection::flag_get(CACHEMAP* object)
{
    Lock lock(mutex_);
    return object->flags;
}

std::uint32_t CacheSection::flag_set(CACHEMAP* object, std::uint32_t bits)
{
    Lock lock(mutex_);
    object->flags |= bits;
    return object->flags;
}

std::uint32_t CacheSection::flag_unset(CACHEMAP* object, std::uint32_t bits)
{
    Lock lock(mutex_);
    object->flags &= ~bits;
    return object->flags;
}

std::string CacheSection::flag_string(std::uint32_t flags)
{
    static constexpr const char* NAMES[] = {
        "CACHE_WRITING",    "CACHE_INVALID", "CACHE_EXPIRED", "CACHE_VALIDATE", "CACHE_PREFETCHED",
        "CACHE_VIOLATION",  "CACHE_OFFLINE", "CACHE_DISK",    "CACHE_MEM",      nullptr,
        "CACHE_CLEAN",      "CACHE_BUFFERWAIT", "CACHE_DISCARD", "CACHE_FORCE",
    };
    std::string text;
    // Bit i of flags is named by NAMES[i]; bit 9 has no name and is not printed. Flags 3, for
    // example, give "CACHE_WRITING, CACHE_INVALID".
    for (std::size_t bit = 0; bit < std::size(NAMES); ++bit) {
        if ((flags & (1u << bit)) != 0 && NAMES[bit] != nullptr)
            text.append(NAMES[bit]).append(", ");
    }
    // Drops the final ", ".
    if (!text.empty())
        text.resize(text.size() - 2);
    return text;
}

int CacheSection::refcount(CACHEMAP* object)
{
    Lock lock(mutex_);
    // Besides reading the count, this marks an object held by a single reference invalid.
    if (object->refs == 1)
        object->flags |= CACHE_INVALID;
    return object->refs;
}

std::uint64_t CacheSection::mapped_bytes()
{
    Lock lock(mutex_);
    return memory_.mapped_bytes();
}

int CacheSection::mapped_objects()
{
    Lock lock(mutex_);
    return memory_.mapped_objects();
}

int CacheSection::object_count()
{
    Lock lock(mutex_);
    return static_cast<int>(table_.size());
}

void CacheSection::select_store(CONNECTION_T* connection, CACHEMAP* object)
{
    Store* best = nullptr;
    std::uint64_t best_measure = 0;
    for (const auto& rule : stores_) {
        Store* store = rule.get();
        // Disabled stores, stores without a path and stores of size 0 receive no objects.
        if (store->enabled == 0 || store->path.empty() || store->size == 0)
            continue;
        if (store->bytes > store->size)
            store->disk_full = true;
        if (profile_find(connection->profiles, store->profiles) != 1)
            continue;
        std::uint64_t measure = 0;
        // store_select 0 picks the store with the fewest bytes, 1 the lowest percentage used, and
        // any other value picks none. With A at 50 of 100 bytes and B at 60 of 200, mode 0 picks A
        // and mode 1 picks B (30% against 50%); ties keep the earlier store.
        if (values_.store_select == 0)
            measure = store->bytes;
        else if (values_.store_select == 1)
            measure = static_cast<std::uint64_t>(static_cast<float>(store->bytes) / static_cast<float>(store->size) * 100.0f);
        else
            continue;
        if (best == nullptr || measure < best_measure) {
            best = store;
            best_measure = measure;
        }
    }
    object->store = best;
}

namespace {

// How long the cache's part of a fatal exit waits for a mutex: another thread lets go of it
// within moments, unless it is the very thread ending the process, which met its fatal state
// with the mutex held.
constexpr std::chrono::seconds FATAL_LOCK_WAIT{2};

bool lock_within(std::mutex& mutex, std::chrono::steady_clock::duration wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Polls once a millisecond until the deadline.
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The mutex for the cache's part of an exit: taken, however long that takes, unless the process
// ends for a fatal state met on this thread, which may hold it itself; then it is done without,
// as nothing may keep a fatal state from ending the process.
std::unique_lock<std::mutex> exit_lock(std::mutex& mutex)
{
    // Outside a fatal state the mutex is waited for as long as it takes; in one, for up to
    // FATAL_LOCK_WAIT, after which an unowned lock lets the exit go on without it.
    if (!fatal_assertion_running())
        return std::unique_lock(mutex);
    if (lock_within(mutex, FATAL_LOCK_WAIT))
        return std::unique_lock(mutex, std::adopt_lock);
    return std::unique_lock(mutex, std::defer_lock);
}

} // namespace

void CacheSection::graceful_exit()
{
    putlog(LOG_ALWAYS, "cache: starting graceful exit");
    // Under the mutexes: the other threads still run until the process ends.
    Lock lock = exit_lock(mutex_);
    // Waiting on the condition needs the mutex, so journal rewrites are waited for only when it
    // was taken.
    if (lock.owns_lock())
        rewrites_done_.wait(lock, [this] { return rewrites_running_ == 0; });
    {
        const std::unique_lock pending = exit_lock(unlink_mutex_);
        unlink_all();
    }
    for (const auto& store : stores_) {
        // Only stores with a path and with an open journal or lines waiting are written.
        if ((store->journal_fd < 0 && store->outgoing.empty()) || store->path.empty())
            continue;
        store->journal_written = 0;
        journal_write(store.get());
    }
    putlog(LOG_ALWAYS, "cache: starting graceful done");
}

void conditional_header(HEADER* header, CACHEMAP* object)
{
    std::time_t retrieved = 0;
    // Read under the mutex when a cache section exists.
    if (cache_section != nullptr) {
        cache_section->mutex_lock();
        retrieved = object->retrieved;
        cache_section->unlock();
    } else {
        retrieved = object->retrieved;
    }
    // The cache clock runs GMT offset ahead, so local time of it reads as GMT.
    std::tm broken{};
    localtime_r(&retrieved, &broken);
    char text[128];
    // 128 bytes hold this format; the text becomes the header's If-Modified-Since.
    const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &broken);
    header->if_modified_since = std::string(text, n);
}
