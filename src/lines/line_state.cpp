// The state-machine engine, the choice of the line table set and the STATE
// report that follows every taken line event.
#include "line_state.h"

#include <string.h>

#include "line.h"
#include "options.h"
#include "uitrans.h"

// An event enters through state_proc_event, which looks up the row for the current state and event
// in constant tables, runs its handler and then stores the next state. The handle's notify
// follows. For the line handles that is line_send_state, which reports the state just stored
// together with the body text the handlers left on the line. line_state_select switches the table
// set that all lines share, so it belongs before the first event.
static_assert(LNE_TIMEOUT == 22 && LNE_CONNECT == 24 && LNE_DISCONNECT == 25 && LNE_AUTH == 46 && LNE_REAUTH == 47 &&
                  LNE_ERRID == 48 && LNE_REGISTRY_FAIL == 51,
              "line event numbers are fixed: the UI, the user agent and the tables share them");

extern "C" int state_proc_event(const state_proc_handle *handle, uint32_t event, uint32_t *state, void *context)
{
    if (!handle || !handle->entry || !state)
        return -1;
    for (const state_proc_entry *e = handle->entry; e->ops; ++e) {
        if (e->state != *state)
            continue;
        // An entry without a row for the event does not end the search, so a later entry for the
        // same state can still supply one. The first matching row decides: when its handler
        // refuses, no later row is tried.
        for (const state_proc_op *op = e->ops; op->handler; ++op) {
            if (op->event != event)
                continue;
            if (op->handler(context) != 0)
                return -1;
            *state = op->next_state;
            // The state is stored before this call because the report reads it. The result is
            // ignored, since the move is already made.
            if (handle->notify)
                handle->notify(context);
            return 0;
        }
    }
    return -1;
}

extern "C" {
const state_proc_handle *line_state_handle = &default_line_state_handle;

const line_state_cmd line_state_cmd_array[] = {
    {LS_IDLE, "IDLE"},
    {LS_IDLE_ERROR, "IDLE-ERROR"},
    {LS_DIAL, "DIAL"},
    {LS_DIAL_ERROR, "DIAL-ERROR"},
    {LS_DIALING, "DIALING"},
    {LS_REMOTE_BUSY, "REMOTE-BUSY"},
    {LS_REMOTE_RINGING, "REMOTE-RINGING"},
    {LS_REMOTE_IN_PROG, "REMOTE-IN-PROG"},
    {LS_CONNECTED, "CONNECTED"},
    {LS_CALL_END, "CALL-END"},
    {LS_RINGING, "RINGING"},
    {LS_HOLDING, "HOLDING"},
    {LS_HELD, "HELD"},
    {LS_CT_DIAL, "CT-DIAL"},
    {LS_CT_WAITING, "CT-WAITING"},
    {LS_CONF_WAITING, "CONF-WAITING"},
    {LS_LOCAL_RINGING, "CT-FAILED"},
    {LS_LOCAL_CONF, "LOCAL-CONF"},
    {LS_LOGOUT, "LOGOUT"},
    {LS_RETRIEVING, "RETRIEVING"},
    {LS_START_IN_PROGRESS, "START-IN-PROGRESS"},
    {LS_REGISTRY_FAILED, "REGISTRY-FAIL"},
    {-1, nullptr},
};
}

extern "C" const state_proc_handle *line_state_select(int mode)
{
    static const state_proc_handle *const by_mode[] = {
        &default_line_state_handle, &mode1_line_state_handle, &mode2_line_state_handle,
        &mode3_line_state_handle,   &mode4_line_state_handle, &mode5_line_state_handle,
    };
    // The range check guards the index: mode 3 takes by_mode[3], while -1 or 6 gets the default
    // set.
    line_state_handle = (mode >= 1 && mode <= 5) ? by_mode[mode] : &default_line_state_handle;
    return line_state_handle;
}

extern "C" const char *line_state_name(uint32_t state)
{
    // The end mark is tested before the cast, so a state of 0xFFFFFFFF does not match it and gives
    // "UNKNOWN".
    for (const line_state_cmd *r = line_state_cmd_array; r->state != -1; ++r)
        if (static_cast<uint32_t>(r->state) == state)
            return r->name;
    return "UNKNOWN";
}

extern "C" int line_send_state(void *context)
{
    line *l = static_cast<line *>(context);
    if (gi_old_ui != UI_DIALECT_CCP || !l || !gs_buffer)
        return 0;
    l->ccp_body[sizeof l->ccp_body - 1] = '\0';
    build_state_message(gs_buffer, line_state_name(l->state), l->ccp_body);
    // A body belongs to one report; left in place, it would go out again with the next state.
    memset(l->ccp_body, 0, sizeof l->ccp_body);
    line_ui_cmd(l, gs_buffer);
    return 0;
}
