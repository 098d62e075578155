// Transaction timers: settings, due tests, the four timer passes and the
// wait until the next timer. All times are monotonic milliseconds in 64 bits.
#include <stdio.h>

#include <vector>

#include "gw_clock.h"
#include "osip_index.h"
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

int __osip_lifetime_ends(int64_t *expiry)
{
    if (expiry == nullptr || !osip_timer_is_due(*expiry, gw_now_ms()))
        return 0;
    *expiry = OSIP_TIMER_OFF;
    return 1;
}

} // extern "C"

namespace {

// No timer runs that long: the wait when nothing is due (265 days).
constexpr int64_t kIdleWaitMs = 22896000LL * 1000;

// Fixed output: the source and line this log line has always named.
constexpr char kIstListFile[] = "../../src/osip2/osip";
constexpr int kIstListLine = 1299;

bool in(int state, int a) { return state == a; }
bool ict_calling(int s) { return in(s, ICT_CALLING); }
bool ict_completed(int s) { return in(s, ICT_COMPLETED); }
bool ist_unanswered(int s) { return in(s, IST_PRE_PROCEEDING) || in(s, IST_PROCEEDING); }
bool ist_completed(int s) { return in(s, IST_COMPLETED); }
bool ist_confirmed(int s) { return in(s, IST_CONFIRMED); }
bool nict_running(int s) { return in(s, NICT_TRYING) || in(s, NICT_PROCEEDING); }
bool nict_completed(int s) { return in(s, NICT_COMPLETED); }
bool nist_unanswered(int s) { return in(s, NIST_PRE_TRYING) || in(s, NIST_TRYING) || in(s, NIST_PROCEEDING); }
bool nist_completed(int s) { return in(s, NIST_COMPLETED); }

// One timer of a context: where its expiry is, the states in which it may
// be due, and its event.
template <class C> struct Timer {
    int64_t C::*expiry;
    bool (*due_in)(int state);
    int type;
};

// Each kind's timers in the order its pass tries them.
const Timer<osip_ict_t> kIctTimers[] = {
    {&osip_ict_t::timer_b_expiry, ict_calling, TIMEOUT_B},
    {&osip_ict_t::timer_a_expiry, ict_calling, TIMEOUT_A},
    {&osip_ict_t::timer_d_expiry, ict_completed, TIMEOUT_D},
};
const Timer<osip_ist_t> kIstTimers[] = {
    {&osip_ist_t::timer_i_expiry, ist_confirmed, TIMEOUT_I},
    {&osip_ist_t::timer_h_expiry, ist_completed, TIMEOUT_H},
    {&osip_ist_t::timer_g_expiry, ist_completed, TIMEOUT_G},
    {&osip_ist_t::lifetime_expiry, ist_unanswered, TIMEOUT_H},
};
const Timer<osip_nict_t> kNictTimers[] = {
    {&osip_nict_t::timer_k_expiry, nict_completed, TIMEOUT_K},
    {&osip_nict_t::timer_f_expiry, nict_running, TIMEOUT_F},
    {&osip_nict_t::timer_e_expiry, nict_running, TIMEOUT_E},
};
const Timer<osip_nist_t> kNistTimers[] = {
    {&osip_nist_t::timer_j_expiry, nist_completed, TIMEOUT_J},
    {&osip_nist_t::lifetime_expiry, nist_unanswered, TIMEOUT_J},
};

template <class C> osip_event_t *test(const Timer<C> &t, const C *ctx, int state, int id, int64_t now)
{
    if (ctx == nullptr || !t.due_in(state) || !osip_timer_is_due(ctx->*t.expiry, now))
        return nullptr;
    return __osip_event_new(t.type, id);
}

// The event of the first due timer of the table.
template <class C, size_t N>
osip_event_t *first_due(const Timer<C> (&timers)[N], const C *ctx, const osip_transaction_t *tr, int64_t now)
{
    for (const Timer<C> &t : timers)
        if (osip_event_t *evt = test(t, ctx, tr->state, tr->transactionid, now))
            return evt;
    return nullptr;
}

// The earliest running timer of the table that the state uses.
template <class C, size_t N> int64_t earliest(const Timer<C> (&timers)[N], const C *ctx, int state)
{
    int64_t low = OSIP_TIMER_OFF;
    if (ctx == nullptr)
        return low;
    for (const Timer<C> &t : timers) {
        int64_t e = ctx->*t.expiry;
        if (t.due_in(state) && e != OSIP_TIMER_OFF && (low == OSIP_TIMER_OFF || e < low))
            low = e;
    }
    return low;
}

osip_event_t *timer_event(const osip_transaction_t *tr, int64_t now)
{
    switch (tr->ctx_type) {
    case ICT:
        return first_due(kIctTimers, tr->ict_context, tr, now);
    case IST:
        return first_due(kIstTimers, tr->ist_context, tr, now);
    case NICT:
        return first_due(kNictTimers, tr->nict_context, tr, now);
    case NIST:
        return first_due(kNistTimers, tr->nist_context, tr, now);
    default:
        return nullptr;
    }
}

bool has_queued(const osip_transaction_t *tr)
{
    return osip_fifo_size(tr->transactionff) > 0;
}

// Queues the transaction's due timeout, at most one per pass; a full queue
// loses it and the timer gives another later. The INVITE client pass leaves
// a transaction with queued events for later.
void fire(osip_transaction_t *tr, int64_t now)
{
    if (tr->ctx_type == ICT && has_queued(tr))
        return;
    osip_event_t *evt = timer_event(tr, now);
    if (evt == nullptr) {
        // Nothing due after all (its state moved on): look again when next due.
        osip_index::changed(tr);
        return;
    }
    if (osip_fifo_add(tr->transactionff, evt) != 0)
        osip_event_free(evt);
}

void timers_execute(osip_t *osip, int kind)
{
    if (osip == nullptr)
        return;
    const int64_t now = gw_now_ms();
    if (osip_index::on(osip)) {
        std::vector<osip_transaction_t *> due;
        osip_index::due(osip, kind, now, due);
        if (osip_index::on(osip)) {
            for (osip_transaction_t *tr : due)
                fire(tr, now);
            return;
        }
    }
    for (osip_transaction_t *tr : osip_list_items<osip_transaction_t>(__osip_list_of_kind(osip, kind)))
        fire(tr, now);
}

} // namespace

int64_t __osip_transaction_next_expiry(const osip_transaction_t *tr)
{
    if (tr == nullptr)
        return OSIP_TIMER_OFF;
    switch (tr->ctx_type) {
    case ICT:
        return earliest(kIctTimers, tr->ict_context, tr->state);
    case IST:
        return earliest(kIstTimers, tr->ist_context, tr->state);
    case NICT:
        return earliest(kNictTimers, tr->nict_context, tr->state);
    case NIST:
        return earliest(kNistTimers, tr->nist_context, tr->state);
    default:
        return OSIP_TIMER_OFF;
    }
}

extern "C" {

osip_event_t *__osip_ict_need_timer_a_event(osip_ict_t *ict, int state, int id)
{
    return test(kIctTimers[1], ict, state, id, gw_now_ms());
}

osip_event_t *__osip_ict_need_timer_b_event(osip_ict_t *ict, int state, int id)
{
    return test(kIctTimers[0], ict, state, id, gw_now_ms());
}

osip_event_t *__osip_ict_need_timer_d_event(osip_ict_t *ict, int state, int id)
{
    return test(kIctTimers[2], ict, state, id, gw_now_ms());
}

osip_event_t *__osip_ist_need_timer_i_event(osip_ist_t *ist, int state, int id)
{
    return test(kIstTimers[0], ist, state, id, gw_now_ms());
}

osip_event_t *__osip_ist_need_timer_h_event(osip_ist_t *ist, int state, int id)
{
    return test(kIstTimers[1], ist, state, id, gw_now_ms());
}

osip_event_t *__osip_ist_need_timer_g_event(osip_ist_t *ist, int state, int id)
{
    return test(kIstTimers[2], ist, state, id, gw_now_ms());
}

osip_event_t *__osip_ist_need_lifetime_event(osip_ist_t *ist, int state, int id)
{
    return test(kIstTimers[3], ist, state, id, gw_now_ms());
}

osip_event_t *__osip_nict_need_timer_k_event(osip_nict_t *nict, int state, int id)
{
    return test(kNictTimers[0], nict, state, id, gw_now_ms());
}

osip_event_t *__osip_nict_need_timer_f_event(osip_nict_t *nict, int state, int id)
{
    return test(kNictTimers[1], nict, state, id, gw_now_ms());
}

osip_event_t *__osip_nict_need_timer_e_event(osip_nict_t *nict, int state, int id)
{
    return test(kNictTimers[2], nict, state, id, gw_now_ms());
}

osip_event_t *__osip_nist_need_timer_j_event(osip_nist_t *nist, int state, int id)
{
    return test(kNistTimers[0], nist, state, id, gw_now_ms());
}

osip_event_t *__osip_nist_need_lifetime_event(osip_nist_t *nist, int state, int id)
{
    return test(kNistTimers[1], nist, state, id, gw_now_ms());
}

void osip_timers_ict_execute(osip_t *osip) { timers_execute(osip, ICT); }
void osip_timers_ist_execute(osip_t *osip) { timers_execute(osip, IST); }
void osip_timers_nict_execute(osip_t *osip) { timers_execute(osip, NICT); }
void osip_timers_nist_execute(osip_t *osip) { timers_execute(osip, NIST); }

void osip_timers_gettimeout(osip_t *osip, struct timeval *lower)
{
    if (lower == nullptr)
        return;
    const int64_t now = gw_now_ms();
    int64_t low = now + kIdleWaitMs;
    bool due_now = false;

    if (osip != nullptr) {
        // Once for each change of the list that leaves it not empty, not
        // once per pass: a transaction that waits long writes it once.
        if (osip_list_size(osip->osip_ist_transactions) > 0 && osip->ist_changes != osip->ist_changes_logged) {
            fprintf(stderr, "%s:%d:%s():ist list is not empty!\n", kIstListFile, kIstListLine,
                    "osip_timers_gettimeout");
            osip->ist_changes_logged = osip->ist_changes;
        }
        if (osip_index::on(osip)) {
            // An event queued late in a pass must not wait for the poll.
            due_now = osip_index::any_ready(osip);
            min_timercmp(&low, osip_index::earliest(osip));
        } else {
            for (int kind = ICT; kind <= NIST && !due_now; kind++) {
                for (osip_transaction_t *tr : osip_list_items<osip_transaction_t>(__osip_list_of_kind(osip, kind))) {
                    min_timercmp(&low, __osip_transaction_next_expiry(tr));
                    if (has_queued(tr)) {
                        due_now = true;
                        break;
                    }
                }
            }
        }
        if (now > low)
            due_now = true;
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
