// The non-INVITE client transaction: context, state table and handlers.
#include <limits.h>
#include <stdlib.h>

#include "gw_clock.h"
#include "osip_transaction.h"

namespace {

// Runs a request other than INVITE from its first transmission to its end. __osip_nict_init makes
// the record with destination and timers, and the table then leads each queued event to a handler
// according to the state. Handlers take the message out of the event, send or store it, tell the
// user agent through a callback and set the next state. Timer E repeats the request, F gives up on
// it, and K holds a completed transaction for a while.
osip_statemachine_t *g_nict_fsm = nullptr;

// Timer E in the proceeding state: a fixed 4 s.
constexpr int kTimerEProceedingMs = 4000;
constexpr int kTimerKMs = 5000;

// A completed transaction has a row for timer K only, so a repeated final response or a late E or
// F timeout finds no handler and is dropped by the executor.
const osip_fsm_transition_t kRows[] = {
    {NICT_PRE_TRYING, SND_REQUEST, nict_snd_request},
    {NICT_TRYING, TIMEOUT_F, osip_nict_timeout_f_event},
    {NICT_TRYING, TIMEOUT_E, osip_nict_timeout_e_event},
    {NICT_TRYING, RCV_STATUS_1XX, nict_rcv_1xx},
    {NICT_TRYING, RCV_STATUS_2XX, nict_rcv_23456xx},
    {NICT_TRYING, RCV_STATUS_3456XX, nict_rcv_23456xx},
    {NICT_PROCEEDING, TIMEOUT_F, osip_nict_timeout_f_event},
    {NICT_PROCEEDING, TIMEOUT_E, osip_nict_timeout_e_event},
    {NICT_PROCEEDING, RCV_STATUS_1XX, nict_rcv_1xx},
    {NICT_PROCEEDING, RCV_STATUS_2XX, nict_rcv_23456xx},
    {NICT_PROCEEDING, RCV_STATUS_3456XX, nict_rcv_23456xx},
    {NICT_COMPLETED, TIMEOUT_K, osip_nict_timeout_k_event},
};

// Takes the event's message as the transaction's last response.
void keep_response(osip_transaction_t *tr, osip_event_t *evt)
{
    osip_message_free(tr->last_response);
    tr->last_response = evt->sip;
    evt->sip = nullptr;
}

// The state is set first, so the kill callback already sees a terminated transaction.
void end(osip_transaction_t *tr)
{
    __osip_transaction_set_state(tr, NICT_TERMINATED);
    __osip_kill_transaction_callback(NICT, tr);
}

} // namespace

extern "C" {

int __osip_nict_init(osip_nict_t **nict, osip_t *, osip_message_t *request)
{
    if (nict == nullptr)
        return -1;
    *nict = nullptr;
    const osip_via_t *via = request != nullptr ? static_cast<osip_via_t *>(osip_list_get(request->vias, 0)) : nullptr;
    if (via == nullptr || via->protocol == nullptr)
        return -1;
    osip_nict_t *c = static_cast<osip_nict_t *>(calloc(1, sizeof(osip_nict_t)));
    if (c == nullptr)
        return -1;
    // The record owns the destination string from here on; __osip_nict_free releases it.
    if (__osip_route_destination(request, &c->destination, &c->port) != 0) {
        free(c);
        return -1;
    }
    // A reliable transport needs no repetition, so E stays off, and K is 0 because no repeated
    // responses have to be absorbed.
    if (__osip_message_is_reliable(request)) {
        c->timer_e_length = -1;
        c->timer_e_expiry = OSIP_TIMER_OFF;
        c->timer_k_length = 0;
    } else {
        c->timer_e_length = retransmit_t1;
        add_gettimeofday(&c->timer_e_expiry, c->timer_e_length);
        c->timer_k_length = kTimerKMs;
    }
    c->timer_k_expiry = OSIP_TIMER_OFF;
    // F runs from creation, not from the first transmission.
    c->timer_f_length = non_invite_ts_exp;
    add_gettimeofday(&c->timer_f_expiry, c->timer_f_length);
    *nict = c;
    return 0;
}

int __osip_nict_free(osip_nict_t *nict)
{
    if (nict == nullptr)
        return -1;
    free(nict->destination);
    free(nict);
    return 0;
}

// Takes ownership of destination, which is later passed to free: it must be null or a malloc'ed
// string other than the one already held.
int osip_nict_set_destination(osip_nict_t *nict, char *destination, int port)
{
    if (nict == nullptr)
        return -1;
    free(nict->destination);
    nict->destination = destination;
    nict->port = port;
    return 0;
}

int __nict_load_fsm(void)
{
    if (g_nict_fsm != nullptr)
        return 0;
    g_nict_fsm = __osip_fsm_build(kRows, sizeof kRows / sizeof kRows[0]);
    return g_nict_fsm != nullptr ? 0 : -1;
}

int __nict_unload_fsm(void)
{
    __osip_fsm_free(g_nict_fsm);
    g_nict_fsm = nullptr;
    return 0;
}

osip_statemachine_t *__nict_get_fsm(void)
{
    return g_nict_fsm;
}

void nict_snd_request(osip_transaction_t *nict, osip_event_t *evt)
{
    nict->orig_request = evt->sip;
    evt->sip = nullptr;
    int rc = __osip_transaction_snd_request(nict, nict->orig_request);
    // The callback and the move to trying happen only after a successful send; a failure is left
    // to the transport-error path.
    if (rc != 0) {
        __osip_transaction_transport_error(nict, rc);
        return;
    }
    __osip_message_callback(__osip_nict_sent_callback_of(nict->orig_request), nict, nict->orig_request);
    __osip_transaction_set_state(nict, NICT_TRYING);
}

void osip_nict_timeout_e_event(osip_transaction_t *nict, osip_event_t *)
{
    osip_nict_t *c = nict->nict_context;
    if (nict->state == NICT_TRYING) {
        // Doubles up to T2: with T1 at 500 and T2 at 4000 the waits are 500, 1000, 2000, 4000 and
        // then 4000 again.
        int64_t len = static_cast<int64_t>(c->timer_e_length) * 2;
        if (len > retransmit_t2)
            len = retransmit_t2;
        c->timer_e_length = static_cast<int>(len);
    } else {
        c->timer_e_length = kTimerEProceedingMs;
    }
    add_gettimeofday(&c->timer_e_expiry, c->timer_e_length);
    int rc = __osip_transaction_snd_request(nict, nict->orig_request);
    if (rc != 0) {
        __osip_transaction_transport_error(nict, rc);
        return;
    }
    __osip_message_callback(OSIP_NICT_REQUEST_SENT_AGAIN, nict, nict->orig_request);
}

void osip_nict_timeout_f_event(osip_transaction_t *nict, osip_event_t *)
{
    nict->nict_context->timer_f_length = -1;
    nict->nict_context->timer_f_expiry = OSIP_TIMER_OFF;
    end(nict);
}

void nict_rcv_1xx(osip_transaction_t *nict, osip_event_t *evt)
{
    keep_response(nict, evt);
    __osip_message_callback(OSIP_NICT_STATUS_1XX_RECEIVED, nict, nict->last_response);
    // Timer E keeps its pending expiry, so the next repetition comes at the time already set and
    // only those after it are 4 s apart.
    __osip_transaction_set_state(nict, NICT_PROCEEDING);
}

void nict_rcv_23456xx(osip_transaction_t *nict, osip_event_t *evt)
{
    int type = evt->type;
    keep_response(nict, evt);
    // The indexes for 3xx to 6xx are counted from the 3xx constant, so those constants must stay
    // in step with __osip_status_class_offset.
    int index = type == RCV_STATUS_2XX
                    ? OSIP_NICT_STATUS_2XX_RECEIVED
                    : OSIP_NICT_STATUS_3XX_RECEIVED + __osip_status_class_offset(nict->last_response->status_code);
    __osip_message_callback(index, nict, nict->last_response);
    add_gettimeofday(&nict->nict_context->timer_k_expiry, nict->nict_context->timer_k_length);
    __osip_transaction_set_state(nict, NICT_COMPLETED);
}

void osip_nict_timeout_k_event(osip_transaction_t *nict, osip_event_t *)
{
    nict->nict_context->timer_k_length = -1;
    nict->nict_context->timer_k_expiry = OSIP_TIMER_OFF;
    end(nict);
}

} // extern "C"
