// The table-driven state-machine engine of the lines and transfer sessions,
// the line states and events, and the line table sets.
//
// A machine is constant data: a handle points to a table of states, each
// state to its rows (event, handler, next state). The engine runs the row of
// the current state and the event, and moves to the row's next state only
// when the handler returns 0. A handler runs while the state variable still
// holds the old state and must not raise another event on the same machine:
// it arms a 0 ms timer whose callback raises it on a later pass.
#ifndef SRC_LINE_STATE_H
#define SRC_LINE_STATE_H

#include <stdint.h>

#include "group.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*state_proc_fn)(void *context);

typedef struct state_proc_op {
    uint32_t event;
    state_proc_fn handler; // null ends the array
    uint32_t next_state;
} state_proc_op;

typedef struct state_proc_entry {
    uint32_t state;
    const state_proc_op *ops; // null ends the table
} state_proc_entry;

typedef struct state_proc_handle {
    const state_proc_entry *entry;
    state_proc_fn notify; // run after every taken row; may be null
} state_proc_handle;

// 0 when a row was taken (state written, notify run); -1 when no row matched,
// the handler refused, or an argument is null.
int state_proc_event(const state_proc_handle *handle, uint32_t event, uint32_t *state, void *context);

typedef enum line_state {
    LS_IDLE = 0,
    LS_IDLE_IN_HELD = 1,
    LS_IDLE_ERROR = 2,
    LS_DIAL = 3,
    LS_DIAL_ERROR = 4,
    LS_DIALING = 5,
    LS_REMOTE_BUSY = 6,
    LS_REMOTE_RINGING = 7,
    LS_REMOTE_IN_PROG = 8,
    LS_CONNECTED = 9,
    LS_CALL_END = 10,
    LS_RINGING = 11,
    LS_HOLDING = 12,
    LS_HELD = 13,
    LS_CT_DIAL = 14,
    LS_CT_WAITING = 15,
    LS_CONF_WAITING = 16,
    LS_LOCAL_RINGING = 17,
    LS_LOCAL_CONF = 18,
    LS_LOGOUT = 19,
    LS_REFER = 20,
    LS_RETRIEVING = 21,
    LS_START_IN_PROGRESS = 22,
    LS_REGISTRY_FAILED = 23,
    LS_HELD_ON_DIALING = 24,
    LS_HELD_ON_REMOTE_RINGING = 25,
    LS_HW_FAIL = 26,
} line_state;

// LUE_ from the user side (UI words), LNE_ from the network side and the
// line's timers. 9, 29, 30, 34 and 35 are not used.
typedef enum line_event {
    LUE_HOOK_ON = 0,
    LUE_HOOK_OFF = 1,
    LUE_HOOK_FLASH = 2,
    LUE_HOLD = 3,
    LUE_TRANSFER = 4,
    LUE_TRANSFER_EX = 5,
    LUE_BLIND_TRANSFER = 6,
    LUE_INPUT = 7,
    LUE_CONF = 8,
    LUE_LOGIN = 10,
    LUE_LOGOUT = 11,
    LUE_T38 = 12,
    LUE_DISPATCHING_KEEP_HOLD = 13,
    LUE_DISPATCHING_KEEP_REJECT = 14,
    LUE_DISPATCHING_KEEP_WAIT = 15,
    LUE_DISPATCHING_DROP_ANSWER = 16,
    LUE_DISPATCHING_HOLD_ANSWER = 17,
    LUE_RETRIEVE = 18,
    LUE_DND = 19,
    LUE_HW_FAIL = 20,
    LUE_HW_OK = 21,
    // LNE_TIMEOUT (22), LNE_CONNECT (24), LNE_DISCONNECT (25), LNE_AUTH (46),
    // LNE_REAUTH (47), LNE_ERRID (48) and LNE_REGISTRY_FAIL (51) come with
    // the group interface (group.h), which raises them.
    LNE_REFRESH = 23,
    LNE_CALL_IN = 26,
    LNE_CALL_END = 27,
    LNE_REMOTE_BUSY = 28,
    LNE_REMOTE_RINGING = 31,
    LNE_REMOTE_IN_PROG = 32,
    LNE_REMOTE_ANSWER = 33,
    LNE_HELD = 36,
    LNE_HELD_TIMEOUT = 37,
    LNE_RETRIEVE = 38,
    LNE_RETRIEVE_FAIL = 39,
    LNE_REINVITE_FAIL = 40,
    LNE_CT_WT_TIMEOUT = 41,
    LNE_LOCAL_RING = 42,
    LNE_LOCAL_TIMEOUT = 43,
    LNE_SUCCESS = 44,
    LNE_FAIL = 45,
    LNE_INVITE_FAIL = 49,
    LNE_CALLER_DROP = 50,
    LNE_NOANSWER_FW = 52,
} line_event;

#define LINE_STATE_COUNT 27
#define LINE_EVENT_COUNT 53

// The six line table sets; every handle's notify is line_send_state.
extern const state_proc_entry default_line_state_entry[];
extern const state_proc_entry mode1_line_state_entry[];
extern const state_proc_entry mode2_line_state_entry[];
extern const state_proc_entry mode3_line_state_entry[];
extern const state_proc_entry mode4_line_state_entry[];
extern const state_proc_entry mode5_line_state_entry[];
extern const state_proc_handle default_line_state_handle;
extern const state_proc_handle mode1_line_state_handle;
extern const state_proc_handle mode2_line_state_handle;
extern const state_proc_handle mode3_line_state_handle;
extern const state_proc_handle mode4_line_state_handle;
extern const state_proc_handle mode5_line_state_handle;

// The set all lines use: the default set, or the mode set chosen once at
// start-up by line_state_select.
extern const state_proc_handle *line_state_handle;

// --mode 1 to 5 picks the matching set, any other value the default set.
// Returns the handle chosen.
const state_proc_handle *line_state_select(int mode);

// {state, CCP name}, ended by state -1.
typedef struct line_state_cmd {
    int state;
    const char *name;
} line_state_cmd;
extern const line_state_cmd line_state_cmd_array[];

// The CCP name of a state, or "UNKNOWN".
const char *line_state_name(uint32_t state);

// Notify of every line handle: with --newui queues the STATE message of the
// line's state with its CCP body, then clears the body; 0.
int line_send_state(void *line);

#ifdef __cplusplus
}
#endif

#endif
