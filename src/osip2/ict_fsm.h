// The INVITE client transaction: state table, handlers and the ACK it
// builds for a 3xx-6xx response.
#ifndef OSIP2_ICT_FSM_H
#define OSIP2_ICT_FSM_H

#include "osip_transaction.h"

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero: the ACK of a refused INVITE carries no Route headers. A setting
// of the start-up, 0 unless configured.
extern int gi_disable_route_field;

// The rows of the table, in the order they are searched; __ict_load_fsm
// builds the table from them.
extern const osip_fsm_transition_t ict_fsm_rows[];
extern const int ict_fsm_row_count;

void ict_snd_invite(osip_transaction_t *ict, osip_event_t *evt);
void osip_ict_timeout_a_event(osip_transaction_t *ict, osip_event_t *evt);
void osip_ict_timeout_b_event(osip_transaction_t *ict, osip_event_t *evt);
void osip_ict_timeout_d_event(osip_transaction_t *ict, osip_event_t *evt);
void ict_rcv_1xx(osip_transaction_t *ict, osip_event_t *evt);
void ict_rcv_2xx(osip_transaction_t *ict, osip_event_t *evt);
void ict_rcv_3456xx(osip_transaction_t *ict, osip_event_t *evt);
void ict_retransmit_ack(osip_transaction_t *ict, osip_event_t *evt);

// The ACK for a 3xx-6xx response to the transaction's INVITE: From, To (with
// the response's tag), Call-ID and CSeq of the response with method ACK; the
// INVITE's version, Request-URI, first Via and, unless
// gi_disable_route_field, its Routes. Null when it cannot be built.
osip_message_t *ict_create_ack(osip_transaction_t *ict, osip_message_t *response);

#ifdef __cplusplus
}
#endif

#endif
