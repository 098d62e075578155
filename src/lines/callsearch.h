// The searches that lead from a transaction, an answer or a call back to
// the call, line or transfer session it concerns. Each walks the phone's
// groups and their lines in list order; the first match wins; null when
// none.
#ifndef SRC_CALLSEARCH_H
#define SRC_CALLSEARCH_H

#include "call.h"
#include "line.h"
#include "phone.h"
#include "session.h"

#ifdef __cplusplus
extern "C" {
#endif

// The line whose current call has this INVITE transaction (the phone's
// phone_search_line_by_transaction reaches it through the line table).
line *lines_search_line_by_transaction(phone *p, osip_transaction_t *tr);
// A line's current call, else its pending calls.
call *phone_search_call_by_inv_trans(phone *p, osip_transaction_t *tr);
call *phone_search_call_by_reinv_trans(phone *p, osip_transaction_t *tr);
call *phone_search_call_by_dialog_uac(phone *p, osip_message_t *response);
// A line's transfer sessions.
ct_session *phone_search_ct_session_by_transaction(phone *p, osip_transaction_t *tr);
ct_session *phone_search_ct_session_by_dialog_uac(phone *p, osip_message_t *response);
ct_session *phone_search_ct_session_by_dialog_uas(phone *p, osip_message_t *request);
ct_session *phone_search_ct_session_by_call(phone *p, call *c);
// A call of any place on a line (current, pending, transfer session) that
// placed a call whose INVITE was answered already, in a dialog of the
// answer's Call-ID and From tag with another To tag: the answer is
// another fork's.
call *phone_search_call_by_fork(phone *p, osip_message_t *answer);

#ifdef __cplusplus
}
#endif

#endif
