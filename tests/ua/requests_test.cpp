// The account's other requests: OPTIONS link test, message-summary
// subscription with its retries, and the UI's MESSAGE and NOTIFY with their
// answers to challenges.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "gw_clock.h"
#include "ua_fixture.h"

namespace {

// The digest response the credentials should carry, recomputed.
std::string response_for(const std::string &auth, const std::string &user, const std::string &password,
                         const std::string &method)
{
    // The realm, uri, nonce and qop are taken from the credentials themselves, so only the user,
    // password and method are checked independently; a test that cares about the realm or uri
    // compares it separately.
    const std::string ha1 = md5_hex(user + ":" + auth_param(auth, "realm") + ":" + password);
    const std::string ha2 = md5_hex(method + ":" + auth_param(auth, "uri"));
    const std::string nonce = auth_param(auth, "nonce"), qop = auth_param(auth, "qop");
    // auth_param() gives "<absent>" for a parameter that is not there. Without qop the digest has
    // the short form HA1:nonce:HA2, with neither nc nor cnonce. The long form below leaves the
    // body out of HA2, so it fits qop "auth" but not "auth-int".
    if (qop == "<absent>")
        return md5_hex(ha1 + ":" + nonce + ":" + ha2);
    return md5_hex(ha1 + ":" + nonce + ":" + auth_param(auth, "nc") + ":" + auth_param(auth, "cnonce") + ":" + qop +
                   ":" + ha2);
}

// atoi stops at the blank, so "3 MESSAGE" gives 3; a request without the header counts as 0.
int cseq_number(const std::string &req) { return atoi(header_line(req, "CSeq").c_str()); }

// Fixture with one account whose server is srv_, a loopback peer that answers only what a test
// tells it to. Time is the fake clock: nothing is sent or expires until a helper advances it and
// runs a pass.
class Requests : public UaFixture {
protected:
    void SetUp() override
    {
        UaFixture::SetUp();
        AccountSetup acct;
        acct.server = "127.0.0.1:" + std::to_string(srv_.port());
        make_account(acct);
        // The port is kept because the server's answers have to be sent to the phone's own socket.
        port_ = open_phone_socket();
    }
    // Runs passes until the server has a datagram of this method (bounded).
    std::string next(const std::string &method, int64_t ms = 200, int64_t step = 1)
    {
        // Stops at the first match, so later datagrams stay in the socket for the next call. With
        // the defaults it moves the clock by at most 200 ms; a test that waits for a timer passes
        // a longer time and a coarser step.
        for (int64_t t = 0; t < ms; t += step) {
            gw_clock_advance(step);
            pass();
            // Datagrams of other methods are read and dropped here, so a test cannot ask for them
            // afterwards. The blank after the method makes the prefix match the whole word.
            for (std::string s = srv_.recv(0); !s.empty(); s = srv_.recv(0))
                if (s.rfind(method + " ", 0) == 0)
                    return s;
        }
        // One more pass without moving the clock, then a read that waits a little: a datagram sent
        // in the last step may not have arrived yet, and reporting "" too early would look like
        // silence.
        pass();
        for (std::string s = srv_.recv(20); !s.empty(); s = srv_.recv(0))
            if (s.rfind(method + " ", 0) == 0)
                return s;
        return "";
    }
    void reply(const std::string &text)
    {
        // The passes after the send let the phone read the answer and act on it. A request this
        // triggers may already lie in srv_ when reply() returns, and the next call of next() finds
        // it there.
        srv_.send(text, port_);
        for (int i = 0; i < 5; ++i) {
            gw_clock_advance(1);
            pass();
        }
    }
    // A failed ASSERT leaves only this helper, not the test that called it, so the test then runs
    // on with an unregistered account.
    void register_now()
    {
        group_register(group_, &app_.timers);
        std::string r = next("REGISTER");
        ASSERT_FALSE(r.empty());
        reply(sip_answer(r, 200, "", "srv7"));
        ASSERT_EQ(alias_->state, ALIAS_REGISTERED);
    }
    line *first_line() { return static_cast<line *>(klist_first(&group_->lines)); }
    // Challenges the request; the request sent again with credentials, ""
    // when none comes (the stack may still repeat the first one).
    std::string challenged(const std::string &req, int status, const std::string &challenge)
    {
        reply(sip_answer(req, status, challenge));
        const std::string method = req.substr(0, req.find(' '));
        std::string s;
        // Up to three requests of the method are looked at, and those without credentials are
        // skipped as repetitions. With credentials found, the loop ends at once; otherwise it
        // costs about 600 ms of fake time.
        for (int i = 0; i < 3 && credentials(s).empty(); ++i)
            s = next(method);
        return credentials(s).empty() ? "" : s;
    }
    // The MESSAGE the UI text makes, as the server gets it; "" when none.
    std::string message(const char *text) { return alias_message(first_line(), text) == 0 ? next("MESSAGE") : ""; }
    static std::string credentials(const std::string &req)
    {
        // A 407 is answered in Proxy-Authorization and a 401 in Authorization; looking at both
        // lets the tests use either challenge.
        const std::string prx = header_line(req, "Proxy-Authorization");
        return prx.empty() ? header_line(req, "Authorization") : prx;
    }
    // A second number of the account, for the "#2" prefix of multi-number mode.
    void second_number(const char *digits, const char *password)
    {
        NumberSpec n;
        // The prefix counts from one and the id from zero: "#22001" means the number with id 1 and
        // the target 2001.
        n.id = 1;
        n.digits = n.login = digits;
        n.password = password;
        n.display = "";
        tree_number(alias_, n);
    }
    UdpPeer srv_;
    int port_ = 0;
};

TEST_F(Requests, OptionsLinkTestWhileRegistered)
{
    gi_reg_mode = 1;
    group_register(group_, &app_.timers);
    std::string r = next("REGISTER");
    reply(sip_answer(r, 200, "Expires: 3600\r\n", "srv7"));
    // reply() has already used 5 ms, so this window ends about 905 ms after the answer; the next
    // one reaches to about 1.2 s and must contain the first OPTIONS.
    EXPECT_EQ(next("OPTIONS", 900, 100), "") << "not before 1 s";
    std::string o = next("OPTIONS", 300, 100);
    ASSERT_FALSE(o.empty());
    // The Request-URI carries the server with its port, while the To address has the bare domain.
    EXPECT_EQ(o.substr(0, o.find("\r\n")), "OPTIONS sip:1001@" + std::string(alias_->server) + " SIP/2.0");
    EXPECT_EQ(header_line(o, "To"), "<sip:1001@127.0.0.1>");
    EXPECT_NE(header_line(o, "From").find(";tag="), std::string::npos);
    // The answer also stops the stack's repetitions, which next() could not tell from a new link
    // test.
    reply(sip_answer(o, 200, "", "srv7"));
    // Silence for 89 s and then a request within 2 s more puts the interval between 89 and 91 s.
    EXPECT_EQ(next("OPTIONS", 89000, 1000), "");
    EXPECT_FALSE(next("OPTIONS", 2000, 500).empty()) << "every 90 s";
}

TEST_F(Requests, SubscriptionWaitsForRegistrationAndKeepsItsTags)
{
    phone_.mwi = 1;
    group_subscriber(group_, &app_.timers);
    EXPECT_EQ(next("SUBSCRIBE", 7100, 100), "") << "not while unregistered";
    register_now();
    std::string s1 = next("SUBSCRIBE", 6000, 100);
    ASSERT_FALSE(s1.empty());
    EXPECT_EQ(header_line(s1, "Event"), "message-summary");
    EXPECT_EQ(header_line(s1, "Expires"), "3600");
    EXPECT_EQ(header_line(s1, "Accept"), "application/simple-message-summary");
    EXPECT_EQ(header_line(s1, "To"), "<sip:1001@127.0.0.1>");
    const std::string from = header_line(s1, "From");
    // The 60 s granted here replace the 3600 asked for, so the refresh is due after 30 s; the 31 s
    // window below would miss a refresh that still went by the old value.
    reply(sip_answer(s1, 200, "Expires: 60\r\n", "srv7"));
    EXPECT_EQ(alias_->sub_expires, 60);
    EXPECT_STREQ(alias_->sub_to_tag, "srv7");
    std::string s2 = next("SUBSCRIBE", 31000, 500);
    ASSERT_FALSE(s2.empty()) << "refreshed after half the expiry";
    // The refresh stays in the same dialog: it takes the tag the server gave in its answer and
    // keeps its own From tag unchanged.
    EXPECT_EQ(header_line(s2, "To"), "<sip:1001@127.0.0.1>;tag=srv7");
    EXPECT_EQ(header_line(s2, "From"), from);

    // A challenge is answered at once with credentials for the To address.
    reply(sip_answer(s2, 401, "WWW-Authenticate: Digest realm=\"gw\", nonce=\"q\"\r\n", "srv7"));
    std::string s3;
    for (int i = 0; i < 3 && header_line(s3, "Authorization").empty(); ++i)
        s3 = next("SUBSCRIBE"); // the stack may still repeat the first one
    ASSERT_FALSE(s3.empty());
    // The digest uri of a SUBSCRIBE is the To address without a port, unlike that of a MESSAGE or
    // NOTIFY, which is the Request-URI with the server's port.
    EXPECT_NE(header_line(s3, "Authorization").find("uri=\"sip:1001@127.0.0.1\""), std::string::npos) << s3;
}

TEST_F(Requests, SubscriptionRetriesBackOffToHourly)
{
    phone_.mwi = 1;
    // Set by hand so that no REGISTER is sent and no registration timer is armed: the timeouts
    // read below must come from the subscription alone.
    alias_->state = ALIAS_REGISTERED;
    for (int n = 1; n <= 31; ++n) {
        SCOPED_TRACE(n);
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_subscribe_msg(&m, alias_, "message-summary"), 0);
        osip_transaction_t *tr = sipmsg_send_request(alias_, m);
        ASSERT_NE(tr, nullptr);
        alias_->sub_trans = tr;
        osip_nict_execute(phone_.osip); // sent; no answer ever comes
        // Ends the transaction directly instead of waiting for its timeout. It has no
        // last_response, which is what counts as "no answer" and adds one failure.
        kill_transaction(NICT, tr);
        EXPECT_EQ(alias_->sub_trans, nullptr);
        // The clock stands still between the failure and this line, so the timeout is the full
        // delay: 10 s after the 1st failure, 290 s after the 29th, one hour after the 30th and
        // 31st.
        EXPECT_EQ(ktimer_get_timeout(&app_.timers), n < 30 ? n * 10000 : 3600000);
        // Disarms the retry just measured; left armed, it would be mixed with the timer of the
        // next round.
        ktimer_reset(&app_.timers, alias_subscriber_timer, alias_);
        pass();
    }
    // 403 stops the subscription.
    alias_->sub_failures = 5;
    osip_message_t *m = nullptr;
    build_subscribe_msg(&m, alias_, "message-summary");
    osip_transaction_t *tr = sipmsg_send_request(alias_, m);
    alias_->sub_trans = tr;
    osip_nict_execute(phone_.osip);
    osip_message_t *ans = nullptr;
    osip_message_init(&ans);
    osip_message_parse(ans, "SIP/2.0 403 No\r\nVia: SIP/2.0/UDP x\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:a@b>\r\n"
                            "Call-ID: 1@b\r\nCSeq: 1 SUBSCRIBE\r\n\r\n");
    // The answer is attached by hand and not matched by the stack, so its Via, Call-ID and CSeq
    // need not fit the request. From here the transaction owns it and the test must not free it.
    tr->last_response = ans;
    kill_transaction(NICT, tr);
    EXPECT_EQ(alias_->sub_failures, 0);
    // -1 means that no timer at all is armed, so neither a retry nor a refresh will follow.
    EXPECT_EQ(ktimer_get_timeout(&app_.timers), -1);
}

// The server transaction of a SUBSCRIBE received while this side subscribes
// itself is no account's subscription: when it ends it is freed like any
// other, whether it was answered or not.
TEST_F(Requests, ReceivedSubscribeEndsInTheFreeList)
{
    phone_.mwi = 1;
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered);
        osip_event_t *evt = osip_parse("SUBSCRIBE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.9;branch=z9hG4bKs\r\n"
                                       "From: <sip:x@127.0.0.9>;tag=1\r\nTo: <sip:1001@127.0.0.1>\r\n"
                                       "Call-ID: s@127.0.0.9\r\nCSeq: 1 SUBSCRIBE\r\nEvent: dialog\r\n\r\n");
        ASSERT_NE(evt, nullptr);
        osip_transaction_t *tr = nullptr;
        ASSERT_EQ(osip_transaction_init(&tr, NIST, phone_.osip, evt->sip), 0);
        // The transaction's instance is the application, not the account, as nothing of the
        // account belongs to a received request.
        osip_transaction_set_your_instance(tr, &app_);
        if (!answered) {
            // Ownership of the message moves to the transaction, so the event must let go of it:
            // osip_event_free frees the message it still holds. In the answered case the event
            // keeps and frees it, and kill_transaction has to manage without orig_request.
            tr->orig_request = evt->sip; // still trying: the request is kept
            evt->sip = nullptr;
        }
        osip_event_free(evt);
        const int before = phone_.trans_list.count;
        kill_transaction(NIST, tr);
        EXPECT_EQ(phone_.trans_list.count, before + 1);
        // The account's own subscription pointer stays untouched, although the method of the ended
        // transaction is SUBSCRIBE.
        EXPECT_EQ(alias_->sub_trans, nullptr);
    }
}

// A server that answers every request with "0 seconds" gets one request per
// retry interval, not one per round trip.
TEST_F(Requests, ZeroSecondAnswersGiveOneLaterRequestNotABurst)
{
    // With a 10 s interval, requests at about 0, 10 and 20 s fit in the 25 s watched, hence the 3
    // in each row.
    gi_register_retry_interval = 10;
    struct Row {
        const char *method;
        int status;
        const char *extra;
        int want; // requests in 25 s, the first one included
    } rows[] = {
        {"REGISTER", 200, "Expires: 0\r\n", 3},
        {"REGISTER", 423, "Min-Expires: 0\r\n", 3},
        {"SUBSCRIBE", 200, "Expires: 0\r\n", 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.status));
        // The rows share one account, so what the previous row left has to go first: its armed
        // timers, and the expiry values its zero-second answers may have changed.
        ktimer_reset(&app_.timers, alias_register_timer, alias_);
        ktimer_reset(&app_.timers, alias_subscriber_timer, alias_);
        alias_->expires = alias_->cur_expires = 300;
        alias_->min_expires = 0;
        alias_->sub_expires = 3600;
        if (strcmp(row.method, "SUBSCRIBE") == 0) {
            register_now();
            phone_.mwi = 1;
            alias_subscriber(alias_, &app_.timers);
        } else {
            alias_->state = ALIAS_UNREGISTERED;
            alias_register(alias_, &app_.timers);
        }
        int n = 0;
        std::vector<int64_t> at;
        const int64_t start = gw_now_ms();
        // Each request is answered in the same 10 ms step in which it is read, before the stack
        // has reason to repeat it, so n counts new requests and not repetitions.
        while (gw_now_ms() - start < 25000) {
            gw_clock_advance(10);
            pass();
            for (std::string s = srv_.recv(0); !s.empty(); s = srv_.recv(0)) {
                if (s.rfind(std::string(row.method) + " ", 0) != 0)
                    continue;
                ++n;
                at.push_back(gw_now_ms() - start);
                if (strcmp(row.method, "SUBSCRIBE") == 0) {
                    // "Expires: 0" in a SUBSCRIBE ends the subscription, so the 0 the server
                    // grants must not be carried over into the next request.
                    EXPECT_EQ(header_line(s, "Expires"), "3600") << "never an unsubscription";
                }
                srv_.send(sip_answer(s, row.status, row.extra, "srv7"), port_);
            }
            // Ends a runaway row early; without it one request per step could make some 2500
            // rounds.
            ASSERT_LE(n, 10) << "a burst";
        }
        EXPECT_EQ(n, row.want);
        // The count alone would also accept two requests close together and a third one later, so
        // the gaps are checked as well.
        for (size_t i = 1; i < at.size(); ++i)
            EXPECT_GE(at[i] - at[i - 1], 10000) << "request " << i;
        phone_.mwi = 0;
    }
}

TEST_F(Requests, UiMessageAndNotify)
{
    gi_mul_num = 1;
    NumberSpec second;
    second.id = 1;
    second.digits = second.login = "1002";
    second.password = "x";
    second.display = "Two";
    tree_number(alias_, second);

    EXPECT_EQ(alias_message(first_line(), "no separator"), -1);
    EXPECT_EQ(alias_message(first_line(), "12 34\nhello"), -1) << "a blank in the target";
    EXPECT_EQ(alias_message(first_line(), "12\r\nhello"), -1) << "a CR in the target";
    // The text is the target, a newline and the body; "#2" picks the number with id 1, leaving
    // 1234 as the target. The account is not registered at this point, and in multi-number mode
    // the MESSAGE goes out all the same.
    ASSERT_EQ(alias_message(first_line(), "#21234\nhello"), 0);
    std::string m = next("MESSAGE");
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.substr(0, m.find("\r\n")), "MESSAGE sip:1234@" + std::string(alias_->server) + " SIP/2.0");
    EXPECT_EQ(header_line(m, "To"), "<sip:1234@127.0.0.1>");
    // Only the beginning is compared, because the value of the tag is not known in advance.
    EXPECT_EQ(header_line(m, "From").rfind("\"Two\" <sip:1002@127.0.0.1>;tag=", 0), 0u);
    EXPECT_EQ(header_line(m, "Content-Type"), "text/plain");
    EXPECT_EQ(body_of(m), "hello");

    gi_mul_num = 0;
    // A NOTIFY text is the target, a blank and the message id. This one is well formed, so the
    // refusal comes from the account's state alone; the text without a blank is tried once the
    // account counts as registered.
    EXPECT_EQ(alias_notify(first_line(), "555 abc"), -1) << "no registered account";
    alias_->state = ALIAS_REGISTERED;
    EXPECT_EQ(alias_notify(first_line(), "555"), -1);
    ASSERT_EQ(alias_notify(first_line(), "555 abc"), 0);
    std::string n = next("NOTIFY");
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.substr(0, n.find("\r\n")), "NOTIFY sip:555@" + std::string(alias_->server) + " SIP/2.0");
    // The NOTIFY goes to 555 by its Request-URI, but To names the account's own number.
    EXPECT_EQ(header_line(n, "To"), "<sip:1001@127.0.0.1>");
    EXPECT_EQ(header_line(n, "Event"), "message-status");
    EXPECT_EQ(header_line(n, "Content-Type"), "application/simple-message-status");
    EXPECT_EQ(body_of(n), "Messages-Read: yes\r\nMessage-ID: abc");

    // A long text is cut to 1023 characters.
    ASSERT_EQ(alias_message(first_line(), ("42\n" + std::string(2000, 'x')).c_str()), 0);
    std::string big = next("MESSAGE");
    // The limit applies to the body alone: the target "42" and the newline do not count towards
    // the 1023.
    EXPECT_EQ(header_line(big, "Content-Length"), "1023");
    EXPECT_EQ(body_of(big).size(), 1023u);
}

// Without a server nothing registers: the UI's MESSAGE and NOTIFY leave
// from the group's first account all the same.
TEST_F(Requests, UiMessageAndNotifyInPeerToPeerModeWithoutServer)
{
    ASSERT_EQ(alias_->state, ALIAS_UNREGISTERED);
    gi_p2p = 1;
    EXPECT_EQ(alias_message(first_line(), "1234\nhello"), -1) << "a server is configured: it must register";
    // With 2 the same text is accepted although the account is still unregistered; the address to
    // send to is still taken from alias_->server.
    gi_p2p = 2;
    ASSERT_EQ(alias_message(first_line(), "1234\nhello"), 0);
    std::string m = next("MESSAGE");
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.substr(0, m.find("\r\n")), "MESSAGE sip:1234@" + std::string(alias_->server) + " SIP/2.0");
    EXPECT_EQ(body_of(m), "hello");
    ASSERT_EQ(alias_notify(first_line(), "555 abc"), 0);
    EXPECT_FALSE(next("NOTIFY").empty());
}

TEST_F(Requests, ResponseCopiesTheRequest)
{
    alias_->s_outbound_proxy = strdup("127.0.0.9");
    osip_message_t *req = nullptr;
    osip_message_init(&req);
    ASSERT_EQ(osip_message_parse(req, "BYE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 1.1.1.1;branch=z9hG4bKa\r\n"
                                      "Via: SIP/2.0/UDP 2.2.2.2;branch=z9hG4bKb\r\nRecord-Route: <sip:3.3.3.3;lr>\r\n"
                                      "From: <sip:a@b>;tag=1\r\nTo: <sip:1001@127.0.0.1>;tag=2\r\nCall-ID: c@b\r\n"
                                      "CSeq: 9 BYE\r\n\r\n"),
              0);
    osip_message_t *resp = nullptr;
    ASSERT_EQ(build_response_msg(&resp, req, &phone_, 481), 0);
    char *text = nullptr;
    ASSERT_EQ(osip_message_to_str(resp, &text), 0);
    std::string t = text;
    // osip_message_to_str allocates the text with osip's own allocator, so it goes back through
    // osip_free, after the copy into t.
    osip_free(text);
    EXPECT_EQ(t.substr(0, t.find("\r\n")), "SIP/2.0 481 Call/Transaction Does Not Exist");
    EXPECT_EQ(count_lines(t, "Via: "), 2);
    // The order of the two Via lines matters as much as their number: a response travels back
    // along them from the top one down.
    EXPECT_EQ(header_line(t, "Via"), "SIP/2.0/UDP 1.1.1.1;branch=z9hG4bKa");
    EXPECT_EQ(header_line(t, "Record-Route"), "<sip:3.3.3.3;lr>");
    // This header has no counterpart in the request; it is made from s_outbound_proxy, set above.
    EXPECT_EQ(header_line(t, "Route"), "<sip:127.0.0.9;lr>");
    EXPECT_EQ(header_line(t, "CSeq"), "9 BYE");
    EXPECT_EQ(header_line(t, "Content-Length"), "0");
    osip_message_free(resp);
    osip_message_free(req);
}

// A relayed SMS is not lost to its server's challenge: the MESSAGE goes
// once more with the credentials of the number that sent it.
TEST_F(Requests, ChallengedMessageIsSentAgainWithTheSendersCredentials)
{
    gi_mul_num = 1;
    second_number("1002", "two-secret");
    // Capturing starts before the first send, so that the search for the text covers the log of
    // both MESSAGEs.
    testing::internal::CaptureStderr();
    std::string m1 = message("#22001\nmeet at nine");
    ASSERT_FALSE(m1.empty());
    std::string m2 = challenged(m1, 407, "Proxy-Authenticate: Digest realm=\"gw\", nonce=\"n1\", qop=\"auth\"\r\n");
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string auth = credentials(m2);
    ASSERT_FALSE(auth.empty()) << m2;
    EXPECT_EQ(auth_param(auth, "username"), "1002");
    EXPECT_EQ(auth_param(auth, "realm"), "gw");
    EXPECT_EQ(auth_param(auth, "nonce"), "n1");
    // The server's port is part of the uri and so of the digest; a uri without it would give
    // another response.
    EXPECT_EQ(auth_param(auth, "uri"), "sip:2001@" + std::string(alias_->server)) << "the Request-URI";
    EXPECT_EQ(auth_param(auth, "qop"), "auth");
    EXPECT_EQ(auth_param(auth, "nc"), "00000001");
    EXPECT_EQ(auth_param(auth, "cnonce").size(), 8u);
    EXPECT_EQ(auth_param(auth, "response"), response_for(auth, "1002", "two-secret", "MESSAGE"));
    EXPECT_EQ(m2.find("two-secret"), std::string::npos);
    // The same request with the number's next CSeq.
    EXPECT_EQ(::first_line(m2), ::first_line(m1));
    for (const char *h : {"From", "To", "Call-ID", "Content-Type"})
        EXPECT_EQ(header_line(m2, h), header_line(m1, h)) << h;
    EXPECT_GT(cseq_number(m2), cseq_number(m1));
    EXPECT_NE(header_line(m2, "CSeq").find(" MESSAGE"), std::string::npos);
    EXPECT_NE(header_line(m2, "Via"), header_line(m1, "Via")) << "a new branch";
    EXPECT_EQ(body_of(m2), "meet at nine");
    // "meet at nine" is 12 bytes long, the same figure the log line below shows in place of the
    // text.
    EXPECT_EQ(header_line(m2, "Content-Length"), "12");
    // The text is never logged; its length is.
    EXPECT_EQ(log.find("meet at nine"), std::string::npos) << log;
    EXPECT_NE(log.find("MESSAGE challenged: sent again with credentials, 12 bytes"), std::string::npos) << log;

    reply(sip_answer(m2, 200));
    EXPECT_EQ(next("MESSAGE", 3000, 10), "") << "delivered: nothing more";
}

TEST_F(Requests, CredentialsRefusedAreNotSentAgain)
{
    alias_->state = ALIAS_REGISTERED;
    const std::string challenge = "WWW-Authenticate: Digest realm=\"gw\", nonce=\"n2\"\r\n";
    std::string m1 = message("2001\nhello");
    ASSERT_FALSE(m1.empty());
    std::string m2 = challenged(m1, 401, challenge);
    const std::string auth = credentials(m2);
    ASSERT_FALSE(auth.empty()) << m2;
    EXPECT_EQ(auth_param(auth, "username"), "1001");
    // The challenge offers no qop, so the credentials must not carry nc, and response_for() takes
    // the short form.
    EXPECT_EQ(auth_param(auth, "nc"), "<absent>");
    EXPECT_EQ(auth_param(auth, "response"), response_for(auth, "1001", "secret", "MESSAGE"));
    // A second challenge: the credentials were refused; no loop.
    testing::internal::CaptureStderr();
    // The server repeats its challenge with the same nonce, now against a request that carried
    // credentials. That is the difference from the first 401, and answering again could go on for
    // ever.
    reply(sip_answer(m2, 401, challenge));
    EXPECT_EQ(next("MESSAGE", 3000, 10), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("credentials refused"), std::string::npos) << log;
}

TEST_F(Requests, ChallengedNotifyIsSentAgainWithCredentials)
{
    alias_->state = ALIAS_REGISTERED;
    ASSERT_EQ(alias_notify(first_line(), "555 abc"), 0);
    std::string n1 = next("NOTIFY");
    ASSERT_FALSE(n1.empty());
    std::string n2 = challenged(n1, 407, "Proxy-Authenticate: Digest realm=\"gw\", nonce=\"n3\", qop=\"auth-int\"\r\n");
    const std::string auth = credentials(n2);
    ASSERT_FALSE(auth.empty()) << n2;
    EXPECT_EQ(auth_param(auth, "uri"), "sip:555@" + std::string(alias_->server));
    EXPECT_EQ(auth_param(auth, "qop"), "auth-int");
    // auth-int signs the body as sent.
    const std::string ha1 = md5_hex("1001:gw:secret");
    // response_for() knows no body hash, so the digest is worked out here, with MD5 of the body as
    // a third part of HA2.
    const std::string ha2 = md5_hex("NOTIFY:" + auth_param(auth, "uri") + ":" + md5_hex(body_of(n2)));
    EXPECT_EQ(auth_param(auth, "response"),
              md5_hex(ha1 + ":n3:" + auth_param(auth, "nc") + ":" + auth_param(auth, "cnonce") + ":auth-int:" + ha2));
    EXPECT_EQ(::first_line(n2), ::first_line(n1));
    for (const char *h : {"From", "To", "Call-ID", "Event", "Content-Type"})
        EXPECT_EQ(header_line(n2, h), header_line(n1, h)) << h;
    EXPECT_GT(cseq_number(n2), cseq_number(n1));
    EXPECT_EQ(body_of(n2), "Messages-Read: yes\r\nMessage-ID: abc");
    reply(sip_answer(n2, 200));
    EXPECT_EQ(next("NOTIFY", 3000, 10), "");
}

// Peer-to-peer mode sends a MESSAGE to a dotted address straight there:
// that peer is no server of the account, and only the realm of the
// account's own server would be answered.
TEST_F(Requests, StrangersChallengeToAMessageIsNotAnswered)
{
    gi_p2p = 1;
    alias_->state = ALIAS_REGISTERED;
    const std::string elsewhere = "127.0.0.2:" + std::to_string(srv_.port());
    free(alias_->server);
    free(alias_->proxy);
    alias_->server = strdup(elsewhere.c_str());
    alias_->proxy = strdup(elsewhere.c_str());
    const std::string challenge = "Proxy-Authenticate: Digest realm=\"far\", nonce=\"n4\"\r\n";
    std::string m1 = message("127.0.0.1\nhello");
    ASSERT_FALSE(m1.empty()) << "sent to the peer's address";
    reply(sip_answer(m1, 407, challenge));
    EXPECT_EQ(next("MESSAGE", 3000, 10), "") << "a stranger's nonce";

    free(alias_->server_realm);
    // Nothing but the stored realm changes, and the same challenge is now answered: the decision
    // hangs on the realm, not on the address the challenge came from.
    alias_->server_realm = strdup("far");
    std::string m2 = message("127.0.0.1\nhello");
    ASSERT_FALSE(m2.empty());
    std::string m3 = challenged(m2, 407, challenge);
    EXPECT_EQ(auth_param(credentials(m3), "realm"), "far") << m3;
}

// Backup accounts may share a number: the one at whose server the MESSAGE
// went answers, with its own password.
TEST_F(Requests, ChallengeIsAnsweredByTheAccountThatSentTheMessage)
{
    AccountSpec spec;
    // This server never has to answer: the account stays unregistered and exists only to offer the
    // same number 1001 with another password.
    spec.server = spec.proxy = "127.0.0.1:9";
    spec.home_domain = "127.0.0.1";
    spec.forward_number = "";
    alias *other = tree_account(group_, spec);
    NumberSpec number;
    number.digits = number.login = "1001";
    number.password = "other-secret";
    number.display = "";
    number.current = true;
    tree_number(other, number);
    // First in the list, not registered.
    klist_pop_back(&group_->aliases);
    // Moves the new account from the end of the list to its front. A search for the number 1001
    // through the list would now meet it first and sign with "other-secret", which the digest
    // check at the end would show.
    klist_push(&group_->aliases, other);
    alias_->state = ALIAS_REGISTERED;
    std::string m1 = message("2001\nhello");
    ASSERT_FALSE(m1.empty());
    std::string m2 = challenged(m1, 401, "WWW-Authenticate: Digest realm=\"gw\", nonce=\"n5\"\r\n");
    const std::string auth = credentials(m2);
    ASSERT_FALSE(auth.empty()) << m2;
    EXPECT_EQ(auth_param(auth, "response"), response_for(auth, "1001", "secret", "MESSAGE"));
}

} // namespace

// ---------------------------------------------------------------- relayed SMS
// A relayed SMS whose MESSAGE fails for a passing reason is tried again
// later; any other failure gives it up at once. Neither log line shows the
// text.
class SmsRetry : public Requests {
protected:
    void SetUp() override
    {
        Requests::SetUp();
        alias_->state = ALIAS_REGISTERED;
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        // Only one capture of stderr can be active at a time, so a test that did not call log(),
        // or failed before it, must still end its capture here; otherwise the next CaptureStderr
        // would abort the run.
        if (!log_taken_)
            testing::internal::GetCapturedStderr();
        Requests::TearDown();
    }
    std::string log()
    {
        // Reading the log ends the capture, so a test can call this once, after all that it wants
        // to see logged.
        log_taken_ = true;
        return testing::internal::GetCapturedStderr();
    }
    struct Try {
        int64_t at; // fake ms when it first came
        std::string text;
    };
    // The MESSAGE tries the server gets within ms: the first datagram of
    // each CSeq (the stack's repetitions are left out, and those of the
    // requests already seen), with the time.
    std::vector<Try> tries(int64_t ms, int64_t step = 500)
    {
        std::vector<Try> out;
        auto take = [&](const std::string &s) {
            // A CSeq already in seen_ is a repetition, whether it came in this call or an earlier
            // one. The set lives as long as the test, so successive calls return only new tries.
            if (s.rfind("MESSAGE ", 0) != 0 || !seen_.insert(header_line(s, "CSeq")).second)
                return;
            out.push_back({gw_now_ms(), s});
        };
        // Runs through the whole time even when a try has come, so that a second one would be
        // noticed. The caller can answer only afterwards, and a try must be able to stay open that
        // long.
        for (int64_t t = 0; t < ms; t += step) {
            gw_clock_advance(step);
            pass();
            for (std::string s = srv_.recv(0); !s.empty(); s = srv_.recv(0))
                take(s);
        }
        return out;
    }
    std::string message(const char *text)
    {
        std::string m = Requests::message(text);
        // The first request is marked as seen, so that tries() returns only what follows it.
        seen_.insert(header_line(m, "CSeq"));
        return m;
    }
    bool log_taken_ = false;
    std::set<std::string> seen_;
};

TEST_F(SmsRetry, PassingFailureThenDelivered)
{
    std::string m1 = message("2001\nsecret meeting");
    ASSERT_FALSE(m1.empty());
    reply(sip_answer(m1, 408));
    const int64_t answered = gw_now_ms();
    std::vector<Try> t = tries(60000);
    ASSERT_EQ(t.size(), 1u) << "one new try within a minute";
    // The wait counts from the end of the transaction (timer K, 5 s).
    EXPECT_GE(t[0].at - answered, 35000);
    // 5 s of timer K and 30 s of waiting make 35 s; the 5 s above that leave room for the coarse
    // steps.
    EXPECT_LE(t[0].at - answered, 40000);
    const std::string &m2 = t[0].text;
    EXPECT_EQ(::first_line(m2), ::first_line(m1));
    for (const char *h : {"From", "To", "Call-ID", "Content-Type", "Content-Length"})
        EXPECT_EQ(header_line(m2, h), header_line(m1, h)) << h;
    EXPECT_EQ(cseq_number(m2), cseq_number(m1) + 1);
    EXPECT_NE(header_line(m2, "Via"), header_line(m1, "Via")) << "a new transaction";
    EXPECT_EQ(body_of(m2), "secret meeting");
    EXPECT_EQ(credentials(m2), "");
    // The try came 35 to 40 s into a window of 60 s, so it has been open for 20 to 25 s when this
    // answer ends it.
    reply(sip_answer(m2, 200));
    // The later waits of 120 s and 600 s add up to 720 s, so 800 s of silence shows that neither
    // is pending.
    EXPECT_TRUE(tries(800000, 5000).empty()) << "delivered: nothing more";
    EXPECT_EQ(sms_queue_count(&phone_), 0);
    const std::string text = log();
    EXPECT_NE(text.find("SMS to 2001: try 1 failed (408), next try in 30 s"), std::string::npos) << text;
    EXPECT_NE(text.find("SMS to 2001: try 2 of 4"), std::string::npos) << text;
    EXPECT_EQ(text.find("not delivered"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret meeting"), std::string::npos) << text;
}

// Each final status: tried again after 30 s, or given up at once.
TEST_F(SmsRetry, FinalStatusesThatAreTriedAgainAndThatAreNot)
{
    // The class of the status does not decide: 480 is tried again but 486 is not, and 500 is but
    // 501 is not. Each status appears once, so its log line can be found by number afterwards.
    const struct {
        int status;
        bool again;
    } cases[] = {{408, true},  {480, true},  {500, true},  {503, true},  {504, true},
                 {580, true},  {403, false}, {404, false}, {415, false}, {486, false},
                 {488, false}, {501, false}, {302, false}, {600, false}, {603, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        std::string m1 = message("2001\nsms text");
        ASSERT_FALSE(m1.empty());
        reply(sip_answer(m1, c.status));
        std::vector<Try> t = tries(40000);
        ASSERT_EQ(t.size(), c.again ? 1u : 0u);
        EXPECT_EQ(sms_queue_count(&phone_), c.again ? 1 : 0);
        if (c.again) {
            EXPECT_EQ(body_of(t[0].text), "sms text");
            reply(sip_answer(t[0].text, 200));
            // An answered SMS stays in the queue until its transaction has ended; 6 s are enough
            // for the 5 s of timer K.
            tries(6000);
            EXPECT_EQ(sms_queue_count(&phone_), 0);
        }
    }
    const std::string text = log();
    for (const auto &c : cases) {
        const std::string status = std::to_string(c.status);
        EXPECT_EQ(text.find("SMS to 2001 not delivered after 1 tries: " + status + "\n") != std::string::npos, !c.again)
            << status << "\n"
            << text;
        EXPECT_EQ(text.find("try 1 failed (" + status + ")") != std::string::npos, c.again) << status;
    }
    EXPECT_EQ(text.find("sms text"), std::string::npos);
}

// No answer at all: the stack gives up each try (timer F); the next one
// comes after 30 s, 2 min and 10 min more, then the SMS is given up.
TEST_F(SmsRetry, NoAnswerTriesFourTimesThenGivesUp)
{
    std::string m1 = message("2001\nnobody home");
    ASSERT_FALSE(m1.empty());
    const int64_t sent = gw_now_ms();
    std::vector<Try> t = tries(1000000, 1000);
    ASSERT_EQ(t.size(), 3u) << "three more tries";
    // Each try lasts the same (timer F) before its wait.
    const int64_t f = t[0].at - sent - 30000;
    EXPECT_GT(f, 0);
    EXPECT_NEAR(t[1].at - t[0].at - 120000, f, 2000);
    EXPECT_NEAR(t[2].at - t[1].at - 600000, f, 2000);
    for (const Try &x : t)
        EXPECT_EQ(body_of(x.text), "nobody home");
    EXPECT_EQ(sms_queue_count(&phone_), 0);
    const std::string text = log();
    for (const char *line : {"SMS to 2001: try 1 failed (no answer), next try in 30 s",
                             "SMS to 2001: try 2 failed (no answer), next try in 120 s",
                             "SMS to 2001: try 3 failed (no answer), next try in 600 s",
                             "SMS to 2001 not delivered after 4 tries: no answer\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("nobody home"), std::string::npos);
}

// A 17th SMS while 16 wait on a dead server: the oldest is given up.
TEST_F(SmsRetry, AtMostSixteenWait)
{
    for (int i = 0; i < 17; ++i)
        ASSERT_EQ(alias_message(first_line(), ("2001\nsms " + std::to_string(i)).c_str()), 0);
    // The limit holds before a single pass has run: the 17th call itself gives up "sms 0".
    EXPECT_EQ(sms_queue_count(&phone_), 16);
    // The socket sends one datagram per pass: short passes.
    std::vector<Try> t = tries(70000, 50);
    std::vector<std::string> again;
    for (const Try &x : t)
        again.push_back(body_of(x.text));
    // The first tries of all 17 and the second tries of the 16 kept.
    EXPECT_EQ(std::count(again.begin(), again.end(), "sms 0"), 1);
    for (int i = 1; i < 17; ++i)
        EXPECT_EQ(std::count(again.begin(), again.end(), "sms " + std::to_string(i)), 2) << i;
    EXPECT_EQ(sms_queue_count(&phone_), 16);
    const std::string text = log();
    EXPECT_NE(text.find("SMS to 2001 not delivered after 1 tries: too many SMS waiting"), std::string::npos) << text;
    EXPECT_EQ(text.find("sms 0"), std::string::npos);
}

// The challenge of each try is answered; a refused challenge gives up.
TEST_F(SmsRetry, ChallengesOfTriesAreAnsweredARefusedOneGivesUp)
{
    const std::string challenge = "Proxy-Authenticate: Digest realm=\"gw\", nonce=\"n1\"\r\n";
    std::string m1 = message("2001\nhello");
    ASSERT_FALSE(m1.empty());
    std::string m2 = challenged(m1, 407, challenge);
    ASSERT_FALSE(m2.empty());
    // This request was read by next() and not by tries(), so its CSeq has to be marked by hand, or
    // a late repetition would be taken for a new try.
    seen_.insert(header_line(m2, "CSeq"));
    reply(sip_answer(m2, 503));
    std::vector<Try> t = tries(40000);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(credentials(t[0].text), "") << "a try starts without the old credentials";
    // A new nonce makes it visible below that the second try answers its own challenge and not the
    // one from the first try.
    std::string m4 = challenged(t[0].text, 407, "Proxy-Authenticate: Digest realm=\"gw\", nonce=\"n2\"\r\n");
    ASSERT_FALSE(m4.empty());
    seen_.insert(header_line(m4, "CSeq"));
    EXPECT_EQ(auth_param(credentials(m4), "nonce"), "n2");
    // The 503 to a request with credentials led to another try; a 407 to one means they were
    // refused, and the remaining waits of 120 s and 600 s are dropped.
    reply(sip_answer(m4, 407, "Proxy-Authenticate: Digest realm=\"gw\", nonce=\"n2\"\r\n"));
    EXPECT_TRUE(tries(700000, 5000).empty());
    EXPECT_EQ(sms_queue_count(&phone_), 0);
    const std::string text = log();
    // Four MESSAGEs were sent but only two tries are counted: sending again with credentials
    // belongs to the try that was challenged.
    EXPECT_NE(text.find("SMS to 2001 not delivered after 2 tries: 407\n"), std::string::npos) << text;
}
