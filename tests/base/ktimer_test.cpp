#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gwbase.h"
#include "sipagent.h"

namespace {

std::string g_fired;
int g_result = 0;

// Records the one-letter name it is armed with.
int record(void *arg)
{
    g_fired += *static_cast<const char *>(arg);
    return g_result;
}

class KtimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gw_clock_fake(50000);
        g_fired.clear();
        g_result = 0;
        ASSERT_EQ(ktimer_init(&t_, nullptr), 0);
    }
    void TearDown() override
    {
        ktimer_destroy(&t_);
        gw_clock_real();
    }
    // Advances the fake clock and runs the list once.
    std::string run_after(int64_t ms)
    {
        g_fired.clear();
        gw_clock_advance(ms);
        EXPECT_EQ(ktimer_run(&t_), 0);
        return g_fired;
    }
    ktimer t_;
    char a_ = 'a', b_ = 'b', c_ = 'c';
};

} // namespace

TEST_F(KtimerTest, LatePeriodicTimerKeepsPhaseUpToTwoSeconds)
{
    struct Case {
        int64_t late_ms;    // how late the run comes after the first expiry
        int fires;          // in that one run
        int next_in_ms;     // ktimer_get_timeout right after it
    } cases[] = {
        {1, 1, 999},        // on time
        {500, 1, 500},
        {1500, 2, 500},     // caught up, phase kept
        {2000, 2, 0},       // exactly 2 s late: caught up; the third is due next run
        {2001, 1, 1000},    // later: once, then a fresh period from now
        {5000, 1, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.late_ms);
        ktimer_destroy(&t_);
        ktimer_init(&t_, nullptr);
        g_result = 1;
        ASSERT_EQ(ktimer_set(&t_, 1000, record, &a_), 0);
        EXPECT_EQ(run_after(1000 + c.late_ms), std::string(c.fires, 'a'));
        EXPECT_EQ(ktimer_get_timeout(&t_), c.next_in_ms);
    }
}

TEST_F(KtimerTest, EqualExpiriesFireInArmingOrder)
{
    ASSERT_EQ(ktimer_set(&t_, 300, record, &a_), 0);
    ASSERT_EQ(ktimer_set(&t_, 300, record, &b_), 0);
    ASSERT_EQ(ktimer_set(&t_, 100, record, &c_), 0);
    ASSERT_EQ(ktimer_set(&t_, 300, record, &c_), 0);
    EXPECT_EQ(run_after(299), "c");
    EXPECT_EQ(run_after(0), "");
    EXPECT_EQ(run_after(2), "abc");
    EXPECT_EQ(t_.items.count, 0); // result 0 ends them
}

TEST_F(KtimerTest, OnlyResultOneRearms)
{
    struct Case {
        int result;
        bool again;
    } cases[] = {{1, true}, {0, false}, {-1, false}, {2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        g_result = c.result;
        ASSERT_EQ(ktimer_set(&t_, 10, record, &a_), 0);
        EXPECT_EQ(run_after(11), "a");
        EXPECT_EQ(run_after(10), c.again ? "a" : "");
        ktimer_reset(&t_, record, &a_);
        EXPECT_EQ(t_.items.count, 0);
    }
}

TEST_F(KtimerTest, ResetCancelsTheEarlierOfTwoEqualPairsOnly)
{
    ASSERT_EQ(ktimer_set(&t_, 100, record, &a_), 0);
    ASSERT_EQ(ktimer_set(&t_, 200, record, &b_), 0);
    ASSERT_EQ(ktimer_set(&t_, 300, record, &a_), 0);
    EXPECT_EQ(ktimer_reset(&t_, record, &a_), 0);
    EXPECT_EQ(ktimer_reset(&t_, record, &c_), 0); // not armed: nothing happens
    EXPECT_EQ(ktimer_get_timeout(&t_), 200);
    EXPECT_EQ(run_after(301), "ba");
}

namespace {

ktimer *g_timers;
int g_runs;

// Re-armed with interval 0 for as long as it is asked to.
int rearm_zero(void *)
{
    ++g_runs;
    return 1;
}

// Arms a fresh 0 ms timer of itself: "on the next pass".
int chain_zero(void *arg)
{
    ++g_runs;
    ktimer_set(g_timers, 0, chain_zero, arg);
    return 0;
}

// Off the list while it runs: its own reset finds nothing.
int reset_self(void *arg)
{
    ++g_runs;
    ktimer_reset(g_timers, reset_self, arg);
    return g_runs < 2;
}

} // namespace

TEST_F(KtimerTest, ZeroMsTimersFireOnALaterRunAndNeverSpin)
{
    g_timers = &t_;
    struct Case {
        const char *what;
        ktimer_cb cb;
    } cases[] = {{"re-armed at 0", rearm_zero}, {"chained at 0", chain_zero}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_runs = 0;
        ASSERT_EQ(ktimer_set(&t_, 0, c.cb, nullptr), 0);
        EXPECT_EQ(ktimer_get_timeout(&t_), 0);
        run_after(0); // armed at this very instant: not yet strictly past
        EXPECT_EQ(g_runs, 0);
        for (int i = 1; i <= 3; ++i) {
            run_after(1);
            EXPECT_EQ(g_runs, i);
        }
        run_after(0);
        EXPECT_EQ(g_runs, 3);
        EXPECT_EQ(t_.items.count, 1);
        ktimer_reset(&t_, c.cb, nullptr);
    }

    g_runs = 0;
    ASSERT_EQ(ktimer_set(&t_, 5, reset_self, nullptr), 0);
    run_after(6);
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(t_.items.count, 1); // re-armed despite its own reset
    run_after(6);
    EXPECT_EQ(g_runs, 2);
    EXPECT_EQ(t_.items.count, 0);
}

TEST_F(KtimerTest, TimeoutToTheFirstExpiry)
{
    EXPECT_EQ(ktimer_get_timeout(&t_), -1);
    EXPECT_EQ(ktimer_get_timeout(nullptr), -1);

    // Sub-millisecond distances truncate toward zero; overdue gives 0.
    struct Case {
        int64_t in_us;
        int want;
    } cases[] = {{400, 0}, {1500700, 1500}, {-3000, 0}, {(int64_t)INT32_MAX * 1000, INT32_MAX}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in_us);
        ktimer_item *it = ktimer_item_create(&t_);
        it->expiry_us = gw_now_us() + c.in_us;
        it->callback = record;
        it->arg = &a_;
        ASSERT_EQ(klist_insert(&t_.items, it), 0);
        EXPECT_EQ(ktimer_get_timeout(&t_), c.want);
        klist_destroy(&t_.items);
    }
}

TEST_F(KtimerTest, RefusedArming)
{
    EXPECT_EQ(ktimer_set(&t_, -1, record, &a_), -1);
    EXPECT_EQ(ktimer_set(&t_, 10, nullptr, &a_), -1);
    EXPECT_EQ(ktimer_set(nullptr, 10, record, &a_), -1);
    EXPECT_EQ(t_.items.count, 0);
    EXPECT_EQ(ktimer_run(nullptr), -1);

    // A created list frees itself and its items; the embedded one only its items.
    ktimer *made = ktimer_create(nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->hdr.type, "ktimer");
    ASSERT_EQ(ktimer_set(made, 10, record, &a_), 0);
    EXPECT_STREQ(static_cast<ktimer_item *>(klist_first(&made->items))->hdr.type, "ktimer_item");
    EXPECT_EQ(ktimer_destroy(made), 0);
}
