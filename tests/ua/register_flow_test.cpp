// Registration on the fake clock against a scripted registrar on loopback:
// challenge, answer, refresh, unregistration, retries and lost servers.
#include <string.h>

#include <algorithm>
#include <string>

#include "gw_clock.h"
#include "ua_fixture.h"

namespace {

class RegisterFlow : public UaFixture {
protected:
    void SetUp() override
    {
        UaFixture::SetUp();
        AccountSetup acct;
        acct.server = "127.0.0.1:" + std::to_string(reg_.port());
        make_account(acct);
        open_phone_socket();
    }
    // Runs passes until the registrar sees a datagram (bounded).
    std::string next_request()
    {
        for (int i = 0; i < 50; ++i) {
            gw_clock_advance(1);
            pass();
            std::string s = reg_.recv(i < 5 ? 20 : 50);
            if (!s.empty())
                return s;
        }
        return "";
    }
    void reply(const std::string &text)
    {
        reg_.send(text, phone_.sip_port);
        for (int i = 0; i < 5; ++i) {
            gw_clock_advance(1);
            pass();
        }
    }
    UdpPeer reg_;
};

TEST_F(RegisterFlow, ChallengeAnswerRefreshAndUnregister)
{
    group_register(group_, &app_.timers);
    std::string r1 = next_request();
    ASSERT_FALSE(r1.empty());
    EXPECT_EQ(header_line(r1, "Authorization"), "");
    EXPECT_EQ(header_line(r1, "CSeq"), "2 REGISTER");
    const std::string callid = header_line(r1, "Call-ID");
    const std::string from = header_line(r1, "From");

    reply(sip_answer(r1, 401, "WWW-Authenticate: Digest realm=\"gw\", nonce=\"n-1\", qop=\"auth\"\r\n"));
    std::string r2 = next_request();
    ASSERT_FALSE(r2.empty());
    EXPECT_EQ(header_line(r2, "CSeq"), "3 REGISTER");
    EXPECT_EQ(header_line(r2, "Call-ID"), callid);
    EXPECT_EQ(header_line(r2, "From"), from) << "the challenged REGISTER keeps its From tag";
    std::string auth = header_line(r2, "Authorization");
    ASSERT_FALSE(auth.empty());
    std::string uri = auth_param(auth, "uri"), cnonce = auth_param(auth, "cnonce");
    std::string ha1 = md5_hex("1001:gw:secret"), ha2 = md5_hex("REGISTER:" + uri);
    EXPECT_EQ(auth_param(auth, "response"), md5_hex(ha1 + ":n-1:00000001:" + cnonce + ":auth:" + ha2));

    reply(sip_answer(r2, 200, "Contact: <sip:1001@" + std::string(phone_.client_addr) + ">;expires=60\r\n"));
    EXPECT_EQ(alias_->state, ALIAS_REGISTERED);
    EXPECT_EQ(alias_->expires, 60);
    ASSERT_FALSE(g_line_record.words.empty());
    EXPECT_EQ(g_line_record.words.back(), "SVRD0");
    ASSERT_FALSE(g_line_record.events.empty());
    EXPECT_EQ(g_line_record.events.back(), LNE_CONNECT);

    // Nothing before half the expiry; the refresh at 30 s, without
    // credentials (the challenge answered one request).
    advance(29000, 500);
    EXPECT_EQ(reg_.recv(0), "");
    advance(1500, 500);
    std::string r3 = next_request();
    ASSERT_FALSE(r3.empty());
    EXPECT_EQ(header_line(r3, "CSeq"), "4 REGISTER");
    EXPECT_EQ(header_line(r3, "Call-ID"), callid);
    EXPECT_EQ(header_line(r3, "Authorization"), "");
    EXPECT_EQ(header_line(r3, "Expires"), "60");
    reply(sip_answer(r3, 200, "Expires: 120\r\n"));
    EXPECT_EQ(alias_->expires, 120);
    while (!reg_.recv(0).empty()) {
    } // the stack's repetition of the refresh, sent before the answer came

    alias_unregister(alias_, &app_.timers);
    std::string r4 = next_request();
    ASSERT_FALSE(r4.empty());
    EXPECT_EQ(header_line(r4, "Expires"), "0");
    EXPECT_EQ(header_line(r4, "Contact"), "<sip:1001@" + std::string(phone_.client_addr) + ">;expires=0");
    reply(sip_answer(r4, 200));
    EXPECT_EQ(alias_->state, ALIAS_UNREGISTERED);
    EXPECT_EQ(g_line_record.words.back(), "logout");
    // No refresh is left armed.
    advance(200000, 5000);
    EXPECT_EQ(reg_.recv(0), "");
}

// The log of a challenged REGISTER would give away a short password to a
// search: the answer's response and cnonce are never shown.
TEST_F(RegisterFlow, CredentialsAreNotInTheLog)
{
    group_register(group_, &app_.timers);
    std::string r1 = next_request();
    ASSERT_FALSE(r1.empty());
    testing::internal::CaptureStderr();
    reply(sip_answer(r1, 401, "WWW-Authenticate: Digest realm=\"gw\", nonce=\"n-1\", qop=\"auth\"\r\n"));
    std::string r2 = next_request();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r2.empty());
    const std::string auth = header_line(r2, "Authorization");
    const std::string response = auth_param(auth, "response", ""), cnonce = auth_param(auth, "cnonce", "");
    ASSERT_EQ(response.size(), 32u);
    ASSERT_FALSE(cnonce.empty());
    EXPECT_NE(log.find("Sending Message to"), std::string::npos) << log;
    EXPECT_NE(log.find("response=\"***\""), std::string::npos) << log;
    EXPECT_NE(log.find("cnonce=\"***\""), std::string::npos) << log;
    EXPECT_EQ(log.find(response), std::string::npos) << log;
    EXPECT_EQ(log.find(cnonce), std::string::npos) << log;
    EXPECT_EQ(log.find("response = "), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(RegisterFlow, ChallengesInARowBackOff)
{
    gi_register_retry_interval = 60;
    group_register(group_, &app_.timers);
    std::string r = next_request();
    const char *challenge = "WWW-Authenticate: Digest realm=\"gw\", nonce=\"n\"\r\n";
    // Delays after the 1st..6th challenge in a row.
    const int64_t delays[] = {0, 4000, 4000, 4000, 4000, 60000};
    for (int64_t d : delays) {
        SCOPED_TRACE(d);
        ASSERT_FALSE(r.empty());
        reply(sip_answer(r, 401, challenge));
        if (d > 0) {
            advance(d - 100, 100);
            EXPECT_EQ(reg_.recv(0), "") << "not before " << d << " ms";
            advance(200, 100);
        }
        r = reg_.recv(200);
        if (r.empty())
            r = next_request();
    }
    EXPECT_FALSE(r.empty());
}

TEST_F(RegisterFlow, FailuresRetryAndSilenceLosesTheServer)
{
    group_register(group_, &app_.timers);
    std::string r = next_request();
    ASSERT_FALSE(r.empty());
    // A 403 ends the transaction; the retry comes 5 s after its end.
    reply(sip_answer(r, 403));
    advance(5000 + 6000, 100); // timer K, then the 5 s
    std::string again = reg_.recv(200);
    ASSERT_FALSE(again.empty());
    EXPECT_NE(header_line(again, "CSeq"), header_line(r, "CSeq"));

    // No answer at all: the transaction times out, the lines hear that no
    // account is registered, and the account retries after the interval.
    g_line_record = LineRecord();
    gi_register_retry_interval = 20;
    advance(33000, 500);
    while (!reg_.recv(0).empty()) {
    } // the stack's own repetitions
    ASSERT_FALSE(g_line_record.events.empty());
    EXPECT_EQ(g_line_record.events.back(), LNE_DISCONNECT);
    EXPECT_EQ(alias_->state, ALIAS_UNREGISTERED);
    advance(20500, 500);
    std::string retry;
    for (std::string s = reg_.recv(100); !s.empty(); s = reg_.recv(0))
        retry = s;
    EXPECT_FALSE(retry.empty());
}

// Login mode counts the 403 answers to REGISTER: the third tells the first
// line of the group that the identity is refused (LNE_ERRID), or, when the
// refused REGISTER carried credentials, that they were refused again
// (LNE_REAUTH); the first two tell it nothing. Each refusal is retried 5 s
// after its transaction ends.
TEST_F(RegisterFlow, LoginModeThirdRefusalTellsTheLine)
{
    gi_login_logout = 1;
    const char *challenge = "WWW-Authenticate: Digest realm=\"gw\", nonce=\"n\"\r\n";
    struct Case {
        const char *name;
        bool challenged;
        int event;
    } cases[] = {{"refused outright", false, LNE_ERRID}, {"refused with credentials", true, LNE_REAUTH}};
    group_register(group_, &app_.timers);
    std::string r = next_request();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int n = 1; n <= 3; ++n) {
            SCOPED_TRACE(n);
            ASSERT_FALSE(r.empty());
            if (c.challenged) {
                EXPECT_EQ(header_line(r, "Authorization"), "");
                reply(sip_answer(r, 401, challenge));
                r = next_request();
                ASSERT_NE(header_line(r, "Authorization"), "");
            }
            g_line_record = LineRecord();
            reply(sip_answer(r, 403));
            if (n < 3) {
                EXPECT_TRUE(g_line_record.events.empty());
            } else {
                EXPECT_EQ(g_line_record.events, std::vector<int>{c.event});
            }
            advance(5000 + 5100, 100); // timer K, then the retry
            r = reg_.recv(200);
            if (r.empty())
                r = next_request();
        }
    }
    gi_login_logout = 0;
}

// Login mode with an empty login: a challenge cannot be answered, the line
// hears so (LNE_AUTH) and the account waits two minutes before it tries
// again.
TEST_F(RegisterFlow, LoginModeChallengeWithoutLoginWaitsTwoMinutes)
{
    gi_login_logout = 1;
    free(contact_->login);
    contact_->login = strdup("");
    group_register(group_, &app_.timers);
    std::string r = next_request();
    ASSERT_FALSE(r.empty());
    reply(sip_answer(r, 401, "WWW-Authenticate: Digest realm=\"gw\", nonce=\"n\"\r\n"));
    EXPECT_EQ(g_line_record.events, std::vector<int>{LNE_AUTH});
    advance(119000, 1000);
    while (true) { // the stack's repetitions of the first one only
        std::string s = reg_.recv(0);
        if (s.empty())
            break;
        EXPECT_EQ(header_line(s, "CSeq"), header_line(r, "CSeq"));
    }
    advance(2000, 100);
    std::string again = reg_.recv(200);
    ASSERT_FALSE(again.empty());
    EXPECT_NE(header_line(again, "CSeq"), header_line(r, "CSeq"));
    EXPECT_EQ(header_line(again, "Authorization"), "") << "nothing to answer the challenge with";
    gi_login_logout = 0;
}

// Multi-number mode: each number registers on its own, and a number that
// the registrar refuses, or that loses it, costs only that number: the
// account stays registered (its calls go on through the other number) as
// long as one of its numbers is, and the lines hear of the lost number
// only ("RSIP3"), not that nothing is registered.
TEST_F(RegisterFlow, MultiNumberOneNumberLostKeepsTheAccount)
{
    gi_mul_num = 1;
    gi_register_retry_interval = 60;
    NumberSpec second;
    second.id = 1;
    second.digits = second.login = "1002";
    second.password = "x";
    tree_number(alias_, second);
    group_register(group_, &app_.timers);
    std::string r1 = next_request(), r2 = next_request();
    ASSERT_FALSE(r1.empty());
    ASSERT_FALSE(r2.empty());
    if (header_line(r1, "From").find("1002") != std::string::npos)
        std::swap(r1, r2);
    ASSERT_NE(header_line(r1, "From").find("<sip:1001@"), std::string::npos);
    EXPECT_EQ(g_line_record.words, (std::vector<std::string>{"RSIP2", "RSIP3"}));

    reply(sip_answer(r1, 200, "Expires: 600\r\n"));
    ASSERT_EQ(alias_->state, ALIAS_REGISTERED);
    reply(sip_answer(r2, 403));
    g_line_record = LineRecord();
    advance(5100, 100); // timer K ends the refused REGISTER
    EXPECT_EQ(alias_->state, ALIAS_REGISTERED) << "1001 is still registered";
    EXPECT_EQ(get_registered_alias(group_), alias_);
    EXPECT_TRUE(g_line_record.events.empty());

    // The refused number's retry, 5 s after the end, meets silence and ends
    // unanswered.
    advance(6000, 100);
    std::string retry = reg_.recv(200);
    ASSERT_NE(header_line(retry, "From").find("<sip:1002@"), std::string::npos) << retry;
    advance(33000, 500);
    EXPECT_EQ(g_line_record.words, std::vector<std::string>{"RSIP3"});
    EXPECT_EQ(alias_->state, ALIAS_REGISTERED);
    for (int e : g_line_record.events)
        EXPECT_NE(e, LNE_DISCONNECT) << "a number is still registered";

    // The registered number's refresh is lost too: now nothing is.
    gi_register_retry_interval = 600;
    g_line_record = LineRecord();
    advance(300000 - 38000, 1000);
    while (!reg_.recv(0).empty()) {
    }
    advance(33000, 500);
    EXPECT_EQ(alias_->state, ALIAS_UNREGISTERED);
    ASSERT_FALSE(g_line_record.events.empty());
    EXPECT_EQ(g_line_record.events.back(), LNE_DISCONNECT);
    EXPECT_NE(std::find(g_line_record.words.begin(), g_line_record.words.end(), "RSIP2"), g_line_record.words.end());
}

TEST_F(RegisterFlow, IntervalTooBriefRaisesTheMinimum)
{
    group_register(group_, &app_.timers);
    std::string r = next_request();
    reply(sip_answer(r, 423, "Min-Expires: 900\r\n"));
    EXPECT_EQ(alias_->min_expires, 900);
    std::string r2 = next_request();
    ASSERT_FALSE(r2.empty());
    EXPECT_EQ(header_line(r2, "Expires"), "900");
    // A later grant below the minimum is not taken.
    reply(sip_answer(r2, 200, "Expires: 60\r\n"));
    EXPECT_EQ(alias_->state, ALIAS_REGISTERED);
    EXPECT_EQ(alias_->expires, 900);
}

TEST_F(RegisterFlow, ExpiryGrantedByAnswer)
{
    struct Row {
        const char *client;
        std::string extra;
        int exp_mode;
        int want;
    } rows[] = {
        {"127.0.0.1:5062", "Expires: 600\r\n", 0, 600},
        {"127.0.0.1:5062", "Expires: 600\r\n", 1, 300},
        {"127.0.0.1:5062", "Contact: <sip:1001@127.0.0.1:5062>;expires=90\r\n", 0, 90},
        {"127.0.0.1", "Contact: <sip:1001@127.0.0.1>;expires=90\r\n", 0, 90},
        {"127.0.0.1:5062", "Contact: <sip:1001@127.0.0.1:5062>\r\nContact: <sip:1001@127.0.0.1:5062>;expires=5\r\n",
         0, -1},
        {"127.0.0.1:5062", "Contact: <sip:1001@127.0.0.1:7000>;expires=5\r\n", 0, -1},
        {"127.0.0.1:5062", "Expires: 99999999999\r\n", 0, 4294967}, // what a refresh timer holds
        {"127.0.0.1:5062", "Expires: -5\r\n", 0, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.extra);
        gi_exp_mode = r.exp_mode;
        free(phone_.client_addr);
        phone_.client_addr = strdup(r.client);
        std::string text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
                           "To: <sip:a@b>;tag=2\r\nCall-ID: 1@b\r\nCSeq: 2 REGISTER\r\n" +
                           r.extra + "Content-Length: 0\r\n\r\n";
        osip_message_t *m = nullptr;
        osip_message_init(&m);
        ASSERT_EQ(osip_message_parse(m, text.c_str()), 0);
        EXPECT_EQ(get_expires_in_response(&phone_, m, 300), r.want);
        osip_message_free(m);
    }
}

} // namespace
