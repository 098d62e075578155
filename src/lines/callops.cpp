/*
 * Carries out what a user does with a call: placing, answering, refusing, ending, holding,
 * transferring and sending keys. Most operations follow one path: build a SIP message from the
 * phone, line, call or account, add a body where one is needed, hand it to phone_send_request and
 * note the transaction where later replies look for it. The state they share is the line's
 * current_call and call_alias, its transfer sessions, and the transaction slots of the account and
 * the call. A call has to be detached from its line before it is destroyed, because line and
 * sessions hold plain pointers to it. An ACK for a 2xx goes out directly and not through a
 * transaction.
 */
#include "callops.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "callmedia.h"
#include "callreq.h"
#include "localsdp.h"
#include "log.h"
#include "mgcli.h"
#include "options.h"
#include "session.h"
#include "sipmsg.h"
#include "transport.h"

namespace {

// Stands in for null where a text goes into a std::string or a %s, neither of which may be given a
// null pointer.
const char *nz(const char *s) { return s ? s : ""; }

group *group_of(line *l) { return static_cast<group *>(obj_find_parent(l, "group")); }

contact *first_number(alias *a) { return a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr; }

// The account of a call in the line's dialog: the line's, else the group's
// first registered one.
alias *line_account(line *l)
{
    if (l->call_alias)
        return l->call_alias;
    return get_registered_alias(group_of(l));
}

// A target text as a To header: as it is, else behind "sip:". Null when
// neither parses to an address with a host.
osip_to_t *parse_target(const char *text, bool log)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string t = attempt ? std::string("sip:") + text : text;
        osip_to_t *to = nullptr;
        if (osip_to_init(&to) == 0 && osip_to_parse(to, t.c_str()) == 0 && to->url && to->url->host)
            return to;
        // A failed attempt may still have allocated the header, so it is released before the next
        // one starts with a null pointer.
        osip_to_free(to);
        if (attempt == 0 && log)
            klog("add \"sip:\"");
    }
    return nullptr;
}

// A callee without user part (plain digits parse as a host) becomes that
// text as the user at host; null when that does not parse.
osip_to_t *user_at(osip_to_t *to, const char *host)
{
    klog("no host");
    // The text is put together before the old header is freed, since the host belongs to it. The
    // header passed in is gone on success and on failure alike, so callers must overwrite their
    // pointer with the result. Example: "100" parsed as "sip:100" has the host "100" and no user,
    // and becomes "sip:100@" followed by the given host.
    std::string t = std::string("sip:") + nz(to->url->host) + "@" + nz(host);
    osip_to_free(to);
    osip_to_t *out = nullptr;
    if (osip_to_init(&out) == 0 && osip_to_parse(out, t.c_str()) == 0 && out->url && out->url->host)
        return out;
    osip_to_free(out);
    return nullptr;
}

// The SDP as the message's body; false without text.
bool sdp_body(osip_message_t *sip, sdp_message *sdp) { return sipmsg_set_sdp(sip, sdp) == 0; }

// The answer to the current call's INVITE with status: To tag the dialog's
// local tag, Contact of the line's account. Null when it cannot be built.
osip_message_t *invite_answer(phone *p, line *l, call *c, int status)
{
    if (!c || !c->inv_trans || !c->inv_trans->orig_request)
        return nullptr;
    osip_message_t *resp = nullptr;
    if (build_response_msg(&resp, c->inv_trans->orig_request, p, status) != 0 || !resp)
        return nullptr;
    osip_generic_param_t *tag = nullptr;
    // The tag is added only when the response has none, so an existing one is not doubled. It is a
    // copy because the osip header frees its parameters itself, while the dialog keeps its own
    // string.
    if (resp->to && c->dialog && c->dialog->local_tag && (osip_to_get_tag(resp->to, &tag) != 0 || !tag || !tag->value))
        osip_to_set_tag(resp->to, strdup(c->dialog->local_tag));
    if (l->call_alias)
        set_contact_by_alias(resp, l->call_alias);
    else
        set_contact(resp, group_of(l));
    return resp;
}

// The message as it may be logged (keyed digits left out).
void log_request(const char *what, osip_message_t *sip)
{
    char *text = nullptr;
    if (sip_message_text(sip, &text) > 0 && text)
        klog("%s\n %s", what, transport_loggable(text).c_str());
    osip_free(text);
}

// Ends a call that was made but could not be placed: media closed when it
// was opened, record destroyed, out of the line.
int drop_new_call(phone *p, call *c, bool media_opened)
{
    // Media is closed while the call record still exists, and the detach comes before the destroy
    // so that the line keeps no pointer to freed memory. The result is -1 in each case, which lets
    // callers return it directly.
    if (media_opened)
        phone_close_media(p, c);
    call_detach(c);
    call_destroy(c);
    return -1;
}

} // namespace

// ---------------------------------------------------------------- helpers

extern "C" int is_dtmf_string(const char *text)
{
    // An empty text passes as valid, so callers that need a key must test for that themselves, as
    // phone_dtmf does.
    if (!text)
        return 0;
    for (const char *s = text; *s; ++s)
        if (!strchr("1234567890*# ", *s))
            return 0;
    return 1;
}

extern "C" void get_vos_key(osip_message_t *invite, call *c)
{
    if (!gi_vos_crypt || !invite || !c || !invite->call_id || !invite->call_id->number || !invite->call_id->number[0])
        return;
    // The key is the first byte of the Call-ID, so "7f3a" gives 55, the code of '7'. The cast
    // keeps it in 0 to 255 where char is signed. The invite functions call this before they open
    // media, so the call has its key by then.
    c->vos_key = static_cast<unsigned char>(invite->call_id->number[0]);
    klog("vos_key=%d", c->vos_key);
}

extern "C" void get_remote_party_outband_dtmf_type(osip_message_t *sip, call *c)
{
    if (!sip || !c)
        return;
    // Index 1 is the second Accept entry. A message with fewer than two entries leaves both the
    // call's DTMF type and the UI as they were.
    const osip_content_type_t *second = static_cast<osip_content_type_t *>(osip_list_get(sip->accepts, 1));
    if (!second)
        return;
    if (second->type && second->subtype && strcasecmp(second->type, "application") == 0 &&
        strcasecmp(second->subtype, "dtmf-relay") == 0)
        c->dtmf_type = CALL_DTMF_INFO_RELAY;
    if (line *l = call_get_line(c))
        line_ui_cmd(l, "T_OB_DTMF 1");
}

extern "C" rfc2833_event *rfc2833_create_event(char digit)
{
    // Digits map to their own value, '*' to 10 and '#' to 11. Other characters, including the
    // blank that is_dtmf_string accepts, give null. The caller owns the event and ends it with
    // rfc2833_destroy.
    int code;
    if (digit >= '0' && digit <= '9')
        code = digit - '0';
    else if (digit == '*')
        code = 10;
    else if (digit == '#')
        code = 11;
    else
        return nullptr;
    rfc2833_event *e = static_cast<rfc2833_event *>(calloc(1, sizeof(rfc2833_event)));
    if (!e)
        return nullptr;
    e->event = static_cast<uint32_t>(code);
    e->volume = 7;
    return e;
}

extern "C" int rfc2833_fill_buffer(rfc2833_event *e, uint8_t *buffer, int *length)
{
    if (!e || !buffer || e->packets >= 5)
        return -1;
    const uint32_t n = e->packets;
    // Each call yields the next packet of one key press. Durations run 160, 320, then 480 for the
    // third to fifth packet, and those three also carry the end bit 0x80. A sixth call returns -1.
    // For the key '5' at volume 7 the first packet is 05 07 00 A0 and the third 05 87 01 E0.
    const int duration = n == 0 ? 160 : (n == 1 ? 320 : 480);
    buffer[0] = static_cast<uint8_t>(e->event);
    buffer[1] = static_cast<uint8_t>((n >= 2 ? 0x80 : 0) | (e->volume & 0x3f));
    buffer[2] = static_cast<uint8_t>(duration >> 8);
    buffer[3] = static_cast<uint8_t>(duration & 0xff);
    if (length)
        *length = 4;
    e->packets++;
    return duration;
}

extern "C" int rfc2833_destroy(rfc2833_event *e)
{
    free(e);
    return 0;
}

// Clears every place where the line refers to the call: current call, pending list and both ends
// of its transfer sessions. It does not free the call and does nothing for a call without a line,
// so it can come before call_destroy in any ending path.
extern "C" void call_detach(call *c)
{
    line *l = call_get_line(c);
    if (!l)
        return;
    if (l->current_call == c)
        l->current_call = nullptr;
    klist_remove_get(&l->pending_calls, c, call_simple_cmp);
    for (klist_item *n = l->ct_sessions.head; n; n = n->next) {
        ct_session *s = static_cast<ct_session *>(n->item);
        if (s->first_call == c)
            s->first_call = nullptr;
        if (s->second_call == c)
            s->second_call = nullptr;
    }
}

// ---------------------------------------------------------------- placing calls

extern "C" int phone_invite(phone *p, line *l, char *target)
{
    // The target buffer is edited in place, so it must be writable and the caller finds it changed
    // afterwards. A result of -2 means that no usable registered account was found; other failures
    // give -1.
    if (!p || !l || !target)
        return -1;
    group *g = group_of(l);
    gi_set_ptime = gi_ptime;
    int anonymous = 0;
    // The mark is turned into a blank instead of being cut out; the blanks in front are skipped
    // later, when the callee is parsed.
    if (target[0] == '_') {
        target[0] = ' ';
        anonymous = 1;
    }
    // "#n" in front picks the account (or number) n.
    auto take_index = [&](int *index) {
        *index = 0;
        if (target[0] != '#')
            return true;
        if (strlen(target) < 2) {
            klog("account choice without a number");
            return false;
        }
        *index = target[1] - '1';
        // "#2100" gives index 1 and leaves "100". The areas overlap, hence memmove, and the extra
        // byte carries the terminating NUL along.
        memmove(target, target + 2, strlen(target + 2) + 1);
        return true;
    };
    alias *a = nullptr;
    int index = 0;
    // The index means different things by mode. With several servers it picks the account, which
    // must itself be registered. With several numbers the account is the registered one and the
    // index picks its contact. Otherwise, and whenever gi_p2p is 2, a '#' is not treated as a
    // choice and the account's first number is used.
    if (gi_mul_svr && gi_p2p != 2) {
        if (!take_index(&index))
            return -1;
        a = get_alias_by_id(g, index);
        if (!a || a->state != ALIAS_REGISTERED) {
            klog("Alias not found!");
            return -2;
        }
        a->cur_contact = first_number(a);
    } else if (gi_mul_num && gi_p2p != 2) {
        klog("contact=%s", target);
        if (!take_index(&index))
            return -1;
        klog("contact=%s", target);
        a = get_registered_alias(g);
        if (!a) {
            klog("Alias not found!");
            return -2;
        }
        a->cur_contact = alias_get_contact_by_id(a, &index);
    } else {
        a = get_registered_alias(g);
        if (!a) {
            klog("Alias not found!");
            return -2;
        }
        a->cur_contact = first_number(a);
    }
    // Set before the INVITE is built. Later requests on this line, such as the re-INVITE, find
    // their account here through line_account.
    l->call_alias = a;

    const char *text = target + strspn(target, " ");
    osip_to_t *callee = parse_target(text, true);
    if (!callee) {
        klog("contact error!");
        return -1;
    }
    // Dialled digits end up here: they parsed as a host, so the account's proxy becomes the host
    // and the digits the user. A full address keeps the host it came with.
    if (!callee->url->username) {
        callee = user_at(callee, a->proxy);
        if (!callee) {
            klog("contact error!");
            return -1;
        }
    } else {
        klog("user = %s", callee->url->username);
        klog("host = %s", nz(callee->url->host));
    }
    // One call at a time is the line's current call.
    if (l->current_call) {
        klog("line has a current call already!");
        osip_to_free(callee);
        return -1;
    }

    call *c = call_create(l);
    if (!c) {
        klog("call create error!");
        osip_to_free(callee);
        return -1;
    }
    // The call becomes current before the INVITE and the SDP are built, because both builders are
    // given the line and not the call.
    l->current_call = c;
    c->call_alias = a;
    c->call_contact = a->cur_contact;
    if (c->call_contact)
        c->call_contact->i_call++;

    osip_message_t *inv = nullptr;
    int r = build_invite_msg(&inv, p, l, callee, nullptr, nullptr, anonymous);
    osip_to_free(callee);
    if (r != 0 || !inv) {
        klog("build invite message error!");
        return drop_new_call(p, c, false);
    }
    get_vos_key(inv, c);
    if (phone_open_media(p, c) != 0) {
        klog("open media error!");
        osip_message_free(inv);
        // Passed as opened although opening failed, so that anything set up before the failure is
        // closed too.
        return drop_new_call(p, c, true);
    }
    c->local_sdp = line_create_sdp(l);
    if (!c->local_sdp || !sdp_body(inv, c->local_sdp)) {
        klog("create local sdp error!");
        osip_message_free(inv);
        return drop_new_call(p, c, true);
    }
    // From here on the INVITE is not freed in this function, not even when no transaction comes
    // back, unlike in the exits above.
    osip_transaction_t *tr = phone_send_request(p, inv, ICT);
    if (!tr)
        return drop_new_call(p, c, true);
    // The account and the call both note the transaction: the account's slot serves a challenge,
    // the call's slot the later answer or cancel.
    a->inv_trans = tr;
    c->inv_trans = tr;
    c->inv_msg = inv;
    return 0;
}

// Places the second call of a transfer next to the current one. Unlike phone_invite it leaves the
// target text unchanged, does not retry with "sip:" in front, and uses the phone's registrar as
// host when the user part is missing.
extern "C" int phone_transfer_invite(phone *p, line *l, const char *target)
{
    if (!p || !l || !target)
        return -1;
    osip_to_t *callee = nullptr;
    if (osip_to_init(&callee) != 0 || osip_to_parse(callee, target) != 0 || !callee->url || !callee->url->host) {
        osip_to_free(callee);
        return -1;
    }
    if (callee->url->username) {
        klog("user = %s", callee->url->username);
        klog("host = %s", nz(callee->url->host));
        osip_uri_param_t *rep = nullptr;
        if (osip_uri_uheader_get_byname(callee->url, "Replaces", &rep) == 0 && rep)
            klog("%s=%s", nz(rep->name), nz(rep->value));
    } else {
        callee = user_at(callee, p->registrar);
        if (!callee)
            return -1;
    }
    alias *a = line_account(l);
    if (!a) {
        osip_to_free(callee);
        return -1;
    }
    ct_session *s = ct_session_create(l);
    call *c = s ? call_create(l) : nullptr;
    if (!c) {
        klog("call create error!");
        ct_session_destroy(s);
        osip_to_free(callee);
        return -1;
    }
    c->call_alias = a;
    c->call_contact = a->cur_contact;
    if (c->call_contact)
        c->call_contact->i_call++;

    osip_message_t *inv = nullptr;
    int r = build_invite_msg(&inv, p, l, callee, nullptr, nullptr, 0);
    osip_to_free(callee);
    // The session is not yet in the line's list at this stage, so call_detach cannot reach it and
    // nothing else would free it; it has to be ended here along with the call.
    auto fail = [&](bool media_opened) {
        ct_session_destroy(s);
        return drop_new_call(p, c, media_opened);
    };
    if (r != 0 || !inv) {
        klog("build invite message error!");
        return fail(false);
    }
    get_vos_key(inv, c);
    klog("create call addr:%p", static_cast<void *>(c));
    // The current call gives up its media before the new call opens its own.
    if (l->current_call)
        phone_disable_media(p, l->current_call);
    if (phone_open_media(p, c) != 0) {
        klog("open media error!");
        osip_message_free(inv);
        return fail(true);
    }
    // The new call is not the line's current call, so it has to be named to the SDP builder.
    c->local_sdp = line_create_sdp_with_call(l, c);
    if (!c->local_sdp || !sdp_body(inv, c->local_sdp)) {
        klog("create local sdp error!");
        osip_message_free(inv);
        return fail(true);
    }
    osip_transaction_t *tr = phone_send_request(p, inv, ICT);
    if (!tr)
        return fail(true);
    a->inv_trans = tr;
    c->inv_trans = tr;
    c->inv_msg = inv;
    // The session holds both calls from now on: the REFER call leaves the
    // line, which gets a call back from the session when the transfer ends.
    s->role = 1;
    // The current call is read into the session before the line's pointer is cleared; the other
    // way round the first call would be lost. Pushing the session onto the list then makes both
    // ends visible to call_detach.
    s->first_call = l->current_call;
    s->second_call = c;
    s->state = CTS_CONNECTING;
    l->current_call = nullptr;
    klist_push(&l->ct_sessions, s);
    ct_session_arm_ring_limit(s);
    return 0;
}

// ---------------------------------------------------------------- answering

extern "C" int phone_connect(phone *p, line *l)
{
    // Returns 0 in every case, also when there is no call or no answer could be built, so the
    // result does not tell whether the 200 went out.
    if (!p || !l || !l->current_call)
        return 0;
    call *c = l->current_call;
    printf("i_sdp_flag: %d phone_connect()\n", c->i_sdp_flag);
    if (c->i_sdp_flag && !p->stun_server) {
        if (c->t38_flag)
            phone_init_t38_media(p, c, 1, 0);
        else
            phone_init_media(p, c, 1, 0);
    }
    osip_message_t *resp = invite_answer(p, l, c, 200);
    if (!resp)
        return 0;
    // The key has to be in the local SDP before that SDP is turned into the body, or the answer
    // would go out without it.
    sdp_set_acrypt_key(c->local_sdp, c->remote_sdp);
    sdp_body(resp, c->local_sdp);
    osip_message_t *invite = c->inv_trans->orig_request;
    if (sipmsg_answer_send(c->inv_trans, resp) == 0)
        transport_rerecv_add(p, invite, nullptr, 0);
    return 0;
}

// Sends the given status without a body and leaves the call on the line. Closing media, detaching
// and destroying remain the caller's work.
extern "C" int phone_unanswer(phone *p, line *l, int status)
{
    if (!p || !l || !l->current_call)
        return 0;
    call *c = l->current_call;
    osip_message_t *resp = invite_answer(p, l, c, status);
    if (resp)
        sipmsg_answer_send(c->inv_trans, resp);
    return 0;
}

// ---------------------------------------------------------------- ending calls

extern "C" int phone_send_bye(phone *p, call *c)
{
    // Sends the BYE and nothing more: the call, its media and its place on the line stay.
    // phone_bye adds the clean-up.
    if (!p || !c)
        return -1;
    osip_message_t *bye = nullptr;
    if (build_bye_msg(&bye, p, c) != 0 || !bye) {
        klog("build bye msg error!");
        return -1;
    }
    osip_transaction_t *tr = phone_send_request(p, bye, NICT);
    if (!tr)
        return -1;
    // A challenge to the BYE is answered through the account's slot.
    if (c->call_alias)
        c->call_alias->bye_trans = tr;
    return 0;
}

extern "C" int phone_bye(phone *p, call *c)
{
    // When the BYE cannot be sent, the call is left whole with its media open, and the caller
    // still owns the problem. After a result of 0 the pointer must not be used again.
    if (phone_send_bye(p, c) != 0)
        return -1;
    phone_close_media(p, c);
    call_detach(c);
    call_destroy(c);
    return 0;
}

extern "C" int phone_cancel(phone *p, call *c)
{
    CHECKPOINT();
    if (!p || !c)
        return -1;
    osip_message_t *cancel = nullptr;
    if (build_cancel_msg(&cancel, p, c) != 0 || !cancel) {
        klog("build cancel message error!");
        return -1;
    }
    if (!phone_send_request(p, cancel, NICT))
        return -1;
    // The call goes as soon as the CANCEL is handed over, without waiting for the INVITE's final
    // response. A 2xx that crosses the CANCEL therefore finds no call, which is the case
    // phone_end_late_answer deals with. If the CANCEL cannot be sent, the call stays as it was.
    phone_close_media(p, c);
    call_detach(c);
    call_destroy(c);
    return 0;
}

namespace {

// Sent at once outside any transaction and kept 10 s: every repeat of the
// 2xx is answered with it. Frees the ACK; 0 (also when it has nowhere to go).
int send_ack(phone *p, osip_message_t *ack)
{
    char *host = nullptr;
    int port = 0;
    // The ACK is first added to the resend list and then sent from there. Taking the first entry
    // relies on transport_rerecv_add putting the new one at the head.
    if (sipmsg_get_destination(ack, &host, &port) == 0 && host && transport_rerecv_add(p, ack, host, port) == 0)
        rerecv_send(klist_first(&p->rerecv_list));
    osip_message_free(ack);
    return 0;
}

} // namespace

extern "C" int phone_ack(phone *p, call *c)
{
    CHECKPOINT();
    if (!p || !c)
        return -1;
    osip_message_t *ack = nullptr;
    if (build_ack_msg(&ack, p, c) != 0 || !ack) {
        klog("build ack message error!");
        return -1;
    }
    return send_ack(p, ack);
}

// Builds the ACK from the INVITE alone, for use where there is no call record to take the dialog
// from.
extern "C" int phone_ack_request(phone *p, const osip_message_t *invite)
{
    if (!p || !invite || !invite->cseq || !invite->cseq->number)
        return -1;
    osip_message_t *ack = nullptr;
    if (sipmsg_new_request_like(invite, "ACK", &ack) != 0 || !ack) {
        klog("build ack message error!");
        return -1;
    }
    // The ACK of a 2xx keeps the INVITE's sequence number and changes the method, so "20 INVITE"
    // is acknowledged by "20 ACK".
    const std::string cseq = std::string(invite->cseq->number) + " ACK";
    osip_message_set_cseq(ack, cseq.c_str());
    for (int i = 0; osip_from_t *r = static_cast<osip_from_t *>(osip_list_get(invite->routes, i)); ++i) {
        // Cloned because each message frees its own headers; sharing the entry would free it
        // twice. Adding at -1 appends, which keeps the order of the route.
        osip_from_t *copy = nullptr;
        if (osip_from_clone(r, &copy) == 0 && copy)
            osip_list_add(ack->routes, copy, -1);
    }
    for (int i = 0; auto *a = static_cast<osip_authorization_t *>(osip_list_get(invite->proxy_authorizations, i));
         ++i) {
        // A proxy that challenged the INVITE expects the same credentials in the ACK, since an ACK
        // cannot be challenged itself.
        osip_authorization_t *copy = nullptr;
        if (osip_authorization_clone(a, &copy) == 0 && copy)
            osip_list_add(ack->proxy_authorizations, copy, -1);
    }
    sipmsg_add_common(ack, p);
    osip_message_set_content_length(ack, "0");
    // Makes osip write the text anew from the fields instead of reusing a cached one.
    osip_message_force_update(ack);
    return send_ack(p, ack);
}

namespace {

// ACK and BYE for a 2xx that no call takes (see phone_end_late_answer).
int end_answer(phone *p, alias *a, const osip_authorization_t *proxy_auth, osip_message_t *answer)
{
    osip_message_t *ack = nullptr, *bye = nullptr;
    // Both messages are built before either is sent, so a failure here leaves the answer without
    // an ACK and without a BYE.
    if (build_late_answer_msgs(&ack, &bye, p, a, proxy_auth, answer) != 0)
        return -1;
    // The ACK goes first because the dialog has to be confirmed before it is ended. send_ack also
    // frees it.
    send_ack(p, ack);
    osip_transaction_t *tr = phone_send_request(p, bye, NICT);
    if (!tr)
        return -1;
    // A challenge to the BYE is answered through the account's slot.
    if (a)
        a->bye_trans = tr;
    return 0;
}

} // namespace

extern "C" int phone_end_late_answer(phone *p, const osip_message_t *invite, osip_message_t *answer)
{
    if (!p || !invite || !answer)
        return -1;
    klog("answer for a call that is gone: ACK and BYE");
    const char *user = invite->from && invite->from->url ? invite->from->url->username : nullptr;
    osip_authorization_t *proxy_auth = nullptr;
    // With no call left, the INVITE supplies what is needed: its From user and request URI lead to
    // the account, and its first Proxy-Authorization, if there is one, gives the credentials.
    osip_message_get_proxy_authorization(invite, 0, &proxy_auth);
    return end_answer(p, phone_search_alias_by_user(p, user, invite->req_uri), proxy_auth, answer);
}

extern "C" int phone_end_forked_answer(phone *p, call *c, osip_message_t *answer)
{
    if (!p || !c || !answer)
        return -1;
    klog("answer of another fork: ACK and BYE");
    // Account and credentials come from the call, which itself is not touched: it goes on with the
    // fork that was answered first.
    return end_answer(p, c->call_alias, c->proxy_auth, answer);
}

// ---------------------------------------------------------------- in the call

extern "C" int phone_reinvite(phone *p, line *l, int mode)
{
    if (!p || !l)
        return -1;
    alias *a = line_account(l);
    if (!a)
        return -1;
    osip_message_t *msg = nullptr;
    if (build_reinvite_msg(&msg, p, l, a) != 0 || !msg) {
        klog("build reinvite message error!");
        return -1;
    }
    call *c = l->current_call;
    // Cleared for every mode, so the flag stays 0 unless the hold branch below gets its SDP into
    // the message.
    c->hold_sdp_flag = 0;
    auto refuse = [&](const char *log) {
        klog("%s", log);
        osip_message_free(msg);
        return -1;
    };
    switch (mode) {
    case REINVITE_HOLD: {
        klog("hold!!");
        if (phone_disable_media(p, c) != 0)
            return refuse("disable media error!");
        // The hold SDP is temporary and freed once it is in the body. The call's own local SDP
        // stays unchanged, so that a resume can offer it again.
        sdp_message *hold = line_create_hold_sdp(c->local_sdp);
        bool ok = hold && sdp_body(msg, hold);
        sdp_message_free(hold);
        if (!ok)
            return refuse("create hold sdp error!");
        c->hold_sdp_flag = 1;
        break;
    }
    case REINVITE_RESUME:
        klog("retrieve!!");
        if (phone_enable_media(p, c) != 0)
            return refuse("enable media error!");
        sdp_body(msg, c->local_sdp);
        break;
    case REINVITE_CONFERENCE:
        klog("conference!!");
        if (phone_enable_media_conf(p, c) != 0)
            return refuse("enable media error!");
        sdp_body(msg, c->local_sdp);
        break;
    case REINVITE_T38: {
        klog("T38!!");
        if (phone_disable_media(p, c) != 0)
            return refuse("disable media error!");
        // The new SDP is made before the old one is freed, so a failure leaves the call with a
        // valid local SDP. Unlike hold, this replaces the call's SDP for good, and later offers
        // start from it.
        sdp_message *t38 = line_create_t38_sdp(l);
        if (!t38)
            return refuse("create t38 sdp error!");
        sdp_message_free(c->local_sdp);
        c->local_sdp = t38;
        sdp_body(msg, t38);
        break;
    }
    default:
        break;
    }
    osip_transaction_t *tr = phone_send_request(p, msg, ICT);
    if (!tr)
        return -1;
    // The re-INVITE gets its own slot in the call, so the transaction of the first INVITE stays
    // available there. The account's slot moves on to the new one.
    a->inv_trans = tr;
    c->reinv_trans = tr;
    return 0;
}

extern "C" int phone_refer(phone *p, call *c, const char *target, const char *replaces, const char *host)
{
    if (!p || !c || !target)
        return -1;
    osip_to_t *to = nullptr;
    if (osip_to_init(&to) != 0 || osip_to_parse(to, target) != 0 || !to->url || !to->url->host) {
        osip_to_free(to);
        klog("add \"sip:\"");
        std::string t = target;
        // The account choice is cut off and not evaluated, as the call already has its account:
        // "#2100" becomes "100", which is then parsed as "sip:100". Without several accounts or
        // numbers the '#' stays part of the text.
        if (t[0] == '#' && (gi_mul_svr || gi_mul_num)) {
            if (t.size() < 2) {
                klog("account choice without a number");
                return -1;
            }
            t.erase(0, 2);
        }
        to = parse_target(t.c_str(), false);
        if (!to) {
            klog("contact error!");
            return -1;
        }
    }
    if (!to->url->username) {
        // The host comes from the proxy of the call's account, or from the phone's proxy when the
        // call has no account.
        to = user_at(to, c->call_alias ? c->call_alias->proxy : p->proxy);
        if (!to) {
            klog("contact error!");
            return -1;
        }
        char *text = nullptr;
        if (osip_uri_to_str(to->url, &text) == 0 && text)
            klog("url=%s", text);
        osip_free(text);
    }
    osip_message_t *msg = nullptr;
    int r = build_refer_msg(&msg, p, c, to->url, replaces, host);
    osip_to_free(to);
    if (r != 0 || !msg) {
        klog("build refer message error!");
        return -1;
    }
    return phone_send_request(p, msg, NICT) ? 0 : -1;
}

// ---------------------------------------------------------------- keys and flash

extern "C" int phone_dtmf(phone *p, line *l)
{
    if (!p || !l)
        return -1;
    const char *text = l->dial_number;
    if (!text || !is_dtmf_string(text))
        return -1;
    if (!text[0])
        return 0;
    call *c = l->current_call;
    // The call's own type, which may come from the remote party's Accept list, wins over the
    // global setting; 0 means the call has none.
    int method = gi_outband_dtmf_type;
    if (c && c->dtmf_type)
        method = c->dtmf_type;
    switch (method) {
    case CALL_DTMF_RFC2833: {
        if (!c)
            return -1;
        // Only the first character of the dialled text is sent, so there is one call per key. The
        // second byte is the character itself and not an event code: '5' goes as 53. The event
        // points at this local array, which lives until the end of the block.
        const uint8_t data[2] = {static_cast<uint8_t>(c->rfc2833_pt), static_cast<uint8_t>(text[0])};
        mg_event ev;
        memset(&ev, 0, sizeof ev);
        ev.type = MG_EVENT_DTMF;
        ev.session_id = c->session_id;
        ev.channel_id = static_cast<uint32_t>(c->channel_id);
        ev.data_len = sizeof data;
        ev.data = data;
        mg_send_event(l->mgcli, &ev);
        // The key itself is never logged.
        klog("send 1 key to mg,payload type=%d", c->rfc2833_pt);
        return 0;
    }
    case CALL_DTMF_INFO_RELAY:
        return dtmf_with_sip_info(p, l, nullptr);
    case CALL_DTMF_INFO_EVENT:
        return dtmf_with_sip_info(p, l, "audio/telephone-event");
    default:
        return 0;
    }
}

// Without a content type the key goes as dtmf-relay text, otherwise as a four-byte telephone event
// labelled with that type.
extern "C" int dtmf_with_sip_info(phone *p, line *l, const char *content_type)
{
    if (!p || !l)
        return -1;
    osip_message_t *info = nullptr;
    if (build_info_msg(&info, l, content_type) != 0 || !info) {
        klog("build info msg error!");
        return -1;
    }
    const char key = l->dial_number ? l->dial_number[0] : '\0';
    int r;
    if (content_type) {
        rfc2833_event *e = rfc2833_create_event(key);
        if (!e) {
            osip_message_free(info);
            return -1;
        }
        uint8_t payload[4];
        int length = 0;
        // The event is new, so this is its first packet: duration 160 and no end bit. The bytes
        // include a zero, which is why the body is set with an explicit size.
        rfc2833_fill_buffer(e, payload, &length);
        rfc2833_destroy(e);
        r = sipmsg_set_body(info, content_type, reinterpret_cast<const char *>(payload), sizeof payload);
        klog("telephone-event body of %d bytes", length);
    } else {
        char body[64];
        // The text comes to 24 bytes for one key, well inside the buffer, so the count returned is
        // the true body length.
        int n = snprintf(body, sizeof body, "Signal=%c\r\nDuration=160\r\n", key);
        r = sipmsg_set_body(info, "application/dtmf-relay", body, static_cast<size_t>(n));
    }
    if (r != 0) {
        osip_message_free(info);
        return -1;
    }
    log_request("INFO:", info);
    return phone_send_request(p, info, NICT) ? 0 : -1;
}

extern "C" int phone_flashhook(phone *p, line *l)
{
    if (!p || !l)
        return -1;
    osip_message_t *info = nullptr;
    if (build_info_msg(&info, l, "application/broadsoft") != 0 || !info) {
        klog("build info msg error!");
        return -1;
    }
    static const char body[] = "event flashhook\r\n";
    // The size less one leaves the terminating NUL out of the body, which makes it 17 bytes.
    if (sipmsg_set_body(info, "application/broadsoft", body, sizeof body - 1) != 0) {
        osip_message_free(info);
        return -1;
    }
    log_request("INFO:", info);
    return phone_send_request(p, info, NICT) ? 0 : -1;
}
