// Timer settings, due tests, the timer passes and the wait until the next timer.
#include <algorithm>
#include <functional>

#include <gmock/gmock.h>

#include "stack_fixture.h"

using namespace stk;

namespace {

// Adds a reading of the stack's wait in milliseconds, so tests can compare it with timer lengths
// directly.
class TimersTest : public StackTest {
protected:
    int64_t wait_ms()
    {
        // Both fields start at -5 so that a call which leaves tv_usec unset fails the range check
        // below.
        struct timeval tv = {-5, -5};
        osip_timers_gettimeout(osip_, &tv);
        EXPECT_GE(tv.tv_usec, 0);
        EXPECT_LT(tv.tv_usec, 1000000);
        return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    }
};

TEST_F(TimersTest, SettingsKeepWhatIsNotPositiveAndPrintTheLifetimesReversed)
{
    testing::internal::CaptureStdout();
    // The third argument is the non-INVITE lifetime and the fourth the INVITE one, while the
    // printed line puts INVITE first. Here 0 and -1 leave 500 and 32000 in place, and 180000 goes
    // to invite_ts_exp.
    set_osip_timer_value(0, 6000, -1, 180000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "t1=500 t2=6000 iv_ts=180000 non_iv_ts=32000\n");
    EXPECT_EQ(retransmit_t1, 500);
    EXPECT_EQ(retransmit_t2, 6000);
    EXPECT_EQ(invite_ts_exp, 180000);
    EXPECT_EQ(non_invite_ts_exp, 32000);
}

TEST_F(TimersTest, WaitWithoutTransactionsAndWithQueuedEvents)
{
    struct timeval tv;
    osip_timers_gettimeout(osip_, &tv);
    EXPECT_EQ(tv.tv_sec, 22896000);
    EXPECT_EQ(tv.tv_usec, 0);

    // A queued event of any kind makes the wait 0.
    osip_transaction_t *srv = receive(request_text(Req().m("OPTIONS").br("z9hG4bKq")));
    ASSERT_NE(srv, nullptr);
    // The received request is queued but not yet handled, so the loop must not sleep.
    EXPECT_EQ(wait_ms(), 0);
    pass();
    EXPECT_EQ(wait_ms(), 32000); // the unanswered request's lifetime, 64 x T1
    osip_transaction_t *inv = client(Req().m("INVITE").br("z9hG4bKi"));
    ASSERT_NE(inv, nullptr);
    // The new INVITE's queued event outweighs the 32000 still running for the OPTIONS request.
    EXPECT_EQ(wait_ms(), 0);
}

TEST_F(TimersTest, WaitFollowsTheEarliestRunningTimerAndEqualIsNotDue)
{
    client(Req().m("OPTIONS"));
    pass(); // sent; E at +500, F at +32000
    EXPECT_EQ(wait_ms(), 500);
    gw_clock_advance(200);
    EXPECT_EQ(wait_ms(), 300);
    gw_clock_advance(300);
    // Due only once the clock is past it: one more millisecond, not a spin.
    EXPECT_EQ(wait_ms(), 1);
    size_t n = sent_.size();
    pass(); // expiry equals now: not yet due
    EXPECT_EQ(sent_.size(), n);
    gw_clock_advance(1);
    pass();
    EXPECT_EQ(sent_.size(), n + 1);
    // The request was repeated at 501 and the interval doubled from 500 to 1000, so E now expires
    // at 1501.
    EXPECT_EQ(wait_ms(), 1000);
}

TEST_F(TimersTest, DueTestsNeedTheirStateAndARunningTimer)
{
    // Bare contexts without a transaction are enough, as each due test reads a context, a state
    // and a transaction number. With every expiry set in the past, the state alone decides the
    // outcome.
    osip_ict_t ict = {};
    osip_nict_t nict = {};
    osip_ist_t ist = {};
    osip_nist_t nist = {};
    const int64_t past = gw_now_ms() - 1;
    ict.timer_a_expiry = ict.timer_b_expiry = ict.timer_d_expiry = past;
    nict.timer_e_expiry = nict.timer_f_expiry = nict.timer_k_expiry = past;
    ist.timer_g_expiry = ist.timer_h_expiry = ist.timer_i_expiry = ist.lifetime_expiry = past;
    nist.timer_j_expiry = nist.lifetime_expiry = past;
    using Test = std::function<osip_event_t *(int state)>;
    struct Case {
        const char *name;
        Test test;
        // States in which the timer may fire; in any other state the test function has to return
        // null.
        std::vector<int> states;
        // The two lifetimes have no type of their own: the non-INVITE one reuses TIMEOUT_J and the
        // INVITE one TIMEOUT_H.
        int type;
    } cases[] = {
        {"A", [&](int s) { return __osip_ict_need_timer_a_event(&ict, s, 7); }, {ICT_CALLING}, TIMEOUT_A},
        {"B", [&](int s) { return __osip_ict_need_timer_b_event(&ict, s, 7); }, {ICT_CALLING}, TIMEOUT_B},
        {"D", [&](int s) { return __osip_ict_need_timer_d_event(&ict, s, 7); }, {ICT_COMPLETED}, TIMEOUT_D},
        {"E",
         [&](int s) { return __osip_nict_need_timer_e_event(&nict, s, 7); },
         {NICT_TRYING, NICT_PROCEEDING},
         TIMEOUT_E},
        {"F",
         [&](int s) { return __osip_nict_need_timer_f_event(&nict, s, 7); },
         {NICT_TRYING, NICT_PROCEEDING},
         TIMEOUT_F},
        {"K", [&](int s) { return __osip_nict_need_timer_k_event(&nict, s, 7); }, {NICT_COMPLETED}, TIMEOUT_K},
        {"G", [&](int s) { return __osip_ist_need_timer_g_event(&ist, s, 7); }, {IST_COMPLETED}, TIMEOUT_G},
        {"H", [&](int s) { return __osip_ist_need_timer_h_event(&ist, s, 7); }, {IST_COMPLETED}, TIMEOUT_H},
        {"I", [&](int s) { return __osip_ist_need_timer_i_event(&ist, s, 7); }, {IST_CONFIRMED}, TIMEOUT_I},
        {"J", [&](int s) { return __osip_nist_need_timer_j_event(&nist, s, 7); }, {NIST_COMPLETED}, TIMEOUT_J},
        {"lifetime",
         [&](int s) { return __osip_nist_need_lifetime_event(&nist, s, 7); },
         {NIST_PRE_TRYING, NIST_TRYING, NIST_PROCEEDING},
         TIMEOUT_J},
        {"INVITE lifetime",
         [&](int s) { return __osip_ist_need_lifetime_event(&ist, s, 7); },
         {IST_PRE_PROCEEDING, IST_PROCEEDING},
         TIMEOUT_H},
    };
    for (const Case &c : cases) {
        // Runs through the states of all four machines, so a timer is also tried with states that
        // belong to another kind. This relies on the state values forming one continuous range.
        for (int s = ICT_PRE_CALLING; s <= NIST_TERMINATED; s++) {
            osip_event_t *evt = c.test(s);
            bool want = std::find(c.states.begin(), c.states.end(), s) != c.states.end();
            EXPECT_EQ(evt != nullptr, want) << c.name << " state " << s;
            if (evt != nullptr) {
                EXPECT_EQ(evt->type, c.type) << c.name;
                EXPECT_EQ(evt->transactionid, 7) << c.name;
                EXPECT_EQ(evt->sip, nullptr) << c.name;
            }
            // A due test creates a new event that belongs to the caller; in the states where
            // nothing is due this frees null.
            osip_event_free(evt);
        }
    }
    // Equal to now, or stopped: not due.
    nict.timer_e_expiry = gw_now_ms();
    EXPECT_EQ(__osip_nict_need_timer_e_event(&nict, NICT_TRYING, 1), nullptr);
    nict.timer_e_expiry = OSIP_TIMER_OFF;
    // The stopped value must not be taken for an expiry long past, or a stopped timer would fire
    // at once.
    EXPECT_EQ(__osip_nict_need_timer_e_event(&nict, NICT_TRYING, 1), nullptr);
    // A transaction of another kind has no such context, so null counts as nothing due.
    EXPECT_EQ(__osip_nict_need_timer_e_event(nullptr, NICT_TRYING, 1), nullptr);
    EXPECT_EQ(__osip_ict_need_timer_a_event(nullptr, ICT_CALLING, 1), nullptr);
}

TEST_F(TimersTest, InviteContextsStartTheirTimersByTransport)
{
    osip_transaction_t *udp = client(Req().m("INVITE").br("z9hG4bKu").cid("u"));
    osip_transaction_t *tcp = client(Req().m("INVITE").br("z9hG4bKt").cid("t").proto("tcp"));
    // The clock has not moved since the two contexts were made, so their expiries can be computed
    // from this one reading.
    const int64_t t = gw_now_ms();
    const osip_ict_t *u = udp->ict_context, *c = tcp->ict_context;
    EXPECT_EQ(u->timer_a_length, 500);
    EXPECT_EQ(u->timer_a_expiry, t + 500);
    EXPECT_EQ(u->timer_b_expiry, t + 32000);
    // D gets its length up front but no expiry, since it belongs to the completed state. A and B
    // already run although no pass has sent the INVITE.
    EXPECT_EQ(u->timer_d_length, 32000);
    EXPECT_EQ(u->timer_d_expiry, OSIP_TIMER_OFF);
    // Over TCP the INVITE is not repeated: length -1 and a stopped A. The length 0 of D ends the
    // completed state without a wait, while B still guards against a silent peer.
    EXPECT_EQ(c->timer_a_length, -1);
    EXPECT_EQ(c->timer_a_expiry, OSIP_TIMER_OFF);
    EXPECT_EQ(c->timer_d_length, 0);
    EXPECT_EQ(c->timer_b_expiry, t + 32000);
    EXPECT_EQ(udp->state, ICT_PRE_CALLING);

    osip_transaction_t *ist_u = receive(request_text(Req().m("INVITE").br("z9hG4bKsu").cid("su")));
    osip_transaction_t *ist_t = receive(request_text(Req().m("INVITE").br("z9hG4bKst").cid("st").proto("TCP")));
    EXPECT_EQ(ist_u->ist_context->timer_g_length, 500);
    EXPECT_EQ(ist_u->ist_context->timer_i_length, 5000);
    EXPECT_EQ(ist_t->ist_context->timer_g_length, -1);
    EXPECT_EQ(ist_t->ist_context->timer_i_length, 0);
    EXPECT_EQ(ist_u->ist_context->timer_h_length, 32000);
    EXPECT_EQ(ist_u->ist_context->timer_g_expiry, OSIP_TIMER_OFF);
    EXPECT_EQ(ist_u->ist_context->timer_h_expiry, OSIP_TIMER_OFF);
    EXPECT_EQ(ist_u->ist_context->timer_i_expiry, OSIP_TIMER_OFF);
    EXPECT_EQ(ist_u->state, IST_PRE_PROCEEDING);
}

TEST_F(TimersTest, InviteClientPassSkipsQueuedAndPrefersB)
{
    osip_transaction_t *tr = client(Req().m("INVITE"));
    // The due tests for A and B require this state, and no pass has run that would have reached
    // it.
    __osip_transaction_set_state(tr, ICT_CALLING); // as after the INVITE was sent
    osip_event_t *evt = static_cast<osip_event_t *>(osip_fifo_tryget(tr->transactionff));
    gw_clock_advance(40000); // A and B both due
    osip_fifo_add(tr->transactionff, evt);
    osip_timers_ict_execute(osip_);
    // The INVITE client step leaves a transaction with a waiting event alone, although both timers
    // are due after 40000 ms. The waiting event may change the state and make a timeout pointless.
    EXPECT_EQ(osip_fifo_size(tr->transactionff), 1); // skipped: it had an event
    osip_event_free(static_cast<osip_event_t *>(osip_fifo_tryget(tr->transactionff)));
    osip_timers_ict_execute(osip_);
    // A expired at 500 and B at 32000, yet a single event is queued. B wins, so a request that has
    // already timed out is not sent once more.
    ASSERT_EQ(osip_fifo_size(tr->transactionff), 1);
    osip_event_t *got = static_cast<osip_event_t *>(osip_fifo_tryget(tr->transactionff));
    EXPECT_EQ(got->type, TIMEOUT_B);
    EXPECT_EQ(got->transactionid, tr->transactionid);
    osip_event_free(got);
}

// Monotonic milliseconds past 2^31 seconds: nothing wraps.
TEST_F(TimersTest, LargeClockValues)
{
    // 2^42 ms is about 4.4 billion seconds, beyond the 2^31 (about 2.1 billion) that a signed
    // 32-bit count of seconds can hold.
    gw_clock_fake(int64_t{1} << 42);
    // now() is measured from start_. With the old value it would already be far past 2000, and
    // run_to below would return without a single pass.
    start_ = gw_now_ms();
    client(Req());
    pass();
    EXPECT_EQ(wait_ms(), 500);
    run_to(2000);
    // E expires at 500 and fires at 501, then doubles to 1000, expires at 1501 and fires at 1502.
    // The next interval of 2000 ends at 3502, outside the run.
    EXPECT_EQ(send_times(), (std::vector<int64_t>{0, 501, 1502}));
}

} // namespace
