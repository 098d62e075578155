// A call offered to the user side: an incoming call that rings
// (LS_RINGING), a held call that the far end resumed while the line was idle
// (LS_RETRIEVING), and the held call that rings back after a failed transfer
// (LS_LOCAL_RINGING).
#include "callmedia.h"
#include "callops.h"
#include "line_handlers.h"
#include "line_steps.h"
#include "log.h"

namespace {

line *line_of(void *p) { return static_cast<line *>(p); }

// The words of a ringing call that goes away unanswered.
void unanswered_words(line *l)
{
    if (ui_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        line_cdr(l, 1, 0, 0);
    } else if (ui_ccp()) {
        line_cdr(l, 1, 0, 0);
        line_show_pending_call(l);
    } else {
        line_ui_cmd(l, "hu");
    }
}

// The ringing time limits go with the call they were armed for.
void cancel_ringing(line *l)
{
    line_timer_cancel(l, line_incoming_call_noresponse_timeout);
    line_timer_cancel(l, line_incoming_call_noanswer_forward);
}

// The user side refuses the ringing call with status.
int refuse(line *l, int status)
{
    if (!l || !l->current_call)
        return -1;
    unanswered_words(l);
    phone_unanswer(line_phone(l), l, status);
    line_drop_call(l, l->current_call);
    cancel_ringing(l);
    return 0;
}

} // namespace

extern "C" int on_ringing_lue_hook_on(void *p)
{
    line *l = line_of(p);
    if (!l || !l->current_call)
        return -1;
    call_mark_start(l->current_call);
    cancel_ringing(l);
    line_timer_cancel(l, lne_caller_drop_call_timer);
    if (ui_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "CONNECTED");
        line_ui_cmdf(l, "callstate %s,%s,0", line_get_user_name(l), line_get_display_name(l));
    }
    line_ccp_body(l, "number: %s\nname: %s\nduration: 0\n", line_get_user_name(l), line_get_display_name(l));
    if (ui_default() || ui_ccp())
        line_show_pending_call(l);
    line_used_report(l);
    phone_connect(line_phone(l), l);
    return 0;
}

extern "C" int on_ringing_lne_call_end(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    unanswered_words(l);
    line_drop_call(l, l->current_call);
    cancel_ringing(l);
    return 0;
}

extern "C" int on_retrieving_lne_call_end(void *p) { return on_ringing_lne_call_end(p); }

extern "C" int on_ringing_lue_hook_off(void *p) { return refuse(line_of(p), 486); }

extern "C" int on_ringing_lue_dnd(void *p) { return refuse(line_of(p), 480); }

// The resumed call was answered by its re-INVITE already: refusing it ends
// it with BYE, so that the far end does not stay in a call nobody hears.
extern "C" int on_retrieving_lue_hook_off(void *p)
{
    line *l = line_of(p);
    if (!l || !l->current_call)
        return -1;
    unanswered_words(l);
    line_bye_call(l, l->current_call);
    cancel_ringing(l);
    return 0;
}

extern "C" int on_retrieving_lue_hook_on(void *p)
{
    line *l = line_of(p);
    if (!l || !l->current_call)
        return -1;
    line_timer_cancel(l, line_incoming_call_noresponse_timeout);
    line_timer_cancel(l, lne_caller_drop_call_timer);
    const long seconds = call_seconds(l->current_call);
    if (ui_default()) {
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "ss");
        line_ui_cmdf(l, "callstate %s,%s,%ld", line_get_user_name(l), line_get_display_name(l), seconds);
    }
    line_ccp_body(l, "number: %s\nname: %s\nduration: %ld", line_get_user_name(l), line_get_display_name(l), seconds);
    if (ui_default() || ui_ccp())
        line_show_pending_call(l);
    line_used_report(l);
    // It was held with its channel off; the user hears it now.
    phone_enable_media(line_phone(l), l->current_call);
    line_timer_arm(l, 500, lne_indication_tone_timer);
    return 0;
}

extern "C" int on_retrieving_noresponse_timeout(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    line_ui_cmd(l, "ss");
    line_idle_words(l);
    if (l->current_call)
        line_bye_call(l, l->current_call);
    return 0;
}

extern "C" int on_local_ringing_lue_hook_on(void *p)
{
    line *l = line_of(p);
    if (!l || !l->current_call)
        return -1;
    if (line_take_back(l, l->current_call, "reinvite falied") != 0)
        return -1;
    if (ui_default()) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "dial");
        line_ui_cmdf(l, "callstate %s,%s,%ld", line_get_user_name(l), line_get_display_name(l),
                     call_seconds(l->current_call));
    }
    line_ccp_body(l, "number: %s\nname: %s\nduration: %ld\n", line_get_user_name(l), line_get_display_name(l),
                  call_seconds(l->current_call));
    line_show_pending_call(l);
    line_used_report(l);
    return 0;
}

extern "C" int on_local_ringing_lne_call_end(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    if (ui_default())
        line_ui_cmd(l, "ss");
    line_idle_words(l);
    if (ui_old())
        line_ui_cmd(l, "hu");
    line_drop_call(l, l->current_call);
    return 0;
}
