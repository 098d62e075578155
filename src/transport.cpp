/*
 * Moves SIP datagrams between the sockets and the osip stack. Outgoing messages are serialised,
 * queued by msg_send and written out by transport_send. transport_recv undoes the configured
 * cipher, then passes the text through the spam, STUN, resend and rerecv filters before a
 * transaction sees it. Two lists on the phone hold message copies with an expiry: resend_list for
 * answers to INVITE, and rerecv_list for messages compared with what arrives later. Both
 * directions share gs_buffer, so its contents last only for one handler call. At start
 * phone_set_addr must come before phone_create_socket, which binds the address it finds.
 */
#include "transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "avscrypt.h"
#include "et263_encrypt.h"
#include "fastcrypt.h"
#include "gw_clock.h"
#include "log.h"
#include "n2c_crypt.h"
#include "phone.h"
#include "rc4.h"
#include "relay.h"
#include "resolv.h"
#include "sipmsg.h"
#include "stun.h"
#include "options.h"

extern "C" {
// Stays 0 until the first accepted STUN answer has started registration; later answers then only
// refresh the public address.
int g_stun_ok;
}

namespace {

const char *nz(const char *s) { return s ? s : ""; }

// The cast comes before the multiplication, as seconds times 1000000 would overflow 32 bits.
int64_t expiry_us(const resend_msg *m) { return static_cast<int64_t>(m->exp_sec) * 1000000 + m->exp_usec; }

// The comparison is strict: a record whose expiry equals the current time still counts as live.
bool dead(const resend_msg *m) { return expiry_us(m) < gw_now_us(); }

// Stores an absolute time, split into seconds and microseconds. With the clock at 5000250 and 10
// seconds to live, t is 15000250, kept as 15 and 250; expiry_us joins them again.
void set_expiry(resend_msg *m, int seconds)
{
    int64_t t = gw_now_us() + static_cast<int64_t>(seconds) * 1000000;
    m->exp_sec = static_cast<int32_t>(t / 1000000);
    m->exp_usec = static_cast<int32_t>(t % 1000000);
}

ktimer *timers_of(app *a) { return a ? &a->timers : nullptr; }

// The tag text belongs to the header and lives only as long as its message. A missing header or
// tag gives null, which same() never matches.
const char *tag_of(const osip_from_t *h)
{
    osip_generic_param_t *t = nullptr;
    if (h)
        osip_from_get_tag(h, &t);
    return t ? t->value : nullptr;
}

const char *cseq_number(const osip_message_t *m) { return m && m->cseq ? m->cseq->number : nullptr; }

// Null equals nothing, not even another null, so two messages that both lack a tag are not taken
// for the same dialog.
bool same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// Sets up a new state for each datagram, so the key stream starts over each time. A lost or
// reordered datagram therefore can't put the two ends out of step.
rc4_state rc4_for_key()
{
    rc4_state s;
    const char *key = gs_rc4_key ? gs_rc4_key : "";
    rc4_setup(&s, reinterpret_cast<const unsigned char *>(key), static_cast<int>(strlen(key)));
    return s;
}

// Serialises the message with the Route setting; the text or null.
char *print_route(osip_message_t *sip)
{
    char *text = nullptr;
    if (osip_message_to_str_route(sip, &text, gi_disable_route_field) != 0)
        return nullptr;
    return text;
}

// Serialises the stored message again on each send, so a change of the Route setting takes effect
// on repeats too. Returns -1 only when no text could be made; the result of msg_send isn't passed
// on.
int send_text(resend_msg *m, osip_message_t *sip)
{
    char *text = print_route(sip);
    if (!text)
        return -1;
    klog_nl("Sending Message to %s:%d:\n%s\n", nz(m->host), m->port, text);
    msg_send(m->app, text, static_cast<int>(strlen(text)), m->host, m->port);
    osip_free(text);
    return 0;
}

} // namespace

// ---------------------------------------------------------------- records

extern "C" int resend_msg_init(resend_msg *m, void *parent)
{
    // Unlike rerecv_msg_init, this doesn't clear the record. Storage must arrive zeroed, as calloc
    // gives it, because destroy frees msg and host whatever they hold.
    if (!m)
        return -1;
    obj_header_init(m, "resend_msg", parent, resend_msg_destroy);
    return 0;
}

// Makes a heap record with its own clone of the message and its own copy of the host, so the
// caller keeps and frees its originals. Null means that the allocation or the clone failed.
extern "C" resend_msg *resend_msg_create(void *parent, osip_message_t *msg, const char *host, int port, app *a,
                                         int seconds)
{
    resend_msg *m = static_cast<resend_msg *>(calloc(1, sizeof *m));
    if (!m)
        return nullptr;
    resend_msg_init(m, parent);
    // This mark tells resend_msg_destroy to free the struct itself. A record initialised in place
    // lacks it and only has its contents freed.
    m->hdr.magic = OBJ_MAGIC_CREATED;
    if (msg && osip_message_clone(msg, &m->msg) != 0) {
        free(m);
        return nullptr;
    }
    m->host = host ? strdup(host) : nullptr;
    m->port = port;
    m->app = a;
    set_expiry(m, seconds);
    return m;
}

// The caller must first take the record off its list and reset its timer, since both hold a plain
// pointer to it.
extern "C" int resend_msg_destroy(void *v)
{
    resend_msg *m = static_cast<resend_msg *>(v);
    if (!m)
        return -1;
    klog_red("Destroy resend msg");
    CHECKPOINT();
    osip_message_free(m->msg);
    free(m->host);
    // Cleared so that a record that isn't on the heap can be destroyed twice without a double
    // free.
    m->msg = nullptr;
    m->host = nullptr;
    if (m->hdr.magic == OBJ_MAGIC_CREATED)
        free(m);
    return 0;
}

extern "C" int rerecv_msg_init(rerecv_msg *m, void *parent)
{
    if (!m)
        return -1;
    // Clears the record first, so plain malloc is enough in rerecv_msg_create. It also wipes the
    // magic, which is why that is set only after this call.
    memset(m, 0, sizeof *m);
    obj_header_init(m, "rerecv_msg", parent, rerecv_msg_destroy);
    return 0;
}

extern "C" rerecv_msg *rerecv_msg_create(void *parent, osip_message_t *msg, const char *host, int port, app *a,
                                         int seconds)
{
    rerecv_msg *m = static_cast<rerecv_msg *>(malloc(sizeof *m));
    if (!m)
        return nullptr;
    rerecv_msg_init(m, parent);
    m->hdr.magic = OBJ_MAGIC_CREATED;
    if (msg && osip_message_clone(msg, &m->msg) != 0) {
        free(m);
        return nullptr;
    }
    m->host = host ? strdup(host) : nullptr;
    m->port = port;
    m->app = a;
    set_expiry(m, seconds);
    return m;
}

extern "C" int rerecv_msg_destroy(void *v)
{
    rerecv_msg *m = static_cast<rerecv_msg *>(v);
    if (!m)
        return -1;
    osip_message_free(m->msg);
    free(m->host);
    m->msg = nullptr;
    m->host = nullptr;
    if (m->hdr.magic == OBJ_MAGIC_CREATED)
        free(m);
    return 0;
}

// Remembers a message for 10 seconds so that transport_rerecv_filter can recognise repeats. The
// list owns the record after a successful push; if the push fails it is destroyed here.
extern "C" int transport_rerecv_add(phone *p, osip_message_t *msg, const char *host, int port)
{
    if (!p || !msg)
        return -1;
    app *a = static_cast<app *>(obj_find_parent(p, "app"));
    rerecv_msg *m = rerecv_msg_create(p, msg, host, port, a, 10);
    if (!m)
        return -1;
    if (klist_push(&p->rerecv_list, m) != 0) {
        rerecv_msg_destroy(m);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- sending

extern "C" int cal_message_len(osip_message_t *sip, char **text)
{
    if (!sip || !text)
        return -1;
    *text = nullptr;
    char *ct = nullptr;
    if (sip->content_type)
        osip_content_type_to_str(sip->content_type, &ct);
    // Compares the 21 characters of the type only, so parameters after it and a different letter
    // case still match.
    const bool event = ct && strncasecmp(ct, "audio/telephone-event", 21) == 0;
    osip_free(ct);
    if (event) {
        if (osip_message_to_str2_route(sip, text, gi_disable_route_field) != 0 || !*text)
            return -1;
        const char *end = strstr(*text, "\r\n\r\n");
        // The computed length below assumes a body of exactly 4 bytes, so any other Content-Length
        // text, or headers without their closing blank line, is refused.
        if (!strstr(*text, "Content-Length:     4") || !end) {
            osip_free(*text);
            *text = nullptr;
            return -1;
        }
        // Headers, the 4 bytes of the blank-line mark, then the 4 body bytes: with the mark at
        // offset 400 the result is 400 + 4 + 4 = 408.
        return static_cast<int>(end + 4 - *text) + 4;
    }
    if (osip_message_to_str_route(sip, text, gi_disable_route_field) != 0 || !*text)
        return -1;
    return static_cast<int>(strlen(*text));
}

// Queues length bytes on the SIP socket. A host in dotted IPv4 form goes straight to ksock_sendto,
// while any other text is treated as a name and goes out through the phone's resolver.
extern "C" int msg_send(app *a, const char *data, int length, const char *host, int port)
{
    phone *p = app_get_phone(a);
    if (!p || !data || !host || length < 0)
        return -1;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    if (inet_pton(AF_INET, host, &sin.sin_addr) == 1) {
        klog("%s:%d", host, port);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        return ksock_sendto(&a->socks, p->sip_sock, data, length, reinterpret_cast<struct sockaddr *>(&sin),
                            sizeof sin);
    }
    return ksock_dns_sendto(&a->socks, p->sip_sock, data, length, host, static_cast<uint16_t>(port), p->resolver);
}

// Finds the app through the transaction's instance, so that must be set before the stack sends
// anything. After sending, a 180 or 2xx answer to an INVITE is also recorded in resend_list, to be
// repeated until an ACK or CANCEL removes it or it expires.
extern "C" int send_msg(osip_transaction_t *tr, osip_message_t *sip, char *host, int port, int out_socket)
{
    (void)out_socket;
    app *a = tr ? static_cast<app *>(osip_transaction_get_your_instance(tr)) : nullptr;
    phone *p = app_get_phone(a);
    if (!p || !sip)
        return -1;
    // A request replaces dest and port with its own next hop; a response keeps the host and port
    // passed in.
    char *dest = host;
    if (sipmsg_get_destination(sip, &dest, &port) != 0 || !dest) {
        klog("get destination error!");
        return -1;
    }
    char *text = nullptr;
    int length = cal_message_len(sip, &text);
    if (length < 1) {
        osip_free(text);
        return -1;
    }
    // The destination may point into the message; keep a copy.
    char *dest_copy = strdup(dest);
    klog_nl("Sending Message to %s:%d:\n%s\n", dest_copy ? dest_copy : "", port, text);
    msg_send(a, text, length, dest_copy, port);
    osip_free(text);

    // The original request decides, not the message being sent: status_code 0 marks it as a
    // request, and its method must be INVITE.
    const osip_message_t *req = tr->orig_request;
    const int st = sip->status_code;
    if (req && req->status_code == 0 && req->sip_method && strncmp(req->sip_method, "INVITE", 6) == 0 &&
        (st == 180 || (st >= 200 && st < 300))) {
        klog("the message is INVITE");
        const bool ok = st >= 200;
        // A 2xx is kept for 10 seconds, a 180 until 10 seconds before the unanswered limit. With
        // unanswer_exp at 120000 that gives 120 - 10 = 110 seconds.
        int seconds = ok ? 10 : unanswer_exp / 1000 - 10;
        resend_msg *m = resend_msg_create(p, sip, dest_copy, port, a, seconds);
        if (m && klist_push(&p->resend_list, m) == 0) {
            // A 180 is first due again after 60000 ms, so a record that lives 60 seconds or less
            // gets no timer: it would be dead by then. It still stays in the list until a sweep,
            // ACK or CANCEL removes it.
            if (ok || seconds > 60)
                ktimer_set(&a->timers, ok ? 500 : 60000, transport_resend, m);
        } else {
            // Reached when creation or the push failed. Null is accepted, and no timer points at
            // the record yet.
            resend_msg_destroy(m);
        }
    }
    free(dest_copy);
    return 0;
}

// Timer handler for a resend_list record: returns 1 after a repeat and 0 once the record has
// expired. It doesn't free the expired record; the sweep in transport_resend_filter does that when
// the next message arrives.
extern "C" int transport_resend(void *v)
{
    resend_msg *m = static_cast<resend_msg *>(v);
    if (!m)
        return 0;
    if (dead(m)) {
        klog_red("timeout!");
        return 0;
    }
    send_text(m, m->msg);
    return 1;
}

extern "C" int rerecv_send(void *v)
{
    rerecv_msg *m = static_cast<rerecv_msg *>(v);
    if (m)
        send_text(m, m->msg);
    return 0;
}

// List comparator in which 0 means a match. An ACK fits a stored answer when both tags and the
// CSeq number agree; the CSeq method isn't compared, since the answer carries INVITE and the ACK
// carries ACK.
extern "C" int resend_msg_ack_cmp(void *v, const void *k)
{
    const resend_msg *m = static_cast<const resend_msg *>(v);
    const osip_message_t *ack = static_cast<const osip_message_t *>(k);
    if (!m || !m->msg || !ack)
        return 1;
    const char *t1 = tag_of(m->msg->to), *t2 = tag_of(ack->to);
    const char *f1 = tag_of(m->msg->from), *f2 = tag_of(ack->from);
    klog("%s = %s,%s = %s,%s = %s, %s = %s", "to_tag1", nz(t1), "to_tag2", nz(t2), "from_tag1", nz(f1),
         "from_tag2", nz(f2));
    if (same(t1, t2) && same(f1, f2) && same(cseq_number(m->msg), cseq_number(ack))) {
        klog("tag & cseq matched!");
        return 0;
    }
    return 1;
}

// Like the ACK comparator but without the To tag: a CANCEL repeats the To of the INVITE, which has
// no tag at the start of a call, while the stored answer may have one.
extern "C" int resend_msg_cancel_cmp(void *v, const void *k)
{
    const resend_msg *m = static_cast<const resend_msg *>(v);
    const osip_message_t *cancel = static_cast<const osip_message_t *>(k);
    if (!m || !m->msg || !cancel)
        return 1;
    const char *f1 = tag_of(m->msg->from), *f2 = tag_of(cancel->from);
    if (!f1 || !f2) {
        CHECKPOINT();
        return 1;
    }
    if (same(f1, f2) && same(cseq_number(m->msg), cseq_number(cancel))) {
        klog("tag & cseq matched!");
        return 0;
    }
    return 1;
}

// This comparator has a side effect: for an expired record it resets the timer before reporting
// the match. The caller may therefore destroy the record at once without leaving the timer a
// dangling pointer.
extern "C" int resend_msg_timeout_cmp(void *v, const void *k)
{
    resend_msg *m = static_cast<resend_msg *>(v);
    (void)k;
    if (!m || !dead(m))
        return 1;
    ktimer_reset(timers_of(m->app), transport_resend, m);
    klog("transport resend timeout!");
    return 0;
}

// A result of 1 makes transport_recv drop the ACK, and 0 lets it go on to the transactions. Only
// an ACK with a body that isn't application/sdp gives 1; an ACK without a body gives 0.
extern "C" int transport_process_ack(app *a, osip_message_t *ack)
{
    klog("transport process ack");
    phone *p = app_get_phone(a);
    // Calls come with the call record; until then no dialog matches and the
    // ACK's SDP has no call to complete.
    call *c = phone_search_call_by_dialog_uas(p, ack);
    osip_body_t *body = nullptr;
    osip_message_get_body(ack, 0, &body);
    if (!body)
        return 0;
    const osip_content_type_t *ct = ack->content_type;
    if (!ct || !ct->type || !ct->subtype || strcasecmp(ct->type, "application") != 0 ||
        strcasecmp(ct->subtype, "sdp") != 0) {
        klog("no sdp in message for ack!");
        return 1;
    }
    if (!c) {
        klog("can't find call!");
        return 0;
    }
    return 0;
}

// Runs on each parsed message. It first clears expired records, then lets an ACK or CANCEL end the
// repeats of the answer it belongs to. Nonzero tells transport_recv to drop the message; a CANCEL
// gives 0, so its transaction still gets it.
extern "C" int transport_resend_filter(app *a, osip_message_t *sip)
{
    phone *p = app_get_phone(a);
    if (!p || !sip)
        return 0;
    // Each call takes one matching record off the list, so the loop runs until none is left. The
    // comparator ignores the key passed here.
    while (resend_msg *m = static_cast<resend_msg *>(klist_remove_get(&p->resend_list, a, resend_msg_timeout_cmp))) {
        resend_msg_destroy(m);
        klog("Delete 1 resend message!");
    }
    if (sip->sip_method && strncmp(sip->sip_method, "ACK", 3) == 0) {
        klog("is ack!");
        int result = 0;
        // One INVITE can have left both a 180 and a 200 in the list with the same tags and CSeq
        // number, so the ACK has to clear more than one record.
        while (resend_msg *m = static_cast<resend_msg *>(klist_remove_get(&p->resend_list, sip, resend_msg_ack_cmp))) {
            ktimer_reset(&a->timers, transport_resend, m);
            // Read before the destroy, which frees the message. Only a stored 200 leads to ACK
            // processing; a 180 removed by the same ACK doesn't.
            const bool was_200 = m->msg && m->msg->status_code == 200;
            resend_msg_destroy(m);
            if (was_200)
                result = transport_process_ack(a, sip);
        }
        return result;
    }
    if (sip->sip_method && strncmp(sip->sip_method, "CANCEL", 6) == 0) {
        klog("is Cancel!");
        // Removes at most one record, unlike the ACK branch.
        resend_msg *m = static_cast<resend_msg *>(klist_remove_get(&p->resend_list, sip, resend_msg_cancel_cmp));
        if (m) {
            ktimer_reset(&a->timers, transport_resend, m);
            resend_msg_destroy(m);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- rerecv filter

extern "C" int rerecv_msg_timeout_cmp(void *v, const void *k)
{
    (void)k;
    const rerecv_msg *m = static_cast<const rerecv_msg *>(v);
    if (m && dead(m)) {
        klog("find rerecv timeout item!");
        return 0;
    }
    return 1;
}

// Matches a stored ACK with an INVITE response from the same dialog: both tags and the CSeq number
// must agree. Stored messages of other methods never match.
extern "C" int rerecv_msg_inv_resp_cmp(void *v, const void *k)
{
    const rerecv_msg *m = static_cast<const rerecv_msg *>(v);
    const osip_message_t *resp = static_cast<const osip_message_t *>(k);
    if (!m || !m->msg || !resp || !m->msg->sip_method || strncmp(m->msg->sip_method, "ACK", 3) != 0)
        return 1;
    const char *t1 = tag_of(m->msg->to), *t2 = tag_of(resp->to);
    const char *f1 = tag_of(m->msg->from), *f2 = tag_of(resp->from);
    klog("to_tag1 = %s,to_tag2=%s,from_tag1=%s,from_tag2=%s", nz(t1), nz(t2), nz(f1), nz(f2));
    return (same(t1, t2) && same(f1, f2) && same(cseq_number(m->msg), cseq_number(resp))) ? 0 : 1;
}

// Counts as a repeat only when the whole serialised text is identical, so an INVITE with a new
// branch or CSeq passes as new. If either message can't be serialised there is no match, and the
// INVITE is handled normally.
extern "C" int rerecv_msg_inv_cmp(void *v, const void *k)
{
    const rerecv_msg *m = static_cast<const rerecv_msg *>(v);
    osip_message_t *req = const_cast<osip_message_t *>(static_cast<const osip_message_t *>(k));
    if (!m || !m->msg || !req || !m->msg->sip_method || strncmp(m->msg->sip_method, "INVITE", 6) != 0)
        return 1;
    char *a = nullptr, *b = nullptr;
    osip_message_to_str(m->msg, &a);
    osip_message_to_str(req, &b);
    int r = (a && b && strcmp(a, b) == 0) ? 0 : 1;
    osip_free(a);
    osip_free(b);
    return r;
}

// Returns 1 when the message needs no further handling. A repeated INVITE response means that the
// peer is still waiting for its ACK, so the stored ACK is sent again. A repeated INVITE is only
// swallowed.
extern "C" int transport_rerecv_filter(app *a, osip_message_t *sip)
{
    phone *p = app_get_phone(a);
    if (!p || !sip)
        return 0;
    // Expired records go first, so a match below can't come from a message older than its time to
    // live.
    while (rerecv_msg *m = static_cast<rerecv_msg *>(klist_remove_get(&p->rerecv_list, nullptr, rerecv_msg_timeout_cmp))) {
        rerecv_msg_destroy(m);
        klog("Delete 1 message!");
    }
    // A response has no sip_method, so the method it answers is read from CSeq.
    if (!sip->sip_method && sip->cseq && sip->cseq->method && strcmp(sip->cseq->method, "INVITE") == 0) {
        klog("is invite response");
        klog("rerecv_list size = %d", p->rerecv_list.count);
        rerecv_msg *m = static_cast<rerecv_msg *>(klist_search_ex(&p->rerecv_list, sip, rerecv_msg_inv_resp_cmp));
        if (m) {
            rerecv_send(m);
            return 1;
        }
        return 0;
    }
    if (sip->sip_method && strncmp(sip->sip_method, "INVITE", 6) == 0) {
        klog("is invite msg!");
        return klist_search_ex(&p->rerecv_list, sip, rerecv_msg_inv_cmp) ? 1 : 0;
    }
    return 0;
}

// ---------------------------------------------------------------- socket handlers

extern "C" int transport_spam_filter(const char *text)
{
    if (!gi_spam_filter) {
        klog("no need to check spam!");
        return 0;
    }
    if (text && regexec(&gt_regex, text, 0, nullptr, 0) == 0) {
        klog("msg match spam pattern!");
        return 1;
    }
    return 0;
}

// Returns 0 when the datagram was the awaited STUN answer and has been used up, -1 when it should
// go on to the SIP parser. The first good answer also starts registration, which phone_set_timer
// puts off while a STUN server is set.
extern "C" int transport_stun_filter(app *a, const char *data, int length)
{
    phone *p = app_get_phone(a);
    // Without a request sent there is no transaction id to compare, so ordinary traffic skips the
    // STUN parser.
    if (!p || !data || length <= 0 || !p->stun_sent)
        return -1;
    StunMessage msg;
    if (!stunParseMessage(data, static_cast<unsigned>(length), &msg, false))
        return -1;
    // The id must be that of the latest request: phone_stun overwrites stun_id each time, so a
    // late answer to an earlier request is refused.
    if (msg.msgHdr.msgType != 0x0101 || memcmp(msg.msgHdr.id.octet, p->stun_id, sizeof p->stun_id) != 0 ||
        !msg.hasMappedAddress)
        return -1;
    struct in_addr in;
    // The address from the parser is in host byte order, while inet_ntop reads network order.
    in.s_addr = htonl(msg.mappedAddress.ipv4.addr);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in, ip, sizeof ip);
    const int port = msg.mappedAddress.ipv4.port;
    p->sip_port = port;
    char buf[64];
    // The default SIP port is left out of client_addr; a mapped port of 40000 would be appended as
    // ":40000".
    if (port == 5060)
        snprintf(buf, sizeof buf, "%s", ip);
    else
        snprintf(buf, sizeof buf, "%s:%d", ip, port);
    free(p->client_addr);
    p->client_addr = strdup(buf);
    klog("NAT IP:%s:%d", p->client_addr ? p->client_addr : "", port);
    // From the second answer on only the address and port above change; timers and registrations
    // already run.
    if (g_stun_ok)
        return 0;
    // Replaces the 3000 ms start interval from phone_set_timer with 30000 ms, now that an answer
    // has come.
    ktimer_reset(&a->timers, phone_stun, p);
    if (ktimer_set(&a->timers, 30000, phone_stun, p) != 0) {
        klog("set timer error!");
        return -1;
    }
    if (p->mwi)
        klist_do(&p->groups, &a->timers, group_subscriber);
    klist_do(&p->groups, nullptr, group_connect_mg);
    klist_do(&p->groups, &a->timers, group_register);
    g_stun_ok = 1;
    return 0;
}

extern "C" int transport_error(ksock *entry)
{
    (void)entry;
    return 0;
}

// Writes one queued datagram per call, through the relay or directly, encrypting it in the direct
// case if a cipher is set. The entry leaves the queue whatever the outcome.
extern "C" int transport_send(ksock *entry)
{
    if (!entry)
        return 0;
    send_buf *b = static_cast<send_buf *>(klist_first(&entry->send_queue));
    if (!b)
        return 0;
    app *a = static_cast<app *>(entry->context);
    phone *p = app_get_phone(a);
    const void *out = b->data;
    int out_len = b->length;
    ssize_t n;
    if (p && p->relay && entry->fd == p->sip_sock) {
        n = relay_sendto(p->relay, b->data, static_cast<size_t>(b->length), 0, b->addr,
                         static_cast<socklen_t>(b->addr_len));
        // The relay keeps its own error code; copying it to errno lets the code below treat both
        // ways of sending alike.
        if (n < 0)
            errno = relay_get_last_error(p->relay);
    } else {
        if (gi_fast_crypt && b->length > 2) {
            // Leading spaces and one trailing NUL bring the frame to a multiple of 8. For 400
            // bytes, 401 % 8 is 1, so pad is 7 and frame 408; for 7 bytes the remainder is 0, so
            // pad is 8 and frame 16. At least one space is added in each case.
            const int pad = 8 - ((b->length + 1) % 8);
            const int frame = b->length + pad + 1;
            if (!gs_buffer || frame > GS_BUFFER_SIZE) {
                // Larger than any message the agent builds: not sent.
                klist_pop(&entry->send_queue);
                send_buf_destroy(b);
                return -1;
            }
            memset(gs_buffer, ' ', static_cast<size_t>(pad));
            memcpy(gs_buffer + pad, b->data, static_cast<size_t>(b->length));
            gs_buffer[pad + b->length] = '\0';
            fast_encrypt(reinterpret_cast<unsigned char *>(gs_buffer), frame,
                         reinterpret_cast<unsigned char *>(gs_buffer));
            out = gs_buffer;
            out_len = frame;
        } else if (gi_rc4_crypt) {
            rc4_state s = rc4_for_key();
            // Encrypts in place, so out, which already points at the same bytes, needs no update.
            rc4_crypt(&s, b->data, b->length);
        } else if (gi_et263_crypt) {
            et263_crypt(b->data, b->length);
        } else if (gi_avs_crypt || gi_n2c_crypt) {
            char *buf = reinterpret_cast<char *>(b->data);
            // The cipher receives the address of the pointer and may replace the buffer and change
            // the length. That is why b->data is taken back and out and out_len are set again.
            int r = gi_avs_crypt ? avs_encrypt(&buf, b->length) : n2c_encrypt(&buf, b->length);
            b->data = reinterpret_cast<uint8_t *>(buf);
            if (r > 0)
                b->length = r;
            out = b->data;
            out_len = b->length;
        }
        do {
            n = sendto(entry->fd, out, static_cast<size_t>(out_len), MSG_NOSIGNAL, b->addr,
                       b->addr ? static_cast<socklen_t>(b->addr_len) : 0);
        } while (n < 0 && errno == EINTR);
    }
    // Saved at once, as the pop and the frees below may change errno.
    const int err = errno;
    klist_pop(&entry->send_queue);
    send_buf_destroy(b);
    if (n >= 0) {
        // A successful send counts as activity and puts off the next keepalive, except when STUN
        // is in use.
        if (!gi_is_stun && p)
            phone_keepalive(p);
        return 0;
    }
    if (err == EAGAIN || err == EWOULDBLOCK)
        return 0;
    klog("send error:%s", strerror(err));
    return -1;
}

// Reads one datagram, undoes the cipher and lets the filters take what is theirs. What remains is
// parsed and handed to an existing transaction or, for requests, to a new one. Returns -1 only for
// a missing entry or buffer, a receive error or a failed fast_decrypt.
extern "C" int transport_recv(ksock *entry)
{
    if (!entry || !gs_buffer)
        return -1;
    app *a = static_cast<app *>(entry->context);
    phone *p = app_get_phone(a);
    struct sockaddr_in from;
    socklen_t from_len = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t n;
    // Leaves one byte for the NUL written after the data.
    const size_t cap = GS_BUFFER_SIZE - 1;
    do {
        // The call overwrites the length, so it is set again before each retry.
        from_len = sizeof from;
        if (p && p->relay && entry->fd == p->sip_sock) {
            n = relay_recvfrom(p->relay, gs_buffer, cap, 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
            if (n < 0)
                errno = relay_get_last_error(p->relay);
        } else {
            n = recvfrom(entry->fd, gs_buffer, cap, 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
        }
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        klog("recv error:%s", strerror(errno));
        return -1;
    }
    if (n > static_cast<ssize_t>(cap))
        n = static_cast<ssize_t>(cap);
    int len = static_cast<int>(n);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    klog("recv %d bytes from:%s:%d", len, ip, ntohs(from.sin_port));
    gs_buffer[len] = '\0';

    char *text = gs_buffer;
    // Only the first cipher switched on in this chain is applied, in place on gs_buffer; len
    // follows any change in size.
    if (gi_et263_crypt) {
        et263_crypt(reinterpret_cast<unsigned char *>(text), len);
    } else if (gi_vos_crypt) {
        // The VOS header scrambler is not part of this build: the datagram
        // goes on as received.
    } else if (gi_avs_crypt) {
        // Only a result of 1 shortens the text by 4 bytes; otherwise len stays as received.
        if (avs_decrypt(text, len) == 1)
            len -= 4;
    } else if (gi_n2c_crypt) {
        char *buf = text;
        int r = n2c_decrypt(&buf, len);
        // A result outside 0 to len is ignored, so len never grows past the received data.
        if (r >= 0 && r <= len)
            len = r;
    } else if (gi_rc4_crypt) {
        rc4_state s = rc4_for_key();
        // A fresh RC4 state applied again yields the plain text, since encryption and decryption
        // are the same operation.
        rc4_crypt(&s, reinterpret_cast<unsigned char *>(text), len);
    } else if (gi_fast_crypt && len > 7) {
        if (fast_decrypt(reinterpret_cast<unsigned char *>(text), len, reinterpret_cast<unsigned char *>(text)) !=
            0) {
            klog("fast_decrypt() error: len=%d", len);
            return -1;
        }
        // Undoes the padding from transport_send: leading spaces are skipped, the text moves to
        // the start of the buffer and one trailing NUL is dropped. A frame of 408 with 7 spaces
        // gives 400 bytes again.
        int lead = 0;
        while (lead < len && text[lead] == ' ')
            ++lead;
        memmove(text, text + lead, static_cast<size_t>(len - lead));
        len -= lead;
        if (len > 0 && text[len - 1] == '\0')
            --len;
    }
    if (len < 0)
        len = 0;
    // The regex, the log and the parser all read a C string. The index is in range, as len is at
    // most GS_BUFFER_SIZE - 1.
    text[len] = '\0';

    if (transport_spam_filter(text)) {
        klog("message filtered by spam filter!");
        return 0;
    }
    // Arriving traffic counts as activity too, but not when the spam filter has dropped it.
    if (p)
        phone_keepalive(p);
    if (transport_stun_filter(a, text, len) == 0) {
        klog("recv stun msg filtered!");
        return 0;
    }
    if (!p || !p->osip)
        return 0;
    // A datagram with a NUL inside is cut there: the parser reads text.
    osip_event_t *ev = osip_parse(text);
    if (!ev || !ev->sip) {
        osip_event_free(ev);
        return 0;
    }
    char *printed = nullptr;
    if (osip_message_to_str(ev->sip, &printed) == 0 && printed) {
        klog_nl("Receive a Message:\n%s", printed);
        osip_free(printed);
    }
    // From here each early return must free the event, which also holds the parsed message.
    if (transport_resend_filter(a, ev->sip)) {
        klog("resend message filtered!");
        osip_event_free(ev);
        return 0;
    }
    if (transport_rerecv_filter(a, ev->sip)) {
        klog("rerecv message filtered!");
        osip_event_free(ev);
        return 0;
    }
    // On 0 a transaction has taken the event over, so it must not be freed here.
    if (osip_find_transaction_and_add_event(p->osip, ev) == 0)
        return 0;
    klog("no transaction found! type = %d", ev->type);
    // Only requests may open a transaction; a response that belongs to none falls through and is
    // freed.
    if (ev->type == RCV_REQINVITE || ev->type == RCV_REQACK || ev->type == RCV_REQUEST) {
        klog("new transaction!");
        osip_transaction_t *tr = osip_create_transaction(p->osip, ev);
        if (tr) {
            // Set before the event is added, because send_msg gets the app from this instance when
            // the transaction answers.
            osip_transaction_set_your_instance(tr, a);
            osip_transaction_add_event(tr, ev);
            return 0;
        }
    }
    osip_event_free(ev);
    return 0;
}

// ---------------------------------------------------------------- socket, address and timers

extern "C" ktimer *phone_timers(phone *p)
{
    app *a = static_cast<app *>(obj_find_parent(p, "app"));
    return a ? &a->timers : nullptr;
}

// Sends nothing: it notes the current time in seconds as the last activity, which
// phone_check_keepalive compares with its interval.
extern "C" void phone_keepalive(phone *p)
{
    if (p)
        p->last_activity = static_cast<time_t>(gw_now_ms() / 1000);
}

namespace {

// "host[:port]" into host and port (dflt without ':'); false when empty.
bool split_host(const char *text, char *host, size_t n, int *port, int dflt)
{
    // The host ends at the first ':'. "pbx:5080" gives "pbx" and 5080, "pbx" gives the default
    // port, and ":5080" or "pbx:0" is refused. A host that doesn't fit with its NUL is refused
    // too, not cut short.
    if (!text || !*text)
        return false;
    const char *c = strchr(text, ':');
    size_t len = c ? static_cast<size_t>(c - text) : strlen(text);
    if (len == 0 || len >= n)
        return false;
    memcpy(host, text, len);
    host[len] = '\0';
    *port = dflt;
    if (c) {
        long v = strtol(c + 1, nullptr, 10);
        if (v <= 0 || v > 65535)
            return false;
        *port = static_cast<int>(v);
    }
    return true;
}

// Sends through the phone's SIP socket, so keepalives and STUN requests leave from the same local
// port as SIP and pass through the same NAT mapping.
int send_to_host(phone *p, const char *data, int length, const char *host, int port)
{
    app *a = static_cast<app *>(obj_find_parent(p, "app"));
    if (!a)
        return -1;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    if (inet_pton(AF_INET, host, &sin.sin_addr) == 1) {
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        return ksock_sendto(&a->socks, p->sip_sock, data, length, reinterpret_cast<struct sockaddr *>(&sin),
                            sizeof sin);
    }
    return ksock_dns_sendto(&a->socks, p->sip_sock, data, length, host, static_cast<uint16_t>(port), p->resolver);
}

} // namespace

// Works out which local address leads to the server and stores it for phone_create_socket to bind.
// Returns -2 without a phone or any server, and -1 when the lookup or a socket call fails.
extern "C" int phone_set_addr(phone *p, resolver *r)
{
    if (!p)
        return -2;
    p->resolver = r;
    const char *server = nullptr;
    if (p->outbound_proxy && p->outbound_proxy[0])
        server = p->outbound_proxy;
    else if (p->registrar && p->registrar[0])
        server = p->registrar;
    // Last choice: the first account, in group order, that has a server. Both loops stop as soon
    // as one is found.
    for (klist_item *g = p->groups.head; g && !server; g = g->next)
        for (klist_item *n = static_cast<group *>(g->item)->aliases.head; n && !server; n = n->next) {
            alias *a = static_cast<alias *>(n->item);
            if (a->server && a->server[0])
                server = a->server;
        }
    if (!server) {
        klog("no proxy or server set");
        return -2;
    }
    klog("server: %s", server);
    char host[256];
    int port = 5060;
    if (!split_host(server, host, sizeof host, &port, 5060)) {
        klog("get server domain %s error!", server);
        return -1;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &sin.sin_addr) != 1) {
        uint32_t addr = 0;
        if (!r || resolver_instant_go(r, host, &addr, 10) != 0) {
            klog("get server domain %s error!", host);
            return -1;
        }
        sin.sin_addr.s_addr = addr;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        klog("socket create error:%s", strerror(errno));
        return -1;
    }
    int prio = 6;
    setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
    // Connecting a UDP socket sends nothing; it makes the kernel choose the route and with it the
    // source address, which getsockname then reads. The socket has no other use and is closed.
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0) {
        klog("connect error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    p->server_addr = sin;
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) != 0) {
        klog("get sock error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    memset(&p->local_addr, 0, sizeof p->local_addr);
    p->local_addr.sin_family = AF_INET;
    p->local_addr.sin_addr = local.sin_addr;
    // The port comes from the phone's setting, not from the probe socket, whose port the kernel
    // picked.
    p->local_addr.sin_port = htons(static_cast<uint16_t>(p->sip_port));
    // An address that is already set, or one managed by port forwarding, isn't overwritten with
    // the local one.
    if (!p->port_forward && !p->client_addr) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
        char buf[64];
        snprintf(buf, sizeof buf, "%s:%d", ip, p->sip_port);
        p->client_addr = strdup(buf);
    }
    return 0;
}

// Opens and binds the SIP socket, or adopts the relay's, then registers it with the handlers
// above. Without a relay, local_addr must already be filled by phone_set_addr.
extern "C" int phone_create_socket(phone *p, klist *socks)
{
    if (!p || !socks)
        return -1;
    if (!p->relay) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            klog("socket create error:%s", strerror(errno));
            return -1;
        }
        int prio = 6;
        setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &p->local_addr.sin_addr, ip, sizeof ip);
        klog("%s:%d", ip, ntohs(p->local_addr.sin_port));
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&p->local_addr), sizeof p->local_addr) != 0) {
            klog("socket bind error:%s", strerror(errno));
            close(fd);
            return -1;
        }
        // Handlers run on poll readiness; never block the loop.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        p->sip_sock = fd;
    } else {
        // With a relay the public address is the relay's, so local_addr, sip_port and client_addr
        // are all replaced, including whatever phone_set_addr stored.
        p->sip_sock = relay_socket_no(p->relay);
        struct sockaddr_in sin;
        socklen_t len = sizeof sin;
        memset(&sin, 0, sizeof sin);
        relay_getsockname(p->relay, reinterpret_cast<struct sockaddr *>(&sin), &len);
        p->local_addr = sin;
        p->sip_port = ntohs(sin.sin_port);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
        char buf[64];
        snprintf(buf, sizeof buf, "%s:%d", ip, p->sip_port);
        free(p->client_addr);
        p->client_addr = strdup(buf);
    }
    if (gi_tos)
        setsockopt(p->sip_sock, IPPROTO_IP, IP_TOS, &gi_tos, sizeof gi_tos);
    // The app passed last becomes entry->context, from which transport_send and transport_recv
    // find the phone.
    ksock_register(socks, p->sip_sock, transport_send, transport_recv, transport_error,
                   obj_find_parent(p, "app"));
    klist_do(&p->groups, nullptr, group_connect_ui);
    return 0;
}

// Starts the periodic work. With a STUN server only the STUN timer starts here, and registration
// waits for the first answer; otherwise the groups connect and register at once. Each step runs
// only if the timers before it were set.
extern "C" int phone_set_timer(phone *p, ktimer *timers)
{
    if (!p || !timers)
        return -1;
    // keepalive_exp is in seconds, timers run in milliseconds.
    int rc = ktimer_set(timers, keepalive_exp * 1000, phone_check_keepalive, p);
    if (rc == 0 && p->stun_server) {
        rc = ktimer_set(timers, 3000, phone_stun, p);
    } else if (rc == 0) {
        klist_do(&p->groups, nullptr, group_connect_mg);
        klist_do(&p->groups, timers, group_register);
        if (p->mwi)
            klist_do(&p->groups, timers, group_subscriber);
    }
    if (rc == 0 && p->relay)
        rc = ktimer_set(timers, 30000, phone_relay, p);
    if (rc != 0) {
        klog("set timer error!");
        return -1;
    }
    return 0;
}

// Sends a keepalive to the server of each account once the phone has been quiet long enough. With
// keepalive_exp at 30 and the last activity at 100, a check at 129 does nothing and one at 130
// sends.
extern "C" int phone_check_keepalive(void *v)
{
    phone *p = static_cast<phone *>(v);
    if (!p)
        return 1;
    if (gi_no_keepalive) {
        klog("no keepalive!");
        return 1;
    }
    const time_t now = static_cast<time_t>(gw_now_ms() / 1000);
    if (now - p->last_activity < keepalive_exp) {
        klog("no need to keepalive!");
        return 1;
    }
    klog("UDP keepalive!");
    static const char ka[3] = {'\r', '\n', '\0'};
    for (klist_item *g = p->groups.head; g; g = g->next)
        for (klist_item *n = static_cast<group *>(g->item)->aliases.head; n; n = n->next) {
            alias *a = static_cast<alias *>(n->item);
            char host[256];
            int port;
            // sizeof counts the NUL as well, so 3 bytes go out. Accounts without a usable server
            // are skipped.
            if (a->server && split_host(a->server, host, sizeof host, &port, 5060))
                send_to_host(p, ka, sizeof ka, host, port);
        }
    // Restarts the quiet period even if no account had a server to send to.
    phone_keepalive(p);
    return 1;
}

// Sends one binding request to the STUN server, port 3478 unless the setting names another. The
// answer comes back through transport_recv to transport_stun_filter.
extern "C" int phone_stun(void *v)
{
    phone *p = static_cast<phone *>(v);
    if (!p || !p->stun_server)
        return 1;
    klog("stun msg sending!");
    char host[256];
    int port;
    if (!split_host(p->stun_server, host, sizeof host, &port, 3478))
        return 1;
    klog("STUN server:%s, gs_buffer:%s", host, p->stun_server);
    StunMessage req;
    memset(&req, 0, sizeof req);
    StunAtrString none;
    memset(&none, 0, sizeof none);
    stunBuildReqSimple(&req, &none, false, false, 0);
    char buf[2048];
    unsigned len = stunEncodeMessage(&req, buf, sizeof buf, &none, true);
    if (len == 0)
        return 1;
    // The id is kept before the request goes out, because the answer is accepted only if it
    // carries the same one.
    memcpy(p->stun_id, req.msgHdr.id.octet, sizeof p->stun_id);
    p->stun_sent = 1;
    send_to_host(p, buf, static_cast<int>(len), host, port);
    return 1;
}

// Keeps the relay session alive. If the relay reports a failure the whole process ends, as nothing
// here sets up a new relay.
extern "C" int phone_relay(void *v)
{
    phone *p = static_cast<phone *>(v);
    if (p && p->relay && relay_keepalive(p->relay) < 0)
        exit(-1);
    return 1;
}
