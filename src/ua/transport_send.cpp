// The send path: the stack's send callback, datagrams to a host, and the
// repetition of answers until their ACK.
#include "transport.h"
#include "transport_util.h"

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
#include <string>

#include "resolv.h"
#include "sipmsg.h"
#include "stun.h"
#include "voscrypt.h"
#include "options.h"

namespace {

const char *nz(const char *s) { return s ? s : ""; }

std::string loggable(const char *text) { return transport_loggable(text); }

} // namespace

namespace {

ktimer *timers_of(app *a) { return a ? &a->timers : nullptr; }

// A kept 2xx is dead and no ACK came: the caller never confirmed the call,
// and the lines end it. Told from the last repetition and again when a
// received message clears the entry first; the lines act only once.
void ack_missing(resend_msg *m)
{
    // Kept 180 answers expire the same way, but no ACK is due for them, so the status check limits
    // the report to 2xx.
    phone *p = app_get_phone(m->app);
    if (p && p->line_ops && p->line_ops->ack_missing && m->msg && m->msg->status_code >= 200 &&
        m->msg->status_code < 300)
        p->line_ops->ack_missing(p, m->msg);
}

// Serialises the message with the Route setting; the text or null.
char *print_route(osip_message_t *sip)
{
    char *text = nullptr;
    if (osip_message_to_str_route(sip, &text, gi_disable_route_field) != 0)
        return nullptr;
    return text;
}

// Returns 0 once the message could be printed, whatever the send itself gave; -1 means there was
// no text to send.
int send_text(resend_msg *m, osip_message_t *sip)
{
    char *text = print_route(sip);
    if (!text)
        return -1;
    klog_nl("Sending Message to %s:%d:\n%s\n", nz(m->host), m->port, loggable(text).c_str());
    sip_send_datagram(m->app, text, static_cast<int>(strlen(text)), m->host, m->port);
    osip_free(text);
    return 0;
}

} // namespace

// ---------------------------------------------------------------- sending

extern "C" int sip_message_text(osip_message_t *sip, char **text)
{
    if (!sip || !text)
        return -1;
    *text = nullptr;
    char *ct = nullptr;
    // The content type decides how the length is found. A telephone-event body is binary and may
    // hold a NUL, where strlen would stop early.
    if (sip->content_type)
        osip_content_type_to_str(sip->content_type, &ct);
    const bool event = ct && strncasecmp(ct, "audio/telephone-event", 21) == 0;
    osip_free(ct);
    if (event) {
        if (osip_message_to_str2_route(sip, text, gi_disable_route_field) != 0 || !*text)
            return -1;
        const char *end = strstr(*text, "\r\n\r\n");
        // The fixed body length of 4 added below holds only if the header says so, in exactly this
        // spacing. Otherwise the text is freed and nulled, so a caller may still pass it to
        // osip_free.
        if (!strstr(*text, "Content-Length:     4") || !end) {
            osip_free(*text);
            *text = nullptr;
            return -1;
        }
        // Header block, blank line and four body bytes: with the blank line's first CR LF pair
        // found at offset 396, the headers end at 400 and the result is 404.
        return static_cast<int>(end + 4 - *text) + 4;
    }
    if (osip_message_to_str_route(sip, text, gi_disable_route_field) != 0 || !*text)
        return -1;
    return static_cast<int>(strlen(*text));
}

extern "C" int sip_send_datagram(app *a, const char *data, int length, const char *host, int port)
{
    phone *p = app_get_phone(a);
    if (!p || !data || !host || length < 0)
        return -1;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    // inet_pton gives 1 only for a complete dotted IPv4 address. Any other text is taken as a name
    // and goes to the resolver at the end.
    if (inet_pton(AF_INET, host, &sin.sin_addr) == 1) {
        klog("%s:%d", host, port);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        return ksock_sendto(&a->socks, p->sip_sock, data, length, reinterpret_cast<struct sockaddr *>(&sin),
                            sizeof sin);
    }
    return ksock_dns_sendto(&a->socks, p->sip_sock, data, length, host, static_cast<uint16_t>(port), p->resolver);
}

// Sends one message for the stack and, for answers to an INVITE, sets up the repetition. A 180 or
// 2xx is stored with its destination, and transport_resend sends it again from a timer until an
// ACK, a CANCEL, a final answer or the expiry ends it.
extern "C" int sip_send_callback(osip_transaction_t *tr, osip_message_t *sip, char *host, int port, int out_socket)
{
    (void)out_socket;
    app *a = tr ? static_cast<app *>(osip_transaction_get_your_instance(tr)) : nullptr;
    phone *p = app_get_phone(a);
    if (!p || !sip)
        return -1;
    char *dest = host;
    // host and port are only starting values: sipmsg_get_destination may replace both, and the
    // replaced pair is also what a kept answer is repeated to.
    if (sipmsg_get_destination(sip, &dest, &port) != 0 || !dest) {
        klog("get destination error!");
        return -1;
    }
    char *text = nullptr;
    int length = sip_message_text(sip, &text);
    if (length < 1) {
        osip_free(text);
        return -1;
    }
    // The destination may point into the message; keep a copy.
    char *dest_copy = strdup(dest);
    klog_nl("Sending Message to %s:%d:\n%s\n", dest_copy ? dest_copy : "", port, loggable(text).c_str());
    // The result is not looked at. A datagram that could not be queued still counts as sent, and a
    // 2xx is still kept and repeated.
    sip_send_datagram(a, text, length, dest_copy, port);
    osip_free(text);

    // The stored request decides whether this is an INVITE answer; without one, the transaction
    // type does.
    const osip_message_t *req = tr->orig_request;
    const int st = sip->status_code;
    // An INVITE server transaction repeating its 3xx-6xx keeps no INVITE.
    const bool invite = req ? req->status_code == 0 && req->sip_method && strncmp(req->sip_method, "INVITE", 6) == 0
                            : tr->ctx_type == IST;
    // The final answer ends the repetition of the 180 it follows.
    if (invite && st >= 200 && sip->from && sip->cseq) {
        // The answer itself serves as the key, as it carries the same From tag and CSeq number as
        // the 180. The comparator passes over kept 2xx answers, so those stay.
        while (resend_msg *m =
                   static_cast<resend_msg *>(klist_remove_get(&p->resend_list, sip, resend_msg_cancel_cmp))) {
            // The timer holds m as its argument, so it is reset before the record is destroyed;
            // otherwise transport_resend would run on freed memory.
            ktimer_reset(&a->timers, transport_resend, m);
            resend_msg_destroy(m);
        }
    }
    if (invite && (st == 180 || (st >= 200 && st < 300))) {
        klog("the message is INVITE");
        const bool ok = st >= 200;
        // A 2xx lives 10 s and is repeated every 500 ms, so at most about 20 times. A 180 lives 10
        // s less than the no-answer limit: with unanswer_exp = 180000 that is 170 s, repeated
        // every 60 s.
        int seconds = ok ? 10 : unanswer_exp / 1000 - 10;
        resend_msg *m = resend_msg_create(p, sip, dest_copy, port, a, seconds);
        if (m && klist_push(&p->resend_list, m) == 0) {
            // A 180 that lives 60 s or less gets no timer, because it would have run out by the
            // first repetition. It still stays on the list.
            if (ok || seconds > 60)
                ktimer_set(&a->timers, ok ? 500 : 60000, transport_resend, m);
        } else {
            // Reached both when the create failed and when the push failed; resend_msg_destroy
            // accepts the null of the first case.
            resend_msg_destroy(m);
        }
    }
    free(dest_copy);
    return 0;
}

// Runs from the timer. A live entry is sent and gives 1, a dead one gives 0. The dead entry is not
// removed here: it stays on resend_list until transport_resend_filter sweeps it.
extern "C" int transport_resend(void *v)
{
    resend_msg *m = static_cast<resend_msg *>(v);
    if (!m)
        return 0;
    if (dead(m)) {
        klog_red("timeout!");
        ack_missing(m);
        return 0;
    }
    send_text(m, m->msg);
    return 1;
}

// Sending does not renew the expiry, so a remembered message is repeated only within the time set
// when it was added.
extern "C" int rerecv_send(void *v)
{
    rerecv_msg *m = static_cast<rerecv_msg *>(v);
    if (m)
        send_text(m, m->msg);
    return 0;
}

// An ACK belongs to a kept answer when To tag, From tag and CSeq number all agree. A tag missing
// on either side is a mismatch, even if it is missing on both.
extern "C" int resend_msg_ack_cmp(void *v, const void *k)
{
    const resend_msg *m = static_cast<const resend_msg *>(v);
    const osip_message_t *ack = static_cast<const osip_message_t *>(k);
    if (!m || !m->msg || !ack)
        return 1;
    const char *t1 = tag_of(m->msg->to), *t2 = tag_of(ack->to);
    const char *f1 = tag_of(m->msg->from), *f2 = tag_of(ack->from);
    klog("%s = %s,%s = %s,%s = %s, %s = %s", "to_tag1", nz(t1), "to_tag2", nz(t2), "from_tag1", nz(f1), "from_tag2",
         nz(f2));
    if (same(t1, t2) && same(f1, f2) && same(cseq_number(m->msg), cseq_number(ack))) {
        klog("tag & cseq matched!");
        return 0;
    }
    return 1;
}

// The To tag is left out on purpose: a CANCEL repeats the To of the first INVITE, which has no tag
// yet, while the kept 180 already carries one. From tag and CSeq number identify the call instead.
extern "C" int resend_msg_cancel_cmp(void *v, const void *k)
{
    const resend_msg *m = static_cast<const resend_msg *>(v);
    const osip_message_t *cancel = static_cast<const osip_message_t *>(k);
    if (!m || !m->msg || !cancel)
        return 1;
    // A CANCEL after the final answer changes nothing: its 2xx repeats
    // until the ACK.
    if (m->msg->status_code >= 200)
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

extern "C" int resend_msg_timeout_cmp(void *v, const void *k)
{
    resend_msg *m = static_cast<resend_msg *>(v);
    (void)k;
    if (!m || !dead(m))
        return 1;
    // This comparator has a side effect. The timer is stopped at the moment of the match, because
    // the caller destroys the entry it gets back.
    ktimer_reset(timers_of(m->app), transport_resend, m);
    klog("transport resend timeout!");
    return 0;
}

// The calls are above the transport: the lines complete the media.
extern "C" int transport_process_ack(app *a, osip_message_t *ack)
{
    klog("transport process ack");
    phone *p = app_get_phone(a);
    if (!p || !ack || !p->line_ops || !p->line_ops->ack_received)
        return 0;
    return p->line_ops->ack_received(p, ack);
}

// Looks at a received message before it is handled further. It sweeps dead entries, lets an ACK or
// CANCEL end the repetitions it answers, and returns what the lines made of an ACK for a 200, or 0
// in the other cases.
extern "C" int transport_resend_filter(app *a, osip_message_t *sip)
{
    phone *p = app_get_phone(a);
    if (!p || !sip)
        return 0;
    // The comparator ignores the key. ack_missing has to come before the destroy, because it reads
    // the kept message.
    while (resend_msg *m = static_cast<resend_msg *>(klist_remove_get(&p->resend_list, a, resend_msg_timeout_cmp))) {
        ack_missing(m);
        resend_msg_destroy(m);
        klog("Delete 1 resend message!");
    }
    if (sip->sip_method && strncmp(sip->sip_method, "ACK", 3) == 0) {
        klog("is ack!");
        int result = 0;
        // Loops because sip_send_callback keeps a new entry each time it is called with a 2xx, so
        // one ACK may have several to clear.
        while (resend_msg *m = static_cast<resend_msg *>(klist_remove_get(&p->resend_list, sip, resend_msg_ack_cmp))) {
            ktimer_reset(&a->timers, transport_resend, m);
            // The status is read before the destroy frees the message. Only a plain 200 is passed
            // on to the lines; for a 202 the ACK just ends the repetition.
            const bool was_200 = m->msg && m->msg->status_code == 200;
            resend_msg_destroy(m);
            if (was_200)
                result = transport_process_ack(a, sip);
        }
        return result;
    }
    if (sip->sip_method && strncmp(sip->sip_method, "CANCEL", 6) == 0) {
        klog("is Cancel!");
        // One matching 180 is removed. A kept 2xx never matches, so a late CANCEL leaves it
        // repeating.
        resend_msg *m = static_cast<resend_msg *>(klist_remove_get(&p->resend_list, sip, resend_msg_cancel_cmp));
        if (m) {
            ktimer_reset(&a->timers, transport_resend, m);
            resend_msg_destroy(m);
        }
    }
    return 0;
}
