/*
 * Checks how osip2 dialogs are created, matched and updated from SIP messages, for the calling and
 * the called party. response() and request() write messages as text, parse_msg() turns them into
 * Msg objects, and uac_from() or uas_from() builds a dialog whose fields the tests then read
 * directly. Both builders describe one call between alice (tag a1) and bob (tag b1), so local and
 * remote swap places with the side under test: the caller's local tag is a1, the callee's is b1.
 * The library calls return 0 for success or a match and -1 otherwise.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "osip2.h"
#include "sip_text.h"

namespace {

// Lets unique_ptr release a dialog through the library's own free function. The pointer does not
// call it when it holds null, so a Dialog built from a failed creation is harmless to destroy.
struct DialogFree {
    void operator()(osip_dialog_t *d) const { osip_dialog_free(d); }
};
using Dialog = std::unique_ptr<osip_dialog_t, DialogFree>;

// A response of the callee (bob) to alice's INVITE; `to_tag` and the
// extra lines vary per test.
std::string response(int status, const std::string &to_tag, const std::string &extra = "",
                     const std::string &from_tag = "a1", const std::string &call_id = "c1@10.0.0.1")
{
    // An empty tag leaves out the whole ";tag=" parameter instead of writing one without a value,
    // which is how the tests get a message with no tag at all.
    std::string s = "SIP/2.0 " + std::to_string(status) + " Whatever\n"
                    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\n"
                    "From: \"Alice\" <sip:alice@10.0.0.1>" +
                    (from_tag.empty() ? "" : ";tag=" + from_tag) +
                    "\n"
                    "To: <sip:bob@10.0.0.2>" +
                    (to_tag.empty() ? "" : ";tag=" + to_tag) + "\n";
    // An empty call_id drops the header line altogether, for the cases about a missing Call-ID.
    if (!call_id.empty())
        s += "Call-ID: " + call_id + "\n";
    // `extra` lands between two headers, so each line in it must end in its own newline; otherwise
    // Content-Length would be glued to its last line.
    s += "CSeq: 7 INVITE\n" + extra + "Content-Length: 0\n";
    return s;
}

// A request of alice inside the call, seen by bob's side.
std::string request(const std::string &method, const std::string &from_tag, const std::string &extra = "",
                    const std::string &call_id = "c1@10.0.0.1")
{
    // The To tag is fixed at b1, even for an INVITE that opens the call. The CSeq number is 9
    // where response() uses 7, so a test can tell from a dialog's number which message it was read
    // from.
    std::string s = method + " sip:bob@10.0.0.2 SIP/2.0\n"
                             "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK2\n"
                             "From: \"Alice\" <sip:alice@10.0.0.1>" +
                    (from_tag.empty() ? "" : ";tag=" + from_tag) +
                    "\n"
                    "To: <sip:bob@10.0.0.2>;tag=b1\n";
    if (!call_id.empty())
        s += "Call-ID: " + call_id + "\n";
    s += "CSeq: 9 " + method + "\n" + extra + "Content-Length: 0\n";
    return s;
}

// Turns a name-address into text for comparison. Null or a failed conversion gives an empty
// string, so an absent URI shows up as a plain mismatch. The library allocates the text, hence the
// copy into a std::string before osip_free().
std::string from_text(const osip_from_t *f)
{
    char *text = nullptr;
    if (f == nullptr || osip_from_to_str(f, &text) != 0)
        return "";
    std::string s(text);
    osip_free(text);
    return s;
}

// Lists the route set as text in its stored order, so that a comparison checks the order as well
// as the contents. The elements stay owned by the dialog.
std::vector<std::string> routes(const osip_dialog_t *d)
{
    std::vector<std::string> out;
    for (int i = 0; i < osip_list_size(d->route_set); i++)
        out.push_back(from_text(static_cast<osip_from_t *>(osip_list_get(d->route_set, i))));
    return out;
}

// Two different hosts, so that a reversed route set cannot pass for one in message order.
const char *const kTwoRecordRoutes = "Record-Route: <sip:a.example;lr>\n"
                                     "Record-Route: <sip:b.example;lr>\n";

// Builds a caller's dialog from a response. The checks are EXPECT because ASSERT cannot be used in
// a function that returns a value; callers therefore test the result against null before they use
// it.
Dialog uac_from(const std::string &text)
{
    Msg m = parse_msg(text);
    EXPECT_NE(m, nullptr);
    osip_dialog_t *d = nullptr;
    EXPECT_EQ(osip_dialog_init_as_uac(&d, m.get()), 0);
    return Dialog(d);
}

TEST(DialogUac, From180WithoutToTagIsEarlyAndMatchesByUris)
{
    // The To header has no tag, so remote_tag stays null while the rest of the dialog is filled
    // in. The local number 7 is the response's CSeq; the peer has sent no request yet, so its
    // number is -1.
    Dialog d = uac_from(response(180, "", "Contact: <sip:bob@10.0.0.2:5062>\n"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, CALLER);
    EXPECT_EQ(d->state, OSIP_DIALOG_EARLY);
    EXPECT_STREQ(d->call_id, "c1@10.0.0.1");
    EXPECT_STREQ(d->local_tag, "a1");
    EXPECT_EQ(d->remote_tag, nullptr);
    EXPECT_EQ(d->local_cseq, 7);
    EXPECT_EQ(d->remote_cseq, -1);
    EXPECT_EQ(d->secure, -1);
    EXPECT_EQ(from_text(d->remote_uri), "<sip:bob@10.0.0.2>");
    EXPECT_EQ(from_text(d->local_uri), "\"Alice\" <sip:alice@10.0.0.1>;tag=a1");
    EXPECT_EQ(from_text(d->remote_contact_uri), "<sip:bob@10.0.0.2:5062>");
    EXPECT_TRUE(routes(d.get()).empty());

    // Without a remote tag the URIs decide; a To tag on the response is then
    // accepted.
    struct Case {
        // `want` is the return value of the match. Both b1 and b2 are accepted here, one after the
        // other, which also shows that matching does not store the tag it has seen.
        std::string text;
        int want;
    } cases[] = {
        {response(180, ""), 0},
        {response(183, "b1"), 0},
        {response(200, "b2"), 0},
        {response(180, "", "", "other"), -1},         // our From tag differs
        {response(180, "b1", "", ""), -1},            // no From tag at all
        {response(180, "b1", "", "a1", "c2@10.0.0.1"), -1}, // other call
        {response(180, "b1", "", "a1", ""), -1},            // no Call-ID
    };
    for (const Case &c : cases) {
        Msg m = parse_msg(c.text);
        ASSERT_NE(m, nullptr) << c.text;
        EXPECT_EQ(osip_dialog_match_as_uac(d.get(), m.get()), c.want) << c.text;
    }

    // Once the remote tag is known only the tag decides.
    Msg tagged = parse_msg(response(180, "b1"));
    // Storing the tag is a separate step from matching. From here on b1 is the only To tag
    // accepted: b2, which matched above, and a missing tag are both turned down, and the From tag
    // must still be a1.
    ASSERT_EQ(osip_dialog_update_tag_as_uac(d.get(), tagged.get()), 0);
    EXPECT_STREQ(d->remote_tag, "b1");
    Case tagged_cases[] = {
        {response(200, "b1"), 0},
        {response(200, "b2"), -1},
        {response(200, ""), -1},
        {response(200, "b1", "", "other"), -1},
    };
    for (const Case &c : tagged_cases) {
        Msg m = parse_msg(c.text);
        ASSERT_NE(m, nullptr) << c.text;
        EXPECT_EQ(osip_dialog_match_as_uac(d.get(), m.get()), c.want) << c.text;
    }
}

TEST(DialogUac, From200WithRecordRoutesIsConfirmedInMessageOrder)
{
    // The literal is wrapped in std::string because two plain C strings cannot be joined with +.
    // The 200 makes the dialog confirmed from the start, with no early phase.
    Dialog d = uac_from(response(200, "b1", std::string(kTwoRecordRoutes) + "Contact: <sip:bob@10.0.0.2>\n"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->state, OSIP_DIALOG_CONFIRMED);
    EXPECT_STREQ(d->remote_tag, "b1");
    EXPECT_EQ(routes(d.get()), (std::vector<std::string>{"<sip:a.example;lr>", "<sip:b.example;lr>"}));
}

TEST(DialogUac, LaterResponsesUpdateTargetRouteSetAndState)
{
    // Early dialog with an empty route set: a 183 fills it.
    Dialog d = uac_from(response(180, "b1"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->remote_contact_uri, nullptr);
    // Carries both things that the 180 lacked, a Contact and Record-Route headers. Its provisional
    // status leaves the dialog early.
    Msg r183 = parse_msg(response(183, "b1", std::string(kTwoRecordRoutes) + "Contact: <sip:bob@h1>\n"));
    ASSERT_EQ(osip_dialog_update_route_set_as_uac(d.get(), r183.get()), 0);
    EXPECT_EQ(d->state, OSIP_DIALOG_EARLY);
    EXPECT_EQ(from_text(d->remote_contact_uri), "<sip:bob@h1>");
    EXPECT_EQ(routes(d.get()).size(), 2u);

    // The 200 replaces the target, keeps the filled route set, confirms.
    Msg r200 = parse_msg(response(200, "b1", "Record-Route: <sip:c.example;lr>\nContact: <sip:bob@h2>\n"));
    // The c.example route in this 200 is ignored because the set already holds a.example and
    // b.example. Only the target moves, from h1 to h2.
    ASSERT_EQ(osip_dialog_update_route_set_as_uac(d.get(), r200.get()), 0);
    EXPECT_EQ(d->state, OSIP_DIALOG_CONFIRMED);
    EXPECT_EQ(from_text(d->remote_contact_uri), "<sip:bob@h2>");
    EXPECT_EQ(routes(d.get()), (std::vector<std::string>{"<sip:a.example;lr>", "<sip:b.example;lr>"}));

    // A confirmed dialog never takes a route set, and a response without
    // Contact keeps the target.
    Dialog c = uac_from(response(200, "b1"));
    // Has Record-Route but no Contact, so it serves both checks: the empty set of the confirmed
    // dialog `c` must stay empty, and the target of `d` must stay at h2.
    Msg again = parse_msg(response(200, "b1", kTwoRecordRoutes));
    ASSERT_EQ(osip_dialog_update_route_set_as_uac(c.get(), again.get()), 0);
    EXPECT_TRUE(routes(c.get()).empty());
    EXPECT_EQ(osip_dialog_update_route_set_as_uac(d.get(), again.get()), 0);
    EXPECT_EQ(from_text(d->remote_contact_uri), "<sip:bob@h2>");
}

TEST(DialogUac, CreationNeedsCallIdAndFromTag)
{
    for (const std::string &text : {response(180, "b1", "", ""), response(180, "b1", "", "a1", "")}) {
        Msg m = parse_msg(text);
        ASSERT_NE(m, nullptr);
        // Starts from a non-null dummy value, so the null check below proves that a failed
        // creation resets the output pointer. The dummy must never be dereferenced or freed.
        osip_dialog_t *d = reinterpret_cast<osip_dialog_t *>(1);
        EXPECT_EQ(osip_dialog_init_as_uac(&d, m.get()), -1) << text;
        EXPECT_EQ(d, nullptr);
    }
}

// Bob's side: the INVITE received and the response bob sends with his tag.
Dialog uas_from(int status, const std::string &invite_extra, const std::string &resp_extra)
{
    // The INVITE gives the remote side and the response the local side, so both are needed. The
    // tags are fixed at a1 and b1; a test that wants others has to call the init function itself.
    Msg invite = parse_msg(request("INVITE", "a1", invite_extra));
    Msg resp = parse_msg(response(status, "b1", resp_extra));
    EXPECT_NE(invite, nullptr);
    EXPECT_NE(resp, nullptr);
    osip_dialog_t *d = nullptr;
    EXPECT_EQ(osip_dialog_init_as_uas(&d, invite.get(), resp.get()), 0);
    return Dialog(d);
}

TEST(DialogUas, CreationFromInviteAndResponse)
{
    // The INVITE and the response carry the same two Record-Route lines, since a SIP server copies
    // them from the request into its answer. The target is alice's Contact, taken from the INVITE.
    Dialog d = uas_from(180, std::string(kTwoRecordRoutes) + "Contact: <sip:alice@10.0.0.1:5070>\n",
                        kTwoRecordRoutes);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, CALLEE);
    EXPECT_EQ(d->state, OSIP_DIALOG_EARLY);
    EXPECT_STREQ(d->local_tag, "b1");
    EXPECT_STREQ(d->remote_tag, "a1");
    // Both sequence numbers come from the response's CSeq.
    EXPECT_EQ(d->local_cseq, 7);
    // The INVITE says 9 and the response 7, so 7 in this field shows that the INVITE's own number
    // was not used.
    EXPECT_EQ(d->remote_cseq, 7);
    // The roles are mirrored compared with the caller's side: From is now the remote party and To
    // the local one.
    EXPECT_EQ(from_text(d->remote_uri), "\"Alice\" <sip:alice@10.0.0.1>;tag=a1");
    EXPECT_EQ(from_text(d->local_uri), "<sip:bob@10.0.0.2>;tag=b1");
    EXPECT_EQ(from_text(d->remote_contact_uri), "<sip:alice@10.0.0.1:5070>");
    EXPECT_EQ(routes(d.get()), (std::vector<std::string>{"<sip:a.example;lr>", "<sip:b.example;lr>"}));

    Dialog confirmed = uas_from(200, "", "");
    ASSERT_NE(confirmed, nullptr);
    EXPECT_EQ(confirmed->state, OSIP_DIALOG_CONFIRMED);
    EXPECT_EQ(confirmed->remote_contact_uri, nullptr);
}

TEST(DialogUas, CreationNeedsOwnToTag)
{
    Msg invite = parse_msg(request("INVITE", "a1"));
    // The INVITE's To already carries b1, yet creation fails, so the local tag has to come from
    // the response.
    Msg resp = parse_msg(response(180, ""));
    osip_dialog_t *d = nullptr;
    EXPECT_EQ(osip_dialog_init_as_uas(&d, invite.get(), resp.get()), -1);
    EXPECT_EQ(d, nullptr);
}

TEST(DialogUas, MatchingReceivedRequests)
{
    Dialog d = uas_from(200, "", "");
    ASSERT_NE(d, nullptr);
    // The From tag must equal the remote tag a1 and the Call-ID must be the same; a missing value
    // counts as a mismatch, just like a different one.
    struct Case {
        std::string text;
        int want;
    } cases[] = {
        {request("BYE", "a1"), 0},
        {request("BYE", "a2"), -1},
        {request("BYE", ""), -1},
        {request("BYE", "a1", "", "other@10.0.0.1"), -1},
        {request("BYE", "a1", "", ""), -1},
    };
    for (const Case &c : cases) {
        Msg m = parse_msg(c.text);
        ASSERT_NE(m, nullptr) << c.text;
        EXPECT_EQ(osip_dialog_match_as_uas(d.get(), m.get()), c.want) << c.text;
    }

    // A caller that gave no From tag: the URIs decide, the To tag is not
    // looked at.
    Msg invite = parse_msg(request("INVITE", ""));
    Msg resp = parse_msg(response(200, "b1", "", ""));
    osip_dialog_t *raw = nullptr;
    // Called directly because uas_from() always puts a1 into the INVITE. The response still has a1
    // in its From, but remote_tag ends up null, so the remote side is read from the INVITE.
    ASSERT_EQ(osip_dialog_init_as_uas(&raw, invite.get(), resp.get()), 0);
    Dialog untagged(raw);
    EXPECT_EQ(untagged->remote_tag, nullptr);
    // A From tag of a9 is accepted because there is no stored tag to compare it with. The last
    // case keeps the Call-ID and the To URI, so it is the different From URI that makes it fail.
    Case untagged_cases[] = {
        {request("BYE", ""), 0},
        {request("BYE", "a9"), 0},
        {"BYE sip:bob@10.0.0.2 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK3\n"
         "From: <sip:mallory@10.0.0.9>\nTo: <sip:bob@10.0.0.2>;tag=zz\nCall-ID: c1@10.0.0.1\n"
         "CSeq: 10 BYE\nContent-Length: 0\n",
         -1},
    };
    for (const Case &c : untagged_cases) {
        Msg m = parse_msg(c.text);
        ASSERT_NE(m, nullptr) << c.text;
        EXPECT_EQ(osip_dialog_match_as_uas(untagged.get(), m.get()), c.want) << c.text;
    }
}

TEST(DialogUas, ReInviteContactUpdatesTarget)
{
    Dialog d = uas_from(200, "Contact: <sip:alice@10.0.0.1:5070>\n", "");
    ASSERT_NE(d, nullptr);
    Msg reinvite = parse_msg(request("INVITE", "a1", "Contact: <sip:alice@192.168.1.5:5080>\n"));
    // A request inside the call moves the target to its Contact, here from port 5070 on the old
    // address to port 5080 on the new one.
    ASSERT_EQ(osip_dialog_update_route_set_as_uas(d.get(), reinvite.get()), 0);
    EXPECT_EQ(from_text(d->remote_contact_uri), "<sip:alice@192.168.1.5:5080>");
    // No Contact: the target stays.
    Msg bye = parse_msg(request("BYE", "a1"));
    ASSERT_EQ(osip_dialog_update_route_set_as_uas(d.get(), bye.get()), 0);
    EXPECT_EQ(from_text(d->remote_contact_uri), "<sip:alice@192.168.1.5:5080>");

    // The sequence number has its own update call. It moves remote_cseq from the 7 set at creation
    // to the 9 of the BYE.
    ASSERT_EQ(osip_dialog_update_osip_cseq_as_uas(d.get(), bye.get()), 0);
    EXPECT_EQ(d->remote_cseq, 9);
}

TEST(DialogUac, FromRemoteRequest)
{
    // A request of the peer seen from our side: its To carries our tag.
    Msg req = parse_msg(request("NOTIFY", "a1"));
    osip_dialog_t *raw = nullptr;
    // The last argument, 20, becomes the local sequence number, as the request can only supply the
    // peer's, 9. With no status code to go by, the dialog starts as early.
    ASSERT_EQ(osip_dialog_init_as_uac_with_remote_request(&raw, req.get(), 20), 0);
    Dialog d(raw);
    EXPECT_EQ(d->type, CALLER);
    EXPECT_EQ(d->state, OSIP_DIALOG_EARLY);
    EXPECT_STREQ(d->local_tag, "b1");
    EXPECT_STREQ(d->remote_tag, "a1");
    EXPECT_EQ(d->local_cseq, 20);
    EXPECT_EQ(d->remote_cseq, 9);
    EXPECT_EQ(d->remote_contact_uri, nullptr);
    EXPECT_TRUE(routes(d.get()).empty());
}

TEST(Dialog, NullArguments)
{
    // Freeing null must do nothing. The other calls report -1, both with no output pointer and
    // with a valid one but no messages.
    osip_dialog_free(nullptr);
    EXPECT_EQ(osip_dialog_init_as_uac(nullptr, nullptr), -1);
    osip_dialog_t *d = nullptr;
    EXPECT_EQ(osip_dialog_init_as_uac(&d, nullptr), -1);
    EXPECT_EQ(osip_dialog_init_as_uas(&d, nullptr, nullptr), -1);
    EXPECT_EQ(osip_dialog_match_as_uac(nullptr, nullptr), -1);
    EXPECT_EQ(osip_dialog_match_as_uas(nullptr, nullptr), -1);
    EXPECT_EQ(osip_dialog_update_route_set_as_uac(nullptr, nullptr), -1);
    EXPECT_EQ(osip_dialog_update_route_set_as_uas(nullptr, nullptr), -1);
}

} // namespace
