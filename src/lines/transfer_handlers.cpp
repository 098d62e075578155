// Call transfer from the user side: the transfer key holds the call
// (LS_CT_DIAL), the target is keyed (LS_CT_WAITING); a hang-up within 2 s
// refers the held call to the target (blind transfer), otherwise the
// target is called first (consultation call; hanging it up refers the held
// call, see the outgoing and connected handlers).
#include <stdlib.h>
#include <string.h>

#include "callops.h"
#include "line_handlers.h"
#include "line_steps.h"
#include "log.h"

namespace {

line *line_of(void *p) { return static_cast<line *>(p); }

} // namespace

extern "C" int on_connected_lue_transfer(void *p)
{
    line *l = line_of(p);
    if (!l || ui_old() || !l->current_call)
        return -1;
    call *c = l->current_call;
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) {
        klog("reinvite failed!");
        return -1;
    }
    c->pending_kind = CALL_PENDING_HELD;
    l->transfer_flag = 1;
    // First in the list: the call that the transfer refers.
    klist_push(&l->pending_calls, c);
    l->current_call = nullptr;
    if (ui_default()) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    }
    line_ccp_body(l, "reason: transfer\n");
    return 0;
}

extern "C" int on_dial_lue_transfer(void *p)
{
    line *l = line_of(p);
    if (!l || l->pending_calls.count == 0)
        return -1;
    l->transfer_flag = 1;
    return 0;
}

extern "C" int on_ct_dial_lue_input(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    // The target keyed is the number called and the number referred: both
    // without ata's closing blank and the dial-end key.
    char *number = line_dial_text(l->ui_input, 1);
    char *target = number ? strdup(number) : nullptr;
    if (!target) {
        free(number);
        return -1;
    }
    klog("copy input %s to contact", number);
    free(l->transfer_target);
    l->transfer_target = target;
    free(l->dial_number);
    l->dial_number = number;
    line_target_keyed(l);
    return 0;
}

extern "C" int on_ct_waiting_lue_hook_off(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    // Hung up: no consultation call follows.
    line_timer_cancel(l, line_ct_waiting_timeout);
    if (l->pending_calls.count == 0) {
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        l->transfer_flag = 0;
        return 0;
    }
    line_refer_pending(l, l->dial_number);
    line_idle_words(l);
    l->transfer_flag = 0;
    return 0;
}

extern "C" int on_ct_waiting_lne_ct_wt_timeout(void *p)
{
    line *l = line_of(p);
    if (!l || !l->dial_number)
        return -1;
    // The target is dialled without its dial-end key.
    if (char *n = line_dial_text(l->dial_number, 1)) {
        free(l->dial_number);
        l->dial_number = n;
    }
    return line_place_dialled(l) < 0 ? -1 : 0;
}

extern "C" int on_ct_dial_lue_hook_off(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    l->transfer_flag = 0;
    return on_dial_lue_hook_off(l);
}

extern "C" int on_ct_dial_lue_transfer(void *p)
{
    line *l = line_of(p);
    if (!l || ui_old() || l->transfer_flag == 0)
        return -1;
    call *c = static_cast<call *>(klist_pop(&l->pending_calls));
    if (!c)
        return -1;
    l->transfer_flag = 0;
    if (line_take_back(l, c, "reinvite failed!") != 0) {
        l->transfer_flag = 1;
        return -1;
    }
    line_taken_back_words(l);
    return 0;
}
