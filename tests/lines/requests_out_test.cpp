// Answers to the REFER and BYE requests of calls: challenges answered once
// and only for the account's own server.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "call_fixture.h"

namespace {

// Each case lets the phone send one request, takes it off the wire with next_sip() and builds the
// answer from that text. What follows then shows the decision: a second copy with credentials, or
// an event.
class RequestsOut : public CallFixture {
protected:
    void answer(const std::string &req, int status, const std::string &extra = "")
    {
        peer_send(sip_answer(req, status, extra, ""));
    }
    // Moves the account's server and proxy away from the peer, which is then
    // a stranger to it.
    void server_elsewhere()
    {
        // The account holds heap strings, so each old one is freed and replaced by a strdup copy.
        // alias_ is dereferenced here, so callers run start() first.
        free(alias_->server);
        free(alias_->proxy);
        alias_->server = strdup("127.0.0.1:9");
        alias_->proxy = strdup("127.0.0.1:9");
    }
    static constexpr const char *kChallenge = "Proxy-Authenticate: Digest realm=\"far\", nonce=\"abc\"\r\n";
};

TEST_F(RequestsOut, ReferChallengedTwiceIsRefused)
{
    start();
    SessionRecorderScope sessions;
    call *c = connected_call();
    // With a transfer session on the call, the outcome of the REFER goes to the session's events,
    // not to the line's.
    blind_transfer(c);
    ASSERT_EQ(phone_refer(&phone_, c, "3000", nullptr, nullptr), 0);
    answer(next_sip(), 407, kChallenge);
    std::string again = next_sip();
    ASSERT_EQ(again.rfind("REFER ", 0), 0u) << again;
    EXPECT_NE(header_line(again, "Proxy-Authorization"), "");
    // A challenge that can be answered stays internal: the REFER is sent again and the session
    // hears nothing yet.
    EXPECT_TRUE(sessions.events().empty());
    // The same challenge once more: the credentials were refused.
    answer(again, 407, kChallenge);
    ASSERT_TRUE(run_until([&] { return !sessions.events().empty(); }));
    EXPECT_EQ(sessions.events()[0], CTE_REFER_FAILED);
    // rfind with position 0 is a prefix test, so an empty result passes as well as any text that
    // is not a third REFER.
    EXPECT_EQ(peer_.recv(50).rfind("REFER", 0), std::string::npos);
}

TEST_F(RequestsOut, StrangersChallengesAreNotAnswered)
{
    start();
    SessionRecorderScope sessions;
    call *c = connected_call();
    server_elsewhere();
    blind_transfer(c);
    ASSERT_EQ(phone_refer(&phone_, c, "3000", nullptr, nullptr), 0);
    answer(next_sip(), 407, kChallenge);
    ASSERT_TRUE(run_until([&] { return !sessions.events().empty(); }));
    EXPECT_EQ(sessions.events()[0], CTE_REFER_FAILED);

    klist_destroy(&line_->ct_sessions);
    c = connected_call("c2@127.0.0.1");
    ASSERT_EQ(phone_bye(&phone_, c), 0);
    // The transaction must be set here, or the wait below for null would pass before the 401 was
    // handled.
    ASSERT_NE(alias_->bye_trans, nullptr);
    answer(next_sip(), 401, "WWW-Authenticate: Digest realm=\"far\", nonce=\"abc\"\r\n");
    ASSERT_TRUE(run_until([&] { return alias_->bye_trans == nullptr; }));
    EXPECT_EQ(peer_.recv(50), "");
}

TEST_F(RequestsOut, AccountsOwnRealmIsAnsweredAnywhere)
{
    start();
    call *c = connected_call();
    server_elsewhere();
    free(alias_->server_realm);
    // The server's address no longer matches, but the realm now equals the challenge's "far", and
    // that is enough for the BYE to be answered.
    alias_->server_realm = strdup("far");
    ASSERT_EQ(phone_bye(&phone_, c), 0);
    answer(next_sip(), 401, "WWW-Authenticate: Digest realm=\"far\", nonce=\"abc\"\r\n");
    std::string again = next_sip();
    ASSERT_EQ(again.rfind("BYE ", 0), 0u) << again;
    EXPECT_NE(header_line(again, "Authorization").find("realm=\"far\""), std::string::npos);
}

TEST_F(RequestsOut, ReferWithoutSessionReachesTheLine)
{
    start();
    call *c = connected_call();
    // The events pile up over both rounds, so the last one is compared. After the 202 it is
    // LNE_SUCCESS, which cannot satisfy the wait for LNE_FAIL in the 603 round.
    for (int status : {202, 603}) {
        ASSERT_EQ(phone_refer(&phone_, c, "3000", nullptr, nullptr), 0);
        answer(next_sip(), status);
        const int want = status == 202 ? LNE_SUCCESS : LNE_FAIL;
        ASSERT_TRUE(run_until([&] { return !events().empty() && events().back() == want; })) << status;
    }
}

} // namespace
