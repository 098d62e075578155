// Call-transfer sessions: the numbers of their states and events. A session
// runs on the line engine (state_proc_event) with its own table set.
#ifndef SRC_SESSION_H
#define SRC_SESSION_H

#include "line_state.h"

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

// The transfer-session table set (defined with the session handlers). A
// session event is raised as
//   state_proc_event(&ct_session_state_handle, event, &session->state, session)
extern const state_proc_handle ct_session_state_handle;

#ifdef __cplusplus
}
#endif

#endif
