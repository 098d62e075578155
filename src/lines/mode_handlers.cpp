// Line handlers that only the operating modes' table sets (--mode 1 to 5)
// use: 1 blind transfer at once, 2 transfers and conference by REFER,
// 3 the transfer key with or without a held call, 4 the flash by SIP INFO
// and the far end's transfer, 5 softswitch-style call waiting with plain
// CCP state texts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "callmedia.h"
#include "callops.h"
#include "line_handlers.h"
#include "line_steps.h"
#include "log.h"
#include "osipparser2.h"

namespace {

line *as_line(void *p) { return static_cast<line *>(p); }

call *first_pending(line *l) { return static_cast<call *>(klist_first(&l->pending_calls)); }

// Mode 2 and 3: the first pending call is referred to the dialled number
// with the Replaces value of the current call; the line goes idle.
int refer_pending_replacing_current(line *l)
{
    call *p = static_cast<call *>(klist_pop(&l->pending_calls));
    if (!p)
        return -1;
    if (ui_default())
        line_ui_cmd(l, "idle");
    line_show_pending_call(l);
    line_attended_transfer(l, p, l->dial_number);
    return 0;
}

// Mode 5 keeps at most gi_max_pending_call - 1 calls on hold.
bool pending_full(line *l)
{
    if (l->pending_calls.count < gi_max_pending_call - 1)
        return false;
    klog("disable retrieve");
    return true;
}

// Mode 5: a held call comes back (the INVITE of the new call failed).
int lne_invite_fail(line *l)
{
    // A returning call never takes the place of a current one.
    call *p = l->current_call ? nullptr : static_cast<call *>(klist_pop(&l->pending_calls));
    if (!p) {
        klog("Cann't find pending call");
        return -1;
    }
    l->current_call = p;
    phone_enable_media(line_phone(l), p);
    if (ui_default())
        line_ui_cmdf(l, "callstate %s,%s,%ld", line_get_user_name(l), line_get_display_name(l), call_seconds(p));
    line_used_report(l);
    return 0;
}

} // namespace

// ---------------------------------------------------------------- mode 1

extern "C" int on_mode1_ct_dial_lue_input(void *p)
{
    line *l = as_line(p);
    CHECKPOINT();
    if (line_take_dial_number(l, 0) != 0)
        return -1;
    return on_ct_waiting_lue_hook_off(l);
}

// ---------------------------------------------------------------- mode 2

extern "C" int on_mode2_dial_lue_input(void *p)
{
    line *l = as_line(p);
    if (line_take_dial_number(l, 1) != 0)
        return -1;
    if (l->pending_calls.count > 0) {
        line_target_keyed(l);
        return 0;
    }
    // A call that could not be placed is no call in progress.
    return line_place_dialled(l) < 0 ? -1 : 0;
}

extern "C" int on_mode2_dialing_lue_hook_off(void *p)
{
    line *l = as_line(p);
    // A consultation call still to come is not placed after the hang-up.
    line_timer_cancel(l, line_ct_waiting_timeout);
    if (l->pending_calls.count > 0) {
        if (line_refer_pending(l, l->dial_number) == 0)
            line_show_pending_call(l);
        // The consultation call, if one was placed, has no one left to talk
        // to: the transferee calls the target itself.
        line_cancel_call(l, l->current_call);
        return 0;
    }
    // No one to transfer: as the default set hangs up a call placed.
    return on_remote_ringing_lue_hook_off(l);
}

extern "C" int on_mode2_connected_lue_transfer(void *p) { return refer_pending_replacing_current(as_line(p)); }

extern "C" int on_mode2_connected_lue_conf(void *p)
{
    line *l = as_line(p);
    call *w = first_pending(l);
    osip_dialog_t *d = w ? call_get_dialog(w) : nullptr;
    if (!d)
        return -1;
    const char *user = d->local_uri && d->local_uri->url ? d->local_uri->url->username : nullptr;
    const std::string target = std::string("conf_") + (user ? user : "");
    char *replaces = line_replaces_of(w);
    const int r = phone_refer(line_phone(l), l->current_call, target.c_str(), replaces, nullptr);
    osip_free(replaces);
    if (r != 0) {
        klog("refer error!");
        return -1;
    }
    l->transfer_flag = 2;
    return 0;
}

extern "C" int on_mode2_conf_waiting_lne_success(void *)
{
    CHECKPOINT();
    return 0;
}

extern "C" int on_mode2_conf_waiting_lne_fail(void *)
{
    CHECKPOINT();
    return 0;
}

// ---------------------------------------------------------------- mode 3

extern "C" int on_mode3_connected_lue_transfer(void *p)
{
    line *l = as_line(p);
    if (l->pending_calls.count > 0)
        return refer_pending_replacing_current(l);
    // No held call: the transfer starts as the default set's, by an event of
    // its own on the next pass.
    ktimer_set(line_timers(l), 0, line_transfer_ex_timer, l);
    return -1;
}

extern "C" int on_mode3_connected_lue_transfer_ex(void *p) { return on_connected_lue_transfer(p); }

// ---------------------------------------------------------------- mode 4

extern "C" int on_mode4_connected_lue_hook_flash(void *p)
{
    line *l = as_line(p);
    l->held_by_flash = 1;
    return phone_flashhook(line_phone(l), l);
}

extern "C" int mode4_on_connected_lne_retrieve(void *p)
{
    line *l = as_line(p);
    if (l->transfer_flag == 1) {
        if (call *held = static_cast<call *>(klist_pop(&l->pending_calls))) {
            if (ui_default())
                line_ui_cmd(l, "idle");
            line_show_pending_call(l);
            line_attended_transfer(l, held, l->transfer_target ? l->transfer_target : l->dial_number);
            return 0;
        }
    }
    return phone_bye(line_phone(l), l->current_call);
}

extern "C" int mode4_on_idle_in_held_lne_call_in(void *p)
{
    line *l = as_line(p);
    l->held_by_flash = 0;
    call_mark_start(l->current_call);
    return phone_connect(line_phone(l), l);
}

extern "C" int on_mode4_refer_lue_input(void *p)
{
    line *l = as_line(p);
    phone *ph = line_phone(l);
    if (line_take_dial_number(l, 1) != 0)
        return -1;
    phone_refer(ph, l->current_call, l->dial_number, nullptr, ph ? ph->proxy : nullptr);
    if (ui_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display REFERING");
    }
    return 0;
}

// ---------------------------------------------------------------- mode 5

extern "C" int mode5_on_connected_lue_hold(void *p)
{
    line *l = as_line(p);
    if (pending_full(l) || line_hold_current(l) != 0)
        return -1;
    if (ui_default()) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "display HOLDING");
        line_ui_cmd(l, "ss");
    } else if (ui_ccp()) {
        line_ui_cmd(l, "IDLE\nreason: hold\n");
    }
    return 0;
}

extern "C" int mode5_on_connected_lue_hook_flash(void *p)
{
    line *l = as_line(p);
    if (pending_full(l) || line_hold_current(l) != 0)
        return -1;
    if (ui_default()) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    } else if (ui_ccp()) {
        line_ui_cmd(l, "DIAL\nreason: hold\n");
    }
    l->held_by_flash = 1;
    return 0;
}

extern "C" int mode5_on_dial_lue_input(void *p)
{
    line *l = as_line(p);
    if (line_take_dial_number(l, 1) != 0 || line_invite_dialled(l) < 0)
        return -1;
    if (l->pending_calls.count > 0) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display PRESS 'Esc' FOR UNATTENDED TRANSFER");
    } else if (ui_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmdn(l, LINE_SHORT_WORD_SIZE, "display CONNECTING %s", l->dial_number);
    } else if (ui_ccp()) {
        line_ui_cmd(l, "CONNECTING\nreason: call\n");
    }
    return 0;
}

extern "C" int mode5_on_dial_lne_invite_fail(void *p) { return lne_invite_fail(as_line(p)); }

extern "C" int mode5_on_holding_lne_invite_fail(void *p) { return lne_invite_fail(as_line(p)); }

extern "C" int mode5_on_ct_waiting_lue_hook_off(void *p)
{
    line *l = as_line(p);
    if (call *held = static_cast<call *>(klist_pop(&l->pending_calls))) {
        // Out of the pending list before it ends.
        line_bye_call(l, held);
        line_cancel_call(l, l->current_call);
        line_idle_words(l);
        l->transfer_flag = 0;
        return 0;
    }
    line_cancel_call(l, l->current_call);
    line_ui_cmd(l, "ss");
    line_ui_cmd(l, "idle");
    line_show_pending_call(l);
    if (gs_buffer) {
        build_cdr_1(l, "O", line_get_user_name(l), line_get_display_name(l), 0, 0);
        line_ui_cmd(l, gs_buffer);
    }
    return 0;
}

extern "C" int mode5_on_dialing_lue_blind_transfer(void *p) { return mode5_on_ct_waiting_lue_hook_off(p); }

extern "C" int mode5_on_remote_ringing_lue_blind_transfer(void *p) { return mode5_on_ct_waiting_lue_hook_off(p); }

extern "C" int mode5_on_remote_in_prog_lue_blind_transfer(void *p) { return mode5_on_ct_waiting_lue_hook_off(p); }

extern "C" int mode5_on_ct_dial_lue_input(void *p)
{
    line *l = as_line(p);
    if (line_take_dial_number(l, 1) != 0 || on_ct_waiting_lne_ct_wt_timeout(l) != 0)
        return -1;
    if (ui_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "display HANGUP FOR BLNDXFR");
    } else if (ui_ccp()) {
        line_ui_cmd(l, "TRANSFERING\nmessage: HANGUP FOR BLIND TRANSFER\n");
    }
    return 0;
}

extern "C" int mode5_on_holding_lne_retrieve(void *p)
{
    line_retrieved_words(as_line(p));
    return 0;
}

extern "C" int mode5_on_holding_lne_refresh(void *p) { return line_end_held_call(as_line(p), 1); }

extern "C" int mode5_on_connected_lne_remote_busy(void *p) { return on_dialing_lne_remote_busy(p); }

extern "C" int mode5_on_holding_lne_remote_busy(void *p) { return on_dialing_lne_remote_busy(p); }
