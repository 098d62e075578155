/*
 * Drives single passes of the application loop with stub hooks in place of the SIP stack. Each
 * stub, the socket reader and the timer callback add their name to g_steps, so the order of a
 * whole pass can be compared as one list. What the stack reports as its next wait comes from
 * g_has_wait and g_wait, which app_time_limit weighs against the frame's own timers. Most tests
 * run on a fake clock; the last switches to the real one, where a wrong limit shows up as a hang.
 */
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gwbase.h"
#include "sipagent.h"

namespace {

std::vector<std::string> g_steps;
struct timeval g_wait;
int g_waiting; // finished transactions the trans_remove stub still holds
bool g_has_wait;

// Makes a hook that records its own name. The 0 matters for trans_remove, where a result above 0
// means that transactions are still waiting.
#define STEP(name)                                                                                 \
    int name(app *)                                                                                \
    {                                                                                              \
        g_steps.push_back(#name);                                                                  \
        return 0;                                                                                  \
    }
STEP(ict)
STEP(nict)
STEP(ist)
STEP(nist)
STEP(resolver)
STEP(trans_remove)
STEP(t_ict)
STEP(t_ist)
STEP(t_nict)
STEP(t_nist)

int gettimeout(app *, struct timeval *tv)
{
    g_steps.push_back("gettimeout");
    *tv = g_wait;
    // The wait is stored either way; only the return value tells the loop whether to use it.
    return g_has_wait ? 0 : -1;
}

int on_read(ksock *e)
{
    char buf[64];
    // The datagram has to be taken out, or the socket stays readable and the next pass reports it
    // again. MSG_DONTWAIT keeps a false call from blocking the test.
    recv(e->fd, buf, sizeof buf, MSG_DONTWAIT);
    g_steps.push_back("read");
    return 0;
}

int on_timer(void *)
{
    g_steps.push_back("ktimer");
    return 0;
}

class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gw_clock_fake(1000);
        g_steps.clear();
        g_has_wait = false;
        ASSERT_EQ(app_frame_init(&a_), 0);
    }
    void TearDown() override
    {
        // The list that refers to the descriptors is emptied before they are closed.
        klist_destroy(&a_.socks);
        ktimer_destroy(&a_.timers);
        for (int fd : fds_)
            close(fd);
        gw_clock_real();
    }
    void all_hooks()
    {
        app_hooks &h = a_.hooks;
        h.ict_execute = ict;
        h.nict_execute = nict;
        h.ist_execute = ist;
        h.nist_execute = nist;
        h.timers_gettimeout = gettimeout;
        h.resolver_run = resolver;
        h.trans_remove = trans_remove;
        h.timers_ict_execute = t_ict;
        h.timers_ist_execute = t_ist;
        h.timers_nict_execute = t_nict;
        h.timers_nist_execute = t_nist;
    }
    app a_;
    std::vector<int> fds_;
};

} // namespace

TEST_F(AppTest, FrameInitBuildsTheRoot)
{
    EXPECT_STREQ(a_.hdr.type, "app");
    EXPECT_EQ(a_.hdr.parent, nullptr);
    EXPECT_EQ(a_.hdr.magic, 0u);
    EXPECT_EQ(a_.socks.kind, KLIST_ASCENDING);
    // Any timer reaches the root through its parents.
    ASSERT_EQ(ktimer_set(&a_.timers, 10, on_timer, nullptr), 0);
    void *item = klist_first(&a_.timers.items);
    // The search climbs from the timer item through its parents to the app, and matches the type
    // name without regard to case.
    EXPECT_EQ(obj_find_parent(item, "APP"), &a_);
    EXPECT_EQ(app_frame_init(nullptr), -1);
}

TEST_F(AppTest, OnePassRunsEveryStepInItsOrder)
{
    all_hooks();
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, s), 0);
    fds_ = {s[0], s[1]};
    ASSERT_EQ(ksock_register(&a_.socks, s[0], nullptr, on_read, nullptr, nullptr), 0);
    ASSERT_EQ(write(s[1], "x", 1), 1);
    ASSERT_EQ(ktimer_set(&a_.timers, 0, on_timer, nullptr), 0);
    // Moves the clock past the 0 ms timer, so that it is due when the pass reaches the timers.
    gw_clock_advance(1);

    EXPECT_EQ(app_run_once(&a_), 0);
    // The wait is worked out before the resolver and the clean-up run, sockets are read next, then
    // come the stack's timers and last the frame's own.
    const std::vector<std::string> want = {"ict",    "nict",         "ist",  "nist",  "gettimeout",
                                           "resolver", "trans_remove", "read", "t_ict", "t_ist",
                                           "t_nict", "t_nist",       "ktimer"};
    EXPECT_EQ(g_steps, want);

    // Unset steps are skipped; the frame's own steps still run.
    a_.hooks = app_hooks{};
    g_steps.clear();
    ASSERT_EQ(write(s[1], "y", 1), 1);
    ASSERT_EQ(ktimer_set(&a_.timers, 0, on_timer, nullptr), 0);
    gw_clock_advance(1);
    EXPECT_EQ(app_run_once(&a_), 0);
    EXPECT_EQ(g_steps, (std::vector<std::string>{"read", "ktimer"}));
}

TEST_F(AppTest, TimeLimitIsTheSoonerOfStackAndTimers)
{
    all_hooks();
    // In milliseconds this is 22896000000, far above INT_MAX, so the limit becomes INT_MAX instead
    // of a wrapped number.
    const long kNoTransactionTimer = 22896000;
    // 2147483 s and 647999 us make 2147483647 ms, just INT_MAX; one microsecond more would pass it
    // and is capped. Parts of a millisecond are dropped (1.500999 s gives 1500), a negative wait
    // counts as 0, and LONG_MAX seconds must be capped before it is multiplied.
    struct Case {
        bool stack;         // the stack reports a wait
        long sec, usec;
        int ktimer_ms;      // -1: nothing armed
        int want;
    } cases[] = {
        {false, 0, 0, -1, INT_MAX},
        {true, kNoTransactionTimer, 0, -1, INT_MAX},
        {true, LONG_MAX, 999999, -1, INT_MAX},
        {true, 2147483, 647999, -1, INT_MAX}, // exactly the largest count
        {true, 2147483, 648000, -1, INT_MAX},
        {true, 0, 0, 500, 0},                 // a due SIP timer: poll does not wait
        {true, 1, 500999, -1, 1500},
        {true, 3, 0, 200, 200},
        {true, 0, 100000, 500, 100},
        {true, -4, 0, -1, 0},
        {false, 0, 0, 700, 700},
        {true, kNoTransactionTimer, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sec) + "s " + std::to_string(c.ktimer_ms) + "ms");
        // Rebuilds the timer list so that no timer of the case before can shorten this limit; the
        // parent has to be given again.
        ktimer_destroy(&a_.timers);
        ktimer_init(&a_.timers, &a_);
        g_has_wait = c.stack;
        g_wait.tv_sec = c.sec;
        g_wait.tv_usec = c.usec;
        if (c.ktimer_ms >= 0) {
            ASSERT_EQ(ktimer_set(&a_.timers, c.ktimer_ms, on_timer, nullptr), 0);
        }
        EXPECT_EQ(app_time_limit(&a_), c.want);
    }
}

TEST_F(AppTest, RealClockPollWaitsOnlyAsLongAsTheLimit)
{
    // With a SIP timer due the pass must not sleep (a wrong limit hangs here).
    gw_clock_real();
    all_hooks();
    g_has_wait = true;
    g_wait = {0, 0};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(app_run_once(&a_), 0);
    // Likewise for an overdue ktimer, which then fires.
    g_has_wait = false;
    ASSERT_EQ(ktimer_set(&a_.timers, 0, on_timer, nullptr), 0);
    g_steps.clear();
    // On the real clock the timer may not be due in the very first pass, so up to three are
    // allowed.
    for (int i = 0; i < 3 && a_.timers.items.count; ++i)
        app_run_once(&a_);
    EXPECT_EQ(a_.timers.items.count, 0);
    // And while finished transactions wait to be freed, with nothing else
    // to wake the loop.
    a_.hooks = app_hooks{};
    // The hook returns how many transactions remain, and a count above 0 must keep the pass from
    // sleeping.
    a_.hooks.trans_remove = [](app *) { return g_waiting > 0 ? --g_waiting : 0; };
    g_waiting = 3;
    // Starting from 3, the two passes leave 2 and then 1. A third would leave 0, and with no timer
    // armed it would wait without end.
    for (int i = 0; i < 2; ++i) // each pass leaves some waiting
        EXPECT_EQ(app_run_once(&a_), 0);
    EXPECT_EQ(g_waiting, 1);
}
