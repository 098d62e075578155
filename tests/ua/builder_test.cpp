// REGISTER text and the digest answers to challenges.
#include <string.h>
#include <strings.h>

#include <string>

#include "digest.h"
#include "md5.h"
#include "syscfg.h"
#include "ua_fixture.h"

namespace {

class Builder : public UaFixture {};

TEST_F(Builder, RegisterHeaders)
{
    make_account();
    contact_->call_id_number = strdup("424242");
    osip_message_t *m = nullptr;
    alias_->cur_expires = 300;
    ASSERT_EQ(build_register_msg(&m, alias_, nullptr, nullptr, nullptr), 0);
    std::string t = sip_print(m);
    // The printed text is a separate string, so the message can go before the checks.
    osip_message_free(m);
    EXPECT_EQ(t.substr(0, t.find("\r\n")), "REGISTER sip:127.0.0.1:5070 SIP/2.0");
    std::string via = header_line(t, "Via");
    // rfind with position 0 is a prefix test. The rest of the branch differs from build to build,
    // so the next check only asks that something follows the fixed start.
    EXPECT_EQ(via.rfind("SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK", 0), 0u) << via;
    EXPECT_GT(via.size(), strlen("SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK"));
    EXPECT_EQ(header_line(t, "Max-Forwards"), "30");
    EXPECT_EQ(header_line(t, "User-Agent"), "TEV SIP");
    EXPECT_EQ(header_line(t, "To"), "<sip:1001@127.0.0.1>");
    EXPECT_EQ(header_line(t, "From").rfind("<sip:1001@127.0.0.1>;tag=", 0), 0u);
    EXPECT_EQ(header_line(t, "Call-ID"), "424242@127.0.0.1");
    // Building alone advances the counter: this message carries 2 and the next one 3, though
    // neither is sent.
    EXPECT_EQ(header_line(t, "CSeq"), "2 REGISTER");
    EXPECT_EQ(header_line(t, "Contact"), "<sip:1001@127.0.0.1:5062>;expires=300");
    EXPECT_EQ(header_line(t, "Expires"), "300");
    EXPECT_EQ(header_line(t, "Content-Length"), "0");
    EXPECT_EQ(header_line(t, "Route"), "");

    // The next one counts on, keeps the Call-ID and gets a fresh branch.
    ASSERT_EQ(build_register_msg(&m, alias_, nullptr, nullptr, nullptr), 0);
    std::string t2 = sip_print(m);
    osip_message_free(m);
    EXPECT_EQ(header_line(t2, "CSeq"), "3 REGISTER");
    EXPECT_EQ(header_line(t2, "Call-ID"), "424242@127.0.0.1");
    EXPECT_NE(header_line(t2, "Via"), via);
}

TEST_F(Builder, RegisterContactAndExpiresByState)
{
    // Each row sets all four inputs, so nothing carries over from the row before. A cur_expires of
    // 0 is written out only while unregistering, where it asks for the binding to be removed; in
    // the unregistered state it leaves the expiry out. With exp_mode 1 the 600 stands in the
    // Contact alone.
    struct Row {
        int state, cur_expires, exp_mode, star;
        const char *contact, *expires;
    } rows[] = {
        {ALIAS_UNREGISTERED, 300, 0, 0, "<sip:1001@127.0.0.1:5062>;expires=300", "300"},
        {ALIAS_UNREGISTERING, 0, 0, 0, "<sip:1001@127.0.0.1:5062>;expires=0", "0"},
        {ALIAS_UNREGISTERED, 0, 0, 0, "<sip:1001@127.0.0.1:5062>", ""},
        {ALIAS_REGISTERED, 600, 1, 0, "<sip:1001@127.0.0.1:5062>;expires=600", ""},
        {ALIAS_UNREGISTERED, 300, 0, 1, "", ""},
    };
    make_account();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.contact);
        alias_->state = r.state;
        alias_->cur_expires = r.cur_expires;
        gi_exp_mode = r.exp_mode;
        gi_reg_send_star = r.star;
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_register_msg(&m, alias_, nullptr, nullptr, nullptr), 0);
        std::string t = sip_print(m);
        osip_message_free(m);
        EXPECT_EQ(header_line(t, "Contact"), r.contact);
        EXPECT_EQ(header_line(t, "Expires"), r.expires);
    }
}

TEST_F(Builder, RegisterTargetDisplayNameSavedFromAndOutboundProxy)
{
    AccountSetup acct;
    acct.display = "Front Desk";
    make_account(acct);
    alias_->s_outbound_proxy = strdup("127.0.0.9:5080");
    phone_.user_agent = strdup("GW AGENT");
    osip_from_t *saved = nullptr;
    osip_from_init(&saved);
    osip_from_parse(saved, "<sip:1001@127.0.0.1>;tag=777");
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_register_msg(&m, alias_, "<sip:1001@127.0.0.5:5090>", nullptr, saved), 0);
    // Freed before the message is printed, so the builder must not keep a pointer into the
    // caller's From.
    osip_from_free(saved);
    std::string t = sip_print(m);
    osip_message_free(m);
    EXPECT_EQ(t.substr(0, t.find("\r\n")), "REGISTER sip:127.0.0.5 SIP/2.0");
    EXPECT_EQ(header_line(t, "To"), "\"Front Desk\" <sip:1001@127.0.0.5>");
    // A saved From is used whole, tag included, so the display name appears in To but not here.
    EXPECT_EQ(header_line(t, "From"), "<sip:1001@127.0.0.1>;tag=777");
    EXPECT_EQ(header_line(t, "Route"), "<sip:127.0.0.9:5080;lr>");
    EXPECT_EQ(header_line(t, "User-Agent"), "GW AGENT");

    EXPECT_NE(build_register_msg(&m, alias_, "not a uri <", nullptr, nullptr), 0);
    // The field holds a heap string, so the old one is freed and the new one comes from strdup.
    free(alias_->server);
    alias_->server = strdup("");
    EXPECT_NE(build_register_msg(&m, alias_, nullptr, nullptr, nullptr), 0) << "no server";
}

// One challenge and what the answer to it must carry. "<absent>" is the text auth_param gives for
// a missing parameter, so absence is checked with the same comparison as a value.
struct AuthRow {
    const char *challenge;
    const char *qop;      // expected qop parameter, or "<absent>"
    const char *alg;      // expected algorithm parameter, or "<absent>"
    bool proxy;
};

// The cnonce is not known beforehand, so no response can be written into the table. The test reads
// nc and cnonce back from the printed header, computes the response from them with md5_hex and
// compares.
TEST_F(Builder, AuthorizationAnswersRecomputed)
{
    // When several qop values are offered the first one is taken: "auth,auth-int" is answered with
    // auth, "auth-int,auth" with auth-int.
    const AuthRow rows[] = {
        {"Digest realm=\"kam\", nonce=\"abc123\"", "<absent>", "<absent>", false},
        {"Digest realm=\"kam\", nonce=\"abc123\", qop=\"auth,auth-int\", algorithm=MD5", "auth", "MD5", false},
        {"Digest realm=\"kam\", nonce=\"abc123\", qop=\"auth-int,auth\", opaque=\"op\"", "auth-int", "<absent>",
         true},
        {"Digest realm=\"kam\", nonce=\"abc123\", qop=\"auth\", algorithm=MD5-sess", "auth", "MD5-sess", false},
    };
    make_account();
    for (const AuthRow &r : rows) {
        SCOPED_TRACE(r.challenge);
        osip_www_authenticate_t *ch = nullptr;
        osip_www_authenticate_init(&ch);
        ASSERT_EQ(osip_www_authenticate_parse(ch, r.challenge), 0);
        osip_message_t *m = nullptr;
        ASSERT_EQ(build_register_msg(&m, alias_, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(r.proxy ? add_proxy_auth(m, alias_, 0, contact_, ch) : add_www_auth(m, alias_, 0, contact_, ch),
                  0);
        // The challenge goes before the message is printed, so the credentials must hold their own
        // copies of realm, nonce and opaque.
        osip_www_authenticate_free(ch);
        std::string t = sip_print(m);
        osip_message_free(m);
        std::string a = header_line(t, r.proxy ? "Proxy-Authorization" : "Authorization");
        ASSERT_FALSE(a.empty()) << t;
        EXPECT_EQ(a.rfind("Digest ", 0), 0u);
        EXPECT_EQ(auth_param(a, "username"), "1001");
        EXPECT_EQ(auth_param(a, "realm"), "kam");
        EXPECT_EQ(auth_param(a, "uri"), "sip:127.0.0.1:5070");
        EXPECT_EQ(auth_param(a, "qop"), r.qop);
        EXPECT_EQ(auth_param(a, "algorithm"), r.alg);
        EXPECT_EQ(auth_param(a, "opaque"), strstr(r.challenge, "opaque") ? "op" : "<absent>");
        // Searches the whole message, not just the credentials header.
        EXPECT_EQ(t.find("secret"), std::string::npos) << "the password never goes on the wire";

        std::string ha1 = md5_hex("1001:kam:secret");
        const std::string qop = auth_param(a, "qop"), nc = auth_param(a, "nc"), cnonce = auth_param(a, "cnonce");
        // For MD5-sess the first hash enters the second one as its 16 raw bytes, not as 32 hex
        // digits. The length is passed explicitly because a raw byte may be zero.
        if (strcmp(r.alg, "MD5-sess") == 0) {
            unsigned char raw[16];
            std::string s = "1001:kam:secret";
            MD5(s.data(), s.size(), raw);
            ha1 = md5_hex(std::string(reinterpret_cast<char *>(raw), 16) + ":abc123:" + cnonce);
        }
        // With auth-int the hash of the body is appended after the URI; with auth or no qop, HA2
        // covers just the method and the URI.
        std::string ha2 = md5_hex("REGISTER:sip:127.0.0.1:5070" + (qop == "auth-int" ? ":" + md5_hex("") : ""));
        // Without qop the response covers HA1, nonce and HA2. With it, nc, cnonce and qop go in
        // between, in this order.
        std::string want = qop == "<absent>" ? md5_hex(ha1 + ":abc123:" + ha2)
                                             : md5_hex(ha1 + ":abc123:" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
        EXPECT_EQ(auth_param(a, "response"), want);
        // nc and cnonce belong to the qop form and must not be sent without it.
        if (qop == "<absent>") {
            EXPECT_EQ(cnonce, "<absent>");
            EXPECT_EQ(nc, "<absent>");
        } else {
            EXPECT_EQ(cnonce.size(), 8u);
        }
    }
}

TEST_F(Builder, NonceCountRisesPerNonceAndCnonceChanges)
{
    make_account();
    // Answers one challenge for the given nonce and returns the nc and cnonce used. Each call
    // builds a new message but shares alias_ and contact_, so a count that goes on from one call
    // to the next is kept outside the message.
    auto answer = [&](const char *nonce) {
        osip_www_authenticate_t *ch = nullptr;
        osip_www_authenticate_init(&ch);
        std::string c = std::string("Digest realm=\"kam\", qop=\"auth\", nonce=\"") + nonce + "\"";
        osip_www_authenticate_parse(ch, c.c_str());
        osip_message_t *m = nullptr;
        build_register_msg(&m, alias_, nullptr, nullptr, nullptr);
        add_www_auth(m, alias_, 0, contact_, ch);
        osip_www_authenticate_free(ch);
        std::string t = sip_print(m);
        osip_message_free(m);
        std::string a = header_line(t, "Authorization");
        return std::make_pair(auth_param(a, "nc"), auth_param(a, "cnonce"));
    };
    // The order matters: n1 twice counts 1 and 2, then n2 starts again at 1. The nc is written
    // with eight digits.
    auto a1 = answer("n1"), a2 = answer("n1"), a3 = answer("n2");
    EXPECT_EQ(a1.first, "00000001");
    EXPECT_EQ(a2.first, "00000002");
    EXPECT_EQ(a3.first, "00000001");
    EXPECT_NE(a1.second, a2.second);
    EXPECT_EQ(create_auth(nullptr, nullptr, alias_, 0, contact_, nullptr), -1);
}

TEST_F(Builder, SharedHelpers)
{
    // 183 shares the text "Ringing", and 401 has no phrase of its own here.
    struct {
        int code;
        const char *phrase;
    } reasons[] = {{183, "Ringing"}, {401, "Unknown"}, {481, "Call/Transaction Does Not Exist"}, {200, "OK"}};
    for (auto &r : reasons)
        EXPECT_STREQ(get_reason(r.code), r.phrase);

    // Text before the first quote is dropped and the closing quote may be missing, so x"abc gives
    // abc. Text without quotes comes back whole. The result is a heap string even for null input,
    // and the caller frees it.
    struct {
        const char *in, *out;
    } unqs[] = {{"\"abc\"", "abc"}, {"abc", "abc"}, {"x\"abc", "abc"}, {nullptr, ""}, {"\"\"", ""}};
    for (auto &u : unqs) {
        char *s = unq(u.in);
        EXPECT_STREQ(s, u.out);
        free(s);
    }
    EXPECT_STREQ(get_client_ip("10.0.0.1:5062"), "10.0.0.1");
    EXPECT_STREQ(get_client_ip("10.0.0.1"), "10.0.0.1");
    // 0 means the text is an address and -1 that it is not, so the result must not be used as a
    // truth value.
    EXPECT_EQ(is_ipaddr("10.0.0.1"), 0);
    EXPECT_EQ(is_ipaddr("1001"), -1);
    EXPECT_EQ(is_ipaddr(nullptr), -1);
}

TEST_F(Builder, TimezoneKey)
{
    // The GMT prefix may be left out, but another one such as CST gives 0. 24 is still accepted
    // while 30 gives 0 rather than being cut to the limit, and so does a sign without digits.
    struct {
        const char *value;
        int hours;
    } rows[] = {{"GMT+8", 8}, {"-5", -5}, {"GMT+30", 0}, {"CST-8", 0}, {"+24", 24}, {"GMT-", 0}, {nullptr, 0}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(absent)");
        setsyscfg("TZ", r.value);
        EXPECT_EQ(get_timezone(), r.hours);
    }
}

TEST_F(Builder, DestinationOfRequestsAndResponses)
{
    // Without a Route the request URI names the destination. A Route with lr takes over the
    // destination, on port 5060 when it names none, and leaves the request line alone. A Route
    // without lr is strict routing and rewrites the message.
    struct Row {
        const char *msg;
        const char *host;
        int port;
        const char *ruri_after; // request line after strict routing, or null
    } rows[] = {
        {"REGISTER sip:127.0.0.1:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4\r\nCSeq: 1 REGISTER\r\n\r\n", "127.0.0.1",
         5070, nullptr},
        {"OPTIONS sip:u@h.example SIP/2.0\r\nRoute: <sip:127.0.0.2;lr>\r\nCSeq: 1 OPTIONS\r\n\r\n", "127.0.0.2", 5060,
         nullptr},
        {"OPTIONS sip:u@h.example:5099 SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK1\r\nRoute: <sip:127.0.0.3:5071>\r\n"
         "From: <sip:a@b>;tag=1\r\nTo: <sip:u@h.example>\r\nCall-ID: 1@b\r\nCSeq: 1 OPTIONS\r\n\r\n",
         "127.0.0.3", 5071, "OPTIONS sip:127.0.0.3:5071 SIP/2.0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.msg);
        osip_message_t *m = nullptr;
        osip_message_init(&m);
        ASSERT_EQ(osip_message_parse(m, r.msg), 0);
        char *host = nullptr;
        int port = 0;
        // This call may change m itself, so the message is printed after it, not before.
        ASSERT_EQ(sipmsg_get_destination(m, &host, &port), 0);
        EXPECT_STREQ(host, r.host);
        EXPECT_EQ(port, r.port);
        if (r.ruri_after) {
            std::string t = sip_print(m);
            EXPECT_EQ(t.substr(0, t.find("\r\n")), r.ruri_after);
            // The former request URI moves into the Route, so the final target is not lost when
            // the request line is replaced.
            EXPECT_EQ(header_line(t, "Route"), "<sip:u@h.example:5099>");
        }
        osip_message_free(m);
    }
}

} // namespace
