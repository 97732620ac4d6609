// The cache as one request meets it: the object the connection holds for its current request
// (CONNECTION_T::cache), with the few things the road does with it. It looks the request up,
// revalidates the copy it found, stores the answer while sending it and gives the object back
// when the request ends. The road calls this, never the section's object-level calls: what an
// object is and how the section keeps it stay behind it.
//
// A CacheUse is a view of the connection's own handle, made wherever it is wanted and as cheap
// as a reference: no lock, allocation or virtual call of its own. Every call that reads or
// changes the object takes the cache mutex inside the section, exactly once, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "core/connection.h"
#include "util/filebuf.h"

class CacheUse {
public:
    explicit CacheUse(CONNECTION_T& connection) noexcept : connection_(connection) {}

    // Whether the request holds an object: a copy found, or the answer being stored.
    explicit operator bool() const noexcept { return static_cast<bool>(connection_.cache); }
    // The held object's URL, for the log lines.
    const std::string& key() const noexcept { return connection_.cache->key; }

    // --- Looking up ---------------------------------------------------------------------------
    enum class Found {
        none,          // nothing usable: the request goes to the server
        refused,       // the stored copy was marked invalid by the rules: it is dropped, not served
        downloading,   // still buffered for another client: the progress page was sent
        hit,           // held now; revalidated first when CONN_VALIDATE was set
    };
    // Looks the request's URL up and decides on the flags the lookup found, not on the object's
    // word read later (another holder may change it once the mutex is let go). A hit that needs
    // revalidating sets CONN_VALIDATE and the request's If-Modified-Since.
    Found look_up(std::string_view url, bool offline);

    // --- Revalidating -------------------------------------------------------------------------
    // The stored answer's Last-Modified on the cache clock, 0 when none or unparsable.
    std::time_t last_modified() const { return cache_section->last_modified(object()); }
    // Records that the server confirmed the copy.
    void validated() const { cache_section->validated(object()); }
    // When the copy was fetched or last confirmed, on the cache clock. Read as the FTP answer's
    // age always was: after this request's own validated(), without the mutex.
    std::time_t retrieved() const noexcept { return object()->retrieved; }

    // --- Serving and storing ------------------------------------------------------------------
    // The stored header text as a hit sends it (without its Set-Cookie lines).
    std::string header_text() const { return cache_section->header_text(object()); }
    // The flags and the age of a hit, in one look.
    CacheSection::HitState hit_state() const { return cache_section->hit_state(object()); }
    // The body's length once writing has ended (hit_state said so): those bytes never change.
    std::uint64_t body_length() const noexcept { return object()->size - object()->header_length; }
    // The object's flags, read under the mutex.
    std::uint32_t flags() const { return cache_section->flag_get(object()); }
    void flag_set(std::uint32_t bits) const { cache_section->flag_set(object(), bits); }
    // Opens the URL's object for writing with header (the response header text, NUL ended) and
    // holds it, marking the connection CONN_CACHE; false when the cache takes nothing.
    bool store(std::string_view url, const char* header, std::uint32_t flags);
    // Appends a body stretch; -1 when the object refused it (it is then invalid).
    long add(const char* bytes, std::size_t length) const { return cache_section->add(object(), bytes, length); }
    // A copy of the body, once writing has ended.
    std::unique_ptr<Filebuf> read_filebuf() const { return cache_section->read_filebuf(object()); }
    // Sends the body to the side, following a writer still filling it; the bytes sent.
    long send(int side) const { return cache_section->send(object(), &connection_, side); }
    // The "downloading" progress page for the held object.
    void send_status() const { cache_section->send_status(&connection_, object()); }
    // Whether other holders wait for the object being stored, so that its transfer must go on
    // without the client. Only while the object is held and the cache is there.
    bool others_wait() const
    {
        return connection_.cache && cache_section != nullptr && cache_section->refcount(object()) > 1;
    }

    // --- Giving back --------------------------------------------------------------------------
    // Marks the object invalid and gives it back: what was stored of it may not be served.
    void invalidate() noexcept { connection_.cache.invalidate(); }
    // Gives the object back unfinished.
    void reset() noexcept { connection_.cache.reset(); }
    // After the request: finished when it was being stored, invalidated when the transfer failed,
    // so a fetch that ended short (cut by the server or by its download allowance) is never left
    // behind as if it were the whole object.
    void give_back();

private:
    CACHEMAP* object() const noexcept { return connection_.cache.get(); }

    CONNECTION_T& connection_;
};
