// The record pool: blocks that never overlap, slabs that go back to the
// system once their blocks do, and a pointer told as the pool's or not (a
// pool of its own: the library's is left out under the sanitizers).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "osip_pool.h"

namespace {

using osipmsg::record_pool;

struct Block {
    unsigned char *p;
    size_t n;
    unsigned char fill;
};

class PoolTest : public ::testing::Test {
protected:
    void TearDown() override { pool_.release_all(); }

    // Takes count blocks of each size, each filled with its own byte.
    std::vector<Block> take(const std::vector<size_t> &sizes, int count)
    {
        std::vector<Block> out;
        for (int i = 0; i < count; i++) {
            for (size_t n : sizes) {
                void *p = pool_.take(n);
                EXPECT_NE(p, nullptr);
                if (p == nullptr)
                    return out;
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % record_pool::kGrain, 0u);
                unsigned char fill = static_cast<unsigned char>(out.size() & 0xff);
                memset(p, fill, n);
                out.push_back({static_cast<unsigned char *>(p), n, fill});
            }
        }
        return out;
    }

    // Every block still holds its own byte: none overlaps another.
    static void expect_intact(const std::vector<Block> &blocks)
    {
        for (size_t i = 0; i < blocks.size(); i++) {
            const Block &b = blocks[i];
            ASSERT_TRUE(b.p[0] == b.fill && memcmp(b.p, b.p + 1, b.n - 1) == 0) << "block " << i;
        }
    }

    void give(const std::vector<Block> &blocks)
    {
        for (const Block &b : blocks)
            pool_.give(b.p, b.n);
    }

    record_pool pool_;
};

TEST_F(PoolTest, BlocksAreToldFromOtherMemory)
{
    EXPECT_FALSE(pool_.owns(nullptr)); // before the range exists
    void *a = pool_.take(10);
    void *b = pool_.take(700);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_TRUE(pool_.owns(a));
    EXPECT_TRUE(pool_.owns(b));
    void *heap = malloc(10);
    int local = 0;
    EXPECT_FALSE(pool_.owns(heap));
    EXPECT_FALSE(pool_.owns(&local));
    EXPECT_FALSE(pool_.owns(nullptr));
    free(heap);
    // Given back without its size, each goes to its own class.
    pool_.give_block(a);
    pool_.give_block(b);
    EXPECT_EQ(pool_.take(700), b);
    EXPECT_EQ(pool_.take(16), a);
}

// Threads that take and give back at the same time never share a block.
TEST_F(PoolTest, ThreadsNeverShareABlock)
{
    auto work = [this](unsigned char fill) {
        std::vector<unsigned char *> held;
        for (int i = 0; i < 20000; i++) {
            unsigned char *p = static_cast<unsigned char *>(pool_.take(48));
            ASSERT_NE(p, nullptr);
            memset(p, fill, 48);
            held.push_back(p);
            if (held.size() == 64 || i == 19999) {
                for (unsigned char *b : held) {
                    ASSERT_TRUE(b[0] == fill && memcmp(b, b + 1, 47) == 0);
                    pool_.give(b, 48);
                }
                held.clear();
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned char fill = 1; fill <= 4; fill++)
        threads.emplace_back(work, fill);
    for (std::thread &t : threads)
        t.join();
    EXPECT_LE(pool_.slabs(), 1 + record_pool::kSpares);
}

// A pool of 16 slabs: once they are all in use it refuses blocks, and the
// places of slabs that went back to the system are used again, round after
// round.
TEST(PoolRange, UsedUpRangeRefusesAndRetiredPlacesComeBack)
{
    record_pool pool(16 * record_pool::kSlab);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        std::vector<void *> blocks;
        while (void *p = pool.take(1024)) {
            ASSERT_TRUE(pool.owns(p));
            blocks.push_back(p);
            ASSERT_LE(blocks.size(), 16u * 4);
        }
        EXPECT_EQ(pool.slabs(), 16u);
        EXPECT_EQ(pool.take(16), nullptr); // no slab left for another class
        for (void *p : blocks)
            pool.give(p, 1024);
        EXPECT_LE(pool.slabs(), 1 + record_pool::kSpares);
    }
    pool.release_all();
}

TEST_F(PoolTest, SizesOutsideThePoolAreRefused)
{
    EXPECT_EQ(pool_.take(0), nullptr);
    EXPECT_EQ(pool_.take(record_pool::kMax + 1), nullptr);
    pool_.give(nullptr, 16);
    EXPECT_EQ(pool_.slabs(), 0u);
}

// A burst of records, given back in another order: the slabs go back to
// the system but for one per size class and a few spares.
TEST_F(PoolTest, BurstGoesBackToTheSystem)
{
    const std::vector<size_t> sizes = {8, 16, 24, 48, 100, 300, 1000, 1024};
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::vector<Block> blocks = take(sizes, 2000);
        ASSERT_EQ(blocks.size(), sizes.size() * 2000);
        expect_intact(blocks);
        EXPECT_GT(pool_.slabs(), 500u);
        // Every other block first, then the rest from the end.
        std::vector<Block> later;
        for (size_t i = 0; i < blocks.size(); i++)
            (i % 2 == 0 ? pool_.give(blocks[i].p, blocks[i].n) : later.push_back(blocks[i]));
        expect_intact(later);
        while (!later.empty()) {
            pool_.give(later.back().p, later.back().n);
            later.pop_back();
        }
        // 24 shares its class with 17 to 32, 8 with 1 to 16.
        EXPECT_LE(pool_.slabs(), 7 + record_pool::kSpares);
    }
}

// One message after another, each taking and giving back its records: no
// slab is mapped or unmapped once the first is done.
TEST_F(PoolTest, SteadyTrafficKeepsItsSlabs)
{
    const std::vector<size_t> sizes = {16, 40, 72, 200};
    give(take(sizes, 30));
    const size_t slabs = pool_.slabs();
    for (int i = 0; i < 200; i++) {
        std::vector<Block> blocks = take(sizes, 30);
        expect_intact(blocks);
        give(blocks);
        ASSERT_EQ(pool_.slabs(), slabs) << i;
    }
}

// A slab that fills up leaves its class's list and comes back when one of
// its blocks does; a block given back is handed out again.
TEST_F(PoolTest, FullSlabsComeBackWithAFreedBlock)
{
    std::vector<Block> blocks = take({512}, 40);
    const size_t slabs = pool_.slabs();
    Block middle = blocks[17];
    pool_.give(middle.p, middle.n);
    void *again = pool_.take(512);
    EXPECT_EQ(again, middle.p);
    EXPECT_EQ(pool_.slabs(), slabs);
    memset(again, blocks[17].fill, 512);
    expect_intact(blocks);
    give(blocks);
}

} // namespace
