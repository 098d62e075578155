// The INVITE server transaction: state table and handlers.
#ifndef OSIP2_IST_FSM_H
#define OSIP2_IST_FSM_H

#include "osip_transaction.h"

#ifdef __cplusplus
extern "C" {
#endif

// The rows of the table, in the order they are searched; __ist_load_fsm
// builds the table from them.
extern const osip_fsm_transition_t ist_fsm_rows[];
extern const int ist_fsm_row_count;

void ist_rcv_invite(osip_transaction_t *ist, osip_event_t *evt);
void ist_rcv_ack(osip_transaction_t *ist, osip_event_t *evt);
void ist_snd_1xx(osip_transaction_t *ist, osip_event_t *evt);
void ist_snd_2xx(osip_transaction_t *ist, osip_event_t *evt);
void ist_snd_3456xx(osip_transaction_t *ist, osip_event_t *evt);
void osip_ist_timeout_g_event(osip_transaction_t *ist, osip_event_t *evt);
void osip_ist_timeout_h_event(osip_transaction_t *ist, osip_event_t *evt);
void osip_ist_timeout_i_event(osip_transaction_t *ist, osip_event_t *evt);
// An INVITE to which nothing was sent for 64 x T1 (a TIMEOUT_H event while
// pre-proceeding or proceeding): terminated.
void osip_ist_timeout_lifetime_event(osip_transaction_t *ist, osip_event_t *evt);

// A response skeleton for the request: its From, To, Call-ID and CSeq and
// every Via of the transaction's INVITE; no status yet. Null on failure.
osip_message_t *ist_create_resp_100(osip_transaction_t *ist, osip_message_t *request);

#ifdef __cplusplus
}
#endif

#endif
