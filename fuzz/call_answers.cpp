// Answers to a call's requests: the input is one SIP response that the
// harness puts into the call's open transaction (its Via, Call-ID, From and
// CSeq replaced by the request's, so every input reaches the handlers:
// dialog, SDP, challenges, redirects, glare, transfer sessions, REFER and
// BYE outcomes). The first byte picks what is open: the INVITE of a new
// call, a re-INVITE, a REFER (with or without a transfer session) or a BYE.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include "fuzz_phone.h"
#include "gw_clock.h"

namespace {

struct Rig {
    app a;
    phone p;
    group *g = nullptr;
    line *l = nullptr;
    alias *al = nullptr;
};

Rig *setup()
{
    gw_clock_fake(1000000);
    auto *r = new Rig();
    fuzz_phone(&r->a, &r->p, true);
    // A SIP socket on loopback; what the phone queues is dropped.
    r->p.registrar = strdup("127.0.0.1:9");
    r->p.sip_port = 0;
    phone_set_addr(&r->p, nullptr);
    phone_create_socket(&r->p, &r->a.socks);
    r->g = group_create(&r->p);
    r->l = line_create(r->g);
    r->l->state = LS_IDLE;
    klist_push(&r->g->lines, r->l);
    r->al = fuzz_account(r->g);
    r->al->proxy = strdup("127.0.0.1:9");
    r->al->state = ALIAS_REGISTERED;
    klist_push(&r->p.groups, r->g);
    return r;
}

// A call placed by hand (the line has no gateway, so phone_invite would
// stop at the media): its INVITE in a new client transaction.
call *new_call(Rig *r)
{
    call *c = call_create(r->l);
    c->call_alias = r->al;
    c->call_contact = r->al->cur_contact;
    c->call_contact->i_call++;
    r->l->current_call = c;
    r->l->call_alias = r->al;
    osip_to_t *to = nullptr;
    osip_to_init(&to);
    osip_to_parse(to, "sip:2000@127.0.0.1:9");
    osip_message_t *inv = nullptr;
    build_invite_msg(&inv, &r->p, r->l, to, nullptr, nullptr, 0);
    osip_to_free(to);
    sdp_message *sdp = nullptr;
    sdp_message_init(&sdp);
    sdp_message_parse(sdp, "v=0\r\no=a 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
    c->local_sdp = sdp;
    sipmsg_set_sdp(inv, sdp);
    c->inv_trans = phone_send_request(&r->p, inv, ICT);
    c->inv_msg = inv;
    r->al->inv_trans = c->inv_trans;
    return c;
}

// The newest client transaction still waiting for its answer.
osip_transaction_t *open_transaction(osip_list_t *list)
{
    osip_transaction_t *found = nullptr;
    for (int i = 0; !osip_list_eol(list, i); ++i) {
        auto *tr = static_cast<osip_transaction_t *>(osip_list_get(list, i));
        if (tr->orig_request && (tr->state == ICT_CALLING || tr->state == ICT_PROCEEDING || tr->state == NICT_TRYING ||
                                 tr->state == NICT_PROCEEDING))
            found = tr;
    }
    return found;
}

void pass(Rig *r)
{
    fuzz_drop_sends(&r->a, r->p.sip_sock);
    osip_ict_execute(r->p.osip);
    osip_nict_execute(r->p.osip);
    phone_trans_remove(&r->p);
    osip_timers_ict_execute(r->p.osip);
    osip_timers_nict_execute(r->p.osip);
    ktimer_run(&r->a.timers);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Rig *r = setup();
    if (size < 2 || size > 65600)
        return 0;
    const uint8_t mode = data[0] % 5;
    call *c = r->l->current_call;
    const int open =
        osip_list_size(r->p.osip->osip_ict_transactions) + osip_list_size(r->p.osip->osip_nict_transactions);
    if (!c || !c->dialog || open > 16) {
        // Every call of the line goes, pending ones and those of transfer
        // sessions too, and with them every transaction, so that the
        // stack's lists stay short.
        fuzz_drop_calls(&r->p, r->l);
        fuzz_drop_transactions(&r->a, &r->p);
        c = new_call(r);
    } else if (mode == 1) {
        phone_reinvite(&r->p, r->l, 4);
    } else if (mode == 2 || mode == 3) {
        if (mode == 3) {
            // A blind transfer: the call waits in a session for the answer.
            ct_session *s = ct_session_create(r->l);
            s->first_call = c;
            s->state = CTS_WAITING_REFER_RESPONSE;
            klist_push(&r->l->ct_sessions, s);
            r->l->current_call = nullptr;
        }
        phone_refer(&r->p, c, "3000", "x%3By", nullptr);
    } else if (mode == 4) {
        phone_bye(&r->p, c);
    }
    pass(r);

    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    osip_message_t *answer = nullptr;
    if (osip_message_init(&answer) != 0)
        return 0;
    osip_transaction_t *tr = open_transaction(r->p.osip->osip_ict_transactions);
    if (!tr || mode >= 2)
        tr = open_transaction(r->p.osip->osip_nict_transactions);
    if (!tr || osip_message_parse(answer, text.c_str()) != 0 || answer->status_code < 100) {
        osip_message_free(answer);
        return 0;
    }
    // The answer belongs to the request.
    const osip_message_t *req = tr->orig_request;
    while (!osip_list_eol(answer->vias, 0)) {
        osip_via_free(static_cast<osip_via_t *>(osip_list_get(answer->vias, 0)));
        osip_list_remove(answer->vias, 0);
    }
    osip_via_t *via = nullptr;
    if (osip_via_clone(static_cast<osip_via_t *>(osip_list_get(req->vias, 0)), &via) == 0)
        osip_list_add(answer->vias, via, 0);
    osip_call_id_free(answer->call_id);
    osip_call_id_clone(req->call_id, &answer->call_id);
    osip_cseq_free(answer->cseq);
    osip_cseq_clone(req->cseq, &answer->cseq);
    osip_from_free(answer->from);
    osip_from_clone(req->from, &answer->from);
    if (!answer->to)
        osip_to_clone(req->to, &answer->to);
    osip_message_force_update(answer);
    osip_event_t *ev = __osip_event_new(evt_set_type_incoming_sipmessage(answer), 0);
    if (!ev) {
        osip_message_free(answer);
        return 0;
    }
    ev->sip = answer;
    if (osip_find_transaction_and_add_event(r->p.osip, ev) != 0)
        osip_event_free(ev);
    pass(r);
    // Now and then time runs on: retries, repeats and transaction ends.
    if (data[0] & 0x80) {
        gw_clock_advance(40000);
        pass(r);
        pass(r);
    }
    return 0;
}
