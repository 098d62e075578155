// The non-INVITE server transaction: context, state table and handlers.
#include <limits.h>
#include <stdlib.h>

#include "gw_clock.h"
#include "osip_transaction.h"

namespace {

osip_statemachine_t *g_nist_fsm = nullptr;

constexpr int kTimerJMs = 32000;

const osip_fsm_transition_t kRows[] = {
    {NIST_PRE_TRYING, RCV_REQUEST, nist_rcv_request},
    {NIST_TRYING, SND_STATUS_1XX, nist_snd_1xx},
    {NIST_TRYING, SND_STATUS_2XX, nist_snd_23456xx},
    {NIST_TRYING, SND_STATUS_3456XX, nist_snd_23456xx},
    {NIST_PROCEEDING, SND_STATUS_1XX, nist_snd_1xx},
    {NIST_PROCEEDING, SND_STATUS_2XX, nist_snd_23456xx},
    {NIST_PROCEEDING, SND_STATUS_3456XX, nist_snd_23456xx},
    {NIST_PROCEEDING, RCV_REQUEST, nist_rcv_request},
    {NIST_COMPLETED, TIMEOUT_J, osip_nist_timeout_j_event},
    {NIST_COMPLETED, RCV_REQUEST, nist_rcv_request},
    // A request the user agent never answers finally.
    {NIST_PRE_TRYING, TIMEOUT_J, osip_nist_timeout_lifetime_event},
    {NIST_TRYING, TIMEOUT_J, osip_nist_timeout_lifetime_event},
    {NIST_PROCEEDING, TIMEOUT_J, osip_nist_timeout_lifetime_event},
};

void keep_response(osip_transaction_t *tr, osip_event_t *evt)
{
    osip_message_free(tr->last_response);
    tr->last_response = evt->sip;
    evt->sip = nullptr;
}

void end(osip_transaction_t *tr)
{
    __osip_transaction_set_state(tr, NIST_TERMINATED);
    __osip_kill_transaction_callback(NIST, tr);
}

// Completed: the request and response records (most of a transaction's
// memory, for the 32 s of timer J) give way to the response's text. A
// response whose text would not read back keeps its records; so does a
// transaction that ends at the next pass (reliable transport).
void keep_final_as_text(osip_transaction_t *tr)
{
    osip_nist_t *c = tr->nist_context;
    if (c->timer_j_length == 0 || c->final_text != nullptr)
        return;
    c->final_text = __osip_transaction_final_as_text(tr);
}

int resent_callback(int status)
{
    return status >= 100 && status <= 199   ? OSIP_NIST_STATUS_1XX_SENT
           : status >= 200 && status <= 299 ? OSIP_NIST_STATUS_2XX_SENT_AGAIN
                                            : OSIP_NIST_STATUS_3456XX_SENT_AGAIN;
}

} // namespace

extern "C" {

int __osip_nist_init(osip_nist_t **nist, osip_t *, osip_message_t *request)
{
    if (nist == nullptr)
        return -1;
    *nist = nullptr;
    const osip_via_t *via = request != nullptr ? static_cast<osip_via_t *>(osip_list_get(request->vias, 0)) : nullptr;
    if (via == nullptr || via->protocol == nullptr)
        return -1;
    osip_nist_t *c = static_cast<osip_nist_t *>(calloc(1, sizeof(osip_nist_t)));
    if (c == nullptr)
        return -1;
    c->timer_j_length = __osip_message_is_reliable(request) ? 0 : kTimerJMs;
    c->timer_j_expiry = OSIP_TIMER_OFF;
    int64_t life = static_cast<int64_t>(retransmit_t1) * 64;
    c->lifetime_length = life > INT_MAX ? INT_MAX : static_cast<int>(life);
    add_gettimeofday(&c->lifetime_expiry, c->lifetime_length);
    *nist = c;
    return 0;
}

int __osip_nist_free(osip_nist_t *nist)
{
    if (nist == nullptr)
        return -1;
    osip_free(nist->final_text);
    free(nist);
    return 0;
}

int __nist_load_fsm(void)
{
    if (g_nist_fsm != nullptr)
        return 0;
    g_nist_fsm = __osip_fsm_build(kRows, sizeof kRows / sizeof kRows[0]);
    return g_nist_fsm != nullptr ? 0 : -1;
}

int __nist_unload_fsm(void)
{
    __osip_fsm_free(g_nist_fsm);
    g_nist_fsm = nullptr;
    return 0;
}

osip_statemachine_t *__nist_get_fsm(void)
{
    return g_nist_fsm;
}

void nist_rcv_request(osip_transaction_t *nist, osip_event_t *evt)
{
    if (nist->state == NIST_PRE_TRYING) {
        nist->orig_request = evt->sip;
        evt->sip = nullptr;
        __osip_message_callback(__osip_nist_received_callback_of(nist->orig_request), nist, nist->orig_request);
        __osip_transaction_set_state(nist, NIST_TRYING);
        return;
    }
    // A repetition: answer it with the last response, if any. Without the
    // initial request (completed) the callback gets the repetition.
    osip_message_t *again = evt->sip;
    evt->sip = nullptr;
    __osip_message_callback(OSIP_NIST_REQUEST_RECEIVED_AGAIN, nist,
                            nist->orig_request != nullptr ? nist->orig_request : again);
    osip_message_free(again);
    __osip_transaction_resend_final(nist, nist->nist_context->final_text, resent_callback);
}

void nist_snd_1xx(osip_transaction_t *nist, osip_event_t *evt)
{
    keep_response(nist, evt);
    int rc = __osip_transaction_snd_response(nist, nist->last_response);
    if (rc != 0) {
        __osip_transaction_transport_error(nist, rc);
        return;
    }
    __osip_message_callback(OSIP_NIST_STATUS_1XX_SENT, nist, nist->last_response);
    __osip_transaction_set_state(nist, NIST_PROCEEDING);
}

void nist_snd_23456xx(osip_transaction_t *nist, osip_event_t *evt)
{
    int type = evt->type;
    keep_response(nist, evt);
    int rc = __osip_transaction_snd_response(nist, nist->last_response);
    if (rc != 0) {
        __osip_transaction_transport_error(nist, rc);
        return;
    }
    int index = type == SND_STATUS_2XX
                    ? OSIP_NIST_STATUS_2XX_SENT
                    : OSIP_NIST_STATUS_3XX_SENT + __osip_status_class_offset(nist->last_response->status_code);
    __osip_message_callback(index, nist, nist->last_response);
    osip_nist_t *c = nist->nist_context;
    c->lifetime_expiry = OSIP_TIMER_OFF; // answered: J takes over
    add_gettimeofday(&c->timer_j_expiry, c->timer_j_length);
    __osip_transaction_set_state(nist, NIST_COMPLETED);
    keep_final_as_text(nist);
}

void osip_nist_timeout_j_event(osip_transaction_t *nist, osip_event_t *)
{
    osip_nist_t *c = nist->nist_context;
    // A lifetime timeout queued just before the final response was sent
    // arrives here too; it must not cut timer J short.
    if (!osip_timer_is_due(c->timer_j_expiry, gw_now_ms()))
        return;
    c->timer_j_length = -1;
    c->timer_j_expiry = OSIP_TIMER_OFF;
    end(nist);
}

void osip_nist_timeout_lifetime_event(osip_transaction_t *nist, osip_event_t *)
{
    if (__osip_lifetime_ends(&nist->nist_context->lifetime_expiry))
        end(nist);
}

} // extern "C"
