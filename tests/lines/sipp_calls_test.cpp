// Calls placed by the phone against SIPp on loopback, each scenario a case:
// SIPp's exit status says the peer saw what it expects, the line events
// and the call records what the phone made of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "sipp.h"

#ifndef SIPP_DIR
#error SIPP_DIR names the folder of the scenarios
#endif

namespace {

// Digest fields can carry their quotes, so "\"abc\"" becomes "abc". Null gives an empty string,
// and a single quote character alone is left as it is.
std::string unquoted(const char *s)
{
    std::string v = s ? s : "";
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return v;
}

// A case runs begin(), drives the phone while waiting for line events, and asks for verdict()
// last. SIPp and the phone depend on each other's messages, so every wait here goes through
// run_until(), which keeps the phone's loop turning.
class SippCall : public CallFixture {
protected:
    // Starts SIPp with the scenario and the phone with its account at SIPp
    // (or elsewhere, with account_port). False (the case fails or skips)
    // when SIPp is missing or does not start.
    bool begin(const std::string &scenario, int calls = 1, Sipp::pairs keys = {}, int account_port = 0,
               const Sipp::pairs &texts = {})
    {
        if (!Sipp::installed()) {
            // Tells BEGIN that SIPp is absent, which may be a skip. A failed start below has
            // already recorded its own failure and leaves this false.
            missing_ = true;
            return false;
        }
        keys.push_back({"realm", "gw.test"});
        keys.push_back({"user", "1001"});
        keys.push_back({"password", "secret"});
        if (!sipp_.start(std::string(SIPP_DIR) + "/" + scenario, root_.dir(), calls, keys, texts)) {
            ADD_FAILURE() << "SIPp did not start:\n" << sipp_.logs();
            return false;
        }
        // SIPp starts first because its port becomes the account's server port, unless
        // account_port names another.
        start(account_port ? account_port : sipp_.port());
        return true;
    }
    // Looks at everything recorded so far, so waiting for an event that was raised earlier
    // succeeds at once.
    bool raised(int event) { return std::count(events().begin(), events().end(), event) > 0; }
    bool wait_event(int event, int ms = 5000)
    {
        return run_until([&] { return raised(event); }, ms);
    }
    // SIPp's verdict, the phone's loop running meanwhile.
    int verdict(int ms = 8000)
    {
        // -1 stands for "still running". If the time runs out it stays -1, and the check below
        // reports that as a failure along with the logs.
        int status = -1;
        run_until(
            [&] {
                status = sipp_.wait(0);
                return status != -1;
            },
            ms);
        if (status != 0)
            ADD_FAILURE() << "SIPp exit " << status << ":\n" << sipp_.logs();
        return status;
    }

    Sipp sipp_;
    bool missing_ = false;
};

#define BEGIN(...)                                                                                                     \
    do {                                                                                                               \
        if (!begin(__VA_ARGS__)) {                                                                                     \
            if (missing_)                                                                                              \
                GW_SKIP_OR_FAIL("SIPp is not installed");                                                              \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)

TEST_F(SippCall, ChallengedCallRingsAnswersAndEnds)
{
    BEGIN("uas_auth_call.xml");
    // phone_invite() takes a writable char pointer, so the number is an array and not a literal.
    char target[] = "2000";
    ASSERT_EQ(phone_invite(&phone_, line_, target), 0);
    ASSERT_TRUE(wait_event(LNE_REMOTE_ANSWER)) << sipp_.logs();
    EXPECT_TRUE(raised(LNE_REMOTE_RINGING));
    call *c = cur();
    ASSERT_NE(c, nullptr);
    // One challenge came from the proxy and one from the server. Each leaves its own credentials
    // on the call, in proxy_auth and auth.
    EXPECT_EQ(c->inv_auth_count, 2);
    // The proxy's digest (SIPp checks only the server's): RFC 2617
    // without qop, over the To address.
    ASSERT_NE(c->proxy_auth, nullptr);
    EXPECT_EQ(unquoted(c->proxy_auth->response),
              md5_hex(md5_hex("1001:gw.test:secret") + ":8a7c1e5fd0b2:" + md5_hex("INVITE:sip:2000@127.0.0.1")));
    // The header must name the same URI that went into the hash above, or the peer would compute
    // another response.
    EXPECT_EQ(unquoted(c->proxy_auth->uri), "sip:2000@127.0.0.1");
    EXPECT_NE(c->auth, nullptr);
    EXPECT_NE(c->remote_sdp, nullptr);
    // The INVITE's transaction is finished once the answer is in; from here on the dialog carries
    // the call.
    EXPECT_EQ(c->inv_trans, nullptr);
    ASSERT_NE(c->dialog, nullptr);
    EXPECT_NE(c->dialog->remote_tag, nullptr);
    EXPECT_EQ(phone_ack(&phone_, c), 0);
    EXPECT_EQ(phone_bye(&phone_, c), 0);
    EXPECT_EQ(verdict(), 0);
}

// The parameter is the status SIPp refuses with. It is put into the scenario as the STATUS text,
// so one scenario serves all the values.
class SippRefusal : public SippCall, public ::testing::WithParamInterface<int> {};

TEST_P(SippRefusal, RefusedCallEnds)
{
    const int status = GetParam();
    BEGIN("uas_refuse.xml", 1, {}, 0, {{"STATUS", std::to_string(status)}});
    char target[] = "2000";
    ASSERT_EQ(phone_invite(&phone_, line_, target), 0);
    // The line gets the same event for each of these statuses; only last_status tells 486 from
    // 603.
    ASSERT_TRUE(wait_event(LNE_REMOTE_BUSY)) << sipp_.logs();
    EXPECT_EQ(line_->last_status, status);
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(alias_->inv_trans, nullptr);
    // The contact's count has to return to 0 when a call is refused, as it is 1 while a call is
    // up.
    EXPECT_EQ(contact_->i_call, 0);
    // The call's gateway session went with it.
    for (mg_session *m : line_->mgcli->sessions)
        EXPECT_EQ(m, nullptr);
    EXPECT_EQ(verdict(), 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, SippRefusal, ::testing::Values(486, 404, 503, 603));

TEST_F(SippCall, SixthChallengeInARowEndsTheCall)
{
    BEGIN("uas_challenge_loop.xml");
    char target[] = "2000";
    ASSERT_EQ(phone_invite(&phone_, line_, target), 0);
    // A peer that keeps challenging must end in a refused call and not in an endless exchange. The
    // wait is 8000 ms instead of the usual 5000, to leave time for the repeated rounds.
    ASSERT_TRUE(wait_event(LNE_REMOTE_BUSY, 8000)) << sipp_.logs();
    // The challenge that was not answered is itself the final status.
    EXPECT_EQ(line_->last_status, 407);
    EXPECT_EQ(cur(), nullptr);
    EXPECT_FALSE(raised(LNE_REMOTE_ANSWER));
    EXPECT_EQ(verdict(), 0);
}

TEST_F(SippCall, StrangersChallengeIsNotAnswered)
{
    // The account's server is elsewhere; the call goes straight to SIPp,
    // whose realm the account's server never used.
    BEGIN("uas_stranger_challenge.xml", 1, {}, free_port());
    free(alias_->server_realm);
    alias_->server_realm = strdup("gw.test");
    // The full URI with SIPp's port carries the INVITE there, since the account's own server port
    // is a different one in this case.
    std::string target = "sip:2000@127.0.0.1:" + std::to_string(sipp_.port());
    ASSERT_EQ(phone_invite(&phone_, line_, &target[0]), 0);
    ASSERT_TRUE(wait_event(LNE_REMOTE_BUSY)) << sipp_.logs();
    EXPECT_EQ(line_->last_status, 407);
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(verdict(), 0);
}

// An answered call: INVITE sent, answer seen, ACK sent.
#define ANSWERED_CALL(c)                                                                                               \
    char target_[] = "2000";                                                                                           \
    ASSERT_EQ(phone_invite(&phone_, line_, target_), 0);                                                               \
    ASSERT_TRUE(wait_event(LNE_REMOTE_ANSWER)) << sipp_.logs();                                                        \
    call *c = cur();                                                                                                   \
    ASSERT_NE(c, nullptr);                                                                                             \
    ASSERT_EQ(phone_ack(&phone_, c), 0)

TEST_F(SippCall, HoldAndResumeByReinvite)
{
    BEGIN("uas_hold.xml");
    // The macro declares c and target_ in the test's own scope, so it can stand only once in a
    // test, and c stays usable after it.
    ANSWERED_CALL(c);
    for (int mode : {REINVITE_HOLD, REINVITE_RESUME, REINVITE_HOLD}) {
        ASSERT_EQ(phone_reinvite(&phone_, line_, mode), 0);
        // Each re-INVITE must be over before the next is sent. A null reinv_trans marks the end of
        // the exchange, and the call has to remain the line's current one.
        ASSERT_TRUE(run_until([&] { return c->reinv_trans == nullptr; })) << mode << sipp_.logs();
        EXPECT_EQ(cur(), c);
    }
    // The last hold was challenged and sent again in the dialog.
    EXPECT_EQ(c->inv_auth_count, 1);
    EXPECT_NE(c->auth, nullptr);
    // Matches the last mode of the loop, a hold.
    EXPECT_EQ(c->hold_sdp_flag, 1);
    EXPECT_FALSE(raised(LNE_REINVITE_FAIL));
    EXPECT_FALSE(raised(LNE_REMOTE_BUSY));
    EXPECT_EQ(phone_bye(&phone_, c), 0);
    EXPECT_EQ(verdict(), 0);
}

TEST_F(SippCall, CancelWhileRinging)
{
    BEGIN("uas_cancel.xml");
    char target[] = "2000";
    ASSERT_EQ(phone_invite(&phone_, line_, target), 0);
    // SIP allows a CANCEL only after a provisional answer, so the case waits for the ringing
    // first.
    ASSERT_TRUE(wait_event(LNE_REMOTE_RINGING)) << sipp_.logs();
    ASSERT_EQ(phone_cancel(&phone_, cur()), 0);
    // The call leaves the line at once, without waiting for the peer's answers. Those arrive while
    // verdict() runs the loop, which is why the event check comes after it.
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(verdict(), 0);
    // The 487 finds no call any more: nothing is raised for it.
    EXPECT_FALSE(raised(LNE_REMOTE_BUSY));
    for (mg_session *m : line_->mgcli->sessions)
        EXPECT_EQ(m, nullptr);
}

TEST_F(SippCall, ChallengedByeIsSentAgainWithCredentials)
{
    BEGIN("uas_bye_auth.xml");
    ANSWERED_CALL(c);
    ASSERT_EQ(phone_bye(&phone_, c), 0);
    // The line is free as soon as the BYE is sent. The transaction lives on in alias_->bye_trans,
    // so the challenge can still be handled without a current call, and the pointer is null again
    // at the end.
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(verdict(), 0);
    EXPECT_EQ(alias_->bye_trans, nullptr);
}

TEST_F(SippCall, DtmfByEachMethod)
{
    BEGIN("uas_dtmf.xml");
    ANSWERED_CALL(c);
    // The same digit is sent three times, and only the method changes in between.
    line_->dial_number = strdup("5");
    // Keep puts the process-wide setting back when the test ends, also when an ASSERT returns
    // early.
    Keep<int> method(gi_outband_dtmf_type, CALL_DTMF_RFC2833);
    ASSERT_EQ(phone_dtmf(&phone_, line_), 0);
    // This digit goes through the gateway and not as a SIP message, so the simulator's log is
    // searched. With a payload type of 101 the text would be "pt=101 digit=5".
    EXPECT_TRUE(sim_.wait_for("pt=" + std::to_string(c->rfc2833_pt) + " digit=5", 2000));
    // From here the method is chosen on the call itself, and the digit goes to SIPp in INFO
    // requests.
    c->dtmf_type = CALL_DTMF_INFO_RELAY;
    ASSERT_EQ(phone_dtmf(&phone_, line_), 0);
    c->dtmf_type = CALL_DTMF_INFO_EVENT;
    ASSERT_EQ(phone_dtmf(&phone_, line_), 0);
    EXPECT_EQ(phone_bye(&phone_, c), 0);
    EXPECT_EQ(verdict(), 0);
}

TEST_F(SippCall, ReferOutcomes)
{
    BEGIN("uas_refer.xml");
    ANSWERED_CALL(c);
    SessionRecorderScope sessions;
    // Without a transfer session the line hears of it.
    ASSERT_EQ(phone_refer(&phone_, c, "3000", nullptr, nullptr), 0);
    ASSERT_TRUE(wait_event(LNE_SUCCESS)) << sipp_.logs();

    // From now on the session holds the call, and the results of REFER go to the session.
    ct_session *s = blind_transfer(c);
    // One outcome for each REFER, in the order in which the scenario answers them.
    const std::vector<int> want = {CTE_REFER_SUCCESS, CTE_REFER_FAILED, CTE_REFER_FAILED, CTE_REFER_SUCCESS};
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(phone_refer(&phone_, c, "3000", nullptr, nullptr), 0);
        // Round i waits for event number i + 1: at i = 0 one event is enough, at i = 3 four are
        // needed. Only then is the next REFER sent, so the results cannot mix.
        ASSERT_TRUE(run_until([&] { return sessions.events().size() > i; })) << i << sipp_.logs();
        EXPECT_EQ(sessions.events()[i], want[i]) << i;
    }
    // Two of the REFERs failed, but the session took those failures and the line heard nothing.
    EXPECT_FALSE(raised(LNE_FAIL));
    // The call goes back to the line, which ends it.
    s->first_call = nullptr;
    line_->current_call = c;
    EXPECT_EQ(phone_bye(&phone_, c), 0);
    EXPECT_EQ(verdict(), 0);
}

TEST_F(SippCall, RedirectIsFollowed)
{
    // SIPp counts the redirected INVITE as a call of its own, so it has to serve two before it
    // exits.
    BEGIN("uas_redirect.xml", 2);
    char target[] = "2000";
    ASSERT_EQ(phone_invite(&phone_, line_, target), 0);
    ASSERT_TRUE(wait_event(LNE_REMOTE_ANSWER)) << sipp_.logs();
    call *c = cur();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->redirect_count, 1);
    ASSERT_NE(c->dialog, nullptr);
    // The dialog is with the new target 3000, not with the dialled 2000.
    EXPECT_STREQ(c->dialog->remote_uri->url->username, "3000");
    // Following a redirect continues the same call: the contact still counts one, not two.
    EXPECT_EQ(contact_->i_call, 1);
    ASSERT_EQ(phone_ack(&phone_, c), 0);
    EXPECT_EQ(phone_bye(&phone_, c), 0);
    EXPECT_EQ(verdict(), 0);
}

TEST_F(SippCall, RedirectLoopStopsAfterFive)
{
    // The first INVITE plus one for each redirect followed: a limit of n takes n + 1 calls at
    // SIPp.
    BEGIN("uas_redirect_loop.xml", CALL_MAX_REDIRECTS + 1);
    char target[] = "2000";
    ASSERT_EQ(phone_invite(&phone_, line_, target), 0);
    ASSERT_TRUE(wait_event(LNE_REMOTE_BUSY)) << sipp_.logs();
    // The redirect beyond the limit is treated as a refusal, so its 302 becomes the last status
    // and the call is released like any refused one.
    EXPECT_EQ(line_->last_status, 302);
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(contact_->i_call, 0);
    EXPECT_EQ(verdict(), 0);
}

} // namespace
