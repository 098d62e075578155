// Transaction timers: settings, due tests, the four timer passes and the
// wait until the next timer. All times are monotonic milliseconds in 64 bits.
#include <stdio.h>

#include "gw_clock.h"
#include "osip_transaction.h"

extern "C" {

int retransmit_t1 = 500;
int retransmit_t2 = 4000;
int invite_ts_exp = 32000;
int non_invite_ts_exp = 32000;

void set_osip_timer_value(int t1, int t2, int non_invite_exp, int invite_exp)
{
    if (t1 > 0)
        retransmit_t1 = t1;
    if (t2 > 0)
        retransmit_t2 = t2;
    if (non_invite_exp > 0)
        non_invite_ts_exp = non_invite_exp;
    if (invite_exp > 0)
        invite_ts_exp = invite_exp;
    printf("t1=%d t2=%d iv_ts=%d non_iv_ts=%d\n", retransmit_t1, retransmit_t2, invite_ts_exp, non_invite_ts_exp);
    fflush(stdout);
}

void add_gettimeofday(int64_t *expiry, int ms)
{
    if (expiry != nullptr)
        *expiry = gw_now_ms() + ms;
}

void min_timercmp(int64_t *lower, int64_t candidate)
{
    if (lower != nullptr && candidate != OSIP_TIMER_OFF && candidate < *lower)
        *lower = candidate;
}

int osip_timer_is_due(int64_t expiry, int64_t now)
{
    return expiry != OSIP_TIMER_OFF && now > expiry;
}

} // extern "C"

namespace {

osip_event_t *due_event(int64_t expiry, bool in_state, int type, int id)
{
    if (!in_state || !osip_timer_is_due(expiry, gw_now_ms()))
        return nullptr;
    return __osip_event_new(type, id);
}

// No timer runs that long: the wait when nothing is due (265 days).
constexpr int64_t kIdleWaitMs = 22896000LL * 1000;

bool has_queued(const osip_transaction_t *tr)
{
    return osip_fifo_size(tr->transactionff) > 0;
}

// Queues the event; a full queue loses it and the timer gives another later.
void queue(osip_transaction_t *tr, osip_event_t *evt)
{
    if (evt != nullptr && osip_fifo_add(tr->transactionff, evt) != 0)
        osip_event_free(evt);
}

} // namespace

extern "C" {

osip_event_t *__osip_ict_need_timer_a_event(osip_ict_t *ict, int state, int id)
{
    return ict != nullptr ? due_event(ict->timer_a_expiry, state == ICT_CALLING, TIMEOUT_A, id) : nullptr;
}

osip_event_t *__osip_ict_need_timer_b_event(osip_ict_t *ict, int state, int id)
{
    return ict != nullptr ? due_event(ict->timer_b_expiry, state == ICT_CALLING, TIMEOUT_B, id) : nullptr;
}

osip_event_t *__osip_ict_need_timer_d_event(osip_ict_t *ict, int state, int id)
{
    return ict != nullptr ? due_event(ict->timer_d_expiry, state == ICT_COMPLETED, TIMEOUT_D, id) : nullptr;
}

osip_event_t *__osip_nict_need_timer_e_event(osip_nict_t *nict, int state, int id)
{
    return nict != nullptr ? due_event(nict->timer_e_expiry, state == NICT_TRYING || state == NICT_PROCEEDING,
                                       TIMEOUT_E, id)
                           : nullptr;
}

osip_event_t *__osip_nict_need_timer_f_event(osip_nict_t *nict, int state, int id)
{
    return nict != nullptr ? due_event(nict->timer_f_expiry, state == NICT_TRYING || state == NICT_PROCEEDING,
                                       TIMEOUT_F, id)
                           : nullptr;
}

osip_event_t *__osip_nict_need_timer_k_event(osip_nict_t *nict, int state, int id)
{
    return nict != nullptr ? due_event(nict->timer_k_expiry, state == NICT_COMPLETED, TIMEOUT_K, id) : nullptr;
}

osip_event_t *__osip_ist_need_timer_g_event(osip_ist_t *ist, int state, int id)
{
    return ist != nullptr ? due_event(ist->timer_g_expiry, state == IST_COMPLETED, TIMEOUT_G, id) : nullptr;
}

osip_event_t *__osip_ist_need_timer_h_event(osip_ist_t *ist, int state, int id)
{
    return ist != nullptr ? due_event(ist->timer_h_expiry, state == IST_COMPLETED, TIMEOUT_H, id) : nullptr;
}

osip_event_t *__osip_ist_need_timer_i_event(osip_ist_t *ist, int state, int id)
{
    return ist != nullptr ? due_event(ist->timer_i_expiry, state == IST_CONFIRMED, TIMEOUT_I, id) : nullptr;
}

osip_event_t *__osip_nist_need_timer_j_event(osip_nist_t *nist, int state, int id)
{
    return nist != nullptr ? due_event(nist->timer_j_expiry, state == NIST_COMPLETED, TIMEOUT_J, id) : nullptr;
}

osip_event_t *__osip_nist_need_lifetime_event(osip_nist_t *nist, int state, int id)
{
    bool unanswered = state == NIST_PRE_TRYING || state == NIST_TRYING || state == NIST_PROCEEDING;
    return nist != nullptr ? due_event(nist->lifetime_expiry, unanswered, TIMEOUT_J, id) : nullptr;
}

void osip_timers_ict_execute(osip_t *osip)
{
    if (osip == nullptr)
        return;
    osip_list_t *li = osip->osip_ict_transactions;
    for (osip_transaction_t *tr : osip_list_items<osip_transaction_t>(li)) {
        if (has_queued(tr))
            continue;
        osip_event_t *evt = __osip_ict_need_timer_b_event(tr->ict_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_ict_need_timer_a_event(tr->ict_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_ict_need_timer_d_event(tr->ict_context, tr->state, tr->transactionid);
        queue(tr, evt);
    }
}

void osip_timers_ist_execute(osip_t *osip)
{
    if (osip == nullptr)
        return;
    osip_list_t *li = osip->osip_ist_transactions;
    for (osip_transaction_t *tr : osip_list_items<osip_transaction_t>(li)) {
        osip_event_t *evt = __osip_ist_need_timer_i_event(tr->ist_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_ist_need_timer_h_event(tr->ist_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_ist_need_timer_g_event(tr->ist_context, tr->state, tr->transactionid);
        queue(tr, evt);
    }
}

void osip_timers_nict_execute(osip_t *osip)
{
    if (osip == nullptr)
        return;
    osip_list_t *li = osip->osip_nict_transactions;
    for (osip_transaction_t *tr : osip_list_items<osip_transaction_t>(li)) {
        osip_event_t *evt = __osip_nict_need_timer_k_event(tr->nict_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_nict_need_timer_f_event(tr->nict_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_nict_need_timer_e_event(tr->nict_context, tr->state, tr->transactionid);
        queue(tr, evt);
    }
}

void osip_timers_nist_execute(osip_t *osip)
{
    if (osip == nullptr)
        return;
    osip_list_t *li = osip->osip_nist_transactions;
    for (osip_transaction_t *tr : osip_list_items<osip_transaction_t>(li)) {
        osip_event_t *evt = __osip_nist_need_timer_j_event(tr->nist_context, tr->state, tr->transactionid);
        if (evt == nullptr)
            evt = __osip_nist_need_lifetime_event(tr->nist_context, tr->state, tr->transactionid);
        queue(tr, evt);
    }
}

void osip_timers_gettimeout(osip_t *osip, struct timeval *lower)
{
    if (lower == nullptr)
        return;
    const int64_t now = gw_now_ms();
    int64_t low = now + kIdleWaitMs;
    bool due_now = false;

    auto walk = [&](osip_list_t *li, auto &&take) {
        for (osip_transaction_t *tr : osip_list_items<osip_transaction_t>(li)) {
            if (due_now)
                return;
            take(tr);
            // An event queued late in a pass must not wait for the poll.
            if (has_queued(tr) || now > low)
                due_now = true;
        }
    };

    if (osip != nullptr) {
        walk(osip->osip_ict_transactions, [&](osip_transaction_t *tr) {
            const osip_ict_t *c = tr->ict_context;
            if (c == nullptr)
                return;
            if (tr->state == ICT_CALLING) {
                min_timercmp(&low, c->timer_b_expiry);
                min_timercmp(&low, c->timer_a_expiry);
            } else if (tr->state == ICT_COMPLETED) {
                min_timercmp(&low, c->timer_d_expiry);
            }
        });
        walk(osip->osip_ist_transactions, [&](osip_transaction_t *tr) {
            fprintf(stderr, "%s:%d:%s():ist list is not empty!\n", "../../src/osip2/osip", 1299,
                    "osip_timers_gettimeout");
            const osip_ist_t *c = tr->ist_context;
            if (c == nullptr)
                return;
            if (tr->state == IST_CONFIRMED) {
                min_timercmp(&low, c->timer_i_expiry);
            } else if (tr->state == IST_COMPLETED) {
                min_timercmp(&low, c->timer_h_expiry);
                min_timercmp(&low, c->timer_g_expiry);
            }
        });
        walk(osip->osip_nict_transactions, [&](osip_transaction_t *tr) {
            const osip_nict_t *c = tr->nict_context;
            if (c == nullptr)
                return;
            if (tr->state == NICT_COMPLETED) {
                min_timercmp(&low, c->timer_k_expiry);
            } else if (tr->state == NICT_TRYING || tr->state == NICT_PROCEEDING) {
                min_timercmp(&low, c->timer_f_expiry);
                min_timercmp(&low, c->timer_e_expiry);
            }
        });
        walk(osip->osip_nist_transactions, [&](osip_transaction_t *tr) {
            const osip_nist_t *c = tr->nist_context;
            if (c == nullptr)
                return;
            if (tr->state == NIST_COMPLETED)
                min_timercmp(&low, c->timer_j_expiry);
            else if (tr->state == NIST_PRE_TRYING || tr->state == NIST_TRYING || tr->state == NIST_PROCEEDING)
                min_timercmp(&low, c->lifetime_expiry);
        });
    }

    int64_t wait = due_now ? 0 : low - now;
    // A timer at exactly now is due only once the clock moves on: wait that
    // millisecond in the poll rather than spin through it.
    if (!due_now && wait <= 0)
        wait = 1;
    lower->tv_sec = static_cast<time_t>(wait / 1000);
    lower->tv_usec = static_cast<suseconds_t>((wait % 1000) * 1000);
}

} // extern "C"
