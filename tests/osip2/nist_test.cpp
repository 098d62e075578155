// The non-INVITE server transaction on the fake clock.
#include "stack_fixture.h"

using namespace stk;

namespace {

// Adds two steps to the fixture, one for a datagram coming in and one for a response going out.
// Both end in a pass, so the queued event has been handled when they return, and a test can read
// state, callbacks and sends at the same clock value.
class NistTest : public StackTest {
protected:
    Req bye_ = Req().m("BYE").br("z9hG4bKnist1").by("10.0.0.1:5070").tag("t1");
    // Received during the poll; the next pass follows at once.
    osip_transaction_t *hear(const Req &r)
    {
        osip_transaction_t *tr = receive(request_text(r));
        pass();
        return tr;
    }
    // The response takes its Via, Call-ID and CSeq from r, so a test that sent a variant of bye_
    // has to pass that variant; without one the response is built from bye_.
    void say(osip_transaction_t *tr, int status, const Req *r = nullptr)
    {
        answer(tr, r != nullptr ? *r : bye_, status);
        pass();
    }
};

TEST_F(NistTest, ReceivedCallbackByMethod)
{
    struct Case {
        const char *method;
        // Two values are shared: UPDATE reports 48 like MESSAGE, and INFORMATION reports 44 like
        // INFO.
        int index;
    } cases[] = {{"REGISTER", 41}, {"BYE", 42},       {"OPTIONS", 43}, {"INFO", 44},   {"CANCEL", 45},
                 {"NOTIFY", 46},   {"SUBSCRIBE", 47}, {"MESSAGE", 48}, {"UPDATE", 48}, {"INFORMATION", 44}};
    for (const Case &c : cases) {
        cbs_.clear();
        osip_transaction_t *tr = hear(Req().m(c.method).cid(std::string("m") + c.method));
        ASSERT_NE(tr, nullptr) << c.method;
        EXPECT_EQ(msg_indexes(), (std::vector<int>{c.index})) << c.method;
        EXPECT_EQ(tr->state, NIST_TRYING);
        ASSERT_NE(tr->orig_request, nullptr);
    }
}

TEST_F(NistTest, AnswersRepetitionsAndEndsOnTimerJ)
{
    osip_transaction_t *tr = hear(bye_);
    ASSERT_NE(tr, nullptr);
    // A repetition before any response raises nothing.
    EXPECT_EQ(hear(bye_), tr);
    EXPECT_EQ(msg_indexes(), (std::vector<int>{OSIP_NIST_BYE_RECEIVED}));
    run_to(100);
    say(tr, 100);
    EXPECT_EQ(tr->state, NIST_PROCEEDING);
    EXPECT_EQ(hear(bye_), tr); // re-sends the 100
    run_to(200);
    say(tr, 200);
    EXPECT_EQ(tr->state, NIST_COMPLETED);
    run_to(300);
    EXPECT_EQ(hear(bye_), tr); // re-sends the 200
    // A provisional response reports the same index when it is re-sent, while the repeated 200 has
    // an index of its own. The repetition heard before any response left no entry.
    EXPECT_EQ(msg_indexes(), (std::vector<int>{OSIP_NIST_BYE_RECEIVED, OSIP_NIST_STATUS_1XX_SENT,
                                               OSIP_NIST_REQUEST_RECEIVED_AGAIN, OSIP_NIST_STATUS_1XX_SENT,
                                               OSIP_NIST_STATUS_2XX_SENT, OSIP_NIST_REQUEST_RECEIVED_AGAIN,
                                               OSIP_NIST_STATUS_2XX_SENT_AGAIN}));
    ASSERT_EQ(sent_.size(), 4u);
    EXPECT_EQ(sent_[0].what, "100");
    EXPECT_EQ(sent_[1].what, "100");
    EXPECT_EQ(sent_[2].what, "200");
    EXPECT_EQ(sent_[3].what, "200");
    EXPECT_EQ(sent_[3].host, "10.0.0.1");
    EXPECT_EQ(sent_[3].port, 5070);
    run_to(40000);
    ASSERT_EQ(kills(), 1);
    // The final goes out at 200, so J expires at 200 + 32000 = 32200, and a timer fires once the
    // clock is past its expiry, hence 32201. The repetition at 300 did not restart it.
    EXPECT_EQ(cbs_.back().at - start_, 32201); // J: 32 s after the final response
    EXPECT_EQ(cbs_.back().index, NIST);
    EXPECT_EQ(tr->state, NIST_TERMINATED);
    // The fixture's kill callback removes nothing, so the ended transaction is still found and
    // takes the datagram without a second kill.
    EXPECT_EQ(hear(bye_), tr); // after the end: dropped
    EXPECT_EQ(kills(), 1);
}

TEST_F(NistTest, FinalByStatusClassAndItsRepeat)
{
    struct Case {
        int status;
        int index;
        // Index expected when the final response is re-sent: 52 for 2xx, 57 shared by the other
        // classes.
        int again;
    } cases[] = {{200, 51, 52}, {302, 53, 57}, {486, 54, 57}, {500, 55, 57}, {603, 56, 57}};
    for (const Case &c : cases) {
        cbs_.clear();
        // Earlier transactions stay in the context until TearDown, so each status gets its own
        // Call-ID and branch to start a new one.
        Req r = Req(bye_).cid("s" + std::to_string(c.status)).br("z9hG4bKs" + std::to_string(c.status));
        osip_transaction_t *tr = hear(r);
        say(tr, c.status, &r);
        hear(r);
        EXPECT_EQ(msg_indexes(), (std::vector<int>{OSIP_NIST_BYE_RECEIVED, c.index,
                                                   OSIP_NIST_REQUEST_RECEIVED_AGAIN, c.again}))
            << c.status;
    }
}

// Completed, the transaction keeps its final response as the text it sent
// and no records; a repetition gets that text again, to the same address,
// with the callbacks of a repetition (49 then given the repetition itself).
TEST_F(NistTest, CompletedSendsTheSameTextAgainFromItsFinalResponse)
{
    struct Case {
        int status;
        // Extra Via parameters that redirect the response: received and rport replace host and
        // port, while maddr replaces the host and leaves 5070 from the sent-by.
        std::string via_params;
        std::string host;
        int port;
    } cases[] = {{200, "", "10.0.0.1", 5070},
                 {486, ";received=10.0.0.9;rport=5099", "10.0.0.9", 5099},
                 {603, ";x=1;maddr=239.0.0.7", "239.0.0.7", 5070}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        cbs_.clear();
        sent_.clear();
        const std::string id = std::to_string(n++);
        Req r = Req(bye_).vp(c.via_params).cid("k" + id).br("z9hG4bKk" + id);
        osip_transaction_t *tr = hear(r);
        ASSERT_NE(tr, nullptr);
        say(tr, c.status, &r);
        ASSERT_EQ(tr->state, NIST_COMPLETED);
        // Both messages are gone once the final response is out, so code that runs in the
        // completed state must not reach for them.
        EXPECT_EQ(tr->orig_request, nullptr);
        EXPECT_EQ(tr->last_response, nullptr);
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(hear(r), tr);
        EXPECT_EQ(tr->last_response, nullptr);
        ASSERT_EQ(sent_.size(), 3u);
        EXPECT_EQ(sent_[0].what, std::to_string(c.status));
        for (const Sent &s : sent_) {
            EXPECT_EQ(s.text, sent_[0].text);
            EXPECT_EQ(s.host, c.host);
            EXPECT_EQ(s.port, c.port);
        }
        const int again = c.status == 200 ? OSIP_NIST_STATUS_2XX_SENT_AGAIN : OSIP_NIST_STATUS_3456XX_SENT_AGAIN;
        // Request received, final sent, then a pair for each of the two repetitions: 2 + 2 x 2 =
        // 6. Entries 2 and 3 are the first pair.
        ASSERT_EQ(cbs_.size(), 6u);
        EXPECT_EQ(cbs_[2].index, OSIP_NIST_REQUEST_RECEIVED_AGAIN);
        EXPECT_EQ(cbs_[2].what, "BYE");
        EXPECT_EQ(cbs_[3].index, again);
        EXPECT_EQ(cbs_[3].what, std::to_string(c.status));
    }
    run_to(40000);
    // The clock stood still during the loop, so no J had run out when cbs_ was last cleared, and
    // the kills of all three cases are counted here.
    EXPECT_EQ(kills(), 3);
}

TEST_F(NistTest, ReliableTransportEndsAtTheFirstPassAfterTheFinal)
{
    Req tcp = Req(bye_).proto("TCP");
    osip_transaction_t *tr = hear(tcp);
    run_to(50);
    say(tr, 200, &tcp);
    // J has no length on a reliable transport, yet in this pass its expiry equals the current
    // time, and equal is not due. The state therefore lasts until 51.
    EXPECT_EQ(tr->state, NIST_COMPLETED);
    run_to(51);
    EXPECT_EQ(tr->state, NIST_TERMINATED);
    EXPECT_EQ(kills(), 1);
}

TEST_F(NistTest, UnsendableFinalEndsAtOnceWithoutTimerJ)
{
    struct Case {
        const char *name;
        std::string sent_by;
        int send_result;
        // Error code expected in the callback: the send callback's own result 3 is passed on,
        // while port 70000 gives -1 although send_result_ is 0.
        std::string tperr;
    } cases[] = {
        {"send callback fails", "10.0.0.1", 3, "3"},
        {"port out of range", "10.0.0.1:70000", 0, "-1"},
    };
    int n = 0;
    for (const Case &c : cases) {
        cbs_.clear();
        sent_.clear();
        std::string id = std::to_string(n++);
        Req r = Req(bye_).by(c.sent_by).cid("u" + id).br("z9hG4bKu" + id);
        osip_transaction_t *tr = hear(r);
        ASSERT_NE(tr, nullptr) << c.name;
        send_result_ = c.send_result;
        say(tr, 486, &r);
        send_result_ = 0;
        // Request received, transport error, kill: no entry reports the response as sent.
        ASSERT_EQ(cbs_.size(), 3u) << c.name;
        EXPECT_EQ(cbs_[1].kind, "tperr") << c.name;
        EXPECT_EQ(cbs_[1].what, c.tperr) << c.name;
        EXPECT_EQ(cbs_[2].kind, "kill") << c.name;
        EXPECT_EQ(tr->state, NIST_TERMINATED) << c.name;
        EXPECT_EQ(tr->nist_context->timer_j_expiry, OSIP_TIMER_OFF) << c.name;
    }
    // A response without Via is never handed to the send callback.
    Req r = Req(bye_).cid("novia").br("z9hG4bKnovia");
    osip_transaction_t *tr = hear(r);
    sent_.clear();
    cbs_.clear();
    // The request went in with its Via, so the transaction exists; r is then overwritten with a
    // copy lacking it, and the response is built from that.
    say(tr, 200, &(r = Req(r).novia()));
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(kills(), 1);
}

TEST_F(NistTest, UnansweredRequestEndsAfter64T1)
{
    struct Case {
        int t1;
        bool provisional;
    } cases[] = {{500, false}, {500, true}, {200, false}};
    for (const Case &c : cases) {
        cbs_.clear();
        // Values that are not positive leave their setting alone, so T1 changes by itself and the
        // 64 x T1 limit can be told from non_invite_ts_exp, which stays 32000.
        if (c.t1 != retransmit_t1)
            set_osip_timer_value(c.t1, -1, -1, -1);
        std::string id = std::to_string(c.t1) + (c.provisional ? "p" : "");
        Req r = Req(bye_).cid("life" + id).br("z9hG4bKlife" + id);
        int64_t t0 = now();
        osip_transaction_t *tr = hear(r);
        if (c.provisional)
            say(tr, 180, &r);
        run_to(t0 + 64 * c.t1 + 10);
        ASSERT_EQ(kills(), 1) << c.t1;
        // The clock runs on between the cases. With T1 500 the first starts at 0 and ends at
        // 32001, the second starts at 32010 and ends at 64011; with T1 200 the third starts at
        // 64020 and ends at 76821. The 180 does not extend the limit.
        EXPECT_EQ(cbs_.back().at - start_, t0 + 64 * c.t1 + 1) << c.t1;
        EXPECT_EQ(tr->state, NIST_TERMINATED);
    }
}

TEST_F(NistTest, LifetimeTimeoutQueuedBehindTheFinalDoesNotCutTimerJ)
{
    osip_transaction_t *tr = hear(bye_);
    // The lifetime expires at 32000 and is not yet due at that very time. The next step moves the
    // clock without a pass, since a pass would deliver the timeout before the answer is queued.
    run_to(32000);
    // The user agent answers in the very pass where the lifetime falls due.
    gw_clock_advance(1);
    answer(tr, bye_, 200);
    osip_timers_nist_execute(osip_);
    // The final is first, the timeout second. The lifetime timeout has the type TIMEOUT_J, like J
    // itself, so the completed state must tell it from a real expiry of J or the transaction would
    // end here.
    EXPECT_EQ(osip_fifo_size(tr->transactionff), 2);
    pass();
    EXPECT_EQ(tr->state, NIST_COMPLETED);
    EXPECT_EQ(kills(), 0);
    // J starts at 32001 and expires at 64001, so the kill comes at 64002.
    run_to(32001 + 32001);
    EXPECT_EQ(kills(), 1);
    EXPECT_EQ(cbs_.back().at - start_, 64002);
}

} // namespace
