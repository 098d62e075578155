// The call-transfer session record.
#include "session.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "call.h"
#include "callmedia.h"
#include "callops.h"
#include "callreq.h"
#include "line.h"
#include "line_state.h"
#include "log.h"
#include "options.h"
#include "sipmsg.h"

extern "C" int ct_session_init(ct_session *s, void *line)
{
    return obj_clear(s, "ct_session", line, ct_session_destroy) ? 0 : -1;
}

extern "C" ct_session *ct_session_create(void *line) { return obj_create(ct_session_init, line); }

extern "C" int ct_session_destroy(void *p)
{
    ct_session *s = static_cast<ct_session *>(p);
    if (!s)
        return -1;
    for (call **c : {&s->first_call, &s->second_call}) {
        if (*c)
            call_destroy(*c);
        *c = nullptr;
    }
    // A timer still armed must not fire into a freed session.
    if (line *l = static_cast<line *>(obj_find_parent(s, "line"))) {
        ktimer_reset(line_timers(l), ct_session_release_timer, s);
        ktimer_reset(line_timers(l), ct_session_ring_timer, s);
    }
    return obj_release(s);
}

// ---------------------------------------------------------------- predicates

namespace {

call *first_of(void *p) { return p ? static_cast<ct_session *>(p)->first_call : nullptr; }
call *second_of(void *p) { return p ? static_cast<ct_session *>(p)->second_call : nullptr; }

} // namespace

extern "C" int ct_session_cmp_trans(void *p, const void *tr)
{
    if (!tr)
        return 1;
    for (call *c : {first_of(p), second_of(p)})
        if (c && c->inv_trans == tr)
            return 0;
    return 1;
}

extern "C" int ct_session_cmp_dialog_uac(void *p, const void *response)
{
    for (call *c : {first_of(p), second_of(p)})
        if (call_dialog_uac_cmp(c, response) == 0)
            return 0;
    return 1;
}

extern "C" int ct_session_cmp_dialog_uas(void *p, const void *request)
{
    klog("try to match uas in first call");
    if (call_dialog_uas_cmp(first_of(p), request) == 0)
        return 0;
    klog("try to match uas in second call");
    return call_dialog_uas_cmp(second_of(p), request) == 0 ? 0 : 1;
}

extern "C" int ct_session_cmp_call(void *p, const void *c)
{
    return c && (first_of(p) == c || second_of(p) == c) ? 0 : 1;
}

extern "C" int ct_session_cmp_common(void *p, const void *key) { return p && p == key ? 0 : 1; }

// ---------------------------------------------------------------- helpers

namespace {

constexpr int RELEASE_MS = 2000;

ct_session *session_of(void *p) { return static_cast<ct_session *>(p); }

line *line_of(ct_session *s) { return static_cast<line *>(obj_find_parent(s, "line")); }

phone *phone_of(ct_session *s) { return static_cast<phone *>(obj_find_parent(s, "phone")); }

// How long a session waits on a far end that may never speak (a target
// ringing, the transferee's NOTIFY): the ring limit of an outgoing call,
// else that of an incoming one.
int wait_limit_ms() { return gi_caller_drop_call_exp > 0 ? gi_caller_drop_call_exp : unanswer_exp; }

void arm_release(ct_session *s, int ms = RELEASE_MS)
{
    line *l = line_of(s);
    if (!l)
        return;
    ktimer *t = line_timers(l);
    ktimer_reset(t, ct_session_ring_timer, s);
    ktimer_reset(t, ct_session_release_timer, s);
    ktimer_set(t, ms, ct_session_release_timer, s);
}

int raise_on(line *l, int event)
{
    return state_proc_event(line_state_handle, static_cast<uint32_t>(event), &l->state, l);
}

// A call coming back from a session never replaces the line's current
// call: while the line has one, it waits as a held pending call and the
// line shows it. True when it became the current call.
bool give_back(line *l, call *c)
{
    if (!l->current_call) {
        l->current_call = c;
        return true;
    }
    c->pending_kind = CALL_PENDING_HELD;
    klist_push_back(&l->pending_calls, c);
    raise_on(l, LNE_REFRESH);
    return false;
}

// The first call of a failed transfer that we sent comes back ringing; a
// line that cannot ring it (not idle) keeps it held as a pending call.
void ring_back(line *l, call *c)
{
    if (!give_back(l, c))
        return;
    if (raise_on(l, LNE_LOCAL_RING) == 0)
        return;
    if (l->current_call == c)
        l->current_call = nullptr;
    c->pending_kind = CALL_PENDING_HELD;
    klist_push_back(&l->pending_calls, c);
    raise_on(l, LNE_REFRESH);
}

// The target of a REFER we received refused: NOTIFY the transferor, and
// the first call is the line's call again, audible.
int target_refused(ct_session *s)
{
    if (!s->first_call) {
        klog("first_call is null!");
        return -1;
    }
    line *l = line_of(s);
    if (!l)
        return -1;
    if (ct_session_notify(s, "SIP/2.0 480 Remote Busy\r\n") != 0)
        klog("transfer failed; the first call comes back without NOTIFY");
    call *first = s->first_call;
    s->first_call = nullptr;
    if (give_back(l, first))
        phone_enable_media(phone_of(s), first);
    arm_release(s);
    return 0;
}

// The target of a REFER we received answered: NOTIFY success, ACK, and the
// target's call is the line's call.
int target_answered(ct_session *s)
{
    if (!s->first_call) {
        klog("first call is null!");
        return -1;
    }
    if (!s->second_call) {
        klog("second call is null!");
        return -1;
    }
    line *l = line_of(s);
    phone *p = phone_of(s);
    if (!l)
        return -1;
    ct_session_notify(s, "SIP/2.0 200 OK\r\n");
    call *c = s->second_call;
    if (phone_ack(p, c) != 0) {
        klog("phone ack error!");
        return -1;
    }
    s->second_call = nullptr;
    if (give_back(l, c)) {
        phone_init_media(p, c, 0, l->state == LS_HELD ? 1 : 0);
        raise_on(l, LNE_RETRIEVE);
        c->start_time = time(nullptr);
        raise_on(l, LNE_REFRESH);
    } else {
        c->start_time = time(nullptr);
    }
    arm_release(s);
    return 0;
}

// The transferor hung up before the target answered. The line gave its
// call to the session and waits on it: the call comes back to the line
// ended, as if the far end had hung up there.
int transferor_gone(ct_session *s)
{
    if (!s->second_call) {
        klog("second call is null!");
        return -1;
    }
    phone_cancel(phone_of(s), s->second_call);
    s->second_call = nullptr;
    line *l = line_of(s);
    if (l && s->first_call && !l->current_call && (l->state == LS_CONNECTED || l->state == LS_HELD)) {
        l->current_call = s->first_call;
        s->first_call = nullptr;
        ktimer_reset(line_timers(l), lne_call_end_timer, l);
        ktimer_set(line_timers(l), 0, lne_call_end_timer, l);
    }
    arm_release(s);
    return 0;
}

} // namespace

extern "C" int ct_session_notify(ct_session *s, const char *status_line)
{
    phone *p = s ? phone_of(s) : nullptr;
    if (!p || !s->first_call)
        return -1;
    osip_message_t *notify = nullptr;
    if (build_notify_msg(&notify, p, s->first_call, "refer", "terminated", status_line) != 0 || !notify) {
        klog("build notify message error!");
        return -1;
    }
    return phone_send_request(p, notify, NICT) ? 0 : -1;
}

extern "C" int ct_session_release_timer(void *arg)
{
    CHECKPOINT();
    ct_session *s = session_of(arg);
    line *l = line_of(s);
    if (!s || !l)
        return 0;
    phone *p = phone_of(s);
    for (call **c : {&s->first_call, &s->second_call}) {
        if (!*c)
            continue;
        // A BYE that cannot go leaves the call to the session's end.
        if (phone_bye(p, *c) != 0)
            phone_close_media(p, *c);
        else
            *c = nullptr;
    }
    klist_delete_ex(&l->ct_sessions, s, ct_session_cmp_common);
    return 0;
}

extern "C" void ct_session_arm_ring_limit(ct_session *s)
{
    line *l = s ? line_of(s) : nullptr;
    if (!l)
        return;
    ktimer_reset(line_timers(l), ct_session_ring_timer, s);
    ktimer_set(line_timers(l), wait_limit_ms(), ct_session_ring_timer, s);
}

extern "C" int ct_session_ring_timer(void *arg)
{
    ct_session *s = session_of(arg);
    if (!s || !s->second_call || (s->state != CTS_CONNECTING && s->state != CTS_REMOTE_RINGING))
        return 0;
    klog("transfer target no answer!");
    call *target = s->second_call;
    ct_session_change_state(s, CTE_REMOTE_BUSY);
    if (s->second_call == target && phone_cancel(phone_of(s), target) == 0)
        s->second_call = nullptr;
    // Refused (no call to give back): the session goes all the same.
    if (s->state != CTS_FINISHED)
        arm_release(s);
    return 0;
}

// ---------------------------------------------------------------- handlers

extern "C" int on_ct_connecting_remote_ringing(void *)
{
    CHECKPOINT();
    return 0;
}

extern "C" int on_ct_waiting_refer_response_success(void *p)
{
    CHECKPOINT();
    // A NOTIFY that never comes ends the session as its release does.
    if (p)
        arm_release(session_of(p), wait_limit_ms());
    return 0;
}

extern "C" int on_ct_connecting_remote_busy(void *p) { return p ? target_refused(session_of(p)) : -1; }

extern "C" int on_ct_remote_ringing_remote_answer(void *p) { return p ? target_answered(session_of(p)) : -1; }

extern "C" int on_ct_connecting_remote_answer(void *p)
{
    if (p)
        target_answered(session_of(p));
    return 0;
}

extern "C" int on_ct_connecting_first_call_end(void *p) { return p ? transferor_gone(session_of(p)) : -1; }

extern "C" int on_ct_remote_ringing_first_call_end(void *p)
{
    if (p)
        transferor_gone(session_of(p));
    return 0;
}

extern "C" int on_ct_waiting_notify_success(void *arg)
{
    ct_session *s = session_of(arg);
    if (!s || !s->first_call) {
        klog("no first call!");
        return -1;
    }
    if (phone_bye(phone_of(s), s->first_call) != 0) {
        klog("phoen bye error!");
        return -1;
    }
    s->first_call = nullptr;
    arm_release(s);
    return 0;
}

extern "C" int on_ct_waiting_refer_response_notify_success(void *p)
{
    on_ct_waiting_notify_success(p);
    return 0;
}

extern "C" int on_ct_waiting_notify_failed(void *arg)
{
    ct_session *s = session_of(arg);
    if (!s || !s->first_call) {
        klog("no first call!");
        return -1;
    }
    line *l = line_of(s);
    if (!l)
        return -1;
    call *first = s->first_call;
    s->first_call = nullptr;
    if (s->second_call) {
        phone_bye(phone_of(s), s->second_call);
        s->second_call = nullptr;
    }
    ring_back(l, first);
    arm_release(s);
    return 0;
}

extern "C" int on_ct_waiting_refer_response_failed(void *p)
{
    on_ct_waiting_notify_failed(p);
    return 0;
}

extern "C" int on_ct_waiting_refer_response_notify_failed(void *p)
{
    on_ct_waiting_notify_failed(p);
    return 0;
}

extern "C" int on_ct_waiting_notify_first_call_end(void *p)
{
    if (p)
        arm_release(session_of(p));
    return 0;
}

extern "C" int on_ct_waiting_notify_second_call_end(void *arg)
{
    ct_session *s = session_of(arg);
    if (s && s->second_call) {
        phone_close_media(phone_of(s), s->second_call);
        call_destroy(s->second_call);
        s->second_call = nullptr;
    }
    return 0;
}

// ---------------------------------------------------------------- state machine

namespace {

const state_proc_op ct_connecting_state_op_array[] = {
    {CTE_REMOTE_RINGING, on_ct_connecting_remote_ringing, CTS_REMOTE_RINGING},
    {CTE_REMOTE_BUSY, on_ct_connecting_remote_busy, CTS_FINISHED},
    {CTE_REMOTE_ANSWER, on_ct_connecting_remote_answer, CTS_FINISHED},
    {CTE_FIRST_CALL_END, on_ct_connecting_first_call_end, CTS_FINISHED},
    {0, nullptr, 0},
};

// A target that rings and then refuses fails the transfer as one that
// refuses at once: the first call comes back.
const state_proc_op ct_remote_ringing_state_op_array[] = {
    {CTE_REMOTE_ANSWER, on_ct_remote_ringing_remote_answer, CTS_FINISHED},
    {CTE_FIRST_CALL_END, on_ct_remote_ringing_first_call_end, CTS_FINISHED},
    {CTE_REMOTE_BUSY, on_ct_connecting_remote_busy, CTS_FINISHED},
    {0, nullptr, 0},
};

const state_proc_op ct_waiting_refer_response_op_array[] = {
    {CTE_REFER_SUCCESS, on_ct_waiting_refer_response_success, CTS_WAITING_NOTIFY},
    {CTE_REFER_FAILED, on_ct_waiting_refer_response_failed, CTS_FINISHED},
    {CTE_NOTIFY_SUCCESS, on_ct_waiting_refer_response_notify_success, CTS_FINISHED},
    {CTE_NOTIFY_FAILED, on_ct_waiting_refer_response_notify_failed, CTS_FINISHED},
    {0, nullptr, 0},
};

const state_proc_op ct_waiting_notify_op_array[] = {
    {CTE_NOTIFY_SUCCESS, on_ct_waiting_notify_success, CTS_FINISHED},
    {CTE_NOTIFY_FAILED, on_ct_waiting_notify_failed, CTS_FINISHED},
    {CTE_FIRST_CALL_END, on_ct_waiting_notify_first_call_end, CTS_FINISHED},
    {CTE_SECOND_CALL_END, on_ct_waiting_notify_second_call_end, CTS_WAITING_NOTIFY},
    {CTE_REMOTE_BUSY, on_ct_waiting_notify_second_call_end, CTS_FINISHED},
    {0, nullptr, 0},
};

const state_proc_entry ct_session_state_entry[] = {
    {CTS_CONNECTING, ct_connecting_state_op_array},
    {CTS_REMOTE_RINGING, ct_remote_ringing_state_op_array},
    {CTS_WAITING_REFER_RESPONSE, ct_waiting_refer_response_op_array},
    {CTS_WAITING_NOTIFY, ct_waiting_notify_op_array},
    {0, nullptr},
};

} // namespace

extern "C" {
const state_proc_handle ct_session_state_handle = {ct_session_state_entry, nullptr};
const state_proc_handle *ct_session_handle = &ct_session_state_handle;
}

extern "C" int ct_session_change_state(ct_session *s, int event)
{
    if (!s)
        return -1;
    return state_proc_event(ct_session_handle, static_cast<uint32_t>(event), &s->state, s);
}
