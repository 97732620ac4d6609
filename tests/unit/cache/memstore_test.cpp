#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <sys/mman.h>
#include <string>
#include <vector>

#include "cache/cachemap.h"
#include "cache/memstore.h"
#include "road_fixture.h"

namespace {

// The memory store as the section drives it: the caller's lock on the section's mutex held.
class MemoryStoreTest : public testing::Test {
protected:
    std::mutex mutex;
    MemoryStore::Lock lock{mutex};
    MemoryStore memory;
};

TEST_F(MemoryStoreTest, LimitsHoldTheCountsAgainstSizeExtraAndMappingLimit)
{
    struct Case {
        const char* what;
        std::uint64_t size, extra, charged;
        int mapping_limit, mapped;
        std::uint64_t limit;
        bool over_size, over_limit, allowed;
    };
    const Case cases[] = {
        {"within both", 1000, 100, 900, 4, 0, 900, false, false, true},
        {"over the limit, within the size", 1000, 100, 901, 4, 0, 900, false, true, true},
        {"at the size", 1000, 100, 1000, 4, 0, 900, false, true, true},
        {"over the size", 1000, 100, 1001, 4, 0, 900, true, true, true},
        {"no extra: the limit is the size", 1000, 0, 1000, 4, 0, 1000, false, false, true},
        {"the extra takes it all", 1000, 1000, 1, 4, 0, 0, false, true, true},
        {"an extra beyond the size never wraps", 1000, 5000, 1, 4, 0, 0, false, true, true},
        {"one mapping below the mapping limit", 1000, 100, 0, 2, 1, 900, false, false, true},
        {"the mapping limit reached", 1000, 100, 0, 2, 2, 900, false, false, false},
        {"no mapping allowed at all", 1000, 100, 0, 0, 0, 900, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStore store;
        store.sizes_set(c.size, c.extra);
        store.mapping_limit_set(c.mapping_limit);
        CACHEMAP objects[2];
        for (int i = 0; i < c.mapped; ++i)
            ASSERT_TRUE(store.reserve(lock, &objects[i], MemoryStore::rounded(1)));
        store.charge(c.charged);
        EXPECT_EQ(store.mapped_objects(), c.mapped);
        EXPECT_EQ(store.limit(), c.limit);
        EXPECT_EQ(store.over_size(), c.over_size);
        EXPECT_EQ(store.over_limit(), c.over_limit);
        EXPECT_EQ(store.mapping_allowed(), c.allowed);
        for (int i = 0; i < c.mapped; ++i)
            store.unmap(&objects[i]);
        EXPECT_EQ(store.mapped_objects(), 0);
    }
}

TEST_F(MemoryStoreTest, ChargesAndReleasesNeverGoBelowNothing)
{
    memory.sizes_set(1'000'000, 0);
    CACHEMAP object;
    ASSERT_TRUE(memory.reserve(lock, &object, MemoryStore::rounded(1)));
    EXPECT_EQ(object.length, 65536u);
    EXPECT_NE(object.flags & CACHE_MEM, 0u);
    EXPECT_EQ(memory.mapped_objects(), 1);
    EXPECT_EQ(memory.mapped_bytes(), 0u);   // a mapping is charged by what is stored in it

    memory.charge(300);
    memory.charge(200);
    memory.release(50);
    EXPECT_EQ(memory.mapped_bytes(), 450u);
    memory.release(451);
    EXPECT_EQ(memory.mapped_bytes(), 0u);

    // Grown in place or moved, the mapping stays one object.
    ASSERT_TRUE(memory.reserve(lock, &object, MemoryStore::rounded(100'000)));
    EXPECT_EQ(object.length, 131072u);
    EXPECT_EQ(memory.mapped_objects(), 1);

    // An object that holds more than is charged releases what there is.
    object.size = 300;
    memory.charge(100);
    memory.unmap(&object);
    EXPECT_EQ(memory.mapped_bytes(), 0u);
    EXPECT_EQ(memory.mapped_objects(), 0);
    EXPECT_EQ(object.mapping, nullptr);
    EXPECT_EQ(object.flags & CACHE_MEM, 0u);
}

TEST_F(MemoryStoreTest, AnObjectMovedToMemoryOwnsItsCopyAndLeavesALentMappingAlone)
{
    // A writer whose first allocation met a full disk: no mapping yet, its bytes go anonymous.
    CACHEMAP object;
    ASSERT_TRUE(memory.to_anonymous(lock, &object));
    EXPECT_NE(object.mapping, nullptr);
    EXPECT_TRUE(object.owned);   // or unmap would leave the mapping behind
    EXPECT_EQ(object.length, 65536u);
    EXPECT_EQ(memory.mapped_objects(), 1);
    memory.unmap(&object);
    EXPECT_EQ(memory.mapped_objects(), 0);

    // A lent mapping is copied and left to its lender: it is still mapped afterwards.
    constexpr std::size_t LENT = 4096;
    void* lent = mmap(nullptr, LENT, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(lent, MAP_FAILED);
    std::memcpy(lent, "lent bytes", 10);
    CACHEMAP borrower;
    borrower.mapping = static_cast<char*>(lent);
    borrower.length = LENT;
    borrower.size = 10;
    ASSERT_TRUE(memory.to_anonymous(lock, &borrower));
    EXPECT_EQ(std::string_view(borrower.mapping, 10), "lent bytes");
    EXPECT_TRUE(borrower.owned);
    EXPECT_EQ(msync(lent, LENT, MS_ASYNC), 0) << "the lent mapping was unmapped";
    memory.unmap(&borrower);
    munmap(lent, LENT);
}

TEST_F(MemoryStoreTest, ARefusedMappingLogsTheCallAndTheCounts)
{
    memory.sizes_set(1000, 100);
    memory.charge(7);
    road::log_clear();
    CACHEMAP object;
    // More than any address space: the system refuses, and the object stays unmapped.
    EXPECT_FALSE(memory.reserve(lock, &object, std::uint64_t{1} << 62));
    EXPECT_EQ(object.mapping, nullptr);
    EXPECT_EQ(memory.mapped_objects(), 0);
    const std::vector<std::string> lines = road::logged("error: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[system: mmap:" + std::to_string(ENOMEM) + ":" + std::strerror(ENOMEM) +
                            "], in reserve, cache: unable to create memory map");
    EXPECT_EQ(lines[1], "cache: memory: 0 objects, 7 bytes, Memory cache size: 1000 bytes, Memory free extra: 100 bytes");
}

} // namespace
