// The stack bound into the main loop.
#include "sipagent.h"
#include "stack_fixture.h"

using namespace stk;

namespace {

// Binds an app to the fixture's stack, so that app_run_once drives real transactions while the
// tests move the clock by hand.
class LoopTest : public StackTest {
protected:
    void SetUp() override
    {
        StackTest::SetUp();
        ASSERT_EQ(app_frame_init(&a_), 0);
        ASSERT_EQ(app_bind_osip(&a_, osip_), 0);
    }
    void TearDown() override
    {
        // The app lets go of osip_ before its own lists are destroyed and before the base class
        // tears the stack down.
        app_bind_osip(&a_, nullptr);
        klist_destroy(&a_.socks);
        ktimer_destroy(&a_.timers);
        StackTest::TearDown();
    }
    app a_;
};

TEST_F(LoopTest, PassesDriveTheTransactionsAndTheWaitBoundsThePoll)
{
    osip_transaction_t *tr = client(Req().m("OPTIONS"));
    EXPECT_EQ(app_time_limit(&a_), 0); // queued request
    app_run_once(&a_);
    EXPECT_EQ(send_times(), (std::vector<int64_t>{0}));
    EXPECT_EQ(app_time_limit(&a_), 500);
    // 501 and not 500, because a timer is due only once the clock is past its expiry.
    gw_clock_advance(501);
    app_run_once(&a_); // timer E queued after the poll
    // The expired timer has only queued an event, so the limit drops to 0 and the next pass sends
    // without the clock moving: the repeat is still stamped 501.
    EXPECT_EQ(app_time_limit(&a_), 0);
    app_run_once(&a_);
    EXPECT_EQ(send_times(), (std::vector<int64_t>{0, 501}));
    EXPECT_EQ(tr->state, NICT_TRYING);
}

TEST_F(LoopTest, RequestQueuedByALaterKindRunsInTheNextPassWithoutWaiting)
{
    // A lambda used as a plain function pointer cannot capture, so the callback reaches the stack
    // through a static.
    static osip_t *g_osip;
    g_osip = osip_;
    // Receiving a NOTIFY makes the user agent send a SUBSCRIBE: the client
    // kind has already run in this pass.
    osip_set_message_callback(osip_, OSIP_NIST_NOTIFY_RECEIVED, [](int, osip_transaction_t *, osip_message_t *) {
        osip_message_t *m = request(Req().m("SUBSCRIBE").br("z9hG4bKsub").cid("sub"));
        osip_transaction_t *tr = nullptr;
        ASSERT_EQ(osip_transaction_init(&tr, NICT, g_osip, m), 0);
        osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(m));
    });
    receive(request_text(Req().m("NOTIFY").br("z9hG4bKn")));
    app_run_once(&a_);
    // The NOTIFY has run, but the SUBSCRIBE it caused is still queued. A limit above 0 here would
    // hold it back for the length of a poll.
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(app_time_limit(&a_), 0);
    app_run_once(&a_);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].what, "SUBSCRIBE");
    EXPECT_EQ(sent_[0].at - start_, 0);
}

TEST_F(LoopTest, UnbindingClearsTheStackSteps)
{
    // TearDown unbinds once more after this, so a repeated unbind has to work.
    app_bind_osip(&a_, nullptr);
    EXPECT_EQ(a_.hooks.ict_execute, nullptr);
    EXPECT_EQ(a_.hooks.timers_gettimeout, nullptr);
    EXPECT_EQ(a_.hooks.timers_nist_execute, nullptr);
    EXPECT_EQ(app_bind_osip(nullptr, osip_), -1);
}

} // namespace
