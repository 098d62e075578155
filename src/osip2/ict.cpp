// The INVITE client transaction: context and state table.
#include <stdlib.h>

#include "osip_transaction.h"
#include "ict_fsm.h"

namespace {

// Null until __ict_load_fsm builds it and again after __ict_unload_fsm, so __ict_get_fsm can
// return null outside that span.
osip_statemachine_t *g_ict_fsm = nullptr;

constexpr int kTimerDMs = 32000;

} // namespace

extern "C" {

// The caller's pointer is cleared first and set only once the context is complete, so a failure
// never exposes a half-filled one.
int __osip_ict_init(osip_ict_t **ict, osip_t *, osip_message_t *invite)
{
    if (ict == nullptr)
        return -1;
    *ict = nullptr;
    const osip_via_t *via = invite != nullptr ? static_cast<osip_via_t *>(osip_list_get(invite->vias, 0)) : nullptr;
    if (via == nullptr || via->protocol == nullptr)
        return -1;
    osip_ict_t *c = static_cast<osip_ict_t *>(calloc(1, sizeof(osip_ict_t)));
    if (c == nullptr)
        return -1;
    if (__osip_route_destination(invite, &c->destination, &c->port) != 0) {
        free(c);
        return -1;
    }
    // A reliable transport needs no retransmission, so timer A stays off, and a zero timer D
    // length makes the completed state expire at once.
    if (__osip_message_is_reliable(invite)) {
        c->timer_a_length = -1;
        c->timer_a_expiry = OSIP_TIMER_OFF;
        c->timer_d_length = 0;
    } else {
        c->timer_a_length = retransmit_t1;
        add_gettimeofday(&c->timer_a_expiry, c->timer_a_length);
        c->timer_d_length = kTimerDMs;
    }
    // Timer D is armed later, by ict_rcv_3456xx, once the ACK has gone out.
    c->timer_d_expiry = OSIP_TIMER_OFF;
    // B runs from creation.
    c->timer_b_length = invite_ts_exp;
    add_gettimeofday(&c->timer_b_expiry, c->timer_b_length);
    *ict = c;
    return 0;
}

int __osip_ict_free(osip_ict_t *ict)
{
    if (ict == nullptr)
        return -1;
    free(ict->destination);
    free(ict);
    return 0;
}

// Takes ownership of destination: it must be a string that free() can release, and not the one the
// context already holds.
int osip_ict_set_destination(osip_ict_t *ict, char *destination, int port)
{
    if (ict == nullptr)
        return -1;
    free(ict->destination);
    ict->destination = destination;
    ict->port = port;
    return 0;
}

// The rows are those of the INVITE client handlers (ict_fsm.cpp).
int __ict_load_fsm(void)
{
    if (g_ict_fsm != nullptr)
        return 0;
    g_ict_fsm = __osip_fsm_build(ict_fsm_rows, ict_fsm_row_count);
    return g_ict_fsm != nullptr ? 0 : -1;
}

int __ict_unload_fsm(void)
{
    __osip_fsm_free(g_ict_fsm);
    // Clearing the pointer lets a later __ict_load_fsm build the table again.
    g_ict_fsm = nullptr;
    return 0;
}

osip_statemachine_t *__ict_get_fsm(void)
{
    return g_ict_fsm;
}

} // extern "C"
