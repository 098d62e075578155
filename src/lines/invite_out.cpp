#include "invite_out.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "app.h"
#include "callmedia.h"
#include "callops.h"
#include "callreq.h"
#include "callsearch.h"
#include "invite_in.h"
#include "localsdp.h"
#include "log.h"
#include "sipmsg.h"
#include "stack_events.h"

namespace {

const char *nz(const char *s) { return s ? s : ""; }

phone *phone_of(osip_transaction_t *tr)
{
    app *a = tr ? static_cast<app *>(osip_transaction_get_your_instance(tr)) : nullptr;
    return a ? app_get_phone(a) : nullptr;
}

group *group_of(line *l) { return static_cast<group *>(obj_find_parent(l, "group")); }

// The account whose INVITE slot holds the transaction, or null.
alias *account_of(phone *p, osip_transaction_t *tr)
{
    for (klist_item *g = p->groups.head; g; g = g->next)
        for (klist_item *n = static_cast<group *>(g->item)->aliases.head; n; n = n->next)
            if (static_cast<alias *>(n->item)->inv_trans == tr)
                return static_cast<alias *>(n->item);
    return nullptr;
}

void clear_account_slot(phone *p, osip_transaction_t *tr)
{
    if (alias *a = account_of(p, tr))
        a->inv_trans = nullptr;
}

// Route set and remote target from a later answer.
void dialog_upkeep(osip_dialog_t *d, osip_message_t *answer)
{
    if (d)
        osip_dialog_update_route_set_as_uac(d, answer);
}

osip_body_t *first_body(osip_message_t *sip)
{
    osip_body_t *b = nullptr;
    osip_message_get_body(sip, 0, &b);
    return b && b->body ? b : nullptr;
}

// The answer's SDP body, parsed; null (logged) when there is none.
sdp_message *answer_sdp(osip_message_t *answer, const char *no_body_log)
{
    osip_body_t *b = first_body(answer);
    if (!b) {
        klog("%s", no_body_log);
        return nullptr;
    }
    sdp_message *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0 || sdp_message_parse(sdp, b->body) != 0) {
        klog("parse sdp message error!");
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

void replace_remote_sdp(call *c, sdp_message *sdp)
{
    sdp_message_free(c->remote_sdp);
    c->remote_sdp = sdp;
}

// The call of a session that has this INVITE transaction, or null.
call *session_call(ct_session *s, osip_transaction_t *tr)
{
    if (s->first_call && s->first_call->inv_trans == tr)
        return s->first_call;
    if (s->second_call && s->second_call->inv_trans == tr)
        return s->second_call;
    return nullptr;
}

// A transfer session's second call gets its dialog from the first answer
// with a tag, when the session is found by the transaction.
ct_session *transfer_session(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    // By dialog only the target's call: the first call's dialog carries no
    // INVITE of ours.
    ct_session *s = phone_search_ct_session_by_dialog_uac(p, answer);
    if (s && s->second_call && call_dialog_uac_cmp(s->second_call, answer) == 0)
        return s;
    klog("Can not find session by dialog uac!");
    s = phone_search_ct_session_by_transaction(p, tr);
    if (s && s->second_call && s->second_call->inv_trans == tr && !s->second_call->dialog) {
        klog("init dialog!");
        osip_dialog_init_as_uac(&s->second_call->dialog, answer);
    }
    return s;
}

// The call an answer is for: a transfer session's call, the current call of
// the line that placed it, or a call's re-INVITE.
struct answered {
    call *c = nullptr;
    line *l = nullptr;
};

answered find_answered(phone *p, osip_transaction_t *tr)
{
    answered a;
    if (ct_session *s = phone_search_ct_session_by_transaction(p, tr)) {
        a.c = session_call(s, tr);
        a.l = call_get_line(a.c);
        if (!a.l)
            klog("can not find match line for this transaction!");
    } else if ((a.l = lines_search_line_by_transaction(p, tr))) {
        a.c = a.l->current_call;
    } else if ((a.c = phone_search_call_by_reinv_trans(p, tr))) {
        a.l = call_get_line(a.c);
    }
    if (!a.c)
        a.l = nullptr;
    return a;
}

// A call whose INVITE or re-INVITE failed: a transfer target's call ends in
// its session; the line's current call ends on the line.
void end_failed_call(phone *p, osip_transaction_t *tr, call *c)
{
    ct_session *s = c ? phone_search_ct_session_by_call(p, c) : nullptr;
    if (s && s->second_call == c) {
        ct_session_change_state(s, CTE_REMOTE_BUSY);
        if (s->second_call == c) {
            phone_close_media(p, c);
            call_destroy(c);
            s->second_call = nullptr;
        }
    } else if (line *l = call_get_line(c); l && l->current_call == c) {
        const bool reinvite = c->reinv_trans == tr;
        phone_close_media(p, c);
        line_change_state(l, reinvite ? LNE_REINVITE_FAIL : LNE_REMOTE_BUSY);
        // The line's handler may have ended it already.
        if (l->current_call && l->current_call == c) {
            call_destroy(c);
            l->current_call = nullptr;
        }
    }
    clear_account_slot(p, tr);
}

// Answers a challenge with a new INVITE (re-INVITE inside its dialog) that
// carries the account's credentials; 0 sent, -1 refused (the call fails:
// a call left without a transaction would hang).
int answer_challenge(phone *p, line *l, call *c, osip_transaction_t *tr, osip_message_t *answer)
{
    const bool reinvite = c->reinv_trans == tr;
    alias *owner = account_of(p, tr);
    alias *a = owner ? owner : get_registered_alias(group_of(l));
    if (!a) {
        klog("No alias found!");
        return -1;
    }
    if (!challenge_is_trusted(a, tr->orig_request, answer))
        return -1;
    contact *ct = get_contact_from_msg(answer, a);
    if (!ct) {
        klog("can not get contact");
        return -1;
    }
    osip_message_t *msg = nullptr;
    if (reinvite) {
        if (build_reinvite_msg_for_call(&msg, p, l, c, a) != 0 || !msg) {
            klog("build invite msg error!");
            return -1;
        }
    } else {
        osip_to_t *to = nullptr;
        if (owner) {
            std::string t = std::string("<sip:") + nz(answer->to && answer->to->url ? answer->to->url->username : "") +
                            "@" + nz(owner->proxy) + ">";
            if (osip_to_init(&to) != 0 || osip_to_parse(to, t.c_str()) != 0 || !to->url) {
                osip_to_free(to);
                klog("contact error!");
                return -1;
            }
        } else if (!answer->to || osip_to_clone(answer->to, &to) != 0 || !to) {
            klog("contact error!");
            return -1;
        }
        int r = build_invite_msg(&msg, p, l, to, answer->call_id, answer->from, 0);
        osip_to_free(to);
        if (r != 0 || !msg) {
            klog("build invite msg error!");
            return -1;
        }
    }
    // A hold stays a hold: a fresh hold SDP each time it is sent again.
    sdp_message *hold = c->hold_sdp_flag ? line_create_hold_sdp(c->local_sdp) : nullptr;
    const bool body = sipmsg_set_sdp(msg, c->hold_sdp_flag ? hold : c->local_sdp) == 0;
    sdp_message_free(hold);
    if (!body) {
        osip_message_free(msg);
        klog("sdp message parse error!");
        return -1;
    }
    osip_www_authenticate_t *prx = nullptr, *www = nullptr;
    osip_message_get_proxy_authenticate(answer, 0, &prx);
    osip_message_get_www_authenticate(answer, 0, &www);
    if (prx && call_add_proxy_auth(msg, a, c, ct, prx) != 0) {
        osip_message_free(msg);
        klog("add proxy auth error!");
        return -1;
    }
    if (!prx && www && call_add_www_auth(msg, a, c, ct, www) != 0) {
        osip_message_free(msg);
        klog("add www auth error!");
        return -1;
    }
    osip_transaction_t *next = phone_send_request(p, msg, ICT);
    if (!next) {
        klog("something wrong!");
        return -1;
    }
    a->inv_trans = next;
    klog("old trans(%p),new trans(%p)", static_cast<void *>(tr), static_cast<void *>(next));
    if (reinvite) {
        c->reinv_trans = next;
    } else {
        c->inv_trans = next;
        c->inv_msg = msg;
    }
    c->inv_auth_count++;
    return 0;
}

// 491: the same request again 2 s later with a higher CSeq.
void retry_after_glare(call *c, osip_transaction_t *tr)
{
    if (c->call_contact)
        c->call_contact->dialog_cseq++;
    osip_message_t *copy = nullptr;
    if (!tr->orig_request || osip_message_clone(tr->orig_request, &copy) != 0 || !copy)
        return;
    osip_message_free(c->glare_invite);
    c->glare_invite = copy;
    ktimer *t = call_timers(c);
    ktimer_reset(t, call_glare_timer, c);
    ktimer_set(t, 2000, call_glare_timer, c);
}

} // namespace

extern "C" void call_invite_failed(phone *p, osip_transaction_t *tr, call *c) { end_failed_call(p, tr, c); }

extern "C" int call_late_answer(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    if (!p || !answer)
        return 0;
    if (tr) {
        // The INVITE was refused meanwhile: its call has ended. A re-INVITE's
        // call goes on; its 2xx gets the ACK only.
        const osip_message_t *invite = tr->orig_request;
        if (!invite)
            return 0;
        if (incoming_tag(invite->to))
            phone_ack_request(p, invite);
        else
            phone_end_late_answer(p, invite, answer);
        return 1;
    }
    call *c = phone_search_call_by_fork(p, answer);
    if (!c)
        return 0;
    phone_end_forked_answer(p, c, answer);
    return 1;
}

extern "C" void ict_status_1xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    phone *p = phone_of(tr);
    if (!p || !answer)
        return;
    const int status = answer->status_code;
    if (status == 180 || status == 183) {
        if (ct_session *s = transfer_session(p, tr, answer)) {
            CHECKPOINT();
            if (s->second_call)
                dialog_upkeep(s->second_call->dialog, answer);
            ct_session_change_state(s, CTE_REMOTE_RINGING);
            return;
        }
    }
    line *l = nullptr;
    for (klist_item *g = p->groups.head; g && !l; g = g->next)
        l = static_cast<line *>(klist_search_ex(&static_cast<group *>(g->item)->lines, answer, line_search_dialog_uac));
    const bool by_dialog = l != nullptr;
    if (!l)
        l = lines_search_line_by_transaction(p, tr);
    if (!l || !l->current_call) {
        klog_red("something wrong!");
        return;
    }
    call *c = l->current_call;
    if (status == 100) {
        klog("100 received!");
        return;
    }
    const bool has_body = first_body(answer) != nullptr;
    if (status != 183 && !(status == 180 && has_body)) {
        if (status != 180)
            return;
        klog("180 received!");
    } else {
        klog("183 received!");
    }
    sdp_message *sdp = nullptr;
    if (status != 180 || has_body) {
        if (!has_body) {
            klog("no body in message!");
            return;
        }
        const osip_content_type_t *ct = answer->content_type;
        if (!ct || !ct->type || !ct->subtype || strcasecmp(ct->type, "application") != 0 ||
            strcasecmp(ct->subtype, "sdp") != 0) {
            klog("no sdp in message!");
            return;
        }
        if (sdp_message_init(&sdp) != 0) {
            klog("sdp message init error!");
            return;
        }
        if (sdp_message_parse(sdp, first_body(answer)->body) != 0) {
            klog("sdp error!");
            sdp_message_free(sdp);
            return;
        }
        char *text = nullptr;
        if (sdp_message_to_str(sdp, &text) == 0 && text)
            klog("%s", text);
        osip_free(text);
    }
    if (!by_dialog) {
        // A new answer with a tag (another fork) starts the dialog anew.
        osip_dialog_t *d = nullptr;
        if (osip_dialog_init_as_uac(&d, answer) != 0 || !d) {
            klog("dialog init failed");
            sdp_message_free(sdp);
            return;
        }
        osip_dialog_free(c->dialog);
        c->dialog = d;
    }
    if (sdp) {
        c->ack_cseq = c->dialog->local_cseq;
        dialog_upkeep(c->dialog, answer);
        replace_remote_sdp(c, sdp);
        line_change_state(l, LNE_REMOTE_IN_PROG);
    } else {
        dialog_upkeep(c->dialog, answer);
        line_change_state(l, LNE_REMOTE_RINGING);
    }
}

extern "C" void ict_status_2xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    CHECKPOINT();
    phone *p = phone_of(tr);
    if (!p || !answer)
        return;
    if (answer->status_code != 200) {
        clear_account_slot(p, tr);
        return;
    }
    if (ct_session *s = transfer_session(p, tr, answer)) {
        CHECKPOINT();
        if (call *second = s->second_call) {
            dialog_upkeep(second->dialog, answer);
            sipmsg_dialog_update_tag_as_uac(second->dialog, answer);
            sdp_message *sdp = answer_sdp(answer, "no body!");
            if (!sdp)
                return;
            replace_remote_sdp(second, sdp);
        }
        ct_session_change_state(s, CTE_REMOTE_ANSWER);
        // The session's handler may have taken the call to the line and
        // acknowledged it there.
        if (call *c = session_call(s, tr))
            phone_ack(p, c);
        return;
    }
    if (call *c = phone_search_call_by_reinv_trans(p, tr)) {
        klog("200 response for re-INVITE");
        phone_ack(p, c);
        c->reinv_trans = nullptr;
        if (c->t38_flag) {
            sdp_message *sdp = answer_sdp(answer, "no body");
            if (!sdp)
                return;
            replace_remote_sdp(c, sdp);
            phone_close_media(p, c);
            phone_close_channel(p, c);
            if (phone_open_media(p, c) != 0) {
                klog_red("FUNCTION FAILED");
                return;
            }
            if (phone_set_t38_channel_info(p, c, 0, 0) != 0) {
                phone_close_media(p, c);
                phone_close_channel(p, c);
                klog("FUNCTION FAILED");
                return;
            }
            phone_enable_media(p, c);
        }
        clear_account_slot(p, tr);
        return;
    }
    line *l = lines_search_line_by_transaction(p, tr);
    if (!l || !l->current_call) {
        // A re-INVITE whose call was ended meanwhile (BYE sent): its 2xx is
        // acknowledged all the same, the BYE ends the dialog. An initial
        // INVITE's call that is gone gets its ACK and BYE here.
        if (tr->orig_request && incoming_tag(tr->orig_request->to)) {
            klog("200 response for re-INVITE of an ended call");
            phone_ack_request(p, tr->orig_request);
        } else if (tr->orig_request) {
            // The call was cancelled or given up while the far end answered:
            // that end must not think the call is up.
            phone_end_late_answer(p, tr->orig_request, answer);
        } else {
            klog("something very wrong!");
        }
        return;
    }
    call *c = l->current_call;
    if (!c->dialog && (osip_dialog_init_as_uac(&c->dialog, answer) != 0 || !c->dialog)) {
        klog("dialog init failed");
        return;
    }
    osip_dialog_update_route_set_as_uac(c->dialog, answer);
    klog("update tag!");
    sipmsg_dialog_update_tag_as_uac(c->dialog, answer);
    if (osip_body_t *b = first_body(answer))
        klog("body:\n%s", b->body);
    sdp_message *sdp = answer_sdp(answer, "no body");
    if (!sdp)
        return;
    replace_remote_sdp(c, sdp);
    get_remote_party_outband_dtmf_type(answer, c);
    const char *addr = sdp->c_connection ? sdp->c_connection->c_addr : nullptr;
    klog("%s:%s", nz(addr), nz(p->client_addr));
    if (addr && strcmp(addr, "0.0.0.0") == 0) {
        CHECKPOINT();
        line_change_state(l, LNE_HELD);
    } else {
        line_change_state(l, LNE_REMOTE_ANSWER);
    }
    // The transaction is freed soon; the call keeps no pointer to it.
    if (l->current_call && l->current_call->inv_trans == tr)
        call_forget_transaction(l->current_call, tr);
    clear_account_slot(p, tr);
}

extern "C" void ict_status_3xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    phone *p = phone_of(tr);
    if (!p || !answer || answer->status_code != 302)
        return;
    call *c = phone_search_call_by_inv_trans(p, tr);
    if (!c) {
        // A transfer target that redirects is refused like a busy one.
        ct_session *s = phone_search_ct_session_by_transaction(p, tr);
        if (s && s->second_call && s->second_call->inv_trans == tr)
            end_failed_call(p, tr, s->second_call);
        return;
    }
    line *l = call_get_line(c);
    if (!l)
        return;
    // The transaction has acknowledged the 302 itself.
    const int count = c->redirect_count + 1;
    osip_contact_t *ct = nullptr;
    char *text = nullptr;
    if (osip_message_get_contact(answer, 0, &ct) >= 0 && ct)
        osip_contact_to_str(ct, &text);
    if (!text || count > CALL_MAX_REDIRECTS) {
        klog("redirect %d not followed", count);
        l->last_status = 302;
        end_failed_call(p, tr, c);
        osip_free(text);
        return;
    }
    phone_close_media(p, c);
    call_detach(c);
    call_destroy(c);
    if (phone_invite(p, l, text) == 0 && l->current_call) {
        l->current_call->redirect_count = count;
    } else {
        l->last_status = 302;
        line_change_state(l, LNE_REMOTE_BUSY);
    }
    osip_free(text);
    clear_account_slot(p, tr);
}

extern "C" void ict_status_4xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    CHECKPOINT();
    phone *p = phone_of(tr);
    if (!p || !answer)
        return;
    answered a = find_answered(p, tr);
    if (!a.l)
        return;
    if (!answer->cseq || !answer->cseq->method || strcmp(answer->cseq->method, "INVITE") != 0)
        return;
    call *c = a.c;
    const int status = answer->status_code;
    if ((status == 401 || status == 407) && c->inv_auth_count <= 4) {
        if (answer_challenge(p, a.l, c, tr, answer) == 0)
            return;
        a.l->last_status = status;
        end_failed_call(p, tr, c);
        return;
    }
    if (status == 488 && c->reinv_trans == tr) {
        line_change_state(a.l, LNE_INVITE_FAIL);
        return;
    }
    if (status == 491) {
        retry_after_glare(c, tr);
        return;
    }
    a.l->last_status = status;
    end_failed_call(p, tr, c);
}

extern "C" void ict_status_err_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    CHECKPOINT();
    phone *p = phone_of(tr);
    if (!p)
        return;
    answered a = find_answered(p, tr);
    if (!a.l)
        return;
    // The busy display shows this refusal, not an older one.
    if (answer && a.l->current_call == a.c)
        a.l->last_status = answer->status_code;
    end_failed_call(p, tr, a.c);
}
