// Hold, hook flash and taking a pending call back: the user side holds the
// current call (hold key or flash), swaps two calls with the flash, and
// takes a held or waiting call back.
#include "callops.h"
#include "line_handlers.h"
#include "line_steps.h"
#include "log.h"

namespace {

line *line_of(void *p) { return static_cast<line *>(p); }

group *group_of(line *l) { return static_cast<group *>(obj_find_parent(l, "group")); }

// The number a retrieve with pending_index picks (--pending-lbc): with
// multiple servers the first number of the account whose i_id is
// pending_index + 1, else the number of the line's account whose id is
// pending_index - 1.
contact *get_contact_by_id(line *l)
{
    if (!l)
        return nullptr;
    if (gi_mul_svr) {
        int id = l->pending_index + 1;
        alias *a = group_get_alias_by_id(group_of(l), &id);
        return a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
    }
    if (!l->call_alias)
        return nullptr;
    int id = l->pending_index - 1;
    return alias_get_contact_by_id(l->call_alias, &id);
}

// 0 when the call uses the number.
int pending_call_contact_cmp(void *c, const void *number)
{
    return c && number && static_cast<call *>(c)->call_contact == number ? 0 : -1;
}

int calls_using(line *l, contact *ct, call **one)
{
    int n = 0;
    for (klist_item *i = l->pending_calls.head; i; i = i->next)
        if (pending_call_contact_cmp(i->item, ct) == 0) {
            *one = static_cast<call *>(i->item);
            ++n;
        }
    return n;
}

} // namespace

extern "C" int on_dial_lue_hold(void *p)
{
    line *l = line_of(p);
    if (!l || gi_old_ui == UI_DIALECT_OLD)
        return -1;
    call *c = nullptr;
    contact *ct = gi_pending_lbc && l->pending_index ? get_contact_by_id(l) : nullptr;
    if (ct) {
        c = static_cast<call *>(klist_remove_get(&l->pending_calls, ct, pending_call_contact_cmp));
        l->pending_index = 0;
    } else {
        c = static_cast<call *>(klist_pop(&l->pending_calls));
    }
    if (!c)
        return -1;
    if (line_take_back(l, c, "reinvite falied") != 0)
        return -1;
    line_taken_back_words(l);
    return 0;
}

extern "C" int on_dial_lue_hook_flash(void *p) { return on_dial_lue_hold(p); }

extern "C" int on_connected_lue_hold(void *p)
{
    line *l = line_of(p);
    if (!l || line_hold_current(l) != 0)
        return -1;
    if (ui_default()) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "display HOLDING");
        line_ui_cmd(l, "ss");
    }
    line_ccp_body(l, "number: %s", l->dial_number ? l->dial_number : "");
    return 0;
}

extern "C" int on_connected_lue_hook_flash(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    call *held = l->current_call;
    if (line_hold_current(l) != 0)
        return -1;
    if (gi_pending_lbc && l->pending_index) {
        contact *ct = get_contact_by_id(l);
        if (!ct) {
            // No such number: the flash changes nothing.
            call *back = static_cast<call *>(klist_pop_back(&l->pending_calls));
            line_take_back(l, back, "reinvite failed!");
            return -1;
        }
        call *one = nullptr;
        const int n = calls_using(l, ct, &one);
        if ((n == 1 && one != held) || n > 1) {
            // The replayed flash in LS_DIAL takes that number's call back.
            line_timer_arm(l, 0, line_hook_flash_timer);
            return 0;
        }
    } else if (static_cast<int>(l->pending_calls.count) >= gi_max_pending_call) {
        // The replayed flash in LS_DIAL takes the other call back: a swap.
        line_timer_arm(l, 0, line_hook_flash_timer);
        return 0;
    }
    if (ui_default()) {
        line_ui_cmd(l, "LED:ON");
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "dl");
    }
    line_ccp_body(l, "reason: hold\n");
    l->held_by_flash = 1;
    if (gi_mul_svr || gi_mul_num)
        line_show_pending_call(l);
    return 0;
}
