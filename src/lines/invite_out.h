// The answers to the INVITEs the agent sent (a line's call, a re-INVITE, the
// INVITE of a transfer session to its target): the call's dialog and remote
// SDP, line and transfer-session events, challenges, redirects and a
// refused re-INVITE. Stack callbacks of the INVITE client transactions.
#ifndef SRC_INVITE_OUT_H
#define SRC_INVITE_OUT_H

#include "osip2.h"

#ifdef __cplusplus
extern "C" {
#endif

// A 302 is followed this many times per call; the next one ends the call.
#define CALL_MAX_REDIRECTS 5

void ict_status_1xx_received(int index, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_2xx_received(int index, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_3xx_received(int index, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_4xx_received(int index, osip_transaction_t *tr, osip_message_t *answer);
void ict_status_err_received(int index, osip_transaction_t *tr, osip_message_t *answer);

// The INVITE of call failed (its transaction tr): a transfer target's call
// ends in its session (CTE_REMOTE_BUSY), a line's call on its line.
void call_invite_failed(struct phone *p, osip_transaction_t *tr, struct call *c);
// A 2xx that the INVITE's transaction tr does not take because it ended
// with a refusal: acknowledged, and for an initial INVITE ended with BYE.
// With tr null, another fork's answer to the INVITE of a call that was
// answered already: acknowledged and its dialog ended with BYE, the call
// left up. 1 consumed, else 0.
int call_late_answer(struct phone *p, osip_transaction_t *tr, osip_message_t *answer);

#ifdef __cplusplus
}
#endif

#endif
