/*
 * Creates, searches and destroys the record of one SIP call, and sends its INVITE again after a
 * 491. A record starts without a gateway session and finds its line, phone and app by walking up
 * its parents, so those lookups depend on where it hangs. The compare callbacks let a list pick
 * out a call by transaction, dialog or contact. Transactions belong to the stack, so
 * call_forget_transaction has to clear the pointers held here before a transaction's memory goes.
 */
#include "call.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <arpa/inet.h>
#include <ctype.h>

#include <initializer_list>
#include <vector>

#include "log.h"
#include "fastcrypt.h"
#include "mgcli.h"
#include "options.h"
#include "phone.h"
#include "sipmsg.h"

// ---------------------------------------------------------------- record

extern "C" int call_init(call *c, struct line *l)
{
    if (!obj_clear(c, "call", l, call_destroy))
        return -1;
    c->rfc2833_pt = gi_dtmf_pt;
    c->dtmf_type = CALL_DTMF_INBAND;
    // No session yet: 0 is a real session number (another call's), so a call
    // ended before its media opened must not close it.
    c->session_id = -1;
    return 0;
}

extern "C" call *call_create(struct line *l)
{
    call *c = obj_create(call_init, l);
    // Without a line there is nobody to send the command to, but the call is still returned.
    if (c && l)
        phone_line_ui_cmd(l, "T_OB_DTMF 0");
    return c;
}

extern "C" struct line *call_get_line(call *c)
{
    return c ? static_cast<struct line *>(obj_find_parent(c->hdr.parent, "line")) : nullptr;
}

extern "C" int call_destroy(void *p)
{
    call *c = static_cast<call *>(p);
    if (!c)
        return -1;
    // The caller name given by the UI belongs to the call being ended.
    if (struct line *l = call_get_line(c))
        phone_line_drop_caller_name(l);
    // A pending retry after a 491 goes with the call.
    if (c->glare_invite) {
        // The timer carries c as its argument, so it has to be taken off the list while c still
        // exists, or it would run on a released record.
        ktimer_reset(call_timers(c), call_glare_timer, c);
        osip_message_free(c->glare_invite);
        c->glare_invite = nullptr;
    }
    // Gives back this call's share of the contact's count; the test keeps i_call from falling
    // below zero.
    if (c->call_contact && c->call_contact->i_call > 0)
        c->call_contact->i_call--;
    c->call_contact = nullptr;
    osip_dialog_free(c->dialog);
    sdp_message_free(c->remote_sdp);
    sdp_message_free(c->local_sdp);
    osip_authorization_free(c->auth);
    osip_authorization_free(c->proxy_auth);
    c->dialog = nullptr;
    c->remote_sdp = c->local_sdp = nullptr;
    c->auth = c->proxy_auth = nullptr;
    for (char **s : {&c->rpid_name, &c->pai_user, &c->pai_display, &c->dialled_user}) {
        free(*s);
        *s = nullptr;
    }
    return obj_release(c);
}

extern "C" ktimer *call_timers(call *c)
{
    app *a = c ? static_cast<app *>(obj_find_parent(c, "app")) : nullptr;
    return a ? &a->timers : &ast_app.timers;
}

// Compares by pointer identity. The result speaks for inv_trans and reinv_trans alone: clearing
// inv_msg does not make it 1.
extern "C" int call_forget_transaction(call *c, osip_transaction_t *tr)
{
    if (!c || !tr)
        return 0;
    int held = 0;
    if (c->inv_trans == tr) {
        klog_red("remove call's inv trans!");
        c->inv_trans = nullptr;
        held = 1;
    }
    if (c->reinv_trans == tr) {
        klog("remove call's reinv trans!");
        c->reinv_trans = nullptr;
        held = 1;
    }
    // The kept INVITE is the transaction's request: it goes with it.
    if (c->inv_msg && c->inv_msg == tr->orig_request)
        c->inv_msg = nullptr;
    return held;
}

namespace {

// A fresh branch in the message's top Via.
void new_branch(osip_message_t *sip)
{
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(sip->vias, 0));
    osip_generic_param_t *b = nullptr;
    if (!via || osip_via_param_get_byname(via, "branch", &b) != 0 || !b)
        return;
    char buf[32];
    // RFC 3261 requires the prefix z9hG4bK on a branch. With up to ten digits and the end mark the
    // text takes at most 18 of the 32 bytes.
    snprintf(buf, sizeof buf, "z9hG4bK%u", static_cast<unsigned>(osip_build_random_number()));
    osip_free(b->value);
    b->value = strdup(buf);
    // Without this the message could go out as the text cached before the change.
    osip_message_force_update(sip);
}

// A To tag is present once the peer has joined a dialog, so it separates a re-INVITE from a first
// INVITE.
bool has_to_tag(const osip_message_t *sip)
{
    osip_generic_param_t *tag = nullptr;
    return sip->to && osip_to_get_tag(sip->to, &tag) == 0 && tag && tag->value;
}

} // namespace

extern "C" int call_glare_timer(void *arg)
{
    call *c = static_cast<call *>(arg);
    phone *p = c ? static_cast<phone *>(obj_find_parent(c, "phone")) : nullptr;
    if (!c || !c->glare_invite || !p)
        return 0;
    osip_message_t *sip = c->glare_invite;
    // Taken out of the call before sending, so that neither a second timer run nor call_destroy
    // can send or free the same message again.
    c->glare_invite = nullptr;
    const bool in_dialog = c->dialog && has_to_tag(sip);
    int n;
    if (in_dialog) {
        // A request inside a dialog must have a higher CSeq than the last one; the contact's copy
        // is kept equal to the dialog's.
        n = ++c->dialog->local_cseq;
        if (c->call_contact)
            c->call_contact->dialog_cseq = n;
    } else {
        // Outside a dialog the contact's number is used as it stands. Without a contact the old
        // number goes up by one, so CSeq 7 becomes 8, and a message without a number gets 1.
        n = c->call_contact ? c->call_contact->dialog_cseq
                            : (sip->cseq && sip->cseq->number ? osip_atoi(sip->cseq->number) + 1 : 1);
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%d", n);
    if (sip->cseq) {
        osip_free(sip->cseq->number);
        sip->cseq->number = strdup(buf);
    }
    // With the old branch the request would count as a retransmission of the refused INVITE, not
    // as a new transaction.
    new_branch(sip);
    osip_message_force_update(sip);
    klog("INVITE sent again after 491, CSeq %d", n);
    osip_transaction_t *tr = phone_send_request(p, sip, ICT);
    if (!tr)
        return 0;
    // A re-INVITE must not replace inv_trans, which stands for the INVITE that set up the call;
    // inv_msg likewise follows the first INVITE alone.
    if (in_dialog) {
        c->reinv_trans = tr;
    } else {
        c->inv_trans = tr;
        c->inv_msg = sip;
    }
    if (c->call_alias)
        c->call_alias->inv_trans = tr;
    return 0;
}

// ---------------------------------------------------------------- compares

namespace {

const char *call_id_of(const call *c) { return c && c->dialog ? c->dialog->call_id : nullptr; }

} // namespace

// Calls without dialog (or Call-ID) only match themselves, so a list search
// never takes one such call for another.
extern "C" int call_cmp(void *a, const void *b)
{
    const call *x = static_cast<const call *>(a);
    const call *y = static_cast<const call *>(b);
    if (!x || !y || x == y)
        return 0;
    const char *ix = call_id_of(x);
    const char *iy = call_id_of(y);
    if (!ix || !iy)
        return 1;
    // The Call-ID alone decides, not the tags, so two dialogs that share a Call-ID compare as
    // equal.
    int r = strcmp(ix, iy);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

extern "C" int call_simple_cmp(void *a, const void *b) { return a == b ? 0 : 1; }

namespace {

// 0 when tr is the call's transaction of that kind, else 1.
int trans_cmp(void *p, const void *tr, osip_transaction_t *call::*kind)
{
    call *c = static_cast<call *>(p);
    // The test of tr matters: a null tr would otherwise equal the empty field of a call that has
    // no such transaction.
    if (c && tr && c->*kind == tr) {
        klog("match a call %p to %p", p, tr);
        return 0;
    }
    return 1;
}

} // namespace

extern "C" int call_search_inv_trans_cmp(void *p, const void *tr) { return trans_cmp(p, tr, &call::inv_trans); }

extern "C" int call_search_reinv_trans_cmp(void *p, const void *tr) { return trans_cmp(p, tr, &call::reinv_trans); }

extern "C" int call_dialog_uas_cmp(void *p, const void *request)
{
    call *c = static_cast<call *>(p);
    if (!c || !c->dialog || !request)
        return 1;
    return osip_dialog_match_as_uas(c->dialog, static_cast<const osip_message_t *>(request)) == 0 ? 0 : 1;
}

extern "C" int call_dialog_uac_cmp(void *p, const void *response)
{
    call *c = static_cast<call *>(p);
    if (!c || !c->dialog || !response)
        return 1;
    return osip_dialog_match_as_uac(c->dialog, static_cast<const osip_message_t *>(response)) == 0 ? 0 : 1;
}

extern "C" int call_contact_cmp(void *p, const void *number)
{
    call *c = static_cast<call *>(p);
    return c && number && c->call_contact == number ? 0 : 1;
}

// ---------------------------------------------------------------- accessors

extern "C" osip_dialog_t *call_get_dialog(call *c) { return c ? c->dialog : nullptr; }
extern "C" osip_transaction_t *call_get_inv_trans(call *c) { return c ? c->inv_trans : nullptr; }
extern "C" int call_get_pending_kind(call *c) { return c ? c->pending_kind : 0; }
extern "C" alias *call_get_alias(call *c) { return c ? c->call_alias : nullptr; }
extern "C" contact *call_get_contact(call *c) { return c ? c->call_contact : nullptr; }
extern "C" const char *call_get_pai_user(call *c) { return c ? c->pai_user : nullptr; }
extern "C" const char *call_get_pai_display(call *c) { return c ? c->pai_display : nullptr; }
extern "C" const char *call_get_rpid_name(call *c) { return c ? c->rpid_name : nullptr; }

// ---------------------------------------------------------------- gateway media

namespace {

mgcli *mgcli_of(call *c) { return phone_line_gateway(call_get_line(c)); }

} // namespace

extern "C" channel_info *call_get_channel_info(call *c)
{
    if (!c)
        return nullptr;
    // With no session open, session_id is -1 and is passed on as it is.
    return mg_get_channel_info(mgcli_of(c), c->session_id, static_cast<uint32_t>(c->channel_id));
}
