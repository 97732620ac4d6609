/*
 * Turns the section's answers into the connection's handle, CONNECTION_T::cache. look_up opens and
 * checks the URL under one lock and decides only on the flags that lookup captured. The handle is
 * kept only for a hit, and store keeps it for an object opened for writing. give_back ends either
 * case, finishing or invalidating the object before letting the reference go.
 */
#include "cache/cacheuse.h"

#include <utility>

#include "util/log.h"

CacheUse::Found CacheUse::look_up(std::string_view url, bool offline)
{
    // Opened and, unless offline, checked for this request's freshness demands at once.
    auto [found, flags] = cache_section->lookup(&connection_, url, offline);
    if (!found)
        return Found::none;
    // A copy that the rules marked invalid is given back invalidated instead of being held, so the
    // request answers refused and is never served from it.
    if ((flags & CACHE_INVALID) != 0) {
        putlog(LOG_ALWAYS, "Please re-check rules in the Caching Section");
        found.invalidate();
        return Found::refused;
    }
    if ((flags & CACHE_BUFFERWAIT) != 0) {
        // Given back when this returns: the request ends with the page.
        cache_section->send_status(&connection_, found.get());
        return Found::downloading;
    }
    connection_.cache = std::move(found);
    putlog(LOG_CACHE, "hit: %s", key().c_str());
    if (!offline && (flags & CACHE_VALIDATE) != 0) {
        connection_.flags |= CONN_VALIDATE;
        conditional_header(connection_.request.get(), object());
    }
    return Found::hit;
}

bool CacheUse::store(std::string_view url, const char* header, std::uint32_t flags)
{
    CacheRef opened = cache_section->open(&connection_, url, header, flags);
    if (!opened)
        return false;
    connection_.flags |= CONN_CACHE;
    connection_.cache = std::move(opened);
    return true;
}

void CacheUse::give_back()
{
    if (!connection_.cache)
        return;
    // A failed transfer takes precedence over CONN_CACHE, so an object stored short is
    // invalidated, never finished.
    if ((connection_.flags & CONN_TRANSFER_FAILED) != 0) {
        connection_.cache.invalidate();
    } else if ((connection_.flags & CONN_CACHE) != 0) {
        cache_section->flag_unset(object(), CACHE_BUFFERWAIT);
        connection_.cache.finish();
    }
    connection_.cache.reset();
}
