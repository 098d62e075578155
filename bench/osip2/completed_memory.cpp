// Anonymous memory of transactions that have their final answer and wait
// for their last timer, 10,000 of each kind, as a request load leaves them:
// OPTIONS answered 200 (non-INVITE server, timer J 32 s), INVITEs answered
// 486 and then ACKed (INVITE server, completed then confirmed), and
// OPTIONS this side sent and got a 200 for (non-INVITE client, timer K).
// Each received message is printed once, as the agent's transport logs it,
// and each one sent is printed by the send callback. Then one request of
// each server kind is repeated, to show that it is still answered, and all
// are freed.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "anon_memory.h"
#include "osip2.h"

namespace {

// Transactions per kind and the divisor of every "each" figure in report(). The repetitions in
// main use number 7, which has to stay below this to hit a live transaction.
constexpr int kCount = 10000;

int g_sent = 0;

// Stands in for the network: the message is rendered as for a real send, the text is dropped, and
// 0 tells the stack it went out. Only a message that could be printed counts in g_sent.
int send_printed(osip_transaction_t *, osip_message_t *sip, char *, int, int)
{
    char *text = nullptr;
    if (osip_message_to_str(sip, &text) != 0)
        return -1;
    osip_free(text);
    g_sent++;
    return 0;
}

std::string head(const char *method, const std::string &n, const char *uri)
{
    std::string s = std::string(method) + " " + uri + " SIP/2.0\r\n";
    s += "Via: SIP/2.0/UDP 127.0.0.2:5061;branch=z9hG4bK-" + n + "-mem\r\n";
    s += "From: <sip:bench@127.0.0.2:5061>;tag=" + n + "SIPpTag00" + n + "\r\n";
    s += "To: <sip:100@127.0.0.1:5060>\r\n";
    s += "Call-ID: " + n + "-mem@127.0.0.2\r\n";
    return s;
}

std::string options(int i)
{
    std::string s = head("OPTIONS", std::to_string(i), "sip:100@127.0.0.1:5060");
    s += "CSeq: 1 OPTIONS\r\nContact: <sip:bench@127.0.0.2:5061>\r\nMax-Forwards: 70\r\n";
    s += "Accept: application/sdp\r\nContent-Length: 0\r\n\r\n";
    return s;
}

std::string invite(int i, const char *method = "INVITE")
{
    const std::string sdp = "v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\n"
                            "t=0 0\r\nm=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    std::string s = head(method, std::to_string(i), "sip:100@127.0.0.1:5060");
    s += std::string("CSeq: 1 ") + method + "\r\nContact: <sip:bench@127.0.0.2:5061>\r\nMax-Forwards: 70\r\n";
    // The ACK shares the INVITE's branch and CSeq number but has no body, so it ends before the
    // SDP headers.
    if (strcmp(method, "ACK") == 0)
        return s + "Content-Length: 0\r\n\r\n";
    s += "Subject: Performance Test\r\nContent-Type: application/sdp\r\n";
    return s + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// An answer as the agent builds one: the request's Vias, From, To (tagged),
// Call-ID and CSeq, its own Contact, User-Agent and Allow.
osip_message_t *answer(const osip_message_t *req, int status, const char *reason)
{
    osip_message_t *a = nullptr;
    osip_message_init(&a);
    // The version, reason and tag setters keep the pointer they get, hence the osip_strdup copies;
    // the header setters further down parse literals.
    osip_message_set_version(a, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(a, status);
    osip_message_set_reason_phrase(a, osip_strdup(reason));
    osip_to_clone(req->to, &a->to);
    osip_from_clone(req->from, &a->from);
    osip_call_id_clone(req->call_id, &a->call_id);
    osip_cseq_clone(req->cseq, &a->cseq);
    // The copied Via carries the branch by which a client transaction recognises its answer.
    osip_list_clone_into(req->vias, a->vias, osip_via_clone, osip_via_free);
    osip_to_set_tag(a->to, osip_strdup("1234567890"));
    osip_message_set_header(a, "User-Agent", "bench");
    osip_message_set_contact(a, "<sip:100@127.0.0.1:5060>");
    osip_message_set_allow(a, "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE");
    osip_message_set_content_length(a, "0");
    return a;
}

// Queues the answer on the transaction instead of sending it; the send callback runs when an
// executor processes that event. The event then owns the message.
void answer_with(int, osip_transaction_t *tr, osip_message_t *req, int status, const char *reason)
{
    osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(answer(req, status, reason)));
}

void options_received(int type, osip_transaction_t *tr, osip_message_t *req) { answer_with(type, tr, req, 200, "OK"); }

// A final answer other than 2xx is needed here: a 2xx would end the INVITE server transaction at
// once, while 486 keeps it completed until the ACK.
void invite_received(int type, osip_transaction_t *tr, osip_message_t *req)
{
    answer_with(type, tr, req, 486, "Busy Here");
}

// A received datagram as the transport hands it on, printed once for the log.
osip_event_t *received(const std::string &text)
{
    osip_event_t *evt = osip_parse(text.c_str());
    char *printed = nullptr;
    if (evt != nullptr && osip_message_to_str(evt->sip, &printed) == 0)
        osip_free(printed);
    return evt;
}

// Looks for a matching transaction first and creates one only for a new request. Nothing is
// answered here, since events are just queued until an executor runs.
void deliver(osip_t *osip, const std::string &text)
{
    osip_event_t *evt = received(text);
    if (evt == nullptr)
        return;
    // On 0 the matched transaction has taken the event, so it must not be freed here.
    if (osip_find_transaction_and_add_event(osip, evt) == 0)
        return;
    osip_transaction_t *tr = osip_create_transaction(osip, evt);
    if (tr == nullptr) {
        osip_event_free(evt);
        return;
    }
    osip_transaction_add_event(tr, evt);
}

// Takes the head until the list is empty. The removal has to come first, as osip_transaction_free2
// does not unlink the transaction and the loop would not end.
void free_all(osip_t *osip, osip_list_t *li)
{
    while (osip_list_size(li) > 0) {
        osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(li, 0));
        osip_remove_transaction(osip, tr);
        osip_transaction_free2(tr);
    }
}

// Growth since `before` spread over kCount: 2,000 kB before and 42,000 kB now print as 4.00 kB
// each.
void report(const char *what, long before)
{
    const long now = anon_kb();
    printf("%-44s %7ld kB (%.2f kB each)\n", what, now, (now - before) / static_cast<double>(kCount));
}

} // namespace

int main()
{
    osip_t *osip = nullptr;
    if (osip_init(&osip) != 0)
        return 1;
    osip_set_cb_send_message(osip, send_printed);
    osip_set_message_callback(osip, OSIP_NIST_OPTIONS_RECEIVED, options_received);
    osip_set_message_callback(osip, OSIP_IST_INVITE_RECEIVED, invite_received);
    // Measured after the stack is set up, so its fixed share is not charged to the transactions.
    const long idle = anon_kb();
    printf("%-44s %7ld kB\n", "idle", idle);

    for (int i = 0; i < kCount; i++)
        deliver(osip, options(i));
    osip_nist_execute(osip);
    // The answers were queued by the callback during the first pass; a second pass handles any
    // still waiting.
    osip_nist_execute(osip);
    report("non-INVITE server, 200 sent (completed)", idle);
    // Drops the count of the first answers, so that 1 below means exactly one message sent for the
    // repetition.
    g_sent = 0;
    deliver(osip, options(7));
    osip_nist_execute(osip);
    printf("  repeated OPTIONS answered again: %s\n", g_sent == 1 ? "yes" : "no");
    free_all(osip, osip->osip_nist_transactions);
    // Hands freed heap pages back to the kernel; otherwise memory kept by the allocator would show
    // up as still in use.
    malloc_trim(0);
    report("all freed", idle);

    for (int i = 0; i < kCount; i++)
        deliver(osip, invite(i));
    osip_ist_execute(osip);
    osip_ist_execute(osip);
    // Has to be read before the ACKs go in, because they move the transactions on to confirmed.
    report("INVITE server, 486 sent (completed)", idle);
    g_sent = 0;
    deliver(osip, invite(7));
    osip_ist_execute(osip);
    printf("  repeated INVITE answered again: %s\n", g_sent == 1 ? "yes" : "no");
    for (int i = 0; i < kCount; i++)
        deliver(osip, invite(i, "ACK"));
    osip_ist_execute(osip);
    report("INVITE server, ACK received (confirmed)", idle);
    free_all(osip, osip->osip_ist_transactions);
    malloc_trim(0);
    report("all freed", idle);

    for (int i = 0; i < kCount; i++) {
        osip_message_t *req = nullptr;
        osip_event_t *evt = osip_parse(options(i).c_str());
        if (evt == nullptr)
            continue;
        req = evt->sip;
        // Detaches the request so that freeing the event leaves it alive for the client
        // transaction.
        evt->sip = nullptr;
        osip_event_free(evt);
        osip_transaction_t *tr = nullptr;
        if (osip_transaction_init(&tr, NICT, osip, req) != 0) {
            osip_message_free(req);
            continue;
        }
        osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(req));
    }
    // The requests must be executed before the loop below, which builds each answer from
    // orig_request.
    osip_nict_execute(osip);
    osip_list_t *li = osip->osip_nict_transactions;
    for (int i = 0; i < osip_list_size(li); i++) {
        osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(li, i));
        char *text = nullptr;
        // The answer goes through text and is parsed again in deliver, so the transaction holds a
        // message as received; the built one stays owned here and is freed below.
        osip_message_t *ok = answer(tr->orig_request, 200, "OK");
        if (osip_message_to_str(ok, &text) == 0) {
            deliver(osip, text);
            osip_free(text);
        }
        osip_message_free(ok);
    }
    osip_nict_execute(osip);
    report("non-INVITE client, 200 received (completed)", idle);
    free_all(osip, li);
    malloc_trim(0);
    report("all freed", idle);

    osip_release(osip);
    return 0;
}
