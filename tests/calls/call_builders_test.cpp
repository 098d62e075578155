/*
 * Checks the text of the SIP messages the phone sends: INVITE, 3xx, re-INVITE, REFER, BYE, ACK,
 * CANCEL, NOTIFY and INFO, and the repeats sent after an authentication challenge. The Builders
 * fixture sets up a phone with a group, line, account and number; DialogBuilders puts an answered
 * call on top, its dialog made from a 200 that echoes the fixture's own INVITE. A typical test
 * builds a message, prints it, parses the text back and compares header values. The gi_ flags and
 * gs_dial_digits are globals that steer the builders. CSeq numbers come from running counters, so
 * the order of builds within a test decides the numbers it expects.
 */
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gw_random.h"
#include "sipagent.h"
#include "call.h"
#include "line.h"
#include "agent_support.h"
#include "phone_tree.h"
#include "sip_text.h"
#include "test_support.h"

namespace {

// Prints the message, parses the text back and prints that again: both
// texts must agree; the parsed message is returned (the caller frees it).
osip_message_t *roundtrip(osip_message_t *m, std::string *text)
{
    *text = sip_print(m);
    // EXPECT rather than ASSERT is used here because gtest's ASSERT macros need a function
    // returning void. After a failed parse the function therefore still returns the message, and
    // the caller frees it as usual.
    osip_message_t *back = nullptr;
    EXPECT_EQ(osip_message_init(&back), 0);
    EXPECT_EQ(osip_message_parse(back, text->c_str()), 0) << *text;
    // Unknown header names come back in lower case.
    auto lower = [](std::string t) {
        // tolower is undefined for negative values, which a plain char above 127 may have, hence
        // the cast to unsigned char.
        for (char &ch : t)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        return t;
    };
    // Lowering covers the whole text, so a difference in the case of a value passes here too; the
    // tests compare exact values against the first print.
    EXPECT_EQ(lower(sip_print(back)), lower(*text));
    return back;
}

// The first value of the header in the printed text.
std::string value(const std::string &text, const std::string &name) { return header_line(text, name, "<absent>"); }

// The tree behind the builders: app, phone, group, one line, one registered account and its
// current number. Tests change these records directly to reach a particular case.
struct Builders : ::testing::Test {
    GwRoot root;
    app a{};
    phone ph{};
    group *g = nullptr;
    alias *acct = nullptr;
    contact *num = nullptr;
    line *l = nullptr;

    void SetUp() override
    {
        // The flags are process-wide and several tests set them without setting them back, so they
        // are cleared before a test starts.
        gi_p2p = gi_pmode = gi_remote_pid = gi_ignore_contact = gi_fast_crypt = 0;
        gw_random_seed_for_test(11);
        ASSERT_EQ(tree_phone_init(&a, &ph, &line_phone_ops), 0);
        // This address returns in the expected Via and Contact, and its host in the Call-ID.
        ph.client_addr = strdup("127.0.0.1:5062");
        ph.max_forwards = 30;
        ph.user_agent = strdup("GW AGENT");
        g = tree_group(&ph);
        l = tree_line(g);
        ASSERT_EQ(line_app(l), &a); // the line module's record
        AccountSpec spec;
        spec.server = "10.0.0.1:5070";
        spec.proxy = "10.0.0.1";
        spec.home_domain = "example.com";
        spec.forward_number = "5555";
        // With gi_p2p at 0, build_invite_msg returns -1 unless the group has a registered account.
        spec.state = ALIAS_REGISTERED;
        acct = tree_account(g, spec);
        NumberSpec n;
        n.digits = n.login = "1001";
        n.password = "pw";
        n.current = true;
        num = tree_number(acct, n);
    }
    void TearDown() override { tree_phone_destroy(&a, &ph); }
    // The result belongs to the caller, who releases it with osip_to_free.
    osip_to_t *callee(const char *text)
    {
        osip_to_t *t = nullptr;
        osip_to_init(&t);
        EXPECT_EQ(osip_to_parse(t, text), 0) << text;
        return t;
    }
    // The INVITE text for a callee, parsed back.
    std::string invite(const char *to, int anonymous = 0)
    {
        // The callee is freed right after the build and before the message is printed, so the
        // message must not point into it.
        osip_to_t *t = callee(to);
        osip_message_t *m = nullptr;
        int r = build_invite_msg(&m, &ph, l, t, nullptr, nullptr, anonymous);
        osip_to_free(t);
        // The marker text makes the header checks that follow fail visibly instead of printing a
        // null message.
        if (r != 0)
            return "<failed>";
        std::string text;
        osip_message_free(roundtrip(m, &text));
        osip_message_free(m);
        return text;
    }
};

TEST_F(Builders, InviteHeadersByCase)
{
    // One row is one INVITE. A callee without a port gets 5060 in the Request-URI and in a From
    // that is not anonymous; with 5080 given, both take 5080, and foo=1 is dropped in favour of
    // transport=udp.
    struct Case {
        const char *name;
        const char *to;
        // The first value is passed to the builder as an argument; the other two go into gi_pmode
        // and gi_remote_pid. An anonymous call hides the number in From, but with pmode 1 it keeps
        // 1001 under the name Anonymous.
        int anonymous, pmode, remote_pid;
        // Display goes to the number and rpid to the line; null leaves them unset. A display name
        // also moves user=phone inside the angle brackets of From.
        const char *display, *rpid;
        // The first text is the complete request line. The second stops at the tag, whose value is
        // generated.
        const char *ruri, *from_prefix;
    } cases[] = {
        {"plain", "sip:2000@10.0.0.9", 0, 0, 0, nullptr, nullptr, "INVITE sip:2000@10.0.0.9:5060;transport=udp SIP/2.0",
         "<sip:1001@example.com:5060>;user=phone;tag="},
        {"port", "<sip:2000@10.0.0.9:5080;foo=1>", 0, 0, 0, nullptr, nullptr,
         "INVITE sip:2000@10.0.0.9:5080;transport=udp SIP/2.0", "<sip:1001@example.com:5080>;user=phone;tag="},
        {"display", "sip:2000@10.0.0.9", 0, 0, 0, "Alice", nullptr,
         "INVITE sip:2000@10.0.0.9:5060;transport=udp SIP/2.0",
         "\"Alice\" <sip:1001@example.com:5060;user=phone>;tag="},
        {"anonymous", "sip:2000@10.0.0.9", 1, 0, 0, "Alice", nullptr,
         "INVITE sip:2000@10.0.0.9:5060;transport=udp SIP/2.0", "Anonymous <sip:anonymous@example.com>;tag="},
        {"anonymous pmode 1", "sip:2000@10.0.0.9", 1, 1, 0, nullptr, nullptr,
         "INVITE sip:2000@10.0.0.9:5060;transport=udp SIP/2.0", "Anonymous <sip:1001@example.com>;tag="},
        {"rpid name", "sip:2000@10.0.0.9", 0, 0, 1, nullptr, "Bob",
         "INVITE sip:2000@10.0.0.9:5060;transport=udp SIP/2.0", "\"Bob\" <sip:Bob@example.com:5060>;tag="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gi_pmode = c.pmode;
        gi_remote_pid = c.remote_pid;
        // The number owns a heap string, so the previous row's name is released before the new one
        // is set; free accepts the null of a row without a name.
        free(num->display_name);
        num->display_name = c.display ? strdup(c.display) : nullptr;
        free(l->rpid);
        l->rpid = c.rpid ? strdup(c.rpid) : nullptr;
        std::string s = invite(c.to, c.anonymous);
        EXPECT_EQ(first_line(s), c.ruri) << s;
        // rfind with position 0 can match at the start of the text alone, so a result of 0 means
        // "starts with".
        EXPECT_EQ(value(s, "From").rfind(c.from_prefix, 0), 0u) << value(s, "From");
        // To shows a port when the callee text had one: 5080 stays, while the 5060 filled into the
        // Request-URI is not added here.
        EXPECT_EQ(value(s, "To"), "<sip:2000@10.0.0.9" + std::string(strstr(c.ruri, ":5080") ? ":5080" : "") + ">");
        std::string via = value(s, "Via");
        EXPECT_EQ(via.rfind("SIP/2.0/UDP 127.0.0.1:5062;rport;branch=z9hG4bK", 0), 0u) << via;
        EXPECT_EQ(value(s, "Max-Forwards"), "30");
        EXPECT_EQ(value(s, "User-Agent"), "GW AGENT");
        EXPECT_EQ(value(s, "Contact"), "<sip:1001@127.0.0.1:5062>");
        EXPECT_NE(value(s, "Call-ID").find("@127.0.0.1"), std::string::npos);
        if (c.rpid)
            EXPECT_EQ(value(s, "Remote-Party-ID"),
                      "\"Bob\" <sip:Bob@example.com>;party=calling;screen=no;privacy=off");
        else
            EXPECT_EQ(value(s, "Remote-Party-ID"), "<absent>");
    }
    // The last row leaves Bob on the line. The pointer is set to null after the free so that
    // teardown does not meet a stale one.
    free(l->rpid);
    l->rpid = nullptr;
}

TEST_F(Builders, InviteAllowAndDialogCounter)
{
    // The number's dialog counter, apart from its REGISTER counter.
    std::vector<std::string> seqs;
    // The counter stands at 1 and is raised before use, so three INVITEs carry 2, 3 and 4. The
    // REGISTER counter checked below stays at 1.
    for (int i = 0; i < 3; ++i)
        seqs.push_back(value(invite("sip:2000@10.0.0.9"), "CSeq"));
    EXPECT_EQ(seqs, (std::vector<std::string>{"2 INVITE", "3 INVITE", "4 INVITE"}));
    EXPECT_EQ(num->cseq, 1);
    std::string s = invite("sip:2000@10.0.0.9");
    // The methods may be spread over several Allow headers; joining them in order gives one text
    // to compare, however they are split.
    std::string allow;
    for (const std::string &v : header_values(s, "Allow"))
        allow += (allow.empty() ? "" : ", ") + v;
    EXPECT_EQ(allow, "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE");
}

TEST_F(Builders, InviteCallingNumberFromUiAppliesOnce)
{
    // The digits replace 1001 in both From and Contact. The builder resets the global to null, so
    // the second INVITE is back at 1001.
    gs_dial_digits = strdup("777");
    std::string s = invite("sip:2000@10.0.0.9");
    EXPECT_EQ(value(s, "From").rfind("<sip:777@example.com:5060>;user=phone;tag=", 0), 0u);
    EXPECT_EQ(value(s, "Contact"), "<sip:777@127.0.0.1:5062>");
    EXPECT_EQ(gs_dial_digits, nullptr);
    s = invite("sip:2000@10.0.0.9");
    EXPECT_EQ(value(s, "Contact"), "<sip:1001@127.0.0.1:5062>");
}

TEST_F(Builders, InviteWithoutHostGoesToTheAccountProxy)
{
    // The callee is put together by hand because the host has to stay null. The strings are heap
    // copies, as osip_to_free releases them with the URI.
    osip_to_t *t = nullptr;
    osip_to_init(&t);
    osip_uri_init(&t->url);
    t->url->scheme = strdup("sip");
    t->url->username = strdup("2000");
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_invite_msg(&m, &ph, l, t, nullptr, nullptr, 0), 0);
    char *ruri = nullptr;
    ASSERT_EQ(osip_uri_to_str(m->req_uri, &ruri), 0);
    // The host is the account's proxy. Unlike a callee with a host of its own, it gets no :5060,
    // but transport=udp is still added.
    EXPECT_STREQ(ruri, "sip:2000@10.0.0.1;transport=udp");
    osip_free(ruri);
    osip_message_free(m);
    osip_to_free(t);
}

TEST_F(Builders, InviteReplacesHeaderFromTheCalleeUri)
{
    // The part after the question mark is a header carried in the URI. Its escapes are undone (%40
    // is @, %3B is a semicolon, %3D is =), it becomes a header of the INVITE, and it is taken out
    // of To.
    std::string s = invite("<sip:2000@10.0.0.9?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>");
    EXPECT_EQ(value(s, "Replaces"), "abc@h;to-tag=1;from-tag=2") << s;
    EXPECT_EQ(value(s, "To"), "<sip:2000@10.0.0.9>");
}

TEST_F(Builders, InviteReusesCallIdAndFromAndNeedsAnAccount)
{
    osip_message_t *first = nullptr;
    osip_to_t *t = callee("sip:2000@10.0.0.9");
    ASSERT_EQ(build_invite_msg(&first, &ph, l, t, nullptr, nullptr, 0), 0);
    osip_message_t *again = nullptr;
    // Passing the Call-ID and From of an earlier INVITE keeps both, tag included; null makes new
    // ones. Both messages are freed below, so the builder has to copy what it is given.
    ASSERT_EQ(build_invite_msg(&again, &ph, l, t, first->call_id, first->from, 0), 0);
    std::string a1 = sip_print(first), a2 = sip_print(again);
    EXPECT_EQ(value(a1, "Call-ID"), value(a2, "Call-ID"));
    EXPECT_EQ(value(a1, "From"), value(a2, "From"));
    osip_message_free(first);
    osip_message_free(again);

    acct->state = ALIAS_UNREGISTERED;
    osip_message_t *m = nullptr;
    EXPECT_EQ(build_invite_msg(&m, &ph, l, t, nullptr, nullptr, 0), -1);
    // After -1 the output is still null and the caller has nothing to free.
    EXPECT_EQ(m, nullptr);
    gi_p2p = 1; // peer-to-peer: the group's first account
    EXPECT_EQ(build_invite_msg(&m, &ph, l, t, nullptr, nullptr, 0), 0);
    osip_message_free(m);
    osip_to_free(t);
}

TEST_F(Builders, RedirectCarriesForwardNumberAtTheServer)
{
    // Two Via headers and a Record-Route show that the answer carries the request's path back
    // complete and in the same order.
    osip_message_t *req = sip_parse("INVITE sip:1001@127.0.0.1:5062 SIP/2.0\r\n"
                                    "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKa\r\n"
                                    "Via: SIP/2.0/UDP 10.0.0.8:5060;branch=z9hG4bKb\r\n"
                                    "Record-Route: <sip:10.0.0.2;lr>\r\n"
                                    "From: <sip:2000@10.0.0.9>;tag=77\r\nTo: <sip:1001@example.com>\r\n"
                                    "Call-ID: c1@10.0.0.9\r\nCSeq: 5 INVITE\r\nContent-Length: 0\r\n\r\n");
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_3xx_msg(&m, req, acct, 302), 0);
    std::string s;
    osip_message_free(roundtrip(m, &s));
    EXPECT_EQ(first_line(s), "SIP/2.0 302 Moved Temporarily");
    EXPECT_EQ(value(s, "Contact"), "<sip:5555@10.0.0.1:5070>");
    EXPECT_EQ(header_values(s, "Via"), (std::vector<std::string>{"SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKa",
                                                                 "SIP/2.0/UDP 10.0.0.8:5060;branch=z9hG4bKb"}));
    EXPECT_EQ(value(s, "Record-Route"), "<sip:10.0.0.2;lr>");
    EXPECT_EQ(value(s, "CSeq"), "5 INVITE");
    EXPECT_EQ(value(s, "Call-ID"), "c1@10.0.0.9");
    EXPECT_EQ(value(s, "User-Agent"), "GW AGENT");
    EXPECT_EQ(value(s, "Content-Length"), "0");
    osip_message_free(m);
    osip_message_free(req);
}

// ---------------------------------------------------------------- in a dialog

struct DialogBuilders : Builders {
    // The line refers to this call as well, but the fixture destroys it.
    call *c = nullptr;
    osip_message_t *inv = nullptr;
    osip_message_t *ok = nullptr;
    // A bare record that never went through the stack; it only lends the builders the INVITE and
    // its answer. Both messages stay with the fixture, which frees them itself.
    osip_transaction_t tr{};

    void SetUp() override
    {
        Builders::SetUp();
        c = call_create(l);
        c->call_alias = acct;
        c->call_contact = num;
        // The call is linked to the number by hand, so the number's count of calls is raised by
        // hand too.
        num->i_call++;
        // The re-INVITE and INFO builders are given a line, not a call, and reach the call through
        // this pointer.
        l->current_call = c;
        l->call_alias = acct;
        osip_to_t *t = callee("sip:2000@10.0.0.9");
        // This INVITE takes CSeq 2, which is why the first request of a test in this dialog is
        // expected to carry 3.
        ASSERT_EQ(build_invite_msg(&inv, &ph, l, t, nullptr, nullptr, 0), 0);
        osip_to_free(t);
        // The 200 as it comes back through two proxies.
        std::string text = sip_print(inv);
        // From with its tag, Call-ID, CSeq and Via are generated, so they are taken from the
        // printed INVITE; otherwise the 200 would not belong to it.
        std::string from = value(text, "From"), callid = value(text, "Call-ID"), seq = value(text, "CSeq");
        std::string via = value(text, "Via");
        // The peer's Contact has port 5090, which the To address lacks, so a request line shows
        // whether the dialog's target or the dialled address was used.
        ok = sip_parse("SIP/2.0 200 OK\r\nVia: " + via +
                       "\r\nRecord-Route: <sip:p2.example.com;lr>\r\nRecord-Route: <sip:p1.example.com;lr>\r\n"
                       "From: " +
                       from + "\r\nTo: <sip:2000@10.0.0.9>;tag=peer1\r\nCall-ID: " + callid + "\r\nCSeq: " + seq +
                       "\r\nContact: <sip:2000@10.0.0.9:5090>\r\nContent-Length: 0\r\n\r\n");
        ASSERT_EQ(osip_dialog_init_as_uac(&c->dialog, ok), 0);
        tr.orig_request = inv;
        tr.last_response = ok;
        c->inv_trans = &tr;
    }
    void TearDown() override
    {
        // The line lets go of the call before it is destroyed, and the base teardown comes last
        // because the call was created on a line of that tree.
        l->current_call = nullptr;
        call_destroy(c);
        osip_message_free(inv);
        osip_message_free(ok);
        Builders::TearDown();
    }
    // Takes over the message: it is freed here, and the caller's pointer must not be used again
    // until a builder has filled it anew.
    std::string text(osip_message_t *m)
    {
        std::string s;
        osip_message_free(roundtrip(m, &s));
        osip_message_free(m);
        return s;
    }
};

TEST_F(DialogBuilders, ReinviteCountsInTheDialogWithRouteSetAndSpacedContact)
{
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_reinvite_msg(&m, &ph, l, acct), 0);
    std::string s = text(m);
    EXPECT_EQ(first_line(s), "INVITE sip:2000@10.0.0.9:5090;transport=udp SIP/2.0");
    EXPECT_EQ(value(s, "CSeq"), "3 INVITE"); // the INVITE had 2
    EXPECT_EQ(value(s, "To"), "<sip:2000@10.0.0.9>;tag=peer1");
    // Written "; transport=udp"; the parser keeps the parameter, not the blank.
    EXPECT_EQ(value(s, "Contact"), "<sip:1001@127.0.0.1:5062;transport=udp>");
    // The caller's route set runs back to front.
    EXPECT_EQ(header_values(s, "Route"),
              (std::vector<std::string>{"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"}));
    // The first INVITE does ask for rport in its Via; the re-INVITE does not.
    EXPECT_EQ(value(s, "Via").find(";rport"), std::string::npos);
    ASSERT_EQ(build_reinvite_msg(&m, &ph, l, acct), 0);
    EXPECT_EQ(value(text(m), "CSeq"), "4 INVITE");
    // The number's counter follows the dialog's (2 for the INVITE, then 3 and 4), so both agree on
    // the last number used.
    EXPECT_EQ(num->dialog_cseq, 4);

    l->rpid = strdup("Bob");
    ASSERT_EQ(build_reinvite_msg(&m, &ph, l, acct), 0);
    // Here the text is just the name, with no blank after it, and the address keeps 1001; in a
    // first INVITE it replaces the user as well.
    EXPECT_EQ(value(text(m), "Remote-Party-ID"), "\"Bob\"<sip:1001@example.com>;party=calling;screen=no;privacy=off");

    // The line has no call now, so there is no dialog to renew. Teardown still reaches the call
    // through the fixture's own pointer.
    l->current_call = nullptr;
    EXPECT_EQ(build_reinvite_msg(&m, &ph, l, acct), -1);
}

TEST_F(DialogBuilders, ReferNamesTargetAndReferrer)
{
    osip_uri_t *target = nullptr;
    osip_uri_init(&target);
    ASSERT_EQ(osip_uri_parse(target, "sip:3000@10.0.0.7"), 0);
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_refer_msg(&m, &ph, c, target, "x1@h;to-tag=2", nullptr), 0);
    std::string s = text(m);
    EXPECT_EQ(first_line(s), "REFER sip:2000@10.0.0.9:5090 SIP/2.0");
    EXPECT_EQ(value(s, "CSeq"), "3 REFER");
    // The Replaces text is escaped so that it fits into the URI: @ becomes %40, the semicolon %3B
    // and = %3D.
    EXPECT_EQ(value(s, "Refer-to"), "<sip:3000@10.0.0.7;Replaces=x1%40h%3Bto-tag%3D2>");
    EXPECT_EQ(value(s, "Referred-by"), "<sip:1001@example.com:5060>");
    EXPECT_EQ(value(s, "Contact"), "<sip:1001@127.0.0.1:5062>");
    EXPECT_EQ(header_values(s, "Route").size(), 2u);
    // A host text: the REFER goes to that host.
    ASSERT_EQ(build_refer_msg(&m, &ph, c, target, nullptr, "10.0.0.50"), 0);
    s = text(m);
    // The host text takes the place of the peer's address in the request line and in To, and the
    // user 2000 is dropped.
    EXPECT_EQ(first_line(s), "REFER sip:10.0.0.50 SIP/2.0");
    EXPECT_EQ(value(s, "To"), "<sip:10.0.0.50>");
    osip_uri_free(target);
    call none;
    call_init(&none, l);
    EXPECT_EQ(build_refer_msg(&m, &ph, &none, target, nullptr, nullptr), -1);
    EXPECT_EQ(build_refer_msg(&m, &ph, nullptr, target, nullptr, nullptr), -1);
}

TEST_F(DialogBuilders, ByeGoesToThePeerContactOrWithIgnoreContactToTheProxy)
{
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_bye_msg(&m, &ph, c), 0);
    std::string s = text(m);
    EXPECT_EQ(first_line(s), "BYE sip:2000@10.0.0.9:5090 SIP/2.0");
    EXPECT_EQ(value(s, "CSeq"), "3 BYE");
    EXPECT_EQ(value(s, "Content-Length"), "0");
    EXPECT_EQ(value(s, "Contact"), "<sip:1001@127.0.0.1:5062>");
    EXPECT_EQ(header_values(s, "Route"),
              (std::vector<std::string>{"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"}));
    gi_ignore_contact = 1;
    ASSERT_EQ(build_bye_msg(&m, &ph, c), 0);
    EXPECT_EQ(first_line(text(m)), "BYE sip:2000@10.0.0.1 SIP/2.0");
    osip_dialog_free(c->dialog);
    // Cleared after the free so that destroying the call in teardown does not release the dialog a
    // second time.
    c->dialog = nullptr;
    EXPECT_EQ(build_bye_msg(&m, &ph, c), -1);
    // The pointer still held the address of the previous, freed BYE, so the builder itself must
    // set it to null when it fails.
    EXPECT_EQ(m, nullptr);
}

// A dialog the agent answered and in which it has sent nothing yet.
TEST_F(DialogBuilders, FirstRequestOfAnAnsweredDialogCountsFromTheNumber)
{
    // The fixture's dialog is a caller's that has sent an INVITE. A local CSeq of -1 stands for
    // nothing sent yet, and the type changed below makes it the answering side.
    c->dialog->local_cseq = -1;
    c->dialog->type = CALLEE;
    // The first request takes one more than the number's counter, so 7 gives 8.
    num->dialog_cseq = 7;
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_bye_msg(&m, &ph, c), 0);
    std::string s = text(m);
    EXPECT_EQ(value(s, "CSeq"), "8 BYE");
    EXPECT_EQ(num->dialog_cseq, 8);
    // The callee side keeps the route set in order.
    EXPECT_EQ(header_values(s, "Route"),
              (std::vector<std::string>{"<sip:p2.example.com;lr>", "<sip:p1.example.com;lr>"}));
    // From here the dialog has a count of its own: 8 becomes 9 and the number's counter moves
    // along. A null last argument means a NOTIFY without a sipfrag.
    ASSERT_EQ(build_notify_msg(&m, &ph, c, "refer", "terminated", nullptr), 0);
    EXPECT_EQ(value(text(m), "CSeq"), "9 NOTIFY");
    EXPECT_EQ(num->dialog_cseq, 9);
    // Without a number the peer's CSeq is the base.
    c->dialog->local_cseq = -1;
    // With neither a local count nor a number, the next CSeq is one above the peer's: 40 gives 41.
    c->dialog->remote_cseq = 40;
    c->call_contact = nullptr;
    // Takes back the count added in SetUp, as the call no longer refers to the number.
    num->i_call--;
    ASSERT_EQ(build_bye_msg(&m, &ph, c), 0);
    EXPECT_EQ(value(text(m), "CSeq"), "41 BYE");
}

TEST_F(DialogBuilders, AckRepeatsInviteBranchCseqAndProxyCredentials)
{
    // The INVITE was challenged by a proxy: the call keeps the answer.
    osip_message_t *challenge = sip_parse(
        "SIP/2.0 407 Proxy Authentication Required\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKx\r\n"
        "From: <sip:1001@example.com>;tag=1\r\nTo: <sip:2000@10.0.0.9>;tag=2\r\nCall-ID: q@h\r\nCSeq: 2 INVITE\r\n"
        "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"abc\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n");
    // The header found here is still part of the challenge, so the challenge may be freed only
    // after its last use.
    osip_www_authenticate_t *prx = nullptr;
    osip_message_get_proxy_authenticate(challenge, 0, &prx);
    ASSERT_NE(prx, nullptr);
    // The body shows two things: adding credentials leaves the content headers alone, and the ACK
    // does not take the content over, since its Content-Length is 0.
    osip_message_set_content_type(inv, "application/sdp");
    osip_message_set_body(inv, "v=0\r\n");
    ASSERT_EQ(call_add_proxy_auth(inv, acct, c, num, prx), 0);
    ASSERT_NE(c->proxy_auth, nullptr);
    std::string with_auth = sip_print(inv);
    EXPECT_EQ(value(with_auth, "Content-Type"), "application/sdp");
    // The digest uri is user and host alone, without the :5060 and transport=udp of the request
    // line.
    EXPECT_NE(value(with_auth, "Proxy-Authorization").find("uri=\"sip:2000@10.0.0.9\""), std::string::npos);
    EXPECT_EQ(with_auth.find("pw"), std::string::npos); // never the password itself

    osip_message_t *m = nullptr;
    ASSERT_EQ(build_ack_msg(&m, &ph, c), 0);
    std::string s = text(m);
    EXPECT_EQ(first_line(s), "ACK sip:2000@10.0.0.9:5090 SIP/2.0");
    // An ACK does not count as a new request: it repeats the INVITE's number 2 and changes the
    // method.
    EXPECT_EQ(value(s, "CSeq"), "2 ACK");
    EXPECT_EQ(value(s, "Via"), value(sip_print(inv), "Via"));
    EXPECT_EQ(value(s, "Content-Length"), "0");
    EXPECT_EQ(value(s, "Proxy-Authorization"), value(with_auth, "Proxy-Authorization"));
    EXPECT_EQ(header_values(s, "Route").size(), 2u);
    // After early SDP the recorded CSeq is used once.
    c->ack_cseq = 9;
    ASSERT_EQ(build_ack_msg(&m, &ph, c), 0);
    EXPECT_EQ(value(text(m), "CSeq"), "9 ACK");
    // Zero means that no number is recorded, so the next ACK goes back to the INVITE's CSeq.
    EXPECT_EQ(c->ack_cseq, 0);
    // Without the INVITE's answer: a fresh branch.
    c->inv_trans = nullptr;
    // With no transaction there is no INVITE whose Via could be copied, so the builder makes one
    // from the phone's address and a new branch.
    ASSERT_EQ(build_ack_msg(&m, &ph, c), 0);
    s = text(m);
    EXPECT_NE(value(s, "Via"), value(sip_print(inv), "Via"));
    EXPECT_EQ(value(s, "Via").rfind("SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK", 0), 0u);
    osip_message_free(challenge);
}

TEST_F(DialogBuilders, CancelMatchesTheInvite)
{
    osip_message_set_route(inv, "<sip:out.example.com;lr>");
    // This second Via lies below the phone's own. The CANCEL must carry the top one alone, because
    // the next hop finds the INVITE by it.
    osip_message_append_via(inv, "SIP/2.0/UDP 10.9.9.9;branch=z9hG4bKlower");
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_cancel_msg(&m, &ph, c), 0);
    std::string s = text(m), i = sip_print(inv);
    // INVITE and CANCEL both have six letters, so cutting six characters leaves the Request-URI
    // and version, which must be identical.
    EXPECT_EQ(first_line(s), "CANCEL" + first_line(i).substr(6));
    for (const char *h : {"From", "To", "Call-ID"})
        EXPECT_EQ(value(s, h), value(i, h)) << h;
    EXPECT_EQ(value(s, "CSeq"), "2 CANCEL");
    EXPECT_EQ(header_values(s, "Via"), (std::vector<std::string>{value(i, "Via")}));
    EXPECT_EQ(header_values(s, "Route"), header_values(i, "Route"));
    EXPECT_EQ(value(s, "Content-Length"), "0");
    // Falls back to the kept INVITE; nothing to cancel without a transaction.
    tr.orig_request = nullptr;
    c->inv_msg = inv;
    ASSERT_EQ(build_cancel_msg(&m, &ph, c), 0);
    osip_message_free(m);
    // The transaction is still there but neither place holds an INVITE, so the build fails. This
    // also drops the borrowed pointer, as the fixture frees the INVITE.
    c->inv_msg = nullptr;
    EXPECT_EQ(build_cancel_msg(&m, &ph, c), -1);
    c->inv_trans = nullptr;
    EXPECT_EQ(build_cancel_msg(&m, &ph, c), -1);
    EXPECT_EQ(build_cancel_msg(&m, &ph, nullptr), -1);
}

TEST_F(DialogBuilders, NotifyCarriesEventStateAndSipfrag)
{
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_notify_msg(&m, &ph, c, "refer", "terminated", "SIP/2.0 200 OK"), 0);
    std::string s = text(m);
    EXPECT_EQ(first_line(s), "NOTIFY sip:2000@10.0.0.9:5090 SIP/2.0");
    EXPECT_EQ(value(s, "Event"), "refer");
    EXPECT_EQ(value(s, "Subscription-State"), "terminated");
    EXPECT_EQ(value(s, "Content-Type"), "message/sipfrag");
    // "SIP/2.0 200 OK" is 7 + 1 + 3 + 1 + 2 = 14 characters; the builder sets the length itself
    // and adds no line end.
    EXPECT_EQ(value(s, "Content-Length"), "14");
    EXPECT_EQ(s.substr(s.size() - 14), "SIP/2.0 200 OK");
    EXPECT_EQ(value(s, "CSeq"), "3 NOTIFY");
}

TEST_F(DialogBuilders, InfoForDtmf)
{
    osip_message_t *m = nullptr;
    // A null type selects application/dtmf-relay; another text is used as given.
    ASSERT_EQ(build_info_msg(&m, l, nullptr), 0);
    const char body[] = "Signal=5\r\nDuration=160\r\n";
    osip_message_set_body(m, body);
    // For an INFO the caller supplies body and length: the first line has 10 bytes with its line
    // end and the second 14, together 24.
    osip_message_set_content_length(m, "24");
    std::string s = text(m);
    EXPECT_EQ(first_line(s), "INFO sip:2000@10.0.0.9:5090 SIP/2.0");
    EXPECT_EQ(value(s, "Content-Type"), "application/dtmf-relay");
    EXPECT_EQ(value(s, "CSeq"), "3 INFO");
    EXPECT_EQ(value(s, "Contact"), "<sip:1001@127.0.0.1:5062>");
    EXPECT_EQ(s.substr(s.size() - 24), body);
    ASSERT_EQ(build_info_msg(&m, l, "application/broadsoft"), 0);
    EXPECT_EQ(value(text(m), "Content-Type"), "application/broadsoft");
    osip_dialog_free(c->dialog);
    c->dialog = nullptr;
    EXPECT_EQ(build_info_msg(&m, l, nullptr), -1);
}

TEST_F(DialogBuilders, RemoteTagFromAnAnswer)
{
    // This side is the caller, so the peer's tag is the one in To, not the one in From.
    osip_message_t *answer = sip_parse("SIP/2.0 200 OK\r\nTo: <sip:2000@10.0.0.9>;tag=newtag\r\n"
                                       "From: <sip:1001@example.com>;tag=1\r\nCall-ID: x\r\nCSeq: 2 INVITE\r\n\r\n");
    EXPECT_EQ(sipmsg_dialog_update_tag_as_uac(c->dialog, answer), 0);
    EXPECT_STREQ(c->dialog->remote_tag, "newtag");
    // The tag is held twice, as the dialog's own field and as a parameter of the remote address,
    // and the update has to change both.
    osip_generic_param_t *tag = nullptr;
    ASSERT_EQ(osip_from_get_tag(c->dialog->remote_uri, &tag), 0);
    EXPECT_STREQ(tag->value, "newtag");
    osip_message_free(answer);
    // An answer whose To has no tag still counts as success and leaves the known tag in place.
    answer = sip_parse("SIP/2.0 200 OK\r\nTo: <sip:2000@10.0.0.9>\r\nFrom: <sip:1@h>;tag=1\r\n"
                       "Call-ID: x\r\nCSeq: 2 INVITE\r\n\r\n");
    EXPECT_EQ(sipmsg_dialog_update_tag_as_uac(c->dialog, answer), 0);
    EXPECT_STREQ(c->dialog->remote_tag, "newtag");
    osip_message_free(answer);
}

TEST_F(Builders, RegisteredAccountChoice)
{
    alias *second = tree_account(g, AccountSpec());
    // The ids 3 and 2 match none of the values looked up below, which shows that get_alias_by_id
    // goes by place in the group, counted from 0: 0 is the first account, 1 the second, and 5 is
    // past the end.
    second->i_id = 3;
    acct->i_id = 2;
    EXPECT_EQ(get_registered_alias(g), acct);
    acct->state = ALIAS_UNREGISTERED;
    second->state = ALIAS_REGISTERED;
    EXPECT_EQ(get_registered_alias(g), second);
    second->state = ALIAS_UNREGISTERED;
    EXPECT_EQ(get_registered_alias(g), nullptr);
    // Peer-to-peer needs no registration: with both accounts unregistered, the first one is chosen
    // instead of null.
    gi_p2p = 2;
    EXPECT_EQ(get_registered_alias(g), acct);
    EXPECT_EQ(get_alias_by_id(g, 1), second);
    EXPECT_EQ(get_alias_by_id(g, 0), acct);
    EXPECT_EQ(get_alias_by_id(g, 5), nullptr);
}

} // namespace

namespace {

// The request queued on the last non-INVITE client transaction the phone made.
osip_message_t *last_nict_request(phone *p)
{
    int n = osip_list_size(p->osip->osip_nict_transactions);
    // Covers an empty list and a negative error result alike.
    if (n <= 0)
        return nullptr;
    auto *tr = static_cast<osip_transaction_t *>(osip_list_get(p->osip->osip_nict_transactions, n - 1));
    if (!tr || !tr->transactionff)
        return nullptr;
    // Still queued: the stack's next pass sends it.
    auto *ev = static_cast<osip_event_t *>(osip_list_get(tr->transactionff->queue, 0));
    // The message still belongs to the queued event, so callers may print it but must not free it.
    return ev ? ev->sip : nullptr;
}

// Headers shared by the challenges below. The status line goes before them; CSeq, the challenge
// header and the closing blank line come after, since these differ from case to case.
const char kChallengeHead[] = "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKq\r\n"
                              "From: <sip:1001@example.com>;tag=1\r\nTo: <sip:2000@10.0.0.9>;tag=peer1\r\n"
                              "Call-ID: q@h\r\nContent-Length: 0\r\n";

TEST_F(DialogBuilders, ChallengedByeAndReferAreSentAgainWithCredentials)
{
    osip_message_t *bye = nullptr;
    ASSERT_EQ(build_bye_msg(&bye, &ph, c), 0);
    osip_message_t *unauth = sip_parse(std::string("SIP/2.0 401 Unauthorized\r\n") + kChallengeHead +
                                       "CSeq: 3 BYE\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n\r\n");
    // Any non-null pointer would do here: the test wants to see it cleared once the BYE has been
    // sent again.
    acct->bye_trans = reinterpret_cast<osip_transaction_t *>(&tr);
    ASSERT_EQ(build_bye_msg_with_auth(bye, unauth, acct), 0);
    EXPECT_EQ(acct->bye_trans, nullptr);
    std::string s = sip_print(last_nict_request(&ph));
    EXPECT_EQ(first_line(s), first_line(sip_print(bye)));
    // The repeat is a new request, so it takes the number after the refused 3.
    EXPECT_EQ(value(s, "CSeq"), "4 BYE");
    EXPECT_EQ(value(s, "Route"), "<absent>"); // the old route set is not copied
    EXPECT_NE(value(s, "Authorization").find("uri=\"sip:2000@10.0.0.9\""), std::string::npos) << s;
    EXPECT_EQ(c->auth, nullptr); // the BYE's credentials are kept nowhere

    osip_uri_t *target = nullptr;
    osip_uri_init(&target);
    ASSERT_EQ(osip_uri_parse(target, "sip:3000@10.0.0.7"), 0);
    osip_message_t *refer = nullptr;
    ASSERT_EQ(build_refer_msg(&refer, &ph, c, target, nullptr, nullptr), 0);
    osip_message_t *prx = sip_parse(std::string("SIP/2.0 407 Proxy Authentication Required\r\n") + kChallengeHead +
                                    "CSeq: 3 REFER\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"n2\"\r\n\r\n");
    ASSERT_EQ(build_refer_msg_with_auth(refer, prx, num, c), 0);
    s = sip_print(last_nict_request(&ph));
    EXPECT_EQ(value(s, "Refer-To"), "<sip:3000@10.0.0.7>");
    // The first REFER spells the name Referred-by and the repeat Referred-By, so each text is
    // searched with its own spelling.
    EXPECT_EQ(value(s, "Referred-By"), value(sip_print(refer), "Referred-by"));
    EXPECT_EQ(value(s, "Supported"), "replaces");
    EXPECT_EQ(value(s, "CSeq"), "5 REFER");
    EXPECT_NE(value(s, "Proxy-Authorization").find("nonce=\"n2\""), std::string::npos) << s;
    // A WWW challenge to the REFER leaves its credentials with the call.
    osip_message_t *www = sip_parse(std::string("SIP/2.0 401 Unauthorized\r\n") + kChallengeHead +
                                    "CSeq: 3 REFER\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n3\"\r\n\r\n");
    ASSERT_EQ(build_refer_msg_with_auth(refer, www, num, c), 0);
    ASSERT_NE(c->auth, nullptr);
    // The parser keeps the quotes around the nonce, so they belong to the expected text.
    EXPECT_STREQ(c->auth->nonce, "\"n3\"");
    osip_dialog_free(c->dialog);
    c->dialog = nullptr;
    EXPECT_EQ(build_refer_msg_with_auth(refer, www, num, c), -1);
    // Sending again does not use up the refused request or the challenge: the same REFER served
    // twice above, and the five messages are still the test's to free.
    for (osip_message_t *m : {bye, unauth, refer, prx, www})
        osip_message_free(m);
    osip_uri_free(target);
}

} // namespace

namespace {

// Texts from the UI and users from a peer's address never add headers or
// change the addresses of the INVITE.
TEST_F(Builders, InviteKeepsOutsideTextsInTheirPlace)
{
    // Without this flag the line's text would not be considered at all and the checks on it would
    // prove nothing.
    gi_remote_pid = 1;
    // The quote would end the name and the line break would start a new header. Such a text is
    // dropped whole: there is no Remote-Party-ID, and From keeps the number 1001.
    l->rpid = strdup("Bob\"\r\nX-Evil: 1");
    // The @ would put another host into From and Contact. The digits are not used, yet the global
    // is still cleared, as with a usable number.
    gs_dial_digits = strdup("1@evil.example");
    std::string s = invite("<sip:20%0D%0AX-Evil:%202@10.0.0.9>");
    EXPECT_EQ(s.find("\r\nX-Evil"), std::string::npos) << s;
    EXPECT_EQ(value(s, "Remote-Party-ID"), "<absent>");
    EXPECT_EQ(value(s, "Contact"), "<sip:1001@127.0.0.1:5062>");
    EXPECT_EQ(value(s, "From").rfind("<sip:1001@example.com:5060>;user=phone;tag=", 0), 0u) << s;
    // %0D%0A stays escaped and so cannot end the line. The colon in the callee's user part
    // separates a password, so "%202" is taken as that and left out of the request line.
    EXPECT_EQ(first_line(s), "INVITE sip:20%0D%0AX-Evil@10.0.0.9:5060;transport=udp SIP/2.0");
    EXPECT_EQ(gs_dial_digits, nullptr);
    free(l->rpid);
    l->rpid = nullptr;
}

} // namespace
