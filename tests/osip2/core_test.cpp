// Events, queues, callbacks, classification, creation and the executor.
#include <string.h>

#include <gmock/gmock.h>

#include "stack_fixture.h"

using namespace stk;

namespace {

// Gives the cases below that run transactions a stack in osip_ and the records cbs_ and sent_. The
// event and queue cases use plain TEST, since parsing, typing and queueing need no stack.
class CoreTest : public StackTest {};

// Typing goes by two status ranges, 100-199 and 200-299; a response outside both, even 99, falls
// into the 3456XX type. For requests the method's start decides and case counts, so INVITEX is
// typed as an INVITE while lower-case invite is a plain request.
TEST(OsipEventTest, ClassifiesMessages)
{
    struct Case {
        std::string text;
        int incoming;
    } cases[] = {
        {response_text(Req(), 100), RCV_STATUS_1XX},
        {response_text(Req(), 199), RCV_STATUS_1XX},
        {response_text(Req(), 200), RCV_STATUS_2XX},
        {response_text(Req(), 299), RCV_STATUS_2XX},
        {response_text(Req(), 302), RCV_STATUS_3456XX},
        {response_text(Req(), 699), RCV_STATUS_3456XX},
        {response_text(Req(), 99), RCV_STATUS_3456XX},
        {request_text(Req().m("INVITE")), RCV_REQINVITE},
        // The method is typed by its start.
        {request_text(Req().m("INVITEX")), RCV_REQINVITE},
        {request_text(Req().m("ACK")), RCV_REQACK},
        {request_text(Req().m("BYE")), RCV_REQUEST},
        {request_text(Req().m("invite")), RCV_REQUEST},
    };
    for (const Case &c : cases) {
        osip_message_t *m = parse(c.text);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(evt_set_type_incoming_sipmessage(m), c.incoming) << c.text;
        // Relies on the outgoing types standing in the same order as the incoming ones, six places
        // further on. Adding or reordering event types breaks this sum.
        EXPECT_EQ(evt_set_type_outgoing_sipmessage(m), c.incoming + 6) << c.text;
        osip_message_free(m);
    }
}

TEST(OsipEventTest, ParseGivesTypedEventsAndRejectsGarbage)
{
    osip_event_t *evt = osip_parse(request_text(Req().m("OPTIONS")).c_str());
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(evt->type, RCV_REQUEST);
    // A freshly parsed event belongs to no transaction; its id is filled in when a transaction is
    // found or created for it.
    EXPECT_EQ(evt->transactionid, 0);
    osip_event_free(evt);

    // The failure line goes to stdout, so the capture must start before the bad parse. EndsWith
    // leaves whatever is printed ahead of that line unchecked. The null case comes after the
    // capture has ended, so only its result is tested.
    testing::internal::CaptureStdout();
    EXPECT_EQ(osip_parse("this is not SIP"), nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::EndsWith("../../src/osip2/osip_event 72: could not parse message\n"));
    EXPECT_EQ(osip_parse(nullptr), nullptr);
}

// Shows who owns the message: a refused one stays with the caller, who frees it, while an accepted
// one belongs to the event and goes with it.
TEST(OsipEventTest, OutgoingNeedsAResponseOrACompleteRequest)
{
    EXPECT_EQ(osip_new_outgoing_sipmessage(nullptr), nullptr);
    osip_message_t *m = nullptr;
    ASSERT_EQ(osip_message_init(&m), 0);
    // The message frees its method string, so it needs a copy from the stack's allocator, not a
    // literal.
    osip_message_set_method(m, osip_strdup("BYE")); // no Request-URI
    EXPECT_EQ(osip_new_outgoing_sipmessage(m), nullptr);
    osip_message_free(m);

    m = request(Req().m("BYE"));
    osip_event_t *evt = osip_new_outgoing_sipmessage(m);
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(evt->type, SND_REQUEST);
    EXPECT_EQ(evt->sip, m);
    osip_event_free(evt); // frees the message too
    osip_event_free(nullptr);
}

TEST(OsipFifoTest, StatesAndTheLimit)
{
    osip_fifo_t *ff = nullptr;
    ASSERT_EQ(osip_fifo_init(&ff), 0);
    EXPECT_EQ(ff->state, osip_empty);
    EXPECT_EQ(osip_fifo_tryget(ff), nullptr);
    // One item more than the limit, for the add that must fail. The queue holds just the
    // addresses, so the vector has to outlive its use and the ints' values don't matter.
    std::vector<int> items(OSIP_MAX_FIFO + 1);
    for (int i = 0; i < OSIP_MAX_FIFO; i++) {
        ASSERT_EQ(osip_fifo_add(ff, &items[i]), 0);
        // The state changes with the add that fills the queue, not with the one refused: with a
        // limit of 1000, i = 999 gives osip_plenty.
        EXPECT_EQ(ff->state, i + 1 < OSIP_MAX_FIFO ? osip_ok : osip_plenty);
    }
    EXPECT_EQ(osip_fifo_add(ff, &items[OSIP_MAX_FIFO]), -1);
    EXPECT_EQ(osip_fifo_size(ff), OSIP_MAX_FIFO);
    EXPECT_EQ(osip_fifo_tryget(ff), &items[0]);
    EXPECT_EQ(ff->state, osip_ok);
    // Room again: insert puts it first.
    ASSERT_EQ(osip_fifo_insert(ff, &items[OSIP_MAX_FIFO]), 0);
    // Without the insert at the front, items[1] would come out here, as items[0] has already left.
    EXPECT_EQ(osip_fifo_tryget(ff), &items[OSIP_MAX_FIFO]);
    while (osip_fifo_tryget(ff) != nullptr) {
    }
    EXPECT_EQ(ff->state, osip_empty);
    EXPECT_EQ(osip_fifo_size(ff), 0);
    osip_fifo_free(ff);
}

// Valid message indexes run from 0 to 57 and transaction kinds from 0 to 3. A null callback is
// accepted for a valid index, so the refusals come from the index alone.
TEST_F(CoreTest, SettersRefuseOutOfRangeIndexes)
{
    EXPECT_EQ(osip_set_message_callback(osip_, 57, nullptr), 0);
    EXPECT_EQ(osip_set_message_callback(osip_, 58, nullptr), -1);
    EXPECT_EQ(osip_set_message_callback(osip_, -1, nullptr), -1);
    EXPECT_EQ(osip_set_kill_transaction_callback(osip_, 4, nullptr), -1);
    EXPECT_EQ(osip_set_transport_error_callback(osip_, 4, nullptr), -1);
    // Raising out of range does nothing.
    osip_transaction_t *tr = client(Req());
    __osip_message_callback(58, tr, nullptr);
    __osip_kill_transaction_callback(4, tr);
    __osip_transport_error_callback(-1, tr, 1);
    EXPECT_TRUE(cbs_.empty());
    int ctx = 0;
    osip_set_application_context(osip_, &ctx);
    EXPECT_EQ(osip_get_application_context(osip_), &ctx);
    EXPECT_EQ(osip_get_application_context(nullptr), nullptr);
}

// Creation compares the whole method, unlike event typing, so INVITEX gets a non-INVITE
// transaction. It also wants the CSeq method to agree with the request's, and a Via with its
// protocol.
TEST_F(CoreTest, CreateTransactionByRequestKind)
{
    struct Case {
        const char *name;
        Req req;
        bool response;
        int expect_kind; // -1: none
    } cases[] = {
        {"INVITE", Req().m("INVITE"), false, IST},
        {"REGISTER", Req().m("REGISTER"), false, NIST},
        {"ACK never", Req().m("ACK"), false, -1},
        {"CSeq names another method", Req().m("INVITE").cseq("BYE"), false, -1},
        {"INVITE prefix only", Req().m("INVITEX"), false, NIST},
        {"response", Req(), true, -1},
        {"request without Via", Req().novia(), false, -1},
        {"Via without protocol", Req().proto(""), false, -1},
    };
    for (const Case &c : cases) {
        std::string text = c.response ? response_text(c.req, 200) : request_text(c.req);
        osip_event_t *evt = osip_parse(text.c_str());
        // Text that does not parse counts as "no transaction", so a malformed case passes whether
        // the parser or the creation turns it down.
        if (evt == nullptr) {
            EXPECT_EQ(c.expect_kind, -1) << c.name;
            continue;
        }
        osip_transaction_t *tr = osip_create_transaction(osip_, evt);
        if (c.expect_kind < 0) {
            EXPECT_EQ(tr, nullptr) << c.name;
        } else {
            ASSERT_NE(tr, nullptr) << c.name;
            EXPECT_EQ(tr->ctx_type, c.expect_kind) << c.name;
            EXPECT_EQ(evt->transactionid, tr->transactionid) << c.name;
            // Creation copies the id into the event but does not queue it. The caller still owns
            // the event and must add it to the transaction or, as here, free it.
            EXPECT_EQ(osip_fifo_size(tr->transactionff), 0) << c.name;
        }
        osip_event_free(evt);
    }
}

// The event is typed RCV_REQINVITE but the transaction is NIST, a pair without a row in the state
// table. The request is therefore dropped before any callback and the state stays put. The end is
// checked at 32001 ms, one past 64 x 500.
TEST_F(CoreTest, InvitePrefixRequestGetsNonInviteTransactionAndIsDropped)
{
    osip_transaction_t *tr = receive(request_text(Req().m("INVITEX")));
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->ctx_type, NIST);
    pass();
    EXPECT_TRUE(cbs_.empty());
    EXPECT_EQ(tr->state, NIST_PRE_TRYING);
    EXPECT_EQ(tr->orig_request, nullptr);
    // It does not linger: the unanswered lifetime ends it.
    run_to(32001);
    EXPECT_EQ(kills(), 1);
    EXPECT_EQ(tr->state, NIST_TERMINATED);
}

// The id is taken after the Call-ID check and before the From is needed. If a has id n, the init
// without From uses up n + 1, the one without Call-ID uses none, and b gets n + 2. Neither failure
// leaves an entry in the list.
TEST_F(CoreTest, IdsAreConsecutiveAndAFailedCreationUsesOneUp)
{
    osip_transaction_t *a = client(Req());
    osip_message_t *bad = request(Req().proto("UDP").by("10.0.0.1"));
    // No From: fails after allocation.
    osip_from_free(bad->from);
    // Cleared so that osip_message_free does not free the header a second time.
    bad->from = nullptr;
    osip_transaction_t *x = nullptr;
    EXPECT_EQ(osip_transaction_init(&x, NICT, osip_, bad), -1);
    EXPECT_EQ(x, nullptr);
    // No Call-ID: fails before allocation.
    osip_call_id_free(bad->call_id);
    bad->call_id = nullptr;
    EXPECT_EQ(osip_transaction_init(&x, NICT, osip_, bad), -1);
    osip_message_free(bad);
    osip_transaction_t *b = client(Req());
    EXPECT_EQ(b->transactionid, a->transactionid + 2);
    EXPECT_EQ(osip_list_size(osip_->osip_nict_transactions), 2);
}

// The loop starts at 1 because client() has already queued its request; 999 timeouts then fill the
// queue to 1000.
TEST_F(CoreTest, FullQueueFreesTheRefusedEventAndStillSaysZero)
{
    osip_transaction_t *tr = client(Req());
    for (int i = 1; i < OSIP_MAX_FIFO; i++)
        ASSERT_EQ(osip_transaction_add_event(tr, __osip_event_new(TIMEOUT_E, 0)), 0);
    // The 1001st, with a message: freed with it (the leak checker watches).
    osip_event_t *evt = osip_new_outgoing_sipmessage(request(Req()));
    // The result is 0 although the event was refused and freed, so a caller can't learn of the
    // loss from it and must not touch evt after the call.
    EXPECT_EQ(osip_transaction_add_event(tr, evt), 0);
    EXPECT_EQ(osip_fifo_size(tr->transactionff), OSIP_MAX_FIFO);
    EXPECT_EQ(osip_transaction_add_event(nullptr, nullptr), -1);
}

TEST_F(CoreTest, KillEventAndUnmatchedEventsAreFreed)
{
    osip_transaction_t *tr = client(Req());
    osip_transaction_add_event(tr, __osip_event_new(KILL_TRANSACTION, 0));
    // No row for a 2xx to send in a client transaction: dropped with its message.
    osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(response(Req(), 200)));
    pass();
    // Of the three queued events only the INVITE-free request that client() queued had an effect:
    // it was sent and moved the state to trying.
    EXPECT_EQ(tr->state, NICT_TRYING);
    EXPECT_EQ(sent_.size(), 1u);
    osip_event_t *kill = __osip_event_new(KILL_TRANSACTION, tr->transactionid);
    // The executor takes over the event whatever it returns: 0 for the kill event, 1 for a timeout
    // that has no effect in this state.
    EXPECT_EQ(osip_transaction_execute(tr, kill), 0);
    EXPECT_EQ(osip_transaction_execute(tr, __osip_event_new(TIMEOUT_K, 0)), 1);
}

TEST_F(CoreTest, FindChoosesTheListByDirectionAndCSeqMethod)
{
    osip_transaction_t *nict = client(Req().m("BYE"));
    osip_transaction_t *nist = receive(request_text(Req().m("BYE").br("z9hG4bKsrv")));
    ASSERT_NE(nist, nullptr);
    // Empties both queues, so that the size of 1 checked at the end counts just the event added
    // there.
    pass();
    // A received response goes to the client list.
    osip_event_t *evt = osip_parse(response_text(Req().m("BYE"), 200).c_str());
    EXPECT_EQ(osip_find_transaction(osip_, evt), nict);
    osip_event_free(evt);
    // A response to send finds the server transaction by id.
    evt = osip_new_outgoing_sipmessage(response(Req().m("BYE"), 200));
    // An outgoing response is matched by id, while a received message is matched by its headers.
    evt->transactionid = nist->transactionid;
    EXPECT_EQ(osip_find_transaction(osip_, evt), nist);
    evt->transactionid = nict->transactionid; // not in the server list
    EXPECT_EQ(osip_find_transaction(osip_, evt), nullptr);
    // A timer type is in no list.
    evt->type = TIMEOUT_E;
    EXPECT_EQ(osip_find_transaction(osip_, evt), nullptr);
    // On -1 the event stays with the caller, hence the free below. On 0 it belongs to the queue,
    // and evt can still be read afterwards because no pass has run it.
    EXPECT_EQ(osip_find_transaction_and_add_event(osip_, evt), -1);
    osip_event_free(evt);
    // Received request for the server transaction, queued on it.
    evt = osip_parse(request_text(Req().m("BYE").br("z9hG4bKsrv")).c_str());
    EXPECT_EQ(osip_find_transaction_and_add_event(osip_, evt), 0);
    EXPECT_EQ(evt->transactionid, nist->transactionid);
    EXPECT_EQ(osip_fifo_size(nist->transactionff), 1);
}

TEST_F(CoreTest, RemoveTransaction)
{
    osip_transaction_t *tr = client(Req());
    EXPECT_EQ(osip_remove_transaction(osip_, tr), 0);
    // Removal only unlinks the transaction and does not free it, so tr is still valid here and
    // needs its own free below.
    EXPECT_EQ(osip_remove_transaction(osip_, tr), -1);
    EXPECT_EQ(osip_remove_transaction(osip_, nullptr), -1);
    EXPECT_EQ(osip_transaction_free2(tr), 0); // with its queued request
    EXPECT_EQ(osip_transaction_free2(nullptr), -1);
    EXPECT_EQ(osip_transaction_free(nullptr), -1);
}

// Callbacks that add or remove transactions during a pass.
TEST_F(CoreTest, PassRunsTransactionsMadeBehindAndSkipsNoneWhenOneLeaves)
{
    // The stack takes plain function pointers, so the lambdas can't capture and reach the test's
    // state through statics.
    static osip_t *g_osip;
    static osip_transaction_t *g_made;
    g_osip = osip_;
    g_made = nullptr;
    // The REGISTER callback makes a new server transaction (behind the
    // current one), the OPTIONS callback removes its own transaction.
    osip_set_message_callback(osip_, OSIP_NIST_REGISTER_RECEIVED, [](int i, osip_transaction_t *tr, osip_message_t *) {
        StackTest::current->cbs_.push_back({0, "msg", i, "", tr->transactionid});
        osip_event_t *evt = osip_parse(request_text(Req().m("NOTIFY").br("z9hG4bKnew")).c_str());
        g_made = osip_create_transaction(g_osip, evt);
        osip_transaction_add_event(g_made, evt);
    });
    // Only removes its transaction: the executor is still working on it, so the free waits until
    // the pass has returned.
    osip_set_message_callback(osip_, OSIP_NIST_OPTIONS_RECEIVED, [](int i, osip_transaction_t *tr, osip_message_t *) {
        StackTest::current->cbs_.push_back({0, "msg", i, "", tr->transactionid});
        osip_remove_transaction(g_osip, tr);
        StackTest::current->sent_.push_back({0, "removed", "", 0, tr->transactionid, ""});
    });
    osip_transaction_t *opt = receive(request_text(Req().m("OPTIONS").br("z9hG4bKo")));
    receive(request_text(Req().m("REGISTER").br("z9hG4bKr")));
    receive(request_text(Req().m("INFO").br("z9hG4bKi")));
    osip_nist_execute(osip_);
    // With OPTIONS gone, REGISTER moves into its place, and a pass that simply stepped to the next
    // position would skip it. The NOTIFY made during the pass is appended behind INFO and still
    // runs in the same pass.
    EXPECT_EQ(msg_indexes(), (std::vector<int>{OSIP_NIST_OPTIONS_RECEIVED, OSIP_NIST_REGISTER_RECEIVED,
                                                OSIP_NIST_INFO_RECEIVED, OSIP_NIST_NOTIFY_RECEIVED}));
    ASSERT_NE(g_made, nullptr);
    // The removed one is the caller's to free.
    osip_transaction_free2(opt);
}

// A callback that takes out the next transaction, or one already run and
// itself: the pass skips nothing still in the list and runs nothing taken
// out, and an event queued on one already run waits for the next pass.
TEST_F(CoreTest, PassGoesOnWhenCallbacksRemoveOtherTransactions)
{
    static osip_t *g_osip;
    static std::vector<osip_transaction_t *> trs;
    g_osip = osip_;
    trs.clear();
    // The order matters, as the callbacks address entries by position: 0 OPTIONS, 1 INFO, 2
    // CANCEL, 3 NOTIFY. A branch per method keeps the transactions apart.
    for (const char *m : {"OPTIONS", "INFO", "CANCEL", "NOTIFY", "SUBSCRIBE", "REGISTER"})
        trs.push_back(receive(request_text(Req().m(m).br(std::string("z9hG4bK") + m))));
    osip_set_message_callback(osip_, OSIP_NIST_OPTIONS_RECEIVED, [](int i, osip_transaction_t *tr, osip_message_t *) {
        StackTest::current->cbs_.push_back({0, "msg", i, "", tr->transactionid});
        osip_remove_transaction(g_osip, trs[1]); // the next one
    });
    // The list is now OPTIONS, CANCEL, NOTIFY, SUBSCRIBE, REGISTER. Taking out the first and third
    // leaves CANCEL, SUBSCRIBE, REGISTER, so the pass must go on at position 1, not 3.
    osip_set_message_callback(osip_, OSIP_NIST_NOTIFY_RECEIVED, [](int i, osip_transaction_t *tr, osip_message_t *) {
        StackTest::current->cbs_.push_back({0, "msg", i, "", tr->transactionid});
        osip_remove_transaction(g_osip, trs[0]); // one already run
        osip_remove_transaction(g_osip, tr);     // and itself
        // The answer to the CANCEL, run already: the next pass.
        osip_transaction_add_event(trs[2],
                                   osip_new_outgoing_sipmessage(response(Req().m("CANCEL").br("z9hG4bKCANCEL"), 200)));
    });
    osip_nist_execute(osip_);
    EXPECT_EQ(msg_indexes(),
              (std::vector<int>{OSIP_NIST_OPTIONS_RECEIVED, OSIP_NIST_CANCEL_RECEIVED, OSIP_NIST_NOTIFY_RECEIVED,
                                OSIP_NIST_SUBSCRIBE_RECEIVED, OSIP_NIST_REGISTER_RECEIVED}));
    EXPECT_EQ(osip_list_size(osip_->osip_nist_transactions), 3);
    // The 200 was queued behind the pass's current position, so it is still waiting; the second
    // pass sends it.
    EXPECT_EQ(osip_fifo_size(trs[2]->transactionff), 1);
    osip_nist_execute(osip_);
    EXPECT_EQ(msg_indexes().back(), OSIP_NIST_STATUS_2XX_SENT);
    // The three taken out of the list are the test's to free; INFO still holds the request that
    // never ran.
    for (int i : {0, 1, 3})
        osip_transaction_free2(trs[static_cast<size_t>(i)]);
}

} // namespace
