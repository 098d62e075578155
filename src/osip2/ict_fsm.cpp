// The INVITE client transaction's state table and handlers.
#include "ict_fsm.h"

#include <limits.h>
#include <string.h>

// Zero makes ict_create_ack copy the INVITE's routes into the ACK; any other value leaves them
// out.
int gi_disable_route_field = 0;

namespace {

// Takes the event's message into the transaction's last response.
void keep_last_response(osip_transaction_t *tr, osip_event_t *evt)
{
    osip_message_free(tr->last_response);
    tr->last_response = evt->sip;
    // The transaction owns the message from here, so the event must not keep a second pointer to
    // it.
    evt->sip = NULL;
}

// The kill callback runs after the state change, so the transaction is already marked terminated
// when it is called.
void terminate(osip_transaction_t *tr)
{
    __osip_transaction_set_state(tr, ICT_TERMINATED);
    __osip_kill_transaction_callback(ICT, tr);
}

// Sends to the transaction's destination; false after the transport-error
// path has ended the transaction.
bool send_or_fail(osip_transaction_t *tr, osip_message_t *msg)
{
    int rc = __osip_transaction_snd_request(tr, msg);
    if (rc == 0)
        return true;
    __osip_transaction_transport_error(tr, rc);
    return false;
}

// Picks the callback by status class: 486 gives the 4XX one. Whatever lies outside 300 to 599
// falls through to 6XX.
int final_received_callback(int status)
{
    if (status >= 300 && status <= 399)
        return OSIP_ICT_STATUS_3XX_RECEIVED;
    if (status >= 400 && status <= 499)
        return OSIP_ICT_STATUS_4XX_RECEIVED;
    if (status >= 500 && status <= 599)
        return OSIP_ICT_STATUS_5XX_RECEIVED;
    return OSIP_ICT_STATUS_6XX_RECEIVED;
}

// The ACK's destination when the INVITE named none: its first Route, else
// its Request-URI.
void destination_from_ack(osip_ict_t *ict, const osip_message_t *ack)
{
    osip_route_t *route = NULL;
    const osip_uri_t *uri = NULL;
    if (osip_message_get_route(ack, 0, &route) == 0 && route != NULL)
        uri = route->url;
    else
        uri = ack->req_uri;
    // Without a host the context keeps its null destination, and the caller still goes on to send.
    if (uri == NULL || uri->host == NULL)
        return;
    char *host = osip_strdup(uri->host);
    if (host == NULL)
        return;
    int port = uri->port != NULL ? osip_atoi(uri->port) : 5060;
    // The context takes over host, so it is not freed here.
    osip_ict_set_destination(ict, host, port);
}

} // namespace

extern "C" {

// Timers A and B have rows only in ICT_CALLING, so the first 1xx ends both the INVITE
// retransmissions and the overall timeout. In ICT_COMPLETED only repeated final responses and
// timer D are handled.
const osip_fsm_transition_t ict_fsm_rows[] = {
    {ICT_PRE_CALLING, SND_REQINVITE, ict_snd_invite},
    {ICT_CALLING, TIMEOUT_A, osip_ict_timeout_a_event},
    {ICT_CALLING, TIMEOUT_B, osip_ict_timeout_b_event},
    {ICT_CALLING, RCV_STATUS_1XX, ict_rcv_1xx},
    {ICT_CALLING, RCV_STATUS_2XX, ict_rcv_2xx},
    {ICT_CALLING, RCV_STATUS_3456XX, ict_rcv_3456xx},
    {ICT_PROCEEDING, RCV_STATUS_1XX, ict_rcv_1xx},
    {ICT_PROCEEDING, RCV_STATUS_2XX, ict_rcv_2xx},
    {ICT_PROCEEDING, RCV_STATUS_3456XX, ict_rcv_3456xx},
    {ICT_COMPLETED, RCV_STATUS_3456XX, ict_retransmit_ack},
    {ICT_COMPLETED, TIMEOUT_D, osip_ict_timeout_d_event},
};

const int ict_fsm_row_count = static_cast<int>(sizeof(ict_fsm_rows) / sizeof(ict_fsm_rows[0]));

// The request moves from the event to the transaction before sending, because timer A resends it
// from orig_request. ICT_CALLING is entered only after a successful send; on failure send_or_fail
// has already run the error path.
void ict_snd_invite(osip_transaction_t *ict, osip_event_t *evt)
{
    osip_message_free(ict->orig_request);
    ict->orig_request = evt->sip;
    evt->sip = NULL;
    if (!send_or_fail(ict, ict->orig_request))
        return;
    __osip_message_callback(OSIP_ICT_INVITE_SENT, ict, ict->orig_request);
    __osip_transaction_set_state(ict, ICT_CALLING);
}

// The guard admits lengths up to 1073741823 with a 32-bit int, which double to 2147483646 and
// still fit; a larger length is reused unchanged. The timer is rearmed before the resend.
void osip_ict_timeout_a_event(osip_transaction_t *ict, osip_event_t *)
{
    osip_ict_t *ctx = ict->ict_context;
    // Doubles without bound; timer B ends the transaction long before the
    // length could leave the int range, but never let it wrap.
    if (ctx->timer_a_length <= INT_MAX / 2)
        ctx->timer_a_length *= 2;
    add_gettimeofday(&ctx->timer_a_expiry, ctx->timer_a_length);
    if (!send_or_fail(ict, ict->orig_request))
        return;
    __osip_message_callback(OSIP_ICT_INVITE_SENT_AGAIN, ict, ict->orig_request);
}

void osip_ict_timeout_b_event(osip_transaction_t *ict, osip_event_t *)
{
    // Timer B is disarmed before the transaction ends, so it cannot come due a second time.
    ict->ict_context->timer_b_length = -1;
    ict->ict_context->timer_b_expiry = OSIP_TIMER_OFF;
    terminate(ict);
}

void osip_ict_timeout_d_event(osip_transaction_t *ict, osip_event_t *)
{
    ict->ict_context->timer_d_length = -1;
    ict->ict_context->timer_d_expiry = OSIP_TIMER_OFF;
    terminate(ict);
}

// Each provisional response replaces the one before it, and a further 1xx in ICT_PROCEEDING simply
// sets the same state again.
void ict_rcv_1xx(osip_transaction_t *ict, osip_event_t *evt)
{
    keep_last_response(ict, evt);
    __osip_message_callback(OSIP_ICT_STATUS_1XX_RECEIVED, ict, ict->last_response);
    __osip_transaction_set_state(ict, ICT_PROCEEDING);
}

// A 2xx ends the transaction without an ACK, since in SIP the layer above the transaction
// acknowledges a 2xx itself.
void ict_rcv_2xx(osip_transaction_t *ict, osip_event_t *evt)
{
    keep_last_response(ict, evt);
    __osip_message_callback(OSIP_ICT_STATUS_2XX_RECEIVED, ict, ict->last_response);
    terminate(ict);
}

// The response is stored first because the ACK is built from it. The ACK is sent before the
// callbacks run, and ICT_COMPLETED is entered last, with timer D already armed.
void ict_rcv_3456xx(osip_transaction_t *ict, osip_event_t *evt)
{
    keep_last_response(ict, evt);
    osip_message_t *ack = ict_create_ack(ict, ict->last_response);
    // With no ACK to send, the transaction ends here and the final-response callbacks are skipped.
    if (ack == NULL) {
        terminate(ict);
        return;
    }
    osip_message_free(ict->ack);
    // Kept so that ict_retransmit_ack can resend the same message.
    ict->ack = ack;
    osip_ict_t *ctx = ict->ict_context;
    if (ctx->destination == NULL)
        destination_from_ack(ctx, ack);
    if (!send_or_fail(ict, ack))
        return;
    __osip_message_callback(final_received_callback(ict->last_response->status_code), ict, ict->last_response);
    __osip_message_callback(OSIP_ICT_ACK_SENT, ict, ict->last_response);
    // The length is 32000 ms on an unreliable transport, and 0 on a reliable one, where the expiry
    // is due immediately.
    add_gettimeofday(&ctx->timer_d_expiry, ctx->timer_d_length);
    __osip_transaction_set_state(ict, ICT_COMPLETED);
}

// The repeated response goes only to the callback and is freed right after it, so last_response
// still holds the first one.
void ict_retransmit_ack(osip_transaction_t *ict, osip_event_t *evt)
{
    __osip_message_callback(OSIP_ICT_STATUS_3456XX_RECEIVED_AGAIN, ict, evt->sip);
    osip_message_free(evt->sip);
    evt->sip = NULL;
    if (ict->ack == NULL)
        return;
    if (!send_or_fail(ict, ict->ack))
        return;
    __osip_message_callback(OSIP_ICT_ACK_SENT_AGAIN, ict, ict->ack);
}

// Builds the ACK for a non-2xx final response, returning null on failure; the caller owns the
// result. From, To, Call-ID and CSeq come from the response, so To carries the tag the far end
// added, while Request-URI, top Via and routes come from the INVITE.
osip_message_t *ict_create_ack(osip_transaction_t *ict, osip_message_t *response)
{
    if (ict == NULL || response == NULL || ict->orig_request == NULL)
        return NULL;
    const osip_message_t *invite = ict->orig_request;
    osip_via_t *via = NULL;
    if (osip_message_get_via(invite, 0, &via) != 0 || via == NULL)
        return NULL;
    if (response->from == NULL || response->to == NULL || response->call_id == NULL || response->cseq == NULL)
        return NULL;

    osip_message_t *ack = NULL;
    if (osip_message_init(&ack) != 0)
        return NULL;
    // The cloned CSeq keeps its number but still names the INVITE, so its method is replaced
    // below: "7 INVITE" becomes "7 ACK".
    bool ok = osip_from_clone(response->from, &ack->from) == 0 && osip_to_clone(response->to, &ack->to) == 0 &&
              osip_call_id_clone(response->call_id, &ack->call_id) == 0 &&
              osip_cseq_clone(response->cseq, &ack->cseq) == 0;
    if (ok) {
        char *method = osip_strdup("ACK");
        ok = method != NULL;
        if (ok) {
            osip_free(ack->cseq->method);
            ack->cseq->method = method;
        }
    }
    if (ok) {
        ack->sip_method = osip_strdup("ACK");
        ok = ack->sip_method != NULL;
    }
    if (ok && invite->sip_version != NULL) {
        ack->sip_version = osip_strdup(invite->sip_version);
        ok = ack->sip_version != NULL;
    }
    ack->status_code = 0;
    if (ok && invite->req_uri != NULL)
        ok = osip_uri_clone(invite->req_uri, &ack->req_uri) == 0;
    if (ok) {
        osip_via_t *copy = NULL;
        ok = osip_via_clone(via, &copy) == 0;
        // Until the list accepts the copy, freeing the ACK would not release it, so a failed add
        // frees it separately.
        if (ok && osip_list_add(ack->vias, copy, -1) < 0) {
            osip_via_free(copy);
            ok = false;
        }
    }
    if (ok && gi_disable_route_field == 0)
        ok = osip_list_clone_into(invite->routes, ack->routes, osip_from_clone, osip_route_free) == 0;
    if (!ok) {
        // The parts cloned so far hang off the ACK, so this one call releases them too.
        osip_message_free(ack);
        return NULL;
    }
    return ack;
}

} // extern "C"
