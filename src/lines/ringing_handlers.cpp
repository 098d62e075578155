// A call offered to the user side: an incoming call that rings
// (LS_RINGING), a held call that the far end resumed while the line was idle
// (LS_RETRIEVING), and the held call that rings back after a failed transfer
// (LS_LOCAL_RINGING).
#include <time.h>

#include <string>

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
    if (line_dialect_in(UI_DEF)) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        line_cdr(l, 1, 0, 0);
    } else if (line_dialect_in(UI_CCP)) {
        line_cdr(l, 1, 0, 0);
        line_show_pending_call(l);
    } else {
        line_ui_cmd(l, "hu");
    }
}

// The ringing time limits go with the call they were armed for.
void disarm_ringing(line *l)
{
    line_disarm(l, line_incoming_call_noresponse_timeout);
    line_disarm(l, line_incoming_call_noanswer_forward);
}

// The current call ends on this line: media closed, record destroyed.
void drop_current(line *l)
{
    call *c = l->current_call;
    if (!c)
        return;
    phone_close_media(line_phone(l), c);
    call_destroy(c);
    l->current_call = nullptr;
}

// The user side refuses the ringing call with status.
int refuse(line *l, int status)
{
    if (!l || !l->current_call)
        return -1;
    unanswered_words(l);
    phone_unanswer(line_phone(l), l, status);
    drop_current(l);
    disarm_ringing(l);
    return 0;
}

} // namespace

extern "C" int on_ringing_lue_hook_on(void *p)
{
    line *l = line_of(p);
    if (!l || !l->current_call)
        return -1;
    l->current_call->start_time = time(nullptr);
    disarm_ringing(l);
    line_disarm(l, lne_caller_drop_call_timer);
    const std::string user = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    if (line_dialect_in(UI_DEF)) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "CONNECTED");
        line_say(l, UI_DEF, "callstate %s,%s,0", user.c_str(), name.c_str());
    }
    line_body(l, "number: %s\nname: %s\nduration: 0\n", user.c_str(), name.c_str());
    line_pending(l);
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
    drop_current(l);
    disarm_ringing(l);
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
    if (phone_bye(line_phone(l), l->current_call) != 0)
        drop_current(l);
    disarm_ringing(l);
    return 0;
}

extern "C" int on_retrieving_lue_hook_on(void *p)
{
    line *l = line_of(p);
    if (!l || !l->current_call)
        return -1;
    line_disarm(l, line_incoming_call_noresponse_timeout);
    line_disarm(l, lne_caller_drop_call_timer);
    const std::string user = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const long seconds = call_seconds(l->current_call);
    if (line_dialect_in(UI_DEF)) {
        line_ui_cmd(l, "dial");
        line_ui_cmd(l, "ss");
        line_say(l, UI_DEF, "callstate %s,%s,%ld", user.c_str(), name.c_str(), seconds);
    }
    line_body(l, "number: %s\nname: %s\nduration: %ld", user.c_str(), name.c_str(), seconds);
    line_pending(l);
    line_used_report(l);
    // It was held with its channel off; the user now hears it.
    phone_enable_media(line_phone(l), l->current_call);
    line_arm(l, 500, lne_indication_tone_timer);
    return 0;
}

extern "C" int on_retrieving_noresponse_timeout(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    line_ui_cmd(l, "ss");
    if (line_dialect_in(UI_DEF))
        line_ui_cmd(l, "idle");
    line_pending(l);
    if (l->current_call && phone_bye(line_phone(l), l->current_call) != 0)
        drop_current(l);
    return 0;
}

extern "C" int on_local_ringing_lue_hook_on(void *p)
{
    line *l = line_of(p);
    if (!l || !l->current_call)
        return -1;
    if (line_resume(l, l->current_call, "reinvite falied") != 0)
        return -1;
    line_report_back(l, 1);
    return 0;
}

extern "C" int on_local_ringing_lne_call_end(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    if (line_dialect_in(UI_DEF)) {
        line_ui_cmd(l, "ss");
        line_ui_cmd(l, "idle");
    }
    line_pending(l);
    if (line_dialect_in(UI_OLD))
        line_ui_cmd(l, "hu");
    drop_current(l);
    return 0;
}
