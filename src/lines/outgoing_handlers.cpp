// Line handlers of an outgoing call from its INVITE until it is answered or
// fails: progress tones, early media, the answer, refusals and time-outs,
// and, with a transfer armed, the REFER of the held call when the user
// hangs up.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "callmedia.h"
#include "callops.h"
#include "line_handlers.h"
#include "line_steps.h"
#include "log.h"

namespace {

line *as_line(void *p) { return static_cast<line *>(p); }

// The busy texts of refused INVITEs by status; any other is "LINE BUSY".
const struct {
    int status;
    const char *text;
} ict_4xx_err[] = {
    {404, "VACANT NUMBER"},
    {408, "NO ANSWER"},
    {484, "PARTIAL DIAL"},
};

const char *busy_display(line *l)
{
    for (const auto &row : ict_4xx_err)
        if (row.status == l->last_status)
            return row.text;
    return "LINE BUSY";
}

// The ring limit of an outgoing call, when one is set.
void arm_caller_drop(line *l)
{
    if (gi_caller_drop_call_exp)
        line_timer_arm(l, gi_caller_drop_call_exp, lne_caller_drop_call_timer);
}

void stop_ringing(line *l)
{
    line_timer_cancel(l, lne_caller_drop_call_timer);
    if (l->current_call)
        l->current_call->early_media = 0;
}

// With a transfer armed, the user hanging up the consultation call refers
// the held call to the number dialled.
void refer_on_hang_up(line *l)
{
    if (l->transfer_flag == 1 && line_refer_pending(l, l->dial_number) == 0)
        line_show_pending_call(l);
    l->transfer_flag = 0;
}

// The user hangs up before the answer. pending_in_ccp: the CCP dialect
// also shows the pending calls (after the record).
void hang_up_unanswered(line *l, bool pending_in_ccp)
{
    if (ui_default()) {
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        line_cdr(l, 0, 0, 0);
    } else if (ui_ccp()) {
        line_cdr(l, 0, 0, 0);
        if (pending_in_ccp)
            line_show_pending_call(l);
    }
    line_cancel_call(l, l->current_call);
    refer_on_hang_up(l);
}

// No final answer came. bz_first: "bz" before "display CALL END".
void timed_out(line *l, bool bz_first)
{
    if (ui_default()) {
        if (bz_first)
            line_ui_cmd(l, "bz");
        line_ui_cmd(l, "display CALL END");
        if (!bz_first)
            line_ui_cmd(l, "bz");
        line_cdr(l, 0, 0, 0);
    } else if (ui_ccp()) {
        line_ccp_body(l, "reason: TIME OUT\n");
        line_cdr(l, 0, 0, 0);
    } else {
        line_ui_cmd(l, "REASON CALLEND");
        line_ui_cmd(l, "hu");
    }
    line_cancel_call(l, l->current_call);
    line_timer_arm(l, 30000, line_call_end_timeout_timer);
}

// Refused while ringing or in early media: body_format is the CCP reason line.
void refused_ringing(line *l, const char *body_format)
{
    stop_ringing(l);
    const char *text = busy_display(l);
    if (ui_default()) {
        line_ui_cmd(l, "bz");
        line_ui_cmdf(l, "display %s", text);
        line_cdr(l, 0, 0, 0);
    } else if (ui_ccp()) {
        line_ccp_body(l, body_format, text);
        line_cdr(l, 0, 0, 0);
    } else {
        line_ui_cmd(l, "REASON LINEBUSY");
        line_ui_cmd(l, "hu");
    }
    line_timer_arm(l, 30000, line_call_end_timeout_timer);
}

void early_media(line *l)
{
    call *c = l->current_call;
    if (!gi_virtual_rb_tone && c) {
        c->early_media = 1;
        line_ui_cmd(l, "ss");
        phone_init_media(line_phone(l), c, 0, 0);
    }
    arm_caller_drop(l);
}

// The gateway channel set from the answer while early media plays.
void channel_from_answer(line *l, call *c)
{
    phone *ph = line_phone(l);
    phone_disable_media(ph, c);
    if (l->t38 && c->t38_flag)
        phone_set_t38_channel_info(ph, c, 1, 0);
    else
        phone_set_channel_info(ph, c);
    phone_enable_media(ph, c);
}

void answered_words(line *l)
{
    const char *user = line_get_user_name(l);
    const char *name = line_get_display_name(l);
    if (ui_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmdf(l, "callstate %s,%s,0", user, name);
        line_show_pending_call(l);
        line_ui_cmd(l, "CONNECTED");
    } else if (ui_ccp()) {
        line_ccp_body(l, "number: %s\nname: %s\nduration: 0\n", user, name);
        line_show_pending_call(l);
    }
    line_used_report(l);
}

void answered(line *l)
{
    call_mark_start(l->current_call);
    answered_words(l);
}

// The transfer key during an unanswered call: the held call is taken back
// and, with cancel, the outgoing call ends.
int take_back(line *l, bool cancel, const char *fail_log)
{
    if (l->transfer_flag != 1) {
        if (!cancel)
            klog("not in transfer mode!");
        return -1;
    }
    call *p = static_cast<call *>(klist_pop(&l->pending_calls));
    if (!p) {
        if (!cancel)
            klog("no pending call!");
        return -1;
    }
    if (cancel)
        line_cancel_call(l, l->current_call);
    l->transfer_flag = 0;
    if (line_take_back(l, p, fail_log) != 0)
        return -1;
    line_taken_back_words(l);
    return 0;
}

} // namespace

// ---------------------------------------------------------------- hanging up

extern "C" int on_dialing_lue_hook_off(void *p)
{
    hang_up_unanswered(as_line(p), false);
    return 0;
}

extern "C" int on_remote_ringing_lue_hook_off(void *p)
{
    line *l = as_line(p);
    stop_ringing(l);
    hang_up_unanswered(l, true);
    return 0;
}

extern "C" int on_remote_in_prog_lue_hook_off(void *p) { return on_remote_ringing_lue_hook_off(p); }

// ---------------------------------------------------------------- no answer

extern "C" int on_dialing_lne_timeout(void *p)
{
    timed_out(as_line(p), false);
    return 0;
}

extern "C" int on_remote_ringing_lne_timeout(void *p)
{
    line *l = as_line(p);
    stop_ringing(l);
    timed_out(l, false);
    return 0;
}

extern "C" int on_remote_in_prog_lne_timeout(void *p)
{
    line *l = as_line(p);
    stop_ringing(l);
    timed_out(l, true);
    return 0;
}

// ---------------------------------------------------------------- refused

extern "C" int on_dialing_lne_remote_busy(void *p)
{
    line *l = as_line(p);
    const char *text = busy_display(l);
    if (ui_default()) {
        line_ui_cmdf(l, "display %s", text);
        line_ui_cmd(l, "bz");
        if (line_get_user_name(l)[0])
            line_cdr(l, 0, 0, 0);
    } else if (ui_ccp()) {
        line_ccp_body(l, "%s\n", text);
        line_cdr(l, 0, 0, 0);
    } else {
        line_ui_cmd(l, "REASON LINEBUSY");
        line_ui_cmd(l, "hu");
    }
    line_timer_arm(l, 30000, line_call_end_timeout_timer);
    return 0;
}

extern "C" int on_remote_ringing_lne_remote_busy(void *p)
{
    refused_ringing(as_line(p), "reason: %s");
    return 0;
}

extern "C" int on_remote_in_prog_lne_remote_busy(void *p)
{
    refused_ringing(as_line(p), "reason: %s\n");
    return 0;
}

// ---------------------------------------------------------------- progress

extern "C" int on_dialing_lne_remote_ringing(void *p)
{
    line *l = as_line(p);
    if (ui_default() || ui_old())
        line_ui_cmd(l, "wt");
    arm_caller_drop(l);
    return 0;
}

extern "C" int on_dialing_lne_remote_in_prog(void *p)
{
    early_media(as_line(p));
    return 0;
}

extern "C" int on_remote_ringing_lne_remote_in_prog(void *p) { return on_dialing_lne_remote_in_prog(p); }

// ---------------------------------------------------------------- answered

extern "C" int on_dialing_lne_remote_answer(void *p)
{
    line *l = as_line(p);
    call *c = l->current_call;
    // Also the far end taking a held, unanswered call back: it rings no more.
    line_timer_cancel(l, lne_caller_drop_call_timer);
    phone_ack(line_phone(l), c);
    phone_init_media(line_phone(l), c, 0, 0);
    answered(l);
    return 0;
}

extern "C" int on_remote_ringing_lne_remote_answer(void *p)
{
    line *l = as_line(p);
    call *c = l->current_call;
    phone *ph = line_phone(l);
    line_timer_cancel(l, lne_caller_drop_call_timer);
    phone_ack(ph, c);
    if (c && c->early_media)
        channel_from_answer(l, c);
    else if (l->t38 && c && c->t38_flag)
        phone_init_t38_media(ph, c, 0, 1);
    else
        phone_init_media(ph, c, 0, 0);
    if (c)
        c->early_media = 0;
    answered(l);
    return 0;
}

extern "C" int on_remote_in_prog_lne_remote_answer(void *p)
{
    line *l = as_line(p);
    call *c = l->current_call;
    stop_ringing(l);
    call_mark_start(c);
    phone_ack(line_phone(l), c);
    if (c)
        channel_from_answer(l, c);
    answered_words(l);
    return 0;
}

extern "C" int on_dialing_lne_held(void *p)
{
    line *l = as_line(p);
    phone_ack(line_phone(l), l->current_call);
    return 0;
}

extern "C" int on_remote_ringing_lue_held(void *p)
{
    line *l = as_line(p);
    // Answered, if on hold: the ring limit is over.
    line_timer_cancel(l, lne_caller_drop_call_timer);
    return on_dialing_lne_held(l);
}

// ---------------------------------------------------------------- flash and transfer key

extern "C" int on_dialing_lue_hook_flash(void *p)
{
    line_replay_hook(as_line(p));
    return 0;
}

extern "C" int on_remote_ringing_lue_hook_flash(void *p) { return on_dialing_lue_hook_flash(p); }

extern "C" int on_remote_in_prog_lue_hook_flash(void *p) { return on_dialing_lue_hook_flash(p); }

extern "C" int on_remote_busy_lue_hook_flash(void *p) { return on_dialing_lue_hook_flash(p); }

extern "C" int on_dialing_lue_transfer(void *p) { return take_back(as_line(p), true, "reinvite failed!"); }

extern "C" int on_remote_ringing_lue_transfer(void *p) { return on_dialing_lue_transfer(p); }

extern "C" int on_remote_in_prog_lue_transfer(void *p) { return on_dialing_lue_transfer(p); }

extern "C" int on_remote_busy_lue_transfer(void *p)
{
    line *l = as_line(p);
    if (take_back(l, false, "reinvite falied") != 0)
        return -1;
    line_cancel_call_timers(l);
    return 0;
}

// ---------------------------------------------------------------- after a refusal

// The line waits for the hang-up as after a call's end.
extern "C" int on_remote_busy_lne_local_timeout(void *p) { return on_call_end_lne_local_timeout(p); }

extern "C" int on_remote_busy_lue_hook_off(void *p) { return on_call_end_lue_hook_off(p); }

extern "C" int on_remote_busy_lne_disconnect(void *p)
{
    CHECKPOINT();
    // The call-end timer would fire into whatever comes next.
    line_cancel_call_timers(as_line(p));
    return 0;
}
