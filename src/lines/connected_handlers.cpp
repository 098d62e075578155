// Line handlers of a call that is up, held by the far end, held by the
// user, or ended; the call-waiting dispatch actions of --dispatch.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "callmedia.h"
#include "callops.h"
#include "callsearch.h"
#include "line_handlers.h"
#include "line_steps.h"
#include "log.h"

namespace {

line *as_line(void *p) { return static_cast<line *>(p); }

call *first_pending(line *l) { return static_cast<call *>(klist_first(&l->pending_calls)); }

// Tells a call that still rings unanswered from one on hold, since both stand in the same pending
// list.
bool waiting(call *c) { return c && call_get_pending_kind(c) == CALL_PENDING_WAITING; }

// The pending call a dispatch word acts on: the first one.
call *dispatched(line *l)
{
    // Looks at the head without taking it off, so a handler that returns early leaves the list as
    // it was.
    call *w = first_pending(l);
    if (!w)
        klog("No pending call");
    return w;
}

// Declared ahead because on_connected_dispatching_keep_hold hands it to the timer before its body
// appears.
int dispatching_holding(void *p);

// The waiting call w, first in the pending list, is answered as the
// current call; false when w is no waiting call (it stays).
bool answer_waiting(line *l, call *w)
{
    if (!waiting(w))
        return false;
    // klist_pop takes whatever stands first, so w must still be the head here. The line's
    // current_call is overwritten next; the caller has to hold or end the previous call
    // beforehand.
    klist_pop(&l->pending_calls);
    l->current_call = w;
    call_mark_start(w);
    phone_connect(line_phone(l), l);
    return true;
}

// A step run on the waiting call p as the current call, which is then the
// previous one again.
template <typename Step> void as_current(line *l, call *p, Step step)
{
    // The phone operations take a line and act on its current call, so a pending call has to stand
    // there while the step runs. The step must not change current_call itself, as the old value is
    // put back over it.
    call *previous = l->current_call;
    l->current_call = p;
    step();
    l->current_call = previous;
}

} // namespace

// ---------------------------------------------------------------- connected

extern "C" int on_connected_lue_hook_off(void *p)
{
    line *l = as_line(p);
    // Hanging up with transfer_flag 1 completes an attended transfer: the first pending call is
    // taken off and passed on with transfer_target, or with the dialled number when that is null.
    // With no pending call, or when the transfer fails, the code falls through to an ordinary
    // hang-up of the current call.
    if (l->transfer_flag == 1) {
        if (call *held = static_cast<call *>(klist_pop(&l->pending_calls))) {
            line_ui_cmd(l, "idle");
            line_show_pending_call(l);
            if (line_attended_transfer(l, held, l->transfer_target ? l->transfer_target : l->dial_number) == 0)
                return 0;
        }
    }
    call *c = l->current_call;
    // The end is marked and the words are sent while c is still there to be read; the BYE comes
    // last.
    call_mark_end(c);
    line_hang_up_words(l, c);
    line_bye_call(l, c);
    l->held_by_flash = 0;
    return 0;
}

extern "C" int on_connected_lne_call_end(void *p)
{
    line *l = as_line(p);
    call *c = l->current_call;
    call_mark_end(c);
    line_call_end_words(l, c);
    // With gi_auto_idle 0 no timer is armed, and the line stays in its ended state until another
    // event moves it.
    if (gi_auto_idle)
        line_timer_arm(l, gi_auto_idle, line_call_end_timeout_timer);
    // The far end has ended the call already, so it is dropped here instead of being sent a BYE.
    line_drop_call(l, c);
    l->held_by_flash = 0;
    return 0;
}

extern "C" int on_connected_retrieve_fail(void *p)
{
    line *l = as_line(p);
    call *c = l->current_call;
    // Media is closed first, then the user interface is told, and the BYE goes out last because
    // the record still reads the call.
    phone_close_media(line_phone(l), c);
    call_mark_end(c);
    if (ui_default()) {
        line_ui_cmd(l, "display CALL END");
        line_call_cdr(l, c);
        line_ui_cmd(l, "bz");
    } else if (ui_ccp()) {
        line_call_cdr(l, c);
    } else {
        line_ui_cmd(l, "REASON CALLEND");
        line_ui_cmd(l, "hu");
    }
    l->held_by_flash = 0;
    line_bye_call(l, c);
    return 0;
}

extern "C" int on_connected_lue_input(void *p)
{
    line *l = as_line(p);
    // phone_dtmf reads the key from the line's dial_number, so it runs only after the input was
    // stored there. A failed send is not reported to the caller.
    if (line_take_dial_number(l, 0) == 0)
        phone_dtmf(line_phone(l), l);
    return 0;
}

extern "C" int on_connected_lne_held(void *p)
{
    line *l = as_line(p);
    // The far end asked for the hold, so the gateway media is switched off and no re-INVITE is
    // sent from here.
    phone_disable_media(line_phone(l), l->current_call);
    if (ui_default() && gi_lc_music_on_hold)
        line_ui_cmd(l, "music");
    return 0;
}

extern "C" int on_connected_lne_refresh(void *p)
{
    line *l = as_line(p);
    const char *user = line_get_user_name(l);
    const char *name = line_get_display_name(l);
    const long seconds = call_seconds(l->current_call);
    // For user 201, name Anna and 65 seconds the word is "callstate 201,Anna,65".
    if (ui_default())
        line_ui_cmdf(l, "callstate %s,%s,%ld", user, name, seconds);
    line_ccp_body(l, "number: %s\nname: %s\nduration: %ld", user, name, seconds);
    line_show_pending_call(l);
    line_used_report(l);
    return 0;
}

extern "C" int on_connected_lne_gen_indication_tone(void *p)
{
    line_ui_cmd(as_line(p), "tonef5");
    return 0;
}

extern "C" int on_connected_lue_t38(void *p)
{
    line *l = as_line(p);
    // Without the line's t38 setting the request does nothing and still returns 0; -1 means that
    // the re-INVITE failed.
    if (l->t38 && phone_reinvite(line_phone(l), l, REINVITE_T38) != 0) {
        klog("reinvite failed!");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- dispatch

extern "C" int on_connected_dispatching_keep_hold(void *p)
{
    line *l = as_line(p);
    call *w = dispatched(l);
    if (!w)
        return -1;
    if (waiting(w)) {
        // The call is answered but stays in the pending list as a waiting one. The hold follows
        // 100 ms later from dispatching_holding, which relies on finding it there still marked as
        // waiting.
        as_current(l, w, [&] { phone_connect(line_phone(l), l); });
        ktimer_set(line_timers(l), 100, dispatching_holding, l);
    }
    return 0;
}

namespace {

// The waiting call answered 100 ms ago is put on hold.
int dispatching_holding(void *p)
{
    line *l = as_line(p);
    call *w = first_pending(l);
    // The list may have changed during the 100 ms, for instance when the caller hung up, so the
    // head is checked again before anything is sent.
    if (!waiting(w))
        return 0;
    klist_pop(&l->pending_calls);
    call *previous = l->current_call;
    // phone_reinvite works on the current call, so w takes that place for the hold and the
    // previous call returns to it afterwards.
    l->current_call = w;
    call_mark_start(w);
    int r = phone_reinvite(line_phone(l), l, REINVITE_HOLD);
    // Answered either way: a later retrieve resumes it, never answers again.
    w->pending_kind = CALL_PENDING_HELD;
    klist_push(&l->pending_calls, w);
    l->current_call = previous;
    if (r != 0) {
        klog("reinvite failed!");
        return 0;
    }
    on_connected_lne_refresh(l);
    return 0;
}

} // namespace

extern "C" int on_connected_dispatching_keep_reject(void *p)
{
    line *l = as_line(p);
    call *w = dispatched(l);
    if (!w)
        return -1;
    if (waiting(w)) {
        // w leaves the list before it is refused with 486 (Busy Here) and dropped, so the list
        // never keeps a pointer to a dropped call.
        klist_pop(&l->pending_calls);
        as_current(l, w, [&] { phone_unanswer(line_phone(l), l, 486); });
        line_drop_call(l, w);
    }
    return 0;
}

// The waiting caller is sent nothing and goes on waiting; just the display is renewed.
extern "C" int on_connected_dispatching_keep_wait(void *p) { return on_connected_lne_refresh(p); }

extern "C" int on_connected_dispatching_drop_answer(void *p)
{
    line *l = as_line(p);
    call *w = dispatched(l);
    if (!w)
        return -1;
    // The current call is ended and its pointer cleared before the waiting one moves into its
    // place.
    line_bye_call(l, l->current_call);
    l->current_call = nullptr;
    if (answer_waiting(l, w))
        on_connected_lne_refresh(l);
    return 0;
}

extern "C" int on_connected_dispatching_hold_answer(void *p)
{
    line *l = as_line(p);
    call *w = dispatched(l);
    if (!w)
        return -1;
    // When the hold fails nothing is answered: the current call goes on and w keeps waiting.
    if (line_hold_current(l) != 0)
        return -1;
    answer_waiting(l, w);
    on_connected_lne_refresh(l);
    return 0;
}

// ---------------------------------------------------------------- held by the far end

extern "C" int on_held_lue_hook_off(void *p)
{
    line *l = as_line(p);
    call *c = l->current_call;
    call_mark_end(c);
    line_hang_up_words(l, c);
    // A call that belongs to a transfer session must not be ended by a BYE from here, so the
    // session is looked up first.
    ct_session *s = c ? phone_search_ct_session_by_call(line_phone(l), c) : nullptr;
    if (!s) {
        line_bye_call(l, c);
        return 0;
    }
    // The session holds the call: it ends it.
    l->current_call = nullptr;
    if (s->first_call == c)
        ct_session_change_state(s, CTE_FIRST_CALL_END);
    return 0;
}

extern "C" int on_held_lne_retrieve(void *p)
{
    line *l = as_line(p);
    if (ui_default())
        line_ui_cmd(l, "ss");
    line_ccp_body(l, "number: %s\nname: %s\nduration: %lu\n", line_get_user_name(l), line_get_display_name(l),
                  static_cast<unsigned long>(call_seconds(l->current_call)));
    // The far end has resumed the call; this switches back on the media that on_connected_lne_held
    // switched off.
    phone_enable_media(line_phone(l), l->current_call);
    return 0;
}

extern "C" int on_held_lne_call_end(void *p)
{
    line *l = as_line(p);
    call *c = l->current_call;
    call_mark_end(c);
    line_call_end_words(l, c);
    // Armed in every case with a fixed 30 s, unlike the ended connected call, whose delay is
    // gi_auto_idle.
    line_timer_arm(l, 30000, line_call_end_timeout_timer);
    line_drop_call(l, c);
    return 0;
}

extern "C" int on_held_lue_hook_flash(void *p)
{
    line_replay_hook(as_line(p));
    return 0;
}

// ---------------------------------------------------------------- held by the user

extern "C" int on_holding_lue_hold(void *p)
{
    line *l = as_line(p);
    if (ui_old())
        return -1;
    // Takes the last pending call, whereas on_dial_lue_hold without a chosen number takes the
    // first.
    call *c = static_cast<call *>(klist_pop_back(&l->pending_calls));
    if (!c || line_take_back(l, c, "reinvite falied") != 0)
        return -1;
    line_taken_back_words(l);
    return 0;
}

extern "C" int on_holding_lne_held(void *p) { return on_connected_lne_held(p); }

// Hanging up here acts as in dialling: idle words are sent and the dialled number is freed, while
// the pending calls are not touched by that handler.
extern "C" int on_holding_lue_hook_off(void *p) { return on_dial_lue_hook_off(p); }

extern "C" int on_holding_lue_hook_flash(void *p)
{
    line *l = as_line(p);
    if (ui_old())
        return -1;
    if (ui_default()) {
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    }
    line_ccp_body(l, "reason: hold\n");
    return 0;
}

extern "C" int on_holding_lne_call_end(void *p) { return on_connected_lne_call_end(p); }

extern "C" int on_holding_lne_refresh(void *p) { return line_end_held_call(as_line(p), 0); }

extern "C" int on_holding_lne_retrieve(void *p)
{
    line *l = as_line(p);
    line_retrieved_words(l);
    phone_enable_media(line_phone(l), l->current_call);
    return 0;
}

// Digits start a second call while the first is held, provided gi_dial_on_hold is set; otherwise
// the input is refused with -1.
extern "C" int on_holding_lue_input(void *p) { return gi_dial_on_hold ? on_dial_lue_input(p) : -1; }

// ---------------------------------------------------------------- call ended

extern "C" int on_call_end_lne_local_timeout(void *p)
{
    line_idle_words(as_line(p));
    return 0;
}

extern "C" int on_call_end_lue_hook_off(void *p)
{
    line *l = as_line(p);
    // The user hung up before the call-end timer ran out, so it is cancelled and its work is done
    // at once.
    line_cancel_call_timers(l);
    return on_call_end_lne_local_timeout(l);
}

extern "C" int on_call_end_lue_retrieve(void *p)
{
    line *l = as_line(p);
    // The timers are cancelled only after a call was taken back. On failure they keep running and
    // can still bring the line to idle.
    if (on_dial_lue_hold(l) != 0)
        return -1;
    // Back in a call: the call-end timer would end it.
    line_cancel_call_timers(l);
    return 0;
}

extern "C" int on_call_end_lue_hook_flash(void *p)
{
    line *l = as_line(p);
    if (on_call_end_lue_retrieve(l) == 0)
        return 0;
    // No call could be taken back, so the flash is replayed on the line and -1 reports that this
    // handler did not use it.
    line_replay_hook(l);
    return -1;
}

extern "C" int on_call_end_lne_retrieve(void *p)
{
    line *l = as_line(p);
    // Cancelled first, because on_dial_lne_retrieve arms a new timer for the indication tone.
    line_cancel_call_timers(l);
    return on_dial_lne_retrieve(l);
}

extern "C" int on_call_end_lne_disconnect(void *p)
{
    CHECKPOINT();
    line_cancel_call_timers(as_line(p));
    return 0;
}
