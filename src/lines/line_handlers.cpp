// Bodies of the line event handlers until the call handling is in: each
// logs that it ran and refuses its row, so a line keeps its state and sends
// nothing. Completed with the line handlers.
#include "line_handlers.h"

#include "log.h"

// One macro turns a bare name into a complete function, and the list under it is expanded into
// ordinary functions that share a body. The #name operator turns the argument into text, so
// on_mode1_ct_dial_lue_input logs "on_mode1_ct_dial_lue_input: not handled yet" and then returns
// -1. The body never reads the line, so the outcome is the same for any pointer, even null. The
// extern "C" here matches the block in line_handlers.h, which lets C and C++ callers link to the
// same symbol.
#define LINE_HANDLER_PENDING(name)                                                                                     \
    extern "C" int name(void *line)                                                                                    \
    {                                                                                                                  \
        (void)line;                                                                                                    \
        klog("%s: not handled yet", #name);                                                                            \
        return -1;                                                                                                     \
    }

// No semicolon follows an entry, because each expansion already ends with the function's closing
// brace. When a handler gets a body of its own, delete its entry here in the same change, or the
// name is defined twice and the build fails. Keep the spelling equal to the declaration in
// line_handlers.h, since a misspelt entry compiles as an unrelated function.
LINE_HANDLER_PENDING(on_mode1_ct_dial_lue_input)
LINE_HANDLER_PENDING(on_mode2_dial_lue_input)
LINE_HANDLER_PENDING(on_mode2_dialing_lue_hook_off)
LINE_HANDLER_PENDING(on_mode2_connected_lue_transfer)
LINE_HANDLER_PENDING(on_mode2_connected_lue_conf)
LINE_HANDLER_PENDING(on_mode2_conf_waiting_lne_success)
LINE_HANDLER_PENDING(on_mode2_conf_waiting_lne_fail)
LINE_HANDLER_PENDING(on_mode3_connected_lue_transfer)
LINE_HANDLER_PENDING(on_mode3_connected_lue_transfer_ex)
LINE_HANDLER_PENDING(mode4_on_idle_in_held_lne_call_in)
LINE_HANDLER_PENDING(on_mode4_refer_lue_input)
LINE_HANDLER_PENDING(on_mode4_connected_lue_hook_flash)
LINE_HANDLER_PENDING(mode4_on_connected_lne_retrieve)
LINE_HANDLER_PENDING(mode5_on_dial_lue_input)
LINE_HANDLER_PENDING(mode5_on_dial_lne_invite_fail)
LINE_HANDLER_PENDING(mode5_on_dialing_lue_blind_transfer)
LINE_HANDLER_PENDING(mode5_on_remote_ringing_lue_blind_transfer)
LINE_HANDLER_PENDING(mode5_on_remote_in_prog_lue_blind_transfer)
LINE_HANDLER_PENDING(mode5_on_connected_lue_hold)
LINE_HANDLER_PENDING(mode5_on_connected_lue_hook_flash)
LINE_HANDLER_PENDING(mode5_on_connected_lne_remote_busy)
LINE_HANDLER_PENDING(mode5_on_holding_lne_retrieve)
LINE_HANDLER_PENDING(mode5_on_holding_lne_refresh)
LINE_HANDLER_PENDING(mode5_on_holding_lne_invite_fail)
LINE_HANDLER_PENDING(mode5_on_holding_lne_remote_busy)
LINE_HANDLER_PENDING(mode5_on_ct_dial_lue_input)
LINE_HANDLER_PENDING(mode5_on_ct_waiting_lue_hook_off)
