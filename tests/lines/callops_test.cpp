// The phone call operations against a SIP peer on loopback and mgsim as the
// media gateway: what goes on the wire, what the call record, the account's
// slots and the gateway sessions become.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "call_fixture.h"
#include "stack_events.h"

namespace {

// Counts the non-null slots of the line's gateway session table. A leaked or too early closed
// session thus shows as a number: 1 after an INVITE, 2 during a transfer, 0 after a BYE or CANCEL.
int open_sessions(line *l)
{
    int n = 0;
    for (mg_session *s : l->mgcli->sessions)
        n += s != nullptr;
    return n;
}

bool has(const std::vector<std::string> &v, const std::string &w)
{
    for (const auto &s : v)
        if (s == w)
            return true;
    return false;
}

std::string via_branch(const std::string &text)
{
    // The value starts 7 characters after the found position, the length of "branch=", and runs to
    // the next ';' or CR. "branch=z9hG4bKab;rport" gives "z9hG4bKab". When neither follows, the
    // count is still larger than the rest of the text and substr stops at its end.
    std::string via = header_line(text, "Via");
    size_t b = via.find("branch=");
    return b == std::string::npos ? "" : via.substr(b + 7, via.find_first_of(";\r", b + 7) - b - 7);
}

class CallOps : public CallFixture {
protected:
    // An INVITE from the peer to the line's number, with the body as SDP
    // when there is one: its server transaction once the INVITE has run
    // (nothing else takes it when its callback is unset), or null.
    osip_transaction_t *incoming_invite(const std::string &call_id, const std::string &sdp = "")
    {
        const std::string port = std::to_string(peer_.port());
        // The branch is built from the Call-ID, so every call_id a test passes makes a server
        // transaction of its own. The To header has no tag, which marks the request as the start
        // of a dialog. With an empty sdp the Content-Type line is left out and Content-Length is
        // 0.
        peer_send("INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK" +
                  call_id + "\r\nFrom: <sip:2000@127.0.0.1>;tag=peer\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: " +
                  call_id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:2000@127.0.0.1:" + port + ">\r\n" +
                  (sdp.empty() ? "" : "Content-Type: application/sdp\r\n") +
                  "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
        osip_transaction_t *ist = nullptr;
        run_until([&] {
            // Only index 0 is looked at, so an earlier server transaction must be gone from the
            // list before the next INVITE is sent, or the caller gets the old one.
            ist = static_cast<osip_transaction_t *>(osip_list_get(phone_.osip->osip_ist_transactions, 0));
            // The wait goes on until the transaction holds its request, because the callers build
            // their answers and their dialog from orig_request.
            return ist && ist->orig_request;
        });
        // Checked again because run_until can also end on time-out, with ist pointing at a
        // transaction that has no request yet.
        return ist && ist->orig_request ? ist : nullptr;
    }
};

TEST_F(CallOps, InvitePlacesTheCallAtTheProxy)
{
    start();
    // A writable array and not a literal, since phone_invite edits its target in place, as the "#"
    // and "_" tests below show.
    char target[] = "2000";
    ASSERT_EQ(phone_invite(&phone_, line_, target), 0);
    call *c = cur();
    ASSERT_NE(c, nullptr);
    // The call and the account point at one and the same client transaction, so a reply can be led
    // back to the call from either side.
    EXPECT_EQ(c->inv_trans, alias_->inv_trans);
    EXPECT_NE(c->inv_trans, nullptr);
    EXPECT_EQ(c->call_contact, contact_);
    EXPECT_EQ(contact_->i_call, 1);
    EXPECT_EQ(line_->call_alias, alias_);
    EXPECT_NE(c->local_sdp, nullptr);
    EXPECT_EQ(open_sessions(line_), 1);

    // Running the loop until the peer has the datagram comes first; the checks on the wire text
    // and on inv_msg below rely on the INVITE having gone out.
    std::string inv = next_sip();
    const std::string at = "sip:2000@127.0.0.1:" + std::to_string(peer_.port());
    // rfind with position 0 compares the start of the line only, so a result of 0 means that the
    // request line begins with the number at the proxy's address and port.
    EXPECT_EQ(first_line(inv).rfind("INVITE " + at, 0), 0u) << inv;
    EXPECT_EQ(header_line(inv, "Content-Type"), "application/sdp");
    EXPECT_NE(body_of(inv).find("m=audio "), std::string::npos);
    EXPECT_EQ(std::to_string(body_of(inv).size()), header_line(inv, "Content-Length"));
    // The call borrows the transaction's request, the same pointer and no copy, so inv_msg is good
    // only as long as the transaction keeps that message.
    EXPECT_EQ(c->inv_msg, c->inv_trans->orig_request);
    EXPECT_TRUE(has(ui_words(), "T_OB_DTMF 0"));
}

TEST_F(CallOps, InviteChoosesTheAccount)
{
    start();
    // A second account with i_id 3 ("#2" picks index 1, i_id index + 2).
    AccountSpec acct;
    // The second account shares the server and proxy of the first, so its INVITE reaches the same
    // peer and the From number is what tells the two apart.
    acct.server = alias_->server;
    acct.proxy = alias_->proxy;
    acct.home_domain = "127.0.0.1";
    alias *second = tree_account(group_, acct);
    second->i_id = 3;
    NumberSpec n;
    n.digits = n.login = "1003";
    n.password = "x";
    n.display = "";
    tree_number(second, n);

    // With this switch at 1 the target "#23000" is read as account digit 2 followed by the number
    // 3000.
    Keep<int> svr(gi_mul_svr, 1);
    char unregistered[] = "#23000";
    // An account that was chosen but is not registered gives -2, while a malformed target gives
    // -1. In both cases the line is left without a call, and here no gateway session stays open.
    EXPECT_EQ(phone_invite(&phone_, line_, unregistered), -2);
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(open_sessions(line_), 0);

    // A "#" without the account's digit is refused and read no further.
    char bare[] = "#";
    EXPECT_EQ(phone_invite(&phone_, line_, bare), -1);
    EXPECT_EQ(cur(), nullptr);

    second->state = ALIAS_REGISTERED;
    char chosen[] = "#23000";
    ASSERT_EQ(phone_invite(&phone_, line_, chosen), 0);
    // The prefix is removed from the caller's own buffer, so anything that reads the target after
    // the call sees the plain number.
    EXPECT_STREQ(chosen, "3000");
    EXPECT_EQ(cur()->call_alias, second);
    EXPECT_EQ(second->inv_trans, cur()->inv_trans);
    std::string inv = next_sip();
    EXPECT_NE(header_line(inv, "From").find("sip:1003@"), std::string::npos) << inv;
    EXPECT_NE(first_line(inv).find("sip:3000@"), std::string::npos);
}

TEST_F(CallOps, AnonymousInvite)
{
    start();
    char target[] = "_2000";
    ASSERT_EQ(phone_invite(&phone_, line_, target), 0);
    // The '_' is overwritten with a blank, so the buffer keeps its length. The request line
    // checked below has the number without that blank.
    EXPECT_STREQ(target, " 2000");
    std::string inv = next_sip();
    EXPECT_NE(header_line(inv, "From").find("Anonymous <sip:anonymous@127.0.0.1>"), std::string::npos) << inv;
    EXPECT_NE(first_line(inv).find("sip:2000@"), std::string::npos) << inv;
}

TEST_F(CallOps, InviteWithoutRegisteredAccountMakesNoCall)
{
    start();
    alias_->state = ALIAS_UNREGISTERED;
    char target[] = "2000";
    EXPECT_EQ(phone_invite(&phone_, line_, target), -2);
    EXPECT_EQ(cur(), nullptr);
    // The contact's call count must not move for a call that was never made, or it would stay
    // above zero with nothing left to lower it.
    EXPECT_EQ(contact_->i_call, 0);
    EXPECT_EQ(peer_.recv(50), "");
}

TEST_F(CallOps, InviteWhoseChannelFailsClosesItsSession)
{
    start();
    // Only the channel is refused, so the INVITE fails halfway, after the session was opened.
    // phone_invite then has to undo what it did: close the session, drop the call, and leave the
    // contact's count and the account's slot as they were.
    sim_.fault(MG_OP_OPEN_CHANNEL, mgsim::Fault::Refuse, "no channel");
    char target[] = "2000";
    EXPECT_EQ(phone_invite(&phone_, line_, target), -1);
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(open_sessions(line_), 0);
    EXPECT_EQ(contact_->i_call, 0);
    EXPECT_EQ(alias_->inv_trans, nullptr);
    EXPECT_EQ(peer_.recv(50), "");
}

TEST_F(CallOps, ByeEndsTheCallAndKeepsTheAccountSlot)
{
    start();
    call *c = connected_call();
    ASSERT_EQ(open_sessions(line_), 1);
    ASSERT_EQ(phone_bye(&phone_, c), 0);
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(open_sessions(line_), 0);
    // The line lets go of the call and its session at once, but the BYE transaction stays
    // reachable through the account after the call has left the line.
    EXPECT_NE(alias_->bye_trans, nullptr);
    EXPECT_EQ(contact_->i_call, 0);
    std::string bye = next_sip();
    // The request goes to the Contact the peer gave in the dialog. The remote tag stands in To and
    // the local one in From because the phone is the sender.
    EXPECT_EQ(first_line(bye), "BYE sip:2000@127.0.0.1:" + std::to_string(peer_.port()) + " SIP/2.0");
    EXPECT_NE(header_line(bye, "To").find("tag=remote1"), std::string::npos);
    EXPECT_NE(header_line(bye, "From").find("tag=local1"), std::string::npos);

    // A call that cannot say BYE (no dialog) stays.
    call *lone = call_create(line_);
    line_->current_call = lone;
    // A failed BYE must leave current_call alone; clearing it would lose the only pointer the line
    // has to the call.
    EXPECT_EQ(phone_bye(&phone_, lone), -1);
    EXPECT_EQ(cur(), lone);
}

TEST_F(CallOps, ByeOfAHeldCallTakesItOutOfThePendingList)
{
    start();
    call *c = connected_call();
    // The call is put on hold by hand, clearing current_call before the push, so that it has one
    // place on the line and not two. phone_bye must find it in the pending list as well.
    line_->current_call = nullptr;
    c->pending_kind = CALL_PENDING_HELD;
    klist_push_back(&line_->pending_calls, c);
    ASSERT_EQ(phone_bye(&phone_, c), 0);
    EXPECT_EQ(line_->pending_calls.count, 0);
    EXPECT_EQ(first_line(next_sip()).rfind("BYE ", 0), 0u);
}

TEST_F(CallOps, CancelMirrorsTheInvite)
{
    start();
    char target[] = "2000";
    ASSERT_EQ(phone_invite(&phone_, line_, target), 0);
    std::string inv = next_sip();
    ASSERT_EQ(phone_cancel(&phone_, cur()), 0);
    EXPECT_EQ(cur(), nullptr);
    EXPECT_EQ(open_sessions(line_), 0);
    std::string cancel = next_sip();
    // substr(7) drops "INVITE " from the first line, leaving the URI and version, which the CANCEL
    // must repeat unchanged.
    EXPECT_EQ(first_line(cancel), "CANCEL " + first_line(inv).substr(7)) << cancel;
    EXPECT_EQ(header_line(cancel, "Call-ID"), header_line(inv, "Call-ID"));
    EXPECT_EQ(header_line(cancel, "From"), header_line(inv, "From"));
    // The peer matches a CANCEL to its INVITE by the Via branch; with a new branch it would find
    // no transaction to cancel.
    EXPECT_EQ(via_branch(cancel), via_branch(inv));
    std::string cseq = header_line(inv, "CSeq");
    // The sequence number stays and only the method changes: "1 INVITE" becomes "1 CANCEL".
    EXPECT_EQ(header_line(cancel, "CSeq"), cseq.substr(0, cseq.find(' ')) + " CANCEL");
}

TEST_F(CallOps, AckIsSentAndKeptForRepeats)
{
    start();
    call *c = connected_call();
    // The count is taken before the ACK and compared as a difference, so entries already in the
    // list do not matter.
    const int kept = phone_.rerecv_list.count;
    ASSERT_EQ(phone_ack(&phone_, c), 0);
    EXPECT_EQ(phone_.rerecv_list.count, kept + 1);
    std::string ack = next_sip();
    EXPECT_EQ(first_line(ack).rfind("ACK sip:2000@", 0), 0u) << ack;
    EXPECT_EQ(header_line(ack, "CSeq"), "2 ACK");
    EXPECT_EQ(header_line(ack, "Content-Length"), "0");

    // No dialog, no ACK.
    call lone;
    // This call lives on the stack, so call_init and call_destroy frame its use, and it is not
    // made the line's current call.
    call_init(&lone, line_);
    EXPECT_EQ(phone_ack(&phone_, &lone), -1);
    call_destroy(&lone);
}

TEST_F(CallOps, ReinviteHoldResumeAndT38)
{
    start();
    call *c = connected_call();
    ASSERT_EQ(phone_reinvite(&phone_, line_, REINVITE_HOLD), 0);
    EXPECT_EQ(c->hold_sdp_flag, 1);
    // The re-INVITE has its own slot in the call, reinv_trans, while the account uses inv_trans
    // for it as it does for a first INVITE.
    EXPECT_EQ(c->reinv_trans, alias_->inv_trans);
    std::string hold = next_sip();
    EXPECT_EQ(first_line(hold).rfind("INVITE sip:2000@", 0), 0u) << hold;
    EXPECT_NE(header_line(hold, "To").find("tag=remote1"), std::string::npos);
    // Hold is told to the peer in two ways, by the null connection address and by sendonly, and
    // the gateway is told separately with mode=0.
    EXPECT_NE(body_of(hold).find("c=IN IP4 0.0.0.0"), std::string::npos) << hold;
    EXPECT_NE(body_of(hold).find("a=sendonly"), std::string::npos);
    EXPECT_FALSE(mg_records("mode=0").empty());

    ASSERT_EQ(phone_reinvite(&phone_, line_, REINVITE_RESUME), 0);
    EXPECT_EQ(c->hold_sdp_flag, 0);
    std::string resume = next_sip();
    EXPECT_EQ(body_of(resume).find("0.0.0.0"), std::string::npos) << resume;
    EXPECT_NE(body_of(resume).find("m=audio"), std::string::npos);
    const int hold_cseq = atoi(header_line(hold, "CSeq").c_str());
    // Requests in one dialog take rising numbers. atoi reads the digits and stops at the blank, so
    // if the hold had "3 INVITE", the resume must have 4.
    EXPECT_EQ(atoi(header_line(resume, "CSeq").c_str()), hold_cseq + 1);

    ASSERT_EQ(phone_reinvite(&phone_, line_, REINVITE_T38), 0);
    EXPECT_EQ(c->t38_flag, 1);
    std::string t38 = next_sip();
    EXPECT_NE(body_of(t38).find("m=image "), std::string::npos) << t38;
    EXPECT_NE(body_of(t38).find("udptl t38"), std::string::npos);

    // Without a dialog there is no re-INVITE.
    osip_dialog_free(c->dialog);
    // The pointer is cleared right after the free, as the call still exists and would otherwise
    // lead phone_reinvite to a freed dialog.
    c->dialog = nullptr;
    EXPECT_EQ(phone_reinvite(&phone_, line_, REINVITE_HOLD), -1);
}

TEST_F(CallOps, ReferCarriesTheTarget)
{
    start();
    call *c = connected_call();
    // A bare number is completed with the address and port of the account's proxy, while a full
    // URI, as in the next call, keeps its own host.
    ASSERT_EQ(phone_refer(&phone_, c, "3000", nullptr, nullptr), 0);
    std::string refer = next_sip();
    EXPECT_EQ(first_line(refer).rfind("REFER sip:2000@", 0), 0u) << refer;
    EXPECT_EQ(header_line(refer, "Refer-to"), "<sip:3000@127.0.0.1:" + std::to_string(peer_.port()) + ">");

    // The Replaces value is handed over already escaped, %3B for ';' and %3D for '=', and must
    // reach the wire in that form, since it sits inside the URI of the Refer-to header.
    ASSERT_EQ(phone_refer(&phone_, c, "sip:3001@192.0.2.9", "id%3Bto-tag%3Da", nullptr), 0);
    refer = next_sip();
    EXPECT_NE(header_line(refer, "Refer-to").find("sip:3001@192.0.2.9"), std::string::npos) << refer;
    EXPECT_NE(header_line(refer, "Refer-to").find("Replaces=id%3Bto-tag%3Da"), std::string::npos) << refer;

    Keep<int> num(gi_mul_num, 1);
    EXPECT_EQ(phone_refer(&phone_, c, "#", nullptr, nullptr), -1);
    // With gi_mul_num at 1, "#1" is taken off as a choice and 4000 is left as the target. A lone
    // "#" has no digit to choose with and is refused.
    ASSERT_EQ(phone_refer(&phone_, c, "#14000", nullptr, nullptr), 0);
    EXPECT_NE(header_line(next_sip(), "Refer-to").find("sip:4000@"), std::string::npos);
}

TEST_F(CallOps, DtmfByEachMethod)
{
    start();
    call *c = connected_call();
    Keep<int> method(gi_outband_dtmf_type, CALL_DTMF_RFC2833);
    // dial_number must come from the heap, because it is released with free before each new value
    // is put in further down.
    line_->dial_number = strdup("12");
    ASSERT_EQ(phone_dtmf(&phone_, line_), 0);
    EXPECT_TRUE(sim_.wait_for("event type=6", 2000));
    EXPECT_FALSE(mg_records("pt=" + std::to_string(c->rfc2833_pt) + " digit=1").empty());
    // With this method the digit travels through the gateway as an RTP event, so the SIP peer must
    // see nothing.
    EXPECT_EQ(peer_.recv(20), "");

    // The caller's choice of INFO overrides the configured method.
    c->dtmf_type = CALL_DTMF_INFO_RELAY;
    ASSERT_EQ(phone_dtmf(&phone_, line_), 0);
    std::string info = next_sip();
    EXPECT_EQ(first_line(info).rfind("INFO sip:2000@", 0), 0u) << info;
    EXPECT_EQ(header_line(info, "Content-Type"), "application/dtmf-relay");
    // Although dial_number is "12", one call sends one digit. The next datagram is already that of
    // the next method, again with digit 1, so dial_number is not used up either.
    EXPECT_EQ(body_of(info), "Signal=1\r\nDuration=160\r\n");

    c->dtmf_type = CALL_DTMF_INFO_EVENT;
    ASSERT_EQ(phone_dtmf(&phone_, line_), 0);
    info = next_sip();
    EXPECT_EQ(header_line(info, "Content-Type"), "audio/telephone-event");
    EXPECT_EQ(header_line(info, "Content-Length"), "4");
    // The length is given explicitly because the third byte is NUL; without it the string would
    // end after two bytes.
    EXPECT_EQ(body_of(info), std::string("\x01\x07\x00\xa0", 4));

    // The blank needs its own case: is_dtmf_string accepts it, but rfc2833_create_event makes no
    // event from it, as the Rfc2833 test shows. Both refusals must happen before anything is sent.
    struct {
        const char *text;
        int type;
    } refused[] = {{"1a", CALL_DTMF_INFO_RELAY}, {" ", CALL_DTMF_INFO_EVENT}};
    for (auto &r : refused) {
        free(line_->dial_number);
        line_->dial_number = strdup(r.text);
        c->dtmf_type = r.type;
        EXPECT_EQ(phone_dtmf(&phone_, line_), -1) << r.text;
        EXPECT_EQ(peer_.recv(20), "") << r.text;
    }
    // In-band: nothing is sent.
    free(line_->dial_number);
    line_->dial_number = strdup("5");
    c->dtmf_type = CALL_DTMF_INBAND;
    // The call's own choice and the configured method are both set to in-band, so neither of them
    // asks for signalling.
    gi_outband_dtmf_type = CALL_DTMF_INBAND;
    EXPECT_EQ(phone_dtmf(&phone_, line_), 0);
    EXPECT_EQ(peer_.recv(20), "");
}

TEST_F(CallOps, FlashhookInfo)
{
    start();
    // The returned call is not needed: phone_flashhook takes the line and works on its current
    // call, which connected_call has set.
    connected_call();
    ASSERT_EQ(phone_flashhook(&phone_, line_), 0);
    std::string info = next_sip();
    EXPECT_EQ(header_line(info, "Content-Type"), "application/broadsoft");
    EXPECT_EQ(body_of(info), "event flashhook\r\n");
}

TEST(Rfc2833, PayloadsOfOneEvent)
{
    rfc2833_event *e = rfc2833_create_event('#');
    ASSERT_NE(e, nullptr);
    const uint8_t want[5][4] = {
        {11, 0x07, 0x00, 0xa0}, {11, 0x07, 0x01, 0x40}, {11, 0x87, 0x01, 0xe0},
        {11, 0x87, 0x01, 0xe0}, {11, 0x87, 0x01, 0xe0},
    };
    // The result climbs from 160 to 320 to 480 and then stays there. The last two payloads repeat
    // the third byte for byte, so filling a buffer after the end of the event does not lengthen
    // it.
    for (int n = 0; n < 5; ++n) {
        uint8_t buf[4] = {};
        int len = 0;
        EXPECT_EQ(rfc2833_fill_buffer(e, buf, &len), n == 0 ? 160 : (n == 1 ? 320 : 480));
        EXPECT_EQ(len, 4);
        EXPECT_EQ(memcmp(buf, want[n], 4), 0) << n;
    }
    uint8_t buf[4];
    EXPECT_EQ(rfc2833_fill_buffer(e, buf, nullptr), -1);
    rfc2833_destroy(e);
    for (char d : {'0', '9', '*'})
        rfc2833_destroy(rfc2833_create_event(d));
    EXPECT_EQ(rfc2833_create_event('a'), nullptr);
    EXPECT_EQ(rfc2833_create_event(' '), nullptr);
    // A blank and an empty text pass this check though no event exists for a blank, so code that
    // needs an event must also look for null from rfc2833_create_event.
    EXPECT_TRUE(is_dtmf_string("0123456789*# "));
    EXPECT_TRUE(is_dtmf_string(""));
    EXPECT_FALSE(is_dtmf_string("12a"));
    EXPECT_FALSE(is_dtmf_string(nullptr));
}

TEST_F(CallOps, ConnectAndUnansweredIncomingInvite)
{
    start();
    // This test answers by hand: nothing else takes the INVITE.
    osip_set_message_callback(phone_.osip, OSIP_IST_INVITE_RECEIVED, nullptr);
    struct {
        int status;
        const char *call_id;
    } cases[] = {{200, "in1@127.0.0.1"}, {486, "in2@127.0.0.1"}};
    for (auto &k : cases) {
        std::string sdp = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        osip_transaction_t *ist = incoming_invite(k.call_id, sdp);
        ASSERT_NE(ist, nullptr);
        call *c = call_create(line_);
        c->inv_trans = ist;
        // This 100 response is not sent. It exists to carry the To tag "ours" into
        // osip_dialog_init_as_uas, which takes the local tag from it, and can be freed once the
        // dialog is made. The tag is duplicated because the message frees its own strings.
        osip_message_t *trying = nullptr;
        build_response_msg(&trying, ist->orig_request, &phone_, 100);
        osip_to_set_tag(trying->to, strdup("ours"));
        ASSERT_EQ(osip_dialog_init_as_uas(&c->dialog, ist->orig_request, trying), 0);
        osip_message_free(trying);
        ASSERT_EQ(phone_open_media(&phone_, c), 0);
        c->local_sdp = line_create_sdp_with_call(line_, c);
        line_->current_call = c;
        line_->call_alias = alias_;

        const int kept = phone_.rerecv_list.count;
        if (k.status == 200)
            EXPECT_EQ(phone_connect(&phone_, line_), 0);
        else
            EXPECT_EQ(phone_unanswer(&phone_, line_, k.status), 0);
        std::string resp = next_sip();
        EXPECT_EQ(first_line(resp).rfind("SIP/2.0 " + std::to_string(k.status), 0), 0u) << resp;
        EXPECT_NE(header_line(resp, "To").find("tag=ours"), std::string::npos) << resp;
        EXPECT_NE(header_line(resp, "Contact").find("sip:1001@"), std::string::npos) << resp;
        if (k.status == 200) {
            EXPECT_EQ(header_line(resp, "Content-Type"), "application/sdp");
            EXPECT_NE(body_of(resp).find("m=audio"), std::string::npos);
            // The 200 is kept for repeats, as the ACK is in the test above, which shows as one
            // more entry in rerecv_list.
            EXPECT_EQ(phone_.rerecv_list.count, kept + 1);
        } else {
            EXPECT_EQ(header_line(resp, "Content-Length"), "0");
        }
        // The media is closed while the call still exists, and the line's pointer is cleared
        // before the call is destroyed, so the line is not left with a freed call for the second
        // case.
        phone_close_media(&phone_, c);
        line_->current_call = nullptr;
        call_destroy(c);
    }
    // Nothing to answer: still 0, nothing sent.
    EXPECT_EQ(phone_connect(&phone_, line_), 0);
    EXPECT_EQ(phone_unanswer(&phone_, line_, 486), 0);
}

// An INVITE refused while a call of the line still holds its transaction:
// the transaction keeps no INVITE after its 486, and its end still ends
// that call, current or waiting.
TEST_F(CallOps, RefusedInviteStillEndsTheCallThatHoldsIt)
{
    start();
    osip_set_message_callback(phone_.osip, OSIP_IST_INVITE_RECEIVED, nullptr);
    for (bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting" : "current");
        osip_transaction_t *ist = incoming_invite(waiting ? "rw@127.0.0.1" : "rc@127.0.0.1");
        ASSERT_NE(ist, nullptr);
        call *c = call_create(line_);
        c->inv_trans = ist;
        line_->current_call = c;
        EXPECT_EQ(phone_unanswer(&phone_, line_, 486), 0);
        EXPECT_EQ(first_line(next_sip()).rfind("SIP/2.0 486", 0), 0u);
        ASSERT_EQ(ist->state, IST_COMPLETED);
        EXPECT_EQ(ist->orig_request, nullptr);
        // The call is moved to the pending list only after the 486, since phone_unanswer is given
        // the line and answers its current call.
        if (waiting) {
            line_->current_call = nullptr;
            c->pending_kind = CALL_PENDING_WAITING;
            klist_push(&line_->pending_calls, c);
        }
        // As timer H ends it.
        kill_transaction(IST, ist);
        EXPECT_EQ(line_->current_call, nullptr);
        EXPECT_EQ(line_->pending_calls.count, 0);
        // The list must be empty before the second pass, because incoming_invite takes the
        // transaction at index 0.
        ASSERT_TRUE(run_until([&] { return osip_list_size(phone_.osip->osip_ist_transactions) == 0; }));
    }
}

TEST_F(CallOps, TransferInviteTakesTheCallIntoASession)
{
    start();
    call *refer_call = connected_call();
    const std::string port = std::to_string(peer_.port());
    // Inside a URI the Replaces value is escaped: %40 is '@', %3B is ';' and %3D is '='. The
    // INVITE must carry it unescaped as a header, giving "abc@h;to-tag=1;from-tag=2".
    const std::string target = "<sip:3000@127.0.0.1:" + port + "?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>";
    ASSERT_EQ(phone_transfer_invite(&phone_, line_, target.c_str()), 0);
    // One place for each call: the session holds both, the line neither.
    EXPECT_EQ(cur(), nullptr);
    ASSERT_EQ(line_->ct_sessions.count, 1);
    ct_session *s = static_cast<ct_session *>(klist_first(&line_->ct_sessions));
    // Role 1 is the side that received the REFER; the fixture's blind_transfer uses role 0 for the
    // side that waits for its answer.
    EXPECT_EQ(s->role, 1);
    EXPECT_EQ(s->state, static_cast<uint32_t>(CTS_CONNECTING));
    EXPECT_EQ(s->first_call, refer_call);
    ASSERT_NE(s->second_call, nullptr);
    EXPECT_EQ(s->second_call->inv_trans, alias_->inv_trans);
    // The first call keeps its session open with the media off, and the new call has one of its
    // own.
    EXPECT_EQ(open_sessions(line_), 2);
    EXPECT_FALSE(mg_records("mode=0").empty()); // the REFER call's media is off

    std::string inv = next_sip();
    EXPECT_EQ(first_line(inv).rfind("INVITE sip:3000@127.0.0.1:" + port, 0), 0u) << inv;
    EXPECT_EQ(header_line(inv, "Replaces"), "abc@h;to-tag=1;from-tag=2") << inv;
    // A session is found by the transaction of its second call as well as by the first call
    // itself, so SIP replies and call operations both lead to it.
    EXPECT_EQ(phone_search_ct_session_by_transaction(&phone_, s->second_call->inv_trans), s);
    EXPECT_EQ(phone_search_ct_session_by_call(&phone_, refer_call), s);

    // The transferor's BYE is answered later by ending the first call; a
    // BYE of ours leaves no pointer behind either.
    ASSERT_EQ(phone_bye(&phone_, refer_call), 0);
    EXPECT_EQ(s->first_call, nullptr);
    EXPECT_EQ(cur(), nullptr);

    // A target that does not parse as a URI is refused with -1.
    EXPECT_EQ(phone_transfer_invite(&phone_, line_, "not a < uri"), -1);
}

TEST_F(CallOps, VosKeyFromTheCallId)
{
    start();
    osip_message_t *m = nullptr;
    osip_message_init(&m);
    osip_message_set_call_id(m, "5678@127.0.0.1");
    call c;
    call_init(&c, line_);
    get_vos_key(m, &c);
    // While gi_vos_crypt is not set, the key stays 0 whatever the Call-ID is.
    EXPECT_EQ(c.vos_key, 0);
    Keep<int> vos(gi_vos_crypt, 1);
    get_vos_key(m, &c);
    EXPECT_EQ(c.vos_key, '5');
    osip_message_free(m);
    // A null message has to be tolerated; the key is not checked after it.
    get_vos_key(nullptr, &c);
    call_destroy(&c);
}

} // namespace
