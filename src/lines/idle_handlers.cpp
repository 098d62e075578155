// Line handlers while no call is up: idle and its error states,
// registration and log-in, an incoming call arriving, the time limits of a
// ringing line, and dialling.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "callops.h"
#include "invite_in.h"
#include "line_handlers.h"
#include "line_steps.h"
#include "log.h"

namespace {

line *as_line(void *p) { return static_cast<line *>(p); }

group *group_of(line *l) { return static_cast<group *>(obj_find_parent(l, "group")); }

// "SVRD%d" with the first registered account of the group, else "SVRD".
void registered_words(line *l)
{
    if (ui_default()) {
        group *g = group_of(l);
        alias *a = nullptr;
        // The !a in the condition ends the walk at the first registered account, so list order
        // decides which number is shown.
        for (klist_item *n = g ? g->aliases.head : nullptr; n && !a; n = n->next)
            if (static_cast<alias *>(n->item)->state == ALIAS_REGISTERED)
                a = static_cast<alias *>(n->item);
        // An account with i_id 2 gives "SVRD2"; with no registered account, or no group, the bare
        // word is sent.
        if (a)
            line_ui_cmdf(l, "SVRD%d", a->i_id);
        else
            line_ui_cmd(l, "SVRD");
    } else if (ui_old()) {
        line_ui_cmd(l, "LOGIN");
    }
}

void each_alias(line *l, int (*fn)(void *, void *))
{
    group *g = group_of(l);
    // fn receives the account and the line's timer set; a line without a group has nothing to
    // walk.
    for (klist_item *n = g ? g->aliases.head : nullptr; n; n = n->next)
        fn(n->item, line_timers(l));
}

// The caller as ata shows it: the line id in front in multi-account modes.
void caller_text(line *l, char *out, size_t size)
{
    const char *user = line_get_user_name(l);
    // get_line_id gives -1 when no id is to be shown. Line id 2 and user 100 give "#2100", with no
    // separator between them; text longer than the buffer is cut by snprintf.
    int id = get_line_id(l);
    if (id != -1)
        snprintf(out, size, "#%d%s", id, user);
    else
        snprintf(out, size, "%s", user);
}

bool forwards_on_no_answer(const alias *a)
{
    // Both conditions count: a matching mode with a null or empty forward number is treated as no
    // forwarding, and the ordinary ringing limit applies.
    return a && (a->forward_mode == 3 || a->forward_mode == 4) && a->forward_number && a->forward_number[0];
}

// The ringing call ends here, unanswered, with its record.
void end_ringing_call(line *l)
{
    // The record is written while the call is still the current one, before it is dropped. The
    // timers are then cancelled so that no ringing limit fires for a call that is gone.
    line_cdr(l, 1, 0, 0);
    line_drop_call(l, l->current_call);
    line_cancel_call_timers(l);
}

} // namespace

// ---------------------------------------------------------------- idle and registration

extern "C" int on_idle_lue_hook_on(void *p)
{
    line *l = as_line(p);
    if (ui_default()) {
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    } else if (ui_old()) {
        line_ui_cmd(l, "dl");
    }
    return 0;
}

extern "C" int on_idle_error_lue_hook_on(void *p)
{
    line *l = as_line(p);
    // In peer-to-peer mode a missing registration does not prevent calls, so going off the hook
    // gives the dial tone as on an idle line.
    if (gi_p2p)
        return on_idle_lue_hook_on(l);
    if (ui_default()) {
        line_ui_cmd(l, "idle");
        line_ui_cmd(l, "bz");
    } else if (ui_old()) {
        line_ui_cmd(l, "hu");
    }
    line_ccp_body(l, "reason: NOT LOGIN\n");
    return 0;
}

extern "C" int on_idle_lne_disconnect(void *p)
{
    line *l = as_line(p);
    if (ui_default())
        line_ui_cmd(l, "RSIP");
    else if (ui_old())
        line_ui_cmd(l, "FAIL");
    return 0;
}

extern "C" int on_idle_error_lne_connect(void *p)
{
    registered_words(as_line(p));
    return 0;
}

extern "C" int on_idle_lne_connect(void *p)
{
    CHECKPOINT();
    registered_words(as_line(p));
    return 0;
}

extern "C" int on_idle_error_lne_auth(void *p)
{
    if (ui_default())
        line_ui_cmd(as_line(p), "AUTH");
    return 0;
}

extern "C" int on_idle_error_lne_reauth(void *p)
{
    if (ui_default())
        line_ui_cmd(as_line(p), "REAUTH");
    return 0;
}

extern "C" int on_idle_error_lne_errid(void *p)
{
    if (ui_default())
        line_ui_cmd(as_line(p), "ERRID");
    return 0;
}

extern "C" int on_registry_fail(void *) { return 0; }

extern "C" int on_hw_fail(void *) { return 0; }

extern "C" int on_idle_lne_refresh(void *p)
{
    line_show_pending_call(as_line(p));
    return 0;
}

extern "C" int on_idle_lue_logout(void *p)
{
    // Works on every account of the line's group, so the other lines of that group are affected
    // too.
    each_alias(as_line(p), alias_unregister);
    return 0;
}

extern "C" int on_logout_lue_login(void *p)
{
    line *l = as_line(p);
    // Registration is started for the whole group; "login" is sent without waiting for the
    // registrars to answer.
    each_alias(l, alias_register);
    line_ui_cmd(l, "login");
    return 0;
}

extern "C" int on_idle_lne_local_ring(void *p)
{
    line *l = as_line(p);
    if (ui_default()) {
        line_ui_cmd(l, "rg1");
        line_ui_cmd(l, "display TRANSFER FAILED");
    }
    return 0;
}

extern "C" int on_idle_lne_retrieve(void *p)
{
    line *l = as_line(p);
    if (ui_default()) {
        line_ui_cmdf(l, "SCRI PICK UP TO RECONNECT %s", line_get_user_name(l));
        line_ui_cmd(l, "lchold");
    }
    line_ccp_body(l, "number: %s\nname: %s\n", line_get_user_name(l), line_get_display_name(l));
    // The call that rings back is under the same no-response limit as an incoming one.
    line_timer_arm(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

extern "C" int on_idle_lue_retrieve(void *p)
{
    line *l = as_line(p);
    line_ui_cmd(l, "dial");
    // Nothing taken back leaves the line idle: no connected line without a call.
    return on_dial_lue_hold(l);
}

// ---------------------------------------------------------------- incoming call

extern "C" int on_idle_lne_call_in(void *p)
{
    line *l = as_line(p);
    call *c = l->current_call;
    // The dialled number is passed to the gateway once, then freed and cleared. If the event comes
    // again for the same call, the caller's number and name are shown instead.
    if (gi_gateway && c && c->dialled_user && c->dialled_user[0]) {
        line_ui_cmdf(l, "fw%s", c->dialled_user);
        free(c->dialled_user);
        c->dialled_user = nullptr;
    } else {
        char caller[LINE_SHORT_WORD_SIZE];
        caller_text(l, caller, sizeof caller);
        const char *name = line_get_display_name(l);
        if (ui_default()) {
            line_ui_cmdf(l, "ci(%s,%s)", caller, name);
            line_ui_cmdf(l, "rg%d", l->ring_pattern);
        } else if (ui_old()) {
            line_ui_cmdf(l, "ci(%s,%s)", caller, name);
        }
        line_ccp_body(l, "nunmber: %s\nname: %s\n", caller, name);
    }
    // Both limits are cancelled before one is armed, so a repeated event restarts the time and
    // never leaves the forward and the no-response timer running together.
    line_timer_cancel(l, line_incoming_call_noresponse_timeout);
    line_timer_cancel(l, line_incoming_call_noanswer_forward);
    // The account is that of the call, not of the line; without a call the plain no-response limit
    // is taken.
    if (forwards_on_no_answer(c ? c->call_alias : nullptr))
        line_timer_arm(l, unanswer_fw_exp, line_incoming_call_noanswer_forward);
    else
        line_timer_arm(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

extern "C" int on_dial_lne_call_in(void *p)
{
    line *l = as_line(p);
    if (ui_default()) {
        char caller[LINE_SHORT_WORD_SIZE];
        caller_text(l, caller, sizeof caller);
        // "idle" takes the line out of dialling before the caller and the ring are sent.
        line_ui_cmd(l, "idle");
        line_ui_cmdf(l, "ci(%s,%s)", caller, line_get_display_name(l));
        line_ui_cmdf(l, "rg%d", l->ring_pattern);
    }
    // Unlike on an idle line, the account's no-answer forwarding is not consulted here; the call
    // ends by the no-response limit.
    line_timer_arm(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

// ---------------------------------------------------------------- ringing time limits

extern "C" int on_ringing_noresponse_timeout(void *p)
{
    line *l = as_line(p);
    line_ui_cmd(l, "ss");
    line_idle_words(l);
    if (gi_omode == 5)
        phone_unanswer(line_phone(l), l, 180);
    // phone_unanswer answers the INVITE of the current call, so the final 408 (Request Timeout)
    // must go out before end_ringing_call drops that call. With gi_omode 5 a provisional 180
    // (Ringing) goes ahead of it.
    phone_unanswer(line_phone(l), l, 408);
    end_ringing_call(l);
    return 0;
}

extern "C" int on_ringing_noanswer_forward(void *p)
{
    line *l = as_line(p);
    klog("no answer forward");
    line_ui_cmd(l, "ss");
    line_idle_words(l);
    call *c = l->current_call;
    // Forwarding needs the INVITE transaction and its request. When either is missing nothing is
    // forwarded, yet the ringing still ends with its record.
    osip_transaction_t *tr = c ? call_get_inv_trans(c) : nullptr;
    if (tr && tr->orig_request)
        forward_process(tr, l->call_alias, tr->orig_request);
    end_ringing_call(l);
    return 0;
}

// ---------------------------------------------------------------- dialling

extern "C" int on_dial_lue_hook_off(void *p)
{
    line *l = as_line(p);
    if (ui_default())
        line_ui_cmd(l, "ss");
    line_idle_words(l);
    // Cleared after the free, as the number is read elsewhere on the line and a later hang-up
    // would free it again.
    free(l->dial_number);
    l->dial_number = nullptr;
    return 0;
}

extern "C" int on_dial_error_lue_hook_off(void *p) { return on_dial_lue_hook_off(p); }

// The user is off the hook when the registration is lost, so the busy tone is sent as well, which
// the idle line's handler does not do.
extern "C" int on_dial_lne_disconnect(void *p)
{
    line *l = as_line(p);
    if (ui_default()) {
        line_ui_cmd(l, "RSIP");
        line_ui_cmd(l, "idle");
        line_ui_cmd(l, "bz");
    } else if (ui_old()) {
        line_ui_cmd(l, "FAIL");
    }
    line_ccp_body(l, "reason: NOT LOGIN\n");
    return 0;
}

extern "C" int on_dial_error_lne_connect(void *p)
{
    line *l = as_line(p);
    // The registration came back while the user was off the hook: the dial tone follows at once,
    // without hanging up first.
    if (ui_default()) {
        line_ui_cmd(l, "SVRD");
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    } else if (ui_old()) {
        line_ui_cmd(l, "LOGIN");
    }
    return 0;
}

extern "C" int on_dial_lne_refresh(void *p)
{
    line_show_pending_call(as_line(p));
    return 0;
}

extern "C" int on_dial_lne_retrieve(void *p)
{
    line *l = as_line(p);
    // The ring is stopped before the call display is renewed; the indication tone is timed to
    // follow half a second later.
    line_ui_cmd(l, "ss");
    on_connected_lne_refresh(l);
    line_timer_arm(l, 500, lne_indication_tone_timer);
    return 0;
}

extern "C" int on_dial_lue_input(void *p)
{
    line *l = as_line(p);
    // The order matters: the input is first stored as the line's number, then dialled from there.
    // When it is not taken, no call is tried; a negative result of line_place_dialled is a
    // failure, zero or more is success.
    if (line_take_dial_number(l, 1) != 0 || line_place_dialled(l) < 0)
        return -1;
    // Sent after the call was placed, so a failed attempt starts no waiting tone.
    if (ui_default() && gi_virtual_rb_tone)
        line_ui_cmd(l, "wt");
    return 0;
}
