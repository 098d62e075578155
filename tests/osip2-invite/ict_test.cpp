// The INVITE client transaction on the fake clock.
#include <string.h>

#include <string>
#include <vector>

#include "invite_fixture.h"

namespace {

// The two Route lines differ in host and port from the request URI, so a test can tell which of
// them chose the destination. Max-Forwards, Contact and User-Agent are there to be left out of the
// ACK, as expected_ack() shows.
const std::string kInvite = "INVITE sip:bob@10.0.0.2:5062 SIP/2.0\n"
                            "Via: SIP/2.0/UDP 10.0.0.1:5060;rport;branch=z9hG4bK111\n"
                            "Route: <sip:proxy.example:5070;lr>\n"
                            "Route: <sip:p2.example;lr>\n"
                            "Max-Forwards: 30\n"
                            "From: <sip:alice@10.0.0.1>;tag=a1\n"
                            "To: <sip:bob@10.0.0.2>\n"
                            "Call-ID: c1@10.0.0.1\n"
                            "CSeq: 1 INVITE\n"
                            "Contact: <sip:alice@10.0.0.1>\n"
                            "User-Agent: TEV SIP\n"
                            "Content-Length: 0\n";

// The INVITE as it went through a proxy that puts its own Via on top.
std::string answer(int status, const std::string &reason, const std::string &to_tag = "b9",
                   const std::string &branch = "z9hG4bK111", const std::string &method = "INVITE")
{
    // The Via branch and the CSeq method tie a response to its transaction; that is why both are
    // parameters. The defaults fit kInvite.
    return "SIP/2.0 " + std::to_string(status) + " " + reason +
           "\n"
           "Via: SIP/2.0/UDP 10.0.0.1:5060;rport=5060;branch=" +
           branch +
           "\n"
           "Record-Route: <sip:proxy.example:5070;lr>\n"
           "From: <sip:alice@10.0.0.1>;tag=a1\n"
           "To: <sip:bob@10.0.0.2>" +
           (to_tag.empty() ? "" : ";tag=" + to_tag) +
           "\n"
           "Call-ID: c1@10.0.0.1\n"
           "CSeq: 1 " +
           method +
           "\n"
           "Contact: <sip:bob@10.0.0.2:5062>\n"
           "Content-Length: 0\n";
}

std::string expected_ack(bool with_routes)
{
    // Most of the ACK repeats the INVITE: the request URI, the Via with its bare rport, From,
    // Call-ID and the number 1. Only To comes from the response, because it needs the tag b9. The
    // method in CSeq changes to ACK.
    return crlf(std::string("ACK sip:bob@10.0.0.2:5062 SIP/2.0\n"
                            "Via: SIP/2.0/UDP 10.0.0.1:5060;rport;branch=z9hG4bK111\n") +
                (with_routes ? "Route: <sip:proxy.example:5070;lr>\n"
                               "Route: <sip:p2.example;lr>\n"
                             : "") +
                "From: <sip:alice@10.0.0.1>;tag=a1\n"
                "To: <sip:bob@10.0.0.2>;tag=b9\n"
                "Call-ID: c1@10.0.0.1\n"
                "CSeq: 1 ACK\n"
                "Content-Length: 0\n"
                "\n");
}

using IctTest = InviteTest;

TEST_F(IctTest, NeverAnsweredRepeatsOnTimerAUntilTimerB)
{
    // The clock runs well past the end at 32000. If timer A went on doubling, the next send would
    // come at 31500 + 32000 = 63500, which 70000 would still catch.
    osip_transaction_t *tr = start_ict(kInvite);
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->state, ICT_CALLING);
    run_until(70000);

    expect_times(send_times(), {0, 500, 1500, 3500, 7500, 15500, 31500});
    // The gap doubles from 500 to 16000, giving seven sends. Each repetition must be the same
    // text, since a new branch would make it another transaction.
    for (const Sent &s : sent_) {
        EXPECT_EQ(s.text, sent_[0].text);
        // The destination is the first Route.
        EXPECT_EQ(s.host, "proxy.example");
        EXPECT_EQ(s.port, 5070);
    }
    // One entry for the first send, six for the repetitions, then the end of the transaction.
    EXPECT_EQ(indexes(), (std::vector<int>{OSIP_ICT_INVITE_SENT, 1, 1, 1, 1, 1, 1, kKill + ICT}));
    expect_times({raised_.back().at}, {32000});
    EXPECT_EQ(tr->state, ICT_TERMINATED);
}

TEST_F(IctTest, RefusedAfterRingingIsAckedOnceAndAbsorbedUntilTimerD)
{
    // Both rounds play the same call; only the Route lines in the ACK differ. The fake clock runs
    // on between rounds, so times are taken relative to t0 and the records are emptied first.
    for (int disable_route : {0, 1}) {
        SCOPED_TRACE(disable_route);
        gi_disable_route_field = disable_route;
        sent_.clear();
        raised_.clear();
        const int64_t t0 = now();

        osip_transaction_t *tr = start_ict(kInvite);
        ASSERT_NE(tr, nullptr);
        run_until(t0 + 200);
        ASSERT_EQ(receive(answer(180, "Ringing", "")), tr);
        EXPECT_EQ(tr->state, ICT_PROCEEDING);
        // Neither timer A nor timer B applies once proceeding.
        run_until(t0 + 40000);
        EXPECT_EQ(sent_.size(), 1u);
        EXPECT_EQ(tr->state, ICT_PROCEEDING);

        // Arrives at t0 + 40000, long after timer B would have ended an unanswered INVITE at
        // 32000. The ACK goes out while the response is being handled, with no timer involved.
        ASSERT_EQ(receive(answer(486, "Busy Here")), tr);
        EXPECT_EQ(tr->state, ICT_COMPLETED);
        ASSERT_EQ(sent_.size(), 2u);
        EXPECT_EQ(sent_[1].text, expected_ack(disable_route == 0));
        // Without Route headers the ACK still goes where the INVITE went.
        EXPECT_EQ(sent_[1].host, "proxy.example");
        EXPECT_EQ(sent_[1].port, 5070);

        run_until(t0 + 41000);
        ASSERT_EQ(receive(answer(486, "Busy Here")), tr);
        ASSERT_EQ(sent_.size(), 3u);
        EXPECT_EQ(sent_[2].text, sent_[1].text);
        // Covers both possible ends: timer D counted from the first 486 gives 40000 + 32000 =
        // 72000, and a restart by the repetition would give 73000.
        run_until(t0 + 80000);

        EXPECT_EQ(indexes(), (std::vector<int>{OSIP_ICT_INVITE_SENT, OSIP_ICT_STATUS_1XX_RECEIVED,
                                               OSIP_ICT_STATUS_4XX_RECEIVED, OSIP_ICT_ACK_SENT,
                                               OSIP_ICT_STATUS_3456XX_RECEIVED_AGAIN, OSIP_ICT_ACK_SENT_AGAIN,
                                               kKill + ICT}));
        // Callbacks 8 and 2 both carry the 486, callback 3 the ACK.
        EXPECT_EQ(raised_[2].status, 486);
        // This is the ACK_SENT entry, whose recorded message is the response and not the ACK.
        // Entry 5, ACK_SENT_AGAIN, does carry the ACK, so handlers of the two cannot expect the
        // same kind of message.
        EXPECT_EQ(raised_[3].status, 486);
        EXPECT_EQ(raised_[5].method, "ACK");
        // Timer D runs from the first 486 and is not restarted by the repetition.
        expect_times({raised_.back().at - t0}, {40000 + 32000});
        EXPECT_EQ(tr->state, ICT_TERMINATED);
        EXPECT_EQ(tr->last_response->status_code, 486);
        // Must leave the stack before it is freed. A terminated transaction can still be found
        // there, and the next round uses the same branch, so its responses could otherwise reach
        // this one.
        osip_remove_transaction(osip_, tr);
        osip_transaction_free2(tr);
    }
    // The flag is global and would change the ACKs of later tests in this process.
    gi_disable_route_field = 0;
}

TEST_F(IctTest, WithoutRouteTheAckGoesToTheRequestUri)
{
    std::string direct = kInvite;
    for (const char *route : {"Route: <sip:proxy.example:5070;lr>\n", "Route: <sip:p2.example;lr>\n"})
        direct.erase(direct.find(route), strlen(route));
    // 21 is the length of the URI with its port. The first occurrence is the request line, as To
    // has the address without a port; dropping the port makes the default 5060 apply.
    direct.replace(direct.find("sip:bob@10.0.0.2:5062"), 21, "sip:bob@10.0.0.2");
    osip_transaction_t *tr = start_ict(direct);
    ASSERT_NE(tr, nullptr);
    ASSERT_EQ(receive(answer(480, "Temporarily Unavailable")), tr);
    ASSERT_EQ(sent_.size(), 2u);
    // The INVITE left the next hop to the transport.
    EXPECT_EQ(sent_[0].host, "");
    EXPECT_EQ(sent_[0].port, 5060);
    // rfind() with position 0 is a prefix test. The response's Record-Route must not turn into a
    // Route, and its Contact with port 5062 must not become the destination.
    EXPECT_EQ(sent_[1].text.rfind("ACK sip:bob@10.0.0.2 SIP/2.0\r\n", 0), 0u);
    EXPECT_EQ(sent_[1].text.find("Route:"), std::string::npos);
    EXPECT_EQ(sent_[1].host, "10.0.0.2");
    EXPECT_EQ(sent_[1].port, 5060);
}

TEST_F(IctTest, FinalStatusClassesPickTheCallback)
{
    // Each status arrives as the first answer, with no provisional one before it. 700 lies outside
    // the SIP classes and is handled like a 6xx.
    struct Case {
        int status;
        int index;
    } cases[] = {
        {302, OSIP_ICT_STATUS_3XX_RECEIVED},
        {404, OSIP_ICT_STATUS_4XX_RECEIVED},
        {503, OSIP_ICT_STATUS_5XX_RECEIVED},
        {603, OSIP_ICT_STATUS_6XX_RECEIVED},
        {700, OSIP_ICT_STATUS_6XX_RECEIVED},
    };
    for (const Case &c : cases) {
        raised_.clear();
        osip_transaction_t *tr = start_ict(kInvite);
        ASSERT_NE(tr, nullptr);
        ASSERT_EQ(receive(answer(c.status, "X")), tr) << c.status;
        EXPECT_EQ(indexes(), (std::vector<int>{OSIP_ICT_INVITE_SENT, c.index, OSIP_ICT_ACK_SENT})) << c.status;
        // All rounds share one branch, so the old transaction has to go before the next one
        // starts.
        osip_remove_transaction(osip_, tr);
        osip_transaction_free2(tr);
    }
}

TEST_F(IctTest, OkEndsTheTransactionAtOnce)
{
    osip_transaction_t *tr = start_ict(kInvite);
    ASSERT_NE(tr, nullptr);
    run_until(100);
    ASSERT_EQ(receive(answer(200, "OK")), tr);
    EXPECT_EQ(tr->state, ICT_TERMINATED);
    EXPECT_EQ(indexes(), (std::vector<int>{OSIP_ICT_INVITE_SENT, OSIP_ICT_STATUS_2XX_RECEIVED, kKill + ICT}));
    EXPECT_EQ(tr->ack, nullptr);

    // The ACK of a 2xx is the user agent's: a repeated 200 is dropped, and
    // nothing more is ever sent.
    ASSERT_EQ(receive(answer(200, "OK")), tr);
    run_until(40000);
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_EQ(raised_.size(), 3u);
}

TEST_F(IctTest, ResponsesOfOtherTransactionsDoNotReachIt)
{
    osip_transaction_t *tr = start_ict(kInvite);
    ASSERT_NE(tr, nullptr);
    // The first response differs only in its branch, the second only in its CSeq method, so each
    // shows that one half of the key is not enough.
    for (const std::string &text : {answer(486, "Busy", "b9", "z9hG4bK112"), answer(486, "Busy", "b9", "z9hG4bK111", "BYE")}) {
        osip_event_t *evt = incoming(text);
        ASSERT_NE(evt, nullptr);
        EXPECT_EQ(osip_find_transaction_and_add_event(osip_, evt), -1);
        // An event that found no transaction still belongs to the caller, who has to free it.
        osip_event_free(evt);
    }
    EXPECT_EQ(tr->state, ICT_CALLING);
}

TEST_F(IctTest, SendFailureTerminates)
{
    // Makes the send callback report an error. The attempt is still recorded, hence one entry in
    // sent_, but INVITE_SENT is not raised. The later run to 5000 passes the first repeat time,
    // 500, without another send.
    send_result_ = -5;
    osip_transaction_t *tr = start_ict(kInvite);
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->state, ICT_TERMINATED);
    EXPECT_EQ(indexes(), (std::vector<int>{kKill + ICT}));
    run_until(5000);
    EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(IctTest, ReliableTransportIsNotRepeated)
{
    std::string tcp = kInvite;
    // The transport named in Via decides whether timer A runs. The search finds the Via line
    // because the request line ends in a plain SIP/2.0.
    tcp.replace(tcp.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
    osip_transaction_t *tr = start_ict(tcp);
    ASSERT_NE(tr, nullptr);
    // Over UDP there would have been repeats at 500, 1500, 3500 and 7500 by now.
    run_until(10000);
    EXPECT_EQ(sent_.size(), 1u);
    std::string busy = answer(486, "Busy");
    busy.replace(busy.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
    ASSERT_EQ(receive(busy), tr);
    EXPECT_EQ(tr->state, ICT_COMPLETED);
    // Timer D is 0: the next timer pass ends it.
    gw_clock_advance(1);
    pass();
    pass();
    EXPECT_EQ(tr->state, ICT_TERMINATED);
}

TEST(IctAck, NeedsAnInvite)
{
    // With no INVITE there is nothing to copy the headers from, so the result is null.
    EXPECT_EQ(ict_create_ack(nullptr, nullptr), nullptr);
}

} // namespace
