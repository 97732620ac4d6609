// The cache's memory store: the memory mappings of the objects' stored bytes, counted against the
// memory cache size, the free extra and the most mappings the process may hold.
#pragma once

#include <cstdint>
#include <mutex>

struct CACHEMAP;

// The mapped bytes and objects, the limits they are held to, and the mapping, growing and
// unmapping of one object's memory. It keeps no lock of its own: the cache section holds it, and
// every caller holds the section's mutex; the calls that wait for an object's readers to let go
// of its mapping wait on that mutex's lock, handed in.
class MemoryStore {
public:
    using Lock = std::unique_lock<std::mutex>;

    // The mapping limit starts at half the system's limit of mappings a process may hold: the
    // rest stays for the heap, the thread stacks and the libraries.
    MemoryStore();

    // The memory cache size and the free extra of a new configuration, in bytes.
    void sizes_set(std::uint64_t size, std::uint64_t extra) noexcept
    {
        size_ = size;
        extra_ = extra;
    }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t extra() const noexcept { return extra_; }
    // The mapped bytes above which memory counts as under pressure: the size less the free extra,
    // 0 when the extra takes it all.
    std::uint64_t limit() const noexcept { return size_ > extra_ ? size_ - extra_ : 0; }
    // The most objects mapped at once: a share of the system's mapping limit, so that many small
    // objects never make a mapping fail.
    void mapping_limit_set(int limit) noexcept { mapping_limit_ = limit; }

    std::uint64_t mapped_bytes() const noexcept { return mapped_bytes_; }
    int mapped_objects() const noexcept { return mapped_objects_; }
    // Whether one more object may be mapped.
    bool mapping_allowed() const noexcept { return mapped_objects_ < mapping_limit_; }
    bool over_size() const noexcept { return mapped_bytes_ > size_; }
    bool over_limit() const noexcept { return mapped_bytes_ > limit(); }

    // Stored bytes of a mapped object coming and going; never below none.
    void charge(std::uint64_t bytes) noexcept { mapped_bytes_ += bytes; }
    void release(std::uint64_t bytes) noexcept { mapped_bytes_ -= bytes < mapped_bytes_ ? bytes : mapped_bytes_; }
    // Logs a mapping call (mmap, mremap, madvise) the system refused in the named function, with
    // errno as the call left it, and then the counts and limits.
    void refused(const char* call, const char* function) const;

    // Bytes rounded up to the step mappings grow by.
    static std::uint64_t rounded(std::uint64_t bytes) noexcept;

    // Takes in the mapping of an object file read back from its store (length bytes, made by
    // mmap): the object counts as mapped, its stored size charged.
    void adopt(CACHEMAP* object, char* mapping, std::uint64_t length);
    // Makes the mapping of an object being written `length` bytes long: a new one (of its file,
    // or anonymous when it has none), or the one it has moved to its new length once no reader
    // pins it. False, logged, when the system refuses.
    bool reserve(Lock& lock, CACHEMAP* object, std::uint64_t length);
    // Copies the object's stored bytes into an anonymous mapping that replaces the mapping of its
    // file, once no reader pins it; false, with nothing changed, when none can be made.
    bool to_anonymous(Lock& lock, CACHEMAP* object);
    // Gives back what a finished object's mapping holds beyond its size; never moves it.
    static void shrink(CACHEMAP* object);
    // Unmaps an object in memory (CACHE_MEM) and releases its bytes; its parsed header goes too.
    void unmap(CACHEMAP* object);
    // One reader of the mapping outside the mutex done; the last wakes the waiting writer.
    static void unpin(CACHEMAP* object);

private:
    std::uint64_t size_ = 0;
    std::uint64_t extra_ = 0;
    std::uint64_t mapped_bytes_ = 0;
    int mapped_objects_ = 0;
    int mapping_limit_ = 0;
};
