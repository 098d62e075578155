// The repeat filter: messages received again are answered from memory or
// dropped.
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

} // namespace

// ---------------------------------------------------------------- rerecv filter

extern "C" int rerecv_msg_timeout_cmp(void *v, const void *k)
{
    (void)k;
    // Like the other comparators here, 0 means a match and 1 means go on. The key is ignored
    // because expiry depends on the entry alone.
    const rerecv_msg *m = static_cast<const rerecv_msg *>(v);
    if (m && dead(m)) {
        klog("find rerecv timeout item!");
        return 0;
    }
    return 1;
}

// Finds the ACK that was sent for this INVITE response. Only the CSeq number is compared, not its
// method: a kept "2 ACK" matches a response to "2 INVITE" when both tags agree.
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

// Compares the complete printed text, so a true repetition matches, while a new INVITE within the
// same dialog differs, for example in its CSeq.
extern "C" int rerecv_msg_inv_cmp(void *v, const void *k)
{
    const rerecv_msg *m = static_cast<const rerecv_msg *>(v);
    osip_message_t *req = const_cast<osip_message_t *>(static_cast<const osip_message_t *>(k));
    if (!m || !m->msg || !req || !m->msg->sip_method || strncmp(m->msg->sip_method, "INVITE", 6) != 0)
        return 1;
    char *a = nullptr, *b = nullptr;
    osip_message_to_str(m->msg, &a);
    osip_message_to_str(req, &b);
    // If either message cannot be printed its text stays null, which counts as no match, and the
    // INVITE is treated as new.
    int r = (a && b && strcmp(a, b) == 0) ? 0 : 1;
    osip_free(a);
    osip_free(b);
    return r;
}

// Returns 1 when the message is recognised as a repetition, 0 when it is to be handled as new. A
// repeated INVITE response also gets its ACK sent again.
extern "C" int transport_rerecv_filter(app *a, osip_message_t *sip)
{
    phone *p = app_get_phone(a);
    if (!p || !sip)
        return 0;
    // Expired entries go first, so that the searches below cannot match a message remembered too
    // long ago.
    while (rerecv_msg *m =
               static_cast<rerecv_msg *>(klist_remove_get(&p->rerecv_list, nullptr, rerecv_msg_timeout_cmp))) {
        rerecv_msg_destroy(m);
        klog("Delete 1 message!");
    }
    // A message without a method is a response, and its CSeq names the request it answers.
    // Provisional responses come through here too, and match only if tags and number equal those
    // of a kept ACK.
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
