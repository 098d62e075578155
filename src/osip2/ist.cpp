// The INVITE server transaction: context and state table.
#include <limits.h>
#include <stdlib.h>

#include "osip_transaction.h"
#include "ist_fsm.h"

namespace {

osip_statemachine_t *g_ist_fsm = nullptr;

constexpr int kTimerHMs = 32000;
constexpr int kTimerIMs = 5000;

} // namespace

extern "C" {

int __osip_ist_init(osip_ist_t **ist, osip_t *, osip_message_t *invite)
{
    if (ist == nullptr)
        return -1;
    *ist = nullptr;
    const osip_via_t *via = invite != nullptr ? static_cast<osip_via_t *>(osip_list_get(invite->vias, 0)) : nullptr;
    if (via == nullptr || via->protocol == nullptr)
        return -1;
    osip_ist_t *c = static_cast<osip_ist_t *>(calloc(1, sizeof(osip_ist_t)));
    if (c == nullptr)
        return -1;
    if (__osip_message_is_reliable(invite)) {
        c->timer_g_length = -1;
        c->timer_i_length = 0;
    } else {
        c->timer_g_length = retransmit_t1;
        c->timer_i_length = kTimerIMs;
    }
    c->timer_h_length = kTimerHMs;
    c->timer_g_expiry = OSIP_TIMER_OFF;
    c->timer_h_expiry = OSIP_TIMER_OFF;
    c->timer_i_expiry = OSIP_TIMER_OFF;
    // Multiplied in 64 bits so that a large T1 cannot overflow; 500 ms gives 32000 ms.
    int64_t life = static_cast<int64_t>(retransmit_t1) * 64;
    c->lifetime_length = life > INT_MAX ? INT_MAX : static_cast<int>(life);
    add_gettimeofday(&c->lifetime_expiry, c->lifetime_length);
    *ist = c;
    return 0;
}

int __osip_ist_free(osip_ist_t *ist)
{
    if (ist == nullptr)
        return -1;
    osip_free(ist->final_text);
    free(ist);
    return 0;
}

// The rows are those of the INVITE server handlers (ist_fsm.cpp).
int __ist_load_fsm(void)
{
    if (g_ist_fsm != nullptr)
        return 0;
    g_ist_fsm = __osip_fsm_build(ist_fsm_rows, ist_fsm_row_count);
    return g_ist_fsm != nullptr ? 0 : -1;
}

int __ist_unload_fsm(void)
{
    __osip_fsm_free(g_ist_fsm);
    g_ist_fsm = nullptr;
    return 0;
}

osip_statemachine_t *__ist_get_fsm(void)
{
    return g_ist_fsm;
}

} // extern "C"
