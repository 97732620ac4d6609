#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>
#include <ctime>
#include <functional>
#include <map>
#include <atomic>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "cache/cacheuse.h"
#include "cache/store.h"
#include "core/options.h"
#include "core/threads.h"
#include "counting_cache.h"
#include "core/connection.h"
#include "http/header.h"
#include "policy_fixture.h"
#include "util/helpers.h"
#include "util/log.h"

namespace {

class CacheHandle : public testing::Test {
protected:
    static void SetUpTestSuite() { shipped_definitions_set(); }

    CacheHandle()
    {
        a.key = "a";
        b.key = "b";
    }

    CountingCache cache;
    CACHEMAP a;
    CACHEMAP b;
};

TEST_F(CacheHandle, GivesItsReferenceBackExactlyOnceOnEveryPath)
{
    struct Case {
        const char* path;
        std::function<void(CacheRef&, CacheRef&)> act;   // on a handle of a, and one of b
        std::vector<std::string> given_back;              // once both handles are gone
    };
    const Case cases[] = {
        {"dropped", [](CacheRef&, CacheRef&) {}, {"close b", "close a"}},
        {"reset twice", [](CacheRef& x, CacheRef&) { x.reset(); x.reset(); }, {"close a", "close b"}},
        {"finished", [](CacheRef& x, CacheRef&) { x.finish(); x.finish(); }, {"finish a", "close b"}},
        {"invalidated", [](CacheRef& x, CacheRef&) { x.invalidate(); x.reset(); }, {"invalidate a", "close b"}},
        {"invalidated, then finished", [](CacheRef& x, CacheRef&) { x.invalidate(); x.finish(); },
         {"invalidate a", "close b"}},
        {"moved from", [](CacheRef& x, CacheRef&) { CacheRef taken(std::move(x)); }, {"close a", "close b"}},
        {"assigned over", [](CacheRef& x, CacheRef& y) { y = std::move(x); }, {"close b", "close a"}},
        {"assigned an empty one", [](CacheRef& x, CacheRef&) { x = CacheRef(); }, {"close a", "close b"}},
        {"released", [](CacheRef& x, CacheRef&) { x.release(); }, {"close b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        cache.given_back.clear();
        {
            CacheRef x(&cache, &a);
            CacheRef y(&cache, &b);
            c.act(x, y);
        }
        EXPECT_EQ(cache.given_back, c.given_back);
    }
}

TEST_F(CacheHandle, AHandleMovedFromOrGivenBackHoldsNothing)
{
    CacheRef x(&cache, &a);
    EXPECT_EQ(x.get(), &a);
    CacheRef y(std::move(x));
    EXPECT_FALSE(x);
    EXPECT_EQ(y->key, "a");
    y.invalidate();
    EXPECT_FALSE(y);
    EXPECT_EQ(y.get(), nullptr);

    // A lookup that finds nothing gives nothing back.
    { CacheRef none(&cache, nullptr); }
    EXPECT_EQ(cache.given_back, std::vector<std::string>{"invalidate a"});
}

// The connection holds the object of its request; a record freed in the middle of a request
// still gives it back.
TEST_F(CacheHandle, TheConnectionGivesBackWhatItHolds)
{
    ConnectionPtr connection = connection_new("10.0.0.1");
    connection->cache = CacheRef(&cache, &a);
    EXPECT_EQ(connection->cache.get(), &a);
    connection.reset();
    EXPECT_EQ(cache.given_back, std::vector<std::string>{"close a"});
}

// After its request the connection gives its object back by how the request ended: what a
// failed transfer stored is never served, a stored answer is completed and opened to its waiting
// readers, a copy that was only read is let go. Each exactly once.
TEST_F(CacheHandle, TheRequestGivesItsObjectBackByHowItEnded)
{
    struct Case {
        const char* ending;
        std::uint32_t connection_flags;
        const char* given_back;
        bool still_waiting;   // CACHE_BUFFERWAIT left on the object
    };
    const Case cases[] = {
        {"a copy served", 0, "close a", true},
        {"an answer stored", CONN_CACHE, "finish a", false},
        {"a transfer failed", CONN_TRANSFER_FAILED, "invalidate a", true},
        {"a stored answer cut short", CONN_CACHE | CONN_TRANSFER_FAILED, "invalidate a", true},
    };
    struct Restore {
        CacheSection* saved;
        ~Restore() { cache_section = saved; }
    } restore{std::exchange(cache_section, &cache)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        cache.given_back.clear();
        a.flags = CACHE_WRITING | CACHE_BUFFERWAIT;
        ConnectionPtr connection = connection_new("10.0.0.1");
        connection->flags |= c.connection_flags;
        connection->cache = CacheRef(&cache, &a);
        CacheUse(*connection).give_back();
        EXPECT_FALSE(connection->cache);
        EXPECT_EQ((a.flags & CACHE_BUFFERWAIT) != 0, c.still_waiting);
        connection.reset();
        EXPECT_EQ(cache.given_back, std::vector<std::string>{c.given_back});
    }
}

} // namespace

TEST(ConditionalHeader, WritesTheRetrievalTime)
{
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    HeaderPtr h = http_header_parse_request("GET http://srv/ HTTP/1.1\r\nIf-Modified-Since: old\r\n\r\n");
    ASSERT_NE(h, nullptr);
    CACHEMAP object;
    object.retrieved = 784111777;
    conditional_header(h.get(), &object);
    EXPECT_EQ(h->if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

namespace {

namespace fs = std::filesystem;

std::time_t fake_now = 1'700'000'000;
std::time_t fake_clock()
{
    return fake_now;
}

const std::string HEADER_TEXT = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

std::string bytes_of(std::size_t n, unsigned seed)
{
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        text[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return text;
}

std::string body_of(CacheSection& cache, CACHEMAP* object)
{
    const std::unique_ptr<Filebuf> body = cache.read_filebuf(object);
    return std::string(body->view());
}

// A cache section with a store in a temporary directory, on a clock the test moves.
class CacheStore : public testing::Test {
protected:
    static void SetUpTestSuite() { shipped_definitions_set(); }

    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("cache_test." + std::to_string(getpid()) + "." +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fake_now = 1'700'000'000;
        cache = make();
    }
    void TearDown() override
    {
        cache.reset();
        fs::remove_all(dir);
    }

    std::unique_ptr<CacheSection> make(const std::string& maxsize = "1M", int md5 = 0,
                                       const std::string& threshold = "0")
    {
        return make_with({.maxsize = maxsize, .md5 = md5, .threshold = threshold});
    }

    struct Setup {
        std::string maxsize = "1M";
        int md5 = 0;
        std::string threshold = "0";
        std::string memorysize = "64M", memoryextra = "4M";
        std::string store_size = "1G", margin = "0";
        bool with_store = true;
        std::string refresh{};   // refresh items
        bool violations = false;
    };

    std::unique_ptr<CacheSection> make_with(const Setup& setup)
    {
        auto made = std::make_unique<CacheSection>();
        made->clock_set(fake_clock);
        const std::string store = setup.with_store
                                      ? "<store><enabled>true</enabled><comment/><profiles/><path>" + dir.string() +
                                            "</path><size>" + setup.store_size + "</size><margin>" + setup.margin +
                                            "</margin><md5>" + std::to_string(setup.md5) + "</md5></store>"
                                      : "";
        section_load(*made, std::string("<cache><enabled>true</enabled><violations>") +
                                (setup.violations ? "true" : "false") + "</violations>"
                            "<memorysize>" + setup.memorysize + "</memorysize><memoryextra>" + setup.memoryextra +
                            "</memoryextra><minsize>0</minsize>"
                            "<maxsize>" + setup.maxsize + "</maxsize><prefetchwindow>60</prefetchwindow><icpport>0</icpport>"
                            "<icptimeout>1000</icptimeout><storeselect>0</storeselect>"
                            "<journalthreshold>" + setup.threshold + "</journalthreshold><cleaninterval>30</cleaninterval>" +
                            store + setup.refresh + "</cache>");
        return made;
    }

    // Creates key with the header text and body, appended in blocks, and finishes it.
    void store(const std::string& key, const std::string& body, std::size_t block = 10000,
               const std::string& header = HEADER_TEXT)
    {
        CACHEMAP* object = cache->cache_open(connection.get(), key, header.c_str(), CACHE_WRITING);
        ASSERT_NE(object, nullptr);
        for (std::size_t at = 0; at < body.size(); at += block)
            ASSERT_GT(cache->add(object, body.data() + at, std::min(block, body.size() - at)), 0);
        cache->cache_close(object, true);
    }

    fs::path dir;
    ConnectionPtr connection = connection_new("10.0.0.1");
    std::unique_ptr<CacheSection> cache;
};

TEST_F(CacheStore, AStoredObjectIsServedWholeAndSurvivesARestart)
{
    const std::string key = "http://a.example/big";
    const std::string body = bytes_of(300000, 7);   // several growth steps of the mapping
    store(key, body, 4099);

    CACHEMAP* hit = cache->cache_open(nullptr, key, nullptr, 0);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(cache->header_text(hit), HEADER_TEXT);
    EXPECT_EQ(body_of(*cache, hit), body);
    EXPECT_EQ(hit->retrieved, fake_now);
    cache->cache_close(hit, false);

    // The file holds exactly the stored bytes, where the key's digest names it.
    const std::string path = CacheSection::filename(*cache->stores().front(), key);
    EXPECT_EQ(path.substr(0, dir.string().size() + 1), dir.string() + "/");
    EXPECT_EQ(fs::file_size(path), HEADER_TEXT.size() + body.size());

    cache->graceful_exit();
    cache.reset();
    fake_now += 100;
    cache = make();
    hit = cache->cache_open(nullptr, key, nullptr, 0);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(body_of(*cache, hit), body);
    EXPECT_EQ(cache->header_text(hit), HEADER_TEXT);
    cache->cache_close(hit, false);
}

TEST_F(CacheStore, AnObjectCutByACrashIsDeletedOnTheNextStart)
{
    store("http://a.example/whole", "whole body");
    CACHEMAP* cut = cache->cache_open(connection.get(), "http://a.example/cut", HEADER_TEXT.c_str(), CACHE_WRITING);
    ASSERT_NE(cut, nullptr);
    ASSERT_GT(cache->add(cut, "partial", 7), 0);
    const std::string cut_path = CacheSection::filename(*cache->stores().front(), "http://a.example/cut");
    ASSERT_TRUE(fs::exists(cut_path));

    // A second section over the same store reads the journal as a restart would, while the
    // first never finished its writer.
    auto restarted = make();
    // Its file waits for the unlink thread.
    EXPECT_EQ(restarted->unlink_list(), std::vector<std::string>{cut_path});
    EXPECT_EQ(restarted->unlink_pending(), 1);
    EXPECT_FALSE(fs::exists(cut_path));
    EXPECT_EQ(restarted->exists("http://a.example/cut"), 0);
    CACHEMAP* whole = restarted->cache_open(nullptr, "http://a.example/whole", nullptr, 0);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(body_of(*restarted, whole), "whole body");
    restarted->cache_close(whole, false);
    cache->cache_close(cut, false);
}

TEST_F(CacheStore, AChangedObjectFileFailsTheDigestAndIsDropped)
{
    cache = make("1M", 1);
    const std::string key = "http://a.example/verified";
    store(key, "verified body");
    const std::string path = CacheSection::filename(*cache->stores().front(), key);
    cache->graceful_exit();
    cache.reset();
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-1, std::ios::end);
        file.put('X');
    }
    cache = make("1M", 1);
    EXPECT_EQ(cache->cache_open(nullptr, key, nullptr, 0), nullptr);
    EXPECT_EQ(cache->exists(key), 0);
}

TEST_F(CacheStore, SizeLimitsRefuseObjectsAndLaterAppends)
{
    cache = make("100K");
    // A declared length over the maximum is never stored.
    const std::string declared = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n";
    EXPECT_EQ(cache->cache_open(connection.get(), "http://a.example/declared", declared.c_str(), CACHE_WRITING),
              nullptr);

    // One without a declared length fails at the append that passes it, and every later one.
    CACHEMAP* object = cache->cache_open(connection.get(), "http://a.example/grows", HEADER_TEXT.c_str(), CACHE_WRITING);
    ASSERT_NE(object, nullptr);
    const std::string block = bytes_of(60000, 1);
    EXPECT_EQ(cache->add(object, block.data(), block.size()), 60000);
    EXPECT_EQ(cache->add(object, block.data(), block.size()), -1);
    EXPECT_NE(cache->flag_get(object) & CACHE_INVALID, 0u);
    EXPECT_EQ(cache->add(object, "x", 1), -1);
    cache->cache_close(object, true);
    EXPECT_EQ(cache->exists("http://a.example/grows"), 0);
    EXPECT_EQ(cache->mapped_objects(), 0);
    EXPECT_EQ(cache->mapped_bytes(), 0u);
}

TEST_F(CacheStore, AReaderFollowsTheWriterAndIsWokenWhenItFails)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "writer fails" : "writer finishes");
        const std::string key = std::string("http://a.example/follow") + (fails ? "-fails" : "");
        CACHEMAP* writer = cache->cache_open(connection.get(), key, HEADER_TEXT.c_str(), CACHE_WRITING);
        ASSERT_NE(writer, nullptr);
        CACHEMAP* reader = cache->cache_open(nullptr, key, nullptr, 0);
        ASSERT_EQ(reader, writer);
        std::string read;
        std::thread follower([&] { read = body_of(*cache, reader); });
        const std::string body = bytes_of(150000, 3);
        ASSERT_EQ(cache->add(writer, body.data(), 70000), 70000);
        if (fails) {
            cache->invalidate(writer);
        } else {
            ASSERT_EQ(cache->add(writer, body.data() + 70000, 80000), 80000);
            cache->cache_close(writer, true);
        }
        follower.join();
        if (!fails) {
            EXPECT_EQ(read, body);
        }
        cache->cache_close(reader, false);
        EXPECT_EQ(cache->exists(key), fails ? 0 : 1);
    }
}

TEST_F(CacheStore, HoldersDecideWhatAnOpenGives)
{
    const std::string key = "http://a.example/held";
    store(key, "body");
    CACHEMAP* held = cache->cache_open(nullptr, key, nullptr, 0);
    ASSERT_NE(held, nullptr);
    // Not created again while someone holds it.
    EXPECT_EQ(cache->cache_open(connection.get(), key, HEADER_TEXT.c_str(), CACHE_WRITING), nullptr);
    // The only holder asking for the count marks it invalid: it goes with that holder.
    EXPECT_EQ(cache->refcount(held), 1);
    EXPECT_EQ(cache->cache_open(nullptr, key, nullptr, 0), nullptr);
    cache->cache_close(held, false);
    EXPECT_EQ(cache->exists(key), 0);
    // A fresh request creates it anew.
    store(key, "new body");
    CACHEMAP* again = cache->cache_open(nullptr, key, nullptr, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(body_of(*cache, again), "new body");
    cache->cache_close(again, false);
}

TEST_F(CacheStore, KeysAJournalLineCannotHoldAreNotStored)
{
    const std::string cases[] = {
        std::string("http://a.example/tab\there"),
        std::string("http://a.example/newline\nhere"),
        "http://a.example/" + std::string(JOURNAL_LINE_MAX, 'x'),
    };
    for (const std::string& key : cases) {
        SCOPED_TRACE(key.substr(0, 40));
        EXPECT_EQ(cache->cache_open(connection.get(), key, HEADER_TEXT.c_str(), CACHE_WRITING), nullptr);
    }
}

TEST_F(CacheStore, ADiscardObjectIsDroppedOnceAMinuteOld)
{
    const std::string key = "http://a.example/scan";
    CACHEMAP* object = cache->cache_open(connection.get(), key, HEADER_TEXT.c_str(),
                                         CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
    ASSERT_NE(object, nullptr);
    ASSERT_GT(cache->add(object, "body", 4), 0);
    cache->cache_close(object, true);
    fake_now += 30;
    CACHEMAP* young = cache->cache_open(nullptr, key, nullptr, 0);
    ASSERT_NE(young, nullptr);
    cache->cache_close(young, false);
    fake_now += 31;   // 61 s after retrieval
    EXPECT_EQ(cache->cache_open(nullptr, key, nullptr, 0), nullptr);
    EXPECT_EQ(cache->exists(key), 0);
}

TEST_F(CacheStore, AJournalAtItsThresholdIsRewrittenWithOneLinePerObject)
{
    cache = make("1M", 0, "4");
    const auto lines = [this] {
        std::ifstream in(dir / "journal");
        std::vector<std::string> read;
        for (std::string line; std::getline(in, line);)
            read.push_back(line);
        return read;
    };
    store("http://a.example/1", "one");
    store("http://a.example/2", "two");
    EXPECT_EQ(lines().size(), 4u);      // created and finished, each
    store("http://a.example/3", "three");
    // At most one rewrite in 30 s: the one of the start-up was just now.
    EXPECT_EQ(lines().size(), 6u);
    fake_now += 31;
    CACHEMAP* object = cache->cache_open(nullptr, "http://a.example/1", nullptr, 0);
    ASSERT_NE(object, nullptr);
    cache->cache_close(object, false);
    // The open found the threshold passed: one line per object, then the reader's close.
    const std::vector<std::string> rewritten = lines();
    ASSERT_EQ(rewritten.size(), 4u);
    std::set<std::string> keys;
    for (const std::string& line : rewritten) {
        const auto parsed = journal_line_parse(line);
        ASSERT_TRUE(parsed.has_value()) << line;
        EXPECT_EQ(parsed->flags & 0x1083u, CACHE_DISK) << line;
        keys.emplace(parsed->key);
    }
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(journal_line_parse(rewritten.back())->key, "http://a.example/1");
    EXPECT_FALSE(fs::exists(dir / "journal.new"));
    // Appending goes on in the new journal.
    store("http://a.example/4", "four");
    EXPECT_EQ(lines().size(), 6u);
}

TEST(JournalLine, ParsesColumns)
{
    using namespace std::literals;
    struct Case { std::string line; bool kept; std::string key; std::uint64_t size; bool refresh; std::string md5; };
    const Case cases[] = {
        {"128\thttp://a/\t5000000000\t10\t20\t1\t2\t3\t4\t0123456789abcdef0123456789abcdef", true, "http://a/",
         5000000000u, true, "0123456789abcdef0123456789abcdef"},
        {"128\thttp://a/\t5\t10\t20\t1\t2\t3\t4", true, "http://a/", 5, true, ""},
        {"128\thttp://a/\t5\t10\t20", true, "http://a/", 5, false, ""},
        {"128\t\thttp://a/\t\t5\t10\t20", true, "http://a/", 5, false, ""},   // runs of tabs are one
        {"128\thttp://a/\tx\t10\t20", true, "http://a/", 0, false, ""},       // no number reads as 0
        {"128\thttp://a/\t5\t10", false, "", 0, false, ""},
        {"128\thttp://a/" + std::string(JOURNAL_LINE_MAX, 'x') + "\t5\t10\t20", false, "", 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        const auto got = journal_line_parse(c.line);
        ASSERT_EQ(got.has_value(), c.kept);
        if (!got)
            continue;
        EXPECT_EQ(got->flags, 128u);
        EXPECT_EQ(got->key, c.key);
        EXPECT_EQ(got->size, c.size);
        EXPECT_EQ(got->retrieved, 10);
        EXPECT_EQ(got->access, 20);
        EXPECT_EQ(got->refresh, c.refresh);
        EXPECT_EQ(got->md5, c.md5);
    }
}

TEST(CacheFlags, NamesTheSetBits)
{
    EXPECT_EQ(CacheSection::flag_string(0), "");
    EXPECT_EQ(CacheSection::flag_string(CACHE_CONDVAR), "");
    EXPECT_EQ(CacheSection::flag_string(CACHE_WRITING | CACHE_CONDVAR | CACHE_DISK), "CACHE_WRITING, CACHE_DISK");
}

} // namespace

namespace {

std::string http_date(std::time_t when)
{
    std::tm broken{};
    gmtime_r(&when, &broken);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &broken));
}

std::string refresh_item(unsigned minage, unsigned maxage, unsigned validate, unsigned lmfactor, bool cache = true,
                         const std::string& profiles = "")
{
    return "<refresh><enabled>true</enabled><comment/><profiles>" + profiles + "</profiles><cache>" +
           (cache ? "true" : "false") + "</cache><minage>" + std::to_string(minage) + "</minage><maxage>" +
           std::to_string(maxage) + "</maxage><validate>" + std::to_string(validate) + "</validate><lmfactor>" +
           std::to_string(lmfactor) + "</lmfactor></refresh>";
}

// The hold-off is process-wide: each test that moves it puts it back.
class HoldoffSaved {
public:
    HoldoffSaved() : saved_(cache_holdoff()) {}
    ~HoldoffSaved() { cache_holdoff_set(saved_); }

private:
    std::time_t saved_;
};

} // namespace

TEST_F(CacheStore, FreshnessFollowsTheStoredHeadersBoundedByTheRefreshRule)
{
    struct Case {
        const char* what;
        std::string lines;        // response header lines, relative to the retrieval time R
        std::string rule;
        std::time_t later;        // seconds after R when the object is opened
        bool expired;
    };
    const std::time_t r = 1'700'000'000;
    const std::string day = refresh_item(0, 86400, 3600, 10);
    const Case cases[] = {
        {"no expiry information", "", day, 0, true},
        {"max-age after a blank", "Cache-Control: public, max-age=600\r\n", day, 599, false},
        {"max-age run out", "Cache-Control: public, max-age=600\r\n", day, 601, true},
        {"max-age overrides Expires", "Expires: " + http_date(r + 10) + "\r\nCache-Control: max-age=600\r\n", day, 300, false},
        {"Expires ahead", "Expires: " + http_date(r + 100) + "\r\n", day, 50, false},
        {"Expires passed", "Expires: " + http_date(r + 100) + "\r\n", day, 150, true},
        {"lm-factor share of the age", "Last-Modified: " + http_date(r - 10000) + "\r\n", day, 900, false},
        {"lm-factor share run out", "Last-Modified: " + http_date(r - 10000) + "\r\n", day, 1100, true},
        {"validate age caps lm-factor", "Last-Modified: " + http_date(r - 100000) + "\r\n", day, 4000, true},
        {"maximum age caps max-age", "Cache-Control: max-age=999999\r\n", day, 90000, true},
        {"modified within the minimum age", "Last-Modified: " + http_date(r - 100) + "\r\n",
         refresh_item(600, 86400, 3600, 100), 10, true},
        {"must-revalidate", "Cache-Control: max-age=600, must-revalidate\r\n", day, 0, true},
        {"directive names ignore case", "Cache-Control: MAX-AGE=600\r\n", day, 10, false},
        {"no rule: stale once the clock moves", "Cache-Control: max-age=600\r\n", "", 1, true},
        {"an unparsable Expires is no expiry", "Expires: soon\r\n", day, 0, true},
        // An Expires that does not parse has expired: the lm-factor gives no lifetime then.
        {"Expires 0", "Expires: 0\r\nLast-Modified: " + http_date(r - 10000) + "\r\n", day, 10, true},
        {"Expires -1", "Expires: -1\r\nLast-Modified: " + http_date(r - 10000) + "\r\n", day, 10, true},
        {"Expires in another date form",
         "Expires: Sunday, 06-Nov-50 08:49:37 GMT\r\nLast-Modified: " + http_date(r - 10000) + "\r\n", day, 10, true},
        {"max-age overrides an unparsable Expires", "Expires: 0\r\nCache-Control: max-age=600\r\n", day, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_now = r;
        cache.reset();
        fs::remove_all(dir);
        fs::create_directories(dir);
        cache = make_with({.refresh = c.rule});
        const std::string header = "HTTP/1.1 200 OK\r\n" + c.lines + "\r\n";
        store("http://a.example/x", "body", 10000, header);
        // A first hit at once reads the header; the later one still goes by the clock.
        CACHEMAP* first = cache->cache_open(nullptr, "http://a.example/x", nullptr, 0);
        ASSERT_NE(first, nullptr);
        cache->cache_close(first, false);
        fake_now = r + c.later;
        CACHEMAP* hit = cache->cache_open(nullptr, "http://a.example/x", nullptr, 0);
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ((hit->flags & CACHE_EXPIRED) != 0, c.expired);
        EXPECT_EQ(cache->stale(hit), c.expired ? 1 : 0);
        cache->cache_close(hit, false);
    }
}

// A copy kept against its caching headers (stored while violations were allowed, or by an
// older version) may be one client's own: with violations off nobody gets it, offline included.
TEST_F(CacheStore, AViolationIsServedOnlyWhileViolationsAreAllowed)
{
    for (const char* cache_control : {"no-store, max-age=600", "no-cache, max-age=600", "private, max-age=600",
                                      "max-age=600, private=\"Set-Cookie\"", "max-age=600, no-cache=\"Set-Cookie\""}) {
        SCOPED_TRACE(cache_control);
        const std::string header = std::string("HTTP/1.1 200 OK\r\nCache-Control: ") + cache_control + "\r\n\r\n";
        cache = make_with({.refresh = refresh_item(0, 86400, 3600, 10)});
        store("http://a.example/x", "body", 10000, header);
        EXPECT_FALSE(cache->violations_allowed());
        EXPECT_EQ(cache->cache_open(nullptr, "http://a.example/x", nullptr, 0), nullptr);
        EXPECT_EQ(cache->cache_open(nullptr, "http://a.example/x", nullptr, CACHE_OFFLINE), nullptr);
        cache.reset();

        // The same store, read again with violations allowed.
        cache = make_with({.refresh = refresh_item(0, 86400, 3600, 10), .violations = true});
        ASSERT_TRUE(cache->violations_allowed());
        CACHEMAP* allowed = cache->cache_open(nullptr, "http://a.example/x", nullptr, 0);
        ASSERT_NE(allowed, nullptr);
        EXPECT_EQ(allowed->flags & (CACHE_EXPIRED | CACHE_VIOLATION), CACHE_EXPIRED | CACHE_VIOLATION);
        cache->cache_close(allowed, false);
        cache.reset();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
}

TEST_F(CacheStore, ARuleThatDoesNotCacheKeepsResponsesOutUnlessForced)
{
    cache = make_with({.refresh = refresh_item(0, 86400, 3600, 10, false)});
    EXPECT_EQ(cache->cache_open(connection.get(), "http://a.example/x", HEADER_TEXT.c_str(), CACHE_WRITING), nullptr);
    EXPECT_EQ(cache->exists("http://a.example/x"), 0);
    CACHEMAP* forced =
        cache->cache_open(connection.get(), "http://a.example/x", HEADER_TEXT.c_str(), CACHE_WRITING | CACHE_FORCE);
    ASSERT_NE(forced, nullptr);
    EXPECT_EQ(forced->maxage, 86400);
    cache->cache_close(forced, true);
}

TEST_F(CacheStore, TheClientsCacheControlDecidesOnRevalidation)
{
    struct Case {
        const char* cache_control;   // null: none
        std::time_t later;           // seconds after retrieval; the object is fresh for 600
        bool validate;
    };
    const Case cases[] = {
        {nullptr, 10, false},
        {nullptr, 1200, true},
        {"no-cache", 10, true},
        {"no-store", 10, true},
        {"max-age=5", 10, true},
        {"max-age=50", 10, false},
        {"min-fresh=1000", 10, true},
        {"min-fresh=100", 10, false},
        {"no-cache, max-stale=3600", 1200, false},   // expired ten minutes ago; the later directive wins
        {"max-stale=3600, no-cache", 1200, true},
        {"max-stale=60", 1200, true},
    };
    const std::time_t r = fake_now;
    cache = make_with({.refresh = refresh_item(0, 86400, 3600, 10)});
    store("http://a.example/x", "body", 10000, "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache_control != nullptr ? c.cache_control : "none");
        fake_now = r + c.later;
        std::string text = "GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\n";
        if (c.cache_control != nullptr)
            text += std::string("Cache-Control: ") + c.cache_control + "\r\n";
        connection->request = http_header_parse_request(text + "\r\n");
        CACHEMAP* hit = cache->cache_open(nullptr, "http://a.example/x", nullptr, 0);
        ASSERT_NE(hit, nullptr);
        hit->flags &= ~CACHE_VALIDATE;
        cache->check(connection.get(), hit);
        EXPECT_EQ((hit->flags & CACHE_VALIDATE) != 0, c.validate);
        hit->flags &= ~CACHE_VALIDATE;
        cache->cache_close(hit, false);
        // A request's lookup decides the same while it opens; offline it asks for nothing.
        {
            auto [looked, flags] = cache->lookup(connection.get(), "http://a.example/x", false);
            ASSERT_TRUE(looked);
            EXPECT_EQ((flags & CACHE_VALIDATE) != 0, c.validate);
            EXPECT_EQ(flags, looked->flags);
            looked->flags &= ~CACHE_VALIDATE;
        }
        auto [offline, flags] = cache->lookup(connection.get(), "http://a.example/x", true);
        ASSERT_TRUE(offline);
        EXPECT_EQ(flags & CACHE_VALIDATE, 0u);
    }
    connection->request.reset();
}

// An answer varying on a line the client decides is not stored; one an earlier version stored
// may be another client's variant. A request's lookup drops it and finds nothing, offline too; the
// lines the proxy decides itself keep it a hit.
TEST_F(CacheStore, ALookupDropsAStoredAnswerThatVariesOnALineOfTheClient)
{
    struct Case {
        const char* what;
        std::string vary;            // the stored answer's Vary lines
        std::string request_lines;   // the request as it goes to the origin
        std::uint32_t connection_flags;
        bool hit;
    };
    const Case cases[] = {
        {"no Vary", "", "Accept-Language: de\r\n", 0, true},
        {"Vary on a line of the client", "Vary: Accept-Language\r\n", "Accept-Language: de\r\n", 0, false},
        {"Vary on a line the request lacks", "Vary: Cookie\r\n", "", 0, false},
        {"Vary on anything", "Vary: *\r\n", "", 0, false},
        {"Vary on hop-by-hop lines", "Vary: Connection, TE\r\n", "", 0, true},
        {"Vary on an Accept-Encoding the proxy left out", "Vary: Accept-Encoding\r\n", "", 0, true},
        {"Vary on the proxy's own Accept-Encoding", "Vary: Accept-Encoding\r\n", "Accept-Encoding: gzip, deflate\r\n",
         CONN_ENCODED, true},
        {"Vary on the client's Accept-Encoding", "Vary: Accept-Encoding\r\n", "Accept-Encoding: br\r\n", 0, false},
        {"one Vary line of two", "Vary: Connection\r\nVary: User-Agent\r\n", "", 0, false},
    };
    const std::string key = "http://a.example/x";
    for (const bool offline : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (offline ? ", offline" : ""));
            cache = make_with({.refresh = refresh_item(0, 86400, 3600, 10)});
            store(key, "body", 10000, "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n" + c.vary + "\r\n");
            // Read back from the store, as an object an earlier run left.
            cache.reset();
            cache = make_with({.refresh = refresh_item(0, 86400, 3600, 10)});
            connection->request =
                http_header_parse_request("GET " + key + " HTTP/1.1\r\nHost: a.example\r\n" + c.request_lines + "\r\n");
            ASSERT_NE(connection->request, nullptr);
            connection->flags = c.connection_flags;
            {
                const CacheFound looked = cache->lookup(connection.get(), key, offline);
                EXPECT_EQ(static_cast<bool>(looked.object), c.hit);
            }
            EXPECT_EQ(cache->exists(key), c.hit ? 1 : 0);
            cache.reset();
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
    }
    connection->flags = 0;
    connection->request.reset();
}

// A revalidation compares the server's Last-Modified with the stored one while other requests
// open the same object, and each open works its dates out again: the holder reads the stored
// date, never a value caught halfway. A changing read would fail a copy the server confirmed.
TEST_F(CacheStore, TheStoredLastModifiedHoldsStillWhileOtherThreadsOpenTheObject)
{
    cache = make_with({.refresh = refresh_item(0, 86400, 3600, 10), .violations = true});
    store("http://a.example/x", "body", 10000,
          "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nLast-Modified: Tue, 01 Jun 2021 10:00:00 GMT\r\n\r\n");
    CACHEMAP* held = cache->cache_open(nullptr, "http://a.example/x", nullptr, 0);
    ASSERT_NE(held, nullptr);
    const std::time_t stored = cache->last_modified(held);
    ASSERT_EQ(stored, http_date_parse("Tue, 01 Jun 2021 10:00:00 GMT").value_or(0));
    ASSERT_NE(stored, 0);

    constexpr int THREADS = 3, OPENS = 3000;
    std::atomic<int> running{THREADS};
    // Threads of the table: the cache logs, and a log line names its thread's client.
    using Body = std::function<void()>;
    const ThreadStart run = [](void* body) -> void* {
        std::unique_ptr<Body>(static_cast<Body*>(body))->operator()();
        return nullptr;
    };
    for (int t = 0; t < THREADS; ++t) {
        auto body = std::make_unique<Body>([&] {
            for (int i = 0; i < OPENS; ++i)
                if (CacheFound found = cache->lookup(connection.get(), "http://a.example/x", false); !found.object)
                    ADD_FAILURE() << "the held object was not found";
            --running;
        });
        ASSERT_GE(thread_create_internal(run, body.get()), 0);
        body.release();
    }
    int reads = 0, changed = 0;
    while (running.load() > 0) {
        ++reads;
        if (cache->last_modified(held) != stored)
            ++changed;
    }
    EXPECT_EQ(changed, 0) << reads << " reads";
    cache->cache_close(held, false);
}

TEST_F(CacheStore, ARevalidatedObjectIsFreshAgain)
{
    cache = make_with({.refresh = refresh_item(0, 86400, 3600, 10)});
    store("http://a.example/x", "body", 10000, "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\n\r\n");
    fake_now += 1000;
    CACHEMAP* hit = cache->cache_open(nullptr, "http://a.example/x", nullptr, 0);
    ASSERT_NE(hit, nullptr);
    cache->check(nullptr, hit);
    ASSERT_NE(hit->flags & CACHE_VALIDATE, 0u);
    cache->validated(hit);
    EXPECT_EQ(hit->flags & CACHE_VALIDATE, 0u);
    EXPECT_EQ(hit->retrieved, fake_now);
    // The age of an answer counts from the revalidation, on the cache's clock; a clock set back
    // gives no negative age.
    fake_now += 50;
    EXPECT_EQ(cache->hit_state(hit).age, 50);
    fake_now -= 100;
    EXPECT_EQ(cache->hit_state(hit).age, 0);
    fake_now += 50;
    cache->cache_close(hit, false);
    hit = cache->cache_open(nullptr, "http://a.example/x", nullptr, 0);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->flags & CACHE_EXPIRED, 0u);
    cache->cache_close(hit, false);
}

TEST_F(CacheStore, OnlyPlainGetsAnd200AnswersAreCacheableOnceTheHoldOffIsOver)
{
    HoldoffSaved saved;
    CacheSection* previous = std::exchange(cache_section, cache.get());
    struct Case {
        const char* what;
        std::string request;
        int status;   // 0: the request alone
        int cacheable;
    };
    const Case cases[] = {
        {"a GET", "GET http://a.example/x HTTP/1.1\r\n", 0, 1},
        {"a lower-case get", "get http://a.example/x HTTP/1.1\r\n", 0, 1},
        {"a POST", "POST http://a.example/x HTTP/1.1\r\nContent-Length: 0\r\n", 0, 0},
        {"a range", "GET http://a.example/x HTTP/1.1\r\nRange: bytes=0-1\r\n", 0, 0},
        {"credentials", "GET http://a.example/x HTTP/1.1\r\nAuthorization: Basic eDp5\r\n", 0, 0},
        {"an anonymous user", "GET ftp://Anonymous:me@a.example/x HTTP/1.1\r\n", 0, 1},
        {"a named user", "GET ftp://bob:secret@a.example/x HTTP/1.1\r\n", 0, 0},
        {"200", "GET http://a.example/x HTTP/1.1\r\n", 200, 1},
        {"203", "GET http://a.example/x HTTP/1.1\r\n", 203, 0},
        {"206", "GET http://a.example/x HTTP/1.1\r\n", 206, 0},
        {"304", "GET http://a.example/x HTTP/1.1\r\n", 304, 0},
    };
    cache_holdoff_set(fake_now - 121);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeaderPtr request = http_header_parse_request(c.request + "Host: a.example\r\n\r\n");
        ASSERT_NE(request, nullptr);
        HeaderPtr response;
        if (c.status != 0)
            response = http_header_parse_response("HTTP/1.1 " + std::to_string(c.status) + " X\r\n\r\n");
        EXPECT_EQ(cacheable(connection.get(), request.get(), response.get()), c.cacheable);
    }

    // An answer made for one client, or chosen by a request line its client wrote, is not kept
    // (violations are off).
    struct Answer {
        const char* what;
        std::string request_lines;
        std::string response_lines;
        std::uint32_t connection_flags;
        int cacheable;
    };
    const Answer answers[] = {
        {"public", "", "Cache-Control: public, max-age=60\r\n", 0, 1},
        {"private", "", "Cache-Control: max-age=60, private\r\n", 0, 0},
        {"private naming a field", "", "Cache-Control: private=\"Set-Cookie\"\r\n", 0, 0},
        {"no-store", "", "Cache-Control: no-store\r\n", 0, 0},
        {"no-cache", "", "Cache-Control: No-Cache\r\n", 0, 0},
        {"no-cache naming a field", "", "Cache-Control: max-age=60, no-cache=\"Set-Cookie\"\r\n", 0, 0},
        {"a directive that begins like no-cache", "", "Cache-Control: max-age=60, no-cached\r\n", 0, 1},
        {"a directive that begins like private", "", "Cache-Control: privately\r\n", 0, 1},
        {"a Set-Cookie", "", "Set-Cookie: a=1\r\nCache-Control: max-age=60\r\n", 0, 1},
        {"Vary on a line of the client", "", "Vary: Accept-Language\r\n", 0, 0},
        {"Vary on anything", "", "Vary: *\r\n", 0, 0},
        {"Vary on hop-by-hop lines", "", "Vary: Connection,TE\r\n", 0, 1},
        {"Vary on an Accept-Encoding the proxy left out", "", "Vary: accept-encoding\r\n", 0, 1},
        {"Vary on the proxy's own Accept-Encoding", "Accept-Encoding: gzip, deflate\r\n",
         "Vary: Accept-Encoding\r\n", CONN_ENCODED, 1},
        {"Vary on the client's Accept-Encoding", "Accept-Encoding: br\r\n", "Vary: Accept-Encoding\r\n", 0, 0},
        {"one Vary line of two", "", "Vary: Accept-Encoding\r\nVary: Cookie\r\n", 0, 0},
    };
    for (const Answer& c : answers) {
        SCOPED_TRACE(c.what);
        HeaderPtr request =
            http_header_parse_request("GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\n" + c.request_lines + "\r\n");
        ASSERT_NE(request, nullptr);
        HeaderPtr response = http_header_parse_response("HTTP/1.1 200 OK\r\n" + c.response_lines + "\r\n");
        ASSERT_NE(response, nullptr);
        connection->flags = c.connection_flags;
        EXPECT_EQ(cacheable(connection.get(), request.get(), response.get()), c.cacheable);
    }
    connection->flags = 0;

    // A request with a path only counts once its URL is complete.
    HeaderPtr origin_form = http_header_parse_request("GET /x HTTP/1.1\r\nHost: a.example\r\n\r\n");
    ASSERT_NE(origin_form, nullptr);
    ASSERT_EQ(origin_form->kind, HEADER_ORIGIN);
    origin_form->url.reset();
    EXPECT_EQ(cacheable(connection.get(), origin_form.get(), nullptr), 0);
    origin_form->url = "http://a.example:80/x";
    EXPECT_EQ(cacheable(connection.get(), origin_form.get(), nullptr), 1);

    // Within 120 s of the hold-off time nothing is.
    HeaderPtr get = http_header_parse_request("GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n");
    cache_holdoff_set(fake_now - 119);
    EXPECT_EQ(cacheable(connection.get(), get.get(), nullptr), 0);
    cache_section = previous;
}

TEST(CachedHeader, AHitCarriesNoCookieOfTheClientTheAnswerWasFetchedFor)
{
    struct Case {
        std::string stored;
        std::string sent;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nA: 1\r\nset-cookie2 : t=2\r\nSET-COOKIE:u=3\r\n\r\n",
         "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"},
        // A folded line goes with the line it continues; names that only begin alike stay.
        {"HTTP/1.1 200 OK\r\nSet-Cookie: s=1;\r\n path=/\r\nSet-Cookies: k\r\nX-Set-Cookie: k\r\n\r\n",
         "HTTP/1.1 200 OK\r\nSet-Cookies: k\r\nX-Set-Cookie: k\r\n\r\n"},
        {"HTTP/1.0 200 OK\nSet-Cookie: s=1\nB: 2\n\n", "HTTP/1.0 200 OK\nB: 2\n\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cookies_removed(c.stored), c.sent) << c.stored;
}

TEST(HttpDate, ParsesGmtWhateverTheLocalZone)
{
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // A zone whose daylight saving would shift a local-time conversion by an hour in July.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const std::time_t offset = gmtoffset;
    gmtoffset = 0;
    EXPECT_EQ(http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
    EXPECT_EQ(http_date_parse("Wed, 15 Jul 2026 12:00:00 GMT"), std::optional<std::time_t>(1784116800));
    EXPECT_EQ(http_date_parse("yesterday"), std::nullopt);
    EXPECT_EQ(http_date_parse(""), std::nullopt);
    gmtoffset = offset;
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(CacheStore, CleaningDropsTheLeastRecentlyUsedObjectsOfAStoreOverItsTarget)
{
    struct Case {
        const char* margin;
        int kept;   // of the twelve 1 MB objects, the newest this many stay (the held one aside)
    };
    // 12 MB in a 10 MB store. A margin up to 9,999,999 bytes cleans it to 10,000,000 bytes; a
    // larger one to that much under the bytes used; a margin larger than the store holds empties
    // it instead of wrapping.
    const Case cases[] = {{"9500000", 8}, {"10000000", 1}, {"40000000", 0}};
    const std::string body = bytes_of(1'000'000, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.margin);
        HoldoffSaved saved;
        cache.reset();
        fs::remove_all(dir);
        fs::create_directories(dir);
        fake_now = 1'700'000'000;
        cache = make_with({.maxsize = "2M", .store_size = "10M", .margin = c.margin});
        std::vector<std::string> keys;
        for (int i = 0; i < 12; ++i) {
            keys.push_back("http://a.example/" + std::to_string(i));
            fake_now += 1;   // within the first interval: no cleaning yet
            store(keys.back(), body);
        }
        const Store& s = *cache->stores().front();
        EXPECT_EQ(s.objects, 12);
        EXPECT_GT(s.bytes, s.size);

        // Opening the oldest object notices the overrun; held, it is never touched.
        fake_now += 100;
        CACHEMAP* held = cache->cache_open(nullptr, keys.front(), nullptr, 0);
        ASSERT_NE(held, nullptr);

        std::vector<std::string> queued;
        for (int i = 1; i < 12; ++i) {
            const bool kept = i >= 12 - c.kept;
            EXPECT_EQ(cache->exists(keys[i]), kept ? 1 : 0) << keys[i];
            if (!kept)
                queued.push_back(CacheSection::filename(s, keys[i]));
        }
        EXPECT_EQ(cache->exists(keys.front()), 1);
        EXPECT_EQ(s.objects, c.kept + 1);
        // Files wait for the unlink thread and go when it gets to them.
        EXPECT_EQ(cache->unlink_list(), queued);
        EXPECT_TRUE(fs::exists(queued.front()));
        EXPECT_EQ(cache->unlink_pending(), static_cast<int>(queued.size()));
        EXPECT_FALSE(fs::exists(queued.front()));
        // Every object nobody holds left memory.
        EXPECT_EQ(cache->mapped_objects(), 1);
        cache->cache_close(held, false);
    }
}

TEST_F(CacheStore, MemoryStaysWithinItsSizeAndAnEarlyOverrunHoldsTheCacheOff)
{
    HoldoffSaved saved;
    cache = make_with({.memorysize = "300K", .memoryextra = "0", .with_store = false});
    const std::string body = bytes_of(100'000, 5);
    // Every overrun after the first interval cleans: the stream never holds more than the size.
    fake_now += 100;
    for (int i = 0; i < 20; ++i) {
        fake_now += 31;
        store("http://a.example/" + std::to_string(i), body);
        EXPECT_LE(cache->mapped_bytes(), 300'000u + 100'000u) << i;
    }
    EXPECT_LT(cache->object_count(), 20);
    EXPECT_GT(cache->object_count(), 0);

    // Overruns within the interval don't clean again: they move the hold-off instead, a minute
    // further for the overload factor of 1.
    const std::time_t last = fake_now;
    cache_holdoff_set(0);
    for (int i = 20; i < 26; ++i)
        store("http://a.example/" + std::to_string(i), body);
    EXPECT_EQ(cache_holdoff(), last + 60 + 30 + 120);
    EXPECT_GT(cache->mapped_bytes(), 300'000u);
    EXPECT_TRUE(cache_held_off(fake_now));
}

TEST_F(CacheStore, MemoryOverItsLimitBetweenCleaningsHoldsTheCacheOffByTheOverloadFactor)
{
    struct Case {
        int factor;         // -o
        std::time_t held;   // the hold-off after the last cleaning
    };
    // A factor below 1 counts as 1, as for the connection threads.
    const Case cases[] = {{1, 60 + 30 + 120}, {3, 180 + 30 + 120}, {0, 60 + 30 + 120}};
    const std::string body = bytes_of(100'000, 9);
    const int saved_factor = overload_factor;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        HoldoffSaved saved;
        overload_factor = c.factor;
        fake_now = 1'700'000'000;
        cache = make_with({.memorysize = "300K", .memoryextra = "50K", .with_store = false});
        fake_now += 100;   // past the first cleaning interval
        cache_holdoff_set(0);
        // Four objects being written: a cleaning can take none of them out of memory.
        std::vector<CACHEMAP*> writing;
        for (int i = 0; i < 4; ++i) {
            writing.push_back(cache->cache_open(connection.get(), "http://a.example/w" + std::to_string(i),
                                                HEADER_TEXT.c_str(), CACHE_WRITING));
            ASSERT_NE(writing.back(), nullptr);
            ASSERT_GT(cache->add(writing.back(), body.data(), body.size()), 0);
        }
        const std::time_t cleaned = fake_now;   // the cleaning the fourth object's overrun ran,
        EXPECT_GT(cache->mapped_bytes(), 300'000u);   // with nothing it could take
        EXPECT_EQ(cache_holdoff(), cleaned + 30 + 120);

        // An open within the interval finds memory still over its limit.
        fake_now += 5;
        EXPECT_EQ(cache->cache_open(nullptr, "http://a.example/missing", nullptr, 0), nullptr);
        EXPECT_EQ(cache_holdoff(), cleaned + c.held);
        // Past the interval it is the next cleaning's turn instead.
        cache_holdoff_set(0);
        fake_now = cleaned + 30;
        for (CACHEMAP* object : writing)
            cache->cache_close(object, true);
        EXPECT_EQ(cache->cache_open(nullptr, "http://a.example/missing", nullptr, 0), nullptr);
        EXPECT_EQ(cache_holdoff(), 0);
    }
    overload_factor = saved_factor;
}

TEST_F(CacheStore, AnObjectDroppedSoonAfterACleaningUnderPressureHoldsTheCacheOff)
{
    HoldoffSaved saved;
    cache = make_with({.maxsize = "1M", .memorysize = "300K", .memoryextra = "0", .with_store = false});
    const std::string body = bytes_of(100'000, 11);
    const std::string too_big = "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n";
    fake_now += 100;
    std::vector<CACHEMAP*> writing;
    for (int i = 0; i < 4; ++i) {
        writing.push_back(
            cache->cache_open(connection.get(), "http://a.example/w" + std::to_string(i), HEADER_TEXT.c_str(), CACHE_WRITING));
        ASSERT_NE(writing.back(), nullptr);
        ASSERT_GT(cache->add(writing.back(), body.data(), body.size()), 0);
    }
    const std::time_t cleaned = fake_now;
    struct Case {
        std::time_t after;    // seconds after the cleaning
        std::time_t held;     // the hold-off the drop leaves, 0: untouched
    };
    // Until a minute past the interval, a drop holds new responses back to the interval and two
    // minutes; the open that drops does not run the pressure check of other opens.
    const Case cases[] = {{10, cleaned + 30 + 120}, {89, cleaned + 30 + 120}, {90, 0}, {200, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        cache_holdoff_set(0);
        fake_now = cleaned + c.after;
        EXPECT_EQ(cache->cache_open(connection.get(), "http://a.example/big", too_big.c_str(), CACHE_WRITING), nullptr);
        EXPECT_EQ(cache->exists("http://a.example/big"), 0);
        EXPECT_EQ(cache_holdoff(), c.held);
    }
    for (CACHEMAP* object : writing)
        cache->cache_close(object, true);
}

TEST_F(CacheStore, AQueuedPathIsWithdrawnWhenItsObjectIsStoredAgain)
{
    const std::string key = "http://a.example/again";
    store(key, "old");
    const std::string path = CacheSection::filename(*cache->stores().front(), key);
    ASSERT_EQ(cache->invalidate_key(key), 1);
    EXPECT_EQ(cache->unlink_list(), std::vector<std::string>{path});
    store(key, "new");
    EXPECT_TRUE(cache->unlink_list().empty());
    EXPECT_EQ(cache->unlink_pending(), 0);
    ASSERT_TRUE(fs::exists(path));
    CACHEMAP* hit = cache->cache_open(nullptr, key, nullptr, 0);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(body_of(*cache, hit), "new");
    cache->cache_close(hit, false);
}

TEST_F(CacheStore, AStopDeletesQueuedFilesAndARestartSweepsFilesNoJournalNames)
{
    store("http://a.example/kept", "kept");
    store("http://a.example/dropped", "dropped");
    const Store& s = *cache->stores().front();
    const std::string kept = CacheSection::filename(s, "http://a.example/kept");
    const std::string dropped = CacheSection::filename(s, "http://a.example/dropped");
    ASSERT_EQ(cache->invalidate_key("http://a.example/dropped"), 1);
    // A file no journal line names, as a kill between creating it and journaling it leaves.
    fs::create_directories(dir / "ab");
    std::ofstream(dir / "ab" / "0123456789abcdef0123456789abcdef") << "orphan";
    std::ofstream(dir / "notes.txt") << "not an object file";

    cache->graceful_exit();
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_TRUE(cache->unlink_list().empty());
    cache.reset();

    cache = make();
    EXPECT_FALSE(fs::exists(dir / "ab" / "0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(cache->exists("http://a.example/kept"), 1);
    EXPECT_EQ(cache->exists("http://a.example/dropped"), 0);
}

namespace {

// The journal as a restart reads it: the last line of each key decides whether the key comes
// back (complete and on disk) or not.
std::set<std::string> journal_survivors(const fs::path& journal)
{
    std::ifstream in(journal);
    std::map<std::string, std::uint32_t> last;
    for (std::string line; std::getline(in, line);) {
        const auto parsed = journal_line_parse(line);
        if (parsed)
            last[std::string(parsed->key)] = parsed->flags;
    }
    std::set<std::string> kept;
    for (const auto& [key, flags] : last)
        if ((flags & 0x1083u) == CACHE_DISK)
            kept.insert(key);
    return kept;
}

std::vector<std::string> journal_lines_of(const fs::path& journal)
{
    std::ifstream in(journal);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::atomic<std::time_t> shared_now{1'700'000'000};
std::time_t shared_clock()
{
    return shared_now.load();
}

} // namespace

TEST_F(CacheStore, ACleaningJournalsTheObjectsItDropsInOrderBeforeTheCallReturns)
{
    HoldoffSaved saved;
    cache = make_with({.maxsize = "2M", .store_size = "10M", .margin = "9500000"});
    const std::string body = bytes_of(1'000'000, 7);
    std::vector<std::string> keys;
    for (int i = 0; i < 12; ++i) {
        keys.push_back("http://a.example/" + std::to_string(i));
        fake_now += 1;
        store(keys.back(), body);
    }
    const std::size_t before = journal_lines_of(dir / "journal").size();
    fake_now += 100;
    CACHEMAP* held = cache->cache_open(nullptr, keys.front(), nullptr, 0);
    ASSERT_NE(held, nullptr);

    // The three least recently used objects nobody holds went, each with one line saying so,
    // oldest first, after everything the journal held before.
    const std::vector<std::string> lines = journal_lines_of(dir / "journal");
    ASSERT_EQ(lines.size(), before + 3);
    for (int i = 0; i < 3; ++i) {
        const auto parsed = journal_line_parse(lines[before + i]);
        ASSERT_TRUE(parsed.has_value()) << lines[before + i];
        EXPECT_EQ(parsed->key, keys[1 + i]);
        EXPECT_NE(parsed->flags & CACHE_INVALID, 0u) << lines[before + i];
    }
    std::set<std::string> kept(keys.begin() + 4, keys.end());
    kept.insert(keys.front());
    EXPECT_EQ(journal_survivors(dir / "journal"), kept);
    cache->cache_close(held, false);

    // A restart reads the same.
    cache.reset();
    cache = make_with({.maxsize = "2M", .store_size = "10M", .margin = "9500000"});
    for (const std::string& key : keys)
        EXPECT_EQ(cache->exists(key), kept.count(key) != 0 ? 1 : 0) << key;
}

TEST_F(CacheStore, TheJournalFollowsTheTableWhileThreadsChangeItAndRewritesRun)
{
    // A low threshold and a clock that keeps moving make rewrites run beside the writers, and
    // the threads share their keys, so that lines of one key come from several threads.
    cache = make("1M", 0, "16");
    shared_now = fake_now;
    cache->clock_set(shared_clock);
    constexpr int THREADS = 4, ROUNDS = 80, KEYS = 12;
    const auto key_of = [](int n) { return "http://shared.example/" + std::to_string(n % KEYS); };
    std::atomic<int> running{THREADS};
    std::atomic<int> stored{0};
    const auto work = [&](int t) {
        for (int i = 0; i < ROUNDS; ++i) {
            const std::string key = key_of(i * 5 + t);
            // Null while another thread holds the key.
            if (CACHEMAP* object = cache->cache_open(connection.get(), key, HEADER_TEXT.c_str(), CACHE_WRITING)) {
                const std::string body = bytes_of(100 + i, static_cast<unsigned>(t));
                if (cache->add(object, body.data(), body.size()) > 0)
                    ++stored;
                cache->cache_close(object, true);
            }
            if (i % 3 == t % 3)
                cache->invalidate_key(key_of(i + t));
            else if (CACHEMAP* hit = cache->cache_open(nullptr, key_of(i + 2 * t), nullptr, 0); hit != nullptr)
                cache->cache_close(hit, false);
        }
        --running;
    };
    // Threads of the table: the cache logs, and a log line names its thread's client.
    using Body = std::function<void()>;
    const ThreadStart run = [](void* body) -> void* {
        std::unique_ptr<Body>(static_cast<Body*>(body))->operator()();
        return nullptr;
    };
    for (int t = 0; t < THREADS; ++t) {
        auto body = std::make_unique<Body>([&work, t] { work(t); });
        ASSERT_GE(thread_create_internal(run, body.get()), 0);
        body.release();
    }
    while (running.load() > 0) {
        shared_now += 31;
        std::this_thread::yield();
    }
    EXPECT_GT(stored.load(), ROUNDS);

    std::set<std::string> live;
    for (int n = 0; n < KEYS; ++n)
        if (cache->exists(key_of(n)) == 1)
            live.insert(key_of(n));
    EXPECT_FALSE(live.empty());
    // Every line is in the file when the calls have returned, and the last one of each key
    // tells its state.
    EXPECT_EQ(journal_survivors(dir / "journal"), live);
    EXPECT_FALSE(fs::exists(dir / "journal.new"));
    // Rewrites ran: far fewer lines than the changes made.
    EXPECT_LT(journal_lines_of(dir / "journal").size(), static_cast<std::size_t>(THREADS * ROUNDS));
    cache.reset();
    cache = make();
    for (const std::string& key : live)
        EXPECT_EQ(cache->exists(key), 1) << key;
    EXPECT_EQ(cache->object_count(), static_cast<int>(live.size()));
}

TEST_F(CacheStore, AFatalStateMetUnderTheMutexStillEndsTheProcessWithItsJournalWritten)
{
    // The cleaning sweep meets an object neither on disk nor in memory, an impossible state: the
    // fatal assertion is raised with the cache's mutex held, and the clean exit that follows
    // lets the cache finish all the same.
    cache = make_with({.store_size = "10"});   // over its size at once: every open cleans
    store("http://a.example/kept", "kept");
    store("http://a.example/forged", "forged");
    const fs::path log = dir.string() + ".log";
    fs::remove(log);
    EXPECT_EXIT(
        {
            alarm(30);   // a hang ends by SIGALRM, which is no exit
            logfile = log.string();
            cache_section = cache.get();
            CACHEMAP* forged = cache->cache_open(nullptr, "http://a.example/forged", nullptr, 0);
            forged->flags &= ~(CACHE_DISK | CACHE_MEM);
            cache->cache_close(forged, false);
            fake_now += 100;   // past the first cleaning interval
            cache->cache_open(nullptr, "http://a.example/kept", nullptr, 0);
        },
        testing::ExitedWithCode(1), "");
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(log);
    EXPECT_NE(text.find("ASSERTION: "), std::string::npos) << text;
    EXPECT_NE(text.find("cache: starting graceful done"), std::string::npos) << text;
    EXPECT_EQ(journal_survivors(dir / "journal"), std::set<std::string>{"http://a.example/kept"});
}
