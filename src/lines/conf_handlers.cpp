// Three-way conference: the conference key joins the first held call to the
// current one (LS_LOCAL_CONF, both calls of pending kind 4); when one party
// leaves, the line goes on with the other.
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

// The call that remains after the conference: an ordinary call again, its
// channel out of the gateway's conference.
void go_on_with(line *l, call *c)
{
    c->pending_kind = 0;
    phone_enable_media(line_phone(l), c);
    line_ui_cmdf(l, "callstate %s,,%ld", call_get_user_name(c), call_seconds(c));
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
    line_ui_cmdf(l, "CONF(%s,%s)", mine.c_str(), theirs.c_str());
    return 0;
}

extern "C" int on_local_conf_lue_hook_off(void *p)
{
    line *l = line_of(p);
    if (!l)
        return -1;
    if (call *c = l->current_call) {
        call_mark_end(c);
        line_call_cdr(l, c);
        line_bye_call(l, c);
    }
    call *m = first_pending(l);
    if (is_member(m)) {
        klist_pop(&l->pending_calls);
        l->current_call = m;
        call_mark_end(m);
    } else {
        m = nullptr;
    }
    // The line is idle whether or not the other party is still there.
    line_hang_up_words(l, m);
    if (m)
        line_bye_call(l, m);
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
        call_mark_end(c);
        line_call_cdr(l, c);
        line_drop_call(l, c);
    }
    l->current_call = m;
    go_on_with(l, m);
    return 0;
}

extern "C" int on_local_conf_lne_refresh(void *p)
{
    line *l = line_of(p);
    if (!l || !l->current_call || is_member(first_pending(l)))
        return -1;
    go_on_with(l, l->current_call);
    return 0;
}
