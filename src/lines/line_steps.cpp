// The steps that the line handlers share.
#include "line_steps.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "callmedia.h"
#include "callops.h"
#include "log.h"
#include "osipparser2.h"

namespace {

// These steps move a call between the places that can hold it: the line's current_call, its
// pending_calls list and a transfer session. When a hold, a resume or a transfer cannot go ahead,
// the call is left or put back where it can be found again; a call that ends is closed and
// destroyed. Around the moves, the word helpers speak to the UI in its dialect and fill the CCP
// body that the next STATE report sends. line_take_back and line_attended_transfer expect a call
// already out of the pending list, because both push it back on failure.
const char *nz(const char *s) { return s ? s : ""; }

// The size includes the terminator and is capped at the local buffer: 128 leaves room for 127
// characters, and 5000 is lowered to 1024.
void vqueue(line *l, size_t size, const char *fmt, va_list ap)
{
    char word[LINE_WORD_SIZE];
    if (size > sizeof word)
        size = sizeof word;
    vsnprintf(word, size, fmt, ap);
    line_ui_cmd(l, word);
}

void vbody(line *l, size_t used, const char *fmt, va_list ap)
{
    // A body that is full up to its terminator takes no more text. The test also covers a body
    // without a terminator, for which strnlen returns the whole size.
    if (used >= sizeof l->ccp_body - 1)
        return;
    vsnprintf(l->ccp_body + used, sizeof l->ccp_body - used, fmt, ap);
}

} // namespace

extern "C" phone *line_phone(line *l) { return static_cast<phone *>(obj_find_parent(l, "phone")); }

extern "C" int line_ui_cmdf(line *l, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vqueue(l, LINE_WORD_SIZE, fmt, ap);
    va_end(ap);
    return 0;
}

extern "C" int line_ui_cmdn(line *l, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vqueue(l, size, fmt, ap);
    va_end(ap);
    return 0;
}

extern "C" void line_ccp_body(line *l, const char *fmt, ...)
{
    if (!l || !ui_ccp())
        return;
    va_list ap;
    va_start(ap, fmt);
    vbody(l, 0, fmt, ap);
    va_end(ap);
}

extern "C" void line_ccp_body_append(line *l, const char *fmt, ...)
{
    if (!l || !ui_ccp())
        return;
    va_list ap;
    va_start(ap, fmt);
    vbody(l, strnlen(l->ccp_body, sizeof l->ccp_body), fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------- call records

extern "C" int call_is_incoming(call *c)
{
    // A call without a dialog is reported as outgoing, as the result is then 0.
    osip_dialog_t *d = c ? call_get_dialog(c) : nullptr;
    return d && d->type == CALLEE;
}

extern "C" long call_seconds(call *c)
{
    if (!c || c->start_time == 0)
        return 0;
    // This is wall-clock time, which can be set back during a call; a negative span is given as 0.
    long s = static_cast<long>(time(nullptr) - c->start_time);
    return s > 0 ? s : 0;
}

extern "C" long call_duration(call *c)
{
    // An answered call that has no end time yet also has length 0. Answered at 1000 and ended at
    // 1060, it gives 60.
    if (!c || c->start_time == 0 || c->end_time <= c->start_time)
        return 0;
    return static_cast<long>(c->end_time - c->start_time);
}

extern "C" void call_mark_start(call *c)
{
    if (c)
        c->start_time = time(nullptr);
}

extern "C" void call_mark_end(call *c)
{
    if (c)
        c->end_time = time(nullptr);
}

extern "C" void line_cdr(line *l, int incoming, long start, long duration)
{
    if (!l || !gs_buffer)
        return;
    const char *user = line_get_user_name(l);
    const char *name = line_get_display_name(l);
    if (ui_default()) {
        // The text goes through the shared gs_buffer, so it is queued at once, before another
        // message can be built over it.
        build_cdr_1(l, incoming ? "I" : "O", user, name, start, duration);
        line_ui_cmd(l, gs_buffer);
    } else if (ui_ccp()) {
        build_cdr(gs_buffer, incoming ? "IN" : "OUT", user, name, start, duration);
        line_ui_cmd(l, gs_buffer);
    }
}

extern "C" void line_call_cdr(line *l, call *c)
{
    if (!c)
        return;
    // The length comes from end_time, so call_mark_end has to run before this; otherwise an
    // answered call is recorded with length 0.
    line_cdr(l, call_is_incoming(c), static_cast<long>(c->start_time), call_duration(c));
}

extern "C" void line_used_report(line *l) { report_used_alias_state(l, "USED", line_get_user_name(l)); }

extern "C" void line_idle_words(line *l)
{
    if (ui_default())
        line_ui_cmd(l, "idle");
    if (ui_default() || ui_ccp())
        line_show_pending_call(l);
}

extern "C" void line_hang_up_words(line *l, call *c)
{
    if (ui_default()) {
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        line_call_cdr(l, c);
    } else if (ui_ccp()) {
        line_call_cdr(l, c);
        line_show_pending_call(l);
    }
}

// ---------------------------------------------------------------- timers

extern "C" void line_timer_arm(line *l, int ms, ktimer_cb callback)
{
    if (!l)
        return;
    // The reset comes first so that arming again starts the full time anew instead of leaving the
    // earlier deadline in force.
    ktimer_reset(line_timers(l), callback, l);
    ktimer_set(line_timers(l), ms, callback, l);
}

extern "C" void line_timer_cancel(line *l, ktimer_cb callback)
{
    if (l)
        ktimer_reset(line_timers(l), callback, l);
}

extern "C" void line_replay_hook(line *l)
{
    if (!l)
        return;
    // Zero-delay timers are used because a handler may be running now: the engine has not yet
    // stored its next state, and a hook event raised directly would be matched against the old
    // one.
    ktimer_set(line_timers(l), 0, line_hook_off_timer, l);
    ktimer_set(line_timers(l), 0, line_hook_on_timer, l);
}

extern "C" void line_cancel_call_timers(line *l)
{
    for (ktimer_cb cb : {line_call_end_timeout_timer, line_incoming_call_noresponse_timeout,
                         line_incoming_call_noanswer_forward, lne_caller_drop_call_timer})
        line_timer_cancel(l, cb);
}

// ---------------------------------------------------------------- dialled numbers

extern "C" char *line_dial_text(const char *input, int cut)
{
    std::string n = nz(input);
    // Trailing blanks go first, so that they do not count towards the length tested below. A text
    // of blanks alone becomes empty.
    size_t end = n.find_last_not_of(' ');
    n.erase(end == std::string::npos ? 0 : end + 1);
    // The search runs from the end, so only the last '#' and what follows it are removed: "123#"
    // becomes "123", and "12#34#" becomes "12#34".
    if (cut && !gi_pound_key_as_digit && !gi_mul_svr && !gi_mul_num && n.size() > 1) {
        size_t pound = n.rfind('#');
        if (pound != std::string::npos)
            n.erase(pound);
    }
    return strdup(n.c_str());
}

extern "C" int line_take_dial_number(line *l, int cut)
{
    if (!l || !l->ui_input)
        return -1;
    // The new text is made before the old one is freed, so that running out of memory does not
    // cost the line its previous number. The line owns the result and frees it at the next take.
    char *n = line_dial_text(l->ui_input, cut);
    if (!n)
        return -1;
    free(l->dial_number);
    l->dial_number = n;
    return 0;
}

// ---------------------------------------------------------------- ends of a call

extern "C" void line_drop_call(line *l, call *c)
{
    if (!c)
        return;
    // The gateway session and the links are undone while the record still exists, and current_call
    // is cleared so that the line does not point to freed memory.
    phone_close_media(line_phone(l), c);
    call_detach(c);
    if (l && l->current_call == c)
        l->current_call = nullptr;
    call_destroy(c);
}

extern "C" int line_bye_call(line *l, call *c)
{
    if (!c)
        return -1;
    int r = phone_bye(line_phone(l), c);
    // After a nonzero result c has been destroyed here, so the caller must not use it again.
    if (r != 0) {
        klog("call dropped without BYE");
        line_drop_call(l, c);
    }
    return r;
}

extern "C" int line_cancel_call(line *l, call *c)
{
    if (!c)
        return -1;
    int r = phone_cancel(line_phone(l), c);
    // As with line_bye_call, a nonzero result means that c no longer exists.
    if (r != 0) {
        klog("call dropped without CANCEL");
        line_drop_call(l, c);
    }
    return r;
}

// ---------------------------------------------------------------- calls placed and held

extern "C" int line_invite_dialled(line *l)
{
    if (!l)
        return -1;
    int r = phone_invite(line_phone(l), l, l->dial_number);
    if (r < 0 && ui_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmdn(l, LINE_SHORT_WORD_SIZE, "display %s", r == -2 ? "NOT REGISTERED" : "LINE ERROR");
        line_ui_cmd(l, "bz");
    }
    return r;
}

extern "C" void line_target_keyed(line *l)
{
    if (ui_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display HANGUP FOR BLNDXFR");
    }
    line_ccp_body(l, "message: HANGUP FOR BLIND TRANSFER\n");
    // Arming again for a newly keyed target gives the user the full waiting time from that target
    // on.
    line_timer_arm(l, LINE_CT_WAITING_MS, line_ct_waiting_timeout);
}

extern "C" int line_hold_current(line *l)
{
    call *c = l ? l->current_call : nullptr;
    if (!c)
        return -1;
    // phone_reinvite is given the line and not the call, so the call has to be current while the
    // hold is requested. It moves to the pending list only once the request has gone out.
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) {
        klog("reinvite failed!");
        return -1;
    }
    c->pending_kind = CALL_PENDING_HELD;
    klist_push_back(&l->pending_calls, c);
    l->current_call = nullptr;
    return 0;
}

extern "C" call *line_ended_pending(line *l)
{
    // A negative session_id marks a closed gateway session. Only the first match is returned; when
    // two held calls have ended, the second is found by a later search, once the first has left
    // the list.
    for (klist_item *n = l ? l->pending_calls.head : nullptr; n; n = n->next)
        if (static_cast<call *>(n->item)->session_id < 0)
            return static_cast<call *>(n->item);
    return nullptr;
}

extern "C" void line_call_end_words(line *l, call *c)
{
    if (ui_default()) {
        line_ui_cmd(l, "bz");
        line_ui_cmd(l, "display CALL END");
        line_call_cdr(l, c);
    } else if (ui_ccp()) {
        line_call_cdr(l, c);
    } else {
        line_ui_cmd(l, "REASON CALLEND");
        line_ui_cmd(l, "hu");
    }
}

extern "C" int line_end_held_call(line *l, int mode5_texts)
{
    call *ended = line_ended_pending(l);
    if (!ended) {
        // Only the pending calls changed: shown, and the line keeps holding.
        line_show_pending_call(l);
        return -1;
    }
    // Out of the pending list before it ends.
    klist_remove_get(&l->pending_calls, ended, call_simple_cmp);
    // The user and display names are asked of the line, not of a call. With no current call the
    // ended one stands in while its words are built, and a call in progress is never displaced by
    // it.
    const bool as_current = mode5_texts && !l->current_call;
    if (as_current)
        l->current_call = ended;
    // The end is marked before the words, because both forms of the record compute the length from
    // it.
    call_mark_end(ended);
    if (mode5_texts && ui_ccp()) {
        line_ui_cmd(l, "CALLEND\n");
        line_ui_cmdf(l, "CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %lu\nduration: %lu\n",
                     call_is_incoming(ended) ? "IN" : "OUT", line_get_user_name(l), line_get_display_name(l),
                     static_cast<unsigned long>(ended->start_time), static_cast<unsigned long>(call_duration(ended)));
    } else {
        line_call_end_words(l, ended);
    }
    line_timer_arm(l, 30000, line_call_end_timeout_timer);
    phone_close_media(line_phone(l), ended);
    if (as_current)
        l->current_call = nullptr;
    call_destroy(ended);
    l->held_by_flash = 0;
    return 0;
}

extern "C" int line_place_dialled(line *l)
{
    const int r = line_invite_dialled(l);
    // Only negative results are refusals. A positive result of phone_invite counts as placed and
    // is returned to the caller as 0.
    if (r < 0)
        return r;
    if (ui_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmdn(l, LINE_SHORT_WORD_SIZE, "display CONNECTING %s", nz(l->dial_number));
    }
    line_ccp_body(l, "number: %s\n", nz(l->dial_number));
    return 0;
}

extern "C" void line_retrieved_words(line *l)
{
    const char *user = line_get_user_name(l);
    const char *name = line_get_display_name(l);
    // Time on hold counts, as holding leaves start_time alone: answered at 100 and resumed at 160,
    // the call shows 60 seconds.
    const long seconds = call_seconds(l->current_call);
    line_ui_cmd(l, "ss");
    if (ui_default())
        line_ui_cmdf(l, "callstate %s,%s,%ld", user, name, seconds);
    else if (ui_ccp())
        line_ui_cmdf(l, "CONNECTED\nreason: retrieve\nnumber: %s\nname: %s\nduration: %lu\n", user, name,
                     static_cast<unsigned long>(seconds));
    line_used_report(l);
}

// ---------------------------------------------------------------- pending calls

extern "C" int line_take_back(line *l, call *p, const char *fail_log)
{
    if (!l || !p)
        return -1;
    // Both requests below are given the line, so the call must be current before either is made.
    // If the re-INVITE fails, this assignment is undone.
    l->current_call = p;
    if (call_get_pending_kind(p) == CALL_PENDING_WAITING) {
        // A waiting call has not been answered until now, so its time starts here. A held call
        // keeps its first start time, and its duration runs on.
        call_mark_start(p);
        phone_connect(line_phone(l), l);
        return 0;
    }
    if (phone_reinvite(line_phone(l), l, REINVITE_RESUME) != 0) {
        klog("%s", nz(fail_log));
        klist_push(&l->pending_calls, p);
        l->current_call = nullptr;
        return -1;
    }
    return 0;
}

extern "C" void line_taken_back_words(line *l)
{
    // line_take_back must have succeeded first, since the number, the name and the duration all
    // belong to the current call. A waiting call just answered shows about 0 seconds.
    call *c = l->current_call;
    if (ui_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmdf(l, "callstate %s,%s,%ld", line_get_user_name(l), line_get_display_name(l), call_seconds(c));
    }
    line_ccp_body(l, "number: %s\nname: %s\nduration: %ld\n", line_get_user_name(l), line_get_display_name(l),
                  call_seconds(c));
    line_show_pending_call(l);
    line_used_report(l);
}

// ---------------------------------------------------------------- transfers

extern "C" ct_session *line_new_refer_session(line *l, call *first, call *second)
{
    ct_session *s = ct_session_create(l);
    if (!s) {
        klog("transfer session create error!");
        return nullptr;
    }
    s->role = 0;
    s->first_call = first;
    s->second_call = second;
    s->state = CTS_WAITING_REFER_RESPONSE;
    // The session joins the list last, with its role, calls and state filled in, so a search of
    // the list does not meet a half-set one.
    klist_push_back(&l->ct_sessions, s);
    return s;
}

extern "C" int line_refer_pending(line *l, const char *target)
{
    call *p = static_cast<call *>(klist_pop(&l->pending_calls));
    if (!p)
        return 1;
    // The REFER is tried first, and a refused one creates no session because the second test is
    // then skipped.
    if (phone_refer(line_phone(l), p, target, nullptr, nullptr) != 0 || !line_new_refer_session(l, p, nullptr)) {
        klist_push(&l->pending_calls, p);
        return -1;
    }
    return 0;
}

extern "C" char *line_replaces_of(call *c)
{
    osip_dialog_t *d = c ? call_get_dialog(c) : nullptr;
    if (!d || !d->call_id)
        return nullptr;
    // The value is read at the far end of this dialog, where that side's own tag is the to-tag;
    // hence remote_tag comes first. Call-ID "a1" with remote tag "r" and local tag "s" gives
    // "a1;to-tag=r;from-tag=s".
    std::string value = std::string(d->call_id) + ";to-tag=" + nz(d->remote_tag) + ";from-tag=" + nz(d->local_tag);
    klog("replaces: %s", value.c_str());
    // The semicolons and equals signs have to be escaped, or they would be read as part of the
    // surrounding URI. The caller releases the text with osip_free.
    return __osip_uri_escape_nonascii_and_nondef(value.c_str(), "-.");
}

extern "C" int line_attended_transfer(line *l, call *p, const char *target)
{
    if (!l || !p)
        return -1;
    // The session first: without one nothing is sent.
    if (!line_new_refer_session(l, p, l->current_call)) {
        klist_push(&l->pending_calls, p);
        return -1;
    }
    // The value must be taken while current_call is still set. It names the dialog to be replaced,
    // while the REFER itself travels in the dialog of p.
    char *replaces = line_replaces_of(l->current_call);
    phone_refer(line_phone(l), p, nz(target), replaces, nullptr);
    osip_free(replaces);
    // The session now holds this call, so the line lets go of it without destroying it.
    l->current_call = nullptr;
    l->transfer_flag = 0;
    return 0;
}
