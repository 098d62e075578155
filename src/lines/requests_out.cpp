#include "requests_out.h"

#include <string.h>

#include "callops.h"
#include "callreq.h"
#include "callsearch.h"
#include "invite_in.h"
#include "invite_out.h"
#include "log.h"
#include "session.h"
#include "sipmsg.h"
#include "uitrans.h"

namespace {

group *group_of(line *l) { return static_cast<group *>(obj_find_parent(l, "group")); }

void arm_register(phone *p, alias *a)
{
    ktimer *t = phone_timers(p);
    if (!t || !a)
        return;
    ktimer_reset(t, alias_register_timer, a);
    ktimer_set(t, 0, alias_register_timer, a);
}

// Every call of every line: the current one, the pending ones and those of
// the transfer sessions.
template <typename F> void each_call(phone *p, F f)
{
    for (klist_item *g = p->groups.head; g; g = g->next) {
        for (klist_item *n = static_cast<group *>(g->item)->lines.head; n; n = n->next) {
            line *l = static_cast<line *>(n->item);
            if (l->current_call)
                f(l->current_call);
            for (klist_item *c = l->pending_calls.head; c; c = c->next)
                f(static_cast<call *>(c->item));
            for (klist_item *s = l->ct_sessions.head; s; s = s->next) {
                ct_session *cs = static_cast<ct_session *>(s->item);
                if (cs->first_call)
                    f(cs->first_call);
                if (cs->second_call)
                    f(cs->second_call);
            }
        }
    }
}

// Also after an INVITE server transaction kept its 3xx-6xx as text only.
bool is_final(const osip_transaction_t *tr) { return osip_transaction_last_status(tr) >= 200; }

// A challenge to a call's REFER or BYE is answered once, and only for the
// account's own server.
bool may_answer(alias *a, osip_transaction_t *tr, osip_message_t *answer)
{
    return sipmsg_may_answer(a, tr->orig_request, answer) != 0;
}

// A REFER answer for which no transfer session is known goes to the line
// whose current call sent it.
void refer_without_session(phone *p, osip_message_t *answer, int event)
{
    klog("no transfer session found for refer response!");
    call *c = phone_search_call_by_dialog_uac(p, answer);
    if (!c) {
        klog("no call found for refer response!");
        return;
    }
    line *l = call_get_line(c);
    if (l && l->current_call == c)
        line_change_state(l, event);
    else
        klog("not current call!");
}

void refer_answered(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    const int status = answer->status_code;
    ct_session *s = phone_search_ct_session_by_dialog_uac(p, answer);
    if (!s) {
        if (status >= 200 && status < 300)
            refer_without_session(p, answer, LNE_SUCCESS);
        else
            refer_without_session(p, answer, LNE_FAIL);
        return;
    }
    const bool first = s->first_call && call_dialog_uac_cmp(s->first_call, answer) == 0;
    if (status >= 200 && status < 300) {
        if (s->role == 0 && first) {
            klog("refer successful!");
            ct_session_change_state(s, CTE_REFER_SUCCESS);
        }
        return;
    }
    if (status == 401 || status == 407) {
        // Sent again in the dialog it went in, with that call's number.
        call *c = first
                      ? s->first_call
                      : (s->second_call && call_dialog_uac_cmp(s->second_call, answer) == 0 ? s->second_call : nullptr);
        alias *a = c ? (c->call_alias ? c->call_alias : static_cast<alias *>(obj_find_parent(c->call_contact, "alias")))
                     : nullptr;
        if (c && c->call_contact && may_answer(a, tr, answer) &&
            build_refer_msg_with_auth(tr->orig_request, answer, c->call_contact, c) == 0)
            return;
    }
    if (s->role == 0 && first) {
        klog("%s", status < 500 ? "refer fail!" : "refer failed!");
        ct_session_change_state(s, CTE_REFER_FAILED);
    }
}

void bye_answered(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    alias *a = phone_search_alias_by_bye_transaction(p, tr);
    if (!a)
        return;
    const int status = answer->status_code;
    if (status != 401 && status != 407)
        return;
    if (!may_answer(a, tr, answer) || build_bye_msg_with_auth(tr->orig_request, answer, a) != 0)
        a->bye_trans = nullptr;
}

} // namespace

extern "C" void call_invite_transaction_ended(phone *p, osip_transaction_t *tr)
{
    if (!p || !tr)
        return;
    incoming_invite_ended(p, tr);
    line *l = lines_search_line_by_transaction(p, tr);
    if (!l) {
        klog("line not found!");
    } else if (l->current_call && !l->current_call->dialog && !is_final(tr)) {
        // Nothing ever answered: the server is gone. Register again, at
        // once, this account and the next one waiting.
        line_change_state(l, LNE_TIMEOUT);
        group *g = group_of(l);
        if (alias *a = g ? get_registered_alias(g) : nullptr) {
            a->state = ALIAS_UNREGISTERED;
            arm_register(p, a);
            alias *next = static_cast<alias *>(klist_next(&g->aliases, a));
            if (next && next->state == ALIAS_UNREGISTERED)
                arm_register(p, next);
            a->inv_trans = nullptr;
        }
    }
    // A transfer target that never answered fails the transfer as a
    // refusal does: the first call goes back to the line.
    ct_session *s = phone_search_ct_session_by_transaction(p, tr);
    if (s && s->second_call && s->second_call->inv_trans == tr && !is_final(tr))
        call_invite_failed(p, tr, s->second_call);
    each_call(p, [tr](call *c) { call_forget_transaction(c, tr); });
}

extern "C" void call_request_answered(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    if (!p || !tr || !answer || !answer->cseq || !answer->cseq->method)
        return;
    if (strcmp(answer->cseq->method, "REFER") == 0)
        refer_answered(p, tr, answer);
    else if (strcmp(answer->cseq->method, "BYE") == 0)
        bye_answered(p, tr, answer);
}

extern "C" void call_refer_unanswered(phone *p, osip_transaction_t *tr)
{
    osip_message_t *refer = tr ? tr->orig_request : nullptr;
    if (!p || !refer)
        return;
    // The REFER carries the dialog's tags as its answer would.
    ct_session *s = phone_search_ct_session_by_dialog_uac(p, refer);
    if (s && s->role == 0 && s->first_call && call_dialog_uac_cmp(s->first_call, refer) == 0) {
        klog("refer not answered!");
        ct_session_change_state(s, CTE_REFER_FAILED);
    }
}

extern "C" int line_register_state(line *l, const char *state)
{
    char buf[CCP_MESSAGE_SIZE];
    build_register_state(buf, state);
    return line_ui_cmd(l, buf);
}
