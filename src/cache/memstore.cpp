/*
 * Keeps the memory mappings that hold cached objects' bytes, and the counts they are weighed
 * against. reserve creates or grows an object's mapping, to_anonymous swaps a file mapping for
 * private memory, shrink trims slack after writing, and unmap gives it all back. mapped_objects_
 * follows these calls, while mapped_bytes_ moves only through charge and release, which adopt and
 * unmap call. Calls that move or replace a mapping first wait on the object's condition until pins
 * is 0, and unpin is what wakes them.
 */
#include "cache/memstore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/mman.h>

#include "cache/cachemap.h"
#include "core/performance.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Mappings grow in these steps: rounded(1) is 65536 and rounded(65537) is 131072.
constexpr std::uint64_t MAPPING_STEP = 65536;

int system_mapping_limit()
{
    std::ifstream in("/proc/sys/vm/max_map_count");
    long limit = 0;
    // A missing or unreadable file, or a value of 0 or less, falls back to 65530, which gives a
    // limit of 32765.
    if (!(in >> limit) || limit <= 0)
        limit = 65530;
    return static_cast<int>(limit / 2);
}

} // namespace

MemoryStore::MemoryStore() : mapping_limit_(system_mapping_limit()) {}

void MemoryStore::refused(const char* call, const char* function) const
{
    // errno is saved first because the putlog calls may change it.
    const int error = errno;
    putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, cache: unable to create memory map", call, error, std::strerror(error),
           function);
    putlog(LOG_ERROR, "cache: memory: %d objects, %llu bytes, Memory cache size: %llu bytes, Memory free extra: %llu bytes",
           mapped_objects_, static_cast<unsigned long long>(mapped_bytes_), static_cast<unsigned long long>(size_),
           static_cast<unsigned long long>(extra_));
}

std::uint64_t MemoryStore::rounded(std::uint64_t bytes) noexcept
{
    return (bytes + MAPPING_STEP - 1) / MAPPING_STEP * MAPPING_STEP;
}

void MemoryStore::adopt(CACHEMAP* object, char* mapping, std::uint64_t length)
{
    object->mapping = mapping;
    object->owned = true;
    object->length = length;
    object->flags |= CACHE_MEM;
    charge(object->size);
    ++mapped_objects_;
    performance_log->set_cache_mmaps_created(1);
}

bool MemoryStore::reserve(Lock& lock, CACHEMAP* object, std::uint64_t length)
{
    if (object->mapping == nullptr) {
        const int prot = PROT_READ | PROT_WRITE;
        // With a descriptor the mapping is shared with the file, so writes reach it; without one
        // it is private anonymous memory with no swap reserved.
        void* mapped = object->fd >= 0 ? mmap(nullptr, length, prot, MAP_SHARED, object->fd, 0)
                                       : mmap(nullptr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) {
            refused("mmap", __func__);
            return false;
        }
        // Unlike adopt, this charges no bytes.
        object->mapping = static_cast<char*>(mapped);
        object->owned = true;
        object->length = length;
        object->flags |= CACHE_MEM;
        ++mapped_objects_;
        performance_log->set_cache_mmaps_created(1);
        return true;
    }
    // Growing may move the mapping, so it waits, with the caller's lock released, until no reader
    // pins the old address.
    object->condition.wait(lock, [object] { return object->pins == 0; });
    void* moved = mremap(object->mapping, object->length, length, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
        refused("p_mremap", __func__);
        return false;
    }
    object->mapping = static_cast<char*>(moved);
    object->length = length;
    return true;
}

bool MemoryStore::to_anonymous(Lock& lock, CACHEMAP* object)
{
    // At least one step, so an empty object still gets a valid mapping; e.g. size 70000 maps
    // 131072 bytes.
    const std::uint64_t length = std::max<std::uint64_t>(rounded(object->size), MAPPING_STEP);
    // Mapping before the wait means a refusal returns with the object untouched.
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        return false;
    object->condition.wait(lock, [object] { return object->pins == 0; });
    if (object->mapping != nullptr) {
        std::memcpy(mapped, object->mapping, object->size);
        // A lent mapping stays its lender's to give back, as in unmap.
        if (object->owned)
            munmap(object->mapping, object->length);
    }
    object->mapping = static_cast<char*>(mapped);
    object->owned = true;   // also when the file was never mapped: unmap gives the copy back
    object->length = length;
    // An object that was not in memory now counts as one more mapped object; its bytes are not
    // charged here.
    if ((object->flags & CACHE_MEM) == 0) {
        object->flags |= CACHE_MEM;
        ++mapped_objects_;
    }
    return true;
}

void MemoryStore::shrink(CACHEMAP* object)
{
    if (object->mapping == nullptr || object->length <= object->size || object->size == 0)
        return;
    // Shrinking never moves a mapping, so readers still copying out of it are safe.
    void* moved = mremap(object->mapping, object->length, object->size, 0);
    // On failure the longer length stays recorded, so unmap still frees the whole mapping.
    if (moved != MAP_FAILED)
        object->length = object->size;
}

void MemoryStore::unmap(CACHEMAP* object)
{
    FATAL_ASSERT((object->flags & CACHE_MEM) != 0);
    object->flags &= ~CACHE_CONDVAR;
    object->header.reset();
    object->facts = {};
    if (object->mapping != nullptr && object->owned) {
        // A mapping that is not owned is left to its lender; only the bookkeeping below is reset.
        madvise(object->mapping, object->length, MADV_DONTNEED);
        munmap(object->mapping, object->length);
    }
    release(object->size);
    // The count is kept from going below 0.
    if (mapped_objects_ > 0)
        --mapped_objects_;
    object->flags &= ~CACHE_MEM;
    object->mapping = nullptr;
    object->length = 0;
    performance_log->set_cache_mmaps_deleted(1);
}

void MemoryStore::unpin(CACHEMAP* object)
{
    // The callers hold the section's mutex here, so a writer waiting in reserve or to_anonymous
    // cannot miss this wake-up.
    if (--object->pins == 0)
        object->condition.notify_all();
}
