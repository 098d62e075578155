// The INVITE server transaction's state table and handlers.
#include "ist_fsm.h"

#include <string.h>

#include "gw_clock.h"

namespace {

// Timer G stops growing here, whatever T2 is.
const int kTimerGCeiling = 4000;

// Every response to send ends the lifetime of an unanswered INVITE.
void keep_last_response(osip_transaction_t *tr, osip_event_t *evt)
{
    tr->ist_context->lifetime_expiry = OSIP_TIMER_OFF;
    osip_message_free(tr->last_response);
    tr->last_response = evt->sip;
    evt->sip = NULL;
}

void terminate(osip_transaction_t *tr)
{
    __osip_transaction_set_state(tr, IST_TERMINATED);
    __osip_kill_transaction_callback(IST, tr);
}

// Sends to the response's own address; false after the transport-error path
// has ended the transaction (a response without Via counts as such).
bool send_or_fail(osip_transaction_t *tr, osip_message_t *response)
{
    int rc = __osip_transaction_snd_response(tr, response);
    if (rc == 0)
        return true;
    __osip_transaction_transport_error(tr, rc);
    return false;
}

int final_sent_callback(int status)
{
    if (status >= 300 && status <= 399)
        return OSIP_IST_STATUS_3XX_SENT;
    if (status >= 400 && status <= 499)
        return OSIP_IST_STATUS_4XX_SENT;
    if (status >= 500 && status <= 599)
        return OSIP_IST_STATUS_5XX_SENT;
    return OSIP_IST_STATUS_6XX_SENT;
}

int resent_callback(int status)
{
    if (status >= 100 && status <= 199)
        return OSIP_IST_STATUS_1XX_SENT;
    if (status >= 200 && status <= 299)
        return OSIP_IST_STATUS_2XX_SENT_AGAIN;
    return OSIP_IST_STATUS_3456XX_SENT_AGAIN;
}

int resent_3456xx_callback(int) { return OSIP_IST_STATUS_3456XX_SENT_AGAIN; }

// Completed: the INVITE and the response records (most of the
// transaction's memory, for the 32 s of timer H and then timer I) give way
// to the response's text. A response whose text would not read back keeps
// its records.
void keep_final_as_text(osip_transaction_t *tr)
{
    osip_ist_t *ctx = tr->ist_context;
    if (ctx->final_text == NULL)
        ctx->final_text = __osip_transaction_final_as_text(tr);
}

template <typename T>
bool clone_into(const T *src, T **dest, int (*clone)(const T *, T **))
{
    return src != NULL && clone(src, dest) == 0;
}

} // namespace

extern "C" {

const osip_fsm_transition_t ist_fsm_rows[] = {
    {IST_PRE_PROCEEDING, RCV_REQINVITE, ist_rcv_invite},
    {IST_PROCEEDING, RCV_REQINVITE, ist_rcv_invite},
    {IST_COMPLETED, RCV_REQINVITE, ist_rcv_invite},
    {IST_COMPLETED, TIMEOUT_G, osip_ist_timeout_g_event},
    {IST_COMPLETED, TIMEOUT_H, osip_ist_timeout_h_event},
    {IST_PROCEEDING, SND_STATUS_1XX, ist_snd_1xx},
    {IST_PROCEEDING, SND_STATUS_2XX, ist_snd_2xx},
    {IST_PROCEEDING, SND_STATUS_3456XX, ist_snd_3456xx},
    {IST_COMPLETED, RCV_REQACK, ist_rcv_ack},
    {IST_CONFIRMED, RCV_REQACK, ist_rcv_ack},
    {IST_CONFIRMED, TIMEOUT_I, osip_ist_timeout_i_event},
    // An INVITE that nothing was ever sent to.
    {IST_PRE_PROCEEDING, TIMEOUT_H, osip_ist_timeout_lifetime_event},
    {IST_PROCEEDING, TIMEOUT_H, osip_ist_timeout_lifetime_event},
};

const int ist_fsm_row_count = static_cast<int>(sizeof(ist_fsm_rows) / sizeof(ist_fsm_rows[0]));

void ist_rcv_invite(osip_transaction_t *ist, osip_event_t *evt)
{
    if (ist->state == IST_PRE_PROCEEDING) {
        osip_message_free(ist->orig_request);
        ist->orig_request = evt->sip;
        evt->sip = NULL;
        __osip_message_callback(OSIP_IST_INVITE_RECEIVED, ist, ist->orig_request);
        __osip_transaction_set_state(ist, IST_PROCEEDING);
        return;
    }
    // A repetition: answer it with what was last sent. Without the initial
    // request (completed) the callback gets the repetition.
    osip_message_t *again = evt->sip;
    evt->sip = NULL;
    __osip_message_callback(OSIP_IST_INVITE_RECEIVED_AGAIN, ist, ist->orig_request != NULL ? ist->orig_request : again);
    osip_message_free(again);
    __osip_transaction_resend_final(ist, ist->ist_context->final_text, resent_callback);
}

void ist_snd_1xx(osip_transaction_t *ist, osip_event_t *evt)
{
    keep_last_response(ist, evt);
    if (!send_or_fail(ist, ist->last_response))
        return;
    __osip_message_callback(OSIP_IST_STATUS_1XX_SENT, ist, ist->last_response);
}

void ist_snd_2xx(osip_transaction_t *ist, osip_event_t *evt)
{
    keep_last_response(ist, evt);
    if (!send_or_fail(ist, ist->last_response))
        return;
    __osip_message_callback(OSIP_IST_STATUS_2XX_SENT, ist, ist->last_response);
    terminate(ist);
}

void ist_snd_3456xx(osip_transaction_t *ist, osip_event_t *evt)
{
    keep_last_response(ist, evt);
    if (!send_or_fail(ist, ist->last_response))
        return;
    __osip_message_callback(final_sent_callback(ist->last_response->status_code), ist, ist->last_response);
    osip_ist_t *ctx = ist->ist_context;
    if (ctx->timer_g_length != -1)
        add_gettimeofday(&ctx->timer_g_expiry, ctx->timer_g_length);
    add_gettimeofday(&ctx->timer_h_expiry, ctx->timer_h_length);
    __osip_transaction_set_state(ist, IST_COMPLETED);
    keep_final_as_text(ist);
}

void osip_ist_timeout_g_event(osip_transaction_t *ist, osip_event_t *)
{
    osip_ist_t *ctx = ist->ist_context;
    ctx->timer_g_length = ctx->timer_g_length >= kTimerGCeiling / 2 ? kTimerGCeiling : ctx->timer_g_length * 2;
    add_gettimeofday(&ctx->timer_g_expiry, ctx->timer_g_length);
    __osip_transaction_resend_final(ist, ctx->final_text, resent_3456xx_callback);
}

void osip_ist_timeout_h_event(osip_transaction_t *ist, osip_event_t *)
{
    // A lifetime timeout queued just before the final response was sent
    // arrives here too; it must not cut timer H short.
    if (!osip_timer_is_due(ist->ist_context->timer_h_expiry, gw_now_ms()))
        return;
    ist->ist_context->timer_h_length = -1;
    ist->ist_context->timer_h_expiry = OSIP_TIMER_OFF;
    terminate(ist);
}

void ist_rcv_ack(osip_transaction_t *ist, osip_event_t *evt)
{
    osip_message_free(ist->ack);
    ist->ack = evt->sip;
    evt->sip = NULL;
    __osip_message_callback(ist->state == IST_COMPLETED ? OSIP_IST_ACK_RECEIVED : OSIP_IST_ACK_RECEIVED_AGAIN, ist,
                            ist->ack);
    // Nothing reads it after its callback once the records have gone.
    if (ist->ist_context->final_text != NULL) {
        osip_message_free(ist->ack);
        ist->ack = NULL;
    }
    // Every ACK starts timer I again.
    add_gettimeofday(&ist->ist_context->timer_i_expiry, ist->ist_context->timer_i_length);
    __osip_transaction_set_state(ist, IST_CONFIRMED);
}

void osip_ist_timeout_i_event(osip_transaction_t *ist, osip_event_t *)
{
    ist->ist_context->timer_i_length = -1;
    ist->ist_context->timer_i_expiry = OSIP_TIMER_OFF;
    terminate(ist);
}

void osip_ist_timeout_lifetime_event(osip_transaction_t *ist, osip_event_t *)
{
    if (__osip_lifetime_ends(&ist->ist_context->lifetime_expiry))
        terminate(ist);
}

osip_message_t *ist_create_resp_100(osip_transaction_t *ist, osip_message_t *request)
{
    if (ist == NULL || request == NULL)
        return NULL;
    osip_message_t *resp = NULL;
    if (osip_message_init(&resp) != 0)
        return NULL;
    bool ok = clone_into(request->from, &resp->from, osip_from_clone) &&
              clone_into(request->to, &resp->to, osip_from_clone) &&
              clone_into(request->call_id, &resp->call_id, osip_call_id_clone) &&
              clone_into(request->cseq, &resp->cseq, osip_cseq_clone);
    if (ok && ist->orig_request != NULL)
        ok = osip_list_clone_into(ist->orig_request->vias, resp->vias, osip_via_clone, osip_via_free) == 0;
    if (!ok) {
        osip_message_free(resp);
        return NULL;
    }
    return resp;
}

} // extern "C"
