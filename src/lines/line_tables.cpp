// The line state tables: one row array per state and table set, shared
// where a set keeps the default rows, and the six handles.
#include "line_state.h"

#include "line_handlers.h"

namespace {
// Holds the line state machine as constant data with no logic of its own. A handle points to a
// list of state entries and carries line_send_state, an entry pairs a state with a row array, and
// a row pairs an event with a handler and a next state. Table sets point to the same row array
// where they behave alike, so an edit to one array reaches each set that lists it. LUE_HOOK_ON
// takes LS_IDLE to LS_DIAL and LUE_HOOK_OFF takes LS_DIAL back to LS_IDLE, the reverse of everyday
// telephone wording.
#define ROW(event, handler, next)                                                                                      \
    {                                                                                                                  \
        event, handler, next                                                                                           \
    }
// Closes a row array. The entries hold bare pointers, so the array size is lost and this zero row
// is the one mark of where the rows stop. Keep it last: a row placed after it lies beyond the
// mark, and an array without it gives a scan nothing to stop at.
#define END                                                                                                            \
    {                                                                                                                  \
        0, nullptr, 0                                                                                                  \
    }

// Shared by every set but mode2. The two retrieve events differ: LUE_RETRIEVE goes straight to
// LS_CONNECTED, while LNE_RETRIEVE goes to LS_RETRIEVING, where LUE_HOOK_ON is still needed to
// connect. LNE_CONNECT and LNE_REFRESH run their handlers but leave the line idle.
const state_proc_op idle_state_op_array[] = {
    ROW(LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL),
    ROW(LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR),
    ROW(LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING),
    ROW(LNE_REFRESH, on_idle_lne_refresh, LS_IDLE),
    ROW(LNE_LOCAL_RING, on_idle_lne_local_ring, LS_LOCAL_RINGING),
    ROW(LNE_CONNECT, on_idle_lne_connect, LS_IDLE),
    ROW(LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT),
    ROW(LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING),
    ROW(LUE_RETRIEVE, on_idle_lue_retrieve, LS_CONNECTED),
    ROW(LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAILED),
    ROW(LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL),
    END,
};

// Shared by all six sets. LNE_CONNECT is the way back to LS_IDLE; the LNE_AUTH, LNE_REAUTH and
// LNE_ERRID rows do work and leave the line here. Those three handlers also serve other states
// with a different next state, so they must not assume the line ends in LS_IDLE_ERROR. An incoming
// call still rings, through the same handler as in LS_IDLE.
const state_proc_op idle_error_state_op_array[] = {
    ROW(LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_DIAL_ERROR),
    ROW(LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE),
    ROW(LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING),
    ROW(LNE_AUTH, on_idle_error_lne_auth, LS_IDLE_ERROR),
    ROW(LNE_REAUTH, on_idle_error_lne_reauth, LS_IDLE_ERROR),
    ROW(LNE_ERRID, on_idle_error_lne_errid, LS_IDLE_ERROR),
    ROW(LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAILED),
    ROW(LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL),
    END,
};

// The plain outgoing path starts here: LS_DIAL with LUE_INPUT gives LS_DIALING, then
// LNE_REMOTE_ANSWER gives LS_CONNECTED. LUE_RETRIEVE is treated exactly as LUE_HOOK_FLASH, with
// one handler for both. An incoming call can still move the line to LS_RINGING; the mode2 and
// mode5 versions of this state have no such row.
const state_proc_op dial_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE),
    ROW(LUE_INPUT, on_dial_lue_input, LS_DIALING),
    ROW(LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR),
    ROW(LUE_HOLD, on_dial_lue_hold, LS_CONNECTED),
    ROW(LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED),
    ROW(LUE_RETRIEVE, on_dial_lue_hook_flash, LS_CONNECTED),
    ROW(LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL),
    ROW(LNE_REFRESH, on_dial_lne_refresh, LS_DIAL),
    ROW(LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED),
    ROW(LNE_CALL_IN, on_dial_lne_call_in, LS_RINGING),
    END,
};

// The counterpart of LS_DIAL for a line that came from LS_IDLE_ERROR, so LUE_HOOK_OFF returns
// there and not to LS_IDLE. LNE_CONNECT turns it into an ordinary LS_DIAL without the user doing
// anything. Input is still accepted and uses the LS_DIAL handler. mode2 and mode5 share these
// rows, so their own LS_DIAL input handlers do not apply in this state.
const state_proc_op dial_error_state_op_array[] = {
    ROW(LUE_INPUT, on_dial_lue_input, LS_DIALING),
    ROW(LUE_HOOK_OFF, on_dial_error_lue_hook_off, LS_IDLE_ERROR),
    ROW(LNE_CONNECT, on_dial_error_lne_connect, LS_DIAL),
    END,
};

// LNE_HELD goes to LS_HELD_ON_DIALING and not to LS_HELD because the call has not been answered
// yet: from there LNE_RETRIEVE runs this state's answer handler. LUE_HOOK_FLASH keeps the line
// dialing, whereas LUE_TRANSFER ends in LS_CONNECTED even though no answer has come.
const state_proc_op dialing_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_dialing_lue_hook_off, LS_IDLE),
    ROW(LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END),
    ROW(LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    ROW(LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING),
    ROW(LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    ROW(LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED),
    ROW(LNE_HELD, on_dialing_lne_held, LS_HELD_ON_DIALING),
    ROW(LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING),
    ROW(LUE_TRANSFER, on_dialing_lue_transfer, LS_CONNECTED),
    END,
};

// Shared by all six sets. The line stays here until the user acts, the local timeout returns it to
// LS_IDLE, or a disconnect makes it LS_DIAL_ERROR. LUE_RETRIEVE borrows the LS_CALL_END handler,
// so that handler must also work for a call that was never answered.
const state_proc_op remote_busy_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_remote_busy_lue_hook_off, LS_IDLE),
    ROW(LNE_DISCONNECT, on_remote_busy_lne_disconnect, LS_DIAL_ERROR),
    ROW(LNE_LOCAL_TIMEOUT, on_remote_busy_lne_local_timeout, LS_IDLE),
    ROW(LUE_HOOK_FLASH, on_remote_busy_lue_hook_flash, LS_REMOTE_BUSY),
    ROW(LUE_TRANSFER, on_remote_busy_lue_transfer, LS_CONNECTED),
    ROW(LUE_RETRIEVE, on_call_end_lue_retrieve, LS_CONNECTED),
    END,
};

// LNE_CALLER_DROP is handled as a timeout, with the same handler and the same LS_CALL_END. The
// state can move on to LS_REMOTE_IN_PROG, but no row leads back to LS_DIALING. LNE_HELD gets its
// own held state, as it does while dialing.
const state_proc_op remote_ringing_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_remote_ringing_lue_hook_off, LS_IDLE),
    ROW(LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED),
    ROW(LNE_TIMEOUT, on_remote_ringing_lne_timeout, LS_CALL_END),
    ROW(LNE_CALLER_DROP, on_remote_ringing_lne_timeout, LS_CALL_END),
    ROW(LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY),
    ROW(LUE_HOOK_FLASH, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING),
    ROW(LUE_TRANSFER, on_remote_ringing_lue_transfer, LS_CONNECTED),
    ROW(LNE_REMOTE_IN_PROG, on_remote_ringing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    ROW(LNE_HELD, on_remote_ringing_lue_held, LS_HELD_ON_REMOTE_RINGING),
    END,
};

// LUE_INPUT uses the connected handler and keeps the state, so digits entered now are treated as
// input to a call under way and not as more of the number. There is no LNE_REMOTE_RINGING row, so
// the tables never step back from here to LS_REMOTE_RINGING.
const state_proc_op remote_in_prog_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_remote_in_prog_lue_hook_off, LS_IDLE),
    ROW(LNE_REMOTE_ANSWER, on_remote_in_prog_lne_remote_answer, LS_CONNECTED),
    ROW(LNE_TIMEOUT, on_remote_in_prog_lne_timeout, LS_CALL_END),
    ROW(LNE_CALLER_DROP, on_remote_in_prog_lne_timeout, LS_CALL_END),
    ROW(LNE_REMOTE_BUSY, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY),
    ROW(LUE_HOOK_FLASH, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG),
    ROW(LUE_INPUT, on_connected_lue_input, LS_REMOTE_IN_PROG),
    ROW(LUE_TRANSFER, on_remote_in_prog_lue_transfer, LS_CONNECTED),
    END,
};

// Used by the default and mode1 sets only. The other four have their own connected rows, so a new
// event added here does not reach them. LNE_LOCAL_TIMEOUT does not end the call, as it does in
// LS_CALL_END; it runs the tone handler and stays connected. Failed retrieves and failed reinvites
// share one handler and end in LS_CALL_END. The dispatching events appear in no other array and
// all keep LS_CONNECTED.
const state_proc_op connected_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE),
    ROW(LUE_INPUT, on_connected_lue_input, LS_CONNECTED),
    ROW(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    ROW(LNE_RETRIEVE_FAIL, on_connected_retrieve_fail, LS_CALL_END),
    ROW(LUE_HOLD, on_connected_lue_hold, LS_HOLDING),
    ROW(LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL),
    ROW(LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL),
    ROW(LUE_TRANSFER, on_connected_lue_transfer, LS_CT_DIAL),
    ROW(LNE_HELD, on_connected_lne_held, LS_HELD),
    ROW(LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED),
    ROW(LUE_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF),
    ROW(LNE_LOCAL_TIMEOUT, on_connected_lne_gen_indication_tone, LS_CONNECTED),
    ROW(LUE_T38, on_connected_lue_t38, LS_CONNECTED),
    ROW(LNE_REINVITE_FAIL, on_connected_retrieve_fail, LS_CALL_END),
    ROW(LUE_DISPATCHING_KEEP_HOLD, on_connected_dispatching_keep_hold, LS_CONNECTED),
    ROW(LUE_DISPATCHING_KEEP_REJECT, on_connected_dispatching_keep_reject, LS_CONNECTED),
    ROW(LUE_DISPATCHING_KEEP_WAIT, on_connected_dispatching_keep_wait, LS_CONNECTED),
    ROW(LUE_DISPATCHING_DROP_ANSWER, on_connected_dispatching_drop_answer, LS_CONNECTED),
    ROW(LUE_DISPATCHING_HOLD_ANSWER, on_connected_dispatching_hold_answer, LS_CONNECTED),
    END,
};

// A resting place after the far end is gone: LUE_HOOK_OFF or the local timeout leads to LS_IDLE,
// while a flash or either retrieve event leads to LS_CONNECTED. on_call_end_lue_retrieve is also
// used from LS_REMOTE_BUSY, so a change to it affects both states.
const state_proc_op call_end_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_call_end_lue_hook_off, LS_IDLE),
    ROW(LNE_DISCONNECT, on_call_end_lne_disconnect, LS_DIAL_ERROR),
    ROW(LNE_LOCAL_TIMEOUT, on_call_end_lne_local_timeout, LS_IDLE),
    ROW(LUE_HOOK_FLASH, on_call_end_lue_hook_flash, LS_CONNECTED),
    ROW(LUE_RETRIEVE, on_call_end_lue_retrieve, LS_CONNECTED),
    ROW(LNE_RETRIEVE, on_call_end_lne_retrieve, LS_CONNECTED),
    END,
};

// LUE_HOOK_ON is the one row that connects; the other five all lead to LS_IDLE and differ only in
// the handler that runs. Keep the handlers apart even though the next state is the same, since the
// local timeout and the no-answer forward are distinct outcomes. There is no LNE_CALL_IN row while
// the line rings.
const state_proc_op ringing_state_op_array[] = {
    ROW(LUE_HOOK_ON, on_ringing_lue_hook_on, LS_CONNECTED),
    ROW(LNE_CALL_END, on_ringing_lne_call_end, LS_IDLE),
    ROW(LUE_HOOK_OFF, on_ringing_lue_hook_off, LS_IDLE),
    ROW(LUE_DND, on_ringing_lue_dnd, LS_IDLE),
    ROW(LNE_LOCAL_TIMEOUT, on_ringing_noresponse_timeout, LS_IDLE),
    ROW(LNE_NOANSWER_FW, on_ringing_noanswer_forward, LS_IDLE),
    END,
};

// Entered from LS_IDLE on LNE_RETRIEVE. It follows the shape of LS_RINGING, with LUE_HOOK_ON
// connecting and the rest going idle, but has no rows for LUE_DND or LNE_NOANSWER_FW.
const state_proc_op retrieving_state_op_array[] = {
    ROW(LUE_HOOK_ON, on_retrieving_lue_hook_on, LS_CONNECTED),
    ROW(LNE_CALL_END, on_retrieving_lne_call_end, LS_IDLE),
    ROW(LUE_HOOK_OFF, on_retrieving_lue_hook_off, LS_IDLE),
    ROW(LNE_LOCAL_TIMEOUT, on_retrieving_noresponse_timeout, LS_IDLE),
    END,
};

// LUE_HOLD works as a toggle: LS_CONNECTED to LS_HOLDING, then the same event back to
// LS_CONNECTED. LNE_REFRESH ends in LS_CALL_END here, whereas in LS_IDLE, LS_DIAL and LS_CONNECTED
// it keeps the state, so its handler cannot be swapped for one of theirs. LUE_INPUT goes straight
// to LS_DIALING without passing through LS_DIAL, which a flash would enter.
const state_proc_op holding_state_op_array[] = {
    ROW(LUE_HOLD, on_holding_lue_hold, LS_CONNECTED),
    ROW(LNE_HELD, on_holding_lne_held, LS_HELD),
    ROW(LUE_HOOK_OFF, on_holding_lue_hook_off, LS_IDLE),
    ROW(LUE_HOOK_FLASH, on_holding_lue_hook_flash, LS_DIAL),
    ROW(LNE_CALL_END, on_holding_lne_call_end, LS_CALL_END),
    ROW(LNE_REFRESH, on_holding_lne_refresh, LS_CALL_END),
    ROW(LNE_RETRIEVE, on_holding_lne_retrieve, LS_CONNECTED),
    ROW(LUE_INPUT, on_holding_lue_input, LS_DIALING),
    END,
};

// The line cannot leave this state through LUE_HOLD, as no row exists for it; LNE_RETRIEVE is what
// makes it LS_CONNECTED again. LUE_HOOK_FLASH is accepted but changes no state.
const state_proc_op held_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE),
    ROW(LNE_RETRIEVE, on_held_lne_retrieve, LS_CONNECTED),
    ROW(LNE_CALL_END, on_held_lne_call_end, LS_CALL_END),
    ROW(LUE_HOOK_FLASH, on_held_lue_hook_flash, LS_HELD),
    END,
};

// A call held before it was answered. Hook-off and call end reuse the LS_HELD handlers, but
// LNE_RETRIEVE runs the dialing state's answer handler, since for this call the retrieve is also
// the first move to LS_CONNECTED.
const state_proc_op held_on_dialing_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE),
    ROW(LNE_RETRIEVE, on_dialing_lne_remote_answer, LS_CONNECTED),
    ROW(LNE_CALL_END, on_held_lne_call_end, LS_CALL_END),
    END,
};

// Has the same three rows as LS_HELD_ON_DIALING, including the dialing answer handler on
// LNE_RETRIEVE. A change to on_dialing_lne_remote_answer therefore has to suit both held states as
// well as LS_DIALING itself.
const state_proc_op held_on_remote_ringing_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE),
    ROW(LNE_RETRIEVE, on_dialing_lne_remote_answer, LS_CONNECTED),
    ROW(LNE_CALL_END, on_held_lne_call_end, LS_CALL_END),
    END,
};

// Entered with LUE_TRANSFER from LS_DIAL or LS_CONNECTED; a second LUE_TRANSFER goes to
// LS_CONNECTED. The full path is LS_CONNECTED, LUE_TRANSFER to LS_CT_DIAL, LUE_INPUT to
// LS_CT_WAITING, then LNE_CT_WT_TIMEOUT to LS_DIALING.
const state_proc_op ct_dial_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE),
    ROW(LUE_INPUT, on_ct_dial_lue_input, LS_CT_WAITING),
    ROW(LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED),
    END,
};

// The timeout is the normal way forward and not a failure: it takes the line to LS_DIALING. There
// is no LUE_INPUT row, so further input has no handler until then.
const state_proc_op ct_waiting_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_ct_waiting_lue_hook_off, LS_IDLE),
    ROW(LNE_CT_WT_TIMEOUT, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING),
    END,
};

// Entered from LS_IDLE on LNE_LOCAL_RING. It has just two exits, LUE_HOOK_ON to connect and
// LNE_CALL_END to go idle, and unlike LS_RINGING no timeout row.
const state_proc_op local_ringing_state_op_array[] = {
    ROW(LUE_HOOK_ON, on_local_ringing_lue_hook_on, LS_CONNECTED),
    ROW(LNE_CALL_END, on_local_ringing_lne_call_end, LS_IDLE),
    END,
};

// LNE_CALL_END and LNE_REFRESH fall back to LS_CONNECTED and not to LS_CALL_END, so the line
// carries on as an ordinary call. Only LUE_HOOK_OFF takes it to LS_IDLE.
const state_proc_op local_conf_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_local_conf_lue_hook_off, LS_IDLE),
    ROW(LNE_CALL_END, on_local_conf_lne_call_end, LS_CONNECTED),
    ROW(LNE_REFRESH, on_local_conf_lne_refresh, LS_CONNECTED),
    END,
};

// Login leads to LS_IDLE_ERROR, not LS_IDLE: the line becomes usable only when LNE_CONNECT arrives
// there. With this single row, no other event is answered while logged out.
const state_proc_op logout_state_op_array[] = {
    ROW(LUE_LOGIN, on_logout_lue_login, LS_IDLE_ERROR),
    END,
};

// LUE_HOOK_ON still works here and borrows the LS_IDLE_ERROR handler. It leaves this state for
// LS_DIAL_ERROR, so a following LUE_HOOK_OFF uses that state's rows and ends in LS_IDLE_ERROR.
const state_proc_op hw_fail_state_op_array[] = {
    ROW(LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_DIAL_ERROR),
    ROW(LUE_HW_OK, on_hw_fail, LS_IDLE),
    END,
};

// Differs from the default rows in LUE_INPUT alone: mode1 runs its own handler and returns to
// LS_IDLE at once, so it never waits in LS_CT_WAITING.
const state_proc_op mode1_ct_dial_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE),
    ROW(LUE_INPUT, on_mode1_ct_dial_lue_input, LS_IDLE),
    ROW(LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED),
    END,
};

// Listed by mode2 only. It reuses the LS_IDLE_ERROR handlers with other next states: LNE_AUTH,
// LNE_REAUTH and LNE_ERRID move to LS_REGISTRY_FAILED where LS_IDLE_ERROR would stay put, and
// LUE_HOOK_ON keeps the state where LS_IDLE_ERROR would go to LS_DIAL_ERROR. LNE_CONNECT completes
// the start and gives LS_IDLE.
const state_proc_op start_in_progress_state_op_array[] = {
    ROW(LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_START_IN_PROGRESS),
    ROW(LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE),
    ROW(LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING),
    ROW(LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR),
    ROW(LNE_AUTH, on_idle_error_lne_auth, LS_REGISTRY_FAILED),
    ROW(LNE_REAUTH, on_idle_error_lne_reauth, LS_REGISTRY_FAILED),
    ROW(LNE_ERRID, on_idle_error_lne_errid, LS_REGISTRY_FAILED),
    ROW(LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAILED),
    ROW(LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL),
    END,
};

// The default idle rows without LNE_CONNECT, LUE_RETRIEVE and LUE_HW_FAIL. The remaining rows
// match the default ones, so a change to a common idle row has to be made in both arrays.
const state_proc_op mode2_idle_state_op_array[] = {
    ROW(LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL),
    ROW(LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR),
    ROW(LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING),
    ROW(LNE_REFRESH, on_idle_lne_refresh, LS_IDLE),
    ROW(LNE_LOCAL_RING, on_idle_lne_local_ring, LS_LOCAL_RINGING),
    ROW(LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT),
    ROW(LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING),
    ROW(LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAILED),
    END,
};

// Listed by mode2 only. Repeated LNE_AUTH, LNE_REAUTH or LNE_ERRID events keep the line here until
// LNE_CONNECT brings LS_IDLE. LUE_HOOK_ON also keeps the state, so there is no LUE_HOOK_OFF row to
// match it. Unlike LS_START_IN_PROGRESS and LS_IDLE_ERROR, it has no row for an incoming call.
const state_proc_op registry_failed_state_op_array[] = {
    ROW(LNE_AUTH, on_idle_error_lne_auth, LS_REGISTRY_FAILED),
    ROW(LNE_REAUTH, on_idle_error_lne_reauth, LS_REGISTRY_FAILED),
    ROW(LNE_ERRID, on_idle_error_lne_errid, LS_REGISTRY_FAILED),
    ROW(LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE),
    ROW(LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_REGISTRY_FAILED),
    ROW(LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR),
    ROW(LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL),
    END,
};

// Two rows stand on each line here, so take care when comparing it with the default array. It
// differs in two ways: LUE_INPUT has a mode2 handler, and LNE_CALL_IN is absent.
const state_proc_op mode2_dial_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE),           ROW(LUE_INPUT, on_mode2_dial_lue_input, LS_DIALING),
    ROW(LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR), ROW(LUE_HOLD, on_dial_lue_hold, LS_CONNECTED),
    ROW(LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED),  ROW(LUE_RETRIEVE, on_dial_lue_hook_flash, LS_CONNECTED),
    ROW(LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL),        ROW(LNE_REFRESH, on_dial_lne_refresh, LS_DIAL),
    ROW(LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED),      END,
};

// Takes LNE_CT_WT_TIMEOUT as well, with the handler from LS_CT_WAITING, and stays in LS_DIALING,
// so that timeout is answered in either state. LUE_HOOK_OFF has a mode2 handler, and without an
// LNE_HELD row no mode2 row leads to LS_HELD_ON_DIALING.
const state_proc_op mode2_dialing_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_mode2_dialing_lue_hook_off, LS_IDLE),
    ROW(LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END),
    ROW(LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    ROW(LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING),
    ROW(LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    ROW(LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED),
    ROW(LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING),
    ROW(LUE_TRANSFER, on_dialing_lue_transfer, LS_CONNECTED),
    ROW(LNE_CT_WT_TIMEOUT, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING),
    END,
};

// LUE_TRANSFER finishes the line's part at once and goes to LS_IDLE, where the default rows go on
// to LS_CT_DIAL. LUE_CONF names LS_CONNECTED as its next state and not LS_LOCAL_CONF, which this
// set does not list.
const state_proc_op mode2_connected_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE),
    ROW(LUE_INPUT, on_connected_lue_input, LS_CONNECTED),
    ROW(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    ROW(LUE_HOLD, on_connected_lue_hold, LS_HOLDING),
    ROW(LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL),
    ROW(LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL),
    ROW(LUE_TRANSFER, on_mode2_connected_lue_transfer, LS_IDLE),
    ROW(LUE_CONF, on_mode2_connected_lue_conf, LS_CONNECTED),
    ROW(LNE_HELD, on_connected_lne_held, LS_HELD),
    ROW(LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED),
    END,
};

// Success and failure both return to LS_CONNECTED, so the outcome shows only in which handler
// runs. No row in these tables names LS_CONF_WAITING as its next state, so do not look for its
// entry in a next column.
const state_proc_op mode2_conf_waiting_state_op_array[] = {
    ROW(LNE_SUCCESS, on_mode2_conf_waiting_lne_success, LS_CONNECTED),
    ROW(LNE_FAIL, on_mode2_conf_waiting_lne_fail, LS_CONNECTED),
    END,
};

// Offers two transfers: LUE_TRANSFER goes to LS_IDLE, and LUE_TRANSFER_EX goes to LS_CT_DIAL, the
// step that plain LUE_TRANSFER takes in the default rows. LUE_CONF still uses the local conference
// of the default set.
const state_proc_op mode3_connected_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE),
    ROW(LUE_INPUT, on_connected_lue_input, LS_CONNECTED),
    ROW(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    ROW(LUE_HOLD, on_connected_lue_hold, LS_HOLDING),
    ROW(LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL),
    ROW(LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL),
    ROW(LUE_TRANSFER, on_mode3_connected_lue_transfer, LS_IDLE),
    ROW(LUE_TRANSFER_EX, on_mode3_connected_lue_transfer_ex, LS_CT_DIAL),
    ROW(LNE_HELD, on_connected_lne_held, LS_HELD),
    ROW(LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED),
    ROW(LUE_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF),
    END,
};

// Entered from the mode4 connected rows on LNE_RETRIEVE. LNE_CALL_IN goes directly to LS_CONNECTED
// with no ringing step, which is the main difference from LS_IDLE. LNE_CONNECT drops the line to
// plain LS_IDLE, after which an incoming call rings again.
const state_proc_op mode4_idle_in_held_state_op_array[] = {
    ROW(LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL),
    ROW(LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR),
    ROW(LNE_CALL_IN, mode4_on_idle_in_held_lne_call_in, LS_CONNECTED),
    ROW(LNE_LOCAL_RING, on_idle_lne_local_ring, LS_LOCAL_RINGING),
    ROW(LNE_CONNECT, on_idle_lne_connect, LS_IDLE),
    ROW(LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT),
    ROW(LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING),
    END,
};

// LUE_INPUT may come repeatedly, as it keeps LS_REFER. The other handlers are borrowed from the
// dial, dialing and connected states, so each of them must also cope with a line in this state.
// The only next column that names LS_REFER is the one in this array.
const state_proc_op mode4_refer_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE),
    ROW(LUE_INPUT, on_mode4_refer_lue_input, LS_REFER),
    ROW(LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR),
    ROW(LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    ROW(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    END,
};

// LUE_HOOK_FLASH stays in LS_CONNECTED instead of opening LS_DIAL, and there are no transfer or
// conference rows. LNE_RETRIEVE parks the line in LS_IDLE_IN_HELD; a following LNE_CALL_IN there
// returns it to LS_CONNECTED.
const state_proc_op mode4_connected_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE),
    ROW(LUE_INPUT, on_connected_lue_input, LS_CONNECTED),
    ROW(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    ROW(LUE_HOLD, on_connected_lue_hold, LS_HOLDING),
    ROW(LUE_HOOK_FLASH, on_mode4_connected_lue_hook_flash, LS_CONNECTED),
    ROW(LNE_HELD, on_connected_lne_held, LS_HELD),
    ROW(LNE_RETRIEVE, mode4_on_connected_lne_retrieve, LS_IDLE_IN_HELD),
    ROW(LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED),
    END,
};

// Adds LNE_INVITE_FAIL, which leads to LS_CONNECTED, and its own LUE_INPUT handler. Compared with
// the default rows it lacks LUE_RETRIEVE and LNE_CALL_IN, so an incoming call does not pull the
// line out of dialing.
const state_proc_op mode5_dial_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE),
    ROW(LUE_INPUT, mode5_on_dial_lue_input, LS_DIALING),
    ROW(LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR),
    ROW(LUE_HOLD, on_dial_lue_hold, LS_CONNECTED),
    ROW(LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED),
    ROW(LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL),
    ROW(LNE_REFRESH, on_dial_lne_refresh, LS_DIAL),
    ROW(LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED),
    ROW(LNE_INVITE_FAIL, mode5_on_dial_lne_invite_fail, LS_CONNECTED),
    END,
};

// LUE_BLIND_TRANSFER lets the user hand the call over before it is answered and leaves the line in
// LS_IDLE, whereas LUE_TRANSFER ends in LS_CONNECTED. There is no LNE_HELD row, so
// LS_HELD_ON_DIALING is not needed in this set.
const state_proc_op mode5_dialing_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_dialing_lue_hook_off, LS_IDLE),
    ROW(LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END),
    ROW(LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    ROW(LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING),
    ROW(LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    ROW(LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED),
    ROW(LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING),
    ROW(LUE_TRANSFER, on_dialing_lue_transfer, LS_CONNECTED),
    ROW(LUE_BLIND_TRANSFER, mode5_on_dialing_lue_blind_transfer, LS_IDLE),
    END,
};

// The default rows with LUE_BLIND_TRANSFER added and LNE_CALLER_DROP and LNE_HELD left out. Blind
// transfer has a separate handler in each of the three unanswered call states, so a change to it
// may be needed in all of them.
const state_proc_op mode5_remote_ringing_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_remote_ringing_lue_hook_off, LS_IDLE),
    ROW(LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED),
    ROW(LNE_TIMEOUT, on_remote_ringing_lne_timeout, LS_CALL_END),
    ROW(LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY),
    ROW(LUE_HOOK_FLASH, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING),
    ROW(LUE_TRANSFER, on_remote_ringing_lue_transfer, LS_CONNECTED),
    ROW(LUE_BLIND_TRANSFER, mode5_on_remote_ringing_lue_blind_transfer, LS_IDLE),
    END,
};

// Adds LUE_BLIND_TRANSFER and leaves out LNE_CALLER_DROP and LUE_INPUT, so digits entered at this
// stage have no row, unlike in the default set.
const state_proc_op mode5_remote_in_prog_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_remote_in_prog_lue_hook_off, LS_IDLE),
    ROW(LNE_REMOTE_ANSWER, on_remote_in_prog_lne_remote_answer, LS_CONNECTED),
    ROW(LNE_TIMEOUT, on_remote_in_prog_lne_timeout, LS_CALL_END),
    ROW(LNE_REMOTE_BUSY, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY),
    ROW(LUE_HOOK_FLASH, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG),
    ROW(LUE_TRANSFER, on_remote_in_prog_lue_transfer, LS_CONNECTED),
    ROW(LUE_BLIND_TRANSFER, mode5_on_remote_in_prog_lue_blind_transfer, LS_IDLE),
    END,
};

// Hold and flash have mode5 handlers but the default next states. LNE_REMOTE_BUSY is accepted even
// on a connected call and moves it to LS_REMOTE_BUSY. The retrieve, reinvite failure, LUE_T38 and
// dispatching rows of the default array are absent.
const state_proc_op mode5_connected_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE),
    ROW(LUE_INPUT, on_connected_lue_input, LS_CONNECTED),
    ROW(LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END),
    ROW(LUE_HOLD, mode5_on_connected_lue_hold, LS_HOLDING),
    ROW(LUE_HOOK_FLASH, mode5_on_connected_lue_hook_flash, LS_DIAL),
    ROW(LUE_TRANSFER, on_connected_lue_transfer, LS_CT_DIAL),
    ROW(LNE_HELD, on_connected_lne_held, LS_HELD),
    ROW(LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED),
    ROW(LUE_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF),
    ROW(LNE_LOCAL_TIMEOUT, on_connected_lne_gen_indication_tone, LS_CONNECTED),
    ROW(LNE_REMOTE_BUSY, mode5_on_connected_lne_remote_busy, LS_REMOTE_BUSY),
    END,
};

// The line is already in LS_HOLDING when LNE_INVITE_FAIL arrives, so that row takes it back to
// LS_CONNECTED. LNE_REMOTE_BUSY gives LS_REMOTE_BUSY. The default LUE_INPUT shortcut to LS_DIALING
// is absent, so a new call goes through LUE_HOOK_FLASH and LS_DIAL.
const state_proc_op mode5_holding_state_op_array[] = {
    ROW(LUE_HOLD, on_holding_lue_hold, LS_CONNECTED),
    ROW(LNE_HELD, on_holding_lne_held, LS_HELD),
    ROW(LUE_HOOK_OFF, on_holding_lue_hook_off, LS_IDLE),
    ROW(LUE_HOOK_FLASH, on_holding_lue_hook_flash, LS_DIAL),
    ROW(LNE_RETRIEVE, mode5_on_holding_lne_retrieve, LS_CONNECTED),
    ROW(LNE_CALL_END, on_holding_lne_call_end, LS_CALL_END),
    ROW(LNE_REFRESH, mode5_on_holding_lne_refresh, LS_CALL_END),
    ROW(LNE_INVITE_FAIL, mode5_on_holding_lne_invite_fail, LS_CONNECTED),
    ROW(LNE_REMOTE_BUSY, mode5_on_holding_lne_remote_busy, LS_REMOTE_BUSY),
    END,
};

// Only the LUE_INPUT handler differs from the default array; the next states are identical, but
// LS_CT_WAITING then follows the mode5 rows.
const state_proc_op mode5_ct_dial_state_op_array[] = {
    ROW(LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE),
    ROW(LUE_INPUT, mode5_on_ct_dial_lue_input, LS_CT_WAITING),
    ROW(LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED),
    END,
};

// Waits for the far end rather than for a timeout, so LNE_CT_WT_TIMEOUT has no row. LUE_HOOK_OFF,
// LUE_BLIND_TRANSFER and LUE_HOLD are equal here: one handler, then LS_IDLE.
// on_dialing_lne_remote_ringing keeps LS_CT_WAITING in this array but is paired with
// LS_REMOTE_RINGING under LS_DIALING, so the next state belongs to the row and must not be built
// into the handler.
const state_proc_op mode5_ct_waiting_state_op_array[] = {
    ROW(LUE_HOOK_OFF, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
    ROW(LUE_BLIND_TRANSFER, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
    ROW(LUE_HOLD, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
    ROW(LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_CT_WAITING),
    ROW(LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED),
    ROW(LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY),
    END,
};
} // namespace

extern "C" {

// The base set, 22 states. The order of entries differs between the sets, so position says nothing
// about the state and a lookup has to go by the first field. The null array pointer closes the
// list and must remain last.
const state_proc_entry default_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_LOCAL_RINGING, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// The default set with its own LS_CT_DIAL rows and no LS_CT_WAITING entry. The omission fits the
// rows: none of the arrays listed here names LS_CT_WAITING as a next state. Putting the default
// LS_CT_DIAL rows back would require that entry too.
const state_proc_entry mode1_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_LOCAL_RINGING, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {LS_CT_DIAL, mode1_ct_dial_state_op_array},
    {0, nullptr},
};

// Replaces the rows of LS_IDLE, LS_DIAL, LS_DIALING and LS_CONNECTED, adds LS_START_IN_PROGRESS,
// LS_REGISTRY_FAILED and LS_CONF_WAITING, and drops LS_LOCAL_CONF, which none of its rows leads
// to. That makes 22 - 1 + 3 = 24 states.
const state_proc_entry mode2_line_state_entry[] = {
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_LOCAL_RINGING, local_ringing_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {LS_START_IN_PROGRESS, start_in_progress_state_op_array},
    {LS_IDLE, mode2_idle_state_op_array},
    {LS_REGISTRY_FAILED, registry_failed_state_op_array},
    {LS_DIAL, mode2_dial_state_op_array},
    {LS_DIALING, mode2_dialing_state_op_array},
    {LS_CONNECTED, mode2_connected_state_op_array},
    {LS_CONF_WAITING, mode2_conf_waiting_state_op_array},
    {0, nullptr},
};

// Covers the same 22 states as the default set and replaces only LS_CONNECTED, so the difference
// between the two lies wholly in the connected rows.
const state_proc_entry mode3_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_LOCAL_RINGING, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {LS_CONNECTED, mode3_connected_state_op_array},
    {0, nullptr},
};

// Replaces LS_CONNECTED and adds LS_IDLE_IN_HELD and LS_REFER. LS_CT_DIAL stays listed because the
// shared LS_DIAL rows still lead to it on LUE_TRANSFER, although the connected rows no longer do.
const state_proc_entry mode4_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_LOCAL_RINGING, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {LS_IDLE_IN_HELD, mode4_idle_in_held_state_op_array},
    {LS_REFER, mode4_refer_state_op_array},
    {LS_CONNECTED, mode4_connected_state_op_array},
    {0, nullptr},
};

// Replaces eight row arrays and leaves out LS_HELD_ON_DIALING and LS_HELD_ON_REMOTE_RINGING.
// Adding an LNE_HELD row to the mode5 dialing or remote ringing arrays with the default next
// states would need those entries back.
const state_proc_entry mode5_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_LOCAL_RINGING, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {LS_DIAL, mode5_dial_state_op_array},
    {LS_DIALING, mode5_dialing_state_op_array},
    {LS_REMOTE_RINGING, mode5_remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, mode5_remote_in_prog_state_op_array},
    {LS_CONNECTED, mode5_connected_state_op_array},
    {LS_HOLDING, mode5_holding_state_op_array},
    {LS_CT_DIAL, mode5_ct_dial_state_op_array},
    {LS_CT_WAITING, mode5_ct_waiting_state_op_array},
    {0, nullptr},
};

// All six handles carry the same line_send_state, so choosing a handle changes the tables and
// nothing else. In C++ a const object at namespace scope has internal linkage even inside an
// extern "C" block, so a handle is visible to other source files only when an extern declaration
// of it comes first.
const state_proc_handle default_line_state_handle = {default_line_state_entry, line_send_state};
const state_proc_handle mode1_line_state_handle = {mode1_line_state_entry, line_send_state};
const state_proc_handle mode2_line_state_handle = {mode2_line_state_entry, line_send_state};
const state_proc_handle mode3_line_state_handle = {mode3_line_state_entry, line_send_state};
const state_proc_handle mode4_line_state_handle = {mode4_line_state_entry, line_send_state};
const state_proc_handle mode5_line_state_handle = {mode5_line_state_entry, line_send_state};

} // extern "C"
