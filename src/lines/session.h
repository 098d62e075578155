// Call-transfer sessions: the record, the numbers of their states and
// events. A session runs on the line engine (state_proc_event) with its own
// table set, and belongs to the line that follows the transfer.
#ifndef SRC_SESSION_H
#define SRC_SESSION_H

#include <stdint.h>

#include "line_state.h"
#include "obj.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 and 4 are not used.
typedef enum ct_session_state {
    CTS_FINISHED = 1,
    CTS_WAITING_REFER_RESPONSE = 2,
    CTS_WAITING_NOTIFY = 3,
    CTS_REMOTE_RINGING = 5,
    CTS_CONNECTING = 6,
} ct_session_state;

typedef enum ct_session_event {
    CTE_REFER_SUCCESS = 0,
    CTE_REFER_FAILED = 1,
    CTE_REMOTE_RINGING = 2,
    CTE_REMOTE_BUSY = 3,
    CTE_REMOTE_ANSWER = 4,
    CTE_FIRST_CALL_END = 5,
    CTE_SECOND_CALL_END = 6,
    CTE_NOTIFY_SUCCESS = 7,
    CTE_NOTIFY_FAILED = 8,
} ct_session_event;

struct call;
struct line;

typedef struct ct_session {
    obj_header hdr;           // "ct_session", parent the line
    int role;                 // 1 the line received the REFER, 0 it sent it
    struct call *first_call;  // owned: the call of the REFER dialog
    struct call *second_call; // owned: the call to the target, or the consultation call; may be null
    uint32_t state;           // ct_session_state
} ct_session;

int ct_session_init(ct_session *s, void *line);
// Null without memory.
ct_session *ct_session_create(void *line);
// Destroys the calls still held and frees a created record; 0, -1 for null.
int ct_session_destroy(void *session);

// List predicates over a line's ct_sessions (0 = match): the transaction is
// the INVITE transaction of the first or second call; the answer (request)
// matches the dialog of either call as client (server); the call is either
// call; the session is the key.
int ct_session_cmp_trans(void *session, const void *transaction);
int ct_session_cmp_dialog_uac(void *session, const void *response);
int ct_session_cmp_dialog_uas(void *session, const void *request);
int ct_session_cmp_call(void *session, const void *call);
int ct_session_cmp_common(void *session, const void *key);

// 2000 ms after a session's work ended (argument: the session): BYE of
// each call it still holds, then the session leaves its line's list and is
// destroyed; 0.
int ct_session_release_timer(void *session);
// A transfer target is called (role 1): it has as long as an outgoing call
// may ring (gi_caller_drop_call_exp, else unanswer_exp) to answer, then
// ct_session_ring_timer cancels it and the transfer fails as a refusal.
void ct_session_arm_ring_limit(ct_session *s);
int ct_session_ring_timer(void *session);
// NOTIFY of the transfer's progress in the first call's dialog (event
// "refer", subscription terminated, the status line as message/sipfrag),
// sent in a new non-INVITE client transaction; 0 or -1.
int ct_session_notify(ct_session *s, const char *status_line);

// The handlers of the session table set (argument: the session; 0 takes
// the row).
int on_ct_connecting_remote_ringing(void *session);
int on_ct_connecting_remote_busy(void *session);
int on_ct_connecting_remote_answer(void *session);
int on_ct_connecting_first_call_end(void *session);
int on_ct_remote_ringing_remote_answer(void *session);
int on_ct_remote_ringing_first_call_end(void *session);
int on_ct_waiting_refer_response_success(void *session);
int on_ct_waiting_refer_response_failed(void *session);
int on_ct_waiting_refer_response_notify_success(void *session);
int on_ct_waiting_refer_response_notify_failed(void *session);
int on_ct_waiting_notify_success(void *session);
int on_ct_waiting_notify_failed(void *session);
int on_ct_waiting_notify_first_call_end(void *session);
int on_ct_waiting_notify_second_call_end(void *session);

// The transfer-session table set.
extern const state_proc_handle ct_session_state_handle;
// The set sessions run on: ct_session_state_handle, or a test's own.
extern const state_proc_handle *ct_session_handle;
// Raises a session event (ct_session_event) on the session; 0 when a row
// was taken, else -1.
int ct_session_change_state(ct_session *s, int event);

#ifdef __cplusplus
}
#endif

#endif
