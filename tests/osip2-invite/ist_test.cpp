// The INVITE server transaction on the fake clock.
#include <string>
#include <vector>

#include "invite_fixture.h"

namespace {

std::string invite(const std::string &proto = "UDP")
{
    return "INVITE sip:bob@10.0.0.2 SIP/2.0\n"
           "Via: SIP/2.0/" +
           proto +
           " 10.0.0.1:5070;branch=z9hG4bK777\n"
           "Max-Forwards: 70\n"
           "From: <sip:alice@10.0.0.1>;tag=a1\n"
           "To: <sip:bob@10.0.0.2>\n"
           "Call-ID: s1@10.0.0.1\n"
           "CSeq: 4 INVITE\n"
           "Contact: <sip:alice@10.0.0.1:5070>\n"
           "Content-Length: 0\n";
}

std::string reply(int status, const std::string &reason, const std::string &proto = "UDP")
{
    return "SIP/2.0 " + std::to_string(status) + " " + reason + "\n" + "Via: SIP/2.0/" + proto +
           " 10.0.0.1:5070;branch=z9hG4bK777\n"
           "From: <sip:alice@10.0.0.1>;tag=a1\n"
           "To: <sip:bob@10.0.0.2>;tag=b1\n"
           "Call-ID: s1@10.0.0.1\n"
           "CSeq: 4 INVITE\n"
           "Content-Length: 0\n";
}

std::string ack(const std::string &proto = "UDP")
{
    return "ACK sip:bob@10.0.0.2 SIP/2.0\n"
           "Via: SIP/2.0/" +
           proto +
           " 10.0.0.1:5070;branch=z9hG4bK777\n"
           "From: <sip:alice@10.0.0.1>;tag=a1\n"
           "To: <sip:bob@10.0.0.2>;tag=b1\n"
           "Call-ID: s1@10.0.0.1\n"
           "CSeq: 4 ACK\n"
           "Content-Length: 0\n";
}

using IstTest = InviteTest;

TEST_F(IstTest, RefusedAndNeverAckedRepeatsOnTimerGUntilTimerH)
{
    osip_transaction_t *tr = receive(invite());
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->state, IST_PROCEEDING);
    send(tr, reply(486, "Busy Here"));
    EXPECT_EQ(tr->state, IST_COMPLETED);
    run_until(60000);

    // 500, 1000, 2000, then 4000 apart: 11 copies within 32 s.
    expect_times(send_times(), {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500});
    for (const Sent &s : sent_) {
        EXPECT_EQ(s.text, sent_[0].text);
        EXPECT_EQ(s.host, "10.0.0.1");
        EXPECT_EQ(s.port, 5070);
    }
    std::vector<int> want{OSIP_IST_INVITE_RECEIVED, OSIP_IST_STATUS_4XX_SENT};
    want.insert(want.end(), 10, OSIP_IST_STATUS_3456XX_SENT_AGAIN);
    want.push_back(kKill + IST);
    EXPECT_EQ(indexes(), want);
    expect_times({raised_.back().at}, {32000});
    EXPECT_EQ(tr->state, IST_TERMINATED);
}

TEST_F(IstTest, AckAfterSecondCopyStopsRepeatsAndTimerIAbsorbsAcks)
{
    osip_transaction_t *tr = receive(invite());
    ASSERT_NE(tr, nullptr);
    send(tr, reply(486, "Busy Here"));
    run_until(700);
    EXPECT_EQ(sent_.size(), 2u);
    ASSERT_EQ(receive(ack()), tr);
    EXPECT_EQ(tr->state, IST_CONFIRMED);
    run_until(3000);
    // A repeated ACK starts timer I again.
    ASSERT_EQ(receive(ack()), tr);
    run_until(20000);

    EXPECT_EQ(sent_.size(), 2u);
    EXPECT_EQ(indexes(), (std::vector<int>{OSIP_IST_INVITE_RECEIVED, OSIP_IST_STATUS_4XX_SENT,
                                           OSIP_IST_STATUS_3456XX_SENT_AGAIN, OSIP_IST_ACK_RECEIVED,
                                           OSIP_IST_ACK_RECEIVED_AGAIN, kKill + IST}));
    expect_times({find_raised(OSIP_IST_ACK_RECEIVED)->at, raised_.back().at}, {700, 8000});
    // Both ACKs reached their callbacks; the transaction keeps neither.
    EXPECT_EQ(find_raised(OSIP_IST_ACK_RECEIVED)->method, "ACK");
    EXPECT_EQ(find_raised(OSIP_IST_ACK_RECEIVED_AGAIN)->method, "ACK");
    EXPECT_EQ(tr->ack, nullptr);
}

// One message of a case below: its first line, then the Via (sent-by
// 10.0.0.1:5070 with the branch and parameters given), From, To, Call-ID
// and CSeq.
std::string case_msg(const std::string &first, const std::string &via_tail, const std::string &cid,
                     const std::string &to_tag, const std::string &cseq)
{
    return first + "\nVia: SIP/2.0/UDP 10.0.0.1:5070" + via_tail +
           "\n"
           "From: <sip:scan@10.0.0.1>;tag=a1\n"
           "To: <sip:100@10.0.0.2>" +
           (to_tag.empty() ? "" : ";tag=" + to_tag) + "\nCall-ID: " + cid + "\nCSeq: 1 " + cseq +
           "\nContent-Length: 0\n";
}

// Answered 3xx-6xx, the transaction keeps its final response as the text it
// sent and no records; a repeated INVITE and timer G get that text again,
// byte for byte, to the address of its Via, until timer H.
TEST_F(IstTest, CompletedRepeatsItsFinalFromTheTextSent)
{
    struct Case {
        int status;
        const char *reason;
        std::string via_params;
        std::string host;
        int port;
    } cases[] = {{486, "Busy Here", ";received=10.0.0.9;rport=5099", "10.0.0.9", 5099},
                 {403, "Forbidden", "", "10.0.0.1", 5070},
                 {603, "Decline", ";x=1;maddr=239.0.0.7", "239.0.0.7", 5070}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        raised_.clear();
        sent_.clear();
        const std::string id = std::to_string(n++);
        const std::string via = ";branch=z9hG4bKg" + id + c.via_params;
        const std::string cid = "g" + id + "@10.0.0.1";
        const int64_t t0 = now();
        osip_transaction_t *tr = receive(case_msg("INVITE sip:100@10.0.0.2 SIP/2.0", via, cid, "", "INVITE"));
        ASSERT_NE(tr, nullptr);
        send(tr, case_msg("SIP/2.0 " + std::to_string(c.status) + " " + c.reason, via, cid, "b" + id, "INVITE"));
        ASSERT_EQ(tr->state, IST_COMPLETED);
        EXPECT_EQ(tr->orig_request, nullptr);
        EXPECT_EQ(tr->last_response, nullptr);
        ASSERT_NE(tr->ist_context->final_text, nullptr);
        EXPECT_EQ(osip_transaction_last_status(tr), c.status);
        run_until(t0 + 100);
        ASSERT_EQ(receive(case_msg("INVITE sip:100@10.0.0.2 SIP/2.0", via, cid, "", "INVITE")), tr);
        EXPECT_EQ(tr->last_response, nullptr);
        run_until(t0 + 33000);

        // The first copy, the one for the repeated INVITE, then timer G's ten.
        ASSERT_EQ(sent_.size(), 12u);
        EXPECT_EQ(sent_[0].text.rfind("SIP/2.0 " + std::to_string(c.status) + " ", 0), 0u);
        for (const Sent &s : sent_) {
            EXPECT_EQ(s.text, sent_[0].text);
            EXPECT_EQ(s.host, c.host);
            EXPECT_EQ(s.port, c.port);
        }
        std::vector<int> want{OSIP_IST_INVITE_RECEIVED, OSIP_IST_STATUS_3XX_SENT + c.status / 100 - 3,
                              OSIP_IST_INVITE_RECEIVED_AGAIN};
        want.insert(want.end(), 11, OSIP_IST_STATUS_3456XX_SENT_AGAIN);
        want.push_back(kKill + IST);
        EXPECT_EQ(indexes(), want);
        // The repetition's callback gets the repeated INVITE; each resend's
        // the response read back.
        EXPECT_EQ(raised_[2].method, "INVITE");
        EXPECT_EQ(raised_[3].status, c.status);
        expect_times({raised_.back().at}, {t0 + 32000});
        EXPECT_EQ(osip_transaction_last_status(tr), c.status);
        osip_remove_transaction(osip_, tr);
        osip_transaction_free2(tr);
    }
}

// The ACK of the kept final matches by the header copies alone, by the
// INVITE's branch or, without one, by the older rule (the ACK's To then
// carries the tag the INVITE's lacked); it stops the repeats, repetitions
// of it are absorbed, and timer I ends the transaction.
TEST_F(IstTest, AckOfTheKeptFinalIsAbsorbed)
{
    struct Case {
        const char *name;
        std::string via;
    } cases[] = {{"branch", ";branch=z9hG4bKa1"}, {"no branch", ""}, {"old branch", ";branch=1234abcd"}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        raised_.clear();
        sent_.clear();
        const std::string cid = "a" + std::to_string(n++) + "@10.0.0.1";
        const int64_t t0 = now();
        osip_transaction_t *tr = receive(case_msg("INVITE sip:100@10.0.0.2 SIP/2.0", c.via, cid, "", "INVITE"));
        ASSERT_NE(tr, nullptr);
        send(tr, case_msg("SIP/2.0 486 Busy Here", c.via, cid, "b1", "INVITE"));
        ASSERT_EQ(tr->orig_request, nullptr);
        run_until(t0 + 700);
        const std::string ack = case_msg("ACK sip:100@10.0.0.2 SIP/2.0", c.via, cid, "b1", "ACK");
        ASSERT_EQ(receive(ack), tr);
        EXPECT_EQ(tr->state, IST_CONFIRMED);
        EXPECT_EQ(tr->ack, nullptr);
        run_until(t0 + 2000);
        ASSERT_EQ(receive(ack), tr);
        run_until(t0 + 10000);

        EXPECT_EQ(sent_.size(), 2u);
        EXPECT_EQ(indexes(), (std::vector<int>{OSIP_IST_INVITE_RECEIVED, OSIP_IST_STATUS_4XX_SENT,
                                               OSIP_IST_STATUS_3456XX_SENT_AGAIN, OSIP_IST_ACK_RECEIVED,
                                               OSIP_IST_ACK_RECEIVED_AGAIN, kKill + IST}));
        expect_times({raised_.back().at}, {t0 + 7000});
        osip_remove_transaction(osip_, tr);
        osip_transaction_free2(tr);
    }
}

TEST_F(IstTest, OkEndsTheTransactionAtOnce)
{
    osip_transaction_t *tr = receive(invite());
    ASSERT_NE(tr, nullptr);
    send(tr, reply(180, "Ringing"));
    send(tr, reply(200, "OK"));
    EXPECT_EQ(tr->state, IST_TERMINATED);
    EXPECT_EQ(indexes(), (std::vector<int>{OSIP_IST_INVITE_RECEIVED, OSIP_IST_STATUS_1XX_SENT,
                                           OSIP_IST_STATUS_2XX_SENT, kKill + IST}));
    // Repeating the 200 is the transport's job: a repeated INVITE and a late
    // 200 are dropped here.
    ASSERT_EQ(receive(invite()), tr);
    send(tr, reply(200, "OK"));
    run_until(40000);
    EXPECT_EQ(sent_.size(), 2u);
    EXPECT_EQ(raised_.size(), 4u);
}

TEST_F(IstTest, RepeatedInviteResendsTheLastResponse)
{
    osip_transaction_t *tr = receive(invite());
    ASSERT_NE(tr, nullptr);
    // Before any response the repetition is only reported.
    ASSERT_EQ(receive(invite()), tr);
    send(tr, reply(180, "Ringing"));
    ASSERT_EQ(receive(invite()), tr);
    EXPECT_EQ(tr->state, IST_PROCEEDING);
    send(tr, reply(603, "Decline"));
    ASSERT_EQ(receive(invite()), tr);
    EXPECT_EQ(tr->state, IST_COMPLETED);

    EXPECT_EQ(indexes(), (std::vector<int>{OSIP_IST_INVITE_RECEIVED, OSIP_IST_INVITE_RECEIVED_AGAIN,
                                           OSIP_IST_STATUS_1XX_SENT, OSIP_IST_INVITE_RECEIVED_AGAIN,
                                           OSIP_IST_STATUS_1XX_SENT, OSIP_IST_STATUS_6XX_SENT,
                                           OSIP_IST_INVITE_RECEIVED_AGAIN, OSIP_IST_STATUS_3456XX_SENT_AGAIN}));
    ASSERT_EQ(sent_.size(), 4u);
    EXPECT_EQ(sent_[1].text, sent_[0].text);
    EXPECT_EQ(sent_[3].text, sent_[2].text);
    // The callback of a repetition gets the INVITE that opened the transaction.
    EXPECT_EQ(raised_[1].method, "INVITE");
}

TEST_F(IstTest, WrongStateEventsAreDropped)
{
    osip_transaction_t *tr = receive(invite());
    ASSERT_NE(tr, nullptr);
    // An ACK while proceeding is no row of the table.
    ASSERT_EQ(receive(ack()), tr);
    EXPECT_EQ(tr->state, IST_PROCEEDING);
    EXPECT_EQ(tr->ack, nullptr);
    EXPECT_EQ(indexes(), (std::vector<int>{OSIP_IST_INVITE_RECEIVED}));
}

TEST_F(IstTest, FinalStatusClassesPickTheCallback)
{
    struct Case {
        int status;
        int index;
    } cases[] = {
        {301, OSIP_IST_STATUS_3XX_SENT},
        {486, OSIP_IST_STATUS_4XX_SENT},
        {500, OSIP_IST_STATUS_5XX_SENT},
        {600, OSIP_IST_STATUS_6XX_SENT},
    };
    for (const Case &c : cases) {
        raised_.clear();
        osip_transaction_t *tr = receive(invite());
        ASSERT_NE(tr, nullptr);
        send(tr, reply(c.status, "X"));
        EXPECT_EQ(indexes(), (std::vector<int>{OSIP_IST_INVITE_RECEIVED, c.index})) << c.status;
        osip_remove_transaction(osip_, tr);
        osip_transaction_free2(tr);
    }
}

TEST_F(IstTest, ResponseThatCannotBeSentTerminates)
{
    struct Case {
        const char *name;
        std::string response;
        int send_result;
    } cases[] = {
        {"no Via", "SIP/2.0 486 Busy Here\nFrom: <sip:alice@10.0.0.1>;tag=a1\nTo: <sip:bob@10.0.0.2>;tag=b1\n"
                   "Call-ID: s1@10.0.0.1\nCSeq: 4 INVITE\nContent-Length: 0\n",
         0},
        {"transport refuses", reply(486, "Busy Here"), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        raised_.clear();
        sent_.clear();
        send_result_ = 0;
        osip_transaction_t *tr = receive(invite());
        ASSERT_NE(tr, nullptr);
        send_result_ = c.send_result;
        send(tr, c.response);
        EXPECT_EQ(tr->state, IST_TERMINATED);
        EXPECT_EQ(indexes(), (std::vector<int>{OSIP_IST_INVITE_RECEIVED, kKill + IST}));
        run_until(now() + 5000);
        EXPECT_LE(sent_.size(), 1u);
        osip_remove_transaction(osip_, tr);
        osip_transaction_free2(tr);
    }
}

TEST_F(IstTest, ReliableTransportNeverRepeatsAndEndsAfterAck)
{
    osip_transaction_t *tr = receive(invite("TCP"));
    ASSERT_NE(tr, nullptr);
    send(tr, reply(486, "Busy Here", "TCP"));
    run_until(10000);
    EXPECT_EQ(sent_.size(), 1u);
    ASSERT_EQ(receive(ack("TCP")), tr);
    EXPECT_EQ(tr->state, IST_CONFIRMED);
    gw_clock_advance(1);
    pass();
    EXPECT_EQ(tr->state, IST_TERMINATED);
}

TEST_F(IstTest, ResponseSkeleton)
{
    osip_transaction_t *tr = receive(invite());
    ASSERT_NE(tr, nullptr);
    osip_message_t *resp = ist_create_resp_100(tr, tr->orig_request);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->status_code, 0);
    EXPECT_EQ(osip_list_size(resp->vias), 1);
    EXPECT_STREQ(resp->cseq->method, "INVITE");
    osip_generic_param_t *tag = nullptr;
    osip_to_get_tag(resp->to, &tag);
    EXPECT_EQ(tag, nullptr);
    osip_message_free(resp);
    EXPECT_EQ(ist_create_resp_100(tr, nullptr), nullptr);
}

} // namespace

namespace {

std::string invite_n(int i)
{
    std::string n = std::to_string(i);
    std::string s = invite();
    s.replace(s.find("z9hG4bK777"), 10, "z9hG4bK777-" + n);
    s.replace(s.find("s1@"), 3, "s1-" + n + "@");
    return s;
}

using IstLifetimeTest = InviteTest;

// Nothing sent, not even a 1xx: the transaction ends 64 x T1 after it began,
// with its kill callback, and sends nothing on the way.
TEST_F(IstLifetimeTest, NeverAnsweredInviteEndsAt64T1)
{
    for (int t1 : {500, 200}) {
        SCOPED_TRACE(t1);
        raised_.clear();
        sent_.clear();
        set_osip_timer_value(t1, -1, -1, -1);
        const int64_t t0 = now();
        osip_transaction_t *tr = receive(invite_n(t1));
        ASSERT_NE(tr, nullptr);
        // A repetition changes nothing.
        run_until(t0 + 1000);
        ASSERT_EQ(receive(invite_n(t1)), tr);
        run_until(t0 + 64 * t1 - 1);
        EXPECT_EQ(tr->state, IST_PROCEEDING);
        run_until(t0 + 64 * t1 + 10);
        EXPECT_EQ(tr->state, IST_TERMINATED);
        EXPECT_EQ(indexes(), (std::vector<int>{OSIP_IST_INVITE_RECEIVED, OSIP_IST_INVITE_RECEIVED_AGAIN, kKill + IST}));
        expect_times({raised_.back().at}, {t0 + 64 * t1});
        EXPECT_TRUE(sent_.empty());
        osip_remove_transaction(osip_, tr);
        osip_transaction_free2(tr);
    }
    set_osip_timer_value(500, -1, -1, -1);
}

// After a 1xx the call may ring as long as the line lets it; its final
// response then ends it as the state table says.
TEST_F(IstLifetimeTest, RingingInviteLivesUntilItsFinalResponse)
{
    struct Case {
        int status;
        bool ack;
        int64_t kill_after; // ms after the final response
    } cases[] = {{200, false, 0}, {486, true, 5000}, {486, false, 32000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        raised_.clear();
        sent_.clear();
        osip_transaction_t *tr = receive(invite());
        ASSERT_NE(tr, nullptr);
        send(tr, reply(180, "Ringing"));
        // Ten minutes of ringing, far past 64 x T1.
        for (int i = 0; i < 6000; i++) {
            gw_clock_advance(100);
            pass();
        }
        EXPECT_EQ(tr->state, IST_PROCEEDING);
        EXPECT_EQ(find_raised(kKill + IST), nullptr);
        const int64_t t = now();
        send(tr, reply(c.status, "X"));
        const int64_t ack_at = c.ack ? t + 100 : t;
        if (c.ack) {
            run_until(ack_at);
            ASSERT_EQ(receive(ack()), tr);
        }
        run_until(ack_at + c.kill_after + 20);
        EXPECT_EQ(tr->state, IST_TERMINATED);
        ASSERT_NE(find_raised(kKill + IST), nullptr);
        expect_times({find_raised(kKill + IST)->at}, {ack_at + c.kill_after});
        osip_remove_transaction(osip_, tr);
        osip_transaction_free2(tr);
    }
}

// The user agent answers in the very pass in which the lifetime falls due:
// the timeout queued behind the 486 must not cut timer H short.
TEST_F(IstLifetimeTest, LifetimeTimeoutQueuedBehindTheFinalDoesNotCutTimerH)
{
    osip_transaction_t *tr = receive(invite());
    ASSERT_NE(tr, nullptr);
    run_until(32000);
    gw_clock_advance(1);
    Msg m = parse_msg(reply(486, "Busy Here"));
    ASSERT_EQ(osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(m.release())), 0);
    osip_timers_ist_execute(osip_);
    EXPECT_EQ(osip_fifo_size(tr->transactionff), 2);
    pass();
    EXPECT_EQ(tr->state, IST_COMPLETED);
    EXPECT_EQ(find_raised(kKill + IST), nullptr);
    run_until(32001 + 32010);
    ASSERT_NE(find_raised(kKill + IST), nullptr);
    expect_times({find_raised(kKill + IST)->at}, {32001 + 32000});
}

// A scanner's INVITEs that nobody answers: each one's transaction ends after
// 64 x T1 and, freed by its owner, leaves nothing; the list's log line comes
// once per change of the list, never once per pass.
TEST_F(IstLifetimeTest, FloodOfUnansweredInvitesLeavesNothingAndLogsPerChange)
{
    static std::vector<osip_transaction_t *> killed;
    killed.clear();
    osip_set_kill_transaction_callback(osip_, IST, [](int, osip_transaction_t *tr) { killed.push_back(tr); });
    const std::string line = "../../src/osip2/osip:1299:osip_timers_gettimeout():ist list is not empty!\n";
    auto lines = [&](const std::string &err) {
        size_t n = 0;
        for (size_t p = err.find(line); p != std::string::npos; p = err.find(line, p + 1))
            n++;
        return n;
    };
    // One pass of the loop: its wait, the stack's steps, then the owner
    // frees what ended.
    auto loop_pass = [&] {
        struct timeval tv;
        osip_timers_gettimeout(osip_, &tv);
        pass();
        for (osip_transaction_t *tr : killed) {
            ASSERT_EQ(osip_remove_transaction(osip_, tr), 0);
            osip_transaction_free2(tr);
        }
        killed.clear();
    };
    const int kInvites = 1000;
    testing::internal::CaptureStderr();
    for (int i = 0; i < kInvites; i++) {
        receive(invite_n(i));
        loop_pass();
        loop_pass();
        if (i % 10 == 9)
            gw_clock_advance(1); // 10 INVITEs a millisecond
    }
    for (int i = 0; i < 40000; i += 10) {
        gw_clock_advance(10);
        loop_pass();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(osip_list_size(osip_->osip_ist_transactions), 0);
    // Each arrival changed the list; the ends, in batches, changed it again.
    EXPECT_GE(lines(err), static_cast<size_t>(kInvites));
    EXPECT_LE(lines(err), static_cast<size_t>(2 * kInvites));
    EXPECT_TRUE(sent_.empty());
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; i++) {
        gw_clock_advance(100);
        loop_pass();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
