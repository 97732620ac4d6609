// One cached object as the cache section keeps it: its key, the memory mapping of its stored
// bytes (the response header text as received, then the body), its store, flags and times. Apart
// from cache/cache.h so that the parts behind the section (cache/memstore) work an object without
// including the section's header.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "core/owners.h"

struct Store;

// Flag bits of CACHEMAP and of cache_open's flags argument.
enum : std::uint32_t {
    CACHE_WRITING = 0x1,
    CACHE_INVALID = 0x2,
    CACHE_EXPIRED = 0x4,
    CACHE_VALIDATE = 0x8,
    CACHE_PREFETCHED = 0x10,
    CACHE_VIOLATION = 0x20,
    CACHE_OFFLINE = 0x40,
    CACHE_DISK = 0x80,
    CACHE_MEM = 0x100,
    CACHE_CONDVAR = 0x200,
    CACHE_CLEAN = 0x400,
    CACHE_BUFFERWAIT = 0x800,
    CACHE_DISCARD = 0x1000,
    CACHE_FORCE = 0x2000,
};

// One cached object. Every field is guarded by the cache section's mutex; the bytes below
// `size` of the mapping are written once and may be read outside the mutex by a holder, as long
// as the mapping cannot move under it (see `pins`).
struct CACHEMAP {
    std::condition_variable condition;   // readers wait here while the object is written
    int fd = -1;                         // the object file while it is written
    std::string key;                     // the request's full URL
    char* mapping = nullptr;             // null when not mapped
    bool owned = false;                  // the mapping was made by the cache (a test may lend one)
    int refs = 0;                        // holders
    std::uint64_t size = 0;              // bytes stored: header text plus body
    std::uint64_t length = 0;            // bytes mapped
    std::uint64_t file_length = 0;       // bytes allocated to the object file
    std::uint32_t header_length = 0;     // the body starts here
    std::uint32_t flags = 0;
    HeaderPtr header;                    // the stored header parsed; null until parsed
    Store* store = nullptr;              // null for a memory-only object
    std::string md5 = "0";               // hex digest of the stored bytes, "0" when none
    int pins = 0;                        // holders reading the mapping outside the mutex
    std::time_t access = 0;              // last open or close by a reader, cache clock
    std::time_t retrieved = 0;           // fetched or last revalidated, cache clock
    std::time_t expires = 0;             // from Expires or max-age, 0 when none
    std::time_t lmexpires = 0;           // freshness end from Last-Modified, 0 when none
    std::time_t lastmod = 0;             // parsed Last-Modified, 0 when none
    int minage = 0, maxage = 0, validate = 0, lmfactor = 0;   // from the refresh rule
    // What the freshness check takes from the parsed header, read from it once: its dates and
    // directives stay as they are, only the clock they are held against moves.
    struct HeaderFacts {
        bool read = false;
        std::time_t expires = 0;               // Expires, 0 when none or unparsable
        bool expired = false;                  // an Expires that does not parse: stale at once
        std::time_t lastmod = 0;               // Last-Modified, 0 when none or unparsable
        std::optional<long long> max_age;      // the last max-age directive of Cache-Control
        bool forced = false;                   // must-revalidate, no-cache, no-store or private
        bool violation = false;                // no-cache, no-store or private
    } facts;                                   // cleared whenever `header` changes
};
