// The non-INVITE client transaction on the fake clock.
#include "stack_fixture.h"

using namespace stk;

namespace {

// Tests share one REGISTER and compare times counted from start_, so each expected list reads as
// milliseconds since the test began.
class NictTest : public StackTest {
protected:
    Req reg_ = Req().m("REGISTER").br("z9hG4bKnict1");
    // Received during the poll; the next pass follows at once.
    void hear(int status, const Req *r = nullptr)
    {
        // The response is built from the request that it answers, so a test that uses its own
        // branch or transport has to pass its request, or the response will not match.
        receive(response_text(r != nullptr ? *r : reg_, status));
        pass();
    }
};

// A timer is due only once the clock is past its expiry, so on a 1 ms clock
// each repetition comes 1 ms after the interval it waited.
TEST_F(NictTest, NeverAnsweredRepeatsUpToT2AndEndsAtTheLifetime)
{
    osip_transaction_t *tr = client(reg_);
    pass();
    // Runs well past the lifetime to show that nothing is sent and no second kill comes after the
    // end. The last repeat is at 31510; the next would be at 35511, but the transaction ends at
    // 32001.
    run_to(40000);
    // 500, 1000, 2000, 4000, 4000 ... apart; F ends it 32 s after creation.
    EXPECT_EQ(send_times(), (std::vector<int64_t>{0, 501, 1502, 3503, 7504, 11505, 15506, 19507, 23508, 27509,
                                                  31510}));
    EXPECT_EQ(msg_indexes(), (std::vector<int>{OSIP_NICT_REGISTER_SENT, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32}));
    ASSERT_EQ(kills(), 1);
    EXPECT_EQ(cbs_.back().at - start_, 32001);
    EXPECT_EQ(cbs_.back().index, NICT);
    EXPECT_EQ(tr->state, NICT_TERMINATED);
    EXPECT_EQ(tr->last_response, nullptr);
}

TEST_F(NictTest, TimerValuesFromTheSettings)
{
    testing::internal::CaptureStdout();
    // The -1 leaves iv_ts at 32000, as the printed line shows. That line also lists the last two
    // values in the opposite order to the arguments.
    set_osip_timer_value(200, 1000, 5000, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "t1=200 t2=1000 iv_ts=32000 non_iv_ts=5000\n");
    client(reg_);
    pass();
    run_to(6000);
    // The wait doubles from 200 and stops at 1000: 201, then 201 + 401 = 602, 602 + 801 = 1403,
    // and from there steps of 1001. The next would be 5407, after the end at 5001.
    EXPECT_EQ(send_times(), (std::vector<int64_t>{0, 201, 602, 1403, 2404, 3405, 4406}));
    EXPECT_EQ(kills(), 1);
    EXPECT_EQ(cbs_.back().at - start_, 5001);
}

TEST_F(NictTest, ProvisionalThenFinal)
{
    osip_transaction_t *tr = client(reg_);
    pass();
    run_to(700);
    // At 700 the second repeat is already set for 1501, and the 100 does not move it. It goes out
    // at 1502, and the next one at 1502 + 4001 = 5503.
    hear(100);
    run_to(6000);
    // After the 1xx: the expiry already set (1501), then every 4 s, whatever T2 is.
    EXPECT_EQ(send_times(), (std::vector<int64_t>{0, 501, 1502, 5503}));
    EXPECT_EQ(tr->state, NICT_PROCEEDING);
    hear(200);
    hear(200); // repeated in the completed state: nothing
    run_to(12000);
    EXPECT_EQ(msg_indexes(), (std::vector<int>{OSIP_NICT_REGISTER_SENT, 32, OSIP_NICT_STATUS_1XX_RECEIVED, 32, 32,
                                               OSIP_NICT_STATUS_2XX_RECEIVED}));
    EXPECT_EQ(send_times().size(), 4u);
    ASSERT_EQ(kills(), 1);
    EXPECT_EQ(cbs_.back().at - start_, 11001); // K: 5 s after the final response
    ASSERT_NE(tr->last_response, nullptr);
    EXPECT_EQ(tr->last_response->status_code, 200);
}

TEST_F(NictTest, FinalOnlyByStatusClass)
{
    // The class of the status picks the callback, so 200 and 299 share one. 700 lies beyond the
    // last class and is reported like 603.
    struct Case {
        int status;
        int index;
    } cases[] = {{200, 34}, {299, 34}, {302, 36}, {404, 37}, {503, 38}, {603, 39}, {700, 39}};
    for (const Case &c : cases) {
        sent_.clear();
        cbs_.clear();
        // Each status gets its own branch and Call-ID, so its response cannot match a transaction
        // from an earlier round.
        Req r = Req(reg_).br("z9hG4bKf" + std::to_string(c.status)).cid("f" + std::to_string(c.status));
        osip_transaction_t *tr = client(r);
        pass();
        // now() already counts from start_, unlike the recorded times, which need start_
        // subtracted.
        int64_t t0 = now();
        // 300 ms is short of the first repeat at 501, so exactly one send is expected.
        run_to(t0 + 300);
        hear(c.status, &r);
        run_to(t0 + 6000);
        EXPECT_EQ(msg_indexes(), (std::vector<int>{OSIP_NICT_REGISTER_SENT, c.index})) << c.status;
        EXPECT_EQ(sent_.size(), 1u) << c.status;
        ASSERT_EQ(kills(), 1) << c.status;
        EXPECT_EQ(cbs_.back().at - start_, t0 + 300 + 5001) << c.status;
        EXPECT_EQ(tr->state, NICT_TERMINATED);
    }
}

TEST_F(NictTest, SentCallbackByMethod)
{
    // REFER shares index 31 with MESSAGE.
    struct Case {
        const char *method;
        int index;
    } cases[] = {{"REGISTER", 24}, {"BYE", 25}, {"OPTIONS", 26}, {"INFO", 27}, {"CANCEL", 28},
                 {"NOTIFY", 29},   {"SUBSCRIBE", 30}, {"MESSAGE", 31}, {"REFER", 31}, {"BYEBYE", 25}};
    for (const Case &c : cases) {
        cbs_.clear();
        client(Req().m(c.method).cid(std::string("m") + c.method));
        pass();
        EXPECT_EQ(msg_indexes(), (std::vector<int>{c.index})) << c.method;
    }
}

TEST_F(NictTest, ReliableTransportNeverRepeatsAndEndsRightAfterTheFinal)
{
    Req tcp = Req(reg_).proto("TCP");
    osip_transaction_t *tr = client(tcp);
    pass();
    run_to(3000);
    EXPECT_EQ(send_times(), (std::vector<int64_t>{0}));
    hear(200, &tcp);
    EXPECT_EQ(tr->state, NICT_COMPLETED);
    // An expiry set at 3000 is not yet past at 3000, so the end needs one more millisecond even
    // with a wait of 0.
    run_to(3001); // K is 0: due at the first pass after
    EXPECT_EQ(tr->state, NICT_TERMINATED);
    EXPECT_EQ(kills(), 1);
}

TEST_F(NictTest, TransportErrorOnFirstSendOrOnARepeat)
{
    // A non-zero send result is handed to the error callback as it is. The failed attempt still
    // counts in sent_, but no sent callback follows, and the kill comes in the same pass.
    send_result_ = 7;
    osip_transaction_t *tr = client(reg_);
    pass();
    ASSERT_EQ(cbs_.size(), 2u);
    EXPECT_EQ(cbs_[0].kind, "tperr");
    EXPECT_EQ(cbs_[0].what, "7");
    EXPECT_EQ(cbs_[1].kind, "kill");
    EXPECT_EQ(tr->state, NICT_TERMINATED);
    run_to(5000);
    EXPECT_EQ(sent_.size(), 1u);

    cbs_.clear();
    sent_.clear();
    // The first send succeeds and the repeat fails. Both attempts are recorded, yet only the first
    // one reports an index.
    fail_send_after_ = 1;
    Req r2 = Req(reg_).br("z9hG4bKn2").cid("n2");
    osip_transaction_t *tr2 = client(r2);
    pass();
    int64_t t0 = now();
    run_to(t0 + 1000);
    EXPECT_EQ(send_times().size(), 2u);
    EXPECT_EQ(msg_indexes(), (std::vector<int>{OSIP_NICT_REGISTER_SENT}));
    EXPECT_EQ(kills(), 1);
    EXPECT_EQ(tr2->state, NICT_TERMINATED);
}

TEST_F(NictTest, LateResponseAfterTheEndIsDropped)
{
    osip_transaction_t *tr = client(reg_);
    pass();
    run_to(33000);
    ASSERT_EQ(tr->state, NICT_TERMINATED);
    // Counting callbacks before and after shows that the late 200 triggers none, not even for a
    // new transaction.
    size_t n = cbs_.size();
    hear(200);
    pass();
    EXPECT_EQ(cbs_.size(), n);
    EXPECT_EQ(tr->last_response, nullptr);
}

} // namespace
