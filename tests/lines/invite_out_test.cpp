// Answers to the phone's INVITEs made by hand (the test's peer stands for
// the far end): early media, hold in the answer, refused and glared
// re-INVITEs, transfer INVITEs, the end of an unanswered INVITE, and the
// registration reports that go with the calls' handlers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "call_fixture.h"
#include "gw_clock.h"

namespace {

// A usable address in the session part and no direction line, so an answer with this SDP counts as
// taken, not held.
const char kSdp[] = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
const char kHeldSdp[] = "v=0\r\no=peer 1 2 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                        "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

class InviteOut : public CallFixture {
protected:
    // The answer of the peer to a request it received: Via, From, To (with
    // the tag, unless the To has one), Call-ID and CSeq copied.
    void answer(const std::string &req, int status, const std::string &tag = "far", const std::string &sdp = "",
                const std::string &extra = "")
    {
        // The Contact names the peer's own port, so the requests that follow in the dialog (ACK,
        // BYE) come back to the socket the test reads.
        const std::string contact = "Contact: <sip:2000@127.0.0.1:" + std::to_string(peer_.port()) + ">\r\n";
        const std::string type = sdp.empty() ? "" : "Content-Type: application/sdp\r\n";
        // The parts are simply joined, so extra must end in CRLF like the other two.
        peer_send(sip_answer(req, status, contact + extra + type, tag, sdp));
    }
    bool raised(int event)
    {
        // Looks through all events kept so far, so an earlier one counts too. A test that waits
        // for the same event twice has to clear events() in between.
        for (int e : events())
            if (e == event)
                return true;
        return false;
    }
    bool wait_event(int event)
    {
        return run_until([&] { return raised(event); });
    }
    // The next request of this method the peer gets (ACKs of refusals and
    // repeats are passed over); "" when none comes.
    std::string next_request(const std::string &method)
    {
        // Reads at most ten messages and stops at the first silence of a second. Messages passed
        // over are lost, so requests must be asked for in the order they arrive.
        for (int i = 0; i < 10; ++i) {
            std::string got = next_sip(1000);
            if (got.empty() || got.rfind(method + " ", 0) == 0)
                return got;
        }
        return "";
    }
    // Places a call to 2000 and returns the INVITE the peer got.
    std::string place()
    {
        char target[] = "2000";
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function
        // returning a string does not allow.
        EXPECT_EQ(phone_invite(&phone_, line_, target), 0);
        return next_request("INVITE");
    }
    int open_sessions()
    {
        // Counts the occupied slots of the gateway's session table: 0 means that no call left a
        // media session open.
        int n = 0;
        for (mg_session *s : line_->mgcli->sessions)
            n += s != nullptr;
        return n;
    }
};

TEST_F(InviteOut, EarlyMediaAndRinging)
{
    start();
    std::string inv = place();
    // The 100 belongs to no dialog, hence the empty tag. The 180 after it, with tag far, opens the
    // early dialog.
    answer(inv, 100, "");
    answer(inv, 180, "far", kSdp);
    // With SDP the 180 is reported as progress with media, not as ringing; the last check of this
    // block holds it to that.
    ASSERT_TRUE(wait_event(LNE_REMOTE_IN_PROG));
    call *c = cur();
    ASSERT_NE(c->remote_sdp, nullptr);
    ASSERT_NE(c->dialog, nullptr);
    EXPECT_STREQ(c->dialog->remote_tag, "far");
    // The ACK of a 2xx repeats the number of its INVITE, so the call has to keep it. atoi stops at
    // the blank: "20 INVITE" gives 20.
    EXPECT_EQ(c->ack_cseq, atoi(header_line(inv, "CSeq").c_str()));
    EXPECT_FALSE(raised(LNE_REMOTE_RINGING));

    // Without SDP of their own, these do not count as early media again: the 180 is now reported
    // as ringing, although the call has a remote SDP already.
    answer(inv, 183, "far");
    answer(inv, 180, "far");
    ASSERT_TRUE(wait_event(LNE_REMOTE_RINGING));
    // A 200 whose SDP holds the call.
    answer(inv, 200, "far", kHeldSdp);
    ASSERT_TRUE(wait_event(LNE_HELD));
    EXPECT_FALSE(raised(LNE_REMOTE_ANSWER));
    // The final answer ends the INVITE's transaction, so neither the call nor the alias may still
    // point at it or its message.
    EXPECT_EQ(c->inv_trans, nullptr);
    EXPECT_EQ(c->inv_msg, nullptr);
    EXPECT_EQ(alias_->inv_trans, nullptr);
}

TEST_F(InviteOut, AnswerWithoutSessionConnection)
{
    start();
    std::string inv = place();
    // The c= line comes after the m= line and so belongs to the audio stream only.
    std::string sdp = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                      "m=audio 6000 RTP/AVP 0\r\nc=IN IP4 127.0.0.1\r\n";
    answer(inv, 200, "far", sdp);
    // No session-level address: an answer, not a hold.
    ASSERT_TRUE(wait_event(LNE_REMOTE_ANSWER));
    EXPECT_NE(cur()->remote_sdp, nullptr);
}

TEST_F(InviteOut, RefusedReinvites)
{
    start();
    call *c = connected_call();
    // 488: the call stays.
    ASSERT_EQ(phone_reinvite(&phone_, line_, REINVITE_HOLD), 0);
    answer(next_sip(), 488);
    ASSERT_TRUE(wait_event(LNE_INVITE_FAIL));
    EXPECT_EQ(cur(), c);
    // 486: the call ends.
    ASSERT_EQ(phone_reinvite(&phone_, line_, REINVITE_RESUME), 0);
    // The ACK of the 488 may come first, so the INVITE is searched for and not taken as the next
    // message.
    answer(next_request("INVITE"), 486);
    // Not the event of the 488: this one comes with the end of the call, so the current call and
    // its media session must be gone too.
    ASSERT_TRUE(wait_event(LNE_REINVITE_FAIL));
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(open_sessions(), 0);
}

TEST_F(InviteOut, GlaredReinviteIsSentAgainLater)
{
    start();
    call *c = connected_call();
    ASSERT_EQ(phone_reinvite(&phone_, line_, REINVITE_HOLD), 0);
    std::string first = next_sip();
    // 491 (Request Pending) says that both ends sent a re-INVITE at once; the phone has to wait
    // and try again.
    answer(first, 491);
    // Nothing before the 2 s are up.
    run_until([] { return false; }, 50);
    // The ACK of the 491, or nothing at all, passes here: rfind from position 0 gives npos unless
    // the message begins with INVITE.
    EXPECT_EQ(peer_.recv(0).rfind("INVITE", 0), std::string::npos);
    gw_clock_advance(2100);
    std::string again = next_request("INVITE");
    ASSERT_EQ(first_line(again).rfind("INVITE ", 0), 0u) << again;
    // The retry is a new request in the same dialog: a higher CSeq and a new Via branch, but the
    // same Call-ID and the same offer.
    EXPECT_GT(atoi(header_line(again, "CSeq").c_str()), atoi(header_line(first, "CSeq").c_str()));
    EXPECT_EQ(header_line(again, "Call-ID"), header_line(first, "Call-ID"));
    EXPECT_NE(header_line(again, "Via"), header_line(first, "Via"));
    EXPECT_EQ(body_of(again), body_of(first));
    ASSERT_NE(c->reinv_trans, nullptr);
    answer(again, 200, "", kHeldSdp);
    ASSERT_TRUE(run_until([&] { return c->reinv_trans == nullptr; }));
    EXPECT_NE(next_request("ACK"), "");
}

TEST_F(InviteOut, GlareRetryGoesWithItsCall)
{
    start();
    call *c = connected_call();
    ASSERT_EQ(phone_reinvite(&phone_, line_, REINVITE_HOLD), 0);
    answer(next_sip(), 491);
    // The retry has to be pending before the call ends. If the BYE went out before the 491 was
    // handled, the test would prove nothing.
    ASSERT_TRUE(run_until([&] { return c->glare_invite != nullptr; }));
    ASSERT_EQ(phone_bye(&phone_, c), 0);
    EXPECT_NE(next_request("BYE"), "");
    // Past the 2 s of the retry. The peer leaves the BYE unanswered, which is why it may repeat.
    gw_clock_advance(2100);
    // Only the BYE repeats; no INVITE comes back for the ended call.
    for (std::string got = next_sip(100); !got.empty(); got = next_sip(100))
        EXPECT_EQ(got.rfind("BYE ", 0), 0u) << got;
}

TEST_F(InviteOut, TransferTargetRingsAnswersOrRefuses)
{
    start();
    SessionRecorderScope sessions;
    for (int refused : {0, 1}) {
        SCOPED_TRACE(refused);
        sessions.events().clear();
        // Each round has a Call-ID of its own, so nothing left from the first call can be taken
        // for the second.
        call *first = connected_call(refused ? "c2@127.0.0.1" : "c1@127.0.0.1");
        const std::string target = "<sip:3000@127.0.0.1:" + std::to_string(peer_.port()) + ">";
        ASSERT_EQ(phone_transfer_invite(&phone_, line_, target.c_str()), 0);
        ct_session *s = static_cast<ct_session *>(klist_first(&line_->ct_sessions));
        call *second = s->second_call;
        std::string inv = next_sip();
        answer(inv, 180, "target");
        ASSERT_TRUE(run_until([&] { return !sessions.events().empty(); }));
        EXPECT_EQ(sessions.events()[0], CTE_REMOTE_RINGING);
        ASSERT_NE(second->dialog, nullptr);
        if (!refused) {
            answer(inv, 200, "target", kSdp);
            ASSERT_TRUE(run_until([&] { return sessions.events().size() > 1; }));
            EXPECT_EQ(sessions.events()[1], CTE_REMOTE_ANSWER);
            EXPECT_NE(second->remote_sdp, nullptr);
            std::string ack = next_sip();
            // The INVITE went to 3000, but the ACK goes to the Contact of the 200, and answer()
            // puts 2000 there.
            EXPECT_EQ(first_line(ack).rfind("ACK sip:2000@", 0), 0u) << ack;
            EXPECT_EQ(header_line(ack, "Call-ID"), header_line(inv, "Call-ID"));
            EXPECT_EQ(s->second_call, second);
            EXPECT_EQ(s->first_call, first);
        } else {
            answer(inv, 503, "target");
            ASSERT_TRUE(run_until([&] { return sessions.events().size() > 1; }));
            // The session hears of the 503 as busy; it gets no event that tells a server error
            // from a busy target.
            EXPECT_EQ(sessions.events()[1], CTE_REMOTE_BUSY);
            // Only the target's call ended.
            EXPECT_EQ(s->second_call, nullptr);
            EXPECT_EQ(s->first_call, first);
        }
        // Takes this round's session off the list, so that klist_first finds the new one in the
        // next round.
        klist_destroy(&line_->ct_sessions);
    }
    // Checked after both rounds, since events() is not cleared between them: the refusal went to
    // the session and not to the line.
    EXPECT_FALSE(raised(LNE_REMOTE_BUSY));
}

TEST_F(InviteOut, UnansweredInviteEndsAndRegistersAgain)
{
    start();
    place();
    call *c = cur();
    osip_transaction_t *tr = c->inv_trans;
    ASSERT_NE(tr, nullptr);
    // Timer B: 64 x T1 without any answer.
    gw_clock_advance(64 * 500 + 100);
    ASSERT_TRUE(run_until([&] { return raised(LNE_TIMEOUT); }));
    // Silence costs the account its registration and not just the call, which is why a REGISTER is
    // expected below.
    EXPECT_EQ(alias_->state, ALIAS_UNREGISTERED);
    EXPECT_EQ(alias_->inv_trans, nullptr);
    // Whatever the line did with the call, it keeps no pointer to the
    // transaction, which is freed on the next passes.
    if (cur()) {
        EXPECT_EQ(cur()->inv_trans, nullptr);
        EXPECT_EQ(cur()->inv_msg, nullptr);
    }
    // The account registers again at once (INVITE repeats may come first).
    std::string got;
    // got starts empty, so at least one message is read; the loop ends at the first REGISTER or
    // after ten reads.
    for (int i = 0; i < 10 && got.rfind("REGISTER", 0) != 0; ++i)
        got = next_sip(500);
    EXPECT_EQ(got.rfind("REGISTER", 0), 0u) << got;
}

TEST_F(InviteOut, AnsweredInviteEndingRaisesNoTimeout)
{
    start();
    std::string inv = place();
    answer(inv, 180, "far");
    ASSERT_TRUE(wait_event(LNE_REMOTE_RINGING));
    call *c = cur();
    answer(inv, 486, "far");
    ASSERT_TRUE(wait_event(LNE_REMOTE_BUSY));
    // The same 32100 ms as for an unanswered INVITE. Here the transaction had its answers, so its
    // end must neither raise LNE_TIMEOUT nor unregister the account.
    gw_clock_advance(64 * 500 + 100);
    // The condition is never true, so this just keeps the loop running for a while and lets
    // whatever the clock made due happen.
    run_until([] { return false; }, 50);
    EXPECT_FALSE(raised(LNE_TIMEOUT));
    EXPECT_EQ(alias_->state, ALIAS_REGISTERED);
    (void)c;
}

TEST_F(InviteOut, T38AnswerReopensTheMedia)
{
    start();
    call *c = connected_call();
    ASSERT_EQ(phone_reinvite(&phone_, line_, REINVITE_T38), 0);
    const int first_session = c->session_id;
    // An image stream over udptl in place of the audio one: the far end accepts the switch to fax.
    std::string t38 = "v=0\r\no=peer 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=image 7000 udptl t38\r\na=T38FaxVersion:0\r\na=T38MaxBitRate:14400\r\n";
    const size_t before = sim_.records().size();
    answer(next_sip(), 200, "", t38);
    ASSERT_TRUE(run_until([&] { return c->reinv_trans == nullptr; }));
    EXPECT_EQ(first_line(next_sip()).rfind("ACK ", 0), 0u);
    ASSERT_TRUE(run_until([&] { return !mg_records("t38fax").empty(); }));
    EXPECT_EQ(c->t38_flag, 0);
    // One session and not two: the audio session must not stay open beside the fax one.
    EXPECT_EQ(open_sessions(), 1);
    EXPECT_GT(sim_.records().size(), before);
    (void)first_session;
}

TEST_F(InviteOut, LoginReportInCcpDialect)
{
    start();
    Keep<int> ui(gi_old_ui, 2);
    // Fetches the words sent up to here, which the next line forgets, so the last word checked
    // below comes from this login.
    ui_words();
    ui_seen_.clear();
    // A 200 to the account's REGISTER.
    alias_->state = ALIAS_UNREGISTERED;
    ASSERT_EQ(alias_register_send(alias_, nullptr, contact_), 0);
    std::string reg = next_sip();
    ASSERT_EQ(first_line(reg).rfind("REGISTER", 0), 0u) << reg;
    answer(reg, 200, "reg", "", "Expires: 300\r\n");
    // The state was set to unregistered above, so this waits for the effect of the 200 and not for
    // the state start() left.
    ASSERT_TRUE(run_until([&] { return alias_->state == ALIAS_REGISTERED; }));
    std::vector<std::string> words = ui_words();
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.back(), "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n");
}

TEST_F(InviteOut, RegisterHostResolvedInRegMode1)
{
    start();
    free(alias_->home_domain);
    // The alias owns this string on the heap, so the old one is freed and the new one comes from
    // strdup.
    alias_->home_domain = strdup("localhost");
    Keep<int> mode(gi_reg_mode, 1);
    osip_message_t *reg = nullptr;
    ASSERT_EQ(build_register_msg(&reg, alias_, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(reg->to->url->host, "127.0.0.1");
    EXPECT_STREQ(reg->from->url->host, "127.0.0.1");
    // The next call puts a new message into reg, so this one has to be freed first.
    osip_message_free(reg);
    // In mode 0 the name goes into the message as it stands; only mode 1 looks up its address.
    gi_reg_mode = 0;
    ASSERT_EQ(build_register_msg(&reg, alias_, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(reg->to->url->host, "localhost");
    osip_message_free(reg);
}

TEST_F(InviteOut, ChallengeWithoutUsersEndsTheCall)
{
    // A challenge whose To and From carry no user cannot be answered: the
    // call ends rather than hang without a transaction.
    struct {
        // Null leaves the header as the phone sent it, so each case takes the user out of one
        // header only.
        const char *to;
        const char *from;
    } cases[] = {{"<sip:127.0.0.1>", nullptr}, {nullptr, "<sip:127.0.0.1>;tag=x"}};
    start();
    for (auto &k : cases) {
        // Without this the LNE_REMOTE_BUSY of the first case would satisfy the wait in the second.
        events().clear();
        std::string inv = place();
        std::string req = inv;
        auto swap = [&](const char *name, const char *value) {
            if (!value)
                return;
            // The CRLF in front keeps the name from matching inside another header. With at = 100
            // and end = 140, the 38 characters from 102 to 139 are replaced and both line ends
            // stay.
            size_t at = req.find(std::string("\r\n") + name + ": ");
            size_t end = req.find("\r\n", at + 2);
            req.replace(at + 2, end - at - 2, std::string(name) + ": " + value);
        };
        swap("To", k.to);
        swap("From", k.from);
        // answer() copies the altered headers, while Via and CSeq are still the INVITE's, so the
        // challenge finds its transaction.
        answer(req, 407, "far", "", "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n");
        ASSERT_TRUE(wait_event(LNE_REMOTE_BUSY)) << req;
        EXPECT_EQ(cur(), nullptr);
        // The line hears of the challenge as busy, but the status it really got stays readable
        // here.
        EXPECT_EQ(line_->last_status, 407);
    }
}

} // namespace
