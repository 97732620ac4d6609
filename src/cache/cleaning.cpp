// Cleaning keeps the mapped bytes inside the memory cache size and each store inside its size,
// oldest access first; object files are deleted by a service thread, never inside a request.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "cache/admission.h"
#include "cache/cache.h"
#include "cache/store.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// A share as a whole percent, truncated, with 0 when either side is 0 so an empty or unsized store
// never divides by zero: 50 of 200 gives 25.
unsigned percent(std::uint64_t used, std::uint64_t size)
{
    if (used == 0 || size == 0)
        return 0;
    return static_cast<unsigned>(static_cast<double>(used) / static_cast<double>(size) * 100.0);
}

} // namespace

// Cleans at most once per interval. cleaning_ stops a call made while a pass runs from starting a
// second pass over the same objects.
void CacheSection::clean()
{
    const std::time_t interval = clean_interval();
    if (cleaning_)
        return;
    const std::time_t now = this->now();
    // last_clean_ 0 means no pass yet, so the first call always cleans. With interval 30,
    // last_clean_ 1000 and now 1010, it is too early, and the hold-off runs to 1150 (1000 + 30 +
    // 120).
    if (last_clean_ != 0 && now < last_clean_ + interval) {
        // Only the first early call at normal pressure sets the hold-off and logs. Later early
        // calls just leave pressure_ at 1.
        if (pressure_ == 0) {
            cache_holdoff_set(last_clean_ + interval + 120);
            if (memory_.over_size())
                putlog(LOG_ERROR,
                       "cache: memory: [objects:bytes max_size:free_extra - %d:%u %u:%u] can not clean for next %d seconds",
                       memory_.mapped_objects(), static_cast<unsigned>(memory_.mapped_bytes()),
                       static_cast<unsigned>(memory_.size()), static_cast<unsigned>(memory_.extra()),
                       static_cast<int>(last_clean_ + interval - now));
            putlog(LOG_ALWAYS,
                   "cache: Memory cache size: %u bytes, Memory free extra: %u bytes maybe too less, if system has more "
                   "free memory - increase Memory cache size, else increase Memory free extra",
                   static_cast<unsigned>(memory_.size()), static_cast<unsigned>(memory_.extra()));
            for (const auto& store : stores_) {
                if (store->path.empty() || store->bytes <= store->size)
                    continue;
                putlog(LOG_ERROR, "cache: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%",
                       store->path.c_str(), store->objects, static_cast<unsigned long long>(store->bytes),
                       percent(store->bytes, store->size));
                putlog(LOG_ALWAYS, "cache: disk store %s is underdimensioned, please consider increasing it",
                       store->path.c_str());
            }
        }
        pressure_ = 1;
        return;
    }
    // Stamped before the pass, so even a pass that finds nothing to clean makes the next one wait
    // a full interval.
    last_clean_ = now;
    putlog(LOG_CACHE, "cleaning triggered");
    cleaning_ = true;

    // One pass over the objects nobody holds, least recently used first.
    std::vector<CACHEMAP*> unheld;
    unheld.reserve(table_.size());
    for (const auto& [key, object] : table_)
        if (object->refs <= 0)
            unheld.push_back(object.get());
    // When every unheld object still has access 0, the pass cleans nothing and only raises the
    // hold-off.
    const bool any = std::any_of(unheld.begin(), unheld.end(), [](const CACHEMAP* o) { return o->access != 0; });
    if (!any) {
        cache_holdoff_raise(now + interval + 120, now + interval + 60);
        putlog(LOG_ERROR, "cache: no new objects to clean");
        cleaning_ = false;
        return;
    }
    for (const auto& store : stores_) {
        if (store->path.empty())
            continue;
        putlog(LOG_CACHE, "before cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, diskfull: %d",
               store->path.c_str(), store->objects, static_cast<unsigned long long>(store->bytes),
               percent(store->bytes, store->size), store->disk_full ? 1 : 0);
        // A full or oversize store aims below its current bytes: with margin 30'000'000 and bytes
        // 120'000'000 the target is 90'000'000, while a margin of 9'999'999 or less gives a fixed
        // 10'000'000. Otherwise the target is the size, which its bytes already meet, so the loop
        // below invalidates none of its objects.
        if (store->disk_full || store->bytes > store->size) {
            // Clamped at 0: a margin larger than what the store holds empties it, rather than
            // wrapping to a target no store reaches.
            if (store->margin > 9'999'999)
                store->clean_target = store->bytes > store->margin ? store->bytes - store->margin : 0;
            else
                store->clean_target = 10'000'000;
        } else {
            store->clean_target = store->size;
        }
    }
    putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %u, used: %u%%", memory_.mapped_objects(),
           static_cast<unsigned>(memory_.mapped_bytes()), percent(memory_.mapped_bytes(), memory_.size()));

    // Stable, so objects with equal access keep the table's walk order. Unheld objects are taken
    // oldest access first.
    std::stable_sort(unheld.begin(), unheld.end(),
                     [](const CACHEMAP* a, const CACHEMAP* b) { return a->access < b->access; });
    for (CACHEMAP* object : unheld) {
        // Discard-marked objects are only invalidated once they are over 60 seconds past
        // retrieval. Younger ones are skipped, and never unmapped or counted against a store.
        if ((object->flags & CACHE_DISCARD) != 0) {
            if (now - object->retrieved > 60) {
                // The cleaner takes a reference of its own, so that it invalidates as a holder
                // would, as invalidate expects of its callers.
                ++object->refs;
                invalidate_unlocked(object);
            }
            continue;
        }
        const bool disk = (object->flags & CACHE_DISK) != 0;
        FATAL_ASSERT(disk || (object->flags & CACHE_MEM) != 0);
        FATAL_ASSERT(!disk || object->store != nullptr);
        if (disk) {
            Store* store = object->store;
            // While the object's store is still above its target, each older object on it is
            // invalidated. The first one met with the store at or under target clears disk_full,
            // and it is only unmapped from memory, its file kept.
            if (store->bytes > store->clean_target) {
                ++object->refs;
                invalidate_unlocked(object);
                continue;
            }
            store->disk_full = false;
            if ((object->flags & CACHE_MEM) != 0 && memory_.mapped_bytes() > 0)
                memory_.unmap(object);
        } else if (memory_.mapped_bytes() > 0) {
            ++object->refs;
            invalidate_unlocked(object);
        }
    }

    putlog(LOG_CACHE, "after cleaning: memory: %d entries, bytes %u, used: %u%%", memory_.mapped_objects(),
           static_cast<unsigned>(memory_.mapped_bytes()), percent(memory_.mapped_bytes(), memory_.size()));
    // Still over the limit after a full pass: the hold-off runs past the next interval, pressure_
    // is 2, and the next pass waits that interval.
    if (memory_.over_limit()) {
        cache_holdoff_set(now + interval + 120);
        pressure_ = 2;
        last_clean_ = now;
        putlog(LOG_ERROR,
               "cache: memory cache: underdimensioned, please consider increasing memory cache size, new responses "
               "after %d seconds will be cached",
               static_cast<int>(cache_holdoff() - now));
    } else {
        pressure_ = 0;
    }
    for (const auto& store : stores_) {
        if (store->path.empty())
            continue;
        putlog(LOG_CACHE, "after cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, diskfull: %d",
               store->path.c_str(), store->objects, static_cast<unsigned long long>(store->bytes),
               percent(store->bytes, store->size), store->disk_full ? 1 : 0);
    }
    cleaning_ = false;
}

// Does nothing unless the object is on disk in a store. The file is queued for the unlink thread,
// the bytes are taken off without wrapping below 0, and CACHE_DISK is cleared so a second call
// changes nothing.
void CacheSection::disk_delete(CACHEMAP* object)
{
    Store* store = object->store;
    if (store == nullptr || (object->flags & CACHE_DISK) == 0)
        return;
    if (!store->path.empty())
        unlink_list_add(filename(*store, object->key));
    store->bytes -= std::min(store->bytes, object->size);
    if (store->objects > 0)
        --store->objects;
    object->flags &= ~CACHE_DISK;
}

// Wakes the unlink thread. Callers may hold mutex_, which is always taken before this list's
// mutex.
void CacheSection::unlink_list_add(std::string path)
{
    std::lock_guard lock(unlink_mutex_);
    unlink_list_.push_back(std::move(path));
    unlink_wake_.notify_one();
}

// Withdraws only the first queued copy of the path.
void CacheSection::unlink_list_zap(const std::string& path)
{
    std::lock_guard lock(unlink_mutex_);
    const auto it = std::find(unlink_list_.begin(), unlink_list_.end(), path);
    if (it != unlink_list_.end())
        unlink_list_.erase(it);
}

std::vector<std::string> CacheSection::unlink_list()
{
    std::lock_guard lock(unlink_mutex_);
    return {unlink_list_.begin(), unlink_list_.end()};
}

void CacheSection::unlink_thread()
{
    std::unique_lock lock(unlink_mutex_);
    for (;;) {
        unlink_wake_.wait(lock, [this] { return !unlink_list_.empty(); });
        const std::string path = std::move(unlink_list_.front());
        // The count includes this path, for the log line.
        const int count = static_cast<int>(unlink_list_.size());
        // Unlinked with the list's mutex held, so that a writer withdrawing the path waits until
        // the old file is gone before it creates the new one.
        const bool failed = ::unlink(path.c_str()) != 0;
        unlink_list_.pop_front();
        lock.unlock();
        // Sleeps without the list's mutex, pacing deletions at one per 10 ms while others queue or
        // withdraw paths.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (failed)
            putlog(LOG_DEBUG, "error: cache: failed to delete file (1 of %d) %s", count, path.c_str());
        lock.lock();
    }
}

int CacheSection::unlink_pending()
{
    std::lock_guard lock(unlink_mutex_);
    return unlink_all();
}

// Paths that fail to unlink are dropped with the rest, not retried.
int CacheSection::unlink_all()
{
    int deleted = 0;
    for (const std::string& path : unlink_list_)
        if (::unlink(path.c_str()) == 0)
            ++deleted;
    unlink_list_.clear();
    return deleted;
}

void CacheSection::force_clean()
{
    Lock lock(mutex_);
    // The iterator moves on before remove erases the current entry, which leaves the walk's other
    // positions valid.
    for (auto it = table_.begin(); it != table_.end();) {
        CACHEMAP* object = it->second.get();
        ++it;
        if (object->refs > 0)
            continue;
        putlog(LOG_DEBUG, "cache: flushed %s from memory", object->key.c_str());
        remove(object);
    }
}

void CacheSection::sweep_orphans(Store* store)
{
    namespace fs = std::filesystem;
    {
        // Files the table still names for this store, plus those already queued, so the unlink
        // thread stays their only deleter.
        std::unordered_set<std::string> named;
        for (const auto& [key, object] : table_)
            if (object->store == store && (object->flags & CACHE_DISK) != 0)
                named.insert(filename(*store, object->key));
        {
            std::lock_guard pending(unlink_mutex_);
            for (const std::string& path : unlink_list_)
                named.insert(path);
        }
        std::error_code error;
        // A directory error ends the walk without a report. Only regular files directly inside
        // two-hex-digit subdirectories are candidates.
        for (fs::directory_iterator dir(store->path, error), end; !error && dir != end; dir.increment(error)) {
            // Object files live in the two-hex-digit directories only.
            const std::string name = dir->path().filename().string();
            if (name.size() != 2 || !std::isxdigit(static_cast<unsigned char>(name[0])) ||
                !std::isxdigit(static_cast<unsigned char>(name[1])) || !dir->is_directory(error))
                continue;
            std::error_code inner;
            for (fs::directory_iterator file(dir->path(), inner), last; !inner && file != last; file.increment(inner)) {
                const std::string path = file->path().string();
                if (file->is_regular_file(inner) && named.count(path) == 0) {
                    putlog(LOG_DEBUG, "cache: orphaned file: %s", path.c_str());
                    ::unlink(path.c_str());
                }
            }
        }
    }
}

// Returns at once when the section does not exist yet.
void* unlink_thread(void*)
{
    if (cache_section != nullptr)
        cache_section->unlink_thread();
    return nullptr;
}
