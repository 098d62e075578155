/*
 * Builds SIP messages as text, feeds them to an osip context and logs what the stack does in sent_
 * and cbs_. The stack's callbacks take no user pointer, so they reach the running fixture through
 * StackTest::current, which SetUp sets and TearDown clears. client, receive and answer queue
 * events without handling them; pass then runs the transaction loop and the timer steps. run_to
 * combines this with the fake clock, so callbacks and sends carry exact times.
 */
#include "stack_fixture.h"

#include <string.h>

#include "osip_index.h"

namespace stk {

// Null between tests. One static pointer means one recording fixture at a time.
StackTest *StackTest::current = nullptr;

namespace {

// The status code is looked at first: non-zero marks a response, such as "200"; otherwise the
// method names the request.
std::string what_of(const osip_message_t *sip)
{
    if (sip == nullptr)
        return "<none>";
    if (sip->status_code != 0)
        return std::to_string(sip->status_code);
    return sip->sip_method != nullptr ? sip->sip_method : "<no method>";
}

int on_send(osip_transaction_t *tr, osip_message_t *sip, char *host, int port, int)
{
    StackTest *t = StackTest::current;
    // The entry is added before the message is printed, so a message that cannot be printed still
    // counts as a send, with empty text. A send without a transaction gets tid 0.
    t->sent_.push_back({gw_now_ms(), what_of(sip), host != nullptr ? host : "<null>", port,
                        tr != nullptr ? tr->transactionid : 0, ""});
    char *text = nullptr;
    if (sip != nullptr && osip_message_to_str(sip, &text) == 0)
        t->sent_.back().text = text;
    osip_free(text);
    return 0;
}

void on_msg(int index, osip_transaction_t *tr, osip_message_t *sip)
{
    // Strings and the transaction number are stored instead of pointers, because the stack may
    // free the message while the entry is still to be checked.
    StackTest::current->cbs_.push_back({gw_now_ms(), "msg", index, what_of(sip), tr->transactionid});
}

// Records the end and leaves the transaction in its list. Tests can thus still read tr->state
// after the kill; TearDown frees it.
void on_kill(int kind, osip_transaction_t *tr)
{
    StackTest::current->cbs_.push_back({gw_now_ms(), "kill", kind, "", tr->transactionid});
}

void on_tperr(int kind, osip_transaction_t *tr, int error)
{
    StackTest::current->cbs_.push_back({gw_now_ms(), "tperr", kind, std::to_string(error), tr->transactionid});
}

void free_all(osip_t *osip, osip_list_t *li)
{
    // Each removal shortens the list, so index 0 is the next one each time. Removing comes before
    // freeing, or the list would hold a dangling pointer.
    while (osip_list_size(li) > 0) {
        osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(li, 0));
        osip_remove_transaction(osip, tr);
        osip_transaction_free2(tr);
    }
}

bool any_queued(osip_t *osip)
{
    for (osip_list_t *li : {osip->osip_ict_transactions, osip->osip_ist_transactions,
                            osip->osip_nict_transactions, osip->osip_nist_transactions})
        for (int i = 0; i < osip_list_size(li); i++)
            if (osip_fifo_size(static_cast<osip_transaction_t *>(osip_list_get(li, i))->transactionff) > 0)
                return true;
    return false;
}

} // namespace

std::string request_text(const Req &r)
{
    std::string s = r.method + " sip:b@10.0.0.2 SIP/2.0\r\n";
    if (!r.no_via) {
        // The branch is written before via_params, which must bring its own leading semicolon.
        s += "Via: SIP/2.0/" + r.via_proto + " " + r.sent_by;
        if (!r.no_branch)
            s += ";branch=" + r.branch;
        s += r.via_params + "\r\n";
    }
    s += "From: <sip:a@10.0.0.1>;tag=f1\r\n";
    s += "To: <sip:b@10.0.0.2>" + (r.to_tag.empty() ? std::string() : ";tag=" + r.to_tag) + "\r\n";
    s += "Call-ID: " + r.call_id + "\r\n";
    // A separate cseq_method makes a request whose CSeq disagrees with its request line.
    s += "CSeq: 1 " + (r.cseq_method.empty() ? r.method : r.cseq_method) + "\r\n";
    // Without a closing CR LF in extra, the Content-Length line would run into the last extra
    // header.
    s += r.extra;
    s += "Content-Length: 0\r\n\r\n";
    return s;
}

// The To tag comes from the argument and not from r.to_tag, so a BYE sent with tag t1 is answered
// with srv1 by default. Lines in r.extra are not copied.
std::string response_text(const Req &r, int status, const std::string &to_tag)
{
    std::string s = "SIP/2.0 " + std::to_string(status) + " Whatever\r\n";
    if (!r.no_via) {
        s += "Via: SIP/2.0/" + r.via_proto + " " + r.sent_by;
        if (!r.no_branch)
            s += ";branch=" + r.branch;
        s += r.via_params + "\r\n";
    }
    s += "From: <sip:a@10.0.0.1>;tag=f1\r\n";
    s += "To: <sip:b@10.0.0.2>" + (to_tag.empty() ? std::string() : ";tag=" + to_tag) + "\r\n";
    s += "Call-ID: " + r.call_id + "\r\n";
    s += "CSeq: 1 " + (r.cseq_method.empty() ? r.method : r.cseq_method) + "\r\n";
    s += "Content-Length: 0\r\n\r\n";
    return s;
}

// The caller owns the result. Text that does not parse is freed here, fails the test without
// stopping it and gives null.
osip_message_t *parse(const std::string &text)
{
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0)
        return nullptr;
    if (osip_message_parse(m, text.c_str()) != 0) {
        osip_message_free(m);
        ADD_FAILURE() << "test message does not parse:\n" << text;
        return nullptr;
    }
    return m;
}

osip_message_t *request(const Req &r) { return parse(request_text(r)); }

osip_message_t *response(const Req &r, int status, const std::string &to_tag)
{
    return parse(response_text(r, status, to_tag));
}

void StackTest::SetUp()
{
    current = this;
    // The clock starts away from zero, so recorded times are absolute and have to be reduced by
    // start_ before they compare with now().
    start_ = 1000000;
    // The fake clock is in place before the stack is created, so no timer can start from real
    // time.
    gw_clock_fake(start_);
    ASSERT_EQ(osip_init(&osip_), 0);
    if (STACK_WITHOUT_INDEX)
        osip_index::destroy(osip_);
    // Confirms that the build variant really runs with or without the index, as otherwise both
    // builds could test the same path.
    ASSERT_EQ(osip_index::on(osip_), STACK_WITHOUT_INDEX == 0);
    osip_set_cb_send_message(osip_, [](osip_transaction_t *tr, osip_message_t *sip, char *host, int port,
                                       int sock) -> int {
        StackTest *t = StackTest::current;
        on_send(tr, sip, host, port, sock);
        // Every attempt is recorded, even one that then fails. With fail_send_after_ at 2, two
        // sends return 0 while it counts down, and from the third on send_result_ is returned; a
        // negative value applies send_result_ at once.
        if (t->fail_send_after_ < 0)
            return t->send_result_;
        if (t->fail_send_after_ > 0) {
            t->fail_send_after_--;
            return 0;
        }
        return t->send_result_;
    });
    for (int i = 0; i < OSIP_MESSAGE_CALLBACK_COUNT; i++)
        ASSERT_EQ(osip_set_message_callback(osip_, i, on_msg), 0);
    for (int k = 0; k < OSIP_TRANSACTION_KINDS; k++) {
        ASSERT_EQ(osip_set_kill_transaction_callback(osip_, k, on_kill), 0);
        ASSERT_EQ(osip_set_transport_error_callback(osip_, k, on_tperr), 0);
    }
}

void StackTest::TearDown()
{
    free_all(osip_, osip_->osip_ict_transactions);
    free_all(osip_, osip_->osip_ist_transactions);
    free_all(osip_, osip_->osip_nict_transactions);
    free_all(osip_, osip_->osip_nist_transactions);
    osip_release(osip_);
    // The timer settings are globals that outlive the context, so a changed value would leak into
    // the next test. The setter prints a line, which is avoided when nothing changed.
    if (retransmit_t1 != 500 || retransmit_t2 != 4000 || non_invite_ts_exp != 32000 || invite_ts_exp != 32000)
        set_osip_timer_value(500, 4000, 32000, 32000);
    gw_clock_real();
    current = nullptr;
}

void StackTest::pass()
{
    // The bound keeps a test from hanging if events keep producing events; after ten rounds the
    // rest stays queued.
    for (int i = 0; i < 10; i++) {
        osip_transaction_loop(osip_);
        osip_timers_ict_execute(osip_);
        osip_timers_ist_execute(osip_);
        osip_timers_nict_execute(osip_);
        osip_timers_nist_execute(osip_);
        if (!any_queued(osip_))
            return;
    }
}

void StackTest::run_to(int64_t until)
{
    // Steps of one millisecond let each timer fire at its exact time. When the target is already
    // reached, no pass runs at all.
    while (now() < until) {
        gw_clock_advance(1);
        pass();
    }
}

osip_transaction_t *StackTest::client(const Req &r)
{
    osip_message_t *m = request(r);
    if (m == nullptr)
        return nullptr;
    osip_transaction_t *tr = nullptr;
    // INVITE gets the INVITE client machine, any other method the non-INVITE one. If this fails,
    // no event holds the message yet, so it is freed here.
    if (osip_transaction_init(&tr, r.method == "INVITE" ? ICT : NICT, osip_, m) != 0) {
        osip_message_free(m);
        return nullptr;
    }
    osip_event_t *evt = osip_new_outgoing_sipmessage(m);
    EXPECT_NE(evt, nullptr);
    osip_transaction_add_event(tr, evt);
    return tr;
}

osip_transaction_t *StackTest::receive(const std::string &text)
{
    osip_event_t *evt = osip_parse(text.c_str());
    if (evt == nullptr)
        return nullptr;
    // With 1 as the last argument a match also queues the event on the transaction it finds, so
    // evt must not be added or freed again afterwards.
    osip_transaction_t *tr = __osip_find_transaction(osip_, evt, 1);
    if (tr != nullptr)
        return tr;
    tr = osip_create_transaction(osip_, evt);
    if (tr == nullptr) {
        osip_event_free(evt);
        return nullptr;
    }
    osip_transaction_add_event(tr, evt);
    return tr;
}

void StackTest::answer(osip_transaction_t *tr, const Req &r, int status)
{
    osip_event_t *evt = osip_new_outgoing_sipmessage(response(r, status));
    ASSERT_NE(evt, nullptr);
    // A failed ASSERT leaves this function but not the calling test, which runs on with nothing
    // queued.
    ASSERT_EQ(osip_transaction_add_event(tr, evt), 0);
}

std::vector<int64_t> StackTest::send_times() const
{
    std::vector<int64_t> v;
    for (const Sent &s : sent_)
        v.push_back(s.at - start_);
    return v;
}

// Order of occurrence is kept; kill and transport-error entries are left out, so their place
// between messages has to be checked in cbs_ itself.
std::vector<int> StackTest::msg_indexes() const
{
    std::vector<int> v;
    for (const Cb &c : cbs_)
        if (c.kind == "msg")
            v.push_back(c.index);
    return v;
}

int StackTest::kills() const
{
    int n = 0;
    for (const Cb &c : cbs_)
        n += c.kind == "kill";
    return n;
}

} // namespace stk
