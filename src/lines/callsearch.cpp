/*
 * Leads from a SIP transaction, message or call to the record on a line that it belongs to. Each
 * public search hands a small test to each_line, which runs it on one line after another and stops
 * at the first non-null pointer. The transaction searches for calls share call_by_trans, where a
 * flag picks the INVITE or the re-INVITE slot; the session searches share session_by and differ in
 * the comparator they pass. The fork search alone looks into the calls of transfer sessions as
 * well. Nothing here writes to a line or a call.
 */
#include "callsearch.h"

#include <string.h>

#include <initializer_list>

#include "log.h"

namespace {

// The first non-null result of f over every line of every group.
template <typename T, typename F> T *each_line(phone *p, F f)
{
    if (!p)
        return nullptr;
    for (klist_item *g = p->groups.head; g; g = g->next)
        for (klist_item *n = static_cast<group *>(g->item)->lines.head; n; n = n->next)
            if (T *found = f(static_cast<line *>(n->item)))
                return found;
    return nullptr;
}

call *call_by_trans(phone *p, osip_transaction_t *tr, bool reinvite)
{
    // A call without a running transaction holds null in its slot, so a null tr would match it; it
    // is refused before the walk.
    if (!tr)
        return nullptr;
    CHECKPOINT();
    return each_line<call>(p, [&](line *l) -> call * {
        call *cur = l->current_call;
        if (cur && (reinvite ? cur->reinv_trans : cur->inv_trans) == tr) {
            klog("match current call %p to %p", static_cast<void *>(cur), static_cast<void *>(tr));
            return cur;
        }
        return static_cast<call *>(
            klist_search_ex(&l->pending_calls, tr, reinvite ? call_search_reinv_trans_cmp : call_search_inv_trans_cmp));
    });
}

ct_session *session_by(phone *p, const void *key, klist_cmp_fn cmp)
{
    if (!key)
        return nullptr;
    return each_line<ct_session>(
        p, [&](line *l) { return static_cast<ct_session *>(klist_search_ex(&l->ct_sessions, key, cmp)); });
}

} // namespace

namespace {

const char *tag_of(const osip_from_t *f)
{
    // One helper serves both From and To, as oSIP gives the two headers the same type. The cast is
    // needed because the oSIP getter takes a non-const pointer.
    osip_generic_param_t *tag = nullptr;
    if (!f || osip_from_get_tag(const_cast<osip_from_t *>(f), &tag) != 0 || !tag)
        return nullptr;
    return tag->value;
}

bool answered_elsewhere(const call *c, const osip_message_t *answer)
{
    const osip_dialog_t *d = c ? c->dialog : nullptr;
    // inv_trans must be null: while the INVITE transaction is still set, the call does not count
    // as answered and its answers belong to the ordinary searches.
    if (!d || d->type != CALLER || c->inv_trans || !d->call_id || !d->local_tag || !d->remote_tag ||
        !answer->call_id || !answer->call_id->number)
        return false;
    const char *from = tag_of(answer->from), *to = tag_of(answer->to);
    char *call_id = nullptr;
    if (!from || !to || osip_call_id_to_str(answer->call_id, &call_id) != 0 || !call_id)
        return false;
    const bool same_call = strcmp(call_id, d->call_id) == 0;
    osip_free(call_id);
    // With a dialog of Call-ID "a@h", local tag "f1" and remote tag "t1", an answer tagged f1/t2
    // matches, while f1/t1 is a repeat of the answer already taken and does not.
    return same_call && strcmp(from, d->local_tag) == 0 && strcmp(to, d->remote_tag) != 0;
}

} // namespace

extern "C" call *phone_search_call_by_fork(phone *p, osip_message_t *answer)
{
    if (!answer)
        return nullptr;
    return each_line<call>(p, [&](line *l) -> call * {
        if (answered_elsewhere(l->current_call, answer))
            return l->current_call;
        for (klist_item *n = l->pending_calls.head; n; n = n->next)
            if (answered_elsewhere(static_cast<call *>(n->item), answer))
                return static_cast<call *>(n->item);
        for (klist_item *n = l->ct_sessions.head; n; n = n->next) {
            ct_session *s = static_cast<ct_session *>(n->item);
            // Either call of a session may be null; answered_elsewhere returns false for it.
            for (call *c : {s->first_call, s->second_call})
                if (answered_elsewhere(c, answer))
                    return c;
        }
        return nullptr;
    });
}

extern "C" line *lines_search_line_by_transaction(phone *p, osip_transaction_t *tr)
{
    if (!tr)
        return nullptr;
    // The comparator returns 0 for a match, which is turned into the line pointer each_line
    // expects.
    return each_line<line>(p, [&](line *l) { return line_search_trans_cmp(l, tr) == 0 ? l : nullptr; });
}

extern "C" call *phone_search_call_by_inv_trans(phone *p, osip_transaction_t *tr)
{
    return call_by_trans(p, tr, false);
}

extern "C" call *phone_search_call_by_reinv_trans(phone *p, osip_transaction_t *tr)
{
    return call_by_trans(p, tr, true);
}

extern "C" call *phone_search_call_by_dialog_uac(phone *p, osip_message_t *response)
{
    if (!response)
        return nullptr;
    return each_line<call>(p, [&](line *l) -> call * {
        if (l->current_call && call_dialog_uac_cmp(l->current_call, response) == 0)
            return l->current_call;
        return static_cast<call *>(klist_search_ex(&l->pending_calls, response, call_dialog_uac_cmp));
    });
}

extern "C" ct_session *phone_search_ct_session_by_transaction(phone *p, osip_transaction_t *tr)
{
    return session_by(p, tr, ct_session_cmp_trans);
}

extern "C" ct_session *phone_search_ct_session_by_dialog_uac(phone *p, osip_message_t *response)
{
    return session_by(p, response, ct_session_cmp_dialog_uac);
}

extern "C" ct_session *phone_search_ct_session_by_dialog_uas(phone *p, osip_message_t *request)
{
    return session_by(p, request, ct_session_cmp_dialog_uas);
}

extern "C" ct_session *phone_search_ct_session_by_call(phone *p, call *c)
{
    return session_by(p, c, ct_session_cmp_call);
}
