/*
 * Checks the life of a call record: the defaults and the UI word that creation brings, the parts
 * that destruction releases, and the matches of the compare callbacks. The fixture stacks an app,
 * a phone and a line, and gives the line one end of a socket pair as its UI socket. Words for the
 * UI stay in that socket's send queue, where queued() reads them without any event loop. The plain
 * tests below the fixture use calls without a line, placed on the stack.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sipagent.h"
#include "call.h"
#include "line.h"

namespace {

// A line whose UI words queue on a registered socket of the app.
struct LineFixture : ::testing::Test {
    app a;
    phone ph{};
    line *l = nullptr;
    int fds[2] = {-1, -1};

    void SetUp() override
    {
        // The order follows the dependencies: the phone's header refers to the app, the line is
        // created under the phone, and the socket is registered in the app's list before the line
        // gets its descriptor.
        ASSERT_EQ(app_frame_init(&a), 0);
        obj_header_init(&ph, "phone", &a, nullptr);
        ph.line_ops = &line_phone_ops;
        l = line_create(&ph);
        // The line module's record, not a stand-in of it.
        ASSERT_EQ(line_app(l), &a);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
        ASSERT_EQ(ksock_register(&a.socks, fds[0], nullptr, nullptr, nullptr, l), 0);
        l->ui_fd = fds[0];
    }
    void TearDown() override
    {
        // The line goes first, while the app's socket list it was using still exists; the
        // descriptors are closed last.
        line_destroy(l);
        klist_destroy(&a.socks);
        close(fds[0]);
        close(fds[1]);
    }
    // The UI words queued so far, in order.
    std::string queued()
    {
        // The bar after each word makes the number of words visible as well as their text. strnlen
        // stops at a terminating zero if the buffer has one and never reads past its length. An
        // unregistered socket gives an empty string.
        std::string out;
        ksock *e = ksock_find(&a.socks, fds[0]);
        for (klist_item *i = e ? e->send_queue.head : nullptr; i; i = i->next) {
            send_buf *b = static_cast<send_buf *>(i->item);
            out.append(reinterpret_cast<const char *>(b->data), strnlen((const char *)b->data, b->length));
            out += '|';
        }
        return out;
    }
};

TEST_F(LineFixture, CreateQueuesDtmfWordAndSetsDefaults)
{
    // Set before the call is created, because creation copies the payload type into the record.
    gi_dtmf_pt = 101;
    call *c = call_create(l);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(queued(), "T_OB_DTMF 0|");
    EXPECT_STREQ(c->hdr.type, "call");
    EXPECT_EQ(c->hdr.magic, OBJ_MAGIC_CREATED);
    EXPECT_EQ(call_get_line(c), l);
    EXPECT_EQ(c->rfc2833_pt, 101);
    EXPECT_EQ(c->session_id, -1); // none yet: 0 would name another call's session
    EXPECT_EQ(c->dtmf_type, 0);
    EXPECT_EQ(c->dialog, nullptr);
    EXPECT_EQ(call_destroy(c), 0);
}

TEST_F(LineFixture, DestroyReleasesOwnedPartsLineRpidAndNumberCount)
{
    // The contact counts its calls. It starts at 1 here, and destroying the call must bring it
    // back to 0 without destroying the contact, which the test still reads and frees itself.
    contact *ct = contact_create(nullptr);
    ct->i_call = 1;
    call *c = call_create(l);
    c->call_contact = ct;
    c->pending_kind = CALL_PENDING_HELD;
    // This name belongs to the line and not to the call, yet the end of the call clears it. The
    // strings are heap copies because destruction frees them.
    l->rpid = strdup("Alice");
    c->rpid_name = strdup("x");
    c->pai_user = strdup("100");
    c->pai_display = strdup("Bob");
    c->dialled_user = strdup("200");
    sdp_message_init(&c->remote_sdp);
    sdp_message_init(&c->local_sdp);
    osip_authorization_init(&c->auth);
    osip_authorization_init(&c->proxy_auth);
    klist_push_back(&l->pending_calls, c);
    // The pending list's destroy callback is the call's.
    EXPECT_EQ(klist_delete(&l->pending_calls, c), 0);
    EXPECT_EQ(l->rpid, nullptr);
    EXPECT_EQ(ct->i_call, 0);
    contact_destroy(ct);
}

TEST(CallRecord, InitInPlaceIsNotFreedAndNullIsRefused)
{
    // A record set up in place carries another magic than one from call_create. From it
    // call_destroy knows to release the parts but not the record itself.
    call c;
    ASSERT_EQ(call_init(&c, nullptr), 0);
    EXPECT_EQ(c.hdr.magic, OBJ_MAGIC_INPLACE);
    c.dialled_user = strdup("9");
    EXPECT_EQ(call_destroy(&c), 0); // must not free the stack record
    EXPECT_EQ(c.dialled_user, nullptr);
    EXPECT_EQ(call_destroy(nullptr), -1);
}

TEST(CallRecord, CompareCallbacks)
{
    call a, b;
    call_init(&a, nullptr);
    call_init(&b, nullptr);
    // Without dialogs a call only matches itself.
    EXPECT_EQ(call_cmp(&a, &a), 0);
    EXPECT_NE(call_cmp(&a, &b), 0);
    // A null second argument counts as a match, unlike a different call.
    EXPECT_EQ(call_cmp(&a, nullptr), 0);
    // The order follows the text of the call ids, "1@h" before "2@h", and equal ids match even
    // though the dialogs are two separate objects.
    osip_dialog_t da{}, db{};
    da.call_id = const_cast<char *>("1@h");
    db.call_id = const_cast<char *>("2@h");
    a.dialog = &da;
    b.dialog = &db;
    EXPECT_LT(call_cmp(&a, &b), 0);
    EXPECT_GT(call_cmp(&b, &a), 0);
    db.call_id = const_cast<char *>("1@h");
    EXPECT_EQ(call_cmp(&a, &b), 0);
    // The dialogs are on this function's stack and not owned by the calls, and the dialog
    // callbacks at the end need calls without one.
    a.dialog = b.dialog = nullptr;

    EXPECT_EQ(call_simple_cmp(&a, &a), 0);
    EXPECT_EQ(call_simple_cmp(&a, &b), 1);
    // The transaction callbacks compare addresses only, so two distinct pointers are enough and no
    // real transaction is needed.
    osip_transaction_t *t1 = reinterpret_cast<osip_transaction_t *>(&da);
    osip_transaction_t *t2 = reinterpret_cast<osip_transaction_t *>(&db);
    a.inv_trans = t1;
    a.reinv_trans = t2;
    EXPECT_EQ(call_search_inv_trans_cmp(&a, t1), 0);
    EXPECT_EQ(call_search_inv_trans_cmp(&a, t2), 1);
    EXPECT_EQ(call_search_reinv_trans_cmp(&a, t2), 0);
    EXPECT_EQ(call_search_reinv_trans_cmp(&a, t1), 1);
    // Searching for a null transaction must not find a call that has none.
    EXPECT_EQ(call_search_inv_trans_cmp(&b, nullptr), 1);
    contact ct;
    a.call_contact = &ct;
    EXPECT_EQ(call_contact_cmp(&a, &ct), 0);
    EXPECT_EQ(call_contact_cmp(&b, &ct), 1);
    // No dialog: no dialog match.
    EXPECT_EQ(call_dialog_uas_cmp(&b, &ct), 1);
    EXPECT_EQ(call_dialog_uac_cmp(&b, &ct), 1);
    a.call_contact = nullptr;
    a.inv_trans = a.reinv_trans = nullptr;
}

} // namespace
