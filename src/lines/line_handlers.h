// The line event handlers named by the state tables. Each takes the line
// (as the engine's context) and returns 0 to take the row's transition or
// any other value to refuse it.
#ifndef SRC_LINE_HANDLERS_H
#define SRC_LINE_HANDLERS_H

#ifdef __cplusplus
extern "C" {
#endif

// Declares the callbacks through which the line state machine acts on a line, one function for
// each name that a state table can refer to. An event raised with line_change_state leads to a
// table row, the row's handler runs with the line as its argument, and its result decides whether
// the line moves to the row's next state. The result does not travel further, as line_change_state
// returns 0 whether the row was taken or refused. All handlers share one signature, so the
// compiler cannot notice two of them swapped in a table. The void pointer also hides a wrong
// argument type.
int on_idle_lue_hook_on(void *line);
int on_idle_lne_disconnect(void *line);
int on_idle_lne_call_in(void *line);
int on_idle_lne_refresh(void *line);
int on_idle_lne_local_ring(void *line);
int on_idle_lne_connect(void *line);
int on_idle_lue_logout(void *line);
int on_idle_lne_retrieve(void *line);
int on_idle_lue_retrieve(void *line);
// This name and on_hw_fail carry no state, unlike their neighbours, so look in the state tables to
// see which rows use them.
int on_registry_fail(void *line);
int on_hw_fail(void *line);
int on_idle_error_lue_hook_on(void *line);
int on_idle_error_lne_connect(void *line);
int on_idle_error_lne_auth(void *line);
int on_idle_error_lne_reauth(void *line);
int on_idle_error_lne_errid(void *line);
int on_dial_lue_hook_off(void *line);
int on_dial_lue_input(void *line);
int on_dial_lne_disconnect(void *line);
int on_dial_lue_hold(void *line);
int on_dial_lue_hook_flash(void *line);
int on_dial_lue_transfer(void *line);
int on_dial_lne_refresh(void *line);
int on_dial_lne_retrieve(void *line);
int on_dial_lne_call_in(void *line);
int on_dial_error_lue_hook_off(void *line);
int on_dial_error_lne_connect(void *line);
int on_dialing_lue_hook_off(void *line);
int on_dialing_lne_timeout(void *line);
int on_dialing_lne_remote_busy(void *line);
int on_dialing_lne_remote_ringing(void *line);
int on_dialing_lne_remote_in_prog(void *line);
int on_dialing_lne_remote_answer(void *line);
int on_dialing_lne_held(void *line);
int on_dialing_lue_hook_flash(void *line);
int on_dialing_lue_transfer(void *line);
int on_remote_busy_lue_hook_off(void *line);
int on_remote_busy_lne_disconnect(void *line);
int on_remote_busy_lne_local_timeout(void *line);
int on_remote_busy_lue_hook_flash(void *line);
int on_remote_busy_lue_transfer(void *line);
// Declared apart from the other on_call_end_ handlers, which come after the on_connected_ group.
// Search by prefix rather than by position when changing what a state does.
int on_call_end_lue_retrieve(void *line);
int on_remote_ringing_lue_hook_off(void *line);
int on_remote_ringing_lne_remote_answer(void *line);
int on_remote_ringing_lne_timeout(void *line);
int on_remote_ringing_lne_remote_busy(void *line);
int on_remote_ringing_lue_hook_flash(void *line);
int on_remote_ringing_lue_transfer(void *line);
int on_remote_ringing_lne_remote_in_prog(void *line);
// Spelled with lue, while the held handlers for dialing, connected and holding use lne. A table
// must use this exact spelling to compile.
int on_remote_ringing_lue_held(void *line);
int on_remote_in_prog_lue_hook_off(void *line);
int on_remote_in_prog_lne_remote_answer(void *line);
int on_remote_in_prog_lne_timeout(void *line);
int on_remote_in_prog_lne_remote_busy(void *line);
int on_remote_in_prog_lue_hook_flash(void *line);
int on_connected_lue_input(void *line);
int on_remote_in_prog_lue_transfer(void *line);
int on_connected_lue_hook_off(void *line);
// A handler that finds the call ended has lne_call_end_timer to raise LNE_CALL_END later, from
// outside itself, so the event is not raised while that handler is still running.
int on_connected_lne_call_end(void *line);
int on_connected_retrieve_fail(void *line);
int on_connected_lue_hold(void *line);
int on_connected_lue_hook_flash(void *line);
int on_connected_lue_transfer(void *line);
int on_connected_lne_held(void *line);
int on_connected_lne_refresh(void *line);
int on_connected_lue_local_conf(void *line);
int on_connected_lne_gen_indication_tone(void *line);
int on_connected_lue_t38(void *line);
// The five dispatching handlers differ only in their last two words and have the same type, so a
// mix-up between them builds without a diagnostic. Check the table row by name after any edit.
int on_connected_dispatching_keep_hold(void *line);
int on_connected_dispatching_keep_reject(void *line);
int on_connected_dispatching_keep_wait(void *line);
int on_connected_dispatching_drop_answer(void *line);
int on_connected_dispatching_hold_answer(void *line);
int on_call_end_lue_hook_off(void *line);
int on_call_end_lne_disconnect(void *line);
int on_call_end_lne_local_timeout(void *line);
int on_call_end_lue_hook_flash(void *line);
int on_call_end_lne_retrieve(void *line);
int on_ringing_lue_hook_on(void *line);
int on_ringing_lne_call_end(void *line);
int on_ringing_lue_hook_off(void *line);
int on_ringing_lue_dnd(void *line);
// Not interchangeable with line_incoming_call_noresponse_timeout in line.h, although both take the
// line as a void pointer and return int. There 0 means a one-shot timer is finished, while here 0
// means the transition is taken.
int on_ringing_noresponse_timeout(void *line);
int on_ringing_noanswer_forward(void *line);
int on_retrieving_lue_hook_on(void *line);
int on_retrieving_lne_call_end(void *line);
int on_retrieving_lue_hook_off(void *line);
int on_retrieving_noresponse_timeout(void *line);
int on_holding_lue_hold(void *line);
int on_holding_lne_held(void *line);
int on_holding_lue_hook_off(void *line);
int on_holding_lue_hook_flash(void *line);
int on_holding_lne_call_end(void *line);
int on_holding_lne_refresh(void *line);
int on_holding_lne_retrieve(void *line);
int on_holding_lue_input(void *line);
int on_held_lue_hook_off(void *line);
int on_held_lne_retrieve(void *line);
int on_held_lne_call_end(void *line);
int on_held_lue_hook_flash(void *line);
int on_ct_dial_lue_hook_off(void *line);
int on_ct_dial_lue_input(void *line);
int on_ct_dial_lue_transfer(void *line);
int on_ct_waiting_lue_hook_off(void *line);
// The timer callback with a similar name is line_ct_waiting_timeout. This one belongs in a state
// table, where its result accepts or refuses a row.
int on_ct_waiting_lne_ct_wt_timeout(void *line);
int on_local_ringing_lue_hook_on(void *line);
int on_local_ringing_lne_call_end(void *line);
int on_local_conf_lue_hook_off(void *line);
int on_local_conf_lne_call_end(void *line);
int on_local_conf_lne_refresh(void *line);
int on_logout_lue_login(void *line);
// From here to the end, the names carry a mode number and are defined in line_handlers.cpp by
// LINE_HANDLER_PENDING, so they return -1 and their rows are refused. They are separate functions
// from the plain ones: on_ct_dial_lue_input and this one are chosen between by the table that
// names them, not by a test at run time inside the body.
int on_mode1_ct_dial_lue_input(void *line);
int on_mode2_dial_lue_input(void *line);
int on_mode2_dialing_lue_hook_off(void *line);
int on_mode2_connected_lue_transfer(void *line);
int on_mode2_connected_lue_conf(void *line);
int on_mode2_conf_waiting_lne_success(void *line);
int on_mode2_conf_waiting_lne_fail(void *line);
int on_mode3_connected_lue_transfer(void *line);
int on_mode3_connected_lue_transfer_ex(void *line);
// The mode number stands before or after "on" depending on the handler, so a search for on_mode4
// misses this one and mode4_on_connected_lne_retrieve. Search for mode4 alone.
int mode4_on_idle_in_held_lne_call_in(void *line);
int on_mode4_refer_lue_input(void *line);
int on_mode4_connected_lue_hook_flash(void *line);
int mode4_on_connected_lne_retrieve(void *line);
int mode5_on_dial_lue_input(void *line);
int mode5_on_dial_lne_invite_fail(void *line);
int mode5_on_dialing_lue_blind_transfer(void *line);
int mode5_on_remote_ringing_lue_blind_transfer(void *line);
int mode5_on_remote_in_prog_lue_blind_transfer(void *line);
int mode5_on_connected_lue_hold(void *line);
int mode5_on_connected_lue_hook_flash(void *line);
int mode5_on_connected_lne_remote_busy(void *line);
int mode5_on_holding_lne_retrieve(void *line);
int mode5_on_holding_lne_refresh(void *line);
int mode5_on_holding_lne_invite_fail(void *line);
int mode5_on_holding_lne_remote_busy(void *line);
int mode5_on_ct_dial_lue_input(void *line);
// Refusing here does not fall back to on_ct_waiting_lue_hook_off, because the macro body calls
// nothing but klog before it returns -1.
int mode5_on_ct_waiting_lue_hook_off(void *line);

#ifdef __cplusplus
}
#endif

#endif
