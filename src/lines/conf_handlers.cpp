// Three-way conference: the conference key joins the first held call to the
// current one (LS_LOCAL_CONF, both calls of pending kind 4); when one party
// leaves, the line goes on with the other.
#include <time.h>

#include <string>

#include "callmedia.h"
#include "callops.h"
#include "line_handlers.h"
#include "line_steps.h"
#include "log.h"

namespace {

line *line_of(void *p) { return static_cast<line *>(p); }

call *first_pending(line *l) { return static_cast<call *>(klist_first(&l->pending_calls)); }

bool is_member(const call *c) { return c && c->pending_kind == CALL_PENDING_CONFERENCE; }

// The call that remains after the conference: an ordinary call again.
void say_remaining(line *l, call *c)
{
    const std::string user = call_get_user_name(c);
    line_say(l, UI_ALL, "callstate %s,,%ld", user.c_str(), call_seconds(c));
}

} // namespace

extern "C" int on_connected_lue_local_conf(void *p)
{
    line *l = line_of(p);
    if (!l || !l->current_call)
        return -1;
    call *c = l->current_call;
    call *other = first_pending(l);
    if (is_member(c) || !other || other->pending_kind == CALL_PENDING_WAITING)
        return -1;
    phone *ph = line_phone(l);
    if (phone_enable_media_conf(ph, c) != 0)
        return -1;
    // The conference re-INVITE goes in the held call's dialog.
    l->current_call = other;
    const int r = phone_reinvite(ph, l, REINVITE_CONFERENCE);
    l->current_call = c;
    if (r != 0)
        return -1;
    other->pending_kind = CALL_PENDING_CONFERENCE;
    c->pending_kind = CALL_PENDING_CONFERENCE;
    const std::string mine = call_get_user_name(c);
    const std::string theirs = call_get_user_name(other);
    line_say(l, UI_ALL, "CONF(%s,%s)", mine.c_str(), theirs.c_str());
    return 0;
}

extern "C" int on_local_conf_lue_hook_off(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    phone *ph = line_phone(l);
    if (call *c = l->current_call) {
        c->end_time = time(nullptr);
        line_call_cdr(l, c);
        if (phone_bye(ph, c) != 0) {
            phone_close_media(ph, c);
            call_destroy(c);
            l->current_call = nullptr;
        }
    }
    call *m = first_pending(l);
    if (is_member(m)) {
        klist_pop(&l->pending_calls);
        l->current_call = m;
        m->end_time = time(nullptr);
    } else {
        m = nullptr;
    }
    // The line is idle whether or not the other party is still there.
    if (line_dialect_in(UI_DEF)) {
        line_ui_cmd(l, "idle");
        line_show_pending_call(l);
        line_call_cdr(l, m);
    } else if (line_dialect_in(UI_CCP)) {
        line_call_cdr(l, m);
        line_show_pending_call(l);
    }
    if (m && phone_bye(ph, m) != 0) {
        phone_close_media(ph, m);
        call_destroy(m);
        l->current_call = nullptr;
    }
    return 0;
}

extern "C" int on_local_conf_lne_call_end(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    call *m = first_pending(l);
    if (!is_member(m)) {
        klog("something very wrong!");
        return -1;
    }
    klist_pop(&l->pending_calls);
    if (call *c = l->current_call) {
        c->end_time = time(nullptr);
        line_call_cdr(l, c);
        phone_close_media(line_phone(l), c);
        call_destroy(c);
    }
    m->pending_kind = 0;
    l->current_call = m;
    say_remaining(l, m);
    return 0;
}

extern "C" int on_local_conf_lne_refresh(void *p)
{
    line *l = line_of(p);
    if (!l || !l->current_call || is_member(first_pending(l)))
        return -1;
    l->current_call->pending_kind = 0;
    say_remaining(l, l->current_call);
    return 0;
}
