// The account's other requests: OPTIONS link test, message-summary
// subscription with its retries, and the UI's MESSAGE and NOTIFY.
#include <string.h>

#include <string>
#include <vector>

#include "gw_clock.h"
#include "ua_fixture.h"

namespace {

std::string answer(const std::string &req, int status, const std::string &extra = "")
{
    return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + header_line(req, "Via") +
           "\r\nFrom: " + header_line(req, "From") + "\r\nTo: " + header_line(req, "To") +
           (header_line(req, "To").find("tag=") == std::string::npos ? ";tag=srv7" : "") +
           "\r\nCall-ID: " + header_line(req, "Call-ID") + "\r\nCSeq: " + header_line(req, "CSeq") + "\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

std::string body_of(const std::string &t)
{
    size_t p = t.find("\r\n\r\n");
    return p == std::string::npos ? "" : t.substr(p + 4);
}

class Requests : public UaFixture {
protected:
    void SetUp() override
    {
        UaFixture::SetUp();
        AccountSetup acct;
        acct.server = "127.0.0.1:" + std::to_string(srv_.port());
        make_account(acct);
        port_ = open_phone_socket();
    }
    // Runs passes until the server has a datagram of this method (bounded).
    std::string next(const std::string &method, int64_t ms = 200, int64_t step = 1)
    {
        for (int64_t t = 0; t < ms; t += step) {
            gw_clock_advance(step);
            pass();
            for (std::string s = srv_.recv(0); !s.empty(); s = srv_.recv(0))
                if (s.rfind(method + " ", 0) == 0)
                    return s;
        }
        pass();
        for (std::string s = srv_.recv(20); !s.empty(); s = srv_.recv(0))
            if (s.rfind(method + " ", 0) == 0)
                return s;
        return "";
    }
    void reply(const std::string &text)
    {
        srv_.send(text, port_);
        for (int i = 0; i < 5; ++i) {
            gw_clock_advance(1);
            pass();
        }
    }
    void register_now()
    {
        group_register(group_, &app_.timers);
        std::string r = next("REGISTER");
        ASSERT_FALSE(r.empty());
        reply(answer(r, 200));
        ASSERT_EQ(alias_->state, ALIAS_REGISTERED);
    }
    line *first_line() { return static_cast<line *>(klist_first(&group_->lines)); }
    UdpPeer srv_;
    int port_ = 0;
};

TEST_F(Requests, OptionsLinkTestWhileRegistered)
{
    gi_reg_mode = 1;
    group_register(group_, &app_.timers);
    std::string r = next("REGISTER");
    reply(answer(r, 200, "Expires: 3600\r\n"));
    EXPECT_EQ(next("OPTIONS", 900, 100), "") << "not before 1 s";
    std::string o = next("OPTIONS", 300, 100);
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(o.substr(0, o.find("\r\n")), "OPTIONS sip:1001@" + std::string(alias_->server) + " SIP/2.0");
    EXPECT_EQ(header_line(o, "To"), "<sip:1001@127.0.0.1>");
    EXPECT_NE(header_line(o, "From").find(";tag="), std::string::npos);
    reply(answer(o, 200));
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
    reply(answer(s1, 200, "Expires: 60\r\n"));
    EXPECT_EQ(alias_->sub_expires, 60);
    EXPECT_STREQ(alias_->sub_to_tag, "srv7");
    std::string s2 = next("SUBSCRIBE", 31000, 500);
    ASSERT_FALSE(s2.empty()) << "refreshed after half the expiry";
    EXPECT_EQ(header_line(s2, "To"), "<sip:1001@127.0.0.1>;tag=srv7");
    EXPECT_EQ(header_line(s2, "From"), from);

    // A challenge is answered at once with credentials for the To address.
    reply(answer(s2, 401, "WWW-Authenticate: Digest realm=\"gw\", nonce=\"q\"\r\n"));
    std::string s3;
    for (int i = 0; i < 3 && header_line(s3, "Authorization").empty(); ++i)
        s3 = next("SUBSCRIBE"); // the stack may still repeat the first one
    ASSERT_FALSE(s3.empty());
    EXPECT_NE(header_line(s3, "Authorization").find("uri=\"sip:1001@127.0.0.1\""), std::string::npos) << s3;
}

TEST_F(Requests, SubscriptionRetriesBackOffToHourly)
{
    phone_.mwi = 1;
    alias_->state = ALIAS_REGISTERED;
    for (int n = 1; n <= 31; ++n) {
        SCOPED_TRACE(n);
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_subscribe_msg(&m, alias_, "message-summary"), 0);
        osip_transaction_t *tr = sipmsg_send_request(alias_, m);
        ASSERT_NE(tr, nullptr);
        alias_->sub_trans = tr;
        osip_nict_execute(phone_.osip); // sent; no answer ever comes
        kill_transaction(NICT, tr);
        EXPECT_EQ(alias_->sub_trans, nullptr);
        EXPECT_EQ(ktimer_get_timeout(&app_.timers), n < 30 ? n * 10000 : 3600000);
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
    tr->last_response = ans;
    kill_transaction(NICT, tr);
    EXPECT_EQ(alias_->sub_failures, 0);
    EXPECT_EQ(ktimer_get_timeout(&app_.timers), -1);
}

// A server that answers every request with "0 seconds" gets one request per
// retry interval, not one per round trip.
TEST_F(Requests, ZeroSecondAnswersGiveOneLaterRequestNotABurst)
{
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
        while (gw_now_ms() - start < 25000) {
            gw_clock_advance(10);
            pass();
            for (std::string s = srv_.recv(0); !s.empty(); s = srv_.recv(0)) {
                if (s.rfind(std::string(row.method) + " ", 0) != 0)
                    continue;
                ++n;
                at.push_back(gw_now_ms() - start);
                if (strcmp(row.method, "SUBSCRIBE") == 0) {
                    EXPECT_EQ(header_line(s, "Expires"), "3600") << "never an unsubscription";
                }
                srv_.send(answer(s, row.status, row.extra), port_);
            }
            ASSERT_LE(n, 10) << "a burst";
        }
        EXPECT_EQ(n, row.want);
        for (size_t i = 1; i < at.size(); ++i)
            EXPECT_GE(at[i] - at[i - 1], 10000) << "request " << i;
        phone_.mwi = 0;
    }
}

TEST_F(Requests, UiMessageAndNotify)
{
    gi_mul_num = 1;
    contact *second = contact_create(alias_);
    second->dial_digits = strdup("1002");
    second->login = strdup("1002");
    second->password = strdup("x");
    second->display_name = strdup("Two");
    second->id = 1;
    klist_push_back(&alias_->contacts, second);

    EXPECT_EQ(alias_message(first_line(), "no separator"), -1);
    EXPECT_EQ(alias_message(first_line(), "12 34\nhello"), -1) << "a blank in the target";
    EXPECT_EQ(alias_message(first_line(), "12\r\nhello"), -1) << "a CR in the target";
    ASSERT_EQ(alias_message(first_line(), "#21234\nhello"), 0);
    std::string m = next("MESSAGE");
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.substr(0, m.find("\r\n")), "MESSAGE sip:1234@" + std::string(alias_->server) + " SIP/2.0");
    EXPECT_EQ(header_line(m, "To"), "<sip:1234@127.0.0.1>");
    EXPECT_EQ(header_line(m, "From").rfind("\"Two\" <sip:1002@127.0.0.1>;tag=", 0), 0u);
    EXPECT_EQ(header_line(m, "Content-Type"), "text/plain");
    EXPECT_EQ(body_of(m), "hello");

    gi_mul_num = 0;
    EXPECT_EQ(alias_notify(first_line(), "555 abc"), -1) << "no registered account";
    alias_->state = ALIAS_REGISTERED;
    EXPECT_EQ(alias_notify(first_line(), "555"), -1);
    ASSERT_EQ(alias_notify(first_line(), "555 abc"), 0);
    std::string n = next("NOTIFY");
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.substr(0, n.find("\r\n")), "NOTIFY sip:555@" + std::string(alias_->server) + " SIP/2.0");
    EXPECT_EQ(header_line(n, "To"), "<sip:1001@127.0.0.1>");
    EXPECT_EQ(header_line(n, "Event"), "message-status");
    EXPECT_EQ(header_line(n, "Content-Type"), "application/simple-message-status");
    EXPECT_EQ(body_of(n), "Messages-Read: yes\r\nMessage-ID: abc");

    // A long text is cut to 1023 characters.
    ASSERT_EQ(alias_message(first_line(), ("42\n" + std::string(2000, 'x')).c_str()), 0);
    std::string big = next("MESSAGE");
    EXPECT_EQ(header_line(big, "Content-Length"), "1023");
    EXPECT_EQ(body_of(big).size(), 1023u);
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
    osip_free(text);
    EXPECT_EQ(t.substr(0, t.find("\r\n")), "SIP/2.0 481 Call/Transaction Does Not Exist");
    EXPECT_EQ(count_lines(t, "Via: "), 2);
    EXPECT_EQ(header_line(t, "Via"), "SIP/2.0/UDP 1.1.1.1;branch=z9hG4bKa");
    EXPECT_EQ(header_line(t, "Record-Route"), "<sip:3.3.3.3;lr>");
    EXPECT_EQ(header_line(t, "Route"), "<sip:127.0.0.9;lr>");
    EXPECT_EQ(header_line(t, "CSeq"), "9 BYE");
    EXPECT_EQ(header_line(t, "Content-Length"), "0");
    osip_message_free(resp);
    osip_message_free(req);
}

} // namespace
