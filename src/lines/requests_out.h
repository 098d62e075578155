// The ends of the calls' transactions and the answers to the calls'
// non-INVITE requests, as the user agent's stack handlers hand them on
// through the line table: an INVITE transaction that ended (a call placed
// without any answer ends, no call keeps the transaction), REFER outcomes
// for the transfer sessions and the line, and challenged REFER and BYE
// requests sent again with credentials.
#ifndef SRC_REQUESTS_OUT_H
#define SRC_REQUESTS_OUT_H

#include "line.h"
#include "phone.h"

#ifdef __cplusplus
extern "C" {
#endif

void call_invite_transaction_ended(phone *p, osip_transaction_t *tr);
void call_request_answered(phone *p, osip_transaction_t *tr, osip_message_t *answer);
// A REFER that ended without a final answer fails the transfer waiting on
// it, as a refusal does.
void call_refer_unanswered(phone *p, osip_transaction_t *tr);
// The CCP/1.0 registration message with the state for the line's peer; 0.
int line_register_state(line *l, const char *state);

#ifdef __cplusplus
}
#endif

#endif
