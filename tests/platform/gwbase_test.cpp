/*
 * Checks four groups of helpers through their plain calls: paths below a root, the millisecond
 * clock, random numbers and text escaping. The first three rest on process-wide state, so a test
 * sets GW_ROOT, the fake clock or the seed before it reads results. A change of GW_ROOT is
 * followed by gw_paths_reset, so that the next gw_path answers for the new root.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "gwbase.h"
#include "test_support.h"

TEST(Paths, RootPrefixAndFormatting)
{
    GwRoot root;
    EXPECT_EQ(std::string(gw_path(GW_PATH_TTYS0)), root.dir() + "/dev/ttyS0");
    // Interned: the same text every time.
    EXPECT_EQ(gw_path(GW_PATH_TTYS0), gw_path(GW_PATH_TTYS0));
    char buf[128];
    ASSERT_EQ(gw_pathf(buf, sizeof buf, GW_PATH_UI_FMT, 3), 0);
    EXPECT_EQ(std::string(buf), root.dir() + "/tmp/.ippui3");
    // "/tmp/.ippui3" alone has 12 characters, so 8 bytes are too few whatever the root is.
    char tiny[8];
    EXPECT_EQ(gw_pathf(tiny, sizeof tiny, GW_PATH_UI_FMT, 3), -1);
}

TEST(Paths, UnsetRootIsSlash)
{
    unsetenv("GW_ROOT");
    gw_paths_reset();
    EXPECT_STREQ(gw_path(GW_PATH_IPIN), "/etc/ipin");
    setenv("GW_ROOT", "/x/y//", 1);
    gw_paths_reset();
    EXPECT_STREQ(gw_path(GW_PATH_IPIN), "/x/y/etc/ipin");
    unsetenv("GW_ROOT");
    gw_paths_reset();
}

TEST(Clock, FakeClockMovesOnlyWhenAdvanced)
{
    gw_clock_fake(1000);
    EXPECT_EQ(gw_now_ms(), 1000);
    gw_clock_advance(1500);
    EXPECT_EQ(gw_now_ms(), 2500);
    // 64-bit: far beyond 2^32 ms.
    gw_clock_advance(int64_t(1) << 40);
    EXPECT_EQ(gw_now_ms(), 2500 + (int64_t(1) << 40));
    // Ends the faked time, so that later tests in this process don't run on a clock that stands
    // still.
    gw_clock_real();
    int64_t a = gw_now_ms();
    EXPECT_GE(gw_now_ms(), a);
}

TEST(Random, SeededStreamRepeatsAndValuesSpread)
{
    gw_random_seed_for_test(42);
    uint32_t a = gw_random_u32(), b = gw_random_u32();
    gw_random_seed_for_test(42);
    EXPECT_EQ(gw_random_u32(), a);
    EXPECT_EQ(gw_random_u32(), b);
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; i++)
        seen.insert(gw_random_u32());
    EXPECT_GT(seen.size(), 990u);
    for (int i = 0; i < 1000; i++)
        EXPECT_LT(gw_random_uniform(7), 7u);
    // No value lies below a bound of 0; the agreed answer is 0.
    EXPECT_EQ(gw_random_uniform(0), 0u);
}

TEST(Escape, ControlBytesAreShownAndTheRestPasses)
{
    struct {
        std::string in;
        int flags;
        std::string out;
    } rows[] = {
        {"plain text, \xc3\xa9t\xc3\xa9", 0, "plain text, \xc3\xa9t\xc3\xa9"},
        {"a\nb\rc\td", 0, "a\\nb\\rc\\td"},
        {"a\r\nb\tc\nd", GW_ESCAPE_KEEP_LINES, "a\r\nb\tc\nd"},
        {"cr alone\rhides", GW_ESCAPE_KEEP_LINES, "cr alone\\rhides"},
        {"\x1b[2J\x07\x7f", GW_ESCAPE_KEEP_LINES, "\\x1B[2J\\x07\\x7F"},
        {std::string("nul\0in", 6), 0, "nul\\x00in"},
        {"c1 \xc2\x9b and \xc2\xa0", 0, "c1 \\xC2\\x9B and \xc2\xa0"},
        {"back\\slash", 0, "back\\slash"},
        {"back\\slash", GW_ESCAPE_BACKSLASH, "back\\\\slash"},
        {"end \xc2", 0, "end \xc2"},
    };
    for (auto &r : rows) {
        EXPECT_EQ(gw_escaped(r.in, r.flags), r.out) << r.out;
        // With a null buffer of size 0 the call just measures: it returns the full escaped length.
        EXPECT_EQ(gw_escape(nullptr, 0, r.in.data(), r.in.size(), r.flags), r.out.size());
    }
    // A short buffer holds whole pieces only, and always its NUL.
    char buf[6];
    // The escape byte becomes four characters, so the full length is 2 + 4 + 2 = 8. After "ab"
    // three places are left before the NUL, too few for the piece, and output stops there instead
    // of going on with "cd".
    EXPECT_EQ(gw_escape(buf, sizeof buf, "ab\033cd", 5, 0), 8u);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(gw_escape(buf, sizeof buf, "abcdefgh", 8, 0), 8u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(gw_escape(buf, sizeof buf, nullptr, 3, 0), 0u);
    EXPECT_STREQ(buf, "");
}
